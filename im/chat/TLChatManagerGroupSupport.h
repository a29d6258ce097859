#pragma once
// Shared by the sources of the chat manager's group operations: the common checks and the account
// the stored groups belong to; and the asynchronous forms' runner, which the contacts use too.
#include <functional>
#include <string>

#include "im/chat/TLChatManager.h"
#include "im/core/TLGroupErrors.h"
#include "im/groups/TLGroupContext.h"

namespace tlgroupapi {

// The account the stored groups belong to.
inline std::string groupAccount() { return TLGroupContext::loginUsername(); }

inline bool checkLogin(const TLChatManager& m, TLErrorPtr* error) {
    if (m.isLoggedIn()) return true;
    TLSetError(error, TLGroupErrors::notLoggedIn());
    return false;
}

inline bool checkGroupId(const std::string& groupId, TLErrorPtr* error) {
    if (!groupId.empty()) return true;
    TLSetError(error, TLGroupErrors::invalidGroupId());
    return false;
}

inline bool isTimeout(const TLErrorPtr& error) {
    return error && error->signedErrorCode() == 1004;
}

}  // namespace tlgroupapi

// The body of a group operation's completion form, inside a member of TLChatManager that has
// `completion` and `queue`: runs `work` (a call of a blocking operation that fills `error`) on the
// global queue and hands the group and the error to the completion.
#define TL_GROUP_ASYNC(work)                                 \
    std::weak_ptr<TLChatManager> weak = weak_from_this();    \
    runInBackground<std::shared_ptr<TLGroup>>(               \
        [=](TLErrorPtr* error) -> std::shared_ptr<TLGroup> { \
            auto m = weak.lock();                            \
            return m ? m->work : nullptr;                    \
        },                                                   \
        std::move(completion), std::move(queue))

template <class R>
void TLChatManager::runInBackground(std::function<R(TLErrorPtr*)> work,
                                      std::function<void(const R&, const TLErrorPtr&)> completion,
                                      QueueOpt queue) {
    platform::dispatch::Queue::global().async([work = std::move(work),
                                               completion = std::move(completion), queue] {
        TLErrorPtr error;
        R result = work(&error);
        if (!completion) return;
        auto target = queue ? *queue : platform::dispatch::Queue::main();
        target.async([completion, result, error] { completion(result, error); });
    });
}
