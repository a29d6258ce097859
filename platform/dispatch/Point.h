#pragma once
// Named points where work hands over to another thread or starts to wait for one (a room's join
// waiting for its answer, the rejoin of the rooms between two rooms, a stream event on its way to
// the session, the token request): one call at each, so that a test can hold a thread there and
// set another event in between. Without a handler, passing a point costs one relaxed atomic load.
#include <atomic>
#include <string_view>

namespace platform::dispatch {

using PointHandler = void (*)(std::string_view point);

// Tests only: every thread that passes a point calls `handler` there (nullptr: none). Install it
// before the work under test starts and remove it once none of that work runs.
void setPointHandler(PointHandler handler);

namespace detail {
inline std::atomic<PointHandler> pointHandler{nullptr};
}  // namespace detail

inline void passPoint(std::string_view point) {
    if (auto handler = detail::pointHandler.load(std::memory_order_relaxed)) handler(point);
}

}  // namespace platform::dispatch
