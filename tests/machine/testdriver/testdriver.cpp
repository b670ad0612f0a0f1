// A small user-mode driver for the machine's own tests: one device interface,
// an optional symbolic link, a default queue that echoes, stores and parks
// requests, and failures on demand from its hardware key (see testdriver.h).
#include <windows.h>
#include <wudfddi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "testdriver.h"

// The version record UMDF looks up under this exported name.
EXTERN_C __declspec(dllexport) const UMDF_VERSION_DATA Microsoft_WDF_UMDF_Version = {1, 11, 0};

namespace {

// Reference counting shared by the callback objects below.
class RefCounted {
public:
    // The destructor is virtual so that delete this in ReleaseImpl runs the derived class's
    // destructor.
    virtual ~RefCounted() = default;
    ULONG AddRefImpl() { return ++refs_; }
    ULONG ReleaseImpl()
    {
        // Each object starts with the single reference its creator holds. The release that reaches
        // zero deletes it.
        const ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

private:
    std::atomic<ULONG> refs_{1};
};

// Supplies AddRef and Release for a COM class. Unknown converts through the first base, so an
// object with several interface bases always hands out the same IUnknown pointer.
#define MT_IUNKNOWN_BODY(first)                                               \
    STDMETHOD_(ULONG, AddRef)() override { return AddRefImpl(); }             \
    STDMETHOD_(ULONG, Release)() override { return ReleaseImpl(); }           \
    IUnknown *Unknown() { return static_cast<first *>(this); }

template <class I>
bool Answer(REFIID riid, I *self, void **ppv)
{
    if (IsEqualIID(riid, __uuidof(I))) {
        self->AddRef();
        *ppv = self;
        return true;
    }
    return false;
}

// Returns 0 when the value is missing or is not VT_UI4, so a hardware key without Mode runs the
// driver normally.
DWORD ReadDword(IWDFNamedPropertyStore *store, PCWSTR name)
{
    PROPVARIANT pv;
    PropVariantInit(&pv);
    DWORD value = 0;
    if (SUCCEEDED(store->GetNamedValue(name, &pv)) && pv.vt == VT_UI4) {
        value = pv.ulVal;
    }
    PropVariantClear(&pv);
    return value;
}

// Returns an empty string when the value is missing, null or not a string. ConfigureDevice treats
// empty as no link.
std::u16string ReadString(IWDFNamedPropertyStore *store, PCWSTR name)
{
    PROPVARIANT pv;
    PropVariantInit(&pv);
    std::u16string value;
    if (SUCCEEDED(store->GetNamedValue(name, &pv)) && pv.vt == VT_LPWSTR && pv.pwszVal != nullptr) {
        value = pv.pwszVal;
    }
    PropVariantClear(&pv);
    return value;
}

// Per-device state shared by the device's callbacks and its queue. Mode is set by ConfigureDevice
// before any queue exists.
class TestDevice : public IPnpCallbackHardware, public RefCounted {
public:
    MT_IUNKNOWN_BODY(IPnpCallbackHardware)

    STDMETHOD(QueryInterface)(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) {
            AddRef();
            *ppv = Unknown();
            return S_OK;
        }
        return Answer<IPnpCallbackHardware>(riid, this, ppv) ? S_OK : E_NOINTERFACE;
    }

    STDMETHOD(OnPrepareHardware)(IWDFDevice *) override
    {
        ++prepared;
        // Mode 2 fails start only after counting the attempt, so the hardware-count request can
        // see the failed prepare.
        return mode == 2 ? MT_START_FAILURE : S_OK;
    }

    STDMETHOD(OnReleaseHardware)(IWDFDevice *) override
    {
        ++released;
        return S_OK;
    }

    DWORD mode = 0;
    IWDFIoQueue *parkQueue = nullptr;  // no reference: the device owns its queues
    // Reported in this order by IOCTL_MT_HARDWARE_COUNTS.
    std::atomic<DWORD> prepared{0};
    std::atomic<DWORD> released{0};
    std::atomic<DWORD> parked{0};
    std::mutex mu;
    std::vector<BYTE> stored;  // guarded by mu: what writes left for reads
};

class TestQueue : public IQueueCallbackRead,
                  public IQueueCallbackWrite,
                  public IQueueCallbackDeviceIoControl,
                  public RefCounted {
public:
    // The queue holds a reference to the device, so stored data and counters stay valid for as
    // long as the queue callback lives.
    explicit TestQueue(TestDevice *device) : device_(device) { device_->AddRef(); }
    ~TestQueue() override { device_->Release(); }

    MT_IUNKNOWN_BODY(IQueueCallbackRead)

    STDMETHOD(QueryInterface)(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) {
            AddRef();
            *ppv = Unknown();
            return S_OK;
        }
        if (Answer<IQueueCallbackRead>(riid, this, ppv) || Answer<IQueueCallbackWrite>(riid, this, ppv) ||
            Answer<IQueueCallbackDeviceIoControl>(riid, this, ppv)) {
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    // Returns bytes from the front of the store, as many as fit, and removes them. For example,
    // with 10 bytes stored a 4-byte read returns 4 and leaves 6. An empty store completes with 0.
    STDMETHOD_(void, OnRead)(IWDFIoQueue *, IWDFIoRequest *request, SIZE_T) override
    {
        IWDFMemory *memory = nullptr;
        request->GetOutputMemory(&memory);
        SIZE_T size = 0;
        BYTE *buffer = memory ? static_cast<BYTE *>(memory->GetDataBuffer(&size)) : nullptr;
        SIZE_T taken = 0;
        {
            std::lock_guard<std::mutex> lock(device_->mu);
            taken = std::min(size, device_->stored.size());
            // buffer is null only when memory is, and then size is 0, so taken is 0 and the copy
            // is skipped.
            if (taken != 0) {
                std::memcpy(buffer, device_->stored.data(), taken);
                device_->stored.erase(device_->stored.begin(), device_->stored.begin() + taken);
            }
        }
        if (memory) {
            memory->Release();
        }
        request->CompleteWithInformation(S_OK, taken);
    }

    // Appends the whole input to the store and completes with its length. A missing buffer counts
    // as zero bytes.
    STDMETHOD_(void, OnWrite)(IWDFIoQueue *, IWDFIoRequest *request, SIZE_T) override
    {
        IWDFMemory *memory = nullptr;
        request->GetInputMemory(&memory);
        SIZE_T size = 0;
        const BYTE *buffer = memory ? static_cast<const BYTE *>(memory->GetDataBuffer(&size)) : nullptr;
        if (size != 0) {
            std::lock_guard<std::mutex> lock(device_->mu);
            device_->stored.insert(device_->stored.end(), buffer, buffer + size);
        }
        if (memory) {
            memory->Release();
        }
        request->CompleteWithInformation(S_OK, size);
    }

    STDMETHOD_(void, OnDeviceIoControl)(IWDFIoQueue *, IWDFIoRequest *request, ULONG code, SIZE_T inSize,
                                        SIZE_T outSize) override
    {
        IWDFMemory *in = nullptr;
        IWDFMemory *out = nullptr;
        request->GetInputMemory(&in);
        request->GetOutputMemory(&out);
        SIZE_T inBytes = 0;
        SIZE_T outBytes = 0;
        const BYTE *input = in ? static_cast<const BYTE *>(in->GetDataBuffer(&inBytes)) : nullptr;
        BYTE *output = out ? static_cast<BYTE *>(out->GetDataBuffer(&outBytes)) : nullptr;
        HRESULT hr = S_OK;
        SIZE_T information = 0;
        bool complete = true;
        switch (code) {
        case IOCTL_MT_ECHO:
            // Echo copies the smaller of the two sizes. With 8 bytes in and 4 out, the request
            // returns 4 bytes.
            information = std::min(inSize, outSize);
            if (information != 0) {
                std::memcpy(output, input, information);
            }
            break;
        case IOCTL_MT_COMPLETE_WITH:
            // The input carries the result to complete with (4 bytes), then the information count
            // (4 bytes). Shorter input fails with E_INVALIDARG.
            if (inSize >= 8) {
                ULONG info = 0;
                std::memcpy(&hr, input, 4);
                std::memcpy(&info, input + 4, 4);
                information = info;
            } else {
                hr = E_INVALIDARG;
            }
            break;
        case IOCTL_MT_HARDWARE_COUNTS:
            // Writes prepared, released and parked as three DWORDs, which is why at least 12 bytes
            // are needed.
            if (outSize >= 12) {
                const DWORD counts[3] = {device_->prepared.load(), device_->released.load(), device_->parked.load()};
                std::memcpy(output, counts, sizeof counts);
                information = sizeof counts;
            } else {
                hr = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
            }
            break;
        case IOCTL_MT_PARK:
            // On success the request now belongs to the manual queue, so it is counted and not
            // completed here. If forwarding fails, the request is completed with that error.
            hr = request->ForwardToIoQueue(device_->parkQueue);
            complete = FAILED(hr);
            if (!complete) {
                ++device_->parked;
            }
            break;
        default:
            hr = E_INVALIDARG;
            break;
        }
        if (in) {
            in->Release();
        }
        if (out) {
            out->Release();
        }
        if (complete) {
            // A failed result always reports zero information, whatever the code computed.
            request->CompleteWithInformation(hr, FAILED(hr) ? 0 : information);
        }
    }

private:
    TestDevice *device_;  // with a reference
};

// Reads the hardware key, then builds the queues, the device interface and, when a name is given,
// a symbolic link. Mode 1 fails the add before any queue is made.
HRESULT ConfigureDevice(TestDevice *device, IWDFDevice *fx)
{
    IWDFPropertyStoreFactory *factory = nullptr;
    HRESULT hr = fx->QueryInterface(__uuidof(IWDFPropertyStoreFactory), reinterpret_cast<void **>(&factory));
    if (FAILED(hr)) {
        return hr;
    }
    WDF_PROPERTY_STORE_ROOT root{};
    root.LengthCb = sizeof root;
    root.RootClass = WdfPropertyStoreRootClassHardwareKey;
    root.Qualifier.HardwareKey.ServiceName = WDF_PROPERTY_STORE_HARDWARE_KEY_ROOT;
    IWDFNamedPropertyStore2 *store = nullptr;
    hr = factory->RetrieveDevicePropertyStore(&root, WdfPropertyStoreNormal, KEY_QUERY_VALUE, nullptr, &store,
                                              nullptr);
    factory->Release();
    if (FAILED(hr)) {
        return hr;
    }
    device->mode = ReadDword(store, u"Mode");
    std::u16string link = ReadString(store, u"LinkName");
    // LinkName takes precedence, and PortName is used only when LinkName is absent or empty.
    if (link.empty()) {
        link = ReadString(store, u"PortName");
    }
    store->Release();
    if (device->mode == 1) {
        return MT_ADD_FAILURE;
    }

    // One callback object serves both queues. Its creation reference is dropped below, after both
    // creations, whether they succeeded or not.
    auto *queue = new TestQueue(device);
    IWDFIoQueue *fxQueue = nullptr;
    // The default queue, with parallel dispatch: it receives the read, write and control requests.
    hr = fx->CreateIoQueue(queue->Unknown(), TRUE, WdfIoQueueDispatchParallel, TRUE, FALSE, &fxQueue);
    if (SUCCEEDED(hr)) {
        fxQueue->Release();
        IWDFIoQueue *park = nullptr;
        // A manual queue that is not the default. Requests sit in it until taken, and only
        // IOCTL_MT_PARK sends any there.
        hr = fx->CreateIoQueue(queue->Unknown(), FALSE, WdfIoQueueDispatchManual, TRUE, FALSE, &park);
        if (SUCCEEDED(hr)) {
            device->parkQueue = park;
            park->Release();
        }
    }
    queue->Release();
    if (FAILED(hr)) {
        return hr;
    }
    hr = fx->CreateDeviceInterface(&GUID_DEVINTERFACE_MACHINE_TEST, nullptr);
    if (SUCCEEDED(hr) && !link.empty()) {
        const std::u16string name = u"\\DosDevices\\Global\\" + link;
        hr = fx->CreateSymbolicLink(name.c_str());
    }
    return hr;
}

class TestDriver : public IDriverEntry, public RefCounted {
public:
    MT_IUNKNOWN_BODY(IDriverEntry)

    STDMETHOD(QueryInterface)(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) {
            AddRef();
            *ppv = Unknown();
            return S_OK;
        }
        return Answer<IDriverEntry>(riid, this, ppv) ? S_OK : E_NOINTERFACE;
    }

    STDMETHOD(OnInitialize)(IWDFDriver *) override { return S_OK; }

    STDMETHOD(OnDeviceAdd)(IWDFDriver *driver, IWDFDeviceInitialize *init) override
    {
        // The reference from new is dropped after configuration, success or not.
        auto *device = new TestDevice();
        IWDFDevice *fx = nullptr;
        HRESULT hr = driver->CreateDevice(init, device->Unknown(), &fx);
        if (SUCCEEDED(hr)) {
            hr = ConfigureDevice(device, fx);
            fx->Release();
        }
        device->Release();
        return hr;
    }

    STDMETHOD_(void, OnDeinitialize)(IWDFDriver *) override {}
};

class ClassFactory : public IClassFactory {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory *>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    // The class object lives as long as the library.
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }

    STDMETHOD(CreateInstance)(IUnknown *outer, REFIID riid, void **ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        auto *driver = new TestDriver();
        // QueryInterface adds the caller's reference, and Release then drops the creation one. On
        // failure this deletes the driver object.
        const HRESULT hr = driver->QueryInterface(riid, ppv);
        driver->Release();
        return hr;
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }
};

// Handed out by DllGetClassObject for the one class id the library serves.
ClassFactory g_factory;

}  // namespace

EXTERN_C BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

EXTERN_C __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // Any other class id is refused before the factory is asked.
    if (!IsEqualCLSID(rclsid, CLSID_MachineTestDriver)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return g_factory.QueryInterface(riid, ppv);
}
