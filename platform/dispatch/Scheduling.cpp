/*
 * Holds the process-wide scheduling hooks and the flag that lets scheduling points skip them
 * cheaply when none are installed.
 */
#include "platform/dispatch/Scheduling.h"

#include "platform/dispatch/SchedulingHooks.h"

namespace platform::dispatch::detail {

std::atomic<bool> g_scheduling{false};

namespace {
std::atomic<SchedulingHooks*> g_hooks{nullptr};
}  // namespace

void setSchedulingHooks(SchedulingHooks* hooks) {
    g_hooks.store(hooks, std::memory_order_release);
    g_scheduling.store(hooks != nullptr, std::memory_order_release);
}

SchedulingHooks* schedulingHooks() {
    if (!g_scheduling.load(std::memory_order_relaxed)) return nullptr;
    return g_hooks.load(std::memory_order_acquire);
}

void reachSchedulingPoint(const char* name) {
    // Removal clears the pointer before the flag, so a thread that saw the flag set can still find
    // null here.
    if (auto* hooks = g_hooks.load(std::memory_order_acquire)) hooks->pointReached(name);
}

}  // namespace platform::dispatch::detail
