// Program I/O to the bridge driver (see iofuzz.h): one standard adapter,
// looped back, plugged for the whole run.
#include <cstddef>
#include <cstdint>

#include "fuzzsupport.h"
#include "iofuzz.h"
#include "public.h"

namespace {

using namespace simmachine;

struct Fixture {
    std::unique_ptr<Machine> machine = fuzzsupport::NewMachine();
    AdapterHandle adapter;
    fuzzsupport::IoTarget target;

    Fixture()
    {
        const MachineResult r = machine->PlugAdapter(StandardAdapter(MakeUniqueId(u"fuzz")), &adapter);
        FUZZ_CHECK(r, r.message);
        const auto interfaces = machine->Interfaces(GUID_DEVINTERFACE_BRIDGE);
        FUZZ_CHECK(interfaces.size() == 1, "no bridge interface");
        target.machine = machine.get();
        target.instanceId = adapter.instanceId;
        target.path = interfaces[0].path;
        target.codes = fuzzsupport::SerialCodes();
        target.codes.push_back(IOCTL_ADAPTER_GET_READ_SIZE);
        target.codes.push_back(IOCTL_ADAPTER_GET_UNIQUE_ID);
        target.codes.push_back(IOCTL_VPORT_SET_BOUND_ID);
        target.codes.push_back(IOCTL_VPORT_GET_BOUND_ID);
        target.receive = [this](const std::vector<uint8_t> &bytes) { adapter.adapter->InjectReceive(bytes); };
    }

    // What one input left on the line does not reach the next: the bytes
    // are read off through the bridge.
    void Drain()
    {
        Machine::FileId file = 0;
        FUZZ_CHECK(machine->OpenFile(target.path, GENERIC_READ, 0, &file) == S_OK, "the bridge does not open");
        uint8_t buffer[4096];
        for (size_t level = adapter.adapter->ReceiveFifoLevel(); level != 0; level = adapter.adapter->ReceiveFifoLevel()) {
            ULONG_PTR got = 0;
            FUZZ_CHECK(machine->ReadFile(file, buffer, ULONG(std::min(level, sizeof buffer)), &got) == S_OK && got != 0,
                       "reading the line empty failed");
        }
        machine->CloseFile(file);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture fixture;
    fuzzsupport::RunIoInput(fixture.target, data, size);
    fixture.Drain();
    return 0;
}
