// The chat screen's actions: sending, the first-response report, the remark name, the long-press
// menu, the router events' handlers, the house-card tap and voice playback.
#include <QUrl>
#include <spdlog/spdlog.h>

#include "agent/chat/ChatSendHelper.h"
#include "agent/chat/ChatServices.h"
#include "agent/chat/ChatViewController.h"
#include "agent/chat/LocationViewController.h"
#include "agent/chat/TLChatViewCell.h"
#include "agent/listings/HouseCard.h"
#include "agent/listings/HouseDetailViewController.h"
#include "agent/listings/ListingValidator.h"
#include "agent/listings/MatchViewController.h"
#include "agent/listings/NewHouseDetailViewController.h"
#include "agent/listings/RequireDetailViewController.h"
#include "agent/listings/RequirementTexts.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/DataBaseSimple.h"
#include "agent/shell/PParser.h"
#include "agent/shell/ViewControllerHUD.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLVideoMessageBody.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/Image.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImagePicker.h"
#include "platform/ui/LinkDetector.h"
#include "platform/ui/MenuController.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Pasteboard.h"

namespace ui = platform::ui;
using Json = nlohmann::ordered_json;

namespace {

// A missing value reads as empty text, so a request built from it still has the field, with
// nothing in it.
std::string defaultsText(const char* key) {
    return platform::foundation::UserDefaults::standard().string(key).value_or("");
}

std::string fileUrl(const std::string& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString();
}

// The local file of a fetched message's first body; `fallback` when no message came back.
std::string fetchedPath(const std::shared_ptr<TLMessage>& m, const std::string& fallback) {
    if (m && !m->messageBodies().empty()) {
        // A first body that holds no file falls through to the fallback. A file body returns its
        // own path even when that is empty, so callers still check for an empty path.
        if (auto b = std::dynamic_pointer_cast<ITLFileMessageBody>(m->messageBodies()[0]))
            return b->localPath();
    }
    return fallback;
}

}  // namespace

// ---- sending -------------------------------------------------------------------------------------

void ChatViewController::afterSend(const std::shared_ptr<TLMessage>& message) {
    // A null message adds no row. Otherwise the sent message appears in the list at once, without
    // waiting for its delivery.
    if (message) addChatDataToMessage(message);
}

// Reports to the server that the agent has answered a requirement. It acts when the conversation's
// latest message carries a requireId, and otherwise does nothing.
void ChatViewController::requestFirstResponse() {
    // The latest message is read once: the chat queue may put another in its place meanwhile.
    auto latest = conversation_ ? conversation_->latestMessage() : nullptr;
    if (!latest) return;
    const Json ext = latest->ext();
    if (!chatext::has(ext, chatext::kRequireId)) return;
    std::string workerNo = defaultsText("workerNo");
    // Dereferencing the find result relies on the has() check above, which has shown that the key
    // is there.
    std::string requireId = PParser::textValue(*ext.find(chatext::kRequireId));
    spdlog::info("{}{}{}", kFirstResponsePath, workerNo, requireId);
    AgentServerRequest::start(
        AgentServerRequest::formRequest(kFirstResponsePath,
                                        {{"workerNo", workerNo}, {"requireId", requireId}}),
        [](const std::string&) {}, [] {});
}

void ChatViewController::sendTextMessage(const std::string& text) {
    sendTextMessage(text, false);
}

void ChatViewController::sendTextMessage(const std::string& text, bool isHouse) {
    // The report must come before the send. It looks at the latest message, and once the reply is
    // sent that would be the agent's own, whose extension carries no requireId.
    requestFirstResponse();
    afterSend(ChatSendHelper::sendTextMessageWithString(text, chatter_, isChatGroup_, false, isHouse));
}

void ChatViewController::sendImageMessage(const TLImage& image) {
    requestFirstResponse();
    afterSend(ChatSendHelper::sendImageMessageWithImage(image, chatter_, isChatGroup_, false, false));
}

void ChatViewController::sendAudioMessage(const std::shared_ptr<TLChatVoice>& voice) {
    requestFirstResponse();
    afterSend(ChatSendHelper::sendVoice(voice, chatter_, isChatGroup_, false, false));
}

void ChatViewController::sendLocationLatitude(double latitude, double longitude,
                                              const std::string& address) {
    afterSend(ChatSendHelper::sendLocationLatitude(latitude, longitude, address, chatter_,
                                                   isChatGroup_, false, false));
}

void ChatViewController::postMatchHouse(const Json& card) {
    // A card travels as an ordinary text message whose text is the card's JSON. The true flag puts
    // isHouse in the extension, and handleLongPress later recognises the card by it.
    sendTextMessage(PParser::NSDictionaryToJSONString(card).value_or(""), true);
}

void ChatViewController::postDicValue(const Json& card) {
    postMatchHouse(card);
}

void ChatViewController::didSendText(const std::string& text) {
    // Empty input from the tool bar is dropped here, before it can trigger the first-response
    // report or a send.
    if (!text.empty()) sendTextMessage(text);
}

void ChatViewController::moreViewPhotoAction(DXChatBarMoreView&) {
    chatToolBar_->endEditing(true);
    // The picker may finish after this screen is gone, so the callback holds it weakly and then
    // does nothing.
    auto weak = weakSelf();
    ui::ImagePicker::pick(*this, ui::ImagePickerSource::PhotoLibrary,
                          [weak](const std::optional<std::string>& file) {
                              if (auto s = weak.lock()) s->imagePickerDidFinish(file);
                          });
}

void ChatViewController::moreViewTakePicAction(DXChatBarMoreView&) {
    chatToolBar_->endEditing(true);
    auto weak = weakSelf();
    ui::ImagePicker::pick(*this, ui::ImagePickerSource::Camera,
                          [weak](const std::optional<std::string>& file) {
                              if (auto s = weak.lock()) s->imagePickerDidFinish(file);
                          });
}

void ChatViewController::imagePickerController(const std::string& file) {
    imagePickerDidFinish(file);
}

void ChatViewController::imagePickerControllerDidCancel() {
    // Cancelling is passed on as an empty optional, so both picker outcomes end in the same
    // method.
    imagePickerDidFinish(std::nullopt);
}

void ChatViewController::playVideoWithVideoPath(const std::string& path) {
    isScrollToBottom_ = false;
    // The desktop's own player plays the received video.
    if (auto* app = ui::Application::shared()) app->openURL(fileUrl(path));
}

void ChatViewController::slimeRefreshStartRefresh(ui::PullToRefreshView& view) {
    pullToRefreshDidStartRefreshing(view);
}

void ChatViewController::exitGroup() {
    if (auto* nav = navigationController()) {
        // First removes whatever lies above this screen, without animation, so that the animated
        // pop that follows takes away this screen and not one on top of it.
        nav->popToViewController(this, false);
        nav->popViewController(true);
    }
}

void ChatViewController::keyBoardHidden() {
    chatToolBar_->endEditing(true);
}

void ChatViewController::imagePickerDidFinish(const std::optional<std::string>& file) {
    // An empty optional means the user cancelled. A file that cannot be read as an image is
    // dropped just as quietly below.
    if (!file) return;
    auto image = platform::media::Image::fromFile(*file);
    if (image) sendImageMessage(*image);
}

void ChatViewController::moreViewLocationAction(DXChatBarMoreView&) {
    chatToolBar_->endEditing(true);
    auto location = std::make_shared<LocationViewController>();
    location->setDelegate(this);
    if (auto* nav = navigationController()) nav->pushViewController(location, true);
}

void ChatViewController::moreViewVideoAction(DXChatBarMoreView&) {
    chatToolBar_->endEditing(true);
    showToastWith(kHouseUnavailable);
}

// ---- hold to talk --------------------------------------------------------------------------------

void ChatViewController::didStartRecordingVoiceAction(ui::View& recordView) {
    recordView.setCenter(view()->bounds().center());
    // The recording view is handed in by reference, but the view tree shares ownership of its
    // subviews, hence sharedFromThis. Bringing it to the front keeps it above the message table.
    view()->addSubview(recordView.sharedFromThis());
    view()->bringSubviewToFront(&recordView);
    ChatMediaErrorPtr error;
    // A failed start is only logged. What the user sees of recording errors comes from the stop
    // completion in didFinishRecoingVoiceAction.
    if (!ChatMedia::shared()->startRecordingAudio(&error)) spdlog::info("开始录音失败");
}

void ChatViewController::didCancelRecordingVoiceAction(ui::View&) {
    ChatMedia::shared()->asyncCancelRecordingAudio();
}

void ChatViewController::didFinishRecoingVoiceAction(ui::View&) {
    auto weak = weakSelf();
    ChatMedia::shared()->asyncStopRecordingAudio(
        [weak](const std::shared_ptr<TLChatVoice>& voice, const ChatMediaErrorPtr& error) {
            auto s = weak.lock();
            if (!s) return;
            if (!error) {
                // No error and no voice is possible as well; nothing is sent then.
                if (voice) s->sendAudioMessage(voice);
                return;
            }
            // "Recording not started" shows higher, where the finger was.
            if (error->code == 1030)
                ViewControllerHUD::showHint(*s, error->domain, -40);
            else
                ViewControllerHUD::showHint(*s, error->domain);
        });
}

// ---- remark name ---------------------------------------------------------------------------------

void ChatViewController::setRemarkButton(const char* title, void (ChatViewController::*action)()) {
    // The navigation bar has one right-hand button that serves as a switch: a new one is built for
    // each state, with its title and the member function it calls. Closed it leads to reMark, open
    // to completeMark.
    auto button = std::make_shared<ui::Button>(ui::Rect(0, 0, 40, 20));
    button->setTitle(title);
    button->setTitleColor(ui::Color::white());
    button->setTitleFont(ui::Font::named("TrebuchetMS", 16));
    button->addTarget(
        this, [this, action](ui::Control&) { (this->*action)(); }, ui::ControlEvent::TouchUpInside);
    navigationItem().setRightBarButtonItem(std::make_shared<ui::BarButtonItem>(button));
}

// Builds the hidden shade and the remark bar once; the other remark methods only move and show
// them, so this must have run before reMark.
void ChatViewController::buildRemarkBar() {
    setRemarkButton(kRemarkTitle, &ChatViewController::reMark);
    shadeView_ = std::make_shared<ui::View>(view()->bounds());
    shadeView_->setBackgroundColor(ui::Color::black());
    shadeView_->setAlpha(0.5);
    shadeView_->setHidden(true);
    // The screen owns the shade and the shade owns this tap action, so a strong capture would keep
    // the screen alive for good.
    auto weak = weakSelf();
    shadeView_->addTapAction([weak] {
        if (auto s = weak.lock()) s->designFirstResponser();
    });
    view()->addSubview(shadeView_);
    const double w = ui::mainScreenBounds().width();
    // The bar is 40 high and starts at y = -40, so it sits just above the view's top edge. reMark
    // slides it to 0 and designFirstResponser back to -40; a new height must change all of these
    // together.
    remarkBar_ = std::make_shared<ui::View>(ui::Rect(0, -40, w, 40));
    remarkBar_->setBackgroundColor(ui::Color::white());
    auto label = std::make_shared<ui::Label>(ui::Rect(10, 13, 70, 14));
    label->setFont(ui::Font::named("TrebuchetMS", 14));
    label->setTextColor(ui::Color::white(0.2));
    label->setText(kRemarkLabel);
    remarkBar_->addSubview(label);
    remarkField_ = std::make_shared<ui::TextField>(ui::Rect(85, 0, w - 80, 40));
    remarkField_->setDelegate(this);
    remarkField_->setFont(ui::Font::named("TrebuchetMS", 14));
    remarkField_->setTextColor(ui::Color::white(0.3));
    remarkField_->setPlaceholder(displayName());
    remarkBar_->addSubview(remarkField_);
    view()->addSubview(remarkBar_);
}

void ChatViewController::reMark() {
    setRemarkButton(kRemarkDone, &ChatViewController::completeMark);
    shadeView_->setHidden(false);
    // The order matters: the shade is raised above the messages first, then the bar above the
    // shade. The other way round the shade would cover the field, and a tap on it would close the
    // bar.
    view()->bringSubviewToFront(shadeView_.get());
    view()->bringSubviewToFront(remarkBar_.get());
    ui::animate(0.3, [this] {
        ui::Rect r = remarkBar_->frame();
        remarkBar_->setFrame({r.x(), 0, r.width(), r.height()});
        remarkField_->becomeFirstResponder();
    });
}

// Closes the remark bar without saving. A tap on the shade comes straight here, while completeMark
// goes on to send the name.
void ChatViewController::designFirstResponser() {
    setRemarkButton(kRemarkTitle, &ChatViewController::reMark);
    ui::animate(0.3, [this] {
        ui::Rect r = remarkBar_->frame();
        remarkBar_->setFrame({r.x(), -40, r.width(), r.height()});
        remarkField_->resignFirstResponder();
    });
    shadeView_->setHidden(true);
}

void ChatViewController::completeMark() {
    setRemarkButton(kRemarkTitle, &ChatViewController::reMark);
    designFirstResponser();
    // The name can still be read after the bar has closed, because closing moves the bar and drops
    // the focus but leaves the field's text alone.
    updateCustomerName();
}

void ChatViewController::updateCustomerName() {
    // The name is copied when the request starts. The reply handler uses this copy, so typing in
    // the field meanwhile cannot make the title or the stored name differ from what the server was
    // sent.
    const std::string name = remarkField_->text();
    auto weak = weakSelf();
    AgentServerRequest::start(
        AgentServerRequest::formRequest(
            kUpdateCustomerNamePath,
            {{"workerNo", defaultsText("workerNo")}, {"cuTlId", chatter_}, {"name", name}}),
        [weak, name](const std::string& body) {
            auto s = weak.lock();
            if (!s) return;
            auto reply = PParser::parseResponseString(body, 0);
            if (PParser::isSuccess(reply)) {
                // The title and the local table change only after the server has accepted the
                // name, so a refused or failed request leaves the old name in place.
                s->setNavBarWith(name);
                std::string workerName = defaultsText("workerName");
                // The store is chosen by the agent's name, which keeps the nicknames of two agents
                // on one machine apart.
                auto store = DataBaseSimple::sharedDataBaseWith(workerName);
                // The table has to exist before the two writes below.
                store->creatTableWithNickName(kNickNameTable);
                DataBaseSimple::insertNickName(name, s->chatter_, kNickNameTable, workerName);
                DataBaseSimple::updataNickName(name, s->chatter_, kNickNameTable, workerName);
                return;
            }
            // The reply may be missing or may not be an object, so both are ruled out before the
            // key is looked up. Without an errorMsg the hint text is empty.
            std::string message = reply && reply->is_object() && reply->contains("errorMsg")
                                      ? PParser::textValue((*reply)["errorMsg"])
                                      : std::string();
            ViewControllerHUD::showHint(*s, message);
        },
        [weak] {
            if (auto s = weak.lock())
                ViewControllerHUD::showHint(*s, AgentServerRequest::kNetworkFailureHint);
        });
}

// ---- long-press menu -----------------------------------------------------------------------------

void ChatViewController::handleLongPress(ui::LongPressGestureRecognizer& recognizer) {
    // One press is reported in several states; acting on the first alone keeps the menu from being
    // opened again as the finger moves or lifts.
    if (recognizer.state() != ui::LongPressGestureRecognizer::State::Began || dataSource_.empty())
        return;
    ui::Point p = recognizer.locationInView(tableView_.get());
    // Rows are looked up in content coordinates, so the scroll offset is added: a press at y = 100
    // in a table scrolled by 500 looks for the row at y = 600.
    ui::Point content{p.x + tableView_->contentOffset().x, p.y + tableView_->contentOffset().y};
    auto ip = tableView_->indexPathForRowAtPoint(content);
    if (!ip || ip->row >= int(dataSource_.size())) return;
    // Rows are variants, and not all of them hold a message. get_if gives null for the others, and
    // the model pointer itself is checked as well.
    auto* model = std::get_if<MessageModelPtr>(&dataSource_[size_t(ip->row)]);
    if (!model || !*model) return;
    auto cell = std::dynamic_pointer_cast<TLChatViewCell>(tableView_->cellForRowAtIndexPath(*ip));
    // Remembered because the menu outlives this call: copyMenuAction reads the row when the item
    // is chosen.
    longPressIndexPath_ = ip;
    const auto& m = **model;
    bool house = m.message && chatext::boolean(m.message->ext(), chatext::kIsHouse);
    // Copying takes the model's content text, so voices and house cards, whose text is card JSON,
    // get no menu. Without a cell or a bubble there is nothing to point the menu at.
    if (m.type == TLMessageBodyTypeVoice || house || !cell || !cell->bubbleView()) return;
    showMenuViewController(*cell->bubbleView(), *ip, m.type);
}

void ChatViewController::showMenuViewController(ui::View& bubble, ui::IndexPath, int32_t) {
    auto& menu = ui::MenuController::shared();
    auto weak = weakSelf();
    // "复制" is the one item the menu ever holds.
    menu.setMenuItems({{kCopyTitle, [weak] {
                            if (auto s = weak.lock()) s->copyMenuAction();
                        }}});
    // A view's frame is measured in its superview, so the superview is passed along as the
    // coordinate space.
    if (bubble.superview() != nullptr) menu.setTargetRect(bubble.frame(), *bubble.superview());
    menu.setMenuVisible(true, true);
}

void ChatViewController::copyMenuAction() {
    // Any message row may be copied, the first one too; a row that holds no message copies
    // nothing.
    if (longPressIndexPath_ && longPressIndexPath_->row < int(dataSource_.size())) {
        auto* model = std::get_if<MessageModelPtr>(&dataSource_[size_t(longPressIndexPath_->row)]);
        if (model && *model) ui::Pasteboard::general().setString((*model)->content);
    }
    // Cleared whether or not something was copied, so one press serves at most one menu action.
    longPressIndexPath_.reset();
}

// Despite its name this removes nothing. It reads the pressed row's content as a requirement in
// JSON and opens the matching screen for it, with this screen as delegate.
void ChatViewController::deleteMenuAction() {
    // The path is copied and the member cleared up front, so none of the early returns below
    // leaves an old row behind.
    auto ip = longPressIndexPath_;
    longPressIndexPath_.reset();
    if (!ip || ip->row < 0 || ip->row >= int(dataSource_.size())) return;
    auto* model = std::get_if<MessageModelPtr>(&dataSource_[size_t(ip->row)]);
    if (!model || !*model) return;
    auto requirement = PParser::parseResponseString((*model)->content, 0);
    if (!requirement || !requirement->is_object()) return;
    // The card's requirement is matched the way its detail screen matches it: the criteria say
    // which kind of house it asks for.
    auto match = std::make_shared<MatchViewController>();
    match->setMatchDic(
        RequireDetailViewController::matchCriteria(*RequirementTexts::readListItem(*requirement)));
    match->setChatter(chatter_);
    match->setIsFromChat(true);
    match->setDelegate(weakSelf());
    auto modal = std::make_shared<ui::NavigationController>(match);
    // The matching screen gets its own navigation controller and is presented over the whole
    // navigation stack if there is one, otherwise over this screen.
    if (auto* nav = navigationController()) {
        nav->presentViewController(modal, true);
    } else {
        presentViewController(modal, true);
    }
}

// ---- router events -------------------------------------------------------------------------------

void ChatViewController::chatTextCellUrlPressed(const std::string& url) {
    // Links come from customers: only web addresses are opened.
    if (url.empty() || !ui::isOpenableLink(url)) return;
    if (auto* app = ui::Application::shared()) app->openURL(url);
}

// The attachment's state decides what a tap does. A failed download is fetched again, a running
// one only shows the hint, and in the remaining states a voice is handed to the reader to play.
void ChatViewController::chatAudioCellBubblePressed(const MessageModelPtr& model) {
    if (!model || !model->message) return;
    auto bodies = model->message->messageBodies();
    auto body = bodies.empty() ? nullptr : std::dynamic_pointer_cast<ITLFileMessageBody>(bodies[0]);
    if (!body) return;
    auto status = body->attachmentDownloadStatus();
    if (status == TLAttachmentDownloadStatusFailed) {
        ViewControllerHUD::showHint(*this, kVoiceDownloading);
        ChatServices::chatManager()->asyncFetchMessage(model->message, nullptr);
        // This tap ends here: the fetch has no completion that would start playback, so the user
        // taps again once the voice has arrived.
        return;
    }
    if (status == TLAttachmentDownloadStatusDownloading) {
        ViewControllerHUD::showHint(*this, kVoiceDownloading);
        return;
    }
    if (model->type != TLMessageBodyTypeVoice) return;
    auto weak = weakSelf();
    // The reader decides whether this tap starts a playback. The callback redraws the whole table,
    // since the voice that was playing and the new one may sit in different rows.
    bool start = messageReadManager_.prepareMessageAudioModel(
        model, [weak](const MessageModelPtr&, const MessageModelPtr&) {
            if (auto s = weak.lock()) s->tableView_->reloadData();
        });
    if (!start) {
        // No playback begins, and with the flag down the next move away from the ear lets
        // proximitySensorChanged switch the sensor off.
        isPlayingAudio_ = false;
        return;
    }
    isPlayingAudio_ = true;
    ChatMedia::shared()->enableProximitySensor();
    // The number is taken before playing so that the completion can recognise its own playback. If
    // it was 7 here and the reader now says 8, another voice has taken over, and the completion of
    // 7 must not reset its state.
    const uint64_t playback = messageReadManager_.audioPlayback();
    ChatMedia::shared()->asyncPlayAudio(
        model->chatVoice,
        [weak, playback](const std::shared_ptr<TLChatVoice>&, const ChatMediaErrorPtr&) {
            auto& reader = MessageReadManager::defaultManager();
            // Ended because another voice took its place: the play state is the other one's.
            if (reader.audioPlayback() != playback) return;
            // Done before the screen is looked up: the reader is shared, so its play state has to
            // be cleared even when this screen has been closed.
            reader.stopMessageAudioModel();
            auto s = weak.lock();
            if (!s) return;
            s->tableView_->reloadData();
            s->isPlayingAudio_ = false;
        });
}

// The thumbnail's state picks the path. Once it is there, the full picture is fetched and shown;
// until then a tap fetches the thumbnail. A body that is neither picture nor video does nothing.
void ChatViewController::chatImageCellBubblePressed(const MessageModelPtr& model) {
    if (!model || !model->message) return;
    auto weak = weakSelf();
    auto body = model->messageBody;
    auto image = std::dynamic_pointer_cast<TLImageMessageBody>(body);
    auto video = std::dynamic_pointer_cast<TLVideoMessageBody>(body);
    auto manager = ChatServices::chatManager();
    if (image && image->thumbnailDownloadStatus() == TLAttachmentDownloadStatusSucceeded) {
        ViewControllerHUD::showHudInView(*this, *view(), kFetchingImage);
        // The path is copied so the completion can use it without holding the model, for the case
        // that no message comes back.
        std::string fallback = model->localPath;
        manager->asyncFetchMessage(
            model->message, nullptr,
            [weak, fallback](const std::shared_ptr<TLMessage>& m, const TLErrorPtr& error) {
                auto s = weak.lock();
                if (!s) return;
                // The progress display goes away before the outcome is looked at, so neither
                // success nor failure can leave it standing.
                ViewControllerHUD::hideHud(*s);
                const std::string path = fetchedPath(m, fallback);
                // An error counts as failure even when the fallback gives a path, so an earlier
                // local file is not shown in place of the fetched one.
                if (!error && !path.empty()) {
                    s->isScrollToBottom_ = false;
                    s->messageReadManager_.showBrowserWithImages({fileUrl(path)});
                    return;
                }
                ViewControllerHUD::showHint(*s, kImageFailed);
            },
            platform::dispatch::Queue::main());
        return;
    }
    // A null cast makes its half false, so at most one half applies. A video whose thumbnail has
    // already arrived therefore ends at the return below.
    bool thumbnailMissing =
        (image && image->thumbnailDownloadStatus() != TLAttachmentDownloadStatusSucceeded) ||
        (video && video->thumbnailDownloadStatus() != TLAttachmentDownloadStatusSucceeded);
    if (!thumbnailMissing) return;
    manager->asyncFetchMessageThumbnail(
        model->message, nullptr,
        [weak](const std::shared_ptr<TLMessage>& m, const TLErrorPtr& error) {
            auto s = weak.lock();
            if (!s) return;
            if (error) {
                ViewControllerHUD::showHint(*s, kThumbnailFailed);
                return;
            }
            // The fetched message is passed on so that its row is redrawn with the new thumbnail.
            s->reloadTableViewDataWithMessage(m);
        },
        platform::dispatch::Queue::main());
}

void ChatViewController::chatLocationCellBubblePressed(const MessageModelPtr& model) {
    if (!model) return;
    isScrollToBottom_ = false;
    // Given a coordinate, the location screen shows the place from the message.
    // moreViewLocationAction opens it without one and sets a delegate instead, for choosing a
    // place to send.
    auto location = std::make_shared<LocationViewController>(
        LocationViewController::Coordinate{model->latitude, model->longitude});
    if (auto* nav = navigationController()) nav->pushViewController(location, true);
}

// Unlike a picture tap, this does not look at the thumbnail: the whole video is fetched first and
// then given to playVideoWithVideoPath.
void ChatViewController::chatVideoCellPressed(const MessageModelPtr& model) {
    if (!model || !model->message) return;
    ViewControllerHUD::showHudInView(*this, *view(), kFetchingVideo);
    auto weak = weakSelf();
    std::string fallback = model->localPath;
    ChatServices::chatManager()->asyncFetchMessage(
        model->message, nullptr,
        [weak, fallback](const std::shared_ptr<TLMessage>& m, const TLErrorPtr& error) {
            auto s = weak.lock();
            if (!s) return;
            ViewControllerHUD::hideHud(*s);
            if (error) {
                ViewControllerHUD::showHint(*s, kVideoFailed);
                return;
            }
            // Reached only without an error. The path comes from the fetched message, or from the
            // model as it was at the tap if none came back.
            const std::string path = fetchedPath(m, fallback);
            if (path.empty()) return;
            s->playVideoWithVideoPath(path);
        },
        platform::dispatch::Queue::main());
}

void ChatViewController::resendCell(const std::shared_ptr<ui::View>& view) {
    auto cell = std::dynamic_pointer_cast<TLChatViewCell>(view);
    if (!cell || !cell->messageModel()) return;
    auto model = cell->messageModel();
    // The state is set before the row is reloaded, so the cell is redrawn as delivering at once
    // instead of waiting for the resend to report.
    model->status = TLMessageDeliveryStateDelivering;
    // A cell that no longer belongs to a row has no index path. The redraw is skipped then, but
    // the message is still resent.
    if (auto ip = tableView_->indexPathForCell(*cell)) {
        tableView_->beginUpdates();
        tableView_->reloadRowsAtIndexPaths({*ip});
        tableView_->endUpdates();
    }
    ChatServices::chatManager()->asyncResendMessage(model->message, nullptr);
}

// ---- house card, playback, proximity --------------------------------------------------------------

void ChatViewController::receiveTapRecognizer(const Json& card) {
    // The card comes from the peer: its id reaches a request path only when it is a listing id.
    std::string houseId = card.is_object() ? HouseCard::text(card, "houseId") : std::string();
    if (!houseId.empty() && !ListingValidator::isListingId(houseId)) return;
    std::shared_ptr<DetailPageViewController> detail;
    // A card that is not an object counts as a rental, and so does a kind other than new build and
    // second hand, so a detail page is always made.
    switch (card.is_object() ? HouseCard::detailKind(card) : HouseCard::kRental) {
        case HouseCard::kNewBuild: detail = std::make_shared<NewHouseDetailViewController>(); break;
        case HouseCard::kSecondHand:
            detail = std::make_shared<SecondHouseDetailViewController>();
            break;
        default: detail = std::make_shared<RentHouseDetailViewController>(); break;
    }
    // The id is set before the push, so the page already has it when it comes on screen.
    detail->setDetailId(houseId);
    if (auto* nav = navigationController()) nav->pushViewController(detail, true);
}

// Stops the sound first and then the reader's play state. The reader returns the model that was
// playing, or null if none was, and that model's row is redrawn so it no longer looks as if it
// were playing.
void ChatViewController::stopAudioPlaying() {
    ChatMedia::shared()->stopPlayingAudio();
    auto model = messageReadManager_.stopMessageAudioModel();
    if (!model) return;
    for (std::size_t i = 0; i < dataSource_.size(); ++i) {
        auto* m = std::get_if<MessageModelPtr>(&dataSource_[i]);
        // Compares pointers and not contents, so two voices that look alike are not mixed up. Rows
        // that hold no message give null and are passed over.
        if (m && *m == model) {
            tableView_->beginUpdates();
            tableView_->reloadRowsAtIndexPaths({{0, int(i)}});
            tableView_->endUpdates();
            // The model has one row, so the search ends with it.
            return;
        }
    }
}

// Held to the ear the voice plays through the earpiece, moved away through the speaker. While a
// voice plays the sensor stays on, so that lifting the phone to the ear again is noticed.
void ChatViewController::proximitySensorChanged(bool isCloseToUser) {
    if (isCloseToUser) {
        ChatMedia::shared()->switchAudioOutputDevice(0);
        return;
    }
    ChatMedia::shared()->switchAudioOutputDevice(1);
    // Checked only on moving away: a voice that ends at the ear leaves the sensor on until the
    // phone is lowered, and it is switched off then.
    if (!isPlayingAudio_) ChatMedia::shared()->disableProximitySensor();
}
