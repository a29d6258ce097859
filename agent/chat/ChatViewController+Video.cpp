// The chat screen's video sending: the MPEG-4 conversion and the send.
#include <filesystem>
#include <spdlog/spdlog.h>

#include "agent/chat/ChatSendHelper.h"
#include "agent/chat/ChatViewController.h"
#include "agent/shell/ViewControllerHUD.h"
#include "im/store/TLChatVideo.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/FFmpegModule.h"

namespace fs = std::filesystem;

std::optional<std::string> ChatViewController::convert2Mp4(
    const std::string& path, const std::function<void(double)>& progress, std::string* why) {
    fs::path out = fs::path(path).replace_extension("mp4");
    if (out == fs::path(path)) out = fs::path(path).replace_extension().string() + "-export.mp4";
    std::string reason;
    if (platform::media::ffmpeg::toMp4(path, out, progress, &reason)) {
        spdlog::info("video exported to {}", out.string());
        return out.string();
    }
    spdlog::warn("video export of {} failed: {}", path, reason);
    std::error_code ec;
    fs::remove(out, ec);  // nothing half-written stays behind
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
            s.reportIfLead();
            auto video = TLChatVideo::initWithFile(*mp4, fs::path(*mp4).filename().string());
            s.afterSend(ChatSendHelper::sendVideo(video, s.chatter_, s.isChatGroup_, false, false));
        });
    });
}
