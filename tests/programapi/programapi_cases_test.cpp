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
// DevconInstall writes this as the device's only hardware id, and InstallPort uses it for every
// port.
constexpr std::u16string_view kPortHardwareId = u"UMDF\\ghostport";
// EnumerateAdapters expects every bridge device's instance id to begin with this.
constexpr std::u16string_view kAdapterPrefix = u"USB\\VID_2B7D&PID_7A4D&MI_00";

// The sizes a 32-bit manager puts in cbSize.
constexpr DWORD kListDetail32 = 550;
constexpr DWORD kDevInfo32 = 28;
constexpr DWORD kInterfaceData32 = 28;
constexpr DWORD kDetail32 = 6;

// Makes a 64-code-unit id that differs on each call: PAPI, the tag, a process-wide counter, then
// letters chosen by position. Example: tag b with counter 0 gives PAPIb0 (6 units), then G ('A' +
// 6 % 26), H, and so on up to 64 units. As a REG_SZ that is 130 bytes with the terminator, the
// size the binding test checks.
std::u16string UniqueId(char tag)
{
    // Shared by every call, so two ids with the same tag still differ, which the adapter test
    // relies on.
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

// Reads bytes/2 code units and cuts at the first null. An odd last byte is ignored, and with no
// null the whole run is kept. A 130-byte binding of 64 units plus terminator yields the 64 units.
std::u16string Text(const BYTE *data, size_t bytes)
{
    std::u16string s(bytes / 2, u'\0');
    std::memcpy(s.data(), data, s.size() * 2);
    return s.substr(0, s.find(u'\0'));
}

// Widens each byte to one code unit, so it carries ASCII paths over unchanged.
std::u16string U16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// Adds one zero terminator: 64 units become (64 + 1) * 2 = 130 bytes.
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
    // Fails before any list exists, so nothing needs freeing on this path.
    if (!SetupDiGetINFClassW(inf.c_str(), &classGuid, className, MAX_CLASS_NAME_LEN, nullptr)) {
        *error = GetLastError();
        return {};
    }
    HDEVINFO set = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // A REG_MULTI_SZ value: the id, its terminator, and an empty string closing the list, hence
    // two nulls.
    std::u16string ids(hardwareId);
    ids.push_back(0);
    ids.push_back(0);
    std::u16string instanceId;
    // With DICD_GENERATE_ID the instance id is made from the class name; the first test expects it
    // under ROOT\PORTS\.
    if (!SetupDiCreateDeviceInfoW(set, className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID, &device) ||
        !SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, reinterpret_cast<const BYTE *>(ids.data()),
                                           static_cast<DWORD>(ids.size() * 2)) ||
        !SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) {
        *error = GetLastError();
    } else {
        // Registration has succeeded, so the id is taken now. A later driver failure still returns
        // it along with the error, which is how a caller recognises a registered but driverless
        // node.
        WCHAR id[MAX_DEVICE_ID_LEN];
        EXPECT_EQ(CM_Get_Device_IDW(device.DevInst, id, MAX_DEVICE_ID_LEN, 0), static_cast<CONFIGRET>(CR_SUCCESS));
        instanceId = id;
        // Pre-filled with a value that is neither TRUE nor FALSE, so the later check proves the
        // call wrote it.
        BOOL reboot = 7;
        if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, std::u16string(hardwareId).c_str(), inf.c_str(),
                                                INSTALLFLAG_FORCE, &reboot)) {
            *error = GetLastError();
        } else {
            EXPECT_EQ(reboot, FALSE);
        }
    }
    // Freed on every path once the list was made, whether or not the steps succeeded.
    SetupDiDestroyDeviceInfoList(set);
    return instanceId;
}

// A device console's remove: FALSE with the last error on failure.
BOOL DevconRemove(const std::u16string &instanceId)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // The remove runs only if the open found the device; otherwise the open's error is the one
    // kept.
    BOOL ok = SetupDiOpenDeviceInfoW(set, instanceId.c_str(), nullptr, 0, &device) &&
              SetupDiCallClassInstaller(DIF_REMOVE, set, &device);
    // Saved before the list is destroyed and restored afterwards, so the caller reads the open's
    // or the remove's error rather than whatever the clean-up leaves.
    const DWORD error = GetLastError();
    SetupDiDestroyDeviceInfoList(set);
    SetLastError(error);
    return ok;
}

// One COM-port interface and what its device reports; a device with two interfaces gives two
// records that differ only in path.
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
    // Only present devices that expose the COM-port interface class are in the set.
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE) << GetLastError();
    if (set == INVALID_HANDLE_VALUE) {
        return ports;
    }
    SP_DEVINFO_LIST_DETAIL_DATA_W detail;
    // Filled with the sentinel so that a field the call should set but does not stays visible,
    // then given the 32-bit size.
    std::memset(&detail, kFill, sizeof detail);
    detail.cbSize = kListDetail32;
    EXPECT_TRUE(SetupDiGetDeviceInfoListDetailW(set, &detail)) << GetLastError();
    // A local list has no remote machine; the handle is then passed on to the configuration
    // manager, as the manager passes it.
    EXPECT_EQ(detail.RemoteMachineHandle, nullptr);
    SP_DEVINFO_DATA device;
    // The 32-bit record size even in a 64-bit build, so the API must accept the other build's size
    // as well.
    device.cbSize = kDevInfo32;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        PortRecord port;
        WCHAR id[200];
        EXPECT_EQ(CM_Get_Device_ID_ExW(device.DevInst, id, 200, 0, detail.RemoteMachineHandle),
                  static_cast<CONFIGRET>(CR_SUCCESS));
        port.instanceId = id;

        DWORD size = 0;
        // Size query first: with no buffer the call returns FALSE with ERROR_INSUFFICIENT_BUFFER
        // and puts the needed byte count in size.
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        // Two extra zero bytes, so the walk below finds an end even if the value lacked its final
        // terminator.
        std::vector<BYTE> ids(size + 2, 0);
        DWORD type = kUntouched;
        EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, &type, ids.data(), size, nullptr));
        EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
        // Each string is followed by its terminator, and an empty string ends the list. For
        // UMDF\ghostport followed by two nulls this yields one id.
        for (const char16_t *p = reinterpret_cast<const char16_t *>(ids.data()); *p != 0;
             p += std::char_traits<char16_t>::length(p) + 1) {
            port.hardwareIds.emplace_back(p);
        }

        size = 0;
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &size));
        std::vector<BYTE> name(size + 2, 0);
        EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, nullptr, name.data(), size,
                                                      nullptr));
        // Text reads only the reported size, so the two extra zero bytes play no part here.
        port.friendlyName = Text(name.data(), size);

        SP_DEVICE_INTERFACE_DATA itf{};
        itf.cbSize = kInterfaceData32;
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, &device, &GUID_DEVINTERFACE_COMPORT, i, &itf); ++i) {
            DWORD needed = kUntouched;
            EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &needed, nullptr));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
            // Sentinel-filled so the terminator check below can tell whether the call wrote the
            // last byte.
            std::vector<BYTE> buffer(needed, kFill);
            auto *d = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
            // The 32-bit detail size, which differs from this build's own; EnumerateAdapters uses
            // the native size, so both are covered.
            d->cbSize = kDetail32;
            EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &itf, d, needed, nullptr, nullptr)) << GetLastError();
            EXPECT_EQ(buffer[needed - 1], 0) << "the path's terminator ends the reported size";
            // Copied for each interface, so the shared device fields survive for the next one.
            PortRecord record = port;
            record.path = d->DevicePath;

            HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE | KEY_SET_VALUE);
            EXPECT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) << GetLastError();
            // Room for a bound 64-unit id and its terminator; the INF's empty default takes 2 of
            // these bytes.
            BYTE bound[130] = {};
            DWORD boundSize = sizeof bound;
            EXPECT_EQ(RegQueryValueExW(key, u"BoundUniqueId", nullptr, nullptr, bound, &boundSize), ERROR_SUCCESS);
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
            record.boundUniqueId = Text(bound, boundSize);
            ports.push_back(std::move(record));
        }
        // The interface loop must end because the index ran out, not because of some other error.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    }
    // Likewise for the device loop; only after that is the set destroyed.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return ports;
}

// The manager's adapter walk: interface paths of adapters whose instance id
// has the adapter prefix, with the unique id each reports.
std::vector<std::pair<std::u16string, std::u16string>> EnumerateAdapters()
{
    std::vector<std::pair<std::u16string, std::u16string>> adapters;
    // One record per bridge interface, in the set's order; the adapter test expects that order to
    // be plug order.
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_BRIDGE, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        WCHAR id[256];
        EXPECT_EQ(CM_Get_Device_IDW(device.DevInst, id, 256, 0), static_cast<CONFIGRET>(CR_SUCCESS));
        // Every present bridge device must be an adapter with this id prefix.
        EXPECT_EQ(std::u16string_view(id).substr(0, kAdapterPrefix.size()), kAdapterPrefix);
        SP_DEVICE_INTERFACE_DATA itf{};
        itf.cbSize = sizeof itf;
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, &device, &GUID_DEVINTERFACE_BRIDGE, i, &itf); ++i) {
            DWORD needed = 0;
            // Only the size is wanted here, so the call's result is not checked.
            SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &needed, nullptr);
            std::vector<BYTE> buffer(needed);
            auto *d = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
            d->cbSize = sizeof *d;  // this build's own size
            SP_DEVINFO_DATA owner;
            owner.cbSize = sizeof owner;
            // owner must come back as the device the interface was enumerated under.
            EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &itf, d, needed, nullptr, &owner));
            EXPECT_EQ(owner.DevInst, device.DevInst);
            HANDLE h = CreateFileW(d->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            BYTE answer[260] = {};
            DWORD returned = 0;
            // The adapter must return exactly 128 bytes, which is 64 code units. answer is zeroed
            // and larger than that, so Text stops at byte 128 even when the reply has no
            // terminator.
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
        // Runs on whatever thread the backend delivers on. Each change and that thread are
        // appended together under mu_, and any waiter is woken.
        id_ = winplat::CurrentProgramBackend()->SubscribeDeviceChanges([this](const winplat::DeviceChange &c) {
            std::lock_guard<std::mutex> lock(mu_);
            changes_.push_back(c);
            threads_.push_back(std::this_thread::get_id());
            cv_.notify_all();
        });
        // Zero is taken to mean the subscription failed.
        EXPECT_NE(id_, 0u);
    }
    ~BroadcastLog() { winplat::CurrentProgramBackend()->UnsubscribeDeviceChanges(id_); }

    // Waits for a broadcast of this kind for this class and returns its
    // path; empty after the time-out.
    std::u16string Wait(winplat::DeviceChange::Kind kind, const GUID &interfaceClass)
    {
        std::unique_lock<std::mutex> lock(mu_);
        std::u16string path;
        // Scans only the changes after the last match and moves seen_ past the new one. Earlier
        // changes that did not match are therefore skipped for good: once a port arrival has been
        // found, an adapter arrival that came before it can no longer be found.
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
        // Stays empty if no match arrived within ten seconds.
        return path;
    }

    std::vector<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Returns a copy taken under the lock, because callbacks may still be appending.
        return threads_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<winplat::DeviceChange> changes_;  // guarded by mu_
    std::vector<std::thread::id> threads_;        // guarded by mu_
    // Index of the first change that Wait has not yet consumed.
    size_t seen_ = 0;                             // guarded by mu_
    winplat::ProgramBackend::SubscriptionId id_ = 0;
};

// The port INF sits in the target's driver directory.
std::u16string PortInf(ProgramApiTarget &target) { return U16(target.DriverDirectory() + "/ghostport.inf"); }

// Fails the test if any install step failed; the id may still be set when only the driver step
// failed.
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
    // Starts from a machine with no ports, so the counts below are exact.
    EXPECT_TRUE(EnumeratePorts().empty());
    const std::u16string id = InstallPort(Target());
    ASSERT_EQ(id.rfind(u"ROOT\\PORTS\\", 0), 0u) << std::string(id.begin(), id.end());

    const auto ports = EnumeratePorts();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].instanceId, id);
    EXPECT_EQ(ports[0].hardwareIds, std::vector<std::u16string>{std::u16string(kPortHardwareId)});
    EXPECT_EQ(ports[0].friendlyName.rfind(u"Virtual Serial Port (COM", 0), 0u);
    // The INF gives a new port an empty binding.
    EXPECT_EQ(ports[0].boundUniqueId, u"");
    EXPECT_EQ(ports[0].path.rfind(u"\\\\?\\ROOT#PORTS#", 0), 0u);

    // A second port gets an id and a COM name of its own.
    const std::u16string second = InstallPort(Target());
    EXPECT_NE(second, id);
    const auto both = EnumeratePorts();
    ASSERT_EQ(both.size(), 2u);
    // The two ports must be told apart by their COM names.
    EXPECT_NE(both[0].friendlyName, both[1].friendlyName);

    ASSERT_TRUE(DevconRemove(id)) << GetLastError();
    const auto left = EnumeratePorts();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].instanceId, second);
    // Removing the same id again fails, because the device node is gone.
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
    // Index 0 is the only port, the one just installed.
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE | KEY_SET_VALUE);
    ASSERT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) << GetLastError();
    const std::vector<BYTE> value = SzBytes(uniqueId);
    // UniqueId always gives 64 units, so the REG_SZ is 130 bytes.
    ASSERT_EQ(value.size(), 130u);
    EXPECT_EQ(RegSetValueExW(key, u"BoundUniqueId", 0, REG_SZ, value.data(), 130), ERROR_SUCCESS);

    // The manager's 130-byte read takes it whole; one byte less is too small,
    // and then the size is reported and the buffer left alone.
    BYTE buffer[130];
    std::memset(buffer, kFill, sizeof buffer);
    // One byte short of the 130 bytes stored.
    DWORD size = 129;
    DWORD type = kUntouched;
    EXPECT_EQ(RegQueryValueExW(key, u"BoundUniqueId", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 130u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // ERROR_MORE_DATA still reports the size and type but writes none of the data.
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + 130), std::vector<BYTE>(130, kFill));
    size = 0;
    // A null data buffer makes this a plain size query, and it succeeds.
    EXPECT_EQ(RegQueryValueExW(key, u"BoundUniqueId", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 130u);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    const auto ports = EnumeratePorts();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].instanceId, id);
    // The walk's 130-byte read returns the bound id in full.
    EXPECT_EQ(ports[0].boundUniqueId, uniqueId);
}

TEST_P(ProgramApiTest, AdaptersAreListedWithTheUniqueIdTheyReport)
{
    EXPECT_TRUE(EnumerateAdapters().empty());
    const std::u16string first = UniqueId('a');
    // Same tag, but the shared counter makes the two ids differ.
    const std::u16string second = UniqueId('a');
    const std::u16string firstNode = Target().PlugLoopbackAdapter(first);
    ASSERT_FALSE(firstNode.empty());
    ASSERT_FALSE(Target().PlugLoopbackAdapter(second).empty());
    const auto adapters = EnumerateAdapters();
    ASSERT_EQ(adapters.size(), 2u);
    // Adapters come back in plug order.
    EXPECT_EQ(adapters[0].second, first);
    EXPECT_EQ(adapters[1].second, second);
    // Unplug takes the instance id that plug returned, not the unique id.
    ASSERT_TRUE(Target().UnplugAdapter(firstNode));
    const auto left = EnumerateAdapters();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].second, second);
}

TEST_P(ProgramApiTest, DevconStepsFailWithClearErrorsAndMakeNothing)
{
    const std::u16string portInf = PortInf(Target());
    // The temporary file's path with .missing.inf appended, a path the test never writes.
    const std::u16string missing = U16(TempFile("placeholder", "")) + u".missing.inf";
    const std::u16string garbage = U16(TempFile("garbage.inf", "[Version\nthis is not an INF\n"));
    const std::u16string classless = U16(TempFile("classless.inf", "[Version]\nSignature = \"$Windows NT$\"\n"));
    const struct {
        const char *what;
        std::u16string inf;
        std::u16string hardwareId;
        DWORD error;
        bool registers;  // the device node is made before the step that fails
    } cases[] = {
        {"missing INF", missing, std::u16string(kPortHardwareId), ERROR_FILE_NOT_FOUND, false},
        {"not an INF", garbage, std::u16string(kPortHardwareId), ERROR_GENERAL_SYNTAX, false},
        {"INF without a class", classless, std::u16string(kPortHardwareId), ERROR_INVALID_CLASS, false},
        {"hardware id the INF does not list", portInf, u"UMDF\\unknown", ERROR_NO_DRIVER_SELECTED, true},
    };
    // Each case runs the full install; only the last one gets as far as registration, so only it
    // leaves a node that must be removed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DWORD error = kUntouched;
        const std::u16string id = DevconInstall(c.inf, c.hardwareId, &error);
        EXPECT_EQ(error, c.error);
        // A non-empty id means registration happened, whatever the final error was.
        EXPECT_EQ(!id.empty(), c.registers);
        if (!id.empty()) {
            // Registered but driverless: not a port the manager lists, and
            // the device console can take it away again.
            EXPECT_TRUE(EnumeratePorts().empty());
            EXPECT_TRUE(DevconRemove(id)) << GetLastError();
        }
    }
    // A driver update for a hardware id no device has.
    BOOL reboot = kUntouched;
    // No device carries this hardware id after the cases, so the update finds none and leaves
    // reboot unwritten.
    EXPECT_FALSE(UpdateDriverForPlugAndPlayDevicesW(nullptr, u"UMDF\\ghostport", portInf.c_str(), INSTALLFLAG_FORCE,
                                                    &reboot));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_DEVINST));
    EXPECT_EQ(static_cast<DWORD>(reboot), kUntouched);
    EXPECT_TRUE(EnumeratePorts().empty());

    // The INF's class, and a class-name buffer too small for it.
    GUID guid;
    std::memset(&guid, kFill, sizeof guid);
    WCHAR name[MAX_CLASS_NAME_LEN];
    std::memset(name, kFill, sizeof name);
    DWORD required = kUntouched;
    // Five WCHARs is one short: Ports needs six with its terminator, and the buffer's first byte
    // must still hold the sentinel afterwards.
    EXPECT_FALSE(SetupDiGetINFClassW(portInf.c_str(), &guid, name, 5, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(required, 6u) << "\"Ports\" and its terminator";
    EXPECT_EQ(reinterpret_cast<const BYTE *>(name)[0], kFill);
    ASSERT_TRUE(SetupDiGetINFClassW(portInf.c_str(), &guid, name, MAX_CLASS_NAME_LEN, &required));
    EXPECT_EQ(std::u16string(name), u"Ports");
    const GUID ports = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    EXPECT_TRUE(IsEqualGUID(guid, ports));
}

// Every row is one call that must fail with exactly this error and leave
// what it could write as it was.
TEST_P(ProgramApiTest, BadHandlesSizesAndArgumentsFailAsWindowsFails)
{
    // One installed port supplies a set, a device, an interface and registry keys for the rows to
    // misuse.
    const std::u16string id = InstallPort(Target());
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
    SP_DEVICE_INTERFACE_DATA itf;
    itf.cbSize = sizeof itf;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &device, &GUID_DEVINTERFACE_COMPORT, 0, &itf));
    // Keys opened with a single right each, for the access-denied rows.
    HKEY readOnly = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    ASSERT_NE(readOnly, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
    HKEY writeOnly = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_SET_VALUE);
    ASSERT_NE(writeOnly, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
    // Opened and closed at once to give a stale key handle; destroyed does the same for a set.
    HKEY closed = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    HDEVINFO destroyed = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    ASSERT_TRUE(SetupDiDestroyDeviceInfoList(destroyed));
    // The value SetupDiOpenDevRegKey returns on failure, used by the rows that return a key.
    const HKEY failedKey = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);

    // Out-records and buffers, filled with the sentinel before each row.
    SP_DEVINFO_DATA outDevice;
    SP_DEVICE_INTERFACE_DATA outItf;
    SP_DEVINFO_LIST_DETAIL_DATA_W outList;
    BYTE outBytes[512];
    DWORD outDword;
    // After every row, each out-record's bytes from the fifth onwards are checked; the first four
    // hold cbSize, which the rows set themselves.
    const BYTE *records[] = {reinterpret_cast<BYTE *>(&outDevice), reinterpret_cast<BYTE *>(&outItf),
                             reinterpret_cast<BYTE *>(&outList), outBytes};
    const size_t recordSizes[] = {sizeof outDevice, sizeof outItf, sizeof outList, sizeof outBytes};
    // The detail record overlays outBytes, so its cbSize is the first four bytes of outBytes.
    auto detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(outBytes);

    struct Row {
        const char *what;
        std::function<BOOL()> call;
        DWORD error;
    };
    const Row rows[] = {
        {"class devs: interface enumeration without a class",
         [&] { return SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE) != INVALID_HANDLE_VALUE; },
         ERROR_INVALID_PARAMETER},
        {"class devs: unknown flags",
         [&] { return SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr, 0x100 | DIGCF_PRESENT | DIGCF_DEVICEINTERFACE) != INVALID_HANDLE_VALUE; },
         ERROR_INVALID_FLAGS},
        {"list detail: destroyed set", [&] { outList.cbSize = kListDetail32; return SetupDiGetDeviceInfoListDetailW(destroyed, &outList); },
         ERROR_INVALID_HANDLE},
        {"list detail: no record", [&] { return SetupDiGetDeviceInfoListDetailW(set, nullptr); }, ERROR_INVALID_PARAMETER},
        {"list detail: size of neither build", [&] { outList.cbSize = 552; return SetupDiGetDeviceInfoListDetailW(set, &outList); },
         ERROR_INVALID_USER_BUFFER},
        {"enum device: record size of neither build", [&] { outDevice.cbSize = 24; return SetupDiEnumDeviceInfo(set, 0, &outDevice); },
         ERROR_INVALID_USER_BUFFER},
        {"enum device: past the last", [&] { outDevice.cbSize = kDevInfo32; return SetupDiEnumDeviceInfo(set, 1, &outDevice); },
         ERROR_NO_MORE_ITEMS},
        {"enum device: file handle as a set",
         [&] { outDevice.cbSize = kDevInfo32; return SetupDiEnumDeviceInfo(INVALID_HANDLE_VALUE, 0, &outDevice); },
         ERROR_INVALID_HANDLE},
        {"enum interfaces: record size of neither build",
         [&] { outItf.cbSize = 24; return SetupDiEnumDeviceInterfaces(set, &device, &GUID_DEVINTERFACE_COMPORT, 0, &outItf); },
         ERROR_INVALID_USER_BUFFER},
        {"enum interfaces: past the last",
         [&] { outItf.cbSize = kInterfaceData32; return SetupDiEnumDeviceInterfaces(set, &device, &GUID_DEVINTERFACE_COMPORT, 1, &outItf); },
         ERROR_NO_MORE_ITEMS},
        {"enum interfaces: another class",
         [&] { outItf.cbSize = kInterfaceData32; return SetupDiEnumDeviceInterfaces(set, &device, &GUID_DEVINTERFACE_BRIDGE, 0, &outItf); },
         ERROR_NO_MORE_ITEMS},
        {"enum interfaces: no class",
         [&] { outItf.cbSize = kInterfaceData32; return SetupDiEnumDeviceInterfaces(set, &device, nullptr, 0, &outItf); },
         ERROR_INVALID_PARAMETER},
        {"detail: size query",
         [&] { return SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, nullptr, nullptr); },
         ERROR_INSUFFICIENT_BUFFER},
        {"detail: buffer size without a buffer",
         [&] { return SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 100, nullptr, nullptr); },
         ERROR_INVALID_USER_BUFFER},
        {"detail: record size of neither build",
         [&] { detail->cbSize = 5; return SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, sizeof outBytes, nullptr, nullptr); },
         ERROR_INVALID_USER_BUFFER},
        {"detail: one byte short",
         [&] {
             detail->cbSize = kDetail32;
             DWORD needed = 0;
             // The size query writes needed; then everything is refilled, so only the short call
             // below could change outBytes.
             SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &needed, nullptr);
             std::memset(outBytes, kFill, sizeof outBytes);
             detail->cbSize = kDetail32;
             // needed - 1 leaves no room for the final byte of the path's terminator.
             const BOOL ok = SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, needed - 1, nullptr, nullptr);
             std::memset(outBytes, kFill, 4);  // the caller's own cbSize is not the call's output
             return ok;
         },
         ERROR_INSUFFICIENT_BUFFER},
        {"detail: an interface record of no set",
         [&] {
             SP_DEVICE_INTERFACE_DATA made = itf;
             // A Reserved value the set never handed out makes the record unknown to it.
             made.Reserved = 99;
             return SetupDiGetDeviceInterfaceDetailW(set, &made, nullptr, 0, &outDword, nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"property: device record of neither build",
         [&] {
             SP_DEVINFO_DATA d = device;
             // 24 is the size of neither build. Here the error is invalid parameter, unlike the
             // invalid user buffer that SetupDiEnumDeviceInfo gives for the same size.
             d.cbSize = 24;
             return SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_FRIENDLYNAME, &outDword, outBytes, sizeof outBytes, &outDword);
         },
         ERROR_INVALID_PARAMETER},
        {"dev reg key: configuration-specific scope",
         [&] { return SetupDiOpenDevRegKey(set, &device, 2, 0, DIREG_DEV, KEY_QUERY_VALUE) != failedKey; }, ERROR_INVALID_FLAGS},
        {"dev reg key: unknown key type",
         [&] { return SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, 4, KEY_QUERY_VALUE) != failedKey; }, ERROR_INVALID_FLAGS},
        {"dev reg key: no software key",
         [&] { return SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_QUERY_VALUE) != failedKey; },
         ERROR_KEY_DOES_NOT_EXIST},
        {"dev reg key: destroyed set",
         [&] { return SetupDiOpenDevRegKey(destroyed, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE) != failedKey; },
         ERROR_INVALID_HANDLE},
    };
    // Every row starts from fresh sentinels and a sentinel last error, so an error left over from
    // an earlier row cannot pass for this row's.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::memset(&outDevice, kFill, sizeof outDevice);
        std::memset(&outItf, kFill, sizeof outItf);
        std::memset(&outList, kFill, sizeof outList);
        std::memset(outBytes, kFill, sizeof outBytes);
        outDword = kUntouched;
        SetLastError(kUntouched);
        EXPECT_FALSE(row.call());
        EXPECT_EQ(GetLastError(), row.error);
        // Some rows pass outDword as an out-parameter, and it must stay unwritten.
        EXPECT_EQ(outDword, kUntouched);
        // from is 4 in both branches, because outBytes also begins with the detail record's
        // cbSize.
        for (size_t r = 0; r < 4; ++r) {
            // Each record's cbSize was set by the row itself.
            const size_t from = r == 3 ? 4 : sizeof(DWORD);
            EXPECT_EQ(std::vector<BYTE>(records[r] + from, records[r] + recordSizes[r]),
                      std::vector<BYTE>(recordSizes[r] - from, kFill))
                << "record " << r << " was written";
        }
    }

    // The registry calls return their error and leave the caller's values alone.
    const struct {
        const char *what;
        std::function<LONG()> call;
        LONG error;
    } registryRows[] = {
        {"query: closed key", [&] { DWORD n = sizeof outBytes; return RegQueryValueExW(closed, u"PortName", nullptr, &outDword, outBytes, &n); }, ERROR_INVALID_HANDLE},
        {"query: missing value", [&] { DWORD n = sizeof outBytes; return RegQueryValueExW(readOnly, u"NoSuchValue", nullptr, &outDword, outBytes, &n); }, ERROR_FILE_NOT_FOUND},
        {"query: reserved given", [&] { DWORD n = sizeof outBytes; return RegQueryValueExW(readOnly, u"PortName", &n, &outDword, outBytes, &n); }, ERROR_INVALID_PARAMETER},
        {"query: buffer without a size", [&] { return RegQueryValueExW(readOnly, u"PortName", nullptr, &outDword, outBytes, nullptr); }, ERROR_INVALID_PARAMETER},
        {"query: key opened for writing", [&] { DWORD n = sizeof outBytes; return RegQueryValueExW(writeOnly, u"PortName", nullptr, &outDword, outBytes, &n); }, ERROR_ACCESS_DENIED},
        {"set: key opened for reading", [&] { return RegSetValueExW(readOnly, u"BoundUniqueId", 0, REG_SZ, outBytes, 2); }, ERROR_ACCESS_DENIED},
        {"set: closed key", [&] { return RegSetValueExW(closed, u"BoundUniqueId", 0, REG_SZ, outBytes, 2); }, ERROR_INVALID_HANDLE},
        {"close: closed key", [&] { return RegCloseKey(closed); }, ERROR_INVALID_HANDLE},
    };
    // Registry calls return their code directly, so the last error is not checked here.
    for (const auto &row : registryRows) {
        SCOPED_TRACE(row.what);
        std::memset(outBytes, kFill, sizeof outBytes);
        outDword = kUntouched;
        EXPECT_EQ(row.call(), row.error);
        EXPECT_EQ(outDword, kUntouched);
        EXPECT_EQ(std::vector<BYTE>(outBytes, outBytes + sizeof outBytes), std::vector<BYTE>(sizeof outBytes, kFill));
    }
    // None of those wrote: the port's binding is as the INF made it.
    BYTE bound[130];
    DWORD size = sizeof bound;
    // 2 bytes is just the empty string's terminator, so no row wrote a binding.
    EXPECT_EQ(RegQueryValueExW(readOnly, u"BoundUniqueId", nullptr, nullptr, bound, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 2u);

    // The configuration manager returns its codes; a short buffer gets what fits.
    WCHAR idBuffer[64];
    // length counts code units without the terminator; the rows below give the buffer half that,
    // exactly that, and one more.
    const size_t length = id.size();
    const struct {
        const char *what;
        DEVINST devInst;
        PWSTR buffer;
        ULONG bufferLength;
        ULONG flags;
        CONFIGRET result;
        size_t written;  // code units
    } cmRows[] = {
        {"no device node", 0, idBuffer, 64, 0, CR_INVALID_DEVNODE, 0},
        {"a node never given out", 0x7FFFFFF0, idBuffer, 64, 0, CR_INVALID_DEVNODE, 0},
        {"no buffer", device.DevInst, nullptr, 64, 0, CR_INVALID_POINTER, 0},
        {"flags", device.DevInst, idBuffer, 64, 1, CR_INVALID_FLAG, 0},
        {"room for half the id", device.DevInst, idBuffer, static_cast<ULONG>(length / 2), 0, CR_BUFFER_SMALL, length / 2},
        {"room for the id but not its terminator", device.DevInst, idBuffer, static_cast<ULONG>(length), 0, CR_BUFFER_SMALL, length},
        {"room for both", device.DevInst, idBuffer, static_cast<ULONG>(length + 1), 0, CR_SUCCESS, length + 1},
    };
    for (const auto &row : cmRows) {
        SCOPED_TRACE(row.what);
        // Refilled for each row, so written counts only what this call put there.
        std::memset(idBuffer, kFill, sizeof idBuffer);
        SetLastError(kUntouched);
        EXPECT_EQ(CM_Get_Device_IDW(row.devInst, row.buffer, row.bufferLength, row.flags), row.result);
        EXPECT_EQ(GetLastError(), kUntouched) << "the configuration manager leaves the last error alone";
        std::u16string expected = id + u'\0';
        // The units written must equal that prefix of the id with its terminator appended. For an
        // id of 20 units, half gives 10 units and no null, 20 gives the id without a null, and 21
        // gives the id and the null.
        EXPECT_EQ(std::u16string(idBuffer, row.written), expected.substr(0, row.written));
        // The unit right after what was written must still hold the sentinel, proving nothing past
        // it was touched.
        EXPECT_EQ(reinterpret_cast<const BYTE *>(idBuffer + row.written)[0], kFill);
    }
    // A machine handle that no connect call returned is refused.
    EXPECT_EQ(CM_Get_Device_ID_ExW(device.DevInst, idBuffer, 64, 0, reinterpret_cast<HMACHINE>(1)),
              static_cast<CONFIGRET>(CR_INVALID_MACHINENAME));

    EXPECT_EQ(RegCloseKey(readOnly), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(writeOnly), ERROR_SUCCESS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

// The driver directory's two questions, for a few machines.
TEST_P(ProgramApiTest, VersionChecksAndTheNativeProcessorFollowTheMachinesFacts)
{
    const struct {
        const char *what;
        DWORD major, minor;
        WORD servicePack;
        WORD processor;
        bool vista;  // IsWindowsVersionOrGreater(6, 0, 0)
    } machines[] = {
        {"XP SP3 on x86", 5, 1, 3, PROCESSOR_ARCHITECTURE_INTEL, false},
        {"Vista on x86", 6, 0, 0, PROCESSOR_ARCHITECTURE_INTEL, true},
        {"7 SP1 on x64", 6, 1, 1, PROCESSOR_ARCHITECTURE_AMD64, true},
        {"10 on ARM64", 10, 0, 0, PROCESSOR_ARCHITECTURE_ARM64, true},
        {"5.2 on Itanium", 5, 2, 2, PROCESSOR_ARCHITECTURE_IA64, false},
        {"unknown processor", 10, 0, 0, PROCESSOR_ARCHITECTURE_UNKNOWN, true},
    };
    // For each machine the facts are set, then every check reads them back. For 7 SP1 on x64:
    // (6,0,0) is true, (6,1,1) true, (6,1,2) false, (6,2,0) false and (5,9,9) true, and the native
    // processor is AMD64.
    for (const auto &m : machines) {
        SCOPED_TRACE(m.what);
        winplat::SystemFacts facts;
        facts.majorVersion = m.major;
        facts.minorVersion = m.minor;
        // The same build for every machine; the VerifyVersionInfoW check at the end compares
        // against it.
        facts.buildNumber = 1000;
        facts.servicePackMajor = m.servicePack;
        facts.processorArchitecture = m.processor;
        ASSERT_TRUE(Target().SetFacts(facts));

        EXPECT_EQ(IsWindowsVersionOrGreater(6, 0, 0), m.vista);
        EXPECT_TRUE(IsWindowsVersionOrGreater(static_cast<WORD>(m.major), static_cast<WORD>(m.minor), m.servicePack));
        EXPECT_FALSE(IsWindowsVersionOrGreater(static_cast<WORD>(m.major), static_cast<WORD>(m.minor),
                                               static_cast<WORD>(m.servicePack + 1)));
        EXPECT_FALSE(IsWindowsVersionOrGreater(static_cast<WORD>(m.major), static_cast<WORD>(m.minor + 1), 0));
        // A later major version is not held back by a smaller minor one.
        EXPECT_TRUE(IsWindowsVersionOrGreater(static_cast<WORD>(m.major - 1), 9, 9));

        SYSTEM_INFO info;
        // Sentinel-filled so that an unset processor field fails the comparison.
        std::memset(&info, kFill, sizeof info);
        GetNativeSystemInfo(&info);
        EXPECT_EQ(info.wProcessorArchitecture, m.processor);
    }

    // A failed check says why; bad masks are refused before the machine is asked.
    OSVERSIONINFOEXW want = {};
    want.dwOSVersionInfoSize = sizeof want;
    want.dwMajorVersion = 11;
    const ULONGLONG ge = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    EXPECT_EQ(ge, static_cast<ULONGLONG>(VER_GREATER_EQUAL) << 3);
    // Cleared first, so the error read below is known to come from this call.
    SetLastError(0);
    EXPECT_FALSE(VerifyVersionInfoW(&want, VER_MAJORVERSION, ge));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
    EXPECT_FALSE(VerifyVersionInfoW(&want, 0, ge));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(VerifyVersionInfoW(&want, VER_MINORVERSION, ge)) << "no condition for the minor version";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The last machine's facts still hold, version 10 with build 1000, so major equal to 10 and
    // build at most 1000 are both true.
    want.dwMajorVersion = 10;
    want.dwBuildNumber = 1000;
    EXPECT_TRUE(VerifyVersionInfoW(&want, VER_MAJORVERSION | VER_BUILDNUMBER,
                                   VerSetConditionMask(VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL),
                                                       VER_BUILDNUMBER, VER_LESS_EQUAL)));
}

// Plug, install, remove, unplug: each interface's arrival and removal reaches
// a subscriber, on a thread of the backend's and never on the caller's.
TEST_P(ProgramApiTest, DeviceChangesAreBroadcastOnPlugInstallRemoveAndUnplug)
{
    // Subscribed before any change, so every broadcast below is logged.
    BroadcastLog log;
    const std::u16string adapter = Target().PlugLoopbackAdapter(UniqueId('c'));
    ASSERT_FALSE(adapter.empty());
    const std::u16string bridge = log.Wait(winplat::DeviceChange::Kind::Arrival, GUID_DEVINTERFACE_BRIDGE);
    EXPECT_FALSE(bridge.empty()) << "no arrival for the adapter";

    const std::u16string port = InstallPort(Target());
    // Matched by class, so the adapter's earlier arrival is passed over.
    const std::u16string portPath = log.Wait(winplat::DeviceChange::Kind::Arrival, GUID_DEVINTERFACE_COMPORT);
    ASSERT_FALSE(portPath.empty()) << "no arrival for the port";
    const auto ports = EnumeratePorts();
    ASSERT_EQ(ports.size(), 1u);
    // The broadcast's path must be the same one the enumeration reports.
    EXPECT_EQ(portPath, ports[0].path);

    ASSERT_TRUE(DevconRemove(port)) << GetLastError();
    EXPECT_EQ(log.Wait(winplat::DeviceChange::Kind::RemoveComplete, GUID_DEVINTERFACE_COMPORT), portPath);
    ASSERT_TRUE(Target().UnplugAdapter(adapter));
    // The removal must name the same path the arrival did.
    EXPECT_EQ(log.Wait(winplat::DeviceChange::Kind::RemoveComplete, GUID_DEVINTERFACE_BRIDGE), bridge);

    for (const auto &thread : log.Threads()) {
        // Every delivery came on a thread other than the test's own.
        EXPECT_NE(thread, std::this_thread::get_id());
    }
}

// A subscriber may leave from inside its own callback; after it has left
// nothing more reaches it.
TEST_P(ProgramApiTest, ASubscriberCanLeaveFromItsOwnCallback)
{
    auto backend = winplat::CurrentProgramBackend();
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    winplat::ProgramBackend::SubscriptionId id = 0;
    bool left = false;
    // The callback needs its own id, which exists only once Subscribe returns, so it waits on cv
    // until the test has stored it.
    const auto subscribed = backend->SubscribeDeviceChanges([&](const winplat::DeviceChange &) {
        std::unique_lock<std::mutex> lock(mu);
        ++calls;
        cv.wait(lock, [&] { return id != 0; });
        const auto self = id;
        // mu is released across the call into the backend, so only the counters and flags are
        // under the test's lock.
        lock.unlock();
        backend->UnsubscribeDeviceChanges(self);
        lock.lock();
        left = true;
        cv.notify_all();
    });
    ASSERT_NE(subscribed, 0u);
    {
        std::lock_guard<std::mutex> lock(mu);
        // Stored under mu and signalled, which releases a callback that may already be waiting.
        id = subscribed;
        cv.notify_all();
    }
    const std::u16string adapter = Target().PlugLoopbackAdapter(UniqueId('d'));
    ASSERT_FALSE(adapter.empty());
    {
        std::unique_lock<std::mutex> lock(mu);
        // Allows ten seconds for the plug's broadcast to reach the callback and for the callback
        // to leave.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return left; }));
    }
    // Another broadcast, seen by a second subscriber, passes the first by.
    BroadcastLog log;
    ASSERT_TRUE(Target().UnplugAdapter(adapter));
    // The second subscriber proves this broadcast did go out.
    EXPECT_FALSE(log.Wait(winplat::DeviceChange::Kind::RemoveComplete, GUID_DEVINTERFACE_BRIDGE).empty());
    std::lock_guard<std::mutex> lock(mu);
    // Only the plug's broadcast reached the first subscriber.
    EXPECT_EQ(calls, 1);
}

}  // namespace

}  // namespace programapitest
