#pragma once
// A TCP relay on loopback in front of one of the devstack's services. While it passes, each
// connection is carried through to the service; while it holds, it takes the connections and
// what they send and never answers: a service that says nothing. Turning to hold closes the
// connections it carries, so that a client's kept-alive connection cannot get past the hold.
// It counts the connections it held, and the HTTP requests it held by their path's last part
// ("token": the messaging service's token requests).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace appe2e {

class HoldingRelay {
  public:
    explicit HoldingRelay(uint16_t target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a = loopback(0);
        socklen_t length = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        if (::pipe(wake_) != 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~HoldingRelay() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        for (const auto& [fd, peer] : links_) ::close(fd);
        for (const auto& [fd, request] : held_) ::close(fd);
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    HoldingRelay(const HoldingRelay&) = delete;
    HoldingRelay& operator=(const HoldingRelay&) = delete;

    // The relay's port; 0 when it could not listen.
    uint16_t port() const { return port_; }
    void hold() { setHolding(true); }
    // Connections taken from now on are carried through; the held ones stay unanswered.
    void pass() { setHolding(false); }
    // Requests held so far whose path ends in "/`name`".
    int held(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto it = heldRequests_.find(name);
        return it == heldRequests_.end() ? 0 : it->second;
    }
    // Waits for the `n`-th held request for `name`; false when it has not come within `guard`
    // (a guard only: the test judges by the request).
    bool awaitHeld(const std::string& name, int n, std::chrono::milliseconds guard) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, guard, [&] {
            auto it = heldRequests_.find(name);
            return it != heldRequests_.end() && it->second >= n;
        });
    }
    // Connections held so far, and a wait for the `n`-th (as awaitHeld).
    int heldConnections() const {
        std::lock_guard lock(mutex_);
        return heldConnections_;
    }
    bool awaitHeldConnections(int n, std::chrono::milliseconds guard) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, guard, [&] { return heldConnections_ >= n; });
    }

  private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void wake() {
        const char c = 0;
        [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    }
    // Returns once the relay's thread has taken the change (closed what it carried, for a hold).
    void setHolding(bool holding) {
        std::unique_lock lock(mutex_);
        holding_ = holding;
        const uint64_t change = ++changes_;
        wake();
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return applied_ >= change; });
    }
    void closeLink(int fd) {
        auto it = links_.find(fd);
        if (it == links_.end()) return;
        const int peer = it->second;
        ::close(fd);
        ::close(peer);
        links_.erase(fd);
        links_.erase(peer);
    }
    // The request line's path, once the held connection has sent it.
    void noteRequest(int fd, const char* data, ssize_t n) {
        std::string& request = held_[fd];
        if (request.find('\n') != std::string::npos) return;
        request.append(data, size_t(n));
        const auto end = request.find('\n');
        if (end == std::string::npos) return;
        const auto start = request.find(' ');
        const auto stop = request.find(' ', start + 1);
        if (start == std::string::npos || stop == std::string::npos || stop > end) return;
        const std::string path = request.substr(start + 1, stop - start - 1);
        std::lock_guard lock(mutex_);
        ++heldRequests_[path.substr(path.rfind('/') + 1)];
        changed_.notify_all();
    }
    void accept() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        bool holding = false;
        {
            std::lock_guard lock(mutex_);
            holding = holding_;
            if (holding) {
                ++heldConnections_;
                changed_.notify_all();
            }
        }
        if (holding) {
            held_[fd];
            return;
        }
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(target_);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(upstream);
            ::close(fd);
            return;
        }
        links_[fd] = upstream;
        links_[upstream] = fd;
    }
    void run() {
        for (;;) {
            bool holding = false;
            uint64_t change = 0;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                holding = holding_;
                change = changes_;
            }
            if (holding) {
                while (!links_.empty()) closeLink(links_.begin()->first);
            }
            {
                std::lock_guard lock(mutex_);
                applied_ = change;
                changed_.notify_all();
            }
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const auto& [fd, peer] : links_) fds.push_back({fd, POLLIN, 0});
            for (const auto& [fd, request] : held_) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            char buffer[16384];
            if (fds[0].revents && ::read(wake_[0], buffer, sizeof buffer) < 0) continue;
            if (fds[1].revents) accept();
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                const int fd = fds[i].fd;
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (auto held = held_.find(fd); held != held_.end()) {
                    if (n > 0) {
                        noteRequest(fd, buffer, n);
                    } else {
                        ::close(fd);
                        held_.erase(held);
                    }
                    continue;
                }
                auto link = links_.find(fd);
                if (link == links_.end()) continue;  // closed with its peer just now
                if (n <= 0 || ::send(link->second, buffer, size_t(n), MSG_NOSIGNAL) != n) {
                    closeLink(fd);
                }
            }
        }
    }

    const uint16_t target_;
    int listener_ = -1;
    uint16_t port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool holding_ = false;
    bool stopping_ = false;
    uint64_t changes_ = 0;  // of the mode asked
    uint64_t applied_ = 0;  // the last of them the relay's thread has taken
    std::map<std::string, int> heldRequests_;
    int heldConnections_ = 0;
    // The relay's thread's own: carried connections by each end, held ones with what they sent.
    std::map<int, int> links_;
    std::map<int, std::string> held_;
};

}  // namespace appe2e
