#pragma once
// Stand-in of the conversation list (the messages tab) until the chat screens exist: it keeps
// the connection state the application gives it and shows a network-state header when offline.
#include <memory>

#include "platform/ui/Label.h"
#include "platform/ui/ViewController.h"

class ChatListViewController : public platform::ui::ViewController {
  public:
    static constexpr const char* kNetworkStateText = "当前网络连接失败";

    void viewDidLoad() override;

    // NO shows the network-state header; YES removes it.
    void isConnect(bool connected);
    // 1 (disconnected) shows the header; any other state removes it.
    void networkChanged(int state);
    void refreshDataSource();

    bool isShowingNetworkState() const { return offline_; }
    // The network-state header ("当前网络连接失败"), once the view has loaded.
    const std::shared_ptr<platform::ui::Label>& networkStateView() const { return header_; }
    int refreshCount() const { return refreshes_; }

  private:
    void showNetworkState(bool show);

    std::shared_ptr<platform::ui::Label> header_;
    bool offline_ = false;
    int refreshes_ = 0;
};
