// The machine daemon (see daemon.h): the socket, the clients, and the
// machine they share.
//
// Threads: the main thread accepts connections and waits for signals. Each
// client has a reader (decodes requests; starts device I/O, which completes
// without a thread of ours), a worker (calls that may block: opens, PnP,
// registry, administration) and a writer (sends replies and pushes, so a
// completing driver thread never waits for a slow client).
#include "daemon.h"

#include <setupapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "etw/tracesession.h"
#include "machine/machine.h"
#include "machine/machinestate.h"
#include "machine/machinetext.h"
#include "protocol/wire.h"
#include "win32/widestring.h"

namespace simdaemon {

namespace {

using simmachine::IoManager;
using simmachine::IoResult;
using simmachine::Machine;
using simmachine::MachineResult;
using simwire::Reader;
using simwire::Type;
using simwire::Writer;

// Formats into a 2048-byte buffer, so longer messages are cut short, then adds the program prefix.
// It flushes so each line reaches stderr as soon as it is logged. The format attribute lets the
// compiler check the arguments against the format.
void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char *format, ...)
{
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "simmachine: %s\n", line);
    std::fflush(stderr);
}

std::string U8(std::u16string_view s) { return winplat::Utf16ToUtf8(s); }

// Maps a --layout name to the function that builds that adapter description from the unique id in
// UTF-16.
struct Layout {
    const char *name;
    simmachine::AdapterDescription (*make)(std::u16string);
};
// Plug searches this table by name, and LayoutNames and KnownLayout read it too, so a layout added
// here is accepted everywhere.
const Layout kLayouts[] = {
    {"standard", simmachine::StandardAdapter},
    {"vendor-second", simmachine::layouts::VendorInterfaceSecond},
    {"interrupt-endpoint", simmachine::layouts::WithInterruptEndpoint},
    {"two-bulk-in", simmachine::layouts::TwoBulkIn},
    {"no-bulk-out", simmachine::layouts::NoBulkOut},
    {"no-vendor-interface", simmachine::layouts::NoVendorInterface},
};

// Drivers whose trace provider simctl may name instead of its control GUID.
struct KnownDriver {
    const char *name;
    GUID control;
};
// StartTrace compares the requested driver against these names. A name match replaces whatever
// GUID the text parsed as.
const KnownDriver kTraceDrivers[] = {
    {"tetherline", {0x6D3A1F8E, 0x25B4, 0x4C70, {0x8E, 0x19, 0xF0, 0x4B, 0x7A, 0x6C, 0x3D, 0x52}}},
    {"ghostport", {0xA85C2E70, 0x4F1B, 0x4D96, {0xB3, 0xA7, 0x19, 0xE6, 0xD0, 0x5F, 0x8C, 0x2B}}},
};

std::string HexHr(HRESULT hr)
{
    // The ten characters and the terminator fit in the buffer; for example, an hr of -1 prints as
    // 0xFFFFFFFF.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// One trace message as a line: its source (message GUID and number) and its
// arguments (32-bit values in hex, GUIDs, wide strings).
std::string FormatTrace(const winplat::TraceRecord &record)
{
    // For example, sequence 12, message number 3 and one 4-byte argument of 42 give "12 <guid>#3
    // 0x0000002A".
    std::string line = std::to_string(record.sequence) + " " + winplat::GuidToString(record.messageGuid) + "#" +
                       std::to_string(record.messageNumber);
    for (const auto &arg : record.arguments) {
        line += ' ';
        // Arguments are told apart by size alone, checked in this order: 4 bytes print as hex, 16
        // bytes as a GUID, any other even size as UTF-16 text, and odd sizes as a byte count. A
        // one-character string with its terminator is 4 bytes and so prints as hex.
        if (arg.size() == 4) {
            char text[16];
            ULONG v = 0;
            std::memcpy(&v, arg.data(), 4);
            std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(v));
            line += text;
        } else if (arg.size() == sizeof(GUID)) {
            GUID g;
            std::memcpy(&g, arg.data(), sizeof g);
            line += winplat::GuidToString(g);
        } else if (arg.size() % 2 == 0) {
            std::u16string s(arg.size() / 2, u'\0');
            std::memcpy(s.data(), arg.data(), arg.size());
            // Terminating NULs are dropped; the 6 bytes of "AB" with its terminator become the two
            // characters AB.
            while (!s.empty() && s.back() == u'\0') {
                s.pop_back();
            }
            line += "\"" + U8(s) + "\"";
        } else {
            line += "<" + std::to_string(arg.size()) + " bytes>";
        }
    }
    return line;
}

class Daemon;

// ---- One client ---------------------------------------------------------------------------

class Client : public std::enable_shared_from_this<Client> {
public:
    // The client owns fd from here on. Only the destructor closes it, and the destructor runs once
    // the last shared_ptr is released, which may be one held by a pending completion.
    Client(Daemon &daemon, int fd, pid_t pid) : daemon_(daemon), fd_(fd), pid_(pid) {}
    ~Client()
    {
        // Bytes left unread at the close would reset the connection, and a
        // peer still reading our last frame (a refusal) would get an error
        // instead of the end. Both directions are shut already: this ends.
        char discard[4096];
        while (::recv(fd_, discard, sizeof discard, MSG_DONTWAIT) > 0) {
        }
        ::close(fd_);
    }

    void Start()
    {
        // The thread holds a shared_ptr to the client, so the object outlives Run even after the
        // daemon drops it from its list. shared_from_this requires the client to be owned by a
        // shared_ptr already, as Serve's make_shared provides.
        reader_ = std::thread([self = shared_from_this()] { self->Run(); });
    }
    // Ends the connection; the reader notices and winds the client down.
    void Kick() { ::shutdown(fd_, SHUT_RDWR); }
    // Stops reading requests; replies already queued still go out.
    void StopReading() { ::shutdown(fd_, SHUT_RD); }
    // True once Run has done everything but return. Serve joins and drops only finished clients.
    bool Finished() const { return finished_; }
    // Joins the reader only; Run joins the writer and the worker itself before it ends.
    void Join()
    {
        if (reader_.joinable()) {
            reader_.join();
        }
    }

private:
    void Run();
    bool Handshake();
    // False (with *fault) for a malformed message.
    bool Dispatch(const std::vector<BYTE> &body, std::string *fault);
    void Refuse(const std::string &fault);

    // Queues a frame for the writer; dropped once the client is closing.
    void Send(std::vector<BYTE> frame);
    void WriteLoop();
    void WorkLoop();
    // Queues work for the worker. When 1024 requests are already waiting, it sets *fault and *ok
    // to false instead, which ends the connection.
    void Post(std::function<void()> work, std::string *fault, bool *ok);

    void StartTrace(const std::string &driver, UCHAR level, ULONG flags, Writer &reply);
    void StopTrace();
    void TraceLoop(std::shared_ptr<winplat::TraceSession> session);

    Daemon &daemon_;
    const int fd_;
    const pid_t pid_;
    // Opened by Run after the handshake. Every file this client opens belongs to it and closes
    // with it.
    simmachine::SessionId session_ = 0;
    std::thread reader_;
    std::thread writer_;
    std::thread worker_;
    // Atomic because the main thread reads it while the reader thread sets it.
    std::atomic<bool> finished_{false};

    std::mutex mu_;
    std::condition_variable cv_;             // outgoing_, work_ or the stop flags changed
    std::deque<std::vector<BYTE>> outgoing_;  // guarded by mu_
    // The sum of the sizes of the frames Send has queued, checked against its cap. Frames queued
    // by Refuse are not counted.
    size_t outgoingBytes_ = 0;                // guarded by mu_
    bool closing_ = false;                    // guarded by mu_: nothing more is sent
    std::deque<std::function<void()>> work_;  // guarded by mu_
    bool workerStop_ = false;                 // guarded by mu_

    std::mutex traceMu_;
    std::thread traceThread_;                       // guarded by traceMu_
    std::shared_ptr<winplat::TraceSession> trace_;  // guarded by traceMu_
    // Atomic because the trace thread reads it without holding traceMu_.
    std::atomic<bool> traceStop_{false};

    simmachine::DeviceTree::ObserverId observer_ = 0;  // touched by the worker only, then by Run's wind-down
};

// ---- The daemon ------------------------------------------------------------------------------

class Daemon {
public:
    explicit Daemon(const DaemonOptions &options) : options_(options) {}
    // Returns the process exit status: 1 when the start fails, and 0 after serving until a signal
    // or a stop request.
    int Run();

    // Valid from Run's construction of the machine until Shutdown resets it, which happens after
    // every client has been joined.
    Machine &GetMachine() { return *machine_; }
    // Returns a copy, so a worker keeps the backend alive for the length of its call.
    std::shared_ptr<winplat::ProgramBackend> Backend() { return backend_; }
    void RequestStop()
    {
        // Wakes Serve through the stop pipe; Serve returns and Run then shuts down. This is called
        // from a client's worker, so it must not wait for the shutdown itself.
        const char byte = 1;
        (void)!::write(stopPipe_[1], &byte, 1);
    }
    // A client's connection ended: its socket and threads are let go now,
    // not when the next client happens to connect.
    void ClientFinished()
    {
        const char byte = 1;
        (void)!::write(reapPipe_[1], &byte, 1);  // a full pipe has a wake-up pending already
    }

    // Administration; each fills *text with what to tell the user.
    HRESULT Plug(const std::string &uniqueId, const std::string &layout, const std::string &line, std::string *text,
                 std::u16string *instanceId);
    HRESULT Unplug(const std::string &uniqueId, std::string *text);
    std::string List();
    // Gives each trace session a distinct name across all clients. It is atomic because several
    // workers may start traces at once.
    std::atomic<unsigned> traceSessions{0};

private:
    bool Prepare();
    bool Listen();
    void Serve();
    void Shutdown();

    const DaemonOptions options_;
    std::string socketPath_;
    // Kept open for the daemon's life; the exclusive flock on it lasts as long as the descriptor
    // does.
    int lockFd_ = -1;
    int listenFd_ = -1;
    // Delivers the SIGINT and SIGTERM that Prepare blocks in every thread.
    int signalFd_ = -1;
    // Written by RequestStop and read by Serve.
    int stopPipe_[2] = {-1, -1};
    int reapPipe_[2] = {-1, -1};  // non-blocking: a byte for each client that ended
    std::unique_ptr<Machine> machine_;
    std::shared_ptr<winplat::ProgramBackend> backend_;

    // Every persistent change is saved before the operation that made it
    // returns, so a client never hears of a change the next start would
    // lose: a save that fails fails that operation. Off until the saved
    // state is back, and off again once the final save is done at shutdown
    // (removing the devices then must not be saved).
    MachineResult SaveState();
    std::mutex persistMu_;
    bool persisting_ = false;  // guarded by persistMu_
    bool unsaved_ = false;     // guarded by persistMu_: the last save failed
    std::list<std::shared_ptr<Client>> clients_;  // main thread only

    struct Plugged {
        std::string uniqueId;
        simmachine::AdapterHandle handle;
    };
    std::mutex adaptersMu_;  // also orders plug and unplug
    std::vector<Plugged> adapters_;  // guarded by adaptersMu_, in plug order
};

// ---- Client: connection life ------------------------------------------------------------------

void Client::Run()
{
    // If the handshake fails, no session or threads are made, and the client goes straight to the
    // end below.
    if (Handshake()) {
        session_ = daemon_.GetMachine().Io().OpenSession();
        // Both threads capture only this. Run joins them before it returns, and the reader's own
        // shared_ptr keeps the object alive until then.
        writer_ = std::thread([this] { WriteLoop(); });
        worker_ = std::thread([this] { WorkLoop(); });
        for (;;) {
            std::vector<BYTE> body;
            std::string fault;
            // Any status other than Ok or Malformed means the peer closed or the socket failed,
            // and the client ends quietly.
            const simwire::RecvStatus status = simwire::RecvFrame(fd_, &body, &fault);
            if (status == simwire::RecvStatus::Malformed) {
                Refuse(fault);
                break;
            }
            if (status != simwire::RecvStatus::Ok) {
                break;
            }
            // Device I/O is started inside Dispatch on this thread; calls that may block go to the
            // worker.
            if (!Dispatch(body, &fault)) {
                Refuse(fault);
                break;
            }
        }
        // Wind down: no more work; the session's files close (cancelling
        // what it had pending); what is queued still goes out.
        {
            std::lock_guard<std::mutex> lock(mu_);
            // The worker stops only once its queue is empty, so requests already accepted still
            // run and queue their replies.
            workerStop_ = true;
        }
        cv_.notify_all();
        // Joined before the observer is removed, because observer_ is otherwise touched only by
        // the worker.
        worker_.join();
        if (observer_ != 0) {
            daemon_.GetMachine().Tree().RemoveInterfaceObserver(observer_);
        }
        StopTrace();
        // Cancelled requests complete through reply and Send. Any completion that arrives after
        // closing_ is set below is dropped.
        daemon_.GetMachine().Io().CloseSession(session_);
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Set last, so the writer first sends everything queued, including a refusal, and then
            // returns.
            closing_ = true;
        }
        cv_.notify_all();
        writer_.join();
    }
    ::shutdown(fd_, SHUT_RDWR);  // the peer sees the end now, not when the last completion lets go
    // The reader thread itself is joined later by the main thread through Join.
    finished_ = true;
    daemon_.ClientFinished();
}

bool Client::Handshake()
{
    std::vector<BYTE> body;
    std::string fault;
    // The first frame must be Hello: a type byte, a request id that is ignored, the magic number
    // and the protocol version, with nothing after them.
    const simwire::RecvStatus status = simwire::RecvFrame(fd_, &body, &fault);
    if (status != simwire::RecvStatus::Ok) {
        // A peer that closes before sending anything is dropped without a refusal.
        if (status == simwire::RecvStatus::Malformed) {
            Refuse(fault);
        }
        return false;
    }
    Reader r(body);
    const auto type = static_cast<Type>(r.U8());
    r.U32();
    const std::uint32_t magic = r.U32();
    const std::uint32_t version = r.U32();
    // A wrong magic marks something that is not a client of this protocol. A right magic with a
    // wrong version gets its own message naming both versions.
    if (type != Type::Hello || !r.Finish() || magic != simwire::kMagic) {
        Refuse("the connection did not start with the machine's handshake");
        return false;
    }
    if (version != simwire::kVersion) {
        Refuse("protocol version " + std::to_string(version) + " is not this machine's (" +
               std::to_string(simwire::kVersion) + ")");
        return false;
    }
    // Sent directly because the writer is not running yet. If the send fails, Run skips serving.
    const auto welcome = Writer(Type::Welcome, 0).U32(simwire::kVersion).Frame();
    return simwire::SendAll(fd_, welcome.data(), welcome.size());
}

// The client gets the fault and loses its connection; the others go on.
void Client::Refuse(const std::string &fault)
{
    Log("client refused (pid %d): %s", static_cast<int>(pid_), fault.c_str());
    std::vector<BYTE> frame = Writer(Type::Error, 0).Text(fault).Frame();
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Once the writer runs, the refusal goes out after the replies already queued, because
        // Run's wind-down sets closing_ only after this. Before the writer starts, during the
        // handshake, the refusal is written straight to the socket. Either way it bypasses
        // outgoingBytes_ and Send's cap.
        if (writer_.joinable() && !closing_) {
            outgoing_.push_back(std::move(frame));
            cv_.notify_all();
            return;  // the writer sends it before it stops
        }
    }
    simwire::SendAll(fd_, frame.data(), frame.size());
}

void Client::Send(std::vector<BYTE> frame)
{
    // A client that stops reading may not make the daemon hold its replies
    // without bound: past this it is disconnected.
    constexpr size_t kMaxOutgoing = size_t{96} << 20;
    std::lock_guard<std::mutex> lock(mu_);
    // Late completions, observer pushes and trace pushes that reach here after wind-down are
    // discarded.
    if (closing_) {
        return;
    }
    if (outgoingBytes_ + frame.size() > kMaxOutgoing) {
        Kick();
        return;
    }
    outgoingBytes_ += frame.size();
    outgoing_.push_back(std::move(frame));
    cv_.notify_all();
}

void Client::WriteLoop()
{
    std::unique_lock<std::mutex> lock(mu_);
    bool broken = false;
    for (;;) {
        // Returns only when closing_ is set and the queue is empty, so every frame queued before
        // closing is taken.
        cv_.wait(lock, [&] { return closing_ || !outgoing_.empty(); });
        if (outgoing_.empty()) {
            return;
        }
        std::vector<BYTE> frame = std::move(outgoing_.front());
        outgoing_.pop_front();
        // min keeps the count from wrapping below zero, because frames queued by Refuse were never
        // added to it.
        outgoingBytes_ -= std::min(outgoingBytes_, frame.size());
        // The send happens without mu_, so a driver thread completing I/O never waits in Send
        // behind a slow socket.
        lock.unlock();
        // After the first failed send the connection is kicked. Later frames are still popped and
        // dropped, so the loop can reach closing_.
        if (!broken && !simwire::SendAll(fd_, frame.data(), frame.size())) {
            broken = true;
            Kick();
        }
        lock.lock();
    }
}

void Client::WorkLoop()
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        // The stop flag ends the loop only once the queue is empty, so posted work always runs.
        cv_.wait(lock, [&] { return workerStop_ || !work_.empty(); });
        if (work_.empty()) {
            return;
        }
        std::function<void()> work = std::move(work_.front());
        work_.pop_front();
        // Work runs without mu_ because it replies through Send, which takes mu_ itself.
        lock.unlock();
        work();
        lock.lock();
    }
}

void Client::Post(std::function<void()> work, std::string *fault, bool *ok)
{
    constexpr size_t kMaxWaitingWork = 1024;
    std::lock_guard<std::mutex> lock(mu_);
    if (work_.size() >= kMaxWaitingWork) {
        *fault = "more than " + std::to_string(kMaxWaitingWork) + " requests wait for an answer";
        *ok = false;
        return;
    }
    work_.push_back(std::move(work));
    cv_.notify_all();
}

// ---- Client: requests ---------------------------------------------------------------------------

bool Client::Dispatch(const std::vector<BYTE> &body, std::string *fault)
{
    // Every request starts with a type byte and a 32-bit id, and the id goes back in the Reply
    // frame so the client can match answers. Answers may arrive out of request order, since some
    // are sent from this thread and others from the worker or a completion.
    Reader r(body);
    const auto type = static_cast<Type>(r.U8());
    const std::uint32_t id = r.U32();
    Machine &m = daemon_.GetMachine();
    IoManager &io = m.Io();
    // reply holds this shared_ptr, so a completion that is still pending keeps the client alive
    // after Run ends.
    auto self = shared_from_this();
    bool ok = true;
    // Parses the fields, then runs `work` on the worker.
    auto later = [&](std::function<void()> work) {
        // Each case reads all its fields before calling later, and Finish checks that they used up
        // the body. The fields reach the work by value capture.
        if (!r.Finish()) {
            *fault = r.Fault();
            ok = false;
            return;
        }
        Post(std::move(work), fault, &ok);
    };
    // Builds a Reply with the request's id and queues it. It may be called from the worker or from
    // a driver's completion thread.
    auto reply = [self, id](const std::function<void(Writer &)> &fill) {
        Writer w(Type::Reply, id);
        fill(w);
        self->Send(w.Frame());
    };
    // Device I/O completions: an HRESULT and the data back.
    auto dataDone = [reply](IoResult result) {
        reply([&](Writer &w) { w.U32(static_cast<std::uint32_t>(result.hr)).Bytes(result.output); });
    };

    switch (type) {
    case Type::Open: {
        std::u16string name = r.Wide();
        const DWORD access = r.U32();
        const DWORD share = r.U32();
        // Opening may block, so it runs on the worker. The file id sent back is 0 when the open
        // fails.
        later([=, this, &io] {
            IoManager::FileId file = 0;
            const HRESULT hr = io.Open(session_, name, access, share, &file);
            reply([&](Writer &w) { w.U32(static_cast<std::uint32_t>(hr)).U64(SUCCEEDED(hr) ? file : 0); });
        });
        break;
    }
    case Type::Read:
    case Type::Write:
    case Type::Ioctl: {
        // A Read carries the output length; a Write carries the data; an Ioctl carries the control
        // code, the input and the output length.
        const std::uint64_t file = r.U64();
        ULONG code = 0;
        std::vector<BYTE> input;
        ULONG outLength = 0;
        IoManager::IoType ioType = IoManager::IoType::Read;
        if (type == Type::Read) {
            outLength = r.U32();
        } else if (type == Type::Write) {
            ioType = IoManager::IoType::Write;
            input = r.Bytes();
        } else {
            ioType = IoManager::IoType::DeviceIoControl;
            code = r.U32();
            input = r.Bytes();
            outLength = r.U32();
        }
        if (!r.Finish()) {
            *fault = r.Fault();
            return false;
        }
        // Reads and ioctls answer with an HRESULT and the output bytes. Writes answer with an
        // HRESULT and the information count instead.
        IoManager::Completion done = dataDone;
        if (type == Type::Write) {
            done = [reply](IoResult result) {
                reply([&](Writer &w) { w.U32(static_cast<std::uint32_t>(result.hr)).U64(result.information); });
            };
        }
        // Submit runs on the reader thread and only starts the request; done sends the reply when
        // the request completes.
        const HRESULT hr = io.Submit(session_, file, ioType, code, std::move(input), outLength, done);
        // A submit that fails is answered here, with its HRESULT and no data.
        if (FAILED(hr)) {
            IoResult failed;
            failed.hr = hr;
            done(std::move(failed));
        }
        break;
    }
    case Type::Close: {
        const std::uint64_t file = r.U64();
        if (!r.Finish()) {
            *fault = r.Fault();
            return false;
        }
        // A close runs on the reader thread and is answered at once.
        const HRESULT hr = io.Close(session_, file);
        reply([&](Writer &w) { w.U32(static_cast<std::uint32_t>(hr)); });
        break;
    }
    case Type::FindDevice: {
        std::u16string instanceId = r.Wide();
        later([=, &m] {
            winplat::DeviceIdentity d;
            const DWORD e = m.FindDevice(instanceId, &d);
            reply([&](Writer &w) {
                w.U32(e);
                if (e == ERROR_SUCCESS) {
                    w.Wide(d.instanceId).Guid(d.classGuid);
                }
            });
        });
        break;
    }
    case Type::GetDeviceProperty: {
        std::u16string instanceId = r.Wide();
        const DWORD property = r.U32();
        later([=, &m] {
            winplat::PropertyData p;
            const DWORD e = m.GetDeviceProperty(instanceId, property, &p);
            reply([&](Writer &w) {
                w.U32(e);
                if (e == ERROR_SUCCESS) {
                    w.U32(p.type).Bytes(p.data);
                }
            });
        });
        break;
    }
    case Type::EnumerateInterfaceDevices: {
        const GUID cls = r.Guid();
        later([=, this] {
            std::vector<winplat::DeviceIdentity> list;
            const DWORD e = daemon_.Backend()->EnumerateInterfaceDevices(cls, &list);
            reply([&](Writer &w) {
                w.U32(e);
                if (e == ERROR_SUCCESS) {
                    w.U32(static_cast<std::uint32_t>(list.size()));
                    for (const auto &d : list) {
                        w.Wide(d.instanceId).Guid(d.classGuid);
                    }
                }
            });
        });
        break;
    }
    case Type::EnumerateDeviceInterfaces: {
        std::u16string instanceId = r.Wide();
        const GUID cls = r.Guid();
        later([=, this] {
            std::vector<winplat::InterfaceIdentity> list;
            const DWORD e = daemon_.Backend()->EnumerateDeviceInterfaces(instanceId, cls, &list);
            reply([&](Writer &w) {
                w.U32(e);
                if (e == ERROR_SUCCESS) {
                    w.U32(static_cast<std::uint32_t>(list.size()));
                    for (const auto &itf : list) {
                        w.Wide(itf.path).Guid(itf.classGuid).U8(itf.enabled ? 1 : 0);
                    }
                }
            });
        });
        break;
    }
    case Type::OpenDeviceKey: {
        std::u16string instanceId = r.Wide();
        const DWORD keyType = r.U32();
        later([=, this] {
            std::u16string path;
            const DWORD e = daemon_.Backend()->OpenDeviceKey(instanceId, keyType, &path);
            reply([&](Writer &w) {
                w.U32(e);
                if (e == ERROR_SUCCESS) {
                    w.Wide(path);
                }
            });
        });
        break;
    }
    case Type::QueryValue: {
        std::u16string path = r.Wide();
        std::u16string name = r.Wide();
        later([=, this] {
            winplat::PropertyData p;
            const DWORD e = daemon_.Backend()->QueryValue(path, name, &p);
            reply([&](Writer &w) {
                w.U32(e);
                if (e == ERROR_SUCCESS) {
                    w.U32(p.type).Bytes(p.data);
                }
            });
        });
        break;
    }
    case Type::SetValue: {
        std::u16string path = r.Wide();
        std::u16string name = r.Wide();
        const DWORD valueType = r.U32();
        std::vector<BYTE> data = r.Bytes();
        later([=, this] {
            const DWORD e = daemon_.Backend()->SetValue(path, name, valueType, data.data(),
                                                        static_cast<DWORD>(data.size()));
            reply([&](Writer &w) { w.U32(e); });
        });
        break;
    }
    case Type::GetSystemFacts:
        later([=, &m] {
            const simmachine::MachineFacts f = m.Facts();
            reply([&](Writer &w) {
                w.U32(ERROR_SUCCESS).U32(f.majorVersion).U32(f.minorVersion).U32(f.buildNumber);
                w.U16(f.servicePackMajor).U16(f.servicePackMinor).U16(f.processorArchitecture);
            });
        });
        break;
    case Type::Subscribe:
    case Type::Unsubscribe:
        later([=, this, &m] {
            // Each client has at most one observer. A second Subscribe replies success without
            // adding another, and an Unsubscribe without an observer also succeeds.
            if (type == Type::Subscribe && observer_ == 0) {
                std::weak_ptr<Client> weak = self;
                // The observer holds only a weak_ptr, so it never keeps the client alive. Once the
                // client is gone, notifications are skipped, and Run removes the observer at
                // wind-down.
                observer_ = m.Tree().AddInterfaceObserver(nullptr, [weak](const simmachine::InterfaceNotification &n) {
                    if (auto client = weak.lock()) {
                        // 0 for an arrival and 1 for any other event.
                        const std::uint8_t kind = n.event == simmachine::InterfaceEvent::Arrival ? 0 : 1;
                        client->Send(Writer(Type::DeviceChangePush, 0).U8(kind).Guid(n.classGuid).Wide(n.path).Frame());
                    }
                });
            } else if (type == Type::Unsubscribe && observer_ != 0) {
                m.Tree().RemoveInterfaceObserver(observer_);
                observer_ = 0;
            }
            reply([&](Writer &w) { w.U32(ERROR_SUCCESS); });
        });
        break;
    case Type::RegisterRootDevice: {
        std::u16string className = r.Wide();
        const GUID cls = r.Guid();
        const std::uint32_t count = r.U32();
        std::vector<std::u16string> ids;
        // The loop stops as soon as the reader faults, so a large count in a short message does
        // not keep adding empty ids. later's Finish then refuses the message.
        for (std::uint32_t i = 0; i < count && r.Ok(); ++i) {
            ids.push_back(r.Wide());
        }
        later([=, this] {
            std::u16string instanceId;
            const DWORD e = daemon_.Backend()->RegisterRootDevice(className, cls, ids, &instanceId);
            if (e == ERROR_SUCCESS) {
                Log("device registered: %s", U8(instanceId).c_str());
            }
            reply([&](Writer &w) {
                w.U32(e);
                if (e == ERROR_SUCCESS) {
                    w.Wide(instanceId);
                }
            });
        });
        break;
    }
    case Type::GetInfClass: {
        std::u16string inf = r.Wide();
        later([=, this] {
            std::u16string className;
            GUID cls{};
            const DWORD e = daemon_.Backend()->GetInfClass(inf, &className, &cls);
            reply([&](Writer &w) {
                w.U32(e);
                if (e == ERROR_SUCCESS) {
                    w.Wide(className).Guid(cls);
                }
            });
        });
        break;
    }
    case Type::UpdateDriver: {
        std::u16string hardwareId = r.Wide();
        std::u16string inf = r.Wide();
        later([=, this] {
            const DWORD e = daemon_.Backend()->UpdateDriver(hardwareId, inf);
            if (e == ERROR_SUCCESS) {
                Log("device installed: %s with %s", U8(hardwareId).c_str(), U8(inf).c_str());
            } else {
                Log("installing %s with %s failed (error %lu)", U8(hardwareId).c_str(), U8(inf).c_str(),
                    static_cast<unsigned long>(e));
            }
            reply([&](Writer &w) { w.U32(e); });
        });
        break;
    }
    case Type::RemoveDevice: {
        std::u16string instanceId = r.Wide();
        later([=, this] {
            const DWORD e = daemon_.Backend()->RemoveDevice(instanceId);
            if (e == ERROR_SUCCESS) {
                Log("device removed: %s", U8(instanceId).c_str());
            }
            reply([&](Writer &w) { w.U32(e); });
        });
        break;
    }
    case Type::Plug: {
        std::string uniqueId = r.Text();
        std::string layout = r.Text();
        std::string line = r.Text();
        later([=, this] {
            std::string text;
            std::u16string instanceId;
            const HRESULT hr = daemon_.Plug(uniqueId, layout, line, &text, &instanceId);
            // The text and the instance id are sent even on failure. The id is set whenever an
            // adapter got plugged, even one plugged with a problem.
            reply([&](Writer &w) { w.U32(static_cast<std::uint32_t>(hr)).Text(text).Wide(instanceId); });
        });
        break;
    }
    case Type::Unplug: {
        std::string uniqueId = r.Text();
        later([=, this] {
            std::string text;
            const HRESULT hr = daemon_.Unplug(uniqueId, &text);
            reply([&](Writer &w) { w.U32(static_cast<std::uint32_t>(hr)).Text(text); });
        });
        break;
    }
    case Type::List:
        later([=, this] {
            const std::string text = daemon_.List();
            reply([&](Writer &w) { w.U32(S_OK).Text(text); });
        });
        break;
    case Type::Trace: {
        std::string driver = r.Text();
        const UCHAR level = r.U8();
        const ULONG flags = r.U32();
        later([=, this] {
            // StartTrace writes the HRESULT and the text into this frame itself.
            Writer w(Type::Reply, id);
            StartTrace(driver, level, flags, w);
            Send(w.Frame());
        });
        break;
    }
    case Type::SetVersion:
    case Type::SetArch: {
        // A SetVersion body holds major and minor as 32 bits, the service pack as 16 bits, then
        // the build as 32 bits. A SetArch body holds just the architecture as 16 bits.
        DWORD major = 0, minor = 0, build = 0;
        WORD servicePack = 0, arch = 0;
        if (type == Type::SetVersion) {
            major = r.U32();
            minor = r.U32();
            servicePack = r.U16();
            build = r.U32();
        } else {
            arch = r.U16();
        }
        later([=, &m] {
            simmachine::MachineFacts f = m.Facts();
            std::string text;
            if (type == Type::SetVersion) {
                f.majorVersion = major;
                f.minorVersion = minor;
                f.servicePackMajor = servicePack;
                // The service pack minor is always reset to 0, and a build of 0 keeps the current
                // build. Example: simctl's "6.1.1" arrives as 6, 1, 1 with build 0, giving
                // "Windows version is now 6.1 SP1" and an unchanged build.
                f.servicePackMinor = 0;
                if (build != 0) {
                    f.buildNumber = build;
                }
                text = "Windows version is now " + std::to_string(major) + "." + std::to_string(minor) +
                       (servicePack ? " SP" + std::to_string(servicePack) : std::string());
            } else {
                f.processorArchitecture = arch;
                text = "processor architecture is now " + std::to_string(arch);
            }
            m.SetFacts(f);
            Log("%s", text.c_str());
            reply([&](Writer &w) { w.U32(S_OK).Text(text); });
        });
        break;
    }
    case Type::Stop:
        later([=, this] {
            Log("stop requested (pid %d)", static_cast<int>(pid_));
            // The reply is queued before the stop is requested. Shutdown stops reading and joins
            // this client, and the writer drains its queue first, so simctl still gets the answer.
            reply([&](Writer &w) { w.U32(S_OK).Text("the machine is stopping"); });
            daemon_.RequestStop();
        });
        break;
    // An unknown type ends the connection through Refuse in Run.
    default:
        *fault = "unknown message type " + std::to_string(static_cast<unsigned>(type));
        return false;
    }
    // False when later found a malformed body or Post found the queue full.
    return ok;
}

// ---- Client: tracing ----------------------------------------------------------------------------

void Client::StartTrace(const std::string &driver, UCHAR level, ULONG flags, Writer &reply)
{
    GUID control{};
    // The driver may be given as a control GUID in text or as one of the known names. The names
    // are checked afterwards, so a name match takes precedence.
    bool known = winplat::GuidFromString(driver, &control);
    for (const auto &d : kTraceDrivers) {
        if (driver == d.name) {
            control = d.control;
            known = true;
        }
    }
    if (!known) {
        std::string names;
        for (const auto &d : kTraceDrivers) {
            names += std::string(names.empty() ? "" : ", ") + d.name;
        }
        reply.U32(static_cast<std::uint32_t>(E_INVALIDARG))
            .Text("unknown driver '" + driver + "': name one of " + names + ", or give its control GUID");
        return;
    }
    // Each client traces one provider at a time; the previous trace thread is joined and its
    // session stopped first.
    StopTrace();
    std::shared_ptr<winplat::TraceSession> session =
        winplat::TraceSession::Start("simctl-" + std::to_string(daemon_.traceSessions++));
    if (!session) {
        reply.U32(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES)))
            .Text("no trace session can be started now");
        return;
    }
    const ULONG e = session->Enable(control, level, flags);
    if (e != ERROR_SUCCESS) {
        reply.U32(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(e)))
            .Text("enabling the provider failed with error " + std::to_string(e));
        return;
    }
    char text[128];
    std::snprintf(text, sizeof text, "tracing %s at level %u with flags 0x%lX", driver.c_str(),
                  static_cast<unsigned>(level), static_cast<unsigned long>(flags));
    // The reply is filled before the thread starts, and the caller sends it after this returns.
    reply.U32(S_OK).Text(text);
    std::lock_guard<std::mutex> lock(traceMu_);
    // StopTrace left the flag true. It is cleared under traceMu_ before the new thread reads it.
    traceStop_ = false;
    trace_ = session;
    traceThread_ = std::thread([this, session] { TraceLoop(session); });
}

void Client::StopTrace()
{
    std::thread thread;
    std::shared_ptr<winplat::TraceSession> session;
    {
        std::lock_guard<std::mutex> lock(traceMu_);
        // Moved out under the lock and joined outside it. With no trace running, the thread is not
        // joinable and the session is empty, so Run may always call this.
        thread = std::move(traceThread_);
        session = std::move(trace_);
    }
    // TraceLoop sees the flag within one 200 ms wait.
    traceStop_ = true;
    if (thread.joinable()) {
        thread.join();
    }
    if (session) {
        // The session stops only after the thread that reads it is gone.
        session->Stop();
    }
}

void Client::TraceLoop(std::shared_ptr<winplat::TraceSession> session)
{
    using namespace std::chrono_literals;
    while (!traceStop_) {
        // Wakes at the first message, or now and then to notice the stop.
        session->WaitFor([](const winplat::TraceRecord &) { return true; }, 200ms);
        for (const auto &record : session->Take()) {
            // Each record becomes one push. A client that stops reading reaches Send's cap and is
            // kicked.
            Send(Writer(Type::TracePush, 0).Text(FormatTrace(record)).Frame());
        }
    }
}

// ---- Daemon: administration -----------------------------------------------------------------------

HRESULT Daemon::Plug(const std::string &uniqueId, const std::string &layout, const std::string &line,
                     std::string *text, std::u16string *instanceId)
{
    std::u16string id;
    // The id must be well-formed UTF-8. Its length is counted in UTF-16 code units after
    // conversion, and an empty id is refused.
    if (!winplat::Utf8ToUtf16Strict(uniqueId, &id) || id.empty() || id.size() > simmachine::usb::kMaxStringCodeUnits) {
        *text = "a unique id is 1 to " + std::to_string(simmachine::usb::kMaxStringCodeUnits) +
                " UTF-16 code units of well-formed text";
        return E_INVALIDARG;
    }
    const Layout *chosen = nullptr;
    for (const auto &l : kLayouts) {
        if (layout == l.name) {
            chosen = &l;
        }
    }
    if (chosen == nullptr) {
        std::string names;
        for (const auto &l : kLayouts) {
            names += std::string(names.empty() ? "" : ", ") + l.name;
        }
        *text = "unknown layout '" + layout + "' (known: " + names + ")";
        return E_INVALIDARG;
    }
    if (!KnownLine(line)) {
        *text = "unknown line kind '" + line + "' (known: loopback, silent, loopback-unpaced)";
        return E_INVALIDARG;
    }
    simmachine::AdapterDescription description = chosen->make(id);
    // Only silent turns loopback off; both loopback kinds echo.
    description.loopback = line != "silent";
    // As a real adapter, the line sends at the baud rate last set; the
    // unpaced kind is for measuring the machine rather than the line.
    description.line = line == "loopback-unpaced" ? simmachine::LineKind::Unpaced : simmachine::LineKind::Paced;
    // Held across PlugAdapter, so plugs and unplugs happen one at a time and adapters_ keeps plug
    // order.
    std::lock_guard<std::mutex> lock(adaptersMu_);
    simmachine::AdapterHandle handle;
    const MachineResult r = machine_->PlugAdapter(std::move(description), &handle);
    // A handle can come back even when the result is a failure, for an adapter plugged with a
    // problem. It is still recorded, so it can be listed and unplugged. The same unique id may be
    // plugged more than once.
    if (handle) {
        handle.adapter->SetTraceSink({});
        adapters_.push_back({uniqueId, handle});
        *instanceId = handle.instanceId;
    }
    if (!r) {
        *text = r.message;
        Log("adapter %s plugged with a problem: %s", uniqueId.c_str(), r.message.c_str());
        return r.hr;
    }
    *text = "adapter " + uniqueId + " plugged as " + U8(handle.instanceId);
    Log("adapter plugged: %s as %s (%s, %s)", uniqueId.c_str(), U8(handle.instanceId).c_str(), layout.c_str(),
        line.c_str());
    return S_OK;
}

HRESULT Daemon::Unplug(const std::string &uniqueId, std::string *text)
{
    std::lock_guard<std::mutex> lock(adaptersMu_);
    // The adapter plugged last with that id.
    auto it = std::find_if(adapters_.rbegin(), adapters_.rend(), [&](const Plugged &p) { return p.uniqueId == uniqueId; });
    if (it == adapters_.rend()) {
        *text = "no adapter with unique id '" + uniqueId + "' is plugged";
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    const MachineResult r = machine_->UnplugAdapter(it->handle);
    const std::string instance = U8(it->handle.instanceId);
    // std::next(it).base() is the forward iterator to the same element. The entry is removed even
    // when the unplug fails.
    adapters_.erase(std::next(it).base());
    if (!r) {
        *text = r.message;
        return r.hr;
    }
    *text = "adapter " + uniqueId + " unplugged from " + instance;
    Log("adapter unplugged: %s from %s", uniqueId.c_str(), instance.c_str());
    return S_OK;
}

std::string Daemon::List()
{
    std::string out;
    simmachine::Registry &registry = machine_->GetRegistry();
    for (const simmachine::DeviceStatus &d : machine_->Devices()) {
        out += U8(d.node.instanceId);
        out += d.started ? "  started" : "  not started";
        if (!d.driverLibrary.empty()) {
            // Shows only the part after the last '/'. With no '/', npos + 1 wraps to 0 and the
            // whole name shows; for example, "/a/b/x.so" shows as "x.so".
            out += "  driver " + d.driverLibrary.substr(d.driverLibrary.find_last_of('/') + 1);
        }
        if (d.openFiles != 0) {
            out += "  open handles " + std::to_string(d.openFiles);
        }
        // The requests the I/O manager still has pending for this device.
        if (const size_t pending = machine_->Io().PendingCount(d.node.instanceId); pending != 0) {
            out += "  pending requests " + std::to_string(pending);
        }
        out += "\n";
        if (!d.node.friendlyName.empty()) {
            out += "    name: " + U8(d.node.friendlyName) + "\n";
        }
        std::string ids;
        for (const auto &hw : d.node.hardwareIds) {
            ids += (ids.empty() ? "" : " ") + U8(hw);
        }
        out += "    hardware ids: " + ids + "\n";
        if (d.problem != simmachine::DeviceProblem::None) {
            // The problem shows as its number, then its status in hex via HexHr, then its message.
            out += "    problem: " + std::to_string(static_cast<DWORD>(d.problem)) + " (" + HexHr(d.problemStatus) +
                   ") " + d.problemMessage + "\n";
        }
        for (const auto &itf : d.interfaces) {
            out += std::string("    interface ") + (itf.enabled ? "enabled  " : "disabled ") + U8(itf.path) + "\n";
        }
        for (const auto &link : d.symbolicLinks) {
            out += "    link " + U8(link) + "\n";
        }
        simmachine::RegValue value;
        if (registry.GetValue(simmachine::Registry::HardwareKeyPath(d.node.instanceId), u"PortName", &value) ==
            ERROR_SUCCESS) {
            out += "    PortName: " + U8(simmachine::RegText(value)) + "\n";
        }
        if (registry.GetValue(simmachine::Registry::HardwareKeyPath(d.node.instanceId), u"BoundUniqueId", &value) ==
            ERROR_SUCCESS) {
            out += "    BoundUniqueId: \"" + U8(simmachine::RegText(value)) + "\"\n";
        }
    }
    {
        // Adapters follow the devices, in plug order, read under adaptersMu_.
        std::lock_guard<std::mutex> lock(adaptersMu_);
        for (const auto &p : adapters_) {
            out += "adapter " + p.uniqueId + " on " + U8(p.handle.instanceId) + "\n";
        }
    }
    // Empty only when there are no devices and no adapters.
    if (out.empty()) {
        out = "no devices\n";
    }
    return out;
}

// ---- Daemon: life ------------------------------------------------------------------------------------

// The state directory (0700, ours), the lock that keeps a second daemon
// off it, and the signals we wait for.
bool Daemon::Prepare()
{
    const std::string &dir = options_.stateDirectory;
    std::error_code ec;
    // Its error is used only in the message below. Whether the path is now a directory is decided
    // by stat.
    std::filesystem::create_directories(dir, ec);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Log("cannot use the state directory %s: %s", dir.c_str(),
            ec ? ec.message().c_str() : "it is not a directory");
        return false;
    }
    // The effective user must own the directory.
    if (st.st_uid != ::geteuid()) {
        Log("the state directory %s belongs to another user; refusing to use it", dir.c_str());
        return false;
    }
    // chmod runs only when the mode differs; for example, 0755 becomes 0700.
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        Log("cannot make the state directory %s private (mode 0700): %s", dir.c_str(), std::strerror(errno));
        return false;
    }
    const std::string lockPath = dir + "/machine.lock";
    // O_NOFOLLOW refuses a symbolic link at the lock path.
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        Log("cannot open the lock file %s: %s", lockPath.c_str(), std::strerror(errno));
        return false;
    }
    // Non-blocking, so a held lock fails at once with EWOULDBLOCK instead of waiting. The holder's
    // pid is then read from the file for the message.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            char pid[32] = {};
            (void)!::pread(lockFd_, pid, sizeof pid - 1, 0);
            // Cuts the pid at the newline written below.
            pid[std::strcspn(pid, "\n")] = '\0';
            Log("another machine already runs on %s (pid %s holds %s); stop it with `simctl stop` or choose "
                "another --state",
                dir.c_str(), pid[0] ? pid : "?", lockPath.c_str());
        } else {
            Log("cannot lock %s: %s", lockPath.c_str(), std::strerror(errno));
        }
        return false;
    }
    // The file is truncated first, so a shorter pid leaves no digits of a longer one behind.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lockFd_, 0) != 0 || ::pwrite(lockFd_, pid.data(), pid.size(), 0) < 0) {
        // The pid is a courtesy for the message above; the lock is what counts.
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Blocked before any thread starts, so every thread inherits it and
    // only the signal descriptor sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A write to a client that has gone returns EPIPE instead of ending the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit makes a save fail with its reason instead of ending
    // the machine.
    std::signal(SIGXFSZ, SIG_IGN);
    signalFd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
    // The reap pipe is non-blocking, so ClientFinished never blocks and Serve's drain loop ends
    // when the pipe is empty.
    if (signalFd_ < 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0 || ::pipe2(reapPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        Log("cannot set up signal handling: %s", std::strerror(errno));
        return false;
    }
    return true;
}

bool Daemon::Listen()
{
    socketPath_ = simwire::SocketPath(options_.stateDirectory);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so the path must be at least one byte shorter
    // than the field.
    if (socketPath_.size() >= sizeof addr.sun_path) {
        Log("the socket path %s is too long for a Unix socket (at most %zu bytes); choose a shorter --state",
            socketPath_.c_str(), sizeof addr.sun_path - 1);
        return false;
    }
    std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    // We hold the lock: a socket file there is a crashed daemon's.
    struct stat st {};
    // lstat, so a symbolic link at that path counts as not a socket.
    if (::lstat(socketPath_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            Log("%s exists and is not a socket; move it away", socketPath_.c_str());
            return false;
        }
        ::unlink(socketPath_.c_str());
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With umask 0177 the socket file is created 0600, so others can never reach it, even briefly.
    // The chmod below confirms the mode.
    const mode_t old = ::umask(0177);
    const int bound = listenFd_ < 0 ? -1 : ::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::umask(old);
    // Up to 64 connections may wait to be accepted.
    if (bound != 0 || ::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(listenFd_, 64) != 0) {
        Log("cannot listen on %s: %s", socketPath_.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void Daemon::Serve()
{
    for (;;) {
        // The order is listener, signals, stop pipe, reap pipe; the indices below rely on it.
        pollfd fds[4] = {
            {listenFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}, {reapPipe_[0], POLLIN, 0}};
        if (::poll(fds, 4, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Log("waiting for clients failed: %s", std::strerror(errno));
            return;
        }
        // A signal wins over everything else ready in the same wake-up. One read consumes one
        // signal.
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            (void)!::read(signalFd_, &info, sizeof info);
            Log("%s received: shutting down", info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
            return;
        }
        // The stop pipe is not drained, because Serve returns for good.
        if (fds[2].revents & POLLIN) {
            return;
        }
        if (fds[3].revents & POLLIN) {
            char bytes[64];
            // Every byte is drained, and the one pass below reaps every finished client whatever
            // their number. The pass runs on each wake-up, accepts included.
            while (::read(reapPipe_[0], bytes, sizeof bytes) > 0) {
            }
        }
        // Clients that ended are joined here, between accepts.
        for (auto it = clients_.begin(); it != clients_.end();) {
            if ((*it)->Finished()) {
                (*it)->Join();
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // A failed accept just goes back to waiting.
                continue;
            }
            ucred cred{};
            socklen_t len = sizeof cred;
            // The peer's credentials come from the kernel. A client running as another user is
            // closed without any frame.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
                // The socket is 0600 already; this catches a directory made
                // reachable by mistake.
                Log("client refused (pid %d): it runs as user %u, not the machine's", static_cast<int>(cred.pid),
                    static_cast<unsigned>(cred.uid));
                ::close(fd);
                continue;
            }
            // Each client costs threads; past this many something is wrong.
            constexpr size_t kMaxClients = 256;
            if (clients_.size() >= kMaxClients) {
                Log("client refused (pid %d): %zu clients are connected already", static_cast<int>(cred.pid),
                    clients_.size());
                // The refusal is sent before any handshake, so the client reads it as its first
                // frame.
                const auto refusal = Writer(Type::Error, 0).Text("the machine serves too many clients").Frame();
                simwire::SendAll(fd, refusal.data(), refusal.size());
                ::close(fd);
                continue;
            }
            Log("client connected (pid %d)", static_cast<int>(cred.pid));
            auto client = std::make_shared<Client>(*this, fd, cred.pid);
            clients_.push_back(client);
            client->Start();
        }
    }
}

// Clients go first (their sessions close, cancelling what they had
// pending); then the devices in order: the ports, then the adapters (a
// real unplug); then the machine unloads the drivers.
// A failed save leaves the change in effect and the file as the last good
// save had it; the next change, or the shutdown, saves again.
MachineResult Daemon::SaveState()
{
    std::lock_guard<std::mutex> lock(persistMu_);
    // While persisting_ is off, nothing is written and a default result is returned.
    if (!persisting_) {
        return {};
    }
    MachineResult r = simmachine::SaveMachineState(*machine_, options_.stateDirectory);
    if (!r) {
        Log("saving the machine's state failed: %s; the change is in effect but not saved", r.message.c_str());
        unsaved_ = true;
        // The client's error text then says the change stays in effect.
        r.message += " (the change is in effect but not saved)";
    } else if (unsaved_) {
        Log("saving the machine's state: saved again, with the changes that failed to save before");
        unsaved_ = false;
    }
    return r;
}

void Daemon::Shutdown()
{
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(socketPath_.c_str());
    // The listener and the socket file are already gone, so no new client arrives while these wind
    // down. Each reader sees the end of its input and winds down with its queued replies still
    // going out; only then are all readers joined.
    for (auto &client : clients_) {
        client->StopReading();
    }
    for (auto &client : clients_) {
        client->Join();
    }
    clients_.clear();

    (void)SaveState();  // a failure is logged; the machine is going either way
    {
        // After this last save, made while the devices are still in place, persisting goes off, so
        // the removals below do not overwrite it.
        std::lock_guard<std::mutex> lock(persistMu_);
        persisting_ = false;
    }

    std::vector<std::u16string> roots;
    for (const auto &d : machine_->Devices()) {
        if (d.started && d.node.instanceId.rfind(u"ROOT\\", 0) == 0) {
            roots.push_back(d.node.instanceId);
        }
    }
    for (const auto &id : roots) {
        const MachineResult r = machine_->RemoveDevice(id);
        if (!r) {
            Log("removing %s: %s", U8(id).c_str(), r.message.c_str());
        }
    }
    {
        std::lock_guard<std::mutex> lock(adaptersMu_);
        // Adapters are unplugged newest first.
        for (auto it = adapters_.rbegin(); it != adapters_.rend(); ++it) {
            machine_->UnplugAdapter(it->handle);
        }
        adapters_.clear();
    }
    // Both are released only after every client thread is joined and every device removed.
    backend_.reset();
    machine_.reset();
}

int Daemon::Run()
{
    if (!Prepare()) {
        return 1;
    }
    simmachine::MachineOptions mo;
    mo.driverDirectory = options_.driverDirectory;
    // The verifier is on, and each of its reports goes to the log.
    mo.verifier = true;
    mo.onVerifierReport = [](const std::string &report) { Log("verifier: %s", report.c_str()); };
    // Drivers in the machine call SetupAPI too; it reaches this machine.
    mo.installProgramBackend = true;
    // Each persistent change is saved at once, and the save's result is what the changing
    // operation returns.
    mo.onPersistentStateChanged = [this] { return SaveState(); };
    machine_ = std::make_unique<Machine>(mo);
    backend_ = winplat::CurrentProgramBackend();
    for (const auto &e : machine_->DriverStoreErrors()) {
        Log("driver store: %s", e.c_str());
    }
    // The ports and bindings of the last run come back before any adapter
    // is plugged, as a PC's do at boot. A damaged state stops the start: the
    // file is left as it is for the user to look at.
    const MachineResult restored = simmachine::RestoreMachineState(*machine_, options_.stateDirectory);
    if (!restored) {
        Log("cannot start: %s", restored.message.c_str());
        Shutdown();
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(persistMu_);
        // Turned on only after the restore, so restoring does not save again what it just read.
        persisting_ = true;
    }
    for (const auto &spec : options_.adapters) {
        std::string text;
        std::u16string instanceId;
        // Plug already logs an adapter plugged with a problem. Only an adapter that got no
        // instance id at all is reported here as not plugged.
        if (FAILED(Plug(spec.uniqueId, spec.layout, spec.line, &text, &instanceId)) && instanceId.empty()) {
            Log("adapter %s not plugged: %s", spec.uniqueId.c_str(), text.c_str());
        }
    }
    // Listening starts after the adapters are plugged, so the first client already sees them.
    if (!Listen()) {
        Shutdown();
        return 1;
    }
    Log("started: listening on %s (drivers from %s)", socketPath_.c_str(), options_.driverDirectory.c_str());
    // A parent waiting on readyFd reads "ready" once the socket accepts connections. The
    // descriptor is then closed, so the parent sees its end as well.
    if (options_.readyFd >= 0) {
        (void)!::write(options_.readyFd, "ready\n", 6);
        ::close(options_.readyFd);
    }
    Serve();
    Shutdown();
    Log("stopped");
    return 0;
}

}  // namespace

std::vector<std::string> LayoutNames()
{
    std::vector<std::string> names;
    for (const auto &l : kLayouts) {
        names.push_back(l.name);
    }
    return names;
}

bool KnownLayout(const std::string &name)
{
    // Reads the same table that Plug searches.
    return std::any_of(std::begin(kLayouts), std::end(kLayouts), [&](const Layout &l) { return name == l.name; });
}

bool KnownLine(const std::string &name)
{
    // These are the three names Plug tells apart to choose loopback and pacing.
    return name == "loopback" || name == "silent" || name == "loopback-unpaced";
}

int RunDaemon(const DaemonOptions &options)
{
    Daemon daemon(options);
    return daemon.Run();
}

}  // namespace simdaemon
