/*
 * Runs a chat input bar: a row with a text field, a hold-to-talk button in the same place and
 * three mode buttons, and beneath it at most one open panel. Mode buttons and editing callbacks
 * lead to two height routines, one for the panel and one for the text, which move the bar's top
 * edge while its bottom stays put and report the total height to the delegate. Both rely on the
 * row's present height. Sending clears the field and then takes the same path as typing, so the
 * row shrinks again.
 */
#include "agent/chat/DXMessageToolBar.h"

#include <QString>
#include <QTextBoundaryFinder>
#include <cmath>
#include <cstdlib>

#include "platform/media/Device.h"

namespace ui = platform::ui;

namespace {

std::shared_ptr<ui::Button> barButton(double x, int tag, const char* normal, const char* pressed,
                                      const char* selected) {
    auto b = std::make_shared<ui::Button>(ui::Rect(x, 5, 36, 36));
    b->setTag(tag);
    b->setImage(ui::Image::named(normal));
    if (pressed) b->setImage(ui::Image::named(pressed), ui::ControlState::Highlighted);
    b->setImage(ui::Image::named(selected), ui::ControlState::Selected);
    return b;
}

// The text without its last character as a reader sees it (an emoji with its modifiers whole).
std::string withoutLastCharacter(const std::string& text) {
    // The finder counts in UTF-16 units and steps back over a whole grapheme: for "a" followed by
    // "e" and a combining accent the end is 3, the previous boundary 1, and "a" is left. Empty
    // text has no previous boundary, which gives -1, and stays empty.
    QString s = QString::fromStdString(text);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
    finder.toEnd();
    qsizetype start = finder.toPreviousBoundary();
    return s.left(start < 0 ? 0 : start).toStdString();
}

}  // namespace

// The version keeps only the leading number, as strtod stops at a second dot: "17.4.1" becomes
// 17.4, and text that starts with no number gives 0.
DXMessageToolBar::DXMessageToolBar(const ui::Rect& frame)
    : View({frame.origin, {frame.width(), std::max(frame.height(), kDefaultHeight)}}),
      version_(std::strtod(platform::media::Device::current().systemVersion().c_str(), nullptr)) {
    backgroundImageView_ = std::make_shared<ui::ImageView>(bounds());
    backgroundImageView_->setBackgroundColor(ui::Color::clear());
    backgroundImageView_->setImage(ui::Image::named("messageToolbarBg").stretchableImage(0, 10));
    addSubview(backgroundImageView_);
    toolbarView_ = std::make_shared<ui::View>(ui::Rect(0, 0, frame.width(), kDefaultHeight));
    toolbarBackgroundImageView_ = std::make_shared<ui::ImageView>(toolbarView_->bounds());
    toolbarView_->addSubview(toolbarBackgroundImageView_);
    addSubview(toolbarView_);
    setupSubviews();
}

// The text field and the face view are shared objects that may live on elsewhere, so their raw
// pointers to the bar are cleared. The face view is built on demand and may not exist.
DXMessageToolBar::~DXMessageToolBar() {
    inputTextView_->setDelegate(nullptr);
    if (faceView_) faceView_->setDelegate(nullptr);
}

void DXMessageToolBar::setBackgroundImage(const ui::Image& image) {
    backgroundImage_ = image;
    backgroundImageView_->setImage(image);
}

void DXMessageToolBar::setToolbarBackgroundImage(const ui::Image& image) {
    toolbarBackgroundImage_ = image;
    toolbarBackgroundImageView_->setImage(image);
}

// The bar can't be made lower than kDefaultHeight, whatever the caller asks for. The background
// follows at once instead of waiting for the next layout.
void DXMessageToolBar::setFrame(ui::Rect frame) {
    frame.size.height = std::max(frame.height(), kDefaultHeight);
    View::setFrame(frame);
    backgroundImageView_->setFrame(bounds());
}

void DXMessageToolBar::layoutSubviews() {
    // The width follows the screen; heights follow the text (see the growing below).
    const double w = bounds().width();
    backgroundImageView_->setFrame(bounds());
    const ui::Rect t = toolbarView_->frame();
    toolbarView_->setFrame({t.x(), t.y(), w, t.height()});
    toolbarBackgroundImageView_->setFrame(toolbarView_->bounds());
    auto moveTo = [](ui::View& v, double x) {
        const ui::Rect r = v.frame();
        v.setFrame({x, r.y(), r.width(), r.height()});
    };
    // At a width of 320 the more button spans 276 to 312 and the face button 232 to 268, while the
    // field and the record button run from 50 to 222. These offsets must match those in
    // setupSubviews, or the row would shift at its first layout.
    moveTo(*moreButton_, w - 44);
    moveTo(*faceButton_, w - 88);
    for (ui::View* v : {static_cast<ui::View*>(inputTextView_.get()),
                        static_cast<ui::View*>(recordButton_.get())}) {
        const ui::Rect r = v->frame();
        v->setFrame({r.x(), r.y(), w - 148, r.height()});
    }
    // Reads the members, not the accessors, which would build both panels during a layout.
    for (ui::View* v : {moreView_.get(), static_cast<ui::View*>(faceView_.get())}) {
        if (v == nullptr) continue;
        const ui::Rect r = v->frame();
        v->setFrame({r.x(), r.y(), w, r.height()});
    }
}

void DXMessageToolBar::setMaxTextInputViewHeight(double h) {
    // A new limit takes effect at the next text change; the present height isn't touched here.
    maxTextInputViewHeight_ = std::min(h, kMaxTextHeight);
}

void DXMessageToolBar::setupSubviews() {
    const double w = frame().width();
    styleButton_ = barButton(8, kStyleTag, "chatBar_record", nullptr, "chatBar_keyboard");
    moreButton_ =
        barButton(w - 44, kMoreTag, "chatBar_more", "chatBar_moreSelected", "chatBar_keyboard");
    faceButton_ =
        barButton(w - 88, kFaceTag, "chatBar_face", "chatBar_faceSelected", "chatBar_keyboard");
    for (auto& b : {styleButton_, moreButton_, faceButton_}) {
        b->addTarget(this, &DXMessageToolBar::buttonAction, ui::ControlEvent::TouchUpInside);
        toolbarView_->addSubview(b);
    }

    inputTextView_ = std::make_shared<XHMessageTextView>(ui::Rect(50, 5, w - 148, 36));
    inputTextView_->setPlaceHolder(kPlaceholder);
    inputTextView_->setReturnKeyType(ui::ReturnKeyType::Send);
    inputTextView_->setEnablesReturnKeyAutomatically(true);
    inputTextView_->setDelegate(this);
    inputTextView_->setBackgroundColor(ui::Color::clear());
    inputTextView_->setBorderColor(ui::Color::white(0.8));
    inputTextView_->setBorderWidth(0.65);
    inputTextView_->setCornerRadius(6);
    toolbarView_->addSubview(inputTextView_);
    // Growth is later measured as the difference from this height, so it needs a value before the
    // first text change.
    previousTextHeight_ =
        std::clamp(inputTextView_->contentHeight(), kMinTextHeight, maxTextInputViewHeight_);

    recordButton_ = std::make_shared<ui::Button>(ui::Rect(50, 5, w - 148, 36));
    recordButton_->setTitleFont(ui::Font::systemFont(15));
    recordButton_->setTitleColor(ui::Color::darkGray());
    recordButton_->setBackgroundImage(
        ui::Image::named("chatBar_recordBg").stretchableImage(10, 10));
    recordButton_->setBackgroundImage(
        ui::Image::named("chatBar_recordSelectedBg").stretchableImage(10, 10),
        ui::ControlState::Highlighted);
    recordButton_->setTitle(kHoldTitle);
    recordButton_->setTitle(kReleaseTitle, ui::ControlState::Highlighted);
    recordButton_->setHidden(true);
    // The handler receives only the control, so each registration captures its own event for
    // recordTouch to switch on.
    for (auto event : {ui::ControlEvent::TouchDown, ui::ControlEvent::TouchUpInside,
                       ui::ControlEvent::TouchUpOutside, ui::ControlEvent::TouchDragExit,
                       ui::ControlEvent::TouchDragEnter}) {
        recordButton_->addTarget(
            this, [this, event](ui::Control&) { recordTouch(event); }, event);
    }
    toolbarView_->addSubview(recordButton_);
}

const std::shared_ptr<ui::View>& DXMessageToolBar::moreView() {
    if (!moreView_) {
        auto more = std::make_shared<DXChatBarMoreView>(
            ui::Rect(0, kDefaultHeight, frame().width(), 80), 1);
        more->setBackgroundColor(ui::Color::lightGray());
        moreView_ = more;
    }
    return moreView_;
}

const std::shared_ptr<DXFaceView>& DXMessageToolBar::faceView() {
    if (!faceView_) {
        faceView_ = std::make_shared<DXFaceView>(ui::Rect(0, kDefaultHeight, frame().width(), 200));
        faceView_->setDelegate(this);
        faceView_->setBackgroundColor(ui::Color::lightGray());
    }
    return faceView_;
}

const std::shared_ptr<ui::View>& DXMessageToolBar::recordView() {
    if (!recordView_) recordView_ = std::make_shared<DXRecordView>(ui::Rect(90, 130, 140, 140));
    return recordView_;
}

// --- modes --------------------------------------------------------------------------------------

void DXMessageToolBar::buttonAction(ui::Button* button) {
    if (button == nullptr) return;
    // The delegate calls below may drop the last outside reference to the bar; this one keeps it
    // alive until the method returns.
    auto keep = sharedFromThis();
    // The toggle comes first, so the branches below act on the state being entered. Turning one
    // mode on must turn the other two buttons off.
    button->setSelected(!button->isSelected());
    const bool selected = button->isSelected();
    switch (button->tag()) {
        case kStyleTag:
            if (selected) {
                faceButton_->setSelected(false);
                moreButton_->setSelected(false);
                willShowBottomView(nullptr);
                // Entering voice mode discards the draft. The change is then reported by hand so
                // that the row shrinks to fit the empty field.
                inputTextView_->setText("");
                textViewDidChange(*inputTextView_);
                inputTextView_->resignFirstResponder();
            } else {
                inputTextView_->becomeFirstResponder();
            }
            showTextOrRecord(selected);
            if (delegate_) delegate_->didStyleChangeToRecord(selected);
            break;
        case kFaceTag:
            if (selected) {
                moreButton_->setSelected(false);
                styleButton_->setSelected(false);
                inputTextView_->resignFirstResponder();
                willShowBottomView(faceView());
                showTextOrRecord(false);
            } else if (styleButton_->isSelected()) {
                willShowBottomView(nullptr);
            } else {
                // Taking focus starts editing, and textViewDidBeginEditing then closes the face
                // panel.
                inputTextView_->becomeFirstResponder();
            }
            break;
        case kMoreTag:
            if (selected) {
                faceButton_->setSelected(false);
                styleButton_->setSelected(false);
                inputTextView_->resignFirstResponder();
                willShowBottomView(moreView());
                showTextOrRecord(false);
            } else {
                styleButton_->setSelected(false);
                inputTextView_->becomeFirstResponder();
            }
            break;
        default:
            break;
    }
}

void DXMessageToolBar::showTextOrRecord(bool record) {
    recordButton_->setHidden(!record);
    inputTextView_->setHidden(record);
}

// The style button is left as it is, so voice mode outlasts this call.
bool DXMessageToolBar::endEditing(bool force) {
    bool result = View::endEditing(force);
    faceButton_->setSelected(false);
    moreButton_->setSelected(false);
    willShowBottomView(nullptr);
    return result;
}

// --- heights ------------------------------------------------------------------------------------

void DXMessageToolBar::willShowBottomHeight(double height) {
    const double toolbar = toolbarView_->frame().height();
    // The bar is already only as high as its row, so there is nothing to close and the delegate
    // isn't told of a change.
    if (height == 0 && frame().height() == toolbar) return;
    isShowButtomView_ = height != 0;
    const double newHeight = toolbar + height;
    ui::Rect f = frame();
    // The bottom edge is fixed and the top moves: with a row of 46 and the bottom at 480, opening
    // a 200-point panel turns a height of 46 at y 434 into 246 at y 234.
    setFrame({f.x(), f.maxY() - newHeight, f.width(), newHeight});
    if (delegate_) delegate_->didChangeFrameToHeight(newHeight);
}

void DXMessageToolBar::willShowBottomView(const std::shared_ptr<ui::View>& view) {
    if (view == activeBottom_) return;
    if (view) {
        // The bar grows before the panel is added, and the delegate hears of the new height while
        // activeBottom_ still names the old panel.
        willShowBottomHeight(view->frame().height());
        ui::Rect f = view->frame();
        // The row may have grown since the panel was built, so the panel's top is taken from the
        // row's present lower edge.
        view->setFrame({f.x(), toolbarView_->frame().maxY(), f.width(), f.height()});
        addSubview(view);
    } else {
        willShowBottomHeight(0);
    }
    if (activeBottom_) activeBottom_->removeFromSuperview();
    activeBottom_ = view;
}

void DXMessageToolBar::textViewDidChange(ui::TextView& textView) {
    willShowInputTextViewToHeight(textView.contentHeight());
}

void DXMessageToolBar::willShowInputTextViewToHeight(double height) {
    // Rounding up comes first so that a fraction of a point doesn't cut the text. Past the maximum
    // the clamped height stays the same, and the next line returns without moving anything.
    height = std::clamp(std::ceil(height), kMinTextHeight, maxTextInputViewHeight_);
    if (height == previousTextHeight_) return;
    const double d = height - previousTextHeight_;
    ui::Rect f = frame();
    // The bar grows upward: going from 36 to 54 makes d 18, so its top rises by 18, the row gets
    // 18 higher and the buttons drop from y 5 to 23 within it. When text is removed d is negative
    // and the same steps shrink the bar.
    setFrame({f.x(), f.y() - d, f.width(), f.height() + d});
    ui::Rect t = toolbarView_->frame();
    toolbarView_->setFrame({t.x(), t.y(), t.width(), t.height() + d});
    toolbarBackgroundImageView_->setFrame(toolbarView_->bounds());
    for (auto& v :
         std::initializer_list<std::shared_ptr<ui::View>>{inputTextView_, recordButton_}) {
        ui::Rect r = v->frame();
        v->setFrame({r.x(), r.y(), r.width(), r.height() + d});
    }
    // Buttons keep their place at the bottom of the row.
    for (auto& b : {styleButton_, faceButton_, moreButton_}) {
        ui::Rect r = b->frame();
        b->setFrame({r.x(), r.y() + d, r.width(), r.height()});
    }
    if (activeBottom_) {
        ui::Rect r = activeBottom_->frame();
        activeBottom_->setFrame({r.x(), toolbarView_->frame().maxY(), r.width(), r.height()});
    }
    previousTextHeight_ = height;
    if (delegate_) delegate_->didChangeFrameToHeight(frame().height());
}

// --- text ---------------------------------------------------------------------------------------

bool DXMessageToolBar::textViewShouldBeginEditing(ui::TextView&) {
    if (delegate_) delegate_->inputTextViewWillBeginEditing(*inputTextView_);
    faceButton_->setSelected(false);
    styleButton_->setSelected(false);
    moreButton_->setSelected(false);
    return true;
}

void DXMessageToolBar::textViewDidBeginEditing(ui::TextView&) {
    // Where the phone's keyboard would come up, the bottom view goes away.
    willShowBottomView(nullptr);
    if (delegate_) delegate_->inputTextViewDidBeginEditing(*inputTextView_);
}

bool DXMessageToolBar::shouldChangeTextInRange(ui::TextView&, ui::TextRange,
                                               const std::string& replacement) {
    // The return key arrives as a lone newline: it sends the text, and false keeps the newline out
    // of the field. A longer replacement that contains a newline is let through as text.
    if (replacement != "\n") return true;
    sendCurrentText();
    return false;
}

void DXMessageToolBar::sendCurrentText() {
    std::string text = inputTextView_->text();
    // Only white space is no message: it stays in the field, unsent.
    if (QString::fromStdString(text).trimmed().isEmpty()) return;
    // The text goes out untrimmed, so " hi " keeps its spaces; trimming served only the test
    // above. The field is cleared afterwards even when no delegate is set.
    if (delegate_) delegate_->didSendText(text);
    inputTextView_->setText("");
    textViewDidChange(*inputTextView_);
}

void DXMessageToolBar::selectedFacialView(const std::optional<std::string>& face, bool isDelete) {
    // Emoji are added and removed at the end of the text, wherever the cursor stands.
    std::string text = inputTextView_->text();
    if (isDelete || !face || face->empty()) {
        // One whole character goes, an emoji included.
        if (!text.empty()) inputTextView_->setText(withoutLastCharacter(text));
    } else {
        inputTextView_->setText(text + *face);
    }
    textViewDidChange(*inputTextView_);
}

void DXMessageToolBar::sendFace() {
    // Text made only of white space passes this check and is held back in sendCurrentText.
    if (!inputTextView_->text().empty()) sendCurrentText();
}

// --- hold to talk -------------------------------------------------------------------------------

void DXMessageToolBar::recordTouch(ui::ControlEvent event) {
    // Keeps the bar alive across the delegate calls, as in buttonAction. `overlay` refers to a
    // member, so it too depends on the bar outliving them.
    auto keep = sharedFromThis();
    auto& overlay = recordView();
    auto* record = dynamic_cast<DXRecordView*>(overlay.get());
    switch (event) {
        case ui::ControlEvent::TouchDown:
            if (record) record->recordButtonTouchDown();
            // The overlay is handed to the delegate but not added to a view here; the two touch-up
            // cases take it off whatever view holds it.
            if (delegate_) delegate_->didStartRecordingVoiceAction(*overlay);
            break;
        case ui::ControlEvent::TouchUpInside:
            if (record) record->recordButtonTouchUpInside();
            if (delegate_) delegate_->didFinishRecoingVoiceAction(*overlay);
            overlay->removeFromSuperview();
            break;
        case ui::ControlEvent::TouchUpOutside:
            // The delegate hears of a cancel before the overlay is updated, the reverse of the
            // order when finishing.
            if (delegate_) delegate_->didCancelRecordingVoiceAction(*overlay);
            if (record) record->recordButtonTouchUpOutside();
            overlay->removeFromSuperview();
            break;
        case ui::ControlEvent::TouchDragExit:
            if (record) record->recordButtonDragOutside();
            if (delegate_) delegate_->didDragOutsideAction(*overlay);
            break;
        case ui::ControlEvent::TouchDragEnter:
            if (record) record->recordButtonDragInside();
            if (delegate_) delegate_->didDragInsideAction(*overlay);
            break;
        default:
            break;
    }
}

void DXMessageToolBar::cancelTouchRecord() {
    // Reads the member directly so that no overlay is built just to be cancelled; casting a null
    // pointer gives null, which skips the block. The delegate isn't called from here.
    if (auto* record = dynamic_cast<DXRecordView*>(recordView_.get())) {
        record->recordButtonTouchUpInside();
        recordView_->removeFromSuperview();
    }
}
