// The adapter's descriptor tables and its string descriptor 3, as the bridge
// driver reads them while it prepares the hardware. Each input describes one
// adapter; it is plugged into a machine that lives for the whole run, checked
// and unplugged again.
//
// The bridge must start exactly when the first vendor interface has a bulk IN
// and a bulk OUT endpoint, and then hand out the adapter's unique id (cut to
// 64 code units, zero padded; all zeros when the adapter has none) and carry
// data both ways. Any verifier report stops the run.
#include <fuzzer/FuzzedDataProvider.h>

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "public.h"

namespace {

using namespace simmachine;

AdapterDescription Describe(FuzzedDataProvider &in)
{
    AdapterDescription d;
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
        d.vendorId = in.ConsumeIntegral<uint16_t>();
        d.productId = in.ConsumeIntegral<uint16_t>();
    }
    const size_t interfaces = in.ConsumeIntegralInRange<size_t>(0, 4);
    for (size_t i = 0; i < interfaces; ++i) {
        InterfaceDescriptor iface;
        iface.number = in.ConsumeIntegral<uint8_t>();
        iface.alternateSetting = in.ConsumeIntegral<uint8_t>();
        if (in.ConsumeBool()) {
            iface.interfaceClass = usb::kVendorClass;
            iface.subClass = usb::kVendorSubClass;
            iface.protocol = usb::kVendorProtocol;
        } else {
            iface.interfaceClass = in.ConsumeIntegral<uint8_t>();
            iface.subClass = in.ConsumeIntegral<uint8_t>();
            iface.protocol = in.ConsumeIntegral<uint8_t>();
        }
        const size_t endpoints = in.ConsumeIntegralInRange<size_t>(0, 6);
        for (size_t e = 0; e < endpoints; ++e) {
            EndpointDescriptor endpoint;
            endpoint.address = in.ConsumeIntegral<uint8_t>();
            endpoint.attributes = in.ConsumeIntegral<uint8_t>();
            endpoint.maxPacketSize = in.ConsumeIntegral<uint16_t>();
            endpoint.interval = in.ConsumeIntegral<uint8_t>();
            iface.endpoints.push_back(endpoint);
        }
        d.interfaces.push_back(std::move(iface));
    }
    if (in.ConsumeBool()) {
        std::u16string id;
        const size_t units = in.ConsumeIntegralInRange<size_t>(0, usb::kMaxStringCodeUnits);
        for (size_t i = 0; i < units; ++i) {
            id.push_back(static_cast<char16_t>(in.ConsumeIntegral<uint16_t>()));
        }
        d.uniqueId = std::move(id);
    }
    d.receiveFifoSize = in.ConsumeIntegralInRange<uint32_t>(0, 8192);
    d.loopback = true;
    return d;
}

// What the bridge accepts: the first vendor interface, with at least one
// bulk endpoint of each direction.
bool BridgeShouldStart(const AdapterDescription &d)
{
    if (d.vendorId != usb::kVendorId || d.productId != usb::kProductId) {
        return false;
    }
    for (const InterfaceDescriptor &iface : d.interfaces) {
        if (iface.interfaceClass == usb::kVendorClass && iface.subClass == usb::kVendorSubClass &&
            iface.protocol == usb::kVendorProtocol) {
            bool in = false;
            bool out = false;
            for (const EndpointDescriptor &e : iface.endpoints) {
                if (e.Type() == usb::TransferType::Bulk) {
                    (e.IsIn() ? in : out) = true;
                }
            }
            return in && out;
        }
    }
    return false;
}

// A table a USB device may really report: endpoint numbers 1 to 15 with the
// reserved address bits clear, each address once. The adapter model answers
// a transfer from the first endpoint with the address it names, so with a
// repeated address the bridge's pipe may lead to another kind of endpoint and
// its transfers fail; they must fail cleanly, and only then.
bool WellFormed(const AdapterDescription &d)
{
    std::set<uint8_t> addresses;
    for (const InterfaceDescriptor &iface : d.interfaces) {
        for (const EndpointDescriptor &e : iface.endpoints) {
            if ((e.address & 0x0F) == 0 || (e.address & 0x70) != 0 || !addresses.insert(e.address).second) {
                return false;
            }
        }
    }
    return true;
}

void Exercise(Machine &machine, const AdapterHandle &adapter, const AdapterDescription &d)
{
    const auto paths = machine.Interfaces(GUID_DEVINTERFACE_BRIDGE);
    FUZZ_CHECK(paths.size() == 1, "a started bridge without its one interface");
    Machine::FileId file = 0;
    FUZZ_CHECK(machine.OpenFile(paths[0].path, GENERIC_READ | GENERIC_WRITE, 0, &file) == S_OK,
               "the bridge does not open");

    std::vector<uint8_t> id(UNIQUE_ID_SIZE, 0xCC);
    ULONG_PTR got = 0;
    const HRESULT hr =
        machine.DeviceIoControl(file, IOCTL_ADAPTER_GET_UNIQUE_ID, nullptr, 0, id.data(), UNIQUE_ID_SIZE, &got);
    FUZZ_CHECK(hr == S_OK && got == UNIQUE_ID_SIZE, "the unique id cannot be read");
    const std::vector<uint8_t> expected = fuzzsupport::IdBytes(d.uniqueId.value_or(u""));
    FUZZ_CHECK(id == expected, "the bridge hands out another unique id than the adapter's");

    // A few bytes out and back over whatever bulk pipes it chose.
    if (d.receiveFifoSize >= 4) {
        const uint8_t text[4] = {'p', 'i', 'n', 'g'};
        const bool wellFormed = WellFormed(d);
        const HRESULT wrote = machine.WriteFile(file, text, sizeof text, &got);
        FUZZ_CHECK(SUCCEEDED(wrote) || !wellFormed, "a write to the bridge failed");
        if (SUCCEEDED(wrote)) {
            FUZZ_CHECK(got == sizeof text, "a short write to the bridge");
            uint8_t back[4] = {};
            size_t have = 0;
            while (have < sizeof back) {
                const HRESULT read = machine.ReadFile(file, back + have, ULONG(sizeof back - have), &got);
                FUZZ_CHECK(SUCCEEDED(read) || !wellFormed, "a read from the bridge failed");
                if (FAILED(read)) {
                    break;
                }
                FUZZ_CHECK(got != 0, "a read from the bridge came back empty");
                have += got;
            }
            FUZZ_CHECK(have < sizeof back || std::equal(back, back + 4, text), "the bridge's loopback changed the data");
        }
    }
    machine.CloseFile(file);
    (void)adapter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::unique_ptr<Machine> machine = fuzzsupport::NewMachine();
    FuzzedDataProvider in(data, size);
    const AdapterDescription description = Describe(in);

    AdapterHandle adapter;
    const MachineResult plugged = machine->PlugAdapter(description, &adapter);
    FUZZ_CHECK(adapter, "the adapter was not plugged: " + plugged.message);
    DeviceStatus status;
    FUZZ_CHECK(machine->GetDeviceStatus(adapter.instanceId, &status), "the plugged adapter has no node");
    const bool shouldStart = BridgeShouldStart(description);
    FUZZ_CHECK(status.started == shouldStart, std::string("the bridge ") + (status.started ? "started" : "did not start") +
                                                  ": " + plugged.message);
    if (status.started) {
        Exercise(*machine, adapter, description);
    }
    const MachineResult unplugged = machine->UnplugAdapter(adapter);
    FUZZ_CHECK(unplugged, "unplug: " + unplugged.message);
    FUZZ_CHECK(machine->Devices().empty(), "a node left after the unplug");
    return 0;
}
