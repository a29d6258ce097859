#pragma once
// State holders behind the message-body facades. A body internal owns its chat object and refers
// weakly to its facade and its message.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "im/store/ITLChatObject.h"
#include "im/store/ITLMessageBody.h"
#include "im/store/TLJson.h"

class TLMessageBodyInternal {
  public:
    TLMessageBodyInternal() = default;
    // Keeps the chat object and hands it this body's facade reference, which is still empty: the
    // readers of stored and received messages link chat objects to their bodies themselves.
    explicit TLMessageBodyInternal(std::shared_ptr<ITLChatObject> chatObject);
    virtual ~TLMessageBodyInternal() = default;
    TLMessageBodyInternal(const TLMessageBodyInternal&) = delete;
    TLMessageBodyInternal& operator=(const TLMessageBodyInternal&) = delete;

    // "txt", "img", "video", "loc", "audio", "file", "cmd" for 1 to 7; "" for anything else.
    static std::string messageBodyTypeToString(int32_t type);

    virtual TLMessageBodyType messageBodyType() const { return static_cast<TLMessageBodyType>(0); }
    const std::shared_ptr<ITLChatObject>& chatObject() const { return chatObject_; }

    std::shared_ptr<ITLMessageBody> messageBody() const { return messageBody_.lock(); }
    void setMessageBody(const std::shared_ptr<ITLMessageBody>& body) { messageBody_ = body; }
    std::shared_ptr<TLMessage> message() const { return message_.lock(); }
    void setMessage(const std::shared_ptr<TLMessage>& message) { message_ = message; }

    std::string description() const;
    virtual nlohmann::ordered_json descriptionObject() const;

  private:
    std::shared_ptr<ITLChatObject> chatObject_;
    std::weak_ptr<ITLMessageBody> messageBody_;
    std::weak_ptr<TLMessage> message_;
};

class TLTextMessageBodyInternal : public TLMessageBodyInternal {
  public:
    using TLMessageBodyInternal::TLMessageBodyInternal;
    TLMessageBodyType messageBodyType() const override { return TLMessageBodyTypeText; }
    std::string text() const;
    void setText(const std::string& text);
    nlohmann::ordered_json descriptionObject() const override;
};

class TLCommandMessageBodyInternal : public TLMessageBodyInternal {
  public:
    using TLMessageBodyInternal::TLMessageBodyInternal;
    TLMessageBodyType messageBodyType() const override { return TLMessageBodyTypeCommand; }
    // The chat command's name.
    std::string action() const;
    nlohmann::ordered_json params() const { return nullptr; }
    void setParams(const nlohmann::ordered_json&) {}
    nlohmann::ordered_json descriptionObject() const override;
};

class TLLocationMessageBodyInternal : public TLMessageBodyInternal {
  public:
    using TLMessageBodyInternal::TLMessageBodyInternal;
    TLMessageBodyType messageBodyType() const override { return TLMessageBodyTypeLocation; }
    double latitude() const;
    void setLatitude(double v);
    double longitude() const;
    void setLongitude(double v);
    std::string address() const;
    void setAddress(const std::string& a);
    nlohmann::ordered_json descriptionObject() const override;
};
