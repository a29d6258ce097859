// Which addresses a peer's access token may go to when it fetches a received picture.
#include "devserver/peers/PictureSaver.h"

#include <gtest/gtest.h>

namespace {

using devserver::peers::PictureSaver;

// The saver is only asked to judge addresses here, so the test contacts no server and needs no
// real account.
TEST(PictureSaverTest, FetchesOnlyChatFilesOfItsOwnServiceAndApp) {
    PictureSaver saver("http://127.0.0.1:5000/", "pelor#ducat", "u", "p", "/tmp/unused");
    ASSERT_TRUE(saver.valid());
    const std::string base = "http://127.0.0.1:5000/pelor/ducat/chatfiles/";
    struct Case {
        std::string remote;
        std::string expected;
    };
    // Only the first row is accepted and comes back unchanged. The host that continues after
    // "5000" shares its opening characters with the real one, so comparing scheme, host and port
    // as a bare prefix would let it through. The later rows start with the right base but have no
    // file name, or add a slash or a query to it.
    const Case cases[] = {
        {base + "0b1c-22_ff", base + "0b1c-22_ff"},
        {"https://127.0.0.1:5000/pelor/ducat/chatfiles/abc", ""},  // other scheme
        {"http://127.0.0.1:5001/pelor/ducat/chatfiles/abc", ""},   // other port
        {"http://evil.example/pelor/ducat/chatfiles/abc", ""},
        {"http://127.0.0.1:5000.evil.example/pelor/ducat/chatfiles/abc", ""},
        {"http://127.0.0.1:5000/pelor/other/chatfiles/abc", ""},
        {base, ""},
        {base + "../token", ""},
        {base + "abc/def", ""},
        {base + "abc?x=1", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(saver.chatFileAddress(c.remote), c.expected) << c.remote;
}

TEST(PictureSaverTest, NeedsAnAppKeyNamingOrganisationAndApp) {
    for (const char* appkey : {"", "pelor", "#ducat", "pelor#", "pe/lor#ducat", "pelor#du#cat"}) {
        PictureSaver saver("http://127.0.0.1:5000", appkey, "u", "p", "/tmp/unused");
        EXPECT_FALSE(saver.valid()) << appkey;
        // This address suits "pelor#ducat", yet a saver whose key was rejected must still answer
        // empty.
        EXPECT_EQ(saver.chatFileAddress("http://127.0.0.1:5000/pelor/ducat/chatfiles/abc"), "");
    }
}

}  // namespace
