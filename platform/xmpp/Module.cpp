/*
 * Attaches a module to one stream at a time and detaches it again. The stream pointer changes on
 * the module queue and under the mutex, so changes are ordered with the module's queued work while
 * isActive and stream need only the lock. activate claims the pointer before it registers with the
 * stream, and deactivate clears it before unregistering.
 */
#include "platform/xmpp/Module.h"

namespace platform::xmpp {

Module::Module(std::optional<platform::dispatch::Queue> queue)
    : queue_(queue ? *queue : platform::dispatch::Queue::serial("xmpp.module")) {}

Module::~Module() = default;

bool Module::activate(const std::shared_ptr<Stream>& stream) {
    if (!stream) return false;
    bool ok = false;
    onQueueSync([&] {
        std::lock_guard lock(mutex_);
        if (stream_) return;
        stream_ = stream;
        ok = true;
    });
    if (!ok) return false;
    stream->addDelegate(shared_from_this(), queue_);
    stream->registerModule(shared_from_this());
    return true;
}

void Module::deactivate() {
    std::shared_ptr<Stream> s;
    onQueueSync([&] {
        std::lock_guard lock(mutex_);
        s = std::move(stream_);
        stream_.reset();
    });
    // A repeated call finds the pointer already taken and stops here.
    if (!s) return;
    s->removeDelegate(this, queue_);
    s->unregisterModule(this);
}

bool Module::isActive() const {
    std::lock_guard lock(mutex_);
    return stream_ != nullptr;
}

std::shared_ptr<Stream> Module::stream() const {
    std::lock_guard lock(mutex_);
    return stream_;
}

void Module::onQueueSync(const platform::dispatch::Work& w) const {
    // Waiting on a serial queue from its own work would never end.
    if (queue_.isCurrent()) {
        w();
    } else {
        queue_.sync(w);
    }
}

void Module::onQueueAsync(platform::dispatch::Work w) const {
    if (queue_.isCurrent()) {
        w();
    } else {
        queue_.async(std::move(w));
    }
}

}  // namespace platform::xmpp
