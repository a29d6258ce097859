#pragma once
// One simulated party of the messaging service: a session of its own on the XMPP server that
// sends and reads chat messages in the client's wire format. One logged-in account per process,
// as the login information of the messaging client is process-wide.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch/Queue.h"

class XMPPManager;
class TLDBManager;
class TLChatSerializer;
class TLSDKConfigInfo;

namespace devserver::peers {

using Json = nlohmann::ordered_json;

// Where a received picture and its thumbnail lie in the service's file store.
struct ReceivedPicture {
    std::string remotePath;
    std::string secretKey;
    std::string thumbnailRemotePath;
    std::string thumbnailSecretKey;
};

// Where a received voice message lies in the service's file store, and its stated length.
struct ReceivedVoice {
    std::string remotePath;
    std::string secretKey;
    int64_t duration = 0;  // seconds, as the sender states it
};

struct ReceivedLocation {
    double latitude = 0, longitude = 0;
    std::string address;
};

// A received message with a text body, pictures, voice messages or locations.
struct ReceivedText {
    std::string from;  // the sender's user name, from the stanza's address
    std::string messageId;
    std::string text;  // the last text body
    bool hasText = false;
    std::vector<ReceivedPicture> pictures;
    std::vector<ReceivedVoice> voices;
    std::vector<ReceivedLocation> locations;
    Json ext;
};

class PeerSession {
  public:
    // `settings` holds the client's TALVANE_ settings for the server (the devstack's
    // settings.json); `workDir` keeps the session's outbox and resources.
    PeerSession(const Json& settings, const std::filesystem::path& workDir);
    ~PeerSession();
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    // Logs `user` in and waits up to `timeout` for the server's answer.
    bool login(const std::string& user, const std::string& password,
               std::chrono::milliseconds timeout, std::string* why);
    // Sends a one-to-one text message; answers its id, or empty when it could not go out.
    std::string sendText(const std::string& to, const std::string& text, const Json& ext);
    // Sends the picture `file`, already put into the file store at `stored`, as a one-to-one
    // picture message; answers its id, or empty when it could not go out.
    std::string sendPicture(const std::string& to, const std::filesystem::path& file,
                            const ReceivedPicture& stored);
    // True once the server acknowledged the message, false after `timeout`.
    bool waitForAcknowledgement(const std::string& messageId, std::chrono::milliseconds timeout);
    // Called on the session's event queue for every received message with a text, a picture
    // or a voice message. Once this returns, no call of the previous handler is running (do not call it
    // from a handler).
    void setTextHandler(std::function<void(const ReceivedText&)> handler);
    // Tells the sender that the message arrived and was read, as a client does when it shows it.
    void sendReceipts(const ReceivedText& message);
    // After login, with the call service on in the settings: reports every call status change
    // and the end of each ICE negotiation as a line of text (on the session's event queue).
    // The session accepts incoming calls itself.
    bool watchCalls(std::function<void(const std::string&)> report);

    const std::string& username() const { return username_; }
    std::string addressOf(const std::string& user) const;

  private:
    class Listener;
    class Addresses;
    class CallWatcher;

    std::string domain_;
    std::string caFile_;
    std::string prefix_;  // "<appkey>_" when the settings name an app key
    std::string username_;
    platform::dispatch::Queue events_ = platform::dispatch::Queue::serial("devpeer.events");
    std::shared_ptr<TLSDKConfigInfo> config_;
    std::shared_ptr<TLDBManager> db_;
    std::shared_ptr<Addresses> addresses_;
    std::unique_ptr<TLChatSerializer> serializer_;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<CallWatcher> callWatcher_;
    std::unique_ptr<XMPPManager> manager_;
};

}  // namespace devserver::peers
