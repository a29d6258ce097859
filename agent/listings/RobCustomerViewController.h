#pragma once
// The lead screen: the lead messages of the system account "hbkmsg", newest first, each with
// its grab button; a grab goes to the agent server, and its outcome is kept per message in the
// agent's store so that it survives a restart. An edit mode deletes lead messages.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/shell/AgentModel.h"
#include "agent/shell/DataBaseSimple.h"
#include "agent/shell/MessagingClient.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Button.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

class RobTableViewCell;

class RobDelegate {
  public:
    virtual ~RobDelegate() = default;
    virtual void robCustomWith(platform::ui::IndexPath indexPath) = 0;
};

class RobTableViewCell : public platform::ui::TableViewCell {
  public:
    static constexpr const char* kIdentifier = "robCell";
    static constexpr double kHeight = 114;

    RobTableViewCell();
    // Builds and styles the cell's views; the constructor calls it, and a later call changes
    // nothing.
    void awakeFromNib();
    // Draws the button for `robType`: "2" grabbed, "3" taken by another, anything else open.
    void refreshCell();
    void robCustom(platform::ui::Control* sender);

    std::shared_ptr<platform::ui::Label> customerLab, typeLab, requireLab, areaLab, priceLab,
        timeLab;
    std::shared_ptr<platform::ui::Button> robButton;
    std::optional<std::string> robType;
    platform::ui::IndexPath indexPath;
    RobDelegate* delegate = nullptr;

    // The text drawn in the button now.
    std::string stateText() const;

    void layoutSubviews() override;

  private:
    std::shared_ptr<platform::ui::Label> stateLabel_;
    std::shared_ptr<platform::ui::View> rule_;
};

class RobCustomerViewController : public platform::ui::ViewController,
                                  public RobDelegate,
                                  public platform::ui::TableViewDataSource,
                                  public platform::ui::TableViewDelegate {
  public:
    static constexpr const char* kSystemAccount = "hbkmsg";
    static constexpr const char* kRobTable = "robTable";
    static constexpr const char* kRobPath = "/agent/v2/robCustomer";
    static constexpr const char* kLeadTakenCode = "TL-0002";
    static constexpr const char* kGrabbed = "2";
    static constexpr const char* kTaken = "3";
    static constexpr const char* kOpen = "1";
    static constexpr const char* kNoLeadsHint = "没有抢客信息";
    static constexpr const char* kGrabbedHint = "抢客成功";

    RobCustomerViewController();
    ~RobCustomerViewController() override;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void setNavBarWith(const std::string& title);
    void backClick();
    void setRightButton();
    void setToolView();
    void viewWillLayoutSubviews() override;
    void editCell();
    void cancelEdit();
    void selectAllCell(platform::ui::Control* sender);
    void deleteCell(platform::ui::Control* sender);
    void tlRegister();
    // Reads the leads on the screen's own queue (the store may be busy with other work) and
    // shows them when read; the messages of `removed` go first.
    void messageJson(std::vector<std::string> removed = {});
    // The leads read last are shown (none is on its way).
    bool leadsRead() const { return leadsShown_ != 0 && leadsShown_ == leadsAsked_; }
    void robCustomWith(platform::ui::IndexPath indexPath) override;
    void robCustomerWith(const std::string& requireId);
    void didReceiveMessage(const std::shared_ptr<TLMessage>& message);

    // Table.
    int numberOfSections(platform::ui::TableView&) override;
    int numberOfRowsInSection(platform::ui::TableView&, int) override { return 1; }
    std::shared_ptr<platform::ui::TableViewCell> cellForRowAtIndexPath(
        platform::ui::TableView&, platform::ui::IndexPath ip) override;
    std::optional<double> heightForRowAtIndexPath(platform::ui::TableView&,
                                                  platform::ui::IndexPath) override {
        return RobTableViewCell::kHeight;
    }
    std::optional<double> heightForHeaderInSection(platform::ui::TableView&, int) override {
        return 10;
    }
    std::shared_ptr<platform::ui::View> viewForHeaderInSection(platform::ui::TableView&,
                                                               int) override;
    void didSelectRowAtIndexPath(platform::ui::TableView&, platform::ui::IndexPath ip) override;
    void didDeselectRowAtIndexPath(platform::ui::TableView&, platform::ui::IndexPath ip) override;

    const std::shared_ptr<platform::ui::TableView>& tableView() const { return table_; }
    const std::vector<AgentModelPtr>& dataSource() const { return dataSource_; }
    const std::set<int>& dataSet() const { return dataSet_; }
    const std::shared_ptr<platform::ui::View>& toolView() const { return toolView_; }
    const std::shared_ptr<TLConversation>& conversation() const { return conversation_; }
    platform::ui::Button* rightButton() const { return rightButton_.get(); }
    const std::string& messageId() const { return messageId_; }
    const std::string& chatter() const { return chatter_; }

  private:
    class Listener;
    void placeToolView();
    void handleRobReply(const std::string& body);
    void writeRobState(const std::string& state, bool openChat);
    std::shared_ptr<platform::ui::Button> barButton(const std::string& title);

    std::shared_ptr<platform::ui::TableView> table_;
    std::shared_ptr<platform::ui::View> toolView_;
    std::shared_ptr<platform::ui::Button> rightButton_;
    std::shared_ptr<TLConversation> conversation_;
    std::vector<AgentModelPtr> dataSource_;
    std::set<int> dataSet_;
    std::shared_ptr<DataBaseSimple> simple_;
    std::string messageId_;
    std::string chatter_;
    std::string dbName_;
    bool allSelectFlag_ = false;
    std::shared_ptr<Listener> listener_;
    platform::dispatch::Queue queue_;  // reads and removes the leads' messages
    uint64_t leadsAsked_ = 0;          // main thread only
    uint64_t leadsShown_ = 0;
};
