#pragma once
// One chat message, sent or received: addressing, identity, time, status flags, the application's
// extension dictionary and an ordered list of bodies. The record holds its own state.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "im/store/ITLMessageBody.h"

class TLConversation;

enum TLMessageDeliveryState : int32_t {
    TLMessageDeliveryStatePending = 0,
    TLMessageDeliveryStateDelivering = 1,
    TLMessageDeliveryStateDelivered = 2,
    TLMessageDeliveryStateFailed = 3,
};

using TLMessageBodyList = std::vector<std::shared_ptr<ITLMessageBody>>;

class TLMessage : public std::enable_shared_from_this<TLMessage> {
    struct Key {};

  public:
    // A new record: no bodies, id and timestamp from the current time.
    static std::shared_ptr<TLMessage> create();
    // From the logged-in user (or "") to `receiver`, with `bodies` in order, each linked back.
    static std::shared_ptr<TLMessage> initWithReceiver(const std::string& receiver,
                                                       const TLMessageBodyList& bodies);
    // A record read back from the store: its own addressing, id and time (none is taken from the
    // creation clock), with `bodies` in order, each linked back.
    static std::shared_ptr<TLMessage> initStored(const std::string& from, const std::string& to,
                                                 const std::string& messageId, int64_t timestamp,
                                                 const TLMessageBodyList& bodies);
    // Makes the bodies of a stored record from their stored text; never null-bodied.
    using StoredBodiesReader = TLMessageBodyList (*)(const std::string& storedBodies);
    // The same with the bodies still in their stored text: `read` builds them the first time
    // anything asks for them (a search or a page makes many records and reads few bodies).
    static std::shared_ptr<TLMessage> initStored(const std::string& from, const std::string& to,
                                                 const std::string& messageId, int64_t timestamp,
                                                 std::string storedBodies, StoredBodiesReader read);
    explicit TLMessage(Key);
    ~TLMessage();
    TLMessage(const TLMessage&) = delete;
    TLMessage& operator=(const TLMessage&) = delete;

    // Where initWithReceiver and changeMessageStatusToFailed learn the logged-in user name (the
    // login information's "username"). Installed by the info center; none means no user.
    static void setLoginUserNameProvider(std::function<std::string()> provider);

    // The creation time in milliseconds for a new record: the current time rounded to the
    // millisecond, moved past the last value handed out so that ids never repeat in a process.
    static int64_t nextCreationMilliseconds();

    // A snapshot of the body list.
    TLMessageBodyList messageBodies() const;
    // Replaces the list; old bodies lose their link to this record, new ones gain it.
    void setMessageBodies(const TLMessageBodyList& bodies);
    // Appends (null is ignored) and answers a snapshot.
    TLMessageBodyList addMessageBody(const std::shared_ptr<ITLMessageBody>& body);
    // Unlinks the body (also when it is not held), removes it by identity, answers a snapshot.
    TLMessageBodyList removeMessageBody(const std::shared_ptr<ITLMessageBody>& body);

    // For an own message being delivered: state 3 and true. For a received one:
    // changeBodiesDownloadStatus.
    bool changeMessageStatusToFailed();
    // Attachment and thumbnail downloads still at 0 become 2 (failed); true when any changed.
    bool changeBodiesDownloadStatus();

    // The record as the text of a JSON object.
    std::string description() const;

    const std::string& from() const { return from_; }
    void setFrom(const std::string& v) { from_ = v; }
    const std::string& to() const { return to_; }
    void setTo(const std::string& v) { to_ = v; }
    const std::string& messageId() const { return messageId_; }
    void setMessageId(const std::string& v) { messageId_ = v; }
    bool requireEncryption() const { return requireEncryption_; }
    void setRequireEncryption(bool v) { requireEncryption_ = v; }
    bool isEncryptedOnServer() const { return isEncryptedOnServer_; }
    void setIsEncryptedOnServer(bool v) { isEncryptedOnServer_ = v; }
    int64_t timestamp() const { return timestamp_; }
    void setTimestamp(int64_t v) { timestamp_ = v; }
    bool isRead() const { return isRead_; }
    void setIsRead(bool v) { isRead_ = v; }
    bool isAcked() const { return isAcked_; }
    void setIsAcked(bool v) { isAcked_ = v; }
    bool isDelivered() const { return isDelivered_; }
    void setIsDelivered(bool v) { isDelivered_ = v; }
    std::shared_ptr<TLConversation> conversation() const { return conversation_.lock(); }
    void setConversation(const std::shared_ptr<TLConversation>& c) { conversation_ = c; }
    bool isGroup() const { return isGroup_; }
    void setIsGroup(bool v) { isGroup_ = v; }
    const std::string& groupSenderName() const { return groupSenderName_; }
    void setGroupSenderName(const std::string& v) { groupSenderName_ = v; }
    bool isOfflineMessage() const { return isOfflineMessage_; }
    void setIsOfflineMessage(bool v) { isOfflineMessage_ = v; }
    // A copy, null when there is none. The extension is replaced whole and may be replaced on
    // one thread (a chat screen marking a voice message played) while another reads it (the
    // store writing the message).
    nlohmann::ordered_json ext() const;
    void setExt(const nlohmann::ordered_json& v);
    TLMessageDeliveryState deliveryState() const { return deliveryState_; }
    void setDeliveryState(TLMessageDeliveryState v) { deliveryState_ = v; }
    bool isAnonymous() const { return isAnonymous_; }
    void setIsAnonymous(bool v) { isAnonymous_ = v; }

  private:
    void stampCreationTime();
    // Appends `bodies` (null ones left out) to a record that has none yet, each linked back.
    void linkBodies(const std::shared_ptr<TLMessage>& self, const TLMessageBodyList& bodies);
    // Builds the bodies still held as stored text, if any; lock_ held.
    void buildStoredBodies() const;
    static std::string loginUserName();

    std::string from_;
    std::string to_;
    std::string messageId_;
    bool requireEncryption_ = false;
    bool isEncryptedOnServer_ = false;
    int64_t timestamp_ = 0;
    bool isRead_ = false;
    bool isAcked_ = false;
    bool isDelivered_ = false;
    std::weak_ptr<TLConversation> conversation_;
    bool isGroup_ = false;
    std::string groupSenderName_;
    bool isOfflineMessage_ = false;
    std::shared_ptr<const nlohmann::ordered_json> ext_;  // under lock_
    TLMessageDeliveryState deliveryState_ = TLMessageDeliveryStatePending;
    bool isAnonymous_ = false;

    // Guards the bodies and the extension.
    mutable std::mutex lock_;
    // Built on first use from storedBodies_ while readStoredBodies_ is set, so the readers that
    // build them (const ones too) change these; all under lock_.
    mutable TLMessageBodyList bodies_;
    mutable std::string storedBodies_;
    mutable StoredBodiesReader readStoredBodies_ = nullptr;
};
