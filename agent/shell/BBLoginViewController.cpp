/*
 * Builds the form once, lays it out again whenever the view's size changes, and carries a log-in
 * from the typed texts to the stored session. The button and Return in the password both end in
 * login, which marks the attempt, shows the indicator and hands copies of the texts to a
 * background queue. There loginRequest sends them, and the answer comes back on the main queue to
 * requestFinished or requestFailed. Both clear loggingIn_ and hide the indicator first, so the
 * screen can be used again whatever the answer was. A success writes the session to user defaults
 * before it tells the observers.
 */
#include "agent/shell/BBLoginViewController.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "agent/shell/AgentNotifications.h"
#include "agent/shell/AgentServerRequest.h"
#include "agent/shell/AgentSettings.h"
#include "agent/shell/PParser.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/HttpRequest.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

using Json = nlohmann::ordered_json;
using namespace platform::ui;

namespace {

constexpr const char* kFont = "TrebuchetMS";
constexpr const char* kUserPlaceholder = "您的工牌号";
constexpr const char* kPasswordPlaceholder = "您的密码";
constexpr const char* kUserIcon = "login_username";
constexpr const char* kPasswordIcon = "login_password";
constexpr const char* kLoginTitle = "登录";
constexpr const char* kFooterText = "Harbek经纪人 · 房产经纪人专用";
// A picture can arrive as this literal text instead of a JSON null; isNullPicture treats the two
// alike.
constexpr const char* kNullText = "(null)";
constexpr int kUserTag = 110;
constexpr int kPasswordTag = 111;
constexpr double kToastSeconds = 1.2;
constexpr double kToastMargin = 10;
constexpr double kMaxFormWidth = 400;

// Looks a key up without throwing: a missing key, or an object that is no object at all, gives a
// shared null. Lookups can therefore be chained, as in dept then deptName, with no check between
// them. The null is static because a reference to it is returned; otherwise the result points into
// `object` and is good only as long as that lives.
const Json& member(const Json& object, const char* key) {
    static const Json kNull;
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

// The type is tested before get_ref, which throws when the value is not a string.
bool isNullPicture(const Json& value) {
    return value.is_null() ||
           (value.is_string() && value.get_ref<const std::string&>() == kNullText);
}

}  // namespace

// The fields hold a plain pointer to this controller and are handed out as shared pointers, so one
// may outlive it. The null checks cover a controller destroyed before viewDidLoad made the fields.
BBLoginViewController::~BBLoginViewController() {
    if (userNameField_) userNameField_->setDelegate(nullptr);
    if (passWordField_) passWordField_->setDelegate(nullptr);
}

// Gives both fields the same look and adds them to the view; the caller sets what differs, such as
// the keyboard. The delegate set here is what brings Return to textFieldShouldReturn.
std::shared_ptr<BBTextField> BBLoginViewController::makeField(const Rect& frame,
                                                              const std::string& placeholder,
                                                              const std::string& icon, int tag) {
    auto field = std::make_shared<BBTextField>(frame);
    field->setPlaceholder(placeholder);
    field->setFont(Font::named(kFont, 16));
    field->setTextColor(Color::rgb(51, 51, 51));
    field->setBackgroundColor(Color::white());
    field->setBorderStyle(BorderStyle::RoundedRect);
    field->setCornerRadius(4);
    field->setBorderWidth(0.5);
    field->setBorderColor(Color::rgb(184, 184, 184));
    field->setClearButtonMode(ViewMode::WhileEditing);
    field->setLeftView(std::make_shared<ImageView>(Image::named(icon)));
    field->setLeftViewMode(ViewMode::Always);
    field->setTag(tag);
    field->setDelegate(this);
    view()->addSubview(field);
    return field;
}

void BBLoginViewController::viewDidLoad() {
    view()->setBackgroundColor(Color::rgb(245, 245, 245));

    // The frames start empty because viewWillLayoutSubviews places every control.
    userNameField_ = makeField({}, kUserPlaceholder, kUserIcon, kUserTag);
    userNameField_->setKeyboardType(KeyboardType::NumberPad);

    passWordField_ = makeField({}, kPasswordPlaceholder, kPasswordIcon, kPasswordTag);
    passWordField_->setSecureTextEntry(true);
    passWordField_->setReturnKeyType(ReturnKeyType::Done);
    passWordField_->setKeyboardType(KeyboardType::Ascii);
    passWordField_->setAutocapitalizationType(AutocapitalizationType::None);

    loginBtn_ = std::make_shared<Button>();
    loginBtn_->setTitle(kLoginTitle);
    loginBtn_->setTitleColor(Color::white());
    loginBtn_->setTitleFont(Font::named(kFont, 16));
    loginBtn_->setBackgroundColor(Color::rgb(61, 204, 61));
    loginBtn_->setCornerRadius(4);
    loginBtn_->addTarget(this, &BBLoginViewController::login, ControlEvent::TouchUpInside);
    view()->addSubview(loginBtn_);

    footer_ = std::make_shared<Label>();
    footer_->setText(kFooterText);
    footer_->setTextAlignment(TextAlignment::Center);
    footer_->setFont(Font::named(kFont, 12));
    footer_->setTextColor(Color::rgb(153, 153, 153));
    footer_->setBackgroundColor(Color::clear());
    view()->addSubview(footer_);

    view()->addTapAction([this] { view()->endEditing(true); });
}

// The rows are fixed: 60 to 104, 114 to 158 and 178 to 222. The footer follows the height: at 600
// it starts at 570, while at 240 the button's end plus 8 wins and it starts at 230.
void BBLoginViewController::viewWillLayoutSubviews() {
    const Rect b = view()->bounds();
    // The phone's form, 8 points in from each edge; wider windows keep it a form's width,
    // centred.
    const double formWidth = std::min(b.width() - 16, kMaxFormWidth);
    // For a width of 320 the form is 304 wide at x 8; for 1000 it is held to 400 and x is 300. The
    // two rules meet at a width of 416.
    const double x = (b.width() - formWidth) / 2;
    userNameField_->setFrame({x, 60, formWidth, 44});
    passWordField_->setFrame({x, 114, formWidth, 44});
    loginBtn_->setFrame({x, 178, formWidth, 44});
    // At the bottom edge, never over the button.
    footer_->setFrame({0, std::max(b.height() - 30, loginBtn_->frame().maxY() + 8), b.width(), 30});
}

void BBLoginViewController::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    // Ready for the work number, as after a log-out.
    userNameField_->becomeFirstResponder();
}

// The field is told apart by its address, not by its tag.
bool BBLoginViewController::textFieldShouldReturn(TextField& field) {
    // Return in the work number goes on to the password; in the password it logs in.
    if (&field == userNameField_.get()) {
        passWordField_->becomeFirstResponder();
        return true;
    }
    field.resignFirstResponder();
    if (&field == passWordField_.get()) login(nullptr);
    return true;
}

void BBLoginViewController::login(Button*) {
    // This comes before the flag is looked at, so a press that starts no log-in still ends
    // editing.
    view()->endEditing(true);
    // One log-in at a time: a press while one is asked starts nothing; its answer ends it.
    if (loggingIn_) return;
    // Set before the work is queued, so a second press already sees it. Only requestFinished and
    // requestFailed clear it; a new way for an attempt to end has to do so too, or the button
    // stays dead.
    loggingIn_ = true;
    // The indicator is up before the request leaves, so the answer always finds it.
    loadingView();
    // The fields are read here on the main thread; nothing checks them for emptiness. The
    // attempt carries its own values to its request and its reply.
    std::string workerNo = userNameField_->text();
    std::string password = passWordField_->text();
    // A weak pointer lets the screen go away while the work waits in the queue. shared_from_this
    // needs the controller to be owned by a shared_ptr already.
    std::weak_ptr<BBLoginViewController> weak =
        std::static_pointer_cast<BBLoginViewController>(shared_from_this());
    platform::dispatch::Queue::global().async([weak, workerNo, password] {
        if (auto self = weak.lock()) self->loginRequest(workerNo, password);
    });
}

// The password leaves as its MD5 hex text, not as typed. The call blocks its thread until the
// request is over, which is why login runs it from a background queue.
void BBLoginViewController::loginRequest(const std::string& workerNo, const std::string& password) {
    auto request = AgentServerRequest::formRequest(
        kLoginPath, {{"workerNo", workerNo}, {"password", md5(password)}},
        /*withCookie=*/false);
    // Weak again for the callbacks: an answer that arrives after the screen is gone is dropped,
    // and no session is stored from it.
    std::weak_ptr<BBLoginViewController> weak =
        std::static_pointer_cast<BBLoginViewController>(shared_from_this());
    AgentServerRequest::startSynchronous(
        request,
        [weak, workerNo](const std::string& body) {
            if (auto self = weak.lock()) self->requestFinished(body, workerNo);
        },
        [weak] {
            if (auto self = weak.lock()) self->requestFailed();
        });
}

// The old indicator is hidden before HUD_ is pointed at a new one; afterwards nothing here could
// reach the old one to hide it.
void BBLoginViewController::loadingView() {
    // One indicator for the screen.
    stopLoading();
    HUD_ = Hud::showHUDAddedTo(*view(), true);
    HUD_->setLabelText(kLoadingText);
}

// HUD_ is null until the first log-in and is kept after hiding, so this can be called at any time
// and more than once.
void BBLoginViewController::stopLoading() {
    if (HUD_) HUD_->hide(true);
}

// The toast is a separate Hud that HUD_ never refers to, so stopLoading leaves it up. It hides
// itself after kToastSeconds and then leaves the view.
void BBLoginViewController::showToastWith(const std::string& text) {
    auto toast = std::make_shared<Hud>(*view());
    toast->setMode(HudMode::Text);
    toast->setLabelText(text);
    toast->setMargin(kToastMargin);
    toast->setYOffset(0);
    toast->setRemoveFromSuperViewOnHide(true);
    view()->addSubview(toast);
    toast->show(true);
    toast->hide(true, kToastSeconds);
}

void BBLoginViewController::requestFinished(const std::string& body, const std::string& workerNo) {
    loggingIn_ = false;
    stopLoading();
    auto reply = PParser::parseResponseString(body, 0);
    // An unparsable body gives a null here, so it takes the same path as a reply without data.
    const Json data = reply ? member(*reply, "data") : Json();
    // Success needs both the flag and some data: a reply with success 1 and data null is refused.
    // A refusal returns before anything is stored, so earlier defaults stay as they were.
    if (!PParser::isSuccess(reply) || data.is_null()) {
        // The server's own message is preferred; the general failure text stands in when it is
        // missing or empty.
        std::string message = reply ? PParser::textValue(member(*reply, "errorMsg")) : "";
        showToastWith(message.empty() ? kFailedText : message);
        userNameField_->becomeFirstResponder();
        return;
    }
    showToastWith(kSucceededText);
    auto& defaults = platform::foundation::UserDefaults::standard();
    const Json values = sessionValues(data, workerNo);
    for (auto it = values.begin(); it != values.end(); ++it) defaults.set(it.key(), it.value());
    // The defaults are complete before the notification goes out, because observers may read the
    // new token and work number from them at once.
    defaults.synchronize();
    platform::foundation::NotificationCenter::defaultCenter().postNotification(
        agent::kLoginStateChange, agent::boolObject(true));
}

// No reply exists here, so there is no server message to show. Focus goes back by hand because
// login ended editing.
void BBLoginViewController::requestFailed() {
    loggingIn_ = false;
    stopLoading();
    showToastWith(kFailedText);
    userNameField_->becomeFirstResponder();
}

// Every key is set whatever the reply lacks, so a second agent's log-in leaves none of the first
// agent's values behind.
Json BBLoginViewController::sessionValues(const Json& data, const std::string& workerNo) {
    const Json& shop = member(data, "agentShop");
    const Json& info = member(shop, "agentInfo");

    std::string headPic;
    // The shop's picture wins and the agent's own is the fallback. A pointer is used because it
    // may be aimed at the second value.
    const Json* picture = &member(shop, "headPic");
    if (isNullPicture(*picture)) picture = &member(info, "headPic");
    if (!isNullPicture(*picture)) {
        headPic = PParser::textValue(*picture);
        const std::string imageServer = AgentSettings::imageServer();
        // "/head/a.jpg" gets the image server put in front; an address that already contains the
        // server is kept, so it is not prefixed twice.
        if (headPic.find(imageServer) == std::string::npos) headPic = imageServer + headPic;
    }

    std::string serviceArea;
    const Json& area = member(shop, "areaName");
    const Json& place = member(shop, "placeName");
    // The place counts only together with an area: "南山区" and "蛇口" give "南山区-蛇口", the area alone
    // gives "南山区", and the place alone gives an empty text.
    if (!area.is_null()) {
        serviceArea = PParser::textValue(area);
        if (!place.is_null()) serviceArea += "-" + PParser::textValue(place);
    }

    const Json& workYear = member(shop, "workYear");
    Json out = Json::object();
    // The token is stored already escaped, "a/b+c=" as "a%2Fb%2Bc%3D", so code that reads it back
    // must not escape it again.
    out["token"] = encodeToPercentEscapeString(PParser::textValue(member(data, "serverToken")));
    out["workerId"] = PParser::textValue(member(info, "workerId"));
    out["workerNo"] = workerNo;
    out["headPic"] = headPic;
    out["showPhone"] = PParser::textValue(member(info, "showPhone"));
    out["workerName"] = PParser::textValue(member(info, "workerName"));
    out["workYear"] = workYear.is_null() ? std::string("0") : PParser::textValue(workYear);
    out["serviceArea"] = serviceArea;
    out["deptName"] = PParser::textValue(member(member(info, "dept"), "deptName"));
    out["performance"] = PParser::textValue(member(shop, "performance"));
    return out;
}

std::string BBLoginViewController::md5(const std::string& text) {
    // The buffer fits the largest digest; EVP_Digest reports how much it filled, 16 bytes for MD5,
    // and the loop goes by that length.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr);
    std::string out;
    // Two digits and the terminator. "%02x" keeps the leading zero, so byte 10 becomes "0a" and
    // the text keeps its fixed length.
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

std::string BBLoginViewController::encodeToPercentEscapeString(const std::string& text) {
    return platform::net::urlEncode(text);
}
