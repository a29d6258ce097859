#include "platform/services/SingleInstance.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <future>

#include "platform/dispatch/Queue.h"

namespace platform::services {

// A decision the caller waits for, settled once on the connection's thread: by the answer, by
// the connection's failure, or by the connection's end with the call still unanswered.
struct SingleInstance::Waiting {
    std::promise<Answer> promise;
    bool settled = false;
    // A claim's: the name asked for, and the object that hears the addresses once it is granted.
    std::string name;
    Receiver* receiver = nullptr;

    void settle(Answer answer) {
        if (settled) return;
        settled = true;
        promise.set_value(std::move(answer));
    }
};

// What the exported object runs; the connection's thread's own.
struct SingleInstance::Receiver {
    URLHandler onURL;
    bool exported = false;
    bool granted = false;  // the bus gave this connection the name
};

namespace {

using Waiting = SingleInstance::Waiting;
using Receiver = SingleInstance::Receiver;
// What a call's slot holds: freed with the slot, after the answer or with the connection.
using Held = std::shared_ptr<Waiting>;

// The bus's own time-out of a call: far past the caller's, so that a decision that comes late is
// always settled by the caller's (see decide), and an answer is what it says.
constexpr uint64_t kCallTimeoutUs =
    10 * std::chrono::duration_cast<std::chrono::microseconds>(SingleInstance::kAnswerWithin).count();
// RequestName's flag and the answers that grant the name.
constexpr uint32_t kDoNotQueue = 4;
constexpr uint32_t kPrimaryOwner = 1, kAlreadyOwner = 4;

int openURL(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto& receiver = *static_cast<Receiver*>(userdata);
    const char* url = nullptr;
    if (const int r = sd_bus_message_read(call, "s", &url); r < 0) return r;
    if (!receiver.granted) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "not the owner");
    if (std::strlen(url) > SingleInstance::kMaxURLBytes)
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "address too long");
    // Queued before the answer: a caller that has its answer finds the address on the main queue.
    dispatch::Queue::main().async([handler = receiver.onURL, taken = std::string(url)] {
        if (handler) handler(taken);
    });
    return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable kApplicationObject[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD(SingleInstance::kMethod, "s", "", openURL, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

std::string errorText(const sd_bus_error* error) {
    return error->message ? error->message : (error->name ? error->name : "refused");
}

int claimed(sd_bus_message* reply, void* held, sd_bus_error*) {
    Waiting& waiting = **static_cast<Held*>(held);
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        waiting.settle({false, false, errorText(error)});
        return 0;
    }
    uint32_t result = 0;
    if (sd_bus_message_read(reply, "u", &result) < 0) {
        waiting.settle({false, false, "no answer to the name's request"});
    } else if (result == kPrimaryOwner || result == kAlreadyOwner) {
        waiting.receiver->granted = true;
        waiting.settle({true, false, {}});
    } else {
        waiting.settle({false, true, "another instance owns " + waiting.name});
    }
    return 0;
}

int handedOver(sd_bus_message* reply, void* held, sd_bus_error*) {
    Waiting& waiting = **static_cast<Held*>(held);
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    waiting.settle(error ? SingleInstance::Answer{false, false, errorText(error)}
                         : SingleInstance::Answer{true, false, {}});
    return 0;
}

// Sends the call `make` fills in; its answer settles `waiting` through `onReply`, or the
// connection's end does.
template <class Make>
void callSettling(sd_bus* bus, const char* destination, const char* path, const char* interface,
                  const char* member, Make make, const Held& waiting,
                  sd_bus_message_handler_t onReply) {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, destination, path, interface, member);
    if (r >= 0) r = make(call);
    auto* held = new Held(waiting);
    sd_bus_slot* slot = nullptr;
    if (r >= 0) r = sd_bus_call_async(bus, &slot, call, onReply, held, kCallTimeoutUs);
    sd_bus_message_unref(call);
    if (r < 0) {
        delete held;
        waiting->settle({false, false, std::strerror(-r)});
        return;
    }
    sd_bus_slot_set_destroy_callback(slot, [](void* p) {
        auto* held = static_cast<Held*>(p);
        (*held)->settle({false, false, "the session bus went away"});
        delete held;
    });
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
}

}  // namespace

SingleInstance::SingleInstance(std::string name) : name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
    // Closing the connection gives the name up; its thread waits for nothing the bus does.
    bus_.reset();
}

SingleInstance::Answer SingleInstance::decide(Ask ask, std::string late) {
    auto waiting = std::make_shared<Waiting>();
    waiting->name = name_;
    waiting->receiver = receiver_.get();
    auto answer = waiting->promise.get_future();
    bus_->post([ask = std::move(ask), waiting](sd_bus* bus, const std::string& failure) {
        if (bus == nullptr) {
            waiting->settle({false, false, failure});
        } else {
            ask(bus, failure, waiting);
        }
    });
    if (answer.wait_for(kAnswerWithin) != std::future_status::ready) {
        // Settled on the connection's thread like the answer, so that whichever comes first there
        // decides, once.
        bus_->post([waiting, late = std::move(late)](sd_bus*, const std::string&) {
            waiting->settle({false, false, late});
        });
    }
    return answer.get();
}

void SingleInstance::connect() {
    if (bus_) return;
    receiver_ = std::make_unique<Receiver>();
    bus_ = std::make_unique<SessionBus>([](sd_bus*, std::string*) { return true; },
                                        [](const std::string&) {});
}

bool SingleInstance::claim(URLHandler onURL, std::string* why) {
    if (owner_) return true;
    anotherOwns_ = false;
    connect();
    const Answer answer = decide(
        [onURL = std::move(onURL)](sd_bus* bus, const std::string&, const Held& waiting) {
            Receiver& receiver = *waiting->receiver;
            receiver.onURL = onURL;
            // The object first: an address may be handed over as soon as the name is granted.
            if (!receiver.exported && sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface,
                                                               kApplicationObject, &receiver) < 0) {
                waiting->settle({false, false, "cannot export the application object"});
                return;
            }
            receiver.exported = true;
            callSettling(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName",
                [&](sd_bus_message* call) {
                    return sd_bus_message_append(call, "su", waiting->name.c_str(), kDoNotQueue);
                },
                waiting, claimed);
        },
        "the session bus did not answer within " + std::to_string(kAnswerWithin.count()) + " s");
    if (answer.ok) {
        owner_ = true;
        return true;
    }
    anotherOwns_ = answer.anotherOwns;
    // A grant that comes later ends with this connection: nobody hears as the owner meanwhile.
    if (!anotherOwns_) {
        bus_.reset();
        receiver_.reset();
    }
    if (why) *why = answer.why;
    return false;
}

bool SingleInstance::handOver(const std::string& url, std::string* why) {
    if (url.size() > kMaxURLBytes) {
        if (why) *why = "address too long";
        return false;
    }
    connect();
    const Answer answer = decide(
        [name = name_, url](sd_bus* bus, const std::string&, const Held& waiting) {
            callSettling(
                bus, name.c_str(), kPath, kInterface, kMethod,
                [&](sd_bus_message* call) { return sd_bus_message_append(call, "s", url.c_str()); },
                waiting, handedOver);
        },
        "the running application did not answer within " + std::to_string(kAnswerWithin.count()) +
            " s");
    if (!answer.ok && why) *why = answer.why;
    return answer.ok;
}

}  // namespace platform::services
