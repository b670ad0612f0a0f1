// Adapters going away under a port: the current one, another one, a removal
// that is cancelled, and removals in the middle of I/O.
#include <atomic>
#include <thread>

#include "portfixture.h"

namespace porttest {
namespace {

// The test driver's trace provider.
constexpr GUID kVetoTraceControl = {0xF5E2FFF9, 0x8B1F, 0x4DA2, {0x9B, 0xA7, 0xEA, 0x02, 0x5F, 0x93, 0xC3, 0x2A}};

class PortRemovalTest : public OpenPortTest {
protected:
    // Orderly (the device is asked first) or surprise (unplugged) removal.
    void Remove(const simmachine::AdapterHandle &adapter, bool surprise)
    {
        if (surprise) {
            Machine().UnplugAdapter(adapter);
        } else {
            simmachine::MachineResult r = Sim().RemoveDevice(adapter.instanceId);
            ASSERT_TRUE(r) << r.message;
        }
    }
};

TEST_F(PortRemovalTest, WithoutItsCurrentAdapterThePortKeepsWorkingAndRebindsOnReturn)
{
    for (bool surprise : {true, false}) {
        SCOPED_TRACE(surprise ? "surprise removal" : "orderly removal");
        const std::u16string id = machinetest::TestMachine::NewUniqueId();
        ASSERT_TRUE(SetBoundId(Port(), id).ok);
        auto adapter = PlugCurrent(id);
        ExpectDelivered(Port(), adapter, Text("buffered"));
        const size_t bauds = BaudRequests(adapter);

        Remove(adapter, surprise);

        // What came before stays readable, then reads return nothing.
        EXPECT_EQ(ReadExactly(Port(), 8), Text("buffered"));
        Bytes data;
        EXPECT_TRUE(Read(Port(), &data).ok);
        EXPECT_TRUE(data.empty());
        // Writes succeed and go nowhere.
        Call write = Write(Port(), Text("into the void"));
        EXPECT_TRUE(write.ok);
        EXPECT_EQ(write.bytes, 13u);
        EXPECT_TRUE(adapter.adapter->TakeTransmitted().empty());
        // A new rate is only stored.
        EXPECT_TRUE(SetBaudRate(Port(), 4800).ok);
        EXPECT_EQ(GetBaudRate(Port()), 4800u);
        EXPECT_EQ(BaudRequests(adapter), bauds);

        // An adapter with the bound id becomes current again by itself.
        if (!surprise) {
            Machine().UnplugAdapter(adapter);
        }
        auto back = PlugCurrent(id);
        EXPECT_EQ(back.adapter->BaudRate(), 4800u);
        ExpectDelivered(Port(), back, Text("back"));
        EXPECT_EQ(ReadExactly(Port(), 4), Text("back"));
        ASSERT_TRUE(Write(Port(), Text("out")).ok);
        EXPECT_EQ(back.adapter->TakeTransmitted(), Text("out"));
        Machine().UnplugAdapter(back);
    }
}

TEST_F(PortRemovalTest, AWaitingWaitOnMaskOutlivesTheAdapter)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    auto adapter = PlugCurrent(id);

    ULONG mask = 0;
    Call call;
    TestThread waiter([&] { call = WaitOnMask(Port(), &mask); });
    ASSERT_TRUE(WaitForParkedWaits(m_instanceId, 1)) << "the wait never waited";
    Machine().UnplugAdapter(adapter);
    EXPECT_EQ(ParkedWaits(m_instanceId), 1u) << "the removal ended the wait";
    EXPECT_FALSE(waiter.Done());

    // Still waiting: the wait mask releases it, as it would have before.
    const ULONG newMask = SERIAL_EV_RXCHAR;
    EXPECT_TRUE(Ioctl(Port(), IOCTL_SERIAL_SET_WAIT_MASK, &newMask, sizeof(newMask), nullptr, 0).ok);
    waiter.Join();
    EXPECT_TRUE(call.ok);
    EXPECT_EQ(mask, kRxEvents);
}

TEST_F(PortRemovalTest, RemovingAnotherAdapterLeavesTheBindingAlone)
{
    for (bool surprise : {true, false}) {
        SCOPED_TRACE(surprise ? "surprise removal" : "orderly removal");
        const std::u16string x = machinetest::TestMachine::NewUniqueId();
        const std::u16string y = machinetest::TestMachine::NewUniqueId();
        ASSERT_TRUE(SetBoundId(Port(), x).ok);
        auto current = PlugCurrent(x);
        // The other adapter is seen to the end of its arrival by being
        // current for a while.
        ASSERT_TRUE(SetBoundId(Port(), y).ok);
        auto other = PlugCurrent(y);
        ASSERT_TRUE(SetBoundId(Port(), x).ok);
        ExpectDelivered(Port(), current, Text("before"));

        Remove(other, surprise);
        ExpectDelivered(Port(), current, Text("after"));
        EXPECT_EQ(ReadExactly(Port(), 11), Text("beforeafter"));
        ASSERT_TRUE(Write(Port(), Text("still")).ok);
        EXPECT_EQ(current.adapter->TakeTransmitted(), Text("still"));

        if (!surprise) {
            Machine().UnplugAdapter(other);
        }
        Machine().UnplugAdapter(current);
    }
}

// Another driver refuses the removal after the port closed its handle for
// the query: the port takes the adapter back and reads from it again.
TEST_F(PortRemovalTest, ACancelledRemovalLeavesTheAdapterCurrentAndReading)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    auto adapter = PlugCurrent(id);

    // The refusing driver opens the adapter after the port did, so the port
    // is asked first.
    auto trace = machinetest::TestMachine::StartTrace(kVetoTraceControl);
    ASSERT_TRUE(trace);
    Machine().InstallRootDevice("vetodriver.inf", u"UMDF\\vetodriver");
    ASSERT_TRUE(trace->WaitFor([](const winplat::TraceRecord &) { return true; }, 10s))
        << "the refusing driver never opened the adapter";

    simmachine::MachineResult r = Sim().RemoveDevice(adapter.instanceId);
    EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE)) << r.message;

    ASSERT_TRUE(adapter.adapter->WaitForPendingBulkIn(1, 10s)) << "the port no longer reads from the adapter";
    ExpectDelivered(Port(), adapter, Text("after the cancel"));
    EXPECT_EQ(ReadExactly(Port(), 16), Text("after the cancel"));
    ASSERT_TRUE(Write(Port(), Text("out")).ok);
    EXPECT_EQ(adapter.adapter->TakeTransmitted(), Text("out"));
    EXPECT_FALSE(adapter.adapter->WaitForPendingBulkIn(2, 300ms)) << "two reads outstanding on one adapter";
}

// A rate the adapter missed (one set while the port's handle was closed for
// a removal's query, or, as here, one the adapter refused) reaches it when a
// cancelled removal gives the port its adapter back: the port does not go on
// reporting a rate its adapter does not run.
TEST_F(PortRemovalTest, ACancelledRemovalGivesTheAdapterTheRateThePortKeeps)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBaudRate(Port(), 9600).ok);
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    auto adapter = PlugCurrent(id);
    ASSERT_EQ(adapter.adapter->BaudRate(), 9600u);

    adapter.adapter->StallControlRequest(simmachine::usb::kRequestBaudLow, std::nullopt, 1);
    EXPECT_FALSE(SetBaudRate(Port(), 57600).ok);
    ASSERT_EQ(GetBaudRate(Port()), 57600u);
    ASSERT_EQ(adapter.adapter->BaudRate(), 9600u);

    auto trace = machinetest::TestMachine::StartTrace(kVetoTraceControl);
    ASSERT_TRUE(trace);
    Machine().InstallRootDevice("vetodriver.inf", u"UMDF\\vetodriver");
    ASSERT_TRUE(trace->WaitFor([](const winplat::TraceRecord &) { return true; }, 10s))
        << "the refusing driver never opened the adapter";
    const size_t bauds = BaudRequests(adapter);
    simmachine::MachineResult r = Sim().RemoveDevice(adapter.instanceId);
    ASSERT_EQ(r.hr, HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE)) << r.message;

    EXPECT_TRUE(WaitUntil([&] { return BaudRequests(adapter) > bauds; }))
        << "the adapter was not given a rate after the cancel";
    EXPECT_EQ(adapter.adapter->BaudRate(), 57600u);
    EXPECT_EQ(GetBaudRate(Port()), 57600u);
}

// Adapters come and go for as long as a port lives: one that went leaves
// nothing of its own with the port (its target, its remote interface).
TEST_F(PortRemovalTest, AnAdapterThatWentLeavesNothingWithThePort)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    const auto before = Census(m_instanceId).objects;
    for (bool surprise : {true, false}) {
        SCOPED_TRACE(surprise ? "surprise removal" : "orderly removal");
        for (bool current : {true, false}) {
            SCOPED_TRACE(current ? "the current adapter" : "another adapter");
            // Another adapter is seen to the end of its arrival by being
            // current for a while.
            const std::u16string otherId = machinetest::TestMachine::NewUniqueId();
            if (!current) {
                ASSERT_TRUE(SetBoundId(Port(), otherId).ok);
            }
            auto adapter = PlugCurrent(current ? id : otherId);
            ASSERT_TRUE(SetBoundId(Port(), id).ok);
            Remove(adapter, surprise);
            if (!surprise) {
                Machine().UnplugAdapter(adapter);
            }
            EXPECT_TRUE(WaitUntil([&] { return Census(m_instanceId).objects == before; }))
                << "the port still holds what it made for the adapter";
        }
    }
}

// The framework may deliver an interface's arrival late: after its adapter
// was pulled and another one came back at the same interface path. The late
// arrival then opens the adapter in its place, and that adapter's own
// arrival follows. The port keeps one link to it: one read outstanding, the
// objects of one adapter, and every packet the adapter sends reaches the
// port.
TEST_F(PortRemovalTest, ALateArrivalAndTheArrivalOfTheAdapterInItsPlaceGiveOneLink)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    auto settled = [&] {
        const auto census = Census(m_instanceId);
        return census.heldArrivals == 0 && census.callbacks == 0;
    };

    // What the port holds for one adapter that arrived once.
    auto once = PlugCurrent(id);
    ASSERT_TRUE(WaitUntil(settled));
    const auto oneAdapter = Census(m_instanceId).objects;
    Machine().UnplugAdapter(once);

    Sim().Host().HoldArrivals(m_instanceId, true);
    auto pulled = Plug(id);
    ASSERT_TRUE(WaitUntil([&] { return Census(m_instanceId).heldArrivals == 1; }));
    Machine().UnplugAdapter(pulled);
    auto back = Plug(id);
    ASSERT_EQ(back.instanceId, pulled.instanceId) << "the adapter came back under another instance id";
    ASSERT_TRUE(WaitUntil([&] { return Census(m_instanceId).heldArrivals == 2; }));
    Sim().Host().HoldArrivals(m_instanceId, false);
    ASSERT_TRUE(WaitUntil(settled));

    EXPECT_EQ(Census(m_instanceId).objects, oneAdapter) << "the port holds more than one adapter's objects";
    ASSERT_TRUE(back.adapter->WaitForPendingBulkIn(1, 10s)) << "the port does not read from the adapter";
    EXPECT_EQ(back.adapter->PendingBulkInCount(), 1u) << "reads outstanding on the adapter";
    // Several packets, taken one read at a time: none is lost.
    const Bytes data = Pattern(8 * 64, 7);
    back.adapter->InjectReceive(data);
    EXPECT_EQ(ReadExactly(Port(), data.size(), 5s), data);
    Machine().UnplugAdapter(back);
}

TEST_F(PortRemovalTest, SurpriseRemovalWhileAReadIsOutstanding)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    auto adapter = PlugCurrent(id);
    ASSERT_EQ(adapter.adapter->PendingBulkInCount(), 1u);

    Machine().UnplugAdapter(adapter);
    EXPECT_EQ(adapter.adapter->PendingBulkInCount(), 0u);
    Bytes data;
    EXPECT_TRUE(Read(Port(), &data).ok);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(Buffered(Port()), 0u);

    // The port itself goes cleanly afterwards (the verifier checks what it held).
    m_port.Close();
    Machine().RemoveRootDevice(m_instanceId);
}

TEST_F(PortRemovalTest, SurpriseRemovalWhileWritesAreOnTheWay)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    auto adapter = PlugCurrent(id);
    adapter.adapter->HoldBulkOut(true);

    // One write on the pipe, two more behind it or still on their way.
    constexpr int kWriters = 3;
    std::vector<Call> calls(kWriters);
    std::vector<TestThread> writers;
    auto start = [&](int i) { writers.emplace_back([&, i] { calls[i] = Write(Port(), Pattern(100, i)); }); };
    start(0);
    ASSERT_TRUE(adapter.adapter->WaitForHeldBulkOut(1, 10s));
    start(1);
    start(2);
    Machine().UnplugAdapter(adapter);
    for (auto &t : writers) {
        t.Join();
    }

    // The write on the pipe reports what the adapter took: nothing.
    EXPECT_TRUE(calls[0].ok) << calls[0].error;
    EXPECT_EQ(calls[0].bytes, 0u);
    // The others: taken back by the bridge (nothing written), dropped after
    // the removal (all of it), or refused by the adapter's handle while it
    // closed.
    for (int i = 1; i < kWriters; ++i) {
        SCOPED_TRACE(i);
        if (calls[i].ok) {
            EXPECT_TRUE(calls[i].bytes == 0 || calls[i].bytes == 100) << calls[i].bytes;
        } else {
            EXPECT_TRUE(calls[i].error == ERROR_INVALID_HANDLE || calls[i].error == ERROR_DEVICE_NOT_CONNECTED)
                << calls[i].error;
        }
    }
    Call after = Write(Port(), Text("dropped"));
    EXPECT_TRUE(after.ok);
    EXPECT_EQ(after.bytes, 7u);
}

}  // namespace
}  // namespace porttest
