/*
 * Presents message bodies through their interfaces while the values live in a separate internal
 * object. The first template forwards what every body has; the second builds on it and adds the
 * attachment's paths, key, length and download status. Calls go straight through internal_ without
 * a check, so it must not be null.
 */
#pragma once
// The forwarding shared by the message-body facades: each owns one internal and keeps no state.
#include <memory>

#include "im/store/TLFileMessageBodyInternal.h"

template <class Internal, class Interface = ITLMessageBody>
class TLMessageBodyFacade : public Interface {
  public:
    // The internal is not told about this facade here: that link takes a shared_ptr to the facade,
    // and none exists while its constructor runs.
    TLMessageBodyFacade() : internal_(std::make_shared<Internal>()) {}
    explicit TLMessageBodyFacade(std::shared_ptr<Internal> internal)
        : internal_(std::move(internal)) {}

    // Refers to the member itself, so copy the pointer to keep the internal beyond the facade's
    // life.
    const std::shared_ptr<Internal>& internal() const { return internal_; }

    TLMessageBodyType messageBodyType() const override { return internal_->messageBodyType(); }
    std::shared_ptr<ITLChatObject> chatObject() const override { return internal_->chatObject(); }
    std::shared_ptr<TLMessage> message() const override { return internal_->message(); }
    void setMessage(const std::shared_ptr<TLMessage>& message) override {
        internal_->setMessage(message);
    }
    std::string description() const override { return internal_->description(); }

  protected:
    std::shared_ptr<Internal> internal_;
};

// Passing ITLFileMessageBody as the base's Interface puts the general and the file overrides in
// one inheritance chain.
template <class Internal>
class TLFileMessageBodyFacade : public TLMessageBodyFacade<Internal, ITLFileMessageBody> {
    using Base = TLMessageBodyFacade<Internal, ITLFileMessageBody>;

  public:
    using Base::Base;
    // `this->` is needed because internal_ belongs to a base that depends on the template
    // parameter; the bare name would not be found.
    std::string displayName() const override { return this->internal_->displayName(); }
    void setDisplayName(const std::string& name) override { this->internal_->setDisplayName(name); }
    std::string localPath() const override { return this->internal_->localPath(); }
    void setLocalPath(const std::string& path) override { this->internal_->setLocalPath(path); }
    std::string remotePath() const override { return this->internal_->remotePath(); }
    void setRemotePath(const std::string& path) override { this->internal_->setRemotePath(path); }
    std::string secretKey() const override { return this->internal_->secretKey(); }
    void setSecretKey(const std::string& key) override { this->internal_->setSecretKey(key); }
    TLAttachmentDownloadStatus attachmentDownloadStatus() const override {
        return this->internal_->attachmentDownloadStatus();
    }
    void setAttachmentDownloadStatus(TLAttachmentDownloadStatus status) override {
        this->internal_->setAttachmentDownloadStatus(status);
    }
    int64_t fileLength() const override { return this->internal_->fileLength(); }
    void setFileLength(int64_t length) override { this->internal_->setFileLength(length); }
};
