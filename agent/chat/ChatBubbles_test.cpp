// The bubbles' sizes and contents by kind, the card texts, link taps, and card pictures.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "agent/chat/ChatTestSupport.h"
#include "agent/chat/TLChatAudioBubbleView.h"
#include "agent/chat/TLChatCardBubbleViews.h"
#include "agent/chat/TLChatImageBubbleView.h"
#include "agent/chat/TLChatLocationBubbleView.h"
#include "agent/chat/TLChatTextBubbleView.h"
#include "agent/chat/TLRemarkImageView.h"
#include "agent/shell/AgentSettings.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Animation.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/Interaction.h"
#include "platform/ui/QtBridge.h"

namespace chattest {
namespace {

namespace ui = platform::ui;

// The tests set up message models by hand, give them to a bubble and read back its sizes, labels
// and pictures. The clock that the voice test advances comes from the base fixture.
class ChatBubblesTest : public ChatScreenTest {
  protected:
    // Sets the kind and the side and leaves the other fields at their defaults, so a test fills in
    // just what it checks.
    static MessageModelPtr model(int32_t type, bool sender) {
        auto m = std::make_shared<MessageModel>();
        m->type = type;
        m->isSender = sender;
        return m;
    }
};

// The longer side is scaled to 120 and the other in proportion, then 21 is added to the width and
// 16 to the height. A picture of 400x200 becomes 120x60, so its bubble is 141x76.
TEST_F(ChatBubblesTest, PictureBubbleShowsTheLongerSide120PointsLong) {
    struct Case {
        ui::Size picture;
        ui::Size bubble;
        double height;
    };
    // A size with a zero side, 0x0 or 300x0, falls back to the 120x120 square, hence 141x136. No
    // minimum applies to the shorter side: 1000x10 scales to 120x1.2 and gives a height of 17.2.
    const std::vector<Case> cases = {
        {{0, 0}, {141, 136}, 136},   {{300, 0}, {141, 136}, 136},  {{200, 200}, {141, 136}, 136},
        {{400, 200}, {141, 76}, 76}, {{200, 400}, {81, 136}, 136}, {{1000, 10}, {141, 17.2}, 17.2},
    };
    // Both sides run through the same table, since the size must not depend on who sent the
    // picture.
    for (bool sender : {true, false}) {
        for (const auto& c : cases) {
            auto m = model(TLMessageBodyTypeImage, sender);
            m->size = c.picture;
            TLChatImageBubbleView bubble;
            bubble.setModel(m);
            EXPECT_EQ(bubble.sizeThatFits({}), c.bubble)
                << c.picture.width << "x" << c.picture.height;
            // The row height is worked out from the model without a view, so it has to agree with
            // the height the bubble asks for.
            EXPECT_DOUBLE_EQ(TLChatImageBubbleView::heightForBubbleWithObject(*m), c.height);
        }
    }
    // Without a picture the failure picture shows; an own picture is the model's image.
    auto received = model(TLMessageBodyTypeImage, false);
    TLChatImageBubbleView bubble;
    bubble.setModel(received);
    EXPECT_EQ(bubble.imageView()->image(),
              ui::Image::named(TLChatImageBubbleView::kDownloadFailImage));
    // Two null images could also compare equal, so the failure picture must be shown to have
    // loaded.
    EXPECT_FALSE(bubble.imageView()->image().isNull());
    auto own = model(TLMessageBodyTypeImage, true);
    // The image and the thumbnail get different colours, so the check below tells which of the two
    // the bubble took.
    own->image = ui::Image::filled({10, 10}, 0xFF112233);
    own->thumbnailImage = ui::Image::filled({10, 10}, 0xFF445566);
    bubble.setModel(own);
    EXPECT_EQ(bubble.imageView()->image(), own->image);
}

TEST_F(ChatBubblesTest, FixedSizeBubbles) {
    auto voice = model(TLMessageBodyTypeVoice, false);
    TLChatAudioBubbleView audio;
    audio.setModel(voice);
    EXPECT_EQ(audio.sizeThatFits({}), (ui::Size{72, 41}));
    EXPECT_EQ(TLChatAudioBubbleView::heightForBubbleWithObject(*voice), 41);

    auto place = model(TLMessageBodyTypeLocation, true);
    place->address = "南山";
    TLChatLocationBubbleView location;
    location.setModel(place);
    EXPECT_EQ(location.sizeThatFits({}), (ui::Size{116, 111}));
    // A long address widens the bubble while the height stays 111. The width is that of the text
    // at size 10, wrapped by character in a 130x25 box, plus 21.
    place->address = "广东省深圳市南山区科技园南区高新南七道";
    location.setModel(place);
    ui::Size wide = location.sizeThatFits({});
    EXPECT_EQ(wide.height, 111);
    EXPECT_EQ(wide.width, ui::measureText(place->address, ui::Font::systemFont(10), {130, 25},
                                          ui::LineBreak::CharWrap)
                                  .width +
                              21);

    // One empty text model serves both card bubbles, as their sizes do not depend on the content.
    auto card = model(TLMessageBodyTypeText, true);
    TLChatHouseBubbleView house;
    house.setModel(card);
    EXPECT_EQ(house.sizeThatFits({}), (ui::Size{260, 86}));
    // The row is higher than the bubble it holds: 90 against 86 here, and 110 against 100 for the
    // requirement card.
    EXPECT_EQ(TLChatHouseBubbleView::heightForBubbleWithObject(*card), 90);
    TLChatRequireBubbleView require;
    require.setModel(card);
    EXPECT_EQ(require.sizeThatFits({}), (ui::Size{224, 100}));
    EXPECT_EQ(TLChatRequireBubbleView::heightForBubbleWithObject(*card), 110);
}

// The bubble adds 24 to the measured width and 16 to the measured height, then raises the height
// to 40 if it is less. The row height leaves out that minimum, so for a short text the two differ.
TEST_F(ChatBubblesTest, TextBubbleIsAtLeast40HighWhileItsRowUsesTheMeasuredHeight) {
    auto one = model(TLMessageBodyTypeText, false);
    one->content = "好的";
    TLChatTextBubbleView bubble;
    bubble.setModel(one);
    ui::Size measured = TLChatTextBubbleView::measure("好的");
    EXPECT_EQ(bubble.sizeThatFits({}), (ui::Size{measured.width + 24, 40}));
    EXPECT_EQ(TLChatTextBubbleView::heightForBubbleWithObject(*one), measured.height + 16);

    auto many = model(TLMessageBodyTypeText, false);
    // An unbroken run of letters has no space to wrap at, yet must still break to stay within 200
    // points of text.
    many->content = std::string(300, 'w');
    bubble.setModel(many);
    ui::Size big = bubble.sizeThatFits({});
    EXPECT_LE(big.width, 200 + 24);
    EXPECT_GT(big.height, 3 * measured.height);
    // Above the 40-point minimum, bubble and row agree on the height.
    EXPECT_EQ(big.height, TLChatTextBubbleView::heightForBubbleWithObject(*many));
}

// The price's unit follows the type: 1 and 3 read in 万, 2 and 4 in 元/月. Two bounds give a range,
// an end alone reads 以下, a start alone 以上, and neither gives 不限.
TEST_F(ChatBubblesTest, RequirementTexts) {
    struct Case {
        const char* name;
        Json requirement;
        std::string title, price, place;
    };
    const Json base = {{"typeStr", "T"}, {"room", 3}, {"areaName", "A"}, {"placeName", "P"}};
    // Lays a case's fields over the base; a null value removes the key instead, which is how a
    // case drops the place name.
    auto with = [&](Json extra) {
        Json r = base;
        for (auto& [k, v] : extra.items()) {
            if (v.is_null())
                r.erase(k);
            else
                r[k] = v;
        }
        return r;
    };
    const std::vector<Case> cases = {
        {"total price range", with({{"type", 1}, {"priceStart", 200}, {"priceEnd", 300}}),
         "我需要T一套房源【3居以上】", "价格：200-300万", "地点：A-P"},
        {"rent up to", with({{"type", 2}, {"priceEnd", 300}}), "我需要T一套房源【3居以上】",
         "价格：300元/月以下", "地点：A-P"},
        {"type 3 up to", with({{"type", 3}, {"priceEnd", 300}}), "我需要T一套房源【3居以上】",
         "价格：300万以下", "地点：A-P"},
        {"from, as text", with({{"type", 1}, {"priceStart", "150"}}), "我需要T一套房源【3居以上】",
         "价格：150万以上", "地点：A-P"},
        {"rent range", with({{"type", 4}, {"priceStart", 2000}, {"priceEnd", 3500}}),
         "我需要T一套房源【3居以上】", "价格：2000-3500元/月", "地点：A-P"},
        {"empty start counts as missing", with({{"type", 1}, {"priceStart", ""}, {"priceEnd", 80}}),
         "我需要T一套房源【3居以上】", "价格：80万以下", "地点：A-P"},
        {"no bounds, no place", with({{"type", 1}, {"placeName", nullptr}}),
         "我需要T一套房源【3居以上】", "价格：不限", "地点：A"},
        {"room as text", with({{"room", "2"}, {"type", 2}}), "我需要T一套房源【2居以上】",
         "价格：不限", "地点：A-P"},
    };
    // The three text functions take the parsed requirement directly, so the table needs no view or
    // message.
    for (const auto& c : cases) {
        EXPECT_EQ(TLChatRequireBubbleView::titleText(c.requirement), c.title) << c.name;
        EXPECT_EQ(TLChatRequireBubbleView::priceText(c.requirement), c.price) << c.name;
        EXPECT_EQ(TLChatRequireBubbleView::placeText(c.requirement), c.place) << c.name;
    }
    // The bubble reads its message's text, with emoji codes turned back first.
    auto message =
        text(kCustomer, kMe,
             R"({"typeStr":"二手房[):]","room":2,"type":1,"priceEnd":90,"areaName":"南山"})");
    // This message goes through the model manager rather than the fixture's helper, because the
    // emoji code has to be converted on the way into the model.
    message->setExt({{"server", 1}});
    TLChatRequireBubbleView bubble;
    bubble.setModel(MessageModelManager::modelWithMessage(message));
    EXPECT_EQ(bubble.titleLab()->text(), "我需要二手房😊一套房源【2居以上】");
    EXPECT_EQ(bubble.priceLab()->text(), "价格：90万以下");
    // With no place name the area stands alone, without a trailing dash.
    EXPECT_EQ(bubble.descritionLab()->text(), "地点：南山");
}

// The card travels as JSON in the message's text. Setting the model parses it into the labels, and
// a tap posts the parsed card as the notification's user info.
TEST_F(ChatBubblesTest, HouseCardShowsItsFieldsAndItsTapPostsTheCard) {
    const Json card = {{"houseId", "12"},         {"houseType", 2},
                       {"title", "阳光花园 3室"}, {"describe", "南山  3室2厅"},
                       {"price", "520万"},        {"imageUrl", "http://evil.example/x.jpg"}};
    auto m = model(TLMessageBodyTypeText, true);
    // The text is indented JSON, while the posted card is compared as a parsed value, so the
    // layout of the text makes no difference.
    m->content = card.dump(4);
    TLChatHouseBubbleView bubble;
    bubble.setModel(m);
    EXPECT_EQ(bubble.titleLab()->text(), "阳光花园 3室");
    EXPECT_EQ(bubble.descritionLab()->text(), "南山  3室2厅");
    EXPECT_EQ(bubble.priceLab()->text(), "520万");
    EXPECT_EQ(bubble.priceLab()->textColor(), ui::Color::rgb(250, 0, 0));
    // A foreign picture address is never asked for: the placeholder stays.
    EXPECT_EQ(bubble.imageView()->image(),
              ui::Image::named(TLChatHouseBubbleView::kPlaceholderImage));

    std::vector<Json> posted;
    auto token = platform::foundation::NotificationCenter::defaultCenter().addObserver(
        TLChatHouseBubbleView::kHouseNotification, nullptr,
        [&](const platform::foundation::Notification& n) { posted.push_back(n.userInfo); });
    bubble.tapClick();
    // Text that does not parse clears the labels of the card shown before. The tap still posts,
    // with null as its user info, so observers have to cope with null.
    m->content = "not json";
    bubble.setModel(m);
    EXPECT_EQ(bubble.titleLab()->text(), "");
    bubble.tapClick();
    // The observer writes to a local vector by reference, so it is removed within the test.
    platform::foundation::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0], card);
    EXPECT_TRUE(posted[1].is_null());

    // A title longer than its line ends in an ellipsis.
    const std::string longTitle =
        "海上世界花园 4室2厅 精装修，看房方便，近地铁，南北通透，满五唯一";
    m->content = Json{{"houseId", "1001"}, {"title", longTitle}}.dump();
    bubble.setModel(m);
    bubble.setFrame({0, 0, 260, 86});
    // The layout gives the title its frame, and the expected text below is cut to that width.
    bubble.layoutSubviews();
    const auto& title = *bubble.titleLab();
    // The expected cut is worked out with Qt's own metrics from the label's font and width, so it
    // holds whatever font the machine has.
    const QString elided =
        QFontMetricsF(ui::toQFont(title.font()))
            .elidedText(QString::fromStdString(longTitle), Qt::ElideRight, title.bounds().width());
    // Makes sure the title really is too long for its line; otherwise the comparison of pictures
    // would prove nothing about the ellipsis.
    ASSERT_TRUE(elided.endsWith(QChar(0x2026)));
    // A second label with the same frame, font and colours, given the text already cut, must paint
    // the same pixels as the title.
    ui::Label cut(title.frame());
    cut.setFont(title.font());
    cut.setTextColor(title.textColor());
    cut.setBackgroundColor(ui::Color::clear());
    cut.setText(elided.toStdString());
    EXPECT_EQ(title.widget()->grab().toImage(), cut.widget()->grab().toImage());

    // Only a picture on the agency's image server is shown, though each of these is cached.
    auto& loader = ui::ImageLoader::shared();
    const std::string server = AgentSettings::imageServer();
    const std::vector<std::pair<std::string, bool>> pictures = {
        {server + "/house/1.jpg", true},
        {"http://evil.example/x.jpg", false},
        {"file:///etc/passwd", false},
    };
    for (const auto& [url, shown] : pictures) {
        // The file is put where the loader looks for this address on disk, so the picture is at
        // hand without a download.
        auto path = loader.diskPathForURL(url);
        std::filesystem::create_directories(path.parent_path());
        QImage q(8, 8, QImage::Format_RGB32);
        q.fill(Qt::red);
        ASSERT_TRUE(q.save(QString::fromStdString(path.string()), "PNG"));
        const ui::Image cached = loader.cachedImage(url);
        // Each picture must be found in the cache, so that a placeholder below can come from the
        // address alone and not from a missing file.
        ASSERT_FALSE(cached.isNull()) << url;
        Json withPicture = card;
        withPicture["imageUrl"] = url;
        m->content = withPicture.dump();
        bubble.setModel(m);
        EXPECT_EQ(bubble.imageView()->image() == cached, shown) << url;
    }
}

// A bubble starts without a progress bar and ignores progress until one is set. The value is
// clamped to 0 to 1, and the fill's width is that share of the bar.
TEST_F(ChatBubblesTest, ProgressMovesTheBarOnceTheSlotIsFilled) {
    TLChatImageBubbleView bubble;
    bubble.setModel(model(TLMessageBodyTypeImage, false));
    bubble.setFrame({0, 0, 130, 130});
    bubble.progress(0.5);  // no bar: nothing to move
    EXPECT_EQ(bubble.progressView(), nullptr);
    bubble.setProgressView(std::make_shared<TLChatProgressView>());
    bubble.layoutSubviews();
    ASSERT_EQ(bubble.progressView()->superview(), &bubble);
    const ui::Rect bar = bubble.progressView()->frame();
    // The bar sits at the bottom, the bubble's padding above its lower edge at 130.
    EXPECT_EQ(bar.maxY(), 130 - TLChatBaseBubbleView::kPadding);
    EXPECT_EQ(bar.height(), TLChatProgressView::kHeight);
    // Reads the frame afresh at each call, as the fill moves between the checks.
    const auto fillWidth = [&] { return bubble.progressView()->fillView()->frame().width(); };
    // Values outside the range are clamped: 1.7 fills the whole bar and -1.0 empties it. The empty
    // case comes last, so the animated part below starts from a width of 0.
    for (auto [given, shown] : {std::pair{0.4, 0.4}, {1.7, 1.0}, {-1.0, 0.0}}) {
        bubble.progress(given);
        EXPECT_EQ(bubble.progressView()->value(), shown) << given;
        EXPECT_DOUBLE_EQ(fillWidth(), bar.width() * shown) << given;
    }

    // On the real clock the fill glides from where it was to the new value.
    ui::ScopedRealTimeAnimations moving;
    bubble.progress(0.75);
    // The value changes at once, while the fill's frame follows as events are processed. Code that
    // needs the progress should therefore read the value and not the frame.
    EXPECT_EQ(bubble.progressView()->value(), 0.75);
    EXPECT_EQ(fillWidth(), 0);  // not moved yet
    EXPECT_GT(ui::runningAnimations(), 0);
    while (ui::runningAnimations() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_DOUBLE_EQ(fillWidth(), bar.width() * 0.75);
}

// The picture is inset by 20 on each side, so a view of 120 leaves 120 - 2 x 20 = 80.
TEST_F(ChatBubblesTest, RemarkImageInsetsThePictureAndCaptionsItsLowerThird) {
    TLRemarkImageView view({0, 0, 120, 120});
    view.setRemark("客厅\n朝南");
    view.setIndex(3);
    EXPECT_EQ(view.imageView()->frame(), (ui::Rect{20, 20, 80, 80}));
    EXPECT_EQ(view.imageView()->cornerRadius(), TLRemarkImageView::kCornerRadius);
    const ui::Rect caption = view.remarkLabel()->frame();
    // The caption is placed in the picture's own coordinates: it starts at 80 x 2/3 = 53.33 and is
    // 26.67 high, which ends it at the picture's lower edge.
    EXPECT_NEAR(caption.y(), 80.0 * 2 / 3, 1e-9);
    EXPECT_NEAR(caption.height(), 80.0 / 3, 1e-9);
    EXPECT_EQ(caption.width(), 80);
    EXPECT_EQ(view.remarkLabel()->textColor(), ui::Color::white());
    EXPECT_EQ(view.remarkLabel()->backgroundColor(), ui::Color::white(0.3, 0.5));
    EXPECT_EQ(view.remarkLabel()->numberOfLines(), 0);
    EXPECT_EQ(view.remark(), "客厅\n朝南");
    EXPECT_EQ(view.index(), 3);
}

// A range holds the indexes from its start up to, not including, its end.
TEST_F(ChatBubblesTest, TextBubbleIndexInRange) {
    TLChatTextBubbleView bubble;
    struct Case {
        int index;
        ui::TextRange range;
        bool inside;
    };
    // Start 5 with length 3 covers 5, 6 and 7, so 4 and 8 fall outside. A length of 0 holds no
    // index, not even its own start.
    const Case cases[] = {{4, {5, 3}, false}, {5, {5, 3}, true},  {7, {5, 3}, true},
                          {8, {5, 3}, false}, {5, {5, 0}, false}, {0, {0, 1}, true}};
    for (const auto& c : cases)
        EXPECT_EQ(bubble.isIndex(c.index, c.range), c.inside)
            << c.index << " in " << c.range.location << "+" << c.range.length;
}

// A tap is turned into the index of the character under it, and the address is sent up to the
// router root if that index lies in a link.
TEST_F(ChatBubblesTest, TextBubbleSendsTheTappedLinkOnly) {
    auto root = std::make_shared<RouterRootView>(ui::Rect(0, 0, 320, 568));
    std::vector<std::string> urls;
    root->setHandler([&](const std::string& name, const RouterUserInfo& info) {
        // An event under another name is recorded with a prefix, so an unexpected one fails the
        // comparison instead of being missed.
        urls.push_back(name == kRouterEventTextURLTapEventName ? info.url : "other:" + name);
    });
    ui::Window::keyWindow().addSubview(root);
    auto bubble = std::make_shared<TLChatTextBubbleView>();
    root->addSubview(bubble);
    auto m = model(TLMessageBodyTypeText, false);
    m->content = "看 http://a.cn 和 https://b.cn 或 javascript:alert(1)";
    bubble->setModel(m);
    bubble->sizeToFit();
    bubble->layoutIfNeeded();
    // Two matches from three candidates: the javascript: text is not taken as a link. The indexing
    // below relies on this count.
    ASSERT_EQ(bubble->urlMatches().size(), 2u);

    // The point of a character: scan the bubble for it.
    auto pointOf = [&](int index) -> std::optional<ui::Point> {
        // Goes over the bubble in steps of one point, row by row, and returns the first point that
        // hits the character. This spares the test any knowledge of fonts and line breaks.
        for (double y = 0; y < bubble->frame().height(); y += 1)
            for (double x = 0; x < bubble->frame().width(); x += 1)
                if (bubble->characterIndexAtPoint({x, y}) == index) return ui::Point{x, y};
        return std::nullopt;
    };
    auto second = pointOf(bubble->urlMatches()[1].range.location);
    auto first = pointOf(bubble->urlMatches()[0].range.location);
    auto plain = pointOf(0);
    ASSERT_TRUE(first && second && plain);
    // The second link is tapped before the first, so the expected order shows that each tap sends
    // its own address and not simply the next match.
    ui::simulateTap(*bubble, *second);
    ui::simulateTap(*bubble, *plain);
    ui::simulateTap(*bubble, *first);
    ui::simulateTap(*bubble, ui::Point{2, 2});  // the padding
    EXPECT_EQ(urls, (std::vector<std::string>{"https://b.cn", "http://a.cn"}));
    // The key window is shared, and the handler refers to this test's locals, so the views are
    // taken out again.
    root->removeFromSuperview();
}

TEST_F(ChatBubblesTest, VoiceBubbleShowsTimeAnimationAndTheUnplayedDot) {
    // The unplayed dot is added to the bubble's parent and not to the bubble, so the bubble needs
    // a row around it.
    auto row = std::make_shared<ui::View>(ui::Rect(0, 0, 320, 60));
    auto bubble = std::make_shared<TLChatAudioBubbleView>();
    row->addSubview(bubble);
    auto m = model(TLMessageBodyTypeVoice, false);
    m->time = 7;
    bubble->setModel(m);
    bubble->sizeToFit();
    bubble->setFrame({50, 8, 72, 41});
    bubble->layoutSubviews();  // as the cell does after placing it
    EXPECT_EQ(bubble->timeLabel()->text(), "7'");
    EXPECT_FALSE(bubble->isReadView()->isHidden());
    EXPECT_EQ(bubble->isReadView()->superview(), row.get());
    // Its centre on the bubble's top edge, 16 points right of the time's right edge.
    const ui::Rect& t = bubble->timeLabel()->frame();
    // The dot's frame is in the row's coordinates, so the bubble's origin of (50, 8) is added to
    // the time label's position inside the bubble.
    EXPECT_EQ(bubble->isReadView()->frame().center(), (ui::Point{50 + t.maxX() + 16, 8}));
    EXPECT_EQ(bubble->animationImageView()->frame().x(), 13);
    EXPECT_FALSE(bubble->animationImageView()->isAnimating());

    m->isPlayed = true;
    m->isPlaying = true;
    bubble->setModel(m);
    EXPECT_TRUE(bubble->isReadView()->isHidden());
    EXPECT_TRUE(bubble->animationImageView()->isAnimating());
    (*clock_)->advance(std::chrono::milliseconds(260));
    // After 260 ms of the test's clock the animation has moved on from frame 0 to frame 1.
    EXPECT_EQ(bubble->animationImageView()->currentFrame(), 1u);

    auto own = model(TLMessageBodyTypeVoice, true);
    // The same bubble takes another model, as a reused cell's would, so the animation left running
    // by the last one has to stop.
    bubble->setModel(own);
    bubble->layoutIfNeeded();
    // This model is unplayed too, but an own message shows no dot.
    EXPECT_TRUE(bubble->isReadView()->isHidden());
    EXPECT_FALSE(bubble->animationImageView()->isAnimating());
    // An own bubble is mirrored: the animation picture starts at 72 - 5 - 11 - 8 = 48, and the
    // time ends 5 points to its left, at 43.
    EXPECT_EQ(bubble->animationImageView()->frame().x(), 72 - 5 - 11 - 8);
    EXPECT_EQ(bubble->timeLabel()->frame().maxX(), bubble->animationImageView()->frame().x() - 5);
}

}  // namespace
}  // namespace chattest
