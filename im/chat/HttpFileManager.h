#pragma once
// Moves files between the device and the messaging service's file store: attachment uploads as
// multipart forms, attachment and server-thumbnail downloads into local paths, and log uploads.
//
// Every operation blocks its caller until the transfer is over (callers run them on background
// queues) and keeps nothing between calls. Around the transfers: a bearer token and the client's
// user agent on every chat-file request, one token refresh and another pass after a 401, and one
// more pass through the fall-back host when no answer came at all (when the configuration allows).
//
// The access token goes only to the configured messaging hosts: an address naming any other host
// is refused as invalid. Certificates are always checked.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "im/chat/HttpFileManagerProgress.h"
#include "im/core/TLError.h"
#include "platform/net/HttpRequest.h"

class HttpFileManager {
  public:
    HttpFileManager() = delete;

    // A reply dictionary, or none.
    using Result = std::optional<nlohmann::ordered_json>;
    // The reply dictionaries of the files that went through, in file order, or none.
    using Results = std::optional<std::vector<nlohmann::ordered_json>>;
    using Progress = std::shared_ptr<ICloudFileProgress>;
    // Fraction of the transfer done, 0..1.
    using ProgressBlock = std::function<void(float)>;

    static constexpr const char* kChatFilesCategory = "chatfiles";

    static Result uploadFile(const std::string& localPath, const std::string& category,
                             bool restrictAccess, const Progress& progress, TLErrorPtr* error);
    // One file at a time. A missing file or an invalid address is skipped without error.
    static Results uploadFiles(const std::vector<std::string>& localPaths,
                               const std::vector<std::string>& categories,
                               const std::vector<bool>& restrictAccess, const Progress& progress,
                               TLErrorPtr* error);

    // Resumes a partial file at `localFilePath`. Success needs a 2xx answer and the file in place.
    static Result downloadFile(const std::string& remotePath, const std::string& secretKey,
                               const std::string& localFilePath,
                               bool isDownloadServerGeneratedThumbnail, const Progress& progress,
                               const ProgressBlock& progressBlock, TLErrorPtr* error);
    static Result downloadFile(const std::string& remotePath, const std::string& secretKey,
                               const std::string& localFilePath,
                               bool isDownloadServerGeneratedThumbnail, const Progress& progress,
                               TLErrorPtr* error);
    static Result downloadFile(const std::string& remotePath, const std::string& secretKey,
                               const std::string& localFilePath,
                               bool isDownloadServerGeneratedThumbnail,
                               const ProgressBlock& progressBlock, TLErrorPtr* error);

    // One file at a time; the error names the last failing status when a file did not arrive.
    static Results downloadFiles(const std::vector<std::string>& remotePaths,
                                 const std::vector<std::string>& secretKeys,
                                 const std::vector<std::string>& localFilePaths,
                                 const std::vector<bool>& isDownloadServerGeneratedThumbnails,
                                 const Progress& progress, const ProgressBlock& progressBlock,
                                 TLErrorPtr* error);
    static Results downloadFiles(const std::vector<std::string>& remotePaths,
                                 const std::vector<std::string>& secretKeys,
                                 const std::vector<std::string>& localFilePaths,
                                 const std::vector<bool>& isDownloadServerGeneratedThumbnails,
                                 const Progress& progress, TLErrorPtr* error);
    static Results downloadFiles(const std::vector<std::string>& remotePaths,
                                 const std::vector<std::string>& secretKeys,
                                 const std::vector<std::string>& localFilePaths,
                                 const std::vector<bool>& isDownloadServerGeneratedThumbnails,
                                 const ProgressBlock& progressBlock, TLErrorPtr* error);

    // The file store keeps files until it drops them itself: these do nothing and answer none.
    static Result deleteFile(const std::string& remotePath, const std::string& secretKey,
                             const Progress& progress, TLErrorPtr* error);
    static Results deleteFiles(const std::vector<std::string>& remotePaths,
                               const std::vector<std::string>& secretKeys, const Progress& progress,
                               TLErrorPtr* error);

    // Posts a log file to "<scheme>://<api>/<apiURLPath>", without token or user agent.
    static Result uploadLog(const std::string& localPath, const std::string& apiURLPath,
                            TLErrorPtr* error);

    // "<scheme>://<api>/<org>/<app>/<category>".
    static std::string uriUploadForCategory(const std::string& category);
    static std::string uriDownloadForCategory(const std::string& category);
    static std::string uriDeleteForCategory(const std::string& category);
    static std::string httpHeaderUserAgent();

    // False when the address carries "(null)" (any case), the trace of an absent value.
    static bool _isValidUri(const std::string& uri);
    // The configured REST host replaced by the fall-back host.
    static std::string _transformToIP(const std::string& uri);
    // The configured scheme: "http:" and "https:" turned into the one the configuration names.
    static std::string _transformHttp(const std::string& uri);
    // Percent escapes removed, then added again where an address cannot hold the character.
    static std::string _normalizedUri(const std::string& uri);
    // True when the address names a configured messaging host (with its port).
    static bool _isMessagingHost(const std::string& uri);

    static platform::net::HttpRequest _formDataRequestForURI(const std::string& uri,
                                                             const std::string& filePath,
                                                             bool restrictAccess);
    static platform::net::HttpRequest _requestForURI(const std::string& uri,
                                                     const std::string& localFilePath,
                                                     const std::string& secretKey,
                                                     bool serverThumb);
};
