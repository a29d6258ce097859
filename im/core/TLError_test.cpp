/*
 * Checks the error factories and the error value itself: code and text pairs, signed and unsigned
 * codes, text ownership and the optional out-argument. The table test compares by the signed
 * reading of a code, which lets -1 and HTTP statuses stand in one column. When a factory listed
 * there changes its code or text, its row has to change too.
 */
#include "im/core/TLError.h"

#include <gtest/gtest.h>

#include <sstream>

#include "im/core/TLErrorCodes.h"

namespace {

// The code is signed so that the general failure can be written as -1, although the error stores
// it as the all-ones value.
struct Row {
    TLErrorPtr error;
    int64_t code;
    const char* text;
};

TEST(TLErrorTest, EveryCodeAndTextOfTheTable) {
    // The expected texts show the placeholder filled in: the colon of the format followed by ::bad
    // gives three colons in a row.
    const Row rows[] = {
        {TLErrors::invalidAppKey(), 1000, "无效的APPKEY"},
        {TLErrors::connectServerFailed(), 1003, "连接服务器失败"},
        {TLErrors::serverNotReachable(), 1003, "server not reachable."},
        {TLErrors::sendNetworkFailure(), 1003, "由于网络原因, 消息发送失败"},
        {TLErrors::attachmentDownloadFailed("http://h/f.jpg"), 1003,
         "附件下载失败, 附件URL:http://h/f.jpg"},
        {TLErrors::serverTimeout(), 1004, "服务器连接超时"},
        {TLErrors::sendTimeout(), 1004, "发送消息超时"},
        {TLErrors::loginInfoIncomplete(), 1005, "登陆信息不全"},
        {TLErrors::wrongUserNameOrPassword(), 1005, "用户名或密码错误"},
        {TLErrors::noApnsCertificateName(), 1006, "APNS证书名字为空"},
        {TLErrors::noDeviceToken(), 1006, "can't get device token."},
        {TLErrors::registerConflict(), 1007, "注册失败"},
        {TLErrors::maxRetryExceeded(), 1011, "max retry count exceeded."},
        {TLErrors::fileDoesNotExist("/a/b.txt"), 1012, "file doesn't exist:/a/b.txt."},
        {TLErrors::emptyFilePath(), 1012, "The file path is empty."},
        {TLErrors::logFileNotFound(), 1012, "未找到log日志"},
        {TLErrors::logUploadFailed(), 1014, "上传失败"},
        {TLErrors::unknownCategory(), 1017, "unknown category."},
        {TLErrors::invalidUrl("::bad"), 1017, "invalid url:::bad."},
        {TLErrors::parameterCountMismatch(), 1017, "parameters count don't match."},
        {TLErrors::lackOfParameters(), 1017, "lack of parameters info."},
        {TLErrors::emptyLogApi(), 1017, "The upload log api is empty."},
        {TLErrors::loginInProgress(), 1018, "正在登陆中"},
        {TLErrors::logoffInProgress(), 1019, "正在注销中"},
        {TLErrors::emptyIMUserName(), 1026, "IM用户名不能为空"},
        {TLErrors::chineseUserNameAtLogin(), 1027, "IM用户名不能是中文"},
        {TLErrors::chineseUserNameAtRegistration(), 1027, "IM用户名不能为中文"},
        {TLErrors::noPushOptions(), 1031, "没有配置属性"},
        {TLErrors::registerFailed(), -1, "注册失败"},
        {TLErrors::unableToRegisterDevice(500), 500, "unable to register device"},
        {TLErrors::pushSwitchFailed(403), 403, "can't disable/enable push notification."},
        {TLErrors::unableToUploadFile(413, "/tmp/x.log"), 413, "unable to upload file:/tmp/x.log."},
        {TLErrors::downloadFailed(404), 404, "failed to download attachments."},
    };
    for (const auto& row : rows) {
        // Stops the test on a null error, since the next checks dereference it.
        ASSERT_TRUE(row.error);
        EXPECT_EQ(row.error->signedErrorCode(), row.code) << row.text;
        EXPECT_EQ(row.error->description(), row.text);
    }
}

TEST(TLErrorTest, NegativeCodesAreKeptAsTwosComplement) {
    // A plain -1 is an int and takes the int overload, which widens it with its sign before the
    // unsigned cast.
    auto e = TLError::errorWithCode(-1, "x");
    EXPECT_EQ(e->errorCode(), UINT64_MAX);
    EXPECT_EQ(static_cast<int64_t>(e->errorCode()), -1);
    EXPECT_EQ(TLErrorCode::kGeneralFailure, e->errorCode());
    // A status of 0 (no response) stays 0.
    EXPECT_EQ(TLError::errorWithCode(0, "")->errorCode(), 0u);

    // The text is built as category, colon, value, space and message, so it holds both generic and
    // -32. The message part varies by platform and is not compared.
    auto platform = TLError::errorWithNSError(std::error_code(-32, std::generic_category()));
    EXPECT_EQ(platform->signedErrorCode(), -32);
    EXPECT_NE(platform->description().find("-32"), std::string::npos);
    EXPECT_NE(platform->description().find("generic"), std::string::npos);
}

TEST(TLErrorTest, TextIsCopiedAndPrinted) {
    std::string text = "原来";
    auto e = TLError::errorWithCode(uint64_t{1003}, text);
    // The error owns its text, so appending to the caller's string afterwards must not show in it.
    text += "改";
    EXPECT_EQ(e->description(), "原来");
    e->setErrorCode(1007);
    EXPECT_EQ(e->errorCode(), 1007u);
    std::ostringstream os;
    // The output holds the text alone, without the code 1007 set above.
    os << *e;
    EXPECT_EQ(os.str(), "原来");
}

TEST(TLErrorTest, OutArgumentIsOptional) {
    TLSetError(nullptr, TLErrors::sendTimeout());  // no caller slot: nothing happens
    TLErrorPtr slot;
    TLSetError(&slot, TLErrors::sendTimeout());
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->errorCode(), 1004u);
}

}  // namespace
