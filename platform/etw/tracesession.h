// Trace sessions, for tests and tools: the controller side of event tracing.
//
// A session has a logger id. Enabling a provider's control GUID in a session
// hands every provider registered under that GUID, and every one registered
// later, a WMI_ENABLE_EVENTS request whose buffer yields (GetTraceLoggerHandle)
// a logger handle that carries the session's logger id, the level and the
// flags; GetTraceEnableLevel/GetTraceEnableFlags read those back. Messages
// written with TraceMessage to that handle are collected by the session.
//
// Providers' control callbacks run on the tracing system's own thread, one at
// a time, in the order the requests were made, with no lock of the tracing
// system held. Enable, Disable, Stop and RegisterTraceGuidsW return once the
// callbacks they caused have run (except when called from inside a provider
// callback, where waiting would deadlock; there they only queue them).
// UnregisterTraceGuids returns only when no callback of that registration is
// running or will run, so a library may unload right after it.
//
// One session at a time enables a given control GUID: enabling it in another
// session takes it over, as it does for classic providers on Windows.
#pragma once

#include <evntrace.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace winplat {

// One message as TraceMessage wrote it. Fields whose option was not given
// are zero.
struct TraceRecord {
    GUID messageGuid{};  // TRACE_MESSAGE_GUID
    USHORT messageNumber = 0;
    ULONG options = 0;  // the TraceMessage flags as given
    std::vector<std::vector<BYTE>> arguments;  // the (pointer, SIZE_T size) pairs' bytes
    ULONG sequence = 0;  // TRACE_MESSAGE_SEQUENCE: per session, from 1, in arrival order
    LONGLONG timeStamp = 0;  // TRACE_MESSAGE_TIMESTAMP: 100 ns units since 1601 (UTC)
    ULONG threadId = 0;  // TRACE_MESSAGE_SYSTEMINFO
    ULONG processId = 0;  // TRACE_MESSAGE_SYSTEMINFO

    // An argument read back as a 32-bit value (false if its size is not 4).
    bool ArgumentAsUlong(size_t index, ULONG *value) const;
};

class TraceSession {
public:
    // Starts a session; null if a running session has that name or every
    // logger id is taken.
    static std::unique_ptr<TraceSession> Start(const std::string &name);

    // Stops the session (see Stop).
    ~TraceSession();
    TraceSession(const TraceSession &) = delete;
    TraceSession &operator=(const TraceSession &) = delete;

    const std::string &Name() const;
    USHORT LoggerId() const;

    // ERROR_SUCCESS; ERROR_INVALID_HANDLE once the session is stopped.
    // Enabling again with other values sends a new enable request.
    ULONG Enable(const GUID &controlGuid, UCHAR level, ULONG flags);
    // ERROR_SUCCESS; ERROR_NOT_FOUND if this session does not enable the GUID.
    ULONG Disable(const GUID &controlGuid);
    // The logger handle providers of the GUID were given by this session, or
    // 0 if this session does not enable it.
    TRACEHANDLE LoggerHandle(const GUID &controlGuid) const;

    // Disables every provider the session enables and stops collecting: from
    // here on its logger handles are invalid. Collected messages stay.
    void Stop();

    // Collected messages, oldest first.
    std::vector<TraceRecord> Messages() const;
    std::vector<TraceRecord> Take();
    void Clear();
    size_t Count() const;

    // The first collected message (already collected or arriving before the
    // time-out) that the predicate accepts. The predicate runs with the
    // session's lock held: it must not trace to this session.
    std::optional<TraceRecord> WaitFor(const std::function<bool(const TraceRecord &)> &predicate,
                                       std::chrono::milliseconds timeout) const;

    struct State;

private:
    explicit TraceSession(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

// Sends a control request with any code (WMI_GET_ALL_DATA, ...) to every
// provider registered under the GUID, as a data consumer would, and returns
// their callbacks' results in registration order. Not for use inside a
// provider callback (it returns an empty list there).
std::vector<ULONG> SendTraceProviderRequest(const GUID &controlGuid, WMIDPREQUESTCODE code);

}  // namespace winplat
