/*
 * Checks the settings against real files in a temporary home: values and their types after
 * reopening, removal, damaged files, failed writes and the standard instance. Most tests open a
 * second instance on the same path, since only that shows what reached the disk.
 */
#include "platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "platform/foundation/Paths.h"

namespace platform::foundation {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

class UserDefaultsTest : public ::testing::Test {
  protected:
    // Declared before file_, whose initial value needs its path; it also outlives file_.
    ScopedTemporaryHome home_;
    // The "prefs" folder does not exist yet, so the first write has to create it.
    fs::path file_ = home_.path() / "prefs" / "test.json";
};

TEST_F(UserDefaultsTest, TypedValuesSurviveReopening) {
    // 9223372036854775806 has no exact double, so a detour through floating point would change it
    // and fail the test.
    const int64_t big = std::numeric_limits<int64_t>::max() - 1;
    {
        UserDefaults d(file_);
        EXPECT_TRUE(d.set("s", "text"));
        EXPECT_TRUE(d.set("i", big));
        EXPECT_TRUE(d.set("b", false));
        EXPECT_TRUE(d.set("d", 2.0));  // a whole double must stay a double
        EXPECT_TRUE(d.set("j", ordered_json{{"z", 1}, {"a", {1, 2}}}));
    }
    UserDefaults d(file_);
    EXPECT_EQ(d.string("s"), "text");
    EXPECT_EQ(d.integer("i"), big);
    EXPECT_EQ(d.boolean("b"), false);
    EXPECT_EQ(d.doubleValue("d"), 2.0);
    EXPECT_EQ(d.integer("d"), std::nullopt);
    EXPECT_EQ(d.json("j")->dump(), R"({"z":1,"a":[1,2]})");  // key order kept
}

TEST_F(UserDefaultsTest, ReadsOfAnotherTypeOrMissingKeyAnswerNothing) {
    UserDefaults d(file_);
    d.set("s", "1");
    d.set("i", 1);
    EXPECT_EQ(d.integer("s"), std::nullopt);
    EXPECT_EQ(d.boolean("i"), std::nullopt);
    EXPECT_EQ(d.string("i"), std::nullopt);
    EXPECT_EQ(d.doubleValue("i"), 1.0);  // integers read as doubles
    EXPECT_EQ(d.string("missing"), std::nullopt);
    EXPECT_EQ(d.json("missing"), std::nullopt);
}

TEST_F(UserDefaultsTest, RemoveAndNullArePersisted) {
    {
        UserDefaults d(file_);
        d.set("a", 1);
        d.set("b", 2);
        d.set("c", 3);
        d.remove("a");
        // A null must remove the key, not store a null under it.
        d.set("b", nullptr);
        EXPECT_FALSE(d.contains("a"));
        EXPECT_FALSE(d.contains("b"));
    }
    UserDefaults d(file_);
    EXPECT_FALSE(d.contains("a"));
    EXPECT_FALSE(d.contains("b"));
    EXPECT_EQ(d.integer("c"), 3);
}

TEST_F(UserDefaultsTest, UnreadableFileStartsEmptyAndIsKeptAside) {
    // Broken JSON, valid JSON that is no object, and an empty file.
    for (const char* content : {"{not json", "[1,2]", ""}) {
        fs::create_directories(file_.parent_path());
        // The unnamed stream closes at the end of this statement, so the content is in the file
        // before it is opened below.
        std::ofstream(file_) << content;
        UserDefaults d(file_);
        EXPECT_FALSE(d.contains("x")) << content;
        fs::path aside = file_;
        aside += ".bad";
        EXPECT_TRUE(fs::exists(aside)) << content;
        EXPECT_TRUE(d.set("x", 1));
        EXPECT_EQ(UserDefaults(file_).integer("x"), 1);
        // Without this, the ".bad" file of one round would satisfy the check of the next.
        fs::remove(aside);
        fs::remove(file_);
    }
}

TEST_F(UserDefaultsTest, FailedWriteKeepsValueAndReportsIt) {
    // A regular file where the folder should be makes every write fail.
    std::ofstream(home_.path() / "blocker") << "x";
    UserDefaults d(home_.path() / "blocker" / "prefs.json");
    EXPECT_FALSE(d.set("k", "v"));
    // Memory keeps the value though the disk refused it.
    EXPECT_EQ(d.string("k"), "v");
    // The change is still pending, so this tries the write again and fails again.
    EXPECT_FALSE(d.synchronize());
}

TEST_F(UserDefaultsTest, LeavesNoTemporaryFilesBehind) {
    UserDefaults d(file_);
    // Each set writes through its own temporary name, so a leftover would show up in the listing.
    for (int i = 0; i < 5; ++i) d.set("k", i);
    EXPECT_TRUE(d.synchronize());
    int files = 0;
    for (const auto& e : fs::directory_iterator(file_.parent_path())) {
        ++files;
        EXPECT_EQ(e.path(), file_);
    }
    EXPECT_EQ(files, 1);
}

TEST(UserDefaultsStandard, FollowsTheHomeAfterReset) {
    fs::path firstFile;
    {
        ScopedTemporaryHome home;
        auto& d = UserDefaults::standard();
        // Repeated calls give the same object until a reset.
        EXPECT_EQ(&d, &UserDefaults::standard());
        firstFile = d.filePath();
        EXPECT_EQ(firstFile.parent_path(), home.path() / "Library" / "Preferences");
        d.set("k", "first");
        EXPECT_TRUE(fs::exists(firstFile));
    }
    // The first guard's end retired the old instance, and this one starts a new empty home, so
    // neither the path nor "k" may carry over.
    ScopedTemporaryHome home;
    EXPECT_NE(UserDefaults::standard().filePath(), firstFile);
    EXPECT_EQ(UserDefaults::standard().string("k"), std::nullopt);
}

}  // namespace
}  // namespace platform::foundation
