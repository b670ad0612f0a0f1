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
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
    void Then(std::function<void()> action) { m_actions.push_back(std::move(action)); }

    // Reports, then actions in order, then releases. The lock must not be held.
    void Run();
    // Hands the driver-object releases to the caller instead of running them.
    std::vector<IUnknown *> TakeReleases()
    {
        std::vector<IUnknown *> r;
        r.swap(m_releases);
        return r;
    }

private:
    FxHost &m_host;
    std::vector<std::string> m_reports;
    std::vector<std::function<void()>> m_actions;
    std::vector<IUnknown *> m_releases;
};

// ---- The thread pool ---------------------------------------------------------------
//
// Design: a work item never waits for a busy worker. Post hands it to an idle
// worker if one is waiting, and otherwise starts a new worker at once, so a
// callback blocked in a synchronous send (or anything else) can never keep the
// request it waits for from being dispatched; workers that stay idle for a
// while exit. The number of threads is therefore the number of callbacks
// running at the same time, which the drivers' own concurrency bounds.
class FxThreadPool {
public:
    struct Running {
        const char *what = nullptr;
        std::chrono::steady_clock::time_point since;
        bool reported = false;
    };

    FxThreadPool();
    ~FxThreadPool();  // runs what is queued, then joins every worker

    void Post(const char *what, std::function<void()> work);
    // Calls `visit` for each work item running now (under the pool's lock).
    void ForEachRunning(const std::function<void(Running &)> &visit);
    bool OnPoolThread() const;
    // What the calling thread runs for the pool (a callback's name), or null
    // off the pool.
    static const char *CurrentWork();

private:
    struct Worker;
    void WorkerMain(Worker *self);
    void ReapLocked(std::vector<std::thread> &toJoin);
    size_t LiveWorkersLocked() const;

    std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<std::pair<const char *, std::function<void()>>> m_work;
    std::list<Worker> m_workers;
    int m_idle = 0;
    bool m_stopping = false;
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
    FxThreadPool &Pool() { return *m_pool; }

    uint64_t NextSerial() { return ++m_serials; }

    // Runs `work` on a framework thread. With a device, the device counts it
    // as activity until it has run (removal waits for that).
    void Post(FxDevice *device, const char *what, std::function<void()> work);
    // Posts a completion callback for a request `device` sent, unless tests
    // hold the device's completions (lock held).
    void PostCompletionLocked(FxDevice *device, const char *what, std::function<void()> work);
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
    std::vector<std::string> Reports();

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

    MachineServices &m_machine;
    HostOptions m_options;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::atomic<uint64_t> m_serials{0};

    std::mutex m_reportsMu;
    std::vector<std::string> m_reports;

    std::mutex m_objectsMu;
    std::unordered_set<FxObject *> m_objects;

    std::unique_ptr<FxThreadPool> m_pool;

    struct HeldCompletion {
        FxDevice *device;  // an internal reference
        const char *what;
        std::function<void()> work;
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
    std::map<std::pair<std::u16string, std::string>, unsigned> m_faultCalls;

    std::mutex m_watchdogMu;
    std::condition_variable m_watchdogCv;
    bool m_watchdogStop = false;
    std::thread m_watchdog;
};

// Text helpers for reports.
std::string HrText(HRESULT hr);
std::string Narrow(const std::u16string &s);
std::u16string LowerKey(const std::u16string &s);

}  // namespace umdf
