#pragma once
// The codes and texts that the session, transport and chat-manager layers raise. Every caller
// makes its error through these so that each text lives in one place.
//
// Besides these, errors carry an HTTP status of the REST service (0: no response, -1: address
// refused before sending) or a code taken over from an XMPP error stanza or a platform error;
// those are made with TLError::errorWithCode directly.
#include <cstdint>
#include <string>

#include "im/core/TLError.h"

namespace TLErrorCode {
inline constexpr uint64_t kInvalidAppKey = 1000;
inline constexpr uint64_t kServerNotReachable = 1003;
inline constexpr uint64_t kTimeout = 1004;
inline constexpr uint64_t kAuthenticationFailed = 1005;
inline constexpr uint64_t kPushBindingFailed = 1006;
inline constexpr uint64_t kUserAlreadyExists = 1007;
inline constexpr uint64_t kMaxRetryExceeded = 1011;
inline constexpr uint64_t kFileNotFound = 1012;
inline constexpr uint64_t kUploadFailed = 1014;
inline constexpr uint64_t kInvalidParameter = 1017;
inline constexpr uint64_t kLoginInProgress = 1018;
inline constexpr uint64_t kLogoffInProgress = 1019;
inline constexpr uint64_t kEmptyUserName = 1026;
inline constexpr uint64_t kChineseUserName = 1027;
inline constexpr uint64_t kNoPushOptions = 1031;
// -1 as stored: the all-ones 64-bit value.
inline constexpr uint64_t kGeneralFailure = static_cast<uint64_t>(int64_t{-1});
}  // namespace TLErrorCode

namespace TLErrors {
// Replaces the first "%@" of `format` with `value`.
std::string fill(const std::string& format, const std::string& value);

// 1000
TLErrorPtr invalidAppKey();
// 1003
TLErrorPtr connectServerFailed();  // token request got no response or was refused
TLErrorPtr serverNotReachable();   // the XMPP connection did not start
TLErrorPtr sendNetworkFailure();   // the stream is not connected when a message is to go out
TLErrorPtr attachmentDownloadFailed(const std::string& remoteUrl);
// 1004
TLErrorPtr serverTimeout();  // a synchronous wait ran out of time
TLErrorPtr sendTimeout();
// 1005
TLErrorPtr loginInfoIncomplete();
TLErrorPtr wrongUserNameOrPassword();
// 1006
TLErrorPtr noApnsCertificateName();
TLErrorPtr noDeviceToken();
// 1007 and -1
TLErrorPtr registerConflict();
TLErrorPtr registerFailed();
// 1011
TLErrorPtr maxRetryExceeded();
// 1012
TLErrorPtr fileDoesNotExist(const std::string& localPath);
TLErrorPtr emptyFilePath();
TLErrorPtr logFileNotFound();
// 1014
TLErrorPtr logUploadFailed();
// 1017
TLErrorPtr unknownCategory();
TLErrorPtr invalidUrl(const std::string& address);
TLErrorPtr parameterCountMismatch();
TLErrorPtr lackOfParameters();
TLErrorPtr emptyLogApi();
// 1018, 1019
TLErrorPtr loginInProgress();
TLErrorPtr logoffInProgress();
// 1026, 1027
TLErrorPtr emptyIMUserName();
TLErrorPtr chineseUserNameAtLogin();
TLErrorPtr chineseUserNameAtRegistration();
// 1031
TLErrorPtr noPushOptions();
// -1: an operation on the account's stored messages while nobody is logged in
TLErrorPtr notLoggedIn();
// -1: a message could not be written to the store (a full disk, a read-only file)
TLErrorPtr storeWriteFailed();
// -1: a login ended before its outcome (a log-off, the application's end, a later login)
TLErrorPtr loginEnded();
// Status-coded errors of the REST paths.
TLErrorPtr unableToRegisterDevice(int64_t status);
TLErrorPtr pushSwitchFailed(int64_t status);
TLErrorPtr unableToUploadFile(int64_t status, const std::string& localPath);
TLErrorPtr downloadFailed(int64_t status);
}  // namespace TLErrors
