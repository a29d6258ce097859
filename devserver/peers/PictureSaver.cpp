/*
 * Moves pictures and voice messages between the service's REST file store and a local directory.
 * Saving checks that an address belongs to the configured app, gets a token, downloads into
 * numbered files and counts up only when everything worked. Storing uploads a file and returns the
 * path and secret that a picture message needs. Each of these operations logs in for a token of
 * its own. Failures are described through `why`, which must not be null.
 */
#include "devserver/peers/PictureSaver.h"

#include <cctype>
#include <fstream>

#include "im/media/TLVoiceConverter.h"
#include "platform/net/HttpClient.h"

namespace devserver::peers {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChatFilesPath = "chatfiles";

bool isFileId(const std::string& id) {
    if (id.empty()) return false;
    // Only letters, digits, '-' and '_' pass, so an id stays a single path segment without '/',
    // '.' or '?'. The unsigned type matters, as isalnum is undefined for negative values.
    for (unsigned char c : id) {
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

}  // namespace

PictureSaver::PictureSaver(std::string restBase, const std::string& appkey, std::string username,
                           std::string password, fs::path dir)
    : restBase_(std::move(restBase)),
      username_(std::move(username)),
      password_(std::move(password)),
      dir_(std::move(dir)) {
    while (!restBase_.empty() && restBase_.back() == '/') restBase_.pop_back();
    // "acme#shop" gives org_ "acme" and app_ "shop". Keys such as "#shop", "acme#" or "a#b#c", and
    // any with a '/', leave both empty, because the two parts become path segments of the REST
    // addresses.
    const size_t hash = appkey.find('#');
    if (hash != std::string::npos && hash > 0 && hash + 1 < appkey.size() &&
        appkey.find_first_of("/#", hash + 1) == std::string::npos &&
        appkey.find('/') == std::string::npos) {
        org_ = appkey.substr(0, hash);
        app_ = appkey.substr(hash + 1);
    }
}

std::string PictureSaver::chatFileAddress(const std::string& remotePath) const {
    const std::string prefix = restBase_ + "/" + org_ + "/" + app_ + "/" + kChatFilesPath + "/";
    // The path comes from the received message, and the download sends the account's token along,
    // so the whole prefix has to match: base, org, app and "chatfiles". A path that ends right
    // after the prefix has no id and is refused.
    if (!valid() || remotePath.size() <= prefix.size() ||
        remotePath.compare(0, prefix.size(), prefix) != 0)
        return {};
    const std::string id = remotePath.substr(prefix.size());
    return isFileId(id) ? prefix + id : std::string();
}

std::optional<std::string> PictureSaver::fetchToken(std::string* why) const {
    platform::net::HttpRequest req(platform::net::HttpMethod::Post,
                                   restBase_ + "/" + org_ + "/" + app_ + "/token");
    req.setJsonBody({{"grant_type", "password"}, {"username", username_}, {"password", password_}});
    auto res = platform::net::HttpClient::perform(req);
    // With exceptions off, a body that is not JSON gives a discarded value, which is no object and
    // so ends in the error below.
    Json reply = Json::parse(res.body, nullptr, false);
    if (res.status == 200 && reply.is_object() && reply.contains("access_token") &&
        reply["access_token"].is_string())
        return reply["access_token"].get<std::string>();
    *why = "no access token (" + std::to_string(res.status) + ") " + res.error;
    return std::nullopt;
}

bool PictureSaver::download(const std::string& address, const std::string& token,
                            const std::string& secret, bool serverThumbnail, const fs::path& to,
                            std::string* why) const {
    platform::net::HttpRequest req(platform::net::HttpMethod::Get, address);
    req.addHeader("Authorization", "Bearer " + token);
    // An empty secret sends no header. The thumbnail header asks for a scaled picture at the same
    // address.
    if (!secret.empty()) req.addHeader("share-secret", secret);
    if (serverThumbnail) req.addHeader("thumbnail", "true");
    auto res = platform::net::HttpClient::perform(req);
    if (!res.isSuccess()) {
        *why =
            "download of " + address + " failed (" + std::to_string(res.status) + ") " + res.error;
        return false;
    }
    // Written aside first, so a half-written file never carries the final name.
    const fs::path part = fs::path(to).concat(".part");
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(res.body.data(), static_cast<std::streamsize>(res.body.size()));
        // The flush is checked because write may only fill the buffer, and a full disk shows up
        // here. The stream closes with this block, before the rename.
        if (!out.flush()) {
            *why = "cannot write " + part.string();
            return false;
        }
    }
    std::error_code ec;
    // Replaces a file already there under the final name, so a repeated download works.
    fs::rename(part, to, ec);
    if (ec) *why = "cannot write " + to.string() + ": " + ec.message();
    return !ec;
}

std::optional<int64_t> PictureSaver::save(const ReceivedPicture& picture, std::string* why) {
    const std::string address = chatFileAddress(picture.remotePath);
    if (address.empty()) {
        *why = "not a chat file of this app: " + picture.remotePath;
        return std::nullopt;
    }
    // A picture sent in the clear names itself (or nothing) as its thumbnail: the store makes
    // one on request, behind the picture's own secret.
    const bool serverThumbnail =
        picture.thumbnailRemotePath.empty() || picture.thumbnailRemotePath == picture.remotePath;
    // An empty or identical thumbnail path reuses the picture's address; a path of its own must
    // pass the same check as the picture's.
    const std::string thumbnailAddress =
        serverThumbnail ? address : chatFileAddress(picture.thumbnailRemotePath);
    if (thumbnailAddress.empty()) {
        *why = "not a chat file of this app: " + picture.thumbnailRemotePath;
        return std::nullopt;
    }
    auto token = fetchToken(why);
    if (!token) return std::nullopt;
    std::error_code ec;
    // An error here is not reported at once: without the directory, the write in download fails
    // and sets `why`.
    fs::create_directories(dir_, ec);
    // With two pictures saved, the files are picture-3 and thumbnail-3. saved_ moves only after
    // both downloads, so a failed attempt leaves its number to the next one, which overwrites what
    // was left.
    const std::string n = std::to_string(saved_ + 1);
    const fs::path file = dir_ / ("picture-" + n);
    // The thumbnail takes the picture's secret when the store scales it, and its own secret when
    // it is a separate file.
    if (!download(address, *token, picture.secretKey, false, file, why) ||
        !download(thumbnailAddress, *token,
                  serverThumbnail ? picture.secretKey : picture.thumbnailSecretKey, serverThumbnail,
                  dir_ / ("thumbnail-" + n), why))
        return std::nullopt;
    ++saved_;
    // The size of the picture alone, without the thumbnail.
    return static_cast<int64_t>(fs::file_size(file, ec));
}

std::optional<ReceivedPicture> PictureSaver::store(const fs::path& file, std::string* why) const {
    // Checked before the token request, since org_ and app_ are part of every address used below.
    if (!valid()) {
        *why = "no app to store the picture under";
        return std::nullopt;
    }
    auto token = fetchToken(why);
    if (!token) return std::nullopt;
    const std::string base = restBase_ + "/" + org_ + "/" + app_ + "/" + kChatFilesPath;
    platform::net::HttpRequest req(platform::net::HttpMethod::Post, base);
    req.addHeader("Authorization", "Bearer " + *token);
    req.addMultipartFile("file", file, file.filename().string());
    auto res = platform::net::HttpClient::perform(req);
    Json reply = Json::parse(res.body, nullptr, false);
    // The object check comes first because looking up a key in an array throws. On an object, a
    // missing key reads as null, so a reply without "entities" fails the array check without an
    // exception.
    const Json* entity = res.status == 200 && reply.is_object() && reply["entities"].is_array() &&
                                 !reply["entities"].empty() && reply["entities"][0].is_object()
                             ? &reply["entities"][0]
                             : nullptr;
    // The id must pass the same check as in chatFileAddress, so that the path returned here can
    // later be saved again.
    if (!entity || !(*entity)["uuid"].is_string() || !(*entity)["share-secret"].is_string() ||
        !isFileId((*entity)["uuid"].get<std::string>())) {
        *why = "the store did not take the picture (" + std::to_string(res.status) + ") " +
               res.error;
        return std::nullopt;
    }
    // The thumbnail fields stay empty, which save takes as a request for the store's own
    // thumbnail.
    ReceivedPicture stored;
    stored.remotePath = base + "/" + (*entity)["uuid"].get<std::string>();
    stored.secretKey = (*entity)["share-secret"].get<std::string>();
    return stored;
}

std::optional<PictureSaver::SavedVoice> PictureSaver::saveVoice(const ReceivedVoice& voice,
                                                               std::string* why) {
    const std::string address = chatFileAddress(voice.remotePath);
    if (address.empty()) {
        *why = "not a chat file of this app: " + voice.remotePath;
        return std::nullopt;
    }
    auto token = fetchToken(why);
    if (!token) return std::nullopt;
    std::error_code ec;
    fs::create_directories(dir_, ec);
    // Voices have their own counter, so voice-1 can stand beside picture-1.
    const std::string n = std::to_string(voices_ + 1);
    const fs::path amr = dir_ / ("voice-" + n + ".amr");
    const fs::path wav = dir_ / ("voice-" + n + ".wav");
    if (!download(address, *token, voice.secretKey, false, amr, why)) return std::nullopt;
    // Checked after the download, so a file that is no AMR stays on disk under this number until
    // the next attempt overwrites it.
    if (!TLVoiceConverter::isAMRFile(amr.string()) ||
        TLVoiceConverter::amrToWav(amr.string(), wav.string()) != 0) {
        *why = "the voice message is no AMR file";
        return std::nullopt;
    }
    ++voices_;
    // 8000 samples of 2 bytes are 16000 bytes a second, or 16 a millisecond. A WAV file of 32048
    // bytes thus gives (32048 - 48) / 16 = 2000 ms. The length is measured from the converted
    // audio, not taken from the duration the sender stated.
    constexpr int64_t kWavHeader = 48, kBytesPerMillisecond = 16;  // 8 kHz, 16-bit, mono
    SavedVoice saved;
    // The size is that of the AMR file as received, while the length comes from the WAV file.
    saved.bytes = static_cast<int64_t>(fs::file_size(amr, ec));
    saved.milliseconds =
        (static_cast<int64_t>(fs::file_size(wav, ec)) - kWavHeader) / kBytesPerMillisecond;
    return saved;
}

}  // namespace devserver::peers
