// Event tracing: trace provider registration, enable state, message writing,
// and the sessions that enable providers and collect their messages.
//
// Lock order: Tracing::mu, then Tracing::sessionsMu, then a session's mu.
// No lock is held while a provider's callback runs.
#include <evntrace.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "tracesession.h"

namespace winplat {

namespace {

// A logger handle packs the logger id (bits 0-15), the enable level (bits
// 16-23) and the enable flags (bits 32-63), so that a provider learns all
// three from the one handle its enable request carries.
constexpr USHORT kNoLogger = 0;
// Ids 0 and 0xFFFF are never given to a session, and PlausibleLoggerHandle rejects both, so a
// zeroed or all-ones handle never names a session.
constexpr USHORT kInvalidLogger = 0xFFFF;

// Each part is widened before it is shifted. For example, logger 3, level 4 and flags 0x10 give
// 0x0000001000040003.
TRACEHANDLE MakeLoggerHandle(USHORT loggerId, UCHAR level, ULONG flags)
{
    return static_cast<TRACEHANDLE>(loggerId) | static_cast<TRACEHANDLE>(level) << 16 |
           static_cast<TRACEHANDLE>(flags) << 32;
}

USHORT LoggerIdOf(TRACEHANDLE handle) { return static_cast<USHORT>(handle & 0xFFFF); }

// Only the id bits are checked; whether a session with that id is running is decided by SessionOf.
bool PlausibleLoggerHandle(TRACEHANDLE handle)
{
    const USHORT id = LoggerIdOf(handle);
    return id != kNoLogger && id != kInvalidLogger;
}

// What an enable or disable request's buffer points at.
constexpr ULONG kRequestBufferTag = 0x52544C47;
// A pointer to this is the Buffer argument a provider's callback receives. GetTraceLoggerHandle
// accepts only memory that starts with kRequestBufferTag.
struct RequestBuffer {
    ULONG tag;
    ULONG size;
    TRACEHANDLE logger;
};

// The most argument data one message may carry.
constexpr size_t kMaxMessageData = 64 * 1024;

// Held by shared_ptr so that queued Notifications keep it alive after Unregister drops it from the
// map. removed makes the worker skip its pending requests, and running lets Unregister wait for a
// callback that is in progress.
struct Registration {
    TRACEHANDLE handle = 0;
    GUID control{};
    WMIDPREQUEST callback = nullptr;
    PVOID context = nullptr;
    // Guarded by Tracing::mu.
    bool removed = false;
    int running = 0;  // callbacks in progress
};

struct EnableState {
    USHORT loggerId;
    UCHAR level;
    ULONG flags;
};

// With a single worker draining the queue in order, delivered reaching a ticket means that request
// and every earlier one are finished.
struct Notification {
    std::shared_ptr<Registration> registration;
    WMIDPREQUESTCODE code;
    TRACEHANDLE logger;
    std::uint64_t ticket;
    std::shared_ptr<std::vector<ULONG>> results;  // for SendTraceProviderRequest
};

// The Linux thread id, from the raw gettid syscall.
ULONG CurrentThreadId() { return static_cast<ULONG>(::syscall(SYS_gettid)); }

// Converts the Unix clock to 100 ns units counted from 1601: nanoseconds are divided by 100, and
// the epoch gap is added, so the Unix epoch itself yields kEpochDelta.
LONGLONG SystemTime100ns()
{
    // 100 ns intervals between 1601-01-01 and 1970-01-01.
    constexpr LONGLONG kEpochDelta = 116444736000000000LL;
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    return kEpochDelta + std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100;
}

// Set only on the delivery thread. Code reached from a provider callback checks it to avoid
// waiting for deliveries that this same thread would have to perform.
thread_local bool t_onNotificationThread = false;

}  // namespace

// Shared by the TraceSession, Tracing's session map and any TraceMessage caller that looked the
// session up. stopped, set under mu, makes late writers fail instead of appending.
struct TraceSession::State {
    std::string name;
    USHORT loggerId = 0;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    // Guarded by mu.
    std::vector<TraceRecord> messages;
    ULONG nextSequence = 1;
    bool stopped = false;
};

namespace {

class Tracing {
public:
    static Tracing &Get()
    {
        // Never destroyed: providers in libraries unloaded at exit may still
        // unregister after static destructors have run.
        static Tracing *tracing = new Tracing();
        return *tracing;
    }

    // When the GUID is already enabled, the enable request is queued and awaited, so the callback
    // has run before RegisterTraceGuidsW returns. A ticket of 0 means there is nothing to wait
    // for. Waiting releases mu.
    ULONG Register(WMIDPREQUEST callback, PVOID context, const GUID &control, TRACEHANDLE *handle)
    {
        std::unique_lock lock(mu);
        auto reg = std::make_shared<Registration>();
        reg->handle = nextRegistration++;
        reg->control = control;
        reg->callback = callback;
        reg->context = context;
        registrations[reg->handle] = reg;
        *handle = reg->handle;
        std::uint64_t ticket = 0;
        // Enabled before it registered: enabled now, as part of registering.
        if (auto it = enabled.find(control); it != enabled.end()) {
            const EnableState &e = it->second;
            ticket = Queue(reg, WMI_ENABLE_EVENTS, MakeLoggerHandle(e.loggerId, e.level, e.flags), nullptr);
        }
        WaitDelivered(lock, ticket);
        return ERROR_SUCCESS;
    }

    // Once removed is set under mu, requests still queued for this registration are skipped. The
    // wait then ensures that no callback of it is still running when Unregister returns.
    ULONG Unregister(TRACEHANDLE handle)
    {
        std::unique_lock lock(mu);
        auto it = registrations.find(handle);
        if (it == registrations.end()) {
            return ERROR_INVALID_HANDLE;
        }
        std::shared_ptr<Registration> reg = it->second;
        registrations.erase(it);
        reg->removed = true;
        // From inside a callback (possibly this registration's own) the
        // running callback is the caller: do not wait for it.
        if (!t_onNotificationThread) {
            cv.wait(lock, [&] { return reg->running == 0; });
        }
        return ERROR_SUCCESS;
    }

    // Both the name and the id must be unique among running sessions. The id search starts at
    // nextLoggerId and wraps through the whole USHORT range, so it gives up only when every usable
    // id is taken.
    std::shared_ptr<TraceSession::State> StartSession(const std::string &name)
    {
        std::lock_guard lock(mu);
        std::unique_lock sessionsLock(sessionsMu);
        for (const auto &[id, s] : sessions) {
            if (s->name == name) {
                return nullptr;
            }
        }
        // Ids are not reused while others are free, so a stale handle of a
        // stopped session does not reach a new one soon after.
        for (int tries = 0; tries < 0x10000; ++tries) {
            const USHORT id = nextLoggerId++;
            if (id == kNoLogger || id == kInvalidLogger || sessions.count(id) != 0) {
                continue;
            }
            auto state = std::make_shared<TraceSession::State>();
            state->name = name;
            state->loggerId = id;
            sessions[id] = state;
            return state;
        }
        return nullptr;
    }

    // The enable map is keyed by GUID alone. A later Enable of the same GUID, by this or another
    // session, replaces its logger, level and flags. Providers that register later get the same
    // state from Register.
    ULONG Enable(TraceSession::State &session, const GUID &control, UCHAR level, ULONG flags)
    {
        std::unique_lock lock(mu);
        if (!SessionRunning(session)) {
            return ERROR_INVALID_HANDLE;
        }
        enabled[control] = EnableState{session.loggerId, level, flags};
        const std::uint64_t ticket =
            QueueForControl(control, WMI_ENABLE_EVENTS, MakeLoggerHandle(session.loggerId, level, flags), nullptr);
        WaitDelivered(lock, ticket);
        return ERROR_SUCCESS;
    }

    // A session may disable only a GUID whose current enable entry is its own.
    ULONG Disable(TraceSession::State &session, const GUID &control)
    {
        std::unique_lock lock(mu);
        auto it = enabled.find(control);
        if (it == enabled.end() || it->second.loggerId != session.loggerId) {
            return ERROR_NOT_FOUND;
        }
        const std::uint64_t ticket = DisableLocked(it);
        WaitDelivered(lock, ticket);
        return ERROR_SUCCESS;
    }

    // 0 when this session does not currently hold the GUID.
    TRACEHANDLE LoggerHandle(const TraceSession::State &session, const GUID &control)
    {
        std::lock_guard lock(mu);
        auto it = enabled.find(control);
        if (it == enabled.end() || it->second.loggerId != session.loggerId) {
            return 0;
        }
        return MakeLoggerHandle(it->second.loggerId, it->second.level, it->second.flags);
    }

    // The session leaves the map first, so SessionOf stops finding it. It is then marked stopped,
    // so writers that already hold its state are refused. Every GUID it held is disabled, and
    // waiting for the last ticket covers all of those requests.
    void StopSession(TraceSession::State &session)
    {
        std::unique_lock lock(mu);
        {
            std::unique_lock sessionsLock(sessionsMu);
            auto it = sessions.find(session.loggerId);
            if (it == sessions.end() || it->second.get() != &session) {
                return;  // already stopped
            }
            sessions.erase(it);
        }
        {
            std::lock_guard sessionLock(session.mu);
            session.stopped = true;
        }
        std::uint64_t ticket = 0;
        for (auto it = enabled.begin(); it != enabled.end();) {
            if (it->second.loggerId == session.loggerId) {
                // The iterator is advanced before DisableLocked erases its element, so the loop
                // stays valid.
                ticket = DisableLocked(it++);
            } else {
                ++it;
            }
        }
        WaitDelivered(lock, ticket);
    }

    // Returns each matching provider's callback result in delivery order. Called from a callback,
    // it returns empty, because the worker cannot wait for itself.
    std::vector<ULONG> SendRequest(const GUID &control, WMIDPREQUESTCODE code)
    {
        auto results = std::make_shared<std::vector<ULONG>>();
        std::unique_lock lock(mu);
        if (t_onNotificationThread) {
            return {};
        }
        const std::uint64_t ticket = QueueForControl(control, code, 0, results);
        WaitDelivered(lock, ticket);
        return *results;
    }

    // The session a logger handle belongs to, if it is running.
    std::shared_ptr<TraceSession::State> SessionOf(TRACEHANDLE logger)
    {
        if (!PlausibleLoggerHandle(logger)) {
            return nullptr;
        }
        std::shared_lock lock(sessionsMu);
        auto it = sessions.find(LoggerIdOf(logger));
        return it != sessions.end() ? it->second : nullptr;
    }

private:
    Tracing() = default;

    // The id and the State's address must both match, so a stopped session whose id was reused by
    // a new one is not treated as running.
    bool SessionRunning(const TraceSession::State &session)
    {
        std::shared_lock lock(sessionsMu);
        auto it = sessions.find(session.loggerId);
        return it != sessions.end() && it->second.get() == &session;
    }

    // Needs mu held. The disable request carries the level and flags the entry had, built before
    // the entry is erased, and the caller must not use `it` afterwards.
    std::uint64_t DisableLocked(std::map<GUID, EnableState>::iterator it)
    {
        const GUID control = it->first;
        const TRACEHANDLE logger = MakeLoggerHandle(it->second.loggerId, it->second.level, it->second.flags);
        enabled.erase(it);
        return QueueForControl(control, WMI_DISABLE_EVENTS, logger, nullptr);
    }

    // Queues one request for every provider of the GUID; returns the last
    // ticket (0 when there is none).
    std::uint64_t QueueForControl(const GUID &control, WMIDPREQUESTCODE code, TRACEHANDLE logger,
                                  const std::shared_ptr<std::vector<ULONG>> &results)
    {
        std::uint64_t ticket = 0;
        for (const auto &[handle, reg] : registrations) {
            if (reg->control == control) {
                ticket = Queue(reg, code, logger, results);
            }
        }
        return ticket;
    }

    // The worker thread is started lazily on the first request and detached; like Tracing it is
    // never stopped. Tickets start at 1, so 0 can mean "none queued".
    std::uint64_t Queue(const std::shared_ptr<Registration> &reg, WMIDPREQUESTCODE code, TRACEHANDLE logger,
                        const std::shared_ptr<std::vector<ULONG>> &results)
    {
        if (!workerStarted) {
            std::thread([this] { DeliverLoop(); }).detach();
            workerStarted = true;
        }
        const std::uint64_t ticket = ++queued;
        queue.push_back(Notification{reg, code, logger, ticket, results});
        cv.notify_all();
        return ticket;
    }

    void WaitDelivered(std::unique_lock<std::mutex> &lock, std::uint64_t ticket)
    {
        if (ticket == 0 || t_onNotificationThread) {
            return;
        }
        cv.wait(lock, [&] { return delivered >= ticket; });
    }

    // FIFO delivery on one thread. running is raised before mu is released, so Unregister will
    // wait for this callback. Without the lock, a callback may call back into Tracing.
    void DeliverLoop()
    {
        t_onNotificationThread = true;
        std::unique_lock lock(mu);
        for (;;) {
            cv.wait(lock, [&] { return !queue.empty(); });
            Notification n = std::move(queue.front());
            queue.pop_front();
            Registration &reg = *n.registration;
            if (!reg.removed) {
                ++reg.running;
                lock.unlock();
                // The buffer lives on this stack and is valid only for the duration of the
                // callback.
                RequestBuffer buffer{kRequestBufferTag, sizeof(RequestBuffer), n.logger};
                ULONG size = sizeof(buffer);
                const ULONG result = reg.callback(n.code, reg.context, &size, &buffer);
                lock.lock();
                --reg.running;
                if (n.results) {
                    n.results->push_back(result);
                }
            }
            // delivered advances even for skipped registrations, so that waiters are never left
            // stuck.
            delivered = n.ticket;
            n.registration.reset();
            cv.notify_all();
        }
    }

    std::mutex mu;
    std::condition_variable cv;  // queue filled, requests delivered, callbacks finished
    // Guarded by mu.
    std::map<TRACEHANDLE, std::shared_ptr<Registration>> registrations;
    std::map<GUID, EnableState> enabled;
    std::deque<Notification> queue;
    std::uint64_t queued = 0;
    std::uint64_t delivered = 0;
    TRACEHANDLE nextRegistration = 1;
    USHORT nextLoggerId = 1;
    bool workerStarted = false;

    // Written with mu held too; read alone by TraceMessage.
    std::shared_mutex sessionsMu;
    std::map<USHORT, std::shared_ptr<TraceSession::State>> sessions;
};

}  // namespace

// ---- TraceRecord / TraceSession ---------------------------------------------------

bool TraceRecord::ArgumentAsUlong(size_t index, ULONG *value) const
{
    // Only an argument of exactly sizeof(ULONG) bytes is accepted; its bytes are copied out, so
    // alignment does not matter.
    if (index >= arguments.size() || arguments[index].size() != sizeof(ULONG)) {
        return false;
    }
    std::memcpy(value, arguments[index].data(), sizeof(ULONG));
    return true;
}

// Null when a running session already has the name or no logger id is free.
std::unique_ptr<TraceSession> TraceSession::Start(const std::string &name)
{
    auto state = Tracing::Get().StartSession(name);
    if (!state) {
        return nullptr;
    }
    return std::unique_ptr<TraceSession>(new TraceSession(std::move(state)));
}

TraceSession::TraceSession(std::shared_ptr<State> state) : m_state(std::move(state)) {}

// StopSession returns early for a session that is already stopped, so calling Stop before
// destruction is harmless.
TraceSession::~TraceSession() { Stop(); }

const std::string &TraceSession::Name() const { return m_state->name; }
USHORT TraceSession::LoggerId() const { return m_state->loggerId; }

ULONG TraceSession::Enable(const GUID &controlGuid, UCHAR level, ULONG flags)
{
    return Tracing::Get().Enable(*m_state, controlGuid, level, flags);
}

ULONG TraceSession::Disable(const GUID &controlGuid) { return Tracing::Get().Disable(*m_state, controlGuid); }

TRACEHANDLE TraceSession::LoggerHandle(const GUID &controlGuid) const
{
    return Tracing::Get().LoggerHandle(*m_state, controlGuid);
}

void TraceSession::Stop() { Tracing::Get().StopSession(*m_state); }

std::vector<TraceRecord> TraceSession::Messages() const
{
    std::lock_guard lock(m_state->mu);
    return m_state->messages;
}

// Swapping leaves the session with an empty list, under the same lock that writers use.
std::vector<TraceRecord> TraceSession::Take()
{
    std::lock_guard lock(m_state->mu);
    std::vector<TraceRecord> taken;
    taken.swap(m_state->messages);
    return taken;
}

void TraceSession::Clear()
{
    std::lock_guard lock(m_state->mu);
    m_state->messages.clear();
}

size_t TraceSession::Count() const
{
    std::lock_guard lock(m_state->mu);
    return m_state->messages.size();
}

// Every wake rescans all kept messages, so a match recorded before the call also counts, and
// spurious wakeups merely rescan. After the deadline passes, one last scan runs. The predicate
// runs with the session's mutex held.
std::optional<TraceRecord> TraceSession::WaitFor(const std::function<bool(const TraceRecord &)> &predicate,
                                                 std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_state->mu);
    for (;;) {
        for (const TraceRecord &r : m_state->messages) {
            if (predicate(r)) {
                return r;
            }
        }
        if (m_state->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (const TraceRecord &r : m_state->messages) {
                if (predicate(r)) {
                    return r;
                }
            }
            return std::nullopt;
        }
    }
}

std::vector<ULONG> SendTraceProviderRequest(const GUID &controlGuid, WMIDPREQUESTCODE code)
{
    return Tracing::Get().SendRequest(controlGuid, code);
}

}  // namespace winplat

// ---- The Win32 API ------------------------------------------------------------------

using winplat::Tracing;

// Only *ControlGuid is registered, and every TraceGuidReg entry receives the same handle; the MOF
// arguments are ignored. Guid pointers are checked before anything is registered.
EXTERN_C ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid,
                                          ULONG GuidCount, PTRACE_GUID_REGISTRATION TraceGuidReg,
                                          LPCWSTR MofImagePath, LPCWSTR MofResourceName,
                                          PTRACEHANDLE RegistrationHandle)
{
    (void)MofImagePath;
    (void)MofResourceName;
    if (RequestAddress == nullptr || ControlGuid == nullptr || RegistrationHandle == nullptr ||
        GuidCount == 0 || TraceGuidReg == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < GuidCount; ++i) {
        if (TraceGuidReg[i].Guid == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    TRACEHANDLE handle = 0;
    const ULONG status = Tracing::Get().Register(RequestAddress, RequestContext, *ControlGuid, &handle);
    for (ULONG i = 0; i < GuidCount; ++i) {
        TraceGuidReg[i].RegHandle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle));
    }
    *RegistrationHandle = handle;
    return status;
}

EXTERN_C ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle)
{
    return Tracing::Get().Unregister(RegistrationHandle);
}

// Valid only inside a callback, on the buffer DeliverLoop passed. Otherwise it returns
// INVALID_HANDLE_VALUE widened to a TRACEHANDLE.
EXTERN_C TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer)
{
    const auto *buffer = static_cast<const winplat::RequestBuffer *>(Buffer);
    if (buffer == nullptr || buffer->tag != winplat::kRequestBufferTag) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<TRACEHANDLE>(reinterpret_cast<ULONG_PTR>(INVALID_HANDLE_VALUE));
    }
    return buffer->logger;
}

// Bits 16-23 of the handle; the earlier example 0x0000001000040003 gives 4.
EXTERN_C UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE TraceHandle)
{
    if (!winplat::PlausibleLoggerHandle(TraceHandle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<UCHAR>(TraceHandle >> 16);
}

// The upper 32 bits; the same example gives 0x10.
EXTERN_C ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE TraceHandle)
{
    if (!winplat::PlausibleLoggerHandle(TraceHandle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<ULONG>(TraceHandle >> 32);
}

// Arguments come in pairs of pointer and size, ended by a null pointer. Since total never exceeds
// kMaxMessageData, the subtraction cannot underflow. A message over the cap is refused whole with
// ERROR_MORE_DATA, and nothing is recorded.
EXTERN_C ULONG WINAPI TraceMessageVa(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                                     USHORT MessageNumber, va_list MessageArgList)
{
    if ((MessageFlags & TRACE_MESSAGE_GUID) != 0 && MessageGuid == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::shared_ptr<winplat::TraceSession::State> session = Tracing::Get().SessionOf(LoggerHandle);
    if (!session) {
        return ERROR_INVALID_HANDLE;
    }

    winplat::TraceRecord record;
    if ((MessageFlags & TRACE_MESSAGE_GUID) != 0) {
        record.messageGuid = *MessageGuid;
    }
    record.messageNumber = MessageNumber;
    record.options = MessageFlags;
    size_t total = 0;
    va_list ap;
    // The copy is walked and ended here, so the caller's list is left for the caller's own va_end.
    va_copy(ap, MessageArgList);
    for (;;) {
        const void *data = va_arg(ap, PVOID);
        if (data == nullptr) {
            break;
        }
        const SIZE_T size = va_arg(ap, SIZE_T);
        if (size > winplat::kMaxMessageData - total) {
            va_end(ap);
            return ERROR_MORE_DATA;
        }
        total += size;
        const BYTE *bytes = static_cast<const BYTE *>(data);
        record.arguments.emplace_back(bytes, bytes + size);
    }
    va_end(ap);
    if ((MessageFlags & TRACE_MESSAGE_TIMESTAMP) != 0) {
        record.timeStamp = winplat::SystemTime100ns();
    }
    if ((MessageFlags & TRACE_MESSAGE_SYSTEMINFO) != 0) {
        record.threadId = winplat::CurrentThreadId();
        record.processId = static_cast<ULONG>(::getpid());
    }

    // stopped is checked again under the session's mutex because StopSession may have run after
    // SessionOf. Sequence numbers are also taken under this mutex, so they follow the order of the
    // list.
    std::lock_guard lock(session->mu);
    if (session->stopped) {
        return ERROR_INVALID_HANDLE;
    }
    if ((MessageFlags & TRACE_MESSAGE_SEQUENCE) != 0) {
        record.sequence = session->nextSequence++;
    }
    session->messages.push_back(std::move(record));
    session->cv.notify_all();
    return ERROR_SUCCESS;
}

// MessageNumber is truncated to 16 bits when it is forwarded.
EXTERN_C ULONG WINAPI TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                                   ULONG MessageNumber, ...)
{
    va_list ap;
    va_start(ap, MessageNumber);
    const ULONG status =
        TraceMessageVa(LoggerHandle, MessageFlags, MessageGuid, static_cast<USHORT>(MessageNumber), ap);
    va_end(ap);
    return status;
}
