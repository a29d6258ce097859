#pragma once
// The messaging client's one configuration record: XMPP and REST hosts, transport switches, ping
// intervals, app key and package version.
//
// Loading takes defaults from the enciphered "SDKConfig" property list of the "Talvane" resource
// bundle, then overrides from the application's information dictionary ("TALVANE_" keys). Every
// accessor is safe from any thread; setters exist only for the properties callers may change.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform::foundation {
class Bundle;
}

// A host description. Part of the record's interface; nothing fills it yet.
class TLSDKConfigHostInfo {
  public:
    const std::optional<std::string>& domain() const { return domain_; }
    void setDomain(std::optional<std::string> v) { domain_ = std::move(v); }
    const std::optional<std::string>& address() const { return address_; }
    void setAddress(std::optional<std::string> v) { address_ = std::move(v); }
    int64_t port() const { return port_; }
    void setPort(int64_t v) { port_ = v; }
    bool isHttps() const { return isHttps_; }
    void setIsHttps(bool v) { isHttps_ = v; }

  private:
    std::optional<std::string> domain_;
    std::optional<std::string> address_;
    int64_t port_ = 0;
    bool isHttps_ = false;
};

using TLSDKConfigHostInfoPtr = std::shared_ptr<TLSDKConfigHostInfo>;

class TLSDKConfigInfo {
  public:
    // Loads from the main bundle and its information dictionary.
    TLSDKConfigInfo();
    // Loads from `bundle` (its resources and its information dictionary).
    explicit TLSDKConfigInfo(platform::foundation::Bundle& bundle);
    TLSDKConfigInfo(const TLSDKConfigInfo&) = delete;
    TLSDKConfigInfo& operator=(const TLSDKConfigInfo&) = delete;

    // True when the enciphered defaults were read. Runs once, from the constructor.
    bool loadedDefaults() const;

    std::optional<std::string> chatDomain() const;
    void setChatDomain(std::optional<std::string> v);
    std::optional<std::string> groupDomain() const;
    void setGroupDomain(std::optional<std::string> v);
    std::optional<std::string> chatHost() const;
    void setChatHost(std::optional<std::string> v);
    int64_t chatHostPort() const;
    void setChatHostPort(int64_t v);
    TLSDKConfigHostInfoPtr im() const;
    void setIm(TLSDKConfigHostInfoPtr v);
    TLSDKConfigHostInfoPtr imCandidate() const;
    void setImCandidate(TLSDKConfigHostInfoPtr v);
    std::optional<std::string> api() const;
    void setApi(std::optional<std::string> v);
    TLSDKConfigHostInfoPtr apiCandidate() const;
    void setApiCandidate(TLSDKConfigHostInfoPtr v);
    std::optional<std::string> sdkVersion() const;
    std::optional<std::string> appkey() const;
    void setAppkey(std::optional<std::string> v);
    std::optional<std::string> apnsCertName() const;
    void setApnsCertName(std::optional<std::string> v);
    bool usingSSL() const;
    bool usingHttps() const;
    std::optional<std::string> candidateAPIUrl() const;
    std::optional<std::string> candidateChatAddress() const;
    bool enableIPAccess() const;
    void setEnableIPAccess(bool v);
    bool enableXMPPCompression() const;
    bool enableConsoleLogger() const;
    int64_t pingIntervalWIFI() const;
    int64_t pingIntervalWWAN() const;
    std::optional<std::string> loginResource() const;
    bool enableCallService() const;
    bool enableDBEncryption() const;
    std::optional<std::string> stunAddress() const;
    int64_t stunPort() const;
    int64_t stunTransportMethod() const;
    // The TURN server's credentials (the call transport's; the server is the STUN server).
    std::optional<std::string> turnUsername() const;
    std::optional<std::string> turnPassword() const;
    TLSDKConfigHostInfoPtr stun() const;
    void setStun(TLSDKConfigHostInfoPtr v);
    TLSDKConfigHostInfoPtr stunCandidate() const;
    void setStunCandidate(TLSDKConfigHostInfoPtr v);
    // Copies of `api` and `candidateAPIUrl` taken at the end of loading (no port is removed).
    std::optional<std::string> apiWithoutPort() const;
    std::optional<std::string> candidateAPIUrlWithoutPort() const;

    // How entries of the property list and the information dictionary read as numbers and
    // flags: numbers and flags as they are, texts as a leading decimal integer ("+0001" is 1) or,
    // for flags, true when they begin (after spaces, a sign and zeros) with Y, y, T, t or 1-9.
    static int64_t integerValue(const nlohmann::ordered_json& entry);
    static bool boolValue(const nlohmann::ordered_json& entry);

    // The stored values (defined in the source).
    struct Values;

  private:
    bool initSDKConfigInfo(platform::foundation::Bundle& bundle);

    mutable std::mutex mutex_;
    std::unique_ptr<Values> v_;
    bool loadedDefaults_ = false;

  public:
    ~TLSDKConfigInfo();
};

using TLSDKConfigInfoPtr = std::shared_ptr<TLSDKConfigInfo>;
