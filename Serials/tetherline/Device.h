// The bridge device: one per adapter interface the driver serves. It owns the
// framework device, creates the two queues and the bridge interface, and
// while the hardware is prepared knows the adapter's vendor interface, its
// bulk pipes and its unique id.
#pragma once

#include <windows.h>
#include <atlbase.h>
#include <atlcom.h>
#include <wudfddi.h>
#include <wudfusb.h>
#include <usb.h>

#include "public.h"

class BridgeIoQueue;
class BridgeWriteQueue;

// The adapter's vendor interface.
#define BRIDGE_INTERFACE_CLASS 0xFF
#define BRIDGE_INTERFACE_SUBCLASS 0x01
#define BRIDGE_INTERFACE_PROTOCOL 0x02

// Vendor requests on the default control pipe.
#define BRIDGE_REQUEST_RESET 0xA1      // wValue 0: start-up, 1: reset
#define BRIDGE_REQUEST_BAUD_LOW 0x9A   // wValue: bits 0-15 of the rate
#define BRIDGE_REQUEST_BAUD_HIGH 0x9B  // wValue: bits 16-31 of the rate

// bmRequestType of the requests the driver sends.
#define BRIDGE_REQUEST_TYPE_VENDOR_OUT_INTERFACE 0x41
#define BRIDGE_REQUEST_TYPE_STANDARD_IN_DEVICE 0x80

// The unique id is string descriptor 3, in US English.
#define UNIQUE_ID_STRING_INDEX 3
#define UNIQUE_ID_LANGUAGE_ID 0x0409
// The descriptor's two header bytes (bLength, bDescriptorType) come first.
#define UNIQUE_ID_DESCRIPTOR_SIZE (UNIQUE_ID_SIZE + 2)

class BridgeDevice : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public IPnpCallbackHardware {
public:
    BEGIN_COM_MAP(BridgeDevice)
    COM_INTERFACE_ENTRY(IPnpCallbackHardware)
    END_COM_MAP()

    BridgeDevice();
    virtual ~BridgeDevice() = default;

    // The pointer handed out carries no reference: the framework device's
    // reference keeps the object alive.
    static HRESULT CreateInstance(IWDFDriver *FxDriver, IWDFDeviceInitialize *FxDeviceInit, BridgeDevice **Device);

    HRESULT Configure();

    // IPnpCallbackHardware
    STDMETHOD(OnPrepareHardware)(IWDFDevice *pWdfDevice) override;
    STDMETHOD(OnReleaseHardware)(IWDFDevice *pWdfDevice) override;

    // Adapter control requests; used while the hardware is prepared.
    HRESULT SetBaudRate(ULONG BaudRate);
    HRESULT ResetDevice();

    // Buffer must hold exactly UNIQUE_ID_SIZE bytes.
    void GetUniqueId(BYTE *Buffer) const;

    // Read by the queues; set while the hardware is prepared, before any
    // request is delivered to the power-managed queues.
    IWDFUsbTargetPipe *GetBulkInPipe() const { return m_BulkInPipe; }
    IWDFUsbTargetPipe *GetBulkOutPipe() const { return m_BulkOutPipe; }
    ULONG GetBulkInMaxPacketSize() const { return m_BulkInMaxPacketSize; }

private:
    HRESULT Initialize(IWDFDriver *FxDriver, IWDFDeviceInitialize *FxDeviceInit);

    HRESULT SendControlTransfer(const WINUSB_SETUP_PACKET &SetupPacket, BYTE *Buffer, ULONG Length,
                                ULONG *BytesTransferred);
    HRESULT SendVendorRequest(UCHAR Request, USHORT Value, USHORT Index);
    HRESULT ReadUniqueId();

    // None of these pointers holds a reference: the framework keeps the
    // objects alive (the queues with the device, the interface and pipes as
    // children of the USB target device).
    IWDFDevice *m_FxDevice;
    BridgeIoQueue *m_IoQueue;
    BridgeWriteQueue *m_WriteQueue;
    IWDFUsbTargetDevice *m_UsbTargetDevice;
    IWDFUsbInterface *m_UsbInterface;
    IWDFUsbTargetPipe *m_BulkInPipe;
    ULONG m_BulkInMaxPacketSize;
    IWDFUsbTargetPipe *m_BulkOutPipe;
    BYTE m_UniqueId[UNIQUE_ID_SIZE];
};
