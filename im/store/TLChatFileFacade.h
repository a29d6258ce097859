/*
 * Implements the file chat-object interface once, by passing each call to an internal object of
 * the type given as template argument. The path, name, length and body link live there; the facade
 * holds only a shared pointer, so whoever else holds that object sees the same state.
 */
#pragma once
// The forwarding shared by the file chat-object facades (image, video, voice, file).
#include <memory>

#include "im/store/ITLChatObject.h"

template <class Internal>
class TLChatFileFacade : public ITLChatFile {
  public:
    TLChatFileFacade() : internal_(std::make_shared<Internal>()) {}
    // The pointer must not be null: no forward tests it.
    explicit TLChatFileFacade(std::shared_ptr<Internal> internal)
        : internal_(std::move(internal)) {}

    const std::shared_ptr<Internal>& internal() const { return internal_; }

    std::shared_ptr<ITLMessageBody> messageBody() const override {
        return internal_->messageBody();
    }
    void setMessageBody(const std::shared_ptr<ITLMessageBody>& body) override {
        internal_->setMessageBody(body);
    }
    std::string description() const override { return internal_->description(); }

    std::string displayName() const override { return internal_->displayName(); }
    void setDisplayName(const std::string& name) override { internal_->setDisplayName(name); }
    std::string localPath() const override { return internal_->localPath(); }
    // Runs the internal class's own override where it has one, so for a picture a new path also
    // re-reads the size.
    void setLocalPath(const std::string& path) override { internal_->setLocalPath(path); }
    int64_t fileLength() const override { return internal_->fileLength(); }
    void setFileLength(int64_t length) override { internal_->setFileLength(length); }

  protected:
    std::shared_ptr<Internal> internal_;
};
