// One adapter interface at one port: its remote target, its id and read
// size, the read loop while it is current, and its removal.
#include "AdapterLink.h"

#include <ntddser.h>

#include "trace.h"

TRACE_FILE_GUID(0x9B151ABB, 0x32F7, 0x4B8F, 0x90, 0xA2, 0x1D, 0x30, 0x8D, 0x4D, 0xE0, 0x3D);

namespace {

// Interface paths name the same interface whatever the case of their letters.
bool SamePath(_In_ PCWSTR A, _In_ PCWSTR B)
{
    for (;; ++A, ++B) {
        WCHAR a = *A;
        WCHAR b = *B;
        if (a >= u'a' && a <= u'z') {
            a = static_cast<WCHAR>(a - u'a' + u'A');
        }
        if (b >= u'a' && b <= u'z') {
            b = static_cast<WCHAR>(b - u'a' + u'A');
        }
        if (a != b) {
            return false;
        }
        if (a == 0) {
            return true;
        }
    }
}

}  // namespace

AdapterLink::AdapterLink()
    : m_Device(NULL),
      m_FxDevice(NULL),
      m_RemoteTarget(NULL),
      m_RemoteInterface(NULL),
      m_InterfacePath(NULL),
      m_ReadSize(ADAPTER_READ_MAX),
      m_Stopped(1),
      m_ReadOutstanding(FALSE)
{
    ZeroMemory(m_UniqueId, sizeof(m_UniqueId));
    // Unlisted: the node points at itself.
    m_ListEntry.Flink = &m_ListEntry;
    m_ListEntry.Blink = &m_ListEntry;
    m_ListEntry.Link = this;
}

AdapterLink::~AdapterLink()
{
    if (m_RemoteTarget != NULL) {
        m_RemoteTarget->Release();
        m_RemoteTarget = NULL;
    }
    if (m_RemoteInterface != NULL) {
        m_RemoteInterface->Release();
        m_RemoteInterface = NULL;
    }
    delete[] m_InterfacePath;
    m_InterfacePath = NULL;
}

HRESULT AdapterLink::CreateInstance(_In_ PortDevice *Device, _In_ IWDFDevice2 *FxDevice,
                                    _In_ IWDFRemoteInterface *RemoteInterface, _Out_ AdapterLink **Link)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);

    ATL::CComObject<AdapterLink> *link = NULL;
    HRESULT hr = ATL::CComObject<AdapterLink>::CreateInstance(&link);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, hr);
        return E_OUTOFMEMORY;
    }

    // The creation reference: the caller's on success, dropped on failure.
    link->AddRef();
    hr = link->Initialize(Device, FxDevice, RemoteInterface);
    if (FAILED(hr)) {
        link->Release();
        return hr;
    }

    *Link = link;
    return hr;
}

HRESULT AdapterLink::Initialize(_In_ PortDevice *Device, _In_ IWDFDevice2 *FxDevice,
                                _In_ IWDFRemoteInterface *RemoteInterface)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);

    m_Device = Device;
    m_FxDevice = FxDevice;

    // The path tells a second report of the same interface; a link without
    // one is never taken for such a report.
    DWORD pathChars = 0;
    (void)RemoteInterface->RetrieveSymbolicLink(NULL, &pathChars);
    if (pathChars != 0) {
        PWSTR path = new (std::nothrow) WCHAR[pathChars + 1]();
        if (path != NULL && SUCCEEDED(RemoteInterface->RetrieveSymbolicLink(path, &pathChars))) {
            m_InterfacePath = path;
        } else {
            delete[] path;
        }
    }

    // The callback object of the target and of every request made below.
    IUnknown *unknown = NULL;
    HRESULT hr = GetUnknown()->QueryInterface(IID_PPV_ARGS(&unknown));
    if (FAILED(hr)) {
        return hr;
    }

    IWDFRemoteTarget *target = NULL;
    hr = FxDevice->CreateRemoteTarget(unknown, RemoteInterface, &target);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, hr);
        unknown->Release();
        return hr;
    }

    // m_RemoteTarget takes the creation reference; the local one keeps the
    // target usable should the adapter be removed meanwhile.
    target->AddRef();
    Lock();
    m_RemoteTarget = target;
    Unlock();

    hr = target->OpenRemoteInterface(RemoteInterface, NULL, GENERIC_READ | GENERIC_WRITE, NULL);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, hr);

    if (SUCCEEDED(hr)) {
        hr = QueryUniqueId(target, unknown);
    }
    if (SUCCEEDED(hr)) {
        hr = QueryReadSize(target, unknown);
    }

    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, hr);
        // The target goes with the failed link, unless a removal of the
        // adapter took it first; the arrival deletes the remote interface.
        Lock();
        IWDFRemoteTarget *failed = m_RemoteTarget;
        m_RemoteTarget = NULL;
        Unlock();
        if (failed != NULL) {
            failed->Close();
            failed->DeleteWdfObject();
            failed->Release();
        }
    } else {
        if (m_ReadSize > ADAPTER_READ_MAX) {
            m_ReadSize = ADAPTER_READ_MAX;
        }
        // From here the link deletes the remote interface when the adapter
        // goes; if it went while the link was being made, the link fails
        // and the arrival deletes it.
        Lock();
        const BOOL removed = (m_RemoteTarget == NULL);
        if (!removed) {
            RemoteInterface->AddRef();
            m_RemoteInterface = RemoteInterface;
        }
        Unlock();
        if (removed) {
            hr = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, hr);
        }
    }

    target->Release();
    unknown->Release();
    return hr;
}

HRESULT AdapterLink::QueryUniqueId(_In_ IWDFRemoteTarget *Target, _In_ IUnknown *CallbackObject)
{
    HRESULT hr = SendIoctlSynchronously(m_FxDevice, Target, CallbackObject, IOCTL_ADAPTER_GET_UNIQUE_ID, NULL, 0,
                                        m_UniqueId, UNIQUE_ID_SIZE, NULL);
    if (SUCCEEDED(hr)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);
    }
    return hr;
}

HRESULT AdapterLink::QueryReadSize(_In_ IWDFRemoteTarget *Target, _In_ IUnknown *CallbackObject)
{
    // The answer is the request's information value; no buffers travel.
    ULONG_PTR information = m_ReadSize;
    HRESULT hr = SendIoctlSynchronously(m_FxDevice, Target, CallbackObject, IOCTL_ADAPTER_GET_READ_SIZE, NULL, 0,
                                        NULL, 0, &information);
    if (SUCCEEDED(hr)) {
        m_ReadSize = static_cast<ULONG>(information);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, m_ReadSize);
    }
    return hr;
}

IWDFRemoteTarget *AdapterLink::GetRemoteTarget()
{
    Lock();
    IWDFRemoteTarget *target = m_RemoteTarget;
    if (target != NULL) {
        target->AddRef();
    }
    Unlock();
    return target;
}

// Takes the two locks one after the other, never nested.
BOOL AdapterLink::IsCurrent()
{
    IWDFRemoteTarget *own = GetRemoteTarget();
    IWDFRemoteTarget *current = m_Device->GetCurrentTarget();
    const BOOL isCurrent = (own != NULL && own == current) ? TRUE : FALSE;
    if (current != NULL) {
        current->Release();
    }
    if (own != NULL) {
        own->Release();
    }
    return isCurrent;
}

void AdapterLink::StartRead()
{
    IWDFRemoteTarget *target = NULL;

    Lock();
    if (m_RemoteTarget != NULL && !IsStopped() && !m_ReadOutstanding) {
        target = m_RemoteTarget;
        target->AddRef();
        m_ReadOutstanding = TRUE;
    }
    Unlock();

    if (target == NULL) {
        return;
    }

    IRequestCallbackRequestCompletion *completion = NULL;
    IUnknown *unknown = NULL;
    IWDFIoRequest *request = NULL;
    IWDFIoRequest2 *request2 = NULL;
    IWDFDriver *driver = NULL;
    IWDFMemory *memory = NULL;

    HRESULT hr = GetUnknown()->QueryInterface(IID_PPV_ARGS(&completion));
    if (SUCCEEDED(hr)) {
        hr = GetUnknown()->QueryInterface(IID_PPV_ARGS(&unknown));
    }
    if (SUCCEEDED(hr)) {
        hr = m_FxDevice->CreateRequest(unknown, NULL, &request);
    }
    if (SUCCEEDED(hr)) {
        hr = request->QueryInterface(IID_PPV_ARGS(&request2));
    }
    if (SUCCEEDED(hr)) {
        m_FxDevice->GetDriver(&driver);
        hr = (driver != NULL) ? driver->CreatePreallocatedWdfMemory(m_ReadBuffer, m_ReadSize, NULL, request2, &memory)
                              : E_UNEXPECTED;
    }
    if (SUCCEEDED(hr)) {
        hr = target->FormatRequestForRead(request2, NULL, memory, NULL, NULL);
    }
    if (SUCCEEDED(hr)) {
        request2->SetCompletionCallback(completion, NULL);
        hr = request2->Send(target, 0, 0);
    }

    if (FAILED(hr)) {
        // The loop is over until the link is started again.
        if (request != NULL) {
            request->DeleteWdfObject();
        }
        Lock();
        m_ReadOutstanding = FALSE;
        Unlock();
    }

    if (memory != NULL) {
        memory->Release();
    }
    if (driver != NULL) {
        driver->Release();
    }
    if (request2 != NULL) {
        request2->Release();
    }
    if (request != NULL) {
        request->Release();
    }
    if (unknown != NULL) {
        unknown->Release();
    }
    if (completion != NULL) {
        completion->Release();
    }
    target->Release();
}

STDMETHODIMP_(void) AdapterLink::OnCompletion(_In_ IWDFIoRequest *pWdfRequest, _In_ IWDFIoTarget *pIoTarget,
                                              _In_ IWDFRequestCompletionParams *pParams, _In_ PVOID pContext)
{
    UNREFERENCED_PARAMETER(pIoTarget);
    UNREFERENCED_PARAMETER(pContext);

    const HRESULT status = pParams->GetCompletionStatus();
    const ULONG_PTR information = pParams->GetInformation();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, static_cast<ULONG>(information));

    if (status == S_OK && information != 0) {
        const SIZE_T length = (information < m_ReadSize) ? information : m_ReadSize;
        if (m_Device->StoreIncomingData(this, m_ReadBuffer, length)) {
            m_Device->NotifyDataAvailable();
        }
    }

    // The buffer is free again.
    Lock();
    m_ReadOutstanding = FALSE;
    Unlock();

    // Whatever the status: a read taken back while the target closes is
    // re-issued onto the closed target, where the send fails and ends the
    // loop by itself; one taken back while the adapter stays (a transfer
    // the bridge reports as cancelled, or a removal cancelled and the
    // target reopened before this completion ran) must go on, or the port
    // would never read again.
    //
    // Asked only now whether to go on: a link made current again while this
    // read was out issued no read of its own, and must go on from here.
    if (!IsStopped() && IsCurrent()) {
        StartRead();
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);
    }

    pWdfRequest->DeleteWdfObject();
}

STDMETHODIMP_(BOOL) AdapterLink::OnRemoteTargetQueryRemove(_In_ IWDFRemoteTarget *pWdfRemoteTarget)
{
    UNREFERENCED_PARAMETER(pWdfRemoteTarget);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);

    IWDFRemoteTarget *target = GetRemoteTarget();
    if (target != NULL) {
        target->CloseForQueryRemove();
        target->Release();
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);
    return TRUE;
}

STDMETHODIMP_(void) AdapterLink::OnRemoteTargetRemoveCanceled(_In_ IWDFRemoteTarget *pWdfRemoteTarget)
{
    UNREFERENCED_PARAMETER(pWdfRemoteTarget);

    IWDFRemoteTarget *target = GetRemoteTarget();
    if (target == NULL) {
        return;
    }
    HRESULT hr = target->Reopen();

    if (SUCCEEDED(hr)) {
        // Closing for the query ended the read loop; the adapter stays, so
        // a current link must read again or its data would never arrive. A
        // rate set while the handle was closed never reached the adapter:
        // it gets the port's rate again, as an arriving adapter does.
        if (!IsStopped() && IsCurrent()) {
            m_Device->SendBaudRate(target);
            StartRead();
        }
        target->Release();
        return;
    }
    target->Release();

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, hr);
    RemoveFromPort();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);
}

STDMETHODIMP_(void) AdapterLink::OnRemoteTargetRemoveComplete(_In_ IWDFRemoteTarget *pWdfRemoteTarget)
{
    UNREFERENCED_PARAMETER(pWdfRemoteTarget);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);
    RemoveFromPort();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);
}

STDMETHODIMP_(void) AdapterLink::OnRemoteInterfaceRemoval(_In_ IWDFRemoteInterface *pWdfRemoteInterface)
{
    UNREFERENCED_PARAMETER(pWdfRemoteInterface);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);
}

BOOL AdapterLink::HoldsInterfaceOf(_In_ AdapterLink *Other)
{
    if (m_InterfacePath == NULL || Other->m_InterfacePath == NULL || !SamePath(m_InterfacePath, Other->m_InterfacePath)) {
        return FALSE;
    }
    // A target closed for a removal's query does not count: its adapter may
    // be gone for good before the link hears so, and one that comes back
    // at the same path must get a link of its own.
    IWDFRemoteTarget *target = GetRemoteTarget();
    if (target == NULL) {
        return FALSE;
    }
    const BOOL open = (target->GetState() == WdfIoTargetStarted) ? TRUE : FALSE;
    target->Release();
    return open;
}

void AdapterLink::Discard()
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);
    RemoveFromPort();
}

// The target leaves the link first, so that from here no read starts and
// an arrival still listing the link sees it gone.
void AdapterLink::RemoveFromPort()
{
    // Unlinking gives up the list's reference.
    GetUnknown()->AddRef();

    Lock();
    IWDFRemoteTarget *target = m_RemoteTarget;
    m_RemoteTarget = NULL;
    IWDFRemoteInterface *remoteInterface = m_RemoteInterface;
    m_RemoteInterface = NULL;
    Unlock();

    if (target != NULL) {
        target->Close();
        m_Device->ClearCurrentAdapter(target, this);
        m_Device->UnlinkAdapter(this);
        // The adapter is gone for good: its target and remote interface go
        // too, or every adapter that ever came and went would stay with the
        // port (and this link with them) for as long as the port lives.
        target->DeleteWdfObject();
        target->Release();
    }
    if (remoteInterface != NULL) {
        remoteInterface->DeleteWdfObject();
        remoteInterface->Release();
    }

    GetUnknown()->Release();
}
