/*
 * Builds the statistics screen and fills it from a single reply. viewDidLoad lays out the panel
 * and the grid first, which creates the labels held as members, then sends the request;
 * handleReply writes the counts into those same labels. Until a reply succeeds the counts stand
 * empty and the performance shows a dash. The performance figure itself is read from the stored
 * defaults, not from the reply.
 */
#include "agent/listings/DataViewController.h"

#include "agent/listings/ListingViews.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/PParser.h"
#include "agent/shell/ViewControllerHUD.h"

using Json = nlohmann::ordered_json;
using namespace platform::ui;
using namespace listing_views;

namespace {

constexpr const char* kTitle = "数据统计";
constexpr const char* kTrendImage = "data_up";

}  // namespace

void DataViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    setNavBarWith(kTitle);
    // The labels must exist before the request goes out, since handleReply writes through their
    // pointers.
    buildLayout();
    requestData();
}

void DataViewController::buildLayout() {
    // The screen's own layout: a blue performance panel, then the counts in a grid, both as wide
    // as the screen.
    using S = Size;
    view()->setBackgroundColor(kBackground);
    auto panel = layoutWith(std::make_shared<View>(), [](S s) { return Rect(0, 0, s.width, 130); });
    panel->setBackgroundColor(kBlue);
    view()->addSubview(panel);
    layoutWith(label(*panel, Rect(), 14, Color::white()), [](S s) {
        return Rect(20, 18, s.width - 40, 16);
    })->setText("本月业绩（万元）");
    performanceLab = layoutWith(label(*panel, Rect(), 40, Color::white()),
                                [](S s) { return Rect(20, 44, s.width - 90, 44); });
    performanceLab->setText("--");
    changeView = layoutWith(std::make_shared<ImageView>(),
                            [](S s) { return Rect(s.width - 60, 54, 24, 24); });
    panel->addSubview(changeView);
    perforUpLab = layoutWith(label(*panel, Rect(), 12, Color::white(1, 0.8)),
                             [](S s) { return Rect(20, 100, s.width - 40, 14); });

    // Pairs a caption with the member that is to hold its label, so that the loop can set the
    // member through the pointer. A further count needs an entry here, a higher loop bound and a
    // line in handleReply.
    struct Cell {
        const char* caption;
        std::shared_ptr<Label>* value;
    } cells[] = {{"房源总数", &houseCount}, {"新房", &nwCount},    {"二手房", &secCount},
                 {"租房", &rentCount},      {"客户数", &cusCount}, {"店铺浏览", &shopViewCount}};
    constexpr double ch = 70;
    for (int i = 0; i < 6; ++i) {
        // Integer division gives the row, the remainder the column: i = 3 lands in the right
        // column at y = 140 + 1 * 70 = 210.
        const double column = i % 2, y = 140 + (i / 2) * ch;
        auto box = layoutWith(std::make_shared<View>(), [column, y](S s) {
            return Rect(column * s.width / 2, y, s.width / 2, ch);
        });
        box->setBackgroundColor(Color::white());
        view()->addSubview(box);
        // The size passed in is the full width, as for the box itself, so the box's contents halve
        // it too.
        layoutWith(rule(*box, Rect()), [](S s) { return Rect(0, ch - 0.5, s.width / 2, 0.5); });
        if (i % 2) rule(*box, Rect(0, 10, 0.5, ch - 20));
        auto caption = layoutWith(label(*box, Rect(), 12, kGreyText),
                                  [](S s) { return Rect(0, 12, s.width / 2, 14); });
        caption->setText(cells[i].caption);
        caption->setTextAlignment(TextAlignment::Center);
        *cells[i].value = layoutWith(label(*box, Rect(), 22, kBodyText),
                                     [](S s) { return Rect(0, 32, s.width / 2, 26); });
        (*cells[i].value)->setTextAlignment(TextAlignment::Center);
    }
}

void DataViewController::requestData() {
    requestWithHud(*this, kPath, {{"workerId", defaultsText("workerId")}},
                   &DataViewController::handleReply);
}

void DataViewController::handleReply(const std::string& body) {
    // Hidden before the reply is judged, so that a refused reply clears the HUD as well.
    ViewControllerHUD::hideHud(*this);
    auto reply = PParser::parseResponseString(body, 0);
    if (!PParser::isSuccess(reply)) {
        ViewControllerHUD::showHint(*this, errorMsg(reply));
        return;
    }
    const Json& data = member(*reply, "data");
    performanceLab->setText(defaultsText("performance"));
    // The total is added up here from the three kinds: 12, 30 and 8 give 50.
    const int64_t total = PParser::integerValue(member(data, "yslCount")) +
                          PParser::integerValue(member(data, "esfCount")) +
                          PParser::integerValue(member(data, "zfCount"));
    houseCount->setText(std::to_string(total));
    nwCount->setText(PParser::textValue(member(data, "yslCount")));
    secCount->setText(PParser::textValue(member(data, "esfCount")));
    rentCount->setText(PParser::textValue(member(data, "zfCount")));
    cusCount->setText(PParser::textValue(member(data, "cusCount")));
    shopViewCount->setText(PParser::textValue(member(data, "shopViewCount")));
    changeView->setImage(Image::named(kTrendImage));
}
