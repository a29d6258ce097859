// The chat manager's push options: each operation hands over to the push manager, which keeps
// the options and the ignored groups of the account.
#include "im/chat/TLChatManager.h"
#include "im/chat/TLPushManager.h"

namespace dispatch = platform::dispatch;

// Returns a shared_ptr copied under the lock, so the caller's manager stays alive even if
// setPushManager replaces it meanwhile.
std::shared_ptr<TLPushManager> TLChatManager::pushManager() const {
    std::lock_guard lock(pushManagerLock_);
    return pushManager_ ? pushManager_ : TLPushManager::sharedInstance();
}

// Setting null goes back to the shared instance, since pushManager() falls back to it.
void TLChatManager::setPushManager(std::shared_ptr<TLPushManager> manager) {
    // Read before the swap, as the old manager is needed below, and outside the block, because
    // pushManager() takes the same lock.
    auto old = pushManager();
    {
        std::lock_guard lock(pushManagerLock_);
        pushManager_ = std::move(manager);
    }
    // The chat manager listens to the push manager it uses.
    auto self = weak_from_this().lock();
    // The delegate moves only if this object was registered with the old manager. One that never
    // listened is not signed up by the swap.
    if (!self || old->queuesOf(this).empty()) return;
    old->removeDelegate(self);
    // The new registration is on the main queue, whichever queues the old one used.
    pushManager()->addDelegate(self, dispatch::Queue::main());
}

TLChatManager::PushOptionsPtr TLChatManager::updatePushOptions(const PushOptionsPtr& options,
                                                               TLErrorPtr* error) {
    return pushManager()->updateServerPushNotification(options, error);
}

void TLChatManager::asyncUpdatePushOptions(const PushOptionsPtr& options) {
    std::weak_ptr<TLChatManager> weak = weak_from_this();
    auto push = pushManager();
    // The session scope is taken when the block is made, not when it runs, so the update belongs
    // to the session of the call. The push manager is captured too, and a swap in between does not
    // redirect the work.
    push->queue().async([weak, push, options, session = env_.session->sessionScope()] {
        auto self = weak.lock();
        if (!self) return;
        TLErrorPtr error;
        auto result = TLPushManagerService::updatePushOptions(*push, options, session, &error);
        self->raise(
            [result, error](TLChatManagerDelegate& d) { d.didUpdatePushOptions(result, error); });
    });
}

void TLChatManager::asyncUpdatePushOptions(const PushOptionsPtr& options,
                                           PushOptionsCompletion completion, QueueOpt queue) {
    // Not on the caller's thread, the window's perhaps; as work of the session of now.
    auto push = pushManager();
    // The chat manager is not captured, so the update and its completion go ahead even if it has
    // been destroyed.
    push->queue().async([push, options, completion, queue, session = env_.session->sessionScope()] {
        TLErrorPtr error;
        auto result = TLPushManagerService::updatePushOptions(*push, options, session, &error);
        // Checked after the update, so an empty completion skips only the answer.
        if (!completion) return;
        queue.value_or(dispatch::Queue::main()).async([completion, result, error] {
            completion(result, error);
        });
    });
}

std::optional<std::vector<std::string>> TLChatManager::ignoreGroupPushNotification(
    const std::string& groupId, bool ignore, TLErrorPtr* error) {
    return pushManager()->ignoreGroupPushNotification(groupId, ignore, error);
}

void TLChatManager::asyncIgnoreGroupPushNotification(const std::string& groupId, bool isIgnore) {
    // A strong reference keeps the manager alive until the block is done, unlike the weak one in
    // asyncUpdatePushOptions. It requires an object owned by a shared_ptr; otherwise
    // shared_from_this() throws.
    auto self = shared_from_this();
    pushManager()->queue().async([self, groupId, isIgnore] {
        TLErrorPtr error;
        auto list = self->ignoreGroupPushNotification(groupId, isIgnore, &error);
        self->raise([list, error](TLChatManagerDelegate& d) {
            // Delegates take a plain list, so a missing one arrives as empty; the error has to
            // tell the two apart.
            d.didIgnoreGroupPushNotification(list.value_or(std::vector<std::string>{}), error);
        });
    });
}

void TLChatManager::asyncIgnoreGroupPushNotification(const std::string& groupId, bool isIgnore,
                                                     IgnoreCompletion completion, QueueOpt queue) {
    auto self = shared_from_this();
    pushManager()->queue().async([self, groupId, isIgnore, completion, queue] {
        TLErrorPtr error;
        auto list = self->ignoreGroupPushNotification(groupId, isIgnore, &error);
        if (!completion) return;
        queue.value_or(dispatch::Queue::main()).async([completion, list, error] {
            // The optional is passed on as it is, so a completion can tell no list from an empty
            // list.
            completion(list, error);
        });
    });
}

TLChatManager::PushOptionsPtr TLChatManager::pushNotificationOptions() const {
    return pushManager()->pushNotificationOptions();
}

std::vector<std::string> TLChatManager::ignoredGroupList() const {
    return pushManager()->ignoredGroupList();
}
