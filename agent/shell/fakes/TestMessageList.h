#pragma once
// A messages tab for the shell's own tests: it keeps the connection state the application gives
// it and counts refreshes. The application's real list is the chat screens' ChatListViewController.
#include <memory>

#include "agent/shell/MessageListScreen.h"
#include "platform/ui/Label.h"

class TestMessageList : public MessageListScreen {
  public:
    void viewDidLoad() override;

    void isConnect(bool connected) override { showNetworkState(!connected); }
    void networkChanged(int state) override { showNetworkState(state == 1); }
    void refreshDataSource() override { ++refreshes_; }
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
};
