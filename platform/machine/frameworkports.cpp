/*
 * Adapts a simulated USB adapter to the framework's USB function port. The adapter's described
 * interfaces become a fixed layout, built once when the port is made. Control and bulk transfers
 * go straight to the adapter, and each adapter result is converted into the framework's transfer
 * result. Bulk transfers pick their direction from the endpoint address, and their completions are
 * wrapped so the framework's callback receives converted results.
 */
#include "machine/frameworkports.h"

#include <utility>

namespace simmachine {

namespace {

umdf::UsbTransferResult ToPort(const TransferResult &result)
{
    // Starts as Error, so any status value not covered by the switch cases is reported as an
    // error.
    umdf::UsbTransferStatus status = umdf::UsbTransferStatus::Error;
    switch (result.status) {
    case TransferStatus::Success: status = umdf::UsbTransferStatus::Success; break;
    case TransferStatus::Stall: status = umdf::UsbTransferStatus::Stall; break;
    case TransferStatus::Error: status = umdf::UsbTransferStatus::Error; break;
    case TransferStatus::DeviceGone: status = umdf::UsbTransferStatus::Unplugged; break;
    case TransferStatus::Cancelled: status = umdf::UsbTransferStatus::Cancelled; break;
    }
    return {status, result.bytesTransferred};
}

std::vector<umdf::UsbInterfaceLayout> LayoutOf(const AdapterDescription &description)
{
    std::vector<umdf::UsbInterfaceLayout> out;
    for (const InterfaceDescriptor &d : description.interfaces) {
        umdf::UsbInterfaceLayout iface;
        iface.number = d.number;
        iface.alternateSetting = d.alternateSetting;
        iface.interfaceClass = d.interfaceClass;
        iface.subClass = d.subClass;
        iface.protocol = d.protocol;
        for (const EndpointDescriptor &e : d.endpoints) {
            iface.endpoints.push_back({e.address, e.attributes, e.maxPacketSize, e.interval});
        }
        out.push_back(std::move(iface));
    }
    return out;
}

class AdapterFunction final : public umdf::UsbFunctionPort {
public:
    // m_interfaces is built from m_adapter in the initializer list. This works only because
    // m_adapter is declared first; reordering the fields would read an empty pointer.
    explicit AdapterFunction(std::shared_ptr<SimUsbAdapter> adapter)
        : m_adapter(std::move(adapter)), m_interfaces(LayoutOf(m_adapter->Description()))
    {
    }

    const std::vector<umdf::UsbInterfaceLayout> &Interfaces() const override { return m_interfaces; }

    umdf::UsbTransferResult ControlTransfer(const WINUSB_SETUP_PACKET &setup, uint8_t *data, uint32_t length) override
    {
        const SetupPacket packet{setup.RequestType, setup.Request, setup.Value, setup.Index, setup.Length};
        return ToPort(m_adapter->ControlTransfer(packet, data, length));
    }

    umdf::UsbTransferId SubmitBulk(uint8_t endpointAddress, uint8_t *data, uint32_t length,
                                   umdf::UsbTransferCompletion completion) override
    {
        // The framework's completion is moved into this wrapper, and the adapter owns the wrapper
        // until the transfer ends.
        TransferCompletion done = [completion = std::move(completion)](const TransferResult &result) {
            completion(ToPort(result));
        };
        // The direction-in bit of the address chooses the call: an IN endpoint goes to
        // SubmitBulkIn, any other endpoint to SubmitBulkOut.
        if ((endpointAddress & usb::kEndpointDirectionIn) != 0) {
            return m_adapter->SubmitBulkIn(endpointAddress, data, length, std::move(done));
        }
        return m_adapter->SubmitBulkOut(endpointAddress, data, length, std::move(done));
    }

    bool CancelTransfer(umdf::UsbTransferId id) override { return m_adapter->CancelTransfer(id); }

private:
    const std::shared_ptr<SimUsbAdapter> m_adapter;
    const std::vector<umdf::UsbInterfaceLayout> m_interfaces;
};

}  // namespace

std::shared_ptr<umdf::UsbFunctionPort> UsbFunctionOf(std::shared_ptr<SimUsbAdapter> adapter)
{
    // A null adapter gives a null port rather than one whose every call would dereference null.
    if (!adapter) {
        return nullptr;
    }
    return std::make_shared<AdapterFunction>(std::move(adapter));
}

}  // namespace simmachine
