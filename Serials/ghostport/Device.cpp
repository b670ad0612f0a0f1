// The port device: creation and configuration, the hardware and file
// callbacks, the bound id, the current adapter and its binding, the requests
// to the current adapter and the receive ring.
#include "Device.h"

#include <ntddser.h>
#include <propidl.h>
#include <setupapi.h>
#include <strsafe.h>

#include "AdapterLink.h"
#include "IoQueue.h"
#include "trace.h"

TRACE_FILE_GUID(0xA8D0B1A7, 0x9824, 0x4064, 0xA9, 0xE0, 0x43, 0x61, 0xB3, 0x0E, 0xE3, 0x72);

namespace {

// Applications open the port by its name through this link.
const WCHAR c_SymbolicLinkPrefix[] = u"\\DosDevices\\Global\\";
const WCHAR c_PortNameValue[] = u"PortName";
const WCHAR c_BoundIdValue[] = u"BoundUniqueId";
const WCHAR c_SerialDeviceMap[] = u"SERIALCOMM";

void InitializeListHead(ADAPTER_LIST_ENTRY *Head)
{
    Head->Flink = Head;
    Head->Blink = Head;
}

bool IsListEmpty(const ADAPTER_LIST_ENTRY *Head) { return Head->Flink == Head; }

void InsertHeadList(ADAPTER_LIST_ENTRY *Head, ADAPTER_LIST_ENTRY *Entry)
{
    Entry->Flink = Head->Flink;
    Entry->Blink = Head;
    Head->Flink->Blink = Entry;
    Head->Flink = Entry;
}

void RemoveEntryList(ADAPTER_LIST_ENTRY *Entry)
{
    Entry->Blink->Flink = Entry->Flink;
    Entry->Flink->Blink = Entry->Blink;
}

}  // namespace

PortDevice::PortDevice()
    : m_FxDevice(NULL),
      m_Queue(NULL),
      m_CurrentTarget(NULL),
      m_CurrentLink(NULL),
      m_LegacyValueWritten(0),
      m_LegacyStore(NULL),
      m_PdoName(NULL),
      m_BaudRate(DEFAULT_BAUD_RATE),
      m_OpenCount(0)
{
    InitializeListHead(&m_Adapters);
    m_Adapters.Link = NULL;
    ZeroMemory(m_BoundId, sizeof(m_BoundId));
}

// Nothing else can reach the device now: the framework has let go of it,
// and with it of every request and target the device made.
PortDevice::~PortDevice()
{
    if (m_CurrentTarget != NULL) {
        m_CurrentTarget->Release();
        m_CurrentTarget = NULL;
    }
    if (m_CurrentLink != NULL) {
        m_CurrentLink->GetUnknown()->Release();
        m_CurrentLink = NULL;
    }
    while (!IsListEmpty(&m_Adapters)) {
        ADAPTER_LIST_ENTRY *entry = m_Adapters.Flink;
        RemoveEntryList(entry);
        InitializeListHead(entry);
        entry->Link->GetUnknown()->Release();
    }
    if (m_LegacyStore != NULL) {
        m_LegacyStore->Release();
        m_LegacyStore = NULL;
    }
    delete[] m_PdoName;
    m_PdoName = NULL;
}

HRESULT PortDevice::CreateInstance(_In_ IWDFDriver *FxDriver, _In_ IWDFDeviceInitialize *FxDeviceInit,
                                   _Out_ PortDevice **Device)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);

    ATL::CComObject<PortDevice> *device = NULL;
    HRESULT hr = ATL::CComObject<PortDevice>::CreateInstance(&device);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        return hr;
    }

    // Held only while the device is set up: a failed initialisation then
    // frees the object here, a successful one leaves it to the framework's
    // reference.
    device->AddRef();
    hr = device->Initialize(FxDriver, FxDeviceInit);
    if (SUCCEEDED(hr)) {
        *Device = device;
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
    }
    device->Release();

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, hr);
    return hr;
}

HRESULT PortDevice::Initialize(_In_ IWDFDriver *FxDriver, _In_ IWDFDeviceInitialize *FxDeviceInit)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);

    FxDeviceInit->SetPowerPolicyOwnership(FALSE);
    FxDeviceInit->AutoForwardCreateCleanupClose(WdfTrue);

    IUnknown *unknown = NULL;
    HRESULT hr = GetUnknown()->QueryInterface(IID_PPV_ARGS(&unknown));
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        return hr;
    }

    IWDFDevice *fxDevice = NULL;
    hr = FxDriver->CreateDevice(FxDeviceInit, unknown, &fxDevice);
    unknown->Release();
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        return hr;
    }

    IWDFDevice2 *fxDevice2 = NULL;
    hr = fxDevice->QueryInterface(IID_PPV_ARGS(&fxDevice2));
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        fxDevice->Release();
        return hr;
    }

    m_CurrentTarget = NULL;
    m_FxDevice = fxDevice2;
    InterlockedExchange(&m_BaudRate, DEFAULT_BAUD_RATE);

    // The framework keeps its device alive as long as the callback object.
    fxDevice2->Release();
    fxDevice->Release();

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, S_OK);
    return S_OK;
}

HRESULT PortDevice::Configure()
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);

    HRESULT hr;
    PortIoQueue *queue = NULL;
    IWDFPropertyStoreFactory *factory = NULL;
    IWDFNamedPropertyStore2 *hardwareStore = NULL;
    IWDFNamedPropertyStore2 *legacyStore = NULL;
    WDF_PROPERTY_STORE_ROOT root;
    PROPVARIANT portName;
    PROPVARIANT boundId;
    size_t portNameLength = 0;
    size_t linkNameChars = 0;
    PWSTR linkName = NULL;
    PWSTR pdoName = NULL;

    PropVariantInit(&portName);
    PropVariantInit(&boundId);
    ZeroMemory(m_BoundId, sizeof(m_BoundId));

    hr = PortIoQueue::CreateInstance(m_FxDevice, this, &queue);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        goto Exit;
    }
    m_Queue = queue;

    hr = m_FxDevice->CreateDeviceInterface(&GUID_DEVINTERFACE_COMPORT, NULL);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, &GUID_DEVINTERFACE_COMPORT, hr);
        goto Exit;
    }

    hr = m_FxDevice->AssignDeviceInterfaceState(&GUID_DEVINTERFACE_COMPORT, NULL, TRUE);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, &GUID_DEVINTERFACE_COMPORT, hr);
        goto Exit;
    }

    hr = m_FxDevice->QueryInterface(IID_PPV_ARGS(&factory));
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        goto Exit;
    }

    // The root of the device's hardware key, read only.
    ZeroMemory(&root, sizeof(root));
    root.LengthCb = sizeof(root);
    root.RootClass = WdfPropertyStoreRootClassHardwareKey;
    root.Qualifier.HardwareKey.ServiceName = WDF_PROPERTY_STORE_HARDWARE_KEY_ROOT;
    hr = factory->RetrieveDevicePropertyStore(&root, WdfPropertyStoreNormal, KEY_QUERY_VALUE, NULL, &hardwareStore,
                                              NULL);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        goto Exit;
    }

    hr = hardwareStore->GetNamedValue(c_PortNameValue, &portName);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, c_PortNameValue, hr);
        goto Exit;
    }

    // A port without a usable bound id is bound to the empty (all-zero) id;
    // a longer one is cut to the 64 code units of an adapter id.
    if (SUCCEEDED(hardwareStore->GetNamedValue(c_BoundIdValue, &boundId)) && boundId.vt == VT_LPWSTR &&
        boundId.pwszVal != NULL) {
        (void)StringCchCopyNW(m_BoundId, BOUND_ID_CHARS, boundId.pwszVal, BOUND_ID_CHARS - 1);
    }
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, (PCWSTR)m_BoundId);
    PropVariantClear(&boundId);

    if (portName.vt != VT_LPWSTR || portName.pwszVal == NULL || portName.pwszVal[0] == 0) {
        hr = E_INVALIDARG;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, c_PortNameValue, hr);
        goto Exit;
    }

    hr = StringCchLengthW(portName.pwszVal, STRSAFE_MAX_CCH, &portNameLength);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, c_PortNameValue, hr);
        goto Exit;
    }

    // The prefix's 19 code units, the name and a terminator.
    linkNameChars = portNameLength + ARRAYSIZE(c_SymbolicLinkPrefix);
    linkName = new (std::nothrow) WCHAR[linkNameChars];
    if (linkName == NULL) {
        hr = E_OUTOFMEMORY;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        goto Exit;
    }

    hr = StringCchPrintfW(linkName, linkNameChars, u"%ws%ws", c_SymbolicLinkPrefix, portName.pwszVal);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        goto Exit;
    }

    hr = m_FxDevice->CreateSymbolicLink(linkName);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, (PCWSTR)linkName, hr);
        goto Exit;
    }

    hr = GetPdoName(&pdoName);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        goto Exit;
    }

    // The serial device map lists the port under its physical device object;
    // the value is volatile, like the map itself.
    ZeroMemory(&root, sizeof(root));
    root.LengthCb = sizeof(root);
    root.RootClass = WdfPropertyStoreRootClassLegacyHardwareKey;
    root.Qualifier.LegacyHardwareKey.LegacyMapName = c_SerialDeviceMap;
    hr = factory->RetrieveDevicePropertyStore(&root, WdfPropertyStoreCreateVolatile, KEY_SET_VALUE, NULL, &legacyStore,
                                              NULL);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        goto Exit;
    }

    hr = legacyStore->SetNamedValue(pdoName, &portName);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        goto Exit;
    }

    m_LegacyValueWritten = 1;
    m_LegacyStore = legacyStore;
    legacyStore = NULL;
    m_PdoName = pdoName;
    pdoName = NULL;

    hr = m_FxDevice->RegisterRemoteInterfaceNotification(&GUID_DEVINTERFACE_BRIDGE, TRUE);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, &GUID_DEVINTERFACE_BRIDGE, hr);
    }

Exit:
    if (legacyStore != NULL) {
        legacyStore->Release();
    }
    delete[] pdoName;
    delete[] linkName;
    PropVariantClear(&portName);
    if (hardwareStore != NULL) {
        hardwareStore->Release();
    }
    if (factory != NULL) {
        factory->Release();
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, hr);
    return hr;
}

HRESULT PortDevice::GetPdoName(_Out_ PWSTR *PdoName)
{
    HRESULT hr = S_OK;
    DWORD idChars = 0;
    PWSTR instanceId = NULL;
    HDEVINFO devInfo = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA devInfoData;
    DWORD requiredSize = 0;
    PWSTR name = NULL;

    hr = m_FxDevice->RetrieveDeviceInstanceId(NULL, &idChars);
    if (FAILED(hr)) {
        goto Exit;
    }

    instanceId = new (std::nothrow) WCHAR[idChars];
    if (instanceId == NULL) {
        hr = E_OUTOFMEMORY;
        goto Exit;
    }

    hr = m_FxDevice->RetrieveDeviceInstanceId(instanceId, &idChars);
    if (FAILED(hr)) {
        goto Exit;
    }

    devInfo = SetupDiCreateDeviceInfoList(NULL, NULL);
    if (devInfo == INVALID_HANDLE_VALUE) {
        hr = HRESULT_FROM_WIN32(GetLastError());
        goto Exit;
    }

    ZeroMemory(&devInfoData, sizeof(devInfoData));
    devInfoData.cbSize = sizeof(devInfoData);
    if (!SetupDiOpenDeviceInfoW(devInfo, instanceId, NULL, 0, &devInfoData)) {
        hr = HRESULT_FROM_WIN32(GetLastError());
        goto Exit;
    }

    // Asked without a buffer, the call fails ("buffer too small") and tells
    // the size; ERROR_INVALID_DATA means the device has no such name.
    if (!SetupDiGetDeviceRegistryPropertyW(devInfo, &devInfoData, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, NULL, NULL, 0,
                                           &requiredSize) &&
        GetLastError() == ERROR_INVALID_DATA) {
        hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        goto Exit;
    }

    // Zeroed, with a code unit to spare, so the name is terminated whatever
    // the property holds.
    name = new (std::nothrow) WCHAR[(requiredSize + sizeof(WCHAR) - 1) / sizeof(WCHAR) + 1]();
    if (name == NULL) {
        hr = E_OUTOFMEMORY;
        goto Exit;
    }

    if (!SetupDiGetDeviceRegistryPropertyW(devInfo, &devInfoData, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, NULL,
                                           reinterpret_cast<PBYTE>(name), requiredSize, NULL)) {
        hr = HRESULT_FROM_WIN32(GetLastError());
        goto Exit;
    }

    *PdoName = name;
    name = NULL;
    hr = S_OK;

Exit:
    delete[] name;
    if (devInfo != INVALID_HANDLE_VALUE) {
        SetupDiDestroyDeviceInfoList(devInfo);
    }
    delete[] instanceId;
    return hr;
}

STDMETHODIMP_(void) PortDevice::OnCleanupFile(_In_ IWDFFile *pWdfFileObject)
{
    UNREFERENCED_PARAMETER(pWdfFileObject);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, GetOpenCount());
}

STDMETHODIMP_(void) PortDevice::OnCloseFile(_In_ IWDFFile *pWdfFileObject)
{
    UNREFERENCED_PARAMETER(pWdfFileObject);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, GetOpenCount());
    // The ring keeps its bytes and the current adapter stays current.
    LONG count = DecrementOpenCount();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, count);
}

STDMETHODIMP PortDevice::OnPrepareHardware(_In_ IWDFDevice *pWdfDevice)
{
    UNREFERENCED_PARAMETER(pWdfDevice);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);

    // A ring without storage still lets the port start: reads then fail and
    // incoming bytes are not kept.
    Lock();
    HRESULT hr = m_RingBuffer.Initialize(RING_BUFFER_SIZE);
    Unlock();

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, hr);
    return S_OK;
}

STDMETHODIMP PortDevice::OnReleaseHardware(_In_ IWDFDevice *pWdfDevice)
{
    UNREFERENCED_PARAMETER(pWdfDevice);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, S_OK);
    return S_OK;
}

void PortDevice::GetBoundId(_Out_writes_bytes_(UNIQUE_ID_SIZE) BYTE *Id)
{
    Lock();
    CopyMemory(Id, m_BoundId, UNIQUE_ID_SIZE);
    Unlock();
}

// Under the device lock, so that an arrival comparing an adapter's id with
// the bound id sees the old id or the new one, never a mix.
HRESULT PortDevice::SetBoundId(_In_reads_bytes_(UNIQUE_ID_SIZE) const BYTE *Id)
{
    Lock();
    ZeroMemory(m_BoundId, sizeof(m_BoundId));
    CopyMemory(m_BoundId, Id, UNIQUE_ID_SIZE);
    Unlock();
    return S_OK;
}

// Called with the device lock held.
BOOL PortDevice::MatchesBoundId(_In_ AdapterLink *Link)
{
    return RtlCompareMemory(Link->GetUniqueId(), m_BoundId, UNIQUE_ID_SIZE) == UNIQUE_ID_SIZE;
}

// Called with the device lock held: whether a listed link has the interface
// that Link was made for open already.
BOOL PortDevice::IsLinkedLocked(_In_ AdapterLink *Link)
{
    for (ADAPTER_LIST_ENTRY *entry = m_Adapters.Flink; entry != &m_Adapters; entry = entry->Flink) {
        if (entry->Link != Link && entry->Link->HoldsInterfaceOf(Link)) {
            return TRUE;
        }
    }
    return FALSE;
}

IWDFRemoteTarget *PortDevice::GetCurrentTarget()
{
    Lock();
    IWDFRemoteTarget *target = m_CurrentTarget;
    if (target != NULL) {
        target->AddRef();
    }
    Unlock();
    return target;
}

void PortDevice::SetCurrentAdapter(_In_opt_ IWDFRemoteTarget *Target, _In_opt_ AdapterLink *Link)
{
    Lock();
    if (Target != NULL) {
        Target->AddRef();
    }
    if (m_CurrentTarget != NULL) {
        m_CurrentTarget->Release();
    }
    m_CurrentTarget = Target;

    if (Link != NULL) {
        Link->GetUnknown()->AddRef();
    }
    if (m_CurrentLink != NULL) {
        m_CurrentLink->GetUnknown()->Release();
    }
    m_CurrentLink = Link;
    Unlock();
}

void PortDevice::ClearCurrentAdapter(_In_opt_ IWDFRemoteTarget *Target, _In_opt_ AdapterLink *Link)
{
    Lock();
    if (m_CurrentTarget != NULL && m_CurrentTarget == Target) {
        m_CurrentTarget->Release();
        m_CurrentTarget = NULL;
    }
    if (m_CurrentLink != NULL && m_CurrentLink == Link) {
        m_CurrentLink->GetUnknown()->Release();
        m_CurrentLink = NULL;
    }
    Unlock();
}

void PortDevice::UnlinkAdapter(_In_opt_ AdapterLink *Link)
{
    if (Link == NULL) {
        return;
    }

    Lock();
    ADAPTER_LIST_ENTRY *entry = Link->GetListEntry();
    // An unlisted node points at itself, so a second unlink does nothing.
    const bool listed = !IsListEmpty(entry);
    if (listed) {
        RemoveEntryList(entry);
        InitializeListHead(entry);
    }
    Unlock();

    if (listed) {
        Link->GetUnknown()->Release();  // the list's reference
    }
}

// Called with the device lock held, once Link is current: the adapter gets
// the port's baud rate, bytes of an earlier adapter are dropped and the
// link's reads begin. The result is the baud rate's.
HRESULT PortDevice::StartCurrentLocked(_In_ IWDFRemoteTarget *Target, _In_ AdapterLink *Link)
{
    HRESULT hr = SendBaudRate(Target);
    m_RingBuffer.Reset();
    Link->SetStopped(FALSE);
    Link->StartRead();
    return hr;
}

STDMETHODIMP_(void) PortDevice::OnRemoteInterfaceArrival(_In_ IWDFRemoteInterfaceInitialize *pWdfRemoteInterfaceInit)
{
    IWDFRemoteInterface *remoteInterface = NULL;
    AdapterLink *link = NULL;

    HRESULT hr = m_FxDevice->CreateRemoteInterface(pWdfRemoteInterfaceInit, NULL, &remoteInterface);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, hr);

    if (SUCCEEDED(hr)) {
        hr = AdapterLink::CreateInstance(this, m_FxDevice, remoteInterface, &link);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, hr);
    }

    if (link != NULL) {
        // Listing, matching and binding happen under one hold of the device
        // lock, so that neither a binding request nor a new bound id can come
        // between them.
        Lock();
        IWDFRemoteTarget *target = link->GetRemoteTarget();
        if (target == NULL) {
            // The adapter went away before the link could be listed.
            Unlock();
            link->GetUnknown()->Release();
        } else if (IsLinkedLocked(link)) {
            // The framework reported an interface the port holds already:
            // the late report of an adapter that was pulled opens the one
            // that came back at its path, whose own report comes as well.
            // Two links to one adapter would each keep a read on it, and
            // the read of the one not current would swallow a packet.
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
            Unlock();
            target->Release();
            link->Discard();
            link->GetUnknown()->Release();
        } else {
            // The list takes over the link's creation reference.
            InsertHeadList(&m_Adapters, link->GetListEntry());
            if (MatchesBoundId(link)) {
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, (PCWSTR)m_BoundId);
                SetCurrentAdapter(target, link);
                (void)StartCurrentLocked(target, link);
            }
            Unlock();
            target->Release();
        }
    } else if (remoteInterface != NULL) {
        remoteInterface->DeleteWdfObject();
    }

    if (remoteInterface != NULL) {
        remoteInterface->Release();
    }
}

HRESULT PortDevice::BindToAdapter(_In_reads_bytes_(UNIQUE_ID_SIZE) const BYTE *Id)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);

    HRESULT hr = S_OK;
    AdapterLink *chosen = NULL;

    Lock();
    SetBoundId(Id);

    // The newest adapter with that id.
    for (ADAPTER_LIST_ENTRY *entry = m_Adapters.Flink; entry != &m_Adapters; entry = entry->Flink) {
        if (MatchesBoundId(entry->Link)) {
            chosen = entry->Link;
            chosen->GetUnknown()->AddRef();
            break;
        }
    }

    if (chosen != NULL && chosen != m_CurrentLink) {
        IWDFRemoteTarget *target = chosen->GetRemoteTarget();

        if (m_CurrentTarget != NULL) {
            m_CurrentTarget->Release();
            m_CurrentTarget = NULL;
        }
        if (m_CurrentLink != NULL) {
            // Its read loop ends at its next completion.
            m_CurrentLink->SetStopped(TRUE);
            m_CurrentLink->GetUnknown()->Release();
            m_CurrentLink = NULL;
        }

        if (target != NULL) {
            SetCurrentAdapter(target, chosen);
            hr = StartCurrentLocked(target, chosen);
            target->Release();
        }
    }
    Unlock();

    if (chosen != NULL) {
        chosen->GetUnknown()->Release();
    }
    return hr;
}

ULONG PortDevice::GetBaudRate()
{
    return static_cast<ULONG>(InterlockedCompareExchange(&m_BaudRate, 0, 0));
}

HRESULT PortDevice::SetBaudRate(_In_ ULONG BaudRate)
{
    Lock();
    // Kept whatever the adapter answers: the next adapter gets it too.
    InterlockedExchange(&m_BaudRate, static_cast<LONG>(BaudRate));

    HRESULT hr = S_OK;
    if (m_CurrentTarget != NULL) {
        hr = SendBaudRate(m_CurrentTarget);
    }
    Unlock();
    return hr;
}

HRESULT SendIoctlSynchronously(_In_ IWDFDevice *FxDevice, _In_ IWDFIoTarget *Target, _In_opt_ IUnknown *CallbackObject,
                               _In_ ULONG ControlCode, _In_opt_ BYTE *Input, _In_ SIZE_T InputSize,
                               _In_opt_ BYTE *Output, _In_ SIZE_T OutputSize, _Out_opt_ ULONG_PTR *Information)
{
    CComPtr<IWDFIoRequest> request;
    HRESULT hr = FxDevice->CreateRequest(CallbackObject, NULL, &request);
    if (FAILED(hr)) {
        return hr;
    }

    // Children of the request: they go when it is deleted.
    CComPtr<IWDFMemory> inputMemory;
    CComPtr<IWDFMemory> outputMemory;
    if (Input != NULL || Output != NULL) {
        CComPtr<IWDFDriver> driver;
        FxDevice->GetDriver(&driver);
        if (driver == NULL) {
            hr = E_UNEXPECTED;
        }
        if (SUCCEEDED(hr) && Input != NULL) {
            hr = driver->CreatePreallocatedWdfMemory(Input, InputSize, NULL, request, &inputMemory);
        }
        if (SUCCEEDED(hr) && Output != NULL) {
            hr = driver->CreatePreallocatedWdfMemory(Output, OutputSize, NULL, request, &outputMemory);
        }
    }
    if (SUCCEEDED(hr)) {
        hr = Target->FormatRequestForIoctl(request, ControlCode, NULL, inputMemory, NULL, outputMemory, NULL);
    }
    if (SUCCEEDED(hr)) {
        hr = request->Send(Target, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS, 0);
    }
    if (SUCCEEDED(hr) && Information != NULL) {
        CComPtr<IWDFRequestCompletionParams> params;
        request->GetCompletionParams(&params);
        if (params != NULL) {
            *Information = params->GetInformation();
        }
    }

    request->DeleteWdfObject();
    return hr;
}

HRESULT PortDevice::SendBaudRate(_In_ IWDFRemoteTarget *Target)
{
    // The request carries the stored rate itself, not a copy. Rates are
    // stored and sent under the device lock, one at a time: two sent at once
    // could reach the adapter in the other order, leaving it at a rate the
    // port no longer keeps.
    Lock();
    HRESULT hr = SendIoctlSynchronously(m_FxDevice, Target, NULL, IOCTL_SERIAL_SET_BAUD_RATE,
                                        reinterpret_cast<BYTE *>(const_cast<LONG *>(&m_BaudRate)), sizeof(ULONG),
                                        NULL, 0, NULL);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, hr);
    }
    Unlock();
    return hr;
}

HRESULT PortDevice::ResetAdapter()
{
    IWDFRemoteTarget *target = GetCurrentTarget();
    if (target == NULL) {
        return S_OK;
    }

    HRESULT hr = SendIoctlSynchronously(m_FxDevice, target, NULL, IOCTL_SERIAL_RESET_DEVICE, NULL, 0, NULL, 0, NULL);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, hr);
    }

    target->Release();
    return hr;
}

HRESULT PortDevice::ReadFromBuffer(_Out_writes_bytes_(Length) BYTE *Buffer, _In_ SIZE_T Length,
                                   _Out_ SIZE_T *BytesRead)
{
    Lock();
    HRESULT hr = m_RingBuffer.Read(Buffer, Length, BytesRead);
    Unlock();
    return hr;
}

HRESULT PortDevice::WriteToBuffer(_In_reads_bytes_(Length) const BYTE *Data, _In_ SIZE_T Length)
{
    Lock();
    HRESULT hr = m_RingBuffer.Write(Data, Length);
    Unlock();
    return hr;
}

void PortDevice::GetAvailableData(_Out_ SIZE_T *AvailableData)
{
    Lock();
    m_RingBuffer.GetAvailableData(AvailableData);
    Unlock();
}

BOOL PortDevice::StoreIncomingData(_In_ AdapterLink *Link, _In_reads_bytes_(Length) const BYTE *Data,
                                   _In_ SIZE_T Length)
{
    // Checked and stored under one hold of the lock: once a binding has made
    // another adapter current and emptied the ring, nothing of this one may
    // land in it.
    BOOL offered = FALSE;
    Lock();
    if (m_CurrentLink == Link && !Link->IsStopped() && GetOpenCount() != 0) {
        (void)m_RingBuffer.Write(Data, Length);
        offered = TRUE;
    }
    Unlock();
    return offered;
}

void PortDevice::NotifyDataAvailable()
{
    if (m_Queue != NULL) {
        m_Queue->CompletePendingWait();
    }
}
