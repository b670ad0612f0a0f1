// The Windows API as the port manager and the device console call it:
// enumeration, device keys, instance ids, version and processor, device
// creation and removal, and device-change broadcasts. Failing calls are
// checked Wine-style: exact error codes, and out-parameters pre-filled with
// sentinels (0xcc bytes, 0xdeadbeef values) stay as they were.
#include <cfgmgr32.h>
#include <newdev.h>
#include <setupapi.h>
#include <windows.h>
#include <VersionHelpers.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "public.h"
#include "programapitarget.h"

namespace programapitest {
namespace {

using namespace std::chrono_literals;

constexpr BYTE kFill = 0xCC;
constexpr DWORD kUntouched = 0xDEADBEEF;
constexpr std::u16string_view kPortHardwareId = u"UMDF\\ghostport";
constexpr std::u16string_view kAdapterPrefix = u"USB\\VID_2B7D&PID_7A4D&MI_00";

// The sizes a 32-bit manager puts in cbSize.
constexpr DWORD kListDetail32 = 550;
constexpr DWORD kDevInfo32 = 28;
constexpr DWORD kInterfaceData32 = 28;
constexpr DWORD kDetail32 = 6;

std::u16string UniqueId(char tag)
{
    static std::atomic<unsigned> next{0};
    std::u16string id = u"PAPI";
    id += static_cast<char16_t>(tag);
    for (char c : std::to_string(next++)) {
        id += static_cast<char16_t>(c);
    }
    while (id.size() < 64) {
        id += static_cast<char16_t>(u'A' + id.size() % 26);
    }
    return id;
}

std::u16string Text(const BYTE *data, size_t bytes)
{
    std::u16string s(bytes / 2, u'\0');
    std::memcpy(s.data(), data, s.size() * 2);
    return s.substr(0, s.find(u'\0'));
}

std::u16string U16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

std::vector<BYTE> SzBytes(std::u16string_view text)
{
    std::vector<BYTE> out((text.size() + 1) * 2, 0);
    std::memcpy(out.data(), text.data(), text.size() * 2);
    return out;
}

// The steps of a device console's install: the INF's class, a new device of
// it with the hardware id, registration, driver installation. Returns the
// new instance id (empty if registration failed); *error is the first
// failing step's last error.
std::u16string DevconInstall(const std::u16string &inf, std::u16string_view hardwareId, DWORD *error)
{
    *error = ERROR_SUCCESS;
    GUID classGuid{};
    WCHAR className[MAX_CLASS_NAME_LEN];
    if (!SetupDiGetINFClassW(inf.c_str(), &classGuid, className, MAX_CLASS_NAME_LEN, nullptr)) {
        *error = GetLastError();
        return {};
    }
    HDEVINFO set = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    std::u16string ids(hardwareId);
    ids.push_back(0);
    ids.push_back(0);
    std::u16string instanceId;
    if (!SetupDiCreateDeviceInfoW(set, className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID, &device) ||
        !SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, reinterpret_cast<const BYTE *>(ids.data()),
                                           static_cast<DWORD>(ids.size() * 2)) ||
        !SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) {
        *error = GetLastError();
    } else {
        WCHAR id[MAX_DEVICE_ID_LEN];
        EXPECT_EQ(CM_Get_Device_IDW(device.DevInst, id, MAX_DEVICE_ID_LEN, 0), static_cast<CONFIGRET>(CR_SUCCESS));
        instanceId = id;
        BOOL reboot = 7;
        if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, std::u16string(hardwareId).c_str(), inf.c_str(),
                                                INSTALLFLAG_FORCE, &reboot)) {
            *error = GetLastError();
        } else {
            EXPECT_EQ(reboot, FALSE);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return instanceId;
}

// A device console's remove: FALSE with the last error on failure.
BOOL DevconRemove(const std::u16string &instanceId)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    BOOL ok = SetupDiOpenDeviceInfoW(set, instanceId.c_str(), nullptr, 0, &device) &&
              SetupDiCallClassInstaller(DIF_REMOVE, set, &device);
    const DWORD error = GetLastError();
    SetupDiDestroyDeviceInfoList(set);
    SetLastError(error);
    return ok;
}

struct PortRecord {
    std::u16string path;
    std::u16string instanceId;
    std::u16string friendlyName;
    std::u16string boundUniqueId;
    std::vector<std::u16string> hardwareIds;
};

// The manager's walk over the COM-port interfaces, step by step, with its
// structure sizes and buffers; every step that must work is asserted.
std::vector<PortRecord> EnumeratePorts()
{
    std::vector<PortRecord> ports;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE) << GetLastError();
    if (set == INVALID_HANDLE_VALUE) {
        return ports;
    }
    SP_DEVINFO_LIST_DETAIL_DATA_W detail;
    std::memset(&detail, kFill, sizeof detail);
    detail.cbSize = kListDetail32;
    EXPECT_TRUE(SetupDiGetDeviceInfoListDetailW(set, &detail)) << GetLastError();
    EXPECT_EQ(detail.RemoteMachineHandle, nullptr);
    SP_DEVINFO_DATA device;
    device.cbSize = kDevInfo32;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        PortRecord port;
        WCHAR id[200];
        EXPECT_EQ(CM_Get_Device_ID_ExW(device.DevInst, id, 200, 0, detail.RemoteMachineHandle),
                  static_cast<CONFIGRET>(CR_SUCCESS));
        port.instanceId = id;

        DWORD size = 0;
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::vector<BYTE> ids(size + 2, 0);
        DWORD type = kUntouched;
        EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, &type, ids.data(), size, nullptr));
        EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
        for (const char16_t *p = reinterpret_cast<const char16_t *>(ids.data()); *p != 0;
             p += std::char_traits<char16_t>::length(p) + 1) {
            port.hardwareIds.emplace_back(p);
        }

        size = 0;
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &size));
        std::vector<BYTE> name(size + 2, 0);
        EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, nullptr, name.data(), size,
                                                      nullptr));
        port.friendlyName = Text(name.data(), size);

        SP_DEVICE_INTERFACE_DATA itf{};
        itf.cbSize = kInterfaceData32;
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, &device, &GUID_DEVINTERFACE_COMPORT, i, &itf); ++i) {
            DWORD needed = kUntouched;
            EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &needed, nullptr));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
            std::vector<BYTE> buffer(needed, kFill);
            auto *d = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
            d->cbSize = kDetail32;
            EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &itf, d, needed, nullptr, nullptr)) << GetLastError();
            EXPECT_EQ(buffer[needed - 1], 0) << "the path's terminator ends the reported size";
            PortRecord record = port;
            record.path = d->DevicePath;

            HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE | KEY_SET_VALUE);
            EXPECT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) << GetLastError();
            BYTE bound[130] = {};
            DWORD boundSize = sizeof bound;
            EXPECT_EQ(RegQueryValueExW(key, u"BoundUniqueId", nullptr, nullptr, bound, &boundSize), ERROR_SUCCESS);
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
            record.boundUniqueId = Text(bound, boundSize);
            ports.push_back(std::move(record));
        }
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return ports;
}

// The manager's adapter walk: interface paths of adapters whose instance id
// has the adapter prefix, with the unique id each reports.
std::vector<std::pair<std::u16string, std::u16string>> EnumerateAdapters()
{
    std::vector<std::pair<std::u16string, std::u16string>> adapters;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_BRIDGE, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        WCHAR id[256];
        EXPECT_EQ(CM_Get_Device_IDW(device.DevInst, id, 256, 0), static_cast<CONFIGRET>(CR_SUCCESS));
        EXPECT_EQ(std::u16string_view(id).substr(0, kAdapterPrefix.size()), kAdapterPrefix);
        SP_DEVICE_INTERFACE_DATA itf{};
        itf.cbSize = sizeof itf;
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, &device, &GUID_DEVINTERFACE_BRIDGE, i, &itf); ++i) {
            DWORD needed = 0;
            SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &needed, nullptr);
            std::vector<BYTE> buffer(needed);
            auto *d = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
            d->cbSize = sizeof *d;  // this build's own size
            SP_DEVINFO_DATA owner;
            owner.cbSize = sizeof owner;
            EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &itf, d, needed, nullptr, &owner));
            EXPECT_EQ(owner.DevInst, device.DevInst);
            HANDLE h = CreateFileW(d->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            BYTE answer[260] = {};
            DWORD returned = 0;
            EXPECT_TRUE(DeviceIoControl(h, IOCTL_ADAPTER_GET_UNIQUE_ID, nullptr, 0, answer, 128, &returned, nullptr));
            EXPECT_EQ(returned, 128u);
            CloseHandle(h);
            adapters.emplace_back(d->DevicePath, Text(answer, sizeof answer));
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return adapters;
}

// Device-change broadcasts as a subscriber sees them, with the threads
// they came on.
class BroadcastLog {
public:
    BroadcastLog()
    {
        id_ = winplat::CurrentProgramBackend()->SubscribeDeviceChanges([this](const winplat::DeviceChange &c) {
            std::lock_guard<std::mutex> lock(mu_);
            changes_.push_back(c);
            threads_.push_back(std::this_thread::get_id());
            cv_.notify_all();
        });
        EXPECT_NE(id_, 0u);
    }
    ~BroadcastLog() { winplat::CurrentProgramBackend()->UnsubscribeDeviceChanges(id_); }

    // Waits for a broadcast of this kind for this class and returns its
    // path; empty after the time-out.
    std::u16string Wait(winplat::DeviceChange::Kind kind, const GUID &interfaceClass)
    {
        std::unique_lock<std::mutex> lock(mu_);
        std::u16string path;
        cv_.wait_for(lock, 10s, [&] {
            for (size_t i = seen_; i < changes_.size(); ++i) {
                if (changes_[i].kind == kind && IsEqualGUID(changes_[i].interfaceClass, interfaceClass)) {
                    path = changes_[i].path;
                    seen_ = i + 1;
                    return true;
                }
            }
            return false;
        });
        return path;
    }

    std::vector<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return threads_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<winplat::DeviceChange> changes_;  // guarded by mu_
    std::vector<std::thread::id> threads_;        // guarded by mu_
    size_t seen_ = 0;                             // guarded by mu_
    winplat::ProgramBackend::SubscriptionId id_ = 0;
};

std::u16string PortInf(ProgramApiTarget &target) { return U16(target.DriverDirectory() + "/ghostport.inf"); }

std::u16string InstallPort(ProgramApiTarget &target)
{
    DWORD error = kUntouched;
    std::u16string id = DevconInstall(PortInf(target), kPortHardwareId, &error);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    return id;
}

// ---- The device console's steps and what the manager then sees ----------------------

TEST_P(ProgramApiTest, ADevconInstalledPortIsListedWithItsHardwareIdNameAndAnEmptyBinding)
{
    EXPECT_TRUE(EnumeratePorts().empty());
    const std::u16string id = InstallPort(Target());
    ASSERT_EQ(id.rfind(u"ROOT\\PORTS\\", 0), 0u) << std::string(id.begin(), id.end());

    const auto ports = EnumeratePorts();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].instanceId, id);
    EXPECT_EQ(ports[0].hardwareIds, std::vector<std::u16string>{std::u16string(kPortHardwareId)});
    EXPECT_EQ(ports[0].friendlyName.rfind(u"Virtual Serial Port (COM", 0), 0u);
    EXPECT_EQ(ports[0].boundUniqueId, u"");
    EXPECT_EQ(ports[0].path.rfind(u"\\\\?\\ROOT#PORTS#", 0), 0u);

    // A second port gets an id and a COM name of its own.
    const std::u16string second = InstallPort(Target());
    EXPECT_NE(second, id);
    const auto both = EnumeratePorts();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_NE(both[0].friendlyName, both[1].friendlyName);

    ASSERT_TRUE(DevconRemove(id)) << GetLastError();
    const auto left = EnumeratePorts();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].instanceId, second);
    EXPECT_FALSE(DevconRemove(id));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
}

TEST_P(ProgramApiTest, TheManagersBindWritesTheHardwareKeyAndTheEnumerationReadsIt)
{
    const std::u16string id = InstallPort(Target());
    const std::u16string uniqueId = UniqueId('b');
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device;
    device.cbSize = kDevInfo32;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE | KEY_SET_VALUE);
    ASSERT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) << GetLastError();
    const std::vector<BYTE> value = SzBytes(uniqueId);
    ASSERT_EQ(value.size(), 130u);
    EXPECT_EQ(RegSetValueExW(key, u"BoundUniqueId", 0, REG_SZ, value.data(), 130), ERROR_SUCCESS);

    // The manager's 130-byte read takes it whole; one byte less is too small,
    // and then the size is reported and the buffer left alone.
    BYTE buffer[130];
    std::memset(buffer, kFill, sizeof buffer);
    DWORD size = 129;
    DWORD type = kUntouched;
    EXPECT_EQ(RegQueryValueExW(key, u"BoundUniqueId", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 130u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + 130), std::vector<BYTE>(130, kFill));
    size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"BoundUniqueId", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 130u);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    const auto ports = EnumeratePorts();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].instanceId, id);
    EXPECT_EQ(ports[0].boundUniqueId, uniqueId);
}

TEST_P(ProgramApiTest, AdaptersAreListedWithTheUniqueIdTheyReport)
{
    EXPECT_TRUE(EnumerateAdapters().empty());
    const std::u16string first = UniqueId('a');
    const std::u16string second = UniqueId('a');
    const std::u16string firstNode = Target().PlugLoopbackAdapter(first);
    ASSERT_FALSE(firstNode.empty());
    ASSERT_FALSE(Target().PlugLoopbackAdapter(second).empty());
    const auto adapters = EnumerateAdapters();
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].second, first);
    EXPECT_EQ(adapters[1].second, second);
    ASSERT_TRUE(Target().UnplugAdapter(firstNode));
    const auto left = EnumerateAdapters();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].second, second);
}

}  // namespace

}  // namespace programapitest
