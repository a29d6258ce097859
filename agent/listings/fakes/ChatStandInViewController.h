#pragma once
// The listing tests' chat screen, on the shell's stand-in messaging client: the messages of one
// conversation as plain rows, and sending a text or a house card through the chat manager with
// the application's extension ("agentInfo", "isHouse") and the first-response report.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/listings/ChatScreens.h"
#include "agent/shell/BaseViewController.h"
#include "agent/shell/MessagingClient.h"
#include "platform/ui/TableView.h"

class ChatStandInViewController : public BaseViewController,
                                  public ChatScreen,
                                  public platform::ui::TableViewDataSource,
                                  public platform::ui::TableViewDelegate {
  public:
    static constexpr const char* kFirstResponsePath = "/agent/v2/firstResponse";
    static constexpr int kFirstPage = 20;

    ChatStandInViewController(std::string chatter, bool isGroup);
    // Makes the listings' chats with this screen.
    static void install();
    ~ChatStandInViewController() override;

    void viewDidLoad() override;

    void setHouseDic(const nlohmann::ordered_json& card) override;
    void postMatchHouse(const nlohmann::ordered_json& card) override;
    void postDicValue(const nlohmann::ordered_json& card) override;
    void sendTextMessage(const std::string& text, bool isHouse) override;
    std::shared_ptr<platform::ui::ViewController> viewController() override {
        return shared_from_this();
    }

    const std::string& chatter() const { return chatter_; }
    const std::shared_ptr<TLConversation>& conversation() const { return conversation_; }
    const std::vector<std::shared_ptr<TLMessage>>& rows() const { return rows_; }
    const std::shared_ptr<platform::ui::TableView>& tableView() const { return table_; }
    // The text a row shows: a house card as "[房源]" and its title, other texts with emoji.
    static std::string rowText(const TLMessage& message);

    int numberOfRowsInSection(platform::ui::TableView&, int section) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRowAtIndexPath(
        platform::ui::TableView&, platform::ui::IndexPath ip) override;

    // The extension every message this screen sends carries, from user defaults.
    static nlohmann::ordered_json agentInfo();

  private:
    class Listener;
    void requestFirstResponse();
    void messageChanged(const std::shared_ptr<TLMessage>& message);
    void appendRow(const std::shared_ptr<TLMessage>& message);

    std::string chatter_;
    bool isGroup_;
    std::optional<nlohmann::ordered_json> houseDic_;
    std::shared_ptr<TLConversation> conversation_;
    std::vector<std::shared_ptr<TLMessage>> rows_;
    std::shared_ptr<platform::ui::TableView> table_;
    std::shared_ptr<Listener> listener_;
};
