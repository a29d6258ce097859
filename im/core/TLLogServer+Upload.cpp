// The log upload: the newest log file, zipped, goes to the log collector and is registered there
// as a device log.
#include <sys/utsname.h>
#include <zip.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <vector>

#include "im/Utility/network/HttpUtils/HttpUtils.h"
#include "platform/dispatch/Clock.h"
#include "im/core/TLErrorCodes.h"
#include "im/core/TLLogServer.h"
#include "im/core/TLSDKInfoCenter.h"
#include "platform/dispatch/Queue.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The dot belongs here because path::extension() returns it too.
constexpr const char* kLogExtension = ".log";
constexpr const char* kLogFilesPath = "talvane/logger/chatfiles";
constexpr const char* kDeviceLogsPath = "talvane/logger/devicelogs";
constexpr const char* kDeviceModel = "ios";

// "yyyy-MM-dd HH:mm:ss +0000" in UTC.
std::string uploadDate() {
    std::time_t t = std::chrono::system_clock::to_time_t(platform::dispatch::clock().wallNow());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    // The +0000 is literal text and holds only because gmtime_r filled tm in UTC.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

std::string systemVersion() {
    utsname u{};
    return uname(&u) == 0 ? std::string(u.release) : std::string();
}

}  // namespace

bool TLLogServer::zipFile(const fs::path& file, const std::string& entryName,
                          const fs::path& zipPath) {
    // The source is opened before the archive, so a missing file leaves no empty zip behind.
    std::ifstream in(file, std::ios::binary);
    if (!in || entryName.empty()) return false;
    ::zipFile archive = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
    if (archive == nullptr) return false;
    zip_fileinfo info{};
    const auto wall = std::chrono::system_clock::to_time_t(platform::dispatch::clock().wallNow());
    std::tm local{};
    localtime_r(&wall, &local);
    // minizip counts months from 0 as struct tm does, but takes the full year, hence the 1900.
    info.tmz_date = {static_cast<uInt>(local.tm_sec),  static_cast<uInt>(local.tm_min),
                     static_cast<uInt>(local.tm_hour), static_cast<uInt>(local.tm_mday),
                     static_cast<uInt>(local.tm_mon),  static_cast<uInt>(local.tm_year + 1900)};
    // Large log files get the 64-bit extension.
    bool ok = zipOpenNewFileInZip64(archive, entryName.c_str(), &info, nullptr, 0, nullptr, 0,
                                    nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1) == ZIP_OK;
    std::vector<char> buffer(64 * 1024);
    // The last read is usually short and ends the stream, so gcount() decides how much to write:
    // 100 KiB goes out as 65536 and then 36864 bytes.
    while (ok && in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = static_cast<unsigned>(in.gcount());
        if (n > 0) ok = zipWriteInFileInZip(archive, buffer.data(), n) == ZIP_OK;
    }
    // The loop ends at the end of the file and also on a read error; bad() tells the second apart.
    ok = ok && !in.bad();
    // The close call stands to the left of the ok test so that it runs even after a failure;
    // swapped, a failed write would leave the archive open.
    ok = zipCloseFileInZip(archive) == ZIP_OK && ok;
    ok = zipClose(archive, nullptr) == ZIP_OK && ok;
    if (!ok) {
        std::error_code ec;
        fs::remove(zipPath, ec);
    }
    return ok;
}

void TLLogServer::setLogFileUploader(LogFileUploader uploader) {
    std::lock_guard lock(mutex_);
    uploader_ = std::move(uploader);
}

// Blocks the caller through upload and registration. A null result means both went through;
// callers must test the pointer, since a failure can carry code 0.
TLErrorPtr TLLogServer::uploadLogToServer() {
    std::shared_ptr<platform::foundation::RollingFileSink> files;
    LogFileUploader uploader;
    {
        // Copies under the lock and releases it before the slow work; the shared pointer keeps the
        // sink alive meanwhile.
        std::lock_guard lock(mutex_);
        files = fileLogger_;
        uploader = uploader_;
    }
    fs::path logFile;
    if (files) {
        // The first .log wins, so picking the newest rests on the order in which logFiles() lists
        // them.
        for (const auto& path : files->logFiles()) {
            if (path.extension() == kLogExtension) {
                logFile = path;
                break;
            }
        }
    }
    if (logFile.empty()) return TLErrors::logFileNotFound();

    const int64_t nowMs = platform::dispatch::wallNowMilliseconds();
    const fs::path zip = logFile.parent_path() / (std::to_string(nowMs) + ".zip");
    // If zipping fails, the plain log is sent instead.
    const fs::path toSend = zipFile(logFile, logFile.filename().string(), zip) ? zip : logFile;

    TLErrorPtr error;
    std::optional<Json> reply;
    if (uploader) {
        reply = uploader(toSend.string(), kLogFilesPath, &error);
    } else {
        error = TLErrors::logUploadFailed();
    }
    std::error_code ec;
    // Runs before the error return so that the archive is removed on both paths; the error_code
    // form does not throw if there is none.
    fs::remove(zip, ec);
    if (error) return error;

    std::string uuid;
    if (reply && reply->is_object()) {
        auto entities = reply->find("entities");
        // The last entity supplies the uuid. Emptiness is tested first because back() on an empty
        // array is undefined.
        if (entities != reply->end() && entities->is_array() && !entities->empty() &&
            entities->back().is_object()) {
            auto id = entities->back().find("uuid");
            if (id != entities->back().end() && id->is_string()) uuid = id->get<std::string>();
        }
    }
    if (uuid.empty()) return TLErrors::logUploadFailed();

    auto& center = TLSDKInfoCenter::sharedInstance();
    auto config = center.configInfo();
    // Entries that are not known yet (before any login) are left out.
    Json record = Json::object();
    if (auto v = config->sdkVersion()) record["sdk_version"] = *v;
    record["os_version"] = systemVersion();
    record["model"] = kDeviceModel;
    if (auto v = center.loginInfo().string(kTLLoginInfoUsername)) record["login_username"] = *v;
    if (auto v = config->appkey()) record["appkey"] = *v;
    record["uploadDate"] = uploadDate();
    record["logfile_uuid"] = uuid;

    const std::string url = std::string(config->usingHttps() ? "https://" : "http://") +
                            config->api().value_or("(null)") + "/" + kDeviceLogsPath;
    // Starts at 0, outside 200 to 299, so a call that leaves it unset counts as a failure.
    int32_t status = 0;
    auto registered = HttpUtils::httpPost(url, {}, record, std::string(), &status, -1, true);
    if (status >= 200 && status <= 299) return nullptr;
    std::string text;
    if (registered && registered->contains("error") && registered->at("error").is_string())
        text = registered->at("error").get<std::string>();
    return TLError::errorWithCode(status, text);
}

void TLLogServer::asyncUploadLogToServerWithCompletion(
    std::function<void(const TLErrorPtr&)> completion) {
    // Only the raw this pointer is captured, so the log server must live until the queued upload
    // ends. The completion then runs on the main queue.
    platform::dispatch::Queue::global().async([this, completion] {
        TLErrorPtr error = uploadLogToServer();
        if (completion)
            platform::dispatch::Queue::main().async([completion, error] { completion(error); });
    });
}
