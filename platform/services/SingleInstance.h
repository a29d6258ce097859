#pragma once
// One running application per desktop session. The first start owns a well-known name on the
// session bus and hears the addresses that later starts hand over to it; a later start hands its
// address over and ends.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class QObject;

namespace platform::services {

class SingleInstance {
  public:
    using URLHandler = std::function<void(const std::string& url)>;

    // `name` is the bus name, e.g. "org.harbek.Agent". `connectionName` names the bus
    // connection to use (empty: the process's session bus; tests play a second start on a
    // connection of its own).
    explicit SingleInstance(std::string name, std::string connectionName = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Owns the name; `onURL` then runs on the main thread for each address handed over. False
    // when another instance owns it, or there is no session bus (`why` says which).
    bool claim(URLHandler onURL, std::string* why = nullptr);
    bool isOwner() const { return owner_; }

    // Hands `url` to the owner of the name; true when it took it.
    bool handOver(const std::string& url, std::string* why = nullptr) const;

    // The object path and interface the owner answers on.
    static constexpr const char* kPath = "/Application";
    static constexpr const char* kInterface = "org.harbek.Application";
    // Longer addresses are neither handed over nor taken.
    static constexpr size_t kMaxURLBytes = 8192;

  private:
    std::string name_;
    std::string connectionName_;
    bool owner_ = false;
    std::unique_ptr<QObject> receiver_;
};

}  // namespace platform::services
