// A test driver that opens every adapter interface and refuses to let an
// adapter go when asked, so that tests can see a removal cancelled.
#pragma once

#include <windows.h>

// {E892276D-4368-4AB1-922D-B59365A350BB}
DEFINE_GUID(CLSID_VetoDriver, 0xE892276D, 0x4368, 0x4AB1, 0x92, 0x2D, 0xB5, 0x93, 0x65, 0xA3, 0x50, 0xBB);

// {F5E2FFF9-8B1F-4DA2-9BA7-EA025F93C32A}
DEFINE_GUID(VetoTraceControl, 0xF5E2FFF9, 0x8B1F, 0x4DA2, 0x9B, 0xA7, 0xEA, 0x02, 0x5F, 0x93, 0xC3, 0x2A);

#define DRIVER_CLASS_ID CLSID_VetoDriver
#define DRIVER_TRACE_CONTROL_GUID VetoTraceControl
#define DRIVER_DEVICE_CLASS VetoDevice

#include "VetoDevice.h"
