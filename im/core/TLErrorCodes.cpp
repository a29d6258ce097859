/*
 * Pairs fixed codes with fixed texts and builds a new error object on each call, so a caller that
 * changes the code or text of one error leaves the others alone. Factories with a fixed code go
 * through make() with a constant; the REST ones go through status() and take the code from their
 * caller. Where a text needs a path or URL, fill() puts it in first. Several factories share a
 * code, and there the text tells the causes apart.
 */
#include "im/core/TLErrorCodes.h"

namespace TLErrors {
namespace {
// The unsigned parameter selects the unsigned errorWithCode overload, so kGeneralFailure passes
// through as all ones and reads back as -1.
TLErrorPtr make(uint64_t code, std::string text) {
    return TLError::errorWithCode(code, std::move(text));
}
// Takes the signed overload: 404 stays 404 and -1 is kept as its two's complement. A status of 0
// still yields a non-null error.
TLErrorPtr status(int64_t status, std::string text) {
    return TLError::errorWithCode(status, std::move(text));
}
}  // namespace

std::string fill(const std::string& format, const std::string& value) {
    std::string out = format;
    // Only the first placeholder is replaced and the inserted value is not scanned again, so a %@
    // inside a URL stays as it is. A format without one comes back unchanged.
    if (auto at = out.find("%@"); at != std::string::npos) out.replace(at, 2, value);
    return out;
}

using namespace TLErrorCode;

TLErrorPtr invalidAppKey() {
    return make(kInvalidAppKey, "无效的APPKEY");
}
TLErrorPtr connectServerFailed() {
    return make(kServerNotReachable, "连接服务器失败");
}
TLErrorPtr serverNotReachable() {
    return make(kServerNotReachable, "server not reachable.");
}
TLErrorPtr sendNetworkFailure() {
    return make(kServerNotReachable, "由于网络原因, 消息发送失败");
}
TLErrorPtr attachmentDownloadFailed(const std::string& remoteUrl) {
    return make(kServerNotReachable, fill("附件下载失败, 附件URL:%@", remoteUrl));
}
TLErrorPtr serverTimeout() {
    return make(kTimeout, "服务器连接超时");
}
TLErrorPtr sendTimeout() {
    return make(kTimeout, "发送消息超时");
}
TLErrorPtr loginInfoIncomplete() {
    return make(kAuthenticationFailed, "登陆信息不全");
}
TLErrorPtr wrongUserNameOrPassword() {
    return make(kAuthenticationFailed, "用户名或密码错误");
}
TLErrorPtr noApnsCertificateName() {
    return make(kPushBindingFailed, "APNS证书名字为空");
}
TLErrorPtr noDeviceToken() {
    return make(kPushBindingFailed, "can't get device token.");
}

namespace {
// One text for two codes: a conflict gives 1007, a general failure -1, so only the code separates
// them.
constexpr const char* kRegisterFailedText = "注册失败";
}
TLErrorPtr registerConflict() {
    return make(kUserAlreadyExists, kRegisterFailedText);
}
TLErrorPtr registerFailed() {
    return make(kGeneralFailure, kRegisterFailedText);
}
TLErrorPtr maxRetryExceeded() {
    return make(kMaxRetryExceeded, "max retry count exceeded.");
}
TLErrorPtr fileDoesNotExist(const std::string& localPath) {
    return make(kFileNotFound, fill("file doesn't exist:%@.", localPath));
}
TLErrorPtr emptyFilePath() {
    return make(kFileNotFound, "The file path is empty.");
}
TLErrorPtr logFileNotFound() {
    return make(kFileNotFound, "未找到log日志");
}
TLErrorPtr logUploadFailed() {
    return make(kUploadFailed, "上传失败");
}
TLErrorPtr unknownCategory() {
    return make(kInvalidParameter, "unknown category.");
}
TLErrorPtr invalidUrl(const std::string& address) {
    return make(kInvalidParameter, fill("invalid url:%@.", address));
}
TLErrorPtr parameterCountMismatch() {
    return make(kInvalidParameter, "parameters count don't match.");
}
TLErrorPtr lackOfParameters() {
    return make(kInvalidParameter, "lack of parameters info.");
}
TLErrorPtr emptyLogApi() {
    return make(kInvalidParameter, "The upload log api is empty.");
}
TLErrorPtr loginInProgress() {
    return make(kLoginInProgress, "正在登陆中");
}
TLErrorPtr logoffInProgress() {
    return make(kLogoffInProgress, "正在注销中");
}
TLErrorPtr emptyIMUserName() {
    return make(kEmptyUserName, "IM用户名不能为空");
}
// Differs from the registration text by a single character, so the two are not duplicates to
// merge.
TLErrorPtr chineseUserNameAtLogin() {
    return make(kChineseUserName, "IM用户名不能是中文");
}
TLErrorPtr chineseUserNameAtRegistration() {
    return make(kChineseUserName, "IM用户名不能为中文");
}
TLErrorPtr noPushOptions() {
    return make(kNoPushOptions, "没有配置属性");
}
// The group layer's notLoggedIn carries 1002 and another text, so code that tests for one does not
// catch the other.
TLErrorPtr notLoggedIn() {
    return make(kGeneralFailure, "not logged in.");
}
TLErrorPtr storeWriteFailed() {
    return make(kGeneralFailure, "the message store cannot be written.");
}
// A log-in that the agent or the application ended (a log-off, the end, a ticket decided before
// a log-off): no service code names that (the server refused nothing: not 1005; nothing ran out
// of time: not 1004; the server was reachable: not 1003), so the client's general failure, its
// text saying what happened.
TLErrorPtr loginEnded() {
    return make(kGeneralFailure, "the login ended.");
}
TLErrorPtr unableToRegisterDevice(int64_t code) {
    return status(code, "unable to register device");
}
TLErrorPtr pushSwitchFailed(int64_t code) {
    return status(code, "can't disable/enable push notification.");
}
TLErrorPtr unableToUploadFile(int64_t code, const std::string& localPath) {
    return status(code, fill("unable to upload file:%@.", localPath));
}
TLErrorPtr downloadFailed(int64_t code) {
    return status(code, "failed to download attachments.");
}
}  // namespace TLErrors
