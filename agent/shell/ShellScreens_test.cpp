// The small screens and views of the shell: agent information, the feature introduction and the
// rich text views.
#include <gtest/gtest.h>

#include "agent/shell/AgentInfoViewController.h"
#include "agent/shell/AttributedLabel.h"
#include "agent/shell/FunctionViewController.h"
#include "agent/shell/RichView.h"
#include "agent/shell/testsupport/ScreensTestSupport.h"
#include "agent/shell/SettingTableViewCell.h"
#include "platform/ui/NavigationController.h"

namespace {

using platform::ui::Color;

// Adds nothing to the shared set-up; it gives these tests a suite name of their own.
class SmallScreens : public ShellScreenTest {};

TEST_F(SmallScreens, AgentInformationRows) {
    // Zero years has its own wording, "under one year"; 5 is simply followed by the unit.
    EXPECT_EQ(AgentInfoViewController::workYearText("0"), "1年以下");
    EXPECT_EQ(AgentInfoViewController::workYearText("5"), "5年");

    // The values are stored before the cells are built, because the rows below must show them.
    defaults().set("showPhone", "13800000000");
    defaults().set("workYear", "0");
    defaults().set("serviceArea", "东区 花园");
    defaults().set("deptName", "一分行");
    auto info = std::make_shared<AgentInfoViewController>();
    auto nav = std::make_shared<platform::ui::NavigationController>(info);
    platform::ui::Window::keyWindow().setRootViewController(nav);
    auto& table = *info->agentTableView();
    EXPECT_EQ(info->numberOfSections(table), 3);
    EXPECT_EQ(info->numberOfRowsInSection(table, 2), 3);
    struct Case {
        platform::ui::IndexPath ip;
        const char* title;
        const char* detail;
        bool rules;
    };
    // In the three-row section the middle row draws no rules while the first and last do; the
    // single phone row draws them too.
    for (const Case& c :
         {Case{{1, 0}, "电话：", "13800000000", true}, Case{{2, 0}, "从业年限：", "1年以下", true},
          Case{{2, 1}, "服务区域：", "东区 花园", false},
          Case{{2, 2}, "所在分行：", "一分行", true}}) {
        auto cell = std::dynamic_pointer_cast<SettingTableViewCell>(
            info->cellForRowAtIndexPath(table, c.ip));
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->titleLab()->text(), c.title);
        EXPECT_EQ(cell->detailLab()->text(), c.detail);
        EXPECT_TRUE(cell->arrowView()->isHidden());
        EXPECT_EQ(cell->drawsRules(), c.rules);
    }
    // The phone row keeps no index path: it always draws its rules.
    auto phone =
        std::dynamic_pointer_cast<SettingTableViewCell>(info->cellForRowAtIndexPath(table, {1, 0}));
    EXPECT_FALSE(phone->indexPath());
}

TEST_F(SmallScreens, FeatureIntroduction) {
    auto intro = std::make_shared<FunctionViewController>();
    auto nav = std::make_shared<platform::ui::NavigationController>(intro);
    platform::ui::Window::keyWindow().setRootViewController(nav);
    auto& table = *intro->functionTableView();
    ASSERT_EQ(intro->numberOfRowsInSection(table, 0), 5);
    EXPECT_EQ(intro->heightForRowAtIndexPath(table, {0, 4}), 130);
    auto cell = std::dynamic_pointer_cast<FunctionTableViewCell>(
        intro->cellForRowAtIndexPath(table, {0, 1}));
    ASSERT_TRUE(cell);
    cell->layoutIfNeeded();
    EXPECT_EQ(cell->introLab()->text(), "拼速抢客，先抢先得（片区前五位角逐）");
    // Row indices start at 0 and picture numbers at 1, so row 1 shows image2.
    EXPECT_EQ(cell->imageStr(), "image2@2x.jpg");
    EXPECT_EQ(intro->titleArr().back(), "分享到各大社交平台，全面曝光你的房源信息");
}

// The six-character line splits into the two characters before the price, in size 12, and the four
// of the price, in size 18.
TEST_F(SmallScreens, RichTextPriceRuns) {
    RichView v;
    v.setTotolString("总价300万");
    v.setPriceString("300万");
    auto runs = v.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].text, "总价");
    EXPECT_EQ(runs[0].fontSize, 12);
    EXPECT_EQ(runs[1].text, "300万");
    EXPECT_EQ(runs[1].fontSize, 18);
    // A price longer than the rest of the line stops at its end.
    v.setPriceString("300万元整");
    EXPECT_EQ(v.runs().back().text, "300万");
}

TEST_F(SmallScreens, RichTextRangesOutsideTheTextChangeNothing) {
    AttributedLabel label;
    // An empty text leaves no attributed string at all, so callers have to test for it before use.
    label.setText("");
    EXPECT_FALSE(label.attString());
    const Color red = Color::rgb(250, 0, 0);
    struct Case {
        int start, length;
        bool applied;
    };
    // The text has five characters, and a range applies when it starts at 0 or later, is not empty
    // and ends by 5: {4, 1} just fits, while {3, 3} would end at 6. In the last case start plus
    // length exceeds a 32-bit int, so a bounds check that simply adds the two would overflow.
    const Case cases[] = {
        {4, 1, true},   {0, 5, true},   {5, 1, false}, {3, 3, false},
        {-2, 3, false}, {-1, 1, false}, {0, 0, false}, {2, 2147483647, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << "," << c.length);
        // Setting the text again drops the ranges of the previous case, which the empty check
        // below relies on.
        label.setText("一二三四五");
        label.setColor(red, c.start, c.length);
        const auto& ranges = label.attString()->ranges;
        if (!c.applied) {
            EXPECT_TRUE(ranges.empty());
            continue;
        }
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0].location, c.start);
        EXPECT_EQ(ranges[0].length, c.length);
    }
    label.setText("一二三四五");
    // The font covers indices 1 and 2, and the underline is expected at 2 as well, so index 2 must
    // report both attributes together while index 0 has no font.
    label.setFont(platform::ui::Font::named("TrebuchetMS", 18), 1, 2);
    label.setStyle(1, 2, 1);
    EXPECT_EQ(label.attString()->attributesAt(2).underlineStyle, 1);
    EXPECT_EQ(label.attString()->attributesAt(2).font->size, 18);
    EXPECT_FALSE(label.attString()->attributesAt(0).font);
}

}  // namespace
