// I/O targets: formatting, outstanding requests, the default target, remote
// interfaces and remote targets (requests that cross into another device of
// the same host).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fxobjects.h"

namespace umdf {

namespace {

// Builds the region a request will use from driver memory and an optional offset. Null memory
// gives an empty region with S_OK, so a read, write or ioctl may carry no buffer on that side.
// Memory that is not of kind Memory is refused.
HRESULT MakeRegion(IWDFMemory *memory, PWDFMEMORY_OFFSET offset, FxRegion *out)
{
    *out = FxRegion{};
    if (memory == nullptr) {
        return S_OK;
    }
    auto *m = FxObject::As<FxMemory>(memory, FxKind::Memory);
    if (m == nullptr) {
        return E_INVALIDARG;
    }
    SIZE_T size = m->Size();
    if (offset == nullptr) {
        *out = FxRegion{FxRef<FxMemory>(m), 0, size};
        return S_OK;
    }
    // Both tests avoid computing offset plus length, which could wrap. The offset is checked
    // against the size first, then the length against what remains. Example: size 100, offset 90,
    // length 20 fails because 20 > 10, while offset 100 with length 0 passes.
    if (offset->BufferOffset > size || offset->BufferLength > size - offset->BufferOffset) {
        return E_INVALIDARG;
    }
    // A zero length means the rest of the buffer. Example: size 100, offset 30, length 0 gives a
    // region at 30 of length 70. Offset 100 with length 0 gives an empty region.
    SIZE_T length = offset->BufferLength != 0 ? offset->BufferLength : size - offset->BufferOffset;
    *out = FxRegion{FxRef<FxMemory>(m), offset->BufferOffset, length};
    return S_OK;
}

}  // namespace

// ---- Base -------------------------------------------------------------------------------------

FxIoTarget::FxIoTarget(FxHost &host, FxKind kind, FxDevice *device) : FxObject(host, kind, device) {}

// The caller holds the host lock. A disposed target refuses before the subclass check runs.
// CheckFormatLocked lets each target kind veto formats it cannot carry, such as a write to an IN
// pipe. Only then does the request store the format.
HRESULT FxIoTarget::FormatLocked(FxRequest *request, FxRequest::Format format)
{
    if (DisposedLocked()) {
        return status::kTargetClosed;
    }
    HRESULT hr = CheckFormatLocked(format);
    if (FAILED(hr)) {
        return hr;
    }
    return request->FormatLocked(std::move(format));
}

// The fault point fires before any argument check. The buffer region is resolved without the lock.
// The host lock is held only while the target's state is checked and the format is stored.
HRESULT FxIoTarget::FormatRead(IWDFIoRequest *pRequest, IWDFFile *pFile, IWDFMemory *pOutputMemory,
                               PWDFMEMORY_OFFSET pOutputMemoryOffset, PLONGLONG DeviceOffset)
{
    if (HRESULT injected = m_host.Fault(Device(), "IWDFIoTarget::FormatRequestForRead"); FAILED(injected)) {
        return injected;
    }
    auto *request = As<FxRequest>(pRequest, FxKind::Request);
    if (request == nullptr) {
        return E_INVALIDARG;
    }
    FxRequest::Format format;
    format.type = WdfRequestRead;
    format.target = this;
    HRESULT hr = MakeRegion(pOutputMemory, pOutputMemoryOffset, &format.out);
    if (FAILED(hr)) {
        return hr;
    }
    // A null device offset is taken as 0.
    format.deviceOffset = DeviceOffset != nullptr ? *DeviceOffset : 0;
    std::lock_guard<std::mutex> g(m_host.Lock());
    return FormatLocked(request, std::move(format));
}

HRESULT FxIoTarget::FormatWrite(IWDFIoRequest *pRequest, IWDFFile *pFile, IWDFMemory *pInputMemory,
                                PWDFMEMORY_OFFSET pInputMemoryOffset, PLONGLONG DeviceOffset)
{
    if (HRESULT injected = m_host.Fault(Device(), "IWDFIoTarget::FormatRequestForWrite"); FAILED(injected)) {
        return injected;
    }
    auto *request = As<FxRequest>(pRequest, FxKind::Request);
    if (request == nullptr) {
        return E_INVALIDARG;
    }
    FxRequest::Format format;
    format.type = WdfRequestWrite;
    format.target = this;
    // A write carries its buffer in the input region; a read carries it in the output region.
    HRESULT hr = MakeRegion(pInputMemory, pInputMemoryOffset, &format.in);
    if (FAILED(hr)) {
        return hr;
    }
    format.deviceOffset = DeviceOffset != nullptr ? *DeviceOffset : 0;
    std::lock_guard<std::mutex> g(m_host.Lock());
    return FormatLocked(request, std::move(format));
}

HRESULT FxIoTarget::FormatIoctl(IWDFIoRequest *pRequest, ULONG IoctlCode, IWDFFile *pFile, IWDFMemory *pInputMemory,
                                PWDFMEMORY_OFFSET pInputMemoryOffset, IWDFMemory *pOutputMemory,
                                PWDFMEMORY_OFFSET pOutputMemoryOffset)
{
    if (HRESULT injected = m_host.Fault(Device(), "IWDFIoTarget::FormatRequestForIoctl"); FAILED(injected)) {
        return injected;
    }
    auto *request = As<FxRequest>(pRequest, FxKind::Request);
    if (request == nullptr) {
        return E_INVALIDARG;
    }
    FxRequest::Format format;
    format.type = WdfRequestDeviceIoControl;
    format.target = this;
    format.ioctlCode = IoctlCode;
    // The input region is resolved first. If it fails, the output arguments are not examined, and
    // the first error is returned.
    HRESULT hr = MakeRegion(pInputMemory, pInputMemoryOffset, &format.in);
    if (SUCCEEDED(hr)) {
        hr = MakeRegion(pOutputMemory, pOutputMemoryOffset, &format.out);
    }
    if (FAILED(hr)) {
        return hr;
    }
    std::lock_guard<std::mutex> g(m_host.Lock());
    return FormatLocked(request, std::move(format));
}

// The internal reference keeps the request alive while it sits in m_outstanding.
// RemoveOutstandingLocked drops it again.
void FxIoTarget::AddOutstandingLocked(FxRequest *request)
{
    request->InternalAddRef();
    m_outstanding.insert(request);
}

void FxIoTarget::RemoveOutstandingLocked(FxRequest *request)
{
    // Release only if the request was actually in the set, so a second removal of the same request
    // does not release twice. Emptying the set wakes WaitIdle through the host's condition
    // variable.
    if (m_outstanding.erase(request) != 0) {
        request->InternalRelease();
        if (m_outstanding.empty()) {
            m_host.Changed().notify_all();
        }
    }
}

void FxIoTarget::CancelAllLocked(Deferred &d)
{
    // The loop works on a snapshot of FxRef copies. It stays valid if cancelling a request changes
    // m_outstanding, and each request is held for the length of the loop.
    std::vector<FxRef<FxRequest>> requests(m_outstanding.begin(), m_outstanding.end());
    for (auto &r : requests) {
        r->CancelOutgoingLocked(d);
    }
}

// Called with the host lock held through lock, and returns with it held. A limit of zero or less
// waits until no request is outstanding. Otherwise, after the limit (in milliseconds), it reports
// the remaining requests and returns anyway, so requests may still be outstanding on return.
void FxIoTarget::WaitIdle(std::unique_lock<std::mutex> &lock)
{
    auto limit = m_host.Options().blockedReportAfter;
    if (limit.count() <= 0) {
        m_host.Changed().wait(lock, [this] { return m_outstanding.empty(); });
        return;
    }
    if (m_host.Changed().wait_for(lock, limit, [this] { return m_outstanding.empty(); })) {
        return;
    }
    std::string list;
    for (FxRequest *r : m_outstanding) {
        list += "\n  " + r->DescribeLocked() + ". History: " + r->HistoryLocked();
    }
    // The list is built under the lock, but Report runs with the lock released.
    lock.unlock();
    m_host.Report("UMDF verifier: " + Name() + ": requests sent to it are still not completed after " +
                  std::to_string(limit.count()) + " ms; closing it anyway:" + list);
    lock.lock();
}

// m_gone makes CanSendLocked refuse new sends. The cancellations are queued into d rather than
// done here.
void FxIoTarget::OnDisposeLocked(Deferred &d)
{
    m_gone = true;
    CancelAllLocked(d);
}

// ---- Default target ----------------------------------------------------------------------------

HRESULT FxDefaultTarget::QueryInterfaceImpl(REFIID iid, void **ppv)
{
    return QueryFxObject(this, iid, ppv, {__uuidof(IUnknown), __uuidof(IWDFObject), __uuidof(IWDFIoTarget)},
                         static_cast<IWDFIoTarget *>(this));
}

// ---- Remote interfaces ----------------------------------------------------------------------------

HRESULT FxRemoteInterfaceInit::QueryInterface(REFIID iid, void **ppv)
{
    // The private IID hands back the raw object without AddRef, so a caller using it must not
    // Release. The public interfaces AddRef as COM requires.
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (iid == kIidFxRemoteInit) {
        *ppv = this;
        return S_OK;
    }
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IWDFRemoteInterfaceInitialize)) {
        *ppv = static_cast<IWDFRemoteInterfaceInitialize *>(this);
        ComAddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

void FxRemoteInterfaceInit::GetInterfaceGuid(GUID *pDeviceInterfaceGuid)
{
    // A null out pointer is ignored rather than failed.
    if (pDeviceInterfaceGuid != nullptr) {
        *pDeviceInterfaceGuid = m_guid;
    }
}

HRESULT FxRemoteInterfaceInit::RetrieveSymbolicLink(PWSTR pSymbolicLink, DWORD *pdwSymbolicLinkLengthInChars)
{
    // Both remote-interface types hand out their stored path through the same CopyOutString
    // helper.
    return CopyOutString(m_path, pSymbolicLink, pdwSymbolicLinkLengthInChars);
}

FxRemoteInterface::FxRemoteInterface(FxHost &host, FxDevice *device, const GUID &guid, std::u16string path)
    : FxObject(host, FxKind::RemoteInterface, device), m_guid(guid), m_path(std::move(path))
{
}

HRESULT FxRemoteInterface::QueryInterfaceImpl(REFIID iid, void **ppv)
{
    return QueryFxObject(this, iid, ppv,
                         {__uuidof(IUnknown), __uuidof(IWDFObject), __uuidof(IWDFRemoteInterface)},
                         static_cast<IWDFRemoteInterface *>(this));
}

// The removal callback is optional. If QueryInterface fails, m_cbRemoval is forced back to null. A
// reference obtained here is held until OnDisposeLocked passes it to d.
void FxRemoteInterface::BindCallbacks(IUnknown *callback)
{
    if (callback != nullptr &&
        FAILED(callback->QueryInterface(__uuidof(IRemoteInterfaceCallbackRemoval),
                                        reinterpret_cast<void **>(&m_cbRemoval)))) {
        m_cbRemoval = nullptr;
    }
}

void FxRemoteInterface::GetInterfaceGuid(GUID *pDeviceInterfaceGuid)
{
    if (pDeviceInterfaceGuid != nullptr) {
        *pDeviceInterfaceGuid = m_guid;
    }
}

HRESULT FxRemoteInterface::RetrieveSymbolicLink(PWSTR pSymbolicLink, DWORD *pdwSymbolicLinkLengthInChars)
{
    return CopyOutString(m_path, pSymbolicLink, pdwSymbolicLinkLengthInChars);
}

void FxRemoteInterface::OnDisposeLocked(Deferred &d)
{
    // The callback reference is handed to d instead of released here, and the field is cleared so
    // it cannot be released twice.
    d.Release(m_cbRemoval);
    m_cbRemoval = nullptr;
}

// ---- Remote targets ----------------------------------------------------------------------------------

FxRemoteTarget::FxRemoteTarget(FxHost &host, FxDevice *device, FxRemoteInterface *iface)
    : FxIoTarget(host, FxKind::RemoteTarget, device), m_iface(iface)
{
}

HRESULT FxRemoteTarget::QueryInterfaceImpl(REFIID iid, void **ppv)
{
    return QueryFxObject(this, iid, ppv,
                         {__uuidof(IUnknown), __uuidof(IWDFObject), __uuidof(IWDFIoTarget), __uuidof(IWDFRemoteTarget)},
                         static_cast<IWDFRemoteTarget *>(this));
}

void FxRemoteTarget::BindCallbacks(IUnknown *callback)
{
    if (callback != nullptr &&
        FAILED(callback->QueryInterface(__uuidof(IRemoteTargetCallbackRemoval),
                                        reinterpret_cast<void **>(&m_cbRemoval)))) {
        m_cbRemoval = nullptr;
    }
}

WDF_IO_TARGET_STATE FxRemoteTarget::GetState()
{
    std::lock_guard<std::mutex> g(m_host.Lock());
    // Once disposed, the target always reports Deleted, whatever m_state holds.
    return DisposedLocked() ? WdfIoTargetDeleted : m_state;
}

// The path comes from, in order: an explicit interface object, a path string, then the interface
// this target was created with. The lookup is case-insensitive through LowerKey. The access mask
// is kept for OpenOn and for a later Reopen.
HRESULT FxRemoteTarget::OpenRemoteInterface(IWDFRemoteInterface *pRemoteInterface, PCWSTR pszRemoteInterfacePath,
                                            DWORD DesiredAccess, PUMDF_IO_TARGET_OPEN_PARAMS pOpenParams)
{
    if (HRESULT injected = m_host.Fault(Device(), "IWDFRemoteTarget::OpenRemoteInterface"); FAILED(injected)) {
        return injected;
    }
    std::u16string path;
    if (pRemoteInterface != nullptr) {
        auto *iface = As<FxRemoteInterface>(pRemoteInterface, FxKind::RemoteInterface);
        if (iface == nullptr) {
            return E_INVALIDARG;
        }
        path = iface->m_path;
    } else if (pszRemoteInterfacePath != nullptr) {
        path = pszRemoteInterfacePath;
    } else if (m_iface) {
        path = m_iface->m_path;
    } else {
        return E_INVALIDARG;
    }
    FxRef<FxDevice> remote;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        // Interface paths are keyed lowercased. A path no device registered fails with
        // ERROR_FILE_NOT_FOUND.
        auto it = m_host.m_interfacePaths.find(LowerKey(path));
        if (it == m_host.m_interfacePaths.end()) {
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        remote = it->second;
        // m_access is written under the lock before OpenOn reads it.
        m_access = DesiredAccess;
    }
    return OpenOn(remote.get());
}

HRESULT FxRemoteTarget::OpenFileByName(PCWSTR pszFileName, DWORD DesiredAccess, PUMDF_IO_TARGET_OPEN_PARAMS pOpenParams)
{
    if (pszFileName == nullptr) {
        return E_INVALIDARG;
    }
    // The name is tried first as a link name, then as an interface path; both tables use the
    // lowercased key.
    std::u16string key = LowerKey(pszFileName);
    FxRef<FxDevice> remote;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        auto it = m_host.m_linkNames.find(key);
        if (it == m_host.m_linkNames.end()) {
            it = m_host.m_interfacePaths.find(key);
            if (it == m_host.m_interfacePaths.end()) {
                return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
            }
        }
        remote = it->second;
        m_access = DesiredAccess;
    }
    return OpenOn(remote.get());
}

// Works in three phases. First, check the state under the lock and set m_opening. Second, open a
// file on the remote device without the lock. Third, relock and either commit or undo. m_opening
// makes a concurrent open fail with kWrongState. A started target must be closed before it can be
// opened again.
HRESULT FxRemoteTarget::OpenOn(FxDevice *remote)
{
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        if (DisposedLocked()) {
            return status::kTargetClosed;
        }
        if (m_opening || m_state == WdfIoTargetStarted) {
            return status::kWrongState;
        }
        if (!remote->AcceptsRequestsLocked()) {
            return status::kDeviceGone;
        }
        m_opening = true;
    }
    FxRef<FxFile> file;
    // The remote device's OpenFile runs with the host lock released.
    HRESULT hr = remote->OpenFile(m_access, &file);
    bool undo = false;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        // m_opening is cleared before hr is checked, so a failed open leaves the target free to
        // try again.
        m_opening = false;
        if (FAILED(hr)) {
            return hr;
        }
        // While the lock was released, the device may have stopped accepting requests or this
        // target may have been disposed. In that case the new file is closed below, outside the
        // lock, and kDeviceGone is returned.
        if (!remote->AcceptsRequestsLocked() || DisposedLocked()) {
            undo = true;
        } else {
            // When opening on a different device, this target is first removed from the old
            // device's m_targetsOnMe.
            if (m_listed && m_remote.get() != remote) {
                auto &list = m_remote->m_targetsOnMe;
                list.erase(std::remove(list.begin(), list.end(), this), list.end());
                m_listed = false;
            }
            m_remote = remote;
            m_file = file;
            m_state = WdfIoTargetStarted;
            // Clearing m_gone lets CanSendLocked pass again for the newly opened device.
            m_gone = false;
            // m_listed keeps this target in a device's m_targetsOnMe at most once.
            if (!m_listed) {
                remote->m_targetsOnMe.push_back(this);
                m_listed = true;
            }
        }
    }
    if (undo) {
        remote->CloseFile(file.get());
        return status::kDeviceGone;
    }
    return S_OK;
}

// The file is taken only from a started target. A target already Closed stays Closed, while one
// closed for query-remove may move on to Closed. Only a full Close delists the target. m_remote is
// kept either way, which Reopen relies on.
HRESULT FxRemoteTarget::CloseAs(WDF_IO_TARGET_STATE closedState)
{
    FxRef<FxFile> file;
    FxRef<FxDevice> remote;
    {
        Deferred d(m_host);
        std::unique_lock<std::mutex> lock(m_host.Lock());
        if (m_state == WdfIoTargetStarted) {
            file = std::move(m_file);
            remote = m_remote;
        }
        if (m_state != WdfIoTargetClosed) {
            m_state = closedState;
        }
        if (m_state == WdfIoTargetClosed && m_listed) {
            auto &list = m_remote->m_targetsOnMe;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
            m_listed = false;
        }
        CancelAllLocked(d);
        lock.unlock();
        // The work that CancelAllLocked queued in d runs with the host lock released. The lock is
        // then retaken because WaitIdle needs it held.
        d.Run();
        lock.lock();
        WaitIdle(lock);
    }
    // The file is closed only after the wait and after the lock is gone. Nothing is closed if the
    // target was not started.
    if (file) {
        remote->CloseFile(file.get());
    }
    return S_OK;
}

HRESULT FxRemoteTarget::Close() { return CloseAs(WdfIoTargetClosed); }

HRESULT FxRemoteTarget::CloseForQueryRemove() { return CloseAs(WdfIoTargetClosedForQueryRemove); }

// Only a target closed for query-remove that still knows its device can reopen. It reuses the
// m_access from its last open.
HRESULT FxRemoteTarget::Reopen()
{
    if (HRESULT injected = m_host.Fault(Device(), "IWDFRemoteTarget::Reopen"); FAILED(injected)) {
        return injected;
    }
    FxRef<FxDevice> remote;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        if (m_state != WdfIoTargetClosedForQueryRemove || !m_remote) {
            return status::kWrongState;
        }
        remote = m_remote;
    }
    return OpenOn(remote.get());
}

// A disposed, gone, or unstarted target reports kTargetClosed. An open target whose device no
// longer accepts requests reports kDeviceGone.
HRESULT FxRemoteTarget::CanSendLocked()
{
    if (DisposedLocked() || m_gone || m_state != WdfIoTargetStarted) {
        return status::kTargetClosed;
    }
    if (!m_remote->AcceptsRequestsLocked()) {
        return status::kDeviceGone;
    }
    return S_OK;
}

namespace {

// The kernel copies a sender's buffer as the processor reads memory: an
// aligned word that another thread of the sender writes atomically (a driver
// that hands over a value it updates with Interlocked calls) is read whole,
// old or new, never torn. Plain writes racing the copy stay a race.
void CopyAsTheKernelReads(BYTE *to, const BYTE *from, size_t length)
{
    using Word = uint32_t __attribute__((may_alias));
    // Only the source's alignment is tested. Words are stored through memcpy, so the destination
    // may have any alignment. may_alias lets the byte buffer be read as words without breaking
    // aliasing rules.
    size_t done = 0;
    if (reinterpret_cast<uintptr_t>(from) % alignof(uint32_t) == 0) {
        for (; done + sizeof(Word) <= length; done += sizeof(Word)) {
            const Word w = __atomic_load_n(reinterpret_cast<const Word *>(from + done), __ATOMIC_RELAXED);
            std::memcpy(to + done, &w, sizeof w);
        }
    }
    // This copies the tail, or everything when the source is unaligned. Example: an aligned
    // 10-byte buffer takes two atomic words (8 bytes), then memcpy copies the last 2 bytes. The
    // same buffer at an unaligned address is copied by memcpy alone.
    std::memcpy(to + done, from + done, length - done);
}

}  // namespace

void FxRemoteTarget::StartLocked(FxRequest *request, Deferred &d)
{
    // The request crosses into the remote device as a request of its own,
    // with buffers of its own, as buffered I/O between two device stacks
    // does: the receiver never writes the sender's memory. The input is
    // copied in now; what the receiver returns is copied back when it
    // completes the request (CompleteIncomingLocked).
    const FxRequest::Format &f = request->FormatOf();
    // origin.sender links the new request back to the sender, and m_crossing below links the
    // sender forward to it.
    FxDevice *remote = m_remote.get();
    FxRequest::Origin origin;
    origin.sender = request;
    auto *crossing = new FxRequest(m_host, remote, f.type, m_file.get(), std::move(origin));
    crossing->AttachLocked(remote, nullptr);
    auto copy = [&](const FxRegion &from, bool fill, FxRegion *to) {
        // A side with no memory or zero length gets no buffer, and that region of the crossing
        // request is left as it was.
        if (!from.memory || from.length == 0) {
            return;
        }
        // The buffer is value-initialized. An output buffer, which is not filled, therefore
        // reaches the receiver zeroed rather than holding the sender's data. The crossing region
        // always starts at 0: a sender region at offset 16 of length 32 becomes a 32-byte buffer
        // at offset 0.
        auto *buffer = new BYTE[from.length]();
        if (fill && from.Data() != nullptr) {
            CopyAsTheKernelReads(buffer, static_cast<const BYTE *>(from.Data()), from.length);
        }
        auto *m = new FxMemory(m_host, remote, buffer, from.length, true);
        // Each buffer is attached under the crossing request, tying it to that request rather than
        // to the sender.
        m->AttachLocked(crossing, nullptr);
        *to = FxRegion{FxRef<FxMemory>(m), 0, from.length};
    };
    copy(f.in, true, &crossing->m_in);
    copy(f.out, false, &crossing->m_out);
    crossing->m_ioctlCode = f.ioctlCode;
    crossing->m_deviceOffset = f.deviceOffset;
    request->m_crossing = crossing;
    // The crossing request enters the remote device's own routing, and any resulting work is
    // queued in d.
    remote->RouteLocked(crossing, d);
}

// The callback is taken and AddRef'd under the lock, so it survives a concurrent dispose that
// releases m_cbRemoval. A disposed target agrees to removal without doing anything. Without a
// callback, the target closes for query-remove and agrees.
BOOL FxRemoteTarget::QueryRemove()
{
    IRemoteTargetCallbackRemoval *callback = nullptr;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        if (DisposedLocked()) {
            return TRUE;
        }
        callback = m_cbRemoval;
        if (callback != nullptr) {
            callback->AddRef();
        }
    }
    BOOL ok = TRUE;
    if (callback != nullptr) {
        m_host.RunAndWait(Device(), "IRemoteTargetCallbackRemoval::OnRemoteTargetQueryRemove",
                          [&] { ok = callback->OnRemoteTargetQueryRemove(this); });
        callback->Release();
    } else {
        CloseForQueryRemove();  // what a driver without the callback gets
    }
    return ok;
}

// A driver without the callback had its target closed in QueryRemove, so it is reopened here if
// still in that state. The result of Reopen is not used.
void FxRemoteTarget::RemoveCanceled()
{
    IRemoteTargetCallbackRemoval *callback = nullptr;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        if (DisposedLocked()) {
            return;
        }
        callback = m_cbRemoval;
        if (callback != nullptr) {
            callback->AddRef();
        }
    }
    if (callback != nullptr) {
        m_host.RunAndWait(Device(), "IRemoteTargetCallbackRemoval::OnRemoteTargetRemoveCanceled",
                          [&] { callback->OnRemoteTargetRemoveCanceled(this); });
        callback->Release();
    } else if (GetState() == WdfIoTargetClosedForQueryRemove) {
        Reopen();
    }
}

// A disposed target skips the callback but still reaches Close below.
void FxRemoteTarget::RemoveComplete()
{
    IRemoteTargetCallbackRemoval *callback = nullptr;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        if (!DisposedLocked()) {
            callback = m_cbRemoval;
            if (callback != nullptr) {
                callback->AddRef();
            }
        }
    }
    if (callback != nullptr) {
        m_host.RunAndWait(Device(), "IRemoteTargetCallbackRemoval::OnRemoteTargetRemoveComplete",
                          [&] { callback->OnRemoteTargetRemoveComplete(this); });
        callback->Release();
    }
    // The device behind it is gone: whatever the driver did, the target is
    // closed now and its outstanding requests are cancelled.
    Close();
}

void FxRemoteTarget::OnDriverDeleteLocked(Deferred &d)
{
    // Deleting an open target closes it; the file on the remote device is
    // closed after the lock is released.
    if (m_state == WdfIoTargetStarted && m_file) {
        // Moving m_file out leaves m_state at Started with no file. OnDisposeLocked then sees no
        // file and does not close it a second time. The lambda holds references so the device and
        // file live until d runs it.
        FxRef<FxFile> file = std::move(m_file);
        FxRef<FxDevice> remote = m_remote;
        d.Then([remote, file] { remote->CloseFile(file.get()); });
    }
}

void FxRemoteTarget::OnDisposeLocked(Deferred &d)
{
    // The base class runs first: it marks the target gone and cancels its outstanding requests.
    // The file is closed only if OnDriverDeleteLocked has not already taken it.
    FxIoTarget::OnDisposeLocked(d);
    if (m_state == WdfIoTargetStarted && m_file) {
        FxRef<FxFile> file = std::move(m_file);
        FxRef<FxDevice> remote = m_remote;
        d.Then([remote, file] { remote->CloseFile(file.get()); });
    }
    m_state = WdfIoTargetDeleted;
    // Delisting uses m_remote, which stays set after a close, so a target closed for query-remove
    // is removed from its device's list here.
    if (m_listed) {
        auto &list = m_remote->m_targetsOnMe;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        m_listed = false;
    }
    d.Release(m_cbRemoval);
    m_cbRemoval = nullptr;
}

}  // namespace umdf
