// Win32 base: last error, critical sections, DLL entry registration, the
// driver assertion report.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "dllentry.h"
#include "winfaults.h"

namespace {

// Kept per thread, as GetLastError requires, so one thread's failure code never overwrites
// another's.
thread_local DWORD t_lastError = 0;
thread_local winplat::DllEntryPoint t_registeredEntry = nullptr;

// Counts how many upcoming InitializeCriticalSectionEx calls fail with g_failCsError.
// FailCriticalSectionInit sets it.
std::atomic<int> g_failCsInit{0};
std::atomic<DWORD> g_failCsError{ERROR_NOT_ENOUGH_MEMORY};
std::atomic<winplat::faults::AssertHandler> g_assertHandler{nullptr};

std::recursive_mutex *LockOf(LPCRITICAL_SECTION cs)
{
    // DebugInfo holds the recursive_mutex set by InitializeCriticalSectionEx, so the section must
    // be initialized and not yet deleted.
    return static_cast<std::recursive_mutex *>(cs->DebugInfo);
}

}  // namespace

EXTERN_C DWORD WINAPI GetLastError(void) { return t_lastError; }
EXTERN_C void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

EXTERN_C BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spinCount, DWORD flags)
{
    int pending = g_failCsInit.load();
    // The compare-exchange decrements only a positive count, so with concurrent callers each
    // injected failure is taken by exactly one call.
    while (pending > 0) {
        if (g_failCsInit.compare_exchange_weak(pending, pending - 1)) {
            SetLastError(g_failCsError.load());
            return FALSE;
        }
    }
    // A recursive mutex lets the owning thread enter again, as a critical section allows.
    auto *lock = new (std::nothrow) std::recursive_mutex();
    if (lock == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *cs = CRITICAL_SECTION{};
    cs->DebugInfo = lock;
    cs->SpinCount = spinCount;
    (void)flags;
    return TRUE;
}

EXTERN_C void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs)
{
    // This function returns void, so any failure, including an injected one, aborts the process.
    if (!InitializeCriticalSectionEx(cs, 0, 0)) {
        std::fprintf(stderr, "InitializeCriticalSection: out of memory\n");
        std::abort();
    }
}

EXTERN_C void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) { LockOf(cs)->lock(); }
EXTERN_C BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return LockOf(cs)->try_lock() ? TRUE : FALSE; }
EXTERN_C void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) { LockOf(cs)->unlock(); }

EXTERN_C void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs)
{
    delete LockOf(cs);
    cs->DebugInfo = nullptr;
}

EXTERN_C BOOL WINAPI DisableThreadLibraryCalls(HMODULE hModule)
{
    // The loader sends no thread notifications at all, so there is nothing
    // to switch off; the call succeeds for any loaded module.
    if (hModule == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

EXTERN_C void WINAPI WinDriverAssertFailed(const char *expression, const char *file, int line)
{
    // A registered handler runs first, but the report and abort still follow if it returns.
    if (auto handler = g_assertHandler.load()) {
        handler(expression, file, line);
    }
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, file, line);
    std::fflush(stderr);
    std::abort();
}

void winplat::WinRegisterDllEntryPoint(DllEntryPoint entry) { t_registeredEntry = entry; }

winplat::DllEntryPoint winplat::TakeRegisteredDllEntryPoint()
{
    // Taking the entry point clears the slot, so each registration is handed out once on its
    // thread.
    DllEntryPoint entry = t_registeredEntry;
    t_registeredEntry = nullptr;
    return entry;
}

void winplat::faults::FailCriticalSectionInit(int count, DWORD error)
{
    // The error is stored before the count, so a caller that sees the new count also reads the new
    // error.
    g_failCsError.store(error);
    g_failCsInit.store(count);
}

winplat::faults::AssertHandler winplat::faults::SetAssertHandler(AssertHandler handler)
{
    return g_assertHandler.exchange(handler);
}
