// The log upload: the newest log file, zipped, goes to the log collector and is registered there
// as a device log.
#include <sys/utsname.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "im/Utility/network/HttpUtils/HttpUtils.h"
#include "im/core/TLErrorCodes.h"
#include "im/core/TLLogServer.h"
#include "im/core/TLSDKInfoCenter.h"
#include "platform/dispatch/Queue.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kLogExtension = ".log";
constexpr const char* kLogFilesPath = "talvane/logger/chatfiles";
constexpr const char* kDeviceLogsPath = "talvane/logger/devicelogs";
constexpr const char* kDeviceModel = "ios";

void put16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

std::optional<std::string> rawDeflate(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return std::nullopt;
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// "yyyy-MM-dd HH:mm:ss +0000" in UTC.
std::string uploadDate() {
    std::time_t t = std::chrono::system_clock::to_time_t(platform::dispatch::clock().wallNow());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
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
    std::ifstream in(file, std::ios::binary);
    if (!in || entryName.empty() || entryName.size() > 0xffff) return false;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Single-entry archives without the 64-bit extension.
    if (data.size() >= 0xffffffffu) return false;
    auto packed = rawDeflate(data);
    if (!packed) return false;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const uint32_t dosTime = 0, dosDate = (1 << 5) | 1;  // 1980-01-01

    std::string local;
    put32(local, 0x04034b50);
    put16(local, 20);  // version needed
    put16(local, 0);   // flags
    put16(local, 8);   // deflate
    put16(local, dosTime);
    put16(local, dosDate);
    put32(local, crc);
    put32(local, static_cast<uint32_t>(packed->size()));
    put32(local, static_cast<uint32_t>(data.size()));
    put16(local, static_cast<uint32_t>(entryName.size()));
    put16(local, 0);
    local += entryName;

    std::string central;
    put32(central, 0x02014b50);
    put16(central, 20);  // made by
    put16(central, 20);  // needed
    put16(central, 0);
    put16(central, 8);
    put16(central, dosTime);
    put16(central, dosDate);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(packed->size()));
    put32(central, static_cast<uint32_t>(data.size()));
    put16(central, static_cast<uint32_t>(entryName.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, 0);  // offset of the local header
    central += entryName;

    const uint64_t centralOffset = local.size() + packed->size();
    if (centralOffset >= 0xffffffffu) return false;
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, 1);
    put16(end, 1);
    put32(end, static_cast<uint32_t>(central.size()));
    put32(end, static_cast<uint32_t>(centralOffset));
    put16(end, 0);

    std::ofstream out(zipPath, std::ios::binary | std::ios::trunc);
    out << local << *packed << central << end;
    out.close();
    return static_cast<bool>(out);
}

void TLLogServer::setLogFileUploader(LogFileUploader uploader) {
    std::lock_guard lock(mutex_);
    uploader_ = std::move(uploader);
}

TLErrorPtr TLLogServer::uploadLogToServer() {
    std::shared_ptr<platform::foundation::RollingFileSink> files;
    LogFileUploader uploader;
    {
        std::lock_guard lock(mutex_);
        files = fileLogger_;
        uploader = uploader_;
    }
    fs::path logFile;
    if (files) {
        for (const auto& path : files->logFiles()) {
            if (path.extension() == kLogExtension) {
                logFile = path;
                break;
            }
        }
    }
    if (logFile.empty()) return TLErrors::logFileNotFound();

    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              platform::dispatch::clock().wallNow().time_since_epoch())
                              .count();
    const fs::path zip = logFile.parent_path() / (std::to_string(nowMs) + ".zip");
    const fs::path toSend = zipFile(logFile, logFile.filename().string(), zip) ? zip : logFile;

    TLErrorPtr error;
    std::optional<Json> reply;
    if (uploader) {
        reply = uploader(toSend.string(), kLogFilesPath, &error);
    } else {
        error = TLErrors::logUploadFailed();
    }
    std::error_code ec;
    fs::remove(zip, ec);
    if (error) return error;

    std::string uuid;
    if (reply && reply->is_object()) {
        auto entities = reply->find("entities");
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
    platform::dispatch::Queue::global().async([this, completion] {
        TLErrorPtr error = uploadLogToServer();
        if (completion)
            platform::dispatch::Queue::main().async([completion, error] { completion(error); });
    });
}
