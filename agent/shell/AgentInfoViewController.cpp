/*
 * Shows the agent's stored profile as a grouped table of three sections: head picture and name,
 * phone, then years of work, service area and branch. The table is built on first use and calls
 * back into this controller for its rows, heights and footers. Each row's text is read from user
 * defaults when its cell is filled, so the controller keeps no copy of the profile.
 */
#include "agent/shell/AgentInfoViewController.h"

#include "agent/shell/HeadPicture.h"
#include "agent/shell/PersonalTableViewCell.h"
#include "agent/shell/SettingTableViewCell.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"

using namespace platform::ui;

namespace {
constexpr const char* kHeadCell = "headCell";
constexpr const char* kSettingCell = "settingCell";
constexpr const char* kPhoneTitle = "电话：";
constexpr const char* kYearsTitle = "从业年限：";
constexpr const char* kAreaTitle = "服务区域：";
constexpr const char* kBranchTitle = "所在分行：";
constexpr const char* kUnderOneYear = "1年以下";
constexpr const char* kYearsFormatSuffix = "年";

// A missing key reads as empty text, so the label is still set and a reused cell can't keep the
// text of an earlier row.
std::string stored(const char* key) {
    return platform::foundation::UserDefaults::standard().string(key).value_or("");
}
}  // namespace

// The table is shared and may outlive this controller, so both back pointers are cleared here. The
// member is tested directly, since agentTableView() would build a table just to detach it.
AgentInfoViewController::~AgentInfoViewController() {
    if (agentTableView_) {
        agentTableView_->setDataSource(nullptr);
        agentTableView_->setDelegate(nullptr);
    }
}

void AgentInfoViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    setNavBarWith(kTitle);
    view()->setBackgroundColor(Color::rgb(245, 245, 245));
    view()->addSubview(agentTableView());
    agentTableView()->setNeedsLayout();
}

const std::shared_ptr<TableView>& AgentInfoViewController::agentTableView() {
    if (!agentTableView_) {
        const Rect s = mainScreenBounds();
        agentTableView_ = std::make_shared<TableView>(Rect(0, 0, s.width(), s.height() - 64),
                                                      TableViewStyle::Grouped);
        agentTableView_->setFillsSuperview(true);
        agentTableView_->setSeparatorStyle(SeparatorStyle::None);
        agentTableView_->setDataSource(this);
        agentTableView_->setDelegate(this);
        agentTableView_->registerCell(
            kHeadCell, [] { return std::make_shared<PersonalTableViewCell>(kHeadCell); });
        agentTableView_->registerCell(
            kSettingCell, [] { return std::make_shared<SettingTableViewCell>(kSettingCell); });
    }
    return agentTableView_;
}

// The value is compared as text, not as a number: "3" becomes "3年", and only the exact text "0"
// takes the other wording.
std::string AgentInfoViewController::workYearText(const std::string& value) {
    if (value == "0") return kUnderOneYear;
    return value + kYearsFormatSuffix;
}

int AgentInfoViewController::numberOfRowsInSection(TableView&, int section) {
    // Section 2 holds years, area and branch; this count must match kTitles and the switch in
    // cellForRowAtIndexPath.
    return section == 2 ? 3 : 1;
}

std::optional<double> AgentInfoViewController::heightForRowAtIndexPath(TableView&, IndexPath ip) {
    return ip.section == 0 ? 60 : 44;
}

std::shared_ptr<View> AgentInfoViewController::viewForFooterInSection(TableView&, int) {
    auto footer = std::make_shared<View>(Rect(0, 0, mainScreenBounds().width(), 0.1));
    footer->setBackgroundColor(Color::rgb(197, 197, 197));
    return footer;
}

std::shared_ptr<TableViewCell> AgentInfoViewController::cellForRowAtIndexPath(TableView& table,
                                                                              IndexPath ip) {
    if (ip.section == 0) {
        auto cell =
            std::dynamic_pointer_cast<PersonalTableViewCell>(table.dequeueReusableCell(kHeadCell));
        // Null here means that the table gave no cell or one of another class; a new cell keeps
        // the lines below from dereferencing null.
        if (!cell) cell = std::make_shared<PersonalTableViewCell>(kHeadCell);
        cell->arrowView()->setHidden(true);
        head_picture::load(cell->headView());
        cell->agentNameLab()->setText(stored("workerName"));
        return cell;
    }
    auto cell =
        std::dynamic_pointer_cast<SettingTableViewCell>(table.dequeueReusableCell(kSettingCell));
    if (!cell) cell = std::make_shared<SettingTableViewCell>(kSettingCell);
    cell->arrowView()->setHidden(true);
    if (ip.section == 1) {
        cell->titleLab()->setText(kPhoneTitle);
        cell->detailLab()->setText(stored("showPhone"));
        return cell;
    }
    static const char* const kTitles[] = {kYearsTitle, kAreaTitle, kBranchTitle};
    // The modulo keeps the index inside the three titles; rows 0 to 2 map to themselves. The order
    // must match the switch below, or a title would stand beside another row's value.
    cell->titleLab()->setText(kTitles[ip.row % 3]);
    switch (ip.row) {
        case 0:
            cell->detailLab()->setText(workYearText(stored("workYear")));
            break;
        case 1:
            cell->detailLab()->setText(stored("serviceArea"));
            break;
        default:
            cell->detailLab()->setText(stored("deptName"));
            break;
    }
    cell->setIndexPath(ip);
    return cell;
}

void AgentInfoViewController::didSelectRowAtIndexPath(TableView& table, IndexPath ip) {
    table.deselectRowAtIndexPath(ip, true);
}
