#pragma once
// A messages tab for the shell's own tests: it keeps the connection state the application gives
// it, counts refreshes and notes the chats it is asked to open. The application's real list is
// the chat screens' ChatListViewController.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/shell/MessageListScreen.h"
#include "platform/ui/Label.h"

class TestMessageList : public MessageListScreen {
  public:
    void viewDidLoad() override;

    void isConnect(bool connected) override { showNetworkState(!connected); }
    void networkChanged(int state) override { showNetworkState(state == 1); }
    void refreshDataSource() override { ++refreshes_; }
    void openConversation(const std::string& chatter, bool isGroup) override {
        opened_.emplace_back(chatter, isGroup);
    }
    // The chats asked for, oldest first.
    const std::vector<std::pair<std::string, bool>>& openedConversations() const { return opened_; }
    bool isShowingNetworkState() const override { return offline_; }
    std::shared_ptr<platform::ui::View> networkStateView() const override { return header_; }
    int refreshCount() const { return refreshes_; }

    // Makes the shell's application delegate use this list.
    static void install() {
        make() = [] { return std::make_shared<TestMessageList>(); };
    }

  private:
    void showNetworkState(bool show);

    std::shared_ptr<platform::ui::Label> header_;
    bool offline_ = false;
    int refreshes_ = 0;
    std::vector<std::pair<std::string, bool>> opened_;
};
