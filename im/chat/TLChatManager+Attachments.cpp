// The chat manager's attachment transfers: the automatic downloads of received messages, the
// fetches the chat screens ask for, and the upload of a message's files before it is sent.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "im/chat/HttpFileManager.h"
#include "im/chat/TLChatManager.h"
#include "im/chat/TLDownloadQueue.h"
#include "im/core/DirectoryUtils.h"
#include "im/core/TLErrorCodes.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLMessagePool.h"
#include "im/store/TLVideoMessageBody.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/Uuid.h"

namespace dispatch = platform::dispatch;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Counts only regular files: an empty path, a folder and a lookup that fails all give false.
// Errors go into the error code, so nothing is thrown for a missing file.
bool fileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// A file that cannot be opened gives nothing, while an empty file gives an empty byte list, so
// callers can tell the two apart.
std::optional<TLBytes> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return TLBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Written beside the target and renamed over it, so a reader never sees half a file.
bool writeAtomically(const std::string& path, const TLBytes& bytes) {
    const fs::path target(path);
    // The part file sits in the target's own folder, because a rename cannot move a file between
    // file systems. The unique id keeps two writers of the same target out of each other's part
    // file.
    const fs::path part = target.string() + "." + platform::foundation::makeUuid() + ".part";
    {
        // The inner scope ends the stream's life, and so closes and flushes it, before the rename
        // below puts the file in place.
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // After a write error the stream is closed first and the part file removed. The target has
        // not been touched at this point and keeps its old content.
        if (!out) {
            out.close();
            std::error_code ec;
            fs::remove(part, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) fs::remove(part, ec);
    return !ec;
}

// Local paths come from received messages; one that climbs out of its folder is refused.
bool leavesItsFolder(const std::string& path) {
    // Compares whole path components, not text: "a/../b" is refused, while "a/..b" passes because
    // "..b" is an ordinary name.
    for (const auto& part : fs::path(path)) {
        if (part == "..") return true;
    }
    return false;
}

void removeFile(const std::string& path) {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
}

// The four lists of one multi-file download.
struct DownloadLists {
    // Entry i of each of the four lists describes the same file, and the download call takes them
    // side by side. Add entries only through add, which keeps the lists equally long.
    std::vector<std::string> remotes, secrets, locals;
    std::vector<bool> serverThumbs;
    bool refused = false;  // a local path that leaves its folder

    void add(const std::string& remote, const std::string& secret, const std::string& local,
             bool serverThumb) {
        // A refused entry is left out of the lists but the flag stays set, whatever is added
        // later. Callers must look at the flag before they start a download, since the other
        // entries are still there.
        if (leavesItsFolder(local)) {
            refused = true;
            return;
        }
        remotes.push_back(remote);
        secrets.push_back(secret);
        locals.push_back(local);
        serverThumbs.push_back(serverThumb);
    }
    bool empty() const { return remotes.empty(); }
    // Downloads land in folders that may not exist yet.
    void makeFolders() const {
        for (const auto& local : locals) {
            std::error_code ec;
            // The error code is dropped here: a folder that already exists is no problem, and one
            // that cannot be made does not stop the folders of the other files.
            fs::create_directories(fs::path(local).parent_path(), ec);
        }
    }
};

// Gives the addresses as the text of a JSON array, which the download errors carry as their
// description.
std::string remoteListText(const std::vector<std::string>& remotes) {
    Json list = Json::array();
    for (const auto& r : remotes) list.push_back(r);
    return platform::foundation::jsonText(list);
}

// Sets the download states of the message's bodies and stores them for `account` (none: the
// store is left alone). False when the message is no longer stored (removed, or its chat
// cleared, meanwhile): nothing is stored then, and its download is of no use.
bool saveDownloadStatus(const std::shared_ptr<TLMessage>& message, bool full,
                        TLAttachmentDownloadStatus status, const std::string& account) {
    // The states are set on the message object first and stored afterwards, so the object changes
    // even when no account is given or the message turns out to be gone. `full` picks which of the
    // two states of a picture or video is meant.
    for (const auto& body : message->messageBodies()) {
        switch (body ? body->messageBodyType() : 0) {
            case TLMessageBodyTypeImage: {
                auto image = std::static_pointer_cast<TLImageMessageBody>(body);
                full ? image->setAttachmentDownloadStatus(status)
                     : image->setThumbnailDownloadStatus(status);
                break;
            }
            case TLMessageBodyTypeVideo: {
                auto video = std::static_pointer_cast<TLVideoMessageBody>(body);
                full ? video->setAttachmentDownloadStatus(status)
                     : video->setThumbnailDownloadStatus(status);
                break;
            }
            // Voice and file bodies are given only one state here, so it is set for thumbnail
            // fetches too.
            case TLMessageBodyTypeVoice:
            case TLMessageBodyTypeFile:
                std::static_pointer_cast<ITLFileMessageBody>(body)->setAttachmentDownloadStatus(
                    status);
                break;
            default:
                break;
        }
    }
    // Without an account there is no store to ask, so the message counts as still wanted.
    if (account.empty()) return true;
    // A write that failed says nothing of the message: the download goes on as before.
    return TLDBManager::sharedInstance()->saveStoredMessages({message}, account).value_or(1) != 0;
}

// A download's files whose message went meanwhile: nobody will show them.
void discardDownloaded(const std::vector<std::string>& locals) {
    for (const auto& local : locals) removeFile(local);
}

// Chat objects that learned no length before their file arrived read it again.
void refreshFileLengths(const std::shared_ptr<TLMessage>& message) {
    auto refresh = [](const std::shared_ptr<ITLChatFile>& file) {
        // A length that is already known is left alone; only a length of 0 with a file on disk
        // leads to a new reading. Setting the same path again is what triggers it.
        if (file && file->fileLength() == 0 && fileExists(file->localPath()))
            file->setLocalPath(file->localPath());
    };
    for (const auto& body : message->messageBodies()) {
        if (!body) continue;
        // A picture body holds two files, its thumbnail and the picture, so both are looked at.
        // The other bodies have one chat object, and the cast gives null where that object is no
        // file, which the lambda passes over.
        if (body->messageBodyType() == TLMessageBodyTypeImage) {
            auto image = std::static_pointer_cast<TLImageMessageBody>(body);
            refresh(image->thumbnailImage());
            refresh(image->image());
        } else {
            refresh(std::dynamic_pointer_cast<ITLChatFile>(body->chatObject()));
        }
    }
}

}  // namespace

// Turns downloads that the store still lists as unfinished into failed ones. It works only on
// states that say Downloading, so a body of the same message that already succeeded keeps its
// state. It must not run while transfers of this account are going on, because it cannot tell a
// running one from an abandoned one.
void TLChatManager::failUnfinishedDownloads() {
    const auto account = accountName();
    auto rows = TLDBManager::sharedInstance()->loadUnfinishedDownloads(account);
    if (!rows || rows->empty()) return;
    const auto fail = [](auto& body, bool thumbnail) {
        if (body.attachmentDownloadStatus() == TLAttachmentDownloadStatusDownloading)
            body.setAttachmentDownloadStatus(TLAttachmentDownloadStatusFailed);
        // The lambda is generic so that this test is made for each body type at compile time.
        // Voice and file bodies need no thumbnail state for the code to build: the branch is
        // dropped for a type without one.
        if constexpr (requires { body.thumbnailDownloadStatus(); }) {
            if (thumbnail && body.thumbnailDownloadStatus() == TLAttachmentDownloadStatusDownloading)
                body.setThumbnailDownloadStatus(TLAttachmentDownloadStatusFailed);
        }
    };
    TLMessageList messages;
    for (const auto& row : *rows) {
        // The row goes through the message pool, and the states are changed on the object the pool
        // returns, not on the row itself.
        auto message = TLMessagePool::addDBObjectToPool(row);
        if (!message) continue;
        for (const auto& body : message->messageBodies()) {
            switch (body ? body->messageBodyType() : 0) {
                case TLMessageBodyTypeImage:
                    fail(static_cast<TLImageMessageBody&>(*body), true);
                    break;
                case TLMessageBodyTypeVideo:
                    fail(static_cast<TLVideoMessageBody&>(*body), true);
                    break;
                case TLMessageBodyTypeVoice:
                case TLMessageBodyTypeFile:
                    fail(static_cast<ITLFileMessageBody&>(*body), false);
                    break;
                default:
                    break;
            }
        }
        messages.push_back(message);
    }
    // All changed messages are stored in one call, after the loop, under the account they were
    // loaded for.
    TLDBManager::sharedInstance()->saveStoredMessages(messages, account);
}

// Fills only the hooks that are still empty, so one set beforehand, for instance by a test, stays
// in force. Calling it again changes nothing. The hooks hold a plain pointer to the manager and
// must not be called after it is destroyed.
bool TLChatManager::installAttachmentHooks() {
    if (!env_.uploadMessage) {
        env_.uploadMessage = [this](const std::shared_ptr<TLMessage>& message,
                                    const Progress& progress, TLErrorPtr* error) {
            return _uploadMessage(message, progress, error) != nullptr;
        };
    }
    if (!env_.addMessageToDownloadQueue) {
        env_.addMessageToDownloadQueue = [this](const std::shared_ptr<TLMessage>& message) {
            addMessageToDownloadQueue(message);
        };
    }
    return true;
}

// The queue is made on first use. Calls may come from several threads at once, and call_once lets
// exactly one of them create it while the others wait.
TLChatManager::DownloadQueue& TLChatManager::downloadQueue() {
    std::call_once(downloadQueueOnce_,
                   [this] { downloadQueue_ = std::make_shared<DownloadQueue>(); });
    return *downloadQueue_;
}

// ---- fetches on demand ----

std::shared_ptr<TLMessage> TLChatManager::fetchMessage(const std::shared_ptr<TLMessage>& message,
                                                       const Progress& progress,
                                                       TLErrorPtr* error) {
    return fetchMessage(message, true, progress, error);
}

std::shared_ptr<TLMessage> TLChatManager::fetchMessageThumbnail(
    const std::shared_ptr<TLMessage>& message, const Progress& progress, TLErrorPtr* error) {
    return fetchMessage(message, false, progress, error);
}

void TLChatManager::asyncFetchMessage(const std::shared_ptr<TLMessage>& message,
                                      const Progress& progress) {
    // The shared pointer captured by the block keeps the manager alive until the fetch has ended,
    // even if its owner lets go of it meanwhile. It also means the manager must already be owned
    // by a shared pointer when this is called.
    auto self = shared_from_this();
    dispatch::Queue::global().async([self, message, progress] {
        TLErrorPtr error;
        auto result = self->fetchMessage(message, true, progress, &error);
        self->raise(
            [result, error](TLChatManagerDelegate& d) { d.didFetchMessage(result, error); });
    });
}

// Reports to the given completion instead of the delegates. The fetch itself runs on the global
// queue; `queue` only decides where the completion is called, and without one that is the main
// queue.
void TLChatManager::asyncFetchMessage(const std::shared_ptr<TLMessage>& message,
                                      const Progress& progress, Completion completion,
                                      QueueOpt queue) {
    auto self = shared_from_this();
    dispatch::Queue::global().async([self, message, progress, completion, queue] {
        TLErrorPtr error;
        auto result = self->fetchMessage(message, true, progress, &error);
        // Without a completion the fetch has still been carried out, with its files and states;
        // only the report is left out.
        if (!completion) return;
        queue.value_or(dispatch::Queue::main()).async([completion, result, error] {
            completion(result, error);
        });
    });
}

void TLChatManager::asyncFetchMessageThumbnail(const std::shared_ptr<TLMessage>& message,
                                               const Progress& progress) {
    auto self = shared_from_this();
    dispatch::Queue::global().async([self, message, progress] {
        TLErrorPtr error;
        auto result = self->fetchMessage(message, false, progress, &error);
        self->raise([result, error](TLChatManagerDelegate& d) {
            d.didFetchMessageThumbnail(result, error);
        });
    });
}

// The same path as the completion form of asyncFetchMessage, but with `full` false, so only
// thumbnails are fetched and the thumbnail states of pictures and videos change.
void TLChatManager::asyncFetchMessageThumbnail(const std::shared_ptr<TLMessage>& message,
                                               const Progress& progress, Completion completion,
                                               QueueOpt queue) {
    auto self = shared_from_this();
    dispatch::Queue::global().async([self, message, progress, completion, queue] {
        TLErrorPtr error;
        auto result = self->fetchMessage(message, false, progress, &error);
        if (!completion) return;
        queue.value_or(dispatch::Queue::main()).async([completion, result, error] {
            completion(result, error);
        });
    });
}

std::shared_ptr<TLMessage> TLChatManager::fetchMessage(const std::shared_ptr<TLMessage>& message,
                                                       bool fullDownload, const Progress& progress,
                                                       TLErrorPtr* error) {
    // The account is read once, here, and then passed down, so all states of this fetch are stored
    // under the same account even if the login changes while it runs.
    return fetchForAccount(message, fullDownload, progress, accountName(), error);
}

// Gives nothing for a body that is no file body or has no remote path; otherwise the path goes
// through the file manager's normalising.
std::optional<std::string> TLChatManager::remoteUrlForMessageBody(
    const std::shared_ptr<ITLMessageBody>& body) {
    auto file = std::dynamic_pointer_cast<ITLFileMessageBody>(body);
    if (!file || file->remotePath().empty()) return std::nullopt;
    return HttpFileManager::_normalizedUri(file->remotePath());
}

// Fetches the files of a message that are missing on disk. It first collects them, then stores
// Downloading, transfers, deciphers where the message is encrypted on the server, and stores the
// final state. The message comes back on failure as well, so callers must judge by the error and
// not by the result; null comes back only for a null message.
std::shared_ptr<TLMessage> TLChatManager::fetchForAccount(const std::shared_ptr<TLMessage>& message,
                                                          bool full, const Progress& progress,
                                                          const std::string& account,
                                                          TLErrorPtr* error) {
    if (!message) return nullptr;
    DownloadLists lists;
    for (const auto& body : message->messageBodies()) {
        auto file = std::dynamic_pointer_cast<ITLFileMessageBody>(body);
        if (!file) continue;
        if (full) {
            auto address = remoteUrlForMessageBody(body);
            // A file already on disk is not fetched again. To force a new download, its local file
            // has to be removed first.
            if (address && !address->empty() && !fileExists(file->localPath()))
                lists.add(*address, file->secretKey(), file->localPath(), false);
        } else if (body->messageBodyType() == TLMessageBodyTypeImage) {
            auto image = std::static_pointer_cast<TLImageMessageBody>(body);
            const auto remote = image->thumbnailRemotePath();
            const auto local = image->thumbnailLocalPath();
            if (remote.empty() || local.empty() || fileExists(local)) continue;
            // Without a secret of its own the thumbnail is made by the server from the picture.
            if (!image->thumbnailSecretKey().empty()) {
                lists.add(remote, image->thumbnailSecretKey(), local, false);
            } else {
                lists.add(remote, image->secretKey(), local, true);
            }
        } else if (body->messageBodyType() == TLMessageBodyTypeVideo) {
            auto video = std::static_pointer_cast<TLVideoMessageBody>(body);
            const auto remote = video->thumbnailRemotePath();
            const auto local = video->thumbnailLocalPath();
            // A video's thumbnail is a file of its own with its own secret, so the server is never
            // asked to make it.
            if (!remote.empty() && !local.empty() && !fileExists(local))
                lists.add(remote, video->thumbnailSecretKey(), local, false);
        }
    }
    // One refused path stops the whole message: its other files are not fetched either, and the
    // state becomes Failed before anything has been transferred or any folder made.
    if (lists.refused) {
        TLSetError(error, TLErrors::lackOfParameters());
        saveDownloadStatus(message, full, TLAttachmentDownloadStatusFailed, account);
        return message;
    }
    // Nothing is left to fetch, because the files are on disk or have no address to fetch them
    // from. The state is still stored, which corrects a message that was marked otherwise.
    if (lists.empty()) {
        saveDownloadStatus(message, full, TLAttachmentDownloadStatusSucceeded, account);
        return message;
    }
    // This store call is also the check that the message still exists. It comes before the
    // transfer, so nothing is downloaded for a message that has been removed.
    if (!saveDownloadStatus(message, full, TLAttachmentDownloadStatusDownloading, account)) {
        TLSetError(error, TLErrors::attachmentDownloadFailed(remoteListText(lists.remotes)));
        return message;
    }
    lists.makeFolders();
    std::shared_ptr<ICloudFileProgress> adapter;
    if (progress) adapter = std::make_shared<TLChatProgressAdapter>(progress, message);
    TLErrorPtr failure;
    // The folders must exist before this call. The adapter stays null when the caller asked for no
    // progress.
    auto results = HttpFileManager::downloadFiles(lists.remotes, lists.secrets, lists.locals,
                                                  lists.serverThumbs, adapter, &failure);
    // A missing result counts as a failure even when no error came with it; a general download
    // error then stands in, so the caller never gets a failure without a reason.
    if (!results || failure) {
        if (!failure) failure = TLErrors::downloadFailed(0);
        TLSetError(error, failure);
        saveDownloadStatus(message, full, TLAttachmentDownloadStatusFailed, account);
        return message;
    }
    if (message->isEncryptedOnServer()) {
        bool deciphered = true;
        // The call stands on the left of && on purpose: every file is deciphered even after one
        // has failed. The other way round, the files after the first failure would stay on disk
        // enciphered, and a later fetch would skip them as already present.
        for (const auto& local : lists.locals)
            deciphered = decipherInPlace(local, message) && deciphered;
        if (!deciphered) {
            TLSetError(error, TLErrors::attachmentDownloadFailed(remoteListText(lists.remotes)));
            saveDownloadStatus(message, full, TLAttachmentDownloadStatusFailed, account);
            return message;
        }
    }
    // Succeeded is stored only now, after deciphering, so the state is not set while the files are
    // still enciphered. If the message was removed during the transfer, its fresh files are
    // deleted again.
    if (!saveDownloadStatus(message, full, TLAttachmentDownloadStatusSucceeded, account)) {
        discardDownloaded(lists.locals);
        TLSetError(error, TLErrors::attachmentDownloadFailed(remoteListText(lists.remotes)));
        return message;
    }
    TLSetError(error, nullptr);
    return message;
}

// ---- automatic downloads ----

void TLChatManager::addMessageToDownloadQueue(const std::shared_ptr<TLMessage>& message) {
    if (!message) return;
    // The account is noted together with the message, since the login may have changed by the time
    // its turn comes. The transfer starts here only when the queue says so; otherwise the message
    // is left to downloadNextMessageAttachment.
    if (downloadQueue().add({message, accountName()})) asyncFetchAttachmentForMessage(message);
}

// Starts at most one transfer. Each transfer calls this again when it ends, which keeps the queue
// moving without a loop or a thread of its own.
void TLChatManager::downloadNextMessageAttachment() {
    if (auto next = downloadQueue().takeNext()) asyncFetchAttachmentForMessage(next->message);
}

// Has to be called once a transfer has ended, whatever its outcome, or the queue goes on counting
// the message as being downloaded.
void TLChatManager::removeMessageFromDownloadingQueue(const std::shared_ptr<TLMessage>& message) {
    downloadQueue().finish(message);
}

// Runs one queued download from start to end: transfer, deciphering, report to the delegates, then
// the next message. The steps run one after another in a single block on the global queue.
void TLChatManager::asyncFetchAttachmentForMessage(const std::shared_ptr<TLMessage>& message) {
    auto self = shared_from_this();
    dispatch::Queue::global().async([self, message] {
        const auto account = self->downloadQueue().accountOf(message).value_or(accountName());
        TLErrorPtr error;
        std::vector<std::string> fetched;
        // `full` is false, so pictures and videos get their thumbnails, while voice messages get
        // their sound file. No progress object is given; delegates hear of the progress from
        // downloadAttachments.
        self->downloadAttachments(message, false, nullptr, account, &fetched, &error);
        // downloadAttachments leaves the files as they came and names them in `fetched`.
        // Deciphering is done here, and only after a transfer without error.
        if (!error && message->isEncryptedOnServer()) {
            bool deciphered = true;
            for (const auto& path : fetched)
                deciphered = self->decipherInPlace(path, message) && deciphered;
            if (!deciphered) {
                std::vector<std::string> remotes;
                for (const auto& body : message->messageBodies()) {
                    if (auto f = std::dynamic_pointer_cast<ITLFileMessageBody>(body))
                        remotes.push_back(f->remotePath());
                }
                error = TLErrors::attachmentDownloadFailed(remoteListText(remotes));
                // The transfer has already stored Succeeded, so a deciphering that fails must
                // overwrite it. The files that could not be deciphered have been removed by then.
                saveDownloadStatus(message, false, TLAttachmentDownloadStatusFailed, account);
            }
        }
        // Delegates get exactly one outcome. On success the progress is first brought to 1, then
        // the status change follows with a null error, both in the same call so that they arrive
        // in this order.
        if (error) {
            self->raise([message, error](TLChatManagerDelegate& d) {
                d.didMessageAttachmentsStatusChanged(message, error);
            });
        } else {
            self->raise([message](TLChatManagerDelegate& d) {
                d.didFetchingMessageAttachments(message, 1.0f);
                d.didMessageAttachmentsStatusChanged(message, nullptr);
            });
        }
        // The order counts: the message leaves the queue before the next one is asked for. Both
        // lines run after success and failure alike, so one bad download does not hold up those
        // behind it.
        self->removeMessageFromDownloadingQueue(message);
        self->downloadNextMessageAttachment();
    });
}

TLChatManager::DownloadResults TLChatManager::_downloadAttachmentsForMessage(
    const std::shared_ptr<TLMessage>& message, bool performFullDownload, const Progress& progress,
    TLErrorPtr* error) {
    std::vector<std::string> fetched;
    return downloadAttachments(message, performFullDownload, progress, accountName(), &fetched,
                               error);
}

// Downloads what a message shows by itself: thumbnails or pictures, video thumbnails and voice
// files. Unlike fetchForAccount it does not look whether a file is on disk, so it fetches again
// what is there. It gives nothing on failure, and it does not decipher; the caller does that with
// the paths in `fetched`.
TLChatManager::DownloadResults TLChatManager::downloadAttachments(
    const std::shared_ptr<TLMessage>& message, bool full, const Progress& progress,
    const std::string& account, std::vector<std::string>* fetched, TLErrorPtr* error) {
    if (!message) return std::nullopt;
    DownloadLists lists;
    // Set by the kind of body, not by its addresses: a picture without a remote path still goes
    // through the status changes below, although it adds nothing to the lists.
    bool hasMedia = false;
    const bool enciphered = message->isEncryptedOnServer();
    for (const auto& body : message->messageBodies()) {
        switch (body ? body->messageBodyType() : 0) {
            case TLMessageBodyTypeImage: {
                hasMedia = true;
                auto image = std::static_pointer_cast<TLImageMessageBody>(body);
                if (full) {
                    if (!image->remotePath().empty() && !image->localPath().empty())
                        lists.add(image->remotePath(), image->secretKey(), image->localPath(),
                                  false);
                } else if (!image->thumbnailRemotePath().empty() &&
                           !image->thumbnailLocalPath().empty()) {
                    // An enciphered picture has a thumbnail file of its own; a plain one is
                    // scaled by the server from the picture, under the picture's secret.
                    lists.add(image->thumbnailRemotePath(),
                              enciphered ? image->thumbnailSecretKey() : image->secretKey(),
                              image->thumbnailLocalPath(), !enciphered);
                }
                break;
            }
            case TLMessageBodyTypeVideo: {
                hasMedia = true;
                auto video = std::static_pointer_cast<TLVideoMessageBody>(body);
                if (!video->thumbnailRemotePath().empty() && !video->thumbnailLocalPath().empty())
                    lists.add(video->thumbnailRemotePath(), video->thumbnailSecretKey(),
                              video->thumbnailLocalPath(), false);
                break;
            }
            case TLMessageBodyTypeVoice: {
                hasMedia = true;
                auto voice = std::static_pointer_cast<ITLFileMessageBody>(body);
                if (!voice->remotePath().empty() && !voice->localPath().empty())
                    lists.add(voice->remotePath(), voice->secretKey(), voice->localPath(), false);
                break;
            }
            default:
                break;
        }
    }
    // A message with only text or plain file bodies ends here with an empty result and no error.
    // Its states are not touched and the delegates hear nothing from this method.
    if (!hasMedia) {
        TLSetError(error, nullptr);
        return std::vector<Json>{};
    }
    // A download queued for an account that has since logged off does not run under another.
    if (lists.refused || account != accountName()) {
        // The failure is stored under the account the download was queued for, not under the one
        // logged in now, so it reaches the right message store.
        TLSetError(error, TLErrors::attachmentDownloadFailed(remoteListText(lists.remotes)));
        saveDownloadStatus(message, full, TLAttachmentDownloadStatusFailed, account);
        return std::nullopt;
    }
    // A message removed while its download waited in the queue is not downloaded.
    if (!saveDownloadStatus(message, full, TLAttachmentDownloadStatusDownloading, account)) {
        TLSetError(error, TLErrors::attachmentDownloadFailed(remoteListText(lists.remotes)));
        return std::nullopt;
    }
    // A null error here tells the delegates that the state has changed to Downloading, not that
    // the download is complete.
    raise([message](TLChatManagerDelegate& d) {
        d.didMessageAttachmentsStatusChanged(message, nullptr);
    });

    lists.makeFolders();
    // The progress block holds the delegates only weakly, so a transfer that outlasts them does
    // not keep them alive; once they are gone its progress reports are dropped.
    std::weak_ptr<TLChatManagerDelegates> weakDelegates = delegates_;
    HttpFileManager::ProgressBlock block = [weakDelegates, message](float fraction) {
        if (auto delegates = weakDelegates.lock()) {
            delegates->invoke([message, fraction](TLChatManagerDelegate& d) {
                d.didFetchingMessageAttachments(message, fraction);
            });
        }
    };
    std::shared_ptr<ICloudFileProgress> adapter;
    if (progress) adapter = std::make_shared<TLChatProgressAdapter>(progress, message);
    TLErrorPtr failure;
    auto results = HttpFileManager::downloadFiles(lists.remotes, lists.secrets, lists.locals,
                                                  lists.serverThumbs, adapter, block, &failure);
    // Whatever went wrong in the transfer, the caller gets a general error with the list of
    // addresses. The original error is not passed on.
    if (failure || !results) {
        TLSetError(error, TLErrors::attachmentDownloadFailed(remoteListText(lists.remotes)));
        saveDownloadStatus(message, full, TLAttachmentDownloadStatusFailed, account);
        return std::nullopt;
    }
    // Must come after the transfer, since the lengths are read from the files, and before the
    // states are stored, so that the store call gets the message with its new lengths.
    refreshFileLengths(message);
    if (!saveDownloadStatus(message, full, TLAttachmentDownloadStatusSucceeded, account)) {
        discardDownloaded(lists.locals);
        TLSetError(error, TLErrors::attachmentDownloadFailed(remoteListText(lists.remotes)));
        return std::nullopt;
    }
    TLSetError(error, nullptr);
    // Filled only on success. On failure the caller's list stays as it was, so it never names
    // files that were not delivered.
    if (fetched) *fetched = lists.locals;
    return results;
}

// Returns the path it was given and does not report the outcome. The file may be gone afterwards;
// a caller that needs to know uses decipherInPlace.
std::string TLChatManager::decryptFile(const std::string& path,
                                       const std::shared_ptr<TLMessage>& message) {
    decipherInPlace(path, message);
    return path;
}

// Replaces the file's content with its plain bytes. It must run only once per downloaded file,
// because a second run takes plain bytes for enciphered ones, and a file that fails to decipher is
// removed.
bool TLChatManager::decipherInPlace(const std::string& path,
                                    const std::shared_ptr<TLMessage>& message) {
    // A missing or unreadable file ends here with false, and nothing is removed. A missing cryptor
    // is treated further down like a failed decipher, so there the file does go.
    auto bytes = fileExists(path) ? readBytes(path) : std::nullopt;
    if (!bytes) return false;
    auto cryptor = chatCryptor();
    auto plain = cryptor ? cryptor->decryptData(*bytes, {message}) : std::nullopt;
    // Enciphered bytes are of no use to anyone: on failure the file goes, so a later fetch
    // brings it again.
    if (!plain || !writeAtomically(path, *plain)) {
        removeFile(path);
        return false;
    }
    return true;
}

// ---- upload for sending ----

namespace {

constexpr const char* kResultUri = "uri";
constexpr const char* kResultEntities = "entities";
constexpr const char* kResultUuid = "uuid";
constexpr const char* kResultShareSecret = "share-secret";
constexpr const char* kResultPath = "path";
constexpr const char* kResultOrganization = "organization";
constexpr const char* kResultApplicationName = "applicationName";
constexpr const char* kNullComponent = "/null/";
constexpr const char* kNullText = "(null)";

// An absent key and a value that is no string both give "", so callers need only one test and a
// reply of unexpected shape throws nothing.
std::string stringIn(const Json& dict, const char* key) {
    auto it = dict.find(key);
    return it != dict.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The last entity of an upload reply.
Json lastEntity(const Json& result) {
    // An absent, empty or wrongly typed list gives an empty object. stringIn then finds nothing in
    // it and gives "".
    auto it = result.find(kResultEntities);
    if (it == result.end() || !it->is_array() || it->empty() || !it->back().is_object())
        return Json::object();
    return it->back();
}

// Drops `n` trailing path components of an address, keeping scheme and host.
std::string dropPathComponents(std::string uri, int n) {
    const size_t scheme = uri.find("://");
    // Marks where the path begins, searching past the "://" so that its slashes are not taken for
    // the path. Without a scheme the first slash counts; without any path the address comes back
    // unchanged.
    const size_t pathStart = uri.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (pathStart == std::string::npos) return uri;
    // Dropping 2 components from "h/a/b/c" gives "h/a". Dropping 3 gives "h/", and more than that
    // changes nothing further. Trailing slashes go first, so "h/a/b//" loses "b" and not an empty
    // component.
    while (n-- > 0) {
        while (uri.size() > pathStart + 1 && uri.back() == '/') uri.pop_back();
        const size_t slash = uri.rfind('/');
        if (slash == std::string::npos || slash < pathStart) break;
        // At the first slash of the path the slash itself is kept, so pathStart stays a valid
        // position in later rounds.
        uri.erase(slash == pathStart ? slash + 1 : slash);
    }
    return uri;
}

// Puts exactly one slash between the parts when the address already ends in one or in none. An
// empty component adds nothing, not even a slash.
std::string appendComponent(std::string uri, const std::string& component) {
    if (component.empty()) return uri;
    if (uri.empty() || uri.back() != '/') uri += '/';
    return uri + component;
}

// A base address the file store wrote with an absent organisation or application, rebuilt.
std::string repairedBase(const Json& result, const std::optional<std::string>& appkey) {
    const std::string uri = stringIn(result, kResultUri);
    // An address without either mark is returned as it came; the rebuilding below is only for the
    // broken ones.
    if (uri.find(kNullComponent) == std::string::npos && uri.find(kNullText) == std::string::npos)
        return uri;
    // The last three components are taken to be organisation, application and path.
    // "h/null/null/f" becomes "h/", and with the key "org#app" and the path "f" it is rebuilt as
    // "h/org/app/f".
    std::string base = dropPathComponents(uri, 3);
    std::string path = stringIn(result, kResultPath);
    if (path.empty()) path = HttpFileManager::kChatFilesCategory;
    const std::string organization = stringIn(result, kResultOrganization);
    const std::string application = stringIn(result, kResultApplicationName);
    // The names in the reply come first, and only if both are there. Otherwise the app key
    // supplies the pair, and with neither the path follows directly on the host.
    if (!organization.empty() && !application.empty()) {
        base = appendComponent(appendComponent(base, organization), application);
    } else if (appkey && !appkey->empty()) {
        std::string key = *appkey;
        std::replace(key.begin(), key.end(), '#', '/');
        base = appendComponent(base, key);
    }
    return appendComponent(base, path);
}

// The address of an uploaded file is the base, a slash and the uuid of the last entity in the
// reply. The secret is read from that same entity, so the two belong together.
std::string remoteOf(const std::string& base, const Json& result) {
    return base + "/" + stringIn(lastEntity(result), kResultUuid);
}

std::string secretOf(const Json& result) {
    return stringIn(lastEntity(result), kResultShareSecret);
}

// Says which pair of address and secret on the body the upload's reply is written to.
enum class FileRole { Main, Thumbnail };

// Links a body to its place in the file list. One body may have two entries, as a video has for
// itself and its thumbnail, so the position in the message cannot serve as the index.
struct Listed {
    std::shared_ptr<ITLMessageBody> body;
    FileRole role;
    size_t index;  // into the file list
};

}  // namespace

// Writes an enciphered copy into the temporary folder and returns its path; the source stays as it
// is. "" means that no copy was made, whether the source is missing, cannot be read or cannot be
// enciphered. The caller owns the copy and has to remove it.
std::string TLChatManager::encryptedFile(const std::string& path,
                                         const std::shared_ptr<TLMessage>& message) {
    if (!fileExists(path)) return "";
    auto bytes = readBytes(path);
    auto cryptor = chatCryptor();
    auto sealed = bytes && cryptor ? cryptor->encryptData(*bytes, {message}) : std::nullopt;
    if (!sealed) return "";
    // Two sends at once may copy files of the same name: each copy gets a name of its own.
    const fs::path copy =
        fs::path(DirectoryUtils::applicationTemporaryDirectory()) /
        (platform::foundation::makeUuid() + "-" + fs::path(path).filename().string());
    if (!writeAtomically(copy.string(), *sealed)) return "";
    return copy.string();
}

// Uploads the files of a message and writes their addresses and secrets into its bodies. It lists
// the files, enciphering copies where needed, uploads them in one call and then matches the
// replies to the bodies. The bodies get no address before the whole upload has succeeded. Null
// means failure; a message without attachments comes back unchanged, with no error.
std::shared_ptr<TLMessage> TLChatManager::_uploadMessage(const std::shared_ptr<TLMessage>& message,
                                                         const Progress& progress,
                                                         TLErrorPtr* error) {
    if (!message) return nullptr;
    const bool encrypt = message->requireEncryption();
    std::vector<std::string> files;
    std::vector<std::string> sources;  // the file each entry stands for, for errors
    std::vector<Listed> listed;
    bool hasAttachment = false;
    TLErrorPtr copyFailure;
    auto list = [&](const std::shared_ptr<ITLMessageBody>& body, FileRole role,
                    const std::string& path) {
        // A body without a local path gets no entry, so its present addresses stay untouched.
        if (path.empty()) return;
        std::string file = path;
        if (encrypt) {
            file = encryptedFile(path, message);
            // A file that exists but could not be sealed must not go out in the clear, nor be
            // left out silently.
            if (file.empty() && fileExists(path) && !copyFailure)
                copyFailure = TLErrors::unableToUploadFile(
                    static_cast<int64_t>(TLErrorCode::kUploadFailed), path);
        }
        // The index is taken before the file is added, so it points to the entry made in the next
        // line. An encrypted send of a missing file adds "", which keeps the lists in step and
        // later counts as not present.
        listed.push_back({body, role, files.size()});
        files.push_back(file);
        sources.push_back(path);
    };
    for (const auto& body : message->messageBodies()) {
        switch (body ? body->messageBodyType() : 0) {
            case TLMessageBodyTypeImage: {
                hasAttachment = true;
                auto image = std::static_pointer_cast<TLImageMessageBody>(body);
                if (auto picture = image->image()) {
                    // Must come before the path is read: it is the saved file that gets uploaded,
                    // not the picture in memory.
                    picture->saveOptimizedImageToDisk();
                    list(body, FileRole::Main, picture->localPath());
                }
                // A thumbnail is sent as a file of its own only with encryption, as the server
                // cannot scale an enciphered picture. In a plain message the receiver has it made
                // from the picture.
                if (encrypt) {
                    if (auto thumbnail = image->thumbnailImage())
                        thumbnail->saveOptimizedImageToDisk();
                    list(body, FileRole::Thumbnail, image->thumbnailLocalPath());
                }
                break;
            }
            case TLMessageBodyTypeVideo: {
                hasAttachment = true;
                auto video = std::static_pointer_cast<TLVideoMessageBody>(body);
                list(body, FileRole::Main, video->localPath());
                list(body, FileRole::Thumbnail, video->thumbnailLocalPath());
                break;
            }
            case TLMessageBodyTypeVoice:
            case TLMessageBodyTypeFile:
                hasAttachment = true;
                list(body, FileRole::Main,
                     std::static_pointer_cast<ITLFileMessageBody>(body)->localPath());
                break;
            default:
                break;
        }
    }
    // Only with encryption are the entries in `files` temporary copies. In a plain message they
    // are the user's own files, so the condition must stay. Empty entries are passed over by
    // removeFile.
    auto removeCopies = [&] {
        if (encrypt) {
            for (const auto& f : files) removeFile(f);
        }
    };
    if (!hasAttachment) {
        TLSetError(error, nullptr);
        return message;
    }
    // Checked after all bodies are listed but before anything is sent. The copies that did succeed
    // are removed first, so a failed send leaves none of them behind.
    if (copyFailure) {
        removeCopies();
        TLSetError(error, copyFailure);
        return nullptr;
    }

    // The upload skips files that are not there: results come back for the others, in order.
    std::vector<bool> present(files.size());
    // This has to be settled before the upload, because afterwards removeCopies deletes the
    // enciphered files and each would look missing.
    size_t presentCount = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        present[i] = fileExists(files[i]);
        if (present[i]) ++presentCount;
    }
    std::shared_ptr<ICloudFileProgress> adapter;
    if (progress) adapter = std::make_shared<TLChatProgressAdapter>(progress, message);
    TLErrorPtr failure;
    // Category and flag are the same for every file, but each list must be as long as `files`. The
    // copies are removed right after the call, whether it worked or not.
    auto results = HttpFileManager::uploadFiles(
        files, std::vector<std::string>(files.size(), HttpFileManager::kChatFilesCategory),
        std::vector<bool>(files.size(), true), adapter, &failure);
    removeCopies();
    if (!failure && results && results->size() != presentCount) {
        // An address the configuration cannot make also skips a file: nothing went for it.
        for (size_t i = 0, r = 0; i < files.size(); ++i) {
            if (!present[i]) continue;
            // Names the first file that was there but has no result left. With three files, the
            // second missing, and one result, the first takes it, the second is skipped, and the
            // third is reported, by its source path and not by that of the removed copy.
            if (r++ >= results->size()) {
                failure = TLErrors::unableToUploadFile(
                    static_cast<int64_t>(TLErrorCode::kUploadFailed), sources[i]);
                break;
            }
        }
    }
    // A missing result without an error still fails the send; the error then names the first
    // source, or "" when nothing was listed.
    if (failure || !results) {
        if (!failure)
            failure = TLErrors::unableToUploadFile(static_cast<int64_t>(TLErrorCode::kUploadFailed),
                                                   sources.empty() ? "" : sources.front());
        TLSetError(error, failure);
        return nullptr;
    }
    if (progress) progress->setProgress(1.0f, message);

    // Results in file order, one per file that was there.
    std::vector<std::optional<Json>> resultOf(files.size());
    for (size_t i = 0, r = 0; i < files.size(); ++i) {
        // Only present files use up a result: with the second of three missing, result 0 goes to
        // file 0 and result 1 to file 2, while file 1 stays empty. The count check above keeps the
        // index within the results.
        if (present[i]) resultOf[i] = (*results)[r++];
    }
    const auto appkey = env_.appkey ? env_.appkey() : std::nullopt;
    for (const auto& entry : listed) {
        const auto& result = resultOf[entry.index];
        // The file was not there, so there is nothing to write; the body keeps the address and
        // secret it had.
        if (!result) continue;
        // The cast needs no check at run time, since only picture, video, voice and file bodies
        // are ever listed.
        auto file = std::static_pointer_cast<ITLFileMessageBody>(entry.body);
        const auto type = entry.body->messageBodyType();
        if (entry.role == FileRole::Main) {
            file->setRemotePath(remoteOf(repairedBase(*result, appkey), *result));
            file->setSecretKey(secretOf(*result));
            if (type == TLMessageBodyTypeImage && !encrypt) {
                // The receiver asks the file store for a thumbnail of the picture itself.
                auto image = std::static_pointer_cast<TLImageMessageBody>(entry.body);
                // The empty thumbnail secret is a signal: fetchForAccount takes it to mean that
                // the server makes the thumbnail, and uses the picture's own secret for it. The
                // remote path must be set on the picture before it is copied here.
                image->setThumbnailRemotePath(image->remotePath());
                image->setThumbnailSecretKey("");
            }
        } else {
            const std::string remote = remoteOf(stringIn(*result, kResultUri), *result);
            if (type == TLMessageBodyTypeImage) {
                auto image = std::static_pointer_cast<TLImageMessageBody>(entry.body);
                image->setThumbnailRemotePath(remote);
                image->setThumbnailSecretKey(secretOf(*result));
            } else if (type == TLMessageBodyTypeVideo) {
                auto video = std::static_pointer_cast<TLVideoMessageBody>(entry.body);
                video->setThumbnailRemotePath(remote);
                video->setThumbnailSecretKey(secretOf(*result));
            }
        }
    }
    // Clears an error that the caller's variable may still hold from an earlier call.
    TLSetError(error, nullptr);
    return message;
}
