#pragma once
// What the three house detail screens share: the inset label, the facts band, the section
// heights, and a page that hides the navigation bar over its pictures, loads one listing by id
// and lays it out once (picture pager with its counter, sections stacked down the page, the
// surroundings with the static map).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/shell/AgentModel.h"
#include "agent/shell/BaseViewController.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/PicturePager.h"
#include "platform/ui/ScrollView.h"

// A label that draws its text inset from its bounds.
class JILabel : public platform::ui::Label {
  public:
    using Label::Label;
    const platform::ui::EdgeInsets& edgeInsets() const { return edgeInsets_; }
    void setEdgeInsets(const platform::ui::EdgeInsets& insets);

  protected:
    // Insets larger than the label leave the text on the label's middle line, as the phone
    // draws it.
    platform::ui::Rect textRectForBounds(const platform::ui::Rect& bounds) const override;

  private:
    platform::ui::EdgeInsets edgeInsets_;
};

// The facts band of the second-hand and rental details: rooms, area, floor, orientation and
// estate in an 88-point band above the tag row.
class ThirdView : public platform::ui::View {
  public:
    explicit ThirdView(const platform::ui::Rect& frame);
    std::shared_ptr<platform::ui::Label> lab1, lab2, lab3, lab4, lab5;
};

// The heights the detail pages stack their sections by.
struct DetailHeights {
    // The measured height of a title at 16 points wrapped at W − 20, at most 40.
    static double titleHeight(const std::string& title, double screenWidth);
    static double secondHandFirst(double titleHeight) { return titleHeight + 64; }
    static double rentalFirst(double titleHeight) { return titleHeight + 50; }
    static double newBuildFirst(double titleHeight) { return titleHeight + 46 + 98; }
    static double facts(bool hasTags) { return hasTags ? 121 : 88; }
    // The reviews section for the reviews list: 0 without reviews or without contents.
    static double reviews(const std::vector<nlohmann::ordered_json>& access, double screenWidth);
    // The measured height of the first review's first content at 13 points, at most 90.
    static double reviewContentHeight(const std::string& content, double screenWidth);
    static double surroundings(double addressHeight) { return addressHeight + 205; }
};

class DetailPageViewController : public BaseViewController,
                                 public platform::ui::ScrollViewDelegate {
  public:
    static constexpr const char* kPlaceholder = "HBKHouse_Default.jpg";
    static constexpr const char* kReducedSize = ".480x320";

    ~DetailPageViewController() override;

    const std::string& detailId() const { return detailId_; }
    void setDetailId(std::string detailId) { detailId_ = std::move(detailId); }

    void viewDidLoad() override;
    void viewWillLayoutSubviews() override;
    void setNavBar();
    void backClick() override;
    void requestNewDetail();
    void scrollViewDidScroll(platform::ui::ScrollView& scrollView) override;
    // Titles the page with the listing's name and builds its sections, in order.
    virtual void layoutUI() = 0;
    // The picture pager, the counter and the name over the pictures; answers its height.
    double setImageView(const std::string& nameOverPictures);
    // The surroundings at `top`; answers its height.
    double setFivthView(double top);

    // The static-map address of a position (longitude first).
    static std::string staticMapAddress(const std::string& lat, const std::string& lng);
    // The picture addresses of a reply's `images`, reduced size added.
    static std::vector<std::string> pictureAddresses(const std::vector<std::string>& images);

    const std::shared_ptr<platform::ui::ScrollView>& buttomScroView() const { return page_; }
    const std::shared_ptr<platform::ui::PicturePager>& imgScroView() const { return pager_; }
    const std::shared_ptr<JILabel>& imgLab() const { return imgLab_; }
    const std::shared_ptr<platform::ui::Button>& backBtn() const { return backBtn_; }
    const std::shared_ptr<platform::ui::ImageView>& mapView() const { return mapView_; }
    bool isLaidOut() const { return laidOut_; }
    const AgentModel& model() const { return model_; }
    // The sections' tops, in order, and the page's content height, once laid out.
    const std::vector<double>& sectionTops() const { return sectionTops_; }

  protected:
    // The listing's path on the agent server, without the id.
    virtual std::string detailPath() const = 0;
    // The hint for a listing that is off the market.
    virtual std::string withdrawnHint() const = 0;
    // Reads the reply's data into model_ (pictures and reviews are read before).
    virtual void readDetail(const nlohmann::ordered_json& data) = 0;
    // A section container at `top`, width W; its height is given once known (fitHeight), since
    // views here clip what lies outside them.
    std::shared_ptr<platform::ui::View> section(double top, bool white);
    static void fitHeight(platform::ui::View& section, double height);
    void finishLayout(double contentHeight);

    AgentModel model_;
    std::shared_ptr<platform::ui::ScrollView> page_;

  private:
    void handleReply(const std::string& body);

    std::string detailId_;
    std::shared_ptr<platform::ui::PicturePager> pager_;
    std::shared_ptr<JILabel> imgLab_;
    std::shared_ptr<platform::ui::Button> backBtn_;
    std::shared_ptr<platform::ui::ImageView> mapView_;
    std::vector<double> sectionTops_;
    bool laidOut_ = false;
    double laidOutWidth_ = 0;
};
