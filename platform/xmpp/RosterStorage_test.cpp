/*
 * Takes one storage through a whole session with a listener that writes each callback down as a
 * string. The order of the steps matters, as later expectations build on the users and resources
 * left by earlier ones, and the final check compares the complete event list.
 */
#include "platform/xmpp/RosterStorage.h"

#include <gtest/gtest.h>

namespace platform::xmpp {
namespace {

// Resource updates are not overridden, so they would leave no trace in events.
struct Log : RosterStorageListener {
    std::vector<std::string> events;
    void rosterDidPopulate() override { events.push_back("populated"); }
    void rosterDidAddUser(const RosterUser& u) override { events.push_back("add " + u.jid.bare()); }
    void rosterDidUpdateUser(const RosterUser& u) override { events.push_back("update " + u.jid.bare()); }
    void rosterDidRemoveUser(const RosterUser& u) override { events.push_back("remove " + u.jid.bare()); }
    void rosterDidAddResource(const RosterUser&, const RosterResource& r) override {
        events.push_back("+res " + r.jid.full());
    }
    void rosterDidRemoveResource(const RosterUser&, const RosterResource& r) override {
        events.push_back("-res " + r.jid.full());
    }
};

TEST(MemoryRosterStorage, PopulatesSilentlyThenReportsChanges) {
    auto log = std::make_shared<Log>();
    MemoryRosterStorage storage;
    ASSERT_TRUE(storage.configure(log, platform::dispatch::Queue::serial("roster")));
    // The second listener is refused, so the log stays bound for the rest of the test.
    EXPECT_FALSE(storage.configure(std::make_shared<Log>(), platform::dispatch::Queue::serial("x")));

    storage.beginRosterPopulation();
    // The capital in Bob@x is deliberate input: the address is expected back as bob@x below.
    storage.handleRosterItem(*Element::parse(
        "<item jid='Bob@x' name='Bob' subscription='both'><group>f</group><group>g</group></item>"));
    storage.handleRosterItem(*Element::parse("<item jid='carol@x' ask='subscribe'/>"));
    storage.endRosterPopulation();
    // Two items were stored, yet the only event is the closing one.
    EXPECT_EQ(log->events, std::vector<std::string>{"populated"});

    auto users = storage.users();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].jid.bare(), "bob@x");
    EXPECT_EQ(users[0].subscriptionState(), 3);
    EXPECT_EQ(users[0].groups, (std::vector<std::string>{"f", "g"}));
    EXPECT_TRUE(users[1].isPendingApproval());
    // Carol's item has no subscription, which is stored as "none" and maps to 0.
    EXPECT_EQ(users[1].subscriptionState(), 0);

    storage.handlePresence(*Element::parse("<presence from='bob@x/a'><priority>1</priority></presence>"));
    storage.handlePresence(*Element::parse("<presence from='bob@x/b'><priority>5</priority></presence>"));
    // No such user in the roster, hence no "+res stranger@x/a" in the final list.
    storage.handlePresence(*Element::parse("<presence from='stranger@x/a'/>"));
    // Resource b wins with priority 5 against 1.
    EXPECT_EQ(storage.user(*Jid::parse("bob@x"))->primaryResource()->jid.resource(), "b");
    storage.handlePresence(*Element::parse("<presence from='bob@x/b' type='unavailable'/>"));
    // Resource a is still there after b has left.
    EXPECT_TRUE(storage.user(*Jid::parse("bob@x"))->isOnline());

    storage.handleRosterItem(*Element::parse("<item jid='dave@x' subscription='none'/>"));
    // Carol is known from the population, so this is an update, while dave above is an addition.
    storage.handleRosterItem(*Element::parse("<item jid='carol@x' subscription='to'/>"));
    storage.handleRosterItem(*Element::parse("<item jid='bob@x' subscription='remove'/>"));
    // Bob's removal gives one event for the user and none for the resource a he still had.
    EXPECT_EQ(log->events, (std::vector<std::string>{"populated", "+res bob@x/a", "+res bob@x/b",
                                                     "-res bob@x/b", "add dave@x", "update carol@x",
                                                     "remove bob@x"}));
    EXPECT_FALSE(storage.userExists(*Jid::parse("bob@x")));
}

}  // namespace
}  // namespace platform::xmpp
