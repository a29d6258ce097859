#include "im/store/TLDBManager.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupInternal.h"
#include "im/store/FullDiskVfs.h"
#include "im/store/StoreTestSupport.h"
#include "im/store/TLBuddy.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLChatLocation.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLInfoCenterKey.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLMessage+TLCategory.h"
#include "im/store/TLReceipt.h"
#include "im/store/XMPPChatdata.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

using json = nlohmann::ordered_json;

class StoredForm : public StoreTest {};

TEST_F(StoredForm, EveryBodyKindRoundTrips) {
    const std::string lib = platform::foundation::libraryDir().string();
    const json cases[] = {
        json::parse(R"({"messageBodyType":1,"text":"héllo \"q\""})"),
        json::parse(
            R"({"messageBodyType":2,"url":"http://h/i","filename":"a.jpg","localPath":")" + lib +
            R"(/a.jpg","secret":"s","size":{"width":640.0,"height":480.0},"length":1234,)"
            R"("thumbUrl":"http://h/t","thumbFilename":"t.jpg","thumbLocalPath":")" +
            lib +
            R"(/t.jpg","thumbSecret":"ts","thumbnailDownloadStatus":1,"attachmentDownloadStatus":3,)"
            R"("thumbSize":{"thumbWidth":160.0,"thumbHeight":120.0},"thumbFileLength":99})"),
        json::parse(
            R"({"messageBodyType":3,"url":"http://h/v","filename":"v.mp4","duration":12,"localPath":")" +
            lib + R"(/v.mp4","secret":"s","thumbUrl":"http://h/vt","thumbLocalPath":")" + lib +
            R"(/vt.jpg","thumbSecret":"x","thumbnailDownloadStatus":2,"attachmentDownloadStatus":1,)"
            R"("size":{"width":120.0,"height":90.0},"length":5000000000})"),
        json::parse(
            R"({"messageBodyType":4,"address":"1 Harbour Rd","latitude":22.5,"longitude":114.25})"),
        json::parse(
            R"({"messageBodyType":5,"url":"http://h/a","filename":"a.amr","duration":7,"localPath":")" +
            lib + R"(/a.amr","secret":"s","attachmentDownloadStatus":2,"length":321})"),
        json::parse(R"({"messageBodyType":6,"url":"http://h/f","filename":"f.pdf","localPath":")" +
                    lib + R"(/f.pdf","secret":"s","length":77})"),
        json::parse(R"({"messageBodyType":7,"action":"refresh"})"),
    };
    for (const auto& stored : cases) {
        SCOPED_TRACE(stored.dump());
        auto body = TLMessageCategory::bodyFromObject(stored);
        ASSERT_TRUE(body);
        EXPECT_EQ(TLMessageCategory::bodyObject(*body), stored);

        // And through the store, as part of a message.
        auto m = TLMessage::initWithReceiver("you", {body});
        m->setRequireEncryption(true);
        ASSERT_TRUE(db()->saveMessage(m, kMe));
        auto row = db()->loadMessage(m->messageId(), kMe);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->bodies, "[" + stored.dump() + "]");
        auto back = TLMessageCategory::createMessageFromObject(*row);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->messageBodies().size(), 1u);
        EXPECT_EQ(TLMessageCategory::bodyObject(*back->messageBodies()[0]), stored);
        EXPECT_TRUE(back->requireEncryption());
        EXPECT_EQ(back->messageBodies()[0]->chatObject()->messageBody(), back->messageBodies()[0]);
    }
}

TEST_F(StoredForm, ExactTextAndMissingSecrets) {
    auto m = text(kMe, "you", "abc", 1);
    EXPECT_EQ(TLMessageCategory::bodiesText(*m), R"([{"messageBodyType":1,"text":"abc"}])");
    ASSERT_TRUE(db()->saveMessage(m, kMe));
    EXPECT_EQ(db()->loadMessage("m1", kMe)->bodies, R"([{"messageBodyType":1,"text":"abc"}])");

    // A file body keeps no download state: it reads back with a new body's state.
    TLMessageRow row;
    row.bodies = R"([{"messageBodyType":6,"filename":"f"},{"messageBodyType":9,"x":1},)"
                 R"({"messageBodyType":2,"filename":"i"}])";
    auto back = TLMessageCategory::createMessageFromObject(row);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->messageBodies().size(), 2u);  // the unknown kind is skipped
    auto image = std::dynamic_pointer_cast<TLImageMessageBody>(back->messageBodies()[1]);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->secretKey(), "");
    EXPECT_EQ(image->thumbnailSecretKey(), "");

    for (const char* bad : {"", "{}", "[1,", "null"}) {
        row.bodies = bad;
        EXPECT_FALSE(TLMessageCategory::createMessageFromObject(row)) << bad;
    }
}

TEST_F(StoredForm, DeliveryStateAndExtKeepStoredValues) {
    struct Case {
        std::optional<TLMessageDeliveryState> first;
        TLMessageDeliveryState second;
        int32_t expected;
    } cases[] = {
        {std::nullopt, TLMessageDeliveryStateDelivering, 0},  // new row while delivering
        {TLMessageDeliveryStateDelivered, TLMessageDeliveryStateDelivering, 2},
        {TLMessageDeliveryStateDelivering, TLMessageDeliveryStateFailed, 3},
    };
    int64_t ts = 100;
    for (const auto& c : cases) {
        auto m = text(kMe, "you", "x", ++ts);
        m->setExt(json{{"agentInfo", "a"}});
        if (c.first) {
            m->setDeliveryState(*c.first);
            ASSERT_TRUE(db()->saveMessage(m, kMe));
        }
        m->setDeliveryState(c.second);
        m->setExt(nullptr);  // an absent ext leaves the stored one
        ASSERT_TRUE(db()->saveMessage(m, kMe));
        auto back =
            TLMessageCategory::createMessageFromObject(*db()->loadMessage(m->messageId(), kMe));
        EXPECT_EQ(back->deliveryState(), c.expected);
        EXPECT_EQ(back->ext(), (c.first ? json{{"agentInfo", "a"}} : json()));
    }
    EXPECT_EQ(db()->loadMessagesForAccount(kMe)->size(), 3u);  // updated in place
}

class Store : public StoreTest {};

// The newest of a chat's rows received, or sent and taken by the server: the account's own rows
// still to go out (new, being sent) or failed are passed over, however new they are.
TEST_F(Store, TheNewestReceivedOrSentPassesOverOwnRowsTheServerDidNotTake) {
    auto newest = [] {
        auto row = db()->latestReceivedOrSentForChatter("you", kMe);
        return row ? row->messageId : std::string("none");
    };
    EXPECT_EQ(newest(), "none");
    db()->saveMessage(text("you", kMe, "x", 10), kMe);
    const std::pair<int64_t, TLMessageDeliveryState> own[] = {
        {20, TLMessageDeliveryStateDelivered},
        {30, TLMessageDeliveryStatePending},
        {40, TLMessageDeliveryStateDelivering},
        {50, TLMessageDeliveryStateFailed},
    };
    for (const auto& [ts, state] : own) {
        auto m = text(kMe, "you", "mine", ts);
        m->setDeliveryState(state);
        ASSERT_TRUE(db()->saveMessage(m, kMe));
    }
    EXPECT_EQ(newest(), "m20");
    db()->saveMessage(text("you", kMe, "x", 45), kMe);
    EXPECT_EQ(newest(), "m45");
    EXPECT_EQ(db()->latestMessageForChatter("you", false, kMe)->messageId, "m50");
}

TEST_F(Store, PagingEdges) {
    for (int64_t ts : {10, 20, 30, 40, 50}) db()->saveMessage(text("you", kMe, "x", ts), kMe);
    db()->saveMessage(text(kMe, "you", "mine", 35), kMe);
    db()->saveMessage(text("other", kMe, "x", 36), kMe);
    struct Case {
        uint64_t n;
        int64_t before;
        std::vector<std::string> ids;
    } cases[] = {
        {2, 40, {"m30", "m35"}},                // newest two, oldest first
        {0, 40, {"m10", "m20", "m30", "m35"}},  // 0: no limit
        {3, 30, {"m10", "m20"}},                // equal timestamp excluded
        {20, 10, {}},                           // nothing older
        {1, INT64_MAX, {"m50"}},
    };
    for (const auto& c : cases) {
        auto rows = db()->loadNumbersOfMessages(c.n, c.before, "you", kMe);
        ASSERT_TRUE(rows);
        EXPECT_EQ(messageIds(*rows), c.ids) << c.n << " before " << c.before;
    }
    EXPECT_FALSE(db()->loadNumbersOfMessages(1, 100, "", kMe));
    EXPECT_EQ(db()->unreadMessagesCountForConversation("nobody", kMe), 0u);
    EXPECT_EQ(db()->unreadMessagesCountForConversation("you", kMe), 6u);
    EXPECT_EQ(db()->markAllMessagesInConversation("you", true, kMe), 6u);
    EXPECT_EQ(db()->markAllMessagesInConversation("you", true, kMe), 0u);
    EXPECT_EQ(db()->totalUnreadMessagesCountForAccount(kMe), 1u);
}

// Opening a conversation marks it read: with nothing unread that must cost nothing, so these
// queries walk only the unread indexes, never the account's messages (nor a pair's read rows,
// when a kept count is counted again, or looked at as the store opens).
TEST_F(Store, ReadMarksAndUnreadCountsUseTheUnreadIndexes) {
    ASSERT_TRUE(db()->isOpen());
    SQLite::Database raw((platform::foundation::documentsDir() / "talvane.sqlite").string());
    for (const char* sql : {TLDBManager::kMarkAllReadQuery, TLDBManager::kUnreadCountQuery,
                            TLDBManager::kCountUnreadPairQuery, TLDBManager::kKeptUnreadQuery}) {
        SQLite::Statement plan(raw, std::string("EXPLAIN QUERY PLAN ") + sql);
        std::vector<std::string> walks;
        while (plan.executeStep()) {
            const std::string step = plan.getColumn(3).getString();
            if (step.find("TLMessage") != std::string::npos) walks.push_back(step);
        }
        ASSERT_FALSE(walks.empty()) << sql;
        for (const auto& step : walks) {
            const bool unreadIndex =
                step.find("USING INDEX TLMessage_unread_") != std::string::npos;
            const bool byRowId = step.find("INTEGER PRIMARY KEY") != std::string::npos;
            EXPECT_TRUE(unreadIndex || byRowId) << step << "\n in " << sql;
        }
    }
}

// Each log-in asks for the sends and downloads a killed process left in flight: on a store of
// years that must not walk the account's messages, so both walk an index of those rows only,
// which follows each row as it is written.
TEST_F(Store, LogInFindsWhatIsInFlightOnItsOwnIndexes) {
    ASSERT_TRUE(db()->isOpen());
    SQLite::Database raw(db()->filePath().string());
    for (const auto& [sql, index] :
         {std::pair{TLDBManager::kUnsettledSendsQuery, "TLMessage_unsettled"},
          std::pair{TLDBManager::kUnfinishedDownloadsQuery, "TLMessage_downloading"}}) {
        SQLite::Statement plan(raw, std::string("EXPLAIN QUERY PLAN ") + sql);
        std::vector<std::string> walks;
        while (plan.executeStep()) {
            const std::string step = plan.getColumn(3).getString();
            if (step.find("TLMessage") != std::string::npos) walks.push_back(step);
        }
        ASSERT_EQ(walks.size(), 1u) << sql;
        EXPECT_NE(walks[0].find(std::string("INDEX ") + index), std::string::npos) << walks[0];
    }
    const auto picture = [](const char* from, const char* id, TLAttachmentDownloadStatus state) {
        auto body = TLImageMessageBody::initWithImage(TLChatImage::initWithFile("dummy", "p"),
                                                      TLChatImage::initWithFile("dummy", "t"));
        body->setAttachmentDownloadStatus(state);
        body->setThumbnailDownloadStatus(TLAttachmentDownloadStatusSucceeded);
        auto m = TLMessage::initWithReceiver(kMe, {body});
        m->setFrom(from);
        m->setMessageId(id);
        return m;
    };
    auto downloading = picture("you", "d", TLAttachmentDownloadStatusDownloading);
    db()->saveMessage(downloading, kMe);
    db()->saveMessage(picture("you", "done", TLAttachmentDownloadStatusSucceeded), kMe);
    auto sending = text(kMe, "you", "x", 1);
    sending->setDeliveryState(TLMessageDeliveryStateDelivering);
    db()->saveMessage(sending, kMe);
    auto sent = text(kMe, "you", "x", 2);
    sent->setDeliveryState(TLMessageDeliveryStateDelivered);
    db()->saveMessage(sent, kMe);
    const auto ids = [](const std::optional<std::vector<TLMessageRow>>& rows) {
        return rows ? messageIds(*rows) : std::vector<std::string>{"(failed)"};
    };
    EXPECT_EQ(ids(db()->loadUnsettledSends(kMe)), std::vector<std::string>{"m1"});
    EXPECT_EQ(ids(db()->loadUnfinishedDownloads(kMe)), std::vector<std::string>{"d"});
    EXPECT_TRUE(db()->loadUnsettledSends("other")->empty());
    // Settled and finished: neither is found again.
    EXPECT_TRUE(db()->markSentMessageDeliveryState("m1", TLMessageDeliveryStateFailed, kMe));
    std::static_pointer_cast<ITLFileMessageBody>(downloading->messageBodies()[0])
        ->setAttachmentDownloadStatus(TLAttachmentDownloadStatusFailed);
    db()->saveMessage(downloading, kMe);
    EXPECT_TRUE(db()->loadUnsettledSends(kMe)->empty());
    EXPECT_TRUE(db()->loadUnfinishedDownloads(kMe)->empty());
}

TEST_F(Store, MarkingAConversationTouchesExactlyItsRows) {
    const auto save = [&](const char* from, const char* to, int64_t ts, const char* account) {
        db()->saveMessage(text(from, to, "x", ts), account);
    };
    save("you", kMe, 1, kMe);  // received
    save(kMe, "you", 2, kMe);  // sent, still unread
    save("you", kMe, 3, kMe);
    save("other", kMe, 4, kMe);    // another conversation
    save("you", "me2", 6, "me2");  // the same chatter in another account
    struct Case {
        const char* chatter;
        bool asRead;
        uint64_t changed;
        uint64_t unreadLeft;  // the account's total afterwards
        uint64_t youUnread;
    } cases[] = {
        {"you", true, 3, 1, 0},  {"you", true, 0, 1, 0},  {"other", true, 1, 0, 0},
        {"you", false, 3, 3, 3}, {"you", false, 0, 3, 3}, {"nobody", true, 0, 3, 3},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.chatter) + (c.asRead ? " read" : " unread");
        EXPECT_EQ(db()->markAllMessagesInConversation(c.chatter, c.asRead, kMe), c.changed) << what;
        EXPECT_EQ(db()->totalUnreadMessagesCountForAccount(kMe), c.unreadLeft) << what;
        EXPECT_EQ(db()->unreadMessagesCountForConversation("you", kMe), c.youUnread) << what;
    }
    EXPECT_EQ(db()->totalUnreadMessagesCountForAccount("me2"), 1u);
}

TEST_F(Store, SearchMatchesLiterally) {
    auto place = TLMessage::initWithReceiver(
        "you", {TLLocationMessageBody::initWithChatObject(
                   TLChatLocation::initWithLatitude(1, 2, "88 Queen's Road"))});
    place->setTimestamp(5);
    db()->saveMessage(place, kMe);
    const char* bodies[] = {"Hello World", "say \"hi\"", "100% sure", "a_b", "x.*y", "plain"};
    int64_t ts = 10;
    for (const char* b : bodies) db()->saveMessage(text("you", kMe, b, ++ts), kMe);
    TLMessageRow image;
    image.bodies =
        R"([{"messageBodyType":1,"text":"t"},{"messageBodyType":2,"filename":"report.jpg"}])";
    auto withFile = TLMessageCategory::createMessageFromObject(image);
    withFile->setTimestamp(30);
    db()->saveMessage(withFile, kMe);

    struct Case {
        const char* criteria;
        size_t found;
    } cases[] = {
        {"hello", 1}, {"WORLD", 1}, {"queen's", 1}, {"report", 0}, {"\"hi\"", 1},
        {"%", 1},     {"_", 1},     {".*", 1},      {"x.y", 0},    {"(", 0},
    };
    for (const auto& c : cases) {
        auto found = db()->searchMessagesWithCriteria(c.criteria, kMe);
        ASSERT_TRUE(found) << c.criteria;
        EXPECT_EQ(found->size(), c.found) << c.criteria;
    }
    EXPECT_TRUE(TLDBManager::_isMatchedMessage(*withFile, "REPORT"));
    EXPECT_EQ(db()->searchMessagesWithCriteria("hello", kMe, "other")->size(), 0u);
    EXPECT_FALSE(db()->searchMessagesWithCriteria("", kMe));
}

// Found messages come in the order of their times, whatever order they were stored in; through
// the index and through the scan of a short text alike.
TEST_F(Store, SearchAnswersInTheOrderOfTime) {
    for (int64_t ts : {20, 10, 30, 15}) db()->saveMessage(text("you", kMe, "needle", ts), kMe);
    for (const char* criteria : {"needle", "ne"}) {
        auto found = db()->searchMessagesWithCriteria(criteria, kMe);
        ASSERT_TRUE(found);
        std::vector<int64_t> times;
        for (const auto& m : *found) times.push_back(m->timestamp());
        EXPECT_EQ(times, (std::vector<int64_t>{10, 15, 20, 30})) << criteria;
    }
}

TEST_F(Store, IndexedSearchFindsExactlyWhatTheLiteralMatchFinds) {
    const std::vector<std::string> texts = {
        "Hello World",        "hello",     "say \"hi\" now",   "100% sure", "a_b_c",  "x.*y",
        "ÉCOLE école",        "école",     "房子在海边",       "房子",      "海",     "abcabcabc",
        "line one\nline two", "tab\there", "back\\slash",      "ab",        "Ümlaut", "ümlaut",
        "mixed CASE Needle",  "nEEdle",    "needles and pins", "",          "   ",    "a",
        "neeed dledl",  // every three-letter piece of "needle", but not the word
    };
    int64_t ts = 100;
    std::vector<std::pair<std::string, std::vector<std::string>>> stored;  // id, searched texts
    for (const auto& t : texts) {
        auto m = text("you", kMe, t, ++ts);
        db()->saveMessage(m, kMe);
        stored.push_back({m->messageId(), {t}});
    }
    // A location's address is searched too.
    auto place = TLMessage::initWithReceiver(
        "you", {TLLocationMessageBody::initWithChatObject(
                   TLChatLocation::initWithLatitude(1, 2, "88 Queen's Road, Needle Bay"))});
    place->setTimestamp(++ts);
    db()->saveMessage(place, kMe);
    stored.push_back({place->messageId(), {"88 Queen's Road, Needle Bay"}});
    // Each body is searched on its own: "needle" is in neither of these two.
    auto split = TLMessage::initWithReceiver(
        "you", {TLTextMessageBody::initWithChatObject(TLChatText::initWithText("needl")),
                TLTextMessageBody::initWithChatObject(TLChatText::initWithText("eedle"))});
    split->setTimestamp(++ts);
    db()->saveMessage(split, kMe);
    stored.push_back({split->messageId(), {"needl", "eedle"}});

    auto lowerAscii = [](std::string v) {
        for (char& c : v)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return v;
    };
    const std::vector<std::string> queries = {
        "a",      "ab",   "abc",        "ABC",  "hello",  "HELLO WORLD", "world",   "\"hi\"",
        "%",      "100%", "_b_",        ".*",   "x.*y",   "école",       "ÉCOLE",   "cole",
        "房",     "房子", "房子在",     "海边", "Ümlaut", "ümlaut",      "mlaut",   "needle",
        "NEEDLE", "eed",  "line\nline", "\t",   "\\",     "queen's",     "road, n", "zzz",
        " ",      "   ",  "abcabc",     "bca",
    };
    for (const auto& q : queries) {
        std::vector<std::string> expected;
        for (const auto& [id, bodies] : stored)
            if (std::any_of(bodies.begin(), bodies.end(), [&](const std::string& t) {
                    return lowerAscii(t).find(lowerAscii(q)) != std::string::npos;
                }))
                expected.push_back(id);
        auto found = db()->searchMessagesWithCriteria(q, kMe);
        ASSERT_TRUE(found) << q;
        std::vector<std::string> ids;
        for (const auto& m : *found) ids.push_back(m->messageId());
        EXPECT_EQ(ids, expected) << "query [" << q << "]";
    }
}

// The store writes the index entries itself: one per message with text, replaced only when the
// message's bodies change.
TEST_F(Store, SearchIndexFollowsEachWriteOfAMessage) {
    const auto found = [&](const char* word) {
        return db()->searchMessagesWithCriteria(word, kMe)->size();
    };
    ASSERT_TRUE(db()->saveMessage(text("you", kMe, "alpha words", 1), kMe));
    db()->saveMessage(text("you", kMe, "other", 2), kMe);
    EXPECT_EQ(found("alpha"), 1u);
    EXPECT_EQ(searchIndexEntries(), 2u);
    // Saved again unchanged but read, then with new text, then offered as new with other text.
    db()->saveMessage(text("you", kMe, "alpha words", 1, true), kMe);
    EXPECT_EQ(found("alpha"), 1u);
    EXPECT_EQ(searchIndexEntries(), 2u);
    db()->saveMessage(text("you", kMe, "beta words", 1), kMe);
    EXPECT_EQ(found("alpha"), 0u);
    EXPECT_EQ(found("beta"), 1u);
    EXPECT_EQ(searchIndexEntries(), 2u);
    EXPECT_EQ(db()->saveNewMessages({text("you", kMe, "gamma", 1)}, kMe), std::vector<bool>{false});
    EXPECT_EQ(found("gamma"), 0u);
    EXPECT_EQ(found("beta"), 1u);
    // A message without text or address has no entry; one given text later gets one.
    TLMessageRow image;
    image.bodies = R"([{"messageBodyType":2,"filename":"room.jpg"}])";
    auto picture = TLMessageCategory::createMessageFromObject(image);
    picture->setMessageId("p");
    db()->saveMessage(picture, kMe);
    EXPECT_EQ(searchIndexEntries(), 2u);
    auto captioned = text(picture->from(), picture->to(), "a captioned room", 3);
    captioned->setMessageId("p");
    db()->saveMessage(captioned, kMe);
    EXPECT_EQ(found("captioned"), 1u);
    EXPECT_EQ(searchIndexEntries(), 3u);
    EXPECT_TRUE(db()->removeMessage(captioned, kMe));
    EXPECT_EQ(searchIndexEntries(), 2u);
}

TEST_F(Store, AccountsStayApart) {
    db()->saveMessage(text("you", "a", "x", 1), "a");
    db()->saveMessage(text("you", "b", "x", 1), "b");
    db()->saveReceiptResp(TLReceiptResp::createFromMessage(text("you", "a", "x", 1)), "a");
    db()->saveWhiteBuddy(TLBuddy::buddyWithUsername("you"), "a");
    EXPECT_EQ(db()->loadMessagesOfChatter("you", "a")->size(), 1u);
    EXPECT_EQ(db()->removeMessagesOfChatter("you", "b"), 1);
    EXPECT_EQ(db()->loadMessagesOfChatter("you", "a")->size(), 1u);
    EXPECT_TRUE(db()->loadReceiptRespsForAccount("b")->empty());
    EXPECT_TRUE(db()->loadBuddysForAccount("b").empty());
    EXPECT_FALSE(db()->saveMessage(text("you", "a", "x", 2), ""));
}

TEST_F(Store, NestedCallOnTheStoreQueueRunsInline) {
    auto store = db();
    bool saved = false;
    int64_t count = 0;
    store->queue().sync([&] {
        saved = store->transact("outer", false, [&] {
            // A store operation from inside another one joins its transaction.
            return store->saveMessage(text("you", kMe, "x", 1), kMe);
        });
        count = store->loadMessagesOfChatter("you", kMe)->size();
    });
    EXPECT_TRUE(saved);
    EXPECT_EQ(count, 1);
}

TEST_F(Store, CorruptFileOpensEmptyAndOtherFailuresKeepIt) {
    db()->saveMessage(text("you", kMe, "x", 1), kMe);
    const auto file = db()->filePath();
    TLDBManager::resetSharedInstance();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << std::string(8192, 'z');
    }
    ASSERT_TRUE(db()->isOpen());
    EXPECT_TRUE(db()->loadMessagesForAccount(kMe)->empty());
    EXPECT_TRUE(db()->saveMessage(text("you", kMe, "y", 2), kMe));
    // The damaged file is kept aside under a dated name, as it was.
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
        if (e.path().filename().string().rfind("talvane.sqlite.damaged-", 0) == 0)
            aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(aside[0]), 8192u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    // A store of a newer schema is left alone: unusable, but not deleted.
    db()->database().exec("PRAGMA user_version = 99");
    TLDBManager::resetSharedInstance();
    EXPECT_FALSE(db()->isOpen());
    EXPECT_FALSE(db()->saveMessage(text("you", kMe, "z", 3), kMe));
    TLDBManager::resetSharedInstance();
    EXPECT_GT(std::filesystem::file_size(file), 0u);
}

TEST_F(Store, OneRowPerConversationSenderAndId) {
    auto m = text("you", kMe, "x", 1);
    ASSERT_TRUE(db()->saveMessage(m, kMe));
    m->setTimestamp(2);  // the same message, re-timed: updated in place
    ASSERT_TRUE(db()->saveMessage(m, kMe));
    EXPECT_EQ(db()->loadMessagesForAccount(kMe)->size(), 1u);
    EXPECT_EQ(db()->loadMessagesForAccount(kMe)->front().timestamp, 2);
    // Received again: dropped, the stored text stays.
    auto again = text("you", kMe, "other text", 3);
    again->setMessageId(m->messageId());
    auto fresh = text("you", kMe, "new", 4);
    auto added = db()->saveNewMessages({again, fresh, fresh}, kMe);
    EXPECT_EQ(added, (std::vector<bool>{false, true, false}));
    auto rows = db()->loadMessagesForAccount(kMe);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->front().bodies.find("other text"), std::string::npos);
    // The same id from another sender, or within a group from another member, is another
    // message.
    auto otherSender = text("someone", kMe, "x", 5);
    otherSender->setMessageId(m->messageId());
    EXPECT_EQ(db()->saveNewMessages({otherSender}, kMe), std::vector<bool>{true});
}

// The store of these tests is opened on a disk that can fill up.
class FullStore : public StoreTest {
  public:
    FullDiskVfs disk;
};

TEST_F(FullStore, AFailedWriteChangesNothingAndIsAnnouncedUntilAChangeIsWrittenAgain) {
    ASSERT_TRUE(db()->saveMessage(text("you", kMe, "x", 1), kMe));
    std::vector<std::string> events;
    auto& center = platform::foundation::NotificationCenter::defaultCenter();
    auto failed = center.addObserver(TLDBManager::kWriteFailedNotification, nullptr,
                                     [&](const platform::foundation::Notification& n) {
                                         events.push_back(n.userInfo.value("operation", ""));
                                     });
    auto recovered = center.addObserver(TLDBManager::kWriteRecoveredNotification, nullptr,
                                        [&](const platform::foundation::Notification&) {
                                            events.push_back("recovered");
                                        });
    disk.full = true;
    // None of a batch is written, and the caller can tell that from a batch of redeliveries.
    auto again = text("you", kMe, "x", 1);
    EXPECT_EQ(db()->saveNewMessages({again, text("you", kMe, "y", 2)}, kMe), std::nullopt);
    EXPECT_FALSE(db()->saveMessage(text("you", kMe, "z", 3), kMe));
    disk.full = false;
    // A transaction that changes no row proves nothing about the disk.
    EXPECT_FALSE(db()->markSentMessageDeliveryState("none", 2, kMe));
    EXPECT_EQ(events, (std::vector<std::string>{"saveNewMessages", "saveMessage"}));
    EXPECT_EQ(db()->loadMessagesForAccount(kMe)->size(), 1u);
    EXPECT_EQ(db()->saveNewMessages({again, text("you", kMe, "y", 2)}, kMe),
              (std::vector<bool>{false, true}));
    // The first change written ends the failure, once.
    EXPECT_TRUE(db()->saveMessage(text("you", kMe, "z", 3), kMe));
    center.removeObserver(failed);
    center.removeObserver(recovered);
    EXPECT_EQ(events, (std::vector<std::string>{"saveNewMessages", "saveMessage", "recovered"}));
}

// The answer to saving received messages releases the server's copies: by then the rows are on
// the disk, not only handed to the system.
TEST_F(FullStore, ReceivedMessagesAreOnTheDiskWhenTheirSaveAnswers) {
    ASSERT_TRUE(db()->isOpen());
    const int before = disk.syncs.load();
    ASSERT_EQ(db()->saveNewMessages({text("you", kMe, "x", 1), text("you", kMe, "y", 2)}, kMe),
              (std::vector<bool>{true, true}));
    EXPECT_GT(disk.syncs.load(), before);
}

// The unread counts kept in memory are the store's own counts after every step: changes that a
// failed commit, a rolled back savepoint or removal slices the disk refused took back are not
// counted, a row two removals under way both hide is hidden once, and a store opened again
// counts what it holds.
TEST_F(FullStore, UnreadCountsInMemoryAreTheStoresThroughFailuresRemovalsAndReopening) {
    const std::vector<std::string> chatters{"a", "b", "c"};
    auto expectCounts = [&](const std::shared_ptr<TLDBManager>& store, uint64_t total,
                            const std::vector<uint64_t>& each, const std::string& step) {
        EXPECT_EQ(store->unreadTotalNow(kMe), total) << step;
        EXPECT_EQ(store->totalUnreadMessagesCountForAccount(kMe), total) << step;
        for (size_t i = 0; i < chatters.size(); ++i) {
            EXPECT_EQ(store->unreadCountNow(chatters[i], kMe), each[i])
                << step << " " << chatters[i];
            EXPECT_EQ(store->unreadMessagesCountForConversation(chatters[i], kMe), each[i])
                << step << " " << chatters[i];
        }
    };
    std::vector<std::shared_ptr<TLMessage>> rows;
    for (int64_t ts = 1; ts <= 200; ++ts) rows.push_back(text("a", kMe, "x", ts));
    rows.push_back(text("b", kMe, "x", 201));
    rows.push_back(text("a", "b", "x", 202));  // neither side is the account: a's and b's
    rows.push_back(text("c", kMe, "x", 203));
    rows.push_back(text(kMe, "a", "x", 204, true));
    ASSERT_EQ(db()->saveMessages(rows, kMe), 204);
    expectCounts(db(), 203, {201, 2, 1}, "saved");

    disk.full = true;
    EXPECT_FALSE(db()->saveMessage(text("c", kMe, "x", 205), kMe));
    disk.full = false;
    expectCounts(db(), 203, {201, 2, 1}, "a commit the disk refused");

    // An inner savepoint rolled back, then a whole transaction.
    EXPECT_TRUE(db()->transact("test", false, [&] {
        EXPECT_TRUE(db()->saveMessage(text("c", kMe, "x", 206), kMe));
        EXPECT_FALSE(db()->transact("inner", false, [&]() -> bool {
            db()->saveMessage(text("c", kMe, "x", 207), kMe);
            throw std::runtime_error("inner step fails");
        }));
        return true;
    }));
    EXPECT_FALSE(db()->transact("test", false, [&]() -> bool {
        db()->saveMessage(text("c", kMe, "x", 208), kMe);
        throw std::runtime_error("step fails");
    }));
    expectCounts(db(), 204, {201, 2, 2}, "rolled back");

    // Both removals held after their first slice, the disk then full for the rest of them.
    std::mutex m;
    std::condition_variable cv;
    int held = 0;
    bool go = false;
    TLDBManager::setClearSliceObserverForTesting([&] {
        std::unique_lock lock(m);
        ++held;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
    });
    auto removeA =
        std::async(std::launch::async, [&] { return db()->removeAllMessagesOfChatter("a", kMe); });
    auto removeB =
        std::async(std::launch::async, [&] { return db()->removeAllMessagesOfChatter("b", kMe); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held == 2; });
    }
    EXPECT_TRUE(db()->saveMessage(text("a", kMe, "after", 209), kMe));
    expectCounts(db(), 3, {1, 0, 2}, "removals under way");
    disk.full = true;
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    removeA.wait();
    removeB.wait();
    TLDBManager::setClearSliceObserverForTesting(nullptr);
    disk.full = false;
    expectCounts(db(), 3, {1, 0, 2}, "removals the disk refused");
    EXPECT_TRUE(db()->saveMessage(text("a", kMe, "after", 210), kMe));
    expectCounts(db(), 4, {2, 0, 2}, "a row of a hidden chatter after the refusal");

    // Opened again, the removals are finished and the counts read from what is stored.
    TLDBManager::resetSharedInstance();
    ASSERT_TRUE(db()->isOpen());
    db()->waitForResumedClears();
    expectCounts(db(), 4, {2, 0, 2}, "opened again");
}

TEST_F(Store, FailedCommitAnswersNo) {
    auto store = db();
    ASSERT_TRUE(store->saveMessage(text("you", kMe, "x", 1), kMe));
    // Another connection holds the write lock, so the commit cannot happen.
    SQLite::Database other(store->filePath().string(), SQLite::OPEN_READWRITE);
    other.exec("BEGIN IMMEDIATE");
    store->run([&] { store->database().setBusyTimeout(0); });
    EXPECT_FALSE(store->saveMessage(text("you", kMe, "y", 2), kMe));
    other.exec("ROLLBACK");
    EXPECT_TRUE(store->saveMessage(text("you", kMe, "y", 2), kMe));
    EXPECT_EQ(store->loadMessagesOfChatter("you", kMe)->size(), 2u);
}

// After some failures (a full disk, an I/O error) SQLite rolls the transaction under way back by
// itself. An operation called inside it afterwards fails too: a savepoint would begin a
// transaction of its own and commit it, though the caller answers a failure; nothing of either is
// stored or counted.
TEST_F(Store, NothingIsWrittenInATransactionSQLiteRolledBack) {
    EXPECT_FALSE(db()->transact("outer", false, [&] {
        EXPECT_TRUE(db()->saveMessage(text("you", kMe, "x", 1), kMe));
        db()->database().exec("ROLLBACK");  // as SQLite does after such a failure
        EXPECT_FALSE(db()->saveMessage(text("you", kMe, "y", 2), kMe));
        return true;
    }));
    EXPECT_TRUE(db()->loadMessagesForAccount(kMe)->empty());
    EXPECT_EQ(db()->unreadTotalNow(kMe), 0u);
    EXPECT_EQ(db()->totalUnreadMessagesCountForAccount(kMe), 0u);
    // The next operation writes as usual.
    EXPECT_TRUE(db()->saveMessage(text("you", kMe, "z", 3), kMe));
    EXPECT_EQ(db()->unreadTotalNow(kMe), 1u);
}

TEST_F(Store, ClearDBContextKeepsSavedRows) {
    db()->saveMessage(text("you", kMe, "x", 1), kMe);
    db()->clearDBContext();
    EXPECT_EQ(db()->loadMessagesOfChatter("you", kMe)->size(), 1u);
}

TEST_F(Store, LoginInformationIsEncipheredWithTheInstallationKey) {
    EXPECT_FALSE(db()->loadLoginInfo());
    EXPECT_FALSE(db()->clearLoginInfo());
    const json login{{"username", "me"}, {"password", "secret-pw"}, {"token", "t"}};
    ASSERT_TRUE(db()->saveConfigInfo(json{{"AutoLogin", true}}));
    EXPECT_FALSE(db()->loadLoginInfo());
    ASSERT_TRUE(db()->saveLoginInfo(login));
    EXPECT_EQ(db()->loadLoginInfo(), login);
    EXPECT_EQ(db()->loadConfigInfo(), (json{{"AutoLogin", true}}));
    EXPECT_FALSE(db()->saveLoginInfo(std::nullopt));

    // Not readable with the package's built-in key, and the key file is the owner's alone.
    std::string stored;
    db()->run([&] {
        stored = db()->database().execAndGet("SELECT loginInfo FROM TLInfoCenter").getString();
    });
    EXPECT_EQ(stored.find("secret-pw"), std::string::npos);
    auto withPackageKey = TLAES256Base64Decrypt(stored);
    EXPECT_TRUE(!withPackageKey || withPackageKey->find("secret-pw") == std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(TLInfoCenterKey::keyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    db()->run([&] { db()->database().exec("UPDATE TLInfoCenter SET loginInfo = 'not base64!'"); });
    EXPECT_FALSE(db()->loadLoginInfo());
    EXPECT_TRUE(db()->clearLoginInfo());
    EXPECT_FALSE(db()->loadConfigInfo());
}

TEST_F(Store, OutboxAndReceipts) {
    auto chat = std::make_shared<XMPPChatdata>();
    int64_t ts = 5;
    for (const char* id : {"a", "b", "c"}) {
        chat->setChatId(id);
        chat->setTimestamp(ts);
        ts = ts == 5 ? 3 : 9;
        chat->setIsAnonymous(true);
        ASSERT_TRUE(db()->saveXMPPChatdata(chat, "me@host"));
    }
    auto all = db()->loadXMPPChatdatasForAccount("me@host");
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0]->chatId(), "b");
    EXPECT_FALSE((*all)[0]->isAnonymous());
    EXPECT_EQ(db()->removeXMPPChatdatas({"a", "zz", "c"}, "me@host"), 2u);
    EXPECT_TRUE(db()->loadXMPPChatdatas({"zz"}, "me@host").empty());
    EXPECT_FALSE(db()->loadXMPPChatdatasForAccount(""));

    // Replay: only the replies that were sent go; one stored meanwhile stays.
    auto r1 = TLReceiptResp::createFromMessage(text("you", kMe, "x", 1));
    auto r2 = TLReceiptResp::createFromMessage(text("you", kMe, "x", 2));
    db()->saveReceiptResps({r1, r2}, kMe);
    auto toSend = *db()->loadReceiptRespsForAccount(kMe);
    auto r3 = TLReceiptResp::createFromMessage(text("you", kMe, "x", 3));
    db()->saveReceiptResp(r3, kMe);
    EXPECT_EQ(db()->removeSentReceiptResps(toSend, kMe), 2u);
    auto left = *db()->loadReceiptRespsForAccount(kMe);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->chatId(), "m3");
    EXPECT_FALSE(db()->loadReceiptReqs(std::vector<std::string>{"m3"}, ""));
    EXPECT_TRUE(db()->loadReceiptResps(std::vector<std::string>{"m3"}, "").empty());
}

TEST_F(Store, BuddiesAndGroups) {
    auto b = TLBuddy::buddyWithUsername("you");
    b->setFollowState(3);
    db()->saveWhiteBuddy(b, kMe);
    db()->saveBlackBuddyUsername("you", kMe);  // moves it to the block list
    EXPECT_TRUE(db()->loadBuddysForAccount(kMe).empty());
    ASSERT_EQ(db()->loadBlacklistFromDBForAccount(kMe).size(), 1u);
    EXPECT_EQ(db()->loadBlacklistFromDBForAccount(kMe)[0]->followState(), 0);
    EXPECT_EQ(db()->removeAllBuddysForAccount(kMe), 1);

    // Replacing the lists: the old buddy list goes, a name in both lists ends blocked, and
    // without a block list the stored one stays.
    db()->saveWhiteBuddy(TLBuddy::buddyWithUsername("old"), kMe);
    auto names = [](const std::vector<std::shared_ptr<TLBuddy>>& list) {
        std::vector<std::string> out;
        for (const auto& x : list) out.push_back(x->username());
        std::sort(out.begin(), out.end());
        return out;
    };
    auto x = TLBuddy::buddyWithUsername("x");
    auto y = TLBuddy::buddyWithUsername("y");
    EXPECT_EQ(db()->replaceBuddysForAccount({x, y}, std::vector<std::string>{"y", "z"}, kMe), 4);
    EXPECT_EQ(names(db()->loadBuddysForAccount(kMe)), std::vector<std::string>{"x"});
    EXPECT_EQ(names(db()->loadBlacklistFromDBForAccount(kMe)),
              (std::vector<std::string>{"y", "z"}));
    db()->replaceBuddysForAccount({y}, std::nullopt, kMe);
    EXPECT_EQ(names(db()->loadBuddysForAccount(kMe)), std::vector<std::string>{"y"});
    EXPECT_EQ(names(db()->loadBlacklistFromDBForAccount(kMe)), std::vector<std::string>{"z"});
    EXPECT_EQ(db()->removeAllBuddysForAccount(kMe), 2);

    auto g = TLGroup::initWithGroupId("g1");
    g->internal()->setOwner("me");
    auto style = std::make_shared<TLGroupStyleSetting>();
    style->setGroupStyle(4);
    g->internal()->setGroupSetting(style);
    auto map = std::make_shared<TLGroupOccupantMap>();
    map->addOccupantToMap(TLGroupOccupant::occupantWithUsername("you", "Nick"));
    g->internal()->setOccupantMap(map);
    ASSERT_TRUE(db()->saveGroup(g, kMe));
    auto back = db()->loadGroup("g1", kMe);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->owner(), "me");
    EXPECT_EQ(back->groupSetting()->groupMaxUsersCount(), 200);
    EXPECT_EQ(*back->occupantWithUsername("you")->nickname, "Nick");
    auto plain = TLGroup::initWithGroupId("g2");
    ASSERT_TRUE(db()->saveGroup(plain, kMe));
    auto plainBack = db()->loadGroup("g2", kMe);
    EXPECT_FALSE(plainBack->owner());
    EXPECT_EQ(plainBack->groupSetting()->groupStyle(), 0);
    EXPECT_EQ(db()->removeAllGroupsForAccount(kMe), 2);
    EXPECT_FALSE(db()->loadIgnoredGroupIdsForAccount(kMe));
    db()->saveIgnoredGroupIds(json::array({"g1"}), kMe);
    db()->saveIgnoredGroupIds(json::array({"g2", "g3"}), kMe);
    EXPECT_EQ(db()->loadIgnoredGroupIdsForAccount(kMe), json::array({"g2", "g3"}));
}

}  // namespace
