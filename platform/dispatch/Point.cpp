/*
 * Stores the handler that threads load when they pass a point.
 */
#include "platform/dispatch/Point.h"

namespace platform::dispatch {

void setPointHandler(PointHandler handler) {
    detail::pointHandler.store(handler, std::memory_order_seq_cst);
}

}  // namespace platform::dispatch
