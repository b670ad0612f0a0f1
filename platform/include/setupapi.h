// SetupAPI: device information sets and device registry properties.
//
// A device information set is a handle of its own kind; the devices in it are
// named by SP_DEVINFO_DATA records, which must carry
// cbSize = sizeof(SP_DEVINFO_DATA). Properties are read from the device when
// asked for, not when the device was opened.
#pragma once

#include "windows.h"

typedef PVOID HDEVINFO;

typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

// Device registry properties (SetupDiGetDeviceRegistryPropertyW).
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_FRIENDLYNAME 0x0000000C
#define SPDRP_PHYSICAL_DEVICE_OBJECT_NAME 0x0000000E
#define SPDRP_MAXIMUM_PROPERTY 0x00000025

// An empty set; with a class GUID, only devices of that class may join it.
EXTERN_C HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID *ClassGuid, HWND hwndParent);

// Adds the device with this instance id to the set (or finds it there) and
// describes it in DeviceInfoData, if given. Unknown id: ERROR_NO_SUCH_DEVINST.
EXTERN_C BOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceInstanceId, HWND hwndParent,
                                            DWORD OpenFlags, PSP_DEVINFO_DATA DeviceInfoData);

// Sizes are in bytes; a REG_SZ property counts its terminator. A buffer that
// is missing or too small fails with ERROR_INSUFFICIENT_BUFFER and reports
// the size needed (and the type); a property the device does not have fails
// with ERROR_INVALID_DATA. Other failures change no out parameter.
EXTERN_C BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                       DWORD Property, PDWORD PropertyRegDataType,
                                                       PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                                       PDWORD RequiredSize);

EXTERN_C BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
