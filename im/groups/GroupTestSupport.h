#pragma once
// Shared by the group tests: a session manager of its own whose stream never connects (what a
// room sends comes back as "failed to send", exactly as built), the workers wired to it, the
// service's answers handed to a worker's room on its queue, and blocking operations run on a
// thread of their own on the virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "im/Utility/IMCommon/XMPPManager/XMPPManager.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoom.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomTestSupport.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupContext.h"
#include "im/groups/TLGroupInternal.h"
#include "platform/dispatch/Clock.h"
#include "platform/xmpp/Stanza.h"

namespace grouptesting {

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;
using namespace std::chrono_literals;

inline constexpr const char* kAppkey = "pelor#ducat";
inline constexpr const char* kGroupId = "1700000000000";
inline constexpr const char* kRoom = "pelor#ducat_1700000000000@conference.localhost";
inline constexpr const char* kMe = "pelor#ducat_alice@localhost/phone";

inline std::string address(const std::string& user) {
    return std::string(kAppkey) + "_" + user + "@localhost";
}

// What a refused rejoin of the account's group says of it: nothing (a fault that may pass), that
// the account is no member (1022), or that the group is gone.
enum class RejoinEnds { No, NotAMember, Gone };
inline RejoinEnds rejoinEnds(const TLErrorPtr& error) {
    if (!TLGroupInternal::isPermanentJoinError(error)) return RejoinEnds::No;
    return error->errorCode() == 1022 ? RejoinEnds::NotAMember : RejoinEnds::Gone;
}

// Remembers every leave the worker reports, and names the time its joins ask the history from.
class LeaveRecorder : public TLGroupDelegate {
  public:
    void groupDidLeaveWithReason(const std::shared_ptr<TLGroup>&, int32_t reason) override {
        std::lock_guard l(m);
        reasons.push_back(reason);
    }
    std::optional<int64_t> groupJoinHistorySinceOnServer(const std::shared_ptr<TLGroup>&) override {
        std::lock_guard l(m);
        return since;
    }
    bool groupJoinAsksForWhatTheRoomKeeps(const std::shared_ptr<TLGroup>&) override {
        std::lock_guard l(m);
        return all;
    }
    // The time named on the server's clock, or else whether all the room keeps is asked for.
    void setSince(std::optional<int64_t> t, bool allKept = false) {
        std::lock_guard l(m);
        since = t;
        all = allKept;
    }
    size_t size() {
        std::lock_guard l(m);
        return reasons.size();
    }
    std::vector<int32_t> take() {
        std::lock_guard l(m);
        auto out = std::move(reasons);
        reasons.clear();
        return out;
    }
    std::mutex m;
    std::vector<int32_t> reasons;
    std::optional<int64_t> since;
    bool all = false;
};

class GroupTest : public ::testing::Test {
  public:
    void SetUp() override {
        auto config = std::make_shared<TLSDKConfigInfo>();
        config->setAppkey(kAppkey);
        config->setChatDomain("localhost");
        config->setGroupDomain("conference.localhost");
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(config);
        auto& info = TLSDKInfoCenter::sharedInstance().loginInfo();
        info.set(kTLLoginInfoUsername, "alice");
        info.set(kTLLoginInfoJid, kMe);
        manager = XMPPManager::createIsolated(config);
        manager->setupStreamWithIPAddress("127.0.0.1");
        manager->xmppStream()->setMyJid(*Jid::parse(kMe));
        manager->xmppStream()->addDelegate(sent, queue);
        TLGroupContext::setXMPPManager(manager.get());
        group = TLGroup::initWithGroupId(kGroupId);
        worker = group->internal();
        worker->setDelegate(leaves);
    }
    void TearDown() override {
        clock->settle();
        group.reset();
        worker.reset();
        clock->settle();
        TLGroupContext::setXMPPManager(nullptr);
        manager.reset();
        TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(nullptr);
    }

    // Runs a blocking operation on a thread of its own.
    template <class F>
    auto start(F f) {
        return std::async(std::launch::async, std::move(f));
    }
    // Waits, with no bound, until the stream was asked to send `n` stanzas in all; answers true.
    bool sentAtLeast(size_t n) {
        while (sent->count() < n) {
            clock->settle();
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    ElementPtr lastSent() { return sent->last(); }
    std::vector<std::string> sentNames() {
        std::vector<std::string> out;
        for (const auto& e : sent->all()) out.push_back(describe(*e));
        return out;
    }
    // "iq:<child ns tail>:<first item attribute>", "presence:<type>", "message:<x child>".
    static std::string describe(const Element& e) {
        if (platform::xmpp::stanza::isPresence(e)) {
            return "presence:" + e.attributeOr("type", "available");
        }
        if (platform::xmpp::stanza::isMessage(e)) {
            auto x = e.child("x", mucns::kUser);
            auto first = x && !x->children().empty() ? x->children().front()->localName() : "?";
            return "message:" + first;
        }
        auto query = e.children().empty() ? nullptr : e.children().front();
        std::string what = query ? query->xmlns() : "";
        what = what.substr(what.find_last_of("#/") + 1);
        if (query) {
            if (auto item = query->child("item")) what += ":" + item->attributeOr("affiliation");
        }
        return "iq:" + what;
    }

    // Hands the room a stanza from the service, as the stream would.
    void receive(const std::string& xml) {
        auto e = Element::parse(xml);
        ASSERT_TRUE(e) << xml;
        auto room = worker->xmppRoom();
        ASSERT_TRUE(room);
        auto& stream = *manager->xmppStream();
        room->moduleQueue().sync([&] {
            if (platform::xmpp::stanza::isPresence(*e)) {
                room->didReceivePresence(stream, e);
            } else if (platform::xmpp::stanza::isMessage(*e)) {
                room->didReceiveMessage(stream, e);
            } else {
                room->didReceiveIq(stream, e);
            }
        });
        clock->settle();
    }
    // The service's answer to the last request: a result with `inner`, or an error with `code`.
    void answer(const std::string& inner = {}, int code = 0) {
        auto req = lastSent();
        ASSERT_TRUE(req);
        std::string id = req->attributeOr("id");
        if (code == 0) {
            receive("<iq type='result' from='" + std::string(kRoom) + "' id='" + id + "'>" + inner +
                    "</iq>");
        } else {
            receive("<iq type='error' from='" + std::string(kRoom) + "' id='" + id +
                    "'><error type='cancel' code='" + std::to_string(code) +
                    "'><undefined-condition xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                    "</error></iq>");
        }
    }
    // My own presence in the room.
    void selfPresence(const std::string& affiliation, const std::string& type = {},
                      const std::string& statuses = "<status code='110'/>") {
        receive("<presence from='" + std::string(kRoom) + "/alice'" +
                (type.empty() ? "" : " type='" + type + "'") +
                "><x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='" + affiliation +
                "' role='participant'/>" + statuses + "</x></presence>");
    }
    // The service's refusal of my join, echoing it; no code: no error element at all.
    void joinRefused(int code) {
        std::string error = code == 0 ? std::string()
                                      : "<error type='cancel' code='" + std::to_string(code) +
                                            "'><undefined-condition "
                                            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>";
        receive("<presence from='" + std::string(kRoom) +
                "/alice' type='error'><join xmlns='http://jabber.org/protocol/muc'/>" + error +
                "</presence>");
    }
    // A list answer for the member collection.
    static std::string items(const std::string& affiliation, const std::vector<std::string>& users) {
        std::string out = "<query xmlns='http://jabber.org/protocol/muc#admin'>";
        for (const auto& u : users) {
            out += "<item affiliation='" + affiliation + "' jid='" + address(u) + "'/>";
        }
        return out + "</query>";
    }
    // Answers the four lists of a member collection in turn.
    void answerMembers(const std::string& owner, const std::vector<std::string>& admins,
                       const std::vector<std::string>& members,
                       const std::vector<std::string>& outcasts) {
        size_t n = sent->count();
        answer(items("owner", owner.empty() ? std::vector<std::string>{} : std::vector{owner}));
        ASSERT_TRUE(sentAtLeast(n + 1));
        answer(items("admin", admins));
        ASSERT_TRUE(sentAtLeast(n + 2));
        answer(items("member", members));
        ASSERT_TRUE(sentAtLeast(n + 3));
        answer(items("outcast", outcasts));
    }

    platform::dispatch::ScopedVirtualClock clock;
    platform::dispatch::Queue queue = platform::dispatch::Queue::serial("test.group.sent");
    std::shared_ptr<roomtesting::SentStanzas> sent = std::make_shared<roomtesting::SentStanzas>();
    std::shared_ptr<LeaveRecorder> leaves = std::make_shared<LeaveRecorder>();
    std::unique_ptr<XMPPManager> manager;
    std::shared_ptr<TLGroup> group;
    std::shared_ptr<TLGroupInternal> worker;
};

}  // namespace grouptesting
