// A save of the machine's state that fails fails the program's call that made
// the change, with ERROR_CANTWRITE, and the daemon says which file and why.
// The state file keeps the last good save: a restart after a crash comes back
// without the change. The change itself stays in effect in the running
// machine, and the next save that works writes it too.
//
// The fault: the state file is moved aside and a directory put in its place,
// so every save fails at its rename (whoever runs the test, root included);
// putting the file back ends the fault.
#include <gtest/gtest.h>

#include <cfgmgr32.h>
#include <newdev.h>
#include <setupapi.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "crashsupport.h"
#include "daemon_fixture.h"
#include "win32/widestring.h"

namespace {

using namespace std::chrono_literals;
using daemontest::Daemon;
using daemontest::ToolPath;
namespace fs = std::filesystem;

const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const char16_t kHardwareId[] = u"UMDF\\ghostport";

std::string DevconPath() { return std::string(CRASHTEST_DEVCON_DIR) + "/devcon.exe"; }
std::string InfPath() { return std::string(CRASHTEST_DEVCON_DIR) + "/ghostport.inf"; }

std::string ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A device information set holding one device, as the device console makes it.
class DeviceSet {
public:
    DeviceSet() : set_(SetupDiCreateDeviceInfoList(&kPortsClass, nullptr)) { device_.cbSize = sizeof device_; }
    ~DeviceSet()
    {
        if (set_ != INVALID_HANDLE_VALUE) {
            SetupDiDestroyDeviceInfoList(set_);
        }
    }
    DeviceSet(const DeviceSet &) = delete;
    DeviceSet &operator=(const DeviceSet &) = delete;

    // A new device with the port's hardware id, not registered yet.
    bool New()
    {
        std::u16string ids = kHardwareId;
        ids.append(2, u'\0');
        return SetupDiCreateDeviceInfoW(set_, u"Ports", &kPortsClass, nullptr, nullptr, DICD_GENERATE_ID, &device_) &&
               SetupDiSetDeviceRegistryPropertyW(set_, &device_, SPDRP_HARDWAREID,
                                                 reinterpret_cast<const BYTE *>(ids.data()),
                                                 static_cast<DWORD>(ids.size() * sizeof(char16_t)));
    }
    bool Open(const std::string &instanceId)
    {
        return SetupDiOpenDeviceInfoW(set_, winplat::Utf8ToUtf16(instanceId).c_str(), nullptr, 0, &device_);
    }
    BOOL Call(DI_FUNCTION function) { return SetupDiCallClassInstaller(function, set_, &device_); }
    std::string InstanceId()
    {
        WCHAR id[MAX_DEVICE_ID_LEN] = {};
        if (CM_Get_Device_IDW(device_.DevInst, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) {
            return {};
        }
        return winplat::Utf16ToUtf8(id);
    }
    HKEY DeviceKey(REGSAM access)
    {
        return SetupDiOpenDevRegKey(set_, &device_, DICS_FLAG_GLOBAL, 0, DIREG_DEV, access);
    }

private:
    HDEVINFO set_;
    SP_DEVINFO_DATA device_{};
};

DWORD WriteBinding(const std::string &instanceId, const std::u16string &binding)
{
    DeviceSet set;
    if (!set.Open(instanceId)) {
        return GetLastError();
    }
    HKEY key = set.DeviceKey(KEY_SET_VALUE);
    if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) {
        return GetLastError();
    }
    const LONG e = RegSetValueExW(key, u"BoundUniqueId", 0, REG_SZ, reinterpret_cast<const BYTE *>(binding.c_str()),
                                  static_cast<DWORD>((binding.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return static_cast<DWORD>(e);
}

// A device as `simctl list` shows it: its header line and the lines below.
std::string Listed(const std::string &list, const std::string &instanceId)
{
    const size_t at = list.find(instanceId + "  ");
    if (at == std::string::npos || (at > 0 && list[at - 1] != '\n')) {
        return {};
    }
    size_t end = at;
    while ((end = list.find('\n', end)) != std::string::npos && end + 1 < list.size() && list[end + 1] == ' ') {
        ++end;
    }
    return list.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A daemon of the test's own whose saves can be made to fail.
class SavingMachine {
public:
    SavingMachine()
    {
        started_ = daemon_.Start({"--no-adapters"}, 30s);
        EXPECT_TRUE(started_) << daemon_.Log();
        if (started_) {
            daemon_.UseClientBackend();
        }
    }
    ~SavingMachine()
    {
        if (blocked_) {
            Unblock();
        }
        if (daemon_.Running()) {
            EXPECT_EQ(daemon_.Stop(), 0) << daemon_.Log();
        }
        EXPECT_EQ(daemon_.Log().find("verifier"), std::string::npos) << daemon_.Log();
    }
    SavingMachine(const SavingMachine &) = delete;
    SavingMachine &operator=(const SavingMachine &) = delete;

    bool Started() const { return started_; }
    Daemon &Machine() { return daemon_; }
    std::string StateFile() const { return daemon_.StateDirectory() + "/machine.state"; }

    // From now on every save fails; the last good file is kept aside.
    void Block()
    {
        ASSERT_FALSE(blocked_);
        good_ = ReadBytes(StateFile());
        ASSERT_FALSE(good_.empty()) << "nothing was saved before the fault";
        fs::rename(StateFile(), StateFile() + ".good");
        fs::create_directories(StateFile() + "/in-the-way");
        blocked_ = true;
    }

    // The last good file back in its place, as it was.
    void Unblock()
    {
        fs::remove_all(StateFile());
        fs::rename(StateFile() + ".good", StateFile());
        blocked_ = false;
        EXPECT_EQ(ReadBytes(StateFile()), good_) << "the last good state file changed";
        // A failed save takes its temporary file away again.
        for (const auto &entry : fs::directory_iterator(daemon_.StateDirectory())) {
            EXPECT_EQ(entry.path().filename().string().find("machine.state.tmp-"), std::string::npos)
                << entry.path();
        }
    }

    // The daemon's line for the failed save names the file and the cause.
    void ExpectSaveFailureLogged() const
    {
        const std::string log = daemon_.Log();
        EXPECT_NE(log.find("saving the machine's state failed: cannot save " + StateFile() + ": cannot rename "),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(": Is a directory"), std::string::npos) << log;
    }

    // A crash, then a start on what the disk holds.
    void CrashAndRestart()
    {
        daemon_.Kill();
        if (blocked_) {
            Unblock();
        }
        started_ = daemon_.Start({"--no-adapters"}, 30s);
        ASSERT_TRUE(started_) << daemon_.Log();
    }

    std::string List() const
    {
        const daemontest::ProcessResult r = daemon_.Run({ToolPath("simctl"), "list"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }

    std::string InstallPort()
    {
        std::string error;
        const std::string id = crashtest::InstallPort(daemon_, &error);
        EXPECT_FALSE(id.empty()) << error;
        return id;
    }

private:
    Daemon daemon_;
    bool started_ = false;
    bool blocked_ = false;
    std::string good_;
};

// One row per kind of persistent change a program makes.
struct Row {
    const char *kind;
    // Makes what the change needs (saved); returns the device it is about.
    std::function<std::string(SavingMachine &)> prepare;
    // The program's call while saves fail; its Win32 error.
    std::function<DWORD(const std::string &device)> change;
    // After a crash and restart: what `simctl list` must show of the device
    // ("" for no device) and what it must not.
    std::function<void(const std::string &device, const std::string &list)> check;
};

TEST(FailedSaveTest, TheCallThatMadeTheChangeFailsAndARestartHasTheLastGoodState)
{
    const Row rows[] = {
        {"registry value written (RegSetValueExW)",
         [](SavingMachine &t) {
             const std::string port = t.InstallPort();
             EXPECT_EQ(WriteBinding(port, u"OLD-BINDING"), DWORD(ERROR_SUCCESS));
             return port;
         },
         [](const std::string &port) { return WriteBinding(port, u"NEW-BINDING"); },
         [](const std::string &port, const std::string &list) {
             const std::string device = Listed(list, port);
             EXPECT_NE(device.find("BoundUniqueId: \"OLD-BINDING\""), std::string::npos) << list;
         }},
        {"device registered (SetupDiCallClassInstaller, DIF_REGISTERDEVICE)",
         [](SavingMachine &t) { return t.InstallPort(); },
         [](const std::string &) {
             DeviceSet set;
             if (!set.New()) {
                 return DWORD(ERROR_GEN_FAILURE);
             }
             return set.Call(DIF_REGISTERDEVICE) ? DWORD(ERROR_SUCCESS) : GetLastError();
         },
         [](const std::string &port, const std::string &list) {
             EXPECT_FALSE(Listed(list, port).empty()) << list;
             // Only the port saved before: nothing registered after it.
             EXPECT_EQ(list.find("ROOT\\PORTS\\0001"), std::string::npos) << list;
         }},
        {"driver installed (UpdateDriverForPlugAndPlayDevicesW)",
         [](SavingMachine &) {
             DeviceSet set;
             EXPECT_TRUE(set.New()) << GetLastError();
             EXPECT_TRUE(set.Call(DIF_REGISTERDEVICE)) << GetLastError();
             return set.InstanceId();
         },
         [](const std::string &) {
             BOOL reboot = FALSE;
             return UpdateDriverForPlugAndPlayDevicesW(nullptr, kHardwareId, winplat::Utf8ToUtf16(InfPath()).c_str(),
                                                       INSTALLFLAG_FORCE, &reboot)
                        ? DWORD(ERROR_SUCCESS)
                        : GetLastError();
         },
         [](const std::string &device, const std::string &list) {
             const std::string listed = Listed(list, device);
             EXPECT_NE(listed.find("not started"), std::string::npos) << list;
             EXPECT_EQ(listed.find("PortName"), std::string::npos) << list;
         }},
        {"device removed (SetupDiCallClassInstaller, DIF_REMOVE)",
         [](SavingMachine &t) { return t.InstallPort(); },
         [](const std::string &port) {
             DeviceSet set;
             if (!set.Open(port)) {
                 return GetLastError();
             }
             return set.Call(DIF_REMOVE) ? DWORD(ERROR_SUCCESS) : GetLastError();
         },
         [](const std::string &port, const std::string &list) {
             const std::string listed = Listed(list, port);
             EXPECT_NE(listed.find("  started"), std::string::npos) << list;
             EXPECT_NE(listed.find("PortName: COM1"), std::string::npos) << list;
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.kind);
        SavingMachine m;
        ASSERT_TRUE(m.Started());
        const std::string device = row.prepare(m);
        ASSERT_FALSE(device.empty());
        ASSERT_NO_FATAL_FAILURE(m.Block());
        EXPECT_EQ(row.change(device), DWORD(ERROR_CANTWRITE));
        m.ExpectSaveFailureLogged();
        ASSERT_NO_FATAL_FAILURE(m.CrashAndRestart());
        row.check(device, m.List());
    }
}

// The device console as a user runs it: a port it could not save is not
// reported created, a removal it could not save is not reported done.
TEST(FailedSaveTest, DevconReportsTheFailureAndTheRestartAgreesWithIt)
{
    SavingMachine m;
    ASSERT_TRUE(m.Started());
    const std::string port = m.InstallPort();
    ASSERT_NO_FATAL_FAILURE(m.Block());
    daemontest::ProcessResult r = m.Machine().Run({DevconPath(), "install", InfPath(), "UMDF\\ghostport"});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_EQ(r.out.find("created"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("error 1013"), std::string::npos) << r.err;
    r = m.Machine().Run({DevconPath(), "remove", "@" + port});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("error 1013"), std::string::npos) << r.err;
    m.ExpectSaveFailureLogged();

    ASSERT_NO_FATAL_FAILURE(m.CrashAndRestart());
    const std::string list = m.List();
    EXPECT_NE(Listed(list, port).find("PortName: COM1"), std::string::npos) << list;
    EXPECT_EQ(list.find("ROOT\\PORTS\\0001"), std::string::npos) << list;
}

// A change whose save failed stays in effect, and the next save that works
// keeps it.
TEST(FailedSaveTest, AChangeThatFailedToSaveIsSavedByTheNextSaveThatWorks)
{
    SavingMachine m;
    ASSERT_TRUE(m.Started());
    const std::string first = m.InstallPort();
    const std::string second = m.InstallPort();
    ASSERT_NO_FATAL_FAILURE(m.Block());
    EXPECT_EQ(WriteBinding(first, u"KEPT"), DWORD(ERROR_CANTWRITE));
    std::string value;
    ASSERT_TRUE(crashtest::PortValue(first, u"BoundUniqueId", &value));
    EXPECT_EQ(value, "KEPT");
    m.Unblock();

    EXPECT_EQ(WriteBinding(second, u"LATER"), DWORD(ERROR_SUCCESS));
    EXPECT_NE(m.Machine().Log().find("saved again"), std::string::npos) << m.Machine().Log();
    ASSERT_NO_FATAL_FAILURE(m.CrashAndRestart());
    const std::string list = m.List();
    EXPECT_NE(Listed(list, first).find("BoundUniqueId: \"KEPT\""), std::string::npos) << list;
    EXPECT_NE(Listed(list, second).find("BoundUniqueId: \"LATER\""), std::string::npos) << list;
}

}  // namespace
