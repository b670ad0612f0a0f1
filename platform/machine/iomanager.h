// Programs' I/O to devices: the machine's I/O manager.
//
// Every program connection is a session that owns the files it opens: a file
// of one session is an invalid handle in another, and a session that ends
// (its program exits or dies) has each of its files closed, which cancels
// what it had pending. The in-process machine gives its program backend one
// session; the machine daemon opens one per client.
//
// Requests are bounded (kMaxTransfer per request, kMaxPendingBytes of
// buffers per session) and complete asynchronously: a pending request holds
// buffers, not a thread, so a thousand waiting IOCTL_SERIAL_WAIT_ON_MASK
// calls cost a thousand small records.
//
// Data goes through buffers of the I/O manager's own; no more than the
// caller's length comes back.
//
// Thread-safe. A request takes no lock that other files share but a
// reader's hold on the table of files: the state of a file is its own.
// Lock order: the machine's mutexes, then mu_, then filesMu_, then a file's
// own lock; no lock of ours is held while the driver host runs a call.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "machine/devicetree.h"
#include "umdf/fxhost.h"
#include "win32/programapi.h"

namespace simmachine {

using SessionId = std::uint64_t;

struct IoResult {
    HRESULT hr = S_OK;
    ULONG_PTR information = 0;  // bytes transferred; for reads and controls, output.size()
    std::vector<BYTE> output;   // what came back, already cut to `information`
};

class IoManager {
public:
    using FileId = winplat::ProgramBackend::FileId;
    using IoType = umdf::DriverHost::IoType;
    using Completion = std::function<void(IoResult)>;

    // A longer read, write or control buffer is refused with
    // HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES) before anything is
    // allocated, as is a request that would take a session's pending
    // buffers past kMaxPendingBytes.
    static constexpr ULONG kMaxTransfer = 1u << 20;
    static constexpr size_t kMaxPendingBytes = size_t{64} << 20;

    IoManager(umdf::DriverHost &host, const DeviceTree &tree);
    ~IoManager();  // after Shutdown
    IoManager(const IoManager &) = delete;
    IoManager &operator=(const IoManager &) = delete;

    // ---- Sessions ---------------------------------------------------------
    SessionId OpenSession();
    // Closes each file of the session (its pending requests are cancelled
    // and their completions still reach their callbacks); the session's id
    // is invalid from then on.
    void CloseSession(SessionId session);

    // ---- Program calls (failures are HRESULTs) ------------------------------
    // Opens "\\?\...#{guid}" interface paths and "\\.\NAME" links;
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for an unknown name or a
    // device without a running driver.
    HRESULT Open(SessionId session, std::u16string_view name, DWORD desiredAccess, DWORD shareMode, FileId *file);
    // Starts a request. On S_OK `done` runs exactly once, when the request
    // completes (on the completing thread, possibly before Submit returns);
    // on a failure it never runs. Reads ignore `input`; writes ignore
    // `outputLength`.
    HRESULT Submit(SessionId session, FileId file, IoType type, ULONG controlCode, std::vector<BYTE> input,
                   ULONG outputLength, Completion done);
    // The same, waiting for the completion.
    HRESULT Read(SessionId session, FileId file, void *buffer, ULONG length, ULONG_PTR *information);
    HRESULT Write(SessionId session, FileId file, const void *buffer, ULONG length, ULONG_PTR *information);
    HRESULT DeviceIoControl(SessionId session, FileId file, ULONG controlCode, const void *input, ULONG inputLength,
                            void *output, ULONG outputLength, ULONG_PTR *information);
    // Requests of the file still waiting are cancelled, so calls blocked on
    // it return. HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE) for a file that is
    // not the session's.
    HRESULT Close(SessionId session, FileId file);

    // ---- Devices (the machine's PnP, one operation per device at a time) ---
    // The device's driver runs: programs may open it.
    void AttachDevice(const std::u16string &instanceId, umdf::HostDevice *device);
    // Before the host removes the device. An orderly removal is refused with
    // HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE) while a program has the device
    // open. Otherwise new opens fail, opens on their way in are waited for,
    // and in a surprise removal the programs' files lose the device (their
    // waiting requests are cancelled; the handles stay valid but fail).
    HRESULT BeginRemoval(const std::u16string &instanceId, bool surprise);
    // The host refused the orderly removal: the device keeps running.
    void CancelRemoval(const std::u16string &instanceId);
    // The host let go of the device.
    void DetachDevice(const std::u16string &instanceId);
    size_t OpenFileCount(std::u16string_view instanceId) const;
    // Requests of programs on the device that have not completed yet.
    size_t PendingCount(std::u16string_view instanceId) const;

    // Refuses opens from now on and closes every file of every session.
    void Shutdown();

private:
    struct DeviceEntry;
    struct File;
    struct Session;

    std::shared_ptr<File> TakeFile(SessionId session, FileId id, HRESULT *hr);
    void CleanupFile(const std::shared_ptr<File> &file);
    void Release(const std::shared_ptr<File> &file);
    HRESULT Wait(SessionId session, FileId file, IoType type, ULONG controlCode, std::vector<BYTE> input,
                 ULONG outputLength, IoResult *result);

    umdf::DriverHost &host_;
    const DeviceTree &tree_;

    mutable std::mutex mu_;
    std::condition_variable changed_;  // an open left the host
    std::map<std::u16string, std::shared_ptr<DeviceEntry>, NoCaseLess> devices_;  // guarded by mu_
    // Changed with mu_ and filesMu_ (exclusive) held; a request looks its
    // file up under filesMu_ shared alone.
    mutable std::shared_mutex filesMu_;
    std::map<FileId, std::shared_ptr<File>> files_;
    std::map<SessionId, std::shared_ptr<Session>> sessions_;                     // guarded by mu_
    FileId nextFile_ = 1;                                                        // guarded by mu_
    SessionId nextSession_ = 1;                                                  // guarded by mu_
    bool shuttingDown_ = false;                                                  // guarded by mu_
};

}  // namespace simmachine
