// Program I/O to the virtual serial port driver (see iofuzz.h): one port,
// bound to one looped-back adapter, for the whole run. Before each input the
// port gets its binding and a known configuration back, as a program that
// opens it would set it up, and nothing the last input left to read.
#include <ntddser.h>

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
    std::u16string uniqueId = MakeUniqueId(u"fuzz");
    fuzzsupport::IoTarget target;

    Fixture()
    {
        MachineResult r = machine->PlugAdapter(StandardAdapter(uniqueId), &adapter);
        FUZZ_CHECK(r, r.message);
        std::u16string port;
        r = machine->InstallRootDevice(fuzzsupport::DriverDirectory() + "/ghostport.inf", u"UMDF\\ghostport", &port);
        FUZZ_CHECK(r, r.message);
        const auto interfaces = machine->Interfaces(GUID_DEVINTERFACE_COMPORT);
        FUZZ_CHECK(interfaces.size() == 1, "no port interface");
        target.machine = machine.get();
        target.instanceId = port;
        target.path = interfaces[0].path;
        target.codes = fuzzsupport::SerialCodes();
        target.codes.push_back(IOCTL_ADAPTER_GET_READ_SIZE);
        target.codes.push_back(IOCTL_ADAPTER_GET_UNIQUE_ID);
        target.codes.push_back(IOCTL_VPORT_SET_BOUND_ID);
        target.codes.push_back(IOCTL_VPORT_GET_BOUND_ID);
        target.receive = [this](const std::vector<uint8_t> &bytes) { adapter.adapter->InjectReceive(bytes); };
    }

    HRESULT Control(Machine::FileId file, ULONG code, const void *input, ULONG length)
    {
        ULONG_PTR got = 0;
        return machine->DeviceIoControl(file, code, input, length, nullptr, 0, &got);
    }

    void Reset()
    {
        Machine::FileId file = 0;
        FUZZ_CHECK(machine->OpenFile(target.path, GENERIC_READ | GENERIC_WRITE, 0, &file) == S_OK,
                   "the port does not open");
        const std::vector<uint8_t> id = fuzzsupport::IdBytes(uniqueId);
        FUZZ_CHECK(Control(file, IOCTL_VPORT_SET_BOUND_ID, id.data(), ULONG(id.size())) == S_OK, "binding the port");
        const SERIAL_BAUD_RATE baud{115200};
        FUZZ_CHECK(Control(file, IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud) == S_OK, "setting the baud rate");
        // What the last input left in the port is read off.
        for (;;) {
            SERIAL_STATUS status{};
            ULONG_PTR got = 0;
            FUZZ_CHECK(machine->DeviceIoControl(file, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status,
                                                &got) == S_OK,
                       "reading the port's status");
            if (status.AmountInInQueue == 0) {
                break;
            }
            std::vector<uint8_t> buffer(status.AmountInInQueue);
            FUZZ_CHECK(machine->ReadFile(file, buffer.data(), ULONG(buffer.size()), &got) == S_OK && got != 0,
                       "reading the port empty");
        }
        machine->CloseFile(file);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture fixture;
    fixture.Reset();
    fuzzsupport::RunIoInput(fixture.target, data, size);
    return 0;
}
