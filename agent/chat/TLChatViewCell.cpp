/*
 * Builds and lays out the rows of a chat table: message rows with head picture, name, bubble and
 * send state, and plain time rows. The message's type and extension fields select both the reuse
 * identifier and the bubble class. A cell gets its views once, in create, for one side and kind;
 * after that setMessageModel only exchanges the content, and layoutSubviews places everything and
 * shows the state of the current message. Row heights come from static methods that need no cell.
 * Taps on the head picture and the retry button leave as router events.
 */
#include "agent/chat/TLChatViewCell.h"

#include <cmath>

#include "agent/chat/ChatSendHelper.h"
#include "agent/chat/TLChatAudioBubbleView.h"
#include "agent/chat/TLChatCardBubbleViews.h"
#include "agent/chat/TLChatImageBubbleView.h"
#include "agent/chat/TLChatLocationBubbleView.h"
#include "agent/chat/TLChatTextBubbleView.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/ImageLoader.h"

namespace ui = platform::ui;

namespace {

// The key in the user defaults that holds the address of the agent's own head picture.
constexpr const char* kHeadPicKey = "headPic";

enum class BubbleKind { None, Text, House, Require, Image, Video, Location, Audio };

// The bubble for a model's kind: the first row that matches wins.
BubbleKind bubbleKindFor(const MessageModel& m) {
    switch (m.type) {
        case TLMessageBodyTypeText: {
            // Without a message an empty JSON value stands in for the extension fields.
            const auto& ext = m.message ? m.message->ext() : nlohmann::ordered_json();
            // The house mark is tested first, so it wins even for "admin" or when the server mark
            // is set as well.
            if (chatext::has(ext, chatext::kIsHouse)) return BubbleKind::House;
            // This must precede the server test: a text from "admin" with the server mark 1 stays
            // a plain text bubble.
            if (m.username == "admin") return BubbleKind::Text;
            if (chatext::integer(ext, chatext::kServer) == 1) return BubbleKind::Require;
            return BubbleKind::Text;
        }
        case TLMessageBodyTypeImage:
            return BubbleKind::Image;
        case TLMessageBodyTypeVideo:
            return BubbleKind::Video;
        case TLMessageBodyTypeLocation:
            return BubbleKind::Location;
        case TLMessageBodyTypeVoice:
            return BubbleKind::Audio;
        default:
            return BubbleKind::None;
    }
}

// The square from the picture's top-left corner as wide as the picture.
ui::Image topSquare(const ui::Image& image) {
    ui::Size px = image.pixelSize();
    // A portrait of 200 by 300 pixels keeps its top 200 by 200.
    return image.cropped({0, 0, px.width, px.width});
}

}  // namespace

// --- TLChatViewBaseCell -------------------------------------------------------------------------

TLChatViewBaseCell::TLChatViewBaseCell(const MessageModelPtr&, const std::string& reuseIdentifier)
    : TableViewCell(ui::TableViewCellStyle::Default, reuseIdentifier),
      headImageView_(std::make_shared<ui::ImageView>(
          ui::Rect(kHeadMargin, kCellMargin, kHeadSize, kHeadSize))),
      nameLabel_(std::make_shared<ui::Label>()) {
    headImageView_->setUserInteractionEnabled(true);
    // The action holds a plain this: the cell owns the head view, so an owning pointer here would
    // keep both alive, and shared_from_this cannot be used during construction.
    headImageView_->addTapAction([this] { headImagePressed(); });
    nameLabel_->setBackgroundColor(ui::Color::clear());
    nameLabel_->setTextColor(ui::Color::gray());
    nameLabel_->setTextAlignment(ui::TextAlignment::Center);
    nameLabel_->setFont(ui::Font::systemFont(12));
    contentView()->addSubview(headImageView_);
    contentView()->addSubview(nameLabel_);
}

void TLChatViewBaseCell::setupSubviewsForMessageModel(const MessageModel& model) {
    // Only a starting place: layoutSubviews sets x again for both sides, but keeps the y and the
    // size given here.
    double x = model.isSender ? bounds().width() - (kHeadSize + kHeadMargin) : 0;
    headImageView_->setFrame({x, kCellMargin, kHeadSize, kHeadSize});
}

// These tests mirror bubbleKindFor and must change with it. Two identifiers may share a bubble
// kind, as "TextHouse" and "TextHouseRequire" both mean the house card, but one identifier must
// never cover two kinds, or a reused cell would show a message in the wrong bubble.
std::string TLChatViewBaseCell::cellIdentifierForMessageModel(const MessageModel& m) {
    std::string id = "MessageCell";
    id += m.isSender ? "Sender" : "Receiver";
    switch (m.type) {
        case TLMessageBodyTypeText: {
            id += "Text";
            const auto& ext = m.message ? m.message->ext() : nlohmann::ordered_json();
            if (chatext::has(ext, chatext::kIsHouse)) id += "House";
            if (m.username != "admin" && chatext::integer(ext, chatext::kServer) == 1)
                id += "Require";
            break;
        }
        case TLMessageBodyTypeImage:
            id += "Image";
            break;
        case TLMessageBodyTypeVideo:
            id += "Video";
            break;
        case TLMessageBodyTypeLocation:
            id += "Location";
            break;
        case TLMessageBodyTypeVoice:
            id += "Audio";
            break;
        default:
            break;
    }
    return id;
}

void TLChatViewBaseCell::setMessageModel(const MessageModelPtr& model) {
    messageModel_ = model;
    // Shown here for every group message; TLChatViewCell then hides it again for the agent's own.
    nameLabel_->setHidden(!(model && model->isChatGroup));
    auto& loader = ui::ImageLoader::shared();
    // A picture may arrive after the cell is gone, so the callback holds the view weakly and does
    // nothing once it has been destroyed.
    std::weak_ptr<ui::ImageView> head = headImageView_;
    auto crop = [head](const ui::Image& image, const std::string&, const std::string&) {
        auto view = head.lock();
        if (view && !image.isNull()) view->setImage(topSquare(image));
    };
    if (model && model->isSender) {
        headImageView_->setBackgroundColor(ui::Color::rgb(85, 164, 242));
        auto url = platform::foundation::UserDefaults::standard().string(kHeadPicKey);
        loader.setImage(headImageView_, url.value_or(""), ui::Image::named(kAgentHead), crop);
    } else {
        // A null model also lands here and is treated as a received message with an empty picture
        // address.
        headImageView_->setBackgroundColor(ui::Color::rgb(213, 213, 213));
        loader.setImage(headImageView_, model ? model->headImageURL : std::string(),
                        ui::Image::named(kCustomerHead), crop);
    }
    // The side, the bubble's size and the send state all depend on the model, so the row has to be
    // laid out anew.
    setNeedsLayout();
}

void TLChatViewBaseCell::headImagePressed() {
    routerEventWithName(*this, kRouterEventChatHeadImageTapEventName, {messageModel_, "", nullptr});
}

void TLChatViewBaseCell::layoutSubviews() {
    TableViewCell::layoutSubviews();
    ui::Rect h = headImageView_->frame();
    bool sender = messageModel_ && messageModel_->isSender;
    // In a row 320 points wide the sender's head starts at 320 - 40 - 5 = 275, a received one at
    // 5.
    h.origin.x = sender ? bounds().width() - h.width() - kHeadMargin : kHeadMargin;
    headImageView_->setFrame(h);
    // The name hangs directly under the head: with the head from 8 to 48, it runs from 48 to 68.
    nameLabel_->setFrame({h.x(), h.maxY(), h.width(), kNameHeight});
}

// --- TLChatViewCell -----------------------------------------------------------------------------

std::shared_ptr<TLChatViewCell> TLChatViewCell::create(const MessageModelPtr& model,
                                                       const std::string& reuseIdentifier) {
    auto cell = std::make_shared<TLChatViewCell>(model, reuseIdentifier);
    // Called on the finished object, since a virtual call from the base constructor would reach
    // only the base version. Without a model the cell gets no bubble, and the later steps skip it.
    if (model) cell->setupSubviewsForMessageModel(*model);
    return cell;
}

TLChatViewCell::TLChatViewCell(const MessageModelPtr& model, const std::string& reuseIdentifier)
    : TLChatViewBaseCell(model, reuseIdentifier) {
    headImageView()->setCornerRadius(3);
    // Clipping makes the rounded corners cut the picture too.
    headImageView()->setClipsToBounds(true);
}

// Call this once per cell: it adds new views to the content view and removes none. Received cells
// get no activity view, so activityView_, activtiy_ and retryButton_ stay null there.
void TLChatViewCell::setupSubviewsForMessageModel(const MessageModel& model) {
    TLChatViewBaseCell::setupSubviewsForMessageModel(model);
    if (model.isSender) {
        activityView_ = std::make_shared<ui::View>(ui::Rect(0, 0, kActivitySize, kActivitySize));
        activityView_->setHidden(true);
        activtiy_ = std::make_shared<ui::ActivityIndicator>(ui::ActivityIndicatorStyle::Gray);
        activtiy_->setBackgroundColor(ui::Color::clear());
        activtiy_->setFrame({0, 0, kActivitySize, kActivitySize});
        activityView_->addSubview(activtiy_);
        // The button covers the same square as the spinner, so layoutSubviews shows at most one of
        // them.
        retryButton_ = std::make_shared<ui::Button>(ui::Rect(0, 0, kActivitySize, kActivitySize));
        retryButton_->setImage(ui::Image::named(kSendFailImage));
        retryButton_->addTarget(this, &TLChatViewCell::retryButtonPressed,
                                ui::ControlEvent::TouchUpInside);
        activityView_->addSubview(retryButton_);
        contentView()->addSubview(activityView_);
    }
    bubbleView_ = bubbleViewForMessageModel(model);
    if (bubbleView_) contentView()->addSubview(bubbleView_);
}

// The new bubble is still empty; setMessageModel hands it the model and sizes it.
std::shared_ptr<TLChatBaseBubbleView> TLChatViewCell::bubbleViewForMessageModel(
    const MessageModel& model) {
    switch (bubbleKindFor(model)) {
        case BubbleKind::Text:
            return std::make_shared<TLChatTextBubbleView>();
        case BubbleKind::House:
            return std::make_shared<TLChatHouseBubbleView>();
        case BubbleKind::Require:
            return std::make_shared<TLChatRequireBubbleView>();
        case BubbleKind::Image:
            return std::make_shared<TLChatImageBubbleView>();
        case BubbleKind::Video:
            return std::make_shared<TLChatVideoBubbleView>();
        case BubbleKind::Location:
            return std::make_shared<TLChatLocationBubbleView>();
        case BubbleKind::Audio:
            return std::make_shared<TLChatAudioBubbleView>();
        case BubbleKind::None:
            break;
    }
    return nullptr;
}

// Each kind must use the height method of the class that bubbleViewForMessageModel creates for it.
// Video shares the picture's because its bubble inherits the picture's size.
double TLChatViewCell::bubbleViewHeightForMessageModel(const MessageModel& model) {
    switch (bubbleKindFor(model)) {
        case BubbleKind::Text:
            return TLChatTextBubbleView::heightForBubbleWithObject(model);
        case BubbleKind::House:
            return TLChatHouseBubbleView::heightForBubbleWithObject(model);
        case BubbleKind::Require:
            return TLChatRequireBubbleView::heightForBubbleWithObject(model);
        case BubbleKind::Image:
        case BubbleKind::Video:
            return TLChatImageBubbleView::heightForBubbleWithObject(model);
        case BubbleKind::Location:
            return TLChatLocationBubbleView::heightForBubbleWithObject(model);
        case BubbleKind::Audio:
            return TLChatAudioBubbleView::heightForBubbleWithObject(model);
        case BubbleKind::None:
            break;
    }
    // Lower than both row minimums, so a row without a bubble gets 50 + 8 = 58 points, or 78 for a
    // received group message.
    return 40;
}

double TLChatViewCell::tableViewHeightForRowWithObject(const MessageModel& model) {
    double h = std::trunc(bubbleViewHeightForMessageModel(model));
    // A received group message needs room for the name, which ends at 68, while a head alone ends
    // at 48. A house card, 90 points high, exceeds both minimums and gives 98.
    double m = model.isChatGroup && !model.isSender ? 70 : 50;
    return std::max(h, m) + kCellMargin;
}

void TLChatViewCell::setMessageModel(const MessageModelPtr& model) {
    // The base goes first because it sets the name's visibility for any group message, which the
    // lines below then correct for the sender.
    TLChatViewBaseCell::setMessageModel(model);
    if (model && model->isChatGroup) {
        nameLabel()->setText(model->username);
        nameLabel()->setHidden(model->isSender);
    }
    if (bubbleView_) {
        bubbleView_->setModel(model);
        // Sizing comes after the model is set, since the bubbles compute their size from it.
        bubbleView_->sizeToFit();
    }
}

void TLChatViewCell::retryButtonPressed(ui::Button*) {
    // The event carries the cell itself and no model, so the handler has to get the message from
    // the cell. shared_from_this requires the cell to be owned by a shared_ptr, as create
    // arranges.
    auto self = std::static_pointer_cast<ui::View>(shared_from_this());
    routerEventWithName(*this, kResendButtonTapEventName, {nullptr, "", self});
}

void TLChatViewCell::layoutSubviews() {
    // The base must run first: the bubble's place is worked out from the head's new frame.
    TLChatViewBaseCell::layoutSubviews();
    if (!bubbleView_) return;
    const ui::Rect& head = headImageView()->frame();
    // Bubbles are as wide as the window lets them be now.
    bubbleView_->sizeToFit();
    ui::Size size = bubbleView_->frame().size;
    const MessageModelPtr& model = messageModel();
    // A received bubble starts at 5 + 40 + 5 = 50, whatever its width. A missing model is laid out
    // the same way.
    if (!(model && model->isSender)) {
        bubbleView_->setFrame({kHeadMargin + kHeadSize + kBubbleGap, head.y(), size.width,
                               size.height});
        bubbleView_->layoutSubviews();  // parts outside the bubble follow its place
        return;
    }
    // The send state is read at each layout, so a changed status shows only after the row is laid
    // out again.
    if (activityView_) {
        switch (model->status) {
            case TLMessageDeliveryStateDelivering:
                activityView_->setHidden(false);
                retryButton_->setHidden(true);
                activtiy_->setHidden(false);
                activtiy_->startAnimating();
                break;
            case TLMessageDeliveryStateFailed:
                activityView_->setHidden(false);
                activtiy_->stopAnimating();
                activtiy_->setHidden(true);
                retryButton_->setHidden(false);
                break;
            default:
                // Delivered, and a pending message too: a reused cell must not keep the spinner
                // or the retry button of the message it showed before.
                activtiy_->stopAnimating();
                activityView_->setHidden(true);
                break;
        }
    }
    // The sender's bubble grows leftwards from the head: with the head at 275, a bubble 120 wide
    // starts at 275 - 120 - 5 = 150.
    bubbleView_->setFrame({head.x() - size.width - kBubbleGap, head.y(), size.width, size.height});
    bubbleView_->layoutSubviews();
    if (activityView_) {
        const ui::Rect& b = bubbleView_->frame();
        // Placed last because it follows the bubble's final frame: left of a bubble at 150 it
        // starts at 150 - 20 - 5 = 125, centred on the bubble's height.
        activityView_->setFrame({b.x() - kActivitySize - kBubbleGap, b.midY() - kActivitySize / 2,
                                 kActivitySize, kActivitySize});
    }
}

// --- TLChatTimeCell -----------------------------------------------------------------------------

TLChatTimeCell::TLChatTimeCell() : TableViewCell(ui::TableViewCellStyle::Default, kIdentifier) {
    textLabel()->setTextAlignment(ui::TextAlignment::Center);
    textLabel()->setTextColor(ui::Color::gray());
    textLabel()->setFont(ui::Font::systemFont(14));
    // Both the label and the row are clear, so that the table's background shows behind the time.
    textLabel()->setBackgroundColor(ui::Color::clear());
    setBackgroundColor(ui::Color::clear());
    setSelectionStyle(ui::CellSelectionStyle::None);
}
