// What makes the shared driver skeleton the bridge driver: its class id, its
// trace provider and the device callback object it creates per adapter.
#pragma once

#include <windows.h>

// {B7092E4D-6A1C-4F85-9D3E-71C5A2F0846B}
DEFINE_GUID(CLSID_BridgeDriver, 0xB7092E4D, 0x6A1C, 0x4F85, 0x9D, 0x3E, 0x71, 0xC5, 0xA2, 0xF0, 0x84, 0x6B);

// {6D3A1F8E-25B4-4C70-8E19-F04B7A6C3D52}: "Microsoft\UMDF\tetherline V1.0"
DEFINE_GUID(BridgeTraceControl, 0x6D3A1F8E, 0x25B4, 0x4C70, 0x8E, 0x19, 0xF0, 0x4B, 0x7A, 0x6C, 0x3D, 0x52);

#define DRIVER_CLASS_ID CLSID_BridgeDriver
#define DRIVER_TRACE_CONTROL_GUID BridgeTraceControl
#define DRIVER_DEVICE_CLASS BridgeDevice

#include "Device.h"
