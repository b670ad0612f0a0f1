// The framework tests' rig: a fake machine, the driver host with the test
// driver library loaded, callback objects whose behaviour each test writes,
// and a device builder.
#pragma once

#include <windows.h>
#include <wudfddi.h>
#include <wudfusb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fxhost.h"
#include "machine/frameworkports.h"
#include "machine/registry.h"
#include "machine/usbadapter.h"
#include "testhooks.h"

namespace umdftest {

using namespace std::chrono_literals;

inline constexpr auto kWait = 10s;  // generous: only a broken framework waits this long

inline constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);
inline constexpr HRESULT kDeviceGone = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
inline constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// {6F1D2B84-0C3E-4A97-B5D2-8E47A1C90F36}: the interface class the tests'
// devices offer one another.
inline constexpr GUID kTestInterface = {0x6F1D2B84, 0x0C3E, 0x4A97, {0xB5, 0xD2, 0x8E, 0x47, 0xA1, 0xC9, 0x0F, 0x36}};

// ---- The machine ----------------------------------------------------------------------

class FakeMachine final : public umdf::MachineServices {
public:
    simmachine::Registry registry;

    umdf::PropertyStorePort &PropertyStores() override { return m_stores; }
    std::u16string HardwareKeyPath(const std::u16string &instanceId) override;
    std::u16string LegacyMapPath(const std::u16string &mapName) override;
    HRESULT RegisterInterface(const std::u16string &instanceId, const GUID &interfaceClass,
                              const std::u16string &referenceString, std::u16string *path) override;
    HRESULT SetInterfaceState(const std::u16string &path, bool enabled) override;
    HRESULT CreateSymbolicLink(const std::u16string &instanceId, const std::u16string &linkName) override;
    std::vector<InterfaceInfo> EnabledInterfaces(const GUID &interfaceClass) override;
    std::uint64_t WatchInterfaces(const GUID &interfaceClass,
                                  std::function<void(const InterfaceInfo &, bool arrived)> callback) override;
    void Unwatch(std::uint64_t cookie) override;

    // The path RegisterInterface gives an interface without a reference string.
    static std::u16string InterfacePath(const std::u16string &instanceId, const GUID &interfaceClass);

    // Views for the tests.
    bool Enabled(const std::u16string &instanceId, const GUID &interfaceClass);
    std::u16string PathOf(const std::u16string &instanceId, const GUID &interfaceClass);
    std::vector<std::pair<std::u16string, std::u16string>> Links();
    size_t Watchers();

private:
    struct Interface {
        InterfaceInfo info;
        bool enabled = false;
    };
    struct Watcher {
        GUID guid;
        std::function<void(const InterfaceInfo &, bool)> callback;
    };
    simmachine::RegistryPropertyStores m_stores{registry};
    std::mutex m_mu;
    std::vector<Interface> m_interfaces;
    std::vector<std::pair<std::u16string, std::u16string>> m_links;
    std::map<std::uint64_t, Watcher> m_watchers;
    std::uint64_t m_nextCookie = 0;
};

// ---- Callback objects --------------------------------------------------------------------

// A callback object for every framework callback interface; it answers an
// interface only when the test gave it that behaviour. Like the drivers'
// objects it starts with no reference: the framework's references keep it.
class Callbacks final : public IPnpCallbackHardware,
                        public IFileCallbackCleanup,
                        public IFileCallbackClose,
                        public IPnpCallbackRemoteInterfaceNotification,
                        public IQueueCallbackCreate,
                        public IQueueCallbackRead,
                        public IQueueCallbackWrite,
                        public IQueueCallbackDeviceIoControl,
                        public IRequestCallbackRequestCompletion,
                        public IRemoteTargetCallbackRemoval,
                        public IRemoteInterfaceCallbackRemoval {
public:
    Callbacks() { ++s_live; }
    ~Callbacks() { --s_live; }
    static std::atomic<int> s_live;

    std::function<HRESULT(IWDFDevice *)> prepare;
    std::function<HRESULT(IWDFDevice *)> release;
    std::function<void(IWDFFile *)> cleanup;
    std::function<void(IWDFFile *)> close;
    std::function<void(IWDFRemoteInterfaceInitialize *)> arrival;
    std::function<void(IWDFIoQueue *, IWDFIoRequest *, IWDFFile *)> create;
    std::function<void(IWDFIoQueue *, IWDFIoRequest *, SIZE_T)> read;
    std::function<void(IWDFIoQueue *, IWDFIoRequest *, SIZE_T)> write;
    std::function<void(IWDFIoQueue *, IWDFIoRequest *, ULONG, SIZE_T, SIZE_T)> ioctl;
    std::function<void(IWDFIoRequest *, IWDFIoTarget *, IWDFRequestCompletionParams *, void *)> completion;
    std::function<BOOL(IWDFRemoteTarget *)> queryRemove;
    std::function<void(IWDFRemoteTarget *)> removeCanceled;
    std::function<void(IWDFRemoteTarget *)> removeComplete;
    std::function<void(IWDFRemoteInterface *)> interfaceRemoval;

    IUnknown *Unknown() { return static_cast<IPnpCallbackHardware *>(this); }
    ULONG Count()
    {
        ULONG n = AddRef() - 1;
        Release();
        return n;
    }

    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    STDMETHOD_(ULONG, Release)() override
    {
        ULONG n = --m_refs;
        if (n == 0) {
            delete this;
        }
        return n;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void **ppv) override;

    STDMETHOD(OnPrepareHardware)(IWDFDevice *d) override { return prepare ? prepare(d) : S_OK; }
    STDMETHOD(OnReleaseHardware)(IWDFDevice *d) override { return release ? release(d) : S_OK; }
    STDMETHOD_(void, OnCleanupFile)(IWDFFile *f) override { cleanup(f); }
    STDMETHOD_(void, OnCloseFile)(IWDFFile *f) override { close(f); }
    STDMETHOD_(void, OnRemoteInterfaceArrival)(IWDFRemoteInterfaceInitialize *i) override { arrival(i); }
    STDMETHOD_(void, OnCreateFile)(IWDFIoQueue *q, IWDFIoRequest *r, IWDFFile *f) override { create(q, r, f); }
    STDMETHOD_(void, OnRead)(IWDFIoQueue *q, IWDFIoRequest *r, SIZE_T n) override { read(q, r, n); }
    STDMETHOD_(void, OnWrite)(IWDFIoQueue *q, IWDFIoRequest *r, SIZE_T n) override { write(q, r, n); }
    STDMETHOD_(void, OnDeviceIoControl)(IWDFIoQueue *q, IWDFIoRequest *r, ULONG code, SIZE_T in, SIZE_T out) override
    {
        ioctl(q, r, code, in, out);
    }
    STDMETHOD_(void, OnCompletion)(IWDFIoRequest *r, IWDFIoTarget *t, IWDFRequestCompletionParams *p,
                                   void *c) override
    {
        completion(r, t, p, c);
    }
    STDMETHOD_(BOOL, OnRemoteTargetQueryRemove)(IWDFRemoteTarget *t) override { return queryRemove(t); }
    STDMETHOD_(void, OnRemoteTargetRemoveCanceled)(IWDFRemoteTarget *t) override { removeCanceled(t); }
    STDMETHOD_(void, OnRemoteTargetRemoveComplete)(IWDFRemoteTarget *t) override { removeComplete(t); }
    STDMETHOD_(void, OnRemoteInterfaceRemoval)(IWDFRemoteInterface *i) override { interfaceRemoval(i); }

private:
    std::atomic<ULONG> m_refs{0};
};

// ---- Devices --------------------------------------------------------------------------------

struct QueueSetup {
    WDF_IO_QUEUE_DISPATCH_TYPE dispatch = WdfIoQueueDispatchParallel;
    std::vector<WDF_REQUEST_TYPE> types;
    Callbacks *callbacks = nullptr;
    bool powerManaged = true;
    bool allowZeroLength = false;
    bool isDefault = false;
    IWDFIoQueue **out = nullptr;  // the framework queue, without a reference
};

struct DeviceSetup {
    Callbacks *callbacks = nullptr;  // the device callback object (may be null)
    std::vector<QueueSetup> queues;
    std::vector<GUID> interfaces;    // created without a reference string
    IWDFDevice2 **out = nullptr;     // the framework device, without a reference
    // Runs last inside OnDeviceAdd.
    std::function<HRESULT(IWDFDevice2 *)> configure;
};

// Builds the device of `setup` inside OnDeviceAdd, as a driver would.
HRESULT BuildDevice(IWDFDriver *driver, IWDFDeviceInitialize *init, const DeviceSetup &setup);

// ---- Helpers --------------------------------------------------------------------------------

// A count the tests wait on.
class Counter {
public:
    void Add(int n = 1)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_value += n;
        m_cv.notify_all();
    }
    int Get()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_value;
    }
    bool WaitFor(int atLeast, std::chrono::milliseconds timeout = kWait)
    {
        std::unique_lock<std::mutex> l(m_mu);
        return m_cv.wait_for(l, timeout, [&] { return m_value >= atLeast; });
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    int m_value = 0;
};

// A one-shot gate callbacks wait at until the test opens it.
class Gate {
public:
    void Open()
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_open = true;
        m_cv.notify_all();
    }
    bool Wait(std::chrono::milliseconds timeout = kWait)
    {
        std::unique_lock<std::mutex> l(m_mu);
        return m_cv.wait_for(l, timeout, [&] { return m_open; });
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_open = false;
};

// Requests a callback keeps for the test to complete later.
class Held {
public:
    void Put(IWDFIoRequest *r)
    {
        std::lock_guard<std::mutex> g(m_mu);
        m_requests.push_back(r);
        m_cv.notify_all();
    }
    IWDFIoRequest *Take(std::chrono::milliseconds timeout = kWait)
    {
        std::unique_lock<std::mutex> l(m_mu);
        if (!m_cv.wait_for(l, timeout, [&] { return !m_requests.empty(); })) {
            return nullptr;
        }
        IWDFIoRequest *r = m_requests.front();
        m_requests.erase(m_requests.begin());
        return r;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> g(m_mu);
        return m_requests.size();
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<IWDFIoRequest *> m_requests;
};

std::string Hex(HRESULT hr);

// ---- The fixture -------------------------------------------------------------------------------

class UmdfTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the host with these options (the verifier's reports are
    // collected; see TakeReports) and loads the test driver.
    void StartHost(umdf::HostOptions options = {});
    umdf::DriverHost &Host() { return *m_host; }
    umdf::HostDriver *Driver() { return m_driver; }

    umdf::HostDevice *AddDevice(const std::u16string &instanceId, DeviceSetup setup,
                                std::shared_ptr<simmachine::SimUsbAdapter> adapter = {});
    umdf::HostDevice *AddAndStart(const std::u16string &instanceId, DeviceSetup setup,
                                  std::shared_ptr<simmachine::SimUsbAdapter> adapter = {});
    void Remove(umdf::HostDevice *device, bool surprise = true);
    // Removes every device left (surprise removal). Tests whose callbacks
    // use the test's own locals call it before those go out of scope.
    void RemoveAll();

    // Program I/O.
    umdf::HostFile *Open(umdf::HostDevice *device);
    HRESULT Ioctl(umdf::HostFile *file, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                  ULONG_PTR *information = nullptr);

    // Verifier reports: those containing `text` are taken (and returned);
    // whatever is left at the end of the test fails it.
    std::vector<std::string> TakeReports(const std::string &text);
    bool WaitForReport(const std::string &text, std::chrono::milliseconds timeout = kWait);

    FakeMachine m_machine;
    std::unique_ptr<umdf::DriverHost> m_host;
    umdf::HostDriver *m_driver = nullptr;
    std::vector<umdf::HostDevice *> m_devices;

private:
    std::mutex m_reportsMu;
    std::condition_variable m_reportsCv;
    std::vector<std::string> m_reports;
};

}  // namespace umdftest
