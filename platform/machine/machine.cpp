// The simulated PC (see machine.h).
#include "machine/machine.h"

#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <new>
#include <thread>

#include "machine/frameworkports.h"

namespace simmachine {

namespace {

// SetupAPI's errors (0xE0000xxx) keep their facility, so that
// winplat::Win32ErrorFromHResult gives them back whole.
HRESULT FromWin32(LONG error)
{
    // The high three bits all set mark a SetupAPI-style code. Only its low 16 bits go into the
    // code field, under FACILITY_SETUPAPI with error severity, so 0xE0000012 comes out with code
    // 0x0012. Any other value goes through HRESULT_FROM_WIN32, which turns ERROR_SUCCESS into
    // S_OK. That is why the Services methods can pass the tree's plain return codes straight
    // through.
    const ULONG e = static_cast<ULONG>(error);
    if ((e & 0xE0000000UL) == 0xE0000000UL) {
        return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_SETUPAPI, e & 0xFFFFu);
    }
    return HRESULT_FROM_WIN32(e);
}

// Used where the backend's interface wants a DWORD rather than a MachineResult. It is the reverse
// of FromWin32, so a SetupAPI-style failure from a PnP step reaches the program as the same code.
DWORD ToWin32(const MachineResult &r) { return winplat::Win32ErrorFromHResult(r.hr); }

// A default-constructed result, which callers treat as success. UpdateDriverNow starts its "first
// failure" from one and keeps it only while no bind fails.
MachineResult Ok() { return {}; }

// A success code passed in, such as S_OK or S_FALSE, is replaced by E_FAIL. A result built here
// therefore always carries a failing hr together with its message.
MachineResult Failure(HRESULT hr, std::string message)
{
    MachineResult r;
    r.hr = FAILED(hr) ? hr : E_FAIL;
    r.message = std::move(message);
    return r;
}

// Eight uppercase hex digits behind "0x", for messages; E_FAIL prints as "0x80004005". Sixteen
// bytes hold those ten characters and the terminator.
std::string HexHr(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// Wraps the id in single quotes after converting it to UTF-8, so an empty or padded id is still
// visible in a message.
std::string Quote(std::u16string_view s) { return "'" + ToUtf8(s) + "'"; }

// Masks the value to 16 bits and zero-pads it to four uppercase digits, so 0x1A gives "001A".
// PlugAdapterNow cuts the first two digits off for the one-byte class codes: class 0x03 gives
// "0003", then "03".
std::u16string Hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
    return Utf16(text);
}

// "x.dll" as an INF names it -> "<directory of the INF>/x.so".
std::string LibraryPathFor(const DriverPackage &package, const DriverModel &model)
{
    // replace_extension swaps only the last extension, and filename() keeps only the last
    // component. A model naming "x.dll" in an INF at "/drivers/pkg/a.inf" loads
    // "/drivers/pkg/x.so". Devices whose INFs lead to the same path share one LoadedDriver.
    std::filesystem::path library(ToUtf8(model.umdfLibrary));
    library.replace_extension(".so");
    return (std::filesystem::path(package.infPath).parent_path() / library.filename()).string();
}

// The node is copied out only to test whether the tree still has it; the copy is thrown away.
bool NodeExists(const DeviceTree &tree, std::u16string_view instanceId)
{
    DeviceNode node;
    return tree.GetDevice(instanceId, &node);
}

// LegacyMapPath appends "\\" and the map name to this root.
const std::u16string_view kDeviceMapRoot = u"HKLM\\HARDWARE\\DEVICEMAP";

// PnP operations running on this thread, and whether one of them changed
// persistent state (reported when the outermost is over).
thread_local int t_pnpDepth = 0;
// Set by PersistentStateChanged while this thread is inside a PersistScope, and cleared by the
// outermost Finish. Both counters are per thread, so nested operations report once.
// InstallRootDevice, for example, runs RegisterRootDevice and UpdateDriver, each with its own
// scope, and the hook runs a single time when InstallRootDevice's scope ends.
thread_local bool t_pnpChanged = false;

}  // namespace

// ---- Persistent-state changes ------------------------------------------------------

Machine::PersistScope::PersistScope(Machine &machine) : machine_(machine) { ++t_pnpDepth; }

// A scope left without Finish, through an early return or an exception, still lowers the depth and
// reports a pending change. Whatever that report returns is dropped.
Machine::PersistScope::~PersistScope()
{
    if (!finished_) {
        (void)Finish(MachineResult{});
    }
}

// finished_ keeps the destructor from finishing a second time. An inner scope (depth 2 to 1)
// returns its result untouched. At the outermost scope with a change, the hook runs. If the hook
// succeeds, the operation's own result stands. If the operation succeeded but saving failed, the
// save failure is returned. If both failed, the operation's hr is kept and the save message is
// appended after "; ".
MachineResult Machine::PersistScope::Finish(MachineResult result)
{
    finished_ = true;
    // The depth is lowered before the test, so it stays balanced even when nothing changed.
    if (--t_pnpDepth > 0 || !t_pnpChanged) {
        return result;
    }
    // The flag is cleared before the hook runs, so the next outermost scope on this thread starts
    // clean whatever the hook does.
    t_pnpChanged = false;
    MachineResult saved = machine_.PersistentStateChanged();
    if (saved) {
        return result;
    }
    if (result) {
        return saved;
    }
    result.message += "; " + saved.message;
    return result;
}

// Four gates, in order. Persistence switched off during destruction drops the report. A hold
// (HoldPersistHook) records it as pending for ReleasePersistHook. A PersistScope on this thread
// defers it to Finish. Otherwise the hook from the options runs, and without a hook the report
// succeeds. persistMu_ is released before the hook is called.
MachineResult Machine::PersistentStateChanged()
{
    {
        std::lock_guard<std::mutex> lock(persistMu_);
        if (persistOff_) {
            return {};
        }
        if (persistHold_ > 0) {
            persistPending_ = true;
            return {};
        }
    }
    // This test comes after the hold test. A change made during a hold therefore never marks the
    // thread, and a scope that finishes inside a hold reports nothing; the single report comes
    // from the last ReleasePersistHook.
    if (t_pnpDepth > 0) {
        t_pnpChanged = true;
        return {};
    }
    if (options_.onPersistentStateChanged) {
        return options_.onPersistentStateChanged();
    }
    return {};
}

// Holds are counted, so nested holds need as many releases. Every report made in between collapses
// into one pending flag.
void Machine::HoldPersistHook()
{
    std::lock_guard<std::mutex> lock(persistMu_);
    ++persistHold_;
}

// Only the release that brings the count to zero, and only if a change came in meanwhile, reports.
// The flag is cleared under the lock, and the hook is called after the lock is dropped.
void Machine::ReleasePersistHook()
{
    {
        std::lock_guard<std::mutex> lock(persistMu_);
        if (--persistHold_ > 0 || !persistPending_) {
            return;
        }
        persistPending_ = false;
    }
    // A failed report is the hook's to tell; the restore itself is over.
    (void)PersistentStateChanged();
}

// ---- Records ------------------------------------------------------------------

struct Machine::LoadedDriver {
    // Also the key in drivers_, so every device whose model leads to this path uses this one
    // loaded library.
    std::string libraryPath;
    umdf::HostDriver *host = nullptr;
    // Devices added to this driver and not yet forgotten. ForgetHostDevice lowers it, and
    // ReleaseDriver unloads the library only at zero.
    size_t devices = 0;  // guarded by Machine::mu_
};

struct Machine::Device {
    std::u16string instanceId;
    // When set, the device was plugged by PlugAdapter. UnplugAdapter accepts only a handle whose
    // adapter is this very pointer.
    std::shared_ptr<SimUsbAdapter> adapter;  // null for devices not on the USB bus
    // The port held in usedPorts_ until the adapter is unplugged.
    unsigned port = 0;
    // Everything below guarded by Machine::mu_; changed only under pnpMu_ too.
    std::shared_ptr<const DriverPackage> package;
    std::shared_ptr<LoadedDriver> driver;
    // Non-null exactly while the driver has the device added. RemoveDriver does nothing when it is
    // null, and UpdateDriverNow and RestartDeviceNow bind a driver anew only when it is null.
    umdf::HostDevice *host = nullptr;
    bool started = false;
    DeviceProblem problem = DeviceProblem::None;
    HRESULT problemStatus = S_OK;
    std::string problemMessage;
};

// ---- Interface notifications for the framework -----------------------------------
//
// The device tree hands events to its observers on whatever thread caused them,
// often a thread in the middle of a PnP operation. The framework is promised
// its callbacks on a machine thread with no machine lock held, so each watch's
// events are queued here and delivered, in order, by one thread of our own.
class Machine::Notifier {
public:
    using Callback = std::function<void(const umdf::MachineServices::InterfaceInfo &, bool)>;

    // tree_ must outlive the notifier; the Machine destroys notifier_ last. The thread starts as
    // soon as the constructor runs.
    explicit Notifier(DeviceTree &tree) : tree_(tree), thread_([this] { Run(); }) {}

    // Watches are erased first, so an event the tree delivers from now on finds no cookie and is
    // dropped; the queued events go with them. The observers are removed with mu_ released, since
    // their own callback takes mu_. Only then is the thread told to stop and joined. A callback
    // already running finishes before join returns.
    ~Notifier()
    {
        std::vector<DeviceTree::ObserverId> observers;
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (auto &[cookie, watch] : watches_) {
                observers.push_back(watch.observer);
            }
            watches_.clear();
            queue_.clear();
        }
        for (auto id : observers) {
            tree_.RemoveInterfaceObserver(id);
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // The entry is made before the observer is added, so an event arriving while
    // AddInterfaceObserver runs is queued rather than lost. The observer id is stored afterwards.
    // If the entry has been erased by then, this call removes the observer itself.
    uint64_t Watch(const GUID &interfaceClass, Callback callback)
    {
        uint64_t cookie;
        {
            std::lock_guard<std::mutex> lock(mu_);
            cookie = next_++;
            watches_[cookie].callback = std::make_shared<Callback>(std::move(callback));
        }
        // Runs on the tree's thread. It only copies the notification into the queue under mu_ and
        // wakes Run, so the framework's callback never runs on a thread in the middle of a PnP
        // step.
        const auto observer = tree_.AddInterfaceObserver(&interfaceClass, [this, cookie](const InterfaceNotification &n) {
            std::lock_guard<std::mutex> lock(mu_);
            if (watches_.count(cookie) == 0) {
                return;
            }
            Event e;
            e.cookie = cookie;
            e.info.interfaceClass = n.classGuid;
            e.info.path = n.path;
            e.info.instanceId = n.instanceId;
            e.arrived = n.event == InterfaceEvent::Arrival;
            queue_.push_back(std::move(e));
            cv_.notify_all();
        });
        bool gone = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = watches_.find(cookie);
            if (it != watches_.end()) {
                it->second.observer = observer;
            } else {
                gone = true;  // the machine is shutting down
            }
        }
        if (gone) {
            tree_.RemoveInterfaceObserver(observer);
        }
        return cookie;
    }

    // After it returns the callback never runs again; it waits for a run in
    // progress unless called from that very callback.
    void Unwatch(uint64_t cookie)
    {
        DeviceTree::ObserverId observer = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = watches_.find(cookie);
            if (it == watches_.end()) {
                return;
            }
            observer = it->second.observer;
            watches_.erase(it);
            std::erase_if(queue_, [cookie](const Event &e) { return e.cookie == cookie; });
        }
        // The id is 0 when Watch has not stored its observer yet; Watch then finds the entry gone
        // and removes the observer itself.
        if (observer != 0) {
            tree_.RemoveInterfaceObserver(observer);
        }
        std::unique_lock<std::mutex> lock(mu_);
        // On the notifier thread this is the callback unwatching itself. Waiting there would never
        // end, since running_ clears only after the callback returns, so the wait is skipped.
        if (std::this_thread::get_id() != thread_.get_id()) {
            idle_.wait(lock, [&] { return running_ != cookie; });
        }
    }

private:
    // The callback is held by shared_ptr so Run can still call it after dropping mu_, even if
    // Unwatch erases the entry in the meantime.
    struct WatchEntry {
        DeviceTree::ObserverId observer = 0;
        std::shared_ptr<Callback> callback;
    };
    struct Event {
        uint64_t cookie = 0;
        umdf::MachineServices::InterfaceInfo info{};
        bool arrived = false;
    };

    // Stops only once stop_ is set and the queue is empty; events still queued are delivered
    // first. An event whose watch has gone is skipped. running_ names the watch whose callback is
    // out, which is what Unwatch waits on through idle_.
    void Run()
    {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;  // stopping
            }
            Event e = std::move(queue_.front());
            queue_.pop_front();
            auto it = watches_.find(e.cookie);
            if (it == watches_.end()) {
                continue;
            }
            auto callback = it->second.callback;
            running_ = e.cookie;
            lock.unlock();
            (*callback)(e.info, e.arrived);
            // Dropped before mu_ is taken again. If Unwatch erased the entry meanwhile, this is
            // the last reference, and the callback's captures are then destroyed without mu_ held.
            callback.reset();
            lock.lock();
            running_ = 0;
            idle_.notify_all();
        }
    }

    DeviceTree &tree_;
    std::mutex mu_;
    std::condition_variable cv_;    // queue_ or stop_ changed
    std::condition_variable idle_;  // running_ changed
    std::deque<Event> queue_;                 // guarded by mu_
    std::map<uint64_t, WatchEntry> watches_;  // guarded by mu_
    uint64_t next_ = 1;                       // guarded by mu_
    uint64_t running_ = 0;                    // guarded by mu_: watch whose callback runs now
    bool stop_ = false;                       // guarded by mu_
    std::thread thread_;                      // last: starts after the members above exist
};

// ---- What the framework asks of the machine ---------------------------------------
class Machine::Services : public umdf::MachineServices {
public:
    // The property stores work on the machine's own registry, the same one the machine's PnP steps
    // write to.
    explicit Services(Machine &machine) : m_(machine), stores_(machine.registry_) {}

    umdf::PropertyStorePort &PropertyStores() override { return stores_; }

    std::u16string HardwareKeyPath(const std::u16string &instanceId) override
    {
        return Registry::HardwareKeyPath(instanceId);
    }

    std::u16string LegacyMapPath(const std::u16string &mapName) override
    {
        return std::u16string(kDeviceMapRoot) + u"\\" + mapName;
    }

    HRESULT RegisterInterface(const std::u16string &instanceId, const GUID &interfaceClass,
                              const std::u16string &referenceString, std::u16string *path) override
    {
        // The tree returns Win32 codes; FromWin32 makes ERROR_SUCCESS into S_OK and keeps
        // SetupAPI-style codes whole.
        return FromWin32(m_.tree_.RegisterInterface(instanceId, interfaceClass, referenceString, path));
    }

    HRESULT SetInterfaceState(const std::u16string &path, bool enabled) override
    {
        return FromWin32(m_.tree_.SetInterfaceEnabled(path, enabled));
    }

    HRESULT CreateSymbolicLink(const std::u16string &instanceId, const std::u16string &linkName) override
    {
        // The tree takes the link name first and the instance id second, the reverse of this
        // method's order.
        return FromWin32(m_.tree_.CreateSymbolicLink(linkName, instanceId));
    }

    std::vector<InterfaceInfo> EnabledInterfaces(const GUID &interfaceClass) override
    {
        std::vector<InterfaceInfo> out;
        for (const auto &itf : m_.tree_.InterfacesOfClass(interfaceClass)) {
            // Only the class, the path and the instance id are copied for each interface the tree
            // lists for the class.
            out.push_back({itf.classGuid, itf.path, itf.instanceId});
        }
        return out;
    }

    std::uint64_t WatchInterfaces(const GUID &interfaceClass,
                                  std::function<void(const InterfaceInfo &, bool arrived)> callback) override
    {
        // The callback runs later on the notifier's thread, in the order the tree reported the
        // events.
        return m_.notifier_->Watch(interfaceClass, std::move(callback));
    }

    void Unwatch(std::uint64_t cookie) override { m_.notifier_->Unwatch(cookie); }

private:
    Machine &m_;
    RegistryPropertyStores stores_;
};

// ---- The program backend ------------------------------------------------------------
//
// Win32 handles may outlive the machine; once it is gone, calls on them fail
// here instead of reaching a destroyed object.
class Machine::Backend : public winplat::ProgramBackend {
public:
    explicit Backend(Machine &machine) : machine_(&machine) {}

    // machine_ is cleared first, so any call from now on returns its whenGone value. The method
    // then waits until every call already inside the Machine has left. Called from inside a Call
    // on the same thread it would wait for itself forever.
    void Detach()
    {
        std::unique_lock<std::mutex> lock(mu_);
        machine_ = nullptr;
        idle_.wait(lock, [&] { return active_ == 0; });
    }

    HRESULT OpenFile(std::u16string_view name, DWORD desiredAccess, DWORD shareMode, FileId *file) override
    {
        // After detach an open reports the name as not found; calls on existing handles report an
        // invalid handle.
        return Call(FromWin32(ERROR_FILE_NOT_FOUND),
                    [&](Machine &m) { return m.OpenFile(name, desiredAccess, shareMode, file); });
    }

    HRESULT ReadFile(FileId file, void *buffer, ULONG length, ULONG_PTR *information) override
    {
        return Call(FromWin32(ERROR_INVALID_HANDLE),
                    [&](Machine &m) { return m.ReadFile(file, buffer, length, information); });
    }

    HRESULT WriteFile(FileId file, const void *buffer, ULONG length, ULONG_PTR *information) override
    {
        return Call(FromWin32(ERROR_INVALID_HANDLE),
                    [&](Machine &m) { return m.WriteFile(file, buffer, length, information); });
    }

    HRESULT DeviceIoControl(FileId file, ULONG controlCode, const void *input, ULONG inputLength, void *output,
                            ULONG outputLength, ULONG_PTR *information) override
    {
        return Call(FromWin32(ERROR_INVALID_HANDLE), [&](Machine &m) {
            return m.DeviceIoControl(file, controlCode, input, inputLength, output, outputLength, information);
        });
    }

    void CloseFile(FileId file) override
    {
        Call(S_OK, [&](Machine &m) {
            m.CloseFile(file);
            return S_OK;
        });
    }

    DWORD FindDevice(std::u16string_view instanceId, winplat::DeviceIdentity *out) override
    {
        return Call(static_cast<DWORD>(ERROR_NO_SUCH_DEVINST),
                    [&](Machine &m) { return m.FindDevice(instanceId, out); });
    }

    DWORD GetDeviceProperty(std::u16string_view instanceId, DWORD property, winplat::PropertyData *out) override
    {
        return Call(static_cast<DWORD>(ERROR_NO_SUCH_DEVINST),
                    [&](Machine &m) { return m.GetDeviceProperty(instanceId, property, out); });
    }

    DWORD EnumerateInterfaceDevices(const GUID &interfaceClass, std::vector<winplat::DeviceIdentity> *out) override
    {
        // Cleared before the call, so a detached backend returns ERROR_SUCCESS with an empty list
        // instead of whatever the caller passed in.
        out->clear();
        return Call(static_cast<DWORD>(ERROR_SUCCESS),
                    [&](Machine &m) { return m.EnumerateInterfaceDevices(interfaceClass, out); });
    }

    DWORD EnumerateDeviceInterfaces(std::u16string_view instanceId, const GUID &interfaceClass,
                                    std::vector<winplat::InterfaceIdentity> *out) override
    {
        return Call(static_cast<DWORD>(ERROR_NO_SUCH_DEVINST),
                    [&](Machine &m) { return m.EnumerateDeviceInterfaces(instanceId, interfaceClass, out); });
    }

    DWORD OpenDeviceKey(std::u16string_view instanceId, DWORD keyType, std::u16string *keyPath) override
    {
        return Call(static_cast<DWORD>(ERROR_NO_SUCH_DEVINST),
                    [&](Machine &m) { return m.OpenDeviceKey(instanceId, keyType, keyPath); });
    }

    DWORD QueryValue(std::u16string_view keyPath, std::u16string_view name, winplat::PropertyData *out) override
    {
        return Call(static_cast<DWORD>(ERROR_KEY_DELETED), [&](Machine &m) { return m.QueryValue(keyPath, name, out); });
    }

    DWORD SetValue(std::u16string_view keyPath, std::u16string_view name, DWORD type, const BYTE *data,
                   DWORD size) override
    {
        return Call(static_cast<DWORD>(ERROR_KEY_DELETED),
                    [&](Machine &m) { return m.SetValue(keyPath, name, type, data, size); });
    }

    DWORD GetSystemFacts(winplat::SystemFacts *out) override
    {
        return Call(static_cast<DWORD>(ERROR_NOT_READY), [&](Machine &m) { return m.GetSystemFacts(out); });
    }

    SubscriptionId SubscribeDeviceChanges(std::function<void(const winplat::DeviceChange &)> callback) override
    {
        return Call(SubscriptionId{0}, [&](Machine &m) { return m.SubscribeDeviceChanges(std::move(callback)); });
    }

    void UnsubscribeDeviceChanges(SubscriptionId id) override
    {
        // Call needs a result type, so the void unsubscribe returns a dummy 0.
        Call(0, [&](Machine &m) {
            m.UnsubscribeDeviceChanges(id);
            return 0;
        });
    }

    DWORD GetInfClass(std::u16string_view infPath, std::u16string *className, GUID *classGuid) override
    {
        return Call(static_cast<DWORD>(ERROR_NOT_READY),
                    [&](Machine &m) { return m.GetInfClass(infPath, className, classGuid); });
    }

    DWORD RegisterRootDevice(std::u16string_view className, const GUID &classGuid,
                             const std::vector<std::u16string> &hardwareIds, std::u16string *instanceId) override
    {
        return Call(static_cast<DWORD>(ERROR_NOT_READY), [&](Machine &m) {
            // The MachineResult's hr goes back to a Win32 code through ToWin32, so SetupAPI-style
            // failures keep their value.
            return ToWin32(m.RegisterRootDevice(className, classGuid, hardwareIds, instanceId));
        });
    }

    DWORD UpdateDriver(std::u16string_view hardwareId, std::u16string_view infPath) override
    {
        return Call(static_cast<DWORD>(ERROR_NOT_READY),
                    [&](Machine &m) { return ToWin32(m.UpdateDriver(hardwareId, ToUtf8(infPath))); });
    }

    DWORD RemoveDevice(std::u16string_view instanceId) override
    {
        // A program's remove goes to RemoveRootDevice, which also deletes the device's registry
        // key once the removal succeeds.
        return Call(static_cast<DWORD>(ERROR_NO_SUCH_DEVINST),
                    [&](Machine &m) { return ToWin32(m.RemoveRootDevice(instanceId)); });
    }

private:
    // The Machine pointer is taken and active_ raised under mu_, then f runs without mu_. Calls
    // from many threads therefore run side by side, and Detach can still wait for all of them.
    // idle_ is notified after the count drops, so a waiting Detach rechecks it.
    template <class R, class F>
    R Call(R whenGone, F &&f)
    {
        Machine *machine;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (machine_ == nullptr) {
                return whenGone;
            }
            machine = machine_;
            ++active_;
        }
        R result = f(*machine);
        {
            std::lock_guard<std::mutex> lock(mu_);
            --active_;
        }
        idle_.notify_all();
        return result;
    }

    std::mutex mu_;
    std::condition_variable idle_;
    Machine *machine_;   // guarded by mu_; null once detached
    size_t active_ = 0;  // guarded by mu_
};

// ---- Construction --------------------------------------------------------------------

Machine::Machine(MachineOptions options) : options_(std::move(options))
{
    // A change outside a call that can fail for it (a driver's own registry
    // write) leaves a failed report to the hook to tell.
    registry_.SetChangeHook([this] { (void)PersistentStateChanged(); });
    // Reports are made only for instance ids starting "ROOT\\", matched without regard to case.
    tree_.SetDeviceChangeHook([this](const std::u16string &instanceId) {
        // Only root-enumerated devices are kept; the bus enumerates the others anew.
        if (StartsWithNoCase(instanceId, u"ROOT\\")) {
            (void)PersistentStateChanged();
        }
    });
    // With the error_code overload, a directory that cannot be opened yields no entries. The error
    // is kept in storeErrors_ instead of throwing.
    std::error_code ec;
    std::vector<std::filesystem::path> infs;
    if (!options_.driverDirectory.empty()) {
        for (const auto &entry : std::filesystem::directory_iterator(options_.driverDirectory, ec)) {
            std::string ext = entry.path().extension().string();
            // Lowercased so that ".INF" and ".Inf" count as well.
            std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
            if (ext == ".inf") {
                infs.push_back(entry.path());
            }
        }
        if (ec) {
            storeErrors_.push_back("driver directory " + options_.driverDirectory + ": " + ec.message());
        }
    }
    // Packages are added to the store in path order, whatever order the directory lists them in.
    std::sort(infs.begin(), infs.end());
    for (const auto &path : infs) {
        DriverPackage package;
        InfError error;
        if (LoadDriverPackage(path.string(), &package, &error)) {
            store_.Add(std::move(package));
        } else {
            // A package that fails to load does not stop the others; its error text is kept for
            // DriverStoreErrors.
            storeErrors_.push_back(error.Text());
        }
    }

    // The order matters. Services needs notifier_ for watches and is handed to the driver host at
    // creation, the IoManager needs the host, and the one session serves every in-process program
    // call.
    notifier_ = std::make_unique<Notifier>(tree_);
    broadcaster_ = std::make_unique<DeviceBroadcaster>(tree_);
    services_ = std::make_unique<Services>(*this);
    umdf::HostOptions hostOptions;
    hostOptions.verifier = options_.verifier;
    hostOptions.onVerifierReport = options_.onVerifierReport;
    host_ = umdf::DriverHost::Create(*services_, std::move(hostOptions));
    io_ = std::make_unique<IoManager>(*host_, tree_);
    session_ = io_->OpenSession();

    // A null class makes the observer see interface events of every class.
    interfaceWatch_ = tree_.AddInterfaceObserver(nullptr, [this](const InterfaceNotification &) {
        // Wakes WaitForInterfaces; the lock orders the wake-up after its check.
        { std::lock_guard<std::mutex> lock(mu_); }
        changed_.notify_all();
    });

    backend_ = std::make_shared<Backend>(*this);
    if (options_.installProgramBackend) {
        winplat::SetProgramBackend(backend_);
    }
}

// Teardown order. Persistence is switched off first, so the removals below report nothing. Both
// hooks are cleared, and the backend pointer is passed to ClearProgramBackend. pnpMu_ is then
// taken, so no PnP step runs alongside, and shuttingDown_ is set so later PnP calls fail at their
// check.
Machine::~Machine()
{
    {
        std::lock_guard<std::mutex> lock(persistMu_);
        persistOff_ = true;
    }
    registry_.SetChangeHook(nullptr);
    tree_.SetDeviceChangeHook(nullptr);
    winplat::ClearProgramBackend(backend_.get());
    {
        std::lock_guard<std::mutex> pnp(pnpMu_);
        std::vector<std::shared_ptr<Device>> devices;
        {
            std::lock_guard<std::mutex> lock(mu_);
            shuttingDown_ = true;
            for (auto &[id, device] : devices_) {
                devices.push_back(device);
            }
        }
        // Closing every file first cancels what programs have pending. Each file's cleanup and
        // close reach the driver while its device is still there, and the device no longer counts
        // any open files.
        io_->Shutdown();
        for (auto &device : devices) {
            if (device->adapter) {
                device->adapter->Unplug();
            }
            // Surprise removal, so neither open files nor the host can refuse it.
            RemoveDriver(device, true);
        }
    }
    // Programs' PnP calls that waited for the lock now find the machine
    // shutting down and return, so waiting for the calls under way ends.
    backend_->Detach();
    // After Detach no program call can reach the broadcaster or the tree through this machine.
    broadcaster_.reset();
    tree_.RemoveInterfaceObserver(interfaceWatch_);
    // The IoManager holds a reference to the host, so it goes before it. The notifier goes after
    // the host, since host teardown may still ask the services to unwatch.
    io_.reset();
    host_.reset();  // unloads what is still loaded; may still call the services
    notifier_.reset();
}

// Returns a copy of the errors gathered while the constructor loaded the driver directory.
std::vector<std::string> Machine::DriverStoreErrors() const { return storeErrors_; }

// ---- PnP steps (pnpMu_ held) -------------------------------------------------------------

std::shared_ptr<Machine::Device> Machine::FindDevice(std::u16string_view instanceId) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = devices_.find(instanceId);
    // The shared_ptr keeps the record alive for the caller even if it is erased from devices_
    // afterwards.
    return it == devices_.end() ? nullptr : it->second;
}

void Machine::SetProblem(const std::shared_ptr<Device> &device, DeviceProblem problem, const MachineResult &why)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Only the hr and the message are taken from the result.
    device->problem = problem;
    device->problemStatus = why.hr;
    device->problemMessage = why.message;
}

// As the PnP manager does with a device that failed to start: its driver's
// device goes, the node stays with the problem.
MachineResult Machine::FailedStart(const std::shared_ptr<Device> &device, MachineResult why)
{
    // Surprise removal, so open files cannot veto taking the failed device away. The problem is
    // recorded after the removal.
    RemoveDriver(device, true);
    SetProblem(device, DeviceProblem::FailedStart, why);
    return why;
}

void Machine::ReleaseDriver(const std::shared_ptr<LoadedDriver> &driver)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Another device still uses the library: nothing happens.
        if (driver->devices != 0) {
            return;
        }
        // Erased under mu_ before the unload, so a later LoadAndStartDriver for this path loads
        // the library afresh instead of finding a dying one.
        drivers_.erase(driver->libraryPath);
    }
    // As a driver host process ends with its last device: the library goes.
    host_->UnloadDriver(driver->host);
}

// Installs the driver of `package` (or the store's match) on the device and
// starts it.
MachineResult Machine::BindDriver(const std::shared_ptr<Device> &device, const DriverPackage *package)
{
    const std::string who = ToUtf8(device->instanceId) + ": ";
    DeviceNode node;
    if (!tree_.GetDevice(device->instanceId, &node)) {
        return Failure(FromWin32(ERROR_NO_SUCH_DEVINST), who + "the device node is gone");
    }
    std::shared_ptr<const DriverPackage> chosen;
    if (package != nullptr) {
        // An explicit package is copied into a shared_ptr because device->package keeps it after
        // the caller's copy goes; UpdateDriverNow passes a local.
        chosen = std::make_shared<const DriverPackage>(*package);
    } else {
        std::vector<std::u16string> ids = node.hardwareIds;
        // Hardware ids come first and compatible ids after them in the list handed to the store.
        ids.insert(ids.end(), node.compatibleIds.begin(), node.compatibleIds.end());
        DriverMatch match;
        if (!store_.FindDriverFor(ids, &match)) {
            MachineResult r = Failure(FromWin32(ERROR_NOT_FOUND), who + "no INF in the driver store lists any of its hardware ids");
            SetProblem(device, DeviceProblem::FailedInstall, r);
            return r;
        }
        chosen = match.package;
    }

    // On success the result carries the index of the model chosen, which LoadAndStartDriver uses
    // to find the library and the driver's class id.
    InstallResult installed = InstallDevice(registry_, tree_, device->instanceId, *chosen);
    if (!installed) {
        MachineResult r = Failure(FromWin32(installed.error), installed.message);
        SetProblem(device, DeviceProblem::FailedInstall, r);
        return r;
    }
    return LoadAndStartDriver(device, chosen, installed.model);
}

// Loads the package's driver (or takes the one loaded) for the device, then
// adds and starts the device.
MachineResult Machine::LoadAndStartDriver(const std::shared_ptr<Device> &device,
                                          const std::shared_ptr<const DriverPackage> &chosen, size_t modelIndex)
{
    const std::string who = ToUtf8(device->instanceId) + ": ";
    const DriverModel &model = chosen->models[modelIndex];
    const std::string library = LibraryPathFor(*chosen, model);

    std::shared_ptr<LoadedDriver> driver;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The package is recorded before the load, so a device whose load or start fails still
        // remembers it. RestartDeviceNow then rebinds with the same package.
        device->package = chosen;
        auto it = drivers_.find(library);
        if (it != drivers_.end()) {
            driver = it->second;
        }
    }
    // Which package a root device runs is part of what is saved.
    if (StartsWithNoCase(device->instanceId, u"ROOT\\")) {
        (void)PersistentStateChanged();  // inside a PnP operation: reported when it is over
    }
    // The lookup and the insert are separate holds of mu_; pnpMu_, held by every caller, keeps a
    // second load of the same library out between them.
    if (!driver) {
        umdf::HostDriver *hostDriver = nullptr;
        const HRESULT hr = host_->LoadDriver(library, model.driverClsid, &hostDriver);
        if (FAILED(hr)) {
            MachineResult r = Failure(hr, who + "loading the driver " + library + " failed with " + HexHr(hr));
            // device->driver stays unset, so nothing counts against a driver that never loaded.
            SetProblem(device, DeviceProblem::DriverFailedLoad, r);
            return r;
        }
        driver = std::make_shared<LoadedDriver>();
        driver->libraryPath = library;
        driver->host = hostDriver;
        std::lock_guard<std::mutex> lock(mu_);
        drivers_[library] = driver;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        device->driver = driver;
    }
    return StartDriver(device);
}

// Adds the device to its (loaded) driver and starts it.
MachineResult Machine::StartDriver(const std::shared_ptr<Device> &device)
{
    const std::string who = ToUtf8(device->instanceId) + ": ";
    std::shared_ptr<LoadedDriver> driver;
    {
        std::lock_guard<std::mutex> lock(mu_);
        driver = device->driver;
    }
    umdf::DeviceDescription description;
    description.instanceId = device->instanceId;
    description.usbFunction = UsbFunctionOf(device->adapter);
    umdf::HostDevice *hostDevice = nullptr;
    HRESULT hr = host_->AddDevice(driver->host, description, &hostDevice);
    // When the add fails, the device's driver reference is dropped. The devices count has not been
    // raised for this device, so ReleaseDriver unloads the library if no other device uses it; a
    // library loaded just for this device is unloaded at once.
    if (FAILED(hr)) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            device->driver.reset();
        }
        MachineResult r = Failure(hr, who + "the driver's OnDeviceAdd failed with " + HexHr(hr));
        // Links the driver made before it failed go with its device, or the
        // next add of the device would find its own name taken.
        for (const auto &link : tree_.SymbolicLinksOf(device->instanceId)) {
            tree_.DeleteSymbolicLink(link);
        }
        SetProblem(device, DeviceProblem::FailedAdd, r);
        ReleaseDriver(driver);
        return r;
    }
    {
        // Raised only once the add succeeded, matching the decrement in ForgetHostDevice.
        std::lock_guard<std::mutex> lock(mu_);
        device->host = hostDevice;
        ++driver->devices;
    }
    // From here programs can open the device. If the start fails, FailedStart's removal takes the
    // device back from the IoManager.
    io_->AttachDevice(device->instanceId, hostDevice);
    hr = host_->StartDevice(hostDevice);
    if (FAILED(hr)) {
        return FailedStart(device, Failure(hr, who + "starting the device failed with " + HexHr(hr)));
    }
    std::lock_guard<std::mutex> lock(mu_);
    device->started = true;
    // A successful start clears any problem an earlier attempt left behind.
    device->problem = DeviceProblem::None;
    device->problemStatus = S_OK;
    device->problemMessage.clear();
    return Ok();
}

// Takes the device away from its driver. Orderly removal may be vetoed.
MachineResult Machine::RemoveDriver(const std::shared_ptr<Device> &device, bool surprise)
{
    const std::string who = ToUtf8(device->instanceId) + ": ";
    umdf::HostDevice *hostDevice = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        hostDevice = device->host;
    }
    if (hostDevice == nullptr) {
        return Ok();
    }
    // An orderly removal is refused here while programs have the device open. Otherwise new opens
    // are refused from now on.
    HRESULT hr = io_->BeginRemoval(device->instanceId, surprise);
    if (FAILED(hr)) {
        return Failure(hr, who + "removal vetoed: a program has the device open");
    }
    hr = host_->RemoveDevice(hostDevice, surprise);
    if (FAILED(hr)) {
        if (!surprise) {
            // The host refused the orderly removal and the device keeps running, so opens are
            // admitted again.
            io_->CancelRemoval(device->instanceId);
            return Failure(hr, who + "removal vetoed (" + HexHr(hr) + ")");
        }
        // A surprise removal cannot be refused; the host has let go anyway.
    }
    ForgetHostDevice(device);
    return Ok();
}

// After the host removed the device: no call of ours uses its handle any
// more, and what the driver made for programs (links, enabled interfaces)
// is gone with it.
void Machine::ForgetHostDevice(const std::shared_ptr<Device> &device)
{
    std::shared_ptr<LoadedDriver> driver;
    // The IoManager drops the host's handle before the record does.
    io_->DetachDevice(device->instanceId);
    {
        std::lock_guard<std::mutex> lock(mu_);
        device->host = nullptr;
        device->started = false;
        // Moved out, so the record no longer names a driver even if the driver stays loaded for
        // other devices.
        driver = std::move(device->driver);
        if (driver) {
            --driver->devices;
        }
    }
    for (const auto &link : tree_.SymbolicLinksOf(device->instanceId)) {
        tree_.DeleteSymbolicLink(link);
    }
    for (const auto &itf : tree_.InterfacesOfDevice(device->instanceId)) {
        if (itf.enabled) {
            tree_.SetInterfaceEnabled(itf.path, false);
        }
    }
    if (driver) {
        // Called after mu_ is released; it may unload the library.
        ReleaseDriver(driver);
    }
}

// ---- USB bus ------------------------------------------------------------------------------

MachineResult Machine::PlugAdapter(AdapterDescription description, AdapterHandle *handle, unsigned port)
{
    // Each public PnP call has this shape: a scope opened here, the work done in the ...Now
    // method, and Finish merging the persistence report into the result.
    PersistScope persist(*this);
    return persist.Finish(PlugAdapterNow(std::move(description), handle, port));
}

MachineResult Machine::PlugAdapterNow(AdapterDescription description, AdapterHandle *handle, unsigned port)
{
    // Port 0 asks for the lowest free port from 1 upward; with ports {1, 2, 4} in use it picks 3.
    // Capping at 9999 keeps "%04u" to four digits, so "Port_#9999.Hub_#0001" fits the 40-byte
    // buffer.
    if (handle == nullptr || port > 9999) {
        return Failure(E_INVALIDARG, "PlugAdapter: no handle to fill, or a port above 9999");
    }
    // pnpMu_ is held for the rest of the call, so the port chosen under mu_ cannot be taken by
    // another plug before it is recorded.
    std::lock_guard<std::mutex> pnp(pnpMu_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (shuttingDown_) {
            return Failure(FromWin32(ERROR_NOT_READY), "PlugAdapter: the machine is shutting down");
        }
        if (port == 0) {
            port = 1;
            while (usedPorts_.count(port)) {
                ++port;
            }
        } else if (usedPorts_.count(port)) {
            return Failure(FromWin32(ERROR_BUSY), "PlugAdapter: port " + std::to_string(port) + " is taken");
        }
    }

    std::shared_ptr<SimUsbAdapter> adapter;
    try {
        adapter = std::make_shared<SimUsbAdapter>(description);
    } catch (const std::invalid_argument &e) {
        return Failure(E_INVALIDARG, std::string("PlugAdapter: bad adapter description: ") + e.what());
    } catch (const std::bad_alloc &) {
        return Failure(E_OUTOFMEMORY, "PlugAdapter: out of memory");
    }

    // Vendor 0x1234 and product 0x5678 give "USB\\VID_1234&PID_5678&MI_00". The hardware ids list
    // the form with "&REV_0100" first, then this one.
    const std::u16string vidPid = u"USB\\VID_" + Hex4(description.vendorId) + u"&PID_" + Hex4(description.productId);
    const std::u16string deviceId = vidPid + u"&MI_00";
    char location[40];
    std::snprintf(location, sizeof location, "Port_#%04u.Hub_#0001", port);

    DeviceNode node;
    node.instanceId = DeviceTree::UsbInstanceId(deviceId, Utf16(location));
    node.hardwareIds = {vidPid + u"&REV_0100&MI_00", deviceId};
    if (!description.interfaces.empty()) {
        const InterfaceDescriptor &first = description.interfaces.front();
        const std::u16string cls = u"USB\\Class_" + Hex4(first.interfaceClass).substr(2);
        const std::u16string sub = cls + u"&SubClass_" + Hex4(first.subClass).substr(2);
        // From the first interface only, most specific first. Class 0xFF, subclass 0x00 and
        // protocol 0x00 give "USB\\Class_FF&SubClass_00&Prot_00", then
        // "USB\\Class_FF&SubClass_00", then "USB\\Class_FF". Without interfaces there are no
        // compatible ids.
        node.compatibleIds = {sub + u"&Prot_" + Hex4(first.protocol).substr(2), sub, cls};
    }
    // The created node is written back into node, and its instance id is what the record uses. On
    // failure no port is taken and no record exists.
    const LONG err = tree_.CreateDevice(node, &node);
    if (err != ERROR_SUCCESS) {
        return Failure(FromWin32(err), "PlugAdapter: cannot create the device node " + Quote(node.instanceId) +
                                           " (error " + std::to_string(err) + ")");
    }

    auto device = std::make_shared<Device>();
    device->instanceId = node.instanceId;
    device->adapter = adapter;
    device->port = port;
    {
        std::lock_guard<std::mutex> lock(mu_);
        usedPorts_.insert(port);
        devices_[device->instanceId] = device;
    }
    handle->adapter = adapter;
    handle->instanceId = device->instanceId;
    // The handle is filled in before binding, so a driver that fails to bind still leaves an
    // adapter the caller can unplug; its record keeps the problem.
    return BindDriver(device, nullptr);
}

MachineResult Machine::UnplugAdapter(const AdapterHandle &handle)
{
    PersistScope persist(*this);
    return persist.Finish(UnplugAdapterNow(handle));
}

MachineResult Machine::UnplugAdapterNow(const AdapterHandle &handle)
{
    std::lock_guard<std::mutex> pnp(pnpMu_);
    std::shared_ptr<Device> device = FindDevice(handle.instanceId);
    // The handle's adapter must be the record's very adapter. A stale handle for an instance id
    // plugged again later is refused, and so is a handle with no adapter.
    if (!device || device->adapter != handle.adapter || !handle.adapter) {
        return Failure(FromWin32(ERROR_NO_SUCH_DEVINST),
                       "UnplugAdapter: no adapter is plugged as " + Quote(handle.instanceId));
    }
    // The adapter is unplugged first, then the driver is taken away by surprise removal, then the
    // node goes, and last the record and its port are freed.
    device->adapter->Unplug();
    RemoveDriver(device, true);
    tree_.RemoveDevice(device->instanceId);  // its registry key stays, as for any USB device
    std::lock_guard<std::mutex> lock(mu_);
    devices_.erase(device->instanceId);
    usedPorts_.erase(device->port);
    return Ok();
}

// ---- Devices ------------------------------------------------------------------------------

MachineResult Machine::InstallRootDevice(const std::string &infPath, std::u16string_view hardwareId,
                                         std::u16string *instanceId)
{
    PersistScope persist(*this);
    return persist.Finish(InstallRootDeviceNow(infPath, hardwareId, instanceId));
}

MachineResult Machine::InstallRootDeviceNow(const std::string &infPath, std::u16string_view hardwareId,
                                            std::u16string *instanceId)
{
    // The INF, its model and its class are all checked before anything is created, so a bad INF
    // leaves no node behind. RegisterRootDevice and UpdateDriver each take pnpMu_ themselves, so
    // this method holds no lock. Their nested scopes merge into this one's single report.
    const std::string who = "installing " + infPath + " for " + Quote(hardwareId) + ": ";
    if (hardwareId.empty()) {
        return Failure(E_INVALIDARG, who + "no hardware id");
    }
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as no file.
    if (!std::filesystem::is_regular_file(infPath, ec)) {
        return Failure(FromWin32(ERROR_FILE_NOT_FOUND), who + "no such file");
    }
    DriverPackage package;
    InfError error;
    if (!LoadDriverPackage(infPath, &package, &error)) {
        return Failure(FromWin32(ERROR_GENERAL_SYNTAX), who + error.Text());
    }
    size_t model = 0;
    if (!MatchModel(package, {std::u16string(hardwareId)}, &model, nullptr)) {
        return Failure(FromWin32(ERROR_NO_DRIVER_SELECTED), who + "the INF has no model for this hardware id");
    }
    if (package.className.empty()) {
        return Failure(FromWin32(ERROR_INVALID_CLASS), who + "the INF names no device class");
    }
    std::u16string id;
    MachineResult r = RegisterRootDevice(package.className, package.classGuid, {std::u16string(hardwareId)}, &id);
    // A device registered here stays, still not configured, when the driver update that follows
    // fails.
    if (!r) {
        return Failure(r.hr, who + r.message);
    }
    if (instanceId != nullptr) {
        *instanceId = id;
    }
    // Binds every present device that lists this hardware id and has no driver running, not just
    // the one just registered.
    return UpdateDriver(hardwareId, infPath);
}

MachineResult Machine::RegisterRootDevice(std::u16string_view className, const GUID &classGuid,
                                          const std::vector<std::u16string> &hardwareIds, std::u16string *instanceId)
{
    PersistScope persist(*this);
    return persist.Finish(RegisterRootDeviceNow(className, classGuid, hardwareIds, instanceId));
}

MachineResult Machine::RegisterRootDeviceNow(std::u16string_view className, const GUID &classGuid,
                                             const std::vector<std::u16string> &hardwareIds,
                                             std::u16string *instanceId)
{
    const std::string who = "registering a root device of class " + Quote(className) + ": ";
    // An empty class name, or one containing a backslash, is refused; instance ids use the
    // backslash to separate their parts.
    if (className.empty() || className.find(u'\\') != std::u16string_view::npos) {
        return Failure(E_INVALIDARG, who + "not a class name");
    }
    for (const auto &id : hardwareIds) {
        if (id.empty()) {
            return Failure(E_INVALIDARG, who + "an empty hardware id");
        }
    }
    std::lock_guard<std::mutex> pnp(pnpMu_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (shuttingDown_) {
            return Failure(FromWin32(ERROR_NOT_READY), who + "the machine is shutting down");
        }
    }
    DeviceNode node;
    node.hardwareIds = hardwareIds;
    node.className = std::u16string(className);
    node.classGuid = classGuid;
    LONG err = tree_.CreateNumberedDevice(u"ROOT", className, node, &node);
    if (err != ERROR_SUCCESS) {
        return Failure(FromWin32(err), who + "cannot create a root device node (error " + std::to_string(err) + ")");
    }
    // The device key records what the node is, as Windows keeps it.
    const std::u16string deviceKey = Registry::DeviceKeyPath(node.instanceId);
    // Each write runs only if the one before succeeded, and the first error is kept. On any
    // failure the node is uninstalled, so no device is left with a half-written key. ClassGUID is
    // stored in lowercase form, and HardwareID is written only when ids were given.
    err = registry_.CreateKey(deviceKey);
    if (err == ERROR_SUCCESS) {
        err = registry_.SetValue(deviceKey, u"Class", RegSz(className));
    }
    if (err == ERROR_SUCCESS) {
        err = registry_.SetValue(deviceKey, u"ClassGUID", RegSz(GuidToLowerString(classGuid)));
    }
    if (err == ERROR_SUCCESS && !hardwareIds.empty()) {
        err = registry_.SetValue(deviceKey, u"HardwareID", RegMultiSz(hardwareIds));
    }
    if (err != ERROR_SUCCESS) {
        UninstallDevice(registry_, tree_, node.instanceId);
        return Failure(FromWin32(err), who + "cannot write the device key (error " + std::to_string(err) + ")");
    }
    auto device = std::make_shared<Device>();
    device->instanceId = node.instanceId;
    // Stays not configured until UpdateDriver or a bind installs a driver.
    device->problem = DeviceProblem::NotConfigured;
    {
        std::lock_guard<std::mutex> lock(mu_);
        devices_[device->instanceId] = device;
    }
    if (instanceId != nullptr) {
        *instanceId = device->instanceId;
    }
    return Ok();
}

MachineResult Machine::UpdateDriver(std::u16string_view hardwareId, const std::string &infPath)
{
    PersistScope persist(*this);
    return persist.Finish(UpdateDriverNow(hardwareId, infPath));
}

MachineResult Machine::UpdateDriverNow(std::u16string_view hardwareId, const std::string &infPath)
{
    const std::string who = "installing " + infPath + " for " + Quote(hardwareId) + ": ";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(infPath, ec)) {
        return Failure(FromWin32(ERROR_FILE_NOT_FOUND), who + "no such file");
    }
    DriverPackage package;
    InfError error;
    if (!LoadDriverPackage(infPath, &package, &error)) {
        return Failure(FromWin32(ERROR_GENERAL_SYNTAX), who + error.Text());
    }
    size_t model = 0;
    if (hardwareId.empty() || !MatchModel(package, {std::u16string(hardwareId)}, &model, nullptr)) {
        return Failure(FromWin32(ERROR_NO_DRIVER_SELECTED), who + "the INF has no model for this hardware id");
    }

    std::lock_guard<std::mutex> pnp(pnpMu_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (shuttingDown_) {
            return Failure(FromWin32(ERROR_NOT_READY), who + "the machine is shutting down");
        }
    }
    // The package joins the store before the binds, so later store matches, such as a bus device
    // plugged afterwards, can find it.
    store_.Add(package);
    std::vector<std::shared_ptr<Device>> targets;
    size_t matched = 0;
    for (const DeviceNode &node : tree_.Devices()) {
        // Only hardware ids are compared here, without regard to case; compatible ids do not
        // count. Nodes that are not present are skipped.
        const bool listed = std::any_of(node.hardwareIds.begin(), node.hardwareIds.end(),
                                        [&](const std::u16string &id) { return EqualsNoCase(id, hardwareId); });
        if (!node.present || !listed) {
            continue;
        }
        ++matched;
        std::lock_guard<std::mutex> lock(mu_);
        // operator[] makes an empty entry, which is filled in just below.
        std::shared_ptr<Device> &device = devices_[node.instanceId];
        if (!device) {
            // A node made without the machine (a test's): it gets its record now.
            device = std::make_shared<Device>();
            device->instanceId = node.instanceId;
        }
        // A device already running a driver counts as matched but is not rebound. If every match
        // is already running, the call succeeds and changes nothing.
        if (device->host == nullptr) {
            targets.push_back(device);
        }
    }
    if (matched == 0) {
        return Failure(FromWin32(ERROR_NO_SUCH_DEVINST), who + "no present device has this hardware id");
    }
    MachineResult first = Ok();
    // Binding goes on after a failure; the first failure is returned, and the devices that bound
    // stay bound.
    for (const auto &device : targets) {
        MachineResult r = BindDriver(device, &package);
        if (!r && first) {
            first = r;
        }
    }
    return first;
}

MachineResult Machine::RemoveDevice(std::u16string_view instanceId)
{
    PersistScope persist(*this);
    return persist.Finish(RemoveDeviceNow(instanceId));
}

MachineResult Machine::RemoveDeviceNow(std::u16string_view instanceId)
{
    std::lock_guard<std::mutex> pnp(pnpMu_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (shuttingDown_) {
            return Failure(FromWin32(ERROR_NOT_READY), "RemoveDevice: the machine is shutting down");
        }
    }
    std::shared_ptr<Device> device = FindDevice(instanceId);
    if (!device || !NodeExists(tree_, instanceId)) {
        return Failure(FromWin32(ERROR_NO_SUCH_DEVINST), "RemoveDevice: no device " + Quote(instanceId));
    }
    // Orderly removal: a program's open file or the host can veto it, and the node then stays as
    // it was.
    MachineResult r = RemoveDriver(device, false);
    if (!r) {
        return r;
    }
    tree_.RemoveDevice(device->instanceId);
    // An adapter whose node went stays on the bus, and in its port, until it
    // is unplugged; its record stays for UnplugAdapter.
    if (!device->adapter) {
        std::lock_guard<std::mutex> lock(mu_);
        devices_.erase(device->instanceId);
    }
    return Ok();
}

MachineResult Machine::RemoveRootDevice(std::u16string_view instanceId)
{
    PersistScope persist(*this);
    return persist.Finish(RemoveRootDeviceNow(instanceId));
}

MachineResult Machine::RemoveRootDeviceNow(std::u16string_view instanceId)
{
    std::u16string id;
    {
        std::shared_ptr<Device> device = FindDevice(instanceId);
        // The id as recorded is preferred over the caller's text, so the key path deleted below is
        // built from the same spelling.
        id = device ? device->instanceId : std::u16string(instanceId);
    }
    // The public RemoveDevice takes pnpMu_ itself, and its scope nests in this one, so this method
    // holds no lock and reports once.
    MachineResult r = RemoveDevice(id);
    if (!r) {
        return r;
    }
    // Deleted only after the removal succeeded; a vetoed removal keeps the key.
    registry_.DeleteKey(Registry::DeviceKeyPath(id));
    return r;
}

MachineResult Machine::RestartDevice(std::u16string_view instanceId)
{
    PersistScope persist(*this);
    return persist.Finish(RestartDeviceNow(instanceId));
}

MachineResult Machine::RestartDeviceNow(std::u16string_view instanceId)
{
    std::lock_guard<std::mutex> pnp(pnpMu_);
    std::shared_ptr<Device> device = FindDevice(instanceId);
    if (!device || !NodeExists(tree_, instanceId)) {
        return Failure(FromWin32(ERROR_NO_SUCH_DEVINST), "RestartDevice: no device " + Quote(instanceId));
    }
    const std::string who = ToUtf8(device->instanceId) + ": ";
    umdf::HostDevice *hostDevice;
    std::shared_ptr<const DriverPackage> package;
    {
        std::lock_guard<std::mutex> lock(mu_);
        hostDevice = device->host;
        package = device->package;
    }
    if (hostDevice == nullptr) {
        // No driver runs on it: install and start anew.
        return BindDriver(device, package.get());
    }
    HRESULT hr = host_->StopDevice(hostDevice);
    if (FAILED(hr)) {
        // The host refused to stop the device; it stays started as it was.
        return Failure(hr, who + "stopping the device failed with " + HexHr(hr));
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        device->started = false;
    }
    hr = host_->StartDevice(hostDevice);
    if (FAILED(hr)) {
        // A start that fails after the stop takes the driver away and records the problem, as a
        // failed first start does.
        return FailedStart(device, Failure(hr, who + "starting the device again failed with " + HexHr(hr)));
    }
    std::lock_guard<std::mutex> lock(mu_);
    device->started = true;
    return Ok();
}

MachineResult Machine::RestoreRootDevice(const DeviceNode &saved, std::shared_ptr<const DriverPackage> package,
                                         bool *created)
{
    PersistScope persist(*this);
    return persist.Finish(RestoreRootDeviceNow(saved, std::move(package), created));
}

MachineResult Machine::RestoreRootDeviceNow(const DeviceNode &saved, std::shared_ptr<const DriverPackage> package,
                                            bool *created)
{
    *created = false;
    const std::string who = "restoring " + Quote(saved.instanceId) + ": ";
    if (!StartsWithNoCase(saved.instanceId, u"ROOT\\")) {
        return Failure(E_INVALIDARG, who + "not a root-enumerated device");
    }
    std::lock_guard<std::mutex> pnp(pnpMu_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (shuttingDown_) {
            return Failure(FromWin32(ERROR_NOT_READY), who + "the machine is shutting down");
        }
    }
    DeviceNode node = saved;
    // The restored node is marked present whatever the saved copy says.
    node.present = true;
    const LONG err = tree_.CreateDevice(node, &node);
    if (err != ERROR_SUCCESS) {
        return Failure(FromWin32(err), who + "cannot create the device node (error " + std::to_string(err) + ")");
    }
    *created = true;
    auto device = std::make_shared<Device>();
    device->instanceId = node.instanceId;
    if (!package) {
        // Registered, and no driver installed yet: as it was saved.
        device->problem = DeviceProblem::NotConfigured;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        devices_[device->instanceId] = device;
    }
    if (!package) {
        return Ok();
    }
    std::vector<std::u16string> ids = node.hardwareIds;
    ids.insert(ids.end(), node.compatibleIds.begin(), node.compatibleIds.end());
    size_t model = 0;
    // Matched against this package alone, with hardware and compatible ids, and not against the
    // store. No InstallDevice step runs here, unlike BindDriver.
    if (!MatchModel(*package, ids, &model, nullptr)) {
        MachineResult r = Failure(FromWin32(ERROR_NOT_FOUND),
                                  who + "its INF " + package->infPath + " has no model for its hardware ids");
        SetProblem(device, DeviceProblem::FailedInstall, r);
        return r;
    }
    return LoadAndStartDriver(device, package, model);
}

std::shared_ptr<const DriverPackage> Machine::InstalledPackage(std::u16string_view instanceId) const
{
    // The record is looked up first, and its package read under mu_, since PnP steps change it
    // under that lock.
    std::shared_ptr<Device> device = FindDevice(instanceId);
    if (!device) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mu_);
    return device->package;
}

std::vector<DeviceStatus> Machine::Devices() const
{
    std::vector<DeviceStatus> out;
    for (const DeviceNode &node : tree_.Devices()) {
        DeviceStatus status;
        // A node removed between the listing and the lookup is left out.
        if (GetDeviceStatus(node.instanceId, &status)) {
            out.push_back(std::move(status));
        }
    }
    return out;
}

bool Machine::GetDeviceStatus(std::u16string_view instanceId, DeviceStatus *out) const
{
    DeviceStatus status;
    if (!tree_.GetDevice(instanceId, &status.node)) {
        return false;
    }
    // The record's fields are read under mu_, while the tree and the IoManager are asked outside
    // it. A node without a machine record keeps DeviceStatus defaults for those fields.
    status.interfaces = tree_.InterfacesOfDevice(status.node.instanceId);
    status.symbolicLinks = tree_.SymbolicLinksOf(status.node.instanceId);
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = devices_.find(status.node.instanceId);
        if (it != devices_.end()) {
            const Device &d = *it->second;
            status.started = d.started;
            status.problem = d.problem;
            status.problemStatus = d.problemStatus;
            status.problemMessage = d.problemMessage;
            status.driverLibrary = d.driver ? d.driver->libraryPath : std::string();
        }
    }
    status.openFiles = io_->OpenFileCount(status.node.instanceId);
    *out = std::move(status);
    return true;
}

std::vector<DeviceInterface> Machine::Interfaces(const GUID &interfaceClass) const
{
    return tree_.InterfacesOfClass(interfaceClass);
}

bool Machine::WaitForInterfaces(const GUID &interfaceClass, size_t count, std::chrono::milliseconds timeout) const
{
    // The count is checked with mu_ held. The interface observer takes mu_ before it notifies, so
    // a change made between the check and the wait is not missed. On timeout the result is the
    // last check, and a count of 0 returns true at once.
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout,
                             [&] { return tree_.InterfacesOfClass(interfaceClass).size() >= count; });
}

void Machine::HideDeviceProperty(std::u16string_view instanceId, DWORD property)
{
    std::lock_guard<std::mutex> lock(mu_);
    // From now on GetDeviceProperty fails with ERROR_INVALID_DATA for this property, as if the
    // device had no such value.
    hiddenProperties_[std::u16string(instanceId)].insert(property);
}

MachineFacts Machine::Facts() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return facts_;
}

void Machine::SetFacts(const MachineFacts &facts)
{
    std::lock_guard<std::mutex> lock(mu_);
    facts_ = facts;
}

// ---- Program side ---------------------------------------------------------------------------

HRESULT Machine::OpenFile(std::u16string_view name, DWORD desiredAccess, DWORD shareMode, FileId *file)
{
    // Every in-process program call uses the machine's one session, so all of its handles close
    // together when the IoManager shuts down.
    return io_->Open(session_, name, desiredAccess, shareMode, file);
}

HRESULT Machine::ReadFile(FileId file, void *buffer, ULONG length, ULONG_PTR *information)
{
    return io_->Read(session_, file, buffer, length, information);
}

HRESULT Machine::WriteFile(FileId file, const void *buffer, ULONG length, ULONG_PTR *information)
{
    return io_->Write(session_, file, buffer, length, information);
}

HRESULT Machine::DeviceIoControl(FileId file, ULONG controlCode, const void *input, ULONG inputLength, void *output,
                                 ULONG outputLength, ULONG_PTR *information)
{
    return io_->DeviceIoControl(session_, file, controlCode, input, inputLength, output, outputLength, information);
}

// The result of the close is dropped, so an unknown handle is ignored silently.
void Machine::CloseFile(FileId file) { io_->Close(session_, file); }

DWORD Machine::FindDevice(std::u16string_view instanceId, winplat::DeviceIdentity *out)
{
    DeviceNode node;
    if (!tree_.GetDevice(instanceId, &node)) {
        return ERROR_NO_SUCH_DEVINST;
    }
    out->instanceId = node.instanceId;
    out->classGuid = node.classGuid;
    return ERROR_SUCCESS;
}

DWORD Machine::GetDeviceProperty(std::u16string_view instanceId, DWORD property, winplat::PropertyData *out)
{
    DeviceNode node;
    if (!tree_.GetDevice(instanceId, &node)) {
        return ERROR_NO_SUCH_DEVINST;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = hiddenProperties_.find(node.instanceId);
        // The hidden check comes before the property switch, so even a property the device has is
        // reported as missing.
        if (it != hiddenProperties_.end() && it->second.count(property)) {
            return ERROR_INVALID_DATA;
        }
    }
    RegValue value;
    switch (property) {
    // Only three properties are answered. Any other property, an empty value, or a PDO name asked
    // of a device that is not present gives ERROR_INVALID_DATA.
    case SPDRP_HARDWAREID:
        if (node.hardwareIds.empty()) {
            return ERROR_INVALID_DATA;
        }
        value = RegMultiSz(node.hardwareIds);
        break;
    case SPDRP_FRIENDLYNAME:
        if (node.friendlyName.empty()) {
            return ERROR_INVALID_DATA;
        }
        value = RegSz(node.friendlyName);
        break;
    case SPDRP_PHYSICAL_DEVICE_OBJECT_NAME:
        // Only a device that is there has a physical device object.
        if (!node.present || node.pdoName.empty()) {
            return ERROR_INVALID_DATA;
        }
        value = RegSz(node.pdoName);
        break;
    default:
        return ERROR_INVALID_DATA;
    }
    // out is written only on success; every failing path above returns before touching it.
    out->type = value.type;
    out->data = std::move(value.data);
    return ERROR_SUCCESS;
}

}  // namespace simmachine
