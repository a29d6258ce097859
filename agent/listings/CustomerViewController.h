#pragma once
// "我的客户": the customers the agent has grabbed, page by page as the agent pulls up at the end
// of the list. Filling the list also records each customer's name in the agent's nickname table.
#include <memory>
#include <string>
#include <vector>

#include "agent/listings/RefreshFooterView.h"
#include "agent/shell/AgentModel.h"
#include "agent/shell/BaseViewController.h"
#include "platform/ui/Button.h"
#include "platform/ui/TableView.h"

class CustomChatDelegate {
  public:
    virtual ~CustomChatDelegate() = default;
    virtual void chatMessageWith(const std::string& userName) = 0;
};

class CustomTableViewCell : public platform::ui::TableViewCell {
  public:
    static constexpr const char* kIdentifier = "customCell";
    CustomTableViewCell();
    // Builds and styles the cell's views; the constructor calls it, and a later call changes
    // nothing.
    void awakeFromNib();
    void chatWith(platform::ui::Control* sender);

    std::shared_ptr<platform::ui::Label> customerLab, timeLab;
    std::shared_ptr<platform::ui::Button> message;
    CustomChatDelegate* delegate = nullptr;
    std::string chatter;

    void layoutSubviews() override;

  private:
    std::shared_ptr<platform::ui::View> rule_;
};

class CustomerViewController : public BaseViewController,
                               public CustomChatDelegate,
                               public RefreshFooterDelegate,
                               public platform::ui::TableViewDataSource,
                               public platform::ui::TableViewDelegate {
  public:
    static constexpr const char* kPath = "/agent/v2/queryAgentCustomer";
    static constexpr const char* kNoCustomersHint = "您还没有客户哦！";
    static constexpr const char* kNickNameTable = "NickNameTable";
    static constexpr const char* kNoNickName = "(null)";
    // The pull's page is asked for this long after the pull.
    static constexpr double kLoadDelaySeconds = 2.0;

    ~CustomerViewController() override;
    void viewDidLoad() override;

    void requestMyCustomerWith(int page);
    void refreshTableView();
    void setFooterView();
    void removeFooterView();
    void beginToReloadData(int position) override;
    bool isReloading() const override { return reloading_; }
    std::string lastUpdatedText() const override;
    void finishReloadingData();
    void chatMessageWith(const std::string& userName) override;

    int numberOfRowsInSection(platform::ui::TableView&, int) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRowAtIndexPath(
        platform::ui::TableView&, platform::ui::IndexPath ip) override;
    std::optional<double> heightForRowAtIndexPath(platform::ui::TableView&,
                                                  platform::ui::IndexPath) override {
        return 60;
    }
    void didSelectRowAtIndexPath(platform::ui::TableView&, platform::ui::IndexPath ip) override;
    void scrollViewDidScroll(platform::ui::ScrollView&) override;
    void scrollViewDidEndDragging(platform::ui::ScrollView&, bool) override;

    const std::shared_ptr<platform::ui::TableView>& customTableView() const { return table_; }
    const std::vector<AgentModelPtr>& dataSource() const { return dataSource_; }
    const std::shared_ptr<RefreshFooterView>& refreshFooterView() const { return footer_; }
    int totalPage() const { return totalPage_; }
    int curPage() const { return curPage_; }
    // The name a row shows: the nickname, else the customer name.
    static std::string displayName(const AgentModel& customer);

  private:
    void handleReply(int page, const std::string& body);
    static void writeNickName(const AgentModel& customer);

    std::shared_ptr<platform::ui::TableView> table_;
    std::vector<AgentModelPtr> dataSource_;
    std::shared_ptr<RefreshFooterView> footer_;
    int totalPage_ = 0;
    int curPage_ = 1;
    bool reloading_ = false;
};
