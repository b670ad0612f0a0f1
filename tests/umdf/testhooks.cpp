/*
 * Keeps one heap-allocated DriverHooks for the whole process; ResetHooks restores its settable
 * fields but leaves its counters alone.
 */
#include "testhooks.h"

namespace umdftest {

namespace {
DriverHooks *g_hooks = new DriverHooks();
}

DriverHooks &Hooks() { return *g_hooks; }

void ResetHooks()
{
    g_hooks->dllMain = nullptr;
    g_hooks->versionMinor = 11;
    g_hooks->onInitialize = nullptr;
    g_hooks->onDeviceAdd = nullptr;
    g_hooks->onDeinitialize = nullptr;
}

}  // namespace umdftest
