// Trace points of both drivers.
//
// Each source file names its own message GUID once, after its includes:
//     TRACE_FILE_GUID(0x..., 0x..., 0x..., 0x.., 0x.., 0x.., 0x.., 0x.., 0x.., 0x.., 0x..);
// and writes trace points with
//     TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
// The message number is the trace point's line. Arguments are 32-bit values
// (integers, HRESULTs), wide strings (PCWSTR) or GUIDs (const GUID *).
// A trace point writes only while the provider is started and a logger has
// enabled its flag at its level or above.
#pragma once

#include <windows.h>
#include <evntrace.h>

#include <type_traits>
#include <utility>

#define TRACE_FLAG_DEVICE 0x4
#define TRACE_FLAG_QUEUE 0x8

// The driver's trace provider state (one per driver library).
struct DRIVER_TRACE_CONTROL {
    TRACEHANDLE RegistrationHandle;
    TRACEHANDLE Logger;
    volatile UCHAR Level;
    volatile ULONG Flags;
    GUID ControlGuid;
    DRIVER_TRACE_CONTROL *Next;
};
extern DRIVER_TRACE_CONTROL g_TraceControl;
extern volatile LONG g_TraceStarted;

void StartTracing();
void StopTracing();
ULONG WINAPI DriverTraceCallback(WMIDPREQUESTCODE RequestCode, PVOID Context, ULONG *BufferSize, PVOID Buffer);

#define TRACE_FILE_GUID(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    static constexpr GUID g_TraceFileGuid = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

namespace DriverTrace {

// Read each enable value whole; a trace point may see an enable late.
inline bool Enabled(UCHAR level, ULONG flag)
{
    if (__atomic_load_n(&g_TraceStarted, __ATOMIC_ACQUIRE) == 0) {
        return false;
    }
    const ULONG flags = __atomic_load_n(&g_TraceControl.Flags, __ATOMIC_RELAXED);
    const UCHAR enabledLevel = __atomic_load_n(&g_TraceControl.Level, __ATOMIC_RELAXED);
    return (flags & flag) != 0 && enabledLevel >= level;
}

struct Arg {
    const void *data;
    SIZE_T size;
    ULONG value;  // storage for integer arguments
};

template <class T>
Arg MakeArg(const T &v)
{
    if constexpr (std::is_same_v<std::decay_t<T>, PCWSTR> || std::is_same_v<std::decay_t<T>, PWSTR>) {
        SIZE_T n = 0;
        if (v != nullptr) {
            while (v[n] != 0) {
                ++n;
            }
            return Arg{v, (n + 1) * sizeof(WCHAR), 0};
        }
        return Arg{u"", sizeof(WCHAR), 0};
    } else if constexpr (std::is_same_v<std::decay_t<T>, const GUID *> || std::is_same_v<std::decay_t<T>, GUID *>) {
        return Arg{v, sizeof(GUID), 0};
    } else {
        static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "trace arguments are 32-bit values, wide strings or GUIDs");
        return Arg{nullptr, sizeof(ULONG), static_cast<ULONG>(v)};
    }
}

// TraceMessage takes each argument as a (pointer, size) pair in one flat
// list: item J of that list is argument J/2's pointer when J is even, its
// size when J is odd.
template <size_t J>
auto PointerOrSizeItem(const Arg *list)
{
    if constexpr (J % 2 == 0) {
        return list[J / 2].data;
    } else {
        return list[J / 2].size;
    }
}

template <size_t... J>
void CallTrace(TRACEHANDLE logger, ULONG options, const GUID &fileGuid, USHORT number, const Arg *list,
               std::index_sequence<J...>)
{
    TraceMessage(logger, options, &fileGuid, number, PointerOrSizeItem<J>(list)..., nullptr);
}

template <class... A>
void Write(const GUID &fileGuid, USHORT number, A... args)
{
    Arg list[sizeof...(A) + 1] = {MakeArg(args)..., Arg{nullptr, 0, 0}};
    for (Arg &a : list) {
        if (a.data == nullptr && a.size != 0) {
            a.data = &a.value;
        }
    }
    const TRACEHANDLE logger = __atomic_load_n(&g_TraceControl.Logger, __ATOMIC_RELAXED);
    constexpr ULONG options = TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;
    if constexpr (sizeof...(A) == 0) {
        TraceMessage(logger, options, &fileGuid, number, nullptr);
    } else {
        CallTrace(logger, options, fileGuid, number, list, std::make_index_sequence<2 * sizeof...(A)>{});
    }
}

}  // namespace DriverTrace

#define TraceEvents(level, flag, ...)                                                   \
    do {                                                                                \
        if (::DriverTrace::Enabled((level), (flag))) {                                  \
            ::DriverTrace::Write(g_TraceFileGuid, (USHORT)__LINE__, ##__VA_ARGS__);     \
        }                                                                               \
    } while (0)
