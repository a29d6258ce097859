/*
 * Plays one outside party of the chat service from the command line, either pushing a single lead
 * card or acting as a customer. Control runs in one line through runDevPeer: the arguments become
 * Options, these and the devstack's JSON files become an Environment, and a PeerSession built from
 * its settings is handed to runLead or runCustomer. Usage and configuration errors are caught
 * before login and give status 2, while failures in talking to the services give 1. In the
 * customer role, received messages are handled by a callback that shares the output streams with
 * the main flow, so both write under one lock.
 */
#include "devserver/peers/DevPeer.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "devserver/peers/LeadCard.h"
#include "devserver/peers/PeerSession.h"
#include "devserver/peers/PictureSaver.h"
#include "platform/foundation/Paths.h"
#include "platform/net/HttpClient.h"

namespace devserver::peers {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: devpeer lead --to AGENT [--lead ID] [options]\n"
    "       devpeer customer --as USER [--to AGENT] [--say TEXT | --silent] [--answer]\n"
    "                        [--picture FILE] [--save-files DIR] [--accept-calls] [options]\n"
    "options: --devstack DIR  --settings FILE  --services FILE  --seed FILE  --timeout SECONDS\n"
    "         --appkey ORG#APP (address accounts as the messaging client does)\n"
    "The password comes from $DEVPEER_PASSWORD, else the devstack's demo password.\n";

constexpr const char* kDevstackDirEnv = "HARBEK_DEVSTACK_DIR";
constexpr const char* kPasswordEnv = "DEVPEER_PASSWORD";
constexpr const char* kDefaultSystemAccount = "hbkmsg";
// The devstack's demo passwords (devserver/README.md), used unless $DEVPEER_PASSWORD is set.
constexpr const char* kSystemAccountPassword = "hbkmsg-demo";
constexpr const char* kCustomerPassword = "hb-customer";
constexpr const char* kGreeting = "您好，我想了解一下房源。";
// Put before the received text to form the answer: "second" comes back as "收到：second". The Prosody
// test compares the whole string, so a change here has to be made there too.
constexpr const char* kReplyPrefix = "收到：";
constexpr const char* kSavedPrefix = "已保存：";
constexpr const char* kSavedVoicePrefix = "已保存语音：";

#ifndef DEVPEER_DEFAULT_SEED
// Used only when the build defines no path. Being relative, it is found only when the command runs
// from the folder that holds devserver/.
#define DEVPEER_DEFAULT_SEED "devserver/seed/seed.json"
#endif

// The parsed command line. Options with a value share one map, keyed by the names on the right
// side of kValued, and the flags are plain booleans.
struct Options {
    std::string mode;
    std::map<std::string, std::string> values;
    bool answer = false;
    bool silent = false;
    bool acceptCalls = false;

    // Nothing means the option was not given. An option given with an empty value is still
    // present, so callers that care test for emptiness themselves.
    std::optional<std::string> get(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
};

// Expects `why` to be empty on entry, since the final result is simply whether it still is. The
// first argument must be the mode, because which flags are accepted depends on it.
bool parse(const std::vector<std::string>& args, Options& o, std::string& why) {
    // Maps each option to its key for Options::get, which is not always the bare option name:
    // "--save-files" is stored as "saveFiles".
    static const std::map<std::string, std::string> kValued = {{"--to", "to"},
                                                               {"--lead", "lead"},
                                                               {"--as", "as"},
                                                               {"--say", "say"},
                                                               {"--devstack", "devstack"},
                                                               {"--settings", "settings"},
                                                               {"--services", "services"},
                                                               {"--seed", "seed"},
                                                               {"--timeout", "timeout"},
                                                               {"--appkey", "appkey"},
                                                               {"--save-files", "saveFiles"},
                                                               {"--picture", "picture"}};
    if (args.empty()) {
        why = "no mode given";
        return false;
    }
    o.mode = args[0];
    if (o.mode != "lead" && o.mode != "customer") {
        why = "unknown mode " + o.mode;
        return false;
    }
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The flags belong to the customer mode only. In lead mode "--answer" matches none of
        // these branches, is not in kValued either, and so ends as an unknown option.
        if (a == "--answer" && o.mode == "customer") {
            o.answer = true;
        } else if (a == "--silent" && o.mode == "customer") {
            o.silent = true;
        } else if (a == "--accept-calls" && o.mode == "customer") {
            o.acceptCalls = true;
        } else if (auto it = kValued.find(a); it != kValued.end() && i + 1 < args.size()) {
            // Steps over the value so that it is not read as an option. A repeated option
            // overwrites the earlier value.
            o.values[it->second] = args[++i];
        } else {
            // Also reached by a known option that stands last with no value after it.
            why = "unknown or incomplete option " + a;
            return false;
        }
    }
    // These checks do not stop at the first hit, so a later one overwrites the reason of an
    // earlier one. "lead --say hi" fails first for the missing --to but reports "lead takes no
    // --as or --say".
    if (o.mode == "lead" && !o.get("to")) why = "lead needs --to AGENT";
    if (o.mode == "lead" && (o.get("as") || o.get("say"))) why = "lead takes no --as or --say";
    if (o.mode == "customer" && !o.get("as")) why = "customer needs --as USER";
    if (o.mode == "customer" && o.get("lead")) why = "customer takes no --lead";
    if (o.mode == "lead" && o.get("saveFiles")) why = "lead takes no --save-files";
    if (o.mode == "lead" && o.get("picture")) why = "lead takes no --picture";
    if (o.silent && o.get("say")) why = "--say and --silent exclude each other";
    return why.empty();
}

// Gives nothing for a file that cannot be opened, is not valid JSON or holds something other than
// an object. Callers can therefore look up keys in the result without checking its type.
std::optional<Json> readJson(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    // With exceptions switched off, a syntax error yields a discarded value, which the next line
    // tests.
    Json j = Json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// The folder the peer's session keeps its files in, removed when the peer ends.
class WorkDir {
  public:
    // mkdtemp replaces the X characters inside the buffer it is given, hence the writable string.
    // On failure path_ stays empty, which runDevPeer checks before going on.
    WorkDir() {
        std::string pattern = (fs::temp_directory_path() / "devpeer.XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~WorkDir() {
        // The overload with an error code is used because an exception leaving a destructor would
        // end the program. What cannot be removed is left behind silently.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// What a run knows about its surroundings. loadEnvironment fills it, and runDevPeer may add the
// call service switch to the settings before the session is built from them.
struct Environment {
    Json settings;  // TALVANE_ keys for the chat server
    Json seed;
    std::string restBase;  // "<scheme>://<host:port>" of the messaging REST service
    std::string devstackBase;  // the devserver's own controls ("" when the services name none)
    std::string appkey;
    std::string systemAccount = kDefaultSystemAccount;
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// Collects the environment from the services file, the settings file, the seed and the options.
// The order matters, as later steps fill or override what earlier ones left. On false, `why` holds
// the reason and `env` may be half filled.
bool loadEnvironment(const Options& o, Environment& env, std::string& why) {
    fs::path dir = o.get("devstack").value_or("");
    if (dir.empty()) {
        const char* fromEnv = std::getenv(kDevstackDirEnv);
        // An environment variable that is set but empty counts as unset and leads to the default
        // folder.
        dir = fromEnv && *fromEnv ? fs::path(fromEnv) : fs::path(".devstack");
    }
    fs::path settingsFile = o.get("settings").value_or((dir / "settings.json").string());
    fs::path servicesFile = o.get("services").value_or((dir / "services.json").string());
    auto services = readJson(servicesFile);
    // Only a services file named by option has to be readable. The default one may be absent, as
    // the settings file alone can be enough.
    if (o.get("services") && !services) {
        why = "cannot read " + servicesFile.string();
        return false;
    }
    if (services) {
        const Json messaging = services->value("messaging", Json::object());
        // Reads one string of the "messaging" object. A missing key, a value of another type or a
        // "messaging" that is no object all give an empty string.
        auto text = [&](const char* key) {
            auto it = messaging.is_object() ? messaging.find(key) : messaging.end();
            return it != messaging.end() && it->is_string() ? it->get<std::string>()
                                                            : std::string();
        };
        // Guarded so that a services file without this key keeps the default account.
        if (!text("systemAccount").empty()) env.systemAccount = text("systemAccount");
        env.restBase = text("rest");
        if (auto it = services->find("devstack"); it != services->end() && it->is_string())
            env.devstackBase = it->get<std::string>();
        env.appkey = text("appKey");
    }
    // The settings file wins when it is readable. The "xmpp" part of the services file is only a
    // fallback, and without either there is no server to log in to.
    if (auto settings = readJson(settingsFile)) {
        env.settings = *settings;
    } else if (services && services->contains("xmpp") && (*services)["xmpp"].is_object()) {
        // The server's own description in services.json says as much as the settings.
        const Json& x = (*services)["xmpp"];
        env.settings = {{"TALVANE_CHAT_ADDRESS", x.value("host", "127.0.0.1")},
                        {"TALVANE_CHAT_PORT", x.value("port", 0)},
                        {"TALVANE_CHAT_DOMAIN", x.value("domain", "localhost")},
                        {"TALVANE_USING_SSL", true},
                        {"TALVANE_CHAT_CA_FILE", x.value("caFile", "")}};
    } else {
        why = "no chat server settings in " + settingsFile.string() +
              " (is scripts/devstack running?)";
        return false;
    }
    // The seed is required in both modes, even when --to already names the agent.
    fs::path seedFile = o.get("seed").value_or(DEVPEER_DEFAULT_SEED);
    auto seed = readJson(seedFile);
    if (!seed) {
        why = "cannot read the seed " + seedFile.string();
        return false;
    }
    env.seed = std::move(*seed);
    // Written into the settings first so that the next step picks it up. The app key thus comes
    // from --appkey, else the settings, else the services file, and the session built from these
    // settings sees the option's value too.
    if (auto appkey = o.get("appkey")) env.settings["TALVANE_APPKEY"] = *appkey;
    if (auto it = env.settings.find("TALVANE_APPKEY");
        it != env.settings.end() && it->is_string() && !it->get<std::string>().empty())
        env.appkey = it->get<std::string>();
    // Used only when the services file named no REST address.
    if (auto it = env.settings.find("TALVANE_API_URL");
        env.restBase.empty() && it != env.settings.end() && it->is_string() &&
        !it->get<std::string>().empty()) {
        // The switch may be a boolean, a number or a string. Any number other than 0 means https,
        // but of the strings only "true" does, so the string "1" gives http.
        auto https = env.settings.find("TALVANE_USING_HTTPS");
        const bool secure =
            https != env.settings.end() && (https->is_boolean()  ? https->get<bool>()
                                            : https->is_number() ? https->get<double>() != 0
                                                                 : *https == "true");
        env.restBase = (secure ? "https://" : "http://") + it->get<std::string>();
    }
    if (auto t = o.get("timeout")) {
        char* end = nullptr;
        long seconds = std::strtol(t->c_str(), &end, 10);
        // The end pointer must have reached the end of the text: "15" passes, while "15s" stops at
        // the "s" and is refused. Zero and negative numbers are refused as well.
        if (t->empty() || *end != '\0' || seconds <= 0) {
            why = "--timeout takes a positive number of seconds";
            return false;
        }
        env.timeout = std::chrono::seconds(seconds);
    }
    return true;
}

// What a received message holds, for the report: its text quoted, else its pictures, voice
// messages (with their length) and locations (with position and address).
std::string describe(const ReceivedText& m) {
    if (m.hasText) return "\"" + m.text + "\"";
    std::ostringstream d;
    // Empty until the first item is written, then ", ", across all three loops. Two pictures and a
    // voice message of 3 s read "a picture, a picture, a voice message of 3 s".
    const char* sep = "";
    for (size_t i = 0; i < m.pictures.size(); ++i, sep = ", ") d << sep << "a picture";
    for (const auto& v : m.voices) {
        d << sep << "a voice message of " << v.duration << " s";
        sep = ", ";
    }
    for (const auto& l : m.locations) {
        d << sep << "a location " << l.latitude << "," << l.longitude << " \"" << l.address << "\"";
        sep = ", ";
    }
    return d.str();
}

// One variable serves both roles, and the caller supplies the demo password of the role it plays.
// An empty variable counts as unset.
std::string password(const char* demoDefault) {
    const char* fromEnv = std::getenv(kPasswordEnv);
    return fromEnv && *fromEnv ? std::string(fromEnv) : std::string(demoDefault);
}

int runLead(const Options& o, const Environment& env, PeerSession& session, std::ostream& out,
            std::ostream& err) {
    const std::string agent = *o.get("to");
    std::string why;
    // Done before the login, so a lead that the seed cannot supply ends with status 2 and no
    // contact with the server.
    auto card = leadCardFromSeed(env.seed, agent, o.get("lead"), &why);
    if (!card) {
        err << "devpeer: " << why << "\n";
        return 2;
    }
    if (!session.login(env.systemAccount, password(kSystemAccountPassword), env.timeout, &why)) {
        err << "devpeer: " << env.systemAccount << ": " << why << "\n";
        return 1;
    }
    // The customer publishes the requirement now, and its lead follows at once.
    if (!env.devstackBase.empty()) {
        // Comes before the message, so a requirement that could not be published is not announced
        // to the agent. Lead 5004 is posted to "/requirements/5004/publish" under the devstack's
        // base address. Without that address the step is skipped.
        platform::net::HttpRequest publish(
            platform::net::HttpMethod::Post,
            env.devstackBase + "/requirements/" + card->requireId + "/publish");
        auto res = platform::net::HttpClient::perform(publish);
        if (!res.isSuccess()) {
            err << "devpeer: requirement " << card->requireId << " could not be published ("
                << res.status << ") " << res.error << "\n";
            return 1;
        }
    }
    std::string id = session.sendText(agent, card->record.dump(), card->ext);
    if (id.empty()) {
        err << "devpeer: the lead could not be sent\n";
        return 1;
    }
    // The id returned by sendText ties the acknowledgement to this message. Status 0 therefore
    // means that the server took the lead, not that the agent has read it.
    if (!session.waitForAcknowledgement(id, env.timeout)) {
        err << "devpeer: the server did not acknowledge lead message " << id << "\n";
        return 1;
    }
    out << "devpeer: lead " << card->requireId << " sent to " << agent << " as message " << id
        << ", acknowledged\n";
    return 0;
}

int runCustomer(const Options& o, const Environment& env, PeerSession& session, std::ostream& out,
                std::ostream& err, const std::function<void()>& waitUntilStopped) {
    const std::string me = *o.get("as");
    std::optional<std::string> agent = o.get("to");
    if (!agent) agent = agentOfCustomer(env.seed, me);
    // An agent is needed only when something is to be sent, which is the opening text or a
    // picture. A silent customer without a picture may go without one, and past this check the
    // later uses of *agent are covered.
    if (!agent && (!o.silent || o.get("picture"))) {
        err << "devpeer: " << me << " has no agent in the seed; name one with --to\n";
        return 2;
    }

    // Guards both streams, which this function, the message handler and the call reporter all
    // write to.
    std::mutex outLock;
    std::optional<PictureSaver> saver;
    if (auto dir = o.get("saveFiles")) {
        saver.emplace(env.restBase, env.appkey, me, password(kCustomerPassword), *dir);
        // Checked before the login, so missing addresses count as a usage error with status 2.
        if (env.restBase.empty() || !saver->valid()) {
            err << "devpeer: --save-files needs the messaging REST address and an app key "
                   "(settings, services or --appkey)\n";
            return 2;
        }
    }
    // Decides both whether a message handler is installed and whether the function waits at the
    // end.
    const bool stays = o.answer || saver || o.acceptCalls;
    // No answer may run once this returns: the handler refers to this frame.
    struct HandlerReset {
        PeerSession& session;
        // Runs on each return path. The object is declared after outLock and saver and so is
        // destroyed before them, which clears the handler while what it refers to still exists.
        ~HandlerReset() { session.setTextHandler(nullptr); }
    } resetHandler{session};
    if (stays) {
        // In place before the login: messages kept for an offline customer arrive right after.
        session.setTextHandler([&, me](const ReceivedText& m) {
            // Without this a staying customer with --answer would reply to texts from its own
            // account and from the system account.
            if (m.from == env.systemAccount || m.from == me) return;
            session.sendReceipts(m);
            {
                // Held only for the report and released before the files are saved and answers
                // sent, so a slow transfer does not block other output.
                std::lock_guard l(outLock);
                out << "devpeer: received " << describe(m) << " from " << m.from << " with ext "
                    << (m.ext.is_null() ? "{}" : m.ext.dump()) << "\n"
                    << std::flush;
            }
            if (saver) {
                for (const auto& picture : m.pictures) {
                    std::string why;
                    // Each picture is handled on its own: one that fails is reported and the loop
                    // goes on with the next. The answer goes out only after a successful save, and
                    // if it cannot be sent the picture still counts as saved.
                    auto bytes = saver->save(picture, &why);
                    std::string id;
                    if (bytes)
                        id = session.sendText(
                            m.from, kSavedPrefix + std::to_string(*bytes) + " bytes", nullptr);
                    std::lock_guard l(outLock);
                    if (bytes) {
                        out << "devpeer: saved a picture of " << *bytes << " bytes from " << m.from
                            << (id.empty() ? "; the answer could not be sent" : "") << "\n";
                    } else {
                        err << "devpeer: a picture from " << m.from << " was not saved: " << why
                            << "\n";
                    }
                    out << std::flush;
                }
            }
            if (saver) {
                for (const auto& voice : m.voices) {
                    std::string why;
                    // Follows the same pattern as the pictures. The report gives the length found
                    // when saving beside the one stated by the sender, so the two can be compared.
                    auto saved = saver->saveVoice(voice, &why);
                    std::string id;
                    if (saved)
                        id = session.sendText(m.from,
                                              kSavedVoicePrefix + std::to_string(saved->milliseconds) +
                                                  " ms",
                                              nullptr);
                    std::lock_guard l(outLock);
                    if (saved) {
                        out << "devpeer: saved a voice message of " << saved->milliseconds
                            << " ms (" << saved->bytes << " bytes, " << voice.duration
                            << " s as sent) from " << m.from
                            << (id.empty() ? "; the answer could not be sent" : "") << "\n";
                    } else {
                        err << "devpeer: a voice message from " << m.from
                            << " was not saved: " << why << "\n";
                    }
                    out << std::flush;
                }
            }
            // Messages without text end here, even with --answer. Their pictures and voice
            // messages have been answered above if files are being saved.
            if (!o.answer || !m.hasText) return;
            std::string id = session.sendText(m.from, kReplyPrefix + m.text, nullptr);
            std::lock_guard l(outLock);
            out << "devpeer: " << m.from << " said \"" << m.text << "\"; "
                << (id.empty() ? "the answer could not be sent" : "answered") << "\n"
                << std::flush;
        });
    }
    std::string why;
    if (!session.login(me, password(kCustomerPassword), env.timeout, &why)) {
        err << "devpeer: " << me << ": " << why << "\n";
        return 1;
    }
    // Watching starts after the login and before anything is sent. It depends on the call service
    // setting that runDevPeer adds before it builds the session.
    if (o.acceptCalls &&
        !session.watchCalls([&](const std::string& line) {
            std::lock_guard l(outLock);
            out << "devpeer: " << line << "\n" << std::flush;
        })) {
        err << "devpeer: the settings do not switch the call service on\n";
        return 1;
    }
    if (!o.silent) {
        std::string text = o.get("say").value_or(kGreeting);
        std::string id = session.sendText(*agent, text, nullptr);
        // An empty id means that nothing was sent, and the short circuit then avoids waiting for
        // an acknowledgement that cannot come.
        if (id.empty() || !session.waitForAcknowledgement(id, env.timeout)) {
            err << "devpeer: the text to " << *agent << " was not acknowledged\n";
            return 1;
        }
        // Needed even here, since the handler may already be reporting an answer to this text.
        std::lock_guard l(outLock);
        out << "devpeer: " << me << " sent \"" << text << "\" to " << *agent << "\n" << std::flush;
    }
    if (auto file = o.get("picture")) {
        // A second PictureSaver used only to upload, hence the empty folder. It works without
        // --save-files, when `saver` is empty.
        PictureSaver files(env.restBase, env.appkey, me, password(kCustomerPassword), {});
        auto stored = files.store(*file, &why);
        // A failed upload also leaves the id empty, so one check below covers upload, sending and
        // acknowledgement. The reason is added to the message only when the upload was the step
        // that failed.
        std::string id = stored ? session.sendPicture(*agent, *file, *stored) : std::string();
        if (id.empty() || !session.waitForAcknowledgement(id, env.timeout)) {
            err << "devpeer: the picture " << *file << " did not reach " << *agent
                << (stored ? "" : ": " + why) << "\n";
            return 1;
        }
        std::lock_guard l(outLock);
        out << "devpeer: " << me << " sent the picture " << *file << " to " << *agent << "\n"
            << std::flush;
    }
    if (!stays) return 0;
    {
        std::lock_guard l(outLock);
        // Names one activity only, with --answer before --save-files before --accept-calls. With
        // the first two given, the line speaks of texts although pictures are saved too.
        out << "devpeer: " << me
            << (o.answer   ? " answers every text"
                : saver    ? " saves every picture and voice message"
                           : " accepts calls")
            << " (Ctrl-C stops)\n"
            << std::flush;
    }
    // This thread just waits here while the handlers installed above do the work.
    waitUntilStopped();
    return 0;
}

}  // namespace

int runDevPeer(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const std::function<void()>& waitUntilStopped) {
    // Help is recognised only as the first argument. After a mode, "-h" is an unknown option and
    // gives status 2.
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        out << kUsage;
        return 0;
    }
    Options o;
    std::string why;
    if (!parse(args, o, why)) {
        err << "devpeer: " << why << "\n" << kUsage;
        return 2;
    }
    Environment env;
    if (!loadEnvironment(o, env, why)) {
        err << "devpeer: " << why << "\n";
        return 2;
    }
    // Has to be set before the session is constructed below, as that is when the settings are
    // handed over.
    if (o.acceptCalls) env.settings["TALVANE_ENABLE_CALLSERVICE"] = true;
    WorkDir work;
    if (work.path().empty()) {
        err << "devpeer: cannot make a working folder\n";
        return 1;
    }
    // Points the process-wide home at the working folder before the session exists, so that files
    // placed under the home land there and go when the folder is removed.
    platform::foundation::setHome(work.path());
    int status = 0;
    {
        // The inner block ends the session before `work` removes the folder that the session keeps
        // its files in.
        PeerSession session(env.settings, work.path());
        status = o.mode == "lead" ? runLead(o, env, session, out, err)
                                  : runCustomer(o, env, session, out, err, waitUntilStopped);
    }
    return status;
}

}  // namespace devserver::peers
