#pragma once
// Test fixture of the store: a temporary home with a fresh store, and a logged-in account.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "im/store/TLChatText.h"
#include "im/store/TLConversationInternal.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLMessagePool.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/dispatch/StoreChecks.h"
#include "platform/foundation/Paths.h"

class StoreTest : public ::testing::Test {
  protected:
    // The fixture's own store work: on the main thread in the window's test programs too.
    void SetUp() override {
        platform::dispatch::storecheck::AllowedOnMain fixture;
        home_.emplace();
        TLDBManager::resetSharedInstance();
        TLMessagePool::clearPool();
        setAccount(kMe);
    }
    void TearDown() override {
        platform::dispatch::storecheck::AllowedOnMain fixture;
        TLDBManager::resetSharedInstance();
        TLConversationInternal::setAccountNameProvider(nullptr);
        TLMessage::setLoginUserNameProvider(nullptr);
        TLMessagePool::clearPool();
        home_.reset();
    }
    static void setAccount(const std::string& name) {
        TLConversationInternal::setAccountNameProvider([name] { return name; });
        TLMessage::setLoginUserNameProvider([name] { return name; });
    }
    static std::shared_ptr<TLDBManager> db() { return TLDBManager::sharedInstance(); }

    static std::shared_ptr<TLMessage> text(const std::string& from, const std::string& to,
                                           const std::string& body, int64_t ts, bool read = false) {
        auto m = TLMessage::initWithReceiver(
            to, {TLTextMessageBody::initWithChatObject(TLChatText::initWithText(body))});
        m->setFrom(from);
        m->setTimestamp(ts);
        m->setMessageId("m" + std::to_string(ts));
        m->setIsRead(read);
        return m;
    }

    // The number of entries in the store's search index.
    static uint64_t searchIndexEntries() {
        uint64_t n = 0;
        auto store = db();
        platform::dispatch::storecheck::AllowedOnMain check;
        store->run([&] {
            n = static_cast<uint64_t>(
                store->database().execAndGet("SELECT count(*) FROM TLMessageText").getInt64());
        });
        return n;
    }
    static std::vector<std::string> messageIds(const std::vector<TLMessageRow>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.messageId);
        return out;
    }

    static constexpr const char* kMe = "me";
    std::optional<platform::foundation::ScopedTemporaryHome> home_;
};

// The unread counts the store file keeps, and its unread rows counted, by account, sender and
// receiver ("account/from>to"), as committed: read on a connection of their own, in one snapshot.
struct KeptAndCounted {
    std::map<std::string, int64_t> kept, counted;
};
inline KeptAndCounted keptAndCounted(const std::filesystem::path& file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    SQLite::Transaction snapshot(db);
    KeptAndCounted k;
    for (const auto& [sql, into] :
         {std::pair{R"(SELECT account, "from", "to", n FROM TLUnreadCount)", &k.kept},
          std::pair{R"(SELECT account, "from", "to", count(*) FROM TLMessage WHERE isRead = 0
                       GROUP BY account, "from", "to")",
                    &k.counted}}) {
        SQLite::Statement s(db, sql);
        while (s.executeStep())
            (*into)[s.getColumn(0).getString() + "/" + s.getColumn(1).getString() + ">" +
                    s.getColumn(2).getString()] = s.getColumn(3).getInt64();
    }
    return k;
}
