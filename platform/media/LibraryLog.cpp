/*
 * Forwards a library's message to the "media" logger at the matching severity.
 */
#include "platform/media/LibraryLog.h"

#include <algorithm>

#include "platform/foundation/Log.h"

namespace platform::media {

void logLibraryLine(int level, const char* line) {
    static constexpr spdlog::level::level_enum kLevels[] = {
        spdlog::level::trace, spdlog::level::debug, spdlog::level::info, spdlog::level::warn,
        spdlog::level::err};
    static const auto log = foundation::logger("media");
    // Levels arrive as plain ints, so clamping keeps the table index in range: 9 is logged as an
    // error.
    log->log(kLevels[std::clamp<int>(level, kLibraryTrace, kLibraryError)], "{}", line);
}

}  // namespace platform::media
