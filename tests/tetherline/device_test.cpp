// The bridge device's preparation: which interface and pipes it takes from
// odd adapter layouts, what it asks the adapter for, the unique id it reads,
// and a restart after the hardware was released.
#include "bridgetest.h"
#include "waituntil.h"

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

namespace bridgetest {
namespace {

// ---- Interface and endpoint layouts ------------------------------------------------

struct LayoutCase {
    const char *name;
    std::function<AdapterDescription(std::u16string)> make;
    bool starts;
    // What the adapter sees on its default pipe while the device is prepared.
    std::vector<SetupPacket> control;
    DWORD readSize;  // started devices only
};

std::ostream &operator<<(std::ostream &os, const LayoutCase &c) { return os << c.name; }

simmachine::InterfaceDescriptor VendorLike(uint8_t number, uint8_t interfaceClass, uint8_t subClass,
                                           uint8_t protocol, uint16_t readSize)
{
    simmachine::InterfaceDescriptor d =
        simmachine::VendorInterface(number, {simmachine::BulkIn(1, readSize), simmachine::BulkOut(2)});
    d.interfaceClass = interfaceClass;
    d.subClass = subClass;
    d.protocol = protocol;
    return d;
}

AdapterDescription NearMissesFirst(std::u16string uniqueId)
{
    AdapterDescription d = simmachine::StandardAdapter(std::move(uniqueId));
    d.interfaces = {VendorLike(0, 0xFF, 0x02, 0x02, 512), VendorLike(1, 0xFF, 0x01, 0x03, 256),
                    VendorLike(2, 0xFE, 0x01, 0x02, 128), VendorLike(3, 0xFF, 0x01, 0x02, 64)};
    return d;
}

AdapterDescription TwoVendorInterfaces(std::u16string uniqueId)
{
    AdapterDescription d = simmachine::StandardAdapter(std::move(uniqueId));
    d.interfaces = {VendorLike(0, 0xFF, 0x01, 0x02, 64), VendorLike(1, 0xFF, 0x01, 0x02, 512)};
    return d;
}

class BridgeLayoutTest : public BridgeTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(BridgeLayoutTest, PreparesFromTheVendorInterface)
{
    const LayoutCase &c = GetParam();
    const std::u16string id = machinetest::TestMachine::NewUniqueId();

    AdapterHandle adapter;
    simmachine::MachineResult plugged = Machine()->PlugAdapter(c.make(id), &adapter);
    ASSERT_TRUE(adapter) << plugged.message;
    const simmachine::DeviceStatus status = Status(adapter);

    EXPECT_EQ(Setups(adapter.adapter->ControlLog()), c.control);

    if (!c.starts) {
        EXPECT_FALSE(plugged);
        EXPECT_FALSE(status.started);
        EXPECT_EQ(status.problem, simmachine::DeviceProblem::FailedStart);
        EXPECT_EQ(status.problemStatus, E_UNEXPECTED) << status.problemMessage;
        EXPECT_TRUE(Machine().InterfacePaths(GUID_DEVINTERFACE_BRIDGE).empty());
        return;
    }

    ASSERT_TRUE(plugged) << plugged.message;
    EXPECT_TRUE(status.started);
    ASSERT_TRUE(Machine().WaitForInterfaces(GUID_DEVINTERFACE_BRIDGE, 1));
    Handle h = OpenBridge();
    EXPECT_EQ(ReadSizeOf(h.get()), c.readSize);
    EXPECT_EQ(UniqueIdOf(h.get()), IdBytes(id));
    // Reads and writes reach bulk pipes: an interrupt endpoint taken by
    // mistake would fail the transfer.
    ExpectLoopback(h.get(), "through the bulk pipes");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BridgeLayoutTest,
    ::testing::Values(
        LayoutCase{"Standard", simmachine::StandardAdapter, true, {StartupRequest(0), UniqueIdRequest()}, 64},
        // Interface 0 is passed over; the start-up request names interface 1.
        LayoutCase{"VendorInterfaceSecond", simmachine::layouts::VendorInterfaceSecond, true,
                   {StartupRequest(1), UniqueIdRequest()}, 64},
        // The later bulk IN endpoint (512-byte packets) wins.
        LayoutCase{"TwoBulkIn", simmachine::layouts::TwoBulkIn, true, {StartupRequest(0), UniqueIdRequest()}, 512},
        // The interrupt endpoint (8-byte packets) sits between the bulk ones
        // and is not taken for either.
        LayoutCase{"WithInterruptEndpoint", simmachine::layouts::WithInterruptEndpoint, true,
                   {StartupRequest(0), UniqueIdRequest()}, 64},
        // The id is still read before the missing pipe fails the start.
        LayoutCase{"NoBulkOut", simmachine::layouts::NoBulkOut, false, {StartupRequest(0), UniqueIdRequest()}, 0},
        // Nothing at all is sent to an adapter without the vendor interface.
        LayoutCase{"NoVendorInterface", simmachine::layouts::NoVendorInterface, false, {}, 0},
        // Interfaces that miss the vendor interface by one of its three
        // numbers come first (each with its own read size); the fourth is it.
        LayoutCase{"NearMissesFirst", NearMissesFirst, true, {StartupRequest(3), UniqueIdRequest()}, 64},
        // Of two vendor interfaces the first is taken.
        LayoutCase{"TwoVendorInterfaces", TwoVendorInterfaces, true, {StartupRequest(0), UniqueIdRequest()}, 64}),
    [](const ::testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

// ---- Unique ids --------------------------------------------------------------------------

struct IdCase {
    const char *name;
    std::optional<std::u16string> uniqueId;  // nullopt: the adapter stalls the request
};

std::ostream &operator<<(std::ostream &os, const IdCase &c) { return os << c.name; }

class BridgeUniqueIdTest : public BridgeTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(BridgeUniqueIdTest, IdIsTheDescriptorAfterItsHeader)
{
    const IdCase &c = GetParam();
    AdapterDescription description = simmachine::StandardAdapter(u"unused");
    description.uniqueId = c.uniqueId;
    AdapterHandle adapter = PlugStarted(description);
    ASSERT_TRUE(adapter);

    // A stalled id does not keep the device from starting.
    EXPECT_TRUE(Status(adapter).started);
    Handle h = OpenBridge();
    EXPECT_EQ(UniqueIdOf(h.get()), IdBytes(c.uniqueId.value_or(u"")));
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, BridgeUniqueIdTest,
    ::testing::Values(
        // 130 bytes: exactly 64 code units, no terminator.
        IdCase{"FullDescriptor", simmachine::MakeUniqueId(u"FULL", 64)},
        // 22 bytes: 10 code units, then 108 zero bytes.
        IdCase{"ShortDescriptor", simmachine::MakeUniqueId(u"SHORT", 10)},
        // Longer than the request's 130 bytes: the first 64 code units.
        IdCase{"LongDescriptor", simmachine::MakeUniqueId(u"LONG", 126)},
        // Stalled: 128 zero bytes.
        IdCase{"Stalled", std::nullopt}),
    [](const ::testing::TestParamInfo<IdCase> &info) { return std::string(info.param.name); });

// ---- Restart -----------------------------------------------------------------------------

// A restart releases the hardware and prepares it again: the USB target,
// the interface and the pipes are found afresh and the id is read again,
// while the bridge interface stays the one it was.
TEST_F(BridgeTest, RestartFindsTheAdapterAfreshAndRereadsTheId)
{
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    AdapterHandle adapter = PlugStarted(simmachine::layouts::VendorInterfaceSecond(id));
    ASSERT_TRUE(adapter);
    const std::u16string path = BridgePath();
    const std::vector<SetupPacket> prepare = {StartupRequest(1), UniqueIdRequest()};
    std::vector<SetupPacket> expected = prepare;
    ASSERT_EQ(Setups(adapter.adapter->ControlLog()), expected);

    auto restart = [&] {
        simmachine::MachineResult r = Machine()->RestartDevice(adapter.instanceId);
        ASSERT_TRUE(r) << r.message;
        ASSERT_TRUE(Status(adapter).started);
        ASSERT_TRUE(Machine().WaitForInterfaces(GUID_DEVINTERFACE_BRIDGE, 1));
        ASSERT_EQ(Machine().InterfacePaths(GUID_DEVINTERFACE_BRIDGE), std::vector<std::u16string>{path});
    };

    {
        SCOPED_TRACE("plain restart");
        restart();
        expected.insert(expected.end(), prepare.begin(), prepare.end());
        EXPECT_EQ(Setups(adapter.adapter->ControlLog()), expected);
        Handle h = OpenBridge();
        EXPECT_EQ(UniqueIdOf(h.get()), IdBytes(id));
        EXPECT_EQ(ReadSizeOf(h.get()), 64u);
        ExpectLoopback(h.get(), "after a restart");
    }
    {
        // A refused start-up request keeps the id the device had, and the
        // id is not asked for.
        SCOPED_TRACE("start-up request stalled");
        adapter.adapter->StallControlRequest(0xA1, 0x0000, 1);
        restart();
        expected.push_back(StartupRequest(1));
        EXPECT_EQ(Setups(adapter.adapter->ControlLog()), expected);
        Handle h = OpenBridge();
        EXPECT_EQ(UniqueIdOf(h.get()), IdBytes(id));
        ExpectLoopback(h.get(), "start-up refused");
    }
    {
        // A refused id request is read as an id of zeros: the old id does
        // not survive it.
        SCOPED_TRACE("unique-id request stalled");
        adapter.adapter->StallControlRequest(0x06, std::nullopt, 1);
        restart();
        expected.insert(expected.end(), prepare.begin(), prepare.end());
        EXPECT_EQ(Setups(adapter.adapter->ControlLog()), expected);
        Handle h = OpenBridge();
        EXPECT_EQ(UniqueIdOf(h.get()), IdBytes(u""));
    }
}

// What the bridge keeps of the adapter: one USB target with its one
// interface and the two bulk pipes; the interrupt pipe it does not use is
// deleted at preparation, and the target with everything below it at
// release, so restarts leave nothing behind.
TEST_F(BridgeTest, KeepsOnlyTheTargetAndPipesItUsesOverRestarts)
{
    AdapterHandle adapter = PlugStarted(simmachine::layouts::WithInterruptEndpoint(machinetest::TestMachine::NewUniqueId()));
    ASSERT_TRUE(adapter);
    const std::map<std::string, size_t> expected = {{"USB target device", 1}, {"USB interface", 1}, {"USB pipe", 2}};
    auto usbObjects = [&] {
        std::map<std::string, size_t> objects = Machine()->Host().Census(adapter.instanceId).objects;
        std::erase_if(objects, [](const auto &entry) { return entry.first.rfind("USB", 0) != 0; });
        return objects;
    };
    EXPECT_EQ(usbObjects(), expected);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        simmachine::MachineResult r = Machine()->RestartDevice(adapter.instanceId);
        ASSERT_TRUE(r) << r.message;
        EXPECT_EQ(usbObjects(), expected);
        Handle h = OpenBridge();
        ExpectLoopback(h.get(), "after a restart");
    }
}

// ---- Tracing ----------------------------------------------------------------------------

// {6D3A1F8E-25B4-4C70-8E19-F04B7A6C3D52}: the bridge driver's trace provider.
constexpr GUID kBridgeTraceControl = {0x6D3A1F8E, 0x25B4, 0x4C70, {0x8E, 0x19, 0xF0, 0x4B, 0x7A, 0x6C, 0x3D, 0x52}};
// The message GUIDs of the device and the control-and-read queue sources.
constexpr GUID kDeviceMessages = {0xDBA202F1, 0xC8A6, 0x48B3, {0xA7, 0x8E, 0x40, 0x9A, 0xF5, 0x15, 0xC1, 0x71}};
constexpr GUID kIoQueueMessages = {0x9362241C, 0x2ECF, 0x4F5D, {0xA0, 0x94, 0x9A, 0xC7, 0xA7, 0x2D, 0xDA, 0xB2}};

bool HasArgument(const winplat::TraceRecord &record, ULONG value)
{
    for (size_t i = 0; i < record.arguments.size(); ++i) {
        ULONG v = 0;
        if (record.ArgumentAsUlong(i, &v) && v == value) {
            return true;
        }
    }
    return false;
}

TEST_F(BridgeTest, FailuresAreTracedWithTheirStatusUnderTheirFlag)
{
    {
        // Errors only, device code only: the one failure of a preparation
        // without the vendor interface, carrying its HRESULT.
        auto trace = machinetest::TestMachine::StartTrace(kBridgeTraceControl, TRACE_LEVEL_ERROR, 0x4);
        ASSERT_TRUE(trace);
        AdapterHandle adapter;
        Machine()->PlugAdapter(simmachine::layouts::NoVendorInterface(machinetest::TestMachine::NewUniqueId()),
                               &adapter);
        ASSERT_TRUE(adapter);
        std::vector<winplat::TraceRecord> messages = trace->Take();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].messageGuid, kDeviceMessages);
        EXPECT_TRUE(HasArgument(messages[0], static_cast<ULONG>(E_UNEXPECTED)));
        Machine().UnplugAdapter(adapter);
    }
    {
        // Queue code only: a refused control code is written by the queue,
        // with the code and E_INVALIDARG; the device writes nothing.
        AdapterHandle adapter = PlugStarted(simmachine::StandardAdapter(machinetest::TestMachine::NewUniqueId()));
        ASSERT_TRUE(adapter);
        Handle h = OpenBridge();
        auto trace = machinetest::TestMachine::StartTrace(kBridgeTraceControl, TRACE_LEVEL_INFORMATION, 0x8);
        ASSERT_TRUE(trace);
        Win32Result r = Ioctl(h.get(), IOCTL_VPORT_GET_BOUND_ID, nullptr, 0, nullptr, 0);
        EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // The program may see the completion before the handler has written
        // its last trace point.
        auto refusal = [](const winplat::TraceRecord &m) {
            return HasArgument(m, IOCTL_VPORT_GET_BOUND_ID) && HasArgument(m, static_cast<ULONG>(E_INVALIDARG));
        };
        std::vector<winplat::TraceRecord> messages;
        EXPECT_TRUE(testsupport::WaitUntil([&] {
            messages = trace->Messages();
            return std::any_of(messages.begin(), messages.end(), refusal);
        }));
        for (const winplat::TraceRecord &m : messages) {
            EXPECT_EQ(m.messageGuid, kIoQueueMessages);
        }
    }
}

}  // namespace
}  // namespace bridgetest
