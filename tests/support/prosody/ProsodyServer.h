#pragma once
// A private Prosody for tests: its own data folder, a certificate from a local test CA and a free
// loopback port. Started by the constructor (which waits until the port answers), stopped by the
// destructor. The configuration comes from prosody-config.sh beside this file, which
// scripts/devstack uses too.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

class ProsodyServer {
public:
    explicit ProsodyServer(std::string domain = "localhost");
    ~ProsodyServer();
    ProsodyServer(const ProsodyServer&) = delete;
    ProsodyServer& operator=(const ProsodyServer&) = delete;

    uint16_t port() const { return port_; }
    const std::string& domain() const { return domain_; }
    std::string groupDomain() const { return "conference." + domain_; }
    // The authority to trust for the server's certificate.
    std::filesystem::path caCert() const { return caCert_; }
    std::filesystem::path dataDir() const { return dir_; }
    // The server's log so far (for failure messages).
    std::string log() const;

    // True when `prosody` can be started on this machine.
    static bool available();
    // The configuration script.
    static std::filesystem::path configScript();

private:
    std::string domain_;
    std::filesystem::path dir_, caCert_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testsupport
