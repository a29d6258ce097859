#pragma once
// The bubble of a text message: the text over any number of lines, its web links blue and
// underlined; a tap on a link sends the link event, a tap elsewhere nothing.
#include <optional>
#include <vector>

#include "agent/chat/TLChatBaseBubbleView.h"
#include "platform/ui/LinkDetector.h"
#include "platform/ui/RichTextLabel.h"

class TLChatTextBubbleView : public TLChatBaseBubbleView {
  public:
    static constexpr double kMaxTextWidth = 200;
    static constexpr double kMinHeight = 40;
    static const platform::ui::Font& textLabelFont();
    static platform::ui::LineBreak textLabelLineBreakModel() {
        return platform::ui::LineBreak::CharWrap;
    }

    TLChatTextBubbleView();

    void setModel(const MessageModelPtr& model) override;
    platform::ui::Size sizeThatFits(platform::ui::Size size) const override;
    // The measured text height + 16.
    static double heightForBubbleWithObject(const MessageModel& model);
    // The widest the text may be: 200 points on the phone, a share of a wider window.
    static double maxTextWidth();
    // The size of `text` in the label's font within maxTextWidth; measured once per text and
    // width, and kept.
    static platform::ui::Size measure(const std::string& text);

    // Whether `index` lies in `range`: from its start up to, not including, its end.
    bool isIndex(int index, platform::ui::TextRange range) const;
    // Colours the links, gray the one holding `index` and blue the others, all underlined.
    void highlightLinksWithIndex(std::optional<int> index);
    // The UTF-16 index of the character under `p` (the bubble's points), or nothing.
    std::optional<int> characterIndexAtPoint(platform::ui::Point p) const;
    void bubbleViewPressed(platform::ui::Point p) override;

    const std::shared_ptr<platform::ui::RichTextLabel>& textLabel() const { return textLabel_; }
    const std::vector<platform::ui::LinkMatch>& urlMatches() const { return urlMatches_; }

    void layoutSubviews() override;

  private:
    std::shared_ptr<platform::ui::RichTextLabel> textLabel_;
    std::vector<platform::ui::LinkMatch> urlMatches_;
};
