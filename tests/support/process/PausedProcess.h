#pragma once
// Keeps a process stopped (SIGSTOP) while it lives and lets it go on (SIGCONT) at its end: a
// server stopped so still takes connections in the kernel and answers nothing.
#include <signal.h>
#include <sys/types.h>

namespace test_support {

class PausedProcess {
  public:
    explicit PausedProcess(pid_t pid) : pid_(pid) { paused_ = ::kill(pid_, SIGSTOP) == 0; }
    ~PausedProcess() { resume(); }
    PausedProcess(const PausedProcess&) = delete;
    PausedProcess& operator=(const PausedProcess&) = delete;
    bool paused() const { return paused_; }
    void resume() {
        if (paused_) ::kill(pid_, SIGCONT);
        paused_ = false;
    }

  private:
    pid_t pid_;
    bool paused_ = false;
};

}  // namespace test_support
