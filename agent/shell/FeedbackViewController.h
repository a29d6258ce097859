/*
 * Declares a screen that is its own table data source, table delegate and text field delegate, so
 * scrolling, typing and sending all come back to one object. The messages it holds are the single
 * source for the rows, and two flags tell whether a fetch or a send is still waiting for its
 * answer. The flags and views are readable from outside, which lets a caller wait for an answer
 * and then look at the result.
 */
#pragma once
// The feedback conversation pushed from the settings: the agent's messages and the feedback
// service's answers, oldest first, and a field with a send button below them. A message that
// cannot be sent stays in the field and a hint says why.
#include <memory>
#include <string>
#include <vector>

#include "agent/shell/BaseViewController.h"
#include "platform/services/FeedbackClient.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"

class FeedbackViewController : public BaseViewController,
                               public platform::ui::TableViewDataSource,
                               public platform::ui::TableViewDelegate,
                               public platform::ui::TextFieldDelegate {
  public:
    static constexpr const char* kTitle = "意见反馈";
    static constexpr const char* kPlaceholder = "请输入您的意见或建议";
    static constexpr const char* kSendTitle = "发送";
    static constexpr const char* kEmptyText = "请输入反馈内容";
    static constexpr const char* kSendFailed = "发送失败：";
    static constexpr const char* kLoadFailed = "反馈记录加载失败：";
    static constexpr const char* kWelcome = "您好，欢迎提出您的意见和建议，我们会认真阅读并回复。";

    // The key is only stored here; it reaches the shared client in viewDidLoad.
    explicit FeedbackViewController(std::string appKey);
    ~FeedbackViewController() override;
    void viewDidLoad() override;
    void viewWillLayoutSubviews() override;

    int numberOfRowsInSection(platform::ui::TableView&, int section) override;
    std::shared_ptr<platform::ui::TableViewCell> cellForRowAtIndexPath(
        platform::ui::TableView&, platform::ui::IndexPath ip) override;
    std::optional<double> heightForRowAtIndexPath(platform::ui::TableView&,
                                                  platform::ui::IndexPath ip) override;
    bool textFieldShouldReturn(platform::ui::TextField&) override;

    // Ignores its argument, so the keyboard path can call it with null.
    void sendAction(platform::ui::Control*);

    const std::vector<platform::services::FeedbackMessage>& messages() const { return messages_; }
    const std::shared_ptr<platform::ui::TableView>& table() const { return table_; }
    const std::shared_ptr<platform::ui::TextField>& field() const { return field_; }
    const std::shared_ptr<platform::ui::Button>& sendButton() const { return sendButton_; }
    bool isSending() const { return sending_; }
    bool isLoading() const { return loading_; }

  private:
    void load();
    // Appends to the messages held and does not replace them; load clears the list first.
    void show(std::vector<platform::services::FeedbackMessage> messages);
    static std::string user();
    // Takes a table row, not an index into messages_; a row past the end throws from at().
    std::string textAt(int row) const;

    std::string appKey_;
    // Does not contain the greeting, so it is one shorter than the table.
    std::vector<platform::services::FeedbackMessage> messages_;
    std::shared_ptr<platform::ui::TableView> table_;
    std::shared_ptr<platform::ui::View> inputBar_, barRule_;
    // The width the rows were last laid out for; starting at 0 makes the first real layout reload
    // them.
    double rowsWidth_ = 0;
    std::shared_ptr<platform::ui::TextField> field_;
    std::shared_ptr<platform::ui::Button> sendButton_;
    bool sending_ = false;
    bool loading_ = false;
};
