// What a customer receives from the chat screens' sending helper: the application's extension,
// exactly, on a text and on a house card.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent/chat/ChatSendHelper.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/e2e/ChatStackTest.h"

namespace chate2e {
namespace {

constexpr const char* kAgent = "100231";
constexpr const char* kCustomer = "fcwtl13813800100";

using ChatExtensionTest = ChatStackTest;

// The extension devpeer reported for the text `text`, once it appears in its log (waited for
// with no bound).
std::optional<Json> reportedExt(const fs::path& log, const std::string& text) {
    const std::string marker = "devpeer: received \"" + text + "\" from " + kAgent + " with ext ";
    for (;;) {
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(marker, 0) == 0) return Json::parse(line.substr(marker.size()));
        }
        std::this_thread::sleep_for(50ms);  // polling the peer process
    }
}

TEST_F(ChatExtensionTest, CustomerReceivesAgentInfoAndTheHouseMark) {
    platform::foundation::UserDefaults::resetStandard();
    auto& defaults = platform::foundation::UserDefaults::standard();
    const Json agentInfo = {{"workerId", "17"},
                            {"workerName", "王经理"},
                            {"headPic", "http://img.example/17.jpg"},
                            {"showPhone", "13800000000"}};
    for (auto& [key, value] : agentInfo.items()) defaults.set(key, value);

    ASSERT_EQ(login(kAgent), nullptr);
    DevPeer customer({"customer", "--as", kCustomer, "--silent", "--answer"}, *stack_);
    // Compact, so that the peer's report stays on one line.
    const std::string card = Json{{"houseId", "12"}, {"title", "阳光花园"}}.dump();
    // Give the customer time to log in: its login shows as its first answer to a probe.
    // Probed again after each short look, until it answers.
    for (;;) {
        ChatSendHelper::sendTextMessageWithString("在吗", kCustomer, false, false, false);
        if (recorder->waitFor([&] { return !recorder->received.empty(); }, 300ms)) break;
    }

    ChatSendHelper::sendTextMessageWithString("您好😊", kCustomer, false, false, false);
    ChatSendHelper::sendTextMessageWithString(card, kCustomer, false, false, true);

    const fs::path log = stack_->dir() / "devpeer.log";
    auto text = reportedExt(log, "您好[):]");
    ASSERT_TRUE(text) << "the customer did not report the text";
    EXPECT_EQ(*text, (Json{{"agentInfo", agentInfo}}));
    auto house = reportedExt(log, card);
    ASSERT_TRUE(house) << "the customer did not report the card";
    EXPECT_EQ(*house, (Json{{"isHouse", true}, {"agentInfo", agentInfo}}));
}

}  // namespace
}  // namespace chate2e
