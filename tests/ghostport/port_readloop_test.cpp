// The read loop of the current adapter: a read that fails or is taken back
// is issued again, whenever its completion comes.
#include "portfixture.h"

namespace porttest {
namespace {

// The test driver's trace provider.
constexpr GUID kVetoTraceControl = {0xF5E2FFF9, 0x8B1F, 0x4DA2, {0x9B, 0xA7, 0xEA, 0x02, 0x5F, 0x93, 0xC3, 0x2A}};

class PortReadLoopTest : public OpenPortTest {};

// The adapter stays present: whatever ended one read, the next one is made
// and data keeps coming.
TEST_F(PortReadLoopTest, AReadThatEndsWithAFailureIsIssuedAgain)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    auto adapter = PlugCurrent(id);
    ExpectDelivered(Port(), adapter, Text("before"));

    Bytes expected = Text("before");
    for (simmachine::TransferStatus status :
         {simmachine::TransferStatus::Cancelled, simmachine::TransferStatus::Error,
          simmachine::TransferStatus::Stall, simmachine::TransferStatus::DeviceGone}) {
        SCOPED_TRACE(simmachine::ToString(status));
        ASSERT_TRUE(adapter.adapter->WaitForPendingBulkIn(1, 10s));
        adapter.adapter->FailBulkIn(1, status);
        ASSERT_TRUE(adapter.adapter->WaitForPendingBulkIn(1, 10s)) << "the read loop ended";
        const Bytes chunk = Text(std::string("after ") + simmachine::ToString(status));
        ExpectDelivered(Port(), adapter, chunk);
        expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(ReadExactly(Port(), expected.size()), expected);
}

// Another driver refuses the removal. The port's read, taken back when it
// closed the adapter for the query, reports its end only after the port has
// opened the adapter again: that completion must go on reading.
TEST_F(PortReadLoopTest, AReadTakenBackByACancelledRemovalAndCompletedAfterTheReopenGoesOn)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    auto adapter = PlugCurrent(id);

    auto trace = machinetest::TestMachine::StartTrace(kVetoTraceControl);
    ASSERT_TRUE(trace);
    Machine().InstallRootDevice("vetodriver.inf", u"UMDF\\vetodriver");
    ASSERT_TRUE(trace->WaitFor([](const winplat::TraceRecord &) { return true; }, 10s))
        << "the refusing driver never opened the adapter";

    Sim().Host().HoldCompletions(m_instanceId, true);
    simmachine::MachineResult r = Sim().RemoveDevice(adapter.instanceId);
    EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE)) << r.message;
    // The reopen has happened; the taken-back read has not been reported.
    EXPECT_EQ(Census(m_instanceId).heldCompletions, 1u);
    EXPECT_EQ(adapter.adapter->PendingBulkInCount(), 0u);

    Sim().Host().HoldCompletions(m_instanceId, false);
    ASSERT_TRUE(adapter.adapter->WaitForPendingBulkIn(1, 10s)) << "the port no longer reads from the adapter";
    ExpectDelivered(Port(), adapter, Text("after the cancel"));
    EXPECT_EQ(ReadExactly(Port(), 16), Text("after the cancel"));
}

// A cancelled removal whose reopen fails ends as a removal does: the port
// has no current adapter and no longer lists this one, though it stays.
TEST_F(PortReadLoopTest, ACancelledRemovalWhoseReopenFailsEndsLikeARemoval)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    auto adapter = PlugCurrent(id);

    auto trace = machinetest::TestMachine::StartTrace(kVetoTraceControl);
    ASSERT_TRUE(trace);
    Machine().InstallRootDevice("vetodriver.inf", u"UMDF\\vetodriver");
    ASSERT_TRUE(trace->WaitFor([](const winplat::TraceRecord &) { return true; }, 10s))
        << "the refusing driver never opened the adapter";

    Sim().Host().InjectFault(m_instanceId, "IWDFRemoteTarget::Reopen", 1, HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
    simmachine::MachineResult r = Sim().RemoveDevice(adapter.instanceId);
    EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE)) << r.message;
    Sim().Host().ClearFaults();

    EXPECT_EQ(adapter.adapter->PendingBulkInCount(), 0u);
    // Writes go nowhere, and binding to the id again finds nothing listed.
    Call write = Write(Port(), Text("dropped"));
    EXPECT_TRUE(write.ok);
    EXPECT_EQ(write.bytes, 7u);
    ASSERT_TRUE(SetBoundId(Port(), id).ok);
    EXPECT_EQ(adapter.adapter->PendingBulkInCount(), 0u);
    EXPECT_TRUE(adapter.adapter->TakeTransmitted().empty());

    // Another adapter with the id is taken as usual.
    auto next = PlugCurrent(id);
    ExpectDelivered(Port(), next, Text("next"));
    EXPECT_EQ(ReadExactly(Port(), 4), Text("next"));
}

}  // namespace
}  // namespace porttest
