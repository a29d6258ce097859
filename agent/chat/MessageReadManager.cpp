/*
 * Shows pictures in a full-screen browser and tracks which voice message is playing. For pictures,
 * the list is stored in `photos_` first, then the navigation controller is fetched, which makes
 * the browser reload by asking this object for count and photos, and last it is presented over the
 * root screen. For voice, one model at most is current, and a tap starts it, stops it or switches
 * to another. The manager never starts sound itself: the caller does so when told to.
 */
#include "agent/chat/MessageReadManager.h"

#include "agent/chat/ChatSendHelper.h"
#include "agent/chat/ChatServices.h"
#include "platform/ui/Window.h"

namespace ui = platform::ui;

MessageReadManager& MessageReadManager::defaultManager() {
    // Allocated once and never deleted, so no destructor runs at exit and the browser's pointer to
    // this delegate stays valid.
    static MessageReadManager* manager = new MessageReadManager();
    return *manager;
}

const std::shared_ptr<ui::PhotoBrowser>& MessageReadManager::photoBrowser() {
    if (!photoBrowser_) {
        photoBrowser_ = std::make_shared<ui::PhotoBrowser>(this);
        photoBrowser_->displayActionButton = true;
        photoBrowser_->displayNavArrows = true;
        photoBrowser_->displaySelectionButtons = false;
        photoBrowser_->alwaysShowControls = false;
        photoBrowser_->zoomPhotosToFill = true;
        photoBrowser_->enableGrid = false;
        photoBrowser_->startOnGrid = false;
        photoBrowser_->setCurrentPhotoIndex(0);
    }
    return photoBrowser_;
}

const std::shared_ptr<ui::NavigationController>& MessageReadManager::photoNavigationController() {
    if (!photoNavigationController_) {
        photoNavigationController_ = std::make_shared<ui::NavigationController>(photoBrowser());
        photoNavigationController_->setNavigationBarHidden(true, false);
        photoNavigationController_->setModalTransitionStyle(
            ui::ViewController::ModalTransitionStyle::CrossDissolve);
    }
    // The browser is kept between uses, so without this reload it would go on showing the list
    // from the last time. `photos_` therefore has to be up to date before this is called.
    photoBrowser()->reloadData();
    return photoNavigationController_;
}

void MessageReadManager::showBrowserWithImages(const std::vector<PhotoSource>& images) {
    if (!images.empty()) {
        std::vector<std::shared_ptr<ui::PhotoBrowserPhoto>> photos;
        for (const auto& source : images) {
            if (const auto* image = std::get_if<ui::Image>(&source))
                photos.push_back(ui::PhotoBrowserPhoto::photoWithImage(*image));
            else
                photos.push_back(ui::PhotoBrowserPhoto::photoWithURL(std::get<std::string>(source)));
        }
        photos_ = std::move(photos);
    }
    auto nav = photoNavigationController();
    auto root = ui::Window::keyWindow().rootViewController();
    // Without a root screen nothing is shown, but the new list has already replaced the old one
    // and appears the next time.
    if (!root) return;
    // The browser may still be shown from an earlier call.
    if (nav->presentingViewController() != nullptr) nav->dismissViewController(false);
    root->presentViewController(nav, true);
}

bool MessageReadManager::prepareMessageAudioModel(const MessageModelPtr& model,
                                                  const UpdateCompletion& update) {
    // A refused model leaves the current one playing, and `update` is not called.
    if (!model || model->type != TLMessageBodyTypeVoice) return false;
    MessageModelPtr previous = audioMessageModel_;
    audioMessageModel_ = model;
    bool start;
    MessageModelPtr playing;
    if (model->isPlaying) {
        model->isPlaying = false;
        audioMessageModel_.reset();
        ChatMedia::shared()->stopPlayingAudio();
        start = false;
    } else {
        model->isPlaying = true;
        // Switching clears the old model's flag only; the audio is stopped just in the branch
        // above.
        if (previous) previous->isPlaying = false;
        if (!model->isPlayed) {
            model->isPlayed = true;
            auto message = model->message;
            // The message is checked as well as the model, since another model of the same message
            // may have marked it already. With a null extension only the model is marked and
            // nothing is saved.
            if (message && message->ext().is_object() &&
                !chatext::boolean(message->ext(), chatext::kIsPlayed)) {
                // Changing a copy of the extension keeps its other keys, such as agentInfo.
                auto ext = message->ext();
                ext[chatext::kIsPlayed] = true;
                message->setExt(ext);
                ChatServices::chatManager()->saveMessageLater(message);
            }
        }
        start = true;
        ++audioPlayback_;
        playing = model;
    }
    // Called last, so the callback sees the final flags. Tapping A, then B, then B again gives
    // (none, A), (A, B), (B, none).
    if (update) update(previous, playing);
    return start;
}

MessageModelPtr MessageReadManager::stopMessageAudioModel() {
    if (!audioMessageModel_ || audioMessageModel_->type != TLMessageBodyTypeVoice) return nullptr;
    MessageModelPtr model = audioMessageModel_;
    // Read before the flag is cleared, or the answer would always be null. This ends the play
    // state only; the audio is not stopped here.
    MessageModelPtr out = model->isPlaying ? model : nullptr;
    model->isPlaying = false;
    audioMessageModel_.reset();
    return out;
}

std::size_t MessageReadManager::numberOfPhotosInPhotoBrowser(ui::PhotoBrowser&) {
    return photos_.size();
}

std::shared_ptr<ui::PhotoBrowserPhoto> MessageReadManager::photoAtIndex(ui::PhotoBrowser&,
                                                                        std::size_t index) {
    return index < photos_.size() ? photos_[index] : nullptr;
}
