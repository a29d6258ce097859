// PortAudio lives in the module of portaudio/, loaded the first time the process asks for its
// audio back-end: its libraries (and the sound servers' they bring) cost nothing at start-up.
#include <mutex>

#include "platform/foundation/Module.h"
#include "platform/media/Audio.h"
#include "platform/media/LibraryLog.h"

namespace platform::media {

std::shared_ptr<AudioBackend> makePortAudioBackend(std::string* why) {
    using Make = AudioBackend* (*)(std::string*);
    static std::once_flag once;
    static Make make = nullptr;
    static std::string loadError;
    std::call_once(once, [] {
        void* handle = foundation::loadModule(HB_PORTAUDIO_MODULE_NAME, HB_PORTAUDIO_MODULE_PATH,
                                              &loadError);
        void (*setLog)(LibraryLog) = nullptr;
        if (handle && !(foundation::moduleEntry(handle, "hb_portaudio_set_log", setLog) &&
                        foundation::moduleEntry(handle, "hb_portaudio_backend", make)))
            loadError = "the PortAudio module has no entry point";
        if (make) setLog(&logLibraryLine);
    });
    if (!make) {
        if (why) *why = "the PortAudio module could not be loaded: " + loadError;
        return nullptr;
    }
    return std::shared_ptr<AudioBackend>(make(why));
}

}  // namespace platform::media
