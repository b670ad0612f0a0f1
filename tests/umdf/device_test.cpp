// Device services (property stores, interfaces, links, instance id), the
// driver host's loading and unloading, and the verifier's checks of driver
// lifetimes.
#include <cstring>
#include <future>

#include "umdftest.h"
#include "waituntil.h"

namespace umdftest {
namespace {

// Adds only the shared body of the two blocked-callback tests to UmdfTest.
class DeviceTest : public UmdfTest {
protected:
    void ExpectABlockedCallbackReported(bool afterIdleSpell);
};

// {A4C2E915-3B70-4D8F-9E16-57B0D2F4A8C3}
constexpr GUID kOtherInterface = {0xA4C2E915, 0x3B70, 0x4D8F, {0x9E, 0x16, 0x57, 0xB0, 0xD2, 0xF4, 0xA8, 0xC3}};
// {0B5D7E29-C4A1-4F3E-8D62-1E9A7C35B0F4}: never created.
constexpr GUID kUnknownInterface = {0x0B5D7E29, 0xC4A1, 0x4F3E, {0x8D, 0x62, 0x1E, 0x9A, 0x7C, 0x35, 0xB0, 0xF4}};

// Queries the device for its property-store factory and fills a root whose qualifier depends on
// the class. The hardware key takes a service name, and any other class takes a legacy map name.
// The HRESULT comes back through hr, and the store comes back null on failure. The factory is
// released before returning, and the caller owns the store's reference.
IWDFNamedPropertyStore2 *OpenStore(IWDFDevice *device, WDF_PROPERTY_STORE_ROOT_CLASS rootClass, PCWSTR name,
                                   WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags, REGSAM access, HRESULT *hr,
                                   WDF_PROPERTY_STORE_DISPOSITION *disposition = nullptr)
{
    IWDFPropertyStoreFactory *factory = nullptr;
    *hr = device->QueryInterface(IID_PPV_ARGS(&factory));
    if (FAILED(*hr)) {
        return nullptr;
    }
    // Zeroing the root and setting LengthCb to its full size matters: the test below shows a root
    // one byte short is refused with E_INVALIDARG.
    WDF_PROPERTY_STORE_ROOT root{};
    root.LengthCb = sizeof root;
    root.RootClass = rootClass;
    if (rootClass == WdfPropertyStoreRootClassHardwareKey) {
        root.Qualifier.HardwareKey.ServiceName = name;
    } else {
        root.Qualifier.LegacyHardwareKey.LegacyMapName = name;
    }
    IWDFNamedPropertyStore2 *store = nullptr;
    *hr = factory->RetrieveDevicePropertyStore(&root, flags, access, nullptr, &store, disposition);
    factory->Release();
    return store;
}

// Writes one value of each registry type straight into the simulated hardware key, then checks how
// the store maps them: REG_SZ and REG_EXPAND_SZ to VT_LPWSTR, REG_DWORD to VT_UI4, REG_MULTI_SZ to
// a VT_LPWSTR vector, and REG_BINARY to VT_BLOB.
TEST_F(DeviceTest, PropertyStoresReadAndWriteTheHardwareKeyAndTheLegacyMap)
{
    StartHost();
    const std::u16string id = u"ROOT\\PORTS\\0000";
    // The key path comes from the machine for this instance id, so the values land where the
    // device's store will look.
    const std::u16string key = m_machine.HardwareKeyPath(id);
    auto &reg = m_machine.registry;
    ASSERT_EQ(ERROR_SUCCESS, reg.CreateKey(key));
    reg.SetValue(key, u"PortName", simmachine::RegSz(u"COM7"));
    reg.SetValue(key, u"Expanded", simmachine::RegSz(u"%X%", REG_EXPAND_SZ));
    reg.SetValue(key, u"Count", simmachine::RegDword(42));
    reg.SetValue(key, u"Names", simmachine::RegMultiSz({u"a", u"bc"}));
    const BYTE bytes[3] = {1, 2, 3};
    reg.SetValue(key, u"Raw", simmachine::RegBinary(bytes, 3));

    IWDFDevice2 *fx = nullptr;
    AddAndStart(id, DeviceSetup{nullptr, {}, {}, &fx});
    HRESULT hr = E_FAIL;
    // Opened with KEY_QUERY_VALUE alone, this store can read but, as checked below, not write.
    IWDFNamedPropertyStore2 *reader =
        OpenStore(fx, WdfPropertyStoreRootClassHardwareKey, WDF_PROPERTY_STORE_HARDWARE_KEY_ROOT, WdfPropertyStoreNormal,
                  KEY_QUERY_VALUE, &hr);
    ASSERT_EQ(S_OK, hr);

    PROPVARIANT pv;
    PropVariantInit(&pv);
    ASSERT_EQ(S_OK, reader->GetNamedValue(u"PortName", &pv));
    ASSERT_EQ(VT_LPWSTR, pv.vt);
    EXPECT_EQ(std::u16string(u"COM7"), pv.pwszVal);
    PropVariantClear(&pv);
    ASSERT_EQ(S_OK, reader->GetNamedValue(u"Expanded", &pv));
    // Only the type is checked for the expandable string, not its text.
    EXPECT_EQ(VT_LPWSTR, pv.vt);
    PropVariantClear(&pv);
    ASSERT_EQ(S_OK, reader->GetNamedValue(u"Count", &pv));
    EXPECT_EQ(VT_UI4, pv.vt);
    EXPECT_EQ(42u, pv.ulVal);
    PropVariantClear(&pv);
    ASSERT_EQ(S_OK, reader->GetNamedValue(u"Names", &pv));
    ASSERT_EQ(VT_VECTOR | VT_LPWSTR, pv.vt);
    ASSERT_EQ(2u, pv.calpwstr.cElems);
    EXPECT_EQ(std::u16string(u"bc"), pv.calpwstr.pElems[1]);
    PropVariantClear(&pv);
    ASSERT_EQ(S_OK, reader->GetNamedValue(u"Raw", &pv));
    ASSERT_EQ(VT_BLOB, pv.vt);
    ASSERT_EQ(3u, pv.blob.cbSize);
    EXPECT_EQ(0, std::memcmp(bytes, pv.blob.pBlobData, 3));
    PropVariantClear(&pv);

    // A missing value leaves the variant as it was.
    pv.vt = VT_UI1;
    EXPECT_EQ(kNotFound, reader->GetNamedValue(u"BoundUniqueId", &pv));
    EXPECT_EQ(VT_UI1, pv.vt);
    PropVariantInit(&pv);
    // The variant is a well-formed VT_UI4, so the E_ACCESSDENIED below comes from the query-only
    // access mask, not from the argument.
    pv.vt = VT_UI4;
    pv.ulVal = 1;
    EXPECT_EQ(E_ACCESSDENIED, reader->SetNamedValue(u"Count", &pv));
    reader->Release();

    // With KEY_SET_VALUE alone the store can write and delete but not read back. The write is
    // therefore checked in the registry itself.
    IWDFNamedPropertyStore2 *writer =
        OpenStore(fx, WdfPropertyStoreRootClassHardwareKey, WDF_PROPERTY_STORE_HARDWARE_KEY_ROOT, WdfPropertyStoreNormal,
                  KEY_SET_VALUE, &hr);
    ASSERT_EQ(S_OK, hr);
    PROPVARIANT text;
    PropVariantInit(&text);
    text.vt = VT_LPWSTR;
    // text points at a string literal, so it is never passed to PropVariantClear.
    text.pwszVal = const_cast<LPWSTR>(u"0123");
    EXPECT_EQ(S_OK, writer->SetNamedValue(u"BoundUniqueId", &text));
    EXPECT_EQ(E_ACCESSDENIED, writer->GetNamedValue(u"BoundUniqueId", &pv));
    simmachine::RegValue stored;
    ASSERT_EQ(ERROR_SUCCESS, reg.GetValue(key, u"BoundUniqueId", &stored));
    EXPECT_EQ(simmachine::RegSz(u"0123"), stored);
    EXPECT_EQ(S_OK, writer->DeleteNamedValue(u"BoundUniqueId"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, reg.GetValue(key, u"BoundUniqueId", &stored));
    writer->Release();

    // The legacy map: created volatile on first use, opened afterwards.
    WDF_PROPERTY_STORE_DISPOSITION disposition = OpenedExistingStore;
    // Without the create flag, a legacy map key that does not exist yet is an error: null store
    // and kNotFound.
    EXPECT_EQ(nullptr, OpenStore(fx, WdfPropertyStoreRootClassLegacyHardwareKey, u"SERIALCOMM", WdfPropertyStoreNormal,
                                 KEY_SET_VALUE, &hr));
    EXPECT_EQ(kNotFound, hr);
    // disposition was preset to OpenedExistingStore, so CreatedNewStore proves the factory wrote
    // it.
    IWDFNamedPropertyStore2 *map = OpenStore(fx, WdfPropertyStoreRootClassLegacyHardwareKey, u"SERIALCOMM",
                                             WdfPropertyStoreCreateVolatile, KEY_SET_VALUE, &hr, &disposition);
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ(CreatedNewStore, disposition);
    text.pwszVal = const_cast<LPWSTR>(u"COM7");
    EXPECT_EQ(S_OK, map->SetNamedValue(u"\\Device\\00000042", &text));
    map->Release();
    bool isVolatile = false;
    // The SERIALCOMM map is created under HKLM\HARDWARE\DEVICEMAP and flagged volatile.
    ASSERT_EQ(ERROR_SUCCESS, reg.IsVolatileKey(u"HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM", &isVolatile));
    EXPECT_TRUE(isVolatile);
    ASSERT_EQ(ERROR_SUCCESS, reg.GetValue(u"HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM", u"\\Device\\00000042", &stored));
    EXPECT_EQ(simmachine::RegSz(u"COM7"), stored);
    // The same create-volatile request now finds the key and reports OpenedExistingStore.
    map = OpenStore(fx, WdfPropertyStoreRootClassLegacyHardwareKey, u"SERIALCOMM", WdfPropertyStoreCreateVolatile,
                    KEY_SET_VALUE, &hr, &disposition);
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ(OpenedExistingStore, disposition);
    map->Release();

    IWDFPropertyStoreFactory *factory = nullptr;
    ASSERT_EQ(S_OK, fx->QueryInterface(IID_PPV_ARGS(&factory)));
    WDF_PROPERTY_STORE_ROOT bad{};
    // A LengthCb one byte short of the structure is refused with E_INVALIDARG before anything is
    // opened.
    bad.LengthCb = sizeof bad - 1;
    bad.RootClass = WdfPropertyStoreRootClassHardwareKey;
    IWDFNamedPropertyStore2 *none = nullptr;
    EXPECT_EQ(E_INVALIDARG, factory->RetrieveDevicePropertyStore(&bad, WdfPropertyStoreNormal, KEY_QUERY_VALUE, nullptr,
                                                                 &none, nullptr));
    factory->Release();
    RemoveAll();
}

// configure runs inside the device add, and its HRESULT is the add's outcome. Probes whose failure
// is expected only record their results, so the add still succeeds.
TEST_F(DeviceTest, InterfacesFollowTheDevicesStateAndLinksOpenIt)
{
    StartHost();
    const std::u16string id = u"ROOT\\PORTS\\0001";
    IWDFDevice2 *fx = nullptr;
    std::u16string instanceId;
    HRESULT small = S_OK, unknownInterface = S_OK, usbFactory = S_OK;
    DeviceSetup setup{nullptr, {}, {kTestInterface, kOtherInterface}, &fx};
    setup.configure = [&](IWDFDevice2 *d) {
        DWORD size = 0;
        // Asking with a null buffer returns the size needed.
        HRESULT hr = d->RetrieveDeviceInstanceId(nullptr, &size);
        if (FAILED(hr)) {
            return hr;
        }
        // The buffer is filled with '?' and read back only up to its first zero, so the id check
        // passes only if the call wrote a terminator within size units.
        std::u16string buffer(size, u'?');
        // One unit short must fail with ERROR_INSUFFICIENT_BUFFER.
        DWORD tooSmall = size - 1;
        small = d->RetrieveDeviceInstanceId(buffer.data(), &tooSmall);
        hr = d->RetrieveDeviceInstanceId(buffer.data(), &size);
        instanceId.assign(buffer.c_str());
        unknownInterface = d->AssignDeviceInterfaceState(&kUnknownInterface, nullptr, TRUE);
        IWDFUsbTargetFactory *factory = nullptr;
        usbFactory = d->QueryInterface(IID_PPV_ARGS(&factory));
        // Turning kOtherInterface off and creating the link happen only if the full-size retrieval
        // succeeded.
        if (SUCCEEDED(hr)) {
            hr = d->AssignDeviceInterfaceState(&kOtherInterface, nullptr, FALSE);
        }
        if (SUCCEEDED(hr)) {
            hr = d->CreateSymbolicLink(u"\\DosDevices\\Global\\TESTPORT");
        }
        return hr;
    };
    auto *device = AddDevice(id, setup);
    EXPECT_EQ(id, instanceId);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), small);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), unknownInterface);
    EXPECT_EQ(E_NOINTERFACE, usbFactory);
    // After the add alone no interface is enabled yet, though the link already exists.
    EXPECT_FALSE(m_machine.Enabled(id, kTestInterface));
    EXPECT_EQ((std::vector<std::pair<std::u16string, std::u16string>>{{id, u"\\DosDevices\\Global\\TESTPORT"}}),
              m_machine.Links());

    // Starting enables each listed interface except the one configure turned off; the driver can
    // still enable that one itself later.
    ASSERT_EQ(S_OK, Host().StartDevice(device));
    EXPECT_TRUE(m_machine.Enabled(id, kTestInterface));
    EXPECT_FALSE(m_machine.Enabled(id, kOtherInterface));
    EXPECT_EQ(S_OK, fx->AssignDeviceInterfaceState(&kOtherInterface, nullptr, TRUE));
    EXPECT_TRUE(m_machine.Enabled(id, kOtherInterface));

    // Another device opens this one by its link name.
    HRESULT opened = E_FAIL;
    // A second device opens the first by the \\.\TESTPORT name, which resolves through the link
    // made above. prepare returns S_OK either way, so the outcome is read from `opened`. release
    // drops the target.
    auto *opener = new Callbacks();
    IWDFRemoteTarget *target = nullptr;
    opener->prepare = [&](IWDFDevice *d) {
        IWDFDevice2 *d2 = nullptr;
        d->QueryInterface(IID_PPV_ARGS(&d2));
        HRESULT hr = d2->CreateRemoteTarget(nullptr, nullptr, &target);
        d2->Release();
        opened = SUCCEEDED(hr) ? target->OpenFileByName(u"\\\\.\\TESTPORT", GENERIC_READ, nullptr) : hr;
        return S_OK;
    };
    opener->release = [&](IWDFDevice *) {
        if (target != nullptr) {
            target->Release();
        }
        return S_OK;
    };
    AddAndStart(u"ROOT\\OTHER\\0000", DeviceSetup{opener});
    EXPECT_EQ(S_OK, opened);

    // Stopping disables both interfaces, including the one the driver enabled itself.
    ASSERT_EQ(S_OK, Host().StopDevice(device));
    EXPECT_FALSE(m_machine.Enabled(id, kTestInterface));
    EXPECT_FALSE(m_machine.Enabled(id, kOtherInterface));
    RemoveAll();
}

// ---- Loading drivers ------------------------------------------------------------------------

struct LoadCase {
    // Becomes the suffix of the instantiated test's name.
    const char *name;
    // Changes the test driver's hooks before the host loads it.
    void (*arrange)(DriverHooks &);
    CLSID clsid;
    HRESULT expected;
};

class LoadTest : public UmdfTest, public ::testing::WithParamInterface<LoadCase> {};

// A failed load must still clear the out pointer, which starts non-null so the check proves it was
// written. It must also attach and detach the DLL exactly once and leave no entry objects.
TEST_P(LoadTest, AFailedLoadLeavesNothingBehind)
{
    const LoadCase &c = GetParam();
    c.arrange(Hooks());
    int attachesBefore = Hooks().attaches;
    int detachesBefore = Hooks().detaches;
    m_host = umdf::DriverHost::Create(m_machine, {});
    umdf::HostDriver *driver = reinterpret_cast<umdf::HostDriver *>(0x1);
    EXPECT_EQ(c.expected, m_host->LoadDriver(UMDF_TEST_DRIVER, c.clsid, &driver));
    EXPECT_EQ(nullptr, driver);
    EXPECT_EQ(attachesBefore + 1, Hooks().attaches.load());
    EXPECT_EQ(detachesBefore + 1, Hooks().detaches.load());
    EXPECT_EQ(0, Hooks().entryObjects.load());
}

// Four cases: DllMain refusing attach gives ERROR_DLL_INIT_FAILED, a newer framework minor version
// gives ERROR_NOT_SUPPORTED, an interface GUID used as a class gives CLASS_E_CLASSNOTAVAILABLE,
// and a failing initialize passes its HRESULT through.
INSTANTIATE_TEST_SUITE_P(
    Failures, LoadTest,
    ::testing::Values(
        LoadCase{"DllMainRefuses",
                 [](DriverHooks &h) { h.dllMain = [](DWORD reason) { return reason == DLL_PROCESS_ATTACH ? FALSE : TRUE; }; },
                 kTestDriverClsid, HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED)},
        LoadCase{"NewerFramework", [](DriverHooks &h) { h.versionMinor = 12; }, kTestDriverClsid,
                 HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)},
        LoadCase{"UnknownClass", [](DriverHooks &) {}, kTestInterface, CLASS_E_CLASSNOTAVAILABLE},
        LoadCase{"InitializeFails",
                 [](DriverHooks &h) { h.onInitialize = [](IWDFDriver *) { return E_ACCESSDENIED; }; },
                 kTestDriverClsid, E_ACCESSDENIED}),
    [](const auto &info) { return std::string(info.param.name); });

// Loading the same driver again returns the driver already loaded and keeps one entry object.
// Unloading is refused with ERROR_DEVICE_IN_USE while a device exists, and succeeds after removal
// with initialize then deinitialize and one detach.
TEST_F(DeviceTest, ADriverUnloadsOnlyWithoutDevicesAndInReverseOrder)
{
    std::vector<std::string> calls;
    Hooks().onInitialize = [&](IWDFDriver *) {
        calls.push_back("initialize");
        return S_OK;
    };
    Hooks().onDeinitialize = [&](IWDFDriver *) { calls.push_back("deinitialize"); };
    int detaches = Hooks().detaches;
    StartHost();
    umdf::HostDriver *again = nullptr;
    ASSERT_EQ(S_OK, Host().LoadDriver(UMDF_TEST_DRIVER, kTestDriverClsid, &again));
    EXPECT_EQ(Driver(), again);
    EXPECT_EQ(1, Hooks().entryObjects.load());

    // A device whose add fails after its device was made leaves nothing.
    Hooks().onDeviceAdd = [](IWDFDriver *driver, IWDFDeviceInitialize *init) {
        // The device is created and then the add fails, so the host must undo a device that
        // already exists.
        auto *cb = new Callbacks();
        cb->prepare = [](IWDFDevice *) { return S_OK; };
        IWDFDevice *device = nullptr;
        HRESULT hr = driver->CreateDevice(init, cb->Unknown(), &device);
        if (SUCCEEDED(hr)) {
            device->Release();
        }
        return E_FAIL;
    };
    umdf::DeviceDescription description;
    description.instanceId = u"ROOT\\TEST\\0009";
    // Starts non-null so the check below proves AddDevice cleared it.
    umdf::HostDevice *failed = reinterpret_cast<umdf::HostDevice *>(0x1);
    EXPECT_EQ(E_FAIL, Host().AddDevice(Driver(), description, &failed));
    EXPECT_EQ(nullptr, failed);
    // No Callbacks object stays alive, so the failed add released the one it made.
    EXPECT_EQ(0, Callbacks::s_live.load());

    auto *device = AddAndStart(u"ROOT\\TEST\\0000", DeviceSetup{});
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE), Host().UnloadDriver(Driver()));
    Remove(device);
    EXPECT_EQ(S_OK, Host().UnloadDriver(Driver()));
    EXPECT_EQ((std::vector<std::string>{"initialize", "deinitialize"}), calls);
    EXPECT_EQ(detaches + 1, Hooks().detaches.load());
    EXPECT_EQ(0, Hooks().entryObjects.load());
    // Cleared so the hooks no longer hold lambdas that refer to the local calls.
    Hooks().onInitialize = nullptr;
    Hooks().onDeinitialize = nullptr;
}

// ---- Verifier --------------------------------------------------------------------------------

TEST_F(DeviceTest, ACallbackObjectStillReferencedAfterItsDriverUnloadsIsReported)
{
    StartHost();
    auto *dev = new Callbacks();
    dev->prepare = [](IWDFDevice *) { return S_OK; };
    // This extra reference keeps the callback object alive past its driver's unload.
    dev->AddRef();  // a reference nobody gives back in time
    auto *device = AddAndStart(u"ROOT\\TEST\\0000", DeviceSetup{dev});
    Remove(device);
    // While the driver is still loaded, an outstanding reference is not yet reported.
    EXPECT_TRUE(TakeReports("still referenced").empty()) << "reported before the driver unloaded";
    EXPECT_EQ(S_OK, Host().UnloadDriver(Driver()));
    auto reports = TakeReports("still referenced after its driver unloaded");
    ASSERT_EQ(1u, reports.size());
    EXPECT_NE(std::string::npos, reports[0].find("1 reference(s)")) << reports[0];
    // Only the test's own reference remains after the framework released its own.
    EXPECT_EQ(1u, dev->Count());  // ours alone: the framework gave back its own
    dev->Release();
}

// A callback that blocks is reported while it blocks: one that starts while
// the watchdog is checking, and one that starts after an idle spell has put
// the watchdog to sleep (the callback's start must wake it).
void DeviceTest::ExpectABlockedCallbackReported(bool afterIdleSpell)
{
    umdf::HostOptions options;
    // A short threshold makes the watchdog report within the test's wait.
    options.blockedReportAfter = 100ms;
    StartHost(options);
    auto *q = new Callbacks();
    // The callback blocks until the "callback blocked" report exists, and completes with E_FAIL if
    // it never comes, so the Ioctl check below fails.
    q->ioctl = [this](IWDFIoQueue *, IWDFIoRequest *r, ULONG, SIZE_T, SIZE_T) {
        r->Complete(WaitForReport("callback blocked") ? S_OK : E_FAIL);
    };
    auto *device = AddAndStart(u"ROOT\\TEST\\0000",
                               DeviceSetup{nullptr, {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestDeviceIoControl}, q}}});
    auto *file = Open(device);
    // Waits for the watchdog to park with no callback running, so the ioctl's start has to wake
    // it.
    if (afterIdleSpell) {
        ASSERT_TRUE(testsupport::WaitUntil([&] { return Host().WatchdogParked(); }, kWait))
            << "the watchdog keeps waking with no callback running";
    }
    // Ioctl returns only once the callback completes, which is after the report.
    EXPECT_EQ(S_OK, Ioctl(file, 1, nullptr, 0, nullptr, 0));
    auto reports = TakeReports("callback blocked");
    ASSERT_EQ(1u, reports.size());
    EXPECT_NE(std::string::npos, reports[0].find("OnDeviceIoControl")) << reports[0];
    Host().CloseFile(file);
    RemoveAll();
}

TEST_F(DeviceTest, ABlockedCallbackIsReportedWhileItBlocks) { ExpectABlockedCallbackReported(false); }

TEST_F(DeviceTest, ACallbackThatBlocksAfterAnIdleSpellIsReported) { ExpectABlockedCallbackReported(true); }

TEST_F(DeviceTest, RemovalReportsAndCompletesRequestsTheDriverNeverCompletes)
{
    umdf::HostOptions options;
    options.blockedReportAfter = 100ms;
    StartHost(options);
    Held held;
    auto *q = new Callbacks();
    // The callback keeps each request in held and never completes it.
    q->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG, SIZE_T, SIZE_T) { held.Put(r); };
    auto *device = AddAndStart(u"ROOT\\TEST\\0000",
                               DeviceSetup{nullptr, {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestDeviceIoControl}, q}}});
    auto *file = Open(device);
    // std::launch::async runs Ioctl on its own thread, so the test thread can remove the device
    // while that call waits for its request.
    auto forgotten = std::async(std::launch::async, [&] { return Ioctl(file, 1, nullptr, 0, nullptr, 0); });
    ASSERT_NE(nullptr, held.Take());
    Remove(device, true);
    // Removal completes the forgotten request with kDeviceGone and reports it once, naming its
    // request type.
    EXPECT_EQ(kDeviceGone, forgotten.get());
    auto reports = TakeReports("not completed by the driver");
    ASSERT_EQ(1u, reports.size());
    EXPECT_NE(std::string::npos, reports[0].find("device I/O control")) << reports[0];
    Host().CloseFile(file);
}

}  // namespace
}  // namespace umdftest
