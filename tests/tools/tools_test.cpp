// The device console, the port binder and the serial terminal as separate
// programs against a machine daemon of each test's own: what they do is
// checked through the Windows API, as a program sees the machine.
#include <windows.h>

#include <cfgmgr32.h>
#include <ntddser.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "public.h"
#include "toolfixture.h"

namespace tooltest {
namespace {

using namespace std::chrono_literals;

TEST_F(ToolsTest, DevconInstallCreatesAnUnboundPort)
{
    const ProcessResult r = Devcon({"install", PortInf(), "UMDF\\ghostport"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string id = CreatedInstanceId(r);
    ASSERT_FALSE(id.empty()) << r.out;

    const std::vector<PortInfo> ports = ListPorts();
    ASSERT_EQ(ports.size(), 1u);
    const PortInfo &port = ports[0];
    EXPECT_EQ(port.instanceId, id);
    EXPECT_EQ(port.hardwareIds, std::vector<std::string>{"UMDF\\ghostport"});
    ASSERT_FALSE(port.portName.empty());
    EXPECT_EQ(port.friendlyName, "Virtual Serial Port (" + port.portName + ")");
    EXPECT_TRUE(port.hasBoundId);
    EXPECT_EQ(port.boundId, "");
    EXPECT_NE(port.path.find("{86e0d1e0-8089-11d0-9ce4-08003e301f73}"), std::string::npos) << port.path;
}

TEST_F(ToolsTest, DevconTakesARelativeInfPath)
{
    // The machine that installs the driver runs elsewhere; the console must
    // hand it a path that does not depend on its own working directory.
    const ProcessResult r = daemon_.Run(
        {"/bin/sh", "-c", "cd \"$0\" && exec ./devcon.exe install ghostport.inf 'UMDF\\ghostport'", DriverDirectory()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ListPorts().size(), 1u);
}

TEST_F(ToolsTest, DevconFailuresSayWhyAndLeaveNoDevice)
{
    const struct {
        const char *label;
        std::vector<std::string> args;
        const char *message;  // part of what standard error says
    } cases[] = {
        {"no arguments", {}, "usage"},
        {"unknown command", {"update", PortInf(), "UMDF\\ghostport"}, "usage"},
        {"install without id", {"install", PortInf()}, "usage"},
        {"missing INF", {"install", DriverDirectory() + "/nosuch.inf", "UMDF\\ghostport"}, "nosuch.inf"},
        {"INF without the id", {"install", PortInf(), "UMDF\\otherport"}, "UMDF\\otherport"},
        {"remove without @", {"remove", "ROOT\\PORTS\\0000"}, "@"},
        {"remove unknown", {"remove", "@ROOT\\PORTS\\0099"}, "no device ROOT\\PORTS\\0099"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const ProcessResult r = Devcon(c.args);
            EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_TRUE(ListPorts().empty());
    EXPECT_FALSE(DeviceExists("ROOT\\PORTS\\0000"));
}

TEST_F(ToolsTest, DevconRemoveTakesThePortAwayOnce)
{
    const std::string id = InstallPort();
    ASSERT_FALSE(id.empty());

    const ProcessResult first = Devcon({"remove", "@" + id});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_TRUE(ListPorts().empty());
    EXPECT_FALSE(DeviceExists(id));

    const ProcessResult second = Devcon({"remove", "@" + id});
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_NE(second.err.find("no device"), std::string::npos) << second.err;
}

TEST_F(ToolsTest, DevconRemoveOfAPortInUseFailsAndKeepsIt)
{
    const std::string id = InstallPort();
    const PortInfo port = FindPort(id);
    ASSERT_FALSE(port.path.empty());
    HANDLE h = OpenPort(port.path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();

    const ProcessResult r = Devcon({"remove", "@" + id});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(DeviceExists(id));
    CloseHandle(h);

    const ProcessResult again = Devcon({"remove", "@" + id});
    EXPECT_EQ(again.exitCode, 0) << again.err;
}

TEST_F(ToolsTest, PortbindWritesTheRegistryAndBindsTheRunningPort)
{
    const std::string id = InstallPort();
    const std::vector<std::string> adapters = AdapterIds();
    ASSERT_GE(adapters.size(), 2u);
    const std::string adapter = adapters[1];

    const ProcessResult r = daemon_.Run({PortbindPath(), "--adapter", adapter, id});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const PortInfo port = FindPort(id);
    EXPECT_EQ(r.out, port.portName + " " + id + " " + adapter + "\n");
    EXPECT_EQ(port.boundId, adapter);

    HANDLE h = OpenPort(port.path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(RunningBoundId(h), adapter);
    EXPECT_TRUE(RoundTrip(h, RandomBytes(1000, 1)));
    CloseHandle(h);
}

TEST_F(ToolsTest, PortbindRefusesAPortHeldOpenButKeepsTheRegistryValue)
{
    const std::string id = InstallPort();
    const std::string adapter = AdapterIds().at(0);
    HANDLE h = OpenPort(FindPort(id).path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    const ProcessResult r = daemon_.Run({PortbindPath(), "--adapter", adapter, id});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r.err;
    EXPECT_EQ(FindPort(id).boundId, adapter);
    CloseHandle(h);
}

TEST_F(ToolsTest, PortbindWithoutAPortSaysSo)
{
    const ProcessResult r = daemon_.Run({PortbindPath()});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("devcon.exe install"), std::string::npos) << r.err;
}

// One write larger than the adapter's receive FIFO, then a short marker. A
// paced line hands the write over no faster than its baud rate, which the
// port's reads keep up with: everything comes back. An unpaced line takes
// the whole write at once, so the FIFO drops what does not fit and the
// marker follows a cut-off piece of the write.
TEST_F(ToolsTest, TheMachinesAdaptersPaceTheirLineUnlessPluggedUnpaced)
{
    struct Case {
        const char *line;  // simctl plug --line; empty: the adapters the machine starts with
        bool everythingBack;
    };
    const Case cases[] = {{"", true}, {"loopback", true}, {"loopback-unpaced", false}};
    for (const Case &c : cases) {
        const std::string kind = *c.line != '\0' ? c.line : "the machine's own";
        SCOPED_TRACE(kind);
        std::string adapter = AdapterIds().at(0);
        if (*c.line != '\0') {
            adapter = std::string("LINE-") + c.line;
            const ProcessResult plug = Simctl({"plug", "--id", adapter, "--line", c.line});
            ASSERT_EQ(plug.exitCode, 0) << plug.err;
        }
        const PortInfo port = InstallBoundPort(adapter);
        ASSERT_FALSE(port.boundId.empty());
        HANDLE h = OpenPort(port.path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();

        std::string back;
        auto readUntil = [&](const std::function<bool()> &done) {
            return WaitUntil([&] {
                char buffer[4096];
                DWORD got = 0;
                if (ReadFile(h, buffer, sizeof buffer, &got, NULL)) {
                    back.append(buffer, got);
                }
                return done();
            });
        };
        // At the rate a port starts with, 115200 baud: about half a second.
        const std::string data = RandomBytes(6 * 1024, 11);
        const std::string marker = "-- end of the write --";
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, NULL)) << GetLastError();
        ASSERT_EQ(written, data.size());
        // The receive FIFO holds 4096 bytes: once that many came back it
        // has room for the marker, whichever way the line took the write.
        ASSERT_TRUE(readUntil([&] { return back.size() >= 4096; })) << back.size() << " bytes came back";
        ASSERT_TRUE(WriteFile(h, marker.data(), static_cast<DWORD>(marker.size()), &written, NULL)) << GetLastError();
        const bool ended = readUntil([&] {
            return back.size() >= marker.size() &&
                   back.compare(back.size() - marker.size(), marker.size(), marker) == 0;
        });
        CloseHandle(h);
        ASSERT_TRUE(ended) << back.size() << " bytes came back, without the marker at their end";
        const std::string beforeMarker = back.substr(0, back.size() - marker.size());
        if (c.everythingBack) {
            EXPECT_TRUE(beforeMarker == data) << beforeMarker.size() << " of " << data.size() << " bytes came back";
        } else {
            EXPECT_LT(beforeMarker.size(), data.size());
            EXPECT_TRUE(beforeMarker == data.substr(0, beforeMarker.size()))
                << "what came back is not the start of the write";
        }
    }
}

TEST_F(ToolsTest, ComtermRoundTripOfRandomBytes)
{
    const PortInfo port = InstallBoundPort();
    const std::string data = RandomBytes(16 * 1024, 7);

    const ProcessResult r = daemon_.Run({ComtermPath(), port.portName, "--expect", std::to_string(data.size())}, data);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.size(), data.size());
    EXPECT_TRUE(r.out == data) << "the bytes came back changed";
    // Closed again: the port is free for the next program.
    HANDLE h = OpenPort(port.path);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
}

TEST_F(ToolsTest, ComtermEndsAfterTheReplyToItsLastBytes)
{
    // Without a count, comterm still prints the echo of the end of its
    // input before it stops.
    const PortInfo port = InstallBoundPort();
    const ProcessResult r = daemon_.Run({ComtermPath(), port.portName}, "hello, line\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "hello, line\n");
}

TEST_F(ToolsTest, ComtermMessagesAPersonUnderstands)
{
    const PortInfo port = InstallBoundPort();
    HANDLE h = OpenPort(port.path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const struct {
        const char *label;
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    } cases[] = {
        {"port held by another program", {port.portName}, 1, port.portName + " is in use by another program"},
        {"missing port", {"COM99"}, 1, "COM99: no such port"},
        {"no port named", {}, 2, "which port?"},
        {"not a port name", {"../COM1"}, 2, "is not a port name"},
        {"zero baud", {port.portName, "--baud", "0"}, 2, "--baud needs a positive number"},
        {"unknown option", {port.portName, "--parity", "odd"}, 2, "unknown option '--parity'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> argv = {ComtermPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult r = daemon_.Run(argv, "");
            EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    CloseHandle(h);
}

TEST_F(ToolsTest, ComtermCtrlCEndsItsWaitAndFreesThePort)
{
    const PortInfo port = InstallBoundPort();
    std::unique_ptr<daemontest::Process> comterm = daemon_.Spawn({ComtermPath(), port.portName});
    ASSERT_TRUE(comterm && comterm->Started());
    // Running: what it sends comes back through its receiver, which then
    // waits in wait-on-mask again; the interrupt must end that wait.
    ASSERT_TRUE(comterm->WriteInput("ping\n"));
    ASSERT_TRUE(comterm->WaitForOutput("ping\n")) << "comterm does not echo through the port";
    comterm->Signal(SIGINT);
    const ProcessResult r = comterm->Wait(30s);
    EXPECT_EQ(r.exitCode, 0) << "comterm did not end cleanly on Ctrl-C: " << r.err;
    HANDLE h = OpenPort(port.path);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
}

TEST_F(ToolsTest, UnpluggedDuringTrafficThePortRebindsWhenTheAdapterComesBack)
{
    const PortInfo port = InstallBoundPort();
    HANDLE h = OpenPort(port.path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(RoundTrip(h, RandomBytes(500, 2)));

    // Traffic goes on while the adapter leaves and comes back.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::string chunk = RandomBytes(64, 3);
        while (!stop) {
            // A write caught by the removal itself may fail; the port must
            // stay usable all the same.
            DWORD written = 0;
            WriteFile(h, chunk.data(), static_cast<DWORD>(chunk.size()), &written, NULL);
            std::this_thread::sleep_for(1ms);
        }
    });
    const ProcessResult unplug = Simctl({"unplug", "--id", port.boundId});
    EXPECT_EQ(unplug.exitCode, 0) << unplug.err;
    EXPECT_TRUE(WaitUntil([&] { return AdapterIds().size() == 1; }));
    const ProcessResult plug = Simctl({"plug", "--id", port.boundId});
    EXPECT_EQ(plug.exitCode, 0) << plug.err;
    stop = true;
    writer.join();

    // The port finds the adapter again by itself: fresh bytes come back.
    EXPECT_EQ(RunningBoundId(h), port.boundId);
    EXPECT_TRUE(WaitUntil([&] {
        Drain(h);
        return RoundTrip(h, RandomBytes(300, 4), 2s);
    }));
    CloseHandle(h);
}

TEST_F(ToolsTest, ARestartedMachineBringsBackThePortWithItsNameAndBinding)
{
    const std::string id = InstallPort();
    const std::vector<std::string> adapters = AdapterIds();
    ASSERT_GE(adapters.size(), 2u);
    // The second adapter, so that a port that merely came back with the
    // first one's id would not pass.
    const ProcessResult bind = daemon_.Run({PortbindPath(), "--adapter", adapters[1], id});
    ASSERT_EQ(bind.exitCode, 0) << bind.err;
    const PortInfo before = FindPort(id);
    ASSERT_EQ(before.boundId, adapters[1]);

    ASSERT_EQ(daemon_.Stop(), 0) << daemon_.Log();
    ASSERT_TRUE(daemon_.Start()) << daemon_.Log();

    const PortInfo after = FindPort(id);
    EXPECT_EQ(after.portName, before.portName);
    EXPECT_EQ(after.friendlyName, before.friendlyName);
    EXPECT_EQ(after.boundId, adapters[1]);
    HANDLE h = OpenPort(after.path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // The driver took the binding from the registry at its start.
    EXPECT_EQ(RunningBoundId(h), adapters[1]);
    EXPECT_TRUE(WaitUntil([&] {
        Drain(h);
        return RoundTrip(h, RandomBytes(500, 5), 2s);
    }));
    CloseHandle(h);

    // A port removed before the next restart stays removed.
    ASSERT_EQ(Devcon({"remove", "@" + id}).exitCode, 0);
    ASSERT_EQ(daemon_.Stop(), 0) << daemon_.Log();
    ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
    EXPECT_TRUE(ListPorts().empty());
}

TEST_F(ToolsTest, ADamagedStateFileStopsTheStartAndIsLeftAsItIs)
{
    ASSERT_FALSE(InstallPort().empty());
    ASSERT_EQ(daemon_.Stop(), 0) << daemon_.Log();

    const std::string path = daemon_.StateDirectory() + "/machine.state";
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(bytes.size(), 200u);
    bytes[bytes.size() / 2] ^= 0x20;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }

    EXPECT_FALSE(daemon_.Start());
    const std::string log = daemon_.Log();
    EXPECT_NE(log.find("cannot start"), std::string::npos) << log;
    EXPECT_NE(log.find("machine.state"), std::string::npos) << log;
    std::ifstream in(path, std::ios::binary);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, bytes);
}

}  // namespace
}  // namespace tooltest
