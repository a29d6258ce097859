/*
 * Checks the folder layout, the encoding of names and the generated identifiers against a
 * temporary home. The fixture installs a user name provider that reads its `user` field, so a test
 * switches accounts simply by assigning to it. Tests that look for folders on disk first call the
 * function that creates them.
 */
#include "im/core/DirectoryUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/Paths.h"

namespace {

namespace fs = std::filesystem;

class DirectoryUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The lambda holds `this`, so it must be uninstalled before the fixture is destroyed;
        // TearDown does that by putting the previous provider back.
        previous = DirectoryUtils::setUserNameProvider([this] { return user; });
    }
    // The info center's provider comes back for the tests after this one.
    void TearDown() override { DirectoryUtils::setUserNameProvider(std::move(previous)); }

    // True when `path` lies strictly below `folder`. weakly_canonical resolves ".." and links and
    // tolerates parts that do not exist. The added slash keeps a sibling such as "chatter" from
    // matching the prefix "chat".
    static bool inside(const fs::path& path, const fs::path& folder) {
        auto p = fs::weakly_canonical(path).string();
        auto f = fs::weakly_canonical(folder).string() + "/";
        return p.rfind(f, 0) == 0;
    }

    // As a member it is built before SetUp and destroyed after TearDown, so the temporary home
    // covers the whole test.
    platform::foundation::ScopedTemporaryHome home;
    std::function<std::string()> previous;
    std::string user = "alice";
};

TEST_F(DirectoryUtilsTest, FoldersLieUnderTheHome) {
    auto library = fs::path(DirectoryUtils::applicationLibraryDirectory());
    EXPECT_EQ(library, home.path() / "Library");
    EXPECT_EQ(DirectoryUtils::applicationLogDirectory(), library.string());
    EXPECT_EQ(fs::path(DirectoryUtils::applicationDocumentsDirectory()), home.path() / "Documents");
    EXPECT_EQ(fs::path(DirectoryUtils::chatBufferDir()), library / "appdata/chatbuffer");
    EXPECT_TRUE(fs::is_directory(library / "appdata/chatbuffer"));
}

TEST_F(DirectoryUtilsTest, EveryKindOfChatterFolderIsTheSameFolder) {
    auto files = DirectoryUtils::chatFileDirForChatter("bob");
    EXPECT_EQ(fs::path(files), home.path() / "Library/appdata/alice/chat/bob/messages");
    EXPECT_TRUE(fs::is_directory(files));
    EXPECT_EQ(DirectoryUtils::chatImageDirForChatter("bob"), files);
    EXPECT_EQ(DirectoryUtils::chatAudioDirForChatter("bob"), files);
    EXPECT_EQ(DirectoryUtils::chatVideoDirForChatter("bob"), files);
    for (unsigned type : {2u, 3u, 5u, 6u}) {
        EXPECT_EQ(DirectoryUtils::chatDirForChatter("bob", type), files) << type;
    }
}

TEST_F(DirectoryUtilsTest, OtherBodyTypesHaveNoFolderAndCreateNothing) {
    for (unsigned type : {1u, 4u, 7u}) {
        EXPECT_EQ(DirectoryUtils::chatDirForChatter("carol", type), std::nullopt) << type;
    }
    // The check is on carol's own folder, the parent of "messages", so even a half-built path
    // would show.
    EXPECT_FALSE(fs::exists(home.path() / "Library/appdata/alice/chat/carol"));
}

TEST_F(DirectoryUtilsTest, AFileInTheWayIsReplacedByTheFolder) {
    // Only the parent is created, which lets the next line put a regular file exactly where the
    // folder belongs. The temporary stream closes at the end of that statement, before
    // chatBufferDir runs.
    fs::create_directories(home.path() / "Library/appdata");
    std::ofstream(home.path() / "Library/appdata/chatbuffer") << "not a folder";
    auto dir = DirectoryUtils::chatBufferDir();
    EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(DirectoryUtilsTest, ChatterFoldersFollowTheLoggedInAccount) {
    auto before = DirectoryUtils::chatFileDirForChatter("bob");
    user = "dave";
    auto after = DirectoryUtils::chatFileDirForChatter("bob");
    EXPECT_EQ(fs::path(after), home.path() / "Library/appdata/dave/chat/bob/messages");
    EXPECT_NE(before, after);
}

TEST_F(DirectoryUtilsTest, NamesFromPeersStayInsideTheirFolder) {
    // The string with a NUL needs its length, 7, or it would stop after "x". "%2E%2E" is listed
    // beside ".." because the latter encodes to that very text; `seen` proves that the literal one
    // comes out differently.
    const std::string hostile[] = {
        "..", ".", "", "../../etc", "a/b", "a\\b", std::string("x\0/../y", 7), "/abs", "%2E%2E"};
    auto chatRoot = fs::path(DirectoryUtils::_chatRootDir());
    std::set<std::string> seen;
    for (const auto& name : hostile) {
        auto safe = DirectoryUtils::sanitizedPathComponent(name);
        EXPECT_TRUE(DirectoryUtils::isSafePathComponent(safe)) << safe;
        EXPECT_TRUE(seen.insert(safe).second) << "collision: " << safe;
        auto dir = fs::path(DirectoryUtils::chatFileDirForChatter(name));
        EXPECT_TRUE(inside(dir, chatRoot)) << dir;
        // The path is root, chatter, "messages", so two steps up must reach the root. An unencoded
        // "a/b" would add a level and end one folder short.
        EXPECT_EQ(dir.parent_path().parent_path(), chatRoot) << dir;
    }
    // The account name gets the same treatment, and is changed only now because `chatRoot` was
    // computed for the earlier user.
    user = "../../..";
    EXPECT_TRUE(inside(DirectoryUtils::_chatRootDir(), home.path() / "Library/appdata"));

    for (const char* plain : {"bob", "group-42", "张三", "a.b"}) {
        EXPECT_EQ(DirectoryUtils::sanitizedPathComponent(plain), plain);
        EXPECT_TRUE(DirectoryUtils::isSafePathComponent(plain));
    }
}

TEST_F(DirectoryUtilsTest, IdentifiersAndTimeBasedNames) {
    auto uuid = DirectoryUtils::generateUUID();
    ASSERT_EQ(uuid.size(), 36u);
    auto trimmed = DirectoryUtils::generateTrimmedUUID();
    EXPECT_EQ(trimmed.size(), 32u);
    EXPECT_EQ(trimmed.find('-'), std::string::npos);
    EXPECT_NE(trimmed, DirectoryUtils::generateTrimmedUUID());

    // From here to the end of the test the wall clock stands at this instant, so the millisecond
    // digits in the expected names are exact.
    platform::dispatch::ScopedVirtualClock clock(
        platform::dispatch::WallTime(std::chrono::milliseconds(1700000000123)));
    EXPECT_EQ(DirectoryUtils::generateTimeBasedStringForString("x"), "x1700000000123");
    EXPECT_EQ(DirectoryUtils::generateTimeBasedFileNameForUser("u", "voice.amr"),
              "u1700000000123.amr");
}

}  // namespace
