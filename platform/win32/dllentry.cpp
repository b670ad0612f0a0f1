// Linked into every driver library: registers the library's DllMain with the
// loader while dlopen runs its constructors.
#include "dllentry.h"

namespace {
__attribute__((constructor)) void RegisterEntryPoint()
{
    winplat::WinRegisterDllEntryPoint(&DllMain);
}
}  // namespace
