// What the machine tests and their small test driver agree on.
#pragma once

#include <windows.h>
#include <winioctl.h>

// {6B3F0D2E-8A47-4C15-9E21-3F58C7A1B904}
DEFINE_GUID(CLSID_MachineTestDriver, 0x6B3F0D2E, 0x8A47, 0x4C15, 0x9E, 0x21, 0x3F, 0x58, 0xC7, 0xA1, 0xB9, 0x04);

// {D2C41E8B-5F03-4A7E-B6D9-0E17A3C85F62}: one interface per test device.
DEFINE_GUID(GUID_DEVINTERFACE_MACHINE_TEST, 0xD2C41E8B, 0x5F03, 0x4A7E, 0xB6, 0xD9, 0x0E, 0x17, 0xA3, 0xC8, 0x5F,
            0x62);

// Input copied to output; information = the bytes copied.
#define IOCTL_MT_ECHO CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input: an HRESULT (4 bytes) and an information value (4 bytes); the request
// completes with both.
#define IOCTL_MT_COMPLETE_WITH CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Output: 3 DWORDs: how often the hardware was prepared, how often released,
// and how many requests were parked.
#define IOCTL_MT_HARDWARE_COUNTS CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Parked in a manual queue and never completed by the driver.
#define IOCTL_MT_PARK CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Hardware key values (from the INF) that steer the driver:
//   Mode (REG_DWORD): 1 fails OnDeviceAdd with MT_ADD_FAILURE, 2 fails
//     OnPrepareHardware with MT_START_FAILURE.
//   LinkName, else PortName (REG_SZ): the symbolic link \DosDevices\Global\<name>.
#define MT_ADD_FAILURE HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)
#define MT_START_FAILURE HRESULT_FROM_WIN32(ERROR_NOT_READY)
