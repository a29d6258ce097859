// Rooms on the devstack's Prosody with the service's additions: creation with the captured
// configuration form, two accounts in one room, the affiliation lists, a member blocking the
// group's messages, refused joins and the destroyed room's tombstone, and the room lists.
#include <gtest/gtest.h>

#include "im/Utility/IMCommon/XMPPManager/ProsodyStack.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPChatroomConfigInfo.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPManagerTestSupport.h"
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomTestSupport.h"

namespace {

using namespace xmppmanager_testing;
using roomtesting::RoomEvents;
using platform::xmpp::Jid;

// Shared by the accounts login() signs in, so a test picks an account by its user name alone.
constexpr const char* kAgentPassword = "907382";
// It goes into the client configuration and also prefixes the room addresses built by
// roomAddress(), so a room belongs to the same app as the clients that list it.
constexpr const char* kAppkey = "pelor#ducat";

// Records the session's group events.
class GroupEvents : public Events {
  public:
    void xmppDidFetchMyGroupsList(XMPPManager&, const GroupInfos& list,
                                  const std::optional<XMPPSessionScope>&) override {
        set(list, mine);
    }
    void xmppDidFetchAllPublicGroups(XMPPManager&, const GroupInfos& list) override {
        set(list, publicGroups);
    }
    // An absent room, inviter or message is stored as an empty text, so `invitation` holds three
    // entries in that order once the event has come.
    void xmppDidReceiveGroupInvitationFrom(XMPPManager&, const Text& room, const Text& inviter,
                                           const Text& message, const TLErrorPtr&, bool) override {
        {
            std::lock_guard l(m);
            invitation = {room.value_or(""), inviter.value_or(""), message.value_or("")};
        }
        // bump() takes `m` itself, so the block above releases it first. The record is filled
        // before the count rises, so a test woken by the event finds it complete.
        bump("invitation");
    }
    // Written under `m`, but read by the tests without it, after the matching waitFor() has
    // returned. Entries of the two lists read "address=subject".
    std::vector<std::string> mine, publicGroups, invitation;

  private:
    // Replaces the previous list instead of adding to it, so a second fetch leaves no stale rooms
    // behind.
    void set(const GroupInfos& list, std::vector<std::string>& out) {
        {
            std::lock_guard l(m);
            out.clear();
            for (auto& g : list) out.push_back(g->groupJid + "=" + g->groupSubject);
        }
        // The event name follows from which member `out` refers to. Anything other than `mine`
        // counts as "public", so a third list would need its own case here.
        bump(&out == &mine ? "mine" : "public");
    }
    // Raises the event's count under the lock and wakes the waiters after releasing it, so they do
    // not wake just to block on `m`.
    void bump(const std::string& ev) {
        {
            std::lock_guard l(m);
            ++counts[ev];
        }
        cv.notify_all();
    }
};

// Each test gets its own server, home directory and database. The usual order is login(), then
// create() for a new room or attach() for an existing one. An ASSERT inside these void helpers
// ends only the helper, not the test that called it.
class XMPPRoomProsodyTest : public ::testing::Test {
  public:
    // One account with its session and at most one room module at a time. Members are destroyed in
    // reverse order, so `module` lets go of the room before `manager`, whose stream it was
    // activated on, goes away.
    struct Client {
        std::unique_ptr<XMPPManager> manager;
        std::shared_ptr<GroupEvents> events = std::make_shared<GroupEvents>();
        std::shared_ptr<RoomEvents> room = std::make_shared<RoomEvents>();
        std::shared_ptr<XMPPRoom> module;
        std::string user;
        // Valid only after login() has set `user`, since the parse result is dereferenced
        // unchecked. The domain is written out here and has to agree with prosody->domain(), which
        // login() uses: "100232" gives 100232@localhost.
        Jid jid() const { return *Jid::parse(user + "@localhost"); }
    };

    void SetUp() override {
        // A skip leaves SetUp() here and the test body does not run, but TearDown() still does.
        // That is why TearDown() checks each pointer before using it.
        if (!ProsodyStack::available()) GTEST_SKIP() << "prosody is not installed";
        // The login records belong to a process-wide instance, so those of an earlier test have to
        // be cleared.
        TLSDKInfoCenter::sharedInstance().loginInfo().removeAll();
        prosody = std::make_unique<ProsodyStack>(PROSODY_STACK_SCRIPT, home.path() / "prosody");
        ASSERT_TRUE(prosody->start());
        config = prosody->clientConfig(home.path(), "phone");
        ASSERT_TRUE(config);
        config->setAppkey(kAppkey);
        // One database serves the clients of a test; login() hands it to each manager.
        db = TLDBManager::openAt(home.path() / "outbox.sqlite");
    }
    void TearDown() override {
        // A failure keeps the server's log where KEEP_PROSODY_LOG names (with PROSODY_LOG_LEVEL=debug
        // it holds every stanza's first line).
        if (const char* keep = getenv("KEEP_PROSODY_LOG"); keep && HasFailure()) {
            // Overwriting means that after several failing tests the log of the last one remains.
            fs::copy_file(home.path() / "prosody" / "prosody.log", keep,
                          fs::copy_options::overwrite_existing);
        }
        // Clients a test did not use have null pointers and are passed over. The module is
        // deactivated first, while the stream it is attached to still exists.
        for (auto* c : {&alice, &bob, &carol}) {
            if (c->module) c->module->deactivate();
            if (c->manager) c->manager->teardownStream();
        }
        clock->settle();
    }

    // Builds a separate manager for each client, so several accounts can be online in one process.
    // Security, database and delegate are set before the login starts, so it runs with them and
    // its result cannot be missed.
    void login(Client& c, const std::string& user) {
        c.user = user;
        c.manager = XMPPManager::createIsolated(config);
        c.manager->setStreamSecurity({prosody->caFile(), false});
        c.manager->setDBManager(db);
        c.manager->addDelegate(c.events, queue);
        TLErrorPtr err;
        ASSERT_TRUE(c.manager->loginWithJid(user + "@" + prosody->domain(), kAgentPassword, &err));
        ASSERT_TRUE(c.events->waitFor("login:ok")) << "login of " << user;
    }

    // The client's room module for `room` on its session.
    void attach(Client& c, const std::string& room) {
        // Replaces the client's module, so a test that moves to a second room deactivates the old
        // one first. Storage and queue are new for each module; the queue is the room's own, apart
        // from `queue`, on which the listeners are called.
        c.module = XMPPRoom::create(std::make_shared<platform::xmpp::MemoryRoomStorage>(),
                                    *Jid::parse(room), platform::dispatch::Queue::serial("test.room." + c.user));
        // Needs the stream of a logged-in manager, so login() comes before attach().
        ASSERT_TRUE(c.module->activate(c.manager->xmppStream()));
        c.module->addDelegate(c.room, queue);
    }

    // Joins app key, id and group domain: id "1700000000001" gives "pelor#ducat_1700000000001@"
    // followed by the domain.
    std::string roomAddress(const std::string& id) {
        return std::string(kAppkey) + "_" + id + "@" + prosody->groupDomain();
    }

    // Creates the room as `owner` with the style's configuration; answers the captured form.
    platform::xmpp::ElementPtr create(Client& owner, const std::string& id, int32_t style,
                                      const std::string& name,
                                      const std::function<void(platform::xmpp::Element&)>& edit = {}) {
        // The form goes through four steps: fetch it from the new room, keep a copy, write the
        // settings into it, send it back. EXPECT is used throughout because ASSERT needs a void
        // function; a missing form is reported to the caller as nullptr.
        attach(owner, roomAddress(id));
        owner.module->createRoomUsingNickname(owner.user);
        EXPECT_TRUE(owner.room->waitFor("create"));
        EXPECT_TRUE(owner.room->waitFor("joined"));
        owner.module->fetchConfigurationForm();
        EXPECT_TRUE(owner.room->waitFor("form"));
        auto form = owner.room->form();
        if (!form) return nullptr;
        // The copy is taken before `edit` and the settings change the form, so the caller sees
        // what the server sent. The form is then detached from its parent so that it can be
        // submitted by itself.
        auto captured = form->copy();
        form->detach();
        XMPPChatroomConfigInfo c;
        c.muc_roomconfig_roomname = name;
        c.muc_roomconfig_roomdesc = "about " + name;
        c.muc_roomconfig_maxusers = 50;
        c.applyGroupStyle(style);
        // Runs before the settings are written. Filling changes only fields that are present, so a
        // field removed here stays out of the submitted form.
        if (edit) edit(*form);
        c.fillConfigurationForm(*form);
        owner.module->configureRoomUsingOptions(form);
        EXPECT_EQ(owner.room->waitFor("configured"), "configured");
        return captured;
    }

    // Declared first and so destroyed last, after the server and the database that keep their
    // files in it.
    platform::foundation::ScopedTemporaryHome home;
    platform::dispatch::ScopedVirtualClock clock;
    std::unique_ptr<ProsodyStack> prosody;
    TLSDKConfigInfoPtr config;
    std::shared_ptr<TLDBManager> db;
    platform::dispatch::Queue queue = platform::dispatch::Queue::serial("test.prosody.rooms");
    Client alice, bob, carol;
};

// Looks at the name alone; a field without a value counts as present.
bool hasField(const platform::xmpp::Element& form, const std::string& var) {
    for (auto& f : form.children("field")) {
        if (f->attributeOr("var") == var) return true;
    }
    return false;
}

TEST_F(XMPPRoomProsodyTest, ConfigurationFormSubmittedRefusedAndWithAMissingField) {
    login(alice, "100231");
    login(bob, "100232");
    auto form = create(alice, "1700000000001", TLGroupStylePublicByApproval, "Sales");
    ASSERT_TRUE(form);
    // The service names every field the client writes (with a value or without).
    for (const char* var : {"muc#roomconfig_roomname", "muc#roomconfig_roomdesc", "muc#roomconfig_maxusers",
                            "public_list", "members_by_default", "allow_private_messages",
                            "muc#roomconfig_passwordprotectedroom", "muc#roomconfig_roomsecret",
                            "muc#roomconfig_allowinvites", "muc#roomconfig_membersonly",
                            "muc#roomconfig_publicroom", "muc#roomconfig_persistentroom"}) {
        EXPECT_TRUE(hasField(*form, var)) << var;
    }
    // With `true` the member list is fetched too and the event reads "info:members"; with `false`,
    // as further down, it reads "info:plain".
    alice.module->fetchRoomInfoWithOccupants(true);
    ASSERT_EQ(alice.room->waitFor("info"), "info:members");
    EXPECT_EQ(alice.module->roomSubject(), "Sales");
    EXPECT_EQ(alice.module->roomDescription(), "about Sales");
    // The style comes back from the room's information on the server, so this checks the whole way
    // from applyGroupStyle() through the form and back.
    EXPECT_EQ(alice.module->roomSetting()->groupStyle(), TLGroupStylePublicByApproval);
    EXPECT_EQ(alice.module->roomSetting()->groupMaxUsersCount(), 50);
    EXPECT_EQ(alice.module->roomOccupantsCount(), 1);
    ASSERT_EQ(alice.module->allMembers().size(), 1u);
    EXPECT_EQ(alice.module->allMembers()[0].affiliation, "owner");

    // Refused: only the owner configures; the error carries its legacy code.
    attach(bob, roomAddress("1700000000001"));
    bob.module->configureRoomUsingOptions(form->copy());
    ASSERT_EQ(bob.room->waitFor("notConfigured"), "notConfigured:reply");

    // A form without the maximum: the client fills what is there and the server keeps the rest.
    alice.module->deactivate();
    alice.module.reset();
    alice.room = std::make_shared<RoomEvents>();
    create(alice, "1700000000002", TLGroupStyleMembersMayInvite, "Team", [](platform::xmpp::Element& f) {
        for (auto& field : f.children("field")) {
            if (field->attributeOr("var") == "muc#roomconfig_maxusers") field->detach();
        }
    });
    alice.module->fetchRoomInfoWithOccupants(false);
    ASSERT_EQ(alice.room->waitFor("info"), "info:plain");
    EXPECT_EQ(alice.module->roomSetting()->groupStyle(), TLGroupStyleMembersMayInvite);
    // The 50 that create() puts in its record was not sent, because its field had been removed.
    EXPECT_EQ(alice.module->roomSetting()->groupMaxUsersCount(), 200);
}

TEST_F(XMPPRoomProsodyTest, TwoAccountsShareARoomUntilTheOwnerDestroysIt) {
    login(alice, "100231");
    login(bob, "100232");
    login(carol, "100233");
    std::string room = roomAddress("1700000000010");
    create(alice, "1700000000010", TLGroupStyleOwnerInvitesOnly, "Deals");

    // A stranger is refused by the members-only room, with the code the client maps.
    attach(carol, room);
    carol.module->joinRoomUsingNickname("100233", nullptr, false);
    EXPECT_EQ(carol.room->waitFor("joinFailed"), "joinFailed:407");

    // The owner's invitation makes bob a member; it reaches him through the room.
    alice.module->inviteUser(bob.jid(), "come in");
    ASSERT_TRUE(bob.events->waitFor("invitation"));
    EXPECT_EQ(bob.events->invitation,
              (std::vector<std::string>{room, alice.jid().bare(), "come in"}));
    attach(bob, room);
    bob.module->joinRoomUsingNickname("100232", nullptr, false);
    ASSERT_TRUE(bob.room->waitFor("joined"));
    // Occupants are reported by nickname, here the one bob passed when joining.
    EXPECT_EQ(alice.room->waitFor("occupantJoined"), "occupantJoined:100232");

    alice.module->sendMessageWithBody("hello bob");
    EXPECT_EQ(bob.room->waitFor("message"), "message:hello bob");
    bob.module->sendMessageWithBody("hello alice");
    // Alice waits for the exact text because a sender also hears its own messages back, so a plain
    // "message" could be her "hello bob".
    EXPECT_EQ(alice.room->waitFor("message:hello alice"), "message:hello alice");

    // Every occupant reads the four lists.
    for (const char* list : {"owner", "admin", "member", "outcast"}) {
        bob.module->fetchListByAffiliationType(list, "only");
        auto got = bob.room->waitFor("list");
        ASSERT_TRUE(got) << list;
        // Alice is the one owner and bob, through the invitation, the one member. Carol was
        // refused and appears in none of the lists.
        EXPECT_EQ(*got, std::string("list:") + list + ":" +
                            (std::string(list) == "owner" || std::string(list) == "member" ? "1" : "0"));
    }

    // Occupants by role: only a moderator may ask. The owner's participant list holds bob
    // alone, as a collection of members; the moderator list is asked for and not reported.
    alice.module->fetchModeratorsList();
    alice.module->fetchParticipantsList();
    ASSERT_EQ(alice.room->waitFor("info"), "info:members");
    auto members = alice.module->allMembers();
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members.front().jid.bare(), bob.jid().bare());
    EXPECT_EQ(members.front().affiliation, "member");
    EXPECT_EQ(members.front().groupNick, "100232");
    bob.module->fetchParticipantsList();
    // The middle part names the step that failed, the participant list. The refusal leaves bob's
    // member collection empty.
    EXPECT_EQ(bob.room->waitFor("info"), "infoFailed:participant:reply");
    EXPECT_TRUE(bob.module->allMembers().empty());

    // Blocking the group: bob gives himself the admin affiliation and hears nothing more;
    // he may not change anyone else's.
    bob.module->changeAffiliation("admin", {bob.jid()});
    ASSERT_EQ(bob.room->waitFor("affiliations"), "affiliationsChanged");
    alice.module->sendMessageWithBody("while blocked");
    // The room has broadcast it once its sender hears it back.
    ASSERT_EQ(alice.room->waitFor("message:while blocked"), "message:while blocked");
    // The admin affiliation serves here as the mark of a blocked group, and bob removes it himself
    // by returning to member. It gives him no power over others: his attempt to block carol below
    // is refused.
    bob.module->changeAffiliation("member", {bob.jid()});
    ASSERT_EQ(bob.room->waitFor("affiliations"), "affiliationsChanged");
    alice.module->sendMessageWithBody("after unblock");
    EXPECT_EQ(bob.room->waitFor("message"), "message:after unblock");
    bob.module->blockOccupants({carol.jid()});
    EXPECT_EQ(bob.room->waitFor("notBlocked"), "notBlocked");

    alice.module->changeRoomSubject("Deals 2");
    EXPECT_EQ(bob.room->waitFor("subject"), "subject:Deals 2");

    alice.module->destroyRoom();
    // 3 is XMPPRoomLeaveReasonDestroyedByMe and 4 is XMPPRoomLeaveReasonDestroyedByOther, so one
    // destruction reaches the two occupants with different reasons.
    EXPECT_EQ(alice.room->waitFor("left"), "left:3");
    EXPECT_EQ(bob.room->waitFor("left"), "left:4");
    EXPECT_FALSE(bob.module->isJoined());

    // The tombstone answers a rejoin with "gone".
    bob.module->joinRoomUsingNickname("100232", nullptr, false);
    EXPECT_EQ(bob.room->waitFor("joinFailed"), "joinFailed:302");
}

TEST_F(XMPPRoomProsodyTest, OwnRoomsAndPublicRoomsOfTheApp) {
    login(alice, "100231");
    login(carol, "100233");
    create(alice, "1700000000020", TLGroupStyleOwnerInvitesOnly, "Private");
    // Leaving the module does not end alice's ownership, so the first room still shows up in her
    // list below.
    alice.module->deactivate();
    alice.module.reset();
    alice.room = std::make_shared<RoomEvents>();
    create(alice, "1700000000021", TLGroupStylePublicFreeJoin, "Open house");

    alice.manager->fetchMyGroupsList();
    ASSERT_TRUE(alice.events->waitFor("mine"));
    auto mine = alice.events->mine;
    // Sorted so that the comparison does not depend on the order of the reply. The addresses
    // differ in their last digit, which puts ...20 before ...21.
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, (std::vector<std::string>{roomAddress("1700000000020") + "=Private",
                                              roomAddress("1700000000021") + "=Open house"}));
    carol.manager->fetchMyGroupsList();
    ASSERT_TRUE(carol.events->waitFor("mine"));
    // A public room does not count as carol's own until she belongs to it; it appears only in the
    // public list fetched next.
    EXPECT_TRUE(carol.events->mine.empty());

    carol.manager->fetchAllPublicGroups();
    ASSERT_TRUE(carol.events->waitFor("public"));
    EXPECT_EQ(carol.events->publicGroups,
              (std::vector<std::string>{roomAddress("1700000000021") + "=Open house"}));
}

}  // namespace
