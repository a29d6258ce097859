#pragma once
// The library's logger: a named logger on the process's default sinks.
#include <spdlog/spdlog.h>

namespace platform::xmpp {
spdlog::logger& log();
}
