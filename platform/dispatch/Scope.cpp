#include "platform/dispatch/Scope.h"

namespace platform::dispatch {

std::shared_ptr<Scope> Scope::open() {
    return std::make_shared<Scope>();
}

std::shared_ptr<Scope> Scope::child() const {
    auto child = std::make_shared<Scope>();
    // The link lives in the child: a child dropped before its parent closes leaves nothing behind.
    child->parentLink_ = std::make_unique<Ending>(
        source_.get_token(), [source = child->source_]() mutable { source.request_stop(); });
    return child;
}

}  // namespace platform::dispatch
