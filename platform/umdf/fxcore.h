// The framework's core: the host state every framework object shares, the
// object base with its reference counts and parent/child tree, the thread
// pool, the verifier and the status codes the framework completes with.
//
// Locking. One framework lock per host (FxHost::m_lock) guards every object's
// mutable state: the tree, queues, request states, targets, device states.
// It is never held while driver code runs, while the machine is called, or
// while a verifier report is delivered: work of that kind is collected in a
// Deferred and run after the lock is released. Code that needs the lock held
// is named ...Locked. Lock order: framework lock, then the pool's lock, the
// live-object list's lock, the fault-injection lock or a USB function's
// lock (all leaves).
#pragma once

#include <wudfddi.h>
#include <wudfusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "fxhost.h"

namespace umdf {

// What the framework completes requests with when it, not a driver, decides.
namespace status {
// Cancelled: a file closed, a queue purged, a target closed, a USB transfer
// taken back.
inline constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
// The device is being removed or is gone (also a USB function that left the bus).
inline constexpr HRESULT kDeviceGone = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
// Sent to an I/O target that is not open (closed, closed for query-remove,
// deleted).
inline constexpr HRESULT kTargetClosed = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
// An operation on an object in the wrong state (formatting a request that is
// outstanding, opening an open target ...).
inline constexpr HRESULT kWrongState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
// No queue and no callback of the device takes this kind of request.
inline constexpr HRESULT kNoHandler = HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
inline constexpr HRESULT kNotSupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
inline constexpr HRESULT kTimeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
// USB transfer results (see UsbStatus in fxusb.cpp for the whole table).
inline constexpr HRESULT kUsbStall = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
inline constexpr HRESULT kUsbError = HRESULT_FROM_WIN32(ERROR_IO_DEVICE);
}  // namespace status

class FxHost;
class FxObject;
class FxDriver;
class FxDevice;
class FxQueue;
class FxRequest;
class FxMemory;
class FxFile;
class FxIoTarget;
class FxRemoteTarget;
class FxRemoteInterface;
class FxUsbTargetDevice;
class FxUsbInterface;
class FxUsbPipe;

// Our objects answer this id with their FxObject (no reference added), so
// that an interface pointer a driver hands back can be checked and mapped to
// the object behind it.
inline constexpr IID kIidFxObject = {0x5B0E2C71, 0x4D3A, 0x4F6E, {0x9A, 0x21, 0x7C, 0x3D, 0x88, 0x14, 0xE2, 0x5F}};
// The same for the initialisation objects handed to OnDeviceAdd and to
// remote interface arrivals.
inline constexpr IID kIidFxDeviceInit = {0x8C41F7A2, 0x16E9, 0x4B0D, {0xA3, 0x5E, 0x02, 0xD7, 0x6B, 0x91, 0x3C, 0x48}};
inline constexpr IID kIidFxRemoteInit = {0x2A97D0E5, 0x7F13, 0x4C62, {0x8B, 0x0A, 0xE4, 0x51, 0x3F, 0x6D, 0x29, 0xC7}};

// ---- Internal references --------------------------------------------------------

template <class T>
class FxRef {
public:
    FxRef() = default;
    FxRef(T *p) : m_p(p)  // NOLINT: implicit on purpose
    {
        if (m_p != nullptr) {
            m_p->InternalAddRef();
        }
    }
    FxRef(const FxRef &o) : FxRef(o.m_p) {}
    FxRef(FxRef &&o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    ~FxRef() { reset(); }
    FxRef &operator=(const FxRef &o)
    {
        FxRef tmp(o);
        std::swap(m_p, tmp.m_p);
        return *this;
    }
    FxRef &operator=(FxRef &&o) noexcept
    {
        if (this != &o) {
            reset();
            m_p = o.m_p;
            o.m_p = nullptr;
        }
        return *this;
    }
    void reset()
    {
        T *p = m_p;
        m_p = nullptr;
        if (p != nullptr) {
            p->InternalRelease();
        }
    }
    T *get() const { return m_p; }
    T *operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    bool operator==(const FxRef &o) const { return m_p == o.m_p; }

private:
    T *m_p = nullptr;
};

// ---- A unit of work ---------------------------------------------------------------------
//
// A move-only callable that keeps small captures inline, so that handing a
// request to a framework thread allocates nothing in the steady state.
class FxWork {
public:
    FxWork() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FxWork>>>
    FxWork(F &&f)  // NOLINT: implicit on purpose
    {
        using T = std::decay_t<F>;
        if constexpr (kFits<T>) {
            new (m_buf) T(std::forward<F>(f));
            m_ops = &kInlineOps<T>;
        } else {
            *reinterpret_cast<T **>(m_buf) = new T(std::forward<F>(f));
            m_ops = &kHeapOps<T>;
        }
    }
    FxWork(FxWork &&o) noexcept { Take(o); }
    FxWork &operator=(FxWork &&o) noexcept
    {
        if (this != &o) {
            Reset();
            Take(o);
        }
        return *this;
    }
    FxWork(const FxWork &) = delete;
    FxWork &operator=(const FxWork &) = delete;
    ~FxWork() { Reset(); }

    explicit operator bool() const { return m_ops != nullptr; }
    void operator()() { m_ops->invoke(m_buf); }
    void Reset()
    {
        if (m_ops != nullptr) {
            m_ops->destroy(m_buf);
            m_ops = nullptr;
        }
    }

private:
    struct Ops {
        void (*invoke)(void *);
        void (*destroy)(void *);
        void (*move)(void *to, void *from);  // leaves `from` destroyed
    };
    static constexpr size_t kInline = 80;
    template <class T>
    static constexpr bool kFits = sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                                  std::is_nothrow_move_constructible_v<T>;
    template <class T>
    static constexpr Ops kInlineOps = {
        [](void *p) { (*static_cast<T *>(p))(); },
        [](void *p) { static_cast<T *>(p)->~T(); },
        [](void *to, void *from) {
            new (to) T(std::move(*static_cast<T *>(from)));
            static_cast<T *>(from)->~T();
        },
    };
    template <class T>
    static constexpr Ops kHeapOps = {
        [](void *p) { (**static_cast<T **>(p))(); },
        [](void *p) { delete *static_cast<T **>(p); },
        [](void *to, void *from) { *static_cast<T **>(to) = *static_cast<T **>(from); },
    };
    void Take(FxWork &o)
    {
        if (o.m_ops != nullptr) {
            o.m_ops->move(m_buf, o.m_buf);
            m_ops = o.m_ops;
            o.m_ops = nullptr;
        }
    }

    alignas(std::max_align_t) unsigned char m_buf[kInline];
    const Ops *m_ops = nullptr;
};

// Makes a fresh mutex spin briefly before it sleeps when it finds itself taken.
void SpinBeforeSleeping(std::mutex &m);

// ---- A thread waiting for one thing ----------------------------------------------------
//
// Each waiter has its own event, so that finishing a request wakes exactly
// the thread that waits for it, and that thread needs no framework lock to
// see the result. Set may be called with the framework lock held: it takes
// only the event's own mutex, and only when the waiter has gone to sleep.
// The waiter spins briefly first: a request answered at once then costs no
// sleep and no wake-up.
class FxEvent {
public:
    void Set();
    bool IsSet() const { return m_state.load(std::memory_order_acquire) == kSet; }
    void Wait();
    // False when the time ran out first.
    bool WaitFor(std::chrono::nanoseconds limit);

private:
    static constexpr uint32_t kClear = 0, kSet = 1, kSleeping = 2;
    bool Spin();
    std::atomic<uint32_t> m_state{kClear};
    std::mutex m_mu;
    std::condition_variable m_cv;
};

// ---- Work done after the framework lock is released ----------------------------

class Deferred {
public:
    explicit Deferred(FxHost &host) : m_host(host) {}
    Deferred(const Deferred &) = delete;
    Deferred &operator=(const Deferred &) = delete;
    ~Deferred() { Run(); }

    void Report(std::string text) { m_reports.push_back(std::move(text)); }
    // A reference on a driver's object to give back.
    void Release(IUnknown *driverObject)
    {
        if (driverObject != nullptr) {
            m_releases.push_back(driverObject);
        }
    }
    void Then(FxWork action) { m_actions.push_back(std::move(action)); }
    // Work for a framework thread, counted already as the device's activity
    // (FxHost::PostLocked); handed to the pool once the lock is released, so
    // that the thread that takes it does not wake only to wait for the lock.
    void Post(FxDevice *device, const char *what, FxWork work)
    {
        m_posts.push_back(Posted{device, what, std::move(work)});
    }

    // Reports, then posts, then actions in order, then releases. The lock
    // must not be held.
    void Run();
    // Hands the driver-object releases to the caller instead of running them.
    std::vector<IUnknown *> TakeReleases()
    {
        std::vector<IUnknown *> r;
        r.swap(m_releases);
        return r;
    }

private:
    struct Posted {
        FxDevice *device;
        const char *what;
        FxWork work;
    };
    FxHost &m_host;
    std::vector<std::string> m_reports;
    std::vector<Posted> m_posts;
    std::vector<FxWork> m_actions;
    std::vector<IUnknown *> m_releases;
};

// ---- The thread pool ---------------------------------------------------------------
//
// Design: a work item never waits for a busy worker. Post hands it straight
// to an idle worker (the one idle most recently, whose cache is warm) or
// starts a new worker for it, so a callback blocked in a synchronous send
// (or anything else) can never keep the request it waits for from being
// dispatched; workers that stay idle for a while exit. The number of
// threads is therefore the number of callbacks running at the same time,
// which the drivers' own concurrency bounds.
//
// A few workers are started with the pool and always kept, so that work
// posted when the system refuses a new thread still has a thread to run on:
// such work waits for the first worker that comes free, and Post tells its
// caller. Kept workers sleep without a time-out while idle.
class FxThreadPool {
public:
    // Called after each work item with the item's tag.
    using Finished = void (*)(void *context, void *tag);
    // `mayStartThread`: tests make thread starts fail with it.
    FxThreadPool(Finished finished, void *context, std::function<bool()> mayStartThread);
    ~FxThreadPool();  // runs what is posted, then joins every worker

    // False when no worker was idle and no thread could be started.
    bool Post(const char *what, void *tag, FxWork work);
    // Calls `report` once for each work item that has been running for at
    // least `limit` (under the pool's lock). True when an item runs, or has
    // started since the previous call.
    bool ForEachBlocked(std::chrono::steady_clock::duration limit,
                        const std::function<void(const char *what, std::chrono::milliseconds running)> &report);
    // The blocked-callback watchdog's sleep: until `until`, or, with no time
    // given, while no item runs (it parks; the next item to start wakes it,
    // and it returns at once if one runs now). WakeWatcher ends either sleep.
    void WatcherSleep(std::optional<std::chrono::steady_clock::time_point> until);
    void WakeWatcher();
    // For tests: the watchdog sleeps parked.
    bool WatcherParked();
    bool OnPoolThread() const;
    // What the calling thread runs for the pool (a callback's name), or null
    // off the pool.
    static const char *CurrentWork();

private:
    struct Item {
        const char *what = nullptr;
        void *tag = nullptr;
        FxWork work;
    };
    struct Worker;
    void WorkerMain(Worker *self);
    bool StartWorkerLocked(Item first);
    void Run(Worker *self, Item &item);
    // The next thing for an idle worker: kFull (an item), kStop, or kExit
    // (it left the pool after staying idle).
    uint32_t WaitForItem(Worker *self);
    static void Hand(Worker *w, uint32_t what);
    void ReapLocked(std::vector<std::thread> &toJoin);
    bool AnyBusy();

    const Finished m_finished;
    void *const m_context;
    const std::function<bool()> m_mayStartThread;
    std::mutex m_mu;
    std::list<Worker> m_workers;     // guarded by m_mu
    std::vector<Worker *> m_idle;    // guarded by m_mu; the last is the most recently idle
    std::deque<Item> m_backlog;      // posted when no thread could take it (guarded by m_mu)
    size_t m_live = 0;               // workers not exited (guarded by m_mu)
    // Workers back from their callback that have not looked for more work
    // yet (lowered under m_mu, when they look).
    std::atomic<size_t> m_finishing{0};
    std::atomic<int> m_spinning{0};  // idle workers spinning before they sleep
    bool m_stopping = false;

    // Set while the watchdog parks; the item that starts first takes it
    // down and wakes it. Workers only read it while it stays down, so a
    // callback's start costs no lock and no system call.
    std::atomic<bool> m_watcherParked{false};
    std::mutex m_watcherMu;  // only m_mu is taken under it
    std::condition_variable m_watcherCv;
    bool m_watcherWake = false;    // guarded by m_watcherMu
    bool m_watcherAsleep = false;  // parked and waiting (guarded by m_watcherMu)
};

// ---- Timers ---------------------------------------------------------------------------
//
// One thread, started with the host, that runs an action at a time; it
// sleeps without waking while nothing is due. Actions run without the
// framework lock and must be short.
class FxTimers {
public:
    FxTimers() = default;
    ~FxTimers() { Stop(); }
    void Start();
    // Stops the thread and drops what is still scheduled.
    void Stop();
    uint64_t Schedule(std::chrono::steady_clock::time_point when, FxWork action);
    // Takes back an action that has not started yet (empty when it has).
    FxWork Cancel(uint64_t id);

private:
    void Main();
    std::mutex m_mu;  // a leaf
    std::condition_variable m_cv;
    std::multimap<std::chrono::steady_clock::time_point, std::pair<uint64_t, FxWork>> m_due;
    uint64_t m_next = 0;
    bool m_stop = false;
    std::thread m_thread;
};

// ---- The object base -----------------------------------------------------------------

enum class FxKind : uint8_t {
    Driver,
    Device,
    Queue,
    Request,
    Memory,
    File,
    IoTarget,
    RemoteTarget,
    RemoteInterface,
    UsbTargetDevice,
    UsbInterface,
    UsbPipe,
};
const char *ToString(FxKind kind);

class FxObject {
public:
    FxObject(FxHost &host, FxKind kind, FxDevice *device);
    FxObject(const FxObject &) = delete;
    FxObject &operator=(const FxObject &) = delete;

    FxHost &Host() const { return m_host; }
    FxKind Kind() const { return m_kind; }
    uint64_t Serial() const { return m_serial; }
    FxDevice *Device() const { return m_device; }
    // "request #12"
    std::string Name() const;

    // COM references are the driver's; internal ones the framework's. The
    // verifier catches a driver that gives back more than it holds.
    ULONG ExternalAddRef();
    ULONG ExternalRelease();
    void InternalAddRef();
    void InternalRelease();
    uint32_t ExternalCount() const { return static_cast<uint32_t>(m_counts.load() & 0xffffffffu); }

    virtual HRESULT QueryInterfaceImpl(REFIID iid, void **ppv) = 0;
    virtual IWDFObject *WdfObject() = 0;

    // Interface pointer given back by a driver to our object; null when it is
    // not one of ours (or null).
    static FxObject *FromUnknown(IUnknown *unk);
    template <class T>
    static T *As(IUnknown *unk, FxKind kind)
    {
        FxObject *o = FromUnknown(unk);
        return o != nullptr && o->m_kind == kind ? static_cast<T *>(o) : nullptr;
    }

    // Tree. The parent is set once, at creation (null for the driver).
    void AttachLocked(FxObject *parent, IUnknown *callback);
    bool DisposedLocked() const { return m_disposed; }
    // Attached to the tree: fully made and known to the framework.
    bool AttachedLocked() const { return m_attached; }
    bool DisposedUnlocked() const;
    // Disposes this object and its subtree: children first, then the object's
    // own OnDisposeLocked; callback references go to `d`. Drops the tree's
    // reference last.
    void DisposeLocked(Deferred &d);
    FxObject *ParentLocked() const { return m_parent; }
    const std::vector<FxObject *> &ChildrenLocked() const { return m_children; }
    IUnknown *CallbackLocked() const { return m_callback; }

    HRESULT DeleteWdfObjectImpl();
    void GetParentObjectImpl(IWDFObject **ppParent);

protected:
    virtual ~FxObject();
    // Per-kind clean-up when the object is disposed (lock held). Releases of
    // driver objects go to `d`.
    virtual void OnDisposeLocked(Deferred &d) {}
    // Whether a driver may delete this object now; when not, a report.
    virtual bool DriverMayDeleteLocked(std::string *why) { return true; }
    // Called before a driver's delete disposes the object (lock held).
    virtual void OnDriverDeleteLocked(Deferred &d) {}

    FxHost &m_host;

private:
    const FxKind m_kind;
    const uint64_t m_serial;
    FxDevice *const m_device;           // the device the object belongs to (null: driver level)
    std::atomic<uint64_t> m_counts;     // high half: internal, low half: external
    FxObject *m_parent = nullptr;       // guarded by the framework lock
    std::vector<FxObject *> m_children; // each holds the child's tree reference
    IUnknown *m_callback = nullptr;     // the driver's callback object, referenced until disposed
    bool m_disposed = false;
    bool m_attached = false;
    bool m_deletedByDriver = false;
    FxObject *m_trackPrev = nullptr;  // the host's list of live objects (guarded by its shard's lock)
    FxObject *m_trackNext = nullptr;
    friend class FxHost;
    friend class FxRequest;
};

// IUnknown and IWDFObject for a framework object class.
#define FX_OBJECT_COMMON()                                                                           \
    STDMETHOD_(ULONG, AddRef)() override { return ExternalAddRef(); }                                \
    STDMETHOD_(ULONG, Release)() override { return ExternalRelease(); }                              \
    STDMETHOD(QueryInterface)(REFIID iid, void **ppv) override { return QueryInterfaceImpl(iid, ppv); } \
    STDMETHOD(DeleteWdfObject)() override { return DeleteWdfObjectImpl(); }                          \
    STDMETHOD_(void, GetParentObject)(IWDFObject **ppParent) override { GetParentObjectImpl(ppParent); }

// A plain COM object of the framework (not a framework object): completion
// parameters, property stores, initialisation objects.
class FxComObject {
public:
    virtual ~FxComObject() = default;
    ULONG ComAddRef() { return static_cast<ULONG>(++m_refs); }
    ULONG ComRelease()
    {
        long n = --m_refs;
        if (n == 0) {
            delete this;
        }
        return static_cast<ULONG>(n);
    }

private:
    std::atomic<long> m_refs{1};
};
#define FX_COM_COMMON()                                                   \
    STDMETHOD_(ULONG, AddRef)() override { return ComAddRef(); }          \
    STDMETHOD_(ULONG, Release)() override { return ComRelease(); }

// Calls of the fault points made for one instance id (FxHost::Fault).
struct FxFaultCalls {
    explicit FxFaultCalls(std::u16string key) : key(std::move(key)) {}
    const std::u16string key;  // the lower-cased instance id
    std::mutex mu;             // a leaf
    std::map<std::string, unsigned, std::less<>> calls;  // by method name (guarded by mu)
};

// ---- The host core -------------------------------------------------------------------

class FxHost : public std::enable_shared_from_this<FxHost> {
public:
    FxHost(MachineServices &machine, HostOptions options);
    ~FxHost();

    MachineServices &Machine() { return m_machine; }
    const HostOptions &Options() const { return m_options; }
    bool VerifierOn() const { return m_options.verifier; }
    std::mutex &Lock() { return m_lock; }
    std::condition_variable &Changed() { return m_changed; }

    uint64_t NextSerial() { return ++m_serials; }

    // Runs `work` on a framework thread. With a device, the device counts it
    // as activity until it has run (removal waits for that).
    void Post(FxDevice *device, const char *what, FxWork work);
    // The same with the lock held: counted as the device's activity now,
    // handed to a thread when `d` runs.
    void PostLocked(FxDevice *device, const char *what, FxWork work, Deferred &d);
    // Hands work counted already to the pool (`d`'s posts).
    void HandToPool(FxDevice *device, const char *what, FxWork work);
    // Posts a completion callback for a request `device` sent, unless tests
    // hold the device's completions (lock held).
    void PostCompletionLocked(FxDevice *device, const char *what, FxWork work, Deferred &d);
    FxTimers &Timers() { return m_timers; }
    // Tests: hold (or stop holding) the completions of devices with this
    // instance id; stopping, or the device's removal, posts what is held.
    void HoldCompletions(const std::u16string &instanceId, bool hold);
    void ReleaseHeldCompletionsLocked(FxDevice *device, Deferred &d);
    size_t HeldCompletionsLocked(FxDevice *device) const;
    // Fault injection: counts a call of `method` for the device and returns
    // the failure injected for it, or S_OK. Takes only a leaf lock.
    HRESULT Fault(const FxDevice *device, const char *method);
    HRESULT Fault(const std::u16string &instanceId, const char *method);
    void InjectFault(const std::u16string &instanceId, const std::string &method, unsigned nth, HRESULT hr);
    void ClearFaults();
    std::map<std::string, unsigned> FaultPointCalls(const std::u16string &instanceId);
    // Runs `work` on a framework thread and waits for it (PnP callbacks, file
    // callbacks, removal callbacks: the caller needs their result).
    void RunAndWait(FxDevice *device, const char *what, const std::function<void()> &work);

    // Verifier reports: recorded, written to stderr and handed to the
    // option's callback. Never call with the framework lock held.
    void Report(const std::string &text);
    // A report made where the lock may be held: delivered by the next
    // Deferred::Run (or the next Report).
    void ReportLater(std::string text);
    void DeliverLaterReports();
    std::vector<std::string> Reports();
    // For tests: the blocked-callback watchdog sleeps until a callback starts.
    bool WatchdogParked() { return m_pool->WatcherParked(); }

    // Live framework objects, for the leak checks.
    void TrackObject(FxObject *o);
    void UntrackObject(FxObject *o);
    // Objects of `device` that a driver still references.
    std::vector<std::string> ObjectsStillReferenced(FxDevice *device);
    size_t LiveObjectCount();
    // Calls `visit` for every live object (framework lock held by the caller).
    void ForEachObjectLocked(const std::function<void(FxObject *)> &visit);

    // Interfaces and symbolic links of this host's devices, for remote targets
    // (lower-cased key).
    std::map<std::u16string, FxDevice *> m_interfacePaths;  // guarded by the lock
    std::map<std::u16string, FxDevice *> m_linkNames;       // guarded by the lock
    // Devices not yet disposed, by serial (guarded by the lock): machine
    // threads find a device through it.
    std::map<uint64_t, FxDevice *> m_liveDevices;

private:
    void WatchdogMain();
    // Work posted for `device` counts as its activity until it has run.
    static void CountActivity(FxDevice *device);
    static void WorkFinished(void *context, void *tag);

    MachineServices &m_machine;
    HostOptions m_options;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::atomic<uint64_t> m_serials{0};

    std::mutex m_reportsMu;
    std::vector<std::string> m_reports;
    std::mutex m_laterMu;  // a leaf
    std::vector<std::string> m_later;
    std::atomic<bool> m_haveLater{false};

    // Live objects in shards, so that objects made and deleted for the
    // requests of different devices seldom meet on one lock; each shard is
    // an intrusive list (no allocation per object).
    struct ObjectShard {
        std::mutex mu;  // a leaf
        FxObject *first = nullptr;
        size_t count = 0;
    };
    static constexpr size_t kObjectShards = 16;
    ObjectShard m_objectShards[kObjectShards];

    std::unique_ptr<FxThreadPool> m_pool;
    FxTimers m_timers;

    struct HeldCompletion {
        FxDevice *device;  // an internal reference
        const char *what;
        FxWork work;
    };
    std::set<std::u16string> m_holdCompletions;  // lower-cased instance ids (guarded by the lock)
    std::vector<HeldCompletion> m_heldCompletions;  // guarded by the lock

    struct FaultRule {
        std::u16string device;  // lower-cased instance id
        std::string method;
        unsigned nth;
        HRESULT hr;
        unsigned seen = 0;
    };
    std::mutex m_faultsMu;  // a leaf
    std::vector<FaultRule> m_faults;
    std::atomic<size_t> m_faultRules{0};  // m_faults.size(), read without the lock
    // Calls of the fault points, per instance id: each device finds its own
    // counters once, so that counting a call (every framework method the
    // drivers call) takes a lock of that device's only and allocates nothing.
    // Entries are never erased, so devices may keep pointers to them.
    std::map<std::u16string, std::unique_ptr<FxFaultCalls>> m_faultCalls;  // guarded by m_faultsMu
    FxFaultCalls *FaultCallsFor(const std::u16string &instanceId);
    HRESULT CountAndCheck(FxFaultCalls &calls, const char *method);

    std::atomic<bool> m_watchdogStop{false};
    std::thread m_watchdog;
};

// Text helpers for reports.
std::string HrText(HRESULT hr);
std::string Narrow(const std::u16string &s);
std::u16string LowerKey(const std::u16string &s);

}  // namespace umdf
