#include "platform/xmpp/Log.h"

#include <memory>

namespace platform::xmpp {

spdlog::logger& log() {
    // Not registered globally, so it never clashes with a logger of the same name elsewhere.
    // Never destroyed: a stream's events may still be logged on a worker while the program exits.
    static spdlog::logger* logger = [] {
        auto sinks = spdlog::default_logger()->sinks();
        auto* l = new spdlog::logger("xmpp", sinks.begin(), sinks.end());
        l->set_level(spdlog::default_logger()->level());
        return l;
    }();
    return *logger;
}

}  // namespace platform::xmpp
