// The driver object, memory objects and file objects.
#include <cstring>
#include <new>

#include "fxobjects.h"

namespace umdf {

namespace {

// The device an object belongs to (the object itself for a device).
FxDevice *DeviceOf(FxObject *o)
{
    if (o == nullptr) {
        return nullptr;
    }
    // A device object is its own device. Any other kind reports its Device(), so memory made under
    // a request or file lands on that object's device.
    return o->Kind() == FxKind::Device ? static_cast<FxDevice *>(o) : o->Device();
}

}  // namespace

// ---- Strings -----------------------------------------------------------------------------

HRESULT CopyOutString(const std::u16string &s, PWSTR buffer, DWORD *sizeInChars)
{
    if (sizeInChars == nullptr) {
        return E_POINTER;
    }
    // need counts the terminating zero. A 5-character string needs 6, so a caller passing a size
    // of 4 gets 6 back with ERROR_INSUFFICIENT_BUFFER and can retry with that size.
    DWORD need = static_cast<DWORD>(s.size() + 1);
    // A null buffer is a size query: the needed size is returned with S_OK and nothing is written.
    if (buffer == nullptr) {
        *sizeInChars = need;
        return S_OK;
    }
    if (*sizeInChars < need) {
        *sizeInChars = need;
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    // The terminator is copied too, since c_str() ends in one, and *sizeInChars then includes it.
    std::memcpy(buffer, s.c_str(), need * sizeof(WCHAR));
    *sizeInChars = need;
    return S_OK;
}

// ---- Driver -------------------------------------------------------------------------------

FxDriver::FxDriver(FxHost &host) : FxObject(host, FxKind::Driver, nullptr) {}

HRESULT FxDriver::QueryInterfaceImpl(REFIID iid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // The private identity query hands back the internal object without an external reference. The
    // public interfaces below each add one that the caller must release.
    if (iid == kIidFxObject) {
        *ppv = static_cast<FxObject *>(this);
        return S_OK;
    }
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IWDFObject) || iid == __uuidof(IWDFDriver)) {
        *ppv = static_cast<IWDFDriver *>(this);
        ExternalAddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// Every driver request to delete the driver object is refused, and why carries the reason for the
// caller to report.
bool FxDriver::DriverMayDeleteLocked(std::string *why)
{
    *why = "the driver object belongs to the framework";
    return false;
}

HRESULT FxDriver::CreateDevice(IWDFDeviceInitialize *pDeviceInit, IUnknown *pCallbackInterface,
                               IWDFDevice **ppDevice)
{
    if (ppDevice == nullptr) {
        return E_POINTER;
    }
    *ppDevice = nullptr;
    FxDeviceInit *init = nullptr;
    // The init must be the framework's own FxDeviceInit. Any other IWDFDeviceInitialize, or none,
    // is rejected before anything is allocated.
    if (pDeviceInit == nullptr || FAILED(pDeviceInit->QueryInterface(kIidFxDeviceInit, reinterpret_cast<void **>(&init))) ||
        init == nullptr) {
        return E_INVALIDARG;
    }
    // AddDevice clears m_valid as soon as OnDeviceAdd returns, so an init the driver kept and uses
    // later is refused.
    if (!init->m_valid) {
        return status::kWrongState;
    }
    // A fault injected for this device and method name fails the call here, before any object
    // exists.
    if (HRESULT injected = m_host.Fault(init->m_description.instanceId, "IWDFDriver::CreateDevice"); FAILED(injected)) {
        return injected;
    }
    // The device is built and its callbacks bound before the framework lock is taken. Only the
    // checks and the publication below run under the lock.
    auto *device = new (std::nothrow) FxDevice(m_host, this, *init);
    if (device == nullptr) {
        return E_OUTOFMEMORY;
    }
    device->BindCallbacks(pCallbackInterface);
    // It is declared before the lock guard, so it is destroyed after the lock is released.
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    // Only one device is made per init. A second CreateDevice from the same OnDeviceAdd, or one
    // made while the driver object is disposed, disposes the new device and fails.
    if (init->m_device != nullptr || DisposedLocked()) {
        device->DisposeLocked(d);
        return status::kWrongState;
    }
    device->AttachLocked(this, pCallbackInterface);
    // The device is published in the live-device map keyed by serial, which HoldArrivals and
    // Census search. It is also recorded on the init so that AddDevice can find it.
    m_host.m_liveDevices[device->Serial()] = device;
    init->m_device = device;
    // This reference, returned through ppDevice, belongs to the driver.
    device->ExternalAddRef();
    *ppDevice = device;
    return S_OK;
}

HRESULT FxDriver::MakeMemory(BYTE *buffer, SIZE_T size, bool owned, IUnknown *callback, IWDFObject *parent,
                             IWDFMemory **ppWdfMemory)
{
    // Memory with no parent is parented to the driver object.
    FxObject *parentObject = this;
    if (parent != nullptr) {
        parentObject = FromUnknown(parent);
        if (parentObject == nullptr) {
            // An owned buffer passes to MakeMemory on entry, so every failure path before
            // construction frees it. A preallocated buffer stays the caller's.
            if (owned) {
                delete[] buffer;
            }
            return E_INVALIDARG;
        }
    }
    // Once constructed, the FxMemory holds the owned buffer, and its destructor or RetireLocked
    // frees it, so later failures do not delete it here.
    auto *memory = new (std::nothrow) FxMemory(m_host, DeviceOf(parentObject), buffer, size, owned);
    if (memory == nullptr) {
        if (owned) {
            delete[] buffer;
        }
        return E_OUTOFMEMORY;
    }
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    // A parent already disposed cannot take children: the new memory is disposed and the call
    // fails with kWrongState.
    if (parentObject->DisposedLocked()) {
        memory->DisposeLocked(d);
        return status::kWrongState;
    }
    memory->AttachLocked(parentObject, callback);
    memory->ExternalAddRef();
    *ppWdfMemory = memory;
    return S_OK;
}

HRESULT FxDriver::CreatePreallocatedWdfMemory(BYTE *pBuff, SIZE_T BufferSize, IUnknown *pCallbackInterface,
                                              IWDFObject *pParentObject, IWDFMemory **ppWdfMemory)
{
    if (ppWdfMemory == nullptr) {
        return E_POINTER;
    }
    *ppWdfMemory = nullptr;
    // A preallocated buffer must be non-null and non-empty. It is wrapped with owned false, so the
    // memory object never frees it.
    if (pBuff == nullptr || BufferSize == 0) {
        return E_INVALIDARG;
    }
    // Counted for the device of the parent the memory is made under.
    if (HRESULT injected = m_host.Fault(DeviceOf(FromUnknown(pParentObject)), "IWDFDriver::CreatePreallocatedWdfMemory"); FAILED(injected)) {
        return injected;
    }
    return MakeMemory(pBuff, BufferSize, false, pCallbackInterface, pParentObject, ppWdfMemory);
}

HRESULT FxDriver::CreateWdfMemory(SIZE_T BufferSize, IUnknown *pCallbackInterface, IWDFObject *pParentObject,
                                  IWDFMemory **ppWdfMemory)
{
    if (ppWdfMemory == nullptr) {
        return E_POINTER;
    }
    *ppWdfMemory = nullptr;
    if (BufferSize == 0) {
        return E_INVALIDARG;
    }
    if (HRESULT injected = m_host.Fault(DeviceOf(FromUnknown(pParentObject)), "IWDFDriver::CreateWdfMemory"); FAILED(injected)) {
        return injected;
    }
    // The trailing () zero-fills the buffer, so a fresh memory object never exposes old heap
    // contents. It is then handed over as owned.
    auto *buffer = new (std::nothrow) BYTE[BufferSize]();
    if (buffer == nullptr) {
        return E_OUTOFMEMORY;
    }
    return MakeMemory(buffer, BufferSize, true, pCallbackInterface, pParentObject, ppWdfMemory);
}

// ---- Memory -----------------------------------------------------------------------------

FxMemory::FxMemory(FxHost &host, FxDevice *device, BYTE *data, SIZE_T size, bool owned)
    : FxObject(host, FxKind::Memory, device), m_data(data), m_size(size), m_owned(owned)
{
}

FxMemory::~FxMemory()
{
    if (m_owned) {
        delete[] m_data;
    }
}

HRESULT FxMemory::QueryInterfaceImpl(REFIID iid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (iid == kIidFxObject) {
        *ppv = static_cast<FxObject *>(this);
        return S_OK;
    }
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IWDFObject) || iid == __uuidof(IWDFMemory)) {
        *ppv = static_cast<IWDFMemory *>(this);
        ExternalAddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

void FxMemory::RetireLocked(const std::string &why)
{
    // A second retirement returns early, which keeps the first reason and never frees the buffer
    // twice.
    if (m_retired.load(std::memory_order_relaxed)) {
        return;
    }
    m_retiredWhy = why;
    // This release store pairs with the acquire load in RefusedAccess, so a thread that sees the
    // flag also sees m_retiredWhy.
    m_retired.store(true, std::memory_order_release);
    if (m_owned) {
        // A driver that kept the buffer's address and still uses it is
        // caught by the address checker instead of reading stale data.
        delete[] m_data;
        m_data = nullptr;
    }
}

void FxMemory::OnDisposeLocked(Deferred &d)
{
    (void)d;
    RetireLocked("it was deleted");
}

bool FxMemory::RefusedAccess(const char *method)
{
    // Returns false while the object is live. Once retired, each access is refused and reported
    // with the method, the reason, and the calling framework work or outside thread.
    if (!m_retired.load(std::memory_order_acquire)) {
        return false;
    }
    const char *work = FxThreadPool::CurrentWork();
    std::string who = work != nullptr ? std::string("the framework callback ") + work : "a thread outside the framework";
    if (Device() != nullptr) {
        who += " (device " + Narrow(Device()->InstanceId()) + ")";
    }
    m_host.Report("UMDF verifier: " + Name() + ": " + method + " after " + m_retiredWhy + "; called by " + who);
    return true;
}

void *FxMemory::GetDataBuffer(SIZE_T *BufferSize)
{
    // A refused call reports a zero size and a null buffer.
    if (RefusedAccess("GetDataBuffer")) {
        if (BufferSize != nullptr) {
            *BufferSize = 0;
        }
        return nullptr;
    }
    if (BufferSize != nullptr) {
        *BufferSize = m_size;
    }
    return m_data;
}

HRESULT FxMemory::CopyFromBuffer(SIZE_T DestOffset, void *SourceBuffer, SIZE_T NumOfBytesToCopyFrom)
{
    if (RefusedAccess("CopyFromBuffer")) {
        return status::kWrongState;
    }
    if (HRESULT injected = m_host.Fault(Device(), "IWDFMemory::CopyFromBuffer"); FAILED(injected)) {
        return injected;
    }
    // Two comparisons keep offset plus count from overflowing. With m_size 16, offset 10 and count
    // 8, the 8 bytes exceed the 6 left and the call fails; offset 16 with count 0 passes.
    if (DestOffset > m_size || NumOfBytesToCopyFrom > m_size - DestOffset) {
        return E_INVALIDARG;
    }
    // A zero-length copy succeeds before the source is checked, so a null source is accepted only
    // when nothing is copied.
    if (NumOfBytesToCopyFrom == 0) {
        return S_OK;
    }
    if (SourceBuffer == nullptr) {
        return E_INVALIDARG;
    }
    // memmove copies correctly even when the source overlaps this buffer.
    std::memmove(m_data + DestOffset, SourceBuffer, NumOfBytesToCopyFrom);
    return S_OK;
}

HRESULT FxMemory::CopyToBuffer(SIZE_T SourceOffset, void *DestinationBuffer, SIZE_T NumOfBytesToCopyTo)
{
    if (RefusedAccess("CopyToBuffer")) {
        return status::kWrongState;
    }
    if (HRESULT injected = m_host.Fault(Device(), "IWDFMemory::CopyToBuffer"); FAILED(injected)) {
        return injected;
    }
    if (SourceOffset > m_size || NumOfBytesToCopyTo > m_size - SourceOffset) {
        return E_INVALIDARG;
    }
    // As in CopyFromBuffer, a null destination is accepted only for a zero-length copy.
    if (NumOfBytesToCopyTo == 0) {
        return S_OK;
    }
    if (DestinationBuffer == nullptr) {
        return E_INVALIDARG;
    }
    std::memmove(DestinationBuffer, m_data + SourceOffset, NumOfBytesToCopyTo);
    return S_OK;
}

// ---- Files -------------------------------------------------------------------------------

FxFile::FxFile(FxHost &host, FxDevice *device, DWORD access) : FxObject(host, FxKind::File, device), m_access(access)
{
}

HRESULT FxFile::QueryInterfaceImpl(REFIID iid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (iid == kIidFxObject) {
        *ppv = static_cast<FxObject *>(this);
        return S_OK;
    }
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IWDFObject) || iid == __uuidof(IWDFFile)) {
        *ppv = static_cast<IWDFFile *>(this);
        ExternalAddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

void FxFile::GetDevice(IWDFDevice **ppWdfDevice)
{
    if (ppWdfDevice == nullptr) {
        return;
    }
    FxDevice *device = Device();
    // Adds an external reference through the FxObject base, which the caller then owns.
    static_cast<FxObject *>(device)->ExternalAddRef();
    *ppWdfDevice = device;
}

bool FxFile::DriverMayDeleteLocked(std::string *why)
{
    *why = "file objects belong to the framework";
    return false;
}

}  // namespace umdf
