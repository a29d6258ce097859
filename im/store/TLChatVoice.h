/*
 * Gives a voice recording the shared file behaviour plus a duration. The factories let
 * TLChatVoiceInternal take in bytes or a file and wrap the result through the inherited
 * constructors.
 */
#pragma once
// A voice recording as chat content.
#include "im/store/TLChatFileFacade.h"
#include "im/store/TLChatFileInternal.h"

class TLChatVoice : public TLChatFileFacade<TLChatVoiceInternal> {
  public:
    using TLChatFileFacade::TLChatFileFacade;
    static std::shared_ptr<TLChatVoice> initWithData(TLBytesView data,
                                                     const std::string& displayName) {
        return std::make_shared<TLChatVoice>(TLChatVoiceInternal::initWithData(data, displayName));
    }
    static std::shared_ptr<TLChatVoice> initWithFile(const std::string& path,
                                                     const std::string& displayName) {
        return std::make_shared<TLChatVoice>(TLChatVoiceInternal::initWithFile(path, displayName));
    }

    int64_t duration() const { return internal_->duration(); }
    // Takes whole seconds; a fractional argument loses its fraction in the conversion, so 7.9
    // arrives as 7.
    void setDuration(int64_t seconds) { internal_->setDuration(seconds); }
};
