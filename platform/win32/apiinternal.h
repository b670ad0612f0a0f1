// What the Win32 stand-in's files share among themselves: device node
// numbers (DEVINST) and registry key handles. Not part of the API surface.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "programapi.h"

namespace winplat {

inline BOOL FailWithLastError(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// DEVINST values name devices process-wide, one per instance id (compared
// without case), as the configuration manager's device node handles do.
// Never 0; never reused.
DWORD DevInstOf(std::u16string_view instanceId);
// A number for a device that has no instance id yet (a device being created).
DWORD NewDevInst();
// From now on `devInst` names the device `instanceId`, and so does
// DevInstOf(instanceId).
void BindDevInst(DWORD devInst, std::u16string_view instanceId);
// The instance id a number names; false for a number never given out or
// not yet bound.
bool InstanceIdOfDevInst(DWORD devInst, std::u16string *instanceId);

// A registry key handle for RegQueryValueExW, RegSetValueExW and RegCloseKey.
HKEY AddKeyHandle(std::shared_ptr<ProgramBackend> backend, std::u16string keyPath, REGSAM access);

// `path` made absolute against this process's working directory, so that a
// backend in another process reads the same file.
std::u16string AbsoluteFilePath(std::u16string_view path);

}  // namespace winplat
