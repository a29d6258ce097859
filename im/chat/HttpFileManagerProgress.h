#pragma once
// Progress reports of chat-file transfers: the HTTP side reports a bare fraction, and the adapter
// hands it on, clamped to 0..1, together with the message whose files are moving.
#include <memory>
#include <mutex>

class TLMessage;

// What a transfer reports its progress to.
class ICloudFileProgress {
  public:
    virtual ~ICloudFileProgress() = default;
    virtual void setProgress(float progress) = 0;
};

// A caller's progress object for a message's transfers.
class ITLChatProgressDelegate {
  public:
    virtual ~ITLChatProgressDelegate() = default;
    virtual void setProgress(float progress, const std::shared_ptr<TLMessage>& message) = 0;
    virtual void setProgress(float progress) = 0;
};

class TLChatProgressAdapter : public ICloudFileProgress {
  public:
    TLChatProgressAdapter(std::shared_ptr<ITLChatProgressDelegate> chatProgress,
                          std::shared_ptr<TLMessage> message);

    // Called wherever the HTTP client reports; passes the report on at once.
    void setProgress(float progress) override;

    std::shared_ptr<ITLChatProgressDelegate> chatProgress() const;
    void setChatProgress(std::shared_ptr<ITLChatProgressDelegate> chatProgress);
    std::shared_ptr<TLMessage> message() const;
    void setMessage(std::shared_ptr<TLMessage> message);

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<ITLChatProgressDelegate> chatProgress_;
    std::shared_ptr<TLMessage> message_;
};
