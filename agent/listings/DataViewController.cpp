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
    buildLayout();
    requestData();
}

void DataViewController::buildLayout() {
    // The screen's own layout: a blue performance panel, then the counts in a grid.
    const double w = screenWidth();
    view()->setBackgroundColor(kBackground);
    auto panel = std::make_shared<View>(Rect(0, 0, w, 130));
    panel->setBackgroundColor(kBlue);
    view()->addSubview(panel);
    label(*panel, Rect(20, 18, w - 40, 16), 14, Color::white())->setText("本月业绩（万元）");
    performanceLab = label(*panel, Rect(20, 44, w - 90, 44), 40, Color::white());
    performanceLab->setText("--");
    changeView = std::make_shared<ImageView>(Rect(w - 60, 54, 24, 24));
    panel->addSubview(changeView);
    perforUpLab = label(*panel, Rect(20, 100, w - 40, 14), 12, Color::white(1, 0.8));

    struct Cell {
        const char* caption;
        std::shared_ptr<Label>* value;
    } cells[] = {{"房源总数", &houseCount}, {"新房", &nwCount},    {"二手房", &secCount},
                 {"租房", &rentCount},      {"客户数", &cusCount}, {"店铺浏览", &shopViewCount}};
    const double cw = w / 2, ch = 70;
    for (int i = 0; i < 6; ++i) {
        const double x = (i % 2) * cw, y = 140 + (i / 2) * ch;
        auto box = std::make_shared<View>(Rect(x, y, cw, ch));
        box->setBackgroundColor(Color::white());
        view()->addSubview(box);
        rule(*box, Rect(0, ch - 0.5, cw, 0.5));
        if (i % 2) rule(*box, Rect(0, 10, 0.5, ch - 20));
        auto caption = label(*box, Rect(0, 12, cw, 14), 12, kGreyText);
        caption->setText(cells[i].caption);
        caption->setTextAlignment(TextAlignment::Center);
        *cells[i].value = label(*box, Rect(0, 32, cw, 26), 22, kBodyText);
        (*cells[i].value)->setTextAlignment(TextAlignment::Center);
    }
}

void DataViewController::requestData() {
    requestWithHud(*this, kPath, {{"workerId", defaultsText("workerId")}},
                   &DataViewController::handleReply);
}

void DataViewController::handleReply(const std::string& body) {
    ViewControllerHUD::hideHud(*this);
    auto reply = PParser::parseResponseString(body, 0);
    if (!PParser::isSuccess(reply)) {
        ViewControllerHUD::showHint(*this, errorMsg(reply));
        return;
    }
    const Json& data = member(*reply, "data");
    performanceLab->setText(defaultsText("performance"));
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
