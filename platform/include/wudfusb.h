// The framework's USB target: the device, its interfaces and pipes.
#pragma once

#include "winusb.h"
#include "wudfddi.h"

// Gives each of the five USB interfaces declared below its interface identifier.
DECLARE_INTERFACE_ID(IWDFUsbTargetFactory, 0x0ECC4BF8, 0xF4FD, 0x487A, 0x87, 0xA0, 0x92, 0x29, 0x36, 0xAC, 0xFD, 0xD6)
DECLARE_INTERFACE_ID(IWDFUsbTargetDevice, 0xC6C9EEE0, 0x4A49, 0x4813, 0xB7, 0x35, 0x4C, 0x63, 0x58, 0xF3, 0xD6, 0xCD)
DECLARE_INTERFACE_ID(IWDFUsbInterface, 0x52115618, 0xD807, 0x408E, 0xA9, 0x3D, 0x9B, 0x14, 0xC7, 0xB4, 0x1F, 0x36)
DECLARE_INTERFACE_ID(IWDFUsbTargetPipe, 0x99BFB0E3, 0x5320, 0x4764, 0x9A, 0x38, 0xE4, 0x40, 0xE4, 0x7C, 0x10, 0xF9)
DECLARE_INTERFACE_ID(IWDFUsbRequestCompletionParams, 0xE20120D3, 0x2A90, 0x485C, 0xBE, 0x1F, 0xB9, 0x61, 0x1A, 0x05, 0x61, 0x4E)

struct IWDFUsbTargetFactory : public IUnknown {
    // Hands back a new USB target device through ppDevice. Like every STDMETHOD here without a
    // return type, it reports the outcome as an HRESULT.
    STDMETHOD(CreateUsbTargetDevice)(IWDFUsbTargetDevice **ppDevice) = 0;
};

// Deleting the target device deletes its interfaces and pipes.
struct IWDFUsbTargetDevice : public IWDFIoTarget {
    // The device is itself an IWDFIoTarget, so requests such as the control transfers formatted
    // below are sent to the device object.
    STDMETHOD_(UCHAR, GetNumInterfaces)() = 0;
    // Returns the interface at InterfaceIndex through ppUsbInterface, with an HRESULT for the
    // outcome.
    STDMETHOD(RetrieveUsbInterface)(UCHAR InterfaceIndex, IWDFUsbInterface **ppUsbInterface) = 0;
    // Prepares pRequest for a control transfer described by SetupPacket, with its data buffer in
    // pMemory at TransferOffset. After completion, GetDeviceControlTransferParameters returns the
    // same kinds of values.
    STDMETHOD(FormatRequestForControlTransfer)(IWDFIoRequest *pRequest, PWINUSB_SETUP_PACKET SetupPacket,
                                               IWDFMemory *pMemory, PWDFMEMORY_OFFSET TransferOffset) = 0;
};

// An interface is a plain IWDFObject, not an I/O target, so requests go to its pipes instead.
struct IWDFUsbInterface : public IWDFObject {
    STDMETHOD_(UCHAR, GetInterfaceNumber)() = 0;
    STDMETHOD_(UCHAR, GetNumEndPoints)() = 0;
    // Copies the descriptor into the caller's buffer. It returns void, so it has no way to report
    // a failure.
    STDMETHOD_(void, GetInterfaceDescriptor)(PUSB_INTERFACE_DESCRIPTOR UsbAltInterfaceDescriptor) = 0;
    // Returns one of this interface's pipes through ppPipe, with an HRESULT for the outcome.
    STDMETHOD(RetrieveUsbPipeObject)(UCHAR PipeIndex, IWDFUsbTargetPipe **ppPipe) = 0;
};

struct IWDFUsbTargetPipe : public IWDFIoTarget {
    // Fills the caller's WINUSB_PIPE_INFORMATION. Like the other void getters here, it cannot
    // report failure.
    STDMETHOD_(void, GetInformation)(PWINUSB_PIPE_INFORMATION pInfo) = 0;
    STDMETHOD_(BOOL, IsInEndPoint)() = 0;
    STDMETHOD_(BOOL, IsOutEndPoint)() = 0;
    STDMETHOD_(USBD_PIPE_TYPE, GetType)() = 0;
};

// Every out parameter may be NULL when the caller does not want it.
struct IWDFUsbRequestCompletionParams : public IWDFRequestCompletionParams {
    // Tells which kind of USB request completed, and so which of the three getters below describes
    // it.
    STDMETHOD_(WDF_USB_REQUEST_TYPE, GetCompletedUsbRequestType)() = 0;
    STDMETHOD_(void, GetDeviceControlTransferParameters)(IWDFMemory **ppMemory, ULONG *pulBytesTransferred,
                                                         SIZE_T *pOffset, PWINUSB_SETUP_PACKET pSetupPacket) = 0;
    // Byte counts for pipe reads and writes are SIZE_T, while the control-transfer getter reports
    // a ULONG.
    STDMETHOD_(void, GetPipeReadParameters)(IWDFMemory **ppMemory, SIZE_T *pulBytesRead, SIZE_T *pOffset) = 0;
    STDMETHOD_(void, GetPipeWriteParameters)(IWDFMemory **ppMemory, SIZE_T *pulBytesWritten, SIZE_T *pOffset) = 0;
};
