// A machine daemon of the test's own, the tools' paths, and what a program
// asks the machine through the Windows API, in small helpers.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "waituntil.h"

namespace tooltest {

using daemontest::ProcessResult;
using testsupport::WaitUntil;

// One virtual port as SetupAPI and its hardware key describe it.
struct PortInfo {
    std::string instanceId;
    std::vector<std::string> hardwareIds;
    std::string friendlyName;
    std::string path;  // its COM-port interface
    std::string portName;
    bool hasBoundId = false;
    std::string boundId;
};

std::string DevconPath();   // in the manager's default driver directory
std::string DriverDirectory();
std::string PortInf();
std::string PortbindPath();
std::string ComtermPath();
std::string SimctlPath();

std::string RandomBytes(size_t length, unsigned seed);

class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    ProcessResult Devcon(const std::vector<std::string> &args);
    ProcessResult Simctl(const std::vector<std::string> &args);
    // The instance id devcon's install reported, or empty.
    static std::string CreatedInstanceId(const ProcessResult &install);
    // devcon install of the build's ghostport.inf; the new instance id.
    std::string InstallPort();
    // A new port bound with portbind to the first adapter, or to `adapter`.
    PortInfo InstallBoundPort(const std::string &adapter = {});

    std::vector<PortInfo> ListPorts();
    PortInfo FindPort(const std::string &instanceId);  // empty record when absent
    bool DeviceExists(const std::string &instanceId);
    // The unique ids of the adapters present, in enumeration order.
    std::vector<std::string> AdapterIds();

    HANDLE OpenPort(const std::string &path);
    std::string RunningBoundId(HANDLE port);
    // Writes `data` and reads until as many bytes came back (true when they
    // are the same) or `timeout` passed.
    bool RoundTrip(HANDLE port, const std::string &data,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads what the port has buffered.
    void Drain(HANDLE port);

    daemontest::Daemon daemon_;
};

}  // namespace tooltest
