/*
 * Loads one listing and shows it as a page of sections stacked from top to bottom. viewDidLoad
 * sets up the scroll view and the back button and sends the request; handleReply collects the
 * pictures, then has readDetail take the rest and layoutUI stack the sections. setImageView starts
 * the list of section tops, section extends it and finishLayout closes it, so they have to run in
 * that order. A change of width throws the sections away and stacks them again from the same
 * model. Scrolling swaps the round back button for the navigation bar.
 */
#include "agent/listings/DetailPage.h"

#include <algorithm>

#include "agent/listings/ListingValidator.h"
#include "agent/listings/ListingViews.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/PParser.h"
#include "agent/shell/ViewControllerHUD.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/ui/ImageLoader.h"
#include "platform/ui/NavigationController.h"

using Json = nlohmann::ordered_json;
using namespace platform::ui;
using namespace listing_views;

namespace {

constexpr const char* kBackImage = "nav_detail_back";
constexpr const char* kSurroundings = "周边配套";
constexpr const char* kAddressCaption = "地址：";
// A title shows two lines at most: as high as two lines of its font are drawn.
constexpr const char* kTwoLines = "一\n一";
constexpr double kMaxReviewHeight = 90;
// The bar with the title fades in as the page passes the picture's middle, and out again above.
constexpr double kBarFadeSeconds = 0.3;

// Three quarters of the width, as on the phone; on a wide window no taller than a phone's.
constexpr double kMaxPictureHeight = 240;

// The cap takes over at a width of 320: 300 gives 225, while 400 would give 300 and is held at
// 240.
double pictureHeight() {
    return std::min(0.75 * screenWidth(), kMaxPictureHeight);
}

}  // namespace

void JILabel::setEdgeInsets(const EdgeInsets& insets) {
    edgeInsets_ = insets;
    setNeedsDisplay();
}

Rect JILabel::textRectForBounds(const Rect& bounds) const {
    Rect r = bounds.inset(edgeInsets_);
    const double line = font().lineHeight();
    if (r.height() < line) {
        // When the insets leave less than a line, the text gets one full line centred on the inset
        // area. The middle is worked out from the bounds, so it holds even for insets larger than
        // the label: 16 high with 10 above and below gives 10 + (16 - 20) / 2 = 8, the label's own
        // middle.
        const double mid = bounds.y() + edgeInsets_.top +
                           (bounds.height() - edgeInsets_.top - edgeInsets_.bottom) / 2;
        r = Rect(r.x(), mid - line / 2, r.width(), line);
    }
    return r;
}

ThirdView::ThirdView(const Rect& frame) : View(frame) {
    // Three equal columns between margins of 10. The value labels are kept as members and left
    // empty here, for the owner to fill.
    const double w = frame.width(), col = (w - 20) / 3;
    const char* captions[] = {"户型", "面积", "楼层"};
    std::shared_ptr<Label>* values[] = {&lab1, &lab2, &lab3};
    for (int i = 0; i < 3; ++i) {
        *values[i] = label(*this, Rect(10 + i * col, 14, col, 16), 14, kBodyText);
        (*values[i])->setTextAlignment(TextAlignment::Center);
        auto caption = label(*this, Rect(10 + i * col, 34, col, 12), 11, kGreyText);
        caption->setText(captions[i]);
        caption->setTextAlignment(TextAlignment::Center);
    }
    rule(*this, Rect(10, 54.5, w - 20, 0.5), kLightRule);
    label(*this, Rect(10, 64, 42, 13), 13, kGreyText)->setText("朝向：");
    lab4 = label(*this, Rect(52, 64, 80, 13), 13, kBodyText);
    label(*this, Rect(140, 64, 42, 13), 13, kGreyText)->setText("小区：");
    lab5 = label(*this, Rect(182, 64, w - 192, 13), 13, kBodyText);
}

// Both heights are measured with the same font and width, so a short title keeps its one line and
// a long one stops at two.
double DetailHeights::titleHeight(const std::string& title, double w) {
    return std::min(PParser::stringWith(16, w - 20, title).height(),
                    PParser::stringWith(16, w - 20, kTwoLines).height());
}

double DetailHeights::reviewContentHeight(const std::string& content, double w) {
    return std::min(PParser::stringWith(13, w - 74, content).height(), kMaxReviewHeight);
}

// Measures the first content of the first review; without one the height is 0. Otherwise the text
// adds 60, or 81 with a title, and the result is never below 137. A text 90 high gives 150
// untitled and 171 titled; one 50 high gives 137 either way.
double DetailHeights::reviews(const std::vector<Json>& access, double w) {
    if (access.empty()) return 0;
    const Json& first = access.front();
    auto contents = first.is_object() ? first.value("assessContents", Json()) : Json();
    if (!contents.is_array() || contents.empty()) return 0;
    const Json& c = contents.front();
    const std::string title = c.is_object() ? PParser::textValue(c.value("title", Json())) : "";
    const double ch =
        reviewContentHeight(c.is_object() ? PParser::textValue(c.value("content", Json())) : "", w);
    if (title.empty()) return ch > 77 ? ch + 60 : 137;
    return ch + 21 > 77 ? ch + 81 : 137;
}

DetailPageViewController::~DetailPageViewController() {
    // The scroll views are shared and may outlive this controller, so they must not keep it as
    // their delegate.
    if (page_) page_->setScrollDelegate(nullptr);
    if (pager_) pager_->setScrollDelegate(nullptr);
}

void DetailPageViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    model_ = AgentModel{};
    page_ = std::make_shared<ScrollView>(Rect(0, -20, screenWidth(), screenHeight() + 20));
    // A width of 0 leaves nothing to scroll sideways. The height is provisional until finishLayout
    // sets the real one.
    page_->setContentSize({0, 2 * screenHeight()});
    page_->setBackgroundColor(kBackground);
    page_->setScrollDelegate(this);
    view()->addSubview(page_);
    // Added after the page, so that the back button lies above it.
    setNavBar();
    requestNewDetail();
}

void DetailPageViewController::viewWillLayoutSubviews() {
    BaseViewController::viewWillLayoutSubviews();
    const Rect b = view()->bounds();
    // The page reaches under the status strip, as on the phone.
    page_->setFrame(Rect(0, -20, b.width(), b.height() + 20));
    // The sections were stacked for one width (their texts wrap by it): a new width stacks them
    // again.
    if (laidOut_ && b.width() != laidOutWidth_) {
        // Read before restacking, because layoutUI sets the content size anew.
        const double offset = page_->contentOffset().y;
        // Walks a copy, as removing a view changes the list of subviews itself.
        for (const auto& v : std::vector(page_->subviews())) v->removeFromSuperview();
        sectionTops_.clear();
        layoutUI();
        laidOutWidth_ = b.width();
        // Keeps the reading position within the new height: 900 becomes 700 if the page now ends
        // there. The inner max keeps the upper bound from falling below 0, which clamp requires.
        page_->setContentOffset(
            {0, std::clamp(offset, 0.0, std::max(0.0, page_->maximumContentOffset().y))});
    }
}

void DetailPageViewController::setNavBar() {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    backBtn_ = std::make_shared<Button>(Rect(0, 20, 56, 44));
    backBtn_->setBackgroundColor(Color::clear());
    backBtn_->addTarget(
        this, [this](Control&) { backClick(); }, ControlEvent::TouchUpInside);
    auto circle = std::make_shared<View>(Rect(10, 4, 36, 36));
    circle->setBackgroundColor(Color::black());
    circle->setAlpha(0.5);
    circle->setCornerRadius(18);
    circle->setClipsToBounds(true);
    // Lets touches through to the button beneath, which carries the action.
    circle->setUserInteractionEnabled(false);
    auto arrow = std::make_shared<ImageView>(Rect(0, 0, 10, 18).centeredAt({18, 18}));
    arrow->setImage(Image::named(kBackImage));
    circle->addSubview(arrow);
    backBtn_->addSubview(circle);
    view()->addSubview(backBtn_);
}

void DetailPageViewController::backClick() {
    // Popping may drop the last other reference to this controller, so one is held until the
    // method ends.
    auto keep = shared_from_this();
    if (auto* nav = navigationController()) {
        // The bar belongs to the navigation controller, so it is brought back before the previous
        // screen shows.
        nav->setNavigationBarHidden(false, false);
        nav->popViewController(true);
    }
}

void DetailPageViewController::requestNewDetail() {
    // Only a listing id may reach the request path.
    auto path = ListingValidator::detailPath(detailPath(), detailId_);
    if (!path) {
        ViewControllerHUD::showHint(*this, withdrawnHint());
        return;
    }
    startLoadingInView(*view(), "");
    // The reply may arrive after the page has been closed; with a weak pointer the callbacks then
    // do nothing and the request doesn't keep the page alive.
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<DetailPageViewController>(weak.lock()); };
    AgentServerRequest::start(
        AgentServerRequest::formRequest(*path, {}),
        [self](const std::string& body) {
            if (auto s = self()) s->handleReply(body);
        },
        [self] {
            if (auto s = self()) {
                s->stopLoading();
                ViewControllerHUD::showHint(*s, AgentServerRequest::kNetworkFailureHint);
            }
        });
}

void DetailPageViewController::handleReply(const std::string& body) {
    stopLoading();
    auto reply = PParser::parseResponseString(body, 0);
    platform::foundation::logger("listings")
        ->info("dj is {}", reply ? platform::foundation::jsonText(*reply) : "");
    if (!PParser::isSuccess(reply)) {
        ViewControllerHUD::showHint(*this, errorMsg(reply));
        return;
    }
    // A missing "data" reads as null. A successful reply without a data object is shown as a
    // withdrawn listing.
    const Json data = reply->value("data", Json());
    if (data.is_null() || !data.is_object()) {
        ViewControllerHUD::showHint(*this, withdrawnHint());
        return;
    }
    if (auto images = data.find("images"); images != data.end() && images->is_array()) {
        for (const auto& img : *images) {
            if (img.is_object()) {
                model_.imagesArr.push_back(
                    ListingValidator::pictureAddress(img.value("url", Json())));
            }
        }
    }
    // The model has to be complete before layoutUI, since the sections are measured from its texts
    // and pictures.
    readDetail(data);
    layoutUI();
    // Set after the first stacking, so that a resize before the reply doesn't stack sections from
    // an empty model.
    laidOut_ = true;
    laidOutWidth_ = view()->bounds().width();
}

// The reduced size is asked for by a suffix; the model keeps the addresses without it.
std::vector<std::string> DetailPageViewController::pictureAddresses(
    const std::vector<std::string>& images) {
    std::vector<std::string> out;
    for (const auto& i : images) out.push_back(i + kReducedSize);
    return out;
}

std::string DetailPageViewController::staticMapAddress(const std::string& lat,
                                                       const std::string& lng) {
    // Longitude goes first in the address, the reverse of the parameters: lat 22.5 and lng 114.1
    // give center=114.1,22.5.
    return AgentSettings::staticMapServer() + "/staticimage?center=" + lng + "," + lat +
           "&width=400&height=300&zoom=16&markers=" + lng + "," + lat;
}

double DetailPageViewController::setImageView(const std::string& nameOverPictures) {
    const double w = screenWidth(), p = pictureHeight();
    pager_ = std::make_shared<PicturePager>(Rect(0, 0, w, p));
    pager_->setTag(101);
    pager_->setScrollDelegate(this);
    const size_t n = model_.imagesArr.size();
    imgLab_ = std::make_shared<JILabel>();
    // The label and this callback are in place before setPictures, so a picture reported while the
    // pager fills already has a label to write to.
    pager_->onPictureShown = [this](size_t page, size_t count) {
        if (imgLab_) imgLab_->setText(PicturePager::indicatorText(page, count));
    };
    pager_->setPictures(pictureAddresses(model_.imagesArr), Image::named(kPlaceholder));
    for (size_t i = 0; i < pager_->pages().size(); ++i) pager_->pages()[i]->setTag(120 + int(i));
    page_->addSubview(pager_);

    const std::string first = n ? "1/" + std::to_string(n) : "0/" + std::to_string(n);
    const double tw = PParser::stringWith(12, w, first).width();
    // The right edge stays 10 from the side whatever the text's width. The insets take 20 of the
    // extra 32, which leaves 12 for a longer page number.
    imgLab_->setFrame(Rect(w - 42 - tw, p - 26, tw + 32, 16));
    imgLab_->setTextAlignment(TextAlignment::Center);
    imgLab_->setFont(Font::named(kFont, 12));
    imgLab_->setTextColor(Color::white());
    imgLab_->setEdgeInsets({2, 10, 2, 10});
    imgLab_->setText(first);
    imgLab_->setClipsToBounds(true);
    imgLab_->setCornerRadius(8);
    imgLab_->setBackgroundColor(Color::black());
    imgLab_->setAlpha(0.5);
    page_->addSubview(imgLab_);

    const double cw = PParser::stringWith(16, w, nameOverPictures).width();
    auto name = std::make_shared<JILabel>(Rect(10, p - 26, cw, 16));
    name->setText(nameOverPictures);
    name->setFont(Font::named(kFont, 16));
    name->setTextColor(Color::white());
    name->setEdgeInsets({10, 0, 10, 0});
    page_->addSubview(name);
    // Assigned rather than appended, so this must come before the first section; the returned
    // height is where that section can start.
    sectionTops_ = {0};
    return p;
}

// The section starts with no height; fitHeight sets it once the content has been measured.
std::shared_ptr<View> DetailPageViewController::section(double top, bool white) {
    auto v = std::make_shared<View>(Rect(0, top, screenWidth(), 0));
    if (white) v->setBackgroundColor(Color::white());
    page_->addSubview(v);
    sectionTops_.push_back(top);
    return v;
}

double DetailPageViewController::setFivthView(double top) {
    const double w = screenWidth();
    auto s = section(top, false);
    rule(*s, Rect(0, 0, w, 0.5), kLightRule);
    label(*s, Rect(10, 13, w - 20, 14), 14, kBodyText, kBoldFont)->setText(kSurroundings);
    rule(*s, Rect(0, 39.5, w, 0.5), kLightRule);
    label(*s, Rect(10, 50, 40, 12), 12, kGreyText)->setText(kAddressCaption);
    const double ah = PParser::stringWith(12, w - 48, model_.address).height();
    auto address = label(*s, Rect(48, 50, w - 58, ah), 12, kBodyText);
    address->setNumberOfLines(0);
    address->setText(model_.address);
    // The map hangs on the measured address: one 24 high ends at 74 and the map runs from 84 to
    // 229.
    mapView_ = std::make_shared<ImageView>(Rect(10, ah + 60, w - 20, 145));
    mapView_->setContentMode(ContentMode::ScaleAspectFill);
    mapView_->setClipsToBounds(true);
    s->addSubview(mapView_);
    ImageLoader::shared().setImage(mapView_, staticMapAddress(model_.lat, model_.lng),
                                   Image::named(kPlaceholder));
    fitHeight(*s, DetailHeights::surroundings(ah));
    return DetailHeights::surroundings(ah);
}

void DetailPageViewController::fitHeight(View& s, double height) {
    Rect f = s.frame();
    f.size.height = height;
    s.setFrame(f);
}

void DetailPageViewController::finishLayout(double contentHeight) {
    page_->setContentSize({0, contentHeight});
    // The end of the content closes the list, so the last section too has a following entry to
    // mark its bottom.
    sectionTops_.push_back(contentHeight);
}

void DetailPageViewController::scrollViewDidScroll(ScrollView& scrollView) {
    // The picture pager reports to this delegate too, and its paging must not move the bar.
    if (&scrollView != page_.get()) return;
    auto* nav = navigationController();
    if (!nav || !backBtn_) return;
    const bool below = scrollView.contentOffset().y > pictureHeight() / 2;
    // The bar should be hidden exactly when the page is not below the middle, so unequal values
    // mean it already stands right. With a picture 240 high, offset 130 shows the hidden bar once,
    // and further scrolling down returns here without starting the fade again.
    if (below != nav->isNavigationBarHidden()) return;
    nav->setNavigationBarHidden(!below, true, kBarFadeSeconds);
    backBtn_->setHidden(below);
}
