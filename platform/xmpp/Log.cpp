#include "platform/xmpp/Log.h"

#include <memory>

namespace platform::xmpp {

spdlog::logger& log() {
    // Not registered globally, so it never clashes with a logger of the same name elsewhere.
    static auto logger = [] {
        auto sinks = spdlog::default_logger()->sinks();
        auto l = std::make_shared<spdlog::logger>("xmpp", sinks.begin(), sinks.end());
        l->set_level(spdlog::default_logger()->level());
        return l;
    }();
    return *logger;
}

}  // namespace platform::xmpp
