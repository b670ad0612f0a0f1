// The device object: queues and request routing, files, device interfaces and
// symbolic links, remote interface notifications, remote targets, the USB
// target factory and property stores.
#include <algorithm>
#include <cstring>
#include <new>

#include "fxobjects.h"

namespace umdf {

namespace {

// "\DosDevices\Global\COM7" (and "\DosDevices\COM7", "\??\COM7") open as
// "\\.\COM7"; the key is lower-cased.
std::u16string LinkKey(const std::u16string &link)
{
    // Lower-casing first makes prefix matching case-insensitive. The result is the key used in the
    // host's link map, so a link that is created and a name that is later opened meet on the same
    // string. For example, "\DosDevices\Global\COM7" becomes "\\dosdevices\\global\\com7", matches
    // the first prefix and gives "\\.\com7".
    std::u16string lower = LowerKey(link);
    // The longer "global" prefixes are tried before their shorter forms. Otherwise "\dosdevices\"
    // would match first and leave "global\com7" behind.
    for (std::u16string prefix : {u"\\dosdevices\\global\\", u"\\dosdevices\\", u"\\??\\global\\", u"\\??\\"}) {
        if (lower.compare(0, prefix.size(), prefix) == 0) {
            return u"\\\\.\\" + lower.substr(prefix.size());
        }
    }
    // A link with none of the known prefixes is keyed by its lower-cased text as it stands.
    return lower;
}

}  // namespace

const char *ToString(DeviceState state)
{
    switch (state) {
    case DeviceState::Added: return "added";
    case DeviceState::Started: return "started";
    case DeviceState::Stopped: return "stopped";
    case DeviceState::Removing: return "removing";
    case DeviceState::Removed: return "removed";
    }
    // Reached only for a value outside the five enumerators.
    return "?";
}

// ---- Device initialisation ---------------------------------------------------------------------

HRESULT FxDeviceInit::QueryInterface(REFIID iid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // Like kIidFxObject, this id yields the raw init object with no reference added. Whoever asks
    // with it must not release the pointer.
    if (iid == kIidFxDeviceInit) {
        *ppv = this;
        return S_OK;
    }
    // Both IUnknown and IWDFDeviceInitialize get the same interface pointer, and each adds a COM
    // reference that the caller gives back.
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IWDFDeviceInitialize)) {
        *ppv = static_cast<IWDFDeviceInitialize *>(this);
        ComAddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT FxDeviceInit::RetrieveDeviceInstanceId(PWSTR Buffer, DWORD *pdwSizeInChars)
{
    // The instance id comes from the description the init object was made with. No fault point is
    // counted here, unlike the device's method of the same name.
    return CopyOutString(m_description.instanceId, Buffer, pdwSizeInChars);
}

// ---- Device ---------------------------------------------------------------------------------------

FxDevice::FxDevice(FxHost &host, FxDriver *driver, const FxDeviceInit &init)
    : FxObject(host, FxKind::Device, nullptr),
      m_driver(driver),
      m_instanceId(init.m_description.instanceId),
      m_usbFunction(init.m_description.usbFunction),
      m_powerPolicyOwner(init.m_powerPolicyOwner),
      m_autoForward(init.m_autoForward)
{
}

FxDevice::~FxDevice() = default;

HRESULT FxDevice::QueryInterfaceImpl(REFIID iid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // This is the lookup FromUnknown and As rely on: the FxObject base is returned with no
    // reference, so a driver-supplied pointer can be mapped back without changing its count.
    if (iid == kIidFxObject) {
        *ppv = static_cast<FxObject *>(this);
        return S_OK;
    }
    // IUnknown, IWDFObject and IWDFDevice all resolve to the IWDFDevice2 pointer, since that
    // interface derives from the other three.
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IWDFObject) || iid == __uuidof(IWDFDevice) ||
        iid == __uuidof(IWDFDevice2)) {
        *ppv = static_cast<IWDFDevice2 *>(this);
    } else if (iid == __uuidof(IWDFPropertyStoreFactory)) {
        *ppv = static_cast<IWDFPropertyStoreFactory *>(this);
    } else if (iid == __uuidof(IWDFUsbTargetFactory) && m_usbFunction) {
        *ppv = static_cast<IWDFUsbTargetFactory *>(this);
    } else {
        return E_NOINTERFACE;
    }
    // Each successful query adds an external (driver) reference, which the driver returns with
    // Release.
    ExternalAddRef();
    return S_OK;
}

void FxDevice::BindCallbacks(IUnknown *callback)
{
    // Keeps whichever optional callback interfaces the driver's object offers. The pointers are
    // held until OnDisposeLocked hands them to the Deferred for release.
    m_cbHardware = Take<IPnpCallbackHardware>(callback);
    m_cbCleanup = Take<IFileCallbackCleanup>(callback);
    m_cbClose = Take<IFileCallbackClose>(callback);
    m_cbArrival = Take<IPnpCallbackRemoteInterfaceNotification>(callback);
}

bool FxDevice::DriverMayDeleteLocked(std::string *why)
{
    *why = "a device is deleted by its removal, not by the driver";
    return false;
}

void FxDevice::OnDisposeLocked(Deferred &d)
{
    // Driver callbacks are released through `d`, so the driver's Release runs only after the
    // framework lock is dropped. The fields are cleared so nothing reaches them afterwards.
    d.Release(m_cbHardware);
    d.Release(m_cbCleanup);
    d.Release(m_cbClose);
    d.Release(m_cbArrival);
    m_cbHardware = nullptr;
    m_cbCleanup = nullptr;
    m_cbClose = nullptr;
    m_cbArrival = nullptr;
    // Drops the device's internal reference on its default target; the target is disposed with the
    // tree.
    m_defaultTarget.reset();
    // Once removed from m_liveDevices, interface-watch callbacks arriving on machine threads no
    // longer find this device and return early.
    m_host.m_liveDevices.erase(Serial());
    // Every interface path and link name pointing at this device is purged, so a later
    // remote-target lookup cannot reach a disposed device.
    for (auto it = m_host.m_interfacePaths.begin(); it != m_host.m_interfacePaths.end();) {
        it = it->second == this ? m_host.m_interfacePaths.erase(it) : std::next(it);
    }
    for (auto it = m_host.m_linkNames.begin(); it != m_host.m_linkNames.end();) {
        it = it->second == this ? m_host.m_linkNames.erase(it) : std::next(it);
    }
    // Unwatch is a machine call, so it is deferred until after the lock. Clearing `watching` makes
    // the registration be unwatched at most once.
    for (auto &reg : m_registrations) {
        if (reg->watching) {
            reg->watching = false;
            uint64_t cookie = reg->cookie;
            MachineServices *machine = &m_host.Machine();
            d.Then([machine, cookie] { machine->Unwatch(cookie); });
        }
    }
    // With the registrations gone, a RegisterRemoteInterfaceNotification still waiting on its
    // WatchInterfaces call finds no entry with its id and unwatches its own cookie.
    m_registrations.clear();
    m_pendingArrivals.clear();
    m_heldArrivals.clear();
    // Each request on this list carries an internal reference. That reference is given back by a
    // deferred action, so a final release and whatever it frees happen without the lock.
    for (FxRequest *request : m_completedRequests) {
        d.Then([request] { static_cast<FxObject *>(request)->InternalRelease(); });
    }
    m_completedRequests.clear();
    // Interfaces left enabled (a device that never started, or failed to
    // add) are switched off.
    for (auto &rec : m_interfaces) {
        // Only interfaces still enabled are switched off. The machine call is deferred past the
        // lock, and the record is marked off now so it is not switched off twice.
        if (rec.enabled) {
            rec.enabled = false;
            std::u16string path = rec.path;
            MachineServices *machine = &m_host.Machine();
            d.Then([machine, path] { machine->SetInterfaceState(path, false); });
        }
    }
}

void FxDevice::IncomingEndedLocked()
{
    // Balances the increment in RouteLocked. When the count reaches zero, every thread waiting on
    // the host's Changed condition is woken so it can see the drain.
    if (--m_liveIncoming == 0) {
        m_host.Changed().notify_all();
    }
}

void FxDevice::OutgoingEndedLocked()
{
    // The same for requests the device sent: the last one to end wakes the waiters on Changed.
    if (--m_liveOutgoing == 0) {
        m_host.Changed().notify_all();
    }
}

HRESULT FxDevice::RetrieveDeviceInstanceId(PWSTR Buffer, DWORD *pdwSizeInChars)
{
    // The fault point is counted before anything else. An injected failure is returned with the
    // buffer untouched.
    if (HRESULT injected = m_host.Fault(this, "IWDFDevice::RetrieveDeviceInstanceId"); FAILED(injected)) {
        return injected;
    }
    return CopyOutString(m_instanceId, Buffer, pdwSizeInChars);
}

void FxDevice::GetDriver(IWDFDriver **ppWdfDriver)
{
    // With a null out-pointer there is nowhere to put the result, so nothing is done and no
    // reference is taken.
    if (ppWdfDriver == nullptr) {
        return;
    }
    // The driver receives an external reference on the driver object, which it must release.
    static_cast<FxObject *>(m_driver)->ExternalAddRef();
    *ppWdfDriver = m_driver;
}

// ---- Queues -------------------------------------------------------------------------------------

HRESULT FxDevice::CreateIoQueue(IUnknown *pCallbackInterface, BOOL bDefaultQueue, WDF_IO_QUEUE_DISPATCH_TYPE DispatchType,
                                BOOL bPowerManaged, BOOL bAllowZeroLengthRequests, IWDFIoQueue **ppIoQueue)
{
    if (ppIoQueue == nullptr) {
        return E_POINTER;
    }
    *ppIoQueue = nullptr;
    // Only sequential, parallel and manual dispatch are accepted.
    if (DispatchType != WdfIoQueueDispatchSequential && DispatchType != WdfIoQueueDispatchParallel &&
        DispatchType != WdfIoQueueDispatchManual) {
        return E_INVALIDARG;
    }
    // A manual queue is the only kind that may have no callback object; the others need one to
    // deliver requests to.
    if (DispatchType != WdfIoQueueDispatchManual && pCallbackInterface == nullptr) {
        return E_INVALIDARG;
    }
    // The fault point follows the argument checks, so bad arguments still fail with E_INVALIDARG
    // while a fault rule is active.
    if (HRESULT injected = m_host.Fault(this, "IWDFDevice::CreateIoQueue"); FAILED(injected)) {
        return injected;
    }
    // The queue is made and its callbacks are bound before the framework lock is taken. This keeps
    // the allocation and the driver's interface queries off the lock.
    auto *queue = new (std::nothrow) FxQueue(m_host, this, DispatchType, bPowerManaged != FALSE,
                                             bAllowZeroLengthRequests != FALSE, bDefaultQueue != FALSE);
    if (queue == nullptr) {
        return E_OUTOFMEMORY;
    }
    queue->BindCallbacks(pCallbackInterface);
    // `d` is declared before the lock guard, so it is destroyed after it. Its deferred work
    // therefore runs once the lock is released; the same order is kept throughout this file.
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    HRESULT hr = S_OK;
    // The state checks are made under the lock. A device that no longer accepts requests, or is
    // disposed, gets kDeviceGone; a second default queue gets ERROR_ALREADY_EXISTS.
    if (!AcceptsRequestsLocked() || DisposedLocked()) {
        hr = status::kDeviceGone;
    } else if (bDefaultQueue && m_defaultQueue != nullptr) {
        hr = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    if (FAILED(hr)) {
        // The never-attached queue is disposed under the lock. Its callback references leave
        // through `d`.
        queue->DisposeLocked(d);
        return hr;
    }
    // A manual queue is attached with no callback reference, because it dispatches nothing to the
    // driver.
    queue->AttachLocked(this, DispatchType == WdfIoQueueDispatchManual ? nullptr : pCallbackInterface);
    m_queues.push_back(queue);
    if (bDefaultQueue) {
        m_defaultQueue = queue;
    }
    // The tree holds its own reference. This external one is the driver's, returned through
    // *ppIoQueue.
    queue->ExternalAddRef();
    *ppIoQueue = queue;
    return S_OK;
}

void FxDevice::GetDefaultIoQueue(IWDFIoQueue **ppWdfIoQueue)
{
    if (ppWdfIoQueue == nullptr) {
        return;
    }
    // Read under the lock because CreateIoQueue sets m_defaultQueue under it. When no default
    // queue exists, the result is null.
    std::lock_guard<std::mutex> g(m_host.Lock());
    *ppWdfIoQueue = nullptr;
    if (m_defaultQueue != nullptr) {
        m_defaultQueue->ExternalAddRef();
        *ppWdfIoQueue = m_defaultQueue;
    }
}

HRESULT FxDevice::ConfigureRequestDispatching(IWDFIoQueue *pQueue, WDF_REQUEST_TYPE RequestType, BOOL Forward)
{
    // As accepts only a framework queue object. A queue of another device is rejected as well.
    auto *queue = As<FxQueue>(pQueue, FxKind::Queue);
    if (queue == nullptr || queue->Device() != this) {
        return E_INVALIDARG;
    }
    // Only creates, reads, writes and device I/O controls can be routed to a queue.
    if (RequestType != WdfRequestCreate && RequestType != WdfRequestRead && RequestType != WdfRequestWrite &&
        RequestType != WdfRequestDeviceIoControl) {
        return E_INVALIDARG;
    }
    if (HRESULT injected = m_host.Fault(this, "IWDFDevice::ConfigureRequestDispatching"); FAILED(injected)) {
        return injected;
    }
    std::lock_guard<std::mutex> g(m_host.Lock());
    if (queue->DisposedLocked()) {
        return status::kWrongState;
    }
    auto it = m_dispatch.find(RequestType);
    // Only one queue may take a given type. Forwarding the same type to the same queue again
    // succeeds without change, and a different queue gets ERROR_ALREADY_EXISTS.
    if (Forward) {
        if (it != m_dispatch.end() && it->second != queue) {
            return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);  // one queue per request type
        }
        m_dispatch[RequestType] = queue;
    } else if (it != m_dispatch.end() && it->second == queue) {
        m_dispatch.erase(it);
    }
    return S_OK;
}

void FxDevice::RouteLocked(FxRequest *request, Deferred &d)
{
    // The request is counted before any of the outcomes below, so it is counted whichever way it
    // ends.
    ++m_liveIncoming;
    // Holds the request alive while it is completed or queued here, even if another reference is
    // dropped on the way.
    FxRef<FxRequest> held(request);
    if (!AcceptsRequestsLocked()) {
        request->CompleteIncomingLocked(status::kDeviceGone, 0, d, false);
        return;
    }
    WDF_REQUEST_TYPE type = request->TypeLocked();
    FxFile *file = request->FileLocked();
    // Once its file is closing, any request of that file except a create is cancelled at once
    // instead of being queued.
    if (file != nullptr && file->m_closing && type != WdfRequestCreate) {
        request->CompleteIncomingLocked(status::kCancelled, 0, d, false);
        return;
    }
    FxQueue *queue = nullptr;
    // An explicit ConfigureRequestDispatching entry wins. Failing that, the default queue takes
    // everything except creates, which it takes only if it handles them.
    auto it = m_dispatch.find(type);
    if (it != m_dispatch.end()) {
        queue = it->second;
    } else if (m_defaultQueue != nullptr && (type != WdfRequestCreate || m_defaultQueue->HandlesLocked(type))) {
        queue = m_defaultQueue;
    }
    if (queue == nullptr) {
        // Opens that no queue takes succeed without the driver; any other
        // request has nobody to go to.
        request->CompleteIncomingLocked(type == WdfRequestCreate ? S_OK : status::kNoHandler, 0, d, false);
        return;
    }
    // The queue now owns delivery of the request.
    queue->EnqueueLocked(request, d, true);
}

void FxDevice::SubmitRequest(FxRequest *request)
{
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    // The request and its input and output memory are attached under the lock before routing.
    // Every outcome of RouteLocked then sees objects that are part of the tree.
    request->AttachLocked(this, nullptr);
    for (FxRegion *r : {&request->m_in, &request->m_out}) {
        if (r->memory) {
            r->memory->AttachLocked(request, nullptr);
        }
    }
    RouteLocked(request, d);
}

HRESULT FxDevice::RunRequest(FxRequest *request, FxWait *wait, ULONG_PTR *information)
{
    // The caller must not hold the framework lock, since SubmitRequest takes it. `wait` must be
    // the FxWait the request's origin points at, or the event is never set.
    SubmitRequest(request);
    // The status and information are read only after the event is set, so no framework lock is
    // needed to see them.
    wait->event.Wait();
    if (information != nullptr) {
        *information = wait->information;
    }
    return wait->status;
}

HRESULT FxDevice::CreateRequest(IUnknown *pCallbackInterface, IWDFObject *pParentObject, IWDFIoRequest **ppRequest)
{
    if (ppRequest == nullptr) {
        return E_POINTER;
    }
    *ppRequest = nullptr;
    if (HRESULT injected = m_host.Fault(this, "IWDFDevice::CreateRequest"); FAILED(injected)) {
        return injected;
    }
    // With no parent given, the device is the parent. Otherwise the parent must be this device or
    // an object belonging to it.
    FxObject *parent = this;
    if (pParentObject != nullptr) {
        parent = FromUnknown(pParentObject);
        if (parent == nullptr) {
            return E_INVALIDARG;
        }
        FxDevice *owner = parent->Kind() == FxKind::Device ? static_cast<FxDevice *>(parent) : parent->Device();
        if (owner != this) {
            return E_INVALIDARG;
        }
    }
    std::lock_guard<std::mutex> g(m_host.Lock());
    // Checked before the request is made: one made and disposed here during
    // a removal would be reported as leaked by a driver that never had it.
    if (!AcceptsRequestsLocked() || parent->DisposedLocked()) {
        return status::kDeviceGone;
    }
    auto *request = new (std::nothrow) FxRequest(m_host, this);
    if (request == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The request joins the tree under its parent, together with the driver's callback object. The
    // external reference is handed to the driver.
    request->AttachLocked(parent, pCallbackInterface);
    request->ExternalAddRef();
    *ppRequest = request;
    return S_OK;
}

// ---- Files ---------------------------------------------------------------------------------------

HRESULT FxDevice::OpenFile(DWORD access, FxRef<FxFile> *out)
{
    FxRef<FxFile> file;
    {
        // The file is made and attached under the lock. The create request then runs without the
        // lock, because RunRequest waits for the driver's answer.
        std::lock_guard<std::mutex> g(m_host.Lock());
        if (!AcceptsRequestsLocked()) {
            return status::kDeviceGone;
        }
        auto *f = new FxFile(m_host, this, access);
        file = f;
        f->AttachLocked(this, nullptr);
    }
    FxWait wait;
    FxRequest::Origin origin;
    origin.wait = &wait;
    // The create request carries the file and completes through `wait`, which RunRequest blocks
    // on.
    auto *create = new FxRequest(m_host, this, WdfRequestCreate, file.get(), std::move(origin));
    HRESULT hr = RunRequest(create, &wait, nullptr);
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    // The file counts as opened only if the create succeeded and the device still accepts requests
    // afterwards. Otherwise it is disposed, and a successful create on a departing device reports
    // kDeviceGone.
    if (SUCCEEDED(hr) && AcceptsRequestsLocked()) {
        // m_opened tells CloseFile that the driver's cleanup and close callbacks are owed for this
        // file.
        file->m_opened = true;
        m_files.push_back(file.get());
        *out = file;
        return S_OK;
    }
    file->DisposeLocked(d);
    return FAILED(hr) ? hr : status::kDeviceGone;
}

void FxDevice::CloseFile(FxFile *file)
{
    IFileCallbackCleanup *cleanup = nullptr;
    IFileCallbackClose *close = nullptr;
    {
        Deferred d(m_host);
        std::lock_guard<std::mutex> g(m_host.Lock());
        // m_closing makes a second close a no-op. It also makes RouteLocked cancel any further
        // non-create request of this file.
        if (file->m_closing) {
            return;
        }
        file->m_closing = true;
        // Requests of the file still sitting in queues are cancelled first.
        for (FxQueue *q : m_queues) {
            q->CancelFileLocked(file, d);
        }
        // Requests of the file the driver holds: marked cancelled, and what
        // they were sent on is taken back.
        std::vector<FxRef<FxRequest>> owned;
        for (FxObject *child : ChildrenLocked()) {
            if (child->Kind() == FxKind::Request) {
                auto *r = static_cast<FxRequest *>(child);
                if (r->FileLocked() == file && r->StateLocked() == FxRequest::State::Owned) {
                    // Collected as references before cancelling, so each request stays alive while
                    // CancelIncomingLocked works on it.
                    owned.emplace_back(r);
                }
            }
        }
        for (auto &r : owned) {
            r->CancelIncomingLocked(d);
        }
        m_files.erase(std::remove(m_files.begin(), m_files.end(), file), m_files.end());
        // The callbacks are owed only for a file whose create succeeded, and not once the device
        // is removed. They are AddRef'ed under the lock so they outlive a dispose that may release
        // them once the lock is dropped.
        if (file->m_opened && m_state != DeviceState::Removed) {
            cleanup = m_cbCleanup;
            close = m_cbClose;
            if (cleanup != nullptr) {
                cleanup->AddRef();
            }
            if (close != nullptr) {
                close->AddRef();
            }
        }
    }
    if (cleanup != nullptr) {
        // Cleanup is run and waited for before close, each on a framework thread without the lock.
        // The file object stays attached until both have returned.
        m_host.RunAndWait(this, "IFileCallbackCleanup::OnCleanupFile", [&] { cleanup->OnCleanupFile(file); });
        cleanup->Release();
    }
    if (close != nullptr) {
        m_host.RunAndWait(this, "IFileCallbackClose::OnCloseFile", [&] { close->OnCloseFile(file); });
        close->Release();
    }
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    // Disposal comes last, after the driver has seen cleanup and close.
    file->DisposeLocked(d);
}

// ---- Interfaces and links ----------------------------------------------------------------------------

HRESULT FxDevice::CreateDeviceInterface(const GUID *pDeviceInterfaceGuid, PCWSTR pReferenceString)
{
    if (pDeviceInterfaceGuid == nullptr) {
        return E_INVALIDARG;
    }
    if (HRESULT injected = m_host.Fault(this, "IWDFDevice::CreateDeviceInterface"); FAILED(injected)) {
        return injected;
    }
    // A null reference string is treated as empty, so (guid, null) and (guid, "") name the same
    // interface.
    std::u16string reference = pReferenceString != nullptr ? pReferenceString : u"";
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        if (!AcceptsRequestsLocked()) {
            return status::kDeviceGone;
        }
        // Creating the same guid and reference again returns S_OK without registering a second
        // interface.
        for (const auto &rec : m_interfaces) {
            if (rec.guid == *pDeviceInterfaceGuid && rec.reference == reference) {
                return S_OK;
            }
        }
    }
    std::u16string path;
    // Registration is a machine call, made without the lock. On failure nothing is recorded.
    HRESULT hr = m_host.Machine().RegisterInterface(m_instanceId, *pDeviceInterfaceGuid, reference, &path);
    if (FAILED(hr)) {
        return hr;
    }
    std::lock_guard<std::mutex> g(m_host.Lock());
    InterfaceRecord rec;
    rec.guid = *pDeviceInterfaceGuid;
    rec.reference = reference;
    rec.path = path;
    m_interfaces.push_back(std::move(rec));
    // Indexed by the lower-cased path so remote targets of this host can find the device.
    m_host.m_interfacePaths[LowerKey(path)] = this;
    return S_OK;
}

HRESULT FxDevice::AssignDeviceInterfaceState(const GUID *pDeviceInterfaceGuid, PCWSTR pReferenceString, BOOL Enable)
{
    if (pDeviceInterfaceGuid == nullptr) {
        return E_INVALIDARG;
    }
    if (HRESULT injected = m_host.Fault(this, "IWDFDevice::AssignDeviceInterfaceState"); FAILED(injected)) {
        return injected;
    }
    std::u16string reference = pReferenceString != nullptr ? pReferenceString : u"";
    std::u16string path;
    bool applyNow = false;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        InterfaceRecord *rec = nullptr;
        for (auto &r : m_interfaces) {
            if (r.guid == *pDeviceInterfaceGuid && r.reference == reference) {
                rec = &r;
            }
        }
        if (rec == nullptr) {
            return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        }
        // The driver's choice is recorded even before start. SetInterfacesEnabled reads it when
        // the device starts; an interface never assigned counts as enabled.
        rec->assigned = Enable != FALSE;
        // Before the device has started the state is only recorded: the
        // framework applies it when the device starts.
        applyNow = m_state == DeviceState::Started && rec->enabled != (Enable != FALSE);
        // Only the path is copied out, because the record pointer into m_interfaces must not be
        // used once the lock is released.
        path = rec->path;
    }
    if (!applyNow) {
        return S_OK;
    }
    // The machine is called without the lock. The record is updated, found again by path, only
    // when the call succeeds, so a failure leaves `enabled` as it was.
    HRESULT hr = m_host.Machine().SetInterfaceState(path, Enable != FALSE);
    if (SUCCEEDED(hr)) {
        std::lock_guard<std::mutex> g(m_host.Lock());
        for (auto &r : m_interfaces) {
            if (r.path == path) {
                r.enabled = Enable != FALSE;
            }
        }
    }
    return hr;
}

void FxDevice::SetInterfacesEnabled(bool enable)
{
    std::vector<std::u16string> paths;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        for (auto &r : m_interfaces) {
            // An interface the driver never assigned counts as wanted. Only interfaces whose
            // current state differs from `want` are collected.
            bool want = enable && r.assigned.value_or(true);
            if (r.enabled != want) {
                paths.push_back(r.path);
            }
        }
    }
    for (const auto &path : paths) {
        // Each machine call is made without the lock. The record changes only when its call
        // succeeded, so one failed path does not stop the others.
        HRESULT hr = m_host.Machine().SetInterfaceState(path, enable);
        std::lock_guard<std::mutex> g(m_host.Lock());
        for (auto &r : m_interfaces) {
            if (r.path == path && SUCCEEDED(hr)) {
                r.enabled = enable;
            }
        }
    }
}

HRESULT FxDevice::CreateSymbolicLink(PCWSTR pSymbolicLink)
{
    // A null or empty link name is rejected.
    if (pSymbolicLink == nullptr || *pSymbolicLink == 0) {
        return E_INVALIDARG;
    }
    if (HRESULT injected = m_host.Fault(this, "IWDFDevice::CreateSymbolicLink"); FAILED(injected)) {
        return injected;
    }
    std::u16string link = pSymbolicLink;
    // The machine creates the link first; on failure nothing is recorded.
    HRESULT hr = m_host.Machine().CreateSymbolicLink(m_instanceId, link);
    if (FAILED(hr)) {
        return hr;
    }
    std::lock_guard<std::mutex> g(m_host.Lock());
    m_links.push_back(link);
    // The link is kept in m_links either way. It enters the host's name map only while the device
    // is not disposed, since disposal has already purged this device's entries.
    if (!DisposedLocked()) {
        m_host.m_linkNames[LinkKey(link)] = this;
    }
    return S_OK;
}

void FxDevice::GetDefaultIoTarget(IWDFIoTarget **ppIoTarget)
{
    if (ppIoTarget == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> g(m_host.Lock());
    *ppIoTarget = nullptr;
    // A disposed device hands out no target; the result stays null.
    if (DisposedLocked()) {
        return;
    }
    // The default target is made on first use, and made again if the previous one was disposed.
    // m_defaultTarget holds it with an internal reference.
    if (!m_defaultTarget || m_defaultTarget->DisposedLocked()) {
        auto *target = new FxDefaultTarget(m_host, this);
        target->AttachLocked(this, nullptr);
        m_defaultTarget = target;
    }
    m_defaultTarget->ExternalAddRef();
    *ppIoTarget = m_defaultTarget.get();
}

// ---- Remote interfaces and targets ------------------------------------------------------------------

HRESULT FxDevice::RegisterRemoteInterfaceNotification(const GUID *pDeviceInterfaceGuid, BOOL IncludeExistingInterfaces)
{
    if (pDeviceInterfaceGuid == nullptr) {
        return E_INVALIDARG;
    }
    if (HRESULT injected = m_host.Fault(this, "IWDFDevice2::RegisterRemoteInterfaceNotification"); FAILED(injected)) {
        return injected;
    }
    const GUID guid = *pDeviceInterfaceGuid;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        if (!AcceptsRequestsLocked()) {
            return status::kDeviceGone;
        }
        // Registering needs the arrival callback; without it there is no one to notify.
        if (m_cbArrival == nullptr) {
            return E_NOINTERFACE;  // the device callback takes no arrivals
        }
        // The registration is added before the watch starts, so events the machine reports at once
        // can find it by id.
        auto reg = std::make_unique<Registration>();
        reg->id = id = ++m_nextRegistration;
        reg->guid = guid;
        m_registrations.push_back(std::move(reg));
    }
    // The watch callback captures a weak host and the device's serial, not pointers. A callback
    // arriving after the host is gone, or after the device was disposed and left m_liveDevices,
    // simply returns.
    std::weak_ptr<FxHost> weakHost = m_host.weak_from_this();
    uint64_t serial = Serial();
    uint64_t cookie = m_host.Machine().WatchInterfaces(
        guid, [weakHost, serial, id](const MachineServices::InterfaceInfo &info, bool arrived) {
            std::shared_ptr<FxHost> host = weakHost.lock();
            if (!host) {
                return;
            }
            FxRef<FxDevice> device;
            {
                std::lock_guard<std::mutex> g(host->Lock());
                auto it = host->m_liveDevices.find(serial);
                if (it == host->m_liveDevices.end()) {
                    return;
                }
                // The device is held by reference, and InterfaceEvent is called after the lock is
                // released, since it takes the lock itself.
                device = it->second;
            }
            device->InterfaceEvent(id, info, arrived);
        });
    bool unwatch = false;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        unwatch = true;
        // The cookie is stored only if the registration still exists. OnDisposeLocked may have
        // cleared the registrations while WatchInterfaces ran.
        for (auto &reg : m_registrations) {
            if (reg->id == id) {
                reg->cookie = cookie;
                reg->watching = true;
                unwatch = false;
            }
        }
    }
    if (unwatch) {  // the device went away meanwhile
        m_host.Machine().Unwatch(cookie);
        return status::kDeviceGone;
    }
    if (IncludeExistingInterfaces) {
        // Interfaces already enabled go through InterfaceEvent like announced ones. Its `reported`
        // set drops any path the watch reports as well.
        for (const auto &info : m_host.Machine().EnabledInterfaces(guid)) {
            InterfaceEvent(id, info, true);
        }
    }
    return S_OK;
}

void FxDevice::PostArrivalLocked(uint64_t registration, const GUID &guid, const std::u16string &path)
{
    if (m_cbArrival == nullptr) {
        return;
    }
    if (m_holdArrivals) {
        // Posted, but not run yet: a later removal of the interface does
        // not take it back.
        m_heldArrivals.push_back(PendingArrival{registration, guid, path});
        // Waiters on Changed are woken so they can see the held arrival.
        m_host.Changed().notify_all();
        return;
    }
    // The posted work keeps the device alive until it has run.
    FxRef<FxDevice> self(this);
    m_host.Post(this, "IPnpCallbackRemoteInterfaceNotification::OnRemoteInterfaceArrival",
                [self, registration, guid, path] {
                    IPnpCallbackRemoteInterfaceNotification *callback = nullptr;
                    FxHost &host = self->Host();
                    {
                        std::lock_guard<std::mutex> g(host.Lock());
                        if (!self->DeliversLocked()) {
                            // Stopped meanwhile: it waits for the next start.
                            if (self->AcceptsRequestsLocked()) {
                                self->m_pendingArrivals.push_back(PendingArrival{registration, guid, path});
                            }
                            return;
                        }
                        callback = self->m_cbArrival;
                        if (callback == nullptr) {
                            return;
                        }
                        callback->AddRef();
                    }
                    // The init object is valid only while the callback runs. Clearing m_valid
                    // afterwards makes CreateRemoteInterface refuse a kept init with kWrongState.
                    // The Release drops the framework's reference.
                    auto *init = new FxRemoteInterfaceInit(guid, path);
                    callback->OnRemoteInterfaceArrival(init);
                    init->m_valid = false;
                    init->Release();
                    callback->Release();
                });
}

void FxDevice::HoldArrivalsLocked(bool hold)
{
    m_holdArrivals = hold;
    if (hold) {
        return;
    }
    // Held arrivals are posted in the order they were held. m_holdArrivals is already false here,
    // so PostArrivalLocked posts them rather than holding them again.
    std::vector<PendingArrival> held;
    held.swap(m_heldArrivals);
    for (const auto &p : held) {
        PostArrivalLocked(p.registration, p.guid, p.path);
    }
}

void FxDevice::InterfaceEvent(uint64_t registration, const MachineServices::InterfaceInfo &info, bool arrived)
{
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    Registration *reg = nullptr;
    for (auto &r : m_registrations) {
        if (r->id == registration) {
            reg = r.get();
        }
    }
    // Events for an unknown registration, or for a device that no longer accepts requests, are
    // ignored.
    if (reg == nullptr || !AcceptsRequestsLocked()) {
        return;
    }
    std::u16string key = LowerKey(info.path);
    if (arrived) {
        // Paths are compared lower-cased. An arrival already reported under this registration is
        // dropped, for example one found at registration and then announced by the watch.
        if (!reg->reported.insert(key).second) {
            return;  // reported already (present at registration and announced as well)
        }
        if (DeliversLocked()) {
            PostArrivalLocked(registration, reg->guid, info.path);
        } else {
            // While the device does not deliver, the arrival waits in m_pendingArrivals.
            m_pendingArrivals.push_back(PendingArrival{registration, reg->guid, info.path});
        }
        return;
    }
    // Forgetting the path lets a later arrival of the same interface be reported again. Pending
    // arrivals of that path are dropped too, but held ones are not.
    reg->reported.erase(key);
    m_pendingArrivals.erase(std::remove_if(m_pendingArrivals.begin(), m_pendingArrivals.end(),
                                           [&](const PendingArrival &p) {
                                               return p.registration == registration && LowerKey(p.path) == key;
                                           }),
                            m_pendingArrivals.end());
    for (FxObject *child : ChildrenLocked()) {
        if (child->Kind() != FxKind::RemoteInterface) {
            continue;
        }
        auto *ri = static_cast<FxRemoteInterface *>(child);
        // Only remote interfaces on this path that have a removal callback are notified, and each
        // at most once.
        if (ri->m_cbRemoval == nullptr || ri->m_removalNotified || LowerKey(ri->m_path) != key) {
            continue;
        }
        ri->m_removalNotified = true;
        IRemoteInterfaceCallbackRemoval *callback = ri->m_cbRemoval;
        callback->AddRef();
        // The callback and the remote interface are both referenced, so they stay alive until the
        // posted removal callback has run.
        FxRef<FxRemoteInterface> held(ri);
        m_host.Post(this, "IRemoteInterfaceCallbackRemoval::OnRemoteInterfaceRemoval", [held, callback] {
            callback->OnRemoteInterfaceRemoval(held.get());
            callback->Release();
        });
    }
}

HRESULT FxDevice::CreateRemoteInterface(IWDFRemoteInterfaceInitialize *pRemoteInterfaceInit,
                                        IUnknown *pCallbackInterface, IWDFRemoteInterface **ppRemoteInterface)
{
    if (ppRemoteInterface == nullptr) {
        return E_POINTER;
    }
    *ppRemoteInterface = nullptr;
    if (HRESULT injected = m_host.Fault(this, "IWDFDevice2::CreateRemoteInterface"); FAILED(injected)) {
        return injected;
    }
    FxRemoteInterfaceInit *init = nullptr;
    // The query with kIidFxRemoteInit returns the init object without a reference, so it is not
    // released here. Any other object gives E_INVALIDARG.
    if (pRemoteInterfaceInit == nullptr ||
        FAILED(pRemoteInterfaceInit->QueryInterface(kIidFxRemoteInit, reinterpret_cast<void **>(&init))) ||
        init == nullptr) {
        return E_INVALIDARG;
    }
    if (!init->m_valid) {
        return status::kWrongState;  // only inside the arrival callback
    }
    // The new object copies the guid and path out of the init object, so it does not depend on the
    // init after this call.
    auto *iface = new (std::nothrow) FxRemoteInterface(m_host, this, init->m_guid, init->m_path);
    if (iface == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Callbacks are bound before the lock is taken. A refused object is disposed under the lock,
    // and its references leave through `d`.
    iface->BindCallbacks(pCallbackInterface);
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    if (!AcceptsRequestsLocked()) {
        iface->DisposeLocked(d);
        return status::kDeviceGone;
    }
    iface->AttachLocked(this, pCallbackInterface);
    iface->ExternalAddRef();
    *ppRemoteInterface = iface;
    return S_OK;
}

HRESULT FxDevice::CreateRemoteTarget(IUnknown *pCallbackInterface, IWDFRemoteInterface *pRemoteInterface,
                                     IWDFRemoteTarget **ppRemoteTarget)
{
    if (ppRemoteTarget == nullptr) {
        return E_POINTER;
    }
    *ppRemoteTarget = nullptr;
    if (HRESULT injected = m_host.Fault(this, "IWDFDevice2::CreateRemoteTarget"); FAILED(injected)) {
        return injected;
    }
    FxRemoteInterface *iface = nullptr;
    // A null remote interface is allowed and gives a target with no interface. A non-null one must
    // be a framework remote interface.
    if (pRemoteInterface != nullptr) {
        iface = As<FxRemoteInterface>(pRemoteInterface, FxKind::RemoteInterface);
        if (iface == nullptr) {
            return E_INVALIDARG;
        }
    }
    auto *target = new (std::nothrow) FxRemoteTarget(m_host, this, iface);
    if (target == nullptr) {
        return E_OUTOFMEMORY;
    }
    target->BindCallbacks(pCallbackInterface);
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    if (!AcceptsRequestsLocked()) {
        target->DisposeLocked(d);
        return status::kDeviceGone;
    }
    // Attached with the driver's callback object. The external reference goes to the driver.
    target->AttachLocked(this, pCallbackInterface);
    target->ExternalAddRef();
    *ppRemoteTarget = target;
    return S_OK;
}

// ---- USB ------------------------------------------------------------------------------------------

HRESULT FxDevice::CreateUsbTargetDevice(IWDFUsbTargetDevice **ppDevice)
{
    if (ppDevice == nullptr) {
        return E_POINTER;
    }
    *ppDevice = nullptr;
    // Only a device with a USB function can make a USB target, matching the interface
    // QueryInterfaceImpl offers.
    if (!m_usbFunction) {
        return status::kNotSupported;
    }
    if (HRESULT injected = m_host.Fault(this, "IWDFUsbTargetFactory::CreateUsbTargetDevice"); FAILED(injected)) {
        return injected;
    }
    auto *target = new (std::nothrow) FxUsbTargetDevice(m_host, this, m_usbFunction);
    if (target == nullptr) {
        return E_OUTOFMEMORY;
    }
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    if (!AcceptsRequestsLocked()) {
        target->DisposeLocked(d);
        return status::kDeviceGone;
    }
    target->AttachLocked(this, nullptr);
    // Built only after it has joined the tree, still under the lock.
    target->BuildLocked();
    target->ExternalAddRef();
    *ppDevice = target;
    return S_OK;
}

// ---- Property stores ----------------------------------------------------------------------------

HRESULT FxDevice::RetrieveDevicePropertyStore(PWDF_PROPERTY_STORE_ROOT RootSpecifier,
                                              WDF_PROPERTY_STORE_RETRIEVE_FLAGS Flags, REGSAM DesiredAccess,
                                              PCWSTR Subkey, IWDFNamedPropertyStore2 **PropertyStore,
                                              WDF_PROPERTY_STORE_DISPOSITION *Disposition)
{
    if (PropertyStore == nullptr) {
        return E_POINTER;
    }
    *PropertyStore = nullptr;
    // LengthCb must equal the structure's size exactly.
    if (RootSpecifier == nullptr || RootSpecifier->LengthCb != sizeof(WDF_PROPERTY_STORE_ROOT)) {
        return E_INVALIDARG;
    }
    // Only the normal, create-if-missing and create-volatile flags are accepted.
    if (Flags != WdfPropertyStoreNormal && Flags != WdfPropertyStoreCreateIfMissing &&
        Flags != WdfPropertyStoreCreateVolatile) {
        return E_INVALIDARG;
    }
    if (HRESULT injected = m_host.Fault(this, "IWDFPropertyStoreFactory::RetrieveDevicePropertyStore"); FAILED(injected)) {
        return injected;
    }
    MachineServices &machine = m_host.Machine();
    std::u16string path;
    switch (RootSpecifier->RootClass) {
    case WdfPropertyStoreRootClassHardwareKey: {
        path = machine.HardwareKeyPath(m_instanceId);
        PCWSTR service = RootSpecifier->Qualifier.HardwareKey.ServiceName;
        // A service name other than the hardware key root is appended as a subkey. An empty name
        // is rejected. For example, service "Svc" with subkey "Params" gives the hardware key path
        // followed by "\Svc\Params".
        if (service != nullptr && std::u16string_view(service) != WDF_PROPERTY_STORE_HARDWARE_KEY_ROOT) {
            if (*service == 0) {
                return E_INVALIDARG;
            }
            path += u"\\";
            path += service;
        }
        break;
    }
    case WdfPropertyStoreRootClassLegacyHardwareKey: {
        PCWSTR map = RootSpecifier->Qualifier.LegacyHardwareKey.LegacyMapName;
        // The legacy root needs a non-empty map name.
        if (map == nullptr || *map == 0) {
            return E_INVALIDARG;
        }
        path = machine.LegacyMapPath(map);
        break;
    }
    // Any other root class is not supported.
    default:
        return status::kNotSupported;
    }
    if (Subkey != nullptr && *Subkey != 0) {
        path += u"\\";
        path += Subkey;
    }
    PropertyStorePort &stores = machine.PropertyStores();
    bool existed = stores.OpenKey(path) == ERROR_SUCCESS;
    if (!existed) {
        // A normal retrieve requires the key to exist already. The create flags make it, volatile
        // only for WdfPropertyStoreCreateVolatile.
        if (Flags == WdfPropertyStoreNormal) {
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        LONG error = stores.CreateKey(path, Flags == WdfPropertyStoreCreateVolatile, nullptr);
        if (error != ERROR_SUCCESS) {
            // A failed create returns its Win32 error as an HRESULT.
            return HRESULT_FROM_WIN32(static_cast<ULONG>(error));
        }
    }
    auto *store = new (std::nothrow) FxPropertyStore(stores, path, DesiredAccess);
    if (store == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The store is given the host and this instance id, so faults injected for this device can
    // reach the store's methods.
    store->m_faultHost = &m_host;
    store->m_faultDevice = m_instanceId;
    *PropertyStore = store;
    if (Disposition != nullptr) {
        *Disposition = existed ? OpenedExistingStore : CreatedNewStore;
    }
    return S_OK;
}

}  // namespace umdf
