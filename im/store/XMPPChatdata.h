#pragma once
// One chat stanza in transit between the XMPP session and the chat manager, also the row of the
// offline outbox. A plain record.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class XMPPChatdata {
  public:
    const std::string& fromJid() const { return fromJid_; }
    void setFromJid(const std::string& v) { fromJid_ = v; }
    const std::string& toJid() const { return toJid_; }
    void setToJid(const std::string& v) { toJid_ = v; }
    int64_t timestamp() const { return timestamp_; }
    void setTimestamp(int64_t v) { timestamp_ = v; }
    bool isGroup() const { return isGroup_; }
    void setIsGroup(bool v) { isGroup_ = v; }
    const std::string& groupSenderJid() const { return groupSenderJid_; }
    void setGroupSenderJid(const std::string& v) { groupSenderJid_ = v; }
    const std::string& chatId() const { return chatId_; }
    void setChatId(const std::string& v) { chatId_ = v; }
    const std::string& rawMessage() const { return rawMessage_; }
    void setRawMessage(const std::string& v) { rawMessage_ = v; }
    bool isEncrypted() const { return isEncrypted_; }
    void setIsEncrypted(bool v) { isEncrypted_ = v; }
    bool isAnonymous() const { return isAnonymous_; }
    void setIsAnonymous(bool v) { isAnonymous_ = v; }
    const std::string& anonymousNick() const { return anonymousNick_; }
    void setAnonymousNick(const std::string& v) { anonymousNick_ = v; }
    bool isOfflineMessage() const { return offlineMessage_; }
    void setOfflineMessage(bool v) { offlineMessage_ = v; }
    // Received in a catch-up (a room's history at a join, the server's offline delivery) rather
    // than live, and the stamp the room or the server gave it there, on the server's clock
    // (milliseconds since 1970). Not kept in the outbox.
    bool isCaughtUp() const { return caughtUp_; }
    void setCaughtUp(bool v) { caughtUp_ = v; }
    const std::optional<int64_t>& serverStamp() const { return serverStamp_; }
    void setServerStamp(std::optional<int64_t> v) { serverStamp_ = v; }
    // A received record keeps the stanza it was read from until it is stored: the stream reads
    // no further while a window of stanzas is held. Whoever keeps the record longer drops it.
    const std::shared_ptr<const void>& receiveHold() const { return receiveHold_; }
    void setReceiveHold(std::shared_ptr<const void> v) { receiveHold_ = std::move(v); }
    // The sender's full address when the server keeps its copy until it is answered "received":
    // the answer goes once the message is stored (or known never to be stored). Empty: none due.
    const std::string& answerTo() const { return answerTo_; }
    void setAnswerTo(const std::string& v) { answerTo_ = v; }

    // The record's text form for logs.
    std::string description() const;

  private:
    std::string fromJid_;
    std::string toJid_;
    int64_t timestamp_ = 0;
    bool isGroup_ = false;
    std::string groupSenderJid_;
    std::string chatId_;
    std::string rawMessage_;
    bool isEncrypted_ = false;
    bool isAnonymous_ = false;
    std::string anonymousNick_;
    bool offlineMessage_ = false;
    bool caughtUp_ = false;
    std::optional<int64_t> serverStamp_;
    std::shared_ptr<const void> receiveHold_;
    std::string answerTo_;
};
