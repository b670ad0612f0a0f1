/*
 * Test support for running the UMDF host against a fake machine. FakeMachine keeps device
 * interfaces, symbolic links and interface watchers under one mutex, and tells watchers when an
 * interface's state changes. Callbacks offers the framework only the callback interfaces whose
 * function fields are set, and BuildDevice turns a DeviceSetup into a framework device with its
 * queues and interfaces. The UmdfTest fixture resets hooks in SetUp; StartHost must run before any
 * device is added. AddDevice installs the driver's onDeviceAdd hook for just that one add, and
 * TearDown removes devices, unloads the driver and fails on leftover verifier reports or live
 * callback objects.
 */
#include "umdftest.h"

#include <algorithm>
#include <cstdio>

namespace umdftest {

// TearDown expects this back at 0 and then zeroes it, so one test's leaked objects do not also
// fail the next test.
std::atomic<int> Callbacks::s_live{0};

std::string Hex(HRESULT hr)
{
    char buf[16];
    // The cast prints the HRESULT's bits as unsigned, for example E_NOTIMPL as 0x80004001; the ten
    // characters and the terminator fit in the 16-byte buffer.
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

// ---- Fake machine ---------------------------------------------------------------------------

std::u16string FakeMachine::HardwareKeyPath(const std::u16string &instanceId)
{
    return simmachine::Registry::HardwareKeyPath(instanceId);
}

std::u16string FakeMachine::LegacyMapPath(const std::u16string &mapName)
{
    return u"HKLM\\HARDWARE\\DEVICEMAP\\" + mapName;
}

std::u16string FakeMachine::InterfacePath(const std::u16string &instanceId, const GUID &interfaceClass)
{
    WCHAR guid[40];
    // A braced GUID takes 38 characters plus the terminator, so 40 is enough.
    StringFromGUID2(interfaceClass, guid, 40);
    std::u16string p = u"\\\\?\\" + instanceId;
    // Starting at index 4 skips the backslashes of the "\\?\" prefix, so "USB\VID_1\5" becomes
    // "\\?\USB#VID_1#5" before "#{guid}" is appended.
    std::replace(p.begin() + 4, p.end(), u'\\', u'#');
    p += u"#";
    p += guid;
    return p;
}

HRESULT FakeMachine::RegisterInterface(const std::u16string &instanceId, const GUID &interfaceClass,
                                       const std::u16string &referenceString, std::u16string *path)
{
    std::u16string p = InterfacePath(instanceId, interfaceClass);
    if (!referenceString.empty()) {
        p += u"\\" + referenceString;
    }
    std::lock_guard<std::mutex> g(m_mu);
    // Registering the same path again returns it unchanged and keeps its enabled state; a new
    // interface always starts disabled.
    for (auto &i : m_interfaces) {
        if (i.info.path == p) {
            *path = p;
            return S_OK;
        }
    }
    m_interfaces.push_back(Interface{InterfaceInfo{interfaceClass, p, instanceId}, false});
    *path = p;
    return S_OK;
}

HRESULT FakeMachine::SetInterfaceState(const std::u16string &path, bool enabled)
{
    // The watcher callbacks and the interface record are copied under the lock and called only
    // after it is released, so a callback can call back into FakeMachine, such as Unwatch or
    // EnabledInterfaces, without deadlocking on m_mu.
    std::vector<std::function<void(const InterfaceInfo &, bool)>> notify;
    InterfaceInfo info;
    {
        std::lock_guard<std::mutex> g(m_mu);
        auto it = std::find_if(m_interfaces.begin(), m_interfaces.end(),
                               [&](const Interface &i) { return i.info.path == path; });
        if (it == m_interfaces.end()) {
            return kNotFound;
        }
        // Setting the state it already has is a no-op and notifies no one.
        if (it->enabled == enabled) {
            return S_OK;
        }
        it->enabled = enabled;
        info = it->info;
        for (auto &[cookie, w] : m_watchers) {
            if (w.guid == info.interfaceClass) {
                notify.push_back(w.callback);
            }
        }
    }
    // As the machine does: observers run on the calling thread, without locks.
    for (auto &f : notify) {
        f(info, enabled);
    }
    return S_OK;
}

HRESULT FakeMachine::CreateSymbolicLink(const std::u16string &instanceId, const std::u16string &linkName)
{
    std::lock_guard<std::mutex> g(m_mu);
    // Links are appended in call order and duplicates are kept.
    m_links.emplace_back(instanceId, linkName);
    return S_OK;
}

std::vector<umdf::MachineServices::InterfaceInfo> FakeMachine::EnabledInterfaces(const GUID &interfaceClass)
{
    std::lock_guard<std::mutex> g(m_mu);
    std::vector<InterfaceInfo> out;
    for (auto &i : m_interfaces) {
        if (i.enabled && i.info.interfaceClass == interfaceClass) {
            out.push_back(i.info);
        }
    }
    return out;
}

std::uint64_t FakeMachine::WatchInterfaces(const GUID &interfaceClass,
                                           std::function<void(const InterfaceInfo &, bool arrived)> callback)
{
    std::lock_guard<std::mutex> g(m_mu);
    // The pre-increment gives each watch a new cookie, which Unwatch takes to remove it.
    std::uint64_t cookie = ++m_nextCookie;
    m_watchers[cookie] = Watcher{interfaceClass, std::move(callback)};
    return cookie;
}

void FakeMachine::Unwatch(std::uint64_t cookie)
{
    std::lock_guard<std::mutex> g(m_mu);
    m_watchers.erase(cookie);
}

bool FakeMachine::Enabled(const std::u16string &instanceId, const GUID &interfaceClass)
{
    std::lock_guard<std::mutex> g(m_mu);
    for (auto &i : m_interfaces) {
        // The first record for this device and class decides; with none, the answer is false.
        if (i.info.instanceId == instanceId && i.info.interfaceClass == interfaceClass) {
            return i.enabled;
        }
    }
    return false;
}

std::u16string FakeMachine::PathOf(const std::u16string &instanceId, const GUID &interfaceClass)
{
    std::lock_guard<std::mutex> g(m_mu);
    for (auto &i : m_interfaces) {
        if (i.info.instanceId == instanceId && i.info.interfaceClass == interfaceClass) {
            return i.info.path;
        }
    }
    // An empty string means no interface of this class was registered for the device.
    return {};
}

std::vector<std::pair<std::u16string, std::u16string>> FakeMachine::Links()
{
    std::lock_guard<std::mutex> g(m_mu);
    // Returns a copy, so the caller reads it without holding the lock.
    return m_links;
}

size_t FakeMachine::Watchers()
{
    std::lock_guard<std::mutex> g(m_mu);
    return m_watchers.size();
}

// ---- Callbacks ----------------------------------------------------------------------------------

HRESULT Callbacks::QueryInterface(REFIID iid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    IUnknown *p = nullptr;
    // Each callback interface is offered only when its function field is set, so the framework
    // sees only the callbacks the test filled in; IPnpCallbackHardware appears when either prepare
    // or release is set.
    if (iid == IID_IUnknown) {
        p = Unknown();
    } else if (iid == __uuidof(IPnpCallbackHardware) && (prepare || release)) {
        p = static_cast<IPnpCallbackHardware *>(this);
    } else if (iid == __uuidof(IFileCallbackCleanup) && cleanup) {
        p = static_cast<IFileCallbackCleanup *>(this);
    } else if (iid == __uuidof(IFileCallbackClose) && close) {
        p = static_cast<IFileCallbackClose *>(this);
    } else if (iid == __uuidof(IPnpCallbackRemoteInterfaceNotification) && arrival) {
        p = static_cast<IPnpCallbackRemoteInterfaceNotification *>(this);
    } else if (iid == __uuidof(IQueueCallbackCreate) && create) {
        p = static_cast<IQueueCallbackCreate *>(this);
    } else if (iid == __uuidof(IQueueCallbackRead) && read) {
        p = static_cast<IQueueCallbackRead *>(this);
    } else if (iid == __uuidof(IQueueCallbackWrite) && write) {
        p = static_cast<IQueueCallbackWrite *>(this);
    } else if (iid == __uuidof(IQueueCallbackDeviceIoControl) && ioctl) {
        p = static_cast<IQueueCallbackDeviceIoControl *>(this);
    } else if (iid == __uuidof(IRequestCallbackRequestCompletion) && completion) {
        p = static_cast<IRequestCallbackRequestCompletion *>(this);
    } else if (iid == __uuidof(IRemoteTargetCallbackRemoval) && queryRemove) {
        p = static_cast<IRemoteTargetCallbackRemoval *>(this);
    } else if (iid == __uuidof(IRemoteInterfaceCallbackRemoval) && interfaceRemoval) {
        p = static_cast<IRemoteInterfaceCallbackRemoval *>(this);
    }
    if (p == nullptr) {
        return E_NOINTERFACE;
    }
    // Only a successful query adds a reference, as COM requires.
    AddRef();
    *ppv = p;
    return S_OK;
}

// ---- Devices ----------------------------------------------------------------------------------

HRESULT BuildDevice(IWDFDriver *driver, IWDFDeviceInitialize *init, const DeviceSetup &setup)
{
    // Every device built here is not the power policy owner and forwards create, cleanup and close
    // on to the next driver.
    init->SetPowerPolicyOwnership(FALSE);
    init->AutoForwardCreateCleanupClose(WdfTrue);
    IWDFDevice *device = nullptr;
    HRESULT hr = driver->CreateDevice(init, setup.callbacks != nullptr ? setup.callbacks->Unknown() : nullptr, &device);
    if (FAILED(hr)) {
        return hr;
    }
    IWDFDevice2 *device2 = nullptr;
    hr = device->QueryInterface(IID_PPV_ARGS(&device2));
    device->Release();
    if (FAILED(hr)) {
        return hr;
    }
    // After this Release the pointer is borrowed, so whatever setup.out receives must not be
    // released by the test.
    device2->Release();  // the framework keeps its device
    if (setup.out != nullptr) {
        *setup.out = device2;
    }
    // Queues are made in list order; a failure returns at once and leaves the queues already made
    // to the framework.
    for (const QueueSetup &q : setup.queues) {
        IWDFIoQueue *queue = nullptr;
        hr = device2->CreateIoQueue(q.callbacks != nullptr ? q.callbacks->Unknown() : nullptr, q.isDefault, q.dispatch,
                                    q.powerManaged, q.allowZeroLength, &queue);
        if (FAILED(hr)) {
            return hr;
        }
        for (WDF_REQUEST_TYPE type : q.types) {
            // Each listed request type is routed to this queue.
            hr = device2->ConfigureRequestDispatching(queue, type, TRUE);
            if (FAILED(hr)) {
                queue->Release();
                return hr;
            }
        }
        if (q.out != nullptr) {
            *q.out = queue;
        }
        // As with the device, q.out keeps a borrowed pointer once this reference is dropped.
        queue->Release();
    }
    for (const GUID &g : setup.interfaces) {
        hr = device2->CreateDeviceInterface(&g, nullptr);
        if (FAILED(hr)) {
            return hr;
        }
    }
    // configure runs last, when every queue and interface already exists.
    return setup.configure ? setup.configure(device2) : S_OK;
}

// ---- Fixture ----------------------------------------------------------------------------------

void UmdfTest::SetUp() { ResetHooks(); }

void UmdfTest::StartHost(umdf::HostOptions options)
{
    // Each report is stored for TakeReports and TearDown, and notify_all wakes any WaitForReport.
    options.onVerifierReport = [this](const std::string &report) {
        std::lock_guard<std::mutex> g(m_reportsMu);
        m_reports.push_back(report);
        m_reportsCv.notify_all();
    };
    m_host = umdf::DriverHost::Create(m_machine, std::move(options));
    // On failure ASSERT_EQ returns from StartHost, and a test that goes on to add devices has no
    // driver in m_driver.
    ASSERT_EQ(S_OK, m_host->LoadDriver(UMDF_TEST_DRIVER, kTestDriverClsid, &m_driver));
}

void UmdfTest::TearDown()
{
    // Every tracked device is surprise-removed while the host still exists.
    RemoveAll();
    m_host.reset();  // removes what is left, unloads the driver
    // Hooks are reset only after the driver is unloaded, so hooks set by the test still answer
    // OnDeinitialize and DllMain during the unload.
    ResetHooks();
    std::lock_guard<std::mutex> g(m_reportsMu);
    // Any report a test did not claim with TakeReports fails the test.
    for (const std::string &r : m_reports) {
        ADD_FAILURE() << "unexpected verifier report: " << r;
    }
    EXPECT_EQ(0, Callbacks::s_live.load()) << "callback objects the framework never gave back";
    Callbacks::s_live = 0;
}

umdf::HostDevice *UmdfTest::AddDevice(const std::u16string &instanceId, DeviceSetup setup,
                                      std::shared_ptr<simmachine::SimUsbAdapter> adapter)
{
    // The device's hardware key is created in the fake registry before the host adds the device.
    m_machine.registry.CreateKey(m_machine.HardwareKeyPath(instanceId));
    // The hook copies setup and lives only for this one AddDevice call, so a device added any
    // other way gets E_NOTIMPL from the driver's OnDeviceAdd.
    Hooks().onDeviceAdd = [setup](IWDFDriver *driver, IWDFDeviceInitialize *init) {
        return BuildDevice(driver, init, setup);
    };
    umdf::DeviceDescription description;
    description.instanceId = instanceId;
    description.usbFunction = simmachine::UsbFunctionOf(std::move(adapter));
    umdf::HostDevice *device = nullptr;
    HRESULT hr = m_host->AddDevice(m_driver, description, &device);
    Hooks().onDeviceAdd = nullptr;
    EXPECT_EQ(S_OK, hr) << Hex(hr);
    // Only devices that were really added are tracked for removal in TearDown.
    if (device != nullptr) {
        m_devices.push_back(device);
    }
    return device;
}

umdf::HostDevice *UmdfTest::AddAndStart(const std::u16string &instanceId, DeviceSetup setup,
                                        std::shared_ptr<simmachine::SimUsbAdapter> adapter)
{
    umdf::HostDevice *device = AddDevice(instanceId, std::move(setup), std::move(adapter));
    if (device != nullptr) {
        HRESULT hr = m_host->StartDevice(device);
        EXPECT_EQ(S_OK, hr) << Hex(hr);
    }
    return device;
}

void UmdfTest::Remove(umdf::HostDevice *device, bool surprise)
{
    EXPECT_EQ(S_OK, m_host->RemoveDevice(device, surprise));
    // Remove always drops the device from the list, even when RemoveDevice fails, so RemoveAll's
    // loop always ends.
    m_devices.erase(std::remove(m_devices.begin(), m_devices.end(), device), m_devices.end());
}

void UmdfTest::RemoveAll()
{
    while (!m_devices.empty()) {
        // Devices go in reverse order of adding, each as a surprise removal.
        Remove(m_devices.back(), true);
    }
}

umdf::HostFile *UmdfTest::Open(umdf::HostDevice *device)
{
    umdf::HostFile *file = nullptr;
    // On failure the test records a failed expectation and gets a null file back.
    HRESULT hr = m_host->CreateFile(device, GENERIC_READ | GENERIC_WRITE, &file);
    EXPECT_EQ(S_OK, hr) << Hex(hr);
    return file;
}

HRESULT UmdfTest::Ioctl(umdf::HostFile *file, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                        ULONG_PTR *information)
{
    // The caller may pass null for information when it does not need the byte count.
    ULONG_PTR info = 0;
    HRESULT hr = m_host->DeviceIoControl(file, code, in, inLength, out, outLength, &info);
    if (information != nullptr) {
        *information = info;
    }
    return hr;
}

std::vector<std::string> UmdfTest::TakeReports(const std::string &text)
{
    std::lock_guard<std::mutex> g(m_reportsMu);
    std::vector<std::string> taken;
    // Every report containing text as a substring is removed and returned, so TearDown no longer
    // counts it as unexpected.
    for (auto it = m_reports.begin(); it != m_reports.end();) {
        if (it->find(text) != std::string::npos) {
            taken.push_back(*it);
            it = m_reports.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

bool UmdfTest::WaitForReport(const std::string &text, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> l(m_reportsMu);
    // The predicate is checked before waiting, so a report that is already there returns true at
    // once; a found report stays stored and must still be taken.
    return m_reportsCv.wait_for(l, timeout, [&] {
        return std::any_of(m_reports.begin(), m_reports.end(),
                           [&](const std::string &r) { return r.find(text) != std::string::npos; });
    });
}

}  // namespace umdftest
