// The framework's core: host state, object base and tree, thread pool,
// verifier reports.
#include "fxcore.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "fxobjects.h"
#include "spinwait.h"

namespace umdf {

namespace {
thread_local const FxThreadPool *t_pool = nullptr;
thread_local const char *t_work = nullptr;
constexpr uint64_t kInternalOne = uint64_t{1} << 32;
constexpr uint64_t kExternalMask = 0xffffffffu;
// Workers beyond this many exit after staying idle for kIdleExit.
constexpr size_t kKeepWorkers = 2;
constexpr auto kIdleExit = std::chrono::seconds(5);
}  // namespace

// ---- Text helpers --------------------------------------------------------------------

std::string HrText(HRESULT hr)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

std::string Narrow(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string LowerKey(const std::u16string &s)
{
    std::u16string out = s;
    for (char16_t &c : out) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return out;
}

const char *ToString(FxKind kind)
{
    switch (kind) {
    case FxKind::Driver: return "driver";
    case FxKind::Device: return "device";
    case FxKind::Queue: return "queue";
    case FxKind::Request: return "request";
    case FxKind::Memory: return "memory";
    case FxKind::File: return "file";
    case FxKind::IoTarget: return "I/O target";
    case FxKind::RemoteTarget: return "remote target";
    case FxKind::RemoteInterface: return "remote interface";
    case FxKind::UsbTargetDevice: return "USB target device";
    case FxKind::UsbInterface: return "USB interface";
    case FxKind::UsbPipe: return "USB pipe";
    }
    return "object";
}

// ---- Deferred work ----------------------------------------------------------------------

void Deferred::Run()
{
    while (!m_reports.empty() || !m_posts.empty() || !m_actions.empty() || !m_releases.empty()) {
        std::vector<std::string> reports;
        reports.swap(m_reports);
        for (const std::string &r : reports) {
            m_host.Report(r);
        }
        std::vector<Posted> posts;
        posts.swap(m_posts);
        for (Posted &p : posts) {
            m_host.HandToPool(p.device, p.what, std::move(p.work));
        }
        std::vector<FxWork> actions;
        actions.swap(m_actions);
        for (auto &a : actions) {
            a();
        }
        std::vector<IUnknown *> releases;
        releases.swap(m_releases);
        for (IUnknown *u : releases) {
            u->Release();
        }
    }
    m_host.DeliverLaterReports();
}

// ---- Locks ------------------------------------------------------------------------------------

// For a lock that many threads take for short stretches (the framework lock,
// the pool's lock): a thread that finds it taken spins a little before it
// sleeps, instead of paying a sleep and a wake-up for a wait of a
// microsecond. Only for a mutex not yet used.
void SpinBeforeSleeping(std::mutex &m)
{
    pthread_mutexattr_t adaptive;
    pthread_mutexattr_init(&adaptive);
    pthread_mutexattr_settype(&adaptive, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(m.native_handle(), &adaptive);
    pthread_mutexattr_destroy(&adaptive);
}

// ---- Events ----------------------------------------------------------------------------------

namespace {

// How long a thread waiting for a request's answer spins before it sleeps:
// about one hand-off through another thread and back, so that an answer
// that comes at once is caught without a sleep, and a waiter that waits
// longer stops costing anything right after.
constexpr auto kSpin = std::chrono::microseconds(20);
// An idle worker spins about as long: in a stream of requests the next
// hand-off (the adapter's completion, the next callback) is that close, and a
// wake-up costs more than the wait.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);
constexpr int kMaxSpinning = 2;

}  // namespace

bool FxEvent::Spin()
{
    return spinwait::Until([this] { return m_state.load(std::memory_order_acquire) == kSet; }, kSpin);
}

void FxEvent::Set()
{
    uint32_t expected = kClear;
    if (m_state.compare_exchange_strong(expected, kSet, std::memory_order_acq_rel)) {
        return;  // the waiter has not gone to sleep: it sees the state by itself
    }
    // The waiter sleeps (or is about to, holding the mutex). It cannot leave
    // before this store, and it leaves only after the mutex is let go.
    std::lock_guard<std::mutex> g(m_mu);
    m_state.store(kSet, std::memory_order_release);
    m_cv.notify_all();
}

void FxEvent::Wait()
{
    if (Spin()) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_mu);
    uint32_t expected = kClear;
    if (!m_state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
        return;  // set meanwhile
    }
    m_cv.wait(lock, [this] { return m_state.load(std::memory_order_acquire) == kSet; });
}

bool FxEvent::WaitFor(std::chrono::nanoseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    if (limit > kSpin && Spin()) {
        return true;
    }
    std::unique_lock<std::mutex> lock(m_mu);
    uint32_t expected = kClear;
    if (!m_state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel) && expected == kSet) {
        return true;
    }
    if (m_cv.wait_until(lock, until, [this] { return m_state.load(std::memory_order_acquire) == kSet; })) {
        return true;
    }
    // Back to clear, so that a later Set takes the fast way again; a Set
    // between the time-out and here wins.
    expected = kSleeping;
    return !m_state.compare_exchange_strong(expected, kClear, std::memory_order_acq_rel) && expected == kSet;
}

// ---- Thread pool ----------------------------------------------------------------------------

namespace {
// What a worker's hand-off slot holds.
constexpr uint32_t kEmpty = 0;     // nothing yet
constexpr uint32_t kFull = 1;      // an item is in the slot
constexpr uint32_t kSleeping = 2;  // nothing, and the worker sleeps
constexpr uint32_t kStop = 3;      // the pool stops
constexpr uint32_t kExit = 4;      // (result only) the worker left after staying idle
}  // namespace

struct FxThreadPool::Worker {
    std::thread thread;
    std::atomic<uint32_t> slot{kEmpty};
    std::mutex mu;  // for sleeping only
    std::condition_variable cv;
    Item item;           // written by Post while the worker is idle, read after the slot says kFull
    bool idle = false;   // in m_idle (guarded by the pool's lock)
    bool exited = false; // guarded by the pool's lock
    // What runs now, for the blocked-callback report.
    std::atomic<bool> busy{false};
    std::atomic<const char *> what{nullptr};
    std::atomic<int64_t> since{0};
    std::atomic<uint64_t> started{0};
    uint64_t reported = 0;  // guarded by the pool's lock
    uint64_t seen = 0;      // `started` at the last ForEachBlocked (guarded by the pool's lock)
};

FxThreadPool::FxThreadPool(Finished finished, void *context, std::function<bool()> mayStartThread)
    : m_finished(finished), m_context(context), m_mayStartThread(std::move(mayStartThread))
{
    SpinBeforeSleeping(m_mu);
    std::lock_guard<std::mutex> g(m_mu);
    for (size_t i = 0; i < kKeepWorkers; ++i) {
        StartWorkerLocked(Item{});
    }
}

FxThreadPool::~FxThreadPool()
{
    for (;;) {
        std::vector<std::thread> toJoin;
        std::vector<Worker *> idle;
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_stopping = true;
            idle.swap(m_idle);
            for (Worker *w : idle) {
                w->idle = false;
            }
            for (Worker &w : m_workers) {
                if (w.thread.joinable()) {
                    toJoin.push_back(std::move(w.thread));
                }
            }
            if (toJoin.empty() && idle.empty()) {
                m_workers.clear();
                return;
            }
        }
        for (Worker *w : idle) {
            Hand(w, kStop);
        }
        for (std::thread &t : toJoin) {
            t.join();
        }
    }
}

void FxThreadPool::ReapLocked(std::vector<std::thread> &toJoin)
{
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->exited && it->thread.joinable()) {
            toJoin.push_back(std::move(it->thread));
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

bool FxThreadPool::StartWorkerLocked(Item first)
{
    if (m_mayStartThread && !m_mayStartThread()) {
        if (first.work) {
            m_backlog.push_back(std::move(first));
        }
        return false;
    }
    Worker &w = m_workers.emplace_back();
    const bool hasItem = static_cast<bool>(first.work);
    w.item = std::move(first);
    w.slot.store(hasItem ? kFull : kEmpty, std::memory_order_relaxed);
    try {
        w.thread = std::thread(&FxThreadPool::WorkerMain, this, &w);
    } catch (const std::system_error &) {
        // No thread to be had: the item waits for a worker that comes free.
        if (hasItem) {
            m_backlog.push_back(std::move(w.item));
        }
        m_workers.pop_back();
        return false;
    }
    ++m_live;
    return true;
}

void FxThreadPool::Hand(Worker *w, uint32_t what)
{
    // Under the worker's own mutex, so that a worker about to sleep either
    // sees the slot filled or is woken; the worker cannot come round again
    // (and, much later, exit) before the mutex is let go.
    std::lock_guard<std::mutex> g(w->mu);
    if (w->slot.exchange(what, std::memory_order_acq_rel) == kSleeping) {
        w->cv.notify_one();
    }
}

bool FxThreadPool::Post(const char *what, void *tag, FxWork work)
{
    Worker *w = nullptr;
    bool ok = true;
    std::vector<std::thread> toJoin;
    {
        std::lock_guard<std::mutex> g(m_mu);
        if (!m_idle.empty()) {
            w = m_idle.back();
            m_idle.pop_back();
            w->idle = false;
            w->item = Item{what, tag, std::move(work)};
        } else if (m_backlog.size() < m_finishing.load(std::memory_order_relaxed)) {
            // A worker has returned from its callback and is about to look
            // for more: it takes this item, so a burst of work costs no new
            // thread. (It runs no driver code before it does.)
            m_backlog.push_back(Item{what, tag, std::move(work)});
        } else {
            ReapLocked(toJoin);
            ok = StartWorkerLocked(Item{what, tag, std::move(work)});
        }
    }
    if (w != nullptr) {
        Hand(w, kFull);
    }
    for (std::thread &t : toJoin) {
        t.join();
    }
    return ok;
}

void FxThreadPool::Run(Worker *self, Item &item)
{
    self->started.fetch_add(1, std::memory_order_relaxed);
    self->what.store(item.what, std::memory_order_relaxed);
    self->since.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // Sequentially consistent, as the watchdog's store of m_watcherParked and
    // its look at the busy flags after it: either it sees this worker busy
    // or this worker sees it parked.
    self->busy.store(true, std::memory_order_seq_cst);
    if (m_watcherParked.load(std::memory_order_seq_cst) && m_watcherParked.exchange(false)) {
        WakeWatcher();
    }
    t_work = item.what;
    item.work();
    t_work = nullptr;
    m_finishing.fetch_add(1, std::memory_order_relaxed);
    item.work.Reset();  // release what the work captured before counting as done
    self->busy.store(false, std::memory_order_release);
    if (m_finished != nullptr) {
        m_finished(m_context, item.tag);
    }
}

uint32_t FxThreadPool::WaitForItem(Worker *self)
{
    // Only a few workers spin at once: one or two catch the next hand-off of
    // a stream, and more would only take the cores the busy threads need.
    uint32_t s = kEmpty;
    const bool maySpin = m_spinning.fetch_add(1, std::memory_order_relaxed) < kMaxSpinning;
    const bool got = maySpin && spinwait::Until(
                                    [&] {
                                        s = self->slot.load(std::memory_order_acquire);
                                        return s != kEmpty;
                                    },
                                    kWorkerSpin);
    m_spinning.fetch_sub(1, std::memory_order_relaxed);
    if (got) {
        return s;
    }
    std::unique_lock<std::mutex> lock(self->mu);
    if (!self->slot.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel)) {
        return s;
    }
    auto woken = [&] { return self->slot.load(std::memory_order_acquire) != kSleeping; };
    for (;;) {
        bool keep;
        {
            std::lock_guard<std::mutex> g(m_mu);
            keep = m_live <= kKeepWorkers;
        }
        if (keep) {
            self->cv.wait(lock, woken);  // a kept worker sleeps until there is work
            return self->slot.load(std::memory_order_acquire);
        }
        if (self->cv.wait_for(lock, kIdleExit, woken)) {
            return self->slot.load(std::memory_order_acquire);
        }
        lock.unlock();
        {
            std::lock_guard<std::mutex> g(m_mu);
            if (self->idle && m_live > kKeepWorkers) {
                m_idle.erase(std::find(m_idle.begin(), m_idle.end(), self));
                self->idle = false;
                self->exited = true;
                --m_live;
                return kExit;
            }
        }
        lock.lock();
        if (woken()) {
            return self->slot.load(std::memory_order_acquire);
        }
    }
}

void FxThreadPool::WorkerMain(Worker *self)
{
    t_pool = this;
    Item item;
    if (self->slot.load(std::memory_order_acquire) == kFull) {
        item = std::move(self->item);
    }
    for (;;) {
        bool ran = false;
        if (item.work) {
            Run(self, item);
            ran = true;
        }
        {
            std::lock_guard<std::mutex> g(m_mu);
            if (ran) {
                m_finishing.fetch_sub(1, std::memory_order_relaxed);
            }
            if (!m_backlog.empty()) {
                item = std::move(m_backlog.front());
                m_backlog.pop_front();
                continue;
            }
            if (m_stopping) {
                self->exited = true;
                --m_live;
                return;
            }
            self->slot.store(kEmpty, std::memory_order_relaxed);
            self->idle = true;
            m_idle.push_back(self);
        }
        uint32_t got = WaitForItem(self);
        if (got == kExit) {
            return;
        }
        if (got == kFull) {
            item = std::move(self->item);
        }
        // kStop: back round, to run what is left and leave.
    }
}

bool FxThreadPool::ForEachBlocked(std::chrono::steady_clock::duration limit,
                                  const std::function<void(const char *, std::chrono::milliseconds)> &report)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    bool active = false;
    std::lock_guard<std::mutex> g(m_mu);
    for (Worker &w : m_workers) {
        const uint64_t started = w.started.load(std::memory_order_relaxed);
        if (started != w.seen) {
            w.seen = started;
            active = true;
        }
        if (!w.busy.load(std::memory_order_acquire)) {
            continue;
        }
        active = true;
        const auto running = now - std::chrono::steady_clock::duration(w.since.load(std::memory_order_relaxed));
        if (started != w.reported && running >= limit) {
            w.reported = started;
            report(w.what.load(std::memory_order_relaxed),
                   std::chrono::duration_cast<std::chrono::milliseconds>(running));
        }
    }
    return active;
}

bool FxThreadPool::AnyBusy()
{
    std::lock_guard<std::mutex> g(m_mu);
    for (Worker &w : m_workers) {
        if (w.busy.load(std::memory_order_seq_cst)) {
            return true;
        }
    }
    return false;
}

void FxThreadPool::WatcherSleep(std::optional<std::chrono::steady_clock::time_point> until)
{
    std::unique_lock<std::mutex> lock(m_watcherMu);
    auto woken = [this] { return m_watcherWake; };
    if (until) {
        m_watcherCv.wait_until(lock, *until, woken);
    } else if (!m_watcherWake) {
        m_watcherParked.store(true, std::memory_order_seq_cst);
        // An item that started before the store above is seen here; one
        // that starts after it sees the flag and wakes us. When the flag is
        // already down, such an item's wake is on its way: wait for it.
        if (!AnyBusy() || !m_watcherParked.exchange(false)) {
            m_watcherAsleep = true;
            m_watcherCv.wait(lock, woken);
            m_watcherAsleep = false;
            // Woken by WakeWatcher rather than by an item.
            m_watcherParked.store(false, std::memory_order_relaxed);
        }
    }
    m_watcherWake = false;
}

void FxThreadPool::WakeWatcher()
{
    std::lock_guard<std::mutex> g(m_watcherMu);
    m_watcherWake = true;
    m_watcherCv.notify_one();
}

bool FxThreadPool::WatcherParked()
{
    std::lock_guard<std::mutex> g(m_watcherMu);
    return m_watcherAsleep;
}

bool FxThreadPool::OnPoolThread() const { return t_pool == this; }

const char *FxThreadPool::CurrentWork() { return t_work; }

// ---- Timers ----------------------------------------------------------------------------------

void FxTimers::Stop()
{
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_stop = true;
        m_cv.notify_all();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    std::multimap<std::chrono::steady_clock::time_point, std::pair<uint64_t, FxWork>> left;
    {
        std::lock_guard<std::mutex> g(m_mu);
        left.swap(m_due);
    }
}

void FxTimers::Start() { m_thread = std::thread(&FxTimers::Main, this); }

uint64_t FxTimers::Schedule(std::chrono::steady_clock::time_point when, FxWork action)
{
    std::lock_guard<std::mutex> g(m_mu);
    const uint64_t id = ++m_next;
    const bool first = m_due.empty() || when < m_due.begin()->first;
    m_due.emplace(when, std::make_pair(id, std::move(action)));
    if (first) {
        m_cv.notify_all();
    }
    return id;
}

FxWork FxTimers::Cancel(uint64_t id)
{
    std::lock_guard<std::mutex> g(m_mu);
    for (auto it = m_due.begin(); it != m_due.end(); ++it) {
        if (it->second.first == id) {
            FxWork action = std::move(it->second.second);
            m_due.erase(it);
            return action;
        }
    }
    return {};
}

void FxTimers::Main()
{
    std::unique_lock<std::mutex> lock(m_mu);
    while (!m_stop) {
        if (m_due.empty()) {
            m_cv.wait(lock);
            continue;
        }
        auto first = m_due.begin();
        if (std::chrono::steady_clock::now() < first->first) {
            m_cv.wait_until(lock, first->first);
            continue;
        }
        FxWork action = std::move(first->second.second);
        m_due.erase(first);
        lock.unlock();
        action();
        action.Reset();
        lock.lock();
    }
}

// ---- Objects --------------------------------------------------------------------------------

FxObject::FxObject(FxHost &host, FxKind kind, FxDevice *device)
    : m_host(host), m_kind(kind), m_serial(host.NextSerial()), m_device(device), m_counts(kInternalOne)
{
    if (m_device != nullptr) {
        static_cast<FxObject *>(m_device)->InternalAddRef();
    }
    host.TrackObject(this);
}

FxObject::~FxObject()
{
    m_host.UntrackObject(this);
    if (m_device != nullptr) {
        static_cast<FxObject *>(m_device)->InternalRelease();
    }
}

std::string FxObject::Name() const { return std::string(ToString(m_kind)) + " #" + std::to_string(m_serial); }

ULONG FxObject::ExternalAddRef()
{
    uint64_t v = m_counts.fetch_add(1) + 1;
    return static_cast<ULONG>(v & kExternalMask);
}

ULONG FxObject::ExternalRelease()
{
    uint64_t v = m_counts.load();
    for (;;) {
        if ((v & kExternalMask) == 0) {
            // The driver gives back a reference it does not hold; the
            // framework's own references keep the object alive, so nothing
            // is freed under anyone's feet.
            m_host.Report("UMDF verifier: " + Name() +
                          ": reference count below zero: Release called with no reference held by the driver");
            return 0;
        }
        if (m_counts.compare_exchange_weak(v, v - 1)) {
            break;
        }
    }
    uint64_t n = v - 1;
    ULONG external = static_cast<ULONG>(n & kExternalMask);
    if (n == 0) {
        delete this;
    }
    return external;
}

void FxObject::InternalAddRef() { m_counts.fetch_add(kInternalOne); }

void FxObject::InternalRelease()
{
    uint64_t n = m_counts.fetch_sub(kInternalOne) - kInternalOne;
    if (n == 0) {
        delete this;
    }
}

FxObject *FxObject::FromUnknown(IUnknown *unk)
{
    if (unk == nullptr) {
        return nullptr;
    }
    void *p = nullptr;
    if (FAILED(unk->QueryInterface(kIidFxObject, &p))) {
        return nullptr;
    }
    return static_cast<FxObject *>(p);
}

void FxObject::AttachLocked(FxObject *parent, IUnknown *callback)
{
    m_attached = true;
    m_parent = parent;
    if (parent != nullptr) {
        parent->m_children.push_back(this);
    }
    if (callback != nullptr) {
        callback->AddRef();
        m_callback = callback;
    }
}

bool FxObject::DisposedUnlocked() const
{
    std::lock_guard<std::mutex> g(m_host.Lock());
    return m_disposed;
}

void FxObject::DisposeLocked(Deferred &d)
{
    if (m_disposed) {
        return;
    }
    m_disposed = true;
    std::vector<FxObject *> kids = m_children;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        (*it)->DisposeLocked(d);
    }
    OnDisposeLocked(d);
    if (m_callback != nullptr) {
        // A callback object that asked for it hears of the clean-up, after
        // the object's children, before the framework lets go of it.
        IUnknown *callback = m_callback;
        InternalAddRef();
        d.Then([this, callback] {
            if (IObjectCleanup *cleanup = Take<IObjectCleanup>(callback)) {
                cleanup->OnCleanup(WdfObject());
                cleanup->Release();
            }
            InternalRelease();
        });
        d.Release(m_callback);
        m_callback = nullptr;
    }
    if (m_parent != nullptr) {
        auto &siblings = m_parent->m_children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        m_parent = nullptr;
    }
    InternalRelease();  // the tree's reference; may destroy the object
}

HRESULT FxObject::DeleteWdfObjectImpl()
{
    Deferred d(m_host);
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        std::string why;
        if (m_disposed) {
            d.Report("UMDF verifier: " + Name() + ": DeleteWdfObject on an object already deleted");
            hr = status::kWrongState;
        } else if (!DriverMayDeleteLocked(&why)) {
            d.Report("UMDF verifier: " + Name() + ": DeleteWdfObject refused: " + why);
            hr = status::kWrongState;
        } else {
            m_deletedByDriver = true;
            // Keep the object until the lock is released: the driver may
            // hold no reference of its own.
            InternalAddRef();
            OnDriverDeleteLocked(d);
            DisposeLocked(d);
            d.Then([this] { InternalRelease(); });
        }
    }
    return hr;
}

void FxObject::GetParentObjectImpl(IWDFObject **ppParent)
{
    if (ppParent == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> g(m_host.Lock());
    if (m_parent == nullptr) {
        *ppParent = nullptr;
        return;
    }
    m_parent->ExternalAddRef();
    *ppParent = m_parent->WdfObject();
}

// ---- Host core -------------------------------------------------------------------------------

FxHost::FxHost(MachineServices &machine, HostOptions options)
    : m_machine(machine), m_options(std::move(options))
{
    SpinBeforeSleeping(m_lock);
    m_pool = std::make_unique<FxThreadPool>(&FxHost::WorkFinished, this, m_options.mayStartThread);
    // Started here, where a refused thread fails the host's creation, not
    // under the framework lock in the middle of a send.
    m_timers.Start();
    if (m_options.verifier && m_options.blockedReportAfter.count() > 0) {
        m_watchdog = std::thread(&FxHost::WatchdogMain, this);
    }
}

FxHost::~FxHost()
{
    m_watchdogStop = true;
    m_pool->WakeWatcher();
    if (m_watchdog.joinable()) {
        m_watchdog.join();
    }
    m_timers.Stop();
    m_pool.reset();
}

void FxHost::WatchdogMain()
{
    const auto limit = m_options.blockedReportAfter;
    const auto period = std::clamp<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(5),
                                                              std::chrono::milliseconds(500));
    bool active = true;
    for (;;) {
        // It looks every period while callbacks run; after a whole period in
        // which none ran it parks until one starts, so that an idle host has
        // no thread that wakes for nothing.
        if (active) {
            m_pool->WatcherSleep(std::chrono::steady_clock::now() + period);
        } else {
            m_pool->WatcherSleep(std::nullopt);
        }
        if (m_watchdogStop) {
            break;
        }
        std::vector<std::string> reports;
        active = m_pool->ForEachBlocked(limit, [&](const char *what, std::chrono::milliseconds running) {
            reports.push_back(std::string("UMDF verifier: callback blocked: ") + (what ? what : "work") +
                              " has been running for " + std::to_string(running.count()) + " ms");
        });
        for (const std::string &r : reports) {
            Report(r);
        }
        DeliverLaterReports();
    }
}

void FxHost::WorkFinished(void *context, void *tag)
{
    auto *host = static_cast<FxHost *>(context);
    auto *device = static_cast<FxDevice *>(tag);
    if (device == nullptr) {
        return;
    }
    // A removal waiting for the device's callbacks is told; nobody else
    // needs the framework lock for this.
    if (--device->m_activeWork == 0 && device->m_activityWatched.load() != 0) {
        std::lock_guard<std::mutex> g(host->m_lock);
        host->m_changed.notify_all();
    }
    static_cast<FxObject *>(device)->InternalRelease();
}

void FxHost::CountActivity(FxDevice *device)
{
    // Undone by WorkFinished once the work has run.
    if (device != nullptr) {
        ++device->m_activeWork;
        static_cast<FxObject *>(device)->InternalAddRef();
    }
}

void FxHost::Post(FxDevice *device, const char *what, FxWork work)
{
    CountActivity(device);
    HandToPool(device, what, std::move(work));
}

void FxHost::PostLocked(FxDevice *device, const char *what, FxWork work, Deferred &d)
{
    CountActivity(device);
    d.Post(device, what, std::move(work));
}

void FxHost::HandToPool(FxDevice *device, const char *what, FxWork work)
{
    if (!m_pool->Post(what, device, std::move(work))) {
        ReportLater(std::string("UMDF verifier: could not start a framework thread for ") + (what ? what : "work") +
                    "; it waits for a busy one to come free");
    }
}

void FxHost::PostCompletionLocked(FxDevice *device, const char *what, FxWork work, Deferred &d)
{
    if (device != nullptr && !m_holdCompletions.empty() && device->AcceptsRequestsLocked() &&
        m_holdCompletions.count(LowerKey(device->InstanceId())) != 0) {
        static_cast<FxObject *>(device)->InternalAddRef();
        m_heldCompletions.push_back(HeldCompletion{device, what, std::move(work)});
        m_changed.notify_all();
        return;
    }
    PostLocked(device, what, std::move(work), d);
}

void FxHost::ReleaseHeldCompletionsLocked(FxDevice *device, Deferred &d)
{
    for (auto it = m_heldCompletions.begin(); it != m_heldCompletions.end();) {
        if (device != nullptr && it->device != device) {
            ++it;
            continue;
        }
        // Counted as the device's activity from here, so that its removal
        // waits for the callback.
        PostLocked(it->device, it->what, std::move(it->work), d);
        FxDevice *held = it->device;
        d.Then([held] { static_cast<FxObject *>(held)->InternalRelease(); });
        it = m_heldCompletions.erase(it);
    }
}

void FxHost::HoldCompletions(const std::u16string &instanceId, bool hold)
{
    Deferred d(*this);
    std::lock_guard<std::mutex> g(m_lock);
    const std::u16string key = LowerKey(instanceId);
    if (hold) {
        m_holdCompletions.insert(key);
        return;
    }
    m_holdCompletions.erase(key);
    for (auto &[serial, device] : m_liveDevices) {
        if (LowerKey(device->InstanceId()) == key) {
            ReleaseHeldCompletionsLocked(device, d);
        }
    }
}

size_t FxHost::HeldCompletionsLocked(FxDevice *device) const
{
    return static_cast<size_t>(std::count_if(m_heldCompletions.begin(), m_heldCompletions.end(),
                                             [device](const HeldCompletion &h) { return h.device == device; }));
}

HRESULT FxHost::Fault(const FxDevice *device, const char *method)
{
    if (device == nullptr) {
        return S_OK;
    }
    FxFaultCalls *calls = device->m_faultCalls.load(std::memory_order_acquire);
    if (calls == nullptr) {
        calls = FaultCallsFor(device->InstanceId());
        const_cast<FxDevice *>(device)->m_faultCalls.store(calls, std::memory_order_release);
    }
    return CountAndCheck(*calls, method);
}

HRESULT FxHost::Fault(const std::u16string &instanceId, const char *method)
{
    return CountAndCheck(*FaultCallsFor(instanceId), method);
}

FxFaultCalls *FxHost::FaultCallsFor(const std::u16string &instanceId)
{
    std::u16string key = LowerKey(instanceId);
    std::lock_guard<std::mutex> g(m_faultsMu);
    std::unique_ptr<FxFaultCalls> &entry = m_faultCalls[key];
    if (!entry) {
        entry = std::make_unique<FxFaultCalls>(std::move(key));
    }
    return entry.get();
}

HRESULT FxHost::CountAndCheck(FxFaultCalls &calls, const char *method)
{
    {
        std::lock_guard<std::mutex> g(calls.mu);
        auto it = calls.calls.find(std::string_view(method));
        if (it == calls.calls.end()) {
            it = calls.calls.emplace(method, 0).first;
        }
        ++it->second;
    }
    if (m_faultRules.load(std::memory_order_acquire) == 0) {
        return S_OK;
    }
    std::lock_guard<std::mutex> g(m_faultsMu);
    for (FaultRule &rule : m_faults) {
        if (rule.device == calls.key && rule.method == method) {
            ++rule.seen;
            if (rule.nth == 0 || rule.seen == rule.nth) {
                return rule.hr;
            }
        }
    }
    return S_OK;
}

void FxHost::InjectFault(const std::u16string &instanceId, const std::string &method, unsigned nth, HRESULT hr)
{
    std::lock_guard<std::mutex> g(m_faultsMu);
    m_faults.push_back(FaultRule{LowerKey(instanceId), method, nth, hr});
    m_faultRules.store(m_faults.size(), std::memory_order_release);
}

void FxHost::ClearFaults()
{
    std::lock_guard<std::mutex> g(m_faultsMu);
    m_faults.clear();
    m_faultRules.store(0, std::memory_order_release);
    for (auto &[key, calls] : m_faultCalls) {
        std::lock_guard<std::mutex> c(calls->mu);
        calls->calls.clear();
    }
}

std::map<std::string, unsigned> FxHost::FaultPointCalls(const std::u16string &instanceId)
{
    FxFaultCalls *calls = FaultCallsFor(instanceId);
    std::lock_guard<std::mutex> g(calls->mu);
    return std::map<std::string, unsigned>(calls->calls.begin(), calls->calls.end());
}

void FxHost::RunAndWait(FxDevice *device, const char *what, const std::function<void()> &work)
{
    FxEvent done;
    Post(device, what, [&done, &work] {
        work();
        done.Set();
    });
    DeliverLaterReports();
    done.Wait();
}

void FxHost::Report(const std::string &text)
{
    if (!m_options.verifier) {
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_reportsMu);
        m_reports.push_back(text);
    }
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (m_options.onVerifierReport) {
        m_options.onVerifierReport(text);
    }
}

void FxHost::ReportLater(std::string text)
{
    {
        std::lock_guard<std::mutex> g(m_laterMu);
        m_later.push_back(std::move(text));
        m_haveLater = true;
    }
    // The watchdog delivers it if nobody else does first, parked or not.
    m_pool->WakeWatcher();
}

void FxHost::DeliverLaterReports()
{
    if (!m_haveLater.load()) {
        return;
    }
    std::vector<std::string> later;
    {
        std::lock_guard<std::mutex> g(m_laterMu);
        later.swap(m_later);
        m_haveLater = false;
    }
    for (const std::string &r : later) {
        Report(r);
    }
}

std::vector<std::string> FxHost::Reports()
{
    std::lock_guard<std::mutex> g(m_reportsMu);
    return m_reports;
}

void FxHost::TrackObject(FxObject *o)
{
    ObjectShard &shard = m_objectShards[o->Serial() % kObjectShards];
    std::lock_guard<std::mutex> g(shard.mu);
    o->m_trackPrev = nullptr;
    o->m_trackNext = shard.first;
    if (shard.first != nullptr) {
        shard.first->m_trackPrev = o;
    }
    shard.first = o;
    ++shard.count;
}

void FxHost::UntrackObject(FxObject *o)
{
    ObjectShard &shard = m_objectShards[o->Serial() % kObjectShards];
    std::lock_guard<std::mutex> g(shard.mu);
    if (o->m_trackPrev != nullptr) {
        o->m_trackPrev->m_trackNext = o->m_trackNext;
    } else {
        shard.first = o->m_trackNext;
    }
    if (o->m_trackNext != nullptr) {
        o->m_trackNext->m_trackPrev = o->m_trackPrev;
    }
    o->m_trackPrev = o->m_trackNext = nullptr;
    --shard.count;
}

std::vector<std::string> FxHost::ObjectsStillReferenced(FxDevice *device)
{
    std::vector<std::pair<uint64_t, std::string>> found;
    for (ObjectShard &shard : m_objectShards) {
        std::lock_guard<std::mutex> g(shard.mu);
        for (FxObject *o = shard.first; o != nullptr; o = o->m_trackNext) {
            bool mine = o->Device() == device || o == static_cast<FxObject *>(device);
            if (mine && o->ExternalCount() > 0) {
                found.emplace_back(o->Serial(), o->Name() + " (" + std::to_string(o->ExternalCount()) +
                                                    " reference(s) held by the driver)");
            }
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto &f : found) {
        out.push_back(std::move(f.second));
    }
    return out;
}

void FxHost::ForEachObjectLocked(const std::function<void(FxObject *)> &visit)
{
    for (ObjectShard &shard : m_objectShards) {
        std::lock_guard<std::mutex> g(shard.mu);
        for (FxObject *o = shard.first; o != nullptr; o = o->m_trackNext) {
            visit(o);
        }
    }
}

size_t FxHost::LiveObjectCount()
{
    size_t n = 0;
    for (ObjectShard &shard : m_objectShards) {
        std::lock_guard<std::mutex> g(shard.mu);
        n += shard.count;
    }
    return n;
}

}  // namespace umdf
