// Event tracing: providers registered with RegisterTraceGuidsW, enabled and
// disabled by trace sessions, and the messages those sessions collect.
#include <windows.h>
#include <evntrace.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "etw/tracesession.h"
#include "testthread.h"

namespace {

using namespace std::chrono_literals;
using winplat::TraceRecord;
using winplat::TraceSession;

// A distinct control GUID per test, so that tests share no provider.
GUID TestGuid(ULONG n)
{
    // Only the first field depends on n, so TestGuid(1) and TestGuid(2) differ in Data1 alone and
    // share every other field.
    return GUID{0x5A17E000 + n, 0x3C2B, 0x4E1D, {0x9A, 0x8F, 0x61, 0x0D, 0x2C, 0x4B, 0x7E, 0x93}};
}

// Passed as the message GUID with TRACE_MESSAGE_GUID and also traced as a 16-byte argument, so a
// round trip shows it both in the record's messageGuid and among its arguments.
const GUID kMessageGuid = {0x0F2D6C81, 0x4B3A, 0x4E97, {0xA1, 0x5C, 0x83, 0x2E, 0x9D, 0x60, 0x17, 0xB4}};

// A logger handle carries the session's logger id in its low 16 bits: a handle of 0x12340005 gives
// id 5, which the tests compare with LoggerId().
USHORT LoggerIdOf(TRACEHANDLE h) { return static_cast<USHORT>(h & 0xFFFF); }

// A provider that records every control request it gets, and keeps the
// logger handle the way a driver does.
class Provider {
public:
    // One entry per callback invocation; logger, level and flags stay zero for requests other than
    // enable and disable.
    struct Call {
        WMIDPREQUESTCODE code;
        TRACEHANDLE logger;
        UCHAR level;
        ULONG flags;
        pid_t thread;
    };

    // Registration can invoke the callback before it returns, when a session has already enabled
    // the GUID, so Calls() may be non-empty right after construction.
    explicit Provider(const GUID &control) : m_control(control)
    {
        TRACE_GUID_REGISTRATION reg = {&m_control, nullptr};
        // Passing this as the context is what lets the static Callback reach this instance; reg
        // points at m_control, which lives as long as the provider.
        status = RegisterTraceGuidsW(Callback, this, &m_control, 1, &reg, nullptr, nullptr, &handle);
        registeredEntryHandle = reg.RegHandle;
    }
    // Unregistering only a non-zero handle avoids the ERROR_INVALID_HANDLE that
    // UnregisterTraceGuids(0) returns.
    ~Provider()
    {
        if (handle != 0) {
            UnregisterTraceGuids(handle);
        }
    }

    // Returns a copy taken under the lock, because the callback appends from the tracing thread
    // while the test reads.
    std::vector<Call> Calls()
    {
        std::lock_guard lock(m_mu);
        return m_calls;
    }

    ULONG status = 0;
    TRACEHANDLE handle = 0;
    HANDLE registeredEntryHandle = nullptr;
    // Atomic because the callback writes it on the tracing thread while tracer threads load it for
    // every TraceMessage in the concurrency test.
    std::atomic<TRACEHANDLE> logger{0};
    // What the callback answers to requests other than enable and disable.
    ULONG otherResult = ERROR_INVALID_PARAMETER;

private:
    // Reads the session's handle, level and flags out of the request buffer, publishes the handle
    // in logger on enable and zero on disable, then records the call; enable and disable always
    // succeed, anything else answers otherResult.
    static ULONG WINAPI Callback(WMIDPREQUESTCODE code, PVOID context, ULONG *bufferSize, PVOID buffer)
    {
        auto *self = static_cast<Provider *>(context);
        // gettid() records the thread the request was delivered on, so tests can check it differs
        // from the caller's.
        Call call{code, 0, 0, 0, gettid()};
        if (code == WMI_ENABLE_EVENTS || code == WMI_DISABLE_EVENTS) {
            // An enable or disable request is expected to carry a buffer size pointer.
            EXPECT_NE(bufferSize, nullptr);
            call.logger = GetTraceLoggerHandle(buffer);
            call.level = GetTraceEnableLevel(call.logger);
            call.flags = GetTraceEnableFlags(call.logger);
            // Zeroing on disable makes later TraceMessage calls through logger fail with
            // ERROR_INVALID_HANDLE, as the refused-handle cases expect for 0.
            self->logger = code == WMI_ENABLE_EVENTS ? call.logger : 0;
        }
        // Only the vector append is guarded; the handle work above needs no lock since logger is
        // atomic.
        std::lock_guard lock(self->m_mu);
        self->m_calls.push_back(call);
        return code == WMI_ENABLE_EVENTS || code == WMI_DISABLE_EVENTS ? ERROR_SUCCESS : self->otherResult;
    }

    GUID m_control;
    std::mutex m_mu;
    std::vector<Call> m_calls;
};

// ---- Enabling and disabling ---------------------------------------------------------

TEST(EtwEnable, EnableAndDisableReachTheProviderOnTheTracingThread)
{
    const GUID control = TestGuid(1);
    Provider provider(control);
    ASSERT_EQ(provider.status, ERROR_SUCCESS);
    ASSERT_NE(provider.handle, 0u);
    EXPECT_NE(provider.registeredEntryHandle, nullptr);
    auto session = TraceSession::Start("etw-enable");
    ASSERT_TRUE(session);
    // Before any Enable the session holds no handle for this GUID.
    EXPECT_EQ(session->LoggerHandle(control), 0u);

    struct Case {
        UCHAR level;
        ULONG flags;
    } cases[] = {{TRACE_LEVEL_INFORMATION, 0x8}, {TRACE_LEVEL_ERROR, 0x4}, {255, 0xFFFFFFFF},
                 {TRACE_LEVEL_NONE, 0x80000000}, {TRACE_LEVEL_VERBOSE, 0}};
    size_t expectedCalls = 0;
    for (const Case &c : cases) {
        // Enabling again with new values sends a new enable request.
        ASSERT_EQ(session->Enable(control, c.level, c.flags), ERROR_SUCCESS);
        const auto calls = provider.Calls();
        // Each Enable, even with the GUID already enabled, must add exactly one call.
        ASSERT_EQ(calls.size(), ++expectedCalls);
        const Provider::Call &call = calls.back();
        EXPECT_EQ(call.code, WMI_ENABLE_EVENTS);
        EXPECT_EQ(call.logger, session->LoggerHandle(control));
        EXPECT_EQ(LoggerIdOf(call.logger), session->LoggerId());
        EXPECT_EQ(call.level, c.level);
        EXPECT_EQ(call.flags, c.flags);
        // The provider is called on a thread other than the one that called Enable.
        EXPECT_NE(call.thread, gettid());
    }

    // Saved before Disable, since LoggerHandle returns 0 once the GUID is disabled.
    const TRACEHANDLE enabledHandle = session->LoggerHandle(control);
    ASSERT_EQ(session->Disable(control), ERROR_SUCCESS);
    auto calls = provider.Calls();
    ASSERT_EQ(calls.size(), expectedCalls + 1);
    EXPECT_EQ(calls.back().code, WMI_DISABLE_EVENTS);
    EXPECT_EQ(calls.back().logger, enabledHandle);
    EXPECT_EQ(provider.logger.load(), 0u);
    EXPECT_EQ(session->LoggerHandle(control), 0u);
    // A second Disable finds nothing enabled and sends no request, as the unchanged call count
    // shows.
    EXPECT_EQ(session->Disable(control), static_cast<ULONG>(ERROR_NOT_FOUND));
    EXPECT_EQ(provider.Calls().size(), expectedCalls + 1);
}

TEST(EtwEnable, ProviderRegisteredAfterEnableIsEnabledAtRegistration)
{
    const GUID control = TestGuid(2);
    auto session = TraceSession::Start("etw-late-provider");
    ASSERT_TRUE(session);
    ASSERT_EQ(session->Enable(control, TRACE_LEVEL_INFORMATION, 0xC), ERROR_SUCCESS);
    // A provider of another GUID, to show that enabling one GUID reaches no other provider.
    Provider other(TestGuid(3));
    {
        Provider provider(control);
        ASSERT_EQ(provider.status, ERROR_SUCCESS);
        // Enabled by the time registration returns.
        auto calls = provider.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, WMI_ENABLE_EVENTS);
        EXPECT_EQ(calls[0].logger, session->LoggerHandle(control));
        EXPECT_EQ(calls[0].level, TRACE_LEVEL_INFORMATION);
        EXPECT_EQ(calls[0].flags, 0xCu);

        // Stopping the session disables what it enabled before it returns.
        session->Stop();
        calls = provider.Calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].code, WMI_DISABLE_EVENTS);
    }
    EXPECT_TRUE(other.Calls().empty());
    // A stopped session refuses further Enable calls with ERROR_INVALID_HANDLE.
    EXPECT_EQ(session->Enable(control, TRACE_LEVEL_INFORMATION, 0xC), static_cast<ULONG>(ERROR_INVALID_HANDLE));
}

TEST(EtwEnable, AnotherSessionTakesTheProviderOver)
{
    const GUID control = TestGuid(4);
    Provider first(control);
    // Both registrations share one control GUID, so each request reaches both providers.
    Provider second(control);  // two registrations of one control GUID
    auto a = TraceSession::Start("etw-takeover-a");
    auto b = TraceSession::Start("etw-takeover-b");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->LoggerId(), b->LoggerId());
    ASSERT_EQ(a->Enable(control, TRACE_LEVEL_ERROR, 0x1), ERROR_SUCCESS);
    ASSERT_EQ(b->Enable(control, TRACE_LEVEL_VERBOSE, 0x2), ERROR_SUCCESS);
    for (Provider *p : {&first, &second}) {
        auto calls = p->Calls();
        // Exactly two calls per provider: b's enable replaces a's with no disable delivered in
        // between.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(LoggerIdOf(calls[1].logger), b->LoggerId());
        EXPECT_EQ(p->logger.load(), b->LoggerHandle(control));
    }
    // Losing the provider to b leaves a without a handle for the GUID, so its Disable returns
    // ERROR_NOT_FOUND and sends nothing.
    EXPECT_EQ(a->LoggerHandle(control), 0u);
    EXPECT_EQ(a->Disable(control), static_cast<ULONG>(ERROR_NOT_FOUND));
    EXPECT_EQ(first.Calls().size(), 2u);
    // Destroying session b disables the GUID in both providers.
    b.reset();
    EXPECT_EQ(first.Calls().back().code, WMI_DISABLE_EVENTS);
    EXPECT_EQ(second.Calls().back().code, WMI_DISABLE_EVENTS);
}

TEST(EtwEnable, SessionNamesAreUniqueWhileRunning)
{
    auto a = TraceSession::Start("etw-name");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Name(), "etw-name");
    // A second Start with a running session's name fails; after Stop the name can be used again
    // even though a still exists.
    EXPECT_FALSE(TraceSession::Start("etw-name"));
    a->Stop();
    EXPECT_TRUE(TraceSession::Start("etw-name"));
}

TEST(EtwEnable, OtherRequestsReachEveryProviderOfTheGuid)
{
    const GUID control = TestGuid(5);
    Provider first(control);
    Provider second(control);
    second.otherResult = 0x1234;
    // Results come back one per provider in registration order: first answers its default
    // ERROR_INVALID_PARAMETER (87), second its 0x1234.
    EXPECT_EQ(winplat::SendTraceProviderRequest(control, WMI_GET_ALL_DATA), (std::vector<ULONG>{87, 0x1234}));
    EXPECT_EQ(first.Calls().back().code, WMI_GET_ALL_DATA);
    // A GUID no provider registered yields an empty result list.
    EXPECT_TRUE(winplat::SendTraceProviderRequest(TestGuid(6), WMI_GET_ALL_DATA).empty());
}

TEST(EtwRegistration, BadArgumentsAndHandles)
{
    const GUID control = TestGuid(7);
    TRACE_GUID_REGISTRATION reg = {&control, nullptr};
    TRACE_GUID_REGISTRATION noGuid = {nullptr, nullptr};
    TRACEHANDLE handle = 0x77;
    auto callback = [](WMIDPREQUESTCODE, PVOID, ULONG *, PVOID) -> ULONG { return 0; };
    struct Case {
        const char *name;
        WMIDPREQUEST callback;
        LPCGUID control;
        ULONG count;
        PTRACE_GUID_REGISTRATION regs;
        PTRACEHANDLE handle;
    } cases[] = {
        {"no callback", nullptr, &control, 1, &reg, &handle},
        {"no control GUID", callback, nullptr, 1, &reg, &handle},
        {"no entries", callback, &control, 0, &reg, &handle},
        {"no entry array", callback, &control, 1, nullptr, &handle},
        {"entry without GUID", callback, &control, 1, &noGuid, &handle},
        {"no handle out", callback, &control, 1, &reg, nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(RegisterTraceGuidsW(c.callback, nullptr, c.control, c.count, c.regs, nullptr, nullptr, c.handle),
                  static_cast<ULONG>(ERROR_INVALID_PARAMETER))
            << c.name;
        // A refused registration leaves the caller's handle as it was, still 0x77.
        EXPECT_EQ(handle, 0x77u) << c.name;
    }

    EXPECT_EQ(UnregisterTraceGuids(0), static_cast<ULONG>(ERROR_INVALID_HANDLE));
    ASSERT_EQ(RegisterTraceGuidsW(callback, nullptr, &control, 1, &reg, nullptr, nullptr, &handle), ERROR_SUCCESS);
    EXPECT_EQ(UnregisterTraceGuids(handle), ERROR_SUCCESS);
    // A handle is good for one unregistration only.
    EXPECT_EQ(UnregisterTraceGuids(handle), static_cast<ULONG>(ERROR_INVALID_HANDLE));

    SetLastError(0);
    // A null request buffer yields INVALID_HANDLE_VALUE and sets ERROR_INVALID_PARAMETER.
    EXPECT_EQ(GetTraceLoggerHandle(nullptr), static_cast<TRACEHANDLE>(reinterpret_cast<ULONG_PTR>(INVALID_HANDLE_VALUE)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ULONG notABuffer[8] = {};
    // A zeroed buffer that no session produced is not accepted as an enable context either.
    EXPECT_EQ(GetTraceLoggerHandle(notABuffer), static_cast<TRACEHANDLE>(reinterpret_cast<ULONG_PTR>(INVALID_HANDLE_VALUE)));
    SetLastError(0);
    // Logger handle 0 reports level 0 and flags 0 and sets ERROR_INVALID_HANDLE.
    EXPECT_EQ(GetTraceEnableLevel(0), 0);
    EXPECT_EQ(GetTraceEnableFlags(0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// An unregistered provider gets no callback, and unregistering waits for
// one that is running, so that its library may unload right after.
TEST(EtwRegistration, UnregisterWaitsForARunningCallback)
{
    // entered and release are guarded by mu and signalled through cv; finished is atomic because
    // the unregistering thread reads it without the lock.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false;
        bool release = false;
        std::atomic<bool> finished{false};
        std::atomic<int> calls{0};
    } gate;
    // Blocks inside the enable request until the test sets release, holding the callback in
    // progress.
    auto callback = [](WMIDPREQUESTCODE, PVOID context, ULONG *, PVOID) -> ULONG {
        auto *g = static_cast<Gate *>(context);
        g->calls++;
        std::unique_lock lock(g->mu);
        g->entered = true;
        g->cv.notify_all();
        g->cv.wait(lock, [&] { return g->release; });
        g->finished = true;
        return 0;
    };
    const GUID control = TestGuid(8);
    TRACE_GUID_REGISTRATION reg = {&control, nullptr};
    TRACEHANDLE handle = 0;
    ASSERT_EQ(RegisterTraceGuidsW(callback, &gate, &control, 1, &reg, nullptr, nullptr, &handle), ERROR_SUCCESS);
    auto session = TraceSession::Start("etw-unregister");
    ASSERT_TRUE(session);

    // This Enable stays blocked in the callback until release.
    testsupport::TestThread enabler([&] { session->Enable(control, TRACE_LEVEL_INFORMATION, 1); });
    {
        std::unique_lock lock(gate.mu);
        gate.cv.wait(lock, [&] { return gate.entered; });
    }
    bool calling = false;
    bool unregistered = false;
    bool finishedWhenUnregistered = false;
    // Sets calling under the lock just before UnregisterTraceGuids, so the main thread knows the
    // call is starting.
    testsupport::TestThread unregisterer([&] {
        {
            std::lock_guard lock(gate.mu);
            calling = true;
            gate.cv.notify_all();
        }
        EXPECT_EQ(UnregisterTraceGuids(handle), ERROR_SUCCESS);
        // Sampled right after Unregister returns: true only if the callback had already finished.
        finishedWhenUnregistered = gate.finished;
        std::lock_guard lock(gate.mu);
        unregistered = true;
        gate.cv.notify_all();
    });
    {
        // A correct UnregisterTraceGuids cannot return while the callback is
        // held; a wrong one returns at once, well within the wait.
        std::unique_lock lock(gate.mu);
        gate.cv.wait(lock, [&] { return calling; });
        // wait_for returns false when unregistered stays false for the whole 200 ms.
        EXPECT_FALSE(gate.cv.wait_for(lock, 200ms, [&] { return unregistered; }));
        gate.release = true;
        gate.cv.notify_all();
    }
    unregisterer.Join();
    // The enabler can only finish once the callback was released.
    enabler.Join();
    EXPECT_TRUE(finishedWhenUnregistered);

    // The session still holds the GUID enabled, so Disable and Enable succeed, yet gate.calls
    // staying at 1 shows the unregistered callback is not invoked again.
    ASSERT_EQ(session->Disable(control), ERROR_SUCCESS);
    ASSERT_EQ(session->Enable(control, TRACE_LEVEL_INFORMATION, 1), ERROR_SUCCESS);
    EXPECT_EQ(gate.calls.load(), 1);
}

// ---- Messages ------------------------------------------------------------------------------

ULONG TraceThroughVa(TRACEHANDLE logger, ULONG options, LPCGUID guid, ULONG number, ...)
{
    va_list ap;
    va_start(ap, number);
    const ULONG status = TraceMessageVa(logger, options, guid, static_cast<USHORT>(number), ap);
    va_end(ap);
    return status;
}

// Copies n raw bytes so arguments compare as byte vectors.
std::vector<BYTE> Bytes(const void *p, size_t n)
{
    const BYTE *b = static_cast<const BYTE *>(p);
    return std::vector<BYTE>(b, b + n);
}

TEST(EtwMessages, ArgumentsAndOptionsRoundTrip)
{
    const GUID control = TestGuid(9);
    Provider provider(control);
    auto session = TraceSession::Start("etw-messages");
    ASSERT_TRUE(session);
    ASSERT_EQ(session->Enable(control, TRACE_LEVEL_INFORMATION, 0x8), ERROR_SUCCESS);
    // The handle the provider was given in its enable callback, used as drivers would.
    const TRACEHANDLE logger = provider.logger;
    constexpr ULONG kAll = TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP |
                           TRACE_MESSAGE_SYSTEMINFO;

    const ULONG value = 0x8007001F;
    const WCHAR text[] = u"COM7";
    const BYTE empty = 0;
    const auto before = std::chrono::system_clock::now();
    // Arguments are pointer and size pairs ending in nullptr; SIZE_T{0} keeps the last size the
    // same width as the others in the variadic list.
    ASSERT_EQ(TraceMessage(logger, kAll, &kMessageGuid, 42, &value, sizeof(value), text, sizeof(text), &kMessageGuid,
                           sizeof(GUID), &empty, SIZE_T{0}, nullptr),
              ERROR_SUCCESS);
    // A message with no arguments at all.
    ASSERT_EQ(TraceMessage(logger, kAll, &kMessageGuid, 43, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(TraceThroughVa(logger, TRACE_MESSAGE_GUID, &kMessageGuid, 44, &value, sizeof(value), nullptr),
              ERROR_SUCCESS);

    const auto records = session->Messages();
    ASSERT_EQ(records.size(), 3u);
    const TraceRecord &r = records[0];
    EXPECT_EQ(r.messageGuid, kMessageGuid);
    EXPECT_EQ(r.messageNumber, 42);
    EXPECT_EQ(r.options, kAll);
    ASSERT_EQ(r.arguments.size(), 4u);
    EXPECT_EQ(r.arguments[0], Bytes(&value, sizeof(value)));
    EXPECT_EQ(r.arguments[1], Bytes(text, sizeof(text)));
    EXPECT_EQ(r.arguments[2], Bytes(&kMessageGuid, sizeof(GUID)));
    // A zero-size argument is kept as an empty entry rather than dropped.
    EXPECT_TRUE(r.arguments[3].empty());
    ULONG read = 0;
    EXPECT_TRUE(r.ArgumentAsUlong(0, &read));
    EXPECT_EQ(read, value);
    // The 10-byte text argument is not read as a ULONG.
    EXPECT_FALSE(r.ArgumentAsUlong(1, &read));
    // TRACE_MESSAGE_SYSTEMINFO fills threadId and processId with the caller's ids.
    EXPECT_EQ(r.threadId, static_cast<ULONG>(gettid()));
    EXPECT_EQ(r.processId, static_cast<ULONG>(getpid()));
    // 100 ns units since 1601.
    const LONGLONG beforeStamp =
        116444736000000000LL +
        std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count() / 100;
    EXPECT_GE(r.timeStamp, beforeStamp);
    // 600 * 10000000 units of 100 ns allow up to ten minutes after the start.
    EXPECT_LT(r.timeStamp, beforeStamp + 600LL * 10000000);

    EXPECT_EQ(records[1].messageNumber, 43);
    EXPECT_TRUE(records[1].arguments.empty());
    // Sequence numbers in a session rise by one per message that asks for them.
    EXPECT_EQ(records[1].sequence, r.sequence + 1);
    EXPECT_GE(records[1].timeStamp, r.timeStamp);

    // Options not given leave their fields zero.
    EXPECT_EQ(records[2].messageNumber, 44);
    EXPECT_EQ(records[2].arguments.size(), 1u);
    EXPECT_EQ(records[2].sequence, 0u);
    EXPECT_EQ(records[2].timeStamp, 0);
    EXPECT_EQ(records[2].threadId, 0u);

    // WaitFor also finds a message already collected; Messages() above did not consume any.
    auto found = session->WaitFor([](const TraceRecord &m) { return m.messageNumber == 43; }, 10s);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->sequence, records[1].sequence);
    // Take returns everything collected and empties the session.
    EXPECT_EQ(session->Take().size(), 3u);
    EXPECT_EQ(session->Count(), 0u);
}

TEST(EtwMessages, WaitForSeesMessagesFromOtherThreads)
{
    const GUID control = TestGuid(10);
    Provider provider(control);
    auto session = TraceSession::Start("etw-wait");
    ASSERT_TRUE(session);
    ASSERT_EQ(session->Enable(control, TRACE_LEVEL_INFORMATION, 1), ERROR_SUCCESS);
    testsupport::TestThread writer([&] {
        for (USHORT n = 1; n <= 50; ++n) {
            EXPECT_EQ(TraceMessage(provider.logger, TRACE_MESSAGE_GUID, &kMessageGuid, n, nullptr), ERROR_SUCCESS);
        }
    });
    // Waits up to 60 s for the 50th message while the writer still runs.
    auto last = session->WaitFor([](const TraceRecord &m) { return m.messageNumber == 50; }, 60s);
    writer.Join();
    ASSERT_TRUE(last);
    // No 51st message is ever sent, so this returns nothing after its 20 ms.
    EXPECT_FALSE(session->WaitFor([](const TraceRecord &m) { return m.messageNumber == 51; }, 20ms));
    session->Clear();
    EXPECT_EQ(session->Count(), 0u);
}

TEST(EtwMessages, RefusedMessagesRecordNothing)
{
    const GUID control = TestGuid(11);
    Provider provider(control);
    auto session = TraceSession::Start("etw-refused");
    auto stopped = TraceSession::Start("etw-refused-stopped");
    ASSERT_TRUE(session && stopped);
    ASSERT_EQ(session->Enable(control, TRACE_LEVEL_INFORMATION, 1), ERROR_SUCCESS);
    ASSERT_EQ(stopped->Enable(TestGuid(12), TRACE_LEVEL_INFORMATION, 1), ERROR_SUCCESS);
    // Taken before Stop so a handle of a stopped session can be tried.
    const TRACEHANDLE stoppedHandle = stopped->LoggerHandle(TestGuid(12));
    stopped->Stop();
    const TRACEHANDLE good = provider.logger;
    const ULONG value = 1;

    struct Case {
        const char *name;
        TRACEHANDLE logger;
        ULONG options;
        LPCGUID guid;
        SIZE_T size;
        ULONG expected;
    } cases[] = {
        {"logger handle 0", 0, TRACE_MESSAGE_GUID, &kMessageGuid, 4, ERROR_INVALID_HANDLE},
        {"invalid handle value", ~TRACEHANDLE{0}, TRACE_MESSAGE_GUID, &kMessageGuid, 4, ERROR_INVALID_HANDLE},
        {"logger id no session has", (good & ~TRACEHANDLE{0xFFFF}) | 0xFFFE, TRACE_MESSAGE_GUID, &kMessageGuid, 4,
         ERROR_INVALID_HANDLE},
        {"stopped session", stoppedHandle, TRACE_MESSAGE_GUID, &kMessageGuid, 4, ERROR_INVALID_HANDLE},
        {"GUID option without GUID", good, TRACE_MESSAGE_GUID, nullptr, 4, ERROR_INVALID_PARAMETER},
        {"arguments too large", good, TRACE_MESSAGE_GUID, &kMessageGuid, SIZE_T{1} << 40, ERROR_MORE_DATA},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TraceMessage(c.logger, c.options, c.guid, 1, &value, c.size, nullptr), c.expected) << c.name;
    }
    // Refused calls add no record to either session.
    EXPECT_EQ(session->Count(), 0u);
    EXPECT_EQ(stopped->Count(), 0u);
    // The good handle does work.
    EXPECT_EQ(TraceMessage(good, TRACE_MESSAGE_GUID, &kMessageGuid, 1, &value, sizeof(value), nullptr), ERROR_SUCCESS);
    EXPECT_EQ(session->Count(), 1u);
}

// ---- Concurrency ----------------------------------------------------------------------------------

// Many threads trace through the handle their provider keeps, as drivers do,
// while sessions start, enable, take over, disable and stop, and a reader
// takes messages. Every accepted message is collected once, whole, and in
// each session in the order of its sequence numbers.
TEST(EtwConcurrency, TracingWhileSessionsEnableDisableAndRead)
{
    const GUID control = TestGuid(13);
    Provider provider(control);
    constexpr int kTracers = 8;
    constexpr int kRounds = 150;
    std::atomic<bool> stop{false};
    std::atomic<ULONG> accepted{0};

    // What the reader has checked of each session so far.
    struct Seen {
        // Starts at -1 so index 0, a tracer's first message, passes the strictly-greater check.
        std::vector<long> lastIndex = std::vector<long>(kTracers, -1);
        ULONG lastSequence = 0;
        ULONG count = 0;
    };
    std::mutex sessionsMu;
    std::vector<std::shared_ptr<TraceSession>> sessions;
    std::map<const TraceSession *, Seen> seen;
    // Keyed by session pointer; the reader calls it under sessionsMu and the main thread again
    // only after every thread has joined.
    auto check = [&](const TraceSession *s, const std::vector<TraceRecord> &records) {
        Seen &state = seen[s];
        for (const TraceRecord &r : records) {
            ULONG tracer = 0;
            ULONG index = 0;
            ASSERT_EQ(r.arguments.size(), 2u);
            ASSERT_TRUE(r.ArgumentAsUlong(0, &tracer));
            ASSERT_TRUE(r.ArgumentAsUlong(1, &index));
            ASSERT_LT(tracer, static_cast<ULONG>(kTracers));
            // Within one session each tracer's indexes only rise, though gaps appear where
            // messages went to other sessions or were refused.
            EXPECT_GT(static_cast<long>(index), state.lastIndex[tracer]);
            state.lastIndex[tracer] = index;
            // lastSequence starts at 0, so a session's first record must carry sequence 1 and no
            // record may be skipped.
            EXPECT_EQ(r.sequence, state.lastSequence + 1);
            state.lastSequence = r.sequence;
            EXPECT_EQ(r.messageGuid, kMessageGuid);
        }
        state.count += static_cast<ULONG>(records.size());
    };

    std::vector<testsupport::TestThread> tracers;
    for (int t = 0; t < kTracers; ++t) {
        tracers.emplace_back([&, t] {
            for (ULONG i = 0; !stop.load(); ++i) {
                const ULONG args[2] = {static_cast<ULONG>(t), i};
                // The handle is reloaded on each message because sessions keep taking the provider
                // over, disabling it or stopping.
                const ULONG status = TraceMessage(provider.logger.load(), TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID,
                                                  &kMessageGuid, 7, &args[0], sizeof(ULONG), &args[1], sizeof(ULONG),
                                                  nullptr);
                if (status == ERROR_SUCCESS) {
                    accepted++;
                } else {
                    // The only accepted failure is a handle that is zero or belongs to a stopped
                    // session.
                    EXPECT_EQ(status, static_cast<ULONG>(ERROR_INVALID_HANDLE));
                }
            }
        });
    }
    testsupport::TestThread reader([&] {
        while (!stop.load()) {
            std::lock_guard lock(sessionsMu);
            for (auto &s : sessions) {
                // Take drains each session so the checker sees every record once.
                check(s.get(), s->Take());
            }
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        auto s = std::shared_ptr<TraceSession>(TraceSession::Start("etw-concurrent-" + std::to_string(round)));
        ASSERT_TRUE(s);
        {
            std::lock_guard lock(sessionsMu);
            sessions.push_back(s);
        }
        ASSERT_EQ(s->Enable(control, TRACE_LEVEL_INFORMATION, 1), ERROR_SUCCESS);
        // Every third round (2, 5, 8 and so on) leaves the provider disabled until the next round
        // enables it again.
        if (round % 3 == 2) {
            ASSERT_EQ(s->Disable(control), ERROR_SUCCESS);
        }
        if (round % 4 == 3) {
            std::lock_guard lock(sessionsMu);
            // Stops the previous round's session: round 3 stops the session of round 2, which
            // round 3 has already taken over.
            sessions[round - 1]->Stop();
        }
    }
    stop = true;
    for (auto &t : tracers) {
        t.Join();
    }
    reader.Join();

    // After the joins, stopping and draining every session collects what the reader had not yet
    // taken.
    ULONG collected = 0;
    for (auto &s : sessions) {
        s->Stop();
        check(s.get(), s->Take());
        collected += seen[s.get()].count;
    }
    EXPECT_GT(accepted.load(), 0u);
    // Every message TraceMessage accepted is collected exactly once across all sessions.
    EXPECT_EQ(collected, accepted.load());
}

}  // namespace
