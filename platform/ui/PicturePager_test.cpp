/*
 * Checks the lazy loading of PicturePager and the selection behaviour of SegmentedTabHeader. Both
 * tests drive the widgets directly from code and collect callbacks in vectors, so the order and
 * number of the reports are checked as well as the resulting state.
 */
#include "platform/ui/PicturePager.h"

#include <gtest/gtest.h>

#include "platform/ui/Application.h"
#include "platform/ui/SegmentedTabHeader.h"

namespace platform::ui {
namespace {

TEST(PicturePager, LoadsEachPictureWhenItsPageFirstShows) {
    // Qt widgets need an application object, so this comes before the first view.
    Application::ensure();
    PicturePager pager(Rect(0, 0, 320, 240));
    std::vector<std::pair<size_t, size_t>> shown;
    pager.onPictureShown = [&](size_t page, size_t count) { shown.emplace_back(page, count); };
    // Unreachable addresses: only the asking is watched here, the placeholder stays.
    pager.setPictures({"file:///none/a.jpg", "file:///none/b.jpg", "file:///none/c.jpg"},
                      Image::filled({4, 4}, 0xff808080));
    ASSERT_EQ(pager.pages().size(), 3u);
    // Three pages of 320 points each.
    EXPECT_EQ(pager.contentSize().width, 960);
    EXPECT_TRUE(pager.wasRequested(0));
    EXPECT_FALSE(pager.wasRequested(1));
    // Jumps straight over page 1, which must stay unrequested because it was never the current
    // page.
    pager.setCurrentPage(2);
    EXPECT_TRUE(pager.wasRequested(2));
    EXPECT_FALSE(pager.wasRequested(1));
    // One report from setPictures itself and one from the jump, with nothing for the skipped page.
    EXPECT_EQ(shown, (std::vector<std::pair<size_t, size_t>>{{0, 3}, {2, 3}}));
    // Pages past the pictures load nothing.
    EXPECT_FALSE(pager.loadPicture(3));
    EXPECT_FALSE(pager.imageViewAt(3));

    // An empty list still leaves one page holding the placeholder, but nothing to scroll to.
    pager.setPictures({}, Image::filled({4, 4}, 0xff808080));
    EXPECT_EQ(pager.pages().size(), 1u);
    EXPECT_FALSE(pager.isScrollEnabled());
    EXPECT_FALSE(pager.imageViewAt(0)->image().isNull());

    EXPECT_EQ(PicturePager::indicatorText(0, 3), "1/3");
    EXPECT_EQ(PicturePager::indicatorText(2, 3), "3/3");
    EXPECT_EQ(PicturePager::indicatorText(0, 0), "0/0");
}

TEST(SegmentedTabHeader, SelectingColoursTheTitlesAndMovesTheUnderline) {
    Application::ensure();
    SegmentedTabStyle style;
    SegmentedTabHeader header(Rect(0, 0, 300, 40), {"a", "b", "c"}, style);
    std::vector<size_t> taps;
    header.onSelect = [&](size_t i) { taps.push_back(i); };
    // The first tab is selected from the start, without any call to setSelectedIndex.
    EXPECT_EQ(header.button(0)->titleColorForState(ControlState::Normal), style.selectedTitle);
    EXPECT_EQ(header.button(1)->titleColorForState(ControlState::Normal), style.normalTitle);
    header.button(2)->sendActionsForControlEvent(ControlEvent::TouchUpInside);
    EXPECT_EQ(taps, std::vector<size_t>{2});
    // A tap only reports; the owner selects.
    EXPECT_EQ(header.selectedIndex(), 0u);
    header.setSelectedIndex(2);
    // Three tabs share 300 points, so tab 2 starts at 200 and is 100 wide; the 2 point line ends
    // at the header's height of 40.
    EXPECT_EQ(header.underline()->frame(), Rect(200, 38, 100, 2));
    EXPECT_EQ(header.button(2)->titleColorForState(ControlState::Normal), style.selectedTitle);
    EXPECT_EQ(header.button(0)->titleColorForState(ControlState::Normal), style.normalTitle);
    // An index past the last tab leaves the selection on tab 2.
    header.setSelectedIndex(5);
    EXPECT_EQ(header.selectedIndex(), 2u);
}

}  // namespace
}  // namespace platform::ui
