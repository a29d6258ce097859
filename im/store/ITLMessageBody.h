#pragma once
// The interfaces of message bodies, their kinds and their download states.
#include <cstdint>
#include <memory>
#include <string>

class ITLChatObject;
class TLMessage;

enum TLMessageBodyType : int32_t {
    TLMessageBodyTypeText = 1,
    TLMessageBodyTypeImage = 2,
    TLMessageBodyTypeVideo = 3,
    TLMessageBodyTypeLocation = 4,
    TLMessageBodyTypeVoice = 5,
    TLMessageBodyTypeFile = 6,
    TLMessageBodyTypeCommand = 7,
};

enum TLAttachmentDownloadStatus : uint64_t {
    TLAttachmentDownloadStatusDownloading = 0,
    TLAttachmentDownloadStatusSucceeded = 1,
    TLAttachmentDownloadStatusFailed = 2,
    TLAttachmentDownloadStatusPending = 3,
};

class ITLMessageBody {
  public:
    virtual ~ITLMessageBody() = default;
    virtual TLMessageBodyType messageBodyType() const = 0;
    virtual std::shared_ptr<ITLChatObject> chatObject() const = 0;
    // The message that holds this body; held weakly, set by the message.
    virtual std::shared_ptr<TLMessage> message() const = 0;
    virtual void setMessage(const std::shared_ptr<TLMessage>& message) = 0;
    // The body as the text of a JSON object; empty when it cannot be written.
    virtual std::string description() const = 0;
};

// A body that carries a file: the file fields live in its chat object, the transfer fields in the
// body.
class ITLFileMessageBody : public ITLMessageBody {
  public:
    virtual std::string displayName() const = 0;
    virtual void setDisplayName(const std::string& name) = 0;
    virtual std::string localPath() const = 0;
    virtual void setLocalPath(const std::string& path) = 0;
    virtual std::string remotePath() const = 0;
    virtual void setRemotePath(const std::string& path) = 0;
    virtual std::string secretKey() const = 0;
    virtual void setSecretKey(const std::string& key) = 0;
    virtual TLAttachmentDownloadStatus attachmentDownloadStatus() const = 0;
    virtual void setAttachmentDownloadStatus(TLAttachmentDownloadStatus status) = 0;
    virtual int64_t fileLength() const = 0;
    virtual void setFileLength(int64_t length) = 0;
};
