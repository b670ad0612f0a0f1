// Pipe information and the control-transfer setup packet.
#pragma once

#include "usb.h"

#pragma pack(push, 1)
// Packed so the record is exactly the 8-byte setup stage of a control transfer; the assert below
// guards that size.
typedef struct _WINUSB_SETUP_PACKET {
    UCHAR RequestType;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Length;
} WINUSB_SETUP_PACKET, *PWINUSB_SETUP_PACKET;
#pragma pack(pop)
static_assert(sizeof(WINUSB_SETUP_PACKET) == 8, "setup packet is 8 bytes");

typedef struct _WINUSB_PIPE_INFORMATION {
    USBD_PIPE_TYPE PipeType;
    // Bit 7 gives the direction, as USB_ENDPOINT_DIRECTION_IN tests.
    UCHAR PipeId;  // endpoint address
    USHORT MaximumPacketSize;
    UCHAR Interval;
} WINUSB_PIPE_INFORMATION, *PWINUSB_PIPE_INFORMATION;
