// The Win32 API surface the system uses: base types, errors, GUIDs, critical
// sections, interlocked operations, the last error, DLL entry reasons, device
// I/O, the registry, version and processor queries, the device-change window
// message and the driver assertion report.
#pragma once

#include "guiddef.h"
#include "windef_base.h"
#include "winerror.h"

// ---- Last error (per thread) ----------------------------------------------
EXTERN_C DWORD WINAPI GetLastError(void);
EXTERN_C void WINAPI SetLastError(DWORD dwErrCode);

// ---- Critical sections ----------------------------------------------------
// Recursive, as on Windows. The storage is opaque; DebugInfo holds the lock.
typedef struct _RTL_CRITICAL_SECTION {
    void *DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

EXTERN_C BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spinCount, DWORD flags);
EXTERN_C void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs);
EXTERN_C void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);
EXTERN_C BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs);
EXTERN_C void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);
EXTERN_C void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);

// ---- Interlocked operations (full barriers) --------------------------------
inline LONG InterlockedIncrement(LONG volatile *p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile *p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile *p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile *p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile *p, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile *p, PVOID v)
{
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile *p, PVOID exchange, PVOID comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// ---- DLL entry --------------------------------------------------------------
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// Every driver library defines its entry point; the loader calls it.
EXTERN_C BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);
EXTERN_C BOOL WINAPI DisableThreadLibraryCalls(HMODULE hModule);

// ---- Memory ------------------------------------------------------------------
#define ZeroMemory(p, n) ((void)std::memset((p), 0, (n)))
#define RtlZeroMemory(p, n) ZeroMemory(p, n)
#define CopyMemory(d, s, n) ((void)std::memcpy((d), (s), (n)))
#define RtlCopyMemory(d, s, n) CopyMemory(d, s, n)
#define MoveMemory(d, s, n) ((void)std::memmove((d), (s), (n)))
#define RtlCompareMemory(a, b, n) ::WinCompareMemory((a), (b), (n))
inline SIZE_T WinCompareMemory(const void *a, const void *b, SIZE_T n)
{
    const BYTE *x = static_cast<const BYTE *>(a);
    const BYTE *y = static_cast<const BYTE *>(b);
    SIZE_T i = 0;
    while (i < n && x[i] == y[i]) {
        ++i;
    }
    return i;
}

// ---- Access rights and file constants used by programs and drivers -----------
#define GENERIC_READ 0x80000000UL
#define GENERIC_WRITE 0x40000000UL
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_OVERLAPPED 0x40000000

// ---- Device I/O from programs ------------------------------------------------------
// Synchronous only: a non-NULL OVERLAPPED, or FILE_FLAG_OVERLAPPED at open,
// fails with ERROR_INVALID_PARAMETER.
typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        } s;
        PVOID Pointer;
    } u;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

EXTERN_C HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
EXTERN_C BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
EXTERN_C BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
EXTERN_C BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                     DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                     LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
EXTERN_C BOOL WINAPI CloseHandle(HANDLE hObject);

// ---- Registry ----------------------------------------------------------------------
// Keys come from SetupDiOpenDevRegKey. The calls return their error instead
// of setting the last error. Reading needs KEY_QUERY_VALUE access, writing
// KEY_SET_VALUE (ERROR_ACCESS_DENIED otherwise).
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

// *lpcbData is the buffer's size in bytes and comes back as the value's size.
// With no buffer only type and size are reported; a value larger than the
// buffer fails with ERROR_MORE_DATA, reports type and size and leaves the
// buffer as it was. A missing value is ERROR_FILE_NOT_FOUND.
EXTERN_C LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                      LPBYTE lpData, LPDWORD lpcbData);
// Stores the bytes as given: a string's size counts its terminator.
EXTERN_C LONG WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                                    const BYTE *lpData, DWORD cbData);
EXTERN_C LONG WINAPI RegCloseKey(HKEY hKey);

// ---- Version and processor ------------------------------------------------------------
typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

// What VerifyVersionInfoW compares (type mask bits).
#define VER_MINORVERSION 0x0000001
#define VER_MAJORVERSION 0x0000002
#define VER_BUILDNUMBER 0x0000004
#define VER_SERVICEPACKMINOR 0x0000010
#define VER_SERVICEPACKMAJOR 0x0000020

// How (conditions).
#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5

#define _WIN32_WINNT_WINXP 0x0501
#define _WIN32_WINNT_VISTA 0x0600
#define _WIN32_WINNT_WIN7 0x0601
#define _WIN32_WINNT_WIN8 0x0602
#define _WIN32_WINNT_WINBLUE 0x0603
#define _WIN32_WINNT_WIN10 0x0A00

// Records `Condition` for each bit of `TypeMask` in the mask and returns it.
EXTERN_C ULONGLONG WINAPI VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition);
// Major, minor, service-pack major and minor compare as one version, most
// significant first: a later field decides only where the earlier ones are
// equal. The build number compares on its own. FALSE with
// ERROR_OLD_WIN_VERSION when the running system does not match; an empty
// type mask, a type without a condition or a bit not listed above is
// ERROR_INVALID_PARAMETER.
EXTERN_C BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                                        ULONGLONG dwlConditionMask);

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

typedef struct _SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;
// The machine's own processor, whatever the program was built for.
// PROCESSOR_ARCHITECTURE_UNKNOWN when the machine cannot be asked.
EXTERN_C void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);

// ---- Window messages --------------------------------------------------------------------
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *PMSG, *LPMSG;

// wParam: the event (DBT_*, dbt.h); lParam: its DEV_BROADCAST_HDR.
#define WM_DEVICECHANGE 0x0219

// ---- Driver assertion ----------------------------------------------------------
// A failed driver assertion reports its expression, file and line and ends
// the hosting process. It stays on in every build.
EXTERN_C [[noreturn]] void WINAPI WinDriverAssertFailed(const char *expression, const char *file, int line);
#define WUDF_TEST_DRIVER_ASSERT(expr) \
    ((expr) ? (void)0 : ::WinDriverAssertFailed(#expr, __FILE__, __LINE__))

#include <cstring>
// Non-throwing operator new (std::nothrow), as a Windows C++ build provides it.
#include <new>
