#pragma once
// Fetches the pictures and voice messages a peer receives from the messaging service's file store
// into a folder, and puts a picture the peer sends there, with an access token of the peer's own
// account.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "devserver/peers/PeerSession.h"

namespace devserver::peers {

class PictureSaver {
  public:
    // `restBase` is "<scheme>://<host:port>" of the messaging REST service; `appkey` "org#app".
    PictureSaver(std::string restBase, const std::string& appkey, std::string username,
                 std::string password, std::filesystem::path dir);

    // False when the app key does not name an organisation and an application.
    bool valid() const { return !org_.empty() && !app_.empty(); }

    // Saves the picture as "picture-<n>" and its thumbnail as "thumbnail-<n>" (n counts from 1)
    // and answers the picture's size in bytes. Only files of this service's store are fetched:
    // the token goes nowhere else.
    std::optional<int64_t> save(const ReceivedPicture& picture, std::string* why);

    struct SavedVoice {
        int64_t bytes = 0;         // of the AMR file
        int64_t milliseconds = 0;  // of the sound it holds
    };
    // Saves the voice message as "voice-<n>.amr" (n counts from 1) with its sound decoded beside
    // it as "voice-<n>.wav". Only files of this service's store are fetched.
    std::optional<SavedVoice> saveVoice(const ReceivedVoice& voice, std::string* why);

    // Puts `file` into this app's chat file store and answers where it lies and its secret (the
    // store makes its thumbnail on request).
    std::optional<ReceivedPicture> store(const std::filesystem::path& file, std::string* why) const;

    // The address of a chat file of this app's store, or empty for any other address.
    std::string chatFileAddress(const std::string& remotePath) const;

  private:
    std::optional<std::string> fetchToken(std::string* why) const;
    bool download(const std::string& address, const std::string& token, const std::string& secret,
                  bool serverThumbnail, const std::filesystem::path& to, std::string* why) const;

    std::string restBase_;
    std::string org_;
    std::string app_;
    std::string username_;
    std::string password_;
    std::filesystem::path dir_;
    int saved_ = 0;
    int voices_ = 0;
};

}  // namespace devserver::peers
