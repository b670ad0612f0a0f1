// A simulated machine for driver tests, in-process, with the build's driver
// directory (the INF files and driver libraries the build produced).
//
//   class MyTest : public machinetest::MachineTest {};
//   TEST_F(MyTest, Something) {
//       auto adapter = Machine().PlugStandardAdapter();
//       ASSERT_TRUE(adapter);
//       HANDLE h = Machine().OpenPath(Machine().InterfacePaths(GUID_DEVINTERFACE_BRIDGE).at(0));
//       ...
//   }
//
// Every driver verifier report fails the running test (ADD_FAILURE with the
// report's text). CreateFileW, DeviceIoControl, SetupAPI ... in the test
// process reach this machine while it exists.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "etw/tracesession.h"
#include "machine/machine.h"

namespace machinetest {

using namespace std::chrono_literals;

// The build's driver directory.
std::string DriverDirectory();

class TestMachine {
public:
    explicit TestMachine(std::string driverDirectory = DriverDirectory());
    ~TestMachine();
    TestMachine(const TestMachine &) = delete;
    TestMachine &operator=(const TestMachine &) = delete;

    simmachine::Machine &Get() { return *machine_; }
    simmachine::Machine *operator->() { return machine_.get(); }

    // A unique id no other adapter of this process got: 64 code units.
    static std::u16string NewUniqueId();

    // The standard adapter (vendor interface 0, bulk IN 0x81, bulk OUT 0x02,
    // loopback) with a new unique id (returned in *uniqueId). A failed plug
    // is an ADD_FAILURE with the machine's message; the handle is still
    // returned when the adapter was plugged.
    simmachine::AdapterHandle PlugStandardAdapter(std::u16string *uniqueId = nullptr);
    simmachine::AdapterHandle PlugAdapter(simmachine::AdapterDescription description);
    void UnplugAdapter(const simmachine::AdapterHandle &handle);

    // devcon install / remove. Failures are ADD_FAILUREs; the instance id is
    // returned whenever the node was made.
    std::u16string InstallRootDevice(const std::string &infFileName, const std::u16string &hardwareId);
    void RemoveRootDevice(const std::u16string &instanceId);

    // CreateFileW with OPEN_EXISTING; INVALID_HANDLE_VALUE on failure
    // (GetLastError tells why).
    HANDLE OpenPath(const std::u16string &path, DWORD access = GENERIC_READ | GENERIC_WRITE);

    // Enabled interfaces of a class, in the order they were registered.
    std::vector<std::u16string> InterfacePaths(const GUID &interfaceClass) const;
    // Waits (up to `timeout`) for at least `count` of them.
    bool WaitForInterfaces(const GUID &interfaceClass, size_t count, std::chrono::milliseconds timeout = 10s) const;

    // A trace session (with a unique name) that enables the driver's control
    // GUID at `level` with `flags`.
    static std::unique_ptr<winplat::TraceSession> StartTrace(const GUID &controlGuid,
                                                             UCHAR level = TRACE_LEVEL_VERBOSE,
                                                             ULONG flags = 0xFFFFFFFF);

private:
    std::string driverDirectory_;
    std::unique_ptr<simmachine::Machine> machine_;
};

// A fresh machine per test.
class MachineTest : public ::testing::Test {
protected:
    void SetUp() override { machine_ = std::make_unique<TestMachine>(); }
    void TearDown() override { machine_.reset(); }

    TestMachine &Machine() { return *machine_; }

private:
    std::unique_ptr<TestMachine> machine_;
};

}  // namespace machinetest
