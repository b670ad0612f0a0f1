// What makes the shared driver skeleton the virtual serial port driver.
#pragma once

#include <windows.h>

// {E26B5F31-0C8A-47D9-B1F4-5A9E38D2C017}
DEFINE_GUID(CLSID_PortDriver, 0xE26B5F31, 0x0C8A, 0x47D9, 0xB1, 0xF4, 0x5A, 0x9E, 0x38, 0xD2, 0xC0, 0x17);

// {A85C2E70-4F1B-4D96-B3A7-19E6D05F8C2B}
DEFINE_GUID(PortTraceControl, 0xA85C2E70, 0x4F1B, 0x4D96, 0xB3, 0xA7, 0x19, 0xE6, 0xD0, 0x5F, 0x8C, 0x2B);

#define DRIVER_CLASS_ID CLSID_PortDriver
#define DRIVER_TRACE_CONTROL_GUID PortTraceControl
#define DRIVER_DEVICE_CLASS PortDevice

#include "Device.h"
