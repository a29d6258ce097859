// The worker against a standard server, over a real stream to the scripted server: stanza errors
// that carry only their defined condition (no legacy code), and configuration forms whose fields
// hold no value.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoom.h"
#include "im/groups/GroupTestSupport.h"
#include "im/groups/TLGroup.h"
#include "im/groups/TLGroupContext.h"
#include "im/groups/TLGroupInternal.h"

namespace {

using grouptesting::LeaveRecorder;
using platform::xmpp::ElementPtr;
using xmppmanager_testing::ScriptedConnection;
using xmppmanager_testing::XMPPManagerTest;
using namespace std::chrono_literals;

constexpr const char* kGroupId = "1700000000000";
// Made up of the appkey, the group id and the group domain that SetUp configures. Change one of
// them and this address must follow, or nextToRoom finds no stanza.
constexpr const char* kRoom = "pelor#ducat_1700000000000@conference.localhost";
constexpr const char* kStanzas = "urn:ietf:params:xml:ns:xmpp-stanzas";

// Logs alice in over a scripted connection and gives the tests her worker for one group. The
// worker finds the manager, the configuration and the account through process-wide objects, so
// SetUp fills these before the group is made and TearDown empties them again.
class StandardServer : public XMPPManagerTest {
  public:
    void SetUp() override {
        XMPPManagerTest::SetUp();
        start({{"TALVANE_GROUP_DOMAIN", "conference.localhost"}});
        config->setAppkey("pelor#ducat");
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(config);
        TLGroupContext::setXMPPManager(manager.get());
        connection = login();
        TLSDKInfoCenter::sharedInstance().loginInfo().set(kTLLoginInfoUsername, "alice");
        group = TLGroup::initWithGroupId(kGroupId);
        worker = group->internal();
        worker->setDelegate(leaves);
        ASSERT_TRUE(worker->xmppRoom());
    }
    void TearDown() override {
        // The first settle lets pending work finish while the group exists. The second lets the
        // work caused by releasing group and worker finish while the manager is still there, and
        // after that the shared objects are cleared.
        settle();
        group.reset();
        worker.reset();
        settle();
        XMPPManagerTest::TearDown();
        TLGroupContext::setXMPPManager(nullptr);
        TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(nullptr);
        TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
    }

    // The next stanza the client sent to the room.
    ElementPtr nextToRoom(std::string_view kind) {
        // Passes over stanzas of this kind meant for other addresses, twenty at the most. Null
        // means that reading gave nothing or that none of the twenty was for the room.
        for (int i = 0; i < 20; ++i) {
            auto e = connection->readElementNamed(kind);
            if (!e) return nullptr;
            // Compares the beginning only, because a join goes to the room address followed by a
            // nickname, while an iq goes to the bare room address.
            if (e->attributeOr("to").rfind(kRoom, 0) == 0) return e;
        }
        return nullptr;
    }
    // An answer to `request` from the room, as a standard server writes it.
    void reply(const ElementPtr& request, const std::string& type, const std::string& inner) {
        // The id is copied from the request, since that is how an iq answer is paired with its
        // question.
        connection->send("<iq type='" + type + "' from='" + kRoom + "' to='" +
                         request->attributeOr("from", "alice@localhost/phone") + "' id='" +
                         request->attributeOr("id") + "'>" + inner + "</iq>");
    }
    // A standard server's refusal of a join: the presence sent back with an error appended.
    void refuseJoin(const ElementPtr& join, const std::string& error) {
        // Working on a copy keeps the children of the join, so the client sees its own muc element
        // next to the error and has to pick out the right one.
        auto refusal = join->copy();
        refusal->setAttribute("from", join->attributeOr("to"));
        refusal->setAttribute("to", "alice@localhost/phone");
        refusal->setAttribute("type", "error");
        refusal->addChild(platform::xmpp::Element::parse(error));
        connection->send(refusal->compactString());
    }

    std::unique_ptr<ScriptedConnection> connection;
    std::shared_ptr<LeaveRecorder> leaves = std::make_shared<LeaveRecorder>();
    std::shared_ptr<TLGroup> group;
    std::shared_ptr<TLGroupInternal> worker;
};

// A rejoin of the account's group refused: only an error that says the membership is over ends
// the group (1022 when the account is no member); the condition decides, the legacy code only
// without one.
TEST_F(StandardServer, ARejoinRefusedWithOnlyAConditionKeepsTheGroupUnlessTheMembershipIsOver) {
    using Ends = grouptesting::RejoinEnds;
    struct Case {
        const char* name;
        std::string error;
        Ends ends;
    };
    // Builds an error with a type and a defined condition but no code attribute, so nothing
    // numeric is there to fall back on.
    auto condition = [](const std::string& type, const std::string& name) {
        return "<error type='" + type + "'><" + name + " xmlns='" + kStanzas + "'/></error>";
    };
    // The error type does not decide: "cancel" stands on both sides, with service-unavailable
    // keeping the group and item-not-found ending it. Code 404 ends the group when it stands
    // alone, but not next to service-unavailable.
    const Case cases[] = {
        {"service unavailable", condition("cancel", "service-unavailable"), Ends::No},
        {"remote server time-out", condition("wait", "remote-server-timeout"), Ends::No},
        {"resource constraint", condition("wait", "resource-constraint"), Ends::No},
        {"internal server error", condition("wait", "internal-server-error"), Ends::No},
        {"a nickname taken", condition("cancel", "conflict"), Ends::No},
        {"a remote server not found", condition("cancel", "remote-server-not-found"), Ends::No},
        {"neither condition nor code",
         "<error type='cancel'><text xmlns='" + std::string(kStanzas) + "'>busy</text></error>",
         Ends::No},
        {"the condition over the legacy code",
         "<error type='wait' code='404'><service-unavailable xmlns='" + std::string(kStanzas) +
             "'/></error>",
         Ends::No},
        {"no such room", condition("cancel", "item-not-found"), Ends::Gone},
        {"room gone", condition("cancel", "gone"), Ends::Gone},
        {"banned", condition("auth", "forbidden"), Ends::Gone},
        {"not allowed", condition("cancel", "not-allowed"), Ends::Gone},
        {"not a member", condition("auth", "registration-required"), Ends::NotAMember},
        {"a legacy code alone", "<error type='cancel' code='404'/>", Ends::Gone},
    };
    for (const auto& c : cases) {
        // joinWithNick blocks until the refusal arrives, so it runs on its own thread while this
        // one acts as the server. One worker serves all rows, which works because a refused join
        // leaves it outside; once joined, it would send no further presence.
        auto rejoin = std::async(std::launch::async,
                                 [&] { return worker->joinWithNick(std::nullopt, true); });
        auto join = nextToRoom("presence");
        ASSERT_TRUE(join) << c.name;
        ASSERT_TRUE(join->child("x", mucns::kMuc)) << c.name;
        refuseJoin(join, c.error);
        auto error = rejoin.get();
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(grouptesting::rejoinEnds(error), c.ends) << c.name;
    }
}

// A standard server's configuration form names its fields without values; the submitted form
// carries the new value all the same.
TEST_F(StandardServer, AChangeThroughAFormWithoutValuesReachesTheRoom) {
    struct Case {
        const char* name;
        std::function<bool(TLGroupInternal&, TLErrorPtr*)> change;
        // A password takes two fields, the switch that protects the room and the secret itself;
        // submitting one without the other would not do.
        std::vector<std::pair<std::string, std::string>> submitted;  // field, value
    };
    const Case cases[] = {
        {"name",
         [](auto& w, auto e) { return w.changeSubject("东区二组", e); },
         {{"muc#roomconfig_roomname", "东区二组"}}},
        {"description",
         [](auto& w, auto e) { return w.changeDescription("周末看房", e); },
         {{"muc#roomconfig_roomdesc", "周末看房"}}},
        {"password",
         [](auto& w, auto e) { return w.changePassword("s3cret", e); },
         {{"muc#roomconfig_passwordprotectedroom", "1"}, {"muc#roomconfig_roomsecret", "s3cret"}}},
    };
    // Apart from FORM_TYPE the fields have no value element at all, so a client that merely
    // replaced existing values would submit the form unchanged.
    const std::string form =
        "<query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' "
        "type='form'><field var='FORM_TYPE' type='hidden'><value>"
        "http://jabber.org/protocol/muc#roomconfig</value></field>"
        "<field var='muc#roomconfig_roomname' type='text-single' label='Room title'/>"
        "<field var='muc#roomconfig_roomdesc' type='text-single' label='Room description'/>"
        "<field var='muc#roomconfig_passwordprotectedroom' type='boolean'/>"
        "<field var='muc#roomconfig_roomsecret' type='text-private'/></x></query>";
    for (const auto& c : cases) {
        auto done = std::async(std::launch::async, [&] {
            TLErrorPtr e;
            c.change(*worker, &e);
            return e;
        });
        // A change takes two round trips: the first iq fetches the form, the second submits it
        // filled in. The second is not sent before the first is answered, so the replies must keep
        // this order.
        auto get = nextToRoom("iq");
        ASSERT_TRUE(get) << c.name;
        reply(get, "result", form);
        auto set = nextToRoom("iq");
        ASSERT_TRUE(set) << c.name;
        auto x = set->child("query", mucns::kOwner)->child("x", "jabber:x:data");
        ASSERT_TRUE(x) << c.name;
        EXPECT_EQ(x->attributeOr("type"), "submit");
        for (const auto& [var, value] : c.submitted) {
            // Tells a field missing from the submitted form apart from one that is there with a
            // wrong value.
            bool found = false;
            for (const auto& f : x->children("field")) {
                if (f->attributeOr("var") != var) continue;
                found = true;
                // Exactly one value: the new text must not be added beside another value element.
                EXPECT_EQ(f->children("value").size(), 1u) << c.name << " " << var;
                EXPECT_EQ(f->childText("value"), value) << c.name << " " << var;
            }
            EXPECT_TRUE(found) << c.name << " " << var;
        }
        // The blocking change returns once the submission is answered, so this reply has to come
        // before done.get().
        reply(set, "result", "");
        EXPECT_FALSE(done.get()) << c.name;
    }
    // A successful change also updates the worker's own copy; nothing is fetched again here.
    EXPECT_EQ(worker->groupSubject(), "东区二组");
    EXPECT_EQ(worker->groupDescription(), "周末看房");
}

}  // namespace
