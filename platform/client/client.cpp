// The program backend over the machine daemon's socket (see client.h).
#include "client/client.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "client/connection.h"
#include "protocol/wire.h"

namespace simclient {

namespace {

using simwire::Reader;
using simwire::Type;
using simwire::Writer;

HRESULT FromWin32(DWORD error) { return HRESULT_FROM_WIN32(error); }

// Handles carry the connection they were opened on: a handle from before a
// reconnection must not name a file of the new session.
constexpr int kGenerationShift = 40;
constexpr std::uint64_t kDaemonIdMask = (std::uint64_t{1} << kGenerationShift) - 1;

class ClientBackend final : public winplat::ProgramBackend {
public:
    explicit ClientBackend(std::string socketPath) : socketPath_(std::move(socketPath)) {}

    // The connection is moved into a local declared before the lock guard, so the guard unlocks
    // first and the last reference is dropped with mu_ already released.
    ~ClientBackend() override
    {
        std::shared_ptr<Connection> conn;
        std::lock_guard<std::mutex> lock(mu_);
        conn = std::move(conn_);
    }

    // ---- Device I/O -----------------------------------------------------------------

    HRESULT OpenFile(std::u16string_view name, DWORD desiredAccess, DWORD shareMode, FileId *file) override
    {
        // Reply layout: a 32-bit HRESULT, then the daemon's 64-bit file id. A reply that does not
        // end exactly there is reported as ERROR_INVALID_DATA.
        std::vector<BYTE> reply;
        std::uint64_t generation = 0;
        // The generation comes back from the same Connect that served this call, so the handle
        // names the connection the file really lives on.
        const DWORD e = Call(
            Type::Open, [&](Writer &w) { w.Wide(name).U32(desiredAccess).U32(shareMode); }, &reply, &generation);
        if (e != ERROR_SUCCESS) {
            return FromWin32(e);
        }
        Reader r(reply);
        const auto hr = static_cast<HRESULT>(r.U32());
        const std::uint64_t id = r.U64();
        if (!r.Finish()) {
            return Garbled();
        }
        // The generation goes in the bits above 40 and the daemon id in the low 40. For example,
        // generation 3 and id 7 give (3 << 40) | 7. CallOn and DaemonFile later split the handle
        // the same way.
        if (SUCCEEDED(hr)) {
            *file = (generation << kGenerationShift) | (id & kDaemonIdMask);
        }
        return hr;
    }

    // Transfer refuses any reply holding more than length bytes, so the copy below always fits the
    // caller's buffer.
    HRESULT ReadFile(FileId file, void *buffer, ULONG length, ULONG_PTR *information) override
    {
        *information = 0;
        std::vector<BYTE> data;
        // The caller's length travels to the daemon as the most it may return.
        const HRESULT hr = Transfer(file, Type::Read, [&](Writer &w, std::uint64_t id) { w.U64(id).U32(length); },
                                    &data, length);
        if (SUCCEEDED(hr)) {
            std::copy(data.begin(), data.end(), static_cast<BYTE *>(buffer));
            *information = data.size();
        }
        return hr;
    }

    HRESULT WriteFile(FileId file, const void *buffer, ULONG length, ULONG_PTR *information) override
    {
        *information = 0;
        // Checked here as well as by the machine, so an oversized write is refused before any
        // bytes are framed.
        if (length > kMaxTransfer) {
            return FromWin32(ERROR_NO_SYSTEM_RESOURCES);
        }
        std::uint64_t id = 0;
        // A handle from an earlier connection, or one whose connection has died, fails without
        // contacting the daemon.
        if (!DaemonFile(file, &id)) {
            return FromWin32(ERROR_INVALID_HANDLE);
        }
        std::vector<BYTE> reply;
        const DWORD e = CallOn(
            file, Type::Write, [&](Writer &w) { w.U64(id).Bytes(buffer, length); }, &reply);
        if (e != ERROR_SUCCESS) {
            return FromWin32(e);
        }
        Reader r(reply);
        const auto hr = static_cast<HRESULT>(r.U32());
        // done is the count the daemon reports. It is clamped below so a caller is never told more
        // was written than it passed.
        const std::uint64_t done = r.U64();
        if (!r.Finish()) {
            return Garbled();
        }
        if (SUCCEEDED(hr)) {
            *information = static_cast<ULONG_PTR>(std::min<std::uint64_t>(done, length));
        }
        return hr;
    }

    HRESULT DeviceIoControl(FileId file, ULONG controlCode, const void *input, ULONG inputLength, void *output,
                            ULONG outputLength, ULONG_PTR *information) override
    {
        *information = 0;
        // The input length is bounded here. The output length is bounded by Transfer through its
        // limit.
        if (inputLength > kMaxTransfer) {
            return FromWin32(ERROR_NO_SYSTEM_RESOURCES);
        }
        std::vector<BYTE> data;
        const HRESULT hr = Transfer(
            file, Type::Ioctl,
            [&](Writer &w, std::uint64_t id) { w.U64(id).U32(controlCode).Bytes(input, inputLength).U32(outputLength); },
            &data, outputLength);
        if (SUCCEEDED(hr)) {
            std::copy(data.begin(), data.end(), static_cast<BYTE *>(output));
            *information = data.size();
        }
        return hr;
    }

    void CloseFile(FileId file) override
    {
        // Close sends no failure back: the reply, and whether the call went through, are ignored.
        std::uint64_t id = 0;
        if (!DaemonFile(file, &id)) {
            return;  // its connection is gone, and the file with it
        }
        std::vector<BYTE> reply;
        CallOn(file, Type::Close, [&](Writer &w) { w.U64(id); }, &reply);
    }

    // ---- Device information -----------------------------------------------------------

    DWORD FindDevice(std::u16string_view instanceId, winplat::DeviceIdentity *out) override
    {
        // Each information call goes through Query: a Win32 status, then the fields, read only
        // when the status is success.
        return Query(Type::FindDevice, [&](Writer &w) { w.Wide(instanceId); },
                     [&](Reader &r) {
                         out->instanceId = r.Wide();
                         out->classGuid = r.Guid();
                     });
    }

    DWORD GetDeviceProperty(std::u16string_view instanceId, DWORD property, winplat::PropertyData *out) override
    {
        return Query(Type::GetDeviceProperty, [&](Writer &w) { w.Wide(instanceId).U32(property); },
                     [&](Reader &r) {
                         out->type = r.U32();
                         out->data = r.Bytes();
                     });
    }

    DWORD EnumerateInterfaceDevices(const GUID &interfaceClass, std::vector<winplat::DeviceIdentity> *out) override
    {
        // The list is cleared only after a successful status, so a failed query leaves out as it
        // was.
        return Query(Type::EnumerateInterfaceDevices, [&](Writer &w) { w.Guid(interfaceClass); },
                     [&](Reader &r) {
                         out->clear();
                         const std::uint32_t n = r.U32();
                         // The count comes from the daemon. The loop stops as soon as the reader
                         // runs short, rather than trusting n.
                         for (std::uint32_t i = 0; i < n && r.Ok(); ++i) {
                             winplat::DeviceIdentity d;
                             d.instanceId = r.Wide();
                             d.classGuid = r.Guid();
                             out->push_back(std::move(d));
                         }
                     });
    }

    DWORD EnumerateDeviceInterfaces(std::u16string_view instanceId, const GUID &interfaceClass,
                                    std::vector<winplat::InterfaceIdentity> *out) override
    {
        return Query(Type::EnumerateDeviceInterfaces, [&](Writer &w) { w.Wide(instanceId).Guid(interfaceClass); },
                     [&](Reader &r) {
                         out->clear();
                         const std::uint32_t n = r.U32();
                         for (std::uint32_t i = 0; i < n && r.Ok(); ++i) {
                             winplat::InterfaceIdentity itf;
                             itf.path = r.Wide();
                             itf.classGuid = r.Guid();
                             itf.enabled = r.U8() != 0;
                             out->push_back(std::move(itf));
                         }
                     });
    }

    DWORD OpenDeviceKey(std::u16string_view instanceId, DWORD keyType, std::u16string *keyPath) override
    {
        return Query(Type::OpenDeviceKey, [&](Writer &w) { w.Wide(instanceId).U32(keyType); },
                     [&](Reader &r) { *keyPath = r.Wide(); });
    }

    DWORD QueryValue(std::u16string_view keyPath, std::u16string_view name, winplat::PropertyData *out) override
    {
        return Query(Type::QueryValue, [&](Writer &w) { w.Wide(keyPath).Wide(name); },
                     [&](Reader &r) {
                         out->type = r.U32();
                         out->data = r.Bytes();
                     });
    }

    DWORD SetValue(std::u16string_view keyPath, std::u16string_view name, DWORD type, const BYTE *data,
                   DWORD size) override
    {
        // Refused locally, like oversized writes, so the frame never exceeds what the machine
        // takes per request.
        if (size > kMaxTransfer) {
            return ERROR_NO_SYSTEM_RESOURCES;
        }
        return Query(Type::SetValue, [&](Writer &w) { w.Wide(keyPath).Wide(name).U32(type).Bytes(data, size); },
                     [](Reader &) {});
    }

    DWORD GetSystemFacts(winplat::SystemFacts *out) override
    {
        return Query(Type::GetSystemFacts, [](Writer &) {},
                     [&](Reader &r) {
                         out->majorVersion = r.U32();
                         out->minorVersion = r.U32();
                         out->buildNumber = r.U32();
                         out->servicePackMajor = r.U16();
                         out->servicePackMinor = r.U16();
                         out->processorArchitecture = r.U16();
                     });
    }

    SubscriptionId SubscribeDeviceChanges(std::function<void(const winplat::DeviceChange &)> callback) override
    {
        // Only the first subscriber tells the daemon. Later ones share its pushes, and Connect
        // repeats the Subscribe on every new connection while any remain.
        SubscriptionId id;
        bool first;
        {
            std::lock_guard<std::mutex> lock(subMu_);
            id = nextSubscription_++;
            first = subscribers_.empty();
            subscribers_[id] = std::make_shared<Callback>(std::move(callback));
        }
        // The Query runs with subMu_ released, since Connect may take subMu_ under mu_. If the
        // daemon refuses, the entry just added is removed and 0 signals failure.
        if (first && Query(Type::Subscribe, [](Writer &) {}, [](Reader &) {}) != ERROR_SUCCESS) {
            std::lock_guard<std::mutex> lock(subMu_);
            subscribers_.erase(id);
            return 0;
        }
        return id;
    }

    void UnsubscribeDeviceChanges(SubscriptionId id) override
    {
        bool last;
        {
            std::unique_lock<std::mutex> lock(subMu_);
            if (subscribers_.erase(id) == 0) {
                return;
            }
            last = subscribers_.empty();
            // Waits until no callback for this id is running, so it cannot fire after this
            // returns. The wait is skipped on the delivering thread, where a callback
            // unsubscribing itself would otherwise wait on itself forever.
            if (std::this_thread::get_id() != deliveringThread_) {
                subIdle_.wait(lock, [&] { return running_ != id; });
            }
        }
        // Only removing the last subscriber tells the daemon. It uses Current, so no reconnection
        // is made just to unsubscribe.
        if (last) {
            std::vector<BYTE> reply;
            std::shared_ptr<Connection> conn = Current();
            if (conn) {
                conn->Call(Type::Unsubscribe, [](Writer &) {}, &reply);
            }
        }
    }

    DWORD GetInfClass(std::u16string_view infPath, std::u16string *className, GUID *classGuid) override
    {
        return Query(Type::GetInfClass, [&](Writer &w) { w.Wide(infPath); },
                     [&](Reader &r) {
                         *className = r.Wide();
                         *classGuid = r.Guid();
                     });
    }

    DWORD RegisterRootDevice(std::u16string_view className, const GUID &classGuid,
                             const std::vector<std::u16string> &hardwareIds, std::u16string *instanceId) override
    {
        return Query(Type::RegisterRootDevice,
                     [&](Writer &w) {
                         w.Wide(className).Guid(classGuid).U32(static_cast<std::uint32_t>(hardwareIds.size()));
                         for (const auto &id : hardwareIds) {
                             w.Wide(id);
                         }
                     },
                     [&](Reader &r) { *instanceId = r.Wide(); });
    }

    DWORD UpdateDriver(std::u16string_view hardwareId, std::u16string_view infPath) override
    {
        return Query(Type::UpdateDriver, [&](Writer &w) { w.Wide(hardwareId).Wide(infPath); }, [](Reader &) {});
    }

    DWORD RemoveDevice(std::u16string_view instanceId) override
    {
        return Query(Type::RemoveDevice, [&](Writer &w) { w.Wide(instanceId); }, [](Reader &) {});
    }

private:
    using Callback = std::function<void(const winplat::DeviceChange &)>;
    // Reads, writes, control data and registry values above 1 MiB are refused with
    // ERROR_NO_SYSTEM_RESOURCES before anything is sent.
    static constexpr ULONG kMaxTransfer = 1u << 20;  // the machine's bound per request

    static HRESULT Garbled() { return FromWin32(ERROR_INVALID_DATA); }

    // The present connection, which may be null or dead; never reconnects.
    std::shared_ptr<Connection> Current()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return conn_;
    }

    // The live connection, made now if there is none.
    std::shared_ptr<Connection> Connect(std::uint64_t *generation)
    {
        // Declared before the lock guard so a replaced connection is destroyed after mu_ is
        // unlocked.
        std::shared_ptr<Connection> dead;  // released outside the lock
        std::lock_guard<std::mutex> lock(mu_);
        if (conn_ && conn_->Alive()) {
            *generation = generation_;
            return conn_;
        }
        dead = std::move(conn_);
        // An empty socket path falls back to the socket in the default state directory.
        const std::string path = socketPath_.empty() ? simwire::SocketPath(simwire::StateDirectory()) : socketPath_;
        std::string error;
        std::unique_ptr<Connection> conn = Connection::Open(
            path, [this](Type type, Reader &r) { OnPush(type, r); }, &error);
        if (!conn) {
            // The missing machine is reported once per outage: the flag is cleared again by the
            // next successful connection.
            if (!reported_) {
                reported_ = true;
                std::fprintf(stderr,
                             "serials: no machine answers at %s: %s. Start it with `simmachine` "
                             "(or `simmachine --state DIR` with SERIALS_MACHINE_DIR=DIR).\n",
                             path.c_str(), error.c_str());
            }
            return nullptr;
        }
        reported_ = false;
        conn_ = std::move(conn);
        // Bumping the generation makes every handle opened on an earlier connection fail in CallOn
        // and DaemonFile.
        ++generation_;
        *generation = generation_;
        bool subscribed;
        {
            // Lock order is mu_ then subMu_. Code holding subMu_ must not call into Connect.
            std::lock_guard<std::mutex> sub(subMu_);
            subscribed = !subscribers_.empty();
        }
        // A fresh connection starts without the earlier session's subscription, so it is renewed
        // whenever subscribers remain. Its outcome is not checked.
        if (subscribed) {
            std::vector<BYTE> reply;
            conn_->Call(Type::Subscribe, [](Writer &) {}, &reply);
        }
        return conn_;
    }

    // ERROR_SUCCESS with the reply's fields, or the Win32 error of a
    // machine that cannot be reached.
    DWORD Call(Type type, const std::function<void(Writer &)> &fill, std::vector<BYTE> *reply,
               std::uint64_t *generation)
    {
        std::uint64_t g = 0;
        std::shared_ptr<Connection> conn = Connect(&g);
        if (!conn) {
            // Both a connection that cannot be made and a call that fails on it give
            // kNoMachineError.
            return kNoMachineError;
        }
        if (generation != nullptr) {
            *generation = g;
        }
        return conn->Call(type, fill, reply) ? ERROR_SUCCESS : kNoMachineError;
    }

    // A call about an open file: only on the connection it was opened on.
    DWORD CallOn(FileId file, Type type, const std::function<void(Writer &)> &fill, std::vector<BYTE> *reply)
    {
        std::shared_ptr<Connection> conn;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Unlike Call, this never reconnects. A file from an older generation or a dropped
            // connection gets ERROR_INVALID_HANDLE, because its daemon id would mean nothing in a
            // new session.
            if ((file >> kGenerationShift) != generation_ || !conn_) {
                return ERROR_INVALID_HANDLE;
            }
            conn = conn_;
        }
        return conn->Call(type, fill, reply) ? ERROR_SUCCESS : kNoMachineError;
    }

    // A file lives as long as the connection it was opened on.
    bool DaemonFile(FileId file, std::uint64_t *id)
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Also checks Alive, so files of a connection that has died are refused before a call is
        // attempted.
        if ((file >> kGenerationShift) != generation_ || !conn_ || !conn_->Alive()) {
            return false;
        }
        *id = file & kDaemonIdMask;
        return true;
    }

    // Read and control: the reply is an HRESULT and the data that came back.
    HRESULT Transfer(FileId file, Type type, const std::function<void(Writer &, std::uint64_t)> &fill,
                     std::vector<BYTE> *data, ULONG limit)
    {
        // The limit is the caller's buffer size: the read length or the output length.
        if (limit > kMaxTransfer) {
            return FromWin32(ERROR_NO_SYSTEM_RESOURCES);
        }
        std::uint64_t id = 0;
        if (!DaemonFile(file, &id)) {
            return FromWin32(ERROR_INVALID_HANDLE);
        }
        std::vector<BYTE> reply;
        const DWORD e = CallOn(file, type, [&](Writer &w) { fill(w, id); }, &reply);
        if (e != ERROR_SUCCESS) {
            return FromWin32(e);
        }
        Reader r(reply);
        const auto hr = static_cast<HRESULT>(r.U32());
        *data = r.Bytes();
        // A reply with leftover or missing bytes, or more data than the caller has room for, is
        // ERROR_INVALID_DATA. Otherwise the daemon's HRESULT is passed on as it is.
        if (!r.Finish() || data->size() > limit) {
            return Garbled();
        }
        return hr;
    }

    // Information calls: a Win32 status, then (on success) the results.
    DWORD Query(Type type, const std::function<void(Writer &)> &fill, const std::function<void(Reader &)> &results)
    {
        std::vector<BYTE> reply;
        const DWORD e = Call(type, fill, &reply, nullptr);
        if (e != ERROR_SUCCESS) {
            return e;
        }
        Reader r(reply);
        // A non-success status carries no fields, but the reply must still end right after it.
        // Otherwise ERROR_INVALID_DATA replaces the status.
        const DWORD status = r.U32();
        if (status == ERROR_SUCCESS) {
            results(r);
        }
        if (!r.Finish()) {
            return ERROR_INVALID_DATA;
        }
        return status;
    }

    void OnPush(Type type, Reader &r)
    {
        // Other push types, such as trace pushes, are ignored.
        if (type != Type::DeviceChangePush) {
            return;
        }
        winplat::DeviceChange change;
        // Kind byte 0 means arrival, and any other value means removal complete.
        change.kind = r.U8() == 0 ? winplat::DeviceChange::Kind::Arrival : winplat::DeviceChange::Kind::RemoveComplete;
        change.interfaceClass = r.Guid();
        change.path = r.Wide();
        // A malformed push is dropped whole, so no subscriber sees a half-read change.
        if (!r.Finish()) {
            return;
        }
        std::unique_lock<std::mutex> lock(subMu_);
        // Records the delivering thread so UnsubscribeDeviceChanges called from inside a callback
        // does not wait for that same callback.
        deliveringThread_ = std::this_thread::get_id();
        // Each subscriber in turn; one that unsubscribes meanwhile is skipped.
        std::vector<SubscriptionId> ids;
        // The ids are snapshotted so callbacks may subscribe or unsubscribe. A subscriber removed
        // meanwhile is skipped, and one added meanwhile waits for the next push.
        for (const auto &[id, cb] : subscribers_) {
            ids.push_back(id);
        }
        for (SubscriptionId id : ids) {
            auto it = subscribers_.find(id);
            if (it == subscribers_.end()) {
                continue;
            }
            // A shared_ptr copy keeps the callback alive while subMu_ is unlocked, even if it is
            // erased meanwhile.
            std::shared_ptr<Callback> cb = it->second;
            running_ = id;
            // The callback runs unlocked so it can call back into this backend. running_ tells
            // UnsubscribeDeviceChanges which id is in flight.
            lock.unlock();
            (*cb)(change);
            lock.lock();
            running_ = 0;
            // Wakes any UnsubscribeDeviceChanges waiting for this callback to finish.
            subIdle_.notify_all();
        }
    }

    const std::string socketPath_;
    std::mutex mu_;
    std::shared_ptr<Connection> conn_;  // guarded by mu_
    std::uint64_t generation_ = 0;      // guarded by mu_
    // Set when the missing machine has been reported and cleared when a connection succeeds, so
    // the message is not repeated on every call.
    bool reported_ = false;             // guarded by mu_: the missing machine was reported

    std::mutex subMu_;
    // Waiters re-check running_ against their id after each callback ends.
    std::condition_variable subIdle_;                               // running_ changed
    std::map<SubscriptionId, std::shared_ptr<Callback>> subscribers_;  // guarded by subMu_
    SubscriptionId nextSubscription_ = 1;                            // guarded by subMu_
    // The subscription whose callback is running now, or 0 between callbacks. Ids start at 1, so 0
    // never names one.
    SubscriptionId running_ = 0;                                     // guarded by subMu_
    std::thread::id deliveringThread_;                               // guarded by subMu_
};

// Programs linking the library talk to the machine daemon from their first
// call on.
const bool g_installed = [] {
    // Runs during static initialization, so the first backend call already goes over the daemon
    // socket.
    winplat::SetProgramBackend(MakeClientBackend());
    return true;
}();

}  // namespace

std::shared_ptr<winplat::ProgramBackend> MakeClientBackend(std::string socketPath)
{
    // Creating the backend does not connect; Connect runs on the first call that needs the daemon.
    return std::make_shared<ClientBackend>(std::move(socketPath));
}

}  // namespace simclient
