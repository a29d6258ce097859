/*
 * Supplies the numeric codes and Chinese texts for recording and playback failures, and joins one
 * of each into a TLError. There are more texts than codes, so a code does not identify a text: the
 * caller picks both.
 */
#pragma once
// The device layer's errors: the code and its Chinese text, as the chat screen shows them.
#include <cstdint>

#include "im/core/TLError.h"

namespace TLMediaErrors {

inline constexpr int kNoPathCode = 1012;
inline constexpr const char* kNoRecordPath = "录音的准备工作失败，没有存放路径";
inline constexpr const char* kNoPlayPath = "播放的准备工作失败，没有路径";
inline constexpr const char* kNoFile = "文件不存在";
inline constexpr int kBusyCode = 1015;
inline constexpr const char* kRecording = "正在录音";
inline constexpr const char* kConversionFailed = "文件格式转换失败";
inline constexpr int kStopInProgressCode = 1028;
inline constexpr const char* kStopInProgress = "上一个录音文件正在做最后调整，请稍后操作";
inline constexpr int kTooShortCode = 1029;
inline constexpr const char* kTooShort = "录音时间过短，没办法记录";
inline constexpr int kNotStartedCode = 1030;
inline constexpr const char* kNotStarted = "录音没有开始";
inline constexpr int kTooSoonCode = 1036;
inline constexpr const char* kTooSoon = "间隔过短，让人家歇会";
inline constexpr int kInitFailedCode = 1038;
inline constexpr const char* kRecorderInitFailed = "初始化AVAudioRecorder失败了";
inline constexpr const char* kPlayerInitFailed = "初始化AVAudioPlayer失败了";
inline constexpr int kFailedCode = 1039;
inline constexpr const char* kRecordFailed = "录音失败了";
inline constexpr const char* kPlayFailed = "播放失败";

// Code and text are taken as given, with no check that they belong together. For a recording that
// is too short, make(kTooShortCode, kTooShort) yields code 1029 with its matching text.
inline TLErrorPtr make(int code, const char* text) {
    return TLError::errorWithCode(code, text);
}

}  // namespace TLMediaErrors
