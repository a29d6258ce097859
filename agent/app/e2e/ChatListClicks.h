#pragma once
// Clicks on list rows where the window shows them, and the chat a click on the chat list opens.
#include <QTest>
#include <functional>

#include "agent/chat/ChatListViewController.h"
#include "agent/chat/ChatViewController.h"
#include "agent/shell/e2e/AppDevstackTest.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TableView.h"

namespace appe2e {

// A click on row `ip` of `table` where it shows now.
inline void clickRow(platform::ui::TableView& table, platform::ui::IndexPath ip) {
    platform::ui::Point at = table.rectForRowAtIndexPath(ip).center();
    at.y -= table.contentOffset().y;
    QTest::mouseClick(table.widget(), Qt::LeftButton, {}, QPoint(int(at.x), int(at.y)));
}

// Clicks row `row` of the chat list and answers the chat it opens once `shown` holds of it;
// null when it does not come.
inline ChatViewController* clickChat(ChatListViewController& list, int row,
                                     const std::function<bool(const ChatViewController&)>& shown) {
    clickRow(*list.tableView(), {0, row});
    ChatViewController* chat = nullptr;
    const bool came = runUntil([&] {
        chat = dynamic_cast<ChatViewController*>(list.navigationController()->topViewController());
        return chat && shown(*chat);
    });
    return came ? chat : nullptr;
}

}  // namespace appe2e
