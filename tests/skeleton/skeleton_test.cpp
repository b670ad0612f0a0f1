// The driver skeleton, through a test driver built with serials_driver() and
// loaded the way the framework host loads a driver: dlopen, the registered
// DllMain, then the exported DllGetClassObject.
#include <windows.h>
#include <evntrace.h>
#include <wudfddi.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "etw/tracesession.h"
#include "testdriverids.h"
#include "win32/dllentry.h"
#include "win32/widestring.h"
#include "win32/winfaults.h"
#include "testthread.h"

namespace {

using GetClassObjectFn = HRESULT(STDAPICALLTYPE *)(REFCLSID, REFIID, LPVOID *);

// A non-null value put into out-parameters before a call, so a later comparison with nullptr
// proves that the call cleared the out-parameter itself.
void *const kSentinel = reinterpret_cast<void *>(0xdeadbeef);

// The drivers' trace flags: device code and queue code.
constexpr ULONG kDeviceFlag = 0x4;
constexpr ULONG kQueueFlag = 0x8;

// One load of the test driver. Each load opens a private copy of the library
// file: dlopen of an already loaded library would not run its constructors
// (the module objects) again.
class LoadedDriver {
public:
    // Every failure is recorded with ADD_FAILURE and leaves the object not Ready, so callers check
    // Ready and Attached before using it.
    LoadedDriver()
    {
        char path[] = "/tmp/skeleton_testdriver_XXXXXX.so";
        // The suffix length 3 makes mkstemps replace only the six X characters, so the name still
        // ends in ".so".
        const int fd = mkstemps(path, 3);
        if (fd < 0) {
            ADD_FAILURE() << "mkstemps failed";
            return;
        }
        // Only the name is needed here, because the copy is written through a stream.
        close(fd);
        {
            std::ifstream in(TEST_DRIVER_PATH, std::ios::binary);
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << in.rdbuf();
        }
        // RTLD_LOCAL keeps this copy's symbols out of the global namespace, so its lookups stay
        // within this copy. RTLD_NOW resolves every symbol during the load.
        m_handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        // The name can go at once, because the loaded library no longer needs it. No file is left
        // behind, even when a later step fails.
        unlink(path);
        if (m_handle == nullptr) {
            ADD_FAILURE() << "dlopen: " << dlerror();
            return;
        }
        // Fetched straight after dlopen, when the entry point has just been registered by this
        // copy's load; it is then used for both attach and detach.
        m_entry = winplat::TakeRegisteredDllEntryPoint();
        m_getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(m_handle, "DllGetClassObject"));
        m_version = static_cast<const UMDF_VERSION_DATA *>(dlsym(m_handle, "Microsoft_WDF_UMDF_Version"));
        if (m_entry == nullptr || m_getClassObject == nullptr || m_version == nullptr) {
            ADD_FAILURE() << "the test driver lacks an entry point or an export";
            return;
        }
        // The attach result is stored rather than asserted, because the refused-load test expects
        // FALSE here and still needs the object for detach and unload.
        m_attached = m_entry(static_cast<HINSTANCE>(m_handle), DLL_PROCESS_ATTACH, nullptr);
    }

    // As the loader does, also after a refused attach: detach, then unload.
    ~LoadedDriver()
    {
        // Detach runs whenever an entry point was found, even after a refused attach, and it must
        // return TRUE.
        if (m_entry != nullptr) {
            EXPECT_TRUE(m_entry(static_cast<HINSTANCE>(m_handle), DLL_PROCESS_DETACH, nullptr));
        }
        // m_handle is null when dlopen failed or never ran; then the destructor has nothing to
        // close.
        if (m_handle != nullptr) {
            dlclose(m_handle);
        }
    }

    // Ready covers only the three lookups. Whether DllMain accepted the attach is reported
    // separately by Attached.
    bool Ready() const { return m_getClassObject != nullptr && m_entry != nullptr && m_version != nullptr; }
    BOOL Attached() const { return m_attached; }
    void *Handle() const { return m_handle; }
    const UMDF_VERSION_DATA *Version() const { return m_version; }

    // Calls the exported DllGetClassObject, so it is valid only when Ready is true.
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void **ppv) const
    {
        return m_getClassObject(clsid, iid, ppv);
    }

private:
    void *m_handle = nullptr;
    winplat::DllEntryPoint m_entry = nullptr;
    GetClassObjectFn m_getClassObject = nullptr;
    const UMDF_VERSION_DATA *m_version = nullptr;
    BOOL m_attached = FALSE;
};

// ---- Framework test doubles ----------------------------------------------------

// The framework's driver object: CreateDevice takes the framework's reference
// on the device callback object, as the framework does.
class FakeDriver : public IWDFDriver {
public:
    // Drops any device references the test did not release itself.
    ~FakeDriver() { ReleaseDevices(); }

    // Answers IUnknown, IWDFObject and IWDFDriver with the same pointer and adds a reference; any
    // other interface gets null and E_NOINTERFACE.
    STDMETHOD(QueryInterface)(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IWDFObject) || riid == __uuidof(IWDFDriver)) {
            AddRef();
            *ppv = static_cast<IWDFDriver *>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count starts at 1 for the owner on the stack and never deletes anything. Tests compare
    // Refs with 1 to prove the driver gave back every reference it took.
    STDMETHOD_(ULONG, AddRef)() override { return InterlockedIncrement(&m_refs); }
    STDMETHOD_(ULONG, Release)() override { return InterlockedDecrement(&m_refs); }
    // Calls the driver should never make are counted in unexpectedCalls and answered with
    // E_NOTIMPL.
    STDMETHOD(DeleteWdfObject)() override { return Unexpected(); }
    STDMETHOD_(void, GetParentObject)(IWDFObject **pp) override
    {
        Unexpected();
        *pp = nullptr;
    }
    // Counts every call, checks the arguments and clears ppDevice. It then returns
    // createDeviceResult if that is a failure, or otherwise keeps one reference on the callback in
    // devices. No device object is ever handed back, so ppDevice stays null even on success.
    STDMETHOD(CreateDevice)(IWDFDeviceInitialize *init, IUnknown *callback, IWDFDevice **ppDevice) override
    {
        ++createDeviceCalls;
        if (init == nullptr || callback == nullptr || ppDevice == nullptr) {
            return E_INVALIDARG;
        }
        *ppDevice = nullptr;
        if (FAILED(createDeviceResult)) {
            return createDeviceResult;
        }
        // This is the framework's reference, the one that keeps a TestDevice alive; ReleaseDevices
        // drops it.
        callback->AddRef();
        devices.push_back(callback);
        return S_OK;
    }
    STDMETHOD(CreatePreallocatedWdfMemory)(BYTE *, SIZE_T, IUnknown *, IWDFObject *, IWDFMemory **) override
    {
        return Unexpected();
    }
    STDMETHOD(CreateWdfMemory)(SIZE_T, IUnknown *, IWDFObject *, IWDFMemory **) override { return Unexpected(); }

    // The framework lets go of its devices; returns what each Release said.
    std::vector<ULONG> ReleaseDevices()
    {
        // The values Release returns let tests check that the framework's reference was the last
        // one (0).
        std::vector<ULONG> counts;
        for (IUnknown *d : devices) {
            counts.push_back(d->Release());
        }
        devices.clear();
        return counts;
    }

    LONG Refs() const { return m_refs; }

    // Set before OnDeviceAdd to make the framework refuse the device with this value.
    HRESULT createDeviceResult = S_OK;
    int createDeviceCalls = 0;
    int unexpectedCalls = 0;
    std::vector<IUnknown *> devices;

private:
    HRESULT Unexpected()
    {
        ++unexpectedCalls;
        return E_NOTIMPL;
    }
    LONG m_refs = 1;
};

// The framework's device-init object. Only the instance id is served; the two setters do nothing.
class FakeDeviceInit : public IWDFDeviceInitialize {
public:
    explicit FakeDeviceInit(std::u16string instanceId) : m_instanceId(std::move(instanceId)) {}

    STDMETHOD(QueryInterface)(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IWDFDeviceInitialize)) {
            AddRef();
            *ppv = static_cast<IWDFDeviceInitialize *>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return InterlockedIncrement(&m_refs); }
    STDMETHOD_(ULONG, Release)() override { return InterlockedDecrement(&m_refs); }
    STDMETHOD_(void, SetPowerPolicyOwnership)(BOOL) override {}
    STDMETHOD_(void, AutoForwardCreateCleanupClose)(WDF_TRI_STATE) override {}
    // Follows the size-query convention. A null buffer gets the needed length, terminator
    // included, and S_OK. A buffer that is too small gets the length and
    // ERROR_INSUFFICIENT_BUFFER. Otherwise the id and its terminator are copied. For example,
    // "ROOT\TEST\0000" has 14 characters, so 15 is needed.
    STDMETHOD(RetrieveDeviceInstanceId)(PWSTR buffer, DWORD *sizeInChars) override
    {
        const DWORD needed = static_cast<DWORD>(m_instanceId.size() + 1);
        if (buffer == nullptr || *sizeInChars < needed) {
            *sizeInChars = needed;
            return buffer == nullptr ? S_OK : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        }
        std::copy(m_instanceId.begin(), m_instanceId.end(), buffer);
        buffer[m_instanceId.size()] = 0;
        *sizeInChars = needed;
        return S_OK;
    }

    LONG Refs() const { return m_refs; }

private:
    std::u16string m_instanceId;
    LONG m_refs = 1;
};

// ---- Helpers ---------------------------------------------------------------------

IClassFactory *ClassFactory(const LoadedDriver &driver)
{
    // On success the caller owns one reference; on failure a test failure is recorded and null
    // comes back.
    IClassFactory *cf = nullptr;
    EXPECT_EQ(driver.GetClassObject(CLSID_SkeletonTestDriver, IID_IClassFactory, reinterpret_cast<void **>(&cf)), S_OK);
    return cf;
}

// The class object's reference is dropped at once, so the caller holds only the new callback's
// single reference, and its last Release returns 0.
IDriverEntry *CreateDriverCallback(const LoadedDriver &driver)
{
    IClassFactory *cf = ClassFactory(driver);
    if (cf == nullptr) {
        return nullptr;
    }
    IDriverEntry *entry = nullptr;
    EXPECT_EQ(cf->CreateInstance(nullptr, __uuidof(IDriverEntry), reinterpret_cast<void **>(&entry)), S_OK);
    cf->Release();
    return entry;
}

// The first argument of each message: which test point wrote it.
std::multiset<ULONG> PointsOf(const std::vector<winplat::TraceRecord> &records)
{
    // A multiset is used because the order of records is not asserted, while a point that appears
    // twice must still be counted twice.
    std::multiset<ULONG> points;
    for (const auto &r : records) {
        ULONG point = 0;
        // A record whose first argument is not a ULONG is a test failure, and it is counted as
        // point 0.
        EXPECT_TRUE(r.ArgumentAsUlong(0, &point));
        points.insert(point);
    }
    return points;
}

// Copies n raw bytes so trace arguments can be compared as byte vectors. Callers pass the sizeof
// of a string literal, which includes its terminator.
std::vector<BYTE> Bytes(const void *p, size_t n)
{
    const BYTE *b = static_cast<const BYTE *>(p);
    return std::vector<BYTE>(b, b + n);
}

// Each test gets a fresh private load that must be both ready and attached. TearDown destroys it,
// which runs detach and dlclose before the next test starts.
class SkeletonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver = std::make_unique<LoadedDriver>();
        ASSERT_TRUE(driver->Ready());
        ASSERT_TRUE(driver->Attached());
    }
    void TearDown() override { driver.reset(); }

    std::unique_ptr<LoadedDriver> driver;
};

// ---- Exports and the version record ------------------------------------------------

TEST_F(SkeletonTest, ExportsTheFrameworkVersionRecord)
{
    // The record's size is checked along with every field, including a zero Reserved.
    const UMDF_VERSION_DATA *v = driver->Version();
    EXPECT_EQ(sizeof(*v), 12u);
    EXPECT_EQ(v->MajorNumber, 1u);
    EXPECT_EQ(v->MinorNumber, 11u);
    EXPECT_EQ(v->Reserved, 0u);
    // The entry point and the skeleton's own state stay private.
    EXPECT_EQ(dlsym(driver->Handle(), "DllMain"), nullptr);
    EXPECT_EQ(dlsym(driver->Handle(), "DllCanUnloadNow"), nullptr);
    EXPECT_EQ(dlsym(driver->Handle(), "DllRegisterServer"), nullptr);
}

// ---- Class object lookup -------------------------------------------------------------

TEST_F(SkeletonTest, ClassObjectIsMadeOnceAndCached)
{
    IClassFactory *first = ClassFactory(*driver);
    IUnknown *second = nullptr;
    // Two different interface requests must reach the same cached object.
    ASSERT_EQ(driver->GetClassObject(CLSID_SkeletonTestDriver, IID_IUnknown, reinterpret_cast<void **>(&second)), S_OK);
    ASSERT_NE(first, nullptr);
    // IUnknown is the class object's first (and only) interface.
    EXPECT_EQ(static_cast<IUnknown *>(first), second);
    first->Release();
    second->Release();

    // Still cached after every reference handed out is gone.
    IClassFactory *third = ClassFactory(*driver);
    // Pointer equality shows the first object was kept and no new one was made.
    EXPECT_EQ(third, first);
    third->Release();
}

// The class object's own lock cannot be made: the failure comes back
// unchanged, nothing is cached, and the next request tries again.
TEST_F(SkeletonTest, FailureToMakeTheClassObjectIsReturnedAndRetried)
{
    // The fault is switched on only around this one call and switched off straight after, so every
    // later initialisation in the test succeeds.
    winplat::faults::FailCriticalSectionInit(1, ERROR_NO_SYSTEM_RESOURCES);
    void *out = kSentinel;
    const HRESULT hr = driver->GetClassObject(CLSID_SkeletonTestDriver, IID_IClassFactory, &out);
    winplat::faults::FailCriticalSectionInit(0);
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_EQ(out, nullptr);

    // This second request succeeds, which proves the failed attempt cached nothing.
    IClassFactory *cf = ClassFactory(*driver);
    ASSERT_NE(cf, nullptr);

    // Likewise for the driver callback object the class object makes.
    winplat::faults::FailCriticalSectionInit(1, ERROR_NO_SYSTEM_RESOURCES);
    out = kSentinel;
    // Here the failing lock belongs to the new callback object, and its error must reach the
    // caller unchanged.
    const HRESULT created = cf->CreateInstance(nullptr, __uuidof(IDriverEntry), &out);
    winplat::faults::FailCriticalSectionInit(0);
    EXPECT_EQ(created, HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_EQ(out, nullptr);
    cf->Release();
}

// Each round loads a fresh copy, so no class object exists yet. All 16 first requests race, and
// every one must get S_OK and the same pointer, which a later lookup must also return.
TEST(SkeletonConcurrency, ConcurrentFirstRequestsShareOneClassObject)
{
    for (int round = 0; round < 5; ++round) {
        LoadedDriver driver;
        ASSERT_TRUE(driver.Ready());
        ASSERT_TRUE(driver.Attached());
        constexpr int kThreads = 16;
        std::vector<IClassFactory *> got(kThreads, nullptr);
        std::vector<HRESULT> results(kThreads, E_FAIL);
        // Every thread waits at the barrier until all 16 have arrived, so no GetClassObject call
        // starts early.
        std::barrier start(kThreads);
        std::vector<testsupport::TestThread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // i is captured by value. Each thread writes only its own two slots, and those are
            // read only after Join.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = driver.GetClassObject(CLSID_SkeletonTestDriver, IID_IClassFactory,
                                                   reinterpret_cast<void **>(&got[i]));
            });
        }
        for (auto &t : threads) {
            t.Join();
        }
        for (int i = 0; i < kThreads; ++i) {
            ASSERT_EQ(results[i], S_OK) << "thread " << i;
            EXPECT_EQ(got[i], got[0]) << "thread " << i;
        }
        // Each thread received its own reference, so each one is released exactly once.
        for (IClassFactory *cf : got) {
            cf->Release();
        }
        IClassFactory *again = ClassFactory(driver);
        EXPECT_EQ(again, got[0]);
        again->Release();
    }
}

TEST_F(SkeletonTest, ClassLookupFailures)
{
    const GUID otherClass = {0x3F1C9A64, 0x7B2E, 0x4D05, {0x9E, 0x83, 0xC6, 0xA1, 0xF0, 0x7D, 0x52, 0xB9}};
    struct Case {
        const char *name;
        GUID clsid;
        GUID iid;
        HRESULT expected;
    } cases[] = {
        {"class id differing in its last byte", otherClass, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"the interface class id", IID_IClassFactory, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"null class id", GUID{}, IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
        {"interface the class object lacks", CLSID_SkeletonTestDriver, __uuidof(IDriverEntry), E_NOINTERFACE},
    };
    for (const Case &c : cases) {
        void *out = kSentinel;
        // Every case must fail with its own HRESULT and must still clear the out pointer.
        EXPECT_EQ(driver->GetClassObject(c.clsid, c.iid, &out), c.expected) << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
    }
    // A null out pointer gives E_POINTER even for a class id that does not match, so that check
    // comes before the class lookup.
    EXPECT_EQ(driver->GetClassObject(CLSID_SkeletonTestDriver, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(driver->GetClassObject(otherClass, IID_IClassFactory, nullptr), E_POINTER);
}

// ---- Class object ------------------------------------------------------------------------

TEST_F(SkeletonTest, ClassObjectRefusesAggregationForAnyInterface)
{
    IClassFactory *cf = ClassFactory(*driver);
    ASSERT_NE(cf, nullptr);
    FakeDriver outer;  // any object will do as the outer one
    // Every interface is refused with CLASS_E_NOAGGREGATION, even interfaces the object lacks, so
    // aggregation is checked before any interface lookup.
    for (const GUID &iid : {IID_IUnknown, __uuidof(IDriverEntry), IID_IClassFactory, __uuidof(IWDFDriver)}) {
        void *out = kSentinel;
        EXPECT_EQ(cf->CreateInstance(&outer, iid, &out), CLASS_E_NOAGGREGATION) << winplat::GuidToString(iid);
        EXPECT_EQ(out, nullptr);
    }
    // The refusals left no reference on the outer object.
    EXPECT_EQ(outer.Refs(), 1);
    EXPECT_EQ(cf->CreateInstance(nullptr, __uuidof(IDriverEntry), nullptr), E_POINTER);
    void *out = kSentinel;
    // An interface DriverCallback does not have: the new object is destroyed.
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // Only the results of LockServer are checked here.
    EXPECT_EQ(cf->LockServer(TRUE), S_OK);
    EXPECT_EQ(cf->LockServer(FALSE), S_OK);
    cf->Release();
}

// ---- DriverCallback ------------------------------------------------------------------------

TEST_F(SkeletonTest, DriverCallbackAnswersIUnknownAndIDriverEntryOnly)
{
    IDriverEntry *entry = CreateDriverCallback(*driver);
    ASSERT_NE(entry, nullptr);

    IUnknown *unknown = nullptr;
    ASSERT_EQ(entry->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&unknown)), S_OK);
    // A query for IUnknown returns the same pointer as IDriverEntry.
    EXPECT_EQ(unknown, static_cast<IUnknown *>(entry));
    IDriverEntry *again = nullptr;
    ASSERT_EQ(unknown->QueryInterface(__uuidof(IDriverEntry), reinterpret_cast<void **>(&again)), S_OK);
    EXPECT_EQ(again, entry);

    // Each refusal, including the class id and the device's interface, must also clear the out
    // pointer.
    for (const GUID &iid : {IID_IClassFactory, __uuidof(IWDFDriver), __uuidof(IPnpCallbackHardware),
                            __uuidof(IWDFObject), CLSID_SkeletonTestDriver}) {
        void *out = kSentinel;
        EXPECT_EQ(entry->QueryInterface(iid, &out), E_NOINTERFACE) << winplat::GuidToString(iid);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(entry->QueryInterface(__uuidof(IDriverEntry), nullptr), E_POINTER);

    // Three references now: the creator's and the two answers.
    EXPECT_EQ(again->Release(), 2u);
    EXPECT_EQ(unknown->Release(), 1u);
    // AddRef and Release return the new count, and the last Release reaching 0 destroys the
    // callback.
    EXPECT_EQ(entry->AddRef(), 2u);
    EXPECT_EQ(entry->Release(), 1u);
    EXPECT_EQ(entry->Release(), 0u);
}

TEST_F(SkeletonTest, OnInitializeAndOnDeinitializeHaveNoEffect)
{
    IDriverEntry *entry = CreateDriverCallback(*driver);
    ASSERT_NE(entry, nullptr);
    FakeDriver fx;
    EXPECT_EQ(entry->OnInitialize(&fx), S_OK);
    entry->OnDeinitialize(&fx);
    // The callback kept no reference on the framework driver, created no device and called nothing
    // unexpected.
    EXPECT_EQ(fx.Refs(), 1);
    EXPECT_EQ(fx.createDeviceCalls, 0);
    EXPECT_EQ(fx.unexpectedCalls, 0);
    EXPECT_EQ(entry->Release(), 0u);
}

// Failures are driven through the instance id: the hex digits after a fail prefix become the
// returned HRESULT. A create failure comes before any device exists, so the framework holds none.
// A configure failure comes after CreateDevice, so the framework still holds the device. When the
// framework refuses the device, or the lock cannot be made, nothing is held.
TEST_F(SkeletonTest, OnDeviceAddCreatesAndConfiguresTheDevice)
{
    struct Case {
        const char *name;
        std::u16string instanceId;
        HRESULT createDeviceResult;
        int failLockInits;
        HRESULT expected;
        size_t devicesHeld;  // references the framework holds afterwards
    } cases[] = {
        {"success", u"ROOT\\TEST\\0000", S_OK, 0, S_OK, 1},
        {"CreateInstance fails", u"fail-create=80041234", S_OK, 0, (HRESULT)0x80041234, 0},
        {"Configure fails", u"fail-configure=8007001F", S_OK, 0, (HRESULT)0x8007001F, 1},
        {"the framework refuses the device", u"ROOT\\TEST\\0001", (HRESULT)0x80070490, 0, (HRESULT)0x80070490, 0},
        {"the object lock cannot be made", u"ROOT\\TEST\\0002", S_OK, 1,
         HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES), 0},
    };
    IDriverEntry *entry = CreateDriverCallback(*driver);
    ASSERT_NE(entry, nullptr);
    for (const Case &c : cases) {
        FakeDriver fx;
        fx.createDeviceResult = c.createDeviceResult;
        FakeDeviceInit init(c.instanceId);
        // With 0 failures the fault is off, so only the lock case is affected.
        winplat::faults::FailCriticalSectionInit(c.failLockInits, ERROR_NO_SYSTEM_RESOURCES);
        EXPECT_EQ(entry->OnDeviceAdd(&fx, &init), c.expected) << c.name;
        winplat::faults::FailCriticalSectionInit(0);
        ASSERT_EQ(fx.devices.size(), c.devicesHeld) << c.name;
        if (c.devicesHeld != 0) {
            // The device object is the one the framework was handed.
            IPnpCallbackHardware *hw = nullptr;
            // The device object must answer the device interface through the very reference the
            // framework keeps.
            ASSERT_EQ(fx.devices[0]->QueryInterface(__uuidof(IPnpCallbackHardware), reinterpret_cast<void **>(&hw)), S_OK);
            hw->Release();
        }
        // OnDeviceAdd neither kept nor gave back a reference: the
        // framework's is the last one.
        for (ULONG count : fx.ReleaseDevices()) {
            EXPECT_EQ(count, 0u) << c.name;
        }
        // Neither fake gained or lost a reference over the call.
        EXPECT_EQ(fx.Refs(), 1) << c.name;
        EXPECT_EQ(init.Refs(), 1) << c.name;
    }
    EXPECT_EQ(entry->Release(), 0u);
}

// ---- Tracing ------------------------------------------------------------------------------------

TEST(SkeletonTracing, TracePointsFollowTheEnabledLevelAndFlags)
{
    // The session enables the provider before the driver loads: the driver
    // is enabled when it registers.
    auto session = winplat::TraceSession::Start("skeleton-gating");
    ASSERT_TRUE(session);
    // Only the queue flag is enabled, at information level.
    ASSERT_EQ(session->Enable(SkeletonTestTraceControl, TRACE_LEVEL_INFORMATION, kQueueFlag), ERROR_SUCCESS);
    LoadedDriver driver;
    ASSERT_TRUE(driver.Ready());
    ASSERT_TRUE(driver.Attached());
    IDriverEntry *entry = CreateDriverCallback(driver);
    ASSERT_NE(entry, nullptr);
    // Each call adds a device for a fresh fake framework, then drops the framework's reference so
    // the device is gone before the next call.
    auto addDevice = [&] {
        FakeDriver fx;
        FakeDeviceInit init(u"ROOT\\TEST\\0000");
        EXPECT_EQ(entry->OnDeviceAdd(&fx, &init), S_OK);
        fx.ReleaseDevices();
    };

    addDevice();
    std::vector<winplat::TraceRecord> records = session->Take();
    // Both queue points pass, because error is more severe than information; the device points are
    // filtered out by their flag.
    ASSERT_EQ(PointsOf(records), (std::multiset<ULONG>{TEST_POINT_QUEUE_INFO, TEST_POINT_QUEUE_ERROR}));
    const winplat::TraceRecord &queueInfo =
        *std::find_if(records.begin(), records.end(), [](const auto &r) { return r.arguments.size() == 2; });
    EXPECT_EQ(queueInfo.messageGuid, SkeletonTestDeviceMessages);
    EXPECT_EQ(queueInfo.options, 0x2Bu);
    EXPECT_EQ(queueInfo.arguments[1], Bytes(u"queue", sizeof(u"queue")));
    EXPECT_NE(queueInfo.sequence, 0u);
    EXPECT_NE(queueInfo.timeStamp, 0);
    // Configure runs synchronously inside OnDeviceAdd, so the record carries the test thread's id.
    EXPECT_EQ(queueInfo.threadId, static_cast<ULONG>(gettid()));

    struct Case {
        UCHAR level;
        ULONG flags;
        std::multiset<ULONG> expected;
    } cases[] = {
        {TRACE_LEVEL_ERROR, kQueueFlag, {TEST_POINT_QUEUE_ERROR}},
        {TRACE_LEVEL_INFORMATION, kDeviceFlag, {TEST_POINT_DEVICE_INFO, TEST_POINT_DEVICE_ERROR}},
        {TRACE_LEVEL_WARNING, kDeviceFlag, {TEST_POINT_DEVICE_ERROR}},
        {TRACE_LEVEL_VERBOSE, 0xFFFFFFFF,
         {TEST_POINT_DEVICE_INFO, TEST_POINT_DEVICE_ERROR, TEST_POINT_QUEUE_INFO, TEST_POINT_QUEUE_ERROR}},
        {TRACE_LEVEL_INFORMATION, 0x3, {}},
        {TRACE_LEVEL_CRITICAL, 0xC, {}},
        {TRACE_LEVEL_NONE, 0xC, {}},
    };
    // A point passes when its level is no higher than the enabled one and its flag is set. So
    // warning with the device flag keeps only device error, while critical and none drop both
    // error points, whose level is error. Flags 0x3 share no bit with 0x4 or 0x8.
    for (const Case &c : cases) {
        ASSERT_EQ(session->Enable(SkeletonTestTraceControl, c.level, c.flags), ERROR_SUCCESS);
        addDevice();
        EXPECT_EQ(PointsOf(session->Take()), c.expected)
            << "level " << int(c.level) << " flags 0x" << std::hex << c.flags;
    }

    // The device's wide string and GUID arguments arrive whole.
    ASSERT_EQ(session->Enable(SkeletonTestTraceControl, TRACE_LEVEL_INFORMATION, kDeviceFlag), ERROR_SUCCESS);
    addDevice();
    records = session->Take();
    // Device info is the only record with three arguments; its third argument is the 16 raw bytes
    // of the class id.
    auto deviceInfo = std::find_if(records.begin(), records.end(), [](const auto &r) { return r.arguments.size() == 3; });
    ASSERT_NE(deviceInfo, records.end());
    EXPECT_EQ(deviceInfo->arguments[1], Bytes(u"device", sizeof(u"device")));
    EXPECT_EQ(deviceInfo->arguments[2], Bytes(&CLSID_SkeletonTestDriver, sizeof(GUID)));

    // Disabled: silent again.
    ASSERT_EQ(session->Disable(SkeletonTestTraceControl), ERROR_SUCCESS);
    addDevice();
    // A count of 0 relies on the earlier Take having emptied the session.
    EXPECT_EQ(session->Count(), 0u);
    EXPECT_EQ(entry->Release(), 0u);
}

TEST(SkeletonTracing, SilentUntilASessionEnablesTheProvider)
{
    auto session = winplat::TraceSession::Start("skeleton-silent");
    ASSERT_TRUE(session);
    LoadedDriver driver;
    ASSERT_TRUE(driver.Attached());
    IDriverEntry *entry = CreateDriverCallback(driver);
    ASSERT_NE(entry, nullptr);
    FakeDriver fx;
    FakeDeviceInit init(u"ROOT\\TEST\\0000");
    EXPECT_EQ(entry->OnDeviceAdd(&fx, &init), S_OK);
    // A session that has started but not enabled the provider receives nothing.
    EXPECT_EQ(session->Count(), 0u);

    ASSERT_EQ(session->Enable(SkeletonTestTraceControl, TRACE_LEVEL_VERBOSE, 0xFFFFFFFF), ERROR_SUCCESS);
    EXPECT_EQ(entry->OnDeviceAdd(&fx, &init), S_OK);
    // Enabling after the load reaches the driver that is already loaded: verbose level with all
    // flags passes all four points. fx now holds both devices until ReleaseDevices.
    EXPECT_EQ(session->Count(), 4u);
    fx.ReleaseDevices();
    entry->Release();
}

TEST(SkeletonTracing, CallbackRefusesOtherRequestsWithoutChangingTheEnableState)
{
    auto session = winplat::TraceSession::Start("skeleton-requests");
    ASSERT_TRUE(session);
    LoadedDriver driver;
    ASSERT_TRUE(driver.Attached());
    ASSERT_EQ(session->Enable(SkeletonTestTraceControl, TRACE_LEVEL_INFORMATION, kQueueFlag), ERROR_SUCCESS);

    for (WMIDPREQUESTCODE code : {WMI_GET_ALL_DATA, WMI_GET_SINGLE_INSTANCE, WMI_SET_SINGLE_INSTANCE, WMI_SET_SINGLE_ITEM,
                                  WMI_ENABLE_COLLECTION, WMI_DISABLE_COLLECTION, WMI_REGINFO, WMI_EXECUTE_METHOD}) {
        // Each of the eight requests gets the same single reply.
        EXPECT_EQ(winplat::SendTraceProviderRequest(SkeletonTestTraceControl, code), std::vector<ULONG>{87})
            << "request " << code;
    }

    IDriverEntry *entry = CreateDriverCallback(driver);
    ASSERT_NE(entry, nullptr);
    FakeDriver fx;
    FakeDeviceInit init(u"ROOT\\TEST\\0000");
    EXPECT_EQ(entry->OnDeviceAdd(&fx, &init), S_OK);
    // Both queue points still pass, so the requests left the earlier enable state untouched.
    EXPECT_EQ(PointsOf(session->Take()), (std::multiset<ULONG>{TEST_POINT_QUEUE_INFO, TEST_POINT_QUEUE_ERROR}));
    fx.ReleaseDevices();
    entry->Release();
}

TEST(SkeletonTracing, UnloadUnregistersTheProvider)
{
    {
        LoadedDriver driver;
        ASSERT_TRUE(driver.Attached());
        // While the driver is loaded exactly one provider answers; after unload none does.
        EXPECT_EQ(winplat::SendTraceProviderRequest(SkeletonTestTraceControl, WMI_GET_ALL_DATA).size(), 1u);
    }
    EXPECT_TRUE(winplat::SendTraceProviderRequest(SkeletonTestTraceControl, WMI_GET_ALL_DATA).empty());
}

// ---- Module initialisation failure ------------------------------------------------------------------

TEST(SkeletonLoad, DllMainRefusesTheLoadWhenAModuleObjectFailedToInitialise)
{
    // The two module objects initialise one critical section each while the
    // library loads; failing either one fails the module.
    for (int failures : {1, 2}) {
        // Switched on before construction, so the failures land while dlopen runs the module
        // objects' initialisation.
        winplat::faults::FailCriticalSectionInit(failures);
        {
            LoadedDriver driver;
            // Switched off as soon as the load is done, so detach and later steps are not
            // affected.
            winplat::faults::FailCriticalSectionInit(0);
            ASSERT_TRUE(driver.Ready());
            EXPECT_FALSE(driver.Attached()) << failures;
            void *out = kSentinel;
            // A refused module answers E_UNEXPECTED but still clears the out pointer, and a null
            // out pointer still gets E_POINTER.
            EXPECT_EQ(driver.GetClassObject(CLSID_SkeletonTestDriver, IID_IClassFactory, &out), E_UNEXPECTED);
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(driver.GetClassObject(CLSID_SkeletonTestDriver, IID_IClassFactory, nullptr), E_POINTER);
        }
        // The refused load's detach took its trace provider away.
        EXPECT_TRUE(winplat::SendTraceProviderRequest(SkeletonTestTraceControl, WMI_GET_ALL_DATA).empty());
    }
    // Nothing is left over for the next load.
    LoadedDriver driver;
    // This last load must attach normally.
    EXPECT_TRUE(driver.Attached());
}

}  // namespace
