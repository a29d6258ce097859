/*
 * Gives a test a throwaway Prosody on a loopback port. The constructor works in a fixed order:
 * temporary folder, certificates, port, then the shell script that gets them all as arguments, and
 * last the forked server, whose port it polls until a connection succeeds. The destructor ends the
 * child and removes the folder. While `pid_` is positive there is a child that still has to be
 * stopped and reaped.
 */
#include "tests/support/prosody/ProsodyServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/tls/TestPki.h"

namespace testsupport {

namespace {

// Binding to port 0 makes the kernel choose a port, and getsockname() tells which. The socket is
// closed before returning so that the server can bind the port itself.
uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool portAnswers(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Makes one shell word of `s`: a single quote inside closes the quoting, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::filesystem::path ProsodyServer::configScript() {
    // Not __FILE__: a compiler cache may rewrite it to a path relative to some other folder.
    return HB_PROSODY_CONFIG_SCRIPT;
}

// Looks along PATH, as the execlp() in the constructor does.
bool ProsodyServer::available() { return run("command -v prosody >/dev/null 2>&1") == 0; }

ProsodyServer::ProsodyServer(std::string domain) : domain_(std::move(domain)) {
    // An array and not a literal pointer, because mkdtemp() writes the chosen name over the X's.
    char tmpl[] = "/tmp/prosody-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a data folder");
    dir_ = tmpl;
    auto pki = makeTestPki(dir_ / "pki", {domain_, "localhost"});
    caCert_ = pki.caCert;
    port_ = freePort();
    std::string cmd = "sh " + quote(configScript()) + " " + quote(dir_) + " " +
                      std::to_string(port_) + " " + quote(pki.serverCert) + " " +
                      quote(pki.serverKey) + " " + quote(domain_);
    if (run(cmd) != 0) throw std::runtime_error("prosody-config.sh failed");

    std::string config = (dir_ / "prosody.cfg.lua").string();
    std::string out = (dir_ / "stdout.log").string();
    pid_ = ::fork();
    // The child sends both outputs to one file and takes a process group of its own, so a Ctrl-C
    // at the terminal does not reach it. If exec fails it leaves with _exit(127), which skips the
    // exit handlers copied from the test process; the parent then sees an ended child.
    if (pid_ == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::setpgid(0, 0);
        ::execlp("prosody", "prosody", "--config", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waiting for an outside process to open its port: ends when it does or the process ends.
    while (!portAnswers(port_)) {
        int status = 0;
        // A child that has ended will not open the port any more, so the wait stops with an
        // exception instead of polling on.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("prosody exited: " + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

ProsodyServer::~ProsodyServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Up to 100 polls 50 ms apart, about 5 seconds, for an orderly end.
        for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // If the loop already reaped the child, this returns -1 and no SIGKILL is sent to a
        // process id that may belong to someone else by then.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string ProsodyServer::log() const {
    std::ostringstream s;
    for (auto name : {"stdout.log", "prosody.log"}) {
        std::ifstream f(dir_ / name);
        s << f.rdbuf();
    }
    return s.str();
}

}  // namespace testsupport
