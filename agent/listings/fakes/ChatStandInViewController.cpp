/*
 * A chat screen that shows one conversation as table rows and sends texts and house cards through
 * the chat manager. Loading the view registers a listener, fetches the conversation and its first
 * page, and sends a card left waiting. Outgoing messages funnel through sendTextMessage, which
 * reports the first response, attaches the agent's details and adds the row. Incoming messages
 * reach the same row list through the listener, and the table draws straight from that list, so
 * each change to it is followed by a reload.
 */
#include "agent/listings/fakes/ChatStandInViewController.h"

#include <utility>

#include "agent/listings/HouseCard.h"
#include "agent/listings/RequirementTexts.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/DataBaseSimple.h"
#include "agent/shell/PParser.h"
#include "im/store/TLChatText.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/dispatch/StoreChecks.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"

using Json = nlohmann::ordered_json;
using namespace platform::ui;

namespace {

constexpr const char* kNickNameTable = "NickNameTable";
// A stored nickname with this literal text counts as no nickname when the title is chosen.
constexpr const char* kNoNickName = "(null)";
constexpr const char* kHouseTag = "[房源]";
constexpr const char* kCellId = "chatRow";
constexpr const char* kFont = "TrebuchetMS";
// Each entry is both the user defaults key read and the field name written into the extension.
constexpr const char* kAgentInfoKeys[] = {"workerId", "workerName", "headPic", "showPhone"};

// Reads only the last body; a message with no bodies, or whose last body is not text, gives an
// empty string.
std::string textOf(const TLMessage& message) {
    auto bodies = message.messageBodies();
    if (bodies.empty()) return {};
    auto body = std::dynamic_pointer_cast<TLTextMessageBody>(bodies.back());
    return body ? body->text() : std::string();
}

}  // namespace

void ChatStandInViewController::install() {
    ChatScreens::shared().initWithChatter = [](const std::string& chatter, bool isGroup) {
        return std::make_shared<ChatStandInViewController>(chatter, isGroup);
    };
}

// The chat-manager callbacks this screen hears, held by the screen and reaching it weakly.
class ChatStandInViewController::Listener : public agent::IChatManagerDelegate {
  public:
    // Held as the base type because weak_from_this() on the screen yields that; the callbacks cast
    // down after locking, and a screen already gone gives null and is skipped.
    explicit Listener(std::weak_ptr<ViewController> screen) : screen_(std::move(screen)) {}
    void didSendMessage(const std::shared_ptr<TLMessage>& message, const TLErrorPtr&) override {
        if (auto s = std::static_pointer_cast<ChatStandInViewController>(screen_.lock())) {
            s->messageChanged(message);
        }
    }
    void didReceiveMessage(const std::shared_ptr<TLMessage>& message) override {
        auto s = std::static_pointer_cast<ChatStandInViewController>(screen_.lock());
        // Messages from other senders are dropped here, so another chat's traffic never adds a
        // row.
        if (s && message && message->from() == s->chatter()) s->appendRow(message);
    }

  private:
    std::weak_ptr<ViewController> screen_;
};

ChatStandInViewController::ChatStandInViewController(std::string chatter, bool isGroup)
    : chatter_(std::move(chatter)), isGroup_(isGroup) {}

// A screen whose view never loaded has neither listener nor table, hence the checks. The table
// holds plain pointers to this screen, and another owner may keep it alive longer, so both are
// cleared.
ChatStandInViewController::~ChatStandInViewController() {
    if (listener_) messagingClient().chatManager().removeDelegate(listener_.get());
    if (table_) {
        table_->setDataSource(nullptr);
        table_->setDelegate(nullptr);
    }
}

Json ChatStandInViewController::agentInfo() {
    auto& defaults = platform::foundation::UserDefaults::standard();
    Json info = Json::object();
    // A key with no stored value is still written, as an empty string, so the object has the same
    // fields for every agent.
    for (const char* key : kAgentInfoKeys) info[key] = defaults.string(key).value_or("");
    return info;
}

// The card test comes first because a card also travels as a text body; without it the row would
// show raw JSON. A card titled "A" reads "[房源]A".
std::string ChatStandInViewController::rowText(const TLMessage& message) {
    if (auto card = HouseCard::fromMessage(message)) {
        return std::string(kHouseTag) + HouseCard::text(*card, "title");
    }
    return ChatScreens::shared().convertToSystemEmoticons(textOf(message));
}

void ChatStandInViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    const std::string worker =
        platform::foundation::UserDefaults::standard().string("workerName").value_or("");
    auto nick = DataBaseSimple::selectUserName(chatter_, kNickNameTable, worker);
    setNavBarWith(nick && !nick->empty() && *nick != kNoNickName
                      ? *nick
                      : PParser::stringWithUserName(chatter_));
    view()->setBackgroundColor(Color::rgb(245, 245, 245));

    const Rect screen = view()->bounds();
    table_ = std::make_shared<TableView>(Rect(0, 0, screen.width(), screen.height() - 64));
    table_->setSeparatorStyle(SeparatorStyle::None);
    table_->setBackgroundColor(Color::rgb(245, 245, 245));
    table_->setRowHeight(44);
    table_->setDataSource(this);
    table_->setDelegate(this);
    view()->addSubview(table_);

    // Needs the screen to be owned by a shared_ptr already, so this cannot move to the
    // constructor, where weak_from_this() is still empty.
    listener_ = std::make_shared<Listener>(weak_from_this());
    auto& chat = messagingClient().chatManager();
    chat.addDelegate(listener_, std::nullopt);
    conversation_ = chat.conversationForChatter(chatter_, isGroup_);
    {
        platform::dispatch::storecheck::AllowedOnMain
            standIn;  // the stand-in of the chat screen, which reads its pages on its own queue
        if (auto page = conversation_->loadNumbersOfMessages(kFirstPage, INT64_MAX)) rows_ = *page;
    }
    table_->reloadData();
    // Runs last because sendTextMessage does nothing until conversation_ is set. The exchange
    // empties houseDic_ before sending, so the card goes out once.
    if (houseDic_) {
        auto card = std::exchange(houseDic_, std::nullopt);
        postDicValue(*card);
    }
}

// Only stores the card; viewDidLoad is the one place that reads it, so it has to be set before the
// view loads.
void ChatStandInViewController::setHouseDic(const Json& card) {
    houseDic_ = card;
}

// Sends at once, unlike setHouseDic, and so needs the view loaded.
void ChatStandInViewController::postMatchHouse(const Json& card) {
    postDicValue(card);
}

void ChatStandInViewController::postDicValue(const Json& card) {
    sendTextMessage(PParser::NSDictionaryToJSONString(card).value_or(""), true);
}

// Reports only when the conversation's latest message carries a requirement id in its extension; a
// missing message, a non-object extension or an absent key ends it quietly.
void ChatStandInViewController::requestFirstResponse() {
    auto latest = conversation_ ? conversation_->latestMessage() : nullptr;
    if (!latest) return;
    const auto ext = latest->ext();
    if (!ext.is_object()) return;
    auto it = ext.find(RequirementTexts::kRequireIdKey);
    if (it == ext.end()) return;
    const std::string workerNo =
        platform::foundation::UserDefaults::standard().string("workerNo").value_or("");
    // Only the report matters; its reply is not read.
    AgentServerRequest::start(
        AgentServerRequest::formRequest(
            kFirstResponsePath, {{"workerNo", workerNo}, {"requireId", PParser::textValue(*it)}}),
        [](const std::string&) {}, [] {});
}

void ChatStandInViewController::sendTextMessage(const std::string& text, bool isHouse) {
    if (!conversation_) return;
    // Must precede the send: it looks at the latest message, and the one built below carries no
    // requirement id.
    requestFirstResponse();
    auto message = TLMessage::initWithReceiver(
        chatter_, {TLTextMessageBody::initWithChatObject(TLChatText::initWithText(
                      ChatScreens::shared().convertToCommonEmoticons(text)))});
    message->setIsGroup(conversation_->isGroup());
    message->setRequireEncryption(false);
    Json ext = Json::object();
    // A plain text leaves the key out instead of setting it to false.
    if (isHouse) ext[HouseCard::kIsHouseKey] = true;
    ext["agentInfo"] = agentInfo();
    message->setExt(ext);
    auto sent = messagingClient().chatManager().asyncSendMessage(message);
    if (sent) appendRow(sent);
}

// Skips a message already listed, whether the same object or another with the same id, so one
// arriving twice keeps a single row.
void ChatStandInViewController::appendRow(const std::shared_ptr<TLMessage>& message) {
    for (const auto& r : rows_) {
        if (r == message || r->messageId() == message->messageId()) return;
    }
    rows_.push_back(message);
    if (table_) table_->reloadData();
}

// Which message changed does not matter: the reload rebuilds the rows, and each reads its delivery
// state afresh.
void ChatStandInViewController::messageChanged(const std::shared_ptr<TLMessage>&) {
    if (table_) table_->reloadData();
}

int ChatStandInViewController::numberOfRowsInSection(TableView&, int) {
    return static_cast<int>(rows_.size());
}

std::shared_ptr<TableViewCell> ChatStandInViewController::cellForRowAtIndexPath(TableView& table,
                                                                                IndexPath ip) {
    // A reused cell keeps its former look, so everything that varies by row is set again below.
    auto cell = table.dequeueReusableCell(kCellId);
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Subtitle, kCellId);
    cell->setSelectionStyle(CellSelectionStyle::None);
    const auto& m = rows_.at(static_cast<size_t>(ip.row));
    const bool mine = m->from() != chatter_;
    cell->textLabel()->setText(rowText(*m));
    cell->textLabel()->setFont(Font::named(kFont, 14));
    cell->textLabel()->setTextAlignment(mine ? TextAlignment::Right : TextAlignment::Left);
    cell->textLabel()->setTextColor(Color::rgb(51, 51, 51));
    if (auto detail = cell->detailTextLabel()) {
        // Any state other than failed or delivered shows as still sending.
        const char* state = m->deliveryState() == TLMessageDeliveryStateFailed      ? "发送失败"
                            : m->deliveryState() == TLMessageDeliveryStateDelivered ? "已送达"
                                                                                    : "发送中";
        // The empty text for the customer's rows also wipes a state left by a reused cell.
        detail->setText(mine ? state : "");
        detail->setTextAlignment(TextAlignment::Right);
        detail->setFont(Font::named(kFont, 10));
        detail->setTextColor(Color::rgb(153, 153, 153));
    }
    return cell;
}
