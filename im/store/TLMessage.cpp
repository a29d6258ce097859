/*
 * Builds chat message records, gives new ones an id and time, and keeps each body linked to the
 * record holding it. New records draw on a process-wide millisecond counter; stored ones keep the
 * identity they are given and may hold their bodies as text until a method needs the list. Each
 * record has one mutex for bodies and extension; its other fields are used without it. The
 * sender's name comes from one process-wide provider.
 */
#include "im/store/TLMessage.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "im/core/TLDateCategory.h"
#include "im/store/TLImageMessageBody.h"
#include "im/store/TLJson.h"
#include "im/store/TLMessageId.h"
#include "im/store/TLMessagePool.h"
#include "im/store/TLVideoMessageBody.h"

namespace {

std::mutex& providerMutex() {
    static std::mutex m;
    return m;
}

std::function<std::string()>& provider() {
    static std::function<std::string()> p;
    return p;
}

}  // namespace

// Key is private to the class, yet the constructor is public because std::make_shared must reach
// it. Records therefore come from the factories, owned by a shared_ptr as shared_from_this()
// requires.
TLMessage::TLMessage(Key) {}

TLMessage::~TLMessage() {
    TLMessagePool::recordEnded();
}

std::shared_ptr<TLMessage> TLMessage::create() {
    auto m = std::make_shared<TLMessage>(Key{});
    m->stampCreationTime();
    return m;
}

std::shared_ptr<TLMessage> TLMessage::initWithReceiver(const std::string& receiver,
                                                       const TLMessageBodyList& bodies) {
    auto m = std::make_shared<TLMessage>(Key{});
    m->from_ = loginUserName();
    m->to_ = receiver;
    m->linkBodies(m, bodies);
    // Id and time are taken last, as the record is complete.
    m->stampCreationTime();
    return m;
}

std::shared_ptr<TLMessage> TLMessage::initStored(const std::string& from, const std::string& to,
                                                 const std::string& messageId, int64_t timestamp,
                                                 const TLMessageBodyList& bodies) {
    auto m = std::make_shared<TLMessage>(Key{});
    m->from_ = from;
    m->to_ = to;
    m->messageId_ = messageId;
    m->timestamp_ = timestamp;
    m->linkBodies(m, bodies);
    return m;
}

std::shared_ptr<TLMessage> TLMessage::initStored(const std::string& from, const std::string& to,
                                                 const std::string& messageId, int64_t timestamp,
                                                 std::string storedBodies,
                                                 StoredBodiesReader read) {
    auto m = initStored(from, to, messageId, timestamp, TLMessageBodyList{});
    m->storedBodies_ = std::move(storedBodies);
    m->readStoredBodies_ = read;
    return m;
}

void TLMessage::buildStoredBodies() const {
    if (!readStoredBodies_) return;
    // Taking the reader out first makes this a one-time step: later calls return at the check
    // above, even when the text held no bodies.
    const auto read = std::exchange(readStoredBodies_, nullptr);
    // lock_ is held and not recursive, so neither `read` nor a body's setMessage may call a
    // locking method of this record.
    const auto bodies = read(storedBodies_);
    std::string().swap(storedBodies_);
    auto self = std::const_pointer_cast<TLMessage>(shared_from_this());
    bodies_.reserve(bodies.size());
    for (const auto& b : bodies) {
        if (!b) continue;
        bodies_.push_back(b);
        b->setMessage(self);
    }
}

void TLMessage::linkBodies(const std::shared_ptr<TLMessage>& self,
                           const TLMessageBodyList& bodies) {
    std::lock_guard lock(lock_);
    bodies_.reserve(bodies.size());
    for (const auto& b : bodies) {
        if (!b) continue;
        bodies_.push_back(b);
        b->setMessage(self);
    }
}

void TLMessage::setLoginUserNameProvider(std::function<std::string()> p) {
    std::lock_guard lock(providerMutex());
    provider() = std::move(p);
}

std::string TLMessage::loginUserName() {
    std::function<std::string()> p;
    {
        std::lock_guard lock(providerMutex());
        // Copied so that the provider runs after the mutex is released and may itself install
        // another provider without deadlock.
        p = provider();
    }
    return p ? p() : std::string();
}

int64_t TLMessage::nextCreationMilliseconds() {
    // Ids begin with the creation millisecond; two records made within one millisecond would
    // share it, so each takes the next free millisecond after the last one handed out.
    static std::atomic<int64_t> last{INT64_MIN};
    const auto now = static_cast<int64_t>(tl_timeIntervalSince1970InMilliSecond() + 0.5);
    int64_t prev = last.load();
    int64_t next = 0;
    do {
        // With 1000 handed out last, a clock reading of 1000 or 998 gives 1001 and a reading of
        // 1005 gives 1005, so a clock set back causes no repeats. INT64_MIN means nothing was
        // handed out yet. If another thread gets in first, the exchange fails and reloads prev,
        // and next is worked out again.
        next = prev == INT64_MIN ? now : std::max(now, prev + 1);
    } while (!last.compare_exchange_weak(prev, next));
    return next;
}

void TLMessage::stampCreationTime() {
    const int64_t ms = nextCreationMilliseconds();
    messageId_ = TLMakeMessageId(ms);
    timestamp_ = ms;
}

TLMessageBodyList TLMessage::messageBodies() const {
    std::lock_guard lock(lock_);
    buildStoredBodies();
    return bodies_;
}

// The reader must go along with the old bodies: left set, it would make the next messageBodies()
// append the stored bodies after the new ones.
void TLMessage::setMessageBodies(const TLMessageBodyList& bodies) {
    std::lock_guard lock(lock_);
    // Bodies never built have no link to undo.
    readStoredBodies_ = nullptr;
    std::string().swap(storedBodies_);
    // Old links are cleared before new ones are set, so a body in both lists ends up linked here;
    // the reverse order would leave it unlinked.
    for (const auto& b : bodies_)
        if (b) b->setMessage(nullptr);
    bodies_.clear();
    bodies_.reserve(bodies.size());
    auto self = shared_from_this();
    for (const auto& b : bodies) {
        if (!b) continue;
        bodies_.push_back(b);
        b->setMessage(self);
    }
}

TLMessageBodyList TLMessage::addMessageBody(const std::shared_ptr<ITLMessageBody>& body) {
    std::lock_guard lock(lock_);
    buildStoredBodies();
    if (body) {
        bodies_.push_back(body);
        body->setMessage(shared_from_this());
    }
    return bodies_;
}

TLMessageBodyList TLMessage::removeMessageBody(const std::shared_ptr<ITLMessageBody>& body) {
    std::lock_guard lock(lock_);
    buildStoredBodies();
    if (body) {
        body->setMessage(nullptr);
        // Erases every entry with this pointer, so a body added twice goes completely, while an
        // equal but separate body stays.
        bodies_.erase(std::remove(bodies_.begin(), bodies_.end(), body), bodies_.end());
    }
    return bodies_;
}

nlohmann::ordered_json TLMessage::ext() const {
    std::shared_ptr<const nlohmann::ordered_json> snapshot;
    {
        std::lock_guard lock(lock_);
        // Only the pointer is copied under the lock. The object behind it is const and setExt
        // swaps in another, so the deep copy can follow after release.
        snapshot = ext_;
    }
    return snapshot ? *snapshot : nlohmann::ordered_json();
}

void TLMessage::setExt(const nlohmann::ordered_json& v) {
    // The copy is made before locking, and `replacement` outlives the guard, so the old extension
    // is released after unlocking.
    auto replacement = v.is_null() ? nullptr : std::make_shared<const nlohmann::ordered_json>(v);
    std::lock_guard lock(lock_);
    ext_.swap(replacement);
}

bool TLMessage::changeMessageStatusToFailed() {
    const std::string me = loginUserName();
    // An own message never reaches the download check: in any state but delivering it is left
    // alone and the answer is false. With no user name known, even a record with an empty sender
    // goes on to its bodies.
    if (!me.empty() && from_ == me) {
        if (deliveryState_ != TLMessageDeliveryStateDelivering) return false;
        deliveryState_ = TLMessageDeliveryStateFailed;
        return true;
    }
    return changeBodiesDownloadStatus();
}

bool TLMessage::changeBodiesDownloadStatus() {
    bool changed = false;
    // Works on a snapshot, so lock_ is not held while the bodies are called. The casts are tested
    // independently, as one body may need both its attachment and its thumbnail marked failed.
    for (const auto& body : messageBodies()) {
        if (auto file = std::dynamic_pointer_cast<ITLFileMessageBody>(body)) {
            if (file->attachmentDownloadStatus() == TLAttachmentDownloadStatusDownloading) {
                file->setAttachmentDownloadStatus(TLAttachmentDownloadStatusFailed);
                changed = true;
            }
        }
        if (auto image = std::dynamic_pointer_cast<TLImageMessageBody>(body)) {
            if (image->thumbnailDownloadStatus() == TLAttachmentDownloadStatusDownloading) {
                image->setThumbnailDownloadStatus(TLAttachmentDownloadStatusFailed);
                changed = true;
            }
        }
        if (auto video = std::dynamic_pointer_cast<TLVideoMessageBody>(body)) {
            if (video->thumbnailDownloadStatus() == TLAttachmentDownloadStatusDownloading) {
                video->setThumbnailDownloadStatus(TLAttachmentDownloadStatusFailed);
                changed = true;
            }
        }
    }
    return changed;
}

std::string TLMessage::description() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (!from_.empty()) j["from"] = from_;
    if (!to_.empty()) j["to"] = to_;
    if (!messageId_.empty()) j["messageId"] = messageId_;
    j["requireEncryption"] = requireEncryption_;
    j["timestamp"] = timestamp_;
    j["isGroup"] = isGroup_;
    if (isGroup_ && !groupSenderName_.empty()) j["groupSenderName"] = groupSenderName_;
    // ext() takes lock_ itself, so it has to be called before the block below locks it.
    if (auto e = ext(); !e.is_null()) j["ext"] = std::move(e);
    j["isAcked"] = isAcked_;
    nlohmann::ordered_json bodies = nlohmann::ordered_json::array();
    {
        std::lock_guard lock(lock_);
        buildStoredBodies();
        for (const auto& b : bodies_) {
            if (!b) continue;
            std::string text = b->description();
            // Each body is added as a string holding its own description, not as a nested JSON
            // object; an empty description is left out.
            if (!text.empty()) bodies.push_back(std::move(text));
        }
    }
    j["messageBodies"] = std::move(bodies);
    return tlstore::jsonText(j);
}
