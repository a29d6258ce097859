#include "agent/shell/DataBaseSimple.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/foundation/Paths.h"

namespace {

constexpr const char* kRob = "robTable";
constexpr const char* kNick = "NickNameTable";

class DataBaseSimpleTest : public ::testing::Test {
  protected:
    platform::foundation::ScopedTemporaryHome home_;
};

TEST_F(DataBaseSimpleTest, InsertThenUpdateKeepsOneRow) {
    auto store = DataBaseSimple::sharedDataBaseWith("王海涛");
    ASSERT_TRUE(store->isOpen());
    ASSERT_TRUE(store->creatTableWithRob(kRob));

    EXPECT_FALSE(DataBaseSimple::selectMessageId("m1", kRob, "王海涛"));  // before any grab
    EXPECT_TRUE(DataBaseSimple::insertMessage("1", "m1", kRob, "王海涛"));
    EXPECT_TRUE(DataBaseSimple::updataRob("1", "m1", kRob, "王海涛"));
    // The callers' pattern: the insert fails on the existing key, the update sets the value.
    EXPECT_FALSE(DataBaseSimple::insertMessage("2", "m1", kRob, "王海涛"));
    EXPECT_TRUE(DataBaseSimple::updataRob("2", "m1", kRob, "王海涛"));

    EXPECT_EQ(DataBaseSimple::selectMessageId("m1", kRob, "王海涛"), "2");
    auto rows = DataBaseSimple::selectFromDataBase(kRob, "王海涛");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->messageId, "m1");
    EXPECT_EQ(rows[0]->robCustomer, "2");

    DataBaseSimple::deleteWithCondition("m1", kRob, "王海涛");
    EXPECT_FALSE(DataBaseSimple::selectMessageId("m1", kRob, "王海涛"));
}

TEST_F(DataBaseSimpleTest, QuotesAndSqlTextSurvive) {
    auto store = DataBaseSimple::sharedDataBaseWith("a1");
    ASSERT_TRUE(store->creatTableWithNickName(kNick));
    const std::string names[] = {"O'Brien", "x'); drop table NickNameTable; --", "\"双引号\"",
                                 "(null)"};
    for (const auto& name : names) {
        const std::string user = "fcwtl" + std::to_string(&name - names);
        EXPECT_TRUE(DataBaseSimple::insertNickName(name, user, kNick, "a1"));
        EXPECT_EQ(DataBaseSimple::selectUserName(user, kNick, "a1"), name);
    }
    EXPECT_TRUE(DataBaseSimple::updataNickName("it's", "fcwtl0", kNick, "a1"));
    EXPECT_EQ(DataBaseSimple::selectUserName("fcwtl0", kNick, "a1"), "it's");
    EXPECT_EQ(DataBaseSimple::selectFromNickName(kNick, "a1").size(), std::size(names));
    // A user name written as a quote-bearing key matches only itself.
    EXPECT_FALSE(DataBaseSimple::selectUserName("' or '1'='1", kNick, "a1"));
}

// The chat screens read nicknames of any agent, also one whose customer list never wrote one.
TEST_F(DataBaseSimpleTest, OpeningAnAgentsStoreMakesTheNicknameTable) {
    EXPECT_FALSE(DataBaseSimple::insertNickName("n", "u", kNick, "fresh"));  // not opened yet
    ASSERT_TRUE(DataBaseSimple::sharedDataBaseWith("fresh")->isOpen());
    EXPECT_FALSE(DataBaseSimple::selectUserName("u", kNick, "fresh"));
    EXPECT_TRUE(DataBaseSimple::insertNickName("n", "u", kNick, "fresh"));
    EXPECT_EQ(DataBaseSimple::selectUserName("u", kNick, "fresh"), "n");
    // A file that has the table already keeps its rows.
    DataBaseSimple::sharedDataBaseWith("other");
    EXPECT_EQ(DataBaseSimple::sharedDataBaseWith("fresh")->workerName(), "fresh");
    EXPECT_EQ(DataBaseSimple::selectUserName("u", kNick, "fresh"), "n");
}

TEST_F(DataBaseSimpleTest, EachAgentHasItsOwnFile) {
    DataBaseSimple::sharedDataBaseWith("agentA")->creatTableWithRob(kRob);
    ASSERT_TRUE(DataBaseSimple::insertMessage("2", "m1", kRob, "agentA"));
    // B logs in during the same run: the shared store moves to B's file.
    auto b = DataBaseSimple::sharedDataBaseWith("agentB");
    EXPECT_EQ(b->workerName(), "agentB");
    ASSERT_TRUE(b->creatTableWithRob(kRob));
    EXPECT_TRUE(DataBaseSimple::insertMessage("3", "m1", kRob, "agentB"));
    EXPECT_EQ(DataBaseSimple::selectMessageId("m1", kRob, "agentA"), "2");
    EXPECT_EQ(DataBaseSimple::selectMessageId("m1", kRob, "agentB"), "3");
    EXPECT_TRUE(std::filesystem::exists(DataBaseSimple::getFilePath("agentB.db")));
    // The same name gives the same store.
    EXPECT_EQ(DataBaseSimple::sharedDataBaseWith("agentB"), b);
}

// The same agent under another home (as each test, or a new user of the machine, has): the
// shared store opens the file there, so its tables are where the reads and writes look.
TEST_F(DataBaseSimpleTest, AnotherHomeGetsItsOwnStore) {
    auto first = DataBaseSimple::sharedDataBaseWith("王海涛");
    ASSERT_TRUE(first->creatTableWithNickName(kNick));
    platform::foundation::ScopedTemporaryHome other;
    auto second = DataBaseSimple::sharedDataBaseWith("王海涛");
    EXPECT_NE(second, first);
    EXPECT_EQ(second->file(), DataBaseSimple::getFilePath("王海涛.db"));
    ASSERT_TRUE(second->creatTableWithNickName(kNick));
    EXPECT_TRUE(DataBaseSimple::insertNickName("李先生", "fcwtl1", kNick, "王海涛"));
    EXPECT_EQ(DataBaseSimple::selectUserName("fcwtl1", kNick, "王海涛"), "李先生");
}

// Readers and writers on several threads share the store's one connection; a closed store leaves
// the operations to open the file themselves.
TEST_F(DataBaseSimpleTest, ThreadsShareTheConnectionAndAClosedStoreStillServes) {
    auto store = DataBaseSimple::sharedDataBaseWith("王海涛");
    ASSERT_TRUE(store->creatTableWithRob(kRob));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i) {
                const std::string id = "m" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_TRUE(DataBaseSimple::insertMessage("1", id, kRob, "王海涛"));
                EXPECT_TRUE(DataBaseSimple::updataNickName("n", id, kNick, "王海涛"));
                EXPECT_EQ(DataBaseSimple::selectMessageId(id, kRob, "王海涛"), "1");
            }
        });
    }
    threads.emplace_back([&] { store->creatTableWithRob("robTable2"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(DataBaseSimple::selectFromDataBase(kRob, "王海涛").size(), 40u);

    ASSERT_TRUE(store->closeData());
    EXPECT_FALSE(store->isOpen());
    EXPECT_TRUE(DataBaseSimple::updataRob("2", "m0_0", kRob, "王海涛"));
    EXPECT_EQ(DataBaseSimple::selectMessageId("m0_0", kRob, "王海涛"), "2");
}

TEST_F(DataBaseSimpleTest, MissingTablesAndOddTableNamesFailQuietly) {
    EXPECT_FALSE(DataBaseSimple::insertMessage("1", "m", kRob, "nobody"));
    EXPECT_FALSE(DataBaseSimple::selectMessageId("m", kRob, "nobody"));
    auto store = DataBaseSimple::sharedDataBaseWith("nobody");
    EXPECT_FALSE(store->creatTableWithRob("robTable; drop table x"));
    EXPECT_TRUE(DataBaseSimple::selectFromDataBase("bad name", "nobody").empty());
}

TEST_F(DataBaseSimpleTest, WorkerNamesStayInsideDocuments) {
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {
        {"王海涛", "王海涛.db"},
        {"a/b\\c", "a_b_c.db"},
        {"..", "_..db"},
        {"x..y", "x_.y.db"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DataBaseSimple::databaseFileName(c.name), c.file) << c.name;
    }
    EXPECT_EQ(DataBaseSimple::databaseFileName(std::string("a\0b", 3)), "a_b.db");
    const std::string odd = DataBaseSimple::databaseFileName("../../etc/passwd");
    EXPECT_EQ(odd.find('/'), std::string::npos) << odd;
    EXPECT_EQ(odd.find(".."), std::string::npos) << odd;

    auto store = DataBaseSimple::sharedDataBaseWith("../escape");
    ASSERT_TRUE(store->creatTableWithRob(kRob));
    ASSERT_TRUE(DataBaseSimple::insertMessage("1", "m", kRob, "../escape"));
    EXPECT_TRUE(std::filesystem::exists(platform::foundation::documentsDir() / "_._escape.db"));
    EXPECT_FALSE(std::filesystem::exists(platform::foundation::home() / "escape.db"));
}

}  // namespace
