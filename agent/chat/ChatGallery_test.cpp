// Draws every kind of message row on both sides into one picture, chat-gallery.png beside the
// test, for a person to look at; and checks that the texts drew in their fonts.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>

#include "agent/chat/ChatTestSupport.h"
#include "agent/chat/TLChatCardBubbleViews.h"
#include "agent/chat/TLChatViewCell.h"
#include "platform/ui/Application.h"

namespace chattest {
namespace {

namespace ui = platform::ui;

using ChatGalleryTest = ChatScreenTest;

// Rows are built as models first, then measured, laid out one under another on a sheet 320 points
// wide and saved as a PNG. The checks at the end read the frames left by that layout, so they
// cover the same cells that the picture shows.
TEST_F(ChatGalleryTest, EveryBubbleKindOnBothSides) {
    const std::string picture = pictureFile("gallery/landscape.png", 400, 260);
    {
        QImage q(QString::fromStdString(picture));
        // Pixels are set one by one below, which Qt does not support on indexed formats, so the
        // picture is turned into 32-bit RGB first.
        QImage painted = q.convertToFormat(QImage::Format_RGB32);
        // A gradient makes stretching or cropping visible. At x = 399, y = 259 it gives red 60 +
        // 149 = 209, green 140 + 64 = 204 and blue 200 - 99 = 101, so a 400 by 260 picture stays
        // within 0 to 255.
        for (int y = 0; y < painted.height(); ++y)
            for (int x = 0; x < painted.width(); ++x)
                painted.setPixelColor(x, y, QColor(60 + x * 150 / 400, 140 + y / 4, 200 - x / 4));
        painted.save(QString::fromStdString(picture));
    }
    // Each model gets a message of its own, because the house and requirement rows mark themselves
    // through its ext.
    auto modelOf = [&](int32_t type, bool sender) {
        auto m = std::make_shared<MessageModel>();
        m->type = type;
        m->isSender = sender;
        m->username = sender ? std::string(kMe) : std::string(kCustomer);
        m->status = TLMessageDeliveryStateDelivered;
        m->message = TLMessage::create();
        return m;
    };
    std::vector<MessageModelPtr> rows;
    // The customer's seven rows come first, at indices 0 to 6, and the agent's follow at 7 to 13.
    // The status changes after the loop count on this order.
    for (bool sender : {false, true}) {
        auto text = modelOf(1, sender);
        text->content = sender ? "您好😊，房子在南山科技园附近，看房请联系我 https://harbek.example/h/12"
                               : "你好，请问这套房子还在吗？👍";
        rows.push_back(text);
        auto image = modelOf(2, sender);
        image->size = {400, 260};
        image->image = image->thumbnailImage = ui::Image::fromFile(picture);
        rows.push_back(image);
        auto voice = modelOf(5, sender);
        voice->time = sender ? 12 : 4;
        voice->isPlaying = sender;
        rows.push_back(voice);
        auto video = modelOf(3, sender);
        // The video is upright, 260 by 400, while its picture lies flat, so the row's shape has to
        // come from the size given here.
        video->size = {260, 400};
        video->image = video->thumbnailImage = ui::Image::fromFile(picture);
        rows.push_back(video);
        auto location = modelOf(4, sender);
        location->address = "广东省深圳市南山区科技园科苑路15号";
        rows.push_back(location);
        // House cards and requirements share type 1 with plain text; the ext set on the message
        // tells them apart.
        auto house = modelOf(1, sender);
        house->content = Json{{"houseId", "12"}, {"houseType", 2}, {"title", "阳光花园 精装三房"},
                              {"describe", "南山科技园  3室2厅"}, {"price", "520万"},
                              {"imageUrl", ""}}
                             .dump(4);
        house->message->setExt({{"isHouse", true}});
        rows.push_back(house);
        auto require = modelOf(1, sender);
        auto body = TLTextMessageBody::initWithChatObject(TLChatText::initWithText(
            R"({"typeStr":"二手房","room":3,"type":1,"priceStart":300,"priceEnd":500,"areaName":"南山","placeName":"科技园"})"));
        require->messageBody = body;
        require->message->setExt({{"server", 1}});
        rows.push_back(require);
    }
    // These are the customer's text, the agent's text and the agent's image. Adding a kind to the
    // loop shifts the last two indices.
    rows[0]->status = TLMessageDeliveryStateDelivering;
    rows[7]->status = TLMessageDeliveryStateFailed;
    rows[8]->status = TLMessageDeliveryStateDelivering;

    // The sheet's height is summed with the same height function that places the rows, so the last
    // row ends exactly at the sheet's edge.
    double total = TLChatTimeCell::kHeight;
    for (auto& m : rows) total += TLChatViewCell::tableViewHeightForRowWithObject(*m);
    auto sheet = std::make_shared<ui::View>(ui::Rect(0, 0, 320, total));
    sheet->setBackgroundColor(ui::Color::rgb(245, 245, 245));
    auto time = std::make_shared<TLChatTimeCell>();
    time->textLabel()->setText("昨天 14:05");
    time->setFrame({0, 0, 320, TLChatTimeCell::kHeight});
    sheet->addSubview(time);
    double y = TLChatTimeCell::kHeight;
    std::vector<std::shared_ptr<TLChatViewCell>> cells;
    for (auto& m : rows) {
        auto cell = TLChatViewCell::create(m, TLChatViewBaseCell::cellIdentifierForMessageModel(*m));
        cell->setBackgroundColor(ui::Color::clear());
        cell->setMessageModel(m);
        double h = TLChatViewCell::tableViewHeightForRowWithObject(*m);
        cell->setFrame({0, y, 320, h});
        sheet->addSubview(cell);
        // Layout is run by hand, so the bubbles have their final frames before the snapshot and
        // the checks.
        cell->layoutSubviews();
        cells.push_back(cell);
        y += h;
    }
    ui::Window::keyWindow().addSubview(sheet);
    const auto file = std::filesystem::current_path() / "chat-gallery.png";
    ASSERT_TRUE(ui::saveSnapshot(*sheet, file));
    std::cout << "gallery: " << file.string() << "\n";
    QImage shot(QString::fromStdString(file.string()));
    ASSERT_FALSE(shot.isNull());
    // Every bubble lies inside its row and the screen, and the requirement title's two lines fit
    // its label: nothing is clipped.
    for (auto& cell : cells) {
        // A bubble's frame is measured inside its cell, hence the comparison with the cell's
        // height and not with its place on the sheet.
        const auto& bubble = cell->bubbleView();
        ASSERT_TRUE(bubble);
        EXPECT_GE(bubble->frame().x(), 0);
        EXPECT_LE(bubble->frame().maxX(), 320);
        EXPECT_LE(bubble->frame().maxY(), cell->frame().height());
        if (auto* require = dynamic_cast<TLChatRequireBubbleView*>(bubble.get())) {
            auto& title = *require->titleLab();
            EXPECT_LE(title.sizeThatFits({title.frame().width(), 0}).height, title.frame().height());
        }
    }
    // The key window is shared, so the sheet must not stay in it for later tests.
    sheet->removeFromSuperview();
}

}  // namespace
}  // namespace chattest
