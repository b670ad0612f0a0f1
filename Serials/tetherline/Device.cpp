/*++

Module Name:

    Device.cpp

Abstract:

    The bridge device: the framework device, the two queues and the bridge
    interface; the adapter's vendor interface and bulk pipes, found each
    time the hardware is prepared; and the adapter's control requests (the
    start-up and reset, the unique id, the two halves of a baud rate), each
    one synchronous control transfer on the default pipe.

    The device takes no lock. Its members change only while the hardware is
    prepared or released, when the power-managed queues deliver nothing;
    in between the queues read them from any number of framework threads.

Environment:

    Windows User-Mode Driver Framework 1.11

--*/

#include "Device.h"

#include "IoQueue.h"
#include "WriteIoQueue.h"
#include "trace.h"

TRACE_FILE_GUID(0xDBA202F1, 0xC8A6, 0x48B3, 0xA7, 0x8E, 0x40, 0x9A, 0xF5, 0x15, 0xC1, 0x71);

BridgeDevice::BridgeDevice()
    : m_FxDevice(NULL),
      m_IoQueue(NULL),
      m_WriteQueue(NULL),
      m_UsbTargetDevice(NULL),
      m_UsbInterface(NULL),
      m_BulkInPipe(NULL),
      m_BulkInMaxPacketSize(0),
      m_BulkOutPipe(NULL)
{
    ZeroMemory(m_UniqueId, sizeof(m_UniqueId));
}

HRESULT BridgeDevice::CreateInstance(IWDFDriver *FxDriver, IWDFDeviceInitialize *FxDeviceInit, BridgeDevice **Device)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);

    ATL::CComObject<BridgeDevice> *device = NULL;
    HRESULT hr = ATL::CComObject<BridgeDevice>::CreateInstance(&device);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        return hr;
    }

    // A device the framework did not take is destroyed inside Initialize,
    // when its temporary reference goes.
    hr = device->Initialize(FxDriver, FxDeviceInit);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        return hr;
    }

    *Device = device;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);
    return hr;
}

HRESULT BridgeDevice::Initialize(IWDFDriver *FxDriver, IWDFDeviceInitialize *FxDeviceInit)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);

    m_UsbInterface = NULL;
    m_BulkInPipe = NULL;
    m_BulkOutPipe = NULL;

    FxDeviceInit->SetPowerPolicyOwnership(FALSE);
    FxDeviceInit->AutoForwardCreateCleanupClose(WdfTrue);

    CComPtr<IUnknown> unknown;
    HRESULT hr = this->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&unknown));
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        return hr;
    }

    CComPtr<IWDFDevice> fxDevice;
    hr = FxDriver->CreateDevice(FxDeviceInit, unknown, &fxDevice);
    unknown.Release();
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        return hr;
    }

    // The framework device owns this object, so holding a reference back
    // would keep both alive forever.
    m_FxDevice = fxDevice;

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);
    return hr;
}

HRESULT BridgeDevice::Configure()
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);

    HRESULT hr = BridgeIoQueue::CreateInstance(m_FxDevice, this, &m_IoQueue);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        return hr;
    }

    hr = BridgeWriteQueue::CreateInstance(m_FxDevice, this, &m_WriteQueue);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        return hr;
    }

    // The framework enables the interface when the device starts.
    hr = m_FxDevice->CreateDeviceInterface(&GUID_DEVINTERFACE_BRIDGE, NULL);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        return hr;
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);
    return hr;
}

HRESULT BridgeDevice::OnPrepareHardware(IWDFDevice *pWdfDevice)
{
    UNREFERENCED_PARAMETER(pWdfDevice);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);

    CComPtr<IWDFUsbTargetFactory> factory;
    HRESULT hr = m_FxDevice->QueryInterface(IID_PPV_ARGS(&factory));
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        return hr;
    }

    CComPtr<IWDFUsbTargetDevice> usbTargetDevice;
    hr = factory->CreateUsbTargetDevice(&usbTargetDevice);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        return hr;
    }
    m_UsbTargetDevice = usbTargetDevice;

    // The first interface that is the vendor interface is the one we drive.
    const UCHAR numInterfaces = m_UsbTargetDevice->GetNumInterfaces();
    for (UCHAR i = 0; i < numInterfaces && m_UsbInterface == NULL; i++) {
        CComPtr<IWDFUsbInterface> usbInterface;
        hr = m_UsbTargetDevice->RetrieveUsbInterface(i, &usbInterface);
        if (FAILED(hr)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, i, hr);
            return hr;
        }

        USB_INTERFACE_DESCRIPTOR descriptor;
        ZeroMemory(&descriptor, sizeof(descriptor));
        usbInterface->GetInterfaceDescriptor(&descriptor);
        if (descriptor.bInterfaceClass == BRIDGE_INTERFACE_CLASS &&
            descriptor.bInterfaceSubClass == BRIDGE_INTERFACE_SUBCLASS &&
            descriptor.bInterfaceProtocol == BRIDGE_INTERFACE_PROTOCOL) {
            m_UsbInterface = usbInterface;
        }
    }

    if (m_UsbInterface == NULL) {
        hr = E_UNEXPECTED;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, hr);
        return hr;
    }

    // A later bulk endpoint of the same direction replaces an earlier one.
    const UCHAR numEndPoints = m_UsbInterface->GetNumEndPoints();
    for (UCHAR j = 0; j < numEndPoints; j++) {
        CComPtr<IWDFUsbTargetPipe> pipe;
        hr = m_UsbInterface->RetrieveUsbPipeObject(j, &pipe);
        if (FAILED(hr)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, j, hr);
            continue;
        }

        WINUSB_PIPE_INFORMATION information;
        ZeroMemory(&information, sizeof(information));
        pipe->GetInformation(&information);

        if (pipe->IsInEndPoint() && pipe->GetType() == UsbdPipeTypeBulk) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, information.PipeId,
                        information.MaximumPacketSize);
            m_BulkInPipe = pipe;
            m_BulkInMaxPacketSize = information.MaximumPacketSize;
        } else if (pipe->IsOutEndPoint() && pipe->GetType() == UsbdPipeTypeBulk) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, information.PipeId);
            m_BulkOutPipe = pipe;
        } else {
            // Interrupt, isochronous and control endpoints are not used.
            pipe->DeleteWdfObject();
        }
    }

    if (m_BulkInPipe != NULL && m_BulkOutPipe != NULL) {
        hr = S_OK;
    } else {
        hr = E_UNEXPECTED;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, hr);
    }

    // The device starts with whatever id the adapter gave, even none.
    (void)ReadUniqueId();

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, hr);
    return hr;
}

HRESULT BridgeDevice::OnReleaseHardware(IWDFDevice *pWdfDevice)
{
    UNREFERENCED_PARAMETER(pWdfDevice);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);

    if (m_UsbTargetDevice != NULL) {
        // The interface and pipe objects are its children and go with it.
        m_UsbTargetDevice->DeleteWdfObject();
        m_UsbTargetDevice = NULL;
        m_UsbInterface = NULL;
        m_BulkInPipe = NULL;
        m_BulkOutPipe = NULL;
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);
    return S_OK;
}

HRESULT BridgeDevice::SendControlTransfer(const WINUSB_SETUP_PACKET &SetupPacket, BYTE *Buffer, ULONG Length,
                                          ULONG *BytesTransferred)
{
    *BytesTransferred = 0;

    CComPtr<IWDFIoRequest> request;
    HRESULT hr = m_FxDevice->CreateRequest(NULL, NULL, &request);
    if (FAILED(hr)) {
        return hr;
    }

    // The memory object wraps the caller's buffer in place and, as a child
    // of the request, goes when the request is deleted.
    CComPtr<IWDFMemory> memory;
    if (Length != 0) {
        CComPtr<IWDFDriver> driver;
        m_FxDevice->GetDriver(&driver);
        hr = driver->CreatePreallocatedWdfMemory(Buffer, Length, NULL, request, &memory);
    }

    if (SUCCEEDED(hr)) {
        WINUSB_SETUP_PACKET setup = SetupPacket;
        hr = m_UsbTargetDevice->FormatRequestForControlTransfer(request, &setup, memory, NULL);
    }

    if (SUCCEEDED(hr)) {
        hr = request->Send(m_UsbTargetDevice, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS, 0);
    }

    if (SUCCEEDED(hr)) {
        CComPtr<IWDFRequestCompletionParams> params;
        request->GetCompletionParams(&params);
        hr = params->GetCompletionStatus();

        if (SUCCEEDED(hr)) {
            CComPtr<IWDFUsbRequestCompletionParams> usbParams;
            hr = params->QueryInterface(IID_PPV_ARGS(&usbParams));
            if (SUCCEEDED(hr)) {
                ULONG transferred = 0;
                usbParams->GetDeviceControlTransferParameters(NULL, &transferred, NULL, NULL);
                *BytesTransferred = transferred;
            }
        }
    }

    request->DeleteWdfObject();
    return hr;
}

HRESULT BridgeDevice::SendVendorRequest(UCHAR Request, USHORT Value, USHORT Index)
{
    WINUSB_SETUP_PACKET setup;
    ZeroMemory(&setup, sizeof(setup));
    setup.RequestType = BRIDGE_REQUEST_TYPE_VENDOR_OUT_INTERFACE;
    setup.Request = Request;
    setup.Value = Value;
    setup.Index = Index;

    ULONG transferred = 0;
    return SendControlTransfer(setup, NULL, 0, &transferred);
}

HRESULT BridgeDevice::ReadUniqueId()
{
    // The adapter expects the start-up request before anything else; one
    // that refuses it keeps the id it had.
    HRESULT hr = SendVendorRequest(BRIDGE_REQUEST_RESET, 0, m_UsbInterface->GetInterfaceNumber());
    if (FAILED(hr)) {
        return hr;
    }

    // Cleared first, so a short descriptor or a failed request leaves zeros.
    BYTE descriptor[UNIQUE_ID_DESCRIPTOR_SIZE];
    ZeroMemory(descriptor, sizeof(descriptor));

    WINUSB_SETUP_PACKET setup;
    ZeroMemory(&setup, sizeof(setup));
    setup.RequestType = BRIDGE_REQUEST_TYPE_STANDARD_IN_DEVICE;
    setup.Request = USB_REQUEST_GET_DESCRIPTOR;
    setup.Value = (USB_STRING_DESCRIPTOR_TYPE << 8) | UNIQUE_ID_STRING_INDEX;
    setup.Index = UNIQUE_ID_LANGUAGE_ID;
    setup.Length = sizeof(descriptor);

    ULONG transferred = 0;
    hr = SendControlTransfer(setup, descriptor, sizeof(descriptor), &transferred);

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE);

    CopyMemory(m_UniqueId, descriptor + 2, UNIQUE_ID_SIZE);
    return hr;
}

HRESULT BridgeDevice::SetBaudRate(ULONG BaudRate)
{
    // The adapter assembles its rate from the last low and the last high
    // half: two rates set at once (the queue is parallel) must not
    // interleave their halves, or it runs at a rate nobody asked for.
    Lock();
    HRESULT hr = SendVendorRequest(BRIDGE_REQUEST_BAUD_LOW, (USHORT)(BaudRate & 0xFFFF),
                                   m_UsbInterface->GetInterfaceNumber());
    if (SUCCEEDED(hr)) {
        hr = SendVendorRequest(BRIDGE_REQUEST_BAUD_HIGH, (USHORT)(BaudRate >> 16),
                               m_UsbInterface->GetInterfaceNumber());
    }
    Unlock();
    return hr;
}

HRESULT BridgeDevice::ResetDevice()
{
    // The adapter takes the reset on wIndex 0, whatever the interface's number.
    return SendVendorRequest(BRIDGE_REQUEST_RESET, 1, 0);
}

void BridgeDevice::GetUniqueId(BYTE *Buffer) const
{
    CopyMemory(Buffer, m_UniqueId, UNIQUE_ID_SIZE);
}
