#include "platform/dispatch/StoreChecks.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SchedulingHooks.h"

namespace platform::dispatch::storecheck {

namespace {

// The checked locks the calling thread holds, once per time taken.
thread_local std::vector<CheckedLockState*> held;
thread_local int allowed = 0;

void report(const char* what, const char* name) {
    if (auto r = reporter().load()) r(what, name);
}

}  // namespace

void install(Reporter r) {
    reporter().store(r);
}

void storeWorkBeginsChecked(bool onStoreQueue, const char* where) {
    // A test's own call lets the main thread through; a lock held across store work is a fault
    // whoever made the call.
    if (!onStoreQueue && allowed == 0 && isMainThread())
        report("the main thread waits for the store", where);
    for (auto* lock : held) {
        lock->heldAcrossStore.store(true);
        if (lock->takenOnMain.load())
            report("a lock the main thread takes is held across store work", lock->name);
    }
}

void lockTakenChecked(CheckedLockState& state) {
    held.push_back(&state);
    if (allowed > 0 || !isMainThread()) return;
    state.takenOnMain.store(true);
    if (state.heldAcrossStore.load())
        report("the main thread takes a lock held across store work", state.name);
}

void lockReleasedChecked(CheckedLockState& state) {
    auto it = std::find(held.rbegin(), held.rend(), &state);
    if (it != held.rend()) held.erase(std::next(it).base());
}

bool lockContended(CheckedLockState& state, const std::function<bool()>& tryLock) {
    auto* hooks = detail::schedulingHooks();
    if (!hooks || !hooks->drives()) return false;
    // Taken once: the schedule may ask again after it answered yes.
    bool taken = false;
    const std::string what = std::string("the lock \"") + state.name + "\"";
    hooks->driveWhileWaiting(what.c_str(), [&] { return taken || (taken = tryLock()); });
    return taken;
}

const char* heldLockName() {
    return held.empty() ? nullptr : held.back()->name;
}

AllowedOnMain::AllowedOnMain() {
    ++allowed;
}
AllowedOnMain::~AllowedOnMain() {
    --allowed;
}

}  // namespace platform::dispatch::storecheck
