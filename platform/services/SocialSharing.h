#pragma once
// The social-sharing client: registration of the application and its services, and a share
// sheet. No social service is reachable from here, so a share reports failure with a reason.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform::services {

struct ShareContent {
    std::string text;
    std::string defaultText;
    std::string imagePath;
    std::string title;
    std::string url;
    std::string description;
    int mediaType = 0;
};

enum class ShareState { Success, Fail, Cancel };

class SocialSharing {
  public:
    using Completion = std::function<void(ShareState, int errorCode, const std::string& errorText)>;
    static constexpr int kErrorUnavailable = -1;

    static SocialSharing& sharedInstance();

    void registerApp(const std::string& appKey);
    bool isRegistered() const;
    // Connects one service (e.g. "SinaWeibo", "QQ") with its application id or key. Secrets are
    // accepted for the call's shape but neither kept nor logged.
    void connectService(const std::string& service, const std::string& appKey,
                        const std::string& appSecret = {}, const std::string& redirectUri = {});
    std::vector<std::string> connectedServices() const;

    // Answers whether the address was meant for the sharing client (never, here: no social
    // client can call back on the desktop). The addresses are kept for the tests.
    bool handleOpenURL(const std::string& url);
    std::vector<std::string> openedURLs() const;

    // Records the content and completes on the main queue.
    void showShareActionSheet(const ShareContent& content, Completion completion);
    std::vector<ShareContent> sharedContents() const;

    void resetForTesting();

  private:
    mutable std::mutex mutex_;
    std::string appKey_;
    std::vector<std::string> services_;
    std::vector<ShareContent> shares_;
    std::vector<std::string> openedURLs_;
};

}  // namespace platform::services
