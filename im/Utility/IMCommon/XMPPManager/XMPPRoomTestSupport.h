/*
 * Drives a room module without a network. A request made on the room ends up in SentStanzas, an
 * answer is parsed from text and handed to the room on its module queue, and the callbacks that
 * follow are logged as short strings in RoomEvents. RoomTest wires the pieces together and holds
 * the virtual clock, so a test acts, settles, and then compares. Replies are tied to requests by
 * the id of the last stanza recorded, so the queues must be settled before a request is answered.
 * Both recorders are filled on the delegate queue and read from the test thread, which is why each
 * has a mutex.
 */
#pragma once
// Shared by the room and multi-user service tests: a stream that is never connected (what a
// module sends comes back as "failed to send", which is exactly the stanza it built), a recorder
// of room callbacks, and helpers to hand the room the server's stanzas on its queue.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <optional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "im/Utility/IMCommon/XMPPManager/XMPPRoom.h"
#include "im/core/TLSDKInfoCenter.h"
#include "platform/dispatch/Clock.h"
#include "platform/xmpp/Stanza.h"
#include "tests/support/xmpp/ScriptedXmppServer.h"

namespace roomtesting {

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;
using platform::xmpp::Stream;
using namespace std::chrono_literals;

// Bare on purpose: the tests append "/nick" to it to form an occupant's address.
inline constexpr const char* kRoom = "pelor#ducat_1700000000000@conference.localhost";
// Carries a resource, so the golden texts can show where the full address is sent and where the
// bare one is.
inline constexpr const char* kMe = "pelor#ducat_alice@localhost/phone";

// The room module `stream` runs for the room at `address` (bare), or null.
inline std::shared_ptr<XMPPRoom> roomOn(const Stream& stream, const std::string& address) {
    for (const auto& m : stream.modules()) {
        // The cast gives null for modules of another kind, which are skipped. The comparison is
        // with the bare form, so an `address` that includes a nickname finds no room.
        auto r = std::dynamic_pointer_cast<XMPPRoom>(m);
        if (r && r->roomJID().bare() == address) return r;
    }
    return nullptr;
}

// Every stanza the stream was asked to send, in order.
class SentStanzas : public platform::xmpp::StreamDelegate {
  public:
    // The three callbacks feed one list, so the order between iq, message and presence is kept as
    // well.
    void didFailToSendIq(Stream&, const ElementPtr& e, const platform::xmpp::Error&) override {
        add(e);
    }
    void didFailToSendMessage(Stream&, const ElementPtr& e, const platform::xmpp::Error&) override {
        add(e);
    }
    void didFailToSendPresence(Stream&, const ElementPtr& e,
                               const platform::xmpp::Error&) override {
        add(e);
    }
    // Answers a copy of the list, which the caller can index while more stanzas arrive. The
    // elements are not copied, so a test that wants to alter one goes through withId().
    std::vector<ElementPtr> all() {
        std::lock_guard l(m_);
        return sent_;
    }
    // Null when nothing was recorded since the last clear(); answerLast() asserts on that.
    ElementPtr last() {
        std::lock_guard l(m_);
        return sent_.empty() ? nullptr : sent_.back();
    }
    // Comparing this before and after a call is how the tests prove that a call sent nothing.
    size_t count() {
        std::lock_guard l(m_);
        return sent_.size();
    }
    void clear() {
        std::lock_guard l(m_);
        sent_.clear();
    }

  private:
    void add(const ElementPtr& e) {
        std::lock_guard l(m_);
        sent_.push_back(e);
    }
    std::mutex m_;
    std::vector<ElementPtr> sent_;
};

// Room callbacks as "name" or "name:detail" in arrival order.
class RoomEvents : public XMPPRoomDelegate {
  public:
    void xmppRoomDidCreate(XMPPRoom&) override { add("create"); }
    void xmppRoomDidSucceedToJoin(XMPPRoom&) override { add("joined"); }
    void xmppRoomDidFailToJoin(XMPPRoom&, const ElementPtr& e) override {
        // The code is read straight from the element passed in, so that is the error element
        // itself: a refusal with code 407 logs "joinFailed:407", and a missing element logs
        // "joinFailed:-".
        add("joinFailed:" + (e ? e->attributeOr("code") : std::string("-")));
    }
    void xmppRoomDidLeave(XMPPRoom&, int32_t reason) override {
        // The number is logged as it comes; the table of RoomLeaveTest shows which ending gives 1,
        // 2, 3 or 4.
        add("left:" + std::to_string(reason));
    }
    void xmppRoomDidDestroy(XMPPRoom&, const ElementPtr&) override { add("destroyed"); }
    void xmppRoomDidNotDestroy(XMPPRoom&, const ElementPtr& e) override {
        // "reply" against "none" tells a refusal by the server from a request that ended without
        // an answer, as on a timeout. The other entries with this suffix follow the same rule.
        add(std::string("notDestroyed:") + (e ? "reply" : "none"));
    }
    void xmppRoomDidAuthenticate(XMPPRoom&) override { add("authenticated"); }
    void xmppRoomOccupantDidJoin(XMPPRoom&, const Jid& j, const ElementPtr&) override {
        add("occupantJoined:" + j.resource());
    }
    void xmppRoomOccupantDidLeave(XMPPRoom&, const Jid& j, const ElementPtr&) override {
        add("occupantLeft:" + j.resource());
    }
    void xmppRoomDidReceiveMessage(XMPPRoom&, const ElementPtr& m, const Jid&) override {
        add("message:" + platform::xmpp::stanza::body(*m));
    }
    void xmppRoomDidChangeSubject(XMPPRoom&, const ElementPtr& m) override {
        add("subject:" + platform::xmpp::stanza::subject(*m));
    }
    void xmppRoomDidNotChangeSubject(XMPPRoom&, const ElementPtr&) override { add("subjectRefused"); }
    void xmppRoomDidFetchConfigurationForm(XMPPRoom&, const ElementPtr& form) override {
        set(form);
        // Logged after the form is stored, so whoever sees the event finds the new form through
        // form().
        add("form");
    }
    void xmppRoomDidConfigure(XMPPRoom&, const ElementPtr&) override { add("configured"); }
    void xmppRoomDidNotConfigure(XMPPRoom&, const ElementPtr& e) override {
        add(std::string("notConfigured:") + (e ? "reply" : "none"));
    }
    void xmppRoomDidChangeRoomName(XMPPRoom&, const ElementPtr& e) override {
        add("nameChanged:" + e->childText("result"));
    }
    void xmppRoomDidNotChangeRoomName(XMPPRoom&, const ElementPtr& e) override {
        add("nameRefused:" + (e ? e->childText("result") : std::string("-")));
    }
    void xmppRoomDidChangeDescription(XMPPRoom&, const ElementPtr&) override { add("descriptionChanged"); }
    void xmppRoomDidNotChangeDescription(XMPPRoom&, const ElementPtr&) override {
        add("descriptionRefused");
    }
    void xmppRoomDidChangePassword(XMPPRoom&, const ElementPtr&) override { add("passwordChanged"); }
    void xmppRoomDidNotChangePassword(XMPPRoom&, const ElementPtr&) override { add("passwordRefused"); }
    void xmppRoomDidKickOccupants(XMPPRoom&, const ElementPtr&) override { add("kicked"); }
    void xmppRoomDidNotKickOccupants(XMPPRoom&, const ElementPtr&) override { add("notKicked"); }
    void xmppRoomDidBlockOccupants(XMPPRoom&, const ElementPtr&) override { add("blocked"); }
    void xmppRoomDidNotBlockOccupants(XMPPRoom&, const ElementPtr&) override { add("notBlocked"); }
    void xmppRoomDidUnblockOccupants(XMPPRoom&, const ElementPtr&) override { add("unblocked"); }
    void xmppRoomDidNotUnblockOccupants(XMPPRoom&, const ElementPtr&) override { add("notUnblocked"); }
    void xmppRoomDidChangeAffiliations(XMPPRoom&, const ElementPtr&) override { add("affiliationsChanged"); }
    void xmppRoomDidNotChangeAffiliations(XMPPRoom&, const ElementPtr&) override {
        add("affiliationsRefused");
    }
    void xmppRoomDidEditPrivileges(XMPPRoom&, const ElementPtr&) override { add("privileges"); }
    void xmppRoomDidNotEditPrivileges(XMPPRoom&, const ElementPtr&) override { add("notPrivileges"); }
    void xmppRoomDidFetchOccupants(XMPPRoom&, const std::vector<Jid>& jids,
                                   const std::string& type) override {
        // Type and number of addresses, not the addresses: an owner list with one usable item logs
        // "list:owner:1".
        add("list:" + type + ":" + std::to_string(jids.size()));
    }
    void xmppRoomDidNotFetchOccupants(XMPPRoom&, const ElementPtr&, const std::string& type) override {
        add("listFailed:" + type);
    }
    void xmppRoomDidSearchRoomInfo(XMPPRoom&, const ElementPtr&) override { add("searched"); }
    void xmppRoomDidNotSearchRoomInfo(XMPPRoom&, const ElementPtr&) override { add("notSearched"); }
    void xmppRoomDidUpdateRoomInfo(XMPPRoom&, const ElementPtr&, bool members) override {
        add(std::string("info:") + (members ? "members" : "plain"));
    }
    void xmppRoomDidNotUpdateRoomInfo(XMPPRoom&, const ElementPtr& e, const std::string& step) override {
        // Names the step of the collection that failed, for example "infoFailed:admin:none" when
        // the admin list was not answered in time.
        add("infoFailed:" + step + ":" + (e ? "reply" : "none"));
    }

    std::vector<std::string> take() {
        std::lock_guard l(m_);
        auto out = std::move(events_);
        // A moved-from vector is valid but its content is unspecified; clearing it makes the next
        // phase start empty.
        events_.clear();
        return out;
    }
    // The last form received. take() leaves it in place, so it can be read after the events were
    // taken.
    ElementPtr form() {
        std::lock_guard l(m_);
        return form_;
    }
    // Waits (real clock, bounded) until an event starting with `prefix` has arrived since the last
    // take(); answers it and takes everything up to it.
    std::optional<std::string> waitFor(const std::string& prefix,
                                       std::chrono::milliseconds guard = std::chrono::seconds(10)) {
        std::unique_lock l(m_);
        std::optional<std::string> found;
        // The condition is tested before the first wait, so an event that is already logged is
        // found at once. When the guard runs out it is tested once more, and `found` stays empty
        // if nothing matched.
        cv_.wait_for(l, guard, [&] {
            for (size_t i = 0; i < events_.size(); ++i) {
                // rfind with position 0 can match at the start and nowhere else, which makes it a
                // prefix test.
                if (events_[i].rfind(prefix, 0) == 0) {
                    found = events_[i];
                    // Removes the match and what came before it: with "create", "joined", "form"
                    // logged, waiting for "joined" leaves "form" for the next call.
                    events_.erase(events_.begin(), events_.begin() + static_cast<long>(i) + 1);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

  private:
    void add(const std::string& e) {
        {
            std::lock_guard l(m_);
            events_.push_back(e);
        }
        // Notified after the inner scope has released the mutex, so a woken waiter does not run
        // straight into a held lock.
        cv_.notify_all();
    }
    std::condition_variable cv_;
    void set(const ElementPtr& f) {
        std::lock_guard l(m_);
        form_ = f;
    }
    // Guards both the event list and the stored form.
    std::mutex m_;
    std::vector<std::string> events_;
    ElementPtr form_;
};

// A room on a stream that never connects, on the virtual clock.
class RoomTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The login information is shared by the whole process, so TearDown empties it again for
        // the next test.
        TLSDKInfoCenter::sharedInstance().loginInfo().set(kTLLoginInfoUsername, "alice");
        // No login takes place on this stream, so its own address is set by hand; the subject
        // message takes its `from` from it.
        stream->setMyJid(*Jid::parse(kMe));
        stream->addDelegate(sent, queue);
        room = XMPPRoom::create(std::make_shared<platform::xmpp::MemoryRoomStorage>(),
                                *Jid::parse(kRoom), platform::dispatch::Queue::serial("test.room"));
        ASSERT_TRUE(room->activate(stream));
        // Both recorders are served on the same serial queue, so settling covers what was sent and
        // what was reported.
        room->addDelegate(events, queue);
    }
    void TearDown() override {
        room->deactivate();
        // Lets work queued by the deactivation finish while the recorders still exist.
        clock->settle();
        TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
    }

    void settle() { clock->settle(); }
    // Hands the room a stanza from the server, as the stream would, and lets it settle.
    void receive(const std::string& xml) {
        auto e = Element::parse(xml);
        ASSERT_TRUE(e) << xml;
        // The room's handlers run on its module queue. sync blocks until the handler returns,
        // which keeps the references captured by the lambda valid.
        room->moduleQueue().sync([&] {
            if (platform::xmpp::stanza::isPresence(*e)) room->didReceivePresence(*stream, e);
            else if (platform::xmpp::stanza::isMessage(*e)) room->didReceiveMessage(*stream, e);
            else room->didReceiveIq(*stream, e);
        });
        settle();
    }
    // The server's answer to the last request sent: a result with `inner`, or an error.
    void answerLast(const std::string& inner = {}, const std::string& errorCondition = {}) {
        auto req = sent->last();
        ASSERT_TRUE(req);
        // The reply repeats the request's id, by which the room finds what is being answered.
        std::string id = req->attributeOr("id");
        if (errorCondition.empty()) {
            receive("<iq type='result' from='" + std::string(kRoom) + "' id='" + id + "'>" + inner + "</iq>");
        } else {
            // Type and code are the same for every condition; just the name of the condition
            // element varies.
            receive("<iq type='error' from='" + std::string(kRoom) + "' id='" + id +
                    "'><error type='cancel' code='405'><" + errorCondition +
                    " xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
        }
    }
    // Joins the room through the server's self-presence.
    void join(const std::string& nick = "alice") {
        room->joinRoomUsingNickname(nick, nullptr, false);
        settle();
        receive(selfPresence(nick, "member", "participant"));
        // Drops the traces of joining, so the test that follows compares its own events and
        // stanzas alone.
        events->take();
        sent->clear();
    }
    // An empty `type` leaves the attribute out, which means available. `statuses` replaces the
    // default, so a caller that adds a code must repeat 110, the mark of one's own presence.
    // `extra` goes inside the x element, after the statuses.
    static std::string selfPresence(const std::string& nick, const std::string& affiliation,
                                    const std::string& role, const std::string& type = {},
                                    const std::string& statuses = "<status code='110'/>",
                                    const std::string& extra = {}) {
        return "<presence from='" + std::string(kRoom) + "/" + nick + "'" +
               (type.empty() ? "" : " type='" + type + "'") +
               "><x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='" + affiliation +
               "' role='" + role + "'/>" + statuses + extra + "</x></presence>";
    }
    // The stanza with its generated id replaced, for comparison with a golden text.
    static ElementPtr withId(const ElementPtr& e, const std::string& id = "ID") {
        // Works on a copy: the recorded stanza must keep its real id for answerLast().
        auto c = e->copy();
        // A stanza without an id stays without one, so a golden text also shows whether an id was
        // sent.
        if (c->hasAttribute("id")) c->setAttribute("id", id);
        return c;
    }

    // Declared first, so the virtual clock is in place before the queue and the stream are built
    // and outlives them on destruction.
    platform::dispatch::ScopedVirtualClock clock;
    platform::dispatch::Queue queue = platform::dispatch::Queue::serial("test.room.events");
    std::shared_ptr<Stream> stream = Stream::create();
    std::shared_ptr<SentStanzas> sent = std::make_shared<SentStanzas>();
    std::shared_ptr<RoomEvents> events = std::make_shared<RoomEvents>();
    std::shared_ptr<XMPPRoom> room;
};

}  // namespace roomtesting
