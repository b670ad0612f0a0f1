// How a loaded driver library makes its entry point known to the loader.
// ELF libraries have no PE entry point: each driver links the small
// dllentry object, whose constructor registers DllMain here while dlopen runs.
#pragma once

#include <windows.h>

namespace winplat {

using DllEntryPoint = BOOL(WINAPI *)(HINSTANCE, DWORD, LPVOID);

// Called from the library's constructor during dlopen.
extern "C" void WinRegisterDllEntryPoint(DllEntryPoint entry);

// Called by the loader right after dlopen: the entry point registered by the
// library just opened on this thread (nullptr if it registered none).
DllEntryPoint TakeRegisteredDllEntryPoint();

}  // namespace winplat
