// The configuration manager: device instance ids from device node handles.
// Its calls return a CONFIGRET and leave the last error alone.
#pragma once

#include "windows.h"

typedef DWORD CONFIGRET;
typedef DWORD DEVINST, *PDEVINST;
typedef HANDLE HMACHINE;  // NULL: this machine

#define CR_SUCCESS 0x00000000
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_INVALID_DEVINST CR_INVALID_DEVNODE
#define CR_BUFFER_SMALL 0x0000001A
#define CR_INVALID_MACHINENAME 0x0000002F

// MAX_DEVICE_ID_LEN code units hold any instance id with its terminator.
#define MAX_DEVICE_ID_LEN 200

// Copies the device's instance id and its terminator into Buffer (BufferLen
// code units). A buffer too small for both receives as much of the id as
// fits, without a terminator, and the call returns CR_BUFFER_SMALL. ulFlags
// must be 0. hMachine must be NULL.
EXTERN_C CONFIGRET WINAPI CM_Get_Device_IDW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG ulFlags);
EXTERN_C CONFIGRET WINAPI CM_Get_Device_ID_ExW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG ulFlags,
                                               HMACHINE hMachine);
