// The framework's core: host state, object base and tree, thread pool,
// verifier reports.
#include "fxcore.h"

#include <algorithm>
#include <cstdio>

#include "fxobjects.h"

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
    while (!m_reports.empty() || !m_actions.empty() || !m_releases.empty()) {
        std::vector<std::string> reports;
        reports.swap(m_reports);
        for (const std::string &r : reports) {
            m_host.Report(r);
        }
        std::vector<std::function<void()>> actions;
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
}

// ---- Thread pool ----------------------------------------------------------------------------

struct FxThreadPool::Worker {
    std::thread thread;
    Running running;
    bool busy = false;
    bool exited = false;
};

FxThreadPool::FxThreadPool() = default;

FxThreadPool::~FxThreadPool()
{
    for (;;) {
        std::vector<std::thread> toJoin;
        {
            std::lock_guard<std::mutex> g(m_mu);
            m_stopping = true;
            m_cv.notify_all();
            for (Worker &w : m_workers) {
                if (w.thread.joinable()) {
                    toJoin.push_back(std::move(w.thread));
                }
            }
            if (toJoin.empty()) {
                m_workers.clear();
                return;
            }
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

void FxThreadPool::Post(const char *what, std::function<void()> work)
{
    std::vector<std::thread> toJoin;
    {
        std::lock_guard<std::mutex> g(m_mu);
        ReapLocked(toJoin);
        m_work.emplace_back(what, std::move(work));
        if (static_cast<int>(m_work.size()) > m_idle) {
            Worker &w = m_workers.emplace_back();
            w.thread = std::thread(&FxThreadPool::WorkerMain, this, &w);
        } else {
            m_cv.notify_one();
        }
    }
    for (std::thread &t : toJoin) {
        t.join();
    }
}

void FxThreadPool::WorkerMain(Worker *self)
{
    t_pool = this;
    std::unique_lock<std::mutex> lock(m_mu);
    for (;;) {
        while (m_work.empty() && !m_stopping) {
            ++m_idle;
            bool woke = m_cv.wait_for(lock, kIdleExit, [this] { return !m_work.empty() || m_stopping; });
            --m_idle;
            if (!woke && LiveWorkersLocked() > kKeepWorkers) {
                self->exited = true;
                return;
            }
        }
        if (m_work.empty()) {  // stopping, and nothing left
            self->exited = true;
            return;
        }
        auto item = std::move(m_work.front());
        m_work.pop_front();
        self->busy = true;
        self->running = Running{item.first, std::chrono::steady_clock::now(), false};
        lock.unlock();
        t_work = item.first;
        item.second();
        item.second = nullptr;  // release what the work captured before counting as idle
        t_work = nullptr;
        lock.lock();
        self->busy = false;
    }
}

size_t FxThreadPool::LiveWorkersLocked() const
{
    size_t n = 0;
    for (const Worker &w : m_workers) {
        n += w.exited ? 0 : 1;
    }
    return n;
}

void FxThreadPool::ForEachRunning(const std::function<void(Running &)> &visit)
{
    std::lock_guard<std::mutex> g(m_mu);
    for (Worker &w : m_workers) {
        if (w.busy) {
            visit(w.running);
        }
    }
}

bool FxThreadPool::OnPoolThread() const { return t_pool == this; }

const char *FxThreadPool::CurrentWork() { return t_work; }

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
    : m_machine(machine), m_options(std::move(options)), m_pool(std::make_unique<FxThreadPool>())
{
    if (m_options.verifier && m_options.blockedReportAfter.count() > 0) {
        m_watchdog = std::thread(&FxHost::WatchdogMain, this);
    }
}

FxHost::~FxHost()
{
    {
        std::lock_guard<std::mutex> g(m_watchdogMu);
        m_watchdogStop = true;
        m_watchdogCv.notify_all();
    }
    if (m_watchdog.joinable()) {
        m_watchdog.join();
    }
    m_pool.reset();
}

void FxHost::WatchdogMain()
{
    const auto limit = m_options.blockedReportAfter;
    const auto period = std::clamp<std::chrono::milliseconds>(limit / 4, std::chrono::milliseconds(5),
                                                              std::chrono::milliseconds(500));
    std::unique_lock<std::mutex> lock(m_watchdogMu);
    while (!m_watchdogStop) {
        m_watchdogCv.wait_for(lock, period);
        if (m_watchdogStop) {
            break;
        }
        std::vector<std::string> reports;
        auto now = std::chrono::steady_clock::now();
        m_pool->ForEachRunning([&](FxThreadPool::Running &r) {
            if (!r.reported && now - r.since >= limit) {
                r.reported = true;
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - r.since).count();
                reports.push_back(std::string("UMDF verifier: callback blocked: ") + (r.what ? r.what : "work") +
                                  " has been running for " + std::to_string(ms) + " ms");
            }
        });
        lock.unlock();
        for (const std::string &r : reports) {
            Report(r);
        }
        lock.lock();
    }
}

void FxHost::Post(FxDevice *device, const char *what, std::function<void()> work)
{
    if (device != nullptr) {
        ++device->m_activeWork;
        static_cast<FxObject *>(device)->InternalAddRef();
    }
    m_pool->Post(what, [this, device, work = std::move(work)]() mutable {
        work();
        work = nullptr;
        if (device != nullptr) {
            if (--device->m_activeWork == 0) {
                std::lock_guard<std::mutex> g(m_lock);
                m_changed.notify_all();
            }
            static_cast<FxObject *>(device)->InternalRelease();
        }
    });
}

void FxHost::PostCompletionLocked(FxDevice *device, const char *what, std::function<void()> work)
{
    if (device != nullptr && !m_holdCompletions.empty() && device->AcceptsRequestsLocked() &&
        m_holdCompletions.count(LowerKey(device->InstanceId())) != 0) {
        static_cast<FxObject *>(device)->InternalAddRef();
        m_heldCompletions.push_back(HeldCompletion{device, what, std::move(work)});
        m_changed.notify_all();
        return;
    }
    Post(device, what, std::move(work));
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
        Post(it->device, it->what, std::move(it->work));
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
    return device != nullptr ? Fault(device->InstanceId(), method) : S_OK;
}

HRESULT FxHost::Fault(const std::u16string &instanceId, const char *method)
{
    const std::u16string key = LowerKey(instanceId);
    std::lock_guard<std::mutex> g(m_faultsMu);
    ++m_faultCalls[{key, method}];
    for (FaultRule &rule : m_faults) {
        if (rule.device == key && rule.method == method) {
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
}

void FxHost::ClearFaults()
{
    std::lock_guard<std::mutex> g(m_faultsMu);
    m_faults.clear();
    m_faultCalls.clear();
}

std::map<std::string, unsigned> FxHost::FaultPointCalls(const std::u16string &instanceId)
{
    const std::u16string key = LowerKey(instanceId);
    std::map<std::string, unsigned> calls;
    std::lock_guard<std::mutex> g(m_faultsMu);
    for (const auto &[where, count] : m_faultCalls) {
        if (where.first == key) {
            calls[where.second] = count;
        }
    }
    return calls;
}

void FxHost::RunAndWait(FxDevice *device, const char *what, const std::function<void()> &work)
{
    FxWait w;
    Post(device, what, [this, &w, &work] {
        work();
        std::lock_guard<std::mutex> g(m_lock);
        w.done = true;
        w.cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m_lock);
    w.cv.wait(lock, [&] { return w.done; });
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

std::vector<std::string> FxHost::Reports()
{
    std::lock_guard<std::mutex> g(m_reportsMu);
    return m_reports;
}

void FxHost::TrackObject(FxObject *o)
{
    std::lock_guard<std::mutex> g(m_objectsMu);
    m_objects.insert(o);
}

void FxHost::UntrackObject(FxObject *o)
{
    std::lock_guard<std::mutex> g(m_objectsMu);
    m_objects.erase(o);
}

std::vector<std::string> FxHost::ObjectsStillReferenced(FxDevice *device)
{
    std::vector<std::pair<uint64_t, std::string>> found;
    {
        std::lock_guard<std::mutex> g(m_objectsMu);
        for (FxObject *o : m_objects) {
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
    std::lock_guard<std::mutex> g(m_objectsMu);
    for (FxObject *o : m_objects) {
        visit(o);
    }
}

size_t FxHost::LiveObjectCount()
{
    std::lock_guard<std::mutex> g(m_objectsMu);
    return m_objects.size();
}

}  // namespace umdf
