// The machine's state file as a restart reads it. The first input byte picks
// how the rest reaches the disk: odd, as the whole file (header and body as
// given); even, as the body under a correct header and checksum, so the body
// parser, the stored INF copies and the registry text are reached.
//
// A refused file must leave the machine as it was; a restored machine must
// save a state that restores again. Between inputs the machine goes back to
// no devices and the registry it started with.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzzsupport.h"
#include "machine/machinestate.h"
#include "machine/statefile.h"

namespace {

using simmachine::Machine;
using simmachine::MachineResult;

struct Fixture {
    std::unique_ptr<Machine> machine = fuzzsupport::NewMachine();
    std::string dir = fuzzsupport::TempDirectory("machinestate-fuzz");
    std::string saveDir = dir + "/saved";
    std::string baseline = machine->GetRegistry().SaveText();

    ~Fixture()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string StatePath() const { return dir + "/" + simmachine::kMachineStateFile; }

    // No devices and the starting registry.
    void Reset()
    {
        for (const simmachine::DeviceStatus &device : machine->Devices()) {
            const MachineResult r = machine->RemoveRootDevice(device.node.instanceId);
            FUZZ_CHECK(r, "removing a restored device: " + r.message);
        }
        size_t line = 0;
        std::string reason;
        FUZZ_CHECK(machine->GetRegistry().LoadText(baseline, &line, &reason), reason);
        FUZZ_CHECK(machine->Devices().empty(), "devices left after the reset");
    }

    void ExpectUntouched(const std::string &why)
    {
        FUZZ_CHECK(machine->Devices().empty(), "a refused state left devices: " + why);
        FUZZ_CHECK(machine->GetRegistry().SaveText() == baseline, "a refused state changed the registry: " + why);
    }
};

void WriteRaw(const std::string &path, std::string_view bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, path);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), path);
    FUZZ_CHECK(std::fclose(f) == 0, path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture fixture;
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1) {
        WriteRaw(fixture.StatePath(), rest);
    } else {
        const simmachine::StateFileResult w = simmachine::WriteStateFile(fixture.StatePath(), "simmachine-state", 1, rest);
        FUZZ_CHECK(w, w.message);
    }

    const MachineResult restored = simmachine::RestoreMachineState(*fixture.machine, fixture.dir);
    if (!restored) {
        FUZZ_CHECK(restored.message.find(fixture.StatePath()) != std::string::npos,
                   "a refusal not naming the file: " + restored.message);
        fixture.ExpectUntouched(restored.message);
        return 0;
    }

    // What came back saves, and the saved state restores to the same.
    const MachineResult saved = simmachine::SaveMachineState(*fixture.machine, fixture.saveDir);
    FUZZ_CHECK(saved, saved.message);
    const std::string registry = fixture.machine->GetRegistry().SaveText();
    const size_t devices = fixture.machine->Devices().size();
    fixture.Reset();
    const MachineResult again = simmachine::RestoreMachineState(*fixture.machine, fixture.saveDir);
    FUZZ_CHECK(again, "a saved state does not restore: " + again.message);
    FUZZ_CHECK(fixture.machine->Devices().size() == devices, "a saved state restores other devices");
    FUZZ_CHECK(fixture.machine->GetRegistry().SaveText() == registry, "a saved state restores another registry");
    fixture.Reset();
    return 0;
}
