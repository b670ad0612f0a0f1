// Every framework call the port driver makes on its start-up, binding, I/O
// and removal paths, failed in turn. The paths run once to count the calls;
// then, once per call, they run up to the step that makes it with that call
// failing. The step must end as the driver promises for that failure, the
// verifier must have nothing to report, and the port must still restart,
// bind, carry data both ways and be removed.
#include "portfixture.h"

#include <map>
#include <optional>

#include "machine/machinetext.h"

namespace porttest {
namespace {

// Distinct from anything the drivers, the framework or the adapter report.
constexpr HRESULT kInjected = HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES);
constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED);

enum Step { StartUp, Open, Arrival, Bind, BaudRate, WriteData, Receive, ReadData, Wait, Veto, Close, Unplug, Removal, kSteps };
const char *const kStepNames[kSteps] = {"start-up", "open", "arrival", "bind",  "baud rate", "write",  "receive",
                                        "read",     "wait", "veto",    "close", "unplug",    "removal"};
constexpr HRESULT kInUse = HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE);

using Calls = std::map<std::string, unsigned>;

// What a step did, as far as the walk can see.
struct StepResult {
    HRESULT hr = S_OK;
    bool reading = false;  // the port has a read outstanding on the adapter afterwards
    size_t links = 0;      // remote targets the port holds afterwards
    Bytes data;            // what the step moved (read, transmitted)
    bool operator==(const StepResult &) const = default;
};

std::ostream &operator<<(std::ostream &os, const StepResult &r)
{
    return os << "{hr " << std::hex << static_cast<unsigned>(r.hr) << std::dec << ", reading " << r.reading
              << ", links " << r.links << ", " << r.data.size() << " bytes}";
}

class PortFaultWalk : public PortTest {
protected:
    umdf::DriverHost &Host() { return Sim().Host(); }

    // Waits until neither driver has framework work queued or running.
    void Settle(const std::u16string &adapterInstance)
    {
        EXPECT_TRUE(WaitUntil([&] {
            return Census(m_port).callbacks == 0 &&
                   (adapterInstance.empty() || Census(adapterInstance).callbacks == 0);
        }));
    }

    size_t Links() { return Census(m_port).objects["remote target"]; }

    HRESULT PortIoctl(ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength)
    {
        ULONG_PTR info = 0;
        return Sim().DeviceIoControl(m_file, code, in, inLength, out, outLength, &info);
    }

    // Runs the steps in order, through `last` (all of them by default).
    // Steps after a start-up that failed are not run.
    std::vector<StepResult> Run(Step last = static_cast<Step>(kSteps - 1))
    {
        std::vector<StepResult> results;
        auto done = [&](StepResult r) {
            m_after.push_back(Host().FaultPointCalls(m_port));
            results.push_back(std::move(r));
            return results.size() > static_cast<size_t>(last);
        };
        m_after.clear();

        StepResult r;
        simmachine::MachineResult installed =
            Sim().InstallRootDevice(TestDriverDirectory() + "/ghostport.inf", u"UMDF\\ghostport", &m_port);
        simmachine::DeviceStatus status;
        EXPECT_TRUE(Sim().GetDeviceStatus(m_port, &status)) << installed.message;
        m_started = status.started;
        r.hr = m_started ? S_OK : status.problemStatus;
        if (done(r) || !m_started) {
            return results;
        }

        r = {};
        r.hr = Sim().OpenFile(u"\\\\.\\" + PortNameOf(m_port), GENERIC_READ | GENERIC_WRITE, 0, &m_file);
        if (done(r) || FAILED(r.hr)) {
            return results;
        }

        // An adapter the port is not bound to: listed, idle.
        r = {};
        m_adapter = Plug(m_adapterId);
        EXPECT_TRUE(WaitUntil([&] { return Host().FaultPointCalls(m_port).count("IWDFDevice2::CreateRemoteInterface"); }));
        Settle(m_adapter.instanceId);
        r.links = Links();
        r.reading = m_adapter.adapter->PendingBulkInCount() != 0;
        if (done(r)) {
            return results;
        }

        r = {};
        const Bytes id = IdBytes(m_adapterId);
        r.hr = PortIoctl(IOCTL_VPORT_SET_BOUND_ID, id.data(), static_cast<ULONG>(id.size()), nullptr, 0);
        Settle(m_adapter.instanceId);
        r.links = Links();
        r.reading = m_adapter.adapter->PendingBulkInCount() != 0;
        if (done(r)) {
            return results;
        }

        r = {};
        ULONG rate = 9600;
        r.hr = PortIoctl(IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof rate, nullptr, 0);
        if (done(r)) {
            return results;
        }

        r = {};
        const Bytes out = Text("out");
        ULONG_PTR info = 0;
        r.hr = Sim().WriteFile(m_file, out.data(), static_cast<ULONG>(out.size()), &info);
        Settle(m_adapter.instanceId);
        r.data = m_adapter.adapter->TakeTransmitted();
        if (done(r)) {
            return results;
        }

        r = {};
        m_adapter.adapter->InjectReceive(Text("in"));
        EXPECT_TRUE(WaitUntil([&] { return Buffered() == 2; }));
        Settle(m_adapter.instanceId);
        r.reading = m_adapter.adapter->PendingBulkInCount() != 0;
        if (done(r)) {
            return results;
        }

        r = {};
        r.data.assign(16, 0xCC);
        r.hr = Sim().ReadFile(m_file, r.data.data(), static_cast<ULONG>(r.data.size()), &info);
        r.data.resize(SUCCEEDED(r.hr) ? info : 0);
        if (done(r)) {
            return results;
        }

        // A wait parked on the empty ring, ended by the next chunk.
        r = {};
        {
            ULONG mask = 0;
            HRESULT waited = E_FAIL;
            TestThread waiter([&] { waited = PortIoctl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &mask, sizeof mask); });
            EXPECT_TRUE(WaitUntil([&] { return ParkedWaits(m_port) == 1 || waiter.Done(); }));
            if (!waiter.Done()) {
                // The request's own look at the ring is over before the chunk comes.
                Settle(m_adapter.instanceId);
                const bool reading = m_adapter.adapter->PendingBulkInCount() != 0;
                m_adapter.adapter->InjectReceive(Text("w"));
                if (reading) {
                    EXPECT_TRUE(WaitUntil([&] { return Buffered() == 1; }));
                }
                Settle(m_adapter.instanceId);
            }
            if (!waiter.Done()) {
                // Still parked: closing the file takes it back.
                Sim().CloseFile(m_file);
                m_file = 0;
            }
            waiter.Join();
            r.hr = waited;
            r.reading = m_adapter.adapter->PendingBulkInCount() != 0;
            if (SUCCEEDED(waited)) {
                r.data.assign(reinterpret_cast<const BYTE *>(&mask), reinterpret_cast<const BYTE *>(&mask) + sizeof mask);
            }
        }
        if (done(r)) {
            return results;
        }

        // Another driver that holds the adapter open refuses its orderly
        // removal: the port closed its target for the query and reopens it.
        r = {};
        EXPECT_TRUE(Sim().InstallRootDevice(TestDriverDirectory() + "/vetodriver.inf", u"UMDF\\vetodriver", &m_veto));
        // Its arrival callback is over (its target made and opened) and the
        // adapter has exactly its file and the port's.
        EXPECT_TRUE(WaitUntil([&] {
            const auto veto = Census(m_veto);
            return veto.callbacks == 0 && veto.objects.count("remote target") != 0 &&
                   veto.objects.at("remote target") == 1 && Census(m_adapter.instanceId).objects["file"] == 2;
        })) << "the refusing driver never opened the adapter";
        r.hr = Sim().RemoveDevice(m_adapter.instanceId).hr;
        Settle(m_adapter.instanceId);
        r.reading = m_adapter.adapter->PendingBulkInCount() != 0;
        r.links = Links();
        if (done(r)) {
            return results;
        }

        r = {};
        CloseFile();
        if (done(r)) {
            return results;
        }

        r = {};
        r.hr = Sim().UnplugAdapter(m_adapter).hr;
        m_adapter = {};
        Settle({});
        r.links = Links();
        if (done(r)) {
            return results;
        }

        r = {};
        r.hr = Sim().RemoveRootDevice(m_port).hr;
        RemoveVeto();
        done(r);
        return results;
    }

    ULONG Buffered()
    {
        SERIAL_STATUS status{};
        HRESULT hr = PortIoctl(IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status);
        return SUCCEEDED(hr) ? status.AmountInInQueue : 0;
    }

    void CloseFile()
    {
        if (m_file != 0) {
            Sim().CloseFile(m_file);
            m_file = 0;
        }
    }

    // After a run that stopped early: the port restarts, binds to a new
    // adapter, carries data both ways, and is removed.
    void Recover()
    {
        CloseFile();
        if (m_adapter) {
            Machine().UnplugAdapter(m_adapter);
            m_adapter = {};
        }
        simmachine::MachineResult restarted = Sim().RestartDevice(m_port);
        EXPECT_TRUE(restarted) << restarted.message;
        if (restarted) {
            Handle port = OpenPort(PortNameOf(m_port));
            ASSERT_TRUE(port.valid());
            const std::u16string id = machinetest::TestMachine::NewUniqueId();
            ASSERT_TRUE(SetBoundId(port.get(), id).ok);
            simmachine::AdapterHandle adapter = PlugCurrent(id);
            ExpectDelivered(port.get(), adapter, Text("back"));
            EXPECT_EQ(ReadExactly(port.get(), 4), Text("back"));
            Call w = Write(port.get(), Text("again"));
            EXPECT_TRUE(w.ok && w.bytes == 5);
            EXPECT_EQ(adapter.adapter->TakeTransmitted(), Text("again"));
            port.Close();
            Machine().UnplugAdapter(adapter);
        }
        simmachine::MachineResult removed = Sim().RemoveRootDevice(m_port);
        EXPECT_TRUE(removed) << removed.message;
        RemoveVeto();
    }

    void RemoveVeto()
    {
        if (!m_veto.empty()) {
            simmachine::MachineResult removed = Sim().RemoveRootDevice(m_veto);
            EXPECT_TRUE(removed) << removed.message;
            m_veto.clear();
        }
    }

    std::u16string m_port;
    std::u16string m_adapterId;
    std::u16string m_veto;  // the device of the driver that refuses the adapter's removal
    simmachine::Machine::FileId m_file = 0;
    simmachine::AdapterHandle m_adapter;
    bool m_started = false;
    std::vector<Calls> m_after;  // framework calls counted up to the end of each step
};

// A start-up failure: the port's configuration fails with the call's
// failure, and the framework does not take the device. The one exception:
// a bound id that cannot be read leaves the port bound to no adapter.
bool StartUpFailureIsIgnored(const std::string &point, unsigned k)
{
    return point == "IWDFNamedPropertyStore::GetNamedValue" && k == 2;
}

TEST_F(PortFaultWalk, EveryFrameworkCallOfThePortMayFail)
{
    m_adapterId = machinetest::TestMachine::NewUniqueId();
    Host().ClearFaults();
    const std::vector<StepResult> baseline = Run();
    ASSERT_EQ(baseline.size(), static_cast<size_t>(kSteps));
    const std::vector<Calls> after = m_after;
    const std::u16string port = m_port;
    // What the paths do when nothing fails.
    EXPECT_EQ(baseline[Arrival], (StepResult{S_OK, false, 1, {}}));
    EXPECT_EQ(baseline[Bind], (StepResult{S_OK, true, 1, {}}));
    EXPECT_EQ(baseline[WriteData], (StepResult{S_OK, false, 0, Text("out")}));
    EXPECT_EQ(baseline[Receive], (StepResult{S_OK, true, 0, {}}));
    EXPECT_EQ(baseline[ReadData], (StepResult{S_OK, false, 0, Text("in")}));
    const ULONG rx = kRxEvents;
    EXPECT_EQ(baseline[Wait], (StepResult{S_OK, true, 0, Bytes(reinterpret_cast<const BYTE *>(&rx),
                                                                 reinterpret_cast<const BYTE *>(&rx) + 4)}));
    // The removed link's target goes with it.
    EXPECT_EQ(baseline[Unplug], (StepResult{S_OK, false, 0, {}}));
    EXPECT_EQ(baseline[Veto], (StepResult{kInUse, true, 1, {}}));
    for (Step s : {StartUp, Open, BaudRate, Close, Removal}) {
        EXPECT_EQ(baseline[s], StepResult{}) << kStepNames[s];
    }

    const Calls &total = after[Removal];
    unsigned cases = 0;
    for (const auto &[point, count] : total) {
        for (unsigned nth = 1; nth <= count; ++nth) {
            // The step that makes the call, and which of that step's calls
            // of this point it is.
            int step = 0;
            while (step < kSteps && (after[step].count(point) == 0 || after[step].at(point) < nth)) {
                ++step;
            }
            ASSERT_LT(step, kSteps);
            const unsigned before = step == 0 || after[step - 1].count(point) == 0 ? 0 : after[step - 1].at(point);
            const unsigned k = nth - before;
            SCOPED_TRACE(point + " #" + std::to_string(nth) + " (#" + std::to_string(k) + " of " + kStepNames[step] +
                         ")");
            if (step == Unplug || (step == Veto && point != "IWDFRemoteTarget::Reopen")) {
                // The read loop's re-issue races the adapter's removal (and
                // the reopen after a refused one), so these calls are not
                // made the same number of times each run; each of them is
                // failed by the read-loop steps above.
                continue;
            }
            ++cases;

            m_adapterId = machinetest::TestMachine::NewUniqueId();
            Host().ClearFaults();
            Host().InjectFault(port, point, nth, kInjected);
            const std::vector<StepResult> r = Run(static_cast<Step>(step));
            Host().ClearFaults();
            ASSERT_EQ(m_port, port);

            // Every step before the failing one went as it always does.
            for (int s = 0; s < step && s < static_cast<int>(r.size()); ++s) {
                EXPECT_EQ(r[s], baseline[s]) << kStepNames[s];
            }

            std::optional<StepResult> expected;
            switch (step) {
            case StartUp:
                expected = StartUpFailureIsIgnored(point, k) ? baseline[StartUp] : StepResult{kInjected, false, 0, {}};
                break;
            case Arrival:
                // The link is never listed, a target it made is deleted,
                // and the port reads from no adapter.
                expected = StepResult{S_OK, false, 0, {}};
                break;
            case Bind:
                // The baud rate is sent first: its failure is the binding's
                // result, and the link is current and reads all the same.
                // A read that cannot be started ends the loop.
                expected = (point == "IWDFIoTarget::FormatRequestForRead" || k == 2)
                               ? StepResult{S_OK, false, 1, {}}
                               : StepResult{kInjected, true, 1, {}};
                break;
            case BaudRate:
                expected = StepResult{kInjected, false, 0, {}};
                break;
            case WriteData:
                // Nothing reaches the adapter.
                expected = StepResult{kInjected, false, 0, {}};
                break;
            case Receive:
                // The chunk is stored; a re-issue that fails ends the loop,
                // a wait that cannot be looked for changes nothing.
                expected = StepResult{S_OK, point == "IWDFIoQueue::RetrieveNextRequest", 0, {}};
                break;
            case Wait:
                if (point == "IWDFIoRequest::ForwardToIoQueue" || point == "IWDFMemory::CopyFromBuffer") {
                    // The wait completes with the failure; the loop goes on.
                    expected = StepResult{kInjected, true, 0, {}};
                } else if (point == "IWDFIoQueue::RetrieveNextRequest" && k == 1) {
                    expected = baseline[Wait];  // there was no older wait to find
                } else if (point == "IWDFIoQueue::RetrieveNextRequest") {
                    // The chunk finds no wait; the wait stays parked until
                    // its file is closed.
                    expected = StepResult{kCancelled, true, 0, {}};
                } else {
                    // The re-issue after the chunk fails: the wait is
                    // answered, and the loop is over.
                    expected = baseline[Wait];
                    expected->reading = false;
                }
                break;
            case Veto:
                // The refusal stands; the link that cannot reopen its target
                // leaves the port with its target, and the port reads no more.
                expected = StepResult{kInUse, false, 0, {}};
                break;
            default:
                break;
            }
            ASSERT_TRUE(expected.has_value()) << "no expectation for a failure in " << kStepNames[step];
            ASSERT_EQ(r.size(), static_cast<size_t>(step) + 1);
            EXPECT_EQ(r[step], *expected);

            // A port whose start failed keeps its problem; the restart adds it anew.
            Recover();
        }
    }
    for (const auto &[point, count] : total) {
        std::printf("  %s: %u\n", point.c_str(), count);
    }
    RecordProperty("injection_points", static_cast<int>(total.size()));
    RecordProperty("injected_failures", static_cast<int>(cases));
    std::printf("port fault walk: %zu framework methods, %u calls failed in turn\n", total.size(), cases);
}

// A port whose configuration fails after it made its COM link: the link goes
// with the failed device, so the port starts when it is added again.
TEST_F(PortFaultWalk, APortThatFailsAfterMakingItsLinkStartsWhenAddedAgain)
{
    Host().InjectFault(u"ROOT\\PORTS\\0000", "IWDFDevice2::RegisterRemoteInterfaceNotification", 1, kInjected);
    std::u16string id;
    simmachine::MachineResult installed =
        Sim().InstallRootDevice(TestDriverDirectory() + "/ghostport.inf", u"UMDF\\ghostport", &id);
    Host().ClearFaults();
    ASSERT_EQ(id, u"ROOT\\PORTS\\0000");
    EXPECT_EQ(installed.hr, kInjected) << installed.message;
    simmachine::MachineResult restarted = Sim().RestartDevice(id);
    ASSERT_TRUE(restarted) << restarted.message;
    Handle port = OpenPort(PortNameOf(id));
    EXPECT_TRUE(port.valid()) << GetLastError();
}

}  // namespace
}  // namespace porttest
