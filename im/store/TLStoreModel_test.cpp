// The message store against a small in-memory model of it: random saves (received, sent, group
// members' and the agent's own group messages, redeliveries, ids shared by several senders),
// pagings, read marks, unread counts as the conversation list and an opened conversation load
// them, and removals of a message and of a whole conversation, for two accounts on one device.
// Both are compared after every step; a failure names the seed and the step, and HB_STORE_SEED
// replays one seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <tuple>

#include "im/store/StoreTestSupport.h"
#include "im/store/TLConversation.h"
#include "im/store/TLMessage+TLCategory.h"

namespace {

// One message as the model holds it. For a group member's message `from` is the group and `to` the
// account; for the agent's own group message it is the other way round, with the account as
// sender. `hasSetConversation` records that a link was once made and stays true after the link is
// cleared, so the row is not linked a second time.
struct Row {
    int64_t rowId = 0;
    std::string account, from, to, sender, id;  // sender: the group member ("" one-to-one)
    int64_t ts = 0;
    bool read = false;
    bool isGroup = false;
    std::string text;
    std::optional<int64_t> conversation;
    bool hasSetConversation = false;

    // What makes two rows the same message. Time, text and read state are not part of it, so a
    // redelivery with a new time still finds the stored row, while one id under two group members
    // gives two rows. The tuple holds references and must not outlive the row.
    auto key() const { return std::tie(account, from, to, sender, id); }
    const std::string& chatter() const { return from == account ? to : from; }
};

// Row id, account, group flag and conversation link are left out, so two rows with the same text
// here can still differ in those; compareAll checks the row ids separately.
std::string describe(const Row& r) {
    std::ostringstream s;
    s << r.from << ">" << r.to << "/" << r.sender << "#" << r.id << "@" << r.ts
      << (r.read ? " read" : " unread") << " '" << r.text << "'";
    return s.str();
}

// Rows with equal times fall back on the row id, so the order is total: of two rows at time 7 with
// ids 3 and 5, the one with id 3 comes first.
bool olderFirst(const Row& a, const Row& b) {
    return std::tie(a.ts, a.rowId) < std::tie(b.ts, b.rowId);
}

// What the store should hold. A new row's id is one past the largest given while the store is
// open, even after the largest rows went, so ties in time order as the store orders them.
class Model {
  public:
    std::vector<Row> rows;
    // Never lowered by a removal. After rows 1 to 5 are stored and row 5 is removed, the next
    // insert still gets 6.
    int64_t highest = 0;
    std::map<std::pair<std::string, std::string>, int64_t> conversations;

    // The pointer leads into `rows` and is good only until the next insert or removal.
    Row* find(const Row& r) {
        for (auto& x : rows)
            if (x.key() == r.key()) return &x;
        return nullptr;
    }
    std::optional<int64_t> conversationOf(const Row& r) const {
        auto it = conversations.find({r.account, r.chatter()});
        if (it == conversations.end()) return std::nullopt;
        return it->second;
    }
    // saveMessage: a stored message is updated in place, a read one stays read; its
    // conversation link is set once.
    void upsert(Row r) {
        const auto link = conversationOf(r);
        // The row keeps its row id, so saving it again can move it in time but not past others it
        // ties with. A row read at time 5 and saved again as unread at time 9 ends up at 9 and
        // still read.
        if (Row* old = find(r)) {
            old->ts = r.ts;
            old->text = r.text;
            old->read = old->read || r.read;
            old->isGroup = r.isGroup;
            // A row stored before its conversation was saved gets its link here, on a later save.
            // One whose conversation was removed has the flag set already and stays unlinked.
            if (!old->hasSetConversation) old->conversation = link;
            old->hasSetConversation = old->hasSetConversation || link.has_value();
            return;
        }
        insert(std::move(r));
    }
    // saveNewMessages: a stored message stays as it is.
    bool add(Row r) {
        // Batch entries are added one at a time, so the second copy of a message within one batch
        // finds the first and answers false.
        if (find(r)) return false;
        insert(std::move(r));
        return true;
    }
    // Answers copies, oldest first; page, unread and openedLatest rely on that order or on the
    // same selection.
    std::vector<Row> ofChatter(const std::string& account, const std::string& chatter) const {
        std::vector<Row> out;
        for (const auto& r : rows)
            if (r.account == account && r.chatter() == chatter) out.push_back(r);
        std::sort(out.begin(), out.end(), olderFirst);
        return out;
    }
    std::vector<Row> ofAccount(const std::string& account) const {
        std::vector<Row> out;
        for (const auto& r : rows)
            if (r.account == account) out.push_back(r);
        std::sort(out.begin(), out.end(), olderFirst);
        return out;
    }
    uint64_t unread(const std::string& account, const std::string& chatter) const {
        uint64_t n = 0;
        for (const auto& r : ofChatter(account, chatter)) n += !r.read;
        return n;
    }
    uint64_t totalUnread(const std::string& account) const {
        uint64_t n = 0;
        for (const auto& r : ofAccount(account)) n += !r.read;
        return n;
    }
    // The newest `count` rows strictly older than `before`, still oldest first; a count of 0 sets
    // no limit. With times 1, 3, 5, 7, a count of 2 and before 7, the candidates are 1, 3, 5 and
    // the answer is 3, 5.
    std::vector<Row> page(const std::string& account, const std::string& chatter, uint64_t count,
                          int64_t before) const {
        std::vector<Row> out;
        for (const auto& r : ofChatter(account, chatter))
            if (r.ts < before) out.push_back(r);
        if (count != 0 && out.size() > count) out.erase(out.begin(), out.end() - count);
        return out;
    }
    // Counts only the rows whose state really changes, so marking a conversation read twice
    // answers 0 the second time.
    uint64_t markAll(const std::string& account, const std::string& chatter, bool asRead) {
        uint64_t changed = 0;
        for (auto& r : rows)
            if (r.account == account && r.chatter() == chatter && r.read != asRead) {
                r.read = asRead;
                ++changed;
            }
        return changed;
    }
    // markMessageInConversation: the newest row of that id in the conversation.
    void markOne(const std::string& account, const std::string& chatter, const std::string& id,
                 bool asRead) {
        Row* newest = nullptr;
        // Newest means the highest row id here, not the latest time. Several group members can
        // share an id, so more than one row may match.
        for (auto& r : rows)
            if (r.account == account && r.chatter() == chatter && r.id == id &&
                (!newest || r.rowId > newest->rowId))
                newest = &r;
        if (newest) newest->read = asRead;
    }
    void removeRow(const Row& r) {
        std::erase_if(rows, [&](const Row& x) { return x.key() == r.key(); });
    }
    void removeChatter(const std::string& account, const std::string& chatter) {
        std::erase_if(rows,
                      [&](const Row& x) { return x.account == account && x.chatter() == chatter; });
    }
    // A conversation already stored keeps its id. A new one gets one past the largest id now held
    // over all accounts, so unlike a row id it can come back: with 1 and 2 stored, removing 2
    // makes the next one 2 again. Rows already stored are not linked here.
    void saveConversation(const std::string& account, const std::string& chatter) {
        if (conversations.count({account, chatter})) return;
        int64_t top = 0;
        for (const auto& [k, id] : conversations) top = std::max(top, id);
        conversations[{account, chatter}] = top + 1;
    }
    // Its messages are unlinked and not linked again.
    void removeConversation(const std::string& account, const std::string& chatter) {
        auto it = conversations.find({account, chatter});
        if (it == conversations.end()) return;
        // The links have to go before the id can be given out again, or old rows would seem to
        // belong to the next conversation that gets the same id. hasSetConversation is left as it
        // is.
        for (auto& r : rows)
            if (r.conversation == it->second) r.conversation.reset();
        conversations.erase(it);
    }
    // A stored conversation opens with the newest message linked to it, else with the
    // chatter's newest; a new record holds none.
    std::optional<Row> openedLatest(const std::string& account, const std::string& chatter) const {
        auto it = conversations.find({account, chatter});
        if (it == conversations.end()) return std::nullopt;
        // A linked row wins even over a later unlinked one. If a message at time 9 was stored
        // before the conversation and one at time 3 after it, this answers the row at 3, whereas
        // the conversation list is expected to show the one at 9.
        std::optional<Row> linked;
        for (const auto& r : rows)
            if (r.conversation == it->second &&
                (!linked || olderFirst(*linked, r)))
                linked = r;
        if (linked) return linked;
        auto all = ofChatter(account, chatter);
        if (all.empty()) return std::nullopt;
        return all.back();
    }

  private:
    // The row id and link in the given row are overwritten, so a copy of a stored row can be
    // passed in. Without a stored conversation the flag stays false, which leaves a later upsert
    // free to link the row.
    void insert(Row r) {
        r.rowId = ++highest;
        r.conversation = conversationOf(r);
        r.hasSetConversation = r.conversation.has_value();
        rows.push_back(std::move(r));
    }
};

// Puts a stored row into the same form as describe gives for a model row. The text is read by
// building the message from its stored bodies; if that fails it stays empty and shows up as a
// difference, as generated texts are never empty.
std::string describeStored(const TLMessageRow& r) {
    Row x;
    x.from = r.from;
    x.to = r.to;
    x.sender = r.groupSenderName;
    x.id = r.messageId;
    x.ts = r.timestamp;
    x.read = r.isRead;
    auto m = TLMessageCategory::createMessageFromObject(r);
    if (m && !m->messageBodies().empty())
        if (auto t = std::dynamic_pointer_cast<TLTextMessageBody>(m->messageBodies().front()))
            x.text = t->text();
    return describe(x);
}

// Must give the same format as describeLatest, since the two strings are compared directly. Time,
// text and read state are not compared for a latest message.
std::string describeMessage(const std::shared_ptr<TLMessage>& m) {
    if (!m) return "none";
    Row x;
    x.from = m->from();
    x.to = m->to();
    x.sender = m->groupSenderName();
    x.id = m->messageId();
    return x.from + ">" + x.to + "/" + x.sender + "#" + x.id;
}

std::string describeLatest(const std::optional<Row>& r) {
    return r ? r->from + ">" + r->to + "/" + r->sender + "#" + r->id : "none";
}

// Each item starts with a line break, so an empty list gives an empty string and a mismatch prints
// as two readable lists.
template <class T, class F>
std::string lines(const std::vector<T>& items, F&& each) {
    std::string out;
    for (const auto& i : items) out += "\n  " + each(i);
    return out;
}

// Drives the store and the model with the same random steps: `step` picks an operation, applies it
// to both and compares its answer, then compareAll checks the whole state. The helpers report a
// difference as a string, and `run` turns the first one into a test failure.
class StoreModel : public StoreTest {
  protected:
    // Two agents share the device; each talks with the other too.
    const std::vector<std::string> accounts_ = {kMe, "ann"};
    const std::vector<std::string> peers_ = {"ann", "bob", kMe};
    // A leading 'g' is what marks a chatter as a group in message, open and step, so a name added
    // to `peers_` must not begin with it.
    const std::vector<std::string> groups_ = {"g1", "g2"};
    const std::vector<std::string> members_ = {"ann", "cat", "dan", kMe};

    // The single source of randomness. Adding, dropping or reordering a draw anywhere changes what
    // every seed plays from there on.
    std::mt19937_64 rng_;
    Model model_;
    int fresh_ = 0;

    // `n` must not be 0, as n - 1 would wrap round. Callers of `any` therefore check for an empty
    // list first.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    template <class T>
    const T& any(const std::vector<T>& v) {
        return v[pick(v.size())];
    }
    // The draw is 0 to 99, so 0 percent never holds and 100 always does.
    bool chance(int percent) { return int(pick(100)) < percent; }

    std::vector<std::string> chattersOf(const std::string& account) {
        std::vector<std::string> out = groups_;
        for (const auto& p : peers_)
            if (p != account) out.push_back(p);
        return out;
    }

    // A message as it reaches the store: received, sent, a group member's or the agent's own
    // group message; sometimes a redelivery of a stored one, or another sender's id.
    Row message(const std::string& account, int step) {
        auto stored = model_.ofAccount(account);
        Row r;
        r.account = account;
        if (!stored.empty() && chance(25)) {
            // The whole row is copied, which keeps its key; the time and text are replaced below.
            // In a batch the choice is made from the rows stored before the batch.
            r = any(stored);  // redelivered or saved again
        } else {
            const std::string chatter = any(chattersOf(account));
            const bool group = chatter[0] == 'g';
            const bool mine = chance(35);
            r.from = mine ? account : chatter;
            r.to = mine ? chatter : account;
            r.isGroup = group;
            if (group) r.sender = mine ? account : any(members_);
            // A borrowed id usually meets another sender or chatter and makes a new row, but if
            // the rest of the key matches too it is one more redelivery.
            r.id = !stored.empty() && chance(15) ? any(stored).id : "i" + std::to_string(++fresh_);
            r.read = mine || chance(15);
        }
        // Only 60 different times, 1 to 60, so ties are common and the row id order is really put
        // to the test.
        r.ts = 1 + int64_t(pick(60));
        r.text = "t" + std::to_string(step);
        if (chance(10)) r.read = !r.read;
        return r;
    }

    // The row id and conversation link are not carried over: the store has to arrive at its own,
    // which are then compared with the model's.
    static std::shared_ptr<TLMessage> record(const Row& r) {
        auto m = text(r.from, r.to, r.text, r.ts, r.read);
        m->setMessageId(r.id);
        m->setIsGroup(r.isGroup);
        m->setGroupSenderName(r.sender);
        return m;
    }

    // Every row of each account, each conversation's unread count, the account's total.
    std::string compareAll() {
        for (const auto& account : accounts_) {
            auto stored = db()->loadMessagesForAccount(account);
            if (!stored) return "the store answered no rows for " + account;
            auto expected = model_.ofAccount(account);
            auto got = lines(*stored, describeStored);
            auto want = lines(expected, describe);
            if (got != want) return account + " holds" + got + "\nexpected" + want;
            // Equal text above means equally many rows on both sides, so the index is valid for
            // both lists.
            for (size_t i = 0; i < expected.size(); ++i)
                if ((*stored)[i].rowId != expected[i].rowId)
                    return "row ids differ at " + describe(expected[i]);
            // The account's own name too, as the chat manager may be asked for it.
            auto names = chattersOf(account);
            names.push_back(account);
            for (const auto& chatter : names) {
                // The count answered by the store's query has to agree with the one it keeps in
                // memory, and then with the model, so a stale counter is told apart from a wrong
                // stored state.
                const auto n = db()->unreadMessagesCountForConversation(chatter, account);
                if (db()->unreadCountNow(chatter, account) != n)
                    return account + "'s unread count with " + chatter + " in memory is " +
                           std::to_string(db()->unreadCountNow(chatter, account)) + ", stored " +
                           std::to_string(n);
                // No generated message has the account as its own chatter, so for that name only
                // the two counts are held against each other.
                if (chatter == account) continue;
                if (n != model_.unread(account, chatter))
                    return account + "'s unread count with " + chatter + " is " +
                           std::to_string(n) + ", expected " +
                           std::to_string(model_.unread(account, chatter));
            }
            if (db()->totalUnreadMessagesCountForAccount(account) != model_.totalUnread(account))
                return account + "'s total unread count differs";
            if (db()->unreadTotalNow(account) != model_.totalUnread(account))
                return account + "'s total unread count in memory differs";
        }
        return "";
    }

    // A conversation record for the chatter, opened from the store as the chat screen does.
    std::shared_ptr<TLConversation> open(const std::string& account, const std::string& chatter) {
        setAccount(account);
        if (auto c = db()->loadConversationForChatter(chatter, account)) return c;
        auto c = TLConversation::create();
        c->setInternal(TLConversationInternal::initWithChatter(chatter, chatter[0] == 'g'));
        return c;
    }

    // One random step against both; answers what differed, or "".
    std::string step(int n) {
        // Account, chatter and operation are drawn before any branch, even where the chatter goes
        // unused. The bounds on `op` are running percentages: below 20 saves one message, 20 to 39
        // saves a batch, 40 to 54 reads a page, and so on.
        const std::string account = chance(80) ? accounts_[0] : accounts_[1];
        const std::string chatter = any(chattersOf(account));
        const size_t op = pick(100);
        std::ostringstream what;
        what << account << ": ";
        if (op < 20) {
            Row r = message(account, n);
            what << "save " << describe(r);
            if (!db()->saveMessage(record(r), account)) return what.str() + " answered NO";
            model_.upsert(r);
        } else if (op < 40) {
            std::vector<Row> batch;
            for (size_t i = 0, k = 1 + pick(4); i < k; ++i) batch.push_back(message(account, n));
            if (chance(20)) batch.push_back(batch.front());  // the same stanza twice in a batch
            std::vector<std::shared_ptr<TLMessage>> records;
            std::vector<bool> expected;
            what << "save new";
            for (const auto& r : batch) {
                what << " [" << describe(r) << "]";
                records.push_back(record(r));
                // The model takes the batch first, entry by entry, and its answers become the
                // expected ones. Stored messages and repeats within the batch both give false.
                expected.push_back(model_.add(r));
            }
            if (db()->saveNewMessages(records, account) != expected)
                return what.str() + ": the answers differ";
        } else if (op < 55) {
            const uint64_t count = pick(6);
            auto all = model_.ofChatter(account, chatter);
            int64_t before = INT64_MAX;
            // Lands one before, at or one after the time of a stored row, to try the strict bound:
            // for a row at time 5 the limit is 4, 5 or 6, and only 6 lets that row in.
            if (!all.empty() && !chance(10)) before = any(all).ts + int64_t(pick(3)) - 1;
            what << "page of " << count << " with " << chatter << " before " << before;
            auto got = db()->loadNumbersOfMessages(count, before, chatter, account);
            if (!got) return what.str() + ": none";
            auto want = model_.page(account, chatter, count, before);
            if (lines(*got, describeStored) != lines(want, describe))
                return what.str() + ":" + lines(*got, describeStored) + "\nexpected" +
                       lines(want, describe);
            auto whole = db()->loadMessagesOfChatter(chatter, account);
            if (!whole || lines(*whole, describeStored) !=
                              lines(model_.ofChatter(account, chatter), describe))
                return what.str() + ": the chatter's messages differ";
        } else if (op < 63) {
            const bool asRead = chance(70);
            what << "mark all with " << chatter << (asRead ? " read" : " unread");
            // Opened before the change, so the record starts with the old unread count and has to
            // bring it up to date itself; that is checked after the call.
            auto c = open(account, chatter);
            const uint64_t want = model_.markAll(account, chatter, asRead);
            const uint64_t got = c->markMessagesAsRead(asRead);
            if (got != want)
                return what.str() + ": " + std::to_string(got) + " changed, expected " +
                       std::to_string(want);
            if (c->unreadMessagesCount() != model_.unread(account, chatter))
                return what.str() + ": the record's count is " +
                       std::to_string(c->unreadMessagesCount());
        } else if (op < 71) {
            auto all = model_.ofChatter(account, chatter);
            // Nothing to pick from, and neither side has changed, so the step ends without a
            // comparison.
            if (all.empty()) return "";
            const Row r = any(all);
            const bool asRead = chance(60);
            what << "mark " << r.id << " with " << chatter << (asRead ? " read" : " unread");
            if (!db()->markMessageInConversation(r.id, chatter, asRead, account))
                return what.str() + ": answered NO";
            // With a shared id the row marked may be another than the one picked: if rows 3 and 8
            // of one group both have the id i2, picking row 3 marks row 8.
            model_.markOne(account, chatter, r.id, asRead);
        } else if (op < 77) {
            auto all = model_.ofAccount(account);
            if (all.empty()) return "";
            const Row r = any(all);
            what << "remove " << describe(r);
            if (!db()->removeMessage(record(r), account)) return what.str() + ": answered NO";
            model_.removeRow(r);
        } else if (op < 80) {
            what << "remove the conversation with " << chatter << " and its messages";
            auto c = open(account, chatter);
            // Taken before the removal, both for the expected count and so that a failure can list
            // the rows that were there.
            const auto held = model_.ofChatter(account, chatter);
            const uint64_t want = held.size();
            what << lines(held, describe);
            // As the chat manager removes it, or straight from the store.
            const bool byRecord = chance(70);
            const uint64_t got = byRecord ? c->removeAllMessages()
                                          : uint64_t(db()->removeMessagesOfChatter(chatter, account));
            // Neither way of removing the messages is relied on to remove the conversation record;
            // this call follows both, also when no conversation was stored.
            db()->removeConversation(chatter, account);
            model_.removeChatter(account, chatter);
            model_.removeConversation(account, chatter);
            if (got != want)
                return what.str() + ": " + std::to_string(got) + " removed, expected " +
                       std::to_string(want);
            if (byRecord && c->unreadMessagesCount() != 0) return what.str() + ": unread left";
        } else if (op < 83) {
            what << "remove the conversation with " << chatter << ", keeping its messages";
            db()->removeConversation(chatter, account);
            // The rows stay but lose their link for good. If the conversation is saved again, it
            // opens with the chatter's newest message until a newly stored one is linked.
            model_.removeConversation(account, chatter);
        } else if (op < 89) {
            what << "save the conversation with " << chatter;
            auto c = TLConversation::create();
            c->setInternal(TLConversationInternal::initWithChatter(chatter, chatter[0] == 'g', 0));
            if (!db()->saveConversation(c, account)) return what.str() + ": answered NO";
            model_.saveConversation(account, chatter);
        } else if (op < 95) {
            what << "load the conversation list";
            setAccount(account);
            auto list = db()->loadAllConversationsForAccount(account);
            if (!list) return what.str() + ": none";
            std::string got, want;
            for (const auto& c : *list)
                got += "\n  " + c->chatter() + " " + std::to_string(c->unreadMessagesCount()) +
                       " " + describeMessage(c->latestMessage());
            // The list is expected in order of conversation id, while the model's map is ordered
            // by name, so the entries are sorted again.
            std::vector<std::pair<int64_t, std::string>> byId;
            for (const auto& [k, id] : model_.conversations)
                if (k.first == account) byId.emplace_back(id, k.second);
            std::sort(byId.begin(), byId.end());
            for (const auto& [id, c] : byId) {
                // The list takes the chatter's newest message whether linked or not, unlike
                // openedLatest.
                auto all = model_.ofChatter(account, c);
                want += "\n  " + c + " " + std::to_string(model_.unread(account, c)) + " " +
                        describeLatest(all.empty() ? std::nullopt : std::optional(all.back()));
            }
            if (got != want) return what.str() + ":" + got + "\nexpected" + want;
        } else {
            what << "open the conversation with " << chatter;
            auto c = open(account, chatter);
            const std::string got = std::to_string(c->unreadMessagesCount()) + " " +
                                    describeMessage(c->latestMessage());
            // A chatter without a stored conversation still has to show its unread count, though
            // it has no latest message.
            const std::string want = std::to_string(model_.unread(account, chatter)) + " " +
                                     describeLatest(model_.openedLatest(account, chatter));
            if (got != want) return what.str() + ": " + got + ", expected " + want;
        }
        // `open` and the list step may have left the other account logged in. The returns above
        // that skip this either changed no account or report a difference, which ends the run.
        setAccount(kMe);
        const std::string diff = compareAll();
        return diff.empty() ? "" : what.str() + ": after it, " + diff;
    }

    // Seeds only the generator. The store, the model and `fresh_` must be new, or the same seed
    // does not play the same steps.
    void run(uint64_t seed, int steps) {
        rng_.seed(seed);
        for (int n = 0; n < steps; ++n) {
            const std::string diff = step(n);
            ASSERT_EQ(diff, "") << "seed " << seed << ", step " << n
                                << " (replay: HB_STORE_SEED=" << seed << ")";
        }
    }
};

TEST_F(StoreModel, RandomStepsMatchTheModel) {
    if (const char* seed = std::getenv("HB_STORE_SEED")) {
        // Runs 3000 steps instead of 800. Both start from an empty state, so the first 800 are
        // those of the normal run with that seed and a failure found there comes up again.
        run(std::strtoull(seed, nullptr, 10), 3000);
        return;
    }
    for (uint64_t seed : {1u, 2u, 3u, 4u}) {
        if (seed > 1) {  // a fresh store for each seed
            // Seed 1 uses the store the fixture has already set up. For the others the model
            // starts over with the store, as row ids are expected from 1 again, and `fresh_`
            // returns to 0 so that message ids match a replay of the seed alone.
            TearDown();
            SetUp();
            model_ = Model{};
            fresh_ = 0;
        }
        run(seed, 800);
        // A fatal assertion only leaves `run`, not the test, so without this check the next seed
        // would go on after a failure.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
