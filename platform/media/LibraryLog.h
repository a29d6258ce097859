#pragma once
// What the libraries behind the media modules (FFmpeg, the sound systems under PortAudio) say
// goes to the process's "media" log, never straight to standard error. The modules link no
// logging of their own, so the host hands each one logLibraryLine through a plain C pointer; it
// may be called on any thread.
namespace platform::media {

// Levels as the log has them, least to most severe.
enum LibraryLogLevel : int {
    kLibraryTrace,
    kLibraryDebug,
    kLibraryInfo,
    kLibraryWarn,
    kLibraryError
};
using LibraryLog = void (*)(int level, const char* line);

// Writes one line of a library to the "media" log at `level`.
void logLibraryLine(int level, const char* line);

}  // namespace platform::media
