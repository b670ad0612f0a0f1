// Which adapter a port is bound to: on arrival, on request, by zero ids, and
// what the bound adapter's reads bring in.
#include "portfixture.h"

namespace porttest {
namespace {

class PortBindingTest : public OpenPortTest {};

TEST_F(PortBindingTest, AnArrivingAdapterWithTheBoundIdBecomesCurrent)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBaudRate(Port(), 9600).ok);
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    auto other = Plug(machinetest::TestMachine::NewUniqueId());

    auto first = PlugCurrent(id);
    EXPECT_EQ(first.adapter->BaudRate(), 9600u);
    EXPECT_EQ(BaudRequests(first), 1u);
    ExpectDelivered(Port(), first, Text("from the first"));
    EXPECT_EQ(other.adapter->PendingBulkInCount(), 0u);
    EXPECT_EQ(BaudRequests(other), 0u);

    // A second adapter with the same id takes over: the ring is emptied and
    // the first one's bytes no longer count.
    auto second = PlugCurrent(id);
    EXPECT_EQ(second.adapter->BaudRate(), 9600u);
    EXPECT_EQ(Buffered(Port()), 0u);
    ExpectDiscarded(Port(), first, Text("late"));
    ExpectDelivered(Port(), second, Text("from the second"));
    EXPECT_EQ(ReadExactly(Port(), 15), Text("from the second"));
}

TEST_F(PortBindingTest, AnAdapterArrivingWhileThePortIsClosedReadsButKeepsNothing)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    auto adapter = PlugCurrent(id);

    // Bytes that came while the port was open stay over a close.
    ExpectDelivered(Port(), adapter, Text("kept"));
    m_port.Close();
    // Bytes that come while it is closed are read from the adapter and dropped.
    adapter.adapter->InjectReceive(Text("dropped"));
    ASSERT_TRUE(adapter.adapter->WaitForPendingBulkIn(1, 10s)) << "the read loop stopped";
    EXPECT_EQ(adapter.adapter->ReceiveFifoLevel(), 0u);

    m_port = OpenPort(PortNameOf(m_instanceId));
    ASSERT_TRUE(m_port.valid());
    EXPECT_EQ(ReadExactly(Port(), 4), Text("kept"));
    EXPECT_EQ(Buffered(Port()), 0u);
    ExpectDelivered(Port(), adapter, Text("open again"));
}

// Hardware prepared again gives the port a new, empty ring; the binding stays.
TEST_F(PortBindingTest, ARestartedPortStartsWithAnEmptyRingAndTheSameAdapter)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    auto adapter = PlugCurrent(id);
    ExpectDelivered(Port(), adapter, Text("before"));

    simmachine::MachineResult r = Sim().RestartDevice(m_instanceId);
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(Buffered(Port()), 0u);
    ExpectDelivered(Port(), adapter, Text("after"));
    EXPECT_EQ(ReadExactly(Port(), 5), Text("after"));
}

TEST_F(PortBindingTest, BindingToTheCurrentAdapterChangesNothing)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    auto adapter = PlugCurrent(id);
    ExpectDelivered(Port(), adapter, Text("unread"));
    const size_t bauds = BaudRequests(adapter);

    Call call = SetBoundId(Port(), id);
    EXPECT_TRUE(call.ok);
    EXPECT_EQ(BaudRequests(adapter), bauds);
    EXPECT_EQ(ReadExactly(Port(), 6), Text("unread"));
    ExpectDelivered(Port(), adapter, Text("more"));
}

TEST_F(PortBindingTest, BindingToAnIdNoAdapterHasKeepsTheCurrentOneUntilSuchAnAdapterArrives)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    const std::u16string later = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    auto current = PlugCurrent(id);

    EXPECT_TRUE(SetBoundId(Port(), later).ok);
    EXPECT_EQ(GetBoundId(Port()), IdBytes(later));
    ExpectDelivered(Port(), current, Text("still bound"));

    auto arriving = PlugCurrent(later);
    EXPECT_EQ(Buffered(Port()), 0u);
    ExpectDiscarded(Port(), current, Text("no more"));
    ExpectDelivered(Port(), arriving, Text("new"));
}

// A binding request switches to the newest adapter with the id: the previous
// one stops, the ring is emptied, and the request answers with the outcome
// of the baud rate sent to the new adapter.
TEST_F(PortBindingTest, BindingToAnotherAdapterSwitchesToTheNewestWithThatId)
{
    const std::u16string x = machinetest::TestMachine::NewUniqueId();
    const std::u16string y = machinetest::TestMachine::NewUniqueId();
    // Each arrival is seen to its end by letting the adapter become current.
    ASSERT_TRUE(SetBoundId(Port(), x).ok);
    auto olderX = PlugCurrent(x);
    auto newerX = PlugCurrent(x);
    ASSERT_TRUE(SetBoundId(Port(), y).ok);
    auto current = PlugCurrent(y);
    ExpectDelivered(Port(), current, Text("unread"));
    const size_t olderBauds = BaudRequests(olderX);
    const size_t newerBauds = BaudRequests(newerX);

    // The newer adapter refuses the baud rate: the switch stands, the
    // request reports the refusal.
    newerX.adapter->StallControlRequest(simmachine::usb::kRequestBaudLow);
    Call call = SetBoundId(Port(), x);
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error, DWORD{ERROR_GEN_FAILURE});
    EXPECT_EQ(BaudRequests(newerX), newerBauds + 1);
    EXPECT_EQ(BaudRequests(olderX), olderBauds);
    EXPECT_EQ(Buffered(Port()), 0u);

    ExpectDiscarded(Port(), current, Text("stopped"));
    // The newer adapter still had its read out from when it was current
    // before; it must not get a second one.
    EXPECT_EQ(newerX.adapter->PendingBulkInCount(), 1u);
    EXPECT_FALSE(newerX.adapter->WaitForPendingBulkIn(2, 300ms)) << "two reads outstanding on one adapter";
    ExpectDelivered(Port(), newerX, Text("newest"));
    EXPECT_EQ(ReadExactly(Port(), 6), Text("newest"));
}

TEST_F(PortBindingTest, AnAllZeroBoundIdBindsToAnAdapterWithAnAllZeroId)
{
    // A fresh port's bound id is empty.
    ASSERT_EQ(GetBoundId(Port()), IdBytes(u""));
    auto named = Plug(machinetest::TestMachine::NewUniqueId());
    auto unnamed = PlugCurrent(u"");
    EXPECT_EQ(BaudRequests(unnamed), 1u);
    ExpectDelivered(Port(), unnamed, Text("zero"));
    EXPECT_EQ(named.adapter->PendingBulkInCount(), 0u);
    EXPECT_EQ(BaudRequests(named), 0u);
}

// Each read asks for one bulk IN packet of the adapter, at most 512 bytes.
// An adapter without a receive FIFO keeps of a burst only what the pending
// read takes, so the burst shows the read's size.
TEST_F(PortBindingTest, ReadsAskForOnePacketOfAtMost512Bytes)
{
    struct Case {
        uint16_t packetSize;
        size_t readSize;
    };
    for (const Case c : {Case{1024, 512}, Case{64, 64}}) {
        SCOPED_TRACE(c.packetSize);
        const std::u16string id = machinetest::TestMachine::NewUniqueId();
        ASSERT_TRUE(SetBoundId(Port(), id).ok);
        simmachine::AdapterDescription description = Adapter(id);
        description.interfaces[0].endpoints[0].maxPacketSize = c.packetSize;
        description.receiveFifoSize = 0;
        auto adapter = Plug(description);
        ASSERT_TRUE(adapter.adapter->WaitForPendingBulkIn(1, 10s));

        const Bytes burst = Pattern(1000, 5);
        adapter.adapter->InjectReceive(burst);
        EXPECT_EQ(adapter.adapter->DroppedReceiveBytes(), burst.size() - c.readSize);
        EXPECT_EQ(ReadExactly(Port(), c.readSize), Bytes(burst.begin(), burst.begin() + c.readSize));
        Machine().UnplugAdapter(adapter);
    }
}

// An arriving adapter whose link cannot be made (its target, its opening or
// one of its two questions to the bridge fails) is never listed: the port
// keeps its current adapter, and binding to that id again finds no other.
TEST_F(PortBindingTest, AnAdapterWhoseLinkFailsIsNeverListed)
{
    struct Case {
        const char *name;
        const char *method;
        unsigned nth;  // of the calls the arrival makes
    };
    const Case cases[] = {
        {"target creation", "IWDFDevice2::CreateRemoteTarget", 1},
        {"opening", "IWDFRemoteTarget::OpenRemoteInterface", 1},
        {"unique-id query", "IWDFIoRequest::Send", 1},
        {"read-size query", "IWDFIoRequest::Send", 2},
    };
    // A status nothing else produces, to find in the port's trace.
    constexpr HRESULT kInjected = static_cast<HRESULT>(0x8007FADEu);

    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    auto current = PlugCurrent(id);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto trace = machinetest::TestMachine::StartTrace(kPortTraceControl);
        ASSERT_TRUE(trace);
        // The read loop of the current link makes and deletes a request and
        // a memory object for each read: those come and go by themselves.
        auto linkObjects = [&] {
            auto objects = Census(m_instanceId).objects;
            objects.erase("request");
            objects.erase("memory");
            return objects;
        };
        const auto before = linkObjects();
        Sim().Host().InjectFault(m_instanceId, c.method, c.nth, kInjected);
        auto failing = Plug(id);

        // The arrival reports the failure, then deletes what it made.
        ASSERT_TRUE(trace->WaitFor(
            [&](const winplat::TraceRecord &r) {
                for (size_t i = 0; i < r.arguments.size(); ++i) {
                    ULONG v = 0;
                    if (r.ArgumentAsUlong(i, &v) && v == static_cast<ULONG>(kInjected)) {
                        return true;
                    }
                }
                return false;
            },
            10s))
            << "the arrival never failed";
        // Nothing of the failed link stays with the port: no remote
        // interface, no target.
        EXPECT_TRUE(WaitUntil([&] { return linkObjects() == before; }))
            << "before: " << ::testing::PrintToString(before) << "; now: " << ::testing::PrintToString(linkObjects());
        EXPECT_EQ(Census(m_instanceId).objects["remote interface"], 1u);
        Sim().Host().ClearFaults();

        EXPECT_EQ(failing.adapter->PendingBulkInCount(), 0u);
        ExpectDelivered(Port(), current, Text("still current"));
        // Binding to the id again picks the newest listed adapter with it.
        ASSERT_TRUE(SetBoundId(Port(), id).ok);
        EXPECT_EQ(failing.adapter->PendingBulkInCount(), 0u) << "the failed adapter was listed";
        EXPECT_EQ(BaudRequests(failing), 0u);
        ExpectDelivered(Port(), current, Text("and after binding"));
        EXPECT_EQ(ReadExactly(Port(), 30), Text("still currentand after binding"));
        Machine().UnplugAdapter(failing);
    }
}

// The baud rate an arriving adapter is given may fail; it becomes current
// all the same and its data arrives.
TEST_F(PortBindingTest, AnAdapterWhoseBaudRateFailsStillBecomesCurrent)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    // The arrival sends the id query, the read-size query, then the rate.
    Sim().Host().InjectFault(m_instanceId, "IWDFIoRequest::Send", 3, HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
    auto adapter = PlugCurrent(id);
    Sim().Host().ClearFaults();
    EXPECT_EQ(BaudRequests(adapter), 0u);
    ExpectDelivered(Port(), adapter, Text("anyway"));
    EXPECT_EQ(ReadExactly(Port(), 6), Text("anyway"));
}

}  // namespace
}  // namespace porttest
