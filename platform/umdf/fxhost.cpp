// The driver host: loads driver libraries, runs their devices' PnP, carries
// programs' I/O to the devices' queues, and gives back the drivers' callback
// objects with the verifier's checks.
#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "fxobjects.h"
#include "win32/dllentry.h"

namespace umdf {

namespace {

// ---- Loaded libraries (process-wide: a library is loaded once per process) ----

struct Module {
    // This is the canonical path from realpath, used both as the map key and as the entry erased
    // on the last release.
    std::string key;
    void *handle = nullptr;
    winplat::DllEntryPoint entry = nullptr;
    // Counts the acquisitions sharing this load; detach and unload happen only when it drops to
    // zero.
    int users = 0;
};

// Guards g_modules and g_entries. It is held across dlopen and DllMain, so one library is never
// attached by two loads at once.
std::mutex g_modulesMu;
std::map<std::string, Module> g_modules;
// Entry points of every library ever opened: a library that dlclose did not
// really unload runs no constructor when it is opened again.
std::map<void *, winplat::DllEntryPoint> g_entries;

HRESULT AcquireModule(const std::string &path, Module **out)
{
    // Resolving the real path makes different spellings or links of one library share a single
    // Module and a single attach.
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    std::string key = real;
    std::free(real);
    std::lock_guard<std::mutex> g(g_modulesMu);
    auto it = g_modules.find(key);
    // An already loaded library only gains a user, and its DllMain is not called again. The
    // returned pointer stays valid because std::map nodes do not move when other keys are added or
    // erased.
    if (it != g_modules.end()) {
        ++it->second.users;
        *out = &it->second;
        return S_OK;
    }
    (void)winplat::TakeRegisteredDllEntryPoint();  // nothing stale
    void *handle = dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "driver host: cannot load %s: %s\n", key.c_str(), dlerror());
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    // An entry registered during this dlopen belongs to this library. If none was registered, the
    // entry remembered for the handle is used instead.
    winplat::DllEntryPoint entry = winplat::TakeRegisteredDllEntryPoint();
    if (entry != nullptr) {
        g_entries[handle] = entry;
    } else if (auto e = g_entries.find(handle); e != g_entries.end()) {
        entry = e->second;
    }
    // A library with no entry point is closed again and refused.
    if (entry == nullptr) {
        std::fprintf(stderr, "driver host: %s has no DllMain\n", key.c_str());
        dlclose(handle);
        return HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT);
    }
    if (!entry(reinterpret_cast<HINSTANCE>(handle), DLL_PROCESS_ATTACH, nullptr)) {
        // As the Windows loader does: a refused attach is followed by a
        // detach, so that what the attach did start is stopped again.
        entry(reinterpret_cast<HINSTANCE>(handle), DLL_PROCESS_DETACH, nullptr);
        dlclose(handle);
        return HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED);
    }
    // The Module is recorded only after a successful attach, so a failed load leaves nothing
    // behind.
    Module &m = g_modules[key];
    m.key = key;
    m.handle = handle;
    m.entry = entry;
    m.users = 1;
    *out = &m;
    return S_OK;
}

void ReleaseModule(Module *m, bool keepLoaded)
{
    std::lock_guard<std::mutex> g(g_modulesMu);
    // While other users remain, the library stays; only the last release sends DLL_PROCESS_DETACH.
    if (--m->users > 0) {
        return;
    }
    m->entry(reinterpret_cast<HINSTANCE>(m->handle), DLL_PROCESS_DETACH, nullptr);
    // keepLoaded leaves the code mapped while callback objects of the library may still be
    // referenced. UnloadDriver sets it when ReleaseCallbacks returned anything.
    if (!keepLoaded) {
        dlclose(m->handle);
    }
    g_modules.erase(m->key);
}

// Gives back the framework's references on driver callback objects. An
// object is let go only when the references left on it are all ours; one the
// driver itself still holds is kept (and returned), so that it can be checked
// again later instead of being released from under its holder's code.
std::vector<IUnknown *> ReleaseCallbacks(std::vector<IUnknown *> held)
{
    // Group our references by object identity.
    std::map<IUnknown *, std::vector<IUnknown *>> byObject;
    for (IUnknown *u : held) {
        IUnknown *identity = nullptr;
        // Each pointer is reduced to its IUnknown identity, so references held through different
        // interfaces of one object are counted together. The reference QueryInterface added is
        // dropped at once, and a pointer that refuses the query is its own identity.
        if (SUCCEEDED(u->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity)))) {
            identity->Release();
        } else {
            identity = u;
        }
        byObject[identity].push_back(u);
    }
    bool progress = true;
    // Passes repeat while anything was released, because releasing one object can drop references
    // it held on another. If A holds B, B is kept on one pass and released on a later pass once A
    // is gone, whatever the map order.
    while (progress) {
        progress = false;
        for (auto it = byObject.begin(); it != byObject.end();) {
            IUnknown *identity = it->first;
            // AddRef returns the new count, so minus one it is the count before; the Release
            // restores it. For example, a count of 2 with one reference of ours means another
            // holder exists, so the object is kept.
            ULONG count = identity->AddRef() - 1;
            identity->Release();
            if (count <= it->second.size()) {
                for (IUnknown *u : it->second) {
                    u->Release();
                }
                it = byObject.erase(it);
                progress = true;
            } else {
                ++it;
            }
        }
    }
    // The survivors are returned as the original pointers, still referenced, so the caller can
    // keep or release them.
    std::vector<IUnknown *> left;
    for (auto &entry : byObject) {
        left.insert(left.end(), entry.second.begin(), entry.second.end());
    }
    return left;
}

}  // namespace

struct HostDevice;

struct HostDriver {
    std::string path;
    CLSID clsid{};
    Module *module = nullptr;
    // factory and entry are references on the library's objects. UnloadDriver sends entry through
    // ReleaseCallbacks and releases factory directly.
    IClassFactory *factory = nullptr;
    IDriverEntry *entry = nullptr;
    FxRef<FxDriver> fx;
    // Holds devices added and not yet fully removed, including those waiting for files;
    // UnloadDriver refuses while any remain.
    std::vector<HostDevice *> devices;
    // Callback objects the driver still referenced when the framework let go
    // of them; checked again when the driver unloads.
    std::vector<IUnknown *> survivors;
};

struct HostDevice {
    HostDriver *driver = nullptr;
    FxRef<FxDevice> fx;
    bool awaitingClose = false;  // removed; goes when programs close their files (guarded by m_mu)
};

struct HostFile {
    // Starts at 1 for the program's handle, which CloseFile releases. Each Io or SubmitIo in
    // flight adds one, so the HostFile outlives a close that races with I/O.
    std::atomic<int> refs{1};
    // The exchange on this flag makes only the first of CloseFile and CleanupFile close the
    // framework file.
    std::atomic<bool> closed{false};
    FxRef<FxDevice> device;
    FxRef<FxFile> file;
};

namespace {

class Host final : public DriverHost {
public:
    Host(MachineServices &machine, HostOptions options)
        : m_core(std::make_shared<FxHost>(machine, std::move(options)))
    {
    }

    ~Host() override
    {
        // Snapshots are taken under m_mu and worked on without it, because RemoveDevice and
        // FinishIfClosed take m_mu themselves and may delete HostDevice objects.
        std::vector<HostDevice *> devices;
        std::vector<HostDriver *> drivers;
        {
            std::lock_guard<std::mutex> g(m_mu);
            for (auto &d : m_drivers) {
                drivers.push_back(d.get());
                devices.insert(devices.end(), d->devices.begin(), d->devices.end());
            }
        }
        for (HostDevice *device : devices) {
            bool waiting = false;
            {
                std::lock_guard<std::mutex> g(m_mu);
                waiting = device->awaitingClose;
            }
            // Devices already waiting for files are left to the second pass. The rest are
            // surprise-removed, which can also leave them waiting if files are open.
            if (!waiting) {
                RemoveDevice(device, true);
            }
        }
        // Devices whose files are still open: the files go now.
        devices.clear();
        {
            std::lock_guard<std::mutex> g(m_mu);
            for (auto &d : m_drivers) {
                devices.insert(devices.end(), d->devices.begin(), d->devices.end());
            }
        }
        for (HostDevice *device : devices) {
            FxRef<FxDevice> fx = device->fx;
            fx->CloseRemainingFiles();
            FinishIfClosed(fx.get());
        }
        // Drivers unload last, because UnloadDriver refuses a driver that still has devices.
        for (HostDriver *driver : drivers) {
            UnloadDriver(driver);
        }
    }

    HRESULT LoadDriver(const std::string &libraryPath, const CLSID &clsid, HostDriver **driver) override;
    HRESULT UnloadDriver(HostDriver *driver) override;
    HRESULT AddDevice(HostDriver *driver, const DeviceDescription &description, HostDevice **device) override;
    HRESULT StartDevice(HostDevice *device) override;
    HRESULT StopDevice(HostDevice *device) override;
    HRESULT RemoveDevice(HostDevice *device, bool surprise) override;
    HRESULT CreateFile(HostDevice *device, DWORD desiredAccess, HostFile **file) override;
    HRESULT Read(HostFile *file, void *buffer, ULONG length, ULONG_PTR *information) override;
    HRESULT Write(HostFile *file, const void *buffer, ULONG length, ULONG_PTR *information) override;
    HRESULT DeviceIoControl(HostFile *file, ULONG controlCode, const void *input, ULONG inputLength, void *output,
                            ULONG outputLength, ULONG_PTR *information) override;
    HRESULT SubmitIo(HostFile *file, IoType type, ULONG controlCode, const void *input, ULONG inputLength,
                     void *output, ULONG outputLength, std::function<void(HRESULT, ULONG_PTR)> done) override;
    void CloseFile(HostFile *file) override;
    void CleanupFile(HostFile *file) override;
    std::vector<std::string> VerifierReports() override { return m_core->Reports(); }
    DeviceCensus Census(const std::u16string &instanceId) override;
    HRESULT CreateFileFor(const std::u16string &instanceId, DWORD desiredAccess, HostFile **file) override
    {
        HostDevice *device = nullptr;
        {
            std::lock_guard<std::mutex> g(m_mu);
            for (auto &driver : m_drivers) {
                for (HostDevice *d : driver->devices) {
                    // Both ids go through LowerKey, and with several matches the last one found is
                    // used. The lookup holds m_mu, but CreateFile runs after the lock is released.
                    if (LowerKey(d->fx->InstanceId()) == LowerKey(instanceId)) {
                        device = d;
                    }
                }
            }
        }
        return device != nullptr ? CreateFile(device, desiredAccess, file) : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    void HoldCompletions(const std::u16string &instanceId, bool hold) override
    {
        m_core->HoldCompletions(instanceId, hold);
    }
    void HoldArrivals(const std::u16string &instanceId, bool hold) override
    {
        // The framework lock guards m_liveDevices, and every live device with the id is changed,
        // not only the first.
        std::lock_guard<std::mutex> g(m_core->Lock());
        for (auto &[serial, device] : m_core->m_liveDevices) {
            if (LowerKey(device->InstanceId()) == LowerKey(instanceId)) {
                device->HoldArrivalsLocked(hold);
            }
        }
    }
    void InjectFault(const std::u16string &instanceId, const std::string &method, unsigned nth, HRESULT hr) override
    {
        m_core->InjectFault(instanceId, method, nth, hr);
    }
    void ClearFaults() override { m_core->ClearFaults(); }
    std::map<std::string, unsigned> FaultPointCalls(const std::u16string &instanceId) override
    {
        return m_core->FaultPointCalls(instanceId);
    }
    bool WatchdogParked() override { return m_core->WatchdogParked(); }

private:
    void FinishRemoval(HostDevice *device, std::vector<IUnknown *> releases);
    // A device removed while programs held files on it goes once the last
    // of them is closed.
    void FinishIfClosed(FxDevice *fx);
    HRESULT Io(HostFile *file, WDF_REQUEST_TYPE type, ULONG code, const void *input, ULONG inputLength, void *output,
               ULONG outputLength, ULONG_PTR *information);
    // A received request for the file with the program's buffers wrapped
    // (never copied: the program keeps them until completion).
    FxRequest *MakeRequest(HostFile *file, WDF_REQUEST_TYPE type, ULONG code, const void *input, ULONG inputLength,
                           void *output, ULONG outputLength, FxRequest::Origin origin);
    // The last holder of a reference deletes the HostFile.
    static void ReleaseFile(HostFile *file)
    {
        if (--file->refs == 0) {
            delete file;
        }
    }

    std::shared_ptr<FxHost> m_core;
    std::mutex m_mu;  // guards m_drivers and each driver's device list
    std::mutex m_finishMu;  // serialises FinishIfClosed; taken before m_mu and the framework lock
    std::vector<std::unique_ptr<HostDriver>> m_drivers;
};

HRESULT Host::LoadDriver(const std::string &libraryPath, const CLSID &clsid, HostDriver **driver)
{
    if (driver == nullptr) {
        return E_POINTER;
    }
    *driver = nullptr;
    {
        std::lock_guard<std::mutex> g(m_mu);
        for (auto &d : m_drivers) {
            // A driver already loaded from the same path string and CLSID is returned as it is,
            // with no second load and no second OnInitialize.
            if (d->path == libraryPath && d->clsid == clsid) {
                *driver = d.get();
                return S_OK;
            }
        }
    }
    auto loaded = std::make_unique<HostDriver>();
    loaded->path = libraryPath;
    loaded->clsid = clsid;
    HRESULT hr = AcquireModule(libraryPath, &loaded->module);
    if (FAILED(hr)) {
        return hr;
    }
    // Undoes a partial load in reverse order: entry, then factory, then the module, which is
    // released with keepLoaded false.
    auto fail = [&](HRESULT why) {
        if (loaded->entry != nullptr) {
            loaded->entry->Release();
        }
        if (loaded->factory != nullptr) {
            loaded->factory->Release();
        }
        ReleaseModule(loaded->module, false);
        return why;
    };
    auto *version =
        static_cast<const UMDF_VERSION_DATA *>(dlsym(loaded->module->handle, "Microsoft_WDF_UMDF_Version"));
    using GetClassObject = HRESULT(STDAPICALLTYPE *)(REFCLSID, REFIID, LPVOID *);
    auto getClassObject = reinterpret_cast<GetClassObject>(dlsym(loaded->module->handle, "DllGetClassObject"));
    if (version == nullptr || getClassObject == nullptr) {
        return fail(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
    }
    // This host is framework 1.11: drivers built for 1.0 to 1.11 load.
    if (version->MajorNumber != 1 || version->MinorNumber > 11) {
        return fail(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    }
    hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void **>(&loaded->factory));
    if (FAILED(hr)) {
        // Nulled so that fail does not release whatever the failed call left in the output; the
        // same is done for entry below.
        loaded->factory = nullptr;
        return fail(hr);
    }
    hr = loaded->factory->CreateInstance(nullptr, __uuidof(IDriverEntry), reinterpret_cast<void **>(&loaded->entry));
    if (FAILED(hr)) {
        loaded->entry = nullptr;
        return fail(hr);
    }
    auto *fx = new FxDriver(*m_core);
    {
        std::lock_guard<std::mutex> g(m_core->Lock());
        // The driver object is attached with no parent, under the framework lock, before
        // OnInitialize sees it.
        fx->AttachLocked(nullptr, nullptr);
    }
    loaded->fx = fx;
    IDriverEntry *entry = loaded->entry;
    m_core->RunAndWait(nullptr, "IDriverEntry::OnInitialize", [&] { hr = entry->OnInitialize(fx); });
    // After a failed OnInitialize, the driver object is disposed under the lock and the deferred
    // work runs after the lock is released. Then the library is unloaded.
    if (FAILED(hr)) {
        Deferred d(*m_core);
        {
            std::lock_guard<std::mutex> g(m_core->Lock());
            fx->DisposeLocked(d);
        }
        d.Run();
        return fail(hr);
    }
    // Only a fully initialised driver is published in m_drivers.
    std::lock_guard<std::mutex> g(m_mu);
    *driver = loaded.get();
    m_drivers.push_back(std::move(loaded));
    return S_OK;
}

HRESULT Host::UnloadDriver(HostDriver *driver)
{
    if (driver == nullptr) {
        return E_INVALIDARG;
    }
    {
        std::lock_guard<std::mutex> g(m_mu);
        // A driver with any devices, including devices waiting for files to close, cannot unload.
        if (!driver->devices.empty()) {
            return HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE);
        }
    }
    FxDriver *fx = driver->fx.get();
    IDriverEntry *entry = driver->entry;
    m_core->RunAndWait(nullptr, "IDriverEntry::OnDeinitialize", [&] { entry->OnDeinitialize(fx); });

    std::vector<IUnknown *> releases;
    {
        Deferred d(*m_core);
        {
            std::lock_guard<std::mutex> g(m_core->Lock());
            // Disposing the driver object gathers the framework's references on callback objects.
            // They are taken out of d and released below, together with the entry and the
            // survivors of earlier device removals.
            fx->DisposeLocked(d);
            releases = d.TakeReleases();
        }
    }
    releases.push_back(entry);
    releases.insert(releases.end(), driver->survivors.begin(), driver->survivors.end());
    driver->survivors.clear();
    driver->entry = nullptr;
    // Whatever ReleaseCallbacks returns is still referenced by the driver's own code.
    std::vector<IUnknown *> left = ReleaseCallbacks(std::move(releases));
    driver->factory->Release();
    driver->factory = nullptr;

    // The driver object itself is reported if the driver kept references on it after
    // OnDeinitialize.
    if (fx->ExternalCount() > 0) {
        m_core->Report("UMDF verifier: " + fx->Name() + ": leaked: still referenced by the driver (" +
                       std::to_string(fx->ExternalCount()) + ") after OnDeinitialize");
    }
    std::map<IUnknown *, int> counted;
    for (IUnknown *u : left) {
        IUnknown *identity = nullptr;
        if (SUCCEEDED(u->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity)))) {
            identity->Release();
        } else {
            identity = u;
        }
        ++counted[identity];
    }
    for (auto &[object, ours] : counted) {
        // ours counts this host's pointers to the object. With a count of 3 and ours 1, the report
        // names 2 other references.
        ULONG count = object->AddRef() - 1;
        object->Release();
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<void *>(object));
        m_core->Report(std::string("UMDF verifier: callback object ") + address + " of " + driver->path +
                       " is still referenced after its driver unloaded (" + std::to_string(count - ours) +
                       " reference(s) besides the framework's); the library stays loaded");
    }
    // Our references go even so. The library stays mapped through keepLoaded, so the remaining
    // holders still reach its code.
    for (IUnknown *u : left) {
        u->Release();
    }
    driver->fx.reset();
    ReleaseModule(driver->module, !left.empty());

    std::lock_guard<std::mutex> g(m_mu);
    // Erasing destroys the HostDriver, so the caller's pointer is invalid after this returns.
    m_drivers.erase(std::remove_if(m_drivers.begin(), m_drivers.end(),
                                   [driver](const std::unique_ptr<HostDriver> &d) { return d.get() == driver; }),
                    m_drivers.end());
    return S_OK;
}

HRESULT Host::AddDevice(HostDriver *driver, const DeviceDescription &description, HostDevice **device)
{
    if (driver == nullptr || device == nullptr) {
        return E_INVALIDARG;
    }
    *device = nullptr;
    // OnDeviceAdd receives init, and CreateDevice records the device it makes in init->m_device.
    auto *init = new FxDeviceInit(description);
    HRESULT hr = S_OK;
    FxDriver *fx = driver->fx.get();
    IDriverEntry *entry = driver->entry;
    m_core->RunAndWait(nullptr, "IDriverEntry::OnDeviceAdd", [&] { hr = entry->OnDeviceAdd(fx, init); });
    // Invalidated as soon as OnDeviceAdd returns, so the driver cannot make a device from it
    // later.
    init->m_valid = false;
    FxDevice *created = nullptr;
    {
        std::lock_guard<std::mutex> g(m_core->Lock());
        // Read under the framework lock, which CreateDevice holds when it writes m_device.
        created = init->m_device;
    }
    init->Release();
    if (created == nullptr) {
        // With no device, the driver's failure code is returned, or kWrongState when it reported
        // success but made none.
        return FAILED(hr) ? hr : status::kWrongState;  // no device was made
    }
    auto *hostDevice = new HostDevice();
    hostDevice->driver = driver;
    hostDevice->fx = created;
    {
        std::lock_guard<std::mutex> g(m_mu);
        // The device is listed under its driver before any removal, because FinishRemoval finds
        // and erases it there.
        driver->devices.push_back(hostDevice);
    }
    if (FAILED(hr)) {
        // The device was made but its driver refused it: it goes again.
        RemoveDevice(hostDevice, true);
        return hr;
    }
    *device = hostDevice;
    return S_OK;
}

HRESULT Host::StartDevice(HostDevice *device)
{
    return device == nullptr ? E_INVALIDARG : device->fx->Start();
}

HRESULT Host::StopDevice(HostDevice *device)
{
    return device == nullptr ? E_INVALIDARG : device->fx->Stop();
}

HRESULT Host::RemoveDevice(HostDevice *device, bool surprise)
{
    if (device == nullptr) {
        return E_INVALIDARG;
    }
    std::vector<IUnknown *> releases;
    // Remove fills releases with the framework's references on callback objects. S_FALSE means
    // programs still have files open.
    HRESULT hr = device->fx->Remove(surprise, &releases);
    if (FAILED(hr)) {
        return hr;
    }
    if (hr == S_FALSE) {
        // Programs still hold files on it: it goes when they close them.
        FxRef<FxDevice> fx = device->fx;
        {
            std::lock_guard<std::mutex> g(m_mu);
            device->awaitingClose = true;
        }
        FinishIfClosed(fx.get());  // the last file may have closed meanwhile
        return S_OK;
    }
    // FinishRemoval deletes the HostDevice, so device must not be used afterwards.
    FinishRemoval(device, std::move(releases));
    return S_OK;
}

void Host::FinishIfClosed(FxDevice *fx)
{
    // One at a time: a file closing while another call finds the device
    // still holding that file must not leave the device waiting for ever.
    std::lock_guard<std::mutex> serial(m_finishMu);
    HostDevice *device = nullptr;
    {
        std::lock_guard<std::mutex> g(m_mu);
        for (auto &driver : m_drivers) {
            for (HostDevice *d : driver->devices) {
                // Only a device flagged awaitingClose qualifies, so a device that was fully
                // removed, or never removed, is ignored.
                if (d->fx.get() == fx && d->awaitingClose) {
                    device = d;
                }
            }
        }
        if (device == nullptr) {
            return;
        }
        // Cleared before finishing so that no other caller can finish the same device. It is
        // restored below if files remain.
        device->awaitingClose = false;
    }
    std::vector<IUnknown *> releases;
    // Any result other than S_OK means files are still open, so the device waits again for the
    // next close.
    if (fx->FinishRemoval(&releases) != S_OK) {
        std::lock_guard<std::mutex> g(m_mu);
        device->awaitingClose = true;
        return;
    }
    FinishRemoval(device, std::move(releases));
}

void Host::FinishRemoval(HostDevice *device, std::vector<IUnknown *> releases)
{
    // Leftover callback references become the driver's survivors, which are checked again at
    // unload.
    std::vector<IUnknown *> left = ReleaseCallbacks(std::move(releases));
    FxDevice *fx = device->fx.get();
    // Each object of the device still referenced after removal is reported on its own line.
    for (const std::string &leak : m_core->ObjectsStillReferenced(fx)) {
        m_core->Report("UMDF verifier: " + leak + ": leaked: still referenced after its device (" +
                       Narrow(fx->InstanceId()) + ") was removed");
    }
    std::lock_guard<std::mutex> g(m_mu);
    HostDriver *driver = device->driver;
    driver->survivors.insert(driver->survivors.end(), left.begin(), left.end());
    driver->devices.erase(std::remove(driver->devices.begin(), driver->devices.end(), device), driver->devices.end());
    delete device;
}

HRESULT Host::CreateFile(HostDevice *device, DWORD desiredAccess, HostFile **file)
{
    if (device == nullptr || file == nullptr) {
        return E_INVALIDARG;
    }
    *file = nullptr;
    FxRef<FxFile> opened;
    // Nothing is allocated unless OpenFile succeeds. The HostFile then keeps FxRefs to both the
    // device and the file.
    HRESULT hr = device->fx->OpenFile(desiredAccess, &opened);
    if (FAILED(hr)) {
        return hr;
    }
    auto *f = new HostFile();
    f->device = device->fx;
    f->file = std::move(opened);
    *file = f;
    return S_OK;
}

FxRequest *Host::MakeRequest(HostFile *file, WDF_REQUEST_TYPE type, ULONG code, const void *input, ULONG inputLength,
                             void *output, ULONG outputLength, FxRequest::Origin origin)
{
    FxHost &host = *m_core;
    FxDevice *device = file->device.get();
    auto *request = new FxRequest(host, device, type, file->file.get(), std::move(origin));
    // Null or empty buffers get no memory object, which leaves the region empty. Others are
    // wrapped with owned false, so the framework never frees the program's buffer.
    auto wrap = [&](const void *data, ULONG length, FxRegion *region) {
        if (data == nullptr || length == 0) {
            return;
        }
        auto *m = new FxMemory(host, device, static_cast<BYTE *>(const_cast<void *>(data)), length, false);
        *region = FxRegion{FxRef<FxMemory>(m), 0, length};
    };
    wrap(input, inputLength, &request->m_in);
    wrap(output, outputLength, &request->m_out);
    request->m_ioctlCode = code;
    return request;
}

HRESULT Host::Io(HostFile *file, WDF_REQUEST_TYPE type, ULONG code, const void *input, ULONG inputLength, void *output,
                 ULONG outputLength, ULONG_PTR *information)
{
    // Cleared first, so every early return reports zero bytes.
    if (information != nullptr) {
        *information = 0;
    }
    if (file == nullptr) {
        return status::kTargetClosed;
    }
    // The reference is taken before closed is checked, so a concurrent CloseFile cannot free the
    // HostFile between the check and the request.
    ++file->refs;
    if (file->closed) {
        ReleaseFile(file);
        return status::kTargetClosed;
    }
    FxWait wait;
    FxRequest::Origin origin;
    origin.wait = &wait;
    FxRequest *request = MakeRequest(file, type, code, input, inputLength, output, outputLength, std::move(origin));
    ULONG_PTR info = 0;
    HRESULT hr = file->device->RunRequest(request, &wait, &info);
    ReleaseFile(file);
    // Transfer counts are clamped to the buffer the program gave: a driver reporting 100 bytes on
    // a 64-byte read yields 64. IOCTL counts pass through unclamped.
    if (type == WdfRequestRead) {
        info = std::min<ULONG_PTR>(info, outputLength);
    } else if (type == WdfRequestWrite) {
        info = std::min<ULONG_PTR>(info, inputLength);
    }
    if (information != nullptr) {
        *information = info;
    }
    return hr;
}

HRESULT Host::SubmitIo(HostFile *file, IoType type, ULONG controlCode, const void *input, ULONG inputLength,
                       void *output, ULONG outputLength, std::function<void(HRESULT, ULONG_PTR)> done)
{
    // A missing callback is refused, since the result could not be delivered.
    if (file == nullptr || !done) {
        return status::kTargetClosed;
    }
    ++file->refs;
    if (file->closed) {
        ReleaseFile(file);
        return status::kTargetClosed;
    }
    // Reads drop the input and the code. Writes drop the output and clamp to the input length.
    // IOCTLs keep both buffers and clamp to the output length.
    WDF_REQUEST_TYPE wdfType = WdfRequestDeviceIoControl;
    ULONG limit = outputLength;
    if (type == IoType::Read) {
        wdfType = WdfRequestRead;
        input = nullptr;
        inputLength = 0;
        controlCode = 0;
    } else if (type == IoType::Write) {
        wdfType = WdfRequestWrite;
        output = nullptr;
        outputLength = 0;
        controlCode = 0;
        limit = inputLength;
    }
    FxRequest::Origin origin;
    // The file's reference is held until the request completes.
    origin.done = [file, limit, done = std::move(done)](HRESULT hr, ULONG_PTR information) {
        // Runs on completion: it drops the reference taken above, then reports the clamped count.
        ReleaseFile(file);
        done(hr, std::min<ULONG_PTR>(information, limit));
    };
    FxRequest *request = MakeRequest(file, wdfType, controlCode, input, inputLength, output, outputLength,
                                     std::move(origin));
    file->device->SubmitRequest(request);
    // S_OK only means the request was submitted; the outcome arrives through done.
    return S_OK;
}

HRESULT Host::Read(HostFile *file, void *buffer, ULONG length, ULONG_PTR *information)
{
    return Io(file, WdfRequestRead, 0, nullptr, 0, buffer, length, information);
}

HRESULT Host::Write(HostFile *file, const void *buffer, ULONG length, ULONG_PTR *information)
{
    return Io(file, WdfRequestWrite, 0, buffer, length, nullptr, 0, information);
}

HRESULT Host::DeviceIoControl(HostFile *file, ULONG controlCode, const void *input, ULONG inputLength, void *output,
                              ULONG outputLength, ULONG_PTR *information)
{
    return Io(file, WdfRequestDeviceIoControl, controlCode, input, inputLength, output, outputLength, information);
}

void Host::CloseFile(HostFile *file)
{
    if (file == nullptr) {
        return;
    }
    // Only the first close or cleanup closes the framework file and lets a pending removal finish.
    // Every CloseFile call drops the program's reference.
    if (!file->closed.exchange(true)) {
        file->device->CloseFile(file->file.get());
        FinishIfClosed(file->device.get());
    }
    ReleaseFile(file);
}

void Host::CleanupFile(HostFile *file)
{
    // Closes the file like CloseFile but keeps the program's reference, so the HostFile stays
    // until CloseFile.
    if (file != nullptr && !file->closed.exchange(true)) {
        file->device->CloseFile(file->file.get());
        FinishIfClosed(file->device.get());
    }
}

DriverHost::DeviceCensus Host::Census(const std::u16string &instanceId)
{
    DeviceCensus census;
    const std::u16string key = LowerKey(instanceId);
    std::lock_guard<std::mutex> g(m_core->Lock());
    FxDevice *device = nullptr;
    for (auto &[serial, live] : m_core->m_liveDevices) {
        // Only a matching device that still accepts requests counts, and with several the last one
        // found is used. If none matches, the census is returned without being filled.
        if (LowerKey(live->InstanceId()) == key && live->AcceptsRequestsLocked()) {
            device = live;
        }
    }
    if (device == nullptr) {
        return census;
    }
    census.present = true;
    // Records one pending count per queue, in m_queues order.
    for (FxQueue *q : device->m_queues) {
        census.queued.push_back(q->PendingLocked());
    }
    census.heldCompletions = m_core->HeldCompletionsLocked(device);
    census.heldArrivals = device->HeldArrivalsLocked();
    census.callbacks = static_cast<size_t>(device->m_activeWork.load());
    m_core->ForEachObjectLocked([&](FxObject *o) {
        // An object still being made is tracked before it is attached.
        if (o->Device() != device || !o->AttachedLocked() || o->DisposedLocked()) {
            return;
        }
        ++census.objects[ToString(o->Kind())];
        if (o->Kind() == FxKind::Request) {
            auto *r = static_cast<FxRequest *>(o);
            // driverOwned counts requests from programs that the driver holds in the Owned state,
            // leaving out requests the driver created itself.
            if (!r->DriverCreated() && r->StateLocked() == FxRequest::State::Owned) {
                ++census.driverOwned;
            }
        }
    });
    return census;
}

}  // namespace

std::unique_ptr<DriverHost> DriverHost::Create(MachineServices &machine, HostOptions options)
{
    return std::make_unique<Host>(machine, std::move(options));
}

}  // namespace umdf
