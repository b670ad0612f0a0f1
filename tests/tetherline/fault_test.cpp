// Every framework call the bridge makes on its start-up, I/O and removal
// paths, failed in turn: the paths run once to count the calls, then once per
// call with that call failing. Each failure must end the way the driver
// promises for that step, leave nothing behind for the verifier, and leave a
// device that restarts and is removed as usual.
#include "bridgetest.h"

#include <map>
#include <set>

namespace bridgetest {
namespace {

// Distinct from anything the driver, the framework or the adapter reports.
constexpr HRESULT kInjected = HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES);
constexpr unsigned kPort = 7;
constexpr DWORD kBaud = 9600;

enum Step { StartUp, Open, UniqueId, ReadSize, BaudRate, Reset, WriteData, ReadData, Close, Removal, kSteps };
const char *const kStepNames[kSteps] = {"start-up", "open",  "unique id", "read size", "baud rate",
                                        "reset",    "write", "read",      "close",     "removal"};

using Calls = std::map<std::string, unsigned>;

struct Outcome {
    HRESULT results[kSteps] = {};
    bool started = false;
    simmachine::DeviceProblem problem = simmachine::DeviceProblem::None;
    HRESULT problemStatus = S_OK;
    std::vector<BYTE> uniqueId;
    std::string readBack;
    Calls after[kSteps];  // framework calls counted up to the end of each step
    std::map<std::string, size_t> objects;  // what the framework holds for the device after the I/O
};

class BridgeFaultWalk : public BridgeTest {
protected:
    umdf::DriverHost &Host() { return Machine()->Host(); }

    // Plug, use every request the bridge serves, unplug. With `keep`, the
    // adapter stays plugged (for the restart check) and removal is skipped.
    Outcome Run(const std::u16string &uniqueId, AdapterHandle *kept = nullptr)
    {
        Outcome o;
        AdapterHandle adapter;
        // Unpaced: what is written is there to read as soon as the write is done.
        simmachine::AdapterDescription description = simmachine::StandardAdapter(uniqueId);
        description.line = simmachine::LineKind::Unpaced;
        simmachine::MachineResult plugged = Machine()->PlugAdapter(std::move(description), &adapter, kPort);
        o.results[StartUp] = plugged.hr;
        EXPECT_TRUE(adapter) << plugged.message;
        simmachine::DeviceStatus status;
        if (adapter && Machine()->GetDeviceStatus(adapter.instanceId, &status)) {
            o.started = status.started;
            o.problem = status.problem;
            o.problemStatus = status.problemStatus;
        }
        m_instanceId = adapter.instanceId;
        Snapshot(&o, StartUp);

        if (o.started) {
            ExerciseIo(&o);
        }
        o.objects = Host().Census(m_instanceId).objects;

        if (kept != nullptr) {
            *kept = adapter;
            return o;
        }
        o.results[Removal] = adapter ? Machine()->UnplugAdapter(adapter).hr : E_FAIL;
        Snapshot(&o, Removal);
        return o;
    }

    void ExerciseIo(Outcome *o)
    {
        simmachine::Machine::FileId file = 0;
        o->results[Open] = Machine()->OpenFile(BridgePath(), GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, &file);
        Snapshot(o, Open);
        if (FAILED(o->results[Open])) {
            return;
        }
        ULONG_PTR info = 0;
        o->uniqueId.assign(UNIQUE_ID_SIZE, 0xCC);
        o->results[UniqueId] = Machine()->DeviceIoControl(file, IOCTL_ADAPTER_GET_UNIQUE_ID, nullptr, 0,
                                                          o->uniqueId.data(), UNIQUE_ID_SIZE, &info);
        Snapshot(o, UniqueId);
        o->results[ReadSize] = Machine()->DeviceIoControl(file, IOCTL_ADAPTER_GET_READ_SIZE, nullptr, 0, nullptr, 0,
                                                          &info);
        Snapshot(o, ReadSize);
        DWORD baud = kBaud;
        o->results[BaudRate] =
            Machine()->DeviceIoControl(file, IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud, nullptr, 0, &info);
        Snapshot(o, BaudRate);
        o->results[Reset] = Machine()->DeviceIoControl(file, IOCTL_SERIAL_RESET_DEVICE, nullptr, 0, nullptr, 0, &info);
        Snapshot(o, Reset);
        const std::string text = "walk";
        o->results[WriteData] = Machine()->WriteFile(file, text.data(), static_cast<ULONG>(text.size()), &info);
        Snapshot(o, WriteData);
        if (SUCCEEDED(o->results[WriteData])) {
            // The adapter loops the bytes back; the read takes them.
            std::string back(64, '\0');
            o->results[ReadData] = Machine()->ReadFile(file, back.data(), static_cast<ULONG>(back.size()), &info);
            back.resize(SUCCEEDED(o->results[ReadData]) ? info : 0);
            o->readBack = back;
        }
        Snapshot(o, ReadData);
        Machine()->CloseFile(file);
        Snapshot(o, Close);
    }

    void Snapshot(Outcome *o, Step step) { o->after[step] = Host().FaultPointCalls(m_instanceId); }

    std::u16string m_instanceId;
};

// The step of the paths in which the `nth` call of `point` is made.
Step StepOf(const Outcome &baseline, const std::string &point, unsigned nth)
{
    for (int s = 0; s < kSteps; ++s) {
        auto it = baseline.after[s].find(point);
        if (it != baseline.after[s].end() && it->second >= nth) {
            return static_cast<Step>(s);
        }
    }
    return kSteps;
}

// How a failure during the device's start-up ends.
enum class StartFailure { FailedAdd, FailedStartInjected, FailedStartUnexpected, StartsWithoutId };

const std::map<std::string, StartFailure> kStartUp = {
    // The device's configuration: the framework does not take the device.
    {"IWDFDriver::CreateDevice", StartFailure::FailedAdd},
    {"IWDFDevice::CreateIoQueue", StartFailure::FailedAdd},
    {"IWDFDevice::ConfigureRequestDispatching", StartFailure::FailedAdd},
    {"IWDFDevice::CreateDeviceInterface", StartFailure::FailedAdd},
    // The preparation fails with the call's failure.
    {"IWDFUsbTargetFactory::CreateUsbTargetDevice", StartFailure::FailedStartInjected},
    {"IWDFUsbTargetDevice::RetrieveUsbInterface", StartFailure::FailedStartInjected},
    // A pipe that cannot be had is skipped, and a bridge without both bulk
    // pipes does not start.
    {"IWDFUsbInterface::RetrieveUsbPipeObject", StartFailure::FailedStartUnexpected},
    // The unique-id read: the device starts with the id it had (none yet).
    {"IWDFDevice::CreateRequest", StartFailure::StartsWithoutId},
    {"IWDFDriver::CreatePreallocatedWdfMemory", StartFailure::StartsWithoutId},
    {"IWDFUsbTargetDevice::FormatRequestForControlTransfer", StartFailure::StartsWithoutId},
    {"IWDFIoRequest::Send", StartFailure::StartsWithoutId},
};

TEST_F(BridgeFaultWalk, EveryFrameworkCallOfTheBridgeMayFail)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    Host().ClearFaults();
    const Outcome baseline = Run(id);
    ASSERT_TRUE(baseline.started);
    for (int s = 0; s < kSteps; ++s) {
        ASSERT_EQ(baseline.results[s], S_OK) << kStepNames[s];
    }
    ASSERT_EQ(baseline.uniqueId, IdBytes(id));
    ASSERT_EQ(baseline.readBack, "walk");

    const Calls &total = baseline.after[Removal];
    // The paths make the calls the driver is built from; a walk that saw
    // fewer would prove little.
    for (const char *point : {"IWDFDriver::CreateDevice", "IWDFDevice::CreateIoQueue",
                              "IWDFUsbTargetFactory::CreateUsbTargetDevice", "IWDFUsbInterface::RetrieveUsbPipeObject",
                              "IWDFUsbTargetDevice::FormatRequestForControlTransfer",
                              "IWDFIoTarget::FormatRequestForRead", "IWDFIoTarget::FormatRequestForWrite"}) {
        EXPECT_NE(total.count(point), 0u) << point << " was never called";
    }

    unsigned cases = 0;
    for (const auto &[point, count] : total) {
        for (unsigned nth = 1; nth <= count; ++nth) {
            SCOPED_TRACE(point + " #" + std::to_string(nth));
            const Step step = StepOf(baseline, point, nth);
            ASSERT_LT(step, kSteps);
            SCOPED_TRACE(std::string("during ") + kStepNames[step]);
            ++cases;

            Host().ClearFaults();
            Host().InjectFault(m_instanceId, point, nth, kInjected);
            AdapterHandle adapter;
            const std::u16string caseId = machinetest::TestMachine::NewUniqueId();
            const Outcome o = Run(caseId, &adapter);
            Host().ClearFaults();
            ASSERT_TRUE(adapter);

            if (step == StartUp) {
                auto it = kStartUp.find(point);
                ASSERT_NE(it, kStartUp.end()) << "no expectation for a failure of " << point << " at start-up";
                switch (it->second) {
                case StartFailure::FailedAdd:
                    EXPECT_FALSE(o.started);
                    EXPECT_EQ(o.problem, simmachine::DeviceProblem::FailedAdd);
                    EXPECT_EQ(o.problemStatus, kInjected);
                    break;
                case StartFailure::FailedStartInjected:
                case StartFailure::FailedStartUnexpected:
                    EXPECT_FALSE(o.started);
                    EXPECT_EQ(o.problem, simmachine::DeviceProblem::FailedStart);
                    EXPECT_EQ(o.problemStatus,
                              it->second == StartFailure::FailedStartInjected ? kInjected : E_UNEXPECTED);
                    break;
                case StartFailure::StartsWithoutId:
                    EXPECT_TRUE(o.started);
                    EXPECT_EQ(o.uniqueId, std::vector<BYTE>(UNIQUE_ID_SIZE, 0));
                    break;
                }
            } else {
                ASSERT_TRUE(o.started);
                EXPECT_EQ(o.uniqueId, IdBytes(caseId));
            }
            // The failing step reports the failure; every other step is as
            // it always is.
            for (int s = Open; s <= Close && o.started; ++s) {
                EXPECT_EQ(o.results[s], s == step ? kInjected : S_OK) << kStepNames[s];
            }
            if (o.started && step != WriteData && step != ReadData) {
                EXPECT_EQ(o.readBack, "walk");
            }

            // The device restarts and works.
            simmachine::MachineResult restarted = Machine()->RestartDevice(adapter.instanceId);
            EXPECT_TRUE(restarted) << restarted.message;
            {
                ASSERT_TRUE(Machine().WaitForInterfaces(GUID_DEVINTERFACE_BRIDGE, 1));
                Handle h = OpenBridge();
                EXPECT_EQ(UniqueIdOf(h.get()), IdBytes(caseId));
                // Bytes the failed read left in the adapter come first.
                const std::string expected = step == ReadData ? "walkagain" : "again";
                Win32Result w = Write(h.get(), "again", 5);
                EXPECT_TRUE(w.ok) << w;
                std::string back(64, '\0');
                Win32Result r = Read(h.get(), back.data(), static_cast<DWORD>(back.size()));
                EXPECT_TRUE(r.ok) << r;
                back.resize(r.ok ? r.bytes : 0);
                EXPECT_EQ(back, expected);
            }
            // Holding what a device that never failed holds: nothing the
            // failure made was left behind.
            EXPECT_EQ(Host().Census(adapter.instanceId).objects, baseline.objects);
            // And it goes; the verifier reports anything it still had.
            simmachine::MachineResult unplugged = Machine()->UnplugAdapter(adapter);
            EXPECT_TRUE(unplugged) << unplugged.message;
        }
    }
    for (const auto &[point, count] : total) {
        std::printf("  %s: %u\n", point.c_str(), count);
    }
    RecordProperty("injection_points", static_cast<int>(total.size()));
    RecordProperty("injected_failures", static_cast<int>(cases));
    std::printf("bridge fault walk: %zu framework methods, %u calls failed in turn\n", total.size(), cases);
}

}  // namespace
}  // namespace bridgetest
