// Driver installation for plug-and-play devices, as a device console uses it.
#pragma once

#include "windows.h"

// Install even where the device's current driver looks as good.
#define INSTALLFLAG_FORCE 0x00000001

// Installs the driver of the INF at FullInfPath on every present device
// with this hardware id that runs no driver yet, and starts it. FALSE with
// the last error: ERROR_FILE_NOT_FOUND (no such INF), ERROR_GENERAL_SYNTAX
// (not a readable driver INF), ERROR_NO_DRIVER_SELECTED (the INF does not
// list the id), ERROR_NO_SUCH_DEVINST (no present device has the id), or
// why a device's driver could not be installed or started.
// *bRebootRequired, if given, is set on success (never: the stand-in needs
// no restart).
EXTERN_C BOOL WINAPI UpdateDriverForPlugAndPlayDevicesW(HWND hwndParent, LPCWSTR HardwareId, LPCWSTR FullInfPath,
                                                        DWORD InstallFlags, PBOOL bRebootRequired);
