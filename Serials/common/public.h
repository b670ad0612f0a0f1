// What the drivers and the manager agree on: interface classes, private
// control codes and the unique-id size.
#pragma once

#include <windows.h>
#include <winioctl.h>

// {4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34}: one interface per adapter, made by tetherline.
DEFINE_GUID(GUID_DEVINTERFACE_BRIDGE, 0x4C1E7A52, 0x93D0, 0x4B6F, 0xA8, 0xE5, 0x2D, 0x71, 0xC0, 0x6B, 0x9F, 0x34);

// {86E0D1E0-8089-11D0-9CE4-08003E301F73}: the COM-port interface class.
DEFINE_GUID(GUID_DEVINTERFACE_COMPORT, 0x86E0D1E0, 0x8089, 0x11D0, 0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73);

#define FILE_DEVICE_BRIDGE 0x15

#define IOCTL_ADAPTER_GET_READ_SIZE CTL_CODE(FILE_DEVICE_BRIDGE, 0, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_ADAPTER_GET_UNIQUE_ID CTL_CODE(FILE_DEVICE_BRIDGE, 1, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_VPORT_SET_BOUND_ID CTL_CODE(FILE_DEVICE_BRIDGE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_VPORT_GET_BOUND_ID CTL_CODE(FILE_DEVICE_BRIDGE, 3, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(IOCTL_ADAPTER_GET_READ_SIZE == 0x00150000);
static_assert(IOCTL_ADAPTER_GET_UNIQUE_ID == 0x00150004);
static_assert(IOCTL_VPORT_SET_BOUND_ID == 0x00150008);
static_assert(IOCTL_VPORT_GET_BOUND_ID == 0x0015000C);

// An adapter's unique id: 64 UTF-16LE code units, zero padded.
#define UNIQUE_ID_SIZE 128

// The beginning of the instance id of the adapter interface tetherline drives.
#define ADAPTER_INSTANCE_ID_PREFIX u"USB\\VID_2B7D&PID_7A4D&MI_00"
