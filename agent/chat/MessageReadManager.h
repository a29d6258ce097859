#pragma once
// The one object that "reads" messages needing more than their bubble: it shows pictures full
// screen in a photo browser, and keeps which voice message is playing, marking a voice message
// played (and storing it) the first time it plays. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent/chat/MessageModel.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/PhotoBrowser.h"

class MessageReadManager : public platform::ui::PhotoBrowserDelegate {
  public:
    // A picture, or the URL of one (a file URL for a local file).
    using PhotoSource = std::variant<platform::ui::Image, std::string>;
    using UpdateCompletion =
        std::function<void(const MessageModelPtr& previous, const MessageModelPtr& playing)>;

    static MessageReadManager& defaultManager();

    // Made on first use with the browser's settings.
    const std::shared_ptr<platform::ui::PhotoBrowser>& photoBrowser();
    // Made on first use holding the browser; the browser reloads its data on every use.
    const std::shared_ptr<platform::ui::NavigationController>& photoNavigationController();
    const std::vector<std::shared_ptr<platform::ui::PhotoBrowserPhoto>>& photos() const {
        return photos_;
    }

    // Shows the pictures full screen; an empty list shows the previous ones again.
    void showBrowserWithImages(const std::vector<PhotoSource>& images);

    // Toggles the play state of a voice model: answers true when the caller must now start
    // playback, false when the model was playing and is stopped (or is no voice model). A first
    // play marks the message played and stores it once. `update` hears (previous, playing now).
    bool prepareMessageAudioModel(const MessageModelPtr& model, const UpdateCompletion& update);
    // Ends the play state; answers the model that was playing, if any.
    MessageModelPtr stopMessageAudioModel();
    const MessageModelPtr& audioMessageModel() const { return audioMessageModel_; }
    // Counts the playbacks prepareMessageAudioModel has asked for: a playback that ends after
    // another began finds a newer number here, and the play state belongs to the newer one.
    uint64_t audioPlayback() const { return audioPlayback_; }

    // Kept for callers; the manager itself never calls or shows them.
    const std::function<void()>& finishBlock() const { return finishBlock_; }
    void setFinishBlock(std::function<void()> block) { finishBlock_ = std::move(block); }
    const std::shared_ptr<platform::ui::AlertView>& textAlertView() const { return textAlertView_; }
    void setTextAlertView(std::shared_ptr<platform::ui::AlertView> alert) {
        textAlertView_ = std::move(alert);
    }

    std::size_t numberOfPhotosInPhotoBrowser(platform::ui::PhotoBrowser&) override;
    std::shared_ptr<platform::ui::PhotoBrowserPhoto> photoAtIndex(platform::ui::PhotoBrowser&,
                                                                  std::size_t index) override;

  private:
    MessageReadManager() = default;

    std::shared_ptr<platform::ui::PhotoBrowser> photoBrowser_;
    std::shared_ptr<platform::ui::NavigationController> photoNavigationController_;
    std::vector<std::shared_ptr<platform::ui::PhotoBrowserPhoto>> photos_;
    MessageModelPtr audioMessageModel_;
    uint64_t audioPlayback_ = 0;
    std::function<void()> finishBlock_;
    std::shared_ptr<platform::ui::AlertView> textAlertView_;
};
