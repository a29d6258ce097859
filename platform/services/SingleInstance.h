#pragma once
// One running application per desktop session. The first start owns a well-known name on the
// session bus and hears the addresses that later starts hand over to it; a later start hands its
// address over and ends.
//
// Each instance has a connection to the session bus of its own (SessionBus), opened by its first
// claim or hand-over and closed by its destruction, which waits for nothing the bus does. A claim
// and a hand-over are decided on their connection's thread; the caller waits for the decision,
// kAnswerWithin at most, so that a start knows before its window shows whether it runs.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/services/SessionBus.h"

namespace platform::services {

class SingleInstance {
  public:
    using URLHandler = std::function<void(const std::string& url)>;

    // `name` is the bus name, e.g. "org.harbek.Agent".
    explicit SingleInstance(std::string name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Owns the name; `onURL` then runs on the main queue for each address handed over. False
    // when another instance owns it, there is no session bus, or the bus did not answer in time
    // (`why` says which; the connection is then closed, so a late grant ends with it).
    bool claim(URLHandler onURL, std::string* why = nullptr);
    bool isOwner() const { return owner_; }
    // Whether the last claim was refused because another instance owns the name.
    bool anotherOwns() const { return anotherOwns_; }

    // Hands `url` to the owner of the name; true when it took it. False when it refused it, or
    // did not answer in time.
    bool handOver(const std::string& url, std::string* why = nullptr);

    // The object path and interface the owner answers on, and its method ("OpenURL", one string).
    static constexpr const char* kPath = "/Application";
    static constexpr const char* kInterface = "org.harbek.Application";
    static constexpr const char* kMethod = "OpenURL";
    // Longer addresses are neither handed over nor taken.
    static constexpr size_t kMaxURLBytes = 8192;
    // The longest a claim or a hand-over waits for the bus (and the owner) to answer.
    static constexpr std::chrono::seconds kAnswerWithin{3};

    // A decision waited for; Receiver: what the exported object calls.
    struct Waiting;
    struct Receiver;

    struct Answer {
        bool ok = false;
        bool anotherOwns = false;  // a claim refused: the name is another's
        std::string why;
    };

  private:
    using Ask = std::function<void(sd_bus* bus, const std::string& failure,
                                   const std::shared_ptr<Waiting>& waiting)>;
    // Runs `ask` on the connection's thread (opening the connection first) and waits for the
    // answer it settles, kAnswerWithin at most; `late` is the answer after that.
    Answer decide(Ask ask, std::string late);
    // Opens the connection unless it is open.
    void connect();

    std::string name_;
    bool owner_ = false;
    bool anotherOwns_ = false;
    std::unique_ptr<Receiver> receiver_;  // the connection's: outlives it
    std::unique_ptr<SessionBus> bus_;
};

}  // namespace platform::services
