/*
 * Checks the folder layout, the nesting of temporary homes and the order in which the default home
 * is chosen. The environment is changed through a guard that puts it back, so one test does not
 * affect the next.
 */
#include "platform/foundation/Paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

namespace platform::foundation {
namespace {
namespace fs = std::filesystem;

TEST(Paths, FoldersLiveUnderTemporaryHomeAndAreMadeOnFirstUse) {
    fs::path made;
    {
        ScopedTemporaryHome scoped;
        made = scoped.path();
        EXPECT_EQ(home(), made);
        // Making the home does not make its subfolders; the loop below does that by calling each
        // function.
        EXPECT_FALSE(fs::exists(made / "Documents"));

        const struct {
            fs::path (*dir)();
            fs::path expected;
        } cases[] = {
            {documentsDir, made / "Documents"},
            {libraryDir, made / "Library"},
            {cachesDir, made / "Library" / "Caches"},
            {preferencesDir, made / "Library" / "Preferences"},
            {temporaryDir, made / "tmp"},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(c.dir(), c.expected);
            EXPECT_TRUE(fs::is_directory(c.expected)) << c.expected;
        }
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_NE(home(), made);
}

TEST(Paths, NestedTemporaryHomesRestoreTheOuterOne) {
    ScopedTemporaryHome outer;
    {
        ScopedTemporaryHome inner;
        EXPECT_EQ(home(), inner.path());
    }
    // The inner guard saved the outer home as its previous one, so its end must bring that back,
    // not the default.
    EXPECT_EQ(home(), outer.path());
}

// Sets an environment variable for the guard's lifetime.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // An empty `old_` means the variable was unset, which differs from set but empty, and the
        // destructor then unsets it.
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Works only while no home is set explicitly, since that would win over both variables.
TEST(Paths, DefaultHomeComesFromEnvironmentThenUserHome) {
    std::string scratch = (fs::temp_directory_path() / "harbek-paths-XXXXXX").string();
    ASSERT_NE(mkdtemp(scratch.data()), nullptr);
    {
        ScopedEnv user("HOME", scratch + "/user");
        {
            ScopedEnv env("HARBEK_HOME", scratch + "/env");
            EXPECT_EQ(home(), fs::path(scratch) / "env");
            EXPECT_EQ(cachesDir(), fs::path(scratch) / "env" / "Library" / "Caches");
        }
        // An empty value must count as unset, so the path falls back to HOME.
        ScopedEnv empty("HARBEK_HOME", "");
        EXPECT_EQ(home(), fs::path(scratch) / "user" / ".local" / "share" / "harbek-agent");
        EXPECT_TRUE(fs::is_directory(home()));
    }
    fs::remove_all(scratch);
}

}  // namespace
}  // namespace platform::foundation
