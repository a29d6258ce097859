#pragma once
// The base of stream modules: activated on one stream, it sees the stream's traffic as a
// listener on its own module queue and reports to its own listeners.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/xmpp/MulticastDelegate.h"
#include "platform/xmpp/Stream.h"

namespace platform::xmpp {

class Module : public StreamDelegate, public std::enable_shared_from_this<Module> {
public:
    // Without a queue the module makes a serial queue of its own.
    explicit Module(std::optional<platform::dispatch::Queue> queue = std::nullopt);
    ~Module() override;

    // Attaches the module to `stream`; false when it is already active. Call on a module owned
    // by a shared_ptr.
    virtual bool activate(const std::shared_ptr<Stream>& stream);
    virtual void deactivate();
    bool isActive() const;

    std::shared_ptr<Stream> stream() const;
    const platform::dispatch::Queue& moduleQueue() const { return queue_; }
    virtual std::string moduleName() const { return "Module"; }

protected:
    // Runs `w` on the module queue and waits (inline when already there).
    void onQueueSync(const platform::dispatch::Work& w) const;
    // Runs `w` on the module queue (inline when already there).
    void onQueueAsync(platform::dispatch::Work w) const;

private:
    platform::dispatch::Queue queue_;
    mutable std::mutex mutex_;
    std::shared_ptr<Stream> stream_;
};

// A module with a listener list of its own listener type.
template <class D>
class ModuleWithDelegates : public Module {
public:
    using Module::Module;
    void addDelegate(const std::shared_ptr<D>& d, platform::dispatch::Queue q) {
        delegates_.add(d, std::move(q));
    }
    void removeDelegate(const D* d) { delegates_.remove(d); }
    void removeDelegate(const D* d, const platform::dispatch::Queue& q) { delegates_.remove(d, q); }
    MulticastDelegate<D>& multicastDelegate() { return delegates_; }

protected:
    MulticastDelegate<D> delegates_;
};

}  // namespace platform::xmpp
