#pragma once
// The houses of the agent that match a requirement; a confirmed house goes into the customer's
// chat as a house card. Opened modally in a navigation controller of its own.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/listings/ChatScreens.h"
#include "agent/shell/AgentModel.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Button.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

class MatchViewController : public platform::ui::ViewController,
                            public platform::ui::TableViewDataSource,
                            public platform::ui::TableViewDelegate,
                            public platform::ui::AlertViewDelegate {
  public:
    static constexpr const char* kMatchEsfPath = "/agent/v2/matchEsfHouse";
    static constexpr const char* kMatchZfPath = "/agent/v2/matchZfHouse";
    static constexpr const char* kNoMatchHint = "没有合适的房源";
    static constexpr const char* kConfirmText = "确认发给客户吗？";
    static constexpr const char* kTitle = "匹配房源";

    ~MatchViewController() override;
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    const nlohmann::ordered_json& matchDic() const { return matchDic_; }
    void setMatchDic(nlohmann::ordered_json criteria) { matchDic_ = std::move(criteria); }
    const std::string& chatter() const { return chatter_; }
    void setChatter(std::string chatter) { chatter_ = std::move(chatter); }
    bool isFromChat() const { return isFromChat_; }
    void setIsFromChat(bool fromChat) { isFromChat_ = fromChat; }
    // Held weakly: a chat screen that has gone hears nothing.
    void setDelegate(std::weak_ptr<MatchDelegate> delegate) { delegate_ = std::move(delegate); }

    void matchHouseResource();
    // The request's path and fields for the criteria (a missing criterion is sent empty).
    static std::string matchPath(const nlohmann::ordered_json& criteria);
    static std::vector<std::pair<std::string, std::string>> matchFields(
        const nlohmann::ordered_json& criteria, const std::string& workerId);
    void backClick(platform::ui::Control* sender);
    // The houses of a successful match reply's `datas`, in reply order.
    static std::vector<AgentModelPtr> matchedHouses(const nlohmann::ordered_json& reply);
    // The house card of a tapped house for the criteria's kind (second-hand or rental), written
    // to the log; nothing for any other kind.
    static std::optional<nlohmann::ordered_json> cardFor(const AgentModel& house,
                                                         const nlohmann::ordered_json& criteria);

    const std::shared_ptr<platform::ui::TableView>& matchTableView() const { return table_; }
    const std::vector<AgentModelPtr>& dataSource() const { return dataSource_; }
    const nlohmann::ordered_json& messagedIC() const { return messagedIC_; }
    const std::shared_ptr<platform::ui::Button>& backButton() const { return backButton_; }
    // The top bar and the close button as the screen's layout hands them over: the bar gets its
    // bottom rule, the button its close images. A table handed over is ignored.
    void setTopView(std::shared_ptr<platform::ui::View> topView);
    void setBackButton(std::shared_ptr<platform::ui::Button> backButton);
    void setMatchTableView(std::shared_ptr<platform::ui::TableView> table);

    int numberOfRowsInSection(platform::ui::TableView&, int) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRowAtIndexPath(
        platform::ui::TableView&, platform::ui::IndexPath ip) override;
    std::optional<double> heightForRowAtIndexPath(platform::ui::TableView&,
                                                  platform::ui::IndexPath) override {
        return 102;
    }
    void didSelectRowAtIndexPath(platform::ui::TableView&, platform::ui::IndexPath ip) override;
    void alertViewClickedButtonAtIndex(platform::ui::AlertView&, int buttonIndex) override;

  private:
    void handleReply(const std::string& body);
    bool isSecondHand() const;

    nlohmann::ordered_json matchDic_ = nlohmann::ordered_json::object();
    std::string chatter_;
    bool isFromChat_ = false;
    std::weak_ptr<MatchDelegate> delegate_;
    std::shared_ptr<platform::ui::View> topView_;
    std::shared_ptr<platform::ui::Label> titleView_;
    std::shared_ptr<platform::ui::Button> backButton_;
    std::shared_ptr<platform::ui::TableView> table_;
    std::vector<AgentModelPtr> dataSource_;
    nlohmann::ordered_json messagedIC_ = nlohmann::ordered_json::object();
};

// Reads a house of a list or match reply (second-hand and rental rows).
AgentModelPtr readHouseRow(const nlohmann::ordered_json& item);
