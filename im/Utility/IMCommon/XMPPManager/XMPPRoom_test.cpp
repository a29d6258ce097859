// The room module on a stream that never connects: the stanzas it builds (golden texts), its
// state machine on the virtual clock, the member collection failing at each step, and the form
// changes.
#include "im/Utility/IMCommon/XMPPManager/XMPPRoomTestSupport.h"

namespace {

using namespace roomtesting;
using testsupport::XmlEquals;

// A std::string rather than a character pointer, so the golden texts can be joined with +.
const std::string R = kRoom;

// ---- golden stanzas ----------------------------------------------------------------------------

TEST_F(RoomTest, JoinCreateAndLeaveSendTheirPresences) {
    // The password goes into the x element, while a separate join child marks the request as a
    // join; a creation carries a create child instead.
    room->joinRoomUsingNickname("alice", nullptr, std::string("pw"), false);
    settle();
    EXPECT_TRUE(XmlEquals(*sent->last(),
                          "<presence to='" + R + "/alice'><x xmlns='http://jabber.org/protocol/muc'>"
                          "<password>pw</password></x><join xmlns='http://jabber.org/protocol/muc'/>"
                          "</presence>"));
    // Remembered as soon as the join is sent, before the server has accepted it.
    EXPECT_EQ(room->roomPassword(), "pw");
    receive("<presence from='" + R + "/alice' type='error'><x xmlns='http://jabber.org/protocol/muc'/>"
            "<join xmlns='http://jabber.org/protocol/muc'/><error code='407' type='auth'>"
            "<registration-required xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>");
    // The refusal has also taken the room out of its joining state. Without that the creation
    // below would send nothing, as the row Joining_Create shows.
    EXPECT_EQ(events->take(), (std::vector<std::string>{"joinFailed:407"}));

    room->createRoomUsingNickname("alice");
    settle();
    EXPECT_TRUE(XmlEquals(*sent->last(),
                          "<presence to='" + R + "/alice'><x xmlns='http://jabber.org/protocol/muc'/>"
                          "<create xmlns='http://jabber.org/protocol/muc'/></presence>"));
    // Creating drops the password of the refused join, which is why the golden text above has no
    // password element.
    EXPECT_EQ(room->roomPassword(), "");
    // One presence carries both codes: 201 reports the creation and 110 completes the join, in
    // that order of callbacks.
    receive(selfPresence("alice", "owner", "moderator", {},
                         "<status code='201'/><status code='110'/>"));
    EXPECT_EQ(events->take(), (std::vector<std::string>{"create", "joined"}));

    room->leaveRoom();
    settle();
    EXPECT_TRUE(XmlEquals(*sent->last(), "<presence to='" + R + "/alice' type='unavailable'/>"));
}

TEST_F(RoomTest, DestroyInviteApplyAndSubjectStanzas) {
    room->destroyRoom();
    settle();
    auto destroy = sent->last();
    // regex_match must cover the whole id, so the marker has to stand at its very end with a
    // generated part before it.
    EXPECT_TRUE(std::regex_match(destroy->attributeOr("id"), std::regex(".+_OwnerDestroyRoom")));
    EXPECT_TRUE(XmlEquals(*withId(destroy),
                          "<iq type='set' to='" + R + "' id='ID'><query "
                          "xmlns='http://jabber.org/protocol/muc#owner'><destroy/></query></iq>"));

    room->inviteUser(*Jid::parse("pelor#ducat_bob@localhost"), "welcome");
    settle();
    EXPECT_TRUE(XmlEquals(*sent->last(),
                          "<message to='" + R + "'><x xmlns='http://jabber.org/protocol/muc#user'>"
                          "<invite to='pelor#ducat_bob@localhost'><reason>welcome</reason></invite>"
                          "</x></message>"));
    // From here on an invitation carries the room's password, so that the invited user can enter.
    room->setRoomPassword("pw");
    // An empty reason leaves the reason element out instead of sending an empty one.
    room->inviteUser(*Jid::parse("pelor#ducat_bob@localhost"), "");
    settle();
    EXPECT_TRUE(XmlEquals(*sent->last(),
                          "<message to='" + R + "'><x xmlns='http://jabber.org/protocol/muc#user'>"
                          "<invite to='pelor#ducat_bob@localhost'/><password>pw</password></x>"
                          "</message>"));

    // The application goes to the owner directly, not through the room. The message keeps the full
    // sender address, while the apply element names the applicant by the bare one; the group's
    // name travels as toNick.
    room->applyJoinGroupFrom(*Jid::parse(kMe), *Jid::parse("pelor#ducat_owner@localhost"),
                             "Sales", "let me in");
    settle();
    EXPECT_TRUE(XmlEquals(*withId(sent->last()),
                          "<message to='pelor#ducat_owner@localhost' from='" + std::string(kMe) +
                              "' id='ID'><x xmlns='http://jabber.org/protocol/muc#user'><apply to='" +
                              R + "' from='pelor#ducat_alice@localhost' toNick='Sales'><reason>let "
                              "me in</reason></apply></x></message>"));

    room->changeRoomSubject("New name");
    settle();
    EXPECT_TRUE(XmlEquals(*withId(sent->last()),
                          "<message type='groupchat' to='" + R + "' from='" + std::string(kMe) +
                              "' id='ID'><subject>New name</subject></message>"));
}

TEST_F(RoomTest, AdminListsAndPrivilegeRequests) {
    room->fetchOwnerListOnly();
    settle();
    auto req = sent->last();
    // The "_only" ending sets this single request apart from the owner step of the member
    // collection, whose id ends in "_owner".
    EXPECT_TRUE(std::regex_match(req->attributeOr("id"),
                                 std::regex(".+_fetch_list_by_affiliation_owner_only")));
    EXPECT_TRUE(XmlEquals(*withId(req),
                          "<iq type='get' to='" + R + "' id='ID'><query "
                          "xmlns='http://jabber.org/protocol/muc#admin'><item affiliation='owner'/>"
                          "</query></iq>"));
    // The second item has no address and is left out of the result, so the list below counts 1 and
    // not 2.
    answerLast("<query xmlns='http://jabber.org/protocol/muc#admin'><item affiliation='owner' "
               "jid='pelor#ducat_alice@localhost'/><item affiliation='owner'/></query>");
    room->fetchBanListOnly();
    settle();
    // The failed list is reported under its affiliation name, "outcast", rather than as a ban
    // list.
    answerLast({}, "forbidden");
    EXPECT_EQ(events->take(), (std::vector<std::string>{"list:owner:1", "listFailed:outcast"}));

    // Two items go out per user, first taking the affiliation and then the role, so two users give
    // four items in a single request.
    room->kickOccupants({*Jid::parse("pelor#ducat_b@localhost"), *Jid::parse("pelor#ducat_c@localhost")});
    settle();
    auto kick = sent->last();
    EXPECT_TRUE(std::regex_match(kick->attributeOr("id"), std::regex(".+_talvane_occupants_kick")));
    EXPECT_TRUE(XmlEquals(*withId(kick),
                          "<iq type='set' to='" + R + "' id='ID'><query "
                          "xmlns='http://jabber.org/protocol/muc#admin'>"
                          "<item affiliation='none' jid='pelor#ducat_b@localhost'/>"
                          "<item role='none' jid='pelor#ducat_b@localhost'/>"
                          "<item affiliation='none' jid='pelor#ducat_c@localhost'/>"
                          "<item role='none' jid='pelor#ducat_c@localhost'/></query></iq>"));
    // An empty result is enough for success; the callback does not depend on any content.
    answerLast();

    // Each change reports through its own callbacks, chosen by the marker of its id.
    room->blockOccupants({*Jid::parse("pelor#ducat_b@localhost")});
    settle();
    answerLast({}, "not-allowed");
    room->unblockOccupants({*Jid::parse("pelor#ducat_b@localhost")});
    settle();
    answerLast();
    room->changeAffiliation("member", {*Jid::parse("pelor#ducat_b@localhost")});
    settle();
    answerLast();
    EXPECT_EQ(events->take(),
              (std::vector<std::string>{"kicked", "notBlocked", "unblocked", "affiliationsChanged"}));

    // No request for an affiliation outside the five, nor a removal by nickname outside style 3.
    size_t before = sent->count();
    // "moderator" is a role and not an affiliation, so no request is built for it.
    room->changeAffiliation("moderator", {*Jid::parse("pelor#ducat_b@localhost")});
    room->kickOccupantsWithUsername({{"b", *Jid::parse("pelor#ducat_b@localhost")}});
    settle();
    EXPECT_EQ(sent->count(), before);
    // Sets the style that the removal by nickname requires; the same call made before this line
    // sent nothing.
    room->setRoomSetting(TLGroupStyleSetting::withStyle(TLGroupStylePublicFreeJoin));
    room->kickOccupantsWithUsername({{"b", *Jid::parse("pelor#ducat_b@localhost")}});
    settle();
    auto two = sent->all();
    // One call yields two requests for one user. The second, compared below, ends the user's
    // presence by nickname.
    ASSERT_EQ(two.size(), before + 2);
    EXPECT_TRUE(XmlEquals(*withId(two[before + 1]),
                          "<iq type='set' to='" + R + "' id='ID'><query "
                          "xmlns='http://jabber.org/protocol/muc#admin'><item role='none' nick='b'/>"
                          "</query></iq>"));
}

// ---- the state machine ---------------------------------------------------------------------------

// Every state of the room against every event, including a request whose reply never comes.
struct StateRow {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    // One of "none", "joining", "joined" or "leaving". Any other text would run through enter() to
    // the end and act as "leaving".
    const char* state;  // how the room is brought into its state
    // One of the names that fire() tests for; an unknown name would fire nothing.
    const char* event;
    // The flags can combine: a creation confirmed while joining leaves kJoined | kCreated.
    uint16_t after;     // the state flags afterwards
    std::vector<std::string> callbacks;
    // About presences alone: destroyTimesOut has false here although it sends an iq.
    bool sendsPresence;  // whether the event sent a presence
};

class RoomStateTest : public RoomTest, public ::testing::WithParamInterface<StateRow> {
  public:
    // The states build on one another: the room is walked from none through joining and joined to
    // leaving, and stops as soon as the wanted one is reached.
    void enter(const std::string& state) {
        if (state == "none") return;
        room->joinRoomUsingNickname("alice", nullptr, false);
        settle();
        // The join is left unanswered, which keeps the room in this state.
        if (state == "joining") return;
        receive(selfPresence("alice", "member", "participant"));
        if (state == "joined") return;
        room->leaveRoom();  // "leaving"
        settle();
    }
    void fire(const std::string& event) {
        if (event == "join") {
            room->joinRoomUsingNickname("alice", nullptr, false);
            settle();
        } else if (event == "create") {
            room->createRoomUsingNickname("alice");
            settle();
        } else if (event == "myAvailable") {
            receive(selfPresence("alice", "member", "participant"));
        } else if (event == "created201") {
            receive(selfPresence("alice", "owner", "moderator", {},
                                 "<status code='201'/><status code='110'/>"));
        } else if (event == "leaveRoom") {
            room->leaveRoom();
            settle();
        } else if (event == "myUnavailable") {
            // Carries no code that explains the end, so the room changes its state without
            // reporting that it left.
            receive(selfPresence("alice", "none", "none", "unavailable"));
        } else if (event == "joinRefused") {
            // The error presence repeats the join child of the request, and the code is what the
            // callback logs.
            receive("<presence from='" + R + "/alice' type='error'><join "
                    "xmlns='http://jabber.org/protocol/muc'/><error code='407'/></presence>");
        } else if (event == "authenticated") {
            // This stream does not log in or drop by itself, so the stream's callbacks are called
            // by hand, on the queue where the room expects them.
            room->moduleQueue().sync([&] { room->didAuthenticate(*stream); });
            settle();
        } else if (event == "disconnected") {
            room->moduleQueue().sync([&] { room->didDisconnect(*stream, std::nullopt); });
            settle();
        } else if (event == "destroyTimesOut") {
            room->destroyRoom();
            settle();
            // The destroy request stays unanswered, and moving the virtual clock by the timeout
            // ends it without real waiting.
            clock->advance(XMPPRoom::kRequestTimeout);
        }
    }
};

TEST_P(RoomStateTest, Transition) {
    const auto& row = GetParam();
    room->setGroupInternal(events);
    enter(row.state);
    // Entering a state leaves its own events and presences behind. They are dropped so that the
    // row is compared with the effects of its event alone.
    events->take();
    sent->clear();
    fire(row.event);
    // Compares the whole set of flags, so a leftover flag fails the row as much as a missing one.
    EXPECT_EQ(room->state(), row.after);
    EXPECT_EQ(room->isJoined(), (row.after & XMPPRoom::kJoined) != 0);
    EXPECT_EQ(events->take(), row.callbacks);
    bool presence = false;
    // Looks at every stanza sent since the clear, because the event may have sent something other
    // than a presence.
    for (auto& s : sent->all()) presence |= platform::xmpp::stanza::isPresence(*s);
    EXPECT_EQ(presence, row.sendsPresence);
}

constexpr uint16_t kNone = XMPPRoom::kNone, kJoining = XMPPRoom::kJoining,
                   kJoined = XMPPRoom::kJoined, kLeaving = XMPPRoom::kLeaving,
                   kCreated = XMPPRoom::kCreated;
using V = std::vector<std::string>;

// Four states by ten events make forty rows. Some are easy to misjudge: a join or creation is
// dropped while joining or joined but sent while leaving, where kJoining is added to kLeaving
// until the server answers. A 201 without a join reports the creation yet does not make the room
// joined. A refused join, a new login and a disconnect clear the flags from any state, the
// disconnect without a callback. A timed-out destruction leaves the state as it was.
INSTANTIATE_TEST_SUITE_P(
    Table, RoomStateTest,
    ::testing::Values(
        StateRow{"None_Join", "none", "join", kJoining, {}, true},
        StateRow{"None_Create", "none", "create", kJoining, {}, true},
        StateRow{"None_MyAvailable", "none", "myAvailable", kNone, {}, false},
        StateRow{"None_Created201", "none", "created201", kCreated, {"create"}, false},
        StateRow{"None_LeaveRoom", "none", "leaveRoom", kLeaving, {}, true},
        StateRow{"None_MyUnavailable", "none", "myUnavailable", kNone, {}, false},
        StateRow{"None_JoinRefused", "none", "joinRefused", kNone, {"joinFailed:407"}, false},
        StateRow{"None_Authenticated", "none", "authenticated", kNone, {"authenticated"}, false},
        StateRow{"None_Disconnected", "none", "disconnected", kNone, {}, false},
        StateRow{"None_DestroyTimesOut", "none", "destroyTimesOut", kNone, {"notDestroyed:none"}, false},
        StateRow{"Joining_Join", "joining", "join", kJoining, {}, false},
        StateRow{"Joining_Create", "joining", "create", kJoining, {}, false},
        StateRow{"Joining_MyAvailable", "joining", "myAvailable", kJoined, {"joined"}, false},
        StateRow{"Joining_Created201", "joining", "created201", kJoined | kCreated,
                 {"create", "joined"}, false},
        StateRow{"Joining_LeaveRoom", "joining", "leaveRoom", kLeaving, {}, true},
        StateRow{"Joining_MyUnavailable", "joining", "myUnavailable", kNone, {}, false},
        StateRow{"Joining_JoinRefused", "joining", "joinRefused", kNone, {"joinFailed:407"}, false},
        StateRow{"Joining_Authenticated", "joining", "authenticated", kNone, {"authenticated"}, false},
        StateRow{"Joining_Disconnected", "joining", "disconnected", kNone, {}, false},
        StateRow{"Joining_DestroyTimesOut", "joining", "destroyTimesOut", kJoining,
                 {"notDestroyed:none"}, false},
        StateRow{"Joined_Join", "joined", "join", kJoined, {}, false},
        StateRow{"Joined_Create", "joined", "create", kJoined, {}, false},
        StateRow{"Joined_MyAvailable", "joined", "myAvailable", kJoined, {}, false},
        StateRow{"Joined_Created201", "joined", "created201", kJoined | kCreated, {"create"}, false},
        StateRow{"Joined_LeaveRoom", "joined", "leaveRoom", kLeaving, {}, true},
        StateRow{"Joined_MyUnavailable", "joined", "myUnavailable", kNone, {}, false},
        StateRow{"Joined_JoinRefused", "joined", "joinRefused", kNone, {"joinFailed:407"}, false},
        StateRow{"Joined_Authenticated", "joined", "authenticated", kNone, {"authenticated"}, false},
        StateRow{"Joined_Disconnected", "joined", "disconnected", kNone, {}, false},
        StateRow{"Joined_DestroyTimesOut", "joined", "destroyTimesOut", kJoined,
                 {"notDestroyed:none"}, false},
        StateRow{"Leaving_Join", "leaving", "join", kLeaving | kJoining, {}, true},
        StateRow{"Leaving_Create", "leaving", "create", kLeaving | kJoining, {}, true},
        StateRow{"Leaving_MyAvailable", "leaving", "myAvailable", kLeaving, {}, false},
        StateRow{"Leaving_Created201", "leaving", "created201", kLeaving | kCreated, {"create"}, false},
        StateRow{"Leaving_LeaveRoom", "leaving", "leaveRoom", kLeaving, {}, true},
        StateRow{"Leaving_MyUnavailable", "leaving", "myUnavailable", kNone, {}, false},
        StateRow{"Leaving_JoinRefused", "leaving", "joinRefused", kNone, {"joinFailed:407"}, false},
        StateRow{"Leaving_Authenticated", "leaving", "authenticated", kNone, {"authenticated"}, false},
        StateRow{"Leaving_Disconnected", "leaving", "disconnected", kNone, {}, false},
        StateRow{"Leaving_DestroyTimesOut", "leaving", "destroyTimesOut", kLeaving,
                 {"notDestroyed:none"}, false}),
    [](const ::testing::TestParamInfo<StateRow>& info) { return std::string(info.param.name); });

// Why my presence ended: removal codes, my own leave, destruction by me or another, and a nick
// change that ends nothing.
struct LeaveRow {
    const char* name;
    bool leaving;    // the worker marked an own leave
    bool destroying; // this side asked for the destruction
    // Takes the place of the default statuses, so each row has to name 110 itself.
    const char* statuses;
    // Placed beside the statuses in the x element; the destruction rows put their destroy element
    // here.
    const char* extra;
    std::vector<std::string> callbacks;
};

class RoomLeaveTest : public RoomTest, public ::testing::WithParamInterface<LeaveRow> {};

TEST_P(RoomLeaveTest, Reason) {
    const auto& row = GetParam();
    join();
    // Set before the presence arrives, since the room looks at it when it works out the reason:
    // the same code 307 gives 1 without the mark and 2 with it.
    room->setIsLeavingRoom(row.leaving);
    if (row.destroying) {
        // The request has no answer yet when the presence comes in. Having asked is what turns the
        // reason from 4 into 3.
        room->destroyRoom();
        settle();
    }
    receive(selfPresence("alice", "none", "none", "unavailable", row.statuses, row.extra));
    EXPECT_EQ(events->take(), row.callbacks);
}

// The codes 307, 301 and 321 share reason 1. A destroy element decides between 3 and 4 without any
// removal code. The last two rows report nothing: 303 is a nickname change, and a plain
// unavailable presence gives no cause.
INSTANTIATE_TEST_SUITE_P(
    Table, RoomLeaveTest,
    ::testing::Values(
        LeaveRow{"Kicked", false, false, "<status code='110'/><status code='307'/>", "", V{"left:1"}},
        LeaveRow{"KickedWhileLeaving", true, false, "<status code='110'/><status code='307'/>", "",
                 V{"left:2"}},
        LeaveRow{"Banned", false, false, "<status code='110'/><status code='301'/>", "", V{"left:1"}},
        LeaveRow{"MembershipRemoved", false, false, "<status code='110'/><status code='321'/>", "",
                 V{"left:1"}},
        LeaveRow{"DestroyedByMe", false, true, "<status code='110'/>", "<destroy/>", V{"left:3"}},
        LeaveRow{"DestroyedByOther", false, false, "<status code='110'/>", "<destroy/>", V{"left:4"}},
        LeaveRow{"NickChange", false, false, "<status code='110'/><status code='303'/>", "", V{}},
        LeaveRow{"SilentEnd", false, false, "<status code='110'/>", "", V{}}),
    [](const ::testing::TestParamInfo<LeaveRow>& info) { return std::string(info.param.name); });

TEST_F(RoomTest, MessagesAndSubjectsFromTheRoom) {
    join();
    receive("<message from='" + R + "/bob' type='groupchat'><body>hi</body></message>");
    // Comes from the room's own address and not from an occupant, and is still reported as a
    // message.
    receive("<message from='" + R + "' type='normal'><body>notice</body></message>");
    // A message with both subject and body counts as a change of subject, so its body is not
    // reported.
    receive("<message from='" + R + "/bob' type='groupchat'><subject>Renamed</subject><body>x</body></message>");
    // Sent from another room's address, so it is ignored: four messages give three events.
    receive("<message from='other@conference.localhost/bob' type='groupchat'><body>no</body></message>");
    EXPECT_EQ(events->take(), (V{"message:hi", "message:notice", "subject:Renamed"}));
    EXPECT_EQ(room->roomSubject(), "Renamed");

    room->changeRoomSubject("Mine");
    settle();
    // The error repeats the subject that was asked for. It must be reported as a refusal and must
    // not be taken for a new subject.
    receive("<message from='" + R + "' type='error'><subject>Mine</subject><error code='403'/></message>");
    EXPECT_EQ(events->take(), (V{"subjectRefused"}));
    EXPECT_EQ(room->roomSubject(), "Renamed");
}

// ---- the member collection failing at each step ------------------------------------------------

struct ChainRow {
    const char* name;
    // Also the index into the array of step names in the test, so the two orders have to agree.
    int failingStep;  // 0 info, 1 owner, 2 admin, 3 member, 4 outcast
    bool timeout;     // the reply never comes (else an error reply)
};

class RoomAdminChainTest : public RoomTest, public ::testing::WithParamInterface<ChainRow> {};

TEST_P(RoomAdminChainTest, FailureLeavesTheMembersAndNamesTheStep) {
    const auto& row = GetParam();
    const char* steps[] = {"info", "owner", "admin", "member", "outcast"};
    // A member who appears in no answer below. Finding exactly this record at the end proves that
    // partial results were not taken over.
    XMPPRoomOccupantTalvane before;
    before.jid = *Jid::parse("pelor#ducat_old@localhost");
    before.affiliation = "member";
    room->setAllMembers({before});

    room->fetchRoomInfoWithOccupants(true);
    settle();
    for (int step = 0; step < 5; ++step) {
        auto req = sent->last();
        // Step 0 asks for the room's information and not for an affiliation list, so its id has no
        // such marker.
        if (step > 0) {
            EXPECT_TRUE(std::regex_match(
                req->attributeOr("id"),
                std::regex(".+_fetch_list_by_affiliation_" + std::string(steps[step]))));
        }
        if (step == row.failingStep) {
            size_t sentBefore = sent->count();
            if (row.timeout) {
                // Ends the pending request without an answer, which the callback reports as "none"
                // instead of "reply".
                clock->advance(XMPPRoom::kRequestTimeout);
            } else {
                answerLast({}, "forbidden");
            }
            EXPECT_EQ(events->take(), (V{"infoFailed:" + std::string(steps[step]) + ":" +
                                          (row.timeout ? "none" : "reply")}));
            EXPECT_EQ(sent->count(), sentBefore);  // the chain stops here
            break;
        }
        // Each successful list holds one user of its own. In the row OutcastsRefused three lists
        // have been accepted before the failure, and their users must still not show up among the
        // members.
        answerLast(step == 0 ? "<query xmlns='http://jabber.org/protocol/disco#info'/>"
                             : "<query xmlns='http://jabber.org/protocol/muc#admin'><item affiliation='" +
                                   std::string(steps[step]) + "' jid='pelor#ducat_" + steps[step] +
                                   "@localhost'/></query>");
    }
    auto members = room->allMembers();
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].jid.bare(), "pelor#ducat_old@localhost");
    // The room is ready for the next fetch.
    size_t sentBefore = sent->count();
    // A fetch that still counted as running would make this one be dropped, so the extra request
    // proves that the failure released the guard.
    room->fetchRoomInfoWithOccupants(false);
    settle();
    EXPECT_EQ(sent->count(), sentBefore + 1);
}

// Five steps, each failing in two ways, give ten rows.
INSTANTIATE_TEST_SUITE_P(
    Table, RoomAdminChainTest,
    ::testing::Values(ChainRow{"InfoRefused", 0, false}, ChainRow{"InfoTimesOut", 0, true},
                      ChainRow{"OwnersRefused", 1, false}, ChainRow{"OwnersTimeOut", 1, true},
                      ChainRow{"AdminsRefused", 2, false}, ChainRow{"AdminsTimeOut", 2, true},
                      ChainRow{"MembersRefused", 3, false}, ChainRow{"MembersTimeOut", 3, true},
                      ChainRow{"OutcastsRefused", 4, false}, ChainRow{"OutcastsTimeOut", 4, true}),
    [](const ::testing::TestParamInfo<ChainRow>& info) { return std::string(info.param.name); });

TEST_F(RoomTest, CompleteCollectionReplacesTheMembersOnceAndGuardsAgainstASecondFetch) {
    room->fetchRoomInfoWithOccupants(true);
    room->fetchRoomInfoWithOccupants(true);  // dropped: one fetch at a time
    settle();
    // A single request has gone out although two fetches were asked for; the lists follow one at a
    // time, as answers arrive.
    EXPECT_EQ(sent->count(), 1u);
    // One answer fills several values: the identity name becomes the subject, the public and
    // members-only features together give the style by approval, and the form fields supply the
    // limit of 300 and the count of 3.
    answerLast("<query xmlns='http://jabber.org/protocol/disco#info'><identity name='Sales'/>"
               "<feature var='muc_public'/><feature var='muc_membersonly'/><x xmlns='jabber:x:data' "
               "type='result'><field var='muc#roominfo_maxusers'><value>300</value></field>"
               "<field var='muc#roominfo_affiliations'><value>3</value></field></x></query>");
    const char* lists[] = {"owner", "admin", "member", "outcast"};
    // answerLast() replies to whatever was sent last, so this order must be the order in which the
    // room asks.
    for (const char* a : lists) {
        // The member list names one user twice under different resources, while the admin and
        // outcast lists are empty. An empty list is a valid answer and the collection goes on.
        std::string items = std::string(a) == "member"
                                ? "<item affiliation='member' jid='pelor#ducat_b@localhost/x' nick='bee'/>"
                                  "<item affiliation='member' jid='pelor#ducat_b@localhost/y'/>"
                                : std::string(a) == "owner"
                                      ? "<item affiliation='owner' jid='pelor#ducat_alice@localhost'/>"
                                      : "";
        answerLast("<query xmlns='http://jabber.org/protocol/muc#admin'>" + items + "</query>");
    }
    // One event for the whole collection, with none for the separate lists.
    EXPECT_EQ(events->take(), (V{"info:members"}));
    // The three items come down to two records, because the two resources of one member share a
    // bare address.
    EXPECT_EQ(room->allMembers().size(), 2u);  // one record per bare address
    EXPECT_EQ(room->roomSubject(), "Sales");
    EXPECT_EQ(room->roomSetting()->groupStyle(), TLGroupStylePublicByApproval);
    EXPECT_EQ(room->roomSetting()->groupMaxUsersCount(), 300);
    // Taken from the form field, which says 3, and not counted from the two records collected.
    EXPECT_EQ(room->roomOccupantsCount(), 3);
}

// ---- changes through the configuration form ----------------------------------------------------

const char* kForm =
    "<query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' type='form'>"
    "<field var='FORM_TYPE' type='hidden'><value>http://jabber.org/protocol/muc#roomconfig</value></field>"
    "<field var='muc#roomconfig_roomname'><value>Old</value></field>"
    "<field var='muc#roomconfig_passwordprotectedroom'><value>1</value></field>"
    "<field var='muc#roomconfig_roomsecret'><value>old</value></field></x></query>";

TEST_F(RoomTest, NameChangeSubmitsTheWholeFormAndRestoresOnRefusal) {
    room->setRoomSubject("Old");
    room->changeRoomName("New");
    settle();
    // The request for the form already bears the marker of the name change, which tells the room
    // what to do with the form when it arrives.
    EXPECT_TRUE(std::regex_match(sent->last()->attributeOr("id"), std::regex(".+_talvane_change_roomname")));
    answerLast(kForm);
    auto submit = sent->last();
    EXPECT_EQ(submit->attributeOr("type"), "set");
    // The submission keeps the same marker, so its reply is reported as a name change and not as a
    // general configuration.
    EXPECT_TRUE(std::regex_match(submit->attributeOr("id"), std::regex(".+_talvane_change_roomname")));
    auto x = submit->child("query")->child("x");
    EXPECT_EQ(x->attributeOr("type"), "submit");
    // The fields that were not changed go back as well, including the hidden one that names the
    // form type.
    EXPECT_EQ(x->children("field").size(), 4u);
    // Index 1 is the room name in the order of kForm.
    EXPECT_EQ(x->children("field")[1]->childText("value"), "New");
    answerLast();
    EXPECT_EQ(events->take(), (V{"nameChanged:New"}));
    EXPECT_EQ(room->roomSubject(), "New");

    room->changeRoomName("Newer");
    settle();
    // This form still says "Old". The name restored below is "New", so it comes from what the room
    // held before the change and not from the form.
    answerLast(kForm);
    answerLast({}, "bad-request");
    // The refusal reports the name that was asked for, not the one the room falls back to.
    EXPECT_EQ(events->take(), (V{"nameRefused:Newer"}));
    EXPECT_EQ(room->roomName(), "New");
    EXPECT_EQ(room->roomSubject(), "New");
}

TEST_F(RoomTest, PasswordAndDescriptionChanges) {
    room->setRoomPassword("old");
    // An empty password means removing the protection.
    room->changePassword("");
    settle();
    answerLast(kForm);
    auto fields = sent->last()->child("query")->child("x")->children("field");
    // The form came with the flag at 1 and the secret "old". Both have to change together: the
    // flag goes to 0 and the secret is emptied.
    EXPECT_EQ(fields[2]->childText("value"), "0");
    EXPECT_EQ(fields[3]->childText("value"), "");
    answerLast({}, "forbidden");
    EXPECT_EQ(events->take(), (V{"passwordRefused"}));
    // The refusal brings the earlier password back, so later invitations keep carrying the one
    // that is valid.
    EXPECT_EQ(room->roomPassword(), "old");

    // The form has no description field: nothing is submitted and nothing is reported.
    room->changeDescription("About");
    settle();
    // Counted after the form was requested, so that request is not mistaken for a submission.
    size_t fetched = sent->count();
    answerLast(kForm);
    // Passing the timeout shows that no request was left waiting which would report a failure
    // later.
    clock->advance(XMPPRoom::kRequestTimeout);
    EXPECT_EQ(sent->count(), fetched);
    EXPECT_TRUE(events->take().empty());

    // A plain form fetch reports the form; an empty configuration submits an empty form.
    room->fetchConfigurationForm();
    settle();
    answerLast(kForm);
    ASSERT_TRUE(events->form());
    // The delegate receives the data form itself, without the query element around it.
    EXPECT_EQ(events->form()->localName(), "x");
    EXPECT_EQ(events->take(), (V{"form"}));
    // Null options still send a request, with a submit form that has no fields.
    room->configureRoomUsingOptions(nullptr);
    settle();
    EXPECT_TRUE(XmlEquals(*withId(sent->last()),
                          "<iq type='set' to='" + R + "' id='ID'><query "
                          "xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' "
                          "type='submit'/></query></iq>"));
}

}  // namespace
