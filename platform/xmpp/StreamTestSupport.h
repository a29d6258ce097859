#pragma once
// Shared by the stream and module tests: a listener that records what the stream reports, and a
// way to hand a stream what a server would send.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/xmpp/Stream.h"

namespace platform::xmpp {

// Hands a stream an element as if a negotiated connection had read it: on the stream's queue,
// through the same checks, to the same listeners. For tests and the fuzz targets.
struct StreamTestPeer {
    static void receive(Stream& stream, const ElementPtr& element) {
        stream.queue().sync([&] { stream.dispatchStanza(element); });
    }
};

}  // namespace platform::xmpp

namespace platform::xmpp::testing {

// A stream of alice@localhost/phone to a scripted server on this host, trusting its certificate.
inline std::shared_ptr<Stream> streamToLocalServer(uint16_t port,
                                                   const std::filesystem::path& caCert) {
    auto stream = Stream::create();
    stream->setMyJid(*Jid::parse("alice@localhost/phone"));
    stream->setHostName("127.0.0.1");
    stream->setHostPort(port);
    TlsSettings tls;
    tls.caFile = caCert.string();
    stream->setTlsSettings(tls);
    return stream;
}

class Recorder : public StreamDelegate {
public:
    std::function<void(Stream&)> onConnect;
    bool trustAnswer = true;
    bool wantsTrust = false;

    void didConnect(Stream& s) override {
        add("connect");
        if (onConnect) onConnect(s);
    }
    void connectDidTimeout(Stream&) override { add("timeout"); }
    void didAuthenticate(Stream&) override { add("authenticated"); }
    void didNotAuthenticate(Stream&, const ElementPtr& e) override {
        set(authError, e);
        add("notAuthenticated");
    }
    void didRegister(Stream&) override { add("registered"); }
    void didNotRegister(Stream&, const ElementPtr& e) override {
        set(registerError, e);
        add("notRegistered");
    }
    bool wantsTrustEvaluation() const override { return wantsTrust; }
    void didReceiveTrust(Stream&, std::shared_ptr<TrustContext> trust,
                         std::function<void(bool)> completion) override {
        add("trust");
        completion(trustAnswer && trust->evaluate());
    }
    void didSecure(Stream&) override { add("secure"); }
    void didReceiveError(Stream&, const ElementPtr& e) override {
        set(streamError, e);
        add("streamError");
    }
    void didReceiveMessage(Stream&, const ElementPtr& e) override {
        {
            std::lock_guard l(m);
            messages.push_back(e);
        }
        add("message");
    }
    bool didReceiveIq(Stream&, const ElementPtr& e) override {
        {
            std::lock_guard l(m);
            iqs.push_back(e);
        }
        add("iq");
        return false;
    }
    void didFailToSendMessage(Stream&, const ElementPtr&, const Error&) override {
        add("failToSend");
    }
    void didDisconnect(Stream&, const std::optional<Error>& e) override {
        {
            std::lock_guard l(m);
            disconnectError = e;
        }
        add("disconnect");
    }

    int count(const std::string& ev) {
        std::lock_guard l(m);
        return counts[ev];
    }
    // Waits (bounded on the real clock) until `ev` happened `n` times.
    bool waitFor(const std::string& ev, int n = 1,
                 std::chrono::milliseconds guard = std::chrono::seconds(10)) {
        std::unique_lock l(m);
        return cv.wait_for(l, guard, [&] { return counts[ev] >= n; });
    }

    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, int> counts;
    std::vector<std::string> order;
    ElementPtr authError, registerError, streamError;
    std::vector<ElementPtr> messages;
    std::vector<ElementPtr> iqs;
    std::optional<Error> disconnectError;

private:
    void add(const std::string& ev) {
        {
            std::lock_guard l(m);
            ++counts[ev];
            order.push_back(ev);
        }
        cv.notify_all();
    }
    void set(ElementPtr& field, const ElementPtr& e) {
        std::lock_guard l(m);
        field = e;
    }
};

}  // namespace platform::xmpp::testing
