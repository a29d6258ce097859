#include "im/store/TLMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <tuple>

#include "im/store/TLChatText.h"
#include "im/store/TLFileMessageBody.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLMessage+TLCategory.h"
#include "im/store/TLMessageId.h"
#include "im/store/TLTextMessageBody.h"
#include "im/store/TLVideoMessageBody.h"
#include "im/store/TLVoiceMessageBody.h"
#include "platform/dispatch/Clock.h"

namespace {

using namespace std::chrono;
using platform::dispatch::ScopedVirtualClock;
using platform::dispatch::WallTime;

std::shared_ptr<TLTextMessageBody> textBody(const std::string& text) {
    return TLTextMessageBody::initWithChatObject(TLChatText::initWithText(text));
}

int64_t msOf(WallTime t) {
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

std::string hex(int64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

class LoginUser : public ::testing::Test {
  protected:
    void TearDown() override { TLMessage::setLoginUserNameProvider(nullptr); }
};

// Far in the future so no earlier record of this process can be ahead of the clock.
TEST(TLMessageId, FollowsTheClockAndNeverRepeatsWithinAMillisecond) {
    const WallTime start = sys_days(year(2200) / 1 / 1) + microseconds(1'234'600);
    ScopedVirtualClock clock(start);
    const int64_t base = msOf(start) + 1;  // 0.6 ms rounds up

    struct Step {
        milliseconds advance;
        int count;
        int64_t firstExpected;
    };
    const Step steps[] = {
        {milliseconds(0), 1, base},            // plain: the current millisecond, rounded
        {milliseconds(0), 50, base + 1},       // many in one millisecond: consecutive values
        {milliseconds(1000), 3, base + 1000},  // the clock moved past them: back on the clock
        {milliseconds(1), 1, base + 1003},     // the clock is behind the last value handed out
    };
    std::set<std::string> seen;
    int64_t last = INT64_MIN;
    for (const auto& step : steps) {
        clock->advance(step.advance);
        for (int i = 0; i < step.count; ++i) {
            auto m = TLMessage::create();
            SCOPED_TRACE(m->messageId());
            EXPECT_EQ(m->timestamp(), step.firstExpected + i);
            EXPECT_EQ(m->messageId().substr(0, m->messageId().rfind('-')), hex(m->timestamp()));
            EXPECT_TRUE(TLIsUnguessableMessageId(m->messageId()));
            EXPECT_GT(m->timestamp(), last);
            EXPECT_TRUE(seen.insert(m->messageId()).second);
            last = m->timestamp();
        }
    }
    // Both initialisers take part in the same sequence.
    auto r = TLMessage::initWithReceiver("bob", {});
    EXPECT_EQ(r->timestamp(), last + 1);
    // Records read back from the store keep their own id and time and take none from the clock
    // (a long list read would put new records' times seconds ahead).
    TLMessageRow row;
    row.from = "ann";
    row.to = "bob";
    row.messageId = "stored";
    row.timestamp = 7;
    row.bodies = "[]";
    for (int i = 0; i < 100; ++i) {
        auto stored = TLMessageCategory::createMessageFromObject(row);
        ASSERT_TRUE(stored);
        EXPECT_EQ(
            std::make_tuple(stored->from(), stored->to(), stored->messageId(), stored->timestamp()),
            std::make_tuple(row.from, row.to, row.messageId, row.timestamp));
    }
    EXPECT_EQ(TLMessage::create()->timestamp(), last + 2);
}

// The time an id begins with tells nothing of the rest: ids made for one millisecond differ, and
// an id without that random part (the old form, or one made up) is told apart.
TEST(TLMessageId, TheTimeOfAnIdDoesNotTellTheRest) {
    std::set<std::string> rests;
    for (int i = 0; i < 64; ++i) {
        const auto id = TLMakeMessageId(0x19a2b3c4d5e);
        ASSERT_EQ(id.substr(0, 12), "19a2b3c4d5e-");
        ASSERT_TRUE(TLIsUnguessableMessageId(id)) << id;
        rests.insert(id.substr(12));
    }
    EXPECT_EQ(rests.size(), 64u);
    for (const char* id : {"", "19a2b3c4d5e", "-0123456789abcdef", "19a-0123456789ABCDEF",
                           "19a-0123456789abcde", "19a-0123456789abcdef0", "19a_0123456789abcdef",
                           "post-0123456789abcdef", "19a-0123456789abcdeg"}) {
        EXPECT_FALSE(TLIsUnguessableMessageId(id)) << id;
    }
}

TEST(TLMessageId, IdsStayUniqueAcrossThreads) {
    std::vector<std::vector<std::string>> ids(4);
    std::vector<std::thread> threads;
    for (auto& list : ids)
        threads.emplace_back([&list] {
            for (int i = 0; i < 500; ++i) list.push_back(TLMessage::create()->messageId());
        });
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (auto& list : ids) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), 2000u);
}

TEST_F(LoginUser, InitWithReceiverTakesTheLoggedInUserAndLinksBodies) {
    auto nobody = TLMessage::initWithReceiver("bob", {});
    EXPECT_EQ(nobody->from(), "");
    EXPECT_EQ(nobody->to(), "bob");
    EXPECT_TRUE(nobody->messageBodies().empty());
    EXPECT_EQ(nobody->deliveryState(), TLMessageDeliveryStatePending);

    TLMessage::setLoginUserNameProvider([] { return std::string("alice"); });
    auto a = textBody("one"), b = textBody("two");
    auto m = TLMessage::initWithReceiver("bob", {a, b});
    EXPECT_EQ(m->from(), "alice");
    ASSERT_EQ(m->messageBodies().size(), 2u);
    EXPECT_EQ(m->messageBodies()[0], a);
    EXPECT_EQ(m->messageBodies()[1], b);
    EXPECT_EQ(a->message(), m);
    EXPECT_EQ(b->message(), m);
}

TEST(TLMessageBodies, ListOperationsKeepBackReferencesInStep) {
    auto m = TLMessage::create();
    auto a = textBody("a"), b = textBody("b"), stranger = textBody("x");
    EXPECT_EQ(m->addMessageBody(a).size(), 1u);
    EXPECT_EQ(m->addMessageBody(nullptr).size(), 1u);
    EXPECT_EQ(a->message(), m);

    m->setMessageBodies({b});
    EXPECT_EQ(a->message(), nullptr);
    EXPECT_EQ(b->message(), m);
    ASSERT_EQ(m->messageBodies().size(), 1u);

    // A body that is not held is unlinked all the same and the list stays.
    stranger->setMessage(m);
    EXPECT_EQ(m->removeMessageBody(stranger).size(), 1u);
    EXPECT_EQ(stranger->message(), nullptr);

    EXPECT_TRUE(m->removeMessageBody(b).empty());
    EXPECT_EQ(b->message(), nullptr);

    // The record never keeps a body's message alive from the body side.
    auto c = textBody("c");
    {
        auto temp = TLMessage::create();
        temp->addMessageBody(c);
    }
    EXPECT_EQ(c->message(), nullptr);
}

TEST(TLMessageDescription, CarriesItsKeysAndLeavesOutTheRest) {
    auto m = TLMessage::create();
    m->setTo("bob");
    m->setGroupSenderName("carol");
    m->setExt({{"isHouse", "1"}});
    m->setIsRead(true);
    m->addMessageBody(textBody("hi"));
    auto j = nlohmann::ordered_json::parse(m->description());
    EXPECT_FALSE(j.contains("from"));
    EXPECT_EQ(j["to"], "bob");
    EXPECT_EQ(j["messageId"], m->messageId());
    EXPECT_EQ(j["timestamp"], m->timestamp());
    EXPECT_EQ(j["requireEncryption"], false);
    EXPECT_EQ(j["isGroup"], false);
    EXPECT_FALSE(j.contains("groupSenderName"));  // not a group message
    EXPECT_EQ(j["ext"]["isHouse"], "1");
    EXPECT_EQ(j["isAcked"], false);
    for (const char* hidden : {"isRead", "isDelivered", "deliveryState", "isAnonymous"})
        EXPECT_FALSE(j.contains(hidden)) << hidden;
    ASSERT_EQ(j["messageBodies"].size(), 1u);
    auto body = nlohmann::ordered_json::parse(j["messageBodies"][0].get<std::string>());
    EXPECT_EQ(body["type"], "txt");
    EXPECT_EQ(body["msg"], "hi");

    m->setIsGroup(true);
    EXPECT_EQ(nlohmann::ordered_json::parse(m->description())["groupSenderName"], "carol");
}

TEST_F(LoginUser, ChangeMessageStatusToFailed) {
    TLMessage::setLoginUserNameProvider([] { return std::string("alice"); });
    auto own = TLMessage::initWithReceiver("bob", {});
    EXPECT_FALSE(own->changeMessageStatusToFailed());
    own->setDeliveryState(TLMessageDeliveryStateDelivering);
    EXPECT_TRUE(own->changeMessageStatusToFailed());
    EXPECT_EQ(own->deliveryState(), TLMessageDeliveryStateFailed);

    auto received = TLMessage::create();
    received->setFrom("bob");
    received->addMessageBody(textBody("x"));
    EXPECT_FALSE(received->changeMessageStatusToFailed());

    // A received message fails its unfinished downloads instead.
    auto voice = TLVoiceMessageBody::create();
    voice->setAttachmentDownloadStatus(TLAttachmentDownloadStatusDownloading);
    received->addMessageBody(voice);
    EXPECT_TRUE(received->changeMessageStatusToFailed());
    EXPECT_EQ(voice->attachmentDownloadStatus(), TLAttachmentDownloadStatusFailed);
}

// Only downloads still at 0 fail, attachment and thumbnail apart; the sender does not matter.
TEST_F(LoginUser, ChangeBodiesDownloadStatusFailsOnlyUnfinishedDownloads) {
    TLMessage::setLoginUserNameProvider([] { return std::string("alice"); });
    constexpr auto kDownloading = TLAttachmentDownloadStatusDownloading;
    constexpr auto kSucceeded = TLAttachmentDownloadStatusSucceeded;
    constexpr auto kFailed = TLAttachmentDownloadStatusFailed;
    constexpr auto kPending = TLAttachmentDownloadStatusPending;
    auto image = TLImageMessageBody::create();
    image->setAttachmentDownloadStatus(kDownloading);
    image->setThumbnailDownloadStatus(kSucceeded);
    auto video = TLVideoMessageBody::create();
    video->setAttachmentDownloadStatus(kPending);
    video->setThumbnailDownloadStatus(kDownloading);
    auto voice = TLVoiceMessageBody::create();
    voice->setAttachmentDownloadStatus(kDownloading);
    auto file = TLFileMessageBody::create();
    file->setAttachmentDownloadStatus(kDownloading);

    auto own = TLMessage::initWithReceiver("bob", {textBody("t"), image, video, voice, file});
    own->setDeliveryState(TLMessageDeliveryStateDelivering);
    EXPECT_TRUE(own->changeBodiesDownloadStatus());
    EXPECT_EQ(own->deliveryState(), TLMessageDeliveryStateDelivering);
    EXPECT_EQ(image->attachmentDownloadStatus(), kFailed);
    EXPECT_EQ(image->thumbnailDownloadStatus(), kSucceeded);
    EXPECT_EQ(video->attachmentDownloadStatus(), kPending);
    EXPECT_EQ(video->thumbnailDownloadStatus(), kFailed);
    EXPECT_EQ(voice->attachmentDownloadStatus(), kFailed);
    EXPECT_EQ(file->attachmentDownloadStatus(), kFailed);
    // Nothing is left at 0.
    EXPECT_FALSE(own->changeBodiesDownloadStatus());
}

// Runs in the thread-sanitiser build too: appends, removals, replacements, snapshots and
// descriptions from several threads at once.
TEST(TLMessageBodies, ConcurrentChangesAndSnapshots) {
    auto m = TLMessage::create();
    constexpr int kThreads = 4, kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([m, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto body = textBody("t" + std::to_string(t));
                m->addMessageBody(body);
                auto snapshot = m->messageBodies();
                for (const auto& b : snapshot) ASSERT_NE(b, nullptr);
                if (i % 10 == 0) {
                    ASSERT_FALSE(m->description().empty());
                }
                m->removeMessageBody(body);
            }
        });
    }
    threads.emplace_back([m] {
        for (int i = 0; i < kRounds / 10; ++i) m->setMessageBodies({textBody("reset")});
    });
    for (auto& t : threads) t.join();
    // Only the last replacement may remain.
    auto left = m->messageBodies();
    ASSERT_LE(left.size(), 1u);
    for (const auto& b : left) EXPECT_EQ(b->message(), m);
}

// A stored record keeps its bodies' text until they are asked for; what it then builds is what
// the JSON parser reads in that text, and a text that is not a JSON array gives no record at all,
// whether or not it has the shape of a lone plain text body.
TEST(TLMessageStoredBodies, ReadAsTheParserReadsThem) {
    struct Case {
        std::string bodies;
        bool record;
        std::vector<std::string> texts;  // of text bodies, "@" + address of location bodies
    } cases[] = {
        {R"([{"messageBodyType":1,"text":"plain words"}])", true, {"plain words"}},
        {R"([{"messageBodyType":1,"text":"say \"hi\" \\ \u00e9\n"}])",
         true,
         {"say \"hi\" \\ \u00e9\n"}},
        {R"([{"messageBodyType":1,"text":"école 房子"}])", true, {"école 房子"}},
        {R"([{"messageBodyType":1}])", true, {""}},
        {R"([{"messageBodyType":1,"text":"a"},{"messageBodyType":4,"address":"b"}])",
         true,
         {"a", "@b"}},
        {R"( [ {"text":"late key","messageBodyType":1} ] )", true, {"late key"}},
        {"[]", true, {}},
        // Not JSON, or not an array: no record, the lone-body shape included.
        {"[{\"messageBodyType\":1,\"text\":\"\xff\"}]", false, {}},
        {"[{\"messageBodyType\":1,\"text\":\"tab\there\"}]", false, {}},
        {R"([{"messageBodyType":1,"text":"open"})", false, {}},
        {R"({"messageBodyType":1})", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bodies);
        TLMessageRow row;
        row.bodies = c.bodies;
        auto m = TLMessageCategory::createMessageFromObject(row);
        ASSERT_EQ(m != nullptr, c.record);
        if (!m) continue;
        std::vector<std::string> texts;
        for (const auto& b : m->messageBodies()) {
            EXPECT_EQ(b->message(), m);
            if (auto t = std::dynamic_pointer_cast<TLTextMessageBody>(b))
                texts.push_back(t->text());
            if (auto l = std::dynamic_pointer_cast<TLLocationMessageBody>(b))
                texts.push_back("@" + l->address());
        }
        EXPECT_EQ(texts, c.texts);
        // Written back, the bodies give the text they were read from, in its written form.
        auto again = TLMessageCategory::createMessageFromObject(
            TLMessageRow{.bodies = *TLMessageCategory::bodiesText(*m)});
        ASSERT_TRUE(again);
        EXPECT_EQ(TLMessageCategory::bodiesText(*again), TLMessageCategory::bodiesText(*m));
    }
}

// Runs in the thread-sanitiser build too: a stored record read from several threads at once
// builds its bodies once, and every reader sees the same ones, linked back to it.
TEST(TLMessageStoredBodies, BuiltOnceWhenReadFromManyThreads) {
    TLMessageRow row;
    row.bodies = R"([{"messageBodyType":1,"text":"one"},{"messageBodyType":1,"text":"two"}])";
    for (int round = 0; round < 50; ++round) {
        auto m = TLMessageCategory::createMessageFromObject(row);
        ASSERT_TRUE(m);
        constexpr int kThreads = 4;
        std::vector<TLMessageBodyList> seen(kThreads);
        std::vector<std::string> descriptions(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                if (t % 2) descriptions[t] = m->description();
                seen[t] = m->messageBodies();
            });
        for (auto& t : threads) t.join();
        ASSERT_EQ(seen[0].size(), 2u);
        for (const auto& list : seen) EXPECT_EQ(list, seen[0]);
        for (const auto& b : seen[0]) EXPECT_EQ(b->message(), m);
        EXPECT_EQ(descriptions[1], m->description());
    }
}

}  // namespace
