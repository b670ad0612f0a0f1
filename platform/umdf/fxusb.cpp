// The USB target: the device (control transfers on the default pipe), its
// interfaces and its pipes (bulk transfers), over the device's USB function.
#include "fxobjects.h"

namespace umdf {

namespace {

// How a transfer's result reaches the driver:
//   Success     S_OK
//   Stall       HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)         the device refused the request
//   Error       HRESULT_FROM_WIN32(ERROR_IO_DEVICE)           bad endpoint or bus error
//   Unplugged   HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED) the function left the bus
//   Cancelled   HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED)   the framework took the transfer back
HRESULT UsbStatus(UsbTransferStatus s)
{
    // Maps each transfer status to the HRESULT in the table above.
    switch (s) {
    case UsbTransferStatus::Success: return S_OK;
    case UsbTransferStatus::Stall: return status::kUsbStall;
    case UsbTransferStatus::Error: return status::kUsbError;
    case UsbTransferStatus::Unplugged: return status::kDeviceGone;
    case UsbTransferStatus::Cancelled: return status::kCancelled;
    }
    // Any value outside the enumerated cases is reported as a USB error.
    return status::kUsbError;
}

}  // namespace

// ---- Target device ------------------------------------------------------------------------------

FxUsbTargetDevice::FxUsbTargetDevice(FxHost &host, FxDevice *device, std::shared_ptr<UsbFunctionPort> function)
    : FxIoTarget(host, FxKind::UsbTargetDevice, device), m_function(std::move(function))
{
}

HRESULT FxUsbTargetDevice::QueryInterfaceImpl(REFIID iid, void **ppv)
{
    return QueryFxObject(this, iid, ppv,
                         {__uuidof(IUnknown), __uuidof(IWDFObject), __uuidof(IWDFIoTarget),
                          __uuidof(IWDFUsbTargetDevice)},
                         static_cast<IWDFUsbTargetDevice *>(this));
}

// Builds one interface object per interface the function reports, using its index, and one pipe
// per endpoint in declared order. Pipes are attached under their interface, and interfaces under
// this target. Because the order is kept, m_pipes[i] matches endpoints[i], which
// RetrieveUsbPipeObject depends on.
void FxUsbTargetDevice::BuildLocked()
{
    const auto &interfaces = m_function->Interfaces();
    for (size_t i = 0; i < interfaces.size(); ++i) {
        auto *iface = new FxUsbInterface(m_host, Device(), this, i);
        iface->AttachLocked(this, nullptr);
        m_interfaces.emplace_back(iface);
        for (const auto &endpoint : interfaces[i].endpoints) {
            auto *pipe = new FxUsbPipe(m_host, Device(), this, endpoint);
            pipe->AttachLocked(iface, nullptr);
            iface->m_pipes.emplace_back(pipe);
        }
    }
}

UCHAR FxUsbTargetDevice::GetNumInterfaces()
{
    // The count is read from the function's layout and narrowed to UCHAR.
    return static_cast<UCHAR>(m_function->Interfaces().size());
}

// The out pointer is nulled before any other check, so every failure leaves it null. The fault
// point fires only after that. The caller receives an external reference.
HRESULT FxUsbTargetDevice::RetrieveUsbInterface(UCHAR InterfaceIndex, IWDFUsbInterface **ppUsbInterface)
{
    if (ppUsbInterface == nullptr) {
        return E_POINTER;
    }
    *ppUsbInterface = nullptr;
    if (HRESULT injected = m_host.Fault(Device(), "IWDFUsbTargetDevice::RetrieveUsbInterface"); FAILED(injected)) {
        return injected;
    }
    std::lock_guard<std::mutex> g(m_host.Lock());
    if (DisposedLocked()) {
        return status::kWrongState;
    }
    if (InterfaceIndex >= m_interfaces.size()) {
        return E_INVALIDARG;
    }
    FxUsbInterface *iface = m_interfaces[InterfaceIndex].get();
    // Unlike a pipe, a disposed interface object is not replaced; asking for it fails with
    // kWrongState.
    if (iface->DisposedLocked()) {
        return status::kWrongState;
    }
    iface->ExternalAddRef();
    *ppUsbInterface = iface;
    return S_OK;
}

// Arguments are checked before the fault point here. The setup packet is copied into the format.
// Any buffer goes into the output region, whichever way the setup packet says data flows. Offsets
// follow the same rules as MakeRegion: size 64, offset 8, length 0 gives 56 bytes at 8.
HRESULT FxUsbTargetDevice::FormatRequestForControlTransfer(IWDFIoRequest *pRequest, PWINUSB_SETUP_PACKET SetupPacket,
                                                           IWDFMemory *pMemory, PWDFMEMORY_OFFSET TransferOffset)
{
    auto *request = As<FxRequest>(pRequest, FxKind::Request);
    if (request == nullptr || SetupPacket == nullptr) {
        return E_INVALIDARG;
    }
    if (HRESULT injected = m_host.Fault(Device(), "IWDFUsbTargetDevice::FormatRequestForControlTransfer"); FAILED(injected)) {
        return injected;
    }
    FxRequest::Format format;
    format.type = WdfRequestUsb;
    format.target = this;
    format.usbControl = true;
    format.setup = *SetupPacket;
    if (pMemory != nullptr) {
        auto *memory = As<FxMemory>(pMemory, FxKind::Memory);
        if (memory == nullptr) {
            return E_INVALIDARG;
        }
        SIZE_T size = memory->Size();
        SIZE_T offset = 0;
        SIZE_T length = size;
        if (TransferOffset != nullptr) {
            if (TransferOffset->BufferOffset > size || TransferOffset->BufferLength > size - TransferOffset->BufferOffset) {
                return E_INVALIDARG;
            }
            offset = TransferOffset->BufferOffset;
            length = TransferOffset->BufferLength != 0 ? TransferOffset->BufferLength : size - offset;
        }
        format.out = FxRegion{FxRef<FxMemory>(memory), offset, length};
    }
    std::lock_guard<std::mutex> g(m_host.Lock());
    return FormatLocked(request, std::move(format));
}

void FxUsbTargetDevice::OnDisposeLocked(Deferred &d)
{
    FxIoTarget::OnDisposeLocked(d);
    // Clearing the vector drops the target's own hold on its interface objects after the base
    // dispose has cancelled requests.
    m_interfaces.clear();
}

HRESULT FxUsbTargetDevice::CheckFormatLocked(const FxRequest::Format &format)
{
    // The default pipe carries control transfers only.
    return format.usbControl ? S_OK : status::kNotSupported;
}

// Disposal reads as closed. Being marked gone reads as the device having left.
HRESULT FxUsbTargetDevice::CanSendLocked()
{
    if (DisposedLocked()) {
        return status::kTargetClosed;
    }
    return m_gone ? status::kDeviceGone : S_OK;
}

void FxUsbTargetDevice::StartLocked(FxRequest *request, Deferred &d)
{
    // The function carries a control transfer out synchronously; run it on a
    // framework thread so that the sender is never completed inside Send.
    FxRef<FxRequest> held(request);
    // The sequence number is captured so a late result is dropped. The result is ignored if the
    // request is no longer outstanding or has been sent again since this send.
    uint64_t sequence = request->SendSequenceLocked();
    const FxRequest::Format &f = request->FormatOf();
    WINUSB_SETUP_PACKET setup = f.setup;
    // The sender's own buffer is passed to the function directly, with no copy. held keeps the
    // request alive until the posted task runs.
    BYTE *data = f.out.Data();
    uint32_t length = static_cast<uint32_t>(f.out.length);
    auto function = m_function;
    FxHost *host = &m_host;
    m_host.Post(Device(), "USB control transfer", [host, held, sequence, setup, data, length, function] {
        // The transfer runs with the host lock released; the lock is taken only to complete the
        // request.
        UsbTransferResult result = function->ControlTransfer(setup, data, length);
        Deferred d(*host);
        std::lock_guard<std::mutex> g(host->Lock());
        if (held->OutstandingLocked() && held->SendSequenceLocked() == sequence) {
            FxRequest::UsbResult usb{WdfUsbRequestTypeDeviceControlTransfer, result.bytesTransferred};
            held->OutgoingDoneLocked(UsbStatus(result.status), result.bytesTransferred, &usb, d);
        }
    });
}

// ---- Interfaces ----------------------------------------------------------------------------------

FxUsbInterface::FxUsbInterface(FxHost &host, FxDevice *device, FxUsbTargetDevice *target, size_t index)
    : FxObject(host, FxKind::UsbInterface, device), m_target(target), m_index(index)
{
}

HRESULT FxUsbInterface::QueryInterfaceImpl(REFIID iid, void **ppv)
{
    return QueryFxObject(this, iid, ppv, {__uuidof(IUnknown), __uuidof(IWDFObject), __uuidof(IWDFUsbInterface)},
                         static_cast<IWDFUsbInterface *>(this));
}

const UsbInterfaceLayout &FxUsbInterface::Descriptor() const
{
    // Reads the function's layout by index on every call rather than keeping a copy.
    return m_target->m_function->Interfaces()[m_index];
}

UCHAR FxUsbInterface::GetInterfaceNumber() { return Descriptor().number; }

UCHAR FxUsbInterface::GetNumEndPoints() { return static_cast<UCHAR>(Descriptor().endpoints.size()); }


void FxUsbInterface::GetInterfaceDescriptor(PUSB_INTERFACE_DESCRIPTOR d)
{
    if (d == nullptr) {
        return;
    }
    const auto &desc = Descriptor();
    // The length is the structure's own size, and no string index is reported.
    d->bLength = sizeof(USB_INTERFACE_DESCRIPTOR);
    d->bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
    d->bInterfaceNumber = desc.number;
    d->bAlternateSetting = desc.alternateSetting;
    d->bNumEndpoints = static_cast<UCHAR>(desc.endpoints.size());
    d->bInterfaceClass = desc.interfaceClass;
    d->bInterfaceSubClass = desc.subClass;
    d->bInterfaceProtocol = desc.protocol;
    d->iInterface = 0;
}

HRESULT FxUsbInterface::RetrieveUsbPipeObject(UCHAR PipeIndex, IWDFUsbTargetPipe **ppPipe)
{
    if (ppPipe == nullptr) {
        return E_POINTER;
    }
    *ppPipe = nullptr;
    if (HRESULT injected = m_host.Fault(Device(), "IWDFUsbInterface::RetrieveUsbPipeObject"); FAILED(injected)) {
        return injected;
    }
    std::lock_guard<std::mutex> g(m_host.Lock());
    if (DisposedLocked()) {
        return status::kWrongState;
    }
    if (PipeIndex >= m_pipes.size()) {
        return E_INVALIDARG;
    }
    FxUsbPipe *pipe = m_pipes[PipeIndex].get();
    if (pipe->DisposedLocked()) {
        // The driver deleted this pipe object: a fresh one stands for the
        // endpoint from now on.
        pipe = new FxUsbPipe(m_host, Device(), m_target.get(), Descriptor().endpoints[PipeIndex]);
        pipe->AttachLocked(this, nullptr);
        m_pipes[PipeIndex] = pipe;
    }
    pipe->ExternalAddRef();
    *ppPipe = pipe;
    return S_OK;
}

// ---- Pipes -------------------------------------------------------------------------------------------

FxUsbPipe::FxUsbPipe(FxHost &host, FxDevice *device, FxUsbTargetDevice *target, UsbEndpointLayout endpoint)
    : FxIoTarget(host, FxKind::UsbPipe, device), m_target(target), m_endpoint(endpoint)
{
}

HRESULT FxUsbPipe::QueryInterfaceImpl(REFIID iid, void **ppv)
{
    return QueryFxObject(this, iid, ppv,
                         {__uuidof(IUnknown), __uuidof(IWDFObject), __uuidof(IWDFIoTarget), __uuidof(IWDFUsbTargetPipe)},
                         static_cast<IWDFUsbTargetPipe *>(this));
}

void FxUsbPipe::GetInformation(PWINUSB_PIPE_INFORMATION pInfo)
{
    if (pInfo == nullptr) {
        return;
    }
    pInfo->PipeType = GetType();
    // PipeId is the endpoint address.
    pInfo->PipeId = m_endpoint.address;
    pInfo->MaximumPacketSize = m_endpoint.maxPacketSize;
    pInfo->Interval = m_endpoint.interval;
}

BOOL FxUsbPipe::IsInEndPoint() { return m_endpoint.IsIn() ? TRUE : FALSE; }

// Any endpoint that is not IN counts as OUT.
BOOL FxUsbPipe::IsOutEndPoint() { return m_endpoint.IsIn() ? FALSE : TRUE; }

// The low two bits of bmAttributes give the transfer type: 0 control, 1 isochronous, 2 bulk, 3
// interrupt. Attributes 0x02 therefore read as bulk.
USBD_PIPE_TYPE FxUsbPipe::GetType() { return static_cast<USBD_PIPE_TYPE>(m_endpoint.attributes & 0x03); }

HRESULT FxUsbPipe::CheckFormatLocked(const FxRequest::Format &format)
{
    // A read needs an IN endpoint and a write an OUT endpoint; a mismatch is E_INVALIDARG. Every
    // other request type is kNotSupported.
    if (format.type == WdfRequestRead) {
        return m_endpoint.IsIn() ? S_OK : E_INVALIDARG;
    }
    if (format.type == WdfRequestWrite) {
        return m_endpoint.IsIn() ? E_INVALIDARG : S_OK;
    }
    return status::kNotSupported;
}

HRESULT FxUsbPipe::CanSendLocked()
{
    if (DisposedLocked()) {
        return status::kTargetClosed;
    }
    // A pipe also refuses once its device target has been marked gone.
    return m_gone || m_target->m_gone ? status::kDeviceGone : S_OK;
}

void FxUsbPipe::StartLocked(FxRequest *request, Deferred &d)
{
    const FxRequest::Format &f = request->FormatOf();
    const bool read = f.type == WdfRequestRead;
    // A read transfers into the output region, and a write from the input region.
    const FxRegion &region = read ? f.out : f.in;
    // The shared host pointer keeps the host alive for a completion that arrives after the target
    // is gone.
    auto host = m_host.shared_from_this();
    FxRef<FxRequest> held(request);
    uint64_t sequence = request->SendSequenceLocked();
    // Runs on the function's thread; the completion callback then goes to a
    // framework thread.
    UsbTransferCompletion done = [host, held, sequence, read](const UsbTransferResult &result) mutable {
        // The request is moved out of the capture, which is why the lambda is mutable. It is reset
        // only after the guard's scope ends, so dropping what may be the last reference happens
        // without the host lock.
        FxRef<FxRequest> request = std::move(held);
        {
            Deferred d(*host);
            std::lock_guard<std::mutex> g(host->Lock());
            // As with control transfers, a completion is applied only to the same send it was
            // started for.
            if (request && request->OutstandingLocked() && request->SendSequenceLocked() == sequence) {
                FxRequest::UsbResult usb{read ? WdfUsbRequestTypePipeRead : WdfUsbRequestTypePipeWrite,
                                         result.bytesTransferred};
                request->OutgoingDoneLocked(UsbStatus(result.status), result.bytesTransferred, &usb, d);
            }
        }
        request.reset();
    };
    auto function = m_target->m_function;
    uint32_t length = static_cast<uint32_t>(region.length);
    UsbTransferId id = function->SubmitBulk(m_endpoint.address, region.Data(), length, std::move(done));
    // The transfer id and the function that owns it are recorded on the request that started it.
    request->m_transfer = id;
    request->m_transferFunction = function;
}

}  // namespace umdf
