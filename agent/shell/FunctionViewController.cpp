/*
 * Fills a table with fixed rows, each a title above a picture. The table is built on first use,
 * together with the two arrays that feed it, and viewDidLoad puts it on the screen. For each row
 * the controller hands a cell its title and image name; the cell only stores them and asks for a
 * layout, and the layout pass puts them into its views.
 */
#include "agent/shell/FunctionViewController.h"

#include "platform/ui/Application.h"

using namespace platform::ui;

namespace {
constexpr const char* kCellIdentifier = "funcCell";
constexpr const char* kTitles[] = {
    "客户委托买卖，即时通知",
    "拼速抢客，先抢先得（片区前五位角逐）",
    "长按意向消息或进入客户详情，快速匹配房源",
    "根据客户意向选择房源，发送给您的客户",
    "分享到各大社交平台，全面曝光你的房源信息",
};
// Picture i belongs to title i. The row count comes from the titles alone, so a shorter picture
// list would make at() throw while a cell is made.
constexpr const char* kImages[] = {"image1@2x.jpg", "image2@2x.jpg", "image3@2x.jpg",
                                   "image4@2x.jpg", "image5@2x.jpg"};
}  // namespace

FunctionTableViewCell::FunctionTableViewCell(std::string reuseIdentifier)
    : TableViewCell(TableViewCellStyle::Default, std::move(reuseIdentifier)) {
    awakeFromNib();
}

void FunctionTableViewCell::awakeFromNib() {
    // The label doubles as the sign that the cell is built; without this test a second call would
    // add a second set of views.
    if (introLab_) return;
    contentView()->setBackgroundColor(Color::rgb(242, 242, 242));
    introLab_ = std::make_shared<Label>();
    introLab_->setBackgroundColor(Color::clear());
    introLab_->setFont(Font::named("TrebuchetMS", 14));
    introLab_->setTextColor(Color::rgb(51, 51, 51));
    imgView_ = std::make_shared<ImageView>();
    imgView_->setCornerRadius(4);
    imgView_->setClipsToBounds(true);
    imgView_->setContentMode(ContentMode::ScaleAspectFill);
    contentView()->addSubview(introLab_);
    contentView()->addSubview(imgView_);
}

void FunctionTableViewCell::setTitle(std::string t) {
    title_ = std::move(t);
    // The label changes only in the next layout pass, so introLab may still show the old text
    // right after this call.
    setNeedsLayout();
}

void FunctionTableViewCell::setImageStr(std::string s) {
    imageStr_ = std::move(s);
    setNeedsLayout();
}

void FunctionTableViewCell::layoutSubviews() {
    TableViewCell::layoutSubviews();
    if (!imgView_) return;  // laid out once built
    // The text takes 5 to 25 and the picture 28 to 125, which leaves 5 at the bottom of the 130
    // high row set by heightForRowAtIndexPath.
    const double w = contentView()->bounds().width();
    introLab_->setFrame(Rect(10, 5, w - 20, 20));
    imgView_->setFrame(Rect(10, 28, w - 20, 97));
    introLab_->setText(title_);
    imgView_->setImage(Image::named(imageStr_));
}

FunctionViewController::~FunctionViewController() {
    // Tests the field and not functionTableView(), which would build a table just to detach it.
    if (functionTableView_) {
        functionTableView_->setDataSource(nullptr);
        functionTableView_->setDelegate(nullptr);
    }
}

void FunctionViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    setNavBarWith(kTitle);
    view()->setBackgroundColor(Color::rgb(245, 245, 245));
    view()->addSubview(functionTableView());
    functionTableView()->setNeedsLayout();
}

// The first call creates the table and fills the arrays; until then titleArr() and imageArr() are
// empty. Later calls return the same table.
const std::shared_ptr<TableView>& FunctionViewController::functionTableView() {
    if (!functionTableView_) {
        const Rect s = mainScreenBounds();
        functionTableView_ = std::make_shared<TableView>(Rect(0, 0, s.width(), s.height() - 64),
                                                         TableViewStyle::Plain);
        functionTableView_->setFillsSuperview(true);
        functionTableView_->setSeparatorStyle(SeparatorStyle::None);
        functionTableView_->setDelegate(this);
        functionTableView_->setDataSource(this);
        functionTableView_->registerCell(kCellIdentifier, [] {
            auto cell = std::make_shared<FunctionTableViewCell>(kCellIdentifier);
            cell->setSelectionStyle(CellSelectionStyle::None);
            return cell;
        });
        titleArr_.assign(std::begin(kTitles), std::end(kTitles));
        imageArr_.assign(std::begin(kImages), std::end(kImages));
    }
    return functionTableView_;
}

int FunctionViewController::numberOfRowsInSection(TableView&, int) {
    return static_cast<int>(titleArr_.size());
}

std::shared_ptr<TableViewCell> FunctionViewController::cellForRowAtIndexPath(TableView& table,
                                                                             IndexPath ip) {
    auto cell = std::dynamic_pointer_cast<FunctionTableViewCell>(
        table.dequeueReusableCell(kCellIdentifier));
    // Covers a dequeue that returns nothing or a cell of another type; the cell made here must
    // match the registered one.
    if (!cell) {
        cell = std::make_shared<FunctionTableViewCell>(kCellIdentifier);
        cell->setSelectionStyle(CellSelectionStyle::None);
    }
    cell->setTitle(titleArr_.at(ip.row));
    cell->setImageStr(imageArr_.at(ip.row));
    return cell;
}

void FunctionViewController::didSelectRowAtIndexPath(TableView& table, IndexPath ip) {
    // Rows lead nowhere, so a tapped one loses its highlight at once.
    table.deselectRowAtIndexPath(ip, false);
}
