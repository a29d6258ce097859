#pragma once
// Small view makers and values shared by the listing screens.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/ViewControllerHUD.h"

#include "platform/ui/Label.h"
#include "platform/ui/TableView.h"
#include "platform/ui/View.h"

namespace listing_views {

constexpr const char* kFont = "TrebuchetMS";
constexpr const char* kBoldFont = "TrebuchetMS-bold";
constexpr platform::ui::Color kBlue = platform::ui::Color::rgb(85, 164, 242);
constexpr platform::ui::Color kBackground = platform::ui::Color::rgb(245, 245, 245);
constexpr platform::ui::Color kRule = platform::ui::Color::rgb(184, 184, 184);
constexpr platform::ui::Color kLightRule = platform::ui::Color::rgb(216, 216, 216);
constexpr platform::ui::Color kBodyText = platform::ui::Color::rgb(51, 51, 51);
constexpr platform::ui::Color kDetailText = platform::ui::Color::rgb(102, 102, 102);
constexpr platform::ui::Color kGreyText = platform::ui::Color::rgb(153, 153, 153);
constexpr platform::ui::Color kRed = platform::ui::Color::rgb(250, 0, 0);

// A label in "TrebuchetMS" (or `font`) of `size`, added to `parent`.
std::shared_ptr<platform::ui::Label> label(platform::ui::View& parent,
                                           const platform::ui::Rect& frame, double size,
                                           const platform::ui::Color& color,
                                           const char* font = kFont);
// A plain view of one colour (rules and lines), added to `parent`.
std::shared_ptr<platform::ui::View> rule(platform::ui::View& parent,
                                         const platform::ui::Rect& frame,
                                         const platform::ui::Color& color = kRule);
// The light grey a lead or requirement row shows while pressed or selected.
constexpr platform::ui::Color kSelectedRow = platform::ui::Color::rgb(242, 242, 242);
// Gives `cell` a selected background of that grey, as large as the cell.
void useLightSelectedBackground(platform::ui::TableViewCell& cell);
// The 10-point grey band with a rule at its bottom that heads each section of the lead and
// requirement lists.
std::shared_ptr<platform::ui::View> sectionHeader();
// The three lines of a requirement row (what, where, how much) under its customer's name, for a
// row `width` wide: the same in the lead and the requirement lists.
void placeRequirementLines(double width, platform::ui::Label& require, platform::ui::Label& area,
                           platform::ui::Label& price);
// A member of a reply object, null when the object lacks it or is no object.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& object, const char* key);
// A reply number (or numeric text) as float; 0 for anything else.
float floatValue(const nlohmann::ordered_json& value);
// printf-style text of one number.
std::string format(const char* fmt, double value);
// The `errorMsg` of a parsed reply, empty when there is none.
std::string errorMsg(const std::optional<nlohmann::ordered_json>& reply);

// Starts an agent-server request of `screen` under its progress hint (empty text): `reply` runs
// with the body while the screen lives, and no reply at all shows "网络不给力".
template <class Screen>
void requestWithHud(Screen& screen, const std::string& path,
                    const AgentServerRequest::Fields& fields,
                    void (Screen::*reply)(const std::string& body)) {
    ViewControllerHUD::showHudInView(screen, *screen.view(), "");
    std::weak_ptr<platform::ui::ViewController> weak = screen.weak_from_this();
    auto self = [weak] { return std::dynamic_pointer_cast<Screen>(weak.lock()); };
    AgentServerRequest::start(
        AgentServerRequest::formRequest(path, fields),
        [self, reply](const std::string& body) {
            if (auto s = self()) ((*s).*reply)(body);
        },
        [self] {
            if (auto s = self()) AgentServerRequest::showNetworkFailure(*s);
        });
}

// A text from user defaults, empty when there is none.
std::string defaultsText(const char* key);
double screenWidth();
double screenHeight();

}  // namespace listing_views
