/*
 * Tests how the chat manager downloads, deciphers, stores and uploads message attachments. One
 * fixture plays the file store with a scripted HTTP server that can hold back its answers; the
 * other runs the devserver, so pictures make a real round trip. In both, a delegate records the
 * manager's status reports, and tests wait on the main queue until the expected number has come in
 * before they look at body states, stored rows, files on disk and request counts. Tests of what
 * happens in mid-download follow a fixed order: hold the answers, queue the messages, act,
 * release, then wait for the ends.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "devserver/DevServer.h"
#include "devserver/Raster.h"
#include "devserver/TestServer.h"
#include "im/chat/HttpFileManager.h"
#include "im/chat/TLChatManagerTestSupport.h"
#include "im/chat/TLDownloadQueue.h"
#include "im/core/DirectoryUtils.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLChatLocation.h"
#include "im/store/TLChatVideo.h"
#include "im/store/TLChatVoice.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLMessage+TLCategory.h"
#include "im/store/TLVideoMessageBody.h"
#include "im/store/TLVoiceMessageBody.h"
#include "platform/foundation/Uuid.h"
#include "tests/support/http/TestHttpServer.h"

namespace {

namespace fs = std::filesystem;
using chattest::allowedOnMain;
using chattest::Json;
using chattest::ownStore;
using platform::dispatch::runMainQueueUntil;

// A received message is stored (for the account logged in) before anything of it is downloaded.
std::shared_ptr<TLMessage> stored(std::shared_ptr<TLMessage> message) {
    // The owner is decided at the moment of the call, so a test that switches accounts later keeps
    // this row under the earlier one. With no user name set, the row goes to "me".
    const auto account =
        TLSDKInfoCenter::sharedInstance().loginInfo().string("username").value_or("me");
    // A non-fatal check, because gtest's ASSERT macros can only be used in functions that return
    // void.
    EXPECT_TRUE(ownStore()->saveNewMessages({message}, account));
    return message;
}

// A file that cannot be opened reads as an empty string, so comparing the result with a non-empty
// payload also proves that the file exists.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void writeFile(const fs::path& p, const std::string& bytes) {
    // An output stream creates a file but not its folders, so these come first.
    fs::create_directories(p.parent_path());
    // The unnamed stream is closed at the end of this statement, so the bytes are written out
    // before the caller goes on. A file already there is replaced.
    std::ofstream(p, std::ios::binary) << bytes;
}

// Records the attachment callbacks.
class AttachmentRecorder : public TLChatManagerDelegate {
  public:
    // The callbacks write under this lock and changes() reads under it, so a test can poll the
    // count while reports are still coming in.
    std::mutex mutex;
    std::vector<TLErrorPtr> statusChanges;  // only the final ones (after the start report)
    int starts = 0, fullProgress = 0;
    std::vector<TLErrorPtr> fetched;
    void didMessageAttachmentsStatusChanged(const std::shared_ptr<TLMessage>&,
                                            const TLErrorPtr& e) override {
        std::lock_guard lock(mutex);
        // Each report adds one entry, so a download that begins and ends adds two: twelve complete
        // downloads make 24 entries. A null entry means the report carried no error.
        statusChanges.push_back(e);
    }
    void didFetchingMessageAttachments(const std::shared_ptr<TLMessage>&, float p) override {
        std::lock_guard lock(mutex);
        // Partial progress is ignored; just a report of exactly 1.0 counts as complete.
        if (p == 1.0f) ++fullProgress;
    }
    void didFetchMessage(const std::shared_ptr<TLMessage>&, const TLErrorPtr& e) override {
        std::lock_guard lock(mutex);
        fetched.push_back(e);
    }
    size_t changes() {
        std::lock_guard lock(mutex);
        return statusChanges.size();
    }
};

// A cipher that refuses to decipher anything.
struct BrokenCryptor : ITLChatCryptor {
    std::optional<TLBytes> encryptData(const TLBytes& d, const TLChatCryptorArgs&) override {
        return d;
    }
    // An empty optional is how a cipher says it failed, as distinct from a deciphered file that
    // happens to be empty. Encryption passes the bytes through unchanged, so only the reading side
    // breaks.
    std::optional<TLBytes> decryptData(const TLBytes&, const TLChatCryptorArgs&) override {
        return std::nullopt;
    }
};

// The file store played by a scripted server: GETs answer `payload` (or wait while `hold` is
// set), uploads answer the scripted replies in turn.
class AttachmentsTest : public chattest::ChatManagerTest {
  protected:
    void SetUp() override {
        ChatManagerTest::SetUp();
        server.get("/.*", [this](const httplib::Request&, httplib::Response& res) {
            // The wait below gives up the mutex while it sleeps. That lets several requests stand
            // here together, eleven in the tests that hold, and lets release() take the lock to
            // wake them.
            std::unique_lock lock(holdMutex);
            ++arrived;
            holdCv.notify_all();
            // The test releases the hold (its tear-down at the latest).
            holdCv.wait(lock, [this] { return !hold; });
            res.set_content(payload, "application/octet-stream");
        });
        server.post("/.*", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(holdMutex);
            // Replies are used up from the front, one per POST, so a test lists them in the order
            // it expects the uploads. Once the script has run out, an empty object is answered.
            Json reply = uploadReplies.empty() ? Json::object() : uploadReplies.front();
            if (!uploadReplies.empty()) uploadReplies.erase(uploadReplies.begin());
            // The reply's own "status" member doubles as the HTTP status, with 200 when it is
            // absent. {"status": 500, "error": "no"} is therefore sent as a 500 with that same
            // JSON as its body.
            res.status = reply.value("status", 200);
            res.set_content(reply.dump(), "application/json");
        });
        server.start();
        auto config = TLSDKInfoCenter::sharedInstance().configInfo();
        // The port is read from the server once it has started, and the manager's requests are
        // pointed there.
        config->setApi("127.0.0.1:" + std::to_string(server.port()));
        setAccount();
        TLSDKInfoCenter::sharedInstance().loginInfo().set("token", "tok");
        attachments = std::make_shared<AttachmentRecorder>();
        manager_->addDelegate(attachments, std::nullopt);
    }
    void TearDown() override {
        // A handler still waiting on the hold would never return, so the hold is lifted before the
        // server is stopped. This also covers a test that left early on a failed ASSERT.
        release();
        server.stop();
        ChatManagerTest::TearDown();
    }
    // Can be called more than once: the flag stays down, so later requests are answered at once
    // until a test raises it again.
    void release() {
        std::lock_guard lock(holdMutex);
        hold = false;
        holdCv.notify_all();
    }
    // The GET handler matches any path and sends the same payload, so the name matters only to the
    // client, which derives the local file from it.
    std::string fileUrl(const std::string& name) {
        return server.url("/org/app/chatfiles/" + name);
    }
    // A received voice message as the wire reader makes it.
    std::shared_ptr<TLMessage> receivedVoice(const std::string& url, bool enciphered = false) {
        // Goes through the manager's own serializer rather than setting fields by hand, so the
        // body's local path and state are those a message off the wire would get.
        XMPPChatdata chat;
        chat.setFromJid(std::string(kAppkey) + "_bob@" + kChatDomain + "/phone");
        chat.setToJid(std::string(kAppkey) + "_me@" + kChatDomain);
        // A fresh id per call keeps the messages apart in the store; twelve calls must give twelve
        // rows.
        chat.setChatId(platform::foundation::makeUuid());
        chat.setRawMessage(
            Json{{"from", "bob"},
                 {"to", "me"},
                 {"bodies", Json::array({Json{{"type", "audio"}, {"url", url}, {"secret", "s"}}})}}
                .dump());
        auto message = manager_->serializer().chatdataToMessage(chat);
        message->setIsEncryptedOnServer(enciphered);
        return stored(message);
    }
    // Looks at the first body only, and the cast is unchecked, so the message must begin with a
    // file body.
    static TLAttachmentDownloadStatus voiceState(const std::shared_ptr<TLMessage>& m) {
        return std::static_pointer_cast<ITLFileMessageBody>(m->messageBodies()[0])
            ->attachmentDownloadStatus();
    }
    // Twelve received voice messages queued for download while the file store holds its
    // answers: eleven download, the twelfth waits for a slot.
    TLMessageList queueTwelveHeldVoices() {
        {
            // The hold goes up before the first message is queued, so no download can finish early
            // and free a slot for the twelfth. The inner block then drops the lock, which the
            // handlers need to reach their wait.
            std::lock_guard lock(holdMutex);
            hold = true;
        }
        TLMessageList messages;
        for (int i = 0; i < 12; ++i)
            messages.push_back(receivedVoice(fileUrl("v" + std::to_string(i))));
        // Runs on the chat queue and returns when all twelve have been added, so a caller can read
        // the queue's counts straight away.
        manager_->chatQueue().sync([&] {
            for (const auto& m : messages) manager_->addMessageToDownloadQueue(m);
        });
        return messages;
    }
    // The number is a running total since the test began, not the reports still to come, and more
    // than that also satisfies it. A test that waited for 11 starts waits for 24 to see all twelve
    // downloads through.
    bool waitForChanges(size_t n) {
        return runMainQueueUntil([&] { return attachments->changes() >= n; });
    }
    // Twelve of bob's voice messages download (held); `mark` marks them read meanwhile.
    void downloadsEndAfterAReadMark(const std::function<void()>& mark) {
        auto db = TLDBManager::sharedInstance();
        const auto messages = queueTwelveHeldVoices();
        ASSERT_TRUE(waitForChanges(11));  // the eleven have begun
        mark();
        // Waits until the mark shows in the database while the answers are still held. Without
        // this a download could end first, and the test would no longer cover the order it is
        // about.
        ASSERT_TRUE(runMainQueueUntil([&] {
            return allowedOnMain(db)->unreadMessagesCountForConversation("bob", kMe) == 0;
        }));
        release();
        // Twelve starts and twelve ends; the twelfth message can only begin after the release has
        // freed a slot.
        ASSERT_TRUE(waitForChanges(24));
        ASSERT_TRUE(
            runMainQueueUntil([&] { return manager_->downloadQueue().downloadingCount() == 0; }));
        // A download that wrote back its own older, unread copy of the message when it ended would
        // undo the mark and fail here.
        for (const auto& m : messages) {
            EXPECT_EQ(voiceState(m), TLAttachmentDownloadStatusSucceeded);
            EXPECT_TRUE(allowedOnMain(db)->loadMessage(m->messageId(), kMe)->isRead)
                << m->messageId();
        }
        // Counted again, because the zero seen before the release says nothing about what the
        // ending downloads did to the conversation.
        EXPECT_EQ(allowedOnMain(db)->unreadMessagesCountForConversation("bob", kMe), 0u);
    }

    testsupport::TestHttpServer server;
    std::shared_ptr<AttachmentRecorder> attachments;
    // Taken by the handlers for the hold flag, the arrival count and the scripted replies, and by
    // tests when they change the hold.
    std::mutex holdMutex;
    std::condition_variable holdCv;
    bool hold = false;
    int arrived = 0;
    std::string payload = "file-bytes";
    // Filled by a test before it starts an upload, and emptied by the POST handler as the requests
    // come.
    std::vector<Json> uploadReplies;
};

TEST_F(AttachmentsTest, TheTwelfthAutomaticDownloadWaitsForAFreeSlot) {
    const auto messages = queueTwelveHeldVoices();
    auto& queue = manager_->downloadQueue();
    // No waiting is needed: queueing was synchronous, and the held answers keep the eleven slots
    // taken. Twelve queued less eleven downloading leaves one waiting.
    EXPECT_EQ(queue.downloadingCount(), 11u);
    EXPECT_EQ(queue.waitingCount(), 1u);
    // Messages are taken in the order they were added, so the one left waiting is the last.
    EXPECT_FALSE(queue.isDownloading(messages.back()));
    EXPECT_FALSE(
        fs::exists(std::static_pointer_cast<ITLFileMessageBody>(messages.back()->messageBodies()[0])
                       ->localPath()));

    release();
    // Each message reports its start and its end.
    ASSERT_TRUE(waitForChanges(24));
    // Waited for separately, since having all 24 reports does not show that the queue has given
    // back its last slot.
    ASSERT_TRUE(runMainQueueUntil([&] { return queue.downloadingCount() == 0; }));
    EXPECT_EQ(queue.downloadingCount(), 0u);
    EXPECT_EQ(queue.waitingCount(), 0u);
    for (const auto& m : messages) {
        EXPECT_EQ(voiceState(m), TLAttachmentDownloadStatusSucceeded);
        EXPECT_EQ(
            readFile(
                std::static_pointer_cast<ITLFileMessageBody>(m->messageBodies()[0])->localPath()),
            payload);
    }
    std::lock_guard lock(attachments->mutex);
    // Covers the starts as well as the ends: none of the 24 reports may carry an error.
    for (const auto& e : attachments->statusChanges) EXPECT_FALSE(e);
}

// The chat is cleared while eleven of its voice messages download and a twelfth waits for a slot:
// the eleven's files are dropped as they arrive, the twelfth is never fetched, and none of them
// is stored again; each still reports its end and frees its slot.
TEST_F(AttachmentsTest, DownloadsOfAClearedChatBringNothingBack) {
    const auto messages = queueTwelveHeldVoices();
    ASSERT_TRUE(waitForChanges(11));  // the eleven have begun
    // The count is twelve, not eleven, because the waiting message was stored before its download
    // just like the others.
    EXPECT_EQ(allowedOnMain(manager_->conversationForChatter("bob", false))->removeAllMessages(),
              12u);
    release();
    auto& queue = manager_->downloadQueue();
    // Eleven starts plus twelve ends make 23: the waiting message reports an end without having
    // begun.
    ASSERT_TRUE(waitForChanges(23));  // the eleven's starts and every end
    ASSERT_TRUE(runMainQueueUntil([&] { return queue.downloadingCount() == 0; }));
    EXPECT_EQ(queue.waitingCount(), 0u);
    // One request for each download that had begun; a twelfth would mean the waiting message was
    // fetched after its chat was cleared.
    EXPECT_EQ(server.requestCount(), 11u);
    auto db = TLDBManager::sharedInstance();
    // Checked by chatter and then across the whole account, so a row that came back under some
    // other chat would show up too.
    EXPECT_TRUE(allowedOnMain(db)->loadMessagesOfChatter("bob", kMe)->empty());
    EXPECT_TRUE(allowedOnMain(db)->loadMessagesForAccount(kMe)->empty());
    for (const auto& m : messages)
        EXPECT_FALSE(fs::exists(
            std::static_pointer_cast<ITLFileMessageBody>(m->messageBodies()[0])->localPath()))
            << m->messageId();
}

// The agent leaves the chat (its read mark) or deletes it from the list while its voice messages
// download; the mark is written before the downloads end, and each download's stored state
// leaves its message read.
TEST_F(AttachmentsTest, DownloadsEndingAfterLeavingTheChatLeaveItsMessagesRead) {
    // The mark is written later rather than within this call, which is why the helper polls for
    // the unread count to reach zero.
    downloadsEndAfterAReadMark(
        [this] { manager_->conversationForChatter("bob", false)->markMessagesAsReadLater(); });
}

TEST_F(AttachmentsTest, DownloadsEndingAfterTheChatIsDeletedLeaveItsMessagesRead) {
    downloadsEndAfterAReadMark([this] {
        manager_->conversationForChatter("bob", false);
        // Removing the conversation must leave its messages stored: the helper afterwards loads
        // each of the twelve rows and reads its read flag.
        EXPECT_TRUE(manager_->removeConversationByChatter("bob", false));
    });
}

TEST_F(AttachmentsTest, NamesFromPeersStayInTheirFolder) {
    const fs::path dir = DirectoryUtils::chatAudioDirForChatter("bob");
    // The second name is percent-encoded and decodes to "../../escape". Both must end up as plain
    // file names inside bob's audio folder, and the download must still succeed.
    for (const std::string name : {"..", "..%2F..%2Fescape"}) {
        auto message = receivedVoice(fileUrl(name));
        auto body = std::static_pointer_cast<ITLFileMessageBody>(message->messageBodies()[0]);
        TLErrorPtr error;
        allowedOnMain(manager_)->_downloadAttachmentsForMessage(message, false, nullptr, &error);
        EXPECT_FALSE(error) << name;
        EXPECT_EQ(fs::path(body->localPath()).parent_path(), dir) << name;
        // The parent check compares path text only, and "dir/.." also has dir as its parent.
        // Reading the payload back shows that the path names a real file.
        EXPECT_EQ(readFile(body->localPath()), payload);
    }
    // A stored path that climbs out is refused before anything is fetched.
    auto message = receivedVoice(fileUrl("x"));
    auto body = std::static_pointer_cast<ITLFileMessageBody>(message->messageBodies()[0]);
    // From the audio folder this climbs two levels and names "escape" there.
    body->setLocalPath((dir / ".." / ".." / "escape").string());
    // The loop above has already made requests, so the count is compared with this snapshot rather
    // than with zero.
    const size_t before = server.requestCount();
    // The automatic download and the fetch on demand are separate ways in, and each has to refuse
    // the path itself. The error is declared inside the loop so that the first refusal cannot pass
    // for the second.
    for (bool automatic : {true, false}) {
        TLErrorPtr error;
        if (automatic) {
            allowedOnMain(manager_)->_downloadAttachmentsForMessage(message, false, nullptr,
                                                                    &error);
        } else {
            allowedOnMain(manager_)->fetchMessage(message, nullptr, &error);
        }
        EXPECT_TRUE(error);
        EXPECT_EQ(voiceState(message), TLAttachmentDownloadStatusFailed);
    }
    EXPECT_EQ(server.requestCount(), before);
    // The same place as the stored path, written without the ".." steps.
    EXPECT_FALSE(fs::exists(dir.parent_path().parent_path() / "escape"));
}

TEST_F(AttachmentsTest, DecipherFailureGivesStateTwoAndAnError) {
    manager_->setChatCryptor(std::make_shared<BrokenCryptor>());
    // Automatic: the voice file arrives but cannot be read.
    auto voice = receivedVoice(fileUrl("v"), true);
    manager_->chatQueue().sync([&] { manager_->addMessageToDownloadQueue(voice); });
    // The start and the end; the last entry is then the end, which has to carry the error.
    ASSERT_TRUE(waitForChanges(2));
    {
        std::lock_guard lock(attachments->mutex);
        ASSERT_TRUE(attachments->statusChanges.back());
        EXPECT_EQ(attachments->statusChanges.back()->errorCode(), 1003u);
    }
    EXPECT_EQ(voiceState(voice), TLAttachmentDownloadStatusFailed);
    auto path =
        std::static_pointer_cast<ITLFileMessageBody>(voice->messageBodies()[0])->localPath();
    EXPECT_FALSE(fs::exists(path));  // a later fetch brings it again
    // A file that cannot be deciphered must not cost the message its stored row.
    auto row = ownStore()->loadMessage(voice->messageId(), kMe);
    ASSERT_TRUE(row);

    // On demand: the same.
    TLErrorPtr error;
    // This way in hands its error back through the out parameter, which starts out null, so the
    // check does not depend on the recorder.
    allowedOnMain(manager_)->fetchMessage(voice, nullptr, &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(voiceState(voice), TLAttachmentDownloadStatusFailed);
}

TEST_F(AttachmentsTest, OnlyTheFilesJustFetchedAreDeciphered) {
    // A cipher that marks what it deciphered.
    struct Marking : ITLChatCryptor {
        std::optional<TLBytes> encryptData(const TLBytes& d, const TLChatCryptorArgs&) override {
            return d;
        }
        std::optional<TLBytes> decryptData(const TLBytes& d, const TLChatCryptorArgs&) override {
            // The added mark makes each pass visible: "file-bytes" becomes "file-bytes!" after
            // one, and a second pass would add another.
            TLBytes out(d);
            out.push_back('!');
            return out;
        }
    };
    manager_->setChatCryptor(std::make_shared<Marking>());
    const fs::path dir = DirectoryUtils::chatImageDirForChatter("bob");
    auto picture = TLChatImage::initWithFile("dummy", "p");
    auto thumb = TLChatImage::initWithFile("dummy", "p");
    auto body = TLImageMessageBody::initWithImage(picture, thumb);
    // The bodies are built on a dummy file name and get their real places here, both in the folder
    // of bob's pictures.
    picture->setLocalPath((dir / "full").string());
    thumb->setLocalPath((dir / "thumb").string());
    body->setRemotePath(fileUrl("full"));
    body->setThumbnailRemotePath(fileUrl("thumb"));
    body->setThumbnailSecretKey("ts");
    auto message = TLMessage::initWithReceiver("me", {body});
    message->setIsEncryptedOnServer(true);
    stored(message);
    // The full picture is already on disk in readable form. Running the cipher over it again would
    // spoil it, and here would leave a "!" at its end.
    writeFile(dir / "full", "opened before");

    manager_->asyncFetchAttachmentForMessage(message);
    ASSERT_TRUE(waitForChanges(2));
    EXPECT_EQ(readFile(dir / "thumb"), payload + "!");
    // Unchanged bytes show both that the picture was not fetched over and that the cipher did not
    // touch it.
    EXPECT_EQ(readFile(dir / "full"), "opened before");
    EXPECT_EQ(body->thumbnailDownloadStatus(), TLAttachmentDownloadStatusSucceeded);
}

TEST_F(AttachmentsTest, ThumbnailEntriesGoTogetherEvenWithoutSecrets) {
    const fs::path dir = DirectoryUtils::chatImageDirForChatter("bob");
    auto picture = TLChatImage::initWithFile("dummy", "p");
    auto thumb = TLChatImage::initWithFile("dummy", "p");
    auto image = TLImageMessageBody::initWithImage(picture, thumb);
    thumb->setLocalPath((dir / "t").string());
    image->setThumbnailRemotePath(fileUrl("p"));  // no secret of either kind
    auto video = TLVideoMessageBody::initWithChatObject(TLChatVideo::initWithFile("dummy", "v"));
    video->setThumbnailLocalPath((dir / "vt").string());
    video->setThumbnailRemotePath(fileUrl("vt"));
    auto message = stored(TLMessage::initWithReceiver("me", {image, video}));

    TLErrorPtr error;
    // One call serves the whole message: the thumbnails of the picture and of the video are both
    // fetched.
    allowedOnMain(manager_)->fetchMessageThumbnail(message, nullptr, &error);
    // The description is evaluated only when the check fails, so the null error of a good run is
    // not dereferenced.
    EXPECT_FALSE(error) << error->description();
    EXPECT_EQ(image->thumbnailDownloadStatus(), TLAttachmentDownloadStatusSucceeded);
    auto requests = server.requests();
    // The requests follow the order of the bodies, picture first and video second, and the checks
    // below rely on that.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("thumbnail"), "true");  // made by the server from the picture
    // The video's cover is a file of its own, so the server is not asked to make one.
    EXPECT_FALSE(requests[1].header("thumbnail"));
    EXPECT_EQ(readFile(dir / "vt"), payload);
}

TEST_F(AttachmentsTest, DownloadsALastProcessLeftInProgressEndFailedAtLogin) {
    setAccount();
    auto db = TLDBManager::sharedInstance();
    // Saves the body in whatever state it has at the call, so the download states have to be set
    // first.
    auto received = [&](const std::string& id, std::shared_ptr<ITLMessageBody> body) {
        auto m = TLMessage::initWithReceiver("me", {std::move(body)});
        m->setFrom("bob");
        m->setMessageId(id);
        EXPECT_TRUE(allowedOnMain(db)->saveMessage(m, "me"));
    };
    auto image = TLImageMessageBody::initWithImage(TLChatImage::initWithFile("dummy", "p"),
                                                   TLChatImage::initWithFile("dummy", "t"));
    // Stands for a process that stopped halfway: the thumbnail had arrived while the picture was
    // still on its way.
    image->setAttachmentDownloadStatus(TLAttachmentDownloadStatusDownloading);
    image->setThumbnailDownloadStatus(TLAttachmentDownloadStatusSucceeded);
    received("image", image);
    auto voice = TLVoiceMessageBody::initWithChatObject(TLChatVoice::initWithFile("dummy", "v"));
    voice->setAttachmentDownloadStatus(TLAttachmentDownloadStatusPending);
    received("voice", voice);
    // Drops the live message objects, so that the checks read what login left in the database and
    // not the bodies built above.
    TLMessagePool::clearPool();
    login();
    auto status = [&](const std::string& id) {
        auto m = TLMessagePool::addDBObjectToPool(allowedOnMain(db)->loadMessage(id, "me"));
        return std::static_pointer_cast<ITLFileMessageBody>(m->messageBodies().at(0));
    };
    auto storedImage = std::static_pointer_cast<TLImageMessageBody>(status("image"));
    // Of the three saved states only the one in progress changes: Downloading becomes Failed,
    // while Succeeded and Pending stay as they were.
    EXPECT_EQ(storedImage->attachmentDownloadStatus(), TLAttachmentDownloadStatusFailed);
    EXPECT_EQ(storedImage->thumbnailDownloadStatus(), TLAttachmentDownloadStatusSucceeded);
    // Never begun: left for a tap.
    EXPECT_EQ(status("voice")->attachmentDownloadStatus(), TLAttachmentDownloadStatusPending);
}

TEST_F(AttachmentsTest, DownloadsKeepTheAccountTheyWereQueuedFor) {
    auto message = receivedVoice(fileUrl("v"));
    // Queued while "me" was logged in; another account logs in before it starts.
    ASSERT_TRUE(manager_->downloadQueue().add({message, kMe}));
    setAccount("other");
    manager_->asyncFetchAttachmentForMessage(message);
    ASSERT_TRUE(waitForChanges(1));
    EXPECT_TRUE(attachments->statusChanges.back());
    EXPECT_EQ(server.requestCount(), 0u);  // nothing fetched under the other account's token
    EXPECT_EQ(voiceState(message), TLAttachmentDownloadStatusFailed);
    auto db = TLDBManager::sharedInstance();
    // The failure must leave the row with its first owner and must not store a copy under the
    // account now logged in.
    EXPECT_TRUE(allowedOnMain(db)->loadMessage(message->messageId(), kMe));
    EXPECT_FALSE(allowedOnMain(db)->loadMessage(message->messageId(), "other"));
    // A download refused for its account still has to give back its slot, or the queue would
    // slowly fill up.
    EXPECT_TRUE(
        runMainQueueUntil([&] { return manager_->downloadQueue().downloadingCount() == 0; }));
}

TEST_F(AttachmentsTest, AMessageWithoutMediaStillReportsItsEnd) {
    auto message = TLMessage::initWithReceiver(
        "me",
        {TLLocationMessageBody::initWithChatObject(TLChatLocation::initWithLatitude(1, 2, "x"))});
    // A location has no file to fetch, yet it passes through the queue like any other message, so
    // that listeners get their end report.
    manager_->chatQueue().sync([&] { manager_->addMessageToDownloadQueue(message); });
    ASSERT_TRUE(waitForChanges(1));
    EXPECT_FALSE(attachments->statusChanges.back());
    // Full progress is reported once even though nothing was transferred.
    EXPECT_EQ(attachments->fullProgress, 1);
    EXPECT_EQ(server.requestCount(), 0u);
}

// ---- upload ----

Json uploadReply(const std::string& uri, const std::string& uuid, const std::string& secret,
                 Json extra = Json::object()) {
    Json r = {{"uri", uri},
              {"entities", Json::array({Json{{"uuid", uuid}, {"share-secret", secret}}})}};
    // Applied last, so an extra member replaces one of the same name above. A "status" here would
    // also set the HTTP status of the answer.
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

TEST_F(AttachmentsTest, UploadAssignsRemoteFieldsPerBody) {
    const fs::path src = DirectoryUtils::chatBufferDir();
    writeFile(src / "v.mp4", "video");
    writeFile(src / "vt.jpg", "cover");
    writeFile(src / "a.amr", "voice");

    // A plain text message uploads nothing.
    TLErrorPtr error = TLErrors::lackOfParameters();
    // The error goes in already set, so finding it null afterwards shows that a successful call
    // clears it.
    EXPECT_TRUE(allowedOnMain(manager_)->_uploadMessage(textTo("bob", "hi"), nullptr, &error));
    EXPECT_FALSE(error);
    EXPECT_EQ(server.requestCount(), 0u);

    auto video = TLVideoMessageBody::initWithChatObject(
        TLChatVideo::initWithFile((src / "v.mp4").string(), "v"));
    video->setThumbnailLocalPath((src / "vt.jpg").string());
    auto voice = TLVoiceMessageBody::initWithChatObject(
        TLChatVoice::initWithFile((src / "a.amr").string(), "a"));
    auto message = TLMessage::initWithReceiver("bob", {video, voice});
    // Two bodies make three uploads, in this order: the video, its thumbnail, then the voice file.
    // Each reply has its own uuid and secret, so a mix-up between the fields would show.
    uploadReplies = {uploadReply("http://h/o/a/chatfiles", "v1", "sv"),
                     uploadReply("http://h/(null)/x/chatfiles", "t1", "st"),
                     uploadReply("http://h/null/null/chatfiles", "a1", "sa")};
    ASSERT_TRUE(allowedOnMain(manager_)->_uploadMessage(message, nullptr, &error))
        << error->description();
    EXPECT_EQ(video->remotePath(), "http://h/o/a/chatfiles/v1");
    EXPECT_EQ(video->secretKey(), "sv");
    // A thumbnail's address is taken as returned.
    EXPECT_EQ(video->thumbnailRemotePath(), "http://h/(null)/x/chatfiles/t1");
    EXPECT_EQ(video->thumbnailSecretKey(), "st");
    // A base address with an absent organisation is rebuilt from the application key.
    EXPECT_EQ(voice->remotePath(), "http://h/org/app/chatfiles/a1");
    EXPECT_EQ(voice->secretKey(), "sa");

    // A refused upload leaves every body as it was.
    writeFile(src / "b.amr", "voice");
    auto again = TLVoiceMessageBody::initWithChatObject(
        TLChatVoice::initWithFile((src / "b.amr").string(), "b"));
    // A recognisable old value, to show that a refused upload does not clear or replace it.
    again->setRemotePath("old");
    uploadReplies = {Json{{"status", 500}, {"error", "no"}}};
    EXPECT_FALSE(allowedOnMain(manager_)->_uploadMessage(
        TLMessage::initWithReceiver("bob", {again}), nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->signedErrorCode(), 500);
    EXPECT_EQ(again->remotePath(), "old");
}

// ---- against the devserver's file store ----

class AttachmentsDevserverTest : public chattest::ChatManagerTest {
  protected:
    void SetUp() override {
        ChatManagerTest::SetUp();
        dataDir = home_->path() / "devserver";
        fs::create_directories(dataDir);
        // The seed gets the same password that is used to log in below, and the returned user and
        // application key are the ones the server will know.
        const auto [user, appkey] = devserver::test::writeSeedWithMessagingPassword(
            devserver::test::seedFile(), dataDir / "seed.json", "s3cret");
        devserver::Options o;
        o.dataDir = dataDir / "data";
        o.seedFile = dataDir / "seed.json";
        server = std::make_unique<devserver::DevServer>(o);
        // The seed file must be written before this, and the host is asked for only after it.
        server->start();
        auto config = TLSDKInfoCenter::sharedInstance().configInfo();
        config->setApi(server->messagingHost());
        config->setAppkey(appkey);
        TLSDKInfoCenter::sharedInstance().loginInfo().replaceAll(
            {{"username", user}, {"password", "s3cret"}});
        TLErrorPtr e;
        {
            // These two guards let the token request use the store and the network on the main
            // thread, and they last only to the end of this block.
            platform::dispatch::storecheck::AllowedOnMain login;
            platform::dispatch::netcheck::AllowedOnMain request;
            TLSDKInfoCenter::sharedInstance().updateTokenWithError(&e);
        }
        // A fatal failure in the set-up makes gtest skip the test body, so no test runs without a
        // token.
        ASSERT_FALSE(e) << *e;
        attachments = std::make_shared<AttachmentRecorder>();
        manager_->addDelegate(attachments, std::nullopt);
    }
    void TearDown() override {
        // The server keeps its data under the test's home folder, so it is stopped and destroyed
        // before the base class tears down.
        server->stop();
        server.reset();
        ChatManagerTest::TearDown();
    }

    fs::path dataDir;
    std::unique_ptr<devserver::DevServer> server;
    std::shared_ptr<AttachmentRecorder> attachments;
};

TEST_F(AttachmentsDevserverTest, PicturesRoundTripEncipheredOrNot) {
    devserver::Raster raster(400, 300, {30, 160, 90});
    for (bool enciphered : {true, false}) {
        SCOPED_TRACE(enciphered);
        // Each round has folders of its own, here and on the receiving side, so the second cannot
        // pass on files left by the first.
        const fs::path src = home_->path() / (enciphered ? "e" : "p");
        writeFile(src / "pic.jpg", raster.encodeJpeg());
        auto picture = TLChatImage::initWithFile((src / "pic.jpg").string(), "pic");
        // No thumbnail is handed over, yet the enciphered round must end with a thumbnail file,
        // address and secret of its own.
        auto sent = TLImageMessageBody::initWithImage(picture, nullptr);
        auto message = TLMessage::initWithReceiver("bob", {sent});
        message->setRequireEncryption(enciphered);
        // Counts the entries directly in the temporary folder, to be compared after the upload.
        const size_t tmpBefore =
            std::distance(fs::directory_iterator(DirectoryUtils::applicationTemporaryDirectory()),
                          fs::directory_iterator());
        TLErrorPtr error;
        ASSERT_TRUE(allowedOnMain(manager_)->_uploadMessage(message, nullptr, &error))
            << error->description();
        // The enciphered copies lived only for the upload.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(DirectoryUtils::applicationTemporaryDirectory()),
                          fs::directory_iterator()),
            static_cast<long>(tmpBefore));
        // A server cannot shrink a picture it cannot read, so an enciphered one needs a separately
        // uploaded thumbnail. A plain one shares the picture's address, and the server makes the
        // small version on request.
        if (enciphered) {
            EXPECT_NE(sent->thumbnailRemotePath(), sent->remotePath());
            EXPECT_FALSE(sent->thumbnailSecretKey().empty());
        } else {
            EXPECT_EQ(sent->thumbnailRemotePath(), sent->remotePath());
            EXPECT_EQ(sent->thumbnailSecretKey(), "");
        }

        // The receiver's side: the thumbnail comes automatically, the picture on demand.
        const fs::path got =
            fs::path(DirectoryUtils::chatImageDirForChatter("bob")) / (enciphered ? "e" : "p");
        auto rPicture = TLChatImage::initWithFile("dummy", "pic");
        auto rThumb = TLChatImage::initWithFile("dummy", "pic");
        auto received = TLImageMessageBody::initWithImage(rPicture, rThumb);
        rPicture->setLocalPath((got / "full").string());
        rThumb->setLocalPath((got / "thumb").string());
        received->setRemotePath(sent->remotePath());
        received->setSecretKey(sent->secretKey());
        received->setThumbnailRemotePath(sent->thumbnailRemotePath());
        // In the plain round the thumbnail is fetched from the picture's own address, so it takes
        // the picture's secret; its own is empty.
        received->setThumbnailSecretKey(enciphered ? sent->thumbnailSecretKey()
                                                   : sent->secretKey());
        auto incoming = TLMessage::initWithReceiver("me", {received});
        incoming->setIsEncryptedOnServer(enciphered);
        stored(incoming);
        // The recorder lives through both rounds, so the wait is for two reports more than were
        // there before.
        const size_t seen = attachments->changes();
        manager_->chatQueue().sync([&] { manager_->addMessageToDownloadQueue(incoming); });
        ASSERT_TRUE(runMainQueueUntil([&] { return attachments->changes() >= seen + 2; }));
        EXPECT_FALSE(attachments->statusChanges.back());
        EXPECT_EQ(received->thumbnailDownloadStatus(), TLAttachmentDownloadStatusSucceeded);
        // The automatic download brought only the thumbnail; this call fetches the full picture.
        ASSERT_TRUE(allowedOnMain(manager_)->fetchMessage(incoming, nullptr, &error));
        EXPECT_FALSE(error);
        EXPECT_EQ(received->attachmentDownloadStatus(), TLAttachmentDownloadStatusSucceeded);

        // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so that a failure does not print
        // whole JPEG files.
        EXPECT_TRUE(readFile(got / "full") == readFile(picture->localPath()));
        if (enciphered) {
            EXPECT_TRUE(readFile(got / "thumb") == readFile(sent->thumbnailLocalPath()));
        } else {
            // The server's thumbnail is a newly made image with no local copy to compare bytes
            // with. It is enough that it decodes and is narrower than the 400 pixels sent.
            auto small = devserver::Raster::decode(readFile(got / "thumb"));
            ASSERT_TRUE(small);
            EXPECT_LT(small->width(), raster.width());
        }
    }
}

}  // namespace
