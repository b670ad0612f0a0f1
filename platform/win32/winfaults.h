// Fault injection into the Win32 stand-in, for tests only.
#pragma once

#include <windows.h>

namespace winplat::faults {

// The next `count` calls of InitializeCriticalSectionEx fail with `error`.
void FailCriticalSectionInit(int count, DWORD error = ERROR_NOT_ENOUGH_MEMORY);

// What ends the process when a driver assertion fails. Tests replace it to
// observe the report without dying (it must not return normally: throw).
using AssertHandler = void (*)(const char *expression, const char *file, int line);
AssertHandler SetAssertHandler(AssertHandler handler);

}  // namespace winplat::faults
