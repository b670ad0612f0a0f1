// What the framework tests' driver library does, set by the test process:
// the driver library forwards its entry points here, and the tests build
// their device, queue and target callbacks themselves.
#pragma once

#include <windows.h>
#include <wudfddi.h>

#include <atomic>
#include <functional>

#define UMDFTEST_API __attribute__((visibility("default")))

namespace umdftest {

// {3D6A0C1E-5B7F-4E29-9A84-C2F10E6B7D53}
inline constexpr CLSID kTestDriverClsid = {0x3D6A0C1E, 0x5B7F, 0x4E29, {0x9A, 0x84, 0xC2, 0xF1, 0x0E, 0x6B, 0x7D, 0x53}};

struct DriverHooks {
    // DllMain's answer (TRUE when unset).
    std::function<BOOL(DWORD reason)> dllMain;
    // Written into the library's version record at process attach.
    ULONG versionMinor = 11;
    std::function<HRESULT(IWDFDriver *)> onInitialize;
    std::function<HRESULT(IWDFDriver *, IWDFDeviceInitialize *)> onDeviceAdd;
    std::function<void(IWDFDriver *)> onDeinitialize;
    std::atomic<int> attaches{0};
    std::atomic<int> detaches{0};
    std::atomic<int> entryObjects{0};  // driver callback objects alive
};

UMDFTEST_API DriverHooks &Hooks();
UMDFTEST_API void ResetHooks();

}  // namespace umdftest
