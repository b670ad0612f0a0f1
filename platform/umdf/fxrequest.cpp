// Requests: completion, forwarding between queues, formatting and sending to
// I/O targets, cancellation; completion parameters.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "fxobjects.h"

namespace umdf {

namespace {

// Names a request type for verifier messages.
const char *TypeName(WDF_REQUEST_TYPE type)
{
    switch (type) {
    case WdfRequestCreate: return "create";
    case WdfRequestCleanup: return "cleanup";
    case WdfRequestRead: return "read";
    case WdfRequestWrite: return "write";
    case WdfRequestDeviceIoControl: return "device I/O control";
    case WdfRequestClose: return "close";
    case WdfRequestUsb: return "USB control transfer";
    default: return "undefined";
    }
}

}  // namespace

// ---- Completion parameters ----------------------------------------------------------------

HRESULT FxCompletionParams::QueryInterface(REFIID iid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // The USB interface is exposed only for a USB completion; otherwise asking for it fails with
    // E_NOINTERFACE.
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IWDFRequestCompletionParams) ||
        (m_usb && iid == __uuidof(IWDFUsbRequestCompletionParams))) {
        *ppv = static_cast<IWDFUsbRequestCompletionParams *>(this);
        ComAddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// Gives out the sent memory with a new external reference, or null when the send had none.
void FxCompletionParams::GiveMemory(IWDFMemory **ppMemory)
{
    if (ppMemory == nullptr) {
        return;
    }
    *ppMemory = nullptr;
    if (m_memory) {
        m_memory->ExternalAddRef();
        *ppMemory = m_memory.get();
    }
}

void FxCompletionParams::GetDeviceControlTransferParameters(IWDFMemory **ppMemory, ULONG *pulBytesTransferred,
                                                            SIZE_T *pOffset, PWINUSB_SETUP_PACKET pSetupPacket)
{
    // Each USB getter answers only for its own transfer type. For any other type the memory is
    // null, the counts and offset are 0, and the setup packet is all zero.
    bool mine = m_usbType == WdfUsbRequestTypeDeviceControlTransfer;
    if (mine) {
        GiveMemory(ppMemory);
    } else if (ppMemory != nullptr) {
        *ppMemory = nullptr;
    }
    // The byte count is narrowed to ULONG for this getter only; the pipe getters return it as
    // SIZE_T.
    if (pulBytesTransferred != nullptr) {
        *pulBytesTransferred = mine ? static_cast<ULONG>(m_information) : 0;
    }
    if (pOffset != nullptr) {
        *pOffset = mine ? m_offset : 0;
    }
    if (pSetupPacket != nullptr) {
        *pSetupPacket = mine ? m_setup : WINUSB_SETUP_PACKET{};
    }
}

void FxCompletionParams::GetPipeReadParameters(IWDFMemory **ppMemory, SIZE_T *pulBytesRead, SIZE_T *pOffset)
{
    bool mine = m_usbType == WdfUsbRequestTypePipeRead;
    if (mine) {
        GiveMemory(ppMemory);
    } else if (ppMemory != nullptr) {
        *ppMemory = nullptr;
    }
    if (pulBytesRead != nullptr) {
        *pulBytesRead = mine ? m_information : 0;
    }
    if (pOffset != nullptr) {
        *pOffset = mine ? m_offset : 0;
    }
}

void FxCompletionParams::GetPipeWriteParameters(IWDFMemory **ppMemory, SIZE_T *pulBytesWritten, SIZE_T *pOffset)
{
    bool mine = m_usbType == WdfUsbRequestTypePipeWrite;
    if (mine) {
        GiveMemory(ppMemory);
    } else if (ppMemory != nullptr) {
        *ppMemory = nullptr;
    }
    if (pulBytesWritten != nullptr) {
        *pulBytesWritten = mine ? m_information : 0;
    }
    if (pOffset != nullptr) {
        *pOffset = mine ? m_offset : 0;
    }
}

// ---- Requests ---------------------------------------------------------------------------------

FxRequest::FxRequest(FxHost &host, FxDevice *device)
    : FxObject(host, FxKind::Request, device), m_driverCreated(true), m_state(State::Created)
{
    // A driver-created request has no received type or queue, and it ends by being deleted, not
    // completed.
    NoteLocked("created by the driver");
}

FxRequest::FxRequest(FxHost &host, FxDevice *device, WDF_REQUEST_TYPE type, FxFile *file, Origin origin)
    : FxObject(host, FxKind::Request, device),
      m_driverCreated(false),
      m_type(type),
      m_file(file),
      m_origin(std::move(origin)),
      m_state(State::Created)
{
    NoteLocked(m_origin.sender ? "received from another device" : "received from a program or the framework");
}

// Drops the completion parameters that the latest send left behind.
FxRequest::~FxRequest()
{
    if (m_params != nullptr) {
        m_params->ComRelease();
    }
}

HRESULT FxRequest::QueryInterfaceImpl(REFIID iid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (iid == kIidFxObject) {
        *ppv = static_cast<FxObject *>(this);
        return S_OK;
    }
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IWDFObject) || iid == __uuidof(IWDFIoRequest) ||
        iid == __uuidof(IWDFIoRequest2)) {
        *ppv = static_cast<IWDFIoRequest2 *>(this);
        ExternalAddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// A read reports its output length and a write its input length. Every other type gives 0, so
// EnqueueLocked's zero-length rule affects only reads and writes.
SIZE_T FxRequest::TransferLength() const
{
    if (m_type == WdfRequestRead) {
        return m_out.length;
    }
    if (m_type == WdfRequestWrite) {
        return m_in.length;
    }
    return 0;
}

void FxRequest::NoteLocked(const char *event, HRESULT hr, uint64_t value)
{
    // History is kept only with the verifier on. The count keeps growing while the slot index
    // wraps modulo the array size.
    if (!m_host.VerifierOn()) {
        return;
    }
    m_history[m_historyCount % std::size(m_history)] = Event{event, hr, value};
    ++m_historyCount;
}

std::string FxRequest::HistoryLocked() const
{
    std::string out;
    // Only the newest events are still in the array. For example, with 10 events noted and 8
    // slots, n is 8 and first is 2; the text starts with "...; " and lists events 2 through 9.
    unsigned n = m_historyCount < std::size(m_history) ? m_historyCount : static_cast<unsigned>(std::size(m_history));
    unsigned first = m_historyCount - n;
    if (first > 0) {
        out = "...; ";
    }
    for (unsigned i = first; i < m_historyCount; ++i) {
        const Event &e = m_history[i % std::size(m_history)];
        out += e.what;
        // S_OK results and zero values are left out of the text.
        if (e.hr != S_OK) {
            out += " " + HrText(e.hr);
        }
        if (e.value != 0) {
            out += " (" + std::to_string(e.value) + ")";
        }
        if (i + 1 < m_historyCount) {
            out += "; ";
        }
    }
    return out;
}

std::string FxRequest::DescribeLocked() const
{
    std::string out = Name() + " (";
    if (m_driverCreated) {
        out += "created by the driver";
        if (m_formatted) {
            out += std::string(", formatted for ") + TypeName(m_format.type);
        }
    } else {
        out += std::string(TypeName(m_type)) + ", received";
    }
    return out + ")";
}

HRESULT FxRequest::ReportMisuseLocked(const char *what, Deferred &d)
{
    // Always returns kWrongState, so a caller can report misuse and return in one step.
    d.Report("UMDF verifier: " + DescribeLocked() + ": " + what + ". History: " + HistoryLocked());
    return status::kWrongState;
}

// ---- Completion of received requests -------------------------------------------------------

void FxRequest::CompleteWithInformation(HRESULT CompletionStatus, SIZE_T Information)
{
    // d is declared before the lock guard, so the guard is destroyed first and d's destructor runs
    // after the lock is released.
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    CompleteIncomingLocked(CompletionStatus, Information, d, true);
}

void FxRequest::Complete(HRESULT CompletionStatus) { CompleteWithInformation(CompletionStatus, 0); }

// byDriver is true only for the driver's own Complete calls. Framework paths pass false, and then
// misuse and double completion are silently ignored instead of reported.
void FxRequest::CompleteIncomingLocked(HRESULT status, ULONG_PTR information, Deferred &d, bool byDriver)
{
    // A driver-created request is never completed, only deleted.
    if (m_driverCreated) {
        if (byDriver) {
            ReportMisuseLocked("completed by the driver that created it (a created request is deleted, not completed)",
                               d);
        }
        return;
    }
    if (m_state == State::Completed) {
        if (byDriver) {
            d.Report("UMDF verifier: " + DescribeLocked() + ": completed twice (first with " + HrText(m_status) +
                     ", again with " + HrText(status) + "). History: " + HistoryLocked());
        }
        return;
    }
    // A driver may complete only a request it owns: one that was delivered or retrieved, and not
    // queued again.
    if (byDriver && m_state != State::Owned) {
        ReportMisuseLocked("completed by the driver while it waits in a queue (the driver does not own it)", d);
        return;
    }
    if (byDriver && m_outstanding) {
        ReportMisuseLocked("completed while it is still sent to an I/O target", d);
        return;
    }
    // self keeps the request alive through DisposeLocked at the end and through the queue dropping
    // its reference.
    FxRef<FxRequest> self(this);
    NoteLocked(byDriver ? "completed by the driver" : "completed by the framework", status, information);
    State previous = m_state;
    m_state = State::Completed;
    m_status = status;
    m_information = information;
    // Only an Owned request was counted in flight by its queue, so only then does the queue get
    // RequestLeftLocked.
    FxRef<FxQueue> queue = std::move(m_queue);
    if (queue && previous == State::Owned) {
        queue->RequestLeftLocked(this, d);
    }
    Device()->IncomingEndedLocked();
    // Exactly one party is told: a synchronous waiter, a done function, or the sending request on
    // another device, checked in that order.
    if (m_origin.wait != nullptr) {
        FxWait *w = m_origin.wait;
        m_origin.wait = nullptr;
        w->status = status;
        w->information = information;
        w->event.Set();
    } else if (m_origin.done) {
        // The done function runs through d.Then rather than here under the lock.
        d.Then([done = std::move(m_origin.done), status, information] { done(status, information); });
        m_origin.done = nullptr;
    } else if (m_origin.sender) {
        FxRef<FxRequest> sender = std::move(m_origin.sender);
        sender->m_crossing = nullptr;
        // What the receiver returned goes back into the sender's buffer, up
        // to the byte count it reported, as buffered I/O copies it.
        const FxRegion &to = sender->FormatOf().out;
        // Nothing is copied when the send failed, either buffer is missing, the sender's memory is
        // retired, or the sender is disposed.
        if (SUCCEEDED(status) && to.memory && m_out.memory && !to.memory->Retired() && !sender->DisposedLocked()) {
            // The smallest of the three lengths bounds the copy. For example, 100 bytes reported,
            // a 64-byte sender buffer and an 80-byte receiver buffer copy 64 bytes.
            const SIZE_T n = std::min<SIZE_T>({static_cast<SIZE_T>(information), to.length, m_out.length});
            if (n != 0) {
                std::memcpy(to.Data(), m_out.Data(), n);
            }
        }
        sender->OutgoingDoneLocked(status, information, nullptr, d);
    }
    // Its buffers are the driver's no longer.
    const std::string why = DescribeLocked() + " was completed";
    // Both buffers are retired with this reason, so a later use of them can be named in a report.
    for (FxRegion *region : {&m_in, &m_out}) {
        if (region->memory) {
            region->memory->RetireLocked(why);
        }
    }
    // What the request held goes now; the verifier keeps only the request.
    m_in = FxRegion{};
    m_out = FxRegion{};
    m_format = Format{};
    m_file.reset();
    // With the verifier on, recently completed requests stay referenced in the device's list. Past
    // kKeptCompleted, the oldest reference is released through d.
    if (m_host.VerifierOn() && !static_cast<FxObject *>(Device())->DisposedLocked()) {
        InternalAddRef();
        auto &kept = Device()->m_completedRequests;
        kept.push_back(this);
        if (kept.size() > FxDevice::kKeptCompleted) {
            FxRequest *oldest = kept.front();
            kept.pop_front();
            d.Then([oldest] { static_cast<FxObject *>(oldest)->InternalRelease(); });
        }
    }
    // The framework deletes a received request once it is completed.
    DisposeLocked(d);
}

// A queued or not-yet-queued request completes at once with kCancelled. An owned request that is
// sent has its send cancelled. An owned, unsent request is only marked; IsCanceled reports the
// mark, and EnqueueLocked and Send act on it later.
void FxRequest::CancelIncomingLocked(Deferred &d)
{
    if (m_driverCreated || m_state == State::Completed) {
        return;
    }
    FxRef<FxRequest> self(this);
    if (!m_canceled) {
        m_canceled = true;
        NoteLocked("cancelled");
    }
    if (m_state == State::Queued || m_state == State::Created) {
        if (FxRef<FxQueue> queue = m_queue) {
            queue->RemoveLocked(this);
        }
        CompleteIncomingLocked(status::kCancelled, 0, d, false);
    } else if (m_state == State::Owned && m_outstanding) {
        CancelOutgoingLocked(d);
    }
}

// ---- Parameters ---------------------------------------------------------------------------------

void FxRequest::GetCompletionParams(IWDFRequestCompletionParams **ppCompletionParams)
{
    if (ppCompletionParams == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> g(m_host.Lock());
    *ppCompletionParams = nullptr;
    // The parameters are hidden while a send is outstanding; after a send completes they describe
    // that latest send.
    if (m_params != nullptr && !m_outstanding) {
        m_params->ComAddRef();
        *ppCompletionParams = m_params;
    }
}

void FxRequest::GetInputMemory(IWDFMemory **ppWdfMemory)
{
    if (ppWdfMemory == nullptr) {
        return;
    }
    *ppWdfMemory = nullptr;
    // Memory is given out only when its region has a nonzero length.
    if (m_in.memory && m_in.length > 0) {
        m_in.memory->ExternalAddRef();
        *ppWdfMemory = m_in.memory.get();
    }
}

void FxRequest::GetOutputMemory(IWDFMemory **ppWdfMemory)
{
    if (ppWdfMemory == nullptr) {
        return;
    }
    *ppWdfMemory = nullptr;
    if (m_out.memory && m_out.length > 0) {
        m_out.memory->ExternalAddRef();
        *ppWdfMemory = m_out.memory.get();
    }
}

WDF_REQUEST_TYPE FxRequest::GetType() { return m_type; }

void FxRequest::GetFileObject(IWDFFile **ppFileObject)
{
    if (ppFileObject == nullptr) {
        return;
    }
    *ppFileObject = nullptr;
    if (m_file) {
        m_file->ExternalAddRef();
        *ppFileObject = m_file.get();
    }
}

void FxRequest::GetDeviceIoControlParameters(ULONG *pControlCode, SIZE_T *pInBufferSize, SIZE_T *pOutBufferSize)
{
    bool ioctl = m_type == WdfRequestDeviceIoControl;
    if (pControlCode != nullptr) {
        *pControlCode = ioctl ? m_ioctlCode : 0;
    }
    if (pInBufferSize != nullptr) {
        *pInBufferSize = ioctl ? m_in.length : 0;
    }
    if (pOutBufferSize != nullptr) {
        *pOutBufferSize = ioctl ? m_out.length : 0;
    }
}

void FxRequest::GetReadParameters(SIZE_T *pSizeInBytes, LONGLONG *pullOffset, ULONG *pulKey)
{
    bool read = m_type == WdfRequestRead;
    if (pSizeInBytes != nullptr) {
        *pSizeInBytes = read ? m_out.length : 0;
    }
    if (pullOffset != nullptr) {
        *pullOffset = read ? m_deviceOffset : 0;
    }
    // The key is always reported as 0.
    if (pulKey != nullptr) {
        *pulKey = 0;
    }
}

void FxRequest::GetWriteParameters(SIZE_T *pSizeInBytes, LONGLONG *pullOffset, ULONG *pulKey)
{
    bool write = m_type == WdfRequestWrite;
    if (pSizeInBytes != nullptr) {
        *pSizeInBytes = write ? m_in.length : 0;
    }
    if (pullOffset != nullptr) {
        *pullOffset = write ? m_deviceOffset : 0;
    }
    if (pulKey != nullptr) {
        *pulKey = 0;
    }
}

// The new callback is referenced before the old one is released. On a disposed request the new one
// is released as well, nothing is stored, and the context is not updated.
void FxRequest::SetCompletionCallback(IRequestCallbackRequestCompletion *pCompletionCallback, void *pContext)
{
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    if (pCompletionCallback != nullptr) {
        pCompletionCallback->AddRef();
    }
    d.Release(m_completionCallback);
    if (DisposedLocked()) {
        d.Release(pCompletionCallback);
        m_completionCallback = nullptr;
        return;
    }
    m_completionCallback = pCompletionCallback;
    m_completionContext = pContext;
}

HRESULT FxRequest::GetStatus()
{
    std::lock_guard<std::mutex> g(m_host.Lock());
    return m_status;
}

BOOL FxRequest::IsCanceled()
{
    std::lock_guard<std::mutex> g(m_host.Lock());
    return m_canceled ? TRUE : FALSE;
}

// ---- Queues ---------------------------------------------------------------------------------------

HRESULT FxRequest::ForwardToIoQueue(IWDFIoQueue *pDestination)
{
    // The destination must be a queue of this request's own device.
    FxQueue *destination = As<FxQueue>(pDestination, FxKind::Queue);
    if (destination == nullptr || destination->Device() != Device()) {
        return E_INVALIDARG;
    }
    if (HRESULT injected = m_host.Fault(Device(), "IWDFIoRequest::ForwardToIoQueue"); FAILED(injected)) {
        return injected;
    }
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    if (m_driverCreated) {
        return ReportMisuseLocked("forwarded to a queue, but it was created by the driver, not received", d);
    }
    if (m_state != State::Owned) {
        return ReportMisuseLocked("forwarded to a queue while the driver does not own it", d);
    }
    if (m_outstanding) {
        return ReportMisuseLocked("forwarded to a queue while it is still sent to an I/O target", d);
    }
    if (destination->DisposedLocked() || !Device()->AcceptsRequestsLocked()) {
        return status::kWrongState;
    }
    FxRef<FxRequest> self(this);
    NoteLocked("forwarded to queue", S_OK, destination->Serial());
    FxRef<FxQueue> from = std::move(m_queue);
    m_state = State::Queued;  // before the source queue delivers its next request
    // The source queue frees its in-flight slot, which may let it deliver its next request right
    // away.
    if (from) {
        from->RequestLeftLocked(this, d);
    }
    // fromOutside is false, so the zero-length rule does not apply to a forwarded request.
    destination->EnqueueLocked(this, d, false);
    return S_OK;
}

// ---- Formatting and sending -----------------------------------------------------------------------

HRESULT FxRequest::FormatLocked(Format format)
{
    // A request can be formatted only when it is not disposed and not sent, and, if it was
    // received, only while the driver owns it.
    if (DisposedLocked()) {
        return status::kWrongState;
    }
    if (m_outstanding) {
        return status::kWrongState;
    }
    if (!m_driverCreated && m_state != State::Owned) {
        return status::kWrongState;
    }
    NoteLocked(format.usbControl ? "formatted for a USB control transfer" : "formatted for an I/O target", S_OK,
               format.target ? format.target->Serial() : 0);
    // A new format replaces the previous one; m_formatted then stays true until completion clears
    // the format.
    m_format = std::move(format);
    m_formatted = true;
    return S_OK;
}

// All checks and the start of the send happen under the lock. A synchronous send then waits, with
// the lock released, on a local FxWait that OutgoingDoneLocked signals.
HRESULT FxRequest::Send(IWDFIoTarget *pIoTarget, ULONG Flags, LONGLONG Timeout)
{
    FxObject *targetObject = FromUnknown(pIoTarget);
    if (targetObject == nullptr) {
        return E_INVALIDARG;
    }
    auto kind = targetObject->Kind();
    if (kind != FxKind::IoTarget && kind != FxKind::RemoteTarget && kind != FxKind::UsbTargetDevice &&
        kind != FxKind::UsbPipe) {
        return E_INVALIDARG;
    }
    auto *target = static_cast<FxIoTarget *>(targetObject);
    if (HRESULT injected = m_host.Fault(Device(), "IWDFIoRequest::Send"); FAILED(injected)) {
        return injected;
    }
    // For example, a Timeout of -10,000,000 (100-ns units) gives a limit of 1,000,000
    // microseconds, which is one second.
    const bool sync = (Flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) != 0;
    // Time-outs count in 100-ns units; relative (negative) and absolute
    // values are both taken as a duration from now.
    const auto limit = std::chrono::microseconds((Timeout < 0 ? -Timeout : Timeout) / 10);
    FxWait wait;
    FxRef<FxRequest> self(this);
    // The sequence identifies this send, so a timer left over from an earlier send finds a
    // different number and does nothing.
    uint64_t sequence = 0;
    {
        Deferred d(m_host);
        std::lock_guard<std::mutex> g(m_host.Lock());
        if (DisposedLocked()) {
            return ReportMisuseLocked("sent after it was deleted", d);
        }
        if (!m_formatted) {
            return ReportMisuseLocked("sent without being formatted for a target", d);
        }
        if (m_format.target.get() != target) {
            return E_INVALIDARG;
        }
        if (m_outstanding) {
            return ReportMisuseLocked("sent again while its previous send is outstanding", d);
        }
        if (!m_driverCreated && m_state != State::Owned) {
            return ReportMisuseLocked("sent while the driver does not own it", d);
        }
        HRESULT hr = target->CanSendLocked();
        if (FAILED(hr)) {
            NoteLocked("send refused by the target", hr);
            return hr;
        }
        m_outstanding = true;
        Device()->OutgoingStartedLocked();
        sequence = ++m_sendSequence;
        m_cancelRequested = false;
        m_timedOut = false;
        m_timeoutWatch = 0;
        target->AddOutstandingLocked(this);
        if (sync) {
            // m_syncWait points at the stack FxWait. OutgoingDoneLocked clears it as it signals,
            // and the time-out path relies on that.
            m_syncWait = &wait;
        }
        NoteLocked(sync ? "sent synchronously" : "sent", S_OK, target->Serial());
        target->StartLocked(this, d);
        if (m_canceled && m_outstanding) {
            // Cancelled while the driver held it: the send is taken back as
            // soon as it has started, and ends the usual way (a transfer on
            // the USB function's thread, a crossing request through its sender).
            NoteLocked("sent after it was cancelled");
            CancelOutgoingLocked(d);
        }
        // A Timeout of 0 means no time limit, so no watch is scheduled.
        if (!sync && Timeout != 0 && m_outstanding) {
            // The host's timer thread watches the time-out of an
            // asynchronous send: no framework thread waits for it.
            m_timeoutWatch = m_host.Timers().Schedule(std::chrono::steady_clock::now() + limit,
                                                      [self, sequence] { self->TimedOut(sequence); });
        }
    }
    if (!sync) {
        return S_OK;
    }
    // When the limit passes, the send is cancelled and the wait then continues without a limit. A
    // cancellation that ends the send is reported as kTimeout by OutgoingDoneLocked.
    if (Timeout != 0 && !wait.event.WaitFor(limit)) {
        Deferred d(m_host);
        std::lock_guard<std::mutex> g(m_host.Lock());
        if (m_syncWait == &wait) {  // not completed meanwhile
            m_timedOut = true;
            NoteLocked("send timed out");
            CancelOutgoingLocked(d);
        }
    }
    wait.event.Wait();
    return wait.status;
}

// The timer's callback does nothing if the send already ended or a newer send has started.
void FxRequest::TimedOut(uint64_t sequence)
{
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    if (m_outstanding && m_sendSequence == sequence) {
        m_timedOut = true;
        NoteLocked("send timed out");
        CancelOutgoingLocked(d);
    }
}

// Returns TRUE whenever a send is outstanding, even if a cancel was already requested for it.
BOOL FxRequest::CancelSentRequest()
{
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    if (!m_outstanding) {
        return FALSE;
    }
    CancelOutgoingLocked(d);
    return TRUE;
}

void FxRequest::CancelOutgoingLocked(Deferred &d)
{
    // Only the first cancel of each send acts; Send clears m_cancelRequested for the next one.
    if (!m_outstanding || m_cancelRequested) {
        return;
    }
    m_cancelRequested = true;
    NoteLocked("send cancelled");
    // With neither a crossing request nor a transfer, only the flag is set here.
    if (m_crossing != nullptr) {
        m_crossing->CancelIncomingLocked(d);
    } else if (m_transfer != 0 && m_transferFunction) {
        // The function completes the transfer on its own thread; the lock
        // order (framework lock, then the function's) allows the call here.
        m_transferFunction->CancelTransfer(m_transfer);
    }
}

// A second report for the same send returns at once, because m_outstanding is already false.
void FxRequest::OutgoingDoneLocked(HRESULT status, ULONG_PTR information, const UsbResult *usb, Deferred &d)
{
    if (!m_outstanding) {
        return;
    }
    FxRef<FxRequest> self(this);
    m_outstanding = false;
    Device()->OutgoingEndedLocked();
    // A cancel caused by the time-out is reported as kTimeout and not as kCancelled.
    if (m_timedOut && status == status::kCancelled) {
        status = status::kTimeout;  // taken back because its time ran out
    }
    if (m_timeoutWatch != 0) {
        // The watch ends (it holds only a reference to this request, which
        // `self` keeps alive here).
        m_host.Timers().Cancel(m_timeoutWatch);
        m_timeoutWatch = 0;
    }
    NoteLocked("send completed", status, information);
    FxRef<FxIoTarget> target = m_format.target;
    target->RemoveOutstandingLocked(this);
    m_transfer = 0;
    m_transferFunction.reset();
    m_crossing = nullptr;

    // Every completed send makes new parameters, owned by m_params, and the previous set is
    // released. A posted callback takes its own reference to them.
    auto *params = new FxCompletionParams();
    params->m_status = status;
    params->m_information = information;
    params->m_type = m_format.usbControl ? WdfRequestUsb : m_format.type;
    if (usb != nullptr) {
        params->m_usb = true;
        params->m_usbType = usb->type;
        params->m_setup = m_format.setup;
        // For a USB completion, a write reports its input region and every other type reports its
        // output region.
        const FxRegion &region = m_format.type == WdfRequestWrite ? m_format.in : m_format.out;
        params->m_memory = region.memory;
        params->m_offset = region.offset;
    }
    if (m_params != nullptr) {
        m_params->ComRelease();
    }
    m_params = params;
    m_status = status;

    // A synchronous waiter takes precedence: the completion callback is not run for that send.
    if (m_syncWait != nullptr) {
        FxWait *w = m_syncWait;
        m_syncWait = nullptr;
        w->status = status;
        w->information = information;
        w->event.Set();
        return;
    }
    if (DisposedLocked()) {
        return;  // deleted while it was sent: nobody is told
    }
    if (m_completionCallback != nullptr) {
        IRequestCallbackRequestCompletion *callback = m_completionCallback;
        callback->AddRef();
        params->ComAddRef();
        void *context = m_completionContext;
        // The posted work holds references to the request, the target, the callback and the
        // parameters, and it releases the last two once OnCompletion returns.
        m_host.PostCompletionLocked(Device(), "IRequestCallbackRequestCompletion::OnCompletion",
                    [self, target, callback, params, context] {
                        callback->OnCompletion(static_cast<IWDFIoRequest2 *>(self.get()), target->IoTarget(), params,
                                               context);
                        callback->Release();
                        params->ComRelease();
                    },
                    d);
    } else if (!m_driverCreated && m_state == State::Owned) {
        // Sent without a completion callback: the framework completes the
        // received request with what the target reported.
        CompleteIncomingLocked(status, information, d, false);
    }
}

// ---- Deletion -----------------------------------------------------------------------------------

bool FxRequest::DriverMayDeleteLocked(std::string *why)
{
    // The driver may delete only a request it created itself.
    if (!m_driverCreated) {
        *why = "the request was received by the driver; the framework deletes it when it is completed. History: " +
               HistoryLocked();
        return false;
    }
    return true;
}

void FxRequest::OnDriverDeleteLocked(Deferred &d)
{
    NoteLocked("deleted by the driver");
    // The misuse is reported here, and OnDisposeLocked then cancels the send.
    if (m_outstanding) {
        ReportMisuseLocked("deleted while it is still sent to an I/O target (the send is cancelled)", d);
    }
}

// Disposal releases the completion callback, cancels any outstanding send, and reports a leak when
// a driver-created request goes without the driver deleting it while its device is being removed.
void FxRequest::OnDisposeLocked(Deferred &d)
{
    if (m_completionCallback != nullptr) {
        d.Release(m_completionCallback);
        m_completionCallback = nullptr;
    }
    if (m_outstanding) {
        CancelOutgoingLocked(d);
    }
    FxDevice *device = Device();
    bool removing = device != nullptr && (device->StateLocked() == DeviceState::Removing ||
                                          device->StateLocked() == DeviceState::Removed);
    if (m_driverCreated && !m_deletedByDriver && removing) {
        d.Report("UMDF verifier: " + DescribeLocked() +
                 ": leaked: created by the driver and never deleted when its device was removed. History: " +
                 HistoryLocked());
    }
    if (!m_driverCreated && m_state != State::Completed) {
        // Disposed before completion (its device went away with the driver
        // still holding it): whoever waits for it is told.
        FxRef<FxRequest> self(this);
        // Only a queued request is still on a queue's list to remove it from.
        if (FxRef<FxQueue> queue = m_queue; m_state == State::Queued && queue) {
            queue->RemoveLocked(this);
        }
        // Someone may still wait for a received request that ends this way, so it is completed
        // with kDeviceGone.
        CompleteIncomingLocked(status::kDeviceGone, 0, d, false);
    }
}

}  // namespace umdf
