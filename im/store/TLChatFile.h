#pragma once
// Any file as chat content.
#include "im/store/TLChatFileFacade.h"
#include "im/store/TLChatFileInternal.h"

class TLChatFile : public TLChatFileFacade<TLChatFileInternal> {
  public:
    using TLChatFileFacade::TLChatFileFacade;
    static std::shared_ptr<TLChatFile> initWithData(TLBytesView data,
                                                    const std::string& displayName) {
        return std::make_shared<TLChatFile>(TLChatFileInternal::initWithData(data, displayName));
    }
    static std::shared_ptr<TLChatFile> initWithFile(const std::string& path,
                                                    const std::string& displayName) {
        return std::make_shared<TLChatFile>(TLChatFileInternal::initWithFile(path, displayName));
    }
    // The display name is set by the constructor only; later changes are ignored.
    void setDisplayName(const std::string&) override {}
};
