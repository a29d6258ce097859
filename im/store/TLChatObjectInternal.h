/*
 * Holds the data behind chat objects and turns it into JSON text. The facades share these objects
 * through shared_ptr and forward to them. The base keeps a link to the message body and defines
 * the virtual hooks; the non-virtual description() runs descriptionObject(), so a subclass changes
 * the text by overriding the object. The location kind also overrides update(), which refreshes
 * its numbers from the stored location.
 */
#pragma once
// State holders behind the chat-object facades: the base, text, location and command internals.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "im/store/ITLChatObject.h"
#include "im/store/TLJson.h"
#include "platform/media/Location.h"

using TLLocation = platform::media::Location;

// Copying is deleted, so two holders of one internal share its state. The virtual destructor lets
// a subclass be destroyed through a base pointer.
class TLChatObjectInternal {
  public:
    TLChatObjectInternal() = default;
    virtual ~TLChatObjectInternal() = default;
    TLChatObjectInternal(const TLChatObjectInternal&) = delete;
    TLChatObjectInternal& operator=(const TLChatObjectInternal&) = delete;

    // The link is weak: it does not keep the body alive, and this returns null when no body was
    // set or its last owner has released it.
    std::shared_ptr<ITLMessageBody> messageBody() const { return messageBody_.lock(); }
    void setMessageBody(const std::shared_ptr<ITLMessageBody>& body) { messageBody_ = body; }

    // Reports whether derived values could be refreshed; the base has none, so it succeeds.
    virtual bool update() { return true; }
    // The JSON text of descriptionObject(); empty when it cannot be written.
    std::string description() const;
    // Each level adds its keys to the object of the level above.
    virtual nlohmann::ordered_json descriptionObject() const {
        return nlohmann::ordered_json::object();
    }
    // Overrides of descriptionObject() write this name under "type"; the base object has no such
    // key.
    virtual const char* className() const { return "TLChatObjectInternal"; }

  private:
    std::weak_ptr<ITLMessageBody> messageBody_;
};

class TLChatTextInternal : public TLChatObjectInternal {
  public:
    TLChatTextInternal() = default;
    explicit TLChatTextInternal(std::string text) : text_(std::move(text)) {}
    static std::shared_ptr<TLChatTextInternal> initWithText(const std::string& text) {
        return std::make_shared<TLChatTextInternal>(text);
    }

    const std::string& text() const { return text_; }
    void setText(const std::string& text) { text_ = text; }

    nlohmann::ordered_json descriptionObject() const override;
    const char* className() const override { return "TLChatTextInternal"; }

  private:
    std::string text_;
};

// location_ and the two numbers are separate state: setLocation() and initWithLatitude() align
// them, while setLatitude() and setLongitude() leave location_ alone.
class TLChatLocationInternal : public TLChatObjectInternal {
  public:
    TLChatLocationInternal() = default;
    static std::shared_ptr<TLChatLocationInternal> initWithLatitude(double latitude,
                                                                    double longitude,
                                                                    const std::string& address);
    static std::shared_ptr<TLChatLocationInternal> initWithCLLocation(const TLLocation& location);

    double latitude() const { return latitude_; }
    void setLatitude(double v) { latitude_ = v; }
    double longitude() const { return longitude_; }
    void setLongitude(double v) { longitude_ = v; }
    const std::string& address() const { return address_; }
    void setAddress(const std::string& a) { address_ = a; }
    const std::optional<TLLocation>& location() const { return location_; }
    // Keeps the location and copies its coordinate into latitude and longitude.
    void setLocation(const std::optional<TLLocation>& location);

    bool update() override;
    nlohmann::ordered_json descriptionObject() const override;
    const char* className() const override { return "TLChatLocationInternal"; }

  private:
    // A fresh object describes itself as 0, 0; an empty location() shows that no place was given.
    double latitude_ = 0;
    double longitude_ = 0;
    std::string address_;
    std::optional<TLLocation> location_;
};

class TLChatCommandInternal : public TLChatObjectInternal {
  public:
    const std::string& cmd() const { return cmd_; }
    void setCmd(const std::string& cmd) { cmd_ = cmd; }
    // A JSON array, or null when there are none.
    const nlohmann::ordered_json& params() const { return params_; }
    void setParams(const nlohmann::ordered_json& params) { params_ = params; }

    nlohmann::ordered_json descriptionObject() const override;
    const char* className() const override { return "TLChatCommandInternal"; }

  private:
    std::string cmd_;
    // A default-constructed JSON value is null, which keeps "params" out of the description until
    // setParams() stores something else.
    nlohmann::ordered_json params_;
};
