// Router events climb from the view that saw the tap to the screen; the screen's dispatch sends
// each known name to its handler and ignores the rest.
#include "agent/chat/RouterEvents.h"

#include <gtest/gtest.h>

#include "platform/ui/Application.h"
#include "platform/ui/TableView.h"

namespace {

// Records each call as one text, so a test can check handlers, arguments and order with a single
// vector comparison.
class Target : public ChatRouterTarget {
  public:
    void chatTextCellUrlPressed(const std::string& url) override { calls.push_back("url " + url); }
    void chatAudioCellBubblePressed(const MessageModelPtr& m) override { add("audio", m); }
    void chatImageCellBubblePressed(const MessageModelPtr& m) override { add("image", m); }
    void chatLocationCellBubblePressed(const MessageModelPtr& m) override { add("location", m); }
    void chatVideoCellPressed(const MessageModelPtr& m) override { add("video", m); }
    void resendCell(const std::shared_ptr<platform::ui::View>& cell) override {
        calls.push_back(cell ? "resend cell" : "resend none");
    }
    void add(const std::string& what, const MessageModelPtr& m) {
        // A null model becomes the word none, so a handler called without a message still leaves a
        // trace; the message m1 sent to the audio handler gives "audio m1".
        calls.push_back(what + (m ? " " + m->messageId : " none"));
    }
    std::vector<std::string> calls;
};

// A view on the way that passes events on, as the message cell does.
class PassingView : public platform::ui::View, public RouterResponder {
  public:
    bool routerEventWithName(const std::string&, const RouterUserInfo&) override {
        // The count shows that the event went through this view, while the false answer lets the
        // climb continue.
        ++seen;
        return false;
    }
    int seen = 0;
};

// Nests bubble, cell, table, root and outer root, then sends from the innermost view. Both roots
// have handlers, so the inner one must end the climb before the outer one hears of it.
TEST(RouterEventsTest, EventsClimbToTheScreensRootAndStopThere) {
    platform::ui::Application::ensure();
    auto outer = std::make_shared<RouterRootView>();  // a screen around the chat screen
    int outerSeen = 0;
    outer->setHandler([&](const std::string&, const RouterUserInfo&) { ++outerSeen; });
    auto root = std::make_shared<RouterRootView>();
    std::vector<std::pair<std::string, RouterUserInfo>> handled;
    // Copies the name and the info, because both arrive as references that need not outlive the
    // call.
    root->setHandler([&](const std::string& n, const RouterUserInfo& i) { handled.push_back({n, i}); });
    auto table = std::make_shared<platform::ui::TableView>();
    auto cell = std::make_shared<PassingView>();
    auto bubble = std::make_shared<platform::ui::View>();
    outer->addSubview(root);
    root->addSubview(table);
    table->addSubview(cell);
    cell->addSubview(bubble);

    auto model = std::make_shared<MessageModel>();
    model->messageId = "m1";
    routerEventWithName(*bubble, kRouterEventAudioBubbleTapEventName, {model, "", nullptr});
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].first, kRouterEventAudioBubbleTapEventName);
    // Compares pointers: the handler must get the very model that was sent, not an equal copy.
    EXPECT_EQ(handled[0].second.message, model);
    EXPECT_EQ(cell->seen, 1);
    // Had the inner root's true answer not stopped the climb, the outer handler would have counted
    // one here.
    EXPECT_EQ(outerSeen, 0);

    // A cell outside any screen: the climb ends silently.
    auto lonely = std::make_shared<PassingView>();
    // This pair is never added to a root, so the cell is the last view of its chain.
    auto lonelyBubble = std::make_shared<platform::ui::View>();
    lonely->addSubview(lonelyBubble);
    routerEventWithName(*lonelyBubble, kRouterEventImageBubbleTapEventName, {model, "", nullptr});
    EXPECT_EQ(lonely->seen, 1);
    // Still the one event from the first half: nothing from the separate chain reached the root.
    EXPECT_EQ(handled.size(), 1u);
}

// Runs every case against one Target, so the recorded calls also prove that ignored names leave
// nothing between the known ones.
TEST(RouterEventsTest, DispatchSendsEachKnownNameToItsHandlerAndIgnoresOthers) {
    platform::ui::Application::ensure();
    auto model = std::make_shared<MessageModel>();
    model->messageId = "m1";
    auto cell = std::make_shared<platform::ui::View>();
    Target target;
    struct Case {
        std::string name;
        RouterUserInfo info;
    };
    // The resend case carries a cell and no message, as its handler takes the cell alone. One
    // unknown name comes with all fields filled, which shows that the name decides and not the
    // data.
    const std::vector<Case> cases = {
        {kRouterEventTextURLTapEventName, {model, "https://a.cn", nullptr}},
        {kRouterEventAudioBubbleTapEventName, {model, "", nullptr}},
        {kRouterEventImageBubbleTapEventName, {model, "", nullptr}},
        {kRouterEventLocationBubbleTapEventName, {model, "", nullptr}},
        {kResendButtonTapEventName, {nullptr, "", cell}},
        {kRouterEventChatCellVideoTapEventName, {model, "", nullptr}},
        // Taps the screen hears and does nothing with, and names it does not know.
        {kRouterEventChatCellBubbleTapEventName, {model, "", nullptr}},
        {kRouterEventChatHeadImageTapEventName, {model, "", nullptr}},
        {"kRouterEventSomethingNew", {model, "https://b.cn", cell}},
        {"", {model, "", nullptr}},
        // Compared as texts: a copy of a name counts.
        {std::string("kRouterEventAudio") + "BubbleTapEventName", {nullptr, "", nullptr}},
    };
    for (const auto& c : cases) dispatchChatRouterEvent(target, c.name, c.info);
    // Eleven cases give seven calls: the six known names in order, four names that add nothing,
    // and the assembled audio name, whose null message reads "audio none".
    EXPECT_EQ(target.calls, (std::vector<std::string>{"url https://a.cn", "audio m1", "image m1",
                                                       "location m1", "resend cell", "video m1",
                                                       "audio none"}));
}

}  // namespace
