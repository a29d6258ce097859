#pragma once
// The interfaces of chat objects: the content (text, picture, file, place, command) that a message
// body wraps.
#include <cstdint>
#include <memory>
#include <string>

class ITLMessageBody;

class ITLChatObject {
  public:
    virtual ~ITLChatObject() = default;
    // The body that wraps this content; held weakly.
    virtual std::shared_ptr<ITLMessageBody> messageBody() const = 0;
    virtual void setMessageBody(const std::shared_ptr<ITLMessageBody>& body) = 0;
    // The object as the text of a JSON object; empty when it cannot be written.
    virtual std::string description() const = 0;
};

// Content kept in a local file (pictures, videos, voice, any file).
class ITLChatFile : public ITLChatObject {
  public:
    virtual std::string displayName() const = 0;
    virtual void setDisplayName(const std::string& name) = 0;
    // The file's path, re-rooted under the current Library folder.
    virtual std::string localPath() const = 0;
    virtual void setLocalPath(const std::string& path) = 0;
    virtual int64_t fileLength() const = 0;
    virtual void setFileLength(int64_t length) = 0;
};

class IChatImageOptions {
  public:
    virtual ~IChatImageOptions() = default;
    virtual double compressionQuality() const = 0;
    virtual void setCompressionQuality(double quality) = 0;
};

// 0 asks for the optimised re-save before upload; any other value is that re-save's JPEG quality.
class TLChatImageOptions : public IChatImageOptions {
  public:
    double compressionQuality() const override { return compressionQuality_; }
    void setCompressionQuality(double quality) override { compressionQuality_ = quality; }

  private:
    double compressionQuality_ = 0;
};
