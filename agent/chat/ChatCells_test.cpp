// Message rows: identifiers and bubbles by kind, heights and frames on both sides, the send
// state, and the time row.
#include <gtest/gtest.h>

#include "agent/chat/ChatTestSupport.h"
#include "agent/chat/TLChatAudioBubbleView.h"
#include "agent/chat/TLChatCardBubbleViews.h"
#include "agent/chat/TLChatImageBubbleView.h"
#include "agent/chat/TLChatLocationBubbleView.h"
#include "agent/chat/TLChatTextBubbleView.h"
#include "agent/chat/TLChatViewCell.h"

namespace chattest {
namespace {

namespace ui = platform::ui;

// Builds message rows without a table or a chat screen: one helper makes a model by kind and side,
// the other lays out a cell for it. The tests set the kind, the side, the extension and the
// status, then read frames and views back from the cell.
class ChatCellsTest : public ChatScreenTest {
  protected:
    // A model of `type` on a side, with a text and an extension for text models.
    static MessageModelPtr model(int32_t type, bool sender, const Json& ext = nullptr,
                                 const std::string& username = kCustomer) {
        auto m = std::make_shared<MessageModel>();
        m->type = type;
        m->isSender = sender;
        // An own message is written by kMe whatever name the caller passes, so `username` counts
        // for received rows only.
        m->username = sender ? std::string(kMe) : username;
        m->content = "你好";
        m->message = TLMessage::create();
        // The house and server flags are put on the message, not on the model's own fields.
        // Without an extension this is a JSON null.
        m->message->setExt(ext);
        return m;
    }
    // A cell made for the model and laid out at the width of the screen's table.
    static std::shared_ptr<TLChatViewCell> cellFor(const MessageModelPtr& m) {
        auto cell = TLChatViewCell::create(m, TLChatViewBaseCell::cellIdentifierForMessageModel(*m));
        cell->setMessageModel(m);
        // The height comes from the same static method a table row is sized with. The frame has to
        // be set before the layout, since own rows are placed from the right edge of the 320
        // width.
        cell->setFrame({0, 0, 320, TLChatViewCell::tableViewHeightForRowWithObject(*m)});
        cell->layoutSubviews();
        return cell;
    }
};

TEST_F(ChatCellsTest, IdentifierAndBubbleByKind) {
    struct Case {
        const char* name;
        MessageModelPtr model;
        std::string identifier;
        // A pointer, because std::type_info cannot be copied; what typeid refers to lives as long
        // as the program. Null means that the kind has no bubble.
        const std::type_info* bubble;
    };
    const Json house = {{"isHouse", true}};
    // With both flags the house wins the bubble, while the identifier carries both marks
    // ("TextHouseRequire"), so such a row is not reused for a plain house card.
    const Json houseAndServer = {{"isHouse", true}, {"server", 1}};
    // Only the value 1, as a number or as the string "1", makes a requirement card. With 2, or
    // from the sender "admin", the same kind of message stays a plain text.
    const Json server = {{"server", 1}};
    const std::vector<Case> cases = {
        {"text", model(1, false), "MessageCellReceiverText", &typeid(TLChatTextBubbleView)},
        {"own text", model(1, true), "MessageCellSenderText", &typeid(TLChatTextBubbleView)},
        {"house card", model(1, true, house), "MessageCellSenderTextHouse",
         &typeid(TLChatHouseBubbleView)},
        {"house card with server 1", model(1, false, houseAndServer),
         "MessageCellReceiverTextHouseRequire", &typeid(TLChatHouseBubbleView)},
        {"requirement card", model(1, false, server), "MessageCellReceiverTextRequire",
         &typeid(TLChatRequireBubbleView)},
        {"server 1 as text", model(1, false, {{"server", "1"}}), "MessageCellReceiverTextRequire",
         &typeid(TLChatRequireBubbleView)},
        {"server 1 from admin", model(1, false, server, "admin"), "MessageCellReceiverText",
         &typeid(TLChatTextBubbleView)},
        {"server 2", model(1, false, {{"server", 2}}), "MessageCellReceiverText",
         &typeid(TLChatTextBubbleView)},
        {"picture", model(2, false), "MessageCellReceiverImage", &typeid(TLChatImageBubbleView)},
        {"video", model(3, true), "MessageCellSenderVideo", &typeid(TLChatVideoBubbleView)},
        {"location", model(4, false), "MessageCellReceiverLocation",
         &typeid(TLChatLocationBubbleView)},
        {"voice", model(5, true), "MessageCellSenderAudio", &typeid(TLChatAudioBubbleView)},
        {"file", model(6, false), "MessageCellReceiver", nullptr},
        {"command", model(7, true), "MessageCellSender", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TLChatViewBaseCell::cellIdentifierForMessageModel(*c.model), c.identifier) << c.name;
        auto bubble = TLChatViewCell::bubbleViewForMessageModel(*c.model);
        if (c.bubble == nullptr) {
            EXPECT_EQ(bubble, nullptr) << c.name;
        } else {
            // The bubble is dereferenced on the next line, so a null one must end the test here
            // instead of only being noted.
            ASSERT_NE(bubble, nullptr) << c.name;
            // typeid of the dereferenced pointer gives the class of the object itself, so a
            // subclass of the expected bubble would not pass.
            EXPECT_EQ(typeid(*bubble), *c.bubble) << c.name;
        }
    }
}

TEST_F(ChatCellsTest, RowHeightsAndFramesOnBothSides) {
    struct Case {
        const char* name;
        MessageModelPtr model;
        double rowHeight;
    };
    // The text bubble's height: the measured text plus 16, cut to a whole number. The row takes at
    // least 50 for it and adds 8, so a measured 45.7 would give 61 and a row of 69, and a measured
    // 20 gives 36 and a row of 58.
    const double text = std::trunc(TLChatTextBubbleView::measure("你好").height + 16);
    auto picture = model(2, false);
    picture->size = {400, 200};
    auto ownPicture = model(2, true);
    ownPicture->size = {400, 200};
    auto groupText = model(1, false);
    // A received group text is the only row here that shows the sender's name. Its 78 is the 58 of
    // a short text plus the 20 of the name label; the agent's own group text gets nothing extra.
    groupText->isChatGroup = true;
    auto ownGroupText = model(1, true);
    ownGroupText->isChatGroup = true;
    const std::vector<Case> cases = {
        {"received text", model(1, false), std::max(text, 50.0) + 8},
        {"own text", model(1, true), std::max(text, 50.0) + 8},
        {"received group text", groupText, 78},
        {"own group text", ownGroupText, std::max(text, 50.0) + 8},
        {"received picture", picture, 84},
        {"own picture", ownPicture, 84},
        {"voice", model(5, false), 58},
        {"location", model(4, true), 119},
        {"house card", model(1, true, {{"isHouse", true}}), 98},
        {"requirement card", model(1, false, {{"server", 1}}), 118},
        {"file", model(6, false), 58},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TLChatViewCell::tableViewHeightForRowWithObject(*c.model), c.rowHeight) << c.name;
        auto cell = cellFor(c.model);
        const ui::Rect& head = cell->headImageView()->frame();
        // The head picture is 40 wide and stands 5 from its side's edge: x is 5 for a received row
        // and 320 - 45 = 275 for an own one, which ends at 315.
        EXPECT_EQ(head, (ui::Rect{c.model->isSender ? 320 - 45.0 : 5.0, 8, 40, 40})) << c.name;
        // The label starts right under the picture, at 8 + 40 = 48. Its frame is set even in rows
        // where it is hidden.
        EXPECT_EQ(cell->nameLabel()->frame(), (ui::Rect{head.x(), 48, 40, 20})) << c.name;
        EXPECT_EQ(cell->nameLabel()->isHidden(), !(c.model->isChatGroup && !c.model->isSender))
            << c.name;
        // The file row has no bubble; its head and name have been checked by now, and the rest
        // needs a bubble.
        if (!cell->bubbleView()) continue;
        const ui::Rect& b = cell->bubbleView()->frame();
        EXPECT_EQ(b.size, cell->bubbleView()->sizeThatFits({})) << c.name;
        EXPECT_EQ(b.y(), 8) << c.name;
        if (c.model->isSender) {
            // An own bubble grows leftwards from a fixed right edge, 275 - 5 = 270, whatever its
            // width.
            EXPECT_EQ(b.maxX(), head.x() - 5) << c.name;
            const ui::Rect& a = cell->activityView()->frame();
            // The 20 wide send state stands left of the bubble with a gap of 5, hence the 25, and
            // is centred on the bubble's height.
            EXPECT_EQ(a, (ui::Rect{b.x() - 25, b.midY() - 10, 20, 20})) << c.name;
        } else {
            // The 5 margin, the 40 wide picture and a gap of 5.
            EXPECT_EQ(b.x(), 50) << c.name;
            EXPECT_EQ(cell->activityView(), nullptr) << c.name;
        }
    }
    EXPECT_EQ(cellFor(groupText)->nameLabel()->text(), kCustomer);
}

TEST_F(ChatCellsTest, SendStateFollowsTheModelAndAReusedCellDropsTheOldSpinner) {
    auto delivering = model(1, true);
    delivering->status = TLMessageDeliveryStateDelivering;
    auto cell = cellFor(delivering);
    // `activityView` is the holder beside the bubble; the spinner (`activtiy`) and the retry
    // button are inside it and are shown or hidden on their own.
    EXPECT_FALSE(cell->activityView()->isHidden());
    EXPECT_TRUE(cell->activtiy()->isAnimating());
    EXPECT_TRUE(cell->retryButton()->isHidden());

    auto pending = model(1, true);
    pending->status = TLMessageDeliveryStatePending;
    cell->setMessageModel(pending);  // reused for a message not yet sending
    cell->layoutSubviews();
    EXPECT_TRUE(cell->activityView()->isHidden());
    EXPECT_FALSE(cell->activtiy()->isAnimating());
    // A fresh cell must agree with the reused one, so that the result comes from the model's
    // status and not from what the cell showed before.
    EXPECT_TRUE(cellFor(pending)->activityView()->isHidden());

    auto failed = model(1, true);
    failed->status = TLMessageDeliveryStateFailed;
    cell->setMessageModel(failed);
    cell->layoutSubviews();
    // A failed message keeps the holder in sight but swaps the spinner for the retry button.
    EXPECT_FALSE(cell->activityView()->isHidden());
    EXPECT_FALSE(cell->retryButton()->isHidden());
    EXPECT_TRUE(cell->activtiy()->isHidden());

    auto delivered = model(1, true);
    delivered->status = TLMessageDeliveryStateDelivered;
    cell->setMessageModel(delivered);
    cell->layoutSubviews();
    EXPECT_TRUE(cell->activityView()->isHidden());

    // The retry button and the head picture send their events up to the screen.
    auto root = std::make_shared<RouterRootView>();
    std::vector<std::pair<std::string, RouterUserInfo>> events;
    root->setHandler([&](const std::string& n, const RouterUserInfo& i) { events.push_back({n, i}); });
    // The cell must be under the root view before anything is tapped, because the events climb
    // through the superviews to the handler.
    root->addSubview(cell);
    // The cell last held the delivered message; the failed one goes back in so that both events
    // can be traced to it.
    cell->setMessageModel(failed);
    cell->retryButton()->sendActionsForControlEvent(ui::ControlEvent::TouchUpInside);
    cell->headImagePressed();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, kResendButtonTapEventName);
    // The resend event carries the cell, while the head picture's event carries the message model.
    EXPECT_EQ(events[0].second.resendCell, cell);
    EXPECT_EQ(events[1].first, kRouterEventChatHeadImageTapEventName);
    EXPECT_EQ(events[1].second.message, failed);
}

TEST_F(ChatCellsTest, HeadPicturesBySide) {
    auto theirs = cellFor(model(1, false));
    // The picture and its background depend on the side alone; the model's name plays no part in
    // these checks.
    EXPECT_EQ(theirs->headImageView()->image(), ui::Image::named(TLChatViewBaseCell::kCustomerHead));
    EXPECT_EQ(theirs->headImageView()->backgroundColor(), ui::Color::rgb(213, 213, 213));
    auto mine = cellFor(model(1, true));
    EXPECT_EQ(mine->headImageView()->image(), ui::Image::named(TLChatViewBaseCell::kAgentHead));
    EXPECT_EQ(mine->headImageView()->backgroundColor(), ui::Color::rgb(85, 164, 242));
    EXPECT_EQ(mine->headImageView()->cornerRadius(), 3);

    // The time row takes no message model, so it is made directly and checked for its fixed look.
    TLChatTimeCell time;
    EXPECT_EQ(time.reuseIdentifier(), "MessageCellTime");
    EXPECT_EQ(time.textLabel()->textAlignment(), ui::TextAlignment::Center);
    EXPECT_EQ(time.textLabel()->font(), ui::Font::systemFont(14));
    EXPECT_EQ(time.selectionStyle(), ui::CellSelectionStyle::None);
}

}  // namespace
}  // namespace chattest
