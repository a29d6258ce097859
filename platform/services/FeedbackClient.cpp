/*
 * Exchanges messages with the feedback service over HTTP: a GET reads a user's conversation and a
 * POST sends one message as JSON. Both get their address from conversationUrl; when it refuses,
 * finish queues the completion on the main queue, so the caller sees the same asynchronous order
 * as with a real reply. A status other than 200, or a body of the wrong shape, becomes an empty
 * list with a fixed error text. setAppkey and setServer must have supplied usable values before a
 * request can go out.
 */
#include "platform/services/FeedbackClient.h"

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/net/HttpClient.h"

namespace platform::services {

namespace {

using Json = nlohmann::json;

// Atomic because the switch is static and is read and written without the instance's mutex.
std::atomic<bool> gFeedbackLog{false};

constexpr const char* kNoService = "没有配置反馈服务";
constexpr const char* kNetworkError = "网络连接失败，请稍后重试";
constexpr const char* kServiceError = "反馈服务暂时不可用，请稍后重试";

auto log() {
    return foundation::logger("feedback");
}

// Accepts exactly 24 characters from 0-9 and a-f; a capital such as 'A' is refused.
bool isHexKey(const std::string& key) {
    if (key.size() != 24) return false;
    for (char c : key) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

int64_t integerAt(const Json& object, const char* key) {
    const Json v = object.value(key, Json());
    return v.is_number_integer() ? v.get<int64_t>() : 0;
}

// All or nothing: one entry that is not an object, or has no text content, refuses the whole list.
// Missing ids and times become 0 and a missing fromUser false. An empty array is a valid, empty
// conversation, not a failure.
std::optional<std::vector<FeedbackMessage>> readMessages(const Json& list) {
    if (!list.is_array()) return std::nullopt;
    std::vector<FeedbackMessage> out;
    for (const auto& m : list) {
        if (!m.is_object() || !m.value("content", Json()).is_string()) return std::nullopt;
        FeedbackMessage msg;
        msg.id = integerAt(m, "id");
        msg.content = m["content"].get<std::string>();
        const Json fromUser = m.value("fromUser", Json());
        msg.fromUser = fromUser.is_boolean() && fromUser.get<bool>();
        msg.time = integerAt(m, "time");
        out.push_back(std::move(msg));
    }
    return out;
}

void finish(const FeedbackClient::MessagesCompletion& completion,
            std::vector<FeedbackMessage> messages, std::string error) {
    if (!completion) return;
    dispatch::Queue::main().async([completion, messages = std::move(messages),
                                   error = std::move(error)] { completion(messages, error); });
}

}  // namespace

FeedbackClient& FeedbackClient::sharedInstance() {
    static FeedbackClient instance;
    return instance;
}

void FeedbackClient::setLogEnabled(bool on) {
    gFeedbackLog = on;
}
bool FeedbackClient::isLogEnabled() {
    return gFeedbackLog;
}

void FeedbackClient::setAppkey(const std::string& key, Delegate* delegate) {
    // The key is stored unchecked; its form is tested when conversationUrl builds an address.
    std::lock_guard lock(mutex_);
    key_ = key;
    delegate_ = delegate;
}

std::string FeedbackClient::appkey() const {
    std::lock_guard lock(mutex_);
    return key_;
}

FeedbackClient::Delegate* FeedbackClient::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

void FeedbackClient::setServer(const std::string& base) {
    std::lock_guard lock(mutex_);
    // Trailing slashes go because conversationUrl adds its own separator: a base ending in "/v1//"
    // is kept as "/v1". A base made only of slashes ends up empty and counts as no server.
    server_ = base;
    while (!server_.empty() && server_.back() == '/') server_.pop_back();
}

std::string FeedbackClient::server() const {
    std::lock_guard lock(mutex_);
    return server_;
}

std::optional<std::string> FeedbackClient::conversationUrl(const std::string& user,
                                                           std::string& error) const {
    std::lock_guard lock(mutex_);
    // The key and the user name become path segments: only a well-formed key, and the user
    // escaped, so neither can reach another path of the service.
    if (server_.empty() || !isHexKey(key_) || user.empty()) {
        error = kNoService;
        return std::nullopt;
    }
    return server_ + "/" + key_ + "/" + net::urlEncode(user) + "/messages";
}

void FeedbackClient::fetchMessages(const std::string& user, MessagesCompletion completion) {
    std::string error;
    auto url = conversationUrl(user, error);
    if (!url) return finish(completion, {}, error);
    net::HttpRequest request;
    request.method = net::HttpMethod::Get;
    request.url = *url;
    request.timeout = std::chrono::seconds(20);
    net::HttpClient::performAsync(
        std::move(request),
        [completion](const net::HttpResponse& r) {
            if (r.status != 200) {
                log()->warn("feedback list: status {} {}", r.status, r.error);
                // Status 0 is reported as a network failure and other codes, 503 for example, as
                // trouble at the service.
                return completion({}, r.status == 0 ? kNetworkError : kServiceError);
            }
            // With exceptions turned off, malformed text gives a discarded value; it is not an
            // object, so it ends in the service error below instead of throwing.
            const Json body = Json::parse(r.body, nullptr, false);
            auto messages =
                body.is_object() ? readMessages(body.value("messages", Json())) : std::nullopt;
            if (!messages) return completion({}, kServiceError);
            completion(*messages, "");
        },
        dispatch::Queue::main());
}

void FeedbackClient::sendMessage(const std::string& user, const std::string& content,
                                 MessagesCompletion completion) {
    std::string error;
    auto url = conversationUrl(user, error);
    if (!url) return finish(completion, {}, error);
    // Logs the size and not the text. The switch governs this line alone; the warnings about a
    // failed status are written whatever its value.
    if (gFeedbackLog) log()->info("feedback sent ({} bytes)", content.size());
    net::HttpRequest request;
    request.method = net::HttpMethod::Post;
    request.url = *url;
    request.timeout = std::chrono::seconds(20);
    request.body.kind = net::HttpBody::Kind::Bytes;
    request.body.contentType = "application/json";
    // Built through the JSON library so that quotes and line breaks in the content are escaped.
    request.body.bytes = Json{{"content", content}}.dump();
    net::HttpClient::performAsync(
        std::move(request),
        [completion](const net::HttpResponse& r) {
            if (r.status != 200) {
                log()->warn("feedback send: status {} {}", r.status, r.error);
                return completion({}, r.status == 0 ? kNetworkError : kServiceError);
            }
            const Json body = Json::parse(r.body, nullptr, false);
            // The two objects are packed into an array so that readMessages checks both by the
            // same rules, the sent message first. If either is absent it becomes null, which is no
            // object, and the whole reply is refused.
            auto messages = body.is_object() ? readMessages(Json::array(
                                                   {body.value("message", Json()),
                                                    body.value("answer", Json())}))
                                             : std::nullopt;
            if (!messages) return completion({}, kServiceError);
            completion(*messages, "");
        },
        dispatch::Queue::main());
}

}  // namespace platform::services
