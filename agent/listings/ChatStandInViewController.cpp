/*
 * Runs a chat screen for one conversation on a plain table, and supplies the factory and emoticon
 * conversions that the listing screens reach through ChatScreens::shared(). Loading the screen
 * registers a chat-manager listener, opens the conversation, fills rows_ from its first page and
 * then sends a waiting house card. House cards and plain text both leave through sendTextMessage,
 * and sent and received messages join the table through appendRow. Sending needs the open
 * conversation, which is why a card handed over earlier waits in houseDic_.
 */
#include "agent/listings/ChatStandInViewController.h"

#include <array>
#include <utility>

#include "agent/listings/HouseCard.h"
#include "agent/listings/RequirementTexts.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/DataBaseSimple.h"
#include "agent/shell/PParser.h"
#include "im/store/TLChatText.h"
#include "im/store/TLTextMessageBody.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"

using Json = nlohmann::ordered_json;
using namespace platform::ui;

namespace {

constexpr const char* kNickNameTable = "NickNameTable";
// A stored nickname with this text counts as no nickname, so the title falls back to the user
// name.
constexpr const char* kNoNickName = "(null)";
constexpr const char* kHouseTag = "[房源]";
constexpr const char* kCellId = "chatRow";
constexpr const char* kFont = "TrebuchetMS";
constexpr const char* kAgentInfoKeys[] = {"workerId", "workerName", "headPic", "showPhone"};

// The chat's 35 emoticons with their bracket codes.
constexpr std::array<std::pair<char32_t, const char*>, 35> kEmoticons{{
    {0x1F60A, "[):]"},  {0x1F603, "[:D]"},  {0x1F609, "[;)]"},  {0x1F62E, "[:-o]"},
    {0x1F60B, "[:p]"},  {0x1F60E, "[(H)]"}, {0x1F621, "[:@]"},  {0x1F616, "[:s]"},
    {0x1F633, "[:$]"},  {0x1F61E, "[:(]"},  {0x1F62D, "[:'(]"}, {0x1F610, "[:|]"},
    {0x1F607, "[(a)]"}, {0x1F62C, "[8o|]"}, {0x1F606, "[8-|]"}, {0x1F631, "[+o(]"},
    {0x1F385, "[<o)]"}, {0x1F634, "[|-)]"}, {0x1F615, "[*-)]"}, {0x1F637, "[:-#]"},
    {0x1F62F, "[:-*]"}, {0x1F60F, "[^o)]"}, {0x1F611, "[8-)]"}, {0x1F496, "[(|)]"},
    {0x1F494, "[(u)]"}, {0x1F319, "[(S)]"}, {0x1F31F, "[(*)]"}, {0x1F31E, "[(#)]"},
    {0x1F308, "[(R)]"}, {0x1F60D, "[({)]"}, {0x1F61A, "[(})]"}, {0x1F48B, "[(k)]"},
    {0x1F339, "[(F)]"}, {0x1F342, "[(W)]"}, {0x1F44D, "[(D)]"},
}};

// Builds the four-byte UTF-8 form only, which fits because each code in kEmoticons lies above
// U+FFFF. For example 0x1F60A becomes F0 9F 98 8A.
std::string utf8(char32_t c) {
    return {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string is found at each step and the loop
// would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// Works through the table one code at a time; a bracket code without an entry stays as it is. "hi
// [:D]" becomes "hi " followed by U+1F603.
std::string toEmoji(std::string text) {
    for (const auto& [code, bracket] : kEmoticons) text = replaceAll(text, bracket, utf8(code));
    return text;
}

std::string toCodes(std::string text) {
    for (const auto& [code, bracket] : kEmoticons) text = replaceAll(text, utf8(code), bracket);
    return text;
}

// Only the last body counts. A message with no bodies, or whose last body is not text, gives an
// empty string.
std::string textOf(const TLMessage& message) {
    auto bodies = message.messageBodies();
    if (bodies.empty()) return {};
    auto body = std::dynamic_pointer_cast<TLTextMessageBody>(bodies.back());
    return body ? body->text() : std::string();
}

}  // namespace

// The set is built at the first call and lives as long as the program. The reference is not const,
// so assigning other functions to it changes what later callers get.
ChatScreens& ChatScreens::shared() {
    static ChatScreens screens{
        [](const std::string& chatter, bool isGroup) -> std::shared_ptr<ChatScreen> {
            return std::make_shared<ChatStandInViewController>(chatter, isGroup);
        },
        toEmoji, toCodes};
    return screens;
}

// The chat-manager callbacks this screen hears, held by the screen and reaching it weakly.
class ChatStandInViewController::Listener : public IChatManagerDelegate {
  public:
    // The screen owns this listener, so a strong pointer back would keep both alive for good. Once
    // the screen is gone, lock() gives null and the callbacks do nothing.
    explicit Listener(std::weak_ptr<ViewController> screen) : screen_(std::move(screen)) {}
    void didSendMessage(const std::shared_ptr<TLMessage>& message, const TLErrorPtr&) override {
        if (auto s = std::static_pointer_cast<ChatStandInViewController>(screen_.lock())) {
            s->messageChanged(message);
        }
    }
    void didReceiveMessage(const std::shared_ptr<TLMessage>& message) override {
        auto s = std::static_pointer_cast<ChatStandInViewController>(screen_.lock());
        // Comparing the sender with chatter() keeps messages of other conversations out of this
        // table.
        if (s && message && message->from() == s->chatter()) s->appendRow(message);
    }

  private:
    std::weak_ptr<ViewController> screen_;
};

ChatStandInViewController::ChatStandInViewController(std::string chatter, bool isGroup)
    : chatter_(std::move(chatter)), isGroup_(isGroup) {}

ChatStandInViewController::~ChatStandInViewController() {
    // listener_ is null when the view never loaded. The table is told to forget this screen as
    // well, because it was given plain pointers and may be held elsewhere for longer.
    if (listener_) messagingClient().chatManager().removeDelegate(listener_.get());
    if (table_) {
        table_->setDataSource(nullptr);
        table_->setDelegate(nullptr);
    }
}

// Each key is present even when its setting is missing; its value is then an empty string.
Json ChatStandInViewController::agentInfo() {
    auto& defaults = platform::foundation::UserDefaults::standard();
    Json info = Json::object();
    for (const char* key : kAgentInfoKeys) info[key] = defaults.string(key).value_or("");
    return info;
}

// The card check comes first because a card's message text is JSON, which would otherwise appear
// raw in the row.
std::string ChatStandInViewController::rowText(const TLMessage& message) {
    if (auto card = HouseCard::fromMessage(message)) {
        return std::string(kHouseTag) + HouseCard::text(*card, "title");
    }
    return toEmoji(textOf(message));
}

void ChatStandInViewController::viewDidLoad() {
    BaseViewController::viewDidLoad();
    const std::string worker =
        platform::foundation::UserDefaults::standard().string("workerName").value_or("");
    auto nick = DataBaseSimple::selectUserName(chatter_, kNickNameTable, worker);
    // A missing, empty or "(null)" nickname is passed over in favour of a title made from the user
    // name.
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

    listener_ = std::make_shared<Listener>(weak_from_this());
    auto& chat = messagingClient().chatManager();
    chat.addDelegate(listener_, std::nullopt);
    conversation_ = chat.conversationForChatter(chatter_, isGroup_);
    // When no page comes back, rows_ stays empty and the screen still works for sending.
    if (auto page = conversation_->loadNumbersOfMessages(kFirstPage, INT64_MAX)) rows_ = *page;
    table_->reloadData();
    if (houseDic_) {
        // The card is taken out before it is sent, so a second send cannot find it. This step
        // follows the loading of the page because assigning rows_ would drop a row appended
        // earlier.
        auto card = std::exchange(houseDic_, std::nullopt);
        postDicValue(*card);
    }
}

void ChatStandInViewController::setHouseDic(const Json& card) {
    houseDic_ = card;
}

void ChatStandInViewController::postMatchHouse(const Json& card) {
    postDicValue(card);
}

void ChatStandInViewController::postDicValue(const Json& card) {
    // The card travels as JSON text, and the true argument adds the flag that marks the message as
    // a house card.
    sendTextMessage(PParser::NSDictionaryToJSONString(card).value_or(""), true);
}

void ChatStandInViewController::requestFirstResponse() {
    auto latest = conversation_ ? conversation_->latestMessage() : nullptr;
    // The report is skipped when there is no conversation, no message yet, or an ext that is not
    // an object or lacks the key.
    if (!latest || !latest->ext().is_object()) return;
    auto it = latest->ext().find(RequirementTexts::kRequireIdKey);
    if (it == latest->ext().end()) return;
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
    // This must come before the send: it reads the latest message, which could afterwards be our
    // own, and the ext built below does not set the requireId key.
    requestFirstResponse();
    // Emoji leave as bracket codes; rowText turns them back when the row is drawn.
    auto message = TLMessage::initWithReceiver(
        chatter_, {TLTextMessageBody::initWithChatObject(TLChatText::initWithText(toCodes(text)))});
    message->setIsGroup(conversation_->isGroup());
    message->setRequireEncryption(false);
    Json ext = Json::object();
    // The key is added for cards only; a plain message goes without it instead of carrying false.
    if (isHouse) ext[HouseCard::kIsHouseKey] = true;
    ext["agentInfo"] = agentInfo();
    message->setExt(ext);
    auto sent = messagingClient().chatManager().asyncSendMessage(message);
    if (sent) appendRow(sent);
}

// A message already listed, as the same object or under the same id, is skipped, so a repeated
// report adds no second row. New messages go to the end.
void ChatStandInViewController::appendRow(const std::shared_ptr<TLMessage>& message) {
    for (const auto& r : rows_) {
        if (r == message || r->messageId() == message->messageId()) return;
    }
    rows_.push_back(message);
    if (table_) table_->reloadData();
}

// Cells read the delivery state from the message while they are filled, so a reload is what brings
// a changed state to the screen.
void ChatStandInViewController::messageChanged(const std::shared_ptr<TLMessage>&) {
    if (table_) table_->reloadData();
}

int ChatStandInViewController::numberOfRowsInSection(TableView&, int) {
    return static_cast<int>(rows_.size());
}

std::shared_ptr<TableViewCell> ChatStandInViewController::cellForRowAtIndexPath(TableView& table,
                                                                                IndexPath ip) {
    auto cell = table.dequeueReusableCell(kCellId);
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Subtitle, kCellId);
    cell->setSelectionStyle(CellSelectionStyle::None);
    const auto& m = rows_.at(static_cast<size_t>(ip.row));
    // Whatever does not come from the chatter is treated as the agent's own and goes to the right.
    const bool mine = m->from() != chatter_;
    cell->textLabel()->setText(rowText(*m));
    cell->textLabel()->setFont(Font::named(kFont, 14));
    cell->textLabel()->setTextAlignment(mine ? TextAlignment::Right : TextAlignment::Left);
    cell->textLabel()->setTextColor(Color::rgb(51, 51, 51));
    if (auto detail = cell->detailTextLabel()) {
        // States other than failed and delivered show as "发送中".
        const char* state = m->deliveryState() == TLMessageDeliveryStateFailed      ? "发送失败"
                            : m->deliveryState() == TLMessageDeliveryStateDelivered ? "已送达"
                                                                                    : "发送中";
        // Received messages get an empty text rather than none at all, since a reused cell may
        // still show the state of a sent one.
        detail->setText(mine ? state : "");
        detail->setTextAlignment(TextAlignment::Right);
        detail->setFont(Font::named(kFont, 10));
        detail->setTextColor(Color::rgb(153, 153, 153));
    }
    return cell;
}
