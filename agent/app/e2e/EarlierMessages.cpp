/*
 * Writes a run of already-read text messages straight into the message store, so that a chat has
 * history without one being sent. The sender's conversation is asked for before the save, and
 * without a chat manager nothing is stored.
 */
#include "agent/app/e2e/EarlierMessages.h"

#include <QDateTime>

#include "agent/chat/ChatServices.h"
#include "im/chat/TLChatManager.h"
#include "im/store/TLChatText.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLTextMessageBody.h"

namespace appe2e {

void storeEarlierMessages(const std::string& from, const std::string& to, int count) {
    auto manager = ChatServices::chatManager();
    if (!manager) return;
    manager->conversationForChatter(from, false);
    TLMessageList earlier;
    const int64_t start = QDateTime::currentMSecsSinceEpoch() - int64_t(2) * 24 * 3600 * 1000;
    for (int i = 0; i < count; ++i) {
        auto m = TLMessage::initWithReceiver(
            to, {TLTextMessageBody::initWithChatObject(
                    TLChatText::initWithText("上次说的房子 " + std::to_string(i)))});
        m->setFrom(from);
        // Timestamps rise with the index, so list order is time order: message 3 lies 3000 ms
        // after the start.
        m->setTimestamp(start + int64_t(i) * 1000);
        m->setMessageId("earlier-" + std::to_string(i));
        m->setIsRead(true);
        earlier.push_back(m);
    }
    // Stored as receiving stores them: the chat manager's own saves only change stored rows.
    TLDBManager::sharedInstance()->saveMessages(earlier, TLChatManager::accountName());
}

}  // namespace appe2e
