#pragma once
// The two bubbles of text messages whose text is JSON: the house card an agent sends (picture,
// title, description, price; a tap posts "isHouse" with the card) and the requirement card the
// server delivers (the customer's wish, price range and place).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/chat/TLChatBaseBubbleView.h"
#include "platform/ui/Label.h"
#include "platform/ui/RichTextLabel.h"

class TLChatHouseBubbleView : public TLChatBaseBubbleView {
  public:
    static constexpr const char* kHouseNotification = "isHouse";
    static constexpr const char* kPlaceholderImage = "HBKHouse_Default.jpg";
    static constexpr double kHeight = 90;

    TLChatHouseBubbleView();
    void setModel(const MessageModelPtr& model) override;
    platform::ui::Size sizeThatFits(platform::ui::Size size) const override;
    static double heightForBubbleWithObject(const MessageModel&) { return kHeight; }
    // Posts "isHouse" with the card (none when the text was no JSON object).
    void tapClick();
    void bubbleViewPressed(platform::ui::Point p) override;
    void layoutSubviews() override;

    const std::optional<nlohmann::ordered_json>& dic() const { return dic_; }
    const std::shared_ptr<platform::ui::ImageView>& imageView() const { return imageView_; }
    const std::shared_ptr<platform::ui::Label>& titleLab() const { return titleLab_; }
    const std::shared_ptr<platform::ui::Label>& descritionLab() const { return descritionLab_; }
    const std::shared_ptr<platform::ui::Label>& priceLab() const { return priceLab_; }

  private:
    std::optional<nlohmann::ordered_json> dic_;
    std::shared_ptr<platform::ui::ImageView> imageView_;
    std::shared_ptr<platform::ui::Label> titleLab_, descritionLab_, priceLab_;
};

class TLChatRequireBubbleView : public TLChatBaseBubbleView {
  public:
    static constexpr double kHeight = 110;

    TLChatRequireBubbleView();
    void setModel(const MessageModelPtr& model) override;
    platform::ui::Size sizeThatFits(platform::ui::Size size) const override;
    static double heightForBubbleWithObject(const MessageModel&) { return kHeight; }
    void layoutSubviews() override;

    // "价格：…" of a requirement: the range in 万 for types 1 and 3, in 元/月 otherwise.
    static std::string priceText(const nlohmann::ordered_json& requirement);
    // "地点：area" or "地点：area-place".
    static std::string placeText(const nlohmann::ordered_json& requirement);
    // "我需要<typeStr>一套房源【<room>居以上】".
    static std::string titleText(const nlohmann::ordered_json& requirement);

    const std::optional<nlohmann::ordered_json>& dic() const { return dic_; }
    // Two lines of the title fit its 40 points with phone line spacing.
    const std::shared_ptr<platform::ui::RichTextLabel>& titleLab() const { return titleLab_; }
    const std::shared_ptr<platform::ui::Label>& priceLab() const { return priceLab_; }
    const std::shared_ptr<platform::ui::Label>& descritionLab() const { return descritionLab_; }

  private:
    std::optional<nlohmann::ordered_json> dic_;
    std::shared_ptr<platform::ui::RichTextLabel> titleLab_;
    std::shared_ptr<platform::ui::Label> priceLab_, descritionLab_;
};
