// I/O queues: parallel, sequential and manual dispatch, power management,
// zero-length requests, cancellation of a closed file's requests, purging.
#include <algorithm>

#include "fxobjects.h"

namespace umdf {

namespace {

// Gives each posted delivery the name of the driver callback it will run.
const char *CallbackName(WDF_REQUEST_TYPE type)
{
    switch (type) {
    case WdfRequestCreate: return "IQueueCallbackCreate::OnCreateFile";
    case WdfRequestRead: return "IQueueCallbackRead::OnRead";
    case WdfRequestWrite: return "IQueueCallbackWrite::OnWrite";
    case WdfRequestDeviceIoControl: return "IQueueCallbackDeviceIoControl::OnDeviceIoControl";
    default: return "queue callback";
    }
}

}  // namespace

// The dispatch type decides how many delivered requests may be in flight at once. powerManaged
// decides which device state lets DispatchLocked deliver. allowZeroLength lets zero-length reads
// and writes reach the driver.
FxQueue::FxQueue(FxHost &host, FxDevice *device, WDF_IO_QUEUE_DISPATCH_TYPE dispatch, bool powerManaged,
                 bool allowZeroLength, bool isDefault)
    : FxObject(host, FxKind::Queue, device),
      m_dispatch(dispatch),
      m_powerManaged(powerManaged),
      m_allowZeroLength(allowZeroLength),
      m_default(isDefault)
{
}

HRESULT FxQueue::QueryInterfaceImpl(REFIID iid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // The internal object pointer comes back without a new reference, unlike the COM interfaces
    // below.
    if (iid == kIidFxObject) {
        *ppv = static_cast<FxObject *>(this);
        return S_OK;
    }
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IWDFObject) || iid == __uuidof(IWDFIoQueue)) {
        *ppv = static_cast<IWDFIoQueue *>(this);
        ExternalAddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// Each pointer set here decides in Deliver whether the driver sees that request type. A null one
// makes Deliver complete the request itself.
void FxQueue::BindCallbacks(IUnknown *callback)
{
    if (IsManual()) {
        return;  // a manual queue has no callbacks
    }
    m_cbCreate = Take<IQueueCallbackCreate>(callback);
    m_cbRead = Take<IQueueCallbackRead>(callback);
    m_cbWrite = Take<IQueueCallbackWrite>(callback);
    m_cbIoctl = Take<IQueueCallbackDeviceIoControl>(callback);
}

// Reports whether this queue has a callback for the type. Any type other than the four shown is
// false.
bool FxQueue::HandlesLocked(WDF_REQUEST_TYPE type) const
{
    switch (type) {
    case WdfRequestCreate: return m_cbCreate != nullptr;
    case WdfRequestRead: return m_cbRead != nullptr;
    case WdfRequestWrite: return m_cbWrite != nullptr;
    case WdfRequestDeviceIoControl: return m_cbIoctl != nullptr;
    default: return false;
    }
}

// The returned device carries a new external reference, which the caller must release.
void FxQueue::GetDevice(IWDFDevice **ppWdfDevice)
{
    if (ppWdfDevice == nullptr) {
        return;
    }
    FxDevice *device = Device();
    static_cast<FxObject *>(device)->ExternalAddRef();
    *ppWdfDevice = device;
}

HRESULT FxQueue::ConfigureRequestDispatching(WDF_REQUEST_TYPE RequestType, BOOL Forward)
{
    return Device()->ConfigureRequestDispatching(this, RequestType, Forward);
}

HRESULT FxQueue::RetrieveNextRequest(IWDFIoRequest **ppRequest)
{
    if (ppRequest == nullptr) {
        return E_POINTER;
    }
    *ppRequest = nullptr;
    // The injected fault is checked before the host lock is taken.
    if (HRESULT injected = m_host.Fault(Device(), "IWDFIoQueue::RetrieveNextRequest"); FAILED(injected)) {
        return injected;
    }
    std::lock_guard<std::mutex> g(m_host.Lock());
    if (!IsManual()) {
        return status::kWrongState;  // requests leave other queues by dispatch
    }
    if (m_pending.empty()) {
        return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
    }
    FxRequest *request = m_pending.front();
    m_pending.pop_front();
    // A retrieved request counts as in flight, exactly like a delivered one, until
    // RequestLeftLocked is called for it.
    ++m_inFlight;
    request->SetStateLocked(FxRequest::State::Owned);
    request->NoteLocked("retrieved from a manual queue", S_OK, Serial());
    // The caller's reference is taken before the queue's is dropped, so the count cannot reach
    // zero in between.
    request->ExternalAddRef();
    *ppRequest = request;
    request->InternalRelease();  // the queue's reference; the object stays until it is completed
    return S_OK;
}

// Runs under the host lock. fromOutside is false when ForwardToIoQueue calls this, so a forwarded
// zero-length read or write is queued instead of being completed at once. Either early exit
// completes the request through d without holding a queue reference.
void FxQueue::EnqueueLocked(FxRequest *request, Deferred &d, bool fromOutside)
{
    // A request cancelled while the driver held it (its file was cleaned up)
    // is cancelled as soon as it is put into a queue.
    if (m_purged || DisposedLocked() || request->CanceledLocked()) {
        request->m_queue.reset();
        request->CompleteIncomingLocked(status::kCancelled, 0, d, false);
        return;
    }
    WDF_REQUEST_TYPE type = request->TypeLocked();
    if (fromOutside && !m_allowZeroLength && (type == WdfRequestRead || type == WdfRequestWrite) &&
        request->TransferLength() == 0) {
        // Zero-length reads and writes never reach the driver.
        request->m_queue.reset();
        request->CompleteIncomingLocked(S_OK, 0, d, false);
        return;
    }
    // Each pending request carries one internal reference owned by the queue. It is dropped on
    // delivery, retrieval, removal or purge.
    request->InternalAddRef();
    m_pending.push_back(request);
    request->SetStateLocked(FxRequest::State::Queued);
    request->m_queue = this;
    request->NoteLocked("queued", S_OK, Serial());
    DispatchLocked(d);
}

// Manual, purged and disposed queues never deliver. A power-managed queue waits until the device
// delivers; any other queue only needs the device to accept requests.
void FxQueue::DispatchLocked(Deferred &d)
{
    if (IsManual() || m_purged || DisposedLocked()) {
        return;
    }
    FxDevice *device = Device();
    bool ready = m_powerManaged ? device->DeliversLocked() : device->AcceptsRequestsLocked();
    if (!ready) {
        return;
    }
    // A parallel queue drains every pending request. A sequential one delivers only while nothing
    // is in flight: after one delivery m_inFlight is 1 and the loop stops, and the next request
    // goes out when RequestLeftLocked brings the count back to 0.
    while (!m_pending.empty() && (m_dispatch == WdfIoQueueDispatchParallel || m_inFlight == 0)) {
        FxRequest *request = m_pending.front();
        m_pending.pop_front();
        ++m_inFlight;
        request->SetStateLocked(FxRequest::State::Owned);
        request->NoteLocked("delivered", S_OK, Serial());
        // The work item keeps both the queue and the request alive until it runs, even if the
        // queue is disposed first.
        FxRef<FxQueue> self(this);
        FxRef<FxRequest> held(request);
        request->InternalRelease();  // the queue's reference, now held by the work item
        // Deliver takes the host lock itself, and std::mutex is not recursive, so it must run as
        // posted work and not inline under this lock.
        m_host.PostLocked(device, CallbackName(request->TypeLocked()), [self, held] { self->Deliver(held.get()); },
                          d);
    }
}

// The callback is looked up and given an extra reference under the lock, so OnDisposeLocked
// releasing the queue's pointer cannot free it mid-call. The driver is then called with the lock
// released, so it may call back into the framework.
void FxQueue::Deliver(FxRequest *request)
{
    IUnknown *callback = nullptr;
    WDF_REQUEST_TYPE type;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        type = request->TypeLocked();
        switch (type) {
        case WdfRequestCreate: callback = m_cbCreate; break;
        case WdfRequestRead: callback = m_cbRead; break;
        case WdfRequestWrite: callback = m_cbWrite; break;
        case WdfRequestDeviceIoControl: callback = m_cbIoctl; break;
        default: break;
        }
        if (callback != nullptr) {
            callback->AddRef();
        }
    }
    IWDFIoRequest *r = request;
    IWDFIoQueue *q = this;
    // A missing callback sends the request to the default branch, whatever its type.
    switch (callback != nullptr ? type : WdfRequestUndefined) {
    case WdfRequestCreate: {
        FxFile *file = nullptr;
        {
            std::lock_guard<std::mutex> g(m_host.Lock());
            // The file is read under the lock, and OnCreateFile then runs unlocked.
            file = request->FileLocked();
        }
        static_cast<IQueueCallbackCreate *>(callback)->OnCreateFile(q, r, file);
        break;
    }
    case WdfRequestRead:
        static_cast<IQueueCallbackRead *>(callback)->OnRead(q, r, request->m_out.length);
        break;
    case WdfRequestWrite:
        static_cast<IQueueCallbackWrite *>(callback)->OnWrite(q, r, request->m_in.length);
        break;
    case WdfRequestDeviceIoControl:
        static_cast<IQueueCallbackDeviceIoControl *>(callback)->OnDeviceIoControl(
            q, r, request->m_ioctlCode, request->m_in.length, request->m_out.length);
        break;
    default: {
        // The queue's callback object does not take this type: an open
        // succeeds without the driver, anything else is refused.
        Deferred d(m_host);
        std::lock_guard<std::mutex> g(m_host.Lock());
        // This completion passes byDriver false, so it is never reported as misuse.
        request->CompleteIncomingLocked(type == WdfRequestCreate ? S_OK : status::kNoHandler, 0, d, false);
        break;
    }
    }
    if (callback != nullptr) {
        callback->Release();
    }
}

// Called when a request this queue counted as in flight is completed or forwarded. The freed slot
// can let a sequential queue deliver its next request. The guard keeps the count from wrapping
// below zero.
void FxQueue::RequestLeftLocked(FxRequest *request, Deferred &d)
{
    if (m_inFlight > 0) {
        --m_inFlight;
    }
    DispatchLocked(d);
}

// Unlinks a pending request and drops the queue's reference to it. Returns false when the request
// is not pending, for example because it was already delivered.
bool FxQueue::RemoveLocked(FxRequest *request)
{
    auto it = std::find(m_pending.begin(), m_pending.end(), request);
    if (it == m_pending.end()) {
        return false;
    }
    m_pending.erase(it);
    request->m_queue.reset();
    request->InternalRelease();
    return true;
}

void FxQueue::CancelFileLocked(FxFile *file, Deferred &d)
{
    // Victims are collected first, each with a reference, because cancelling removes them from
    // m_pending while the list would still be walked.
    std::vector<FxRef<FxRequest>> victims;
    for (FxRequest *r : m_pending) {
        if (r->FileLocked() == file) {
            victims.emplace_back(r);
        }
    }
    for (auto &r : victims) {
        r->CancelIncomingLocked(d);
    }
}

void FxQueue::PurgeLocked(HRESULT status, Deferred &d)
{
    // Once purged, EnqueueLocked cancels later arrivals and DispatchLocked delivers nothing.
    m_purged = true;
    std::deque<FxRequest *> pending;
    // The list is swapped out so that the completions below cannot change the list being walked.
    pending.swap(m_pending);
    for (FxRequest *r : pending) {
        // held keeps the request alive after the queue's reference is released on the next line.
        FxRef<FxRequest> held(r);
        r->InternalRelease();
        r->m_queue.reset();
        r->NoteLocked("purged from its queue", status);
        r->CompleteIncomingLocked(status, 0, d, false);
    }
}

void FxQueue::OnDisposeLocked(Deferred &d)
{
    // The callback pointers are handed to d for release and then cleared, so a later Deliver finds
    // none.
    PurgeLocked(status::kCancelled, d);
    d.Release(m_cbCreate);
    d.Release(m_cbRead);
    d.Release(m_cbWrite);
    d.Release(m_cbIoctl);
    m_cbCreate = nullptr;
    m_cbRead = nullptr;
    m_cbWrite = nullptr;
    m_cbIoctl = nullptr;
    // The device forgets this queue in three places: its queue list, its default-queue slot, and
    // every dispatch entry that routes a type here.
    FxDevice *device = Device();
    auto &queues = device->m_queues;
    queues.erase(std::remove(queues.begin(), queues.end(), this), queues.end());
    if (device->m_defaultQueue == this) {
        device->m_defaultQueue = nullptr;
    }
    for (auto it = device->m_dispatch.begin(); it != device->m_dispatch.end();) {
        if (it->second == this) {
            it = device->m_dispatch.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace umdf
