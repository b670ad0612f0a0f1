// A device's PnP: start (prepare hardware, queues, interfaces, arrivals),
// stop, and removal with the remote-target sequences of the targets opened on
// it.
#include <algorithm>

#include "fxobjects.h"

namespace umdf {

namespace {

// Every I/O target in a device's tree (USB pipes sit below interfaces).
void CollectTargets(FxObject *o, std::vector<FxRef<FxIoTarget>> *out)
{
    for (FxObject *child : o->ChildrenLocked()) {
        switch (child->Kind()) {
        case FxKind::IoTarget:
        case FxKind::RemoteTarget:
        case FxKind::UsbTargetDevice:
        case FxKind::UsbPipe:
            out->emplace_back(static_cast<FxIoTarget *>(child));
            break;
        default:
            break;
        }
        CollectTargets(child, out);
    }
}

}  // namespace

HRESULT FxDevice::Start()
{
    IPnpCallbackHardware *hardware = nullptr;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        if (m_state != DeviceState::Added && m_state != DeviceState::Stopped) {
            return status::kWrongState;
        }
        hardware = m_cbHardware;
        if (hardware != nullptr) {
            hardware->AddRef();
        }
    }
    HRESULT hr = S_OK;
    if (hardware != nullptr) {
        m_host.RunAndWait(this, "IPnpCallbackHardware::OnPrepareHardware",
                          [&] { hr = hardware->OnPrepareHardware(this); });
        if (FAILED(hr)) {
            // What a failed preparation set up is released again; the device
            // stays stopped.
            m_host.RunAndWait(this, "IPnpCallbackHardware::OnReleaseHardware",
                              [&] { hardware->OnReleaseHardware(this); });
            hardware->Release();
            return hr;
        }
        hardware->Release();
    }
    {
        Deferred d(m_host);
        std::lock_guard<std::mutex> g(m_host.Lock());
        m_prepared = true;
        m_state = DeviceState::Started;
        for (FxQueue *q : m_queues) {
            q->DispatchLocked(d);
        }
    }
    SetInterfacesEnabled(true);
    {
        Deferred d(m_host);
        std::lock_guard<std::mutex> g(m_host.Lock());
        std::vector<PendingArrival> pending;
        pending.swap(m_pendingArrivals);
        for (const auto &p : pending) {
            PostArrivalLocked(p.registration, p.guid, p.path);
        }
    }
    return S_OK;
}

HRESULT FxDevice::Stop()
{
    IPnpCallbackHardware *hardware = nullptr;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        if (m_state != DeviceState::Started) {
            return status::kWrongState;
        }
        // Power-managed queues stop delivering; what is queued waits for the
        // next start.
        m_state = DeviceState::Stopped;
        hardware = m_cbHardware;
        if (hardware != nullptr) {
            hardware->AddRef();
        }
    }
    SetInterfacesEnabled(false);
    if (hardware != nullptr) {
        m_host.RunAndWait(this, "IPnpCallbackHardware::OnReleaseHardware", [&] { hardware->OnReleaseHardware(this); });
        hardware->Release();
    }
    std::lock_guard<std::mutex> g(m_host.Lock());
    m_prepared = false;
    return S_OK;
}

void FxDevice::WaitActivity(std::unique_lock<std::mutex> &lock, const char *what)
{
    auto limit = m_host.Options().blockedReportAfter;
    auto idle = [this] { return m_activeWork.load() == 0; };
    ++m_activityWatched;
    if (limit.count() > 0 && !m_host.Changed().wait_for(lock, limit, idle)) {
        lock.unlock();
        m_host.Report("UMDF verifier: " + Name() + ": removal is waiting for driver callbacks that still run (" +
                      what + ")");
        lock.lock();
    }
    m_host.Changed().wait(lock, idle);
    --m_activityWatched;
}

HRESULT FxDevice::Remove(bool surprise, std::vector<IUnknown *> *callbackReleases)
{
    std::vector<FxRef<FxRemoteTarget>> onMe;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        if (m_state == DeviceState::Removing || m_state == DeviceState::Removed) {
            return status::kWrongState;
        }
        onMe.assign(m_targetsOnMe.begin(), m_targetsOnMe.end());
    }

    // Orderly removal asks every remote target open on the device; one
    // refusal cancels the removal for all that were asked.
    if (!surprise) {
        std::vector<FxRef<FxRemoteTarget>> asked;
        bool vetoed = false;
        for (auto &t : onMe) {
            asked.push_back(t);
            if (!t->QueryRemove()) {
                vetoed = true;
                break;
            }
        }
        if (vetoed) {
            for (auto &t : asked) {
                t->RemoveCanceled();
            }
            return HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE);
        }
    }

    // The device takes no more requests; what waits in its queues is
    // cancelled, and so is everything it has sent.
    {
        Deferred d(m_host);
        std::lock_guard<std::mutex> g(m_host.Lock());
        m_state = DeviceState::Removing;
        m_host.ReleaseHeldCompletionsLocked(this, d);
        for (FxQueue *q : std::vector<FxQueue *>(m_queues)) {
            q->PurgeLocked(status::kCancelled, d);
        }
        std::vector<FxRef<FxRequest>> owned;
        for (FxObject *child : ChildrenLocked()) {
            if (child->Kind() == FxKind::Request) {
                owned.emplace_back(static_cast<FxRequest *>(child));
            }
        }
        for (auto &r : owned) {
            r->CancelIncomingLocked(d);
        }
        std::vector<FxRef<FxIoTarget>> targets;
        CollectTargets(this, &targets);
        for (auto &t : targets) {
            t->m_gone = true;
            t->CancelAllLocked(d);
        }
    }
    SetInterfacesEnabled(false);

    // Remote targets of other devices open on this one learn that it is gone.
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        onMe.assign(m_targetsOnMe.begin(), m_targetsOnMe.end());
    }
    for (auto &t : onMe) {
        t->RemoveComplete();
    }

    // Files still open now are programs' (the targets above closed theirs).
    // An orderly removal closes them (the machine refuses one while programs
    // hold the device). After a surprise removal a program's file is cleaned
    // up and closed when the program closes its handle, which may be long
    // after the hardware is released; its waiting requests were cancelled
    // above, and new ones are refused.
    if (!surprise) {
        std::vector<FxRef<FxFile>> files;
        {
            std::lock_guard<std::mutex> g(m_host.Lock());
            files.assign(m_files.begin(), m_files.end());
        }
        for (auto &f : files) {
            CloseFile(f.get());
        }
    }

    // The driver completes what it holds (its sends were cancelled above).
    {
        std::unique_lock<std::mutex> lock(m_host.Lock());
        auto limit = m_host.Options().blockedReportAfter;
        auto done = [this] { return m_liveIncoming == 0; };
        if (limit.count() > 0) {
            if (!m_host.Changed().wait_for(lock, limit, done)) {
                Deferred d(m_host);
                std::vector<FxRef<FxRequest>> held;
                for (FxObject *child : ChildrenLocked()) {
                    if (child->Kind() == FxKind::Request) {
                        auto *r = static_cast<FxRequest *>(child);
                        if (!r->DriverCreated() && r->StateLocked() != FxRequest::State::Completed) {
                            held.emplace_back(r);
                        }
                    }
                }
                for (auto &r : held) {
                    d.Report("UMDF verifier: " + r->DescribeLocked() + ": not completed by the driver " +
                             std::to_string(limit.count()) +
                             " ms into its device's removal; the framework completes it. History: " +
                             r->HistoryLocked());
                    r->CompleteIncomingLocked(status::kDeviceGone, 0, d, false);
                }
                lock.unlock();
                d.Run();
                lock.lock();
            }
        } else {
            m_host.Changed().wait(lock, done);
        }
        WaitActivity(lock, "requests");
    }

    bool prepared = false;
    IPnpCallbackHardware *hardware = nullptr;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        prepared = m_prepared;
        hardware = m_cbHardware;
        if (hardware != nullptr) {
            hardware->AddRef();
        }
    }
    if (hardware != nullptr) {
        if (prepared) {
            m_host.RunAndWait(this, "IPnpCallbackHardware::OnReleaseHardware",
                              [&] { hardware->OnReleaseHardware(this); });
        }
        hardware->Release();
    }

    // The device's own remote targets close their files on other devices.
    std::vector<FxRef<FxRemoteTarget>> mine;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        for (FxObject *child : ChildrenLocked()) {
            if (child->Kind() == FxKind::RemoteTarget) {
                mine.emplace_back(static_cast<FxRemoteTarget *>(child));
            }
        }
    }
    for (auto &t : mine) {
        t->Close();
    }
    {
        // Sends of the device's requests were cancelled with its targets; a
        // USB transfer ends on the USB function's thread. The driver hears of each
        // (and deletes its requests) before the device's objects go.
        std::unique_lock<std::mutex> lock(m_host.Lock());
        auto limit = m_host.Options().blockedReportAfter;
        auto ended = [this] { return m_liveOutgoing == 0; };
        if (limit.count() <= 0) {
            m_host.Changed().wait(lock, ended);
        } else if (!m_host.Changed().wait_for(lock, limit, ended)) {
            lock.unlock();
            m_host.Report("UMDF verifier: " + Name() + ": sends of its requests are still not completed " +
                          std::to_string(limit.count()) + " ms into its removal; removing it anyway");
            lock.lock();
        }
        WaitActivity(lock, "completions");
    }

    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        m_prepared = false;
        m_awaitingClose = true;
    }
    HRESULT hr = FinishRemoval(callbackReleases);
    return hr == S_OK ? S_OK : S_FALSE;
}

HRESULT FxDevice::FinishRemoval(std::vector<IUnknown *> *callbackReleases)
{
    // Everything the device made goes; the driver's callback objects are
    // handed to the host, which gives them back.
    Deferred d(m_host);
    std::lock_guard<std::mutex> g(m_host.Lock());
    if (!m_awaitingClose || !m_files.empty()) {
        return S_FALSE;
    }
    m_awaitingClose = false;
    m_state = DeviceState::Removed;
    DisposeLocked(d);
    *callbackReleases = d.TakeReleases();
    return S_OK;
}

void FxDevice::CloseRemainingFiles()
{
    std::vector<FxRef<FxFile>> files;
    {
        std::lock_guard<std::mutex> g(m_host.Lock());
        files.assign(m_files.begin(), m_files.end());
    }
    for (auto &f : files) {
        CloseFile(f.get());
    }
}

}  // namespace umdf
