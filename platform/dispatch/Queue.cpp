#include "platform/dispatch/Queue.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <type_traits>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/Internal.h"
#include "platform/dispatch/NetworkChecks.h"
#include "platform/dispatch/SchedulingHooks.h"
#include "platform/dispatch/WorkerPool.h"

namespace platform::dispatch {

namespace {

// A thread waiting in sync() for its turn on a serial queue, queued among the queue's items.
struct SyncGate {
    std::condition_variable cv;
    bool granted = false;
    bool counted = false;  // the waiter is a pool worker that stopped counting as busy
};

template <class F>
struct ScopeExit {
    F f;
    ~ScopeExit() { f(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

// The tag naming a submitted item to a test's scheduler (0 when none is installed).
uint64_t submittedTag(const std::string& label) {
    auto* hooks = detail::schedulingHooks();
    return hooks ? hooks->itemSubmitted(label) : 0;
}

// A work item's turn under a test's scheduler: the thread may wait for it before the item runs.
class ItemTurn {
  public:
    ItemTurn(const std::string& label, uint64_t tag) {
        auto* hooks = detail::schedulingHooks();
        if (hooks && hooks->itemStarts(label, tag)) hooks_ = hooks;
    }
    ~ItemTurn() {
        if (hooks_) hooks_->itemEnds();
    }
    ItemTurn(const ItemTurn&) = delete;
    ItemTurn& operator=(const ItemTurn&) = delete;

  private:
    detail::SchedulingHooks* hooks_ = nullptr;
};

// Under a test's scheduler a thread outside the pool (a socket's, a test's own) that waits for
// and runs a serial queue's item counts as working meanwhile, as a worker does, so that the
// scheduler sees it take its turn.
class CountedCaller {
  public:
    CountedCaller() {
        auto* hooks = detail::schedulingHooks();
        if (!hooks || detail::threadCounted() || hooks->drives()) return;
        counted_ = true;
        detail::busyInc();
        ++detail::countedDepth();
    }
    ~CountedCaller() {
        if (!counted_) return;
        --detail::countedDepth();
        detail::busyDec();
    }
    CountedCaller(const CountedCaller&) = delete;
    CountedCaller& operator=(const CountedCaller&) = delete;

  private:
    bool counted_ = false;
};

}  // namespace

struct Queue::Impl : std::enable_shared_from_this<Queue::Impl> {
    enum class Kind { Serial, Concurrent, Main };
    struct Item {
        Work fn;
        std::shared_ptr<SyncGate> gate;
        uint64_t tag = 0;  // see submittedTag
    };

    Impl(std::string l, Kind k, int w) : label(std::move(l)), kind(k), width(w) {}

    const std::string label;
    const Kind kind;
    const int width;

    std::mutex m;
    std::deque<Item> items;
    bool owned = false;              // serial: a drain job or a sync caller holds the queue
    int activeJobs = 0;              // concurrent: drain jobs posted or running
    std::size_t running = 0;         // items executing now
    std::condition_variable mainCv;  // main: items arrived

    std::mutex specificsMutex;
    std::unordered_map<const void*, std::shared_ptr<void>> specifics;

    // Serial and concurrent queues: queues `w`, and a drain job when none holds the queue.
    void enqueue(Work w, uint64_t tag);
    void drainSerial();
    void drainConcurrent();
    void postDrain();
    void releaseAfterSync();
};

namespace {

// The queues whose work the calling thread is running, innermost last (nested sync pushes).
// Trivially destructible on purpose: objects destroyed at exit (after the main thread's
// thread-locals are gone) may still call sync, and a std::vector here would be freed by then.
// Nesting deeper than the capacity is still counted but not recorded.
struct QueueStack {
    static constexpr std::size_t kCapacity = 64;
    std::array<Queue::Impl*, kCapacity> items;
    std::size_t depth;

    void push_back(Queue::Impl* q) {
        if (depth < kCapacity) items[depth] = q;
        ++depth;
    }
    void pop_back() { --depth; }
    bool empty() const { return depth == 0; }
    Queue::Impl* back() const { return items[std::min(depth, kCapacity) - 1]; }
    Queue::Impl* const* begin() const { return items.data(); }
    Queue::Impl* const* end() const { return items.data() + std::min(depth, kCapacity); }
    auto rbegin() const { return std::make_reverse_iterator(end()); }
    auto rend() const { return std::make_reverse_iterator(begin()); }
};
static_assert(std::is_trivially_destructible_v<QueueStack>);

QueueStack& queueStack() {
    thread_local QueueStack stack{};
    return stack;
}

struct StackPush {
    explicit StackPush(Queue::Impl* q) { queueStack().push_back(q); }
    ~StackPush() { queueStack().pop_back(); }
    StackPush(const StackPush&) = delete;
    StackPush& operator=(const StackPush&) = delete;
};

bool inStack(const Queue::Impl* q) {
    auto& s = queueStack();
    return std::find(s.begin(), s.end(), q) != s.end();
}

// Caller holds the queue mutex.
void grantLocked(SyncGate& g) {
    g.granted = true;
    if (g.counted) detail::busyInc();
    g.cv.notify_one();
}

std::atomic<std::thread::id> g_mainThread{};

// Static initialisation runs on the process's initial thread, which is the main thread unless
// the program declares another; this spares every test main from declaring it.
const bool g_mainDeclaredAtStart = [] {
    std::thread::id none;
    g_mainThread.compare_exchange_strong(none, std::this_thread::get_id());
    return true;
}();

struct Registry {
    std::mutex m;
    std::vector<std::weak_ptr<Queue::Impl>> queues;
};
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

std::shared_ptr<Queue::Impl> makeQueue(const std::string& label, Queue::Impl::Kind kind,
                                       int width) {
    auto q = std::make_shared<Queue::Impl>(label, kind, width);
    auto& r = registry();
    std::lock_guard lk(r.m);
    std::erase_if(r.queues, [](const auto& w) { return w.expired(); });
    r.queues.push_back(q);
    return q;
}

int defaultWidth() {
    return std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
}

std::shared_ptr<Queue::Impl>& mainImpl() {
    static auto* q =
        new std::shared_ptr<Queue::Impl>(makeQueue("main", Queue::Impl::Kind::Main, 1));
    return *q;
}

struct WakeHook {
    std::mutex m;
    std::shared_ptr<const std::function<void()>> hook;
};
WakeHook& wakeHook() {
    static auto* h = new WakeHook;
    return *h;
}

}  // namespace

// --- Impl ----------------------------------------------------------------------------------------

void Queue::Impl::postDrain() {
    auto self = shared_from_this();
    if (kind == Kind::Serial) {
        detail::postJob([self] { self->drainSerial(); });
    } else {
        detail::postJob([self] { self->drainConcurrent(); });
    }
}

void Queue::Impl::enqueue(Work w, uint64_t tag) {
    bool post = false;
    {
        std::lock_guard lk(m);
        items.push_back({std::move(w), nullptr, tag});
        if (kind == Kind::Serial) {
            if (!owned) post = owned = true;
        } else if (activeJobs < width) {
            ++activeJobs;
            post = true;
        }
    }
    if (post) postDrain();
}

void Queue::Impl::drainSerial() {
    std::unique_lock lk(m);
    for (;;) {
        if (items.empty()) {
            owned = false;
            return;
        }
        Item it = std::move(items.front());
        items.pop_front();
        if (it.gate) {
            // The queue passes to the thread waiting in sync(); it continues the queue after.
            grantLocked(*it.gate);
            return;
        }
        ++running;
        lk.unlock();
        {
            StackPush sp(this);
            ItemTurn turn(label, it.tag);
            it.fn();
            it.fn = nullptr;  // captures die before the queue is locked again
        }
        lk.lock();
        --running;
    }
}

void Queue::Impl::drainConcurrent() {
    std::unique_lock lk(m);
    for (;;) {
        if (items.empty()) {
            --activeJobs;
            return;
        }
        Item it = std::move(items.front());
        items.pop_front();
        ++running;
        lk.unlock();
        {
            StackPush sp(this);
            ItemTurn turn(label, it.tag);
            it.fn();
            it.fn = nullptr;
        }
        lk.lock();
        --running;
    }
}

void Queue::Impl::releaseAfterSync() {
    bool post = false;
    {
        std::lock_guard lk(m);
        --running;
        if (items.empty()) {
            owned = false;
        } else if (items.front().gate) {
            auto gate = std::move(items.front().gate);
            items.pop_front();
            grantLocked(*gate);
        } else {
            post = true;  // still owned: the new drain job takes over
        }
    }
    if (post) postDrain();
}

// --- Queue ---------------------------------------------------------------------------------------

Queue Queue::serial(const std::string& label) {
    return Queue(makeQueue(label, Impl::Kind::Serial, 1));
}

Queue Queue::concurrent(const std::string& label, int maxThreads) {
    return Queue(
        makeQueue(label, Impl::Kind::Concurrent, maxThreads > 0 ? maxThreads : defaultWidth()));
}

Queue Queue::main() {
    std::thread::id none;
    g_mainThread.compare_exchange_strong(none, std::this_thread::get_id());
    return Queue(mainImpl());
}

Queue Queue::global(QueuePriority p) {
    static auto* queues = [] {
        // Wider than the core count: global work often blocks on I/O.
        int w = std::max(8, 2 * defaultWidth());
        auto* a = new std::shared_ptr<Impl>[4];
        const char* names[] = {"global.high", "global.default", "global.low", "global.background"};
        for (int i = 0; i < 4; ++i) a[i] = makeQueue(names[i], Impl::Kind::Concurrent, w);
        return a;
    }();
    return Queue(queues[static_cast<int>(p)]);
}

std::optional<Queue> Queue::current() {
    auto& s = queueStack();
    if (!s.empty()) return Queue(s.back()->shared_from_this());
    if (isMainThread()) return Queue(mainImpl());
    return std::nullopt;
}

const std::string& Queue::label() const {
    return impl_->label;
}
bool Queue::isSerial() const {
    return impl_->kind != Impl::Kind::Concurrent;
}
bool Queue::isMain() const {
    return impl_->kind == Impl::Kind::Main;
}

void Queue::async(Work w) const {
    auto& q = *impl_;
    switch (q.kind) {
        case Impl::Kind::Serial:
        case Impl::Kind::Concurrent: {
            const uint64_t tag = submittedTag(q.label);
            // Under a test's scheduler, what a thread outside the queues submits may be kept back
            // until the schedule lets it arrive: the queue's order is then the schedule's, not
            // the sockets' timing.
            if (auto* hooks = detail::schedulingHooks(); hooks && tag != 0) {
                auto kept = std::make_shared<Work>(std::move(w));
                if (hooks->holdArrival(q.label, tag, [impl = impl_, kept, tag] {
                        impl->enqueue(std::move(*kept), tag);
                    }))
                    break;
                w = std::move(*kept);
            }
            q.enqueue(std::move(w), tag);
            break;
        }
        case Impl::Kind::Main: {
            submittedTag(q.label);  // a test's scheduler notes who tells the main thread
            {
                std::lock_guard lk(q.m);
                q.items.push_back({std::move(w), nullptr});
            }
            q.mainCv.notify_all();
            detail::notifyActivity();
            std::shared_ptr<const std::function<void()>> hook;
            {
                auto& h = wakeHook();
                std::lock_guard lk(h.m);
                hook = h.hook;
            }
            if (hook && *hook) (*hook)();
            break;
        }
    }
}

void Queue::sync(const Work& w) const {
    auto& q = *impl_;
    switch (q.kind) {
        case Impl::Kind::Concurrent: {
            {
                std::lock_guard lk(q.m);
                ++q.running;
            }
            ScopeExit done{[&q] {
                std::lock_guard lk(q.m);
                --q.running;
            }};
            StackPush sp(&q);
            w();
            return;
        }
        case Impl::Kind::Serial: {
            if (inStack(&q)) {
                StackPush sp(&q);
                w();
                return;
            }
            const uint64_t tag = submittedTag(q.label);
            CountedCaller caller;
            {
                std::unique_lock lk(q.m);
                if (q.owned) {
                    // What the queue's work waits for, the caller waits for too.
                    netcheck::QueueTurnWait turnWait(&q, q.label.c_str());
                    auto gate = std::make_shared<SyncGate>();
                    gate->counted = detail::threadCounted();
                    q.items.push_back({nullptr, gate});
                    // Waiting for the queue is not progress; whoever grants us counts us again.
                    if (gate->counted) detail::busyDec();
                    // A test's scheduler runs the other threads meanwhile on the thread it drives.
                    if (auto* hooks = detail::schedulingHooks(); hooks && hooks->drives()) {
                        lk.unlock();
                        hooks->driveWhileWaiting(q.label.c_str(), [&] {
                            std::lock_guard granting(q.m);
                            return gate->granted;
                        });
                        lk.lock();
                    }
                    gate->cv.wait(lk, [&] { return gate->granted; });
                } else {
                    q.owned = true;
                }
                ++q.running;
            }
            ScopeExit release{[&q] { q.releaseAfterSync(); }};
            StackPush sp(&q);
            ItemTurn turn(q.label, tag);
            w();
            return;
        }
        case Impl::Kind::Main: {
            if (isMainThread()) {
                {
                    std::lock_guard lk(q.m);
                    ++q.running;
                }
                ScopeExit done{[&q] {
                    std::lock_guard lk(q.m);
                    --q.running;
                }};
                StackPush sp(&q);
                w();
                return;
            }
            struct MainGate {
                std::mutex m;
                std::condition_variable cv;
                bool done = false;
                bool counted = false;
                bool parked = false;  // the waiter stopped counting as busy
                std::exception_ptr error;
            };
            auto gate = std::make_shared<MainGate>();
            gate->counted = detail::threadCounted();
            async([gate, &w] {
                try {
                    w();
                } catch (...) {
                    gate->error = std::current_exception();
                }
                std::lock_guard lk(gate->m);
                gate->done = true;
                if (gate->parked) detail::busyInc();
                gate->cv.notify_one();
            });
            std::unique_lock lk(gate->m);
            if (!gate->done && gate->counted) {
                gate->parked = true;
                detail::busyDec();
            }
            gate->cv.wait(lk, [&] { return gate->done; });
            lk.unlock();
            if (auto* hooks = detail::schedulingHooks()) hooks->pointReached("main queue answered");
            if (gate->error) std::rethrow_exception(gate->error);
            return;
        }
    }
}

void Queue::after(Duration d, Work w) const {
    clock().schedule(deadlineAfter(d), [impl = impl_, w = std::move(w)]() mutable {
        Queue(impl).async(std::move(w));
    });
}

bool Queue::isCurrent() const {
    if (impl_->kind == Impl::Kind::Main) return isMainThread();
    return inStack(impl_.get());
}

void Queue::setSpecific(const void* key, std::shared_ptr<void> value) const {
    std::lock_guard lk(impl_->specificsMutex);
    if (value) {
        impl_->specifics[key] = std::move(value);
    } else {
        impl_->specifics.erase(key);
    }
}

std::shared_ptr<void> Queue::specific(const void* key) const {
    std::lock_guard lk(impl_->specificsMutex);
    auto it = impl_->specifics.find(key);
    return it == impl_->specifics.end() ? nullptr : it->second;
}

std::shared_ptr<void> Queue::currentSpecific(const void* key) {
    // Innermost queue first, then the ones whose work called sync on it: code that asks "am I
    // already on the queue tagged so" must get yes inside a nested sync, or it would deadlock.
    auto& s = queueStack();
    for (auto it = s.rbegin(); it != s.rend(); ++it) {
        if (auto v = Queue((*it)->shared_from_this()).specific(key)) return v;
    }
    if (isMainThread()) return Queue(mainImpl()).specific(key);
    return nullptr;
}

std::size_t Queue::pending() const {
    std::lock_guard lk(impl_->m);
    return impl_->items.size() + impl_->running;
}

// --- main queue ----------------------------------------------------------------------------------

void setMainThread() {
    g_mainThread.store(std::this_thread::get_id());
}

bool isMainThread() {
    return g_mainThread.load() == std::this_thread::get_id();
}

std::size_t drainMainQueue() {
    // Main-queue work must only ever see the main thread.
    if (!isMainThread()) return 0;
    auto& q = *mainImpl();
    std::size_t n = 0;
    std::unique_lock lk(q.m);
    while (!q.items.empty()) {
        Work fn = std::move(q.items.front().fn);
        q.items.pop_front();
        ++q.running;
        lk.unlock();
        {
            ScopeExit done{[&] {
                lk.lock();
                --q.running;
            }};
            StackPush sp(&q);
            fn();
            fn = nullptr;
        }
        ++n;
    }
    return n;
}

bool runMainQueueUntil(const std::function<bool()>& pred, std::chrono::milliseconds guard) {
    using namespace std::chrono_literals;
    auto end = std::chrono::steady_clock::now() + guard;
    auto& q = *mainImpl();
    for (;;) {
        if (pred()) return true;
        drainMainQueue();
        if (pred()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        // The predicate may turn true without main-queue work, so look again now and then.
        std::unique_lock lk(q.m);
        q.mainCv.wait_until(lk, std::min(end, now + 2ms), [&] { return !q.items.empty(); });
    }
}

void setMainQueueWakeHook(std::function<void()> hook) {
    auto& h = wakeHook();
    auto p = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard lk(h.m);
    h.hook = std::move(p);
}

namespace detail {

bool runOneMainQueueItem() {
    if (!isMainThread()) return false;
    auto& q = *mainImpl();
    Work fn;
    {
        std::lock_guard lk(q.m);
        if (q.items.empty()) return false;
        fn = std::move(q.items.front().fn);
        q.items.pop_front();
        ++q.running;
    }
    ScopeExit done{[&] {
        std::lock_guard lk(q.m);
        --q.running;
    }};
    StackPush sp(&q);
    fn();
    fn = nullptr;
    return true;
}

std::size_t mainQueueQueued() {
    auto& q = *mainImpl();
    std::lock_guard lk(q.m);
    return q.items.size();
}

std::vector<const void*> runningQueues() {
    const auto& s = queueStack();
    return std::vector<const void*>(s.begin(), s.end());
}

void describeBusyQueues(std::string& out) {
    std::vector<std::shared_ptr<Queue::Impl>> live;
    {
        auto& r = registry();
        std::lock_guard lk(r.m);
        for (auto& w : r.queues) {
            if (auto q = w.lock()) live.push_back(std::move(q));
        }
    }
    for (auto& q : live) {
        if (auto n = Queue(q).pending()) out += q->label + "(" + std::to_string(n) + ") ";
    }
}

}  // namespace detail

}  // namespace platform::dispatch
