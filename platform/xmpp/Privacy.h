#pragma once
// Privacy lists (XEP-0016): the names of the account's lists, the active and default list, the
// items of each list, and the server's pushes when a list changes. Lists are kept as the server
// sent them, items sorted by ascending "order" (the order in which the server applies them).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xmpp/IdTracker.h"
#include "platform/xmpp/Module.h"

namespace platform::xmpp {

class Privacy;

// Every callback runs on the listener's queue. `error` is the server's error IQ, or nullptr when
// no answer came (time-out or lost connection).
class PrivacyDelegate {
  public:
    virtual ~PrivacyDelegate() = default;
    virtual void didReceiveListNames(Privacy&, const std::vector<std::string>& /*names*/) {}
    virtual void didNotReceiveListNames(Privacy&, const ElementPtr& /*error*/) {}
    virtual void didReceiveListWithName(Privacy&, const std::string& /*name*/,
                                        const std::vector<ElementPtr>& /*items*/) {}
    virtual void didNotReceiveListWithName(Privacy&, const std::string& /*name*/,
                                           const ElementPtr& /*error*/) {}
    // The server announced that the list changed (or was removed).
    virtual void didReceivePushWithListName(Privacy&, const std::string& /*name*/) {}
    // `name` is empty when the active list was declined or the default list cleared.
    virtual void didSetActiveListName(Privacy&, const std::string& /*name*/) {}
    virtual void didNotSetActiveListName(Privacy&, const std::string& /*name*/,
                                         const ElementPtr& /*error*/) {}
    virtual void didSetDefaultListName(Privacy&, const std::string& /*name*/) {}
    virtual void didNotSetDefaultListName(Privacy&, const std::string& /*name*/,
                                          const ElementPtr& /*error*/) {}
    virtual void didSetListWithName(Privacy&, const std::string& /*name*/) {}
    virtual void didNotSetListWithName(Privacy&, const std::string& /*name*/,
                                       const ElementPtr& /*error*/) {}
};

class Privacy : public ModuleWithDelegates<PrivacyDelegate> {
  public:
    using Duration = platform::dispatch::Duration;
    static constexpr Duration kDefaultTimeout = std::chrono::seconds(30);

    explicit Privacy(std::optional<platform::dispatch::Queue> queue = std::nullopt);
    ~Privacy() override;

    // After authentication: fetch the list names (on by default), and then every list's items
    // (on by default; also re-fetches a list the server pushes).
    bool autoRetrievePrivacyListNames() const;
    void setAutoRetrievePrivacyListNames(bool on);
    bool autoRetrievePrivacyListItems() const;
    void setAutoRetrievePrivacyListItems(bool on);
    // Forget names and lists when the connection ends (on by default).
    bool autoClearPrivacyListInfo() const;
    void setAutoClearPrivacyListInfo(bool on);
    Duration requestTimeout() const;
    void setRequestTimeout(Duration d);

    // Requests; the outcome reaches the listeners. Callable from any thread.
    void retrieveListNames();
    void retrieveListWithName(const std::string& name);
    // A request naming the same list as one still unanswered is not sent again (the listeners
    // hear of the one answer).
    void setActiveListName(const std::string& name);
    void declineActiveList();
    void setDefaultListName(const std::string& name);
    void clearDefaultList();
    // The server's answer to one request (its result or error IQ), or nullptr when none came.
    using Answer = std::function<void(const ElementPtr& reply)>;
    // Sends the whole list; no items asks the server to remove it. Once the server accepts it,
    // the list is known as sent (or as gone). `answered`, when given, runs on the module queue
    // after the listeners were told; a module deactivated first never calls it.
    void setListWithName(const std::string& name, const std::vector<ElementPtr>& items,
                         Answer answered = nullptr);
    void clearPrivacyListInfo();

    // What was last received (empty when unknown or none).
    std::string activeListName() const;
    std::string defaultListName() const;
    std::vector<std::string> listNames() const;
    // Copies of the list's items sorted by "order"; empty when the list is not known.
    std::vector<ElementPtr> listWithName(const std::string& name) const;
    std::vector<ElementPtr> activeList() const { return listWithName(activeListName()); }
    std::vector<ElementPtr> defaultList() const { return listWithName(defaultListName()); }

    // A new "item"; `type` and `value` are left out when `type` is empty.
    static ElementPtr makeItem(std::string_view action, int64_t order, std::string_view type = {},
                               std::string_view value = {});

    bool activate(const std::shared_ptr<Stream>& stream) override;
    void deactivate() override;
    std::string moduleName() const override { return "Privacy"; }

    void didAuthenticate(Stream&) override;
    bool didReceiveIq(Stream&, const ElementPtr& iq) override;
    void didFailToSendIq(Stream&, const ElementPtr& iq, const Error&) override;
    void didDisconnect(Stream&, const std::optional<Error>& error) override;

  private:
    using Handler = std::function<void(const ElementPtr& reply)>;
    // On the module queue: sends a privacy IQ and tracks its answer.
    void sendQuery(std::string_view type, const ElementPtr& query, Handler handler);
    // The last unanswered request for the active or the default list.
    struct PendingChoice {
        std::string name;
        uint64_t seq = 0;
    };
    // Sends the active or default choice unless the same one is still unanswered.
    void choose(const char* element, const std::string& name, std::optional<PendingChoice>& pending,
                std::function<void(const ElementPtr& reply)> answered);
    void handleListNames(const ElementPtr& reply);
    void handleList(const std::string& name, const ElementPtr& reply);
    bool handlePush(Stream& stream, const ElementPtr& iq);
    // Fails every pending request with no answer.
    void failPending();
    void clearInfo();
    template <class F>
    void tell(F f);
    std::shared_ptr<Privacy> self() {
        return std::static_pointer_cast<Privacy>(shared_from_this());
    }

    mutable std::mutex settingsMutex_;
    bool autoNames_ = true;
    bool autoItems_ = true;
    bool autoClear_ = true;
    Duration timeout_ = kDefaultTimeout;

    // Owned by the module queue.
    std::unique_ptr<IdTracker> tracker_;
    std::map<std::string, Handler> pending_;
    std::optional<PendingChoice> pendingActive_, pendingDefault_;
    uint64_t choiceSeq_ = 0;
    std::string active_, default_;
    std::vector<std::string> names_;
    std::map<std::string, std::vector<ElementPtr>> lists_;
};

}  // namespace platform::xmpp
