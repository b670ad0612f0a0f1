// The machine's state across a restart: what a run saved comes back in the
// next (ports with their COM names, bindings and drivers), what was removed
// stays removed, volatile keys do not come back, a damaged file stops the
// restore with a clear message and stays as it was, and every persistent
// change is reported so that it can be saved before anyone is told.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "machine/machinestate.h"
#include "machine/statefile.h"
#include "machinefixture.h"
#include "public.h"
#include "tempdir.h"
#include "testthread.h"

namespace {

using namespace std::chrono_literals;
using simmachine::Machine;
using simmachine::Registry;
namespace fs = std::filesystem;

const std::u16string kPortHardwareId = u"UMDF\\ghostport";

std::string ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

class MachineStateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    // The machine goes before its state directory.
    void TearDown() override { machine_.reset(); }

    // A new machine (the old one goes first: one program backend at a time).
    Machine &Boot(std::function<simmachine::MachineResult()> onChange = {})
    {
        machine_.reset();
        simmachine::MachineOptions options;
        options.driverDirectory = machinetest::DriverDirectory();
        options.onVerifierReport = [](const std::string &report) { ADD_FAILURE() << "driver verifier: " << report; };
        options.onPersistentStateChanged = std::move(onChange);
        machine_ = std::make_unique<Machine>(std::move(options));
        return *machine_;
    }

    // A new machine with the saved state restored; a failed restore fails the test.
    Machine &Reboot()
    {
        Machine &m = Boot();
        simmachine::MachineResult r = simmachine::RestoreMachineState(m, dir_);
        EXPECT_TRUE(r) << r.message;
        return m;
    }

    void Save()
    {
        simmachine::MachineResult r = simmachine::SaveMachineState(*machine_, dir_);
        ASSERT_TRUE(r) << r.message;
    }

    std::u16string InstallPort(const std::string &inf = machinetest::DriverDirectory() + "/ghostport.inf")
    {
        std::u16string id;
        simmachine::MachineResult r = machine_->InstallRootDevice(inf, kPortHardwareId, &id);
        EXPECT_TRUE(r) << r.message;
        return id;
    }

    std::u16string Text(const std::u16string &key, const std::u16string &name)
    {
        simmachine::RegValue v;
        if (machine_->GetRegistry().GetValue(key, name, &v) != ERROR_SUCCESS) {
            return u"<missing>";
        }
        return simmachine::RegText(v);
    }

    std::u16string PortName(const std::u16string &instanceId)
    {
        return Text(Registry::HardwareKeyPath(instanceId), u"PortName");
    }

    std::string StateFile() const { return dir_ + "/" + simmachine::kMachineStateFile; }

    testsupport::TempDir temp_{"machinestate"};
    const std::string dir_ = temp_.Path();
    std::unique_ptr<Machine> machine_;
};

// What the driver reports as its binding, through the port.
std::vector<BYTE> BoundIdThroughPort(const std::u16string &portName)
{
    HANDLE h = CreateFileW((u"\\\\.\\" + portName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "opening " << simmachine::ToUtf8(portName) << " failed with " << GetLastError();
        return {};
    }
    std::vector<BYTE> id(UNIQUE_ID_SIZE, 0xCC);
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_VPORT_GET_BOUND_ID, nullptr, 0, id.data(), UNIQUE_ID_SIZE, &returned, nullptr))
        << GetLastError();
    EXPECT_EQ(returned, DWORD{UNIQUE_ID_SIZE});
    CloseHandle(h);
    return id;
}

// Runs `call` on another thread; one that does not return in time (a
// deadlock) ends the test program with a message instead of hanging it.
template <class F>
auto WithinTimeLimit(F &&call, std::chrono::seconds limit = 60s)
{
    auto done = std::async(std::launch::async, std::forward<F>(call));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "FATAL: the call did not return within %lld s (deadlock?)\n",
                     static_cast<long long>(limit.count()));
        std::_Exit(3);
    }
    return done.get();
}

std::vector<BYTE> IdBytes(std::u16string_view id)
{
    std::vector<BYTE> bytes(UNIQUE_ID_SIZE, 0);
    for (size_t i = 0; i < id.size() && 2 * i + 1 < bytes.size(); ++i) {
        bytes[2 * i] = BYTE(id[i] & 0xFF);
        bytes[2 * i + 1] = BYTE(id[i] >> 8);
    }
    return bytes;
}

TEST_F(MachineStateTest, ABoundPortComesBackWithItsNameBindingAndDriver)
{
    Boot();
    const std::u16string port = InstallPort();
    ASSERT_FALSE(port.empty());
    const std::u16string bound = machinetest::TestMachine::NewUniqueId();
    const std::u16string hwKey = Registry::HardwareKeyPath(port);
    ASSERT_EQ(machine_->GetRegistry().SetValue(hwKey, u"BoundUniqueId", simmachine::RegSz(bound)), ERROR_SUCCESS);
    const std::u16string comName = PortName(port);
    simmachine::DeviceStatus before;
    ASSERT_TRUE(machine_->GetDeviceStatus(port, &before));
    ASSERT_TRUE(before.started) << before.problemMessage;
    // The driver's entry in the serial device map is volatile; a stray one
    // shows whether the map is carried over.
    ASSERT_EQ(machine_->GetRegistry().SetValue(Registry::kSerialCommMap, u"\\Device\\Stray", simmachine::RegSz(u"COM99")),
              ERROR_SUCCESS);
    Save();

    Reboot();
    simmachine::DeviceStatus after;
    ASSERT_TRUE(machine_->GetDeviceStatus(port, &after));
    EXPECT_EQ(after.node.instanceId, port);
    EXPECT_TRUE(after.started) << after.problemMessage;
    EXPECT_EQ(after.problem, simmachine::DeviceProblem::None);
    EXPECT_EQ(after.node.hardwareIds, before.node.hardwareIds);
    EXPECT_EQ(after.node.friendlyName, before.node.friendlyName);
    EXPECT_EQ(after.node.friendlyName, u"Virtual Serial Port (" + comName + u")");
    EXPECT_EQ(after.node.className, before.node.className);
    EXPECT_EQ(PortName(port), comName);
    EXPECT_EQ(Text(hwKey, u"BoundUniqueId"), bound);
    EXPECT_EQ(BoundIdThroughPort(comName), IdBytes(bound));

    // The map holds what the restarted driver wrote, and only that.
    std::vector<std::pair<std::u16string, simmachine::RegValue>> map;
    ASSERT_EQ(machine_->GetRegistry().EnumValues(Registry::kSerialCommMap, &map), ERROR_SUCCESS);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].first, after.node.pdoName);
    EXPECT_EQ(simmachine::RegText(map[0].second), comName);
    bool isVolatile = false;
    ASSERT_EQ(machine_->GetRegistry().IsVolatileKey(Registry::kSerialCommMap, &isVolatile), ERROR_SUCCESS);
    EXPECT_TRUE(isVolatile);

    // A port installed now takes the next free name and number.
    const std::u16string second = InstallPort();
    EXPECT_NE(second, port);
    EXPECT_NE(PortName(second), comName);
}

TEST_F(MachineStateTest, RemovedPortsStayRemovedAndTheirNamesAreFree)
{
    Boot();
    const std::u16string first = InstallPort();
    const std::u16string second = InstallPort();
    const std::u16string firstName = PortName(first);
    const std::u16string secondName = PortName(second);
    ASSERT_TRUE(machine_->RemoveRootDevice(first));
    Save();

    Reboot();
    const auto devices = machine_->Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].node.instanceId, second);
    EXPECT_TRUE(devices[0].started) << devices[0].problemMessage;
    EXPECT_FALSE(machine_->GetRegistry().KeyExists(Registry::DeviceKeyPath(first)));
    EXPECT_EQ(PortName(second), secondName);
    // The removed port's number and name are given out again.
    const std::u16string third = InstallPort();
    EXPECT_EQ(third, first);
    EXPECT_EQ(PortName(third), firstName);
}

TEST_F(MachineStateTest, NoSavedStateIsAFreshMachine)
{
    Boot();
    simmachine::MachineResult r = simmachine::RestoreMachineState(*machine_, dir_ + "/not-made-yet");
    EXPECT_TRUE(r) << r.message;
    EXPECT_TRUE(machine_->Devices().empty());
}

TEST_F(MachineStateTest, RestoringOntoAMachineThatHasDevicesIsRefused)
{
    Boot();
    InstallPort();
    Save();
    const std::string bytes = ReadBytes(StateFile());
    simmachine::MachineResult r = simmachine::RestoreMachineState(*machine_, dir_);
    EXPECT_FALSE(r);
    EXPECT_NE(r.message.find("already has devices"), std::string::npos) << r.message;
    EXPECT_EQ(machine_->Devices().size(), 1u);
    EXPECT_EQ(ReadBytes(StateFile()), bytes);
}

// The package is kept as the driver store keeps its copy: the INF the port
// was installed from may go; the driver library stays beside where it was.
TEST_F(MachineStateTest, ThePortsDriverPackageComesBackWithoutItsInfFile)
{
    const fs::path drivers = fs::path(dir_) / "drivers";
    fs::create_directory(drivers);
    fs::create_symlink(fs::path(machinetest::DriverDirectory()) / "ghostport.so", drivers / "ghostport.so");
    fs::copy_file(fs::path(machinetest::DriverDirectory()) / "ghostport.inf", drivers / "ghostport.inf");
    const std::string state = dir_ + "/state";

    Boot();
    const std::u16string port = InstallPort((drivers / "ghostport.inf").string());
    ASSERT_TRUE(simmachine::SaveMachineState(*machine_, state));
    fs::remove(drivers / "ghostport.inf");

    Boot();
    simmachine::MachineResult r = simmachine::RestoreMachineState(*machine_, state);
    ASSERT_TRUE(r) << r.message;
    simmachine::DeviceStatus status;
    ASSERT_TRUE(machine_->GetDeviceStatus(port, &status));
    EXPECT_TRUE(status.started) << status.problemMessage;
    EXPECT_EQ(status.driverLibrary, (drivers / "ghostport.so").string());
}

// A driver that cannot start after the restart leaves its device in the tree
// with a problem, as a PC boots with a broken driver; the port is not lost.
TEST_F(MachineStateTest, APortWhoseDriverIsGoneComesBackWithAProblem)
{
    const fs::path drivers = fs::path(dir_) / "drivers";
    fs::create_directory(drivers);
    fs::create_symlink(fs::path(machinetest::DriverDirectory()) / "ghostport.so", drivers / "ghostport.so");
    fs::copy_file(fs::path(machinetest::DriverDirectory()) / "ghostport.inf", drivers / "ghostport.inf");
    const std::string state = dir_ + "/state";

    Boot();
    const std::u16string port = InstallPort((drivers / "ghostport.inf").string());
    const std::u16string comName = PortName(port);
    ASSERT_TRUE(simmachine::SaveMachineState(*machine_, state));
    fs::remove(drivers / "ghostport.so");

    Boot();
    simmachine::MachineResult r = simmachine::RestoreMachineState(*machine_, state);
    ASSERT_TRUE(r) << r.message;
    simmachine::DeviceStatus status;
    ASSERT_TRUE(machine_->GetDeviceStatus(port, &status));
    EXPECT_FALSE(status.started);
    EXPECT_EQ(status.problem, simmachine::DeviceProblem::DriverFailedLoad);
    EXPECT_EQ(PortName(port), comName);
    // Saved again, it is still there.
    ASSERT_TRUE(simmachine::SaveMachineState(*machine_, state));
    Boot();
    ASSERT_TRUE(simmachine::RestoreMachineState(*machine_, state));
    EXPECT_TRUE(machine_->GetDeviceStatus(port, &status));
}

// The device console's two steps, each saved when it is over: a device
// registered without a driver comes back so, and gets its driver later.
TEST_F(MachineStateTest, ARegisteredDeviceComesBackWithoutADriverAndGetsOneLater)
{
    const GUID portsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    const std::string inf = machinetest::DriverDirectory() + "/ghostport.inf";
    std::atomic<int> calls{0};
    Boot([&] {
        ++calls;
        simmachine::MachineResult r = simmachine::SaveMachineState(*machine_, dir_);
        EXPECT_TRUE(r) << r.message;
        return r;
    });
    std::u16string port;
    ASSERT_TRUE(machine_->RegisterRootDevice(u"Ports", portsClass, {kPortHardwareId}, &port));
    EXPECT_EQ(calls.load(), 1);

    Reboot();
    simmachine::DeviceStatus status;
    ASSERT_TRUE(machine_->GetDeviceStatus(port, &status));
    EXPECT_FALSE(status.started);
    EXPECT_EQ(status.problem, simmachine::DeviceProblem::NotConfigured);
    EXPECT_EQ(status.node.hardwareIds, std::vector<std::u16string>{kPortHardwareId});

    Boot([&] {
        ++calls;
        simmachine::MachineResult r = simmachine::SaveMachineState(*machine_, dir_);
        EXPECT_TRUE(r) << r.message;
        return r;
    });
    ASSERT_TRUE(simmachine::RestoreMachineState(*machine_, dir_));
    calls = 0;
    simmachine::MachineResult r = machine_->UpdateDriver(kPortHardwareId, inf);
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(calls.load(), 1);
    const std::u16string comName = PortName(port);
    ASSERT_NE(comName, u"<missing>");

    Reboot();
    ASSERT_TRUE(machine_->GetDeviceStatus(port, &status));
    EXPECT_TRUE(status.started) << status.problemMessage;
    EXPECT_EQ(PortName(port), comName);
}

// ---- damaged files -------------------------------------------------------------------

std::string WithHeader(const std::string &format, unsigned version, const std::string &body)
{
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(simmachine::Crc32(body)));
    return format + " " + std::to_string(version) + " " + std::to_string(body.size()) + " " + crc + "\n" + body;
}

std::string BodyOf(const std::string &file) { return file.substr(file.find('\n') + 1); }

// The file with the first `from` in its body replaced by `to`, and a header
// that matches again.
std::string Rechecksummed(const std::string &file, const std::string &from, const std::string &to)
{
    std::string body = BodyOf(file);
    const size_t at = body.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        body.replace(at, from.size(), to);
    }
    return WithHeader("simmachine-state", 1, body);
}

struct Damage {
    const char *name;
    std::function<std::string(const std::string &good)> make;
    const char *expected;  // in the message
};

TEST_F(MachineStateTest, ADamagedFileStopsTheRestoreNamesTheFaultAndIsLeftAsItWas)
{
    Boot();
    const std::u16string port = InstallPort();
    ASSERT_EQ(machine_->GetRegistry().SetValue(Registry::HardwareKeyPath(port), u"BoundUniqueId",
                                               simmachine::RegSz(u"SOME-ADAPTER")),
              ERROR_SUCCESS);
    Save();
    const std::string good = ReadBytes(StateFile());
    ASSERT_GT(good.size(), 200u);

    const Damage table[] = {
        {"empty", [](const std::string &) { return std::string(); }, "empty file"},
        {"truncated", [](const std::string &g) { return g.substr(0, g.size() - 37); }, "truncated"},
        {"cut inside the header", [](const std::string &g) { return g.substr(0, 20); }, "damaged header"},
        {"one bit flipped in the body",
         [](const std::string &g) {
             std::string d = g;
             d[d.size() / 2] ^= 0x04;
             return d;
         },
         "checksum mismatch"},
        {"the checksum's last digit changed",
         [](const std::string &g) {
             // Another hex digit whatever the checksum is ('a' ^ 1 would
             // not be one, and the header would fail instead).
             std::string d = g;
             char &digit = d[d.find('\n') - 1];
             digit = digit == '0' ? '1' : '0';
             return d;
         },
         "checksum mismatch"},
        {"bytes appended", [](const std::string &g) { return g + "device ROOT\\PORTS\\0042\n"; }, "more than the header"},
        {"someone else's file", [](const std::string &) { return std::string("[Version]\r\nSignature=x\r\n"); },
         "not a simmachine-state file"},
        {"a registry file", [](const std::string &) { return std::string("simmachine-registry 1\nend 0 0\n"); },
         "not a simmachine-state file"},
        {"a newer version", [](const std::string &g) { return WithHeader("simmachine-state", 2, BodyOf(g)); },
         "format version 2, this machine reads version 1"},
        // Damage the checksum cannot see (the file edited by hand and its
        // header made to match): the line is named.
        {"an unknown line, checksummed",
         [](const std::string &g) { return Rechecksummed(g, "description ", "colour blue\ndescription "); },
         "unknown line \"colour\" (line "},
        {"a registry value damaged, checksummed",
         [](const std::string &g) { return Rechecksummed(g, "value REG_SZ ", "value REG_XX "); },
         "registry: bad value type 'REG_XX' (line "},
        {"a malformed instance id, checksummed",
         [](const std::string &g) {
             return Rechecksummed(g, "device ROOT\\PORTS\\0000\n", "device ROOT\\PORTS\\\n");
         },
         "well-formed instance id (line "},
        {"a device count too high, checksummed",
         [](const std::string &g) { return Rechecksummed(g, "devices 1\n", "devices 2\n"); },
         "expected \"device ROOT\\<...>\""},
        // A count is decimal digits and nothing else: a count read as far
        // as it goes, or with a sign or a base, would load a wrong file.
        {"the body length with a letter",
         [](const std::string &g) {
             std::string d = g;
             const size_t length = d.find(' ', d.find(' ') + 1) + 1;
             d.insert(length + 1, "x");
             return d;
         },
         "damaged header"},
        {"the store count with a letter, checksummed",
         [](const std::string &g) { return Rechecksummed(g, "store 1\n", "store 1x\n"); },
         "expected \"store <count>\" (line 2)"},
        {"an INF length with a sign, checksummed",
         [](const std::string &g) { return Rechecksummed(g, "inf ", "inf +"); }, "expected \"inf <length> <path>\""},
        {"the device count in hex, checksummed",
         [](const std::string &g) { return Rechecksummed(g, "devices 1\n", "devices 0x1\n"); },
         "expected \"devices <count>\""},
        {"the registry's line count with a space, checksummed",
         [](const std::string &g) { return Rechecksummed(g, "\nregistry ", "\nregistry  "); },
         "expected \"registry <line count>\""},
        {"the registry's end counts with a letter, checksummed",
         [](const std::string &g) {
             std::string body = BodyOf(g);
             const size_t at = body.rfind("\nend ");
             body.insert(body.find(' ', at + 5) + 1, "o");
             return WithHeader("simmachine-state", 1, body);
         },
         "registry: bad end line"},
    };
    // Written after the file, so its sweep would show.
    const std::string leftover = StateFile() + ".tmp-1-1";

    for (const Damage &d : table) {
        SCOPED_TRACE(d.name);
        const std::string damaged = d.make(good);
        WriteBytes(StateFile(), damaged);
        WriteBytes(leftover, "half a save");

        Boot();
        simmachine::MachineResult r = simmachine::RestoreMachineState(*machine_, dir_);
        EXPECT_FALSE(r);
        EXPECT_EQ(r.message.rfind(StateFile() + ": ", 0), 0u) << r.message;
        EXPECT_NE(r.message.find(d.expected), std::string::npos) << r.message;
        EXPECT_TRUE(machine_->Devices().empty());
        EXPECT_FALSE(machine_->GetRegistry().KeyExists(Registry::DeviceKeyPath(port)));
        // Nothing on disk changed.
        EXPECT_EQ(ReadBytes(StateFile()), damaged);
        EXPECT_TRUE(fs::exists(leftover));
    }
}

TEST_F(MachineStateTest, LeftoverTemporaryFilesAreSweptAndNothingElse)
{
    Boot();
    const std::u16string port = InstallPort();
    Save();
    const std::string tempA = StateFile() + ".tmp-4242-0";
    const std::string tempB = StateFile() + ".tmp-17-3";
    const std::string notOurs = StateFile() + ".bak";
    const std::string alsoNotOurs = dir_ + "/other.state.tmp-1-1";
    for (const auto &f : {tempA, tempB, notOurs, alsoNotOurs}) {
        WriteBytes(f, "x");
    }

    Reboot();
    EXPECT_EQ(machine_->Devices().size(), 1u);
    EXPECT_FALSE(fs::exists(tempA));
    EXPECT_FALSE(fs::exists(tempB));
    EXPECT_TRUE(fs::exists(notOurs));
    EXPECT_TRUE(fs::exists(alsoNotOurs));
}

TEST_F(MachineStateTest, SavingWhereNoFileCanBeWrittenFailsWithTheReason)
{
    Boot();
    InstallPort();
    const std::string blocker = dir_ + "/file";
    WriteBytes(blocker, "not a directory");
    simmachine::MachineResult r = simmachine::SaveMachineState(*machine_, blocker);
    EXPECT_FALSE(r);
    EXPECT_NE(r.message.find(blocker), std::string::npos) << r.message;
    EXPECT_EQ(ReadBytes(blocker), "not a directory");
}

// ---- the change hook -------------------------------------------------------------------

TEST_F(MachineStateTest, EveryPersistentChangeIsReportedOnItsThreadAndCanBeSavedFromThere)
{
    std::atomic<int> calls{0};
    std::atomic<bool> saveFailed{false};
    std::atomic<std::thread::id> caller;
    Boot([&] {
        ++calls;
        caller = std::this_thread::get_id();
        // What the daemon does before it answers: save, from the hook.
        simmachine::MachineResult r = simmachine::SaveMachineState(*machine_, dir_);
        if (!r) {
            saveFailed = true;
        }
        return r;
    });
    auto savedBody = [&] {
        // The file's body, checked as a restore checks it.
        std::string body;
        simmachine::StateFileResult read = simmachine::ReadStateFile(StateFile(), "simmachine-state", 1, &body);
        EXPECT_TRUE(read) << read.message;
        return body;
    };

    std::thread::id installer;
    const std::u16string port = WithinTimeLimit([&] {
        installer = std::this_thread::get_id();
        return InstallPort();
    });
    // Once, when the installation is over (not for each of its steps).
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(caller.load(), installer);
    // Saved after the installation was over: the device with its driver and name.
    std::string body = savedBody();
    EXPECT_NE(body.find("device ROOT\\PORTS\\0000\n"), std::string::npos);
    EXPECT_NE(body.find("driver-inf "), std::string::npos);
    EXPECT_NE(body.find("friendly-name Virtual Serial Port (COM"), std::string::npos);

    // A program's registry write.
    calls = 0;
    const std::u16string hwKey = Registry::HardwareKeyPath(port);
    ASSERT_EQ(machine_->GetRegistry().SetValue(hwKey, u"BoundUniqueId", simmachine::RegSz(u"NEW-BINDING")),
              ERROR_SUCCESS);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_NE(savedBody().find("BoundUniqueId"), std::string::npos);
    body = savedBody();
    // (REG_SZ "NEW-BINDING" in the registry's hex)
    EXPECT_NE(body.find("4e00450057002d00"), std::string::npos);

    // Volatile keys are no persistent change.
    calls = 0;
    ASSERT_EQ(machine_->GetRegistry().CreateKey(u"HKLM\\HARDWARE\\Scratch", true), ERROR_SUCCESS);
    ASSERT_EQ(machine_->GetRegistry().SetValue(u"HKLM\\HARDWARE\\Scratch", u"x", simmachine::RegDword(1)),
              ERROR_SUCCESS);
    ASSERT_EQ(machine_->GetRegistry().DeleteKey(u"HKLM\\HARDWARE\\Scratch"), ERROR_SUCCESS);
    EXPECT_EQ(calls.load(), 0);

    // Key creation, value and key deletion.
    for (const auto &change : std::vector<std::function<LONG()>>{
             [&] { return machine_->GetRegistry().CreateKey(u"HKLM\\SOFTWARE\\Serials"); },
             [&] { return machine_->GetRegistry().DeleteValue(hwKey, u"BoundUniqueId"); },
             [&] { return machine_->GetRegistry().DeleteKey(u"HKLM\\SOFTWARE\\Serials"); },
         }) {
        calls = 0;
        ASSERT_EQ(change(), ERROR_SUCCESS);
        EXPECT_EQ(calls.load(), 1);
    }

    // Removal: reported once it is over, and the save no longer has the port.
    calls = 0;
    ASSERT_TRUE(machine_->RemoveRootDevice(port));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(savedBody().find("device ROOT\\PORTS"), std::string::npos);
    EXPECT_FALSE(saveFailed.load());
}

// A failed save fails the call that made the change, with the save's error;
// a call that failed on its own keeps its error and tells of the save too.
// The change stays in effect, and the next save that works writes it.
TEST_F(MachineStateTest, AFailedSaveFailsTheCallThatMadeTheChange)
{
    // The package without its driver library: installing it changes the
    // device and then fails.
    const fs::path drivers = fs::path(dir_) / "drivers";
    fs::create_directory(drivers);
    fs::copy_file(fs::path(machinetest::DriverDirectory()) / "ghostport.inf", drivers / "ghostport.inf");
    const std::string state = dir_ + "/state";
    std::atomic<bool> failSaves{true};
    std::atomic<int> calls{0};
    Boot([&] {
        ++calls;
        if (failSaves) {
            simmachine::MachineResult failed;
            failed.hr = HRESULT_FROM_WIN32(ERROR_CANTWRITE);
            failed.message = "the disk is gone";
            return failed;
        }
        return simmachine::SaveMachineState(*machine_, state);
    });
    const GUID portsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

    std::u16string port;
    simmachine::MachineResult r = machine_->RegisterRootDevice(u"Ports", portsClass, {kPortHardwareId}, &port);
    EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(ERROR_CANTWRITE)) << r.message;
    EXPECT_NE(r.message.find("the disk is gone"), std::string::npos) << r.message;
    EXPECT_EQ(calls.load(), 1);
    ASSERT_FALSE(port.empty());
    simmachine::DeviceStatus status;
    EXPECT_TRUE(machine_->GetDeviceStatus(port, &status));

    const std::u16string binding = u"KEPT";
    EXPECT_EQ(machine_->SetValue(Registry::DeviceKeyPath(port), u"Note", REG_SZ,
                                 reinterpret_cast<const BYTE *>(binding.c_str()),
                                 static_cast<DWORD>((binding.size() + 1) * sizeof(char16_t))),
              DWORD(ERROR_CANTWRITE));
    EXPECT_EQ(Text(Registry::DeviceKeyPath(port), u"Note"), binding);

    calls = 0;
    r = machine_->UpdateDriver(kPortHardwareId, (drivers / "ghostport.inf").string());
    EXPECT_FALSE(r);
    EXPECT_NE(r.hr, HRESULT_FROM_WIN32(ERROR_CANTWRITE)) << r.message;
    EXPECT_NE(r.message.find("loading the driver"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("the disk is gone"), std::string::npos) << r.message;
    EXPECT_EQ(calls.load(), 1) << "reported once, when the installation is over";

    // A failure that is not about saving stays as it was.
    calls = 0;
    r = machine_->RemoveRootDevice(u"ROOT\\PORTS\\9999");
    EXPECT_FALSE(r);
    EXPECT_NE(r.hr, HRESULT_FROM_WIN32(ERROR_CANTWRITE)) << r.message;
    EXPECT_EQ(r.message.find("the disk is gone"), std::string::npos) << r.message;
    EXPECT_EQ(calls.load(), 0);

    failSaves = false;
    ASSERT_EQ(machine_->GetRegistry().CreateKey(u"HKLM\\SOFTWARE\\Serials"), ERROR_SUCCESS);
    Boot();
    r = simmachine::RestoreMachineState(*machine_, state);
    ASSERT_TRUE(r) << r.message;
    EXPECT_TRUE(machine_->GetDeviceStatus(port, &status));
    EXPECT_EQ(Text(Registry::DeviceKeyPath(port), u"Note"), binding);
}

// Nothing is reported while a restore runs (a save then would write half a
// state); it is reported once afterwards.
TEST_F(MachineStateTest, ARestoreReportsItsChangesOnceWhenItIsOver)
{
    Boot();
    InstallPort();
    InstallPort();
    Save();
    const std::string saved = ReadBytes(StateFile());

    std::atomic<int> calls{0};
    std::atomic<size_t> devicesSeen{0};
    Boot([&] {
        ++calls;
        devicesSeen = machine_->Devices().size();
        simmachine::MachineResult r = simmachine::SaveMachineState(*machine_, dir_);
        EXPECT_TRUE(r) << r.message;
        return r;
    });
    simmachine::MachineResult r =
        WithinTimeLimit([&] { return simmachine::RestoreMachineState(*machine_, dir_); });
    ASSERT_TRUE(r) << r.message;
    EXPECT_LE(calls.load(), 1);
    if (calls.load() == 1) {
        EXPECT_EQ(devicesSeen.load(), 2u);
    }
    Boot();
    ASSERT_TRUE(simmachine::RestoreMachineState(*machine_, dir_));
    EXPECT_EQ(machine_->Devices().size(), 2u);
}

// Installs, removals, registry writes and saves from several threads; the
// last save holds the last state.
TEST_F(MachineStateTest, SavesRacingWithChangesEndWithTheLastState)
{
    std::atomic<bool> saveFailed{false};
    Boot([&] {
        simmachine::MachineResult r = simmachine::SaveMachineState(*machine_, dir_);
        if (!r) {
            saveFailed = true;
        }
        return r;
    });
    std::atomic<bool> stop{false};
    auto saver = std::async(std::launch::async, [&] {
        while (!stop) {
            if (!simmachine::SaveMachineState(*machine_, dir_)) {
                saveFailed = true;
            }
        }
    });
    std::vector<std::u16string> kept;
    for (int round = 0; round < 6; ++round) {
        const std::u16string a = InstallPort();
        const std::u16string b = InstallPort();
        ASSERT_EQ(machine_->GetRegistry().SetValue(Registry::HardwareKeyPath(b), u"BoundUniqueId",
                                                   simmachine::RegSz(u"ID" + std::u16string(1, char16_t(u'0' + round)))),
                  ERROR_SUCCESS);
        ASSERT_TRUE(machine_->RemoveRootDevice(a));
        kept.push_back(b);
    }
    stop = true;
    testsupport::Await(saver);
    EXPECT_FALSE(saveFailed.load());

    std::vector<std::u16string> names;
    for (const auto &id : kept) {
        names.push_back(PortName(id));
    }
    Reboot();
    ASSERT_EQ(machine_->Devices().size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        simmachine::DeviceStatus status;
        ASSERT_TRUE(machine_->GetDeviceStatus(kept[i], &status));
        EXPECT_TRUE(status.started) << status.problemMessage;
        EXPECT_EQ(PortName(kept[i]), names[i]);
        EXPECT_EQ(Text(Registry::HardwareKeyPath(kept[i]), u"BoundUniqueId"),
                  u"ID" + std::u16string(1, char16_t(u'0' + i)));
    }
}

}  // namespace
