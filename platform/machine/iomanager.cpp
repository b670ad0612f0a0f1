// The machine's I/O manager (see iomanager.h).
#include "machine/iomanager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <shared_mutex>

#include "spinwait.h"

namespace simmachine {

namespace {

HRESULT FromWin32(LONG error) { return HRESULT_FROM_WIN32(static_cast<ULONG>(error)); }

}  // namespace

struct IoManager::DeviceEntry {
    // Guarded by IoManager::mu_.
    umdf::HostDevice *host = nullptr;  // null while no driver runs the device
    bool removing = false;             // no new opens
    size_t opening = 0;                // opens inside the host now
    std::set<FileId> files;
    std::atomic<size_t> pending{0};  // submitted requests not completed yet
};

struct IoManager::Session {
    std::set<FileId> files;               // guarded by IoManager::mu_
    bool closed = false;                  // guarded by IoManager::mu_
    std::atomic<size_t> pendingBytes{0};  // buffers of requests not completed yet
};

struct IoManager::File {
    SessionId session = 0;
    std::shared_ptr<Session> owner;
    std::shared_ptr<DeviceEntry> device;
    umdf::HostFile *host = nullptr;
    // Guarded by mu, the file's own lock, so that requests on one file do
    // not wait for those on another. The host's file is cleaned up (its
    // waiting requests cancelled) when the program closes it or its device
    // goes, and released only once no call of ours can still be on its way
    // into the host. A submitted request keeps the host's file alive by
    // itself.
    std::mutex mu;
    bool closed = false;  // the program closed it
    bool cleanupStarted = false;
    bool deviceLost = false;  // surprise-removed: requests fail here, the close still reaches the driver
    bool cleanupDone = false;
    bool released = false;
    size_t busy = 0;  // submissions inside (or entering) the host now

    bool TakeReleaseLocked()
    {
        if (closed && cleanupDone && busy == 0 && !released) {
            released = true;
            return true;
        }
        return false;
    }
};

IoManager::IoManager(umdf::DriverHost &host, const DeviceTree &tree) : host_(host), tree_(tree) {}

IoManager::~IoManager() { Shutdown(); }

// ---- Sessions ---------------------------------------------------------------------

SessionId IoManager::OpenSession()
{
    std::lock_guard<std::mutex> lock(mu_);
    const SessionId id = nextSession_++;
    sessions_[id] = std::make_shared<Session>();
    return id;
}

void IoManager::CloseSession(SessionId session)
{
    std::vector<std::shared_ptr<File>> files;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = sessions_.find(session);
        if (it == sessions_.end()) {
            return;
        }
        it->second->closed = true;
        std::unique_lock<std::shared_mutex> table(filesMu_);
        for (FileId id : it->second->files) {
            auto f = files_.find(id);
            if (f == files_.end()) {
                continue;
            }
            {
                std::lock_guard<std::mutex> own(f->second->mu);
                f->second->closed = true;
            }
            f->second->device->files.erase(id);
            files.push_back(f->second);
            files_.erase(f);
        }
        sessions_.erase(it);
    }
    for (const auto &file : files) {
        CleanupFile(file);
    }
}

// ---- Program calls ----------------------------------------------------------------

HRESULT IoManager::Open(SessionId session, std::u16string_view name, DWORD desiredAccess, DWORD shareMode,
                        FileId *file)
{
    (void)shareMode;  // devices decide for themselves whether to admit another open
    OpenTarget target;
    if (!tree_.ResolveOpenPath(name, &target)) {
        return FromWin32(ERROR_FILE_NOT_FOUND);
    }
    std::shared_ptr<DeviceEntry> device;
    std::shared_ptr<Session> owner;
    umdf::HostDevice *hostDevice = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (shuttingDown_) {
            return FromWin32(ERROR_FILE_NOT_FOUND);
        }
        auto s = sessions_.find(session);
        if (s == sessions_.end()) {
            return FromWin32(ERROR_INVALID_HANDLE);
        }
        owner = s->second;
        auto it = devices_.find(target.instanceId);
        if (it == devices_.end() || it->second->host == nullptr || it->second->removing) {
            return FromWin32(ERROR_FILE_NOT_FOUND);
        }
        device = it->second;
        hostDevice = device->host;
        ++device->opening;
    }
    umdf::HostFile *hostFile = nullptr;
    HRESULT hr = host_.CreateFile(hostDevice, desiredAccess, &hostFile);
    std::unique_lock<std::mutex> lock(mu_);
    if (SUCCEEDED(hr) && (device->removing || shuttingDown_ || owner->closed)) {
        // The device (or the session) is going: the open is taken back
        // before the removal, which waits for this open, goes on.
        lock.unlock();
        host_.CloseFile(hostFile);
        lock.lock();
        hr = owner->closed ? FromWin32(ERROR_INVALID_HANDLE) : FromWin32(ERROR_DEVICE_REMOVED);
    }
    --device->opening;
    changed_.notify_all();
    if (FAILED(hr)) {
        return hr;
    }
    auto f = std::make_shared<File>();
    f->session = session;
    f->owner = owner;
    f->device = device;
    f->host = hostFile;
    const FileId id = nextFile_++;
    {
        std::unique_lock<std::shared_mutex> table(filesMu_);
        files_[id] = f;
    }
    device->files.insert(id);
    owner->files.insert(id);
    *file = id;
    return S_OK;
}

HRESULT IoManager::Submit(SessionId session, FileId id, IoType type, ULONG controlCode, std::vector<BYTE> input,
                          ULONG outputLength, Completion done)
{
    if (type == IoType::Read) {
        input.clear();
        controlCode = 0;
    } else if (type == IoType::Write) {
        outputLength = 0;
        controlCode = 0;
    }
    if (input.size() > kMaxTransfer || outputLength > kMaxTransfer) {
        return FromWin32(ERROR_NO_SYSTEM_RESOURCES);
    }
    const size_t bytes = input.size() + outputLength;
    std::shared_ptr<File> file;
    {
        std::shared_lock<std::shared_mutex> table(filesMu_);
        auto it = files_.find(id);
        if (it == files_.end() || it->second->session != session) {
            return FromWin32(ERROR_INVALID_HANDLE);
        }
        file = it->second;
    }
    Session &owner = *file->owner;
    {
        std::lock_guard<std::mutex> own(file->mu);
        if (file->closed) {
            return FromWin32(ERROR_INVALID_HANDLE);
        }
        if (file->cleanupStarted || file->deviceLost) {
            return FromWin32(ERROR_DEVICE_REMOVED);
        }
        size_t held = owner.pendingBytes.load();
        do {
            if (held + bytes > kMaxPendingBytes) {
                return FromWin32(ERROR_NO_SYSTEM_RESOURCES);
            }
        } while (!owner.pendingBytes.compare_exchange_weak(held, held + bytes));
        ++file->busy;
    }

    // Everything the request needs until it completes, in one allocation,
    // so that the host's completion holds a single pointer.
    struct Call {
        std::vector<BYTE> input;
        std::vector<BYTE> output;
        std::shared_ptr<File> file;
        size_t bytes = 0;
        Completion done;
    };
    std::shared_ptr<Call> call;
    HRESULT hr = S_OK;
    bool counted = false;
    try {
        call = std::make_shared<Call>();
        call->input = std::move(input);
        call->output.resize(outputLength);
        call->file = file;
        call->bytes = bytes;
        call->done = std::move(done);
    } catch (const std::bad_alloc &) {
        hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
        const ULONG inLength = static_cast<ULONG>(call->input.size());
        const void *in = inLength ? call->input.data() : nullptr;
        void *out = outputLength ? call->output.data() : nullptr;
        ++file->device->pending;
        counted = true;
        hr = host_.SubmitIo(file->host, type, controlCode, in, inLength, out, outputLength,
                            [call](HRESULT status, ULONG_PTR information) {
                                IoResult result;
                                result.hr = status;
                                result.information = information;
                                if (SUCCEEDED(status) && !call->output.empty()) {
                                    call->output.resize(std::min<size_t>(information, call->output.size()));
                                    result.output = std::move(call->output);
                                    result.information = result.output.size();
                                }
                                call->file->owner->pendingBytes -= call->bytes;
                                --call->file->device->pending;
                                Completion done = std::move(call->done);
                                done(std::move(result));
                            });
        if (FAILED(hr)) {
            call->done = nullptr;  // never runs; its captures go now
        }
    }
    bool release;
    {
        std::lock_guard<std::mutex> own(file->mu);
        --file->busy;
        release = file->TakeReleaseLocked();
    }
    if (FAILED(hr)) {
        owner.pendingBytes -= bytes;
        if (counted) {
            --file->device->pending;
        }
    }
    if (release) {
        Release(file);
    }
    return hr;
}

HRESULT IoManager::Wait(SessionId session, FileId file, IoType type, ULONG controlCode, std::vector<BYTE> input,
                        ULONG outputLength, IoResult *result)
{
    // The caller spins briefly before it sleeps: a request the driver
    // answers at once then costs the caller no sleep and no wake-up.
    enum : int { kWaiting, kDone, kSleeping };
    struct Waiter {
        std::atomic<int> state{kWaiting};
        std::mutex mu;
        std::condition_variable cv;
        IoResult result;
    };
    auto waiter = std::make_shared<Waiter>();
    const HRESULT hr = Submit(session, file, type, controlCode, std::move(input), outputLength, [waiter](IoResult r) {
        waiter->result = std::move(r);
        if (waiter->state.exchange(kDone) == kSleeping) {
            std::lock_guard<std::mutex> lock(waiter->mu);
            waiter->cv.notify_all();
        }
    });
    if (FAILED(hr)) {
        return hr;
    }
    if (!spinwait::Until([&] { return waiter->state.load() == kDone; }, std::chrono::microseconds(20))) {
        std::unique_lock<std::mutex> lock(waiter->mu);
        int expected = kWaiting;
        if (waiter->state.compare_exchange_strong(expected, kSleeping)) {
            waiter->cv.wait(lock, [&] { return waiter->state.load() == kDone; });
        }
    }
    *result = std::move(waiter->result);
    return result->hr;
}

HRESULT IoManager::Read(SessionId session, FileId file, void *buffer, ULONG length, ULONG_PTR *information)
{
    *information = 0;
    IoResult r;
    const HRESULT hr = Wait(session, file, IoType::Read, 0, {}, length, &r);
    if (SUCCEEDED(hr)) {
        std::copy(r.output.begin(), r.output.end(), static_cast<BYTE *>(buffer));
        *information = r.output.size();
    }
    return hr;
}

HRESULT IoManager::Write(SessionId session, FileId file, const void *buffer, ULONG length, ULONG_PTR *information)
{
    *information = 0;
    if (length > kMaxTransfer) {
        return FromWin32(ERROR_NO_SYSTEM_RESOURCES);
    }
    std::vector<BYTE> data;
    try {
        data.assign(static_cast<const BYTE *>(buffer), static_cast<const BYTE *>(buffer) + length);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    IoResult r;
    const HRESULT hr = Wait(session, file, IoType::Write, 0, std::move(data), 0, &r);
    if (SUCCEEDED(hr)) {
        *information = std::min<ULONG_PTR>(r.information, length);
    }
    return hr;
}

HRESULT IoManager::DeviceIoControl(SessionId session, FileId file, ULONG controlCode, const void *input,
                                   ULONG inputLength, void *output, ULONG outputLength, ULONG_PTR *information)
{
    *information = 0;
    if (inputLength > kMaxTransfer) {
        return FromWin32(ERROR_NO_SYSTEM_RESOURCES);
    }
    std::vector<BYTE> in;
    try {
        in.assign(static_cast<const BYTE *>(input), static_cast<const BYTE *>(input) + inputLength);
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    }
    IoResult r;
    const HRESULT hr = Wait(session, file, IoType::DeviceIoControl, controlCode, std::move(in), outputLength, &r);
    if (SUCCEEDED(hr)) {
        std::copy(r.output.begin(), r.output.end(), static_cast<BYTE *>(output));
        *information = r.output.size();
    }
    return hr;
}

HRESULT IoManager::Close(SessionId session, FileId id)
{
    std::shared_ptr<File> file;
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::unique_lock<std::shared_mutex> table(filesMu_);
        auto it = files_.find(id);
        if (it == files_.end() || it->second->session != session) {
            return FromWin32(ERROR_INVALID_HANDLE);
        }
        file = it->second;
        files_.erase(it);
        table.unlock();
        {
            std::lock_guard<std::mutex> own(file->mu);
            file->closed = true;
        }
        file->device->files.erase(id);
        auto s = sessions_.find(session);
        if (s != sessions_.end()) {
            s->second->files.erase(id);
        }
    }
    CleanupFile(file);
    return S_OK;
}

// Cancels what the file has waiting, so calls blocked on it return; the
// host's file is released here or by the last submission to leave the host.
void IoManager::CleanupFile(const std::shared_ptr<File> &file)
{
    bool cleanup = false;
    bool release = false;
    {
        std::lock_guard<std::mutex> own(file->mu);
        if (!file->cleanupStarted) {
            file->cleanupStarted = true;
            cleanup = true;
        } else {
            release = file->TakeReleaseLocked();
        }
    }
    if (cleanup) {
        host_.CleanupFile(file->host);
        std::lock_guard<std::mutex> own(file->mu);
        file->cleanupDone = true;
        release = file->TakeReleaseLocked();
    }
    if (release) {
        Release(file);
    }
}

void IoManager::Release(const std::shared_ptr<File> &file) { host_.CloseFile(file->host); }

// ---- Devices ----------------------------------------------------------------------

void IoManager::AttachDevice(const std::u16string &instanceId, umdf::HostDevice *device)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto &entry = devices_[instanceId];
    if (!entry) {
        entry = std::make_shared<DeviceEntry>();
    }
    entry->host = device;
    entry->removing = false;
}

HRESULT IoManager::BeginRemoval(const std::u16string &instanceId, bool surprise)
{
    {
        std::unique_lock<std::mutex> lock(mu_);
        auto it = devices_.find(instanceId);
        if (it == devices_.end() || it->second->host == nullptr) {
            return S_OK;
        }
        std::shared_ptr<DeviceEntry> device = it->second;
        if (!surprise && (!device->files.empty() || device->opening != 0)) {
            return FromWin32(ERROR_DEVICE_IN_USE);
        }
        device->removing = true;
        // The host lets go of its device during the removal, so no open may
        // still be on its way in; opens end quickly (a driver completes a
        // create at once), and one that got in is closed again by its opener.
        changed_.wait(lock, [&] { return device->opening == 0; });
        if (surprise) {
            for (FileId id : device->files) {
                auto f = files_.find(id);  // changed only with mu_ held
                if (f != files_.end()) {
                    std::lock_guard<std::mutex> own(f->second->mu);
                    f->second->deviceLost = true;
                }
            }
        }
    }
    // In a surprise removal the programs' handles stay valid but lose the
    // device: the framework cancels what waits on them, and their cleanup
    // and close reach the driver when the programs close them.
    return S_OK;
}

void IoManager::CancelRemoval(const std::u16string &instanceId)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = devices_.find(instanceId);
    if (it != devices_.end()) {
        it->second->removing = false;
    }
}

void IoManager::DetachDevice(const std::u16string &instanceId)
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = devices_.find(instanceId);
    if (it != devices_.end()) {
        it->second->host = nullptr;
    }
}

size_t IoManager::OpenFileCount(std::u16string_view instanceId) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = devices_.find(instanceId);
    return it == devices_.end() ? 0 : it->second->files.size();
}

size_t IoManager::PendingCount(std::u16string_view instanceId) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = devices_.find(instanceId);
    return it == devices_.end() ? 0 : it->second->pending.load();
}

void IoManager::Shutdown()
{
    std::vector<SessionId> sessions;
    {
        std::lock_guard<std::mutex> lock(mu_);
        shuttingDown_ = true;
        for (const auto &[id, session] : sessions_) {
            sessions.push_back(id);
        }
    }
    for (SessionId id : sessions) {
        CloseSession(id);
    }
}

}  // namespace simmachine
