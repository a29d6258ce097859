// The chat screen's video sending: the MPEG-4 conversion and the send.
#include <filesystem>
#include <spdlog/spdlog.h>

#include "agent/chat/ChatSendHelper.h"
#include "agent/chat/ChatViewController.h"
#include "agent/shell/ViewControllerHUD.h"
#include "im/store/TLChatVideo.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Uuid.h"
#include "platform/media/FFmpegModule.h"

namespace fs = std::filesystem;

std::optional<std::string> ChatViewController::convert2Mp4(
    const std::string& path, const std::function<void(double)>& progress, std::string* why) {
    // A folder of the conversion's own in the application's temporary folder: nothing beside the
    // chosen file (the user's own files there) is written or removed, and the copy keeps the
    // file's name for the message.
    const fs::path folder =
        platform::foundation::temporaryDir() / ("video-" + platform::foundation::makeUuid());
    const fs::path out = folder / fs::path(path).filename().replace_extension("mp4");
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::string reason;
    if (!ec && platform::media::ffmpeg::toMp4(path, out, progress, &reason)) {
        spdlog::info("video exported to {}", out.string());
        return out.string();
    }
    if (ec) reason = ec.message();
    spdlog::warn("video export of {} failed: {}", path, reason);
    fs::remove_all(folder, ec);  // nothing half-written stays behind
    if (why) *why = reason;
    return std::nullopt;
}

void ChatViewController::sendVideoMessage(const std::string& path) {
    ViewControllerHUD::showHudInView(*this, *view(), kConvertingVideo);
    auto weak = weakSelf();
    auto onMain = [weak](auto work) {
        platform::dispatch::Queue::main().async([weak, work = std::move(work)] {
            if (auto s = weak.lock()) work(*s);
        });
    };
    platform::dispatch::Queue::global().async([onMain, path] {
        auto mp4 = convert2Mp4(path, [onMain](double fraction) {
            onMain([fraction](ChatViewController& s) {
                if (auto hud = ViewControllerHUD::HUD(s))
                    hud->setLabelText(std::string(kConvertingVideo) + " " +
                                      std::to_string(int(fraction * 100)) + "%");
            });
        });
        onMain([mp4](ChatViewController& s) {
            ViewControllerHUD::hideHud(s);
            if (!mp4) {
                ViewControllerHUD::showHint(s, kNotAVideo);
                return;
            }
            s.requestFirstResponse();
            auto video = TLChatVideo::initWithFile(*mp4, fs::path(*mp4).filename().string());
            s.afterSend(ChatSendHelper::sendVideo(video, s.chatter_, s.isChatGroup_, false, false));
        });
    });
}
