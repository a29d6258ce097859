/*
 * Draws two kinds of card whose data travels as JSON inside a message. The house card parses the
 * model's content, while the requirement card parses the text of the message body. Each setModel
 * runs the base version first, keeps the parsed value in dic_ and fills the labels from it; fields
 * that are absent become empty texts. Sizes come from widthLimit, and layout uses fixed offsets
 * with only the text widths following the bubble. A tap on a house card also posts its data as a
 * notification.
 */
#include "agent/chat/TLChatCardBubbleViews.h"

#include <QUrl>

#include "agent/chat/Emoji.h"
#include "agent/listings/ListingValidator.h"
#include "agent/shell/PParser.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageLoader.h"

namespace ui = platform::ui;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kCardFont = "TrebuchetMS";
constexpr const char* kRequireTitle = "我需要%s一套房源【%d居以上】";
// The phone's line spacing for 16-point text.
constexpr double kTitleLineHeight = 19.2;

// Starts with unlimited lines broken at any character; labels that must stay on one line are
// narrowed by their constructors.
std::shared_ptr<ui::Label> cardLabel(double size) {
    auto l = std::make_shared<ui::Label>();
    l->setNumberOfLines(0);
    l->setLineBreakMode(ui::LineBreak::CharWrap);
    l->setFont(ui::Font::named(kCardFont, size));
    l->setBackgroundColor(ui::Color::clear());
    l->setUserInteractionEnabled(false);
    return l;
}

std::string member(const std::optional<Json>& dic, const char* key) {
    // The key is checked first because operator[] on a const JSON object requires the key to
    // exist.
    if (!dic || !dic->is_object() || !dic->contains(key)) return {};
    return PParser::textValue((*dic)[key]);
}

// `fmt` must take one text and then one number, in that order.
std::string format(const char* fmt, const std::string& a, long long n) {
    return platform::foundation::formatText(fmt, a.c_str(), n);
}

}  // namespace

// --- house card ---------------------------------------------------------------------------------

TLChatHouseBubbleView::TLChatHouseBubbleView()
    : imageView_(std::make_shared<ui::ImageView>()),
      titleLab_(cardLabel(14)),
      descritionLab_(cardLabel(14)),
      priceLab_(cardLabel(14)) {
    priceLab_->setTextColor(ui::Color::rgb(250, 0, 0));
    // One line: a longer title ends in an ellipsis instead of being cut off.
    titleLab_->setNumberOfLines(1);
    titleLab_->setLineBreakMode(ui::LineBreak::TruncateTail);
    addSubview(imageView_);
    addSubview(titleLab_);
    addSubview(descritionLab_);
    addSubview(priceLab_);
}

void TLChatHouseBubbleView::setModel(const MessageModelPtr& model) {
    TLChatBaseBubbleView::setModel(model);
    dic_ = PParser::parseResponseString(model ? std::optional(model->content) : std::nullopt, 0);
    // An array or a bare value counts as no card, so from here on dic_ is either an object or
    // empty.
    if (dic_ && !dic_->is_object()) dic_.reset();
    std::string url = member(dic_, "imageUrl");
    ui::Image placeholder = ui::Image::named(kPlaceholderImage);
    // A card's picture address comes from the peer: only the agency's image server is asked.
    ui::ImageLoader::shared().setImage(imageView_, ListingValidator::isImageServerAddress(url) ? url : std::string(),
                                       placeholder);
    titleLab_->setText(member(dic_, "title"));
    descritionLab_->setText(member(dic_, "describe"));
    priceLab_->setText(member(dic_, "price"));
}

ui::Size TLChatHouseBubbleView::sizeThatFits(ui::Size) const {
    // The phone's W − 60.
    return {widthLimit(260), 86};
}

void TLChatHouseBubbleView::tapClick() {
    // Observers get the whole parsed card, or a JSON null when the message held none, so they have
    // to accept both.
    platform::foundation::NotificationCenter::defaultCenter().postNotification(
        kHouseNotification, nullptr, dic_ ? *dic_ : Json(nullptr));
}

void TLChatHouseBubbleView::bubbleViewPressed(ui::Point p) {
    // The base sends the bubble event and shows the pressed background; the notification comes
    // after both.
    TLChatBaseBubbleView::bubbleViewPressed(p);
    tapClick();
}

void TLChatHouseBubbleView::layoutSubviews() {
    TLChatBaseBubbleView::layoutSubviews();
    double w = bounds().width();
    // The picture ends at x = 87, which leaves 8 points before the texts at 95. In a 260-point
    // bubble the title is 150 wide and ends at 245, and the other two lines end at 235.
    imageView_->setFrame({7, 7, 80, 70});
    titleLab_->setFrame({95, 10, w - 110, 20});
    descritionLab_->setFrame({95, 30, w - 120, 20});
    priceLab_->setFrame({95, 50, w - 120, 20});
}

// --- requirement card ---------------------------------------------------------------------------

TLChatRequireBubbleView::TLChatRequireBubbleView()
    : titleLab_(std::make_shared<ui::RichTextLabel>()),
      priceLab_(cardLabel(16)),
      descritionLab_(cardLabel(16)) {
    titleLab_->setNumberOfLines(2);
    titleLab_->setLineBreakMode(ui::LineBreak::CharWrap);
    titleLab_->setFont(ui::Font::named(kCardFont, 16));
    // Two lines of 19.2 points take 38.4 and so fit the 40-point title frame set in
    // layoutSubviews.
    titleLab_->setLineHeight(kTitleLineHeight);
    priceLab_->setNumberOfLines(1);
    descritionLab_->setNumberOfLines(1);
    addSubview(titleLab_);
    addSubview(priceLab_);
    addSubview(descritionLab_);
}

std::string TLChatRequireBubbleView::titleText(const Json& r) {
    // `r` must be a JSON object here, since value() throws on any other type; setModel makes sure
    // of that.
    return format(kRequireTitle, member(r, "typeStr"), PParser::integerValue(r.value("room", Json())));
}

std::string TLChatRequireBubbleView::priceText(const Json& r) {
    std::string start = member(r, "priceStart");
    std::string end = member(r, "priceEnd");
    int64_t type = r.is_object() ? PParser::integerValue(r.value("type", Json())) : 0;
    // Types 1 and 3 are priced in 万, and any other type, a missing one included, in 元/月.
    std::string unit = type == 1 || type == 3 ? "万" : "元/月";
    // Both ends must be tested together before either alone, or a card without prices would read
    // as an upper limit with no number.
    if (start.empty() && end.empty()) return "价格：不限";
    if (start.empty()) return "价格：" + end + unit + "以下";
    if (end.empty()) return "价格：" + start + unit + "以上";
    // With "50", "80" and type 1 this gives "价格：50-80万"; without the end it would be "价格：50万以上".
    return "价格：" + start + "-" + end + unit;
}

std::string TLChatRequireBubbleView::placeText(const Json& r) {
    std::string area = member(r, "areaName");
    // A missing or null placeName leaves out the hyphen too, so the line ends with the area.
    if (r.is_object() && r.contains("placeName") && !r["placeName"].is_null())
        return "地点：" + area + "-" + member(r, "placeName");
    return "地点：" + area;
}

void TLChatRequireBubbleView::setModel(const MessageModelPtr& model) {
    TLChatBaseBubbleView::setModel(model);
    std::string text;
    // The text stays empty for a null model or a body that is not a text body. Otherwise its
    // emoticons are converted before parsing, so the labels show the converted form.
    if (model) {
        if (auto body = std::dynamic_pointer_cast<TLTextMessageBody>(model->messageBody))
            text = ConvertToCommonEmoticonsHelper::convertToSystemEmoticons(body->text());
    }
    dic_ = PParser::parseResponseString(text, 0);
    // An empty object stands in for unusable data, so the three text builders still run and
    // replace what a reused card showed before; the price then reads "价格：不限".
    Json r = dic_ && dic_->is_object() ? *dic_ : Json::object();
    titleLab_->setText(titleText(r));
    priceLab_->setText(priceText(r));
    descritionLab_->setText(placeText(r));
}

ui::Size TLChatRequireBubbleView::sizeThatFits(ui::Size) const {
    // The phone's W − 96.
    return {widthLimit(224), 100};
}

void TLChatRequireBubbleView::layoutSubviews() {
    TLChatBaseBubbleView::layoutSubviews();
    double w = bounds().width();
    // The rows end at 50, 66 and 88, inside the card's height of 100. The title needs its 40
    // points for two lines, while the others hold one line each.
    titleLab_->setFrame({15, 10, w - 20, 40});
    priceLab_->setFrame({15, 50, w - 20, 16});
    descritionLab_->setFrame({15, 72, w - 20, 16});
}
