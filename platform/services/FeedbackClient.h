#pragma once
// The feedback client: the application's key, and the agent's conversation with the feedback
// service (the messages sent and the service's answers) over HTTP. Completions run on the main
// queue.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::services {

struct FeedbackMessage {
    int64_t id = 0;
    std::string content;
    bool fromUser = false;  // false: the service's answer
    int64_t time = 0;       // milliseconds since 1970
};

class FeedbackClient {
  public:
    class Delegate {
      public:
        virtual ~Delegate() = default;
    };
    // The conversation, oldest first; on failure an empty list and a reason.
    using MessagesCompletion =
        std::function<void(const std::vector<FeedbackMessage>& messages, const std::string& error)>;

    static FeedbackClient& sharedInstance();
    static void setLogEnabled(bool on);
    static bool isLogEnabled();
    // `delegate` is not owned.
    void setAppkey(const std::string& key, Delegate* delegate);
    std::string appkey() const;
    Delegate* delegate() const;
    // The service's base address ("http://host:port/feedback/v1").
    void setServer(const std::string& base);
    std::string server() const;

    // The conversation of `user` under the current key.
    void fetchMessages(const std::string& user, MessagesCompletion completion);
    // Sends `content` as `user`; the completion gets the message as the service kept it and the
    // service's answer, or the reason it failed.
    void sendMessage(const std::string& user, const std::string& content,
                     MessagesCompletion completion);

  private:
    std::optional<std::string> conversationUrl(const std::string& user, std::string& error) const;

    mutable std::mutex mutex_;
    std::string key_;
    std::string server_;
    Delegate* delegate_ = nullptr;
};

}  // namespace platform::services
