#pragma once
// The agent's session in the user defaults and the log-out that ends it. Settings, the failed
// messaging login's alert and the forced log-offs all end a session the same way.
#include <functional>

#include "im/core/TLError.h"

class AgentSession {
  public:
    AgentSession() = delete;

    // The session and profile keys that the agent login writes.
    static constexpr const char* kSessionKeys[] = {
        "token",      "workerId", "workerNo",    "headPic",  "showPhone",
        "workerName", "workYear", "serviceArea", "deptName", "performance"};

    // Shown when a log-out could not log the messaging account off.
    static constexpr const char* kLogOutFailedHint = "退出登录失败，请稍后重试";

    // Removes those keys and synchronises the defaults; the switches pushNote and isRead stay.
    static void removeSessionKeys();
    // Logs the messaging account off; once that succeeded removes the session keys, sets the
    // icon badge to 0 and posts "loginStateChange" with NO. On failure the session stays so the
    // application never sits in the tab bar without one. `done` hears the outcome (main queue).
    static void logOut(std::function<void(const TLErrorPtr& error)> done = {});
    // After the server ended the messaging session: logs it off and calls `done` whatever the
    // log-off answered. The agent-server session keys stay; the caller decides about them.
    static void forcedLogOff(std::function<void()> done);
};
