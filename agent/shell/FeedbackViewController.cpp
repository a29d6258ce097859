/*
 * Shows a conversation with a feedback service as chat bubbles above an input bar. viewDidLoad
 * builds the views, points the shared FeedbackClient at this screen's key and server, and then
 * fetches the stored messages. Fetched and sent messages both pass through show, which appends
 * them to messages_, reloads the table and scrolls to the end. The table then asks back for its
 * rows: row 0 is a fixed greeting and message i sits in row i + 1. Answers arrive later through
 * callbacks that hold the screen weakly, so one that comes after the screen is gone is dropped.
 */
#include "agent/shell/FeedbackViewController.h"

#include <algorithm>

#include "agent/shell/AgentSettings.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Font.h"

using namespace platform::ui;
using platform::services::FeedbackClient;
using platform::services::FeedbackMessage;

namespace {

constexpr const char* kCell = "feedbackCell";
constexpr const char* kFont = "TrebuchetMS";
constexpr double kBarHeight = 50;
constexpr double kBubbleInset = 8;
constexpr double kSideMargin = 12;

// The width left for the text itself: on a screen 320 wide the bubble may take 240, and 8 on each
// side leaves 224.
double textWidth() {
    // A bubble takes at most three quarters of the row.
    return mainScreenBounds().width() * 0.75 - 2 * kBubbleInset;
}

// Row heights and bubble frames both come from this measurement, so its font and line breaking
// must match those of the label in cellForRowAtIndexPath; otherwise text is cut off or leaves a
// gap.
Size bubbleTextSize(const std::string& text) {
    return measureText(text, Font::named(kFont, 14), Size{textWidth(), 0}, LineBreak::WordWrap);
}

// An empty string counts as blank too, because the search finds nothing in it.
bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

FeedbackViewController::FeedbackViewController(std::string appKey) : appKey_(std::move(appKey)) {}

// The views hold this screen by plain pointer and are handed out as shared pointers, so they may
// outlive it; the links are cut here. The tests cover a screen whose viewDidLoad never ran.
FeedbackViewController::~FeedbackViewController() {
    if (table_) {
        table_->setDataSource(nullptr);
        table_->setDelegate(nullptr);
    }
    if (field_) field_->setDelegate(nullptr);
}

void FeedbackViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    setNavBarWith(kTitle);
    view()->setBackgroundColor(Color::rgb(245, 245, 245));

    table_ = std::make_shared<TableView>();
    table_->setSeparatorStyle(SeparatorStyle::None);
    table_->setBackgroundColor(Color::rgb(245, 245, 245));
    table_->setDataSource(this);
    table_->setDelegate(this);
    view()->addSubview(table_);

    inputBar_ = std::make_shared<View>();
    inputBar_->setBackgroundColor(Color::white());
    barRule_ = std::make_shared<View>();
    barRule_->setBackgroundColor(Color::rgb(184, 184, 184));
    inputBar_->addSubview(barRule_);
    field_ = std::make_shared<TextField>();
    field_->setBorderStyle(BorderStyle::RoundedRect);
    field_->setPlaceholder(kPlaceholder);
    field_->setFont(Font::named(kFont, 14));
    field_->setReturnKeyType(ReturnKeyType::Send);
    field_->setDelegate(this);
    inputBar_->addSubview(field_);
    sendButton_ = std::make_shared<Button>();
    sendButton_->setTitle(kSendTitle);
    sendButton_->setTitleColor(Color::white());
    sendButton_->setTitleFont(Font::named(kFont, 14));
    sendButton_->setBackgroundColor(Color::rgb(85, 164, 242));
    sendButton_->setCornerRadius(4);
    sendButton_->addTarget(this, &FeedbackViewController::sendAction,
                           ControlEvent::TouchUpInside);
    inputBar_->addSubview(sendButton_);
    view()->addSubview(inputBar_);

    // The conversation is the one of the key this screen was given; the service's address
    // follows the settings.
    auto& client = FeedbackClient::sharedInstance();
    // The client is shared, so its key and server must be set before load sends the first request.
    // Passing its own delegate back in keeps whichever one was set before.
    client.setAppkey(appKey_, client.delegate());
    client.setServer(AgentSettings::feedbackServer());
    load();
}

void FeedbackViewController::viewWillLayoutSubviews() {
    BaseViewController::viewWillLayoutSubviews();
    const Rect b = view()->bounds();
    const double w = b.width(), h = b.height();
    // A view shorter than the bar would give a negative height; the table gets 0 instead.
    table_->setFrame(Rect(0, 0, w, std::max(0.0, h - kBarHeight)));
    inputBar_->setFrame(Rect(0, h - kBarHeight, w, kBarHeight));
    barRule_->setFrame(Rect(0, 0, w, 0.5));
    // At a width of 320 the field spans 10 to 240 and the button 248 to 310. Both are 34 high with
    // 8 above and below, which adds up to kBarHeight, so these numbers change together.
    field_->setFrame(Rect(10, 8, w - 90, 34));
    sendButton_->setFrame(Rect(w - 72, 8, 62, 34));
    // The bubbles wrap at a share of the width and sit at its ends: a new width places them
    // again.
    if (w != rowsWidth_) {
        // Stored before the reload, so that a layout pass during it would find the width unchanged
        // and not reload again.
        rowsWidth_ = w;
        table_->reloadData();
    }
}

// The worker number identifies the conversation's owner to the service; it is empty when none is
// stored.
std::string FeedbackViewController::user() {
    return platform::foundation::UserDefaults::standard().string("workerNo").value_or("");
}

void FeedbackViewController::load() {
    loading_ = true;
    std::weak_ptr<ViewController> weak = weak_from_this();
    FeedbackClient::sharedInstance().fetchMessages(
        user(), [weak](const std::vector<FeedbackMessage>& messages, const std::string& error) {
            auto self = std::static_pointer_cast<FeedbackViewController>(weak.lock());
            if (!self) return;
            // Cleared before the error test, so that loading ends on failure as well. A failed
            // load leaves messages_ as it was, and the greeting still shows.
            self->loading_ = false;
            if (!error.empty()) {
                self->showToastWith(kLoadFailed + error);
                return;
            }
            // The fetched list replaces what is held; without the clear, show would append it to
            // the old messages.
            self->messages_.clear();
            self->show(messages);
        });
}

void FeedbackViewController::show(std::vector<FeedbackMessage> messages) {
    for (auto& m : messages) messages_.push_back(std::move(m));
    table_->reloadData();
    const int rows = numberOfRowsInSection(*table_, 0);
    // With two messages there are three rows, so the table scrolls to row 2, the newest message.
    if (rows > 0) table_->scrollToRowAtIndexPath({0, rows - 1}, ScrollPosition::Bottom, false);
}

// The keyboard's Send key takes the same path as the button, with the same tests for a running
// send and for blank text.
bool FeedbackViewController::textFieldShouldReturn(TextField&) {
    sendAction(nullptr);
    return false;
}

void FeedbackViewController::sendAction(Control*) {
    // Disabling the button does not stop the keyboard's Send key, so this flag is what keeps a
    // second message from starting while one is under way.
    if (sending_) return;
    const std::string text = field_->text();
    if (blank(text)) {
        showToastWith(kEmptyText);
        return;
    }
    sending_ = true;
    sendButton_->setEnabled(false);
    std::weak_ptr<ViewController> weak = weak_from_this();
    FeedbackClient::sharedInstance().sendMessage(
        user(), text,
        [weak, text](const std::vector<FeedbackMessage>& sent, const std::string& error) {
            auto self = std::static_pointer_cast<FeedbackViewController>(weak.lock());
            if (!self) return;
            // Both the flag and the button are restored before the error test; otherwise one
            // failed send would block every later one.
            self->sending_ = false;
            self->sendButton_->setEnabled(true);
            if (!error.empty()) {
                // The text stays in the field for another try.
                self->showToastWith(kSendFailed + error);
                return;
            }
            // Only the field's text as it was sent is cleared; what the agent typed since stays.
            if (self->field_->text() == text) self->field_->setText("");
            self->show(sent);
        });
}

// Row 0 is the service's greeting; the conversation follows.
std::string FeedbackViewController::textAt(int row) const {
    return row == 0 ? std::string(kWelcome) : messages_.at(static_cast<size_t>(row - 1)).content;
}

int FeedbackViewController::numberOfRowsInSection(TableView&, int) {
    return static_cast<int>(messages_.size()) + 1;
}

std::optional<double> FeedbackViewController::heightForRowAtIndexPath(TableView&, IndexPath ip) {
    const std::string text = textAt(ip.row);
    // The 12 is the space around the bubble, 6 above and 6 below. Text 17 high gives a bubble of
    // 33 and a row of 45.
    return bubbleTextSize(text).height + 2 * kBubbleInset + 12;
}

std::shared_ptr<TableViewCell> FeedbackViewController::cellForRowAtIndexPath(TableView& table,
                                                                             IndexPath ip) {
    // A reused cell still carries its former row's look, so only what is the same for all rows is
    // set when a cell is built. Frames, colours and text are set again below on each call.
    auto cell = table.dequeueReusableCell(kCell);
    if (!cell) {
        cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, kCell);
        cell->setSelectionStyle(CellSelectionStyle::None);
        cell->setBackgroundColor(Color::clear());
        auto bubble = std::make_shared<View>(Rect());
        bubble->setTag(1);
        bubble->setCornerRadius(6);
        bubble->setClipsToBounds(true);
        auto label = std::make_shared<Label>(Rect());
        label->setTag(2);
        label->setNumberOfLines(0);
        label->setLineBreakMode(LineBreak::WordWrap);
        label->setFont(Font::named(kFont, 14));
        bubble->addSubview(label);
        cell->contentView()->addSubview(bubble);
    }
    // The row test comes first because the greeting has no message: row 0 would otherwise look up
    // index -1.
    const bool mine = ip.row > 0 && messages_.at(static_cast<size_t>(ip.row - 1)).fromUser;
    const std::string text = textAt(ip.row);
    // The tags 1 and 2 given when the cell was built are the only link to its bubble and label.
    auto* bubble = cell->contentView()->viewWithTag(1);
    auto* label = dynamic_cast<Label*>(bubble->viewWithTag(2));
    const Size size = bubbleTextSize(text);
    const double w = size.width + 2 * kBubbleInset, h = size.height + 2 * kBubbleInset;
    // The agent's bubbles end 12 from the right edge and the others start 12 from the left. On a
    // screen 320 wide, a text 100 wide makes a bubble of 116, placed at 192 or at 12.
    const double x = mine ? mainScreenBounds().width() - kSideMargin - w : kSideMargin;
    bubble->setFrame(Rect(x, 6, w, h));
    bubble->setBackgroundColor(mine ? Color::rgb(85, 164, 242) : Color::white());
    label->setFrame(Rect(kBubbleInset, kBubbleInset, size.width, size.height));
    label->setText(text);
    label->setTextColor(mine ? Color::white() : Color::rgb(51, 51, 51));
    return cell;
}
