/*
 * Shows a text message with its links coloured and turns a tap on a link into an event carrying
 * its URL. Sizes come from measure, which looks in a process-wide cache before laying the text
 * out, so row heights and bubble sizes rest on the same numbers. setModel finds the links once;
 * colouring and tap handling then both work from those stored ranges, which must belong to the
 * text in the label.
 */
#include "agent/chat/TLChatTextBubbleView.h"

#include <mutex>
#include <unordered_map>

#include "platform/ui/TextLayout.h"

namespace ui = platform::ui;

namespace {

const ui::Color kLinkColor = ui::Color::rgb(0, 0, 255);
const ui::Color kPressedLinkColor = ui::Color::gray();

// Measured text sizes; a chat shows the same texts again and again as rows are reused. Each
// width the texts were wrapped at (the window's) keeps its own.
class MeasureCache {
  public:
    // Reaching the limit drops the whole map before the next text is stored, so it never holds
    // more than 50000 entries.
    static constexpr size_t kLimit = 50000;
    std::optional<ui::Size> find(const std::string& text, double width) {
        std::lock_guard lock(mutex_);
        // The stored sizes were all wrapped at width_, so another width counts as a miss.
        if (width != width_) return std::nullopt;
        auto it = sizes_.find(text);
        if (it == sizes_.end()) return std::nullopt;
        return it->second;
    }
    void put(const std::string& text, double width, ui::Size size) {
        std::lock_guard lock(mutex_);
        // A new width makes the old sizes useless: the window keeps one width at a time.
        if (width != width_ || sizes_.size() >= kLimit) sizes_.clear();
        width_ = width;
        // emplace keeps an entry that is already there, so two threads that measured the same text
        // can both store it.
        sizes_.emplace(text, size);
    }

  private:
    std::mutex mutex_;
    double width_ = 0;
    std::unordered_map<std::string, ui::Size> sizes_;
};

MeasureCache& cache() {
    static MeasureCache c;
    return c;
}

}  // namespace

const ui::Font& TLChatTextBubbleView::textLabelFont() {
    static const ui::Font font = ui::Font::systemFont(14);
    return font;
}

double TLChatTextBubbleView::maxTextWidth() {
    return widthLimit(kMaxTextWidth);
}

ui::Size TLChatTextBubbleView::measure(const std::string& text) {
    const double width = maxTextWidth();
    // The text alone is the key within a width because the font and the line break mode are fixed;
    // changing either at run time would require emptying the cache.
    if (auto hit = cache().find(text, width)) return *hit;
    ui::TextLayout layout(ui::AttributedText(text), textLabelFont(), width,
                          textLabelLineBreakModel());
    ui::Size size = layout.size();
    cache().put(text, width, size);
    return size;
}

TLChatTextBubbleView::TLChatTextBubbleView() : textLabel_(std::make_shared<ui::RichTextLabel>()) {
    textLabel_->setNumberOfLines(0);
    textLabel_->setLineBreakMode(textLabelLineBreakModel());
    textLabel_->setFont(textLabelFont());
    textLabel_->setBackgroundColor(ui::Color::clear());
    // The label takes no touches itself; bubbleViewPressed works out which character was hit.
    textLabel_->setUserInteractionEnabled(false);
    addSubview(textLabel_);
}

void TLChatTextBubbleView::setModel(const MessageModelPtr& model) {
    TLChatBaseBubbleView::setModel(model);
    const std::string& content = model ? model->content : std::string();
    urlMatches_ = ui::detectLinks(content);
    // The text goes in before the colouring, because highlightLinksWithIndex reads it back from
    // the label.
    textLabel_->setText(content);
    highlightLinksWithIndex(std::nullopt);
}

double TLChatTextBubbleView::heightForBubbleWithObject(const MessageModel& model) {
    return measure(model.content).height + 2 * kPadding;
}

ui::Size TLChatTextBubbleView::sizeThatFits(ui::Size) const {
    ui::Size text = measure(model() ? model()->content : std::string());
    // The height has a floor of kMinHeight that heightForBubbleWithObject lacks; the row's own
    // minimum of 50 covers the difference for short texts.
    return {text.width + 3 * kPadding, std::max(text.height + 2 * kPadding, kMinHeight)};
}

bool TLChatTextBubbleView::isIndex(int index, ui::TextRange range) const {
    return range.contains(index);
}

void TLChatTextBubbleView::highlightLinksWithIndex(std::optional<int> index) {
    // Starting again from the plain text drops the colours of the previous call, so a link pressed
    // earlier turns blue again.
    ui::AttributedText text(textLabel_->text());
    for (const auto& link : urlMatches_) {
        bool pressed = index && isIndex(*index, link.range);
        text.addAttributes({.color = pressed ? kPressedLinkColor : kLinkColor, .underline = true},
                           link.range);
    }
    textLabel_->setAttributedText(std::move(text));
}

std::optional<int> TLChatTextBubbleView::characterIndexAtPoint(ui::Point p) const {
    if (!bounds().contains(p) || !textLabel_->frame().contains(p)) return std::nullopt;
    const ui::Rect& f = textLabel_->frame();
    // The label wants a point relative to itself: with its frame at (8, 8), the bubble's point
    // (20, 15) becomes (12, 7).
    return textLabel_->characterIndexAtPoint({p.x - f.x(), p.y - f.y()});
}

void TLChatTextBubbleView::bubbleViewPressed(ui::Point p) {
    auto index = characterIndexAtPoint(p);
    // Any gray link is reset before the event goes out, even when the tap hit no character.
    highlightLinksWithIndex(std::nullopt);
    if (!index) return;
    for (const auto& link : urlMatches_) {
        if (isIndex(*index, link.range)) {
            sendEvent(kRouterEventTextURLTapEventName, link.url);
            return;
        }
    }
}

void TLChatTextBubbleView::layoutSubviews() {
    TLChatBaseBubbleView::layoutSubviews();
    textLabel_->setFrame(contentRect());
}
