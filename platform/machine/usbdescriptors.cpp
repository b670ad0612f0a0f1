#include "machine/usbdescriptors.h"

#include <utility>

namespace simmachine {

const char *usb::ToString(TransferType type)
{
    switch (type) {
    case TransferType::Control: return "Control";
    case TransferType::Isochronous: return "Isochronous";
    case TransferType::Bulk: return "Bulk";
    case TransferType::Interrupt: return "Interrupt";
    }
    // Reached only for a value that is not one of the four enumerators.
    return "?";
}

InterfaceDescriptor VendorInterface(uint8_t number, std::vector<EndpointDescriptor> endpoints)
{
    return {number, 0, usb::kVendorClass, usb::kVendorSubClass, usb::kVendorProtocol, std::move(endpoints)};
}

InterfaceDescriptor OtherInterface(uint8_t number)
{
    // Communications class, abstract control model: the sort of interface a
    // composite device puts first.
    return {number, 0, 0x02, 0x02, 0x01, {InterruptIn(4)}};
}

AdapterDescription StandardAdapter(std::u16string uniqueId)
{
    AdapterDescription d;
    d.interfaces = {VendorInterface(0, {BulkIn(1), BulkOut(2)})};
    d.uniqueId = std::move(uniqueId);
    return d;
}

std::u16string MakeUniqueId(std::u16string_view seed, size_t codeUnits)
{
    // At most 16 code units are appended per pass, because substr clamps to the fill's length.
    static constexpr std::u16string_view kFill = u"0123456789ABCDEF";
    std::u16string id(seed);
    if (!id.empty())
        id += u'-';
    // Example: an empty seed and 20 units take "0123456789ABCDEF" and then "0123". Seed "ab" and 6
    // units give "ab-012".
    while (id.size() < codeUnits)
        id += kFill.substr(0, codeUnits - id.size());
    // Cuts the id when the seed already exceeds the length. Seed "abcdef" with 4 units gives
    // "abcd", with no dash.
    id.resize(codeUnits);
    return id;
}

namespace layouts {

AdapterDescription VendorInterfaceSecond(std::u16string uniqueId)
{
    AdapterDescription d = StandardAdapter(std::move(uniqueId));
    // The communications interface comes first, so the vendor interface is number 1 and sits at
    // index 1.
    d.interfaces = {OtherInterface(0), VendorInterface(1, {BulkIn(1), BulkOut(2)})};
    return d;
}

AdapterDescription WithInterruptEndpoint(std::u16string uniqueId)
{
    AdapterDescription d = StandardAdapter(std::move(uniqueId));
    d.interfaces = {VendorInterface(0, {BulkIn(1), InterruptIn(3), BulkOut(2)})};
    return d;
}

AdapterDescription TwoBulkIn(std::u16string uniqueId)
{
    AdapterDescription d = StandardAdapter(std::move(uniqueId));
    d.interfaces = {VendorInterface(0, {BulkIn(1, 64), BulkIn(3, 512), BulkOut(2)})};
    return d;
}

AdapterDescription NoBulkOut(std::u16string uniqueId)
{
    AdapterDescription d = StandardAdapter(std::move(uniqueId));
    d.interfaces = {VendorInterface(0, {BulkIn(1)})};
    return d;
}

AdapterDescription NoVendorInterface(std::u16string uniqueId)
{
    AdapterDescription d = StandardAdapter(std::move(uniqueId));
    d.interfaces = {OtherInterface(0)};
    return d;
}

}  // namespace layouts

}  // namespace simmachine
