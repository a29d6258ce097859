/*
 * Checks how Bundle merges its two JSON files, what it makes of missing or malformed ones, and
 * which resource names it resolves. Each test writes real files under a temporary home, builds a
 * Bundle on the Resources folder there, and compares the dictionary or path it returns. Files have
 * to be in place before infoDictionary() first reads them.
 */
#include "platform/foundation/Bundle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/foundation/Paths.h"

namespace platform::foundation {
namespace {
namespace fs = std::filesystem;

class BundleTest : public ::testing::Test {
  protected:
    // Makes the parent folders first, since an ofstream does not create them. The stream is a
    // temporary, so the file is closed and complete when the statement ends.
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    ScopedTemporaryHome home_;
    // Built from home_, so it has to stay declared after it.
    fs::path root_ = home_.path() / "Resources";
};

TEST_F(BundleTest, OverridesReplaceInfoKeyByKey) {
    write(root_ / "Info.json", R"({"api":"a.local","keep":1,"nested":{"x":1,"y":2}})");
    write(home_.path() / "over.json", R"({"nested":{"x":9},"api":"b.local","extra":true})");
    Bundle bundle(root_, home_.path() / "over.json");
    const auto& info = bundle.infoDictionary();
    // Comparing the dumped text checks key order too: replaced keys keep their place and new ones
    // go last. "nested" loses its "y", because an override replaces a whole top-level value
    // instead of merging into it.
    EXPECT_EQ(info.dump(), R"({"api":"b.local","keep":1,"nested":{"x":9},"extra":true})");
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("keep"), 1);
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("nope"), std::nullopt);
}

TEST_F(BundleTest, MissingOrBadFilesGiveEmptyObject) {
    const struct {
        const char* info;      // nullptr: no file
        const char* override;  // nullptr: no file
        const char* expected;
    } cases[] = {
        {nullptr, nullptr, "{}"},
        {"{broken", nullptr, "{}"},
        {"[1]", R"({"a":1})", R"({"a":1})"},
        {R"({"a":1})", "{broken", R"({"a":1})"},
        {R"({"a":1})", "null", R"({"a":1})"},
    };
    for (const auto& c : cases) {
        // Clears what the previous row wrote, so that a nullptr column really means no file.
        fs::remove_all(root_);
        fs::remove(home_.path() / "over.json");
        if (c.info) write(root_ / "Info.json", c.info);
        if (c.override) write(home_.path() / "over.json", c.override);
        Bundle bundle(root_, home_.path() / "over.json");
        EXPECT_EQ(bundle.infoDictionary().dump(), c.expected);
    }
}

TEST_F(BundleTest, SettersReloadAndEarlierReferencesStayValid) {
    write(root_ / "Info.json", R"({"a":1})");
    write(home_.path() / "other" / "Info.json", R"({"a":2})");
    write(home_.path() / "over.json", R"({"a":3})");
    Bundle bundle(root_);
    const auto& first = bundle.infoDictionary();
    bundle.setResourceRoot(home_.path() / "other");
    EXPECT_EQ(bundle.infoDictionary()["a"], 2);
    bundle.setInfoOverridesFile(home_.path() / "over.json");
    EXPECT_EQ(bundle.infoDictionary()["a"], 3);
    // Reads through the reference taken before both setters ran, so the first dictionary must have
    // outlived two replacements.
    EXPECT_EQ(first["a"], 1);
}

TEST_F(BundleTest, ResourcePathFindsFilesInsideTheRootOnly) {
    write(root_ / "logo.png", "x");
    write(root_ / "README", "x");
    write(root_ / "sub" / "a.txt", "x");
    // Exists on disk, so the lookups that try to reach it can only fail because it lies outside
    // the root.
    write(home_.path() / "secret.txt", "x");
    Bundle bundle(root_);
    // Joining a path with an absolute one drops the left side, so such a name would leave the root
    // without any "..".
    const std::string absolute = (home_.path() / "secret").string();
    const struct {
        const char* name;
        const char* ext;
        const char* found;  // relative to root, or nullptr
    } cases[] = {
        {"logo", "png", "logo.png"},        {"logo", ".png", "logo.png"},
        {"README", "", "README"},           {"sub/a", "txt", "sub/a.txt"},
        {"logo", "jpg", nullptr},           {"", "png", nullptr},
        {"../secret", "txt", nullptr},      {"sub/../../secret", "txt", nullptr},
        {absolute.c_str(), "txt", nullptr},
    };
    for (const auto& c : cases) {
        auto p = bundle.resourcePath(c.name, c.ext);
        if (c.found) {
            // Asserts rather than expects, because the next line dereferences the optional.
            ASSERT_TRUE(p) << c.name;
            EXPECT_EQ(*p, root_ / c.found);
        } else {
            EXPECT_EQ(p, std::nullopt) << c.name;
        }
    }
}

}  // namespace
}  // namespace platform::foundation
