/*
 * Keeps an in-memory record of registration, connected services, opened addresses and share
 * requests, all behind one mutex. Queries return copies, so callers never hold a reference into
 * the guarded state. A share is recorded and then always completes as a failure.
 */
#include "platform/services/SocialSharing.h"

#include <algorithm>
#include <atomic>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"

namespace platform::services {

namespace {
constexpr const char* kUnavailable = "no sharing service is available on this system";
}  // namespace

SocialSharing& SocialSharing::sharedInstance() {
    static SocialSharing instance;
    return instance;
}

void SocialSharing::registerApp(const std::string& appKey) {
    std::lock_guard lock(mutex_);
    appKey_ = appKey;
}

bool SocialSharing::isRegistered() const {
    std::lock_guard lock(mutex_);
    return !appKey_.empty();
}

void SocialSharing::connectService(const std::string& service, const std::string& appKey,
                                   const std::string&, const std::string&) {
    std::lock_guard lock(mutex_);
    // An empty key adds nothing, and does not remove a service connected earlier. A repeated name
    // is kept once, at its first position.
    if (appKey.empty()) return;
    if (std::find(services_.begin(), services_.end(), service) == services_.end()) {
        services_.push_back(service);
    }
}

std::vector<std::string> SocialSharing::connectedServices() const {
    std::lock_guard lock(mutex_);
    return services_;
}

bool SocialSharing::handleOpenURL(const std::string& url) {
    std::lock_guard lock(mutex_);
    openedURLs_.push_back(url);
    return false;
}

std::vector<std::string> SocialSharing::openedURLs() const {
    std::lock_guard lock(mutex_);
    return openedURLs_;
}

// The content is recorded before the completion is queued, so the completion finds it in
// sharedContents(). The lock is released first, and an empty completion is allowed.
void SocialSharing::showShareActionSheet(const ShareContent& content, Completion completion) {
    {
        std::lock_guard lock(mutex_);
        shares_.push_back(content);
    }
    foundation::logger("services")->info("share sheet asked for \"{}\"", content.title);
    dispatch::Queue::main().async([completion] {
        if (completion) completion(ShareState::Fail, kErrorUnavailable, kUnavailable);
    });
}

std::vector<ShareContent> SocialSharing::sharedContents() const {
    std::lock_guard lock(mutex_);
    return shares_;
}

// Completions already queued on the main queue still run afterwards.
void SocialSharing::resetForTesting() {
    std::lock_guard lock(mutex_);
    appKey_.clear();
    services_.clear();
    shares_.clear();
    openedURLs_.clear();
}

}  // namespace platform::services
