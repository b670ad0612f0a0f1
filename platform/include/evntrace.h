// Event tracing: provider registration, the enable state a logger gives a
// provider, and message writing.
#pragma once

#include <cstdarg>

#include "windows.h"

typedef ULONG64 TRACEHANDLE, *PTRACEHANDLE;

typedef enum _WMIDPREQUESTCODE {
    WMI_GET_ALL_DATA = 0,
    WMI_GET_SINGLE_INSTANCE = 1,
    WMI_SET_SINGLE_INSTANCE = 2,
    WMI_SET_SINGLE_ITEM = 3,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
    WMI_ENABLE_COLLECTION = 6,
    WMI_DISABLE_COLLECTION = 7,
    WMI_REGINFO = 8,
    WMI_EXECUTE_METHOD = 9,
} WMIDPREQUESTCODE;

// Control callback: Buffer identifies the logger for enable requests.
typedef ULONG(WINAPI *WMIDPREQUEST)(WMIDPREQUESTCODE RequestCode, PVOID RequestContext, ULONG *BufferSize,
                                    PVOID Buffer);

typedef struct _TRACE_GUID_REGISTRATION {
    LPCGUID Guid;
    HANDLE RegHandle;
} TRACE_GUID_REGISTRATION, *PTRACE_GUID_REGISTRATION;

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

// TraceMessage options.
#define TRACE_MESSAGE_SEQUENCE 1
#define TRACE_MESSAGE_GUID 2
#define TRACE_MESSAGE_COMPONENTID 4
#define TRACE_MESSAGE_TIMESTAMP 8
#define TRACE_MESSAGE_TIMESTAMP_PERF 16
#define TRACE_MESSAGE_SYSTEMINFO 32

EXTERN_C ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid,
                                          ULONG GuidCount, PTRACE_GUID_REGISTRATION TraceGuidReg,
                                          LPCWSTR MofImagePath, LPCWSTR MofResourceName,
                                          PTRACEHANDLE RegistrationHandle);
#define RegisterTraceGuids RegisterTraceGuidsW
EXTERN_C ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle);
EXTERN_C TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer);
EXTERN_C UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE TraceHandle);
EXTERN_C ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE TraceHandle);

// The variable part is a list of (pointer, size) pairs ended by a NULL
// pointer; each pair is one argument of the message. The message number is
// taken as a full ULONG (callers pass a USHORT): va_start on a parameter that
// the default argument promotions widen is undefined.
EXTERN_C ULONG WINAPI TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                                   ULONG MessageNumber, ...);
EXTERN_C ULONG WINAPI TraceMessageVa(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                                     USHORT MessageNumber, va_list MessageArgList);
