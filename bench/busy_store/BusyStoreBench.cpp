// The main thread's longest wait while the store's queue is held by one long step (a durable
// commit or a removal's slice): reading the group list for the chat list's group rows, and the
// played mark a click on a voice message stores. The limit is one frame.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/chat/ChatServices.h"
#include "agent/chat/MessageModel.h"
#include "agent/chat/MessageReadManager.h"
#include "bench/support/Report.h"
#include "bench/support/Timing.h"
#include "im/chat/TLChatManager.h"
#include "im/core/TLSDKConfigInfo.h"
#include "im/core/TLSDKInfoCenter.h"
#include "im/groups/TLGroup.h"
#include "im/store/TLChatVoice.h"
#include "im/store/TLDBManager.h"
#include "im/store/TLVoiceMessageBody.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/ui/Application.h"
#include "platform/dispatch/ProcessThreads.h"

namespace {

constexpr const char* kAccount = "agent01";
constexpr auto kStep = std::chrono::milliseconds(300);
constexpr double kFrameMs = 16.7;

bench::Report& results() {
    static bench::Report report("bench_busy_store");
    return report;
}

// Milliseconds `call` keeps the main thread while the store's queue runs a step of kStep; the
// call starts once the step has begun and the queue is drained before the next try.
double msBehindBusyStore(const std::function<void()>& call) {
    auto store = TLDBManager::sharedInstance();
    std::promise<void> begun;
    store->queue().async([&begun] {
        begun.set_value();
        std::this_thread::sleep_for(kStep);
    });
    begun.get_future().wait();
    const double ms = bench::seconds(call) * 1e3;
    store->queue().sync([] {});
    return ms;
}

std::shared_ptr<TLMessage> storedVoiceMessage(int i) {
    auto voice = TLChatVoice::initWithData(std::vector<uint8_t>{'#', '!', 'A', 'M', 'R', '\n'},
                                           "v" + std::to_string(i) + ".amr");
    auto m = TLMessage::initWithReceiver(kAccount, {TLVoiceMessageBody::initWithChatObject(voice)});
    m->setFrom("customer1");
    m->setTimestamp(1'600'000'000'000 + i);
    m->setMessageId("voice" + std::to_string(i));
    m->setExt({{"agentInfo", {{"workerId", "9"}}}});
    TLDBManager::sharedInstance()->saveMessage(m, kAccount);
    return m;
}

void report(const std::string& what, const std::vector<double>& ms) {
    double longest = 0;
    for (double v : ms) longest = std::max(longest, v);
    results().line(what, longest, "<= 16.7", longest <= kFrameMs,
                   bench::fmt("%zu tries, median %.2f ms, store step %lld ms", ms.size(),
                              bench::median(ms), static_cast<long long>(kStep.count())));
}

}  // namespace

int main(int argc, char** argv) {
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    const int tries = argc > 1 ? std::atoi(argv[1]) : 10;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    platform::foundation::ScopedTemporaryHome home;
    std::filesystem::create_directories(platform::foundation::documentsDir());
    const auto res = home.path() / "res";
    std::filesystem::create_directories(res);
    std::ofstream(res / "Info.json") << "{}";
    platform::foundation::Bundle bundle(res);
    auto config = std::make_shared<TLSDKConfigInfo>(bundle);
    config->setAppkey(std::string("org#app"));
    config->setChatDomain(std::string("chat.example"));
    config->setGroupDomain(std::string("conf.example"));
    TLSDKInfoCenter::sharedInstance().setConfigInfoForTesting(config);
    TLSDKInfoCenter::sharedInstance().loginInfo().set(kTLLoginInfoUsername, kAccount);
    TLDBManager::resetSharedInstance();
    platform::ui::Application::ensure();

    // The account's stored groups, as an earlier session left them.
    std::vector<std::shared_ptr<TLGroup>> groups;
    for (int i = 0; i < 50; ++i)
        groups.push_back(TLGroup::initWithGroupId("room" + std::to_string(i)));
    TLDBManager::sharedInstance()->saveGroups(groups, kAccount);

    // (a) The chat list's group rows, each try on a new chat manager as at a start of the app.
    std::vector<double> groupMs;
    int listed = 0;
    for (int i = 0; i < tries; ++i) {
        auto manager = TLChatManager::create({});
        groupMs.push_back(msBehindBusyStore([&] {
            for (const auto& g : manager->groupList()) (void)g->groupId();
        }));
        if (manager->groupList().size() == groups.size()) ++listed;
    }
    // (b) A click on a voice message never played: its played mark is stored.
    auto manager = TLChatManager::create({});
    ChatServices::setChatManager(manager);
    auto& reader = MessageReadManager::defaultManager();
    std::vector<double> voiceMs;
    for (int i = 0; i < tries; ++i) {
        auto model = MessageModelManager::modelWithMessage(storedVoiceMessage(i));
        voiceMs.push_back(msBehindBusyStore([&] { reader.prepareMessageAudioModel(model, {}); }));
        reader.stopMessageAudioModel();
    }
    ChatServices::setChatManager(nullptr);

    // The figures count only if the work was done: every list read, every played mark stored.
    int marked = 0;
    for (int i = 0; i < tries; ++i) {
        auto row =
            TLDBManager::sharedInstance()->loadMessage("voice" + std::to_string(i), kAccount);
        if (row && row->ext && row->ext->find("isPlayed") != std::string::npos) ++marked;
    }
    if (listed != tries || marked != tries) {
        std::fprintf(stderr, "bench_busy_store: groups listed in %d of %d tries, %d marks stored\n",
                     listed, tries, marked);
        return 1;
    }

    report(
        "longest main-thread wait reading the group list for the chat list's rows while the "
        "store runs a 300 ms step (ms)",
        groupMs);
    report(
        "longest main-thread wait on a click that marks a voice message played while the "
        "store runs a 300 ms step (ms)",
        voiceMs);
    manager.reset();
    TLDBManager::resetSharedInstance();
    return 0;
}
