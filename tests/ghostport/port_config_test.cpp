// The port device's configuration: what it makes of its hardware key, the
// names it gives the port, and where it stops when a step fails.
#include <setupapi.h>

#include <filesystem>
#include <optional>

#include "portfixture.h"

namespace porttest {
namespace {

using simmachine::Registry;
using simmachine::RegValue;

class PortConfigTest : public PortTest {
protected:
    std::vector<std::pair<std::u16string, RegValue>> SerialDeviceMap()
    {
        std::vector<std::pair<std::u16string, RegValue>> values;
        Sim().GetRegistry().EnumValues(Registry::kSerialCommMap, &values);
        return values;
    }
};

// A port whose configuration fails does not start; the steps after the
// failure are never taken.
TEST_F(PortConfigTest, ConfigurationStopsAtTheFailingStep)
{
    struct Case {
        const char *name;
        std::string inf;
        std::u16string hardwareId;
        std::u16string instanceId;  // predictable: the first node of its class
        bool hidePdoName;
        HRESULT expected;
        bool linkMade;
        std::optional<RegValue> portName = std::nullopt;  // put in the hardware key before installing
    };
    const Case cases[] = {
        // Outside the Ports class nothing writes a PortName.
        {"no PortName", "ghostport_noportname.inf", u"UMDF\\ghostport_noportname", u"ROOT\\SYSTEM\\0000", false,
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), false},
        {"no physical device object name", "ghostport.inf", u"UMDF\\ghostport", u"ROOT\\PORTS\\0000", true,
         HRESULT_FROM_WIN32(ERROR_INVALID_DATA), true},
        // A PortName that holds no text.
        {"empty PortName", "ghostport_noportname.inf", u"UMDF\\ghostport_noportname", u"ROOT\\SYSTEM\\0000", false,
         E_INVALIDARG, false, simmachine::RegSz(u"")},
        {"PortName not a string", "ghostport_noportname.inf", u"UMDF\\ghostport_noportname", u"ROOT\\SYSTEM\\0000",
         false, E_INVALIDARG, false, simmachine::RegDword(7)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        auto trace = machinetest::TestMachine::StartTrace(kPortTraceControl, TRACE_LEVEL_INFORMATION, 0xFFFFFFFF);
        ASSERT_TRUE(trace);
        if (c.portName) {
            SeedHardwareValue(c.instanceId, u"PortName", *c.portName);
        }
        if (c.hidePdoName) {
            Sim().HideDeviceProperty(c.instanceId, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME);
        }

        std::u16string instanceId;
        simmachine::MachineResult r = Sim().InstallRootDevice(
            (std::filesystem::path(TestDriverDirectory()) / c.inf).string(), c.hardwareId, &instanceId);
        EXPECT_FALSE(r);
        ASSERT_EQ(instanceId, c.instanceId);

        simmachine::DeviceStatus status;
        ASSERT_TRUE(Sim().GetDeviceStatus(instanceId, &status));
        EXPECT_FALSE(status.started);
        EXPECT_EQ(status.problem, simmachine::DeviceProblem::FailedAdd);
        EXPECT_EQ(status.problemStatus, c.expected);

        // The request queue and the COM-port interface come first.
        auto fromQueue = [](const winplat::TraceRecord &m) { return m.messageGuid == kQueueFileMessages; };
        EXPECT_TRUE(trace->WaitFor(fromQueue, 0ms).has_value()) << "the request queue was never made";
        bool comPortInterface = false;
        for (const auto &itf : status.interfaces) {
            comPortInterface |= itf.classGuid == GUID_DEVINTERFACE_COMPORT;
        }
        EXPECT_TRUE(comPortInterface);

        // The link is made only by configurations that get that far, and
        // goes with the device that failed.
        EXPECT_EQ(Sim().Host().FaultPointCalls(instanceId)["IWDFDevice::CreateSymbolicLink"], c.linkMade ? 1u : 0u);
        EXPECT_TRUE(status.symbolicLinks.empty());
        EXPECT_TRUE(SerialDeviceMap().empty());
    }
}

// The bound id as the port keeps it, whatever the hardware key holds.
TEST_F(PortConfigTest, BoundIdIsReadFromTheHardwareKey)
{
    const std::u16string seventy = simmachine::MakeUniqueId(u"SEVENTY", 70);
    struct Case {
        const char *name;
        std::string inf;
        std::u16string hardwareId;
        std::optional<RegValue> stored;  // written before the port is installed
        std::u16string expected;         // zero padded to 128 bytes
    };
    const Case cases[] = {
        {"missing", "ghostport_unbound.inf", u"UMDF\\ghostport_unbound", std::nullopt, u""},
        {"empty (as the INF writes it)", "ghostport.inf", u"UMDF\\ghostport", std::nullopt, u""},
        {"not a string", "ghostport.inf", u"UMDF\\ghostport", simmachine::RegDword(0x00410041), u""},
        {"10 code units", "ghostport.inf", u"UMDF\\ghostport", simmachine::RegSz(u"0123456789"), u"0123456789"},
        {"70 code units, cut to 64", "ghostport.inf", u"UMDF\\ghostport", simmachine::RegSz(seventy),
         seventy.substr(0, 64)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        const std::u16string instanceId = u"ROOT\\PORTS\\0000";
        if (c.stored) {
            SeedHardwareValue(instanceId, u"BoundUniqueId", *c.stored);
        }
        ASSERT_EQ(InstallPort(c.inf, c.hardwareId), instanceId);
        if (!c.stored && c.inf != "ghostport.inf") {
            RegValue value;
            ASSERT_NE(Sim().GetRegistry().GetValue(Registry::HardwareKeyPath(instanceId), u"BoundUniqueId", &value),
                      ERROR_SUCCESS);
        }

        Handle port = OpenPort(PortNameOf(instanceId));
        ASSERT_TRUE(port.valid());
        EXPECT_EQ(GetBoundId(port.get()), IdBytes(c.expected));
    }
}

TEST_F(PortConfigTest, PortNameGivesTheSymbolicLinkAndTheSerialDeviceMapEntry)
{
    const std::u16string instanceId = u"ROOT\\PORTS\\0000";
    SeedHardwareValue(instanceId, u"PortName", simmachine::RegSz(u"COM7"));
    ASSERT_EQ(InstallPort(), instanceId);

    simmachine::DeviceStatus status;
    ASSERT_TRUE(Sim().GetDeviceStatus(instanceId, &status));
    EXPECT_TRUE(status.started);
    EXPECT_EQ(status.symbolicLinks, std::vector<std::u16string>{u"\\DosDevices\\Global\\COM7"});

    // Named after the physical device object, as SetupAPI reports it.
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    ASSERT_TRUE(SetupDiOpenDeviceInfoW(set, instanceId.c_str(), nullptr, 0, &data));
    WCHAR pdoName[64] = {};
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, nullptr,
                                                  reinterpret_cast<PBYTE>(pdoName), sizeof(pdoName), nullptr));
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(std::u16string(pdoName), status.node.pdoName);

    const auto map = SerialDeviceMap();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].first, status.node.pdoName);
    EXPECT_EQ(map[0].second, simmachine::RegSz(u"COM7"));
    bool isVolatile = false;
    ASSERT_EQ(Sim().GetRegistry().IsVolatileKey(Registry::kSerialCommMap, &isVolatile), ERROR_SUCCESS);
    EXPECT_TRUE(isVolatile);

    Handle port = OpenPort(u"COM7");
    EXPECT_TRUE(port.valid()) << GetLastError();
}

}  // namespace
}  // namespace porttest
