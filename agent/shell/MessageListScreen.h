#pragma once
// The messages tab as the application delegate drives it: the connection notice, the chat list's
// own messaging login, the refresh of its rows and the chat a clicked notification opens. The
// chat screens install the real list at start-up; nothing else may stand in for it in the
// application.
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/ViewController.h"

class MessageListScreen : public platform::ui::ViewController {
  public:
    static constexpr const char* kNetworkStateText = "当前网络连接失败";

    // NO shows the connection notice; YES removes it and logs the chat list in again.
    virtual void isConnect(bool connected) = 0;
    // 1 (disconnected) shows the notice; any other state removes it and logs in again.
    virtual void networkChanged(int state) = 0;
    virtual void refreshDataSource() = 0;
    // Shows the chat with `chatter` above the list, as a tap on its row does (a chat with it that
    // is already in front stays as it is).
    virtual void openConversation(const std::string& chatter, bool isGroup) = 0;
    virtual bool isShowingNetworkState() const = 0;
    // The notice shown as the table's header while the connection is down.
    virtual std::shared_ptr<platform::ui::View> networkStateView() const = 0;

    using Make = std::function<std::shared_ptr<MessageListScreen>()>;
    // Makes the messages tab; installed by the chat screens (or a test).
    static Make& make() {
        static Make maker;
        return maker;
    }
};
