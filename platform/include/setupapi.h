// SetupAPI: device information sets, device and interface enumeration,
// device registry properties, device keys, and creating and removing
// devices as a device console does.
//
// A device information set is a handle of its own kind; the devices in it
// are named by SP_DEVINFO_DATA records and its interfaces by
// SP_DEVICE_INTERFACE_DATA records. Every record's cbSize must be the
// structure's size as this build lays it out or as a 32-bit build does
// (SP_DEVINFO_DATA 28, SP_DEVICE_INTERFACE_DATA 28,
// SP_DEVICE_INTERFACE_DETAIL_DATA_W 6, SP_DEVINFO_LIST_DETAIL_DATA_W 550);
// any other size is ERROR_INVALID_USER_BUFFER. Properties and interfaces are
// read from the machine when asked for. A call that fails sets the last
// error and changes no out parameter unless said otherwise.
#pragma once

#include "windows.h"

typedef PVOID HDEVINFO;

typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;  // a DEVINST for the configuration manager (cfgmgr32.h)
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;  // SPINT_*
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

#define SPINT_ACTIVE 0x00000001  // the interface is enabled

// Allocated by the caller with the size the size query reports; DevicePath
// runs on past the declared array to its terminator.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

#define SP_MAX_MACHINENAME_LENGTH (260 + 3)

typedef struct _SP_DEVINFO_LIST_DETAIL_DATA_W {
    DWORD cbSize;
    GUID ClassGuid;
    HANDLE RemoteMachineHandle;  // NULL: the set is of this machine
    WCHAR RemoteMachineName[SP_MAX_MACHINENAME_LENGTH];
} SP_DEVINFO_LIST_DETAIL_DATA_W, *PSP_DEVINFO_LIST_DETAIL_DATA_W;

// SetupDiGetClassDevsW flags. Only interface enumeration of present devices
// (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, with an interface class) is kept
// by the machine; other combinations of real flags are ERROR_NOT_SUPPORTED.
#define DIGCF_PRESENT 0x00000002
#define DIGCF_DEVICEINTERFACE 0x00000010

// Device registry properties.
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_FRIENDLYNAME 0x0000000C
#define SPDRP_PHYSICAL_DEVICE_OBJECT_NAME 0x0000000E
#define SPDRP_MAXIMUM_PROPERTY 0x00000025

// SetupDiOpenDevRegKey: scope and key type.
#define DICS_FLAG_GLOBAL 0x00000001
#define DIREG_DEV 0x00000001  // the device's hardware key
#define DIREG_DRV 0x00000002  // its software key

// SetupDiCreateDeviceInfoW: DeviceName is a class name, and the instance id
// ROOT\<DeviceName>\NNNN is made when the device is registered.
#define DICD_GENERATE_ID 0x00000001

// Class installer functions.
typedef UINT DI_FUNCTION;
#define DIF_REMOVE 0x00000005
#define DIF_REGISTERDEVICE 0x00000019

#define MAX_CLASS_NAME_LEN 32

// ---- Sets ----------------------------------------------------------------------
// An empty set; with a class GUID, only devices of that setup class may join it.
EXTERN_C HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID *ClassGuid, HWND hwndParent);

// A set of the present devices that have an enabled interface of the class
// ClassGuid, in the order their first such interface was registered; the set
// keeps to that interface class. INVALID_HANDLE_VALUE on failure.
EXTERN_C HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND hwndParent,
                                              DWORD Flags);

// The set's setup class (GUID_NULL for none) and machine (this one).
EXTERN_C BOOL WINAPI SetupDiGetDeviceInfoListDetailW(HDEVINFO DeviceInfoSet,
                                                     PSP_DEVINFO_LIST_DETAIL_DATA_W DeviceInfoSetDetailData);

EXTERN_C BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// ---- Devices ---------------------------------------------------------------------
// Adds the device with this instance id to the set (or finds it there) and
// describes it in DeviceInfoData, if given. Unknown id: ERROR_NO_SUCH_DEVINST.
EXTERN_C BOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceInstanceId, HWND hwndParent,
                                            DWORD OpenFlags, PSP_DEVINFO_DATA DeviceInfoData);

// The set's devices by index; ERROR_NO_MORE_ITEMS past the last.
EXTERN_C BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                           PSP_DEVINFO_DATA DeviceInfoData);

// Sizes are in bytes; a REG_SZ property counts its terminator. A buffer that
// is missing or too small fails with ERROR_INSUFFICIENT_BUFFER and reports
// the size needed (and the type); a property the device does not have fails
// with ERROR_INVALID_DATA. Other failures change no out parameter.
EXTERN_C BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                       DWORD Property, PDWORD PropertyRegDataType,
                                                       PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                                       PDWORD RequiredSize);

// Opens the device's hardware key (DIREG_DEV) with the access asked for;
// close it with RegCloseKey. INVALID_HANDLE_VALUE on failure:
// ERROR_KEY_DOES_NOT_EXIST when the device has no such key.
EXTERN_C HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope,
                                          DWORD HwProfile, DWORD KeyType, REGSAM samDesired);

// ---- Interfaces ----------------------------------------------------------------
// The interfaces of class InterfaceClassGuid of one device of the set (or of
// all its devices, in order, when DeviceInfoData is NULL), by index;
// ERROR_NO_MORE_ITEMS past the last. A set made with DIGCF_PRESENT lists
// enabled interfaces only.
EXTERN_C BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                 const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);

// The interface's path. Asked with no detail buffer (size 0), or with one
// too small, it fails with ERROR_INSUFFICIENT_BUFFER and reports in
// *RequiredSize the size to allocate.
EXTERN_C BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet,
                                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                      PSP_DEVINFO_DATA DeviceInfoData);

// ---- Creating and removing devices ------------------------------------------------
// The setup class an INF installs into: its [Version] Class and ClassGuid.
// A name longer than ClassNameSize - 1 fails with ERROR_INSUFFICIENT_BUFFER
// and reports the size needed in *RequiredSize (code units, terminator
// included). ERROR_FILE_NOT_FOUND for a missing file, ERROR_GENERAL_SYNTAX
// for one that is no INF, ERROR_INVALID_CLASS when it names no class.
EXTERN_C BOOL WINAPI SetupDiGetINFClassW(PCWSTR InfName, LPGUID ClassGuid, PWSTR ClassName, DWORD ClassNameSize,
                                         PDWORD RequiredSize);

// A new device of the class in the set, not yet known to the machine:
// give it its hardware ids with SetupDiSetDeviceRegistryPropertyW, then
// register it with DIF_REGISTERDEVICE. Only DICD_GENERATE_ID creation is
// kept (ERROR_NOT_SUPPORTED without it).
EXTERN_C BOOL WINAPI SetupDiCreateDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceName, const GUID *ClassGuid,
                                              PCWSTR DeviceDescription, HWND hwndParent, DWORD CreationFlags,
                                              PSP_DEVINFO_DATA DeviceInfoData);

// SPDRP_HARDWAREID (a multi-string) of a device not yet registered;
// ERROR_NOT_SUPPORTED for other properties and registered devices.
EXTERN_C BOOL WINAPI SetupDiSetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                       DWORD Property, const BYTE *PropertyBuffer,
                                                       DWORD PropertyBufferSize);

// DIF_REGISTERDEVICE: the machine creates the device node (no driver yet);
// its DevInst stays valid and now names the node.
// DIF_REMOVE: the device stops and its node and keys go.
// Other functions are ERROR_NOT_SUPPORTED.
EXTERN_C BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                               PSP_DEVINFO_DATA DeviceInfoData);
