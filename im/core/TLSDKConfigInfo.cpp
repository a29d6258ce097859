/*
 * Loads the client's configuration and then serves it through locked accessors. The constructor
 * runs the whole load once: the resource is deciphered to bytes, written to a temporary copy,
 * parsed from there, and read into Values through three key tables. The same tables are then
 * walked over the bundle's information dictionary, so an entry there lands on top of a default, as
 * far as its rule lets it. Copies of the two API addresses are taken last, since they must carry
 * the overrides. After loading, mutex_ guards the values, and they change only through the setters
 * generated at the end.
 */
#include "im/core/TLSDKConfigInfo.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "im/core/TLEncryption.h"
#include "im/core/TLPropertyList.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Numbers.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kResourceBundleName = "Talvane";
constexpr const char* kResourceBundleExt = "bundle";
constexpr const char* kConfigResource = "SDKConfig.plist";
constexpr const char* kDecryptedCopyName = "sdkconfig_decrypted.plist";

// How an information-dictionary entry replaces a default.
enum class Override {
    NonEmptyText,  // only a non-empty text replaces
    AnyText,       // any present entry, the empty text included
    Always,        // present or not (absent gives the empty value)
    Present,       // any present entry
    Never,         // defaults only
};

}  // namespace

// Declared in the class's public part so that the file-local tables below can name pointers to its
// members. A text distinguishes absent (nullopt) from empty, while numbers and flags have no
// absent state and read as 0 or false. The app key, the certificate name and the host pointers
// have no row in the key tables, so they stay unset until a setter is called.
struct TLSDKConfigInfo::Values {
    std::optional<std::string> chatDomain, groupDomain, chatHost, api, sdkVersion, appkey,
        apnsCertName, candidateAPIUrl, candidateChatAddress, loginResource, stunAddress,
        turnUsername, turnPassword, apiWithoutPort, candidateAPIUrlWithoutPort;
    int64_t chatHostPort = 0, pingIntervalWIFI = 0, pingIntervalWWAN = 0, stunPort = 0,
            stunTransportMethod = 0;
    bool usingSSL = false, usingHttps = false, enableIPAccess = false,
         enableXMPPCompression = false, enableConsoleLogger = false, enableCallService = false,
         enableDBEncryption = false;
    TLSDKConfigHostInfoPtr im, imCandidate, apiCandidate, stun, stunCandidate;
};

namespace {

using Values = TLSDKConfigInfo::Values;

// Ties a key to the member it fills by a pointer to member, so one loop serves all the texts and a
// new key needs just a member and a row.
struct TextKey {
    const char* key;
    std::optional<std::string> Values::*field;
    Override rule;
};
// Has no rule because a number is replaced by any entry present in the dictionary.
struct IntKey {
    const char* key;
    int64_t Values::*field;
};
struct FlagKey {
    const char* key;
    bool Values::*field;
    Override rule;
};

// The rule matters only for the dictionary pass; the defaults fill every row. The version's Never
// keeps an application from changing the number that came with the resource.
const TextKey kTextKeys[] = {
    {"TALVANE_CHAT_DOMAIN", &Values::chatDomain, Override::NonEmptyText},
    {"TALVANE_GROUP_DOMAIN", &Values::groupDomain, Override::NonEmptyText},
    {"TALVANE_CHAT_ADDRESS", &Values::chatHost, Override::NonEmptyText},
    {"TALVANE_API_URL", &Values::api, Override::NonEmptyText},
    {"TALVANE_SDKVERSION", &Values::sdkVersion, Override::Never},
    {"TALVANE_CANDIDATE_API_URL", &Values::candidateAPIUrl, Override::NonEmptyText},
    {"TALVANE_CANDIDATE_CHAT_ADDRESS", &Values::candidateChatAddress, Override::NonEmptyText},
    {"TALVANE_LOGIN_RESOURCE", &Values::loginResource, Override::AnyText},
    {"TALVANE_STUN_ADDRESS", &Values::stunAddress, Override::AnyText},
    {"TALVANE_TURN_USERNAME", &Values::turnUsername, Override::AnyText},
    {"TALVANE_TURN_PASSWORD", &Values::turnPassword, Override::AnyText},
};
const IntKey kIntKeys[] = {
    {"TALVANE_CHAT_PORT", &Values::chatHostPort},
    {"TALVANE_PING_INTERVAL_WIFI", &Values::pingIntervalWIFI},
    {"TALVANE_PING_INTERVAL_WWAN", &Values::pingIntervalWWAN},
    {"TALVANE_STUN_PORT", &Values::stunPort},
    {"TALVANE_STUN_TRANSPORT", &Values::stunTransportMethod},
};
// The console logger alone is Always: a default of true doesn't survive a dictionary that lacks
// the key, so the application has to ask for console output itself.
const FlagKey kFlagKeys[] = {
    {"TALVANE_USING_SSL", &Values::usingSSL, Override::Present},
    {"TALVANE_USING_HTTPS", &Values::usingHttps, Override::Present},
    {"TALVANE_ENABLE_IP_ACCESS", &Values::enableIPAccess, Override::Present},
    {"TALVANE_ENABLE_XMPP_COMPRESSION", &Values::enableXMPPCompression, Override::Present},
    {"TALVANE_ENABLE_CONSOLE_LOGGER", &Values::enableConsoleLogger, Override::Always},
    {"TALVANE_ENABLE_CALLSERVICE", &Values::enableCallService, Override::Present},
    {"TALVANE_ENABLE_DBENCRYPTION", &Values::enableDBEncryption, Override::Present},
};

// A property-list entry read as text: texts unchanged, other scalars in their text form.
std::optional<std::string> textValue(const Json* entry) {
    // A missing key and an explicit null both come out as nullopt.
    if (!entry || entry->is_null()) return std::nullopt;
    if (entry->is_string()) return entry->get<std::string>();
    if (entry->is_boolean()) return entry->get<bool>() ? "1" : "0";
    // The JSON text of the number, so 5222 becomes "5222" and 1.5 becomes "1.5".
    if (entry->is_number()) return entry->dump();
    return std::nullopt;
}

// The result points into `dict`, so it is valid only while that object lives and is unchanged. A
// `dict` that is not an object gives nullptr for any key.
const Json* find(const Json& dict, const char* key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &*it;
}

// The enciphered defaults, deciphered; empty when missing or undecipherable.
TLBytes decipheredDefaults(platform::foundation::Bundle& bundle) {
    // A missing bundle, an unreadable file, an empty file and a failed decipherment all give the
    // same empty result, which the caller takes as "no defaults".
    auto folder = bundle.resourcePath(kResourceBundleName, kResourceBundleExt);
    if (!folder) return {};
    std::ifstream in(*folder / kConfigResource, std::ios::binary);
    if (!in) return {};
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return {};
    auto plain = TLAES256Decrypt(TLBytes(bytes.begin(), bytes.end()));
    return plain ? *plain : TLBytes{};
}

}  // namespace

TLSDKConfigInfo::TLSDKConfigInfo() : TLSDKConfigInfo(platform::foundation::Bundle::main()) {}

TLSDKConfigInfo::TLSDKConfigInfo(platform::foundation::Bundle& bundle)
    : v_(std::make_unique<Values>()) {
    loadedDefaults_ = initSDKConfigInfo(bundle);
}

// Defined here, where Values is complete; the unique_ptr could not delete it from the header,
// which only declares it.
TLSDKConfigInfo::~TLSDKConfigInfo() = default;

bool TLSDKConfigInfo::initSDKConfigInfo(platform::foundation::Bundle& bundle) {
    TLBytes plain = decipheredDefaults(bundle);

    const fs::path copy = platform::foundation::temporaryDir() / kDecryptedCopyName;
    std::error_code ec;
    // Done even when there is nothing to write: the read below goes by the file's existence, so a
    // copy left by an earlier run would otherwise be taken for this run's defaults.
    fs::remove(copy, ec);
    // Read back below and removed: no need to wait for the disk, which costs the launch dearly.
    if (!plain.empty() && !platform::foundation::writeOwnerOnlyFile(
                              copy,
                              std::string_view(reinterpret_cast<const char*>(plain.data()),
                                               plain.size()),
                              platform::foundation::Durability::Transient)) {
        platform::foundation::logger("talvane")->error("could not write the configuration copy");
        return false;
    }

    std::optional<Json> defaults;
    if (fs::exists(copy, ec)) {
        std::ifstream in(copy, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // Closed before the removal, so no open handle of ours is left on the file.
        in.close();
        defaults = TLPropertyList::parse(text.str());
        // A list or a bare scalar parses but holds no keys, so it counts as no defaults at all.
        if (defaults && !defaults->is_object()) defaults.reset();
        fs::remove(copy, ec);
    }

    // Taken only now, after the file work, and held to the end so that both passes and the final
    // copies form one step.
    std::lock_guard lock(mutex_);
    Values& v = *v_;
    if (defaults) {
        // Every row is assigned, found or not: a key missing from the defaults sets its text to
        // nullopt, and the loops below set 0 or false likewise.
        for (const auto& k : kTextKeys) v.*k.field = textValue(find(*defaults, k.key));
        for (const auto& k : kIntKeys) {
            const Json* e = find(*defaults, k.key);
            v.*k.field = e ? integerValue(*e) : 0;
        }
        for (const auto& k : kFlagKeys) {
            const Json* e = find(*defaults, k.key);
            v.*k.field = e ? boolValue(*e) : false;
        }
    }

    const Json& info = bundle.infoDictionary();
    if (info.is_object()) {
        for (const auto& k : kTextKeys) {
            const Json* e = find(info, k.key);
            // Entries that are not texts are ignored here, unlike in the defaults: a chat domain
            // of 7 would become "7" there but leaves the default standing here. A Never row
            // matches neither test and so passes through untouched.
            if (k.rule == Override::NonEmptyText && e && e->is_string() &&
                !e->get<std::string>().empty())
                v.*k.field = e->get<std::string>();
            if (k.rule == Override::AnyText && e && e->is_string())
                v.*k.field = e->get<std::string>();
        }
        for (const auto& k : kIntKeys) {
            // Presence alone decides, so an unreadable text such as "abc" replaces the default
            // with 0.
            if (const Json* e = find(info, k.key)) v.*k.field = integerValue(*e);
        }
        for (const auto& k : kFlagKeys) {
            const Json* e = find(info, k.key);
            if (e)
                v.*k.field = boolValue(*e);
            else if (k.rule == Override::Always)
                v.*k.field = false;
        }
    }

    // Must follow the override pass, or an overridden address would not reach the copies. A later
    // setApi changes `api` alone.
    v.apiWithoutPort = v.api;
    v.candidateAPIUrlWithoutPort = v.candidateAPIUrl;
    return defaults.has_value();
}

int64_t TLSDKConfigInfo::integerValue(const Json& entry) {
    if (entry.is_boolean()) return entry.get<bool>() ? 1 : 0;
    if (entry.is_number_integer()) return entry.get<int64_t>();
    // Fractions are dropped, 2.9 giving 2, and values beyond the range are held at its ends
    // instead of meeting an undefined conversion.
    if (entry.is_number()) return platform::foundation::saturatedInt64(entry.get<double>());
    if (!entry.is_string()) return 0;
    const std::string& s = entry.get_ref<const std::string&>();
    // For " -7x" the space is skipped, the minus noted, 7 collected, and the loop stops at x,
    // giving -7. The casts to unsigned char are needed because the ctype functions are undefined
    // for negative char values.
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int64_t value = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        const int digit = s[i] - '0';
        // Tested before multiplying, since signed overflow is undefined. With 922337203685477580
        // collected, a 7 still fits and gives INT64_MAX exactly, while an 8 exceeds the bound and
        // returns the limit for the sign.
        if (value > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
        value = value * 10 + digit;
    }
    // The negation can't overflow, because `value` is at most INT64_MAX.
    return negative ? -value : value;
}

bool TLSDKConfigInfo::boolValue(const Json& entry) {
    if (entry.is_boolean()) return entry.get<bool>();
    if (entry.is_number_integer()) return entry.get<int64_t>() != 0;
    if (entry.is_number()) return entry.get<double>() != 0.0;
    if (!entry.is_string()) return false;
    // Only the first character after spaces, one sign and zeros decides. "+0001" comes down to 1
    // and is true, "n" is false, and "0.5" stops at the point and is false, although the number
    // 0.5 is true.
    const std::string& s = entry.get_ref<const std::string&>();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    // Nothing left means an empty text or zeros only, such as "000".
    if (i >= s.size()) return false;
    const char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool TLSDKConfigInfo::loadedDefaults() const {
    std::lock_guard lock(mutex_);
    return loadedDefaults_;
}

// Returns by value because a reference would outlive the lock. For a host pointer only the pointer
// is copied: callers share the object behind it, which this mutex does not guard.
#define TL_GETTER(type, name)            \
    type TLSDKConfigInfo::name() const { \
        std::lock_guard lock(mutex_);    \
        return v_->name;                 \
    }
// Takes its argument by value, so the caller's copy is made before the lock and only a move
// happens under it.
#define TL_SETTER(type, name, setter)      \
    void TLSDKConfigInfo::setter(type v) { \
        std::lock_guard lock(mutex_);      \
        v_->name = std::move(v);           \
    }
#define TL_PROPERTY(type, name, setter) TL_GETTER(type, name) TL_SETTER(type, name, setter)

// Each row must agree in type and name with a declaration in the header. TL_GETTER alone marks a
// property that is fixed once loading ends.
TL_PROPERTY(std::optional<std::string>, chatDomain, setChatDomain)
TL_PROPERTY(std::optional<std::string>, groupDomain, setGroupDomain)
TL_PROPERTY(std::optional<std::string>, chatHost, setChatHost)
TL_PROPERTY(int64_t, chatHostPort, setChatHostPort)
TL_PROPERTY(TLSDKConfigHostInfoPtr, im, setIm)
TL_PROPERTY(TLSDKConfigHostInfoPtr, imCandidate, setImCandidate)
TL_PROPERTY(std::optional<std::string>, api, setApi)
TL_PROPERTY(TLSDKConfigHostInfoPtr, apiCandidate, setApiCandidate)
TL_GETTER(std::optional<std::string>, sdkVersion)
TL_PROPERTY(std::optional<std::string>, appkey, setAppkey)
TL_PROPERTY(std::optional<std::string>, apnsCertName, setApnsCertName)
TL_GETTER(bool, usingSSL)
TL_GETTER(bool, usingHttps)
TL_GETTER(std::optional<std::string>, candidateAPIUrl)
TL_GETTER(std::optional<std::string>, candidateChatAddress)
TL_PROPERTY(bool, enableIPAccess, setEnableIPAccess)
TL_GETTER(bool, enableXMPPCompression)
TL_GETTER(bool, enableConsoleLogger)
TL_GETTER(int64_t, pingIntervalWIFI)
TL_GETTER(int64_t, pingIntervalWWAN)
TL_GETTER(std::optional<std::string>, loginResource)
TL_GETTER(bool, enableCallService)
TL_GETTER(bool, enableDBEncryption)
TL_GETTER(std::optional<std::string>, stunAddress)
TL_GETTER(std::optional<std::string>, turnUsername)
TL_GETTER(std::optional<std::string>, turnPassword)
TL_GETTER(int64_t, stunPort)
TL_GETTER(int64_t, stunTransportMethod)
TL_PROPERTY(TLSDKConfigHostInfoPtr, stun, setStun)
TL_PROPERTY(TLSDKConfigHostInfoPtr, stunCandidate, setStunCandidate)
TL_GETTER(std::optional<std::string>, apiWithoutPort)
TL_GETTER(std::optional<std::string>, candidateAPIUrlWithoutPort)

#undef TL_PROPERTY
#undef TL_SETTER
#undef TL_GETTER
