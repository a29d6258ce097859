/*
 * Checks the serializer in both directions against literal wire JSON and literal stanza addresses.
 * The fixture builds outgoing messages and received records with fixed ids and times, and gives
 * the serializer a real converter and a cipher that a test can swap. Writing tests compare parsed
 * JSON, so key order does not count; reading tests go through deserializeChat and so also touch
 * the message pool and the chat folders' paths. The last two tests call the static helpers and
 * need no fixture.
 */
#include "im/chat/TLChatSerializer.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include "im/chat/ChatPartsTestSupport.h"
#include "im/chat/TLChatCryptor.h"
#include "im/core/DirectoryUtils.h"
#include "im/core/TLUsernameConverter.h"
#include "im/store/TLChatCommand.h"
#include "im/store/TLChatFile.h"
#include "im/store/TLChatImage.h"
#include "im/store/TLChatLocation.h"
#include "im/store/TLChatText.h"
#include "im/store/TLChatVideo.h"
#include "im/store/TLChatVoice.h"
#include "im/store/TLCommandMessageBody.h"
#include "im/store/TLFileMessageBody.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLLocationMessageBody.h"
#include "im/store/TLMessage+TLCategory.h"
#include "im/store/TLTextMessageBody.h"
#include "im/store/TLVideoMessageBody.h"
#include "im/store/TLVoiceMessageBody.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;  // key order on the wire is free: compare unordered
using OJson = nlohmann::ordered_json;

// A cipher that always fails, standing in for a peer with another key or a broken cipher.
class FailingCryptor : public ITLChatCryptor {
  public:
    // An empty optional is how a cipher reports failure, as distinct from empty bytes. The
    // serializer turns it into an empty text when writing and into Unreadable when reading.
    std::optional<TLBytes> encryptData(const TLBytes&, const TLChatCryptorArgs&) override {
        return std::nullopt;
    }
    std::optional<TLBytes> decryptData(const TLBytes&, const TLChatCryptorArgs&) override {
        return std::nullopt;
    }
};

// Holds a serializer wired to one known nickname and a replaceable cipher, with helpers that build
// a message, write it out, and build and decode a received record. The login name callback is left
// null, so the serializer falls back to the info center's login information, where these tests
// expect "me".
class TLChatSerializerTest : public ChatPartsTest {
  protected:
    // The cipher callback captures `this` and reads the `cryptor` member, which is declared
    // further down and so is not yet initialised here. This works because the constructor stores
    // the callback without calling it; keep it that way or swap the two members.
    TLChatSerializer serializer{{
        std::make_shared<TLUsernameConverter>(),
        [this] { return cryptor; },
        [](const std::string& account, const std::string& groupId) -> std::optional<std::string> {
            // The single known nickname. Other pairs, such as "me" in "g2", exercise the fallback
            // to the user name.
            if (account == "me" && groupId == "g1") return "MyNick";
            return std::nullopt;
        },
        nullptr,
    }};
    // Read afresh at each call, so assigning another cipher in the middle of a test takes effect
    // at once.
    std::shared_ptr<ITLChatCryptor> cryptor = std::make_shared<TLChatCryptor>();

    static std::shared_ptr<TLMessage> message(const std::string& from, const std::string& to,
                                              TLMessageBodyList bodies) {
        auto m = TLMessage::initWithReceiver(to, bodies);
        m->setFrom(from);
        // This id and time differ from those in received(), so an assertion shows which side a
        // value came from.
        m->setMessageId("m1");
        m->setTimestamp(1700000000123);
        return m;
    }
    Json wire(const std::shared_ptr<TLMessage>& m) {
        auto text = serializer.messageToRawString(m);
        EXPECT_TRUE(text);
        // If writing failed, the expectation above has already recorded it; parsing "null" lets
        // the test go on, where parsing an empty text would throw.
        return Json::parse(text.value_or("null"));
    }
    // A one-to-one record as the session hands it over: alice to me.
    static XMPPChatdata received(const Json& body,
                                 const std::string& fromJid = "org#app_alice@chat.example") {
        // Stays plain and one-to-one unless the test sets the group, anonymous or offline flag on
        // the returned record.
        XMPPChatdata chat;
        chat.setFromJid(fromJid);
        chat.setToJid("org#app_me@chat.example");
        chat.setChatId("c42");
        chat.setTimestamp(1700000000999);
        chat.setRawMessage(body.dump());
        return chat;
    }
    std::shared_ptr<TLMessage> decode(const XMPPChatdata& chat,
                                      TLChatDecodeStatus* status = nullptr) {
        // No origin is passed, so the sender has to come from the record's address and the address
        // checks are in force.
        return serializer.deserializeChat(chat, std::nullopt, status);
    }
    template <class T>
    static std::shared_ptr<T> only(const std::shared_ptr<TLMessage>& m) {
        auto bodies = m->messageBodies();
        // The expectation does not stop the function, so the empty list is handled again below. A
        // body of another kind gives null through the cast, which callers check or would trip
        // over.
        EXPECT_EQ(bodies.size(), 1u);
        return bodies.empty() ? nullptr : std::dynamic_pointer_cast<T>(bodies[0]);
    }
};

// ---- writing ----

// A chat screen marks a voice message played on its row queue while the message is written out
// on another thread, to the wire or to the store: each reads the extension whole, old or new.
TEST_F(TLChatSerializerTest, ExtensionReplacedWhileTheMessageIsWrittenOut) {
    auto m = message("alice", "me",
                     {TLTextMessageBody::initWithChatObject(TLChatText::initWithText("hi"))});
    // Set before the thread starts, so that even the first write finds "isPlayed".
    m->setExt(OJson{{"isPlayed", false}});
    std::atomic<bool> done{false};
    std::thread screen([&] {
        // Each replacement is a fresh object with a nested entry and a 40-character string, larger
        // than the first extension. A reader that caught it half replaced would be likely to miss
        // the key or fail to parse.
        for (int i = 0; i < 3000; ++i)
            m->setExt(
                OJson{{"isPlayed", i % 2 == 0}, {"agentInfo", {{"name", std::string(40, 'a')}}}});
        done = true;
    });
    int written = 0;
    // Runs for as long as the thread keeps replacing the extension, and at least 20 times in case
    // the thread finishes early.
    while (!done.load() || written < 20) {
        // The store's path and the wire's path each read the extension on their own, so both are
        // exercised in every round.
        const auto row = TLMessageCategory::toManagedObject(*m, "me", std::nullopt);
        ASSERT_TRUE(row && row->ext);
        EXPECT_TRUE(Json::parse(*row->ext).contains("isPlayed"));
        EXPECT_TRUE(wire(m)["ext"].contains("isPlayed"));
        ++written;
    }
    // The thread holds references to `m` and `done`, so it has to end before they go out of scope.
    screen.join();
}

TEST_F(TLChatSerializerTest, WritesTheMessageObject) {
    auto text = TLTextMessageBody::initWithChatObject(TLChatText::initWithText("hi"));
    // No extension was set, and the expected object has no "ext" key at all rather than a null
    // one.
    EXPECT_EQ(wire(message("a", "b", {text})),
              Json::parse(R"({"from":"a","to":"b","bodies":[{"type":"txt","msg":"hi"}]})"));

    // An empty body list is still written, as [].
    auto empty = message("a", "b", {});
    empty->setExt(OJson{{"requireId", "r1"}, {"isHouse", true}});
    EXPECT_EQ(wire(empty), Json::parse(R"({"from":"a","to":"b","bodies":[],
                                           "ext":{"requireId":"r1","isHouse":true}})"));

    // A text that is not UTF-8 cannot be written; the stanza then carries no text.
    auto broken = message(
        "a", "b", {TLTextMessageBody::initWithChatObject(TLChatText::initWithText("\xff\xfe"))});
    // The bytes 0xFF and 0xFE occur nowhere in UTF-8, so the JSON library refuses to write them.
    // One call reports nothing; the other still returns a record, with an empty text.
    EXPECT_EQ(serializer.messageToRawString(broken), std::nullopt);
    EXPECT_EQ(serializer.serializeChat(broken)->rawMessage(), "");
}

TEST_F(TLChatSerializerTest, WritesEveryBodyKind) {
    auto voice = TLChatVoice::initWithFile("none", "v.amr");
    // Duration and length are set by hand, so the figures in the expected JSON do not depend on
    // reading an audio file.
    voice->setDuration(7);
    voice->setFileLength(1234);
    auto voiceBody = TLVoiceMessageBody::initWithChatObject(voice);
    voiceBody->setRemotePath("http://f/chatfiles/abc");
    voiceBody->setSecretKey("s1");

    auto file = TLChatFile::initWithFile("none", "doc.pdf");
    file->setFileLength(99);
    // No secret is set on this body, and the expected object has no "secret" key, unlike the voice
    // body's.
    auto fileBody = TLFileMessageBody::initWithChatObject(file);
    fileBody->setRemotePath("http://f/chatfiles/def");

    auto picture = TLChatImage::initWithFile("none", "p.jpg");
    picture->setSize({480, 240});
    picture->setFileLength(5000);
    auto imageBody =
        TLImageMessageBody::initWithImage(picture, TLChatImage::initWithFile("none", "p.jpg"));
    imageBody->setRemotePath("http://f/chatfiles/img1");
    imageBody->setThumbnailSecretKey("ts");  // no secret, no thumbnail address

    auto video = TLChatVideo::initWithFile("none", "m.mov");
    // No thumbnail address or secret is set on the video either, and its expected object has no
    // "thumb" keys, whereas the picture's has an empty "thumb".
    video->setShouldGenerateThumbnail(false);
    auto videoBody = TLVideoMessageBody::initWithChatObject(video);
    // Duration, length and size are set on the body itself here, where the voice and picture cases
    // set them on the chat object and expect the body to take them over.
    videoBody->setDuration(12);
    videoBody->setFileLength(777);
    videoBody->setSize({640, 480});
    videoBody->setRemotePath("http://f/chatfiles/vid1");
    videoBody->setSecretKey("vs");

    auto command = TLChatCommand::create();
    command->setCmd("refresh");

    const std::pair<std::shared_ptr<ITLMessageBody>, const char*> cases[] = {
        {TLLocationMessageBody::initWithChatObject(
             TLChatLocation::initWithLatitude(1.5, 2.25, "Main St")),
         R"({"type":"loc","addr":"Main St","lat":1.5,"lng":2.25})"},
        {TLCommandMessageBody::initWithChatObject(command), R"({"type":"cmd","action":"refresh"})"},
        {voiceBody,
         R"({"type":"audio","url":"http://f/chatfiles/abc","filename":"v.amr","secret":"s1",
             "length":7,"file_length":1234})"},
        {fileBody,
         R"({"type":"file","url":"http://f/chatfiles/def","filename":"doc.pdf","file_length":99})"},
        {imageBody,
         R"({"type":"img","url":"http://f/chatfiles/img1","filename":"p.jpg","thumb_secret":"ts",
             "thumb":"","size":{"width":480.0,"height":240.0},"file_length":5000})"},
        {videoBody,
         R"({"type":"video","url":"http://f/chatfiles/vid1","filename":"m.mov","secret":"vs",
             "length":12,"file_length":777,"size":{"width":640.0,"height":480.0}})"},
    };
    for (const auto& [body, expected] : cases) {
        // Dumping and parsing again turns the ordered object into an unordered one, so the
        // comparison ignores key order.
        auto dict = TLChatSerializer::createMessageBodyDictFromBody(body);
        // Stops before an empty optional is dereferenced; the expected text tells which case it
        // was.
        ASSERT_TRUE(dict) << expected;
        EXPECT_EQ(Json::parse(dict->dump()), Json::parse(expected));
    }
}

TEST_F(TLChatSerializerTest, GroupMessagesCarryTheSendersNickname) {
    auto text = [] { return TLTextMessageBody::initWithChatObject(TLChatText::initWithText("x")); };
    // "me" in "g1" is the pair for which the fixture has a nickname.
    auto known = message("me", "g1", {text()});
    known->setIsGroup(true);
    EXPECT_EQ(wire(known)["from"], "MyNick");
    // No nickname is known in "g2", so the user name goes on the wire.
    auto unknown = message("me", "g2", {text()});
    unknown->setIsGroup(true);
    EXPECT_EQ(wire(unknown)["from"], "me");
    // The group part of the receiver selects the nickname, and the written sender joins that group
    // to the sender's own nickname: "g1__MyNick", not "g1__someone".
    auto anonymous = message("me", "g1__someone", {text()});
    anonymous->setIsAnonymous(true);
    EXPECT_EQ(wire(anonymous)["from"], "g1__MyNick");

    auto chat = serializer.serializeChat(known);
    // The record's address still names the account "me"; the nickname appears in the JSON alone.
    EXPECT_EQ(chat->fromJid(), "org#app_me@chat.example");
    EXPECT_EQ(chat->toJid(), "org#app_g1@conf.example");
    EXPECT_EQ(chat->groupSenderJid(), chat->fromJid());
    EXPECT_TRUE(chat->isGroup());
    EXPECT_EQ(chat->chatId(), "m1");
    EXPECT_EQ(chat->timestamp(), 1700000000123);
    EXPECT_FALSE(chat->isEncrypted());
    // The chatter part of "g1__someone" moves behind the slash of the room's address.
    EXPECT_EQ(serializer.serializeChat(anonymous)->toJid(), "org#app_g1@conf.example/someone");
    EXPECT_EQ(serializer.serializeChat(message("me", "bob", {}))->toJid(),
              "org#app_bob@chat.example");
}

// ---- reading ----

TEST_F(TLChatSerializerTest, ReadsEveryBodyKind) {
    // Seven elements mix good and odd input. Numbers written as strings ("31.5", "7") are expected
    // to be read, while the upper-case type and the element without a type are expected to be
    // skipped.
    auto m = decode(received(Json::parse(R"({"from":"alice","to":"me","ext":{"isPlayed":false},
        "bodies":[{"type":"txt","msg":"hello"},
                  {"type":"loc","lat":"31.5","lng":121,"addr":"Dock"},
                  {"type":"cmd","action":"ping"},
                  {"type":"TXT","msg":"skipped"},
                  {"msg":"no type"},
                  {"type":"audio","url":"http://f/chatfiles/abc","filename":"v.amr",
                   "length":"7","file_length":1234},
                  {"type":"file","url":"http://f/chatfiles/def","filename":"doc.pdf",
                   "secret":"fs","file_length":99}]})")));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->from(), "alice");
    EXPECT_EQ(m->to(), "me");
    EXPECT_EQ(Json::parse(m->ext().dump()), Json::parse(R"({"isPlayed":false})"));
    auto bodies = m->messageBodies();
    // Seven elements less the two skipped ones. The indexes below count the survivors, so the
    // audio body is number 3 although it stands sixth in the JSON.
    ASSERT_EQ(bodies.size(), 5u);

    EXPECT_EQ(std::dynamic_pointer_cast<TLTextMessageBody>(bodies[0])->text(), "hello");
    auto loc = std::dynamic_pointer_cast<TLLocationMessageBody>(bodies[1]);
    EXPECT_EQ(loc->latitude(), 31.5);
    EXPECT_EQ(loc->longitude(), 121);
    EXPECT_EQ(loc->address(), "Dock");
    EXPECT_EQ(std::dynamic_pointer_cast<TLCommandMessageBody>(bodies[2])->action(), "ping");

    // The folder belongs to the sender. Within it the file is named after the last part of the
    // address, "abc", while the "filename" from the JSON, "v.amr", is kept just for display.
    const fs::path dir = DirectoryUtils::chatAudioDirForChatter("alice");
    auto voice = std::dynamic_pointer_cast<TLVoiceMessageBody>(bodies[3]);
    EXPECT_EQ(voice->duration(), 7);
    EXPECT_EQ(voice->fileLength(), 1234);
    EXPECT_EQ(voice->displayName(), "v.amr");
    EXPECT_EQ(voice->remotePath(), "http://f/chatfiles/abc");
    // The JSON had no "secret", which reads as an empty string.
    EXPECT_EQ(voice->secretKey(), "");
    // Reading the message leaves the attachment itself pending.
    EXPECT_EQ(voice->attachmentDownloadStatus(), TLAttachmentDownloadStatusPending);
    EXPECT_EQ(fs::path(voice->localPath()), dir / "abc");

    auto file = std::dynamic_pointer_cast<TLFileMessageBody>(bodies[4]);
    EXPECT_EQ(file->secretKey(), "fs");
    EXPECT_EQ(file->fileLength(), 99);
    EXPECT_EQ(fs::path(file->localPath()),
              fs::path(DirectoryUtils::chatFileDirForChatter("alice")) / "def");
}

TEST_F(TLChatSerializerTest, ReadsPictureAndVideoThumbnails) {
    const fs::path dir = DirectoryUtils::chatImageDirForChatter("alice");
    // The thumbnail at the picture's own address gets a file of its own; secrets default to "".
    auto img = only<TLImageMessageBody>(decode(received(Json::parse(R"({"from":"alice","bodies":[
        {"type":"img","url":"http://f/chatfiles/img1","filename":"p.jpg","file_length":5000,
         "thumb":"http://f/chatfiles/img1","size":{"width":480,"height":240}}]})"))));
    ASSERT_TRUE(img);
    EXPECT_EQ(fs::path(img->localPath()), dir / "img1");
    EXPECT_EQ(fs::path(img->thumbnailLocalPath()), dir / "thumb_img1");
    EXPECT_EQ(img->size(), (TLSize{480, 240}));
    // The JSON has no thumbnail size, so it is worked out: 480 is 4 times 120 and 240 is about 2.7
    // times 90; dividing both sides by the larger factor gives 120 x 60.
    EXPECT_EQ(img->thumbnailSize(), (TLSize{120, 60}));
    EXPECT_EQ(img->fileLength(), 5000);
    EXPECT_EQ(img->secretKey(), "");
    EXPECT_EQ(img->thumbnailSecretKey(), "");
    EXPECT_EQ(img->attachmentDownloadStatus(), TLAttachmentDownloadStatusPending);
    // The thumbnail starts out as downloading while the picture itself stays pending.
    EXPECT_EQ(img->thumbnailDownloadStatus(), TLAttachmentDownloadStatusDownloading);

    // The thumbnail has an address of its own here, so its file is plain "t" with no "thumb_"
    // prefix. Without a "thumb_secret" it takes the picture's secret "s". The body names no
    // sender; the folder is still alice's, from the address.
    auto own = only<TLImageMessageBody>(decode(received(Json::parse(R"({"bodies":[
        {"type":"img","url":"http://f/a","secret":"s","thumb":"http://f/t"}]})"))));
    EXPECT_EQ(fs::path(own->thumbnailLocalPath()), dir / "t");
    EXPECT_EQ(own->thumbnailSecretKey(), "s");

    // A video without "thumb" takes the video's address and its name without ".mp4".
    auto video = only<TLVideoMessageBody>(decode(received(Json::parse(R"({"bodies":[
        {"type":"video","url":"http://f/chatfiles/vid1","length":12,"file_length":777,
         "secret":"vs","size":{"width":640,"height":480}}]})"))));
    ASSERT_TRUE(video);
    const fs::path vdir = DirectoryUtils::chatVideoDirForChatter("alice");
    // The ".mp4" ending keeps the video apart from its thumbnail, since both names come from the
    // same address.
    EXPECT_EQ(fs::path(video->localPath()), vdir / "vid1.mp4");
    EXPECT_EQ(fs::path(video->thumbnailLocalPath()), vdir / "vid1");
    EXPECT_EQ(video->thumbnailRemotePath(), "http://f/chatfiles/vid1");
    EXPECT_EQ(video->thumbnailSecretKey(), "vs");
    EXPECT_EQ(video->size(), (TLSize{640, 480}));
    EXPECT_EQ(video->duration(), 12);
    EXPECT_EQ(video->fileLength(), 777);
}

TEST_F(TLChatSerializerTest, NamesFromPeersStayInTheChatFolder) {
    // The last part of this address is "..", which used as a file name would lead out of the
    // folder.
    auto file = only<TLFileMessageBody>(decode(received(Json::parse(R"({"bodies":[
        {"type":"file","url":"http://f/x/.."}]})"))));
    ASSERT_TRUE(file);
    const fs::path dir = DirectoryUtils::chatFileDirForChatter("alice");
    EXPECT_EQ(fs::path(file->localPath()).parent_path(), dir);
    // The parent test is not enough: parent_path works on the text of the path, so for a path
    // ending in "/.." it would still give the folder.
    EXPECT_NE(fs::path(file->localPath()).filename(), "..");
}

TEST_F(TLChatSerializerTest, CompletesAndPoolsTheMessage) {
    XMPPChatdata chat = received(Json::parse(R"({"from":"alice","to":"me","bodies":[]})"));
    // The offline mark is a property of the record, not of the JSON, so it shows whether
    // deserializeChat carries it over.
    chat.setOfflineMessage(true);
    auto m = decode(chat);
    ASSERT_TRUE(m);
    // The id and time have no place in the JSON; they can come from the record alone.
    EXPECT_EQ(m->messageId(), "c42");
    EXPECT_EQ(m->timestamp(), 1700000000999);
    EXPECT_TRUE(m->isOfflineMessage());
    EXPECT_FALSE(m->isEncryptedOnServer());
    EXPECT_FALSE(m->requireEncryption());
    EXPECT_TRUE(m->messageBodies().empty());
    // Compares pointers: the pool holds the very object that was returned, not a copy.
    EXPECT_EQ(TLMessagePool::messageWithMessageId("c42"), m);
}

TEST_F(TLChatSerializerTest, SendersComeFromTheStanza) {
    // Shared by the decodes below; each one that is given it sets it anew, so no result carries
    // over to the next check.
    TLChatDecodeStatus status{};
    // Group: the room is the sender, the room nickname the group sender; the JSON "from" is not
    // used, but a body naming another room is forged.
    XMPPChatdata group = received(Json::parse(R"({"from":"whoever","to":"g1","bodies":[]})"),
                                  "org#app_g1@conf.example");
    group.setIsGroup(true);
    // The record's nickname field carries the group sender's name; the body's "from" says
    // "whoever" and must not show up.
    group.setAnonymousNick("Bob");
    auto g = decode(group, &status);
    ASSERT_TRUE(g);
    EXPECT_EQ(status, TLChatDecodeStatus::Decoded);
    EXPECT_EQ(g->from(), "g1");
    // The body says "to": "g1", which is checked against the room; the receiver of the message is
    // the logged-in user.
    EXPECT_EQ(g->to(), "me");
    EXPECT_EQ(g->groupSenderName(), "Bob");
    EXPECT_TRUE(g->isGroup());
    // Same stanza address, but the body now names room "g2", so the message is refused.
    group.setRawMessage(R"({"to":"g2","bodies":[]})");
    EXPECT_FALSE(decode(group, &status));
    EXPECT_EQ(status, TLChatDecodeStatus::ForgedSender);

    // Anonymous: the chatter is made of the room and the sender's resource.
    XMPPChatdata anon = received(Json::parse(R"({"from":"x","to":"g1__me","bodies":[]})"),
                                 "org#app_g1@conf.example");
    // Changes how the same room address is read: the sender becomes group plus nickname, and the
    // receiver is taken from the body as it stands.
    anon.setIsAnonymous(true);
    anon.setAnonymousNick("anon7");
    auto a = decode(anon);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->from(), "g1__anon7");
    EXPECT_EQ(a->to(), "g1__me");
    EXPECT_TRUE(a->isAnonymous());
    // From an account's own address (or another service's room) it names no group: forged.
    for (const char* fromJid : {"org#app_bob@chat.example/phone", "org#app_g1@other.example/x"}) {
        // Neither address equals the room address made for the group id read from it: the first is
        // under the chat domain, the second under another service. The message is refused before a
        // sender is put together.
        XMPPChatdata fake =
            received(Json::parse(R"({"from":"bob","to":"me","bodies":[]})"), fromJid);
        fake.setIsAnonymous(true);
        fake.setAnonymousNick("phone");
        EXPECT_FALSE(decode(fake, &status)) << fromJid;
        EXPECT_EQ(status, TLChatDecodeStatus::ForgedSender) << fromJid;
    }

    // One-to-one: a body naming someone else is dropped; letter case does not matter.
    EXPECT_FALSE(
        decode(received(Json::parse(R"({"from":"mallory","to":"me","bodies":[]})")), &status));
    EXPECT_EQ(status, TLChatDecodeStatus::ForgedSender);
    // A "from" that is not a string counts as naming someone else.
    EXPECT_FALSE(decode(received(Json::parse(R"({"from":7,"bodies":[]})"))));
    // The sender keeps the spelling of the address, "alice", not that of the body.
    EXPECT_EQ(decode(received(Json::parse(R"({"from":"Alice","bodies":[]})")))->from(), "alice");
    EXPECT_EQ(decode(received(Json::parse(R"({"bodies":[]})")))->from(), "alice");

    // Every form of sender address, the body naming alice or nobody: only alice's own address
    // (any letter case in the domain, any resource) is alice. The converter's removal of the
    // application key and the chat domain also makes "alice" of other accounts' addresses: those
    // are forged.
    struct Form {
        const char* fromJid;
        const char* sender;  // none: dropped as forged
    };
    // The first three forms differ in resource and in the letter case of the domain, neither of
    // which counts. The others do not equal the address that the converter makes for the name it
    // reads from them.
    const Form forms[] = {
        {"org#app_alice@chat.example", "alice"},
        {"org#app_alice@chat.example/phone", "alice"},
        {"org#app_alice@CHAT.EXAMPLE/phone", "alice"},
        {"alice@chat.example", nullptr},
        {"org#app_org#app_alice@chat.example", nullptr},
        {"org#app_alice@chat.example@chat.example", nullptr},
        {"org#app_alice@other.example", nullptr},
        {"chat.example", nullptr},
    };
    for (const auto& f : forms) {
        // The body without "from" cannot contradict the address, so a refusal there shows that the
        // address test works by itself.
        for (const char* body : {R"({"from":"alice","bodies":[]})", R"({"bodies":[]})"}) {
            auto m = decode(received(Json::parse(body), f.fromJid), &status);
            if (f.sender) {
                ASSERT_TRUE(m) << f.fromJid << " " << body;
                EXPECT_EQ(m->from(), f.sender) << f.fromJid;
            } else {
                EXPECT_FALSE(m) << f.fromJid << " " << body;
                EXPECT_EQ(status, TLChatDecodeStatus::ForgedSender) << f.fromJid << " " << body;
            }
        }
    }

    // The caller's reading of the stanza wins over the record's address.
    auto viaOrigin =
        serializer.deserializeChat(received(Json::parse(R"({"from":"carol","bodies":[]})")),
                                   TLStanzaOrigin{"carol", ""}, &status);
    // The record's address is alice's and the body names carol, which would be forged if the
    // address were used. With the origin naming carol, the body agrees and the address is not
    // checked.
    ASSERT_TRUE(viaOrigin);
    EXPECT_EQ(viaOrigin->from(), "carol");
}

TEST_F(TLChatSerializerTest, UnreadableTextsGiveNoMessage) {
    TLChatDecodeStatus status{};
    // The first and third texts do not parse at all. The array and the quoted string are valid
    // JSON but not objects, which covers the second half of the test in chatdataToMessage.
    for (const char* text : {"not json", "[1,2]", "", "\"txt\""}) {
        XMPPChatdata chat = received(Json::object());
        chat.setRawMessage(text);
        EXPECT_FALSE(decode(chat, &status)) << text;
        // The status began as Decoded, the first enumerator, so this value was written by the
        // call.
        EXPECT_EQ(status, TLChatDecodeStatus::Unreadable);
    }
}

TEST_F(TLChatSerializerTest, EncipheredMessagesRoundTrip) {
    auto out =
        message("me", "bob",
                {TLTextMessageBody::initWithChatObject(TLChatText::initWithText("secret words"))});
    out->setExt(OJson{{"requireId", "r9"}});
    out->setRequireEncryption(true);
    auto chat = serializer.serializeChat(out);
    ASSERT_TRUE(chat->isEncrypted());
    // A word of the message must not show through in the record's text.
    EXPECT_EQ(chat->rawMessage().find("secret"), std::string::npos);
    // What a peer with the shared key sees: Base64 of AES-256 of the JSON text.
    auto plain = TLChatCryptor().decryptData(*tl_base64DecodedData(chat->rawMessage()), {});
    ASSERT_TRUE(plain);
    // messageToRawString does not encipher, even for a message that requires it, so it gives the
    // plain text to compare with.
    EXPECT_EQ(std::string(plain->begin(), plain->end()), *serializer.messageToRawString(out));

    // Kept as a copy because the same record is decoded a second time below, with another cipher.
    XMPPChatdata in = *chat;  // as bob receives it
    auto m = decode(in);
    ASSERT_TRUE(m);
    // The sender comes from the record's address, which serializeChat made for "me".
    EXPECT_EQ(m->from(), "me");
    EXPECT_TRUE(m->isEncryptedOnServer());
    // The flag asking for encryption belongs to the outgoing message; a received one just tells
    // how it travelled.
    EXPECT_FALSE(m->requireEncryption());
    EXPECT_EQ(only<TLTextMessageBody>(m)->text(), "secret words");
    EXPECT_EQ(m->ext().value("requireId", ""), "r9");

    // With a cipher that fails, nothing is sent and nothing is read.
    cryptor = std::make_shared<FailingCryptor>();
    // The record still exists, but its text is empty.
    EXPECT_EQ(serializer.serializeChat(out)->rawMessage(), "");
    TLChatDecodeStatus status{};
    // This record was readable a few lines above, so the failing cipher is what makes it
    // Unreadable.
    EXPECT_FALSE(decode(in, &status));
    EXPECT_EQ(status, TLChatDecodeStatus::Unreadable);
}

TEST(TLChatSerializerHelpersTest, ThumbnailSizes) {
    // The larger of width/120 and height/90 decides. For 960 x 1280 that is the height, about 14.2
    // times too large, giving 67.5 x 90; for 240 x 90 it is the width, twice too large, giving 120
    // x 45. Sizes that already fit, such as 100 x 80 and exactly 120 x 90, stay as they are.
    const std::pair<TLSize, TLSize> cases[] = {
        {{480, 240}, {120, 60}}, {{960, 1280}, {67.5, 90}}, {{100, 80}, {100, 80}},
        {{120, 90}, {120, 90}},  {{640, 480}, {120, 90}},   {{240, 90}, {120, 45}},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(TLChatSerializer::calculateThumbSize(in), out) << in.width << "x" << in.height;
    }
}

TEST(TLChatSerializerHelpersTest, BodyTypeNames) {
    // Names must match in letter case, so "TXT" is unknown like the empty string. A missing type
    // also gives 0, which lets callers pass an absent key straight in.
    const std::pair<std::optional<std::string>, int32_t> cases[] = {
        {"txt", 1},  {"img", 2}, {"video", 3}, {"loc", 4}, {"audio", 5},
        {"file", 6}, {"cmd", 7}, {"TXT", 0},   {"", 0},    {std::nullopt, 0},
    };
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(TLChatSerializer::messageBodyTypeFromString(name), type)
            << name.value_or("(none)");
    }
}

}  // namespace
