/*
 * Gives the tool tests a fixture that starts its own daemon for each test, runs devcon, simctl and
 * portbind through it, and reads back what SetupAPI, each device's hardware key and device I/O
 * controls report. Installing goes through devcon, and the instance id is parsed from its output.
 * ListPorts enumerates present COM-port devices into PortInfo records, and FindPort filters those
 * records by instance id. Strings cross between SetupAPI and the tests through Narrow and Wide,
 * which round-trip only ASCII. TearDown stops the daemon if it is still running and fails the test
 * if the daemon's log holds any verifier line.
 */
#include "toolfixture.h"

#include <cfgmgr32.h>
#include <ntddser.h>
#include <setupapi.h>

#include <csignal>
#include <cstring>
#include <random>
#include <thread>

#include "public.h"

namespace tooltest {

namespace {

// Keeps each UTF-16 code unit below 0x80 and turns every other unit into one '?'. So u"COM7"
// becomes "COM7", and each half of a surrogate pair becomes its own '?'.
std::string Narrow(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// Widens byte by byte with no UTF-8 decoding, so bytes 0x80-0xFF become U+0080-U+00FF. Only ASCII
// survives a trip through Wide and then Narrow.
std::u16string Wide(const std::string &s)
{
    std::u16string out;
    for (char c : s) {
        // Going through unsigned char keeps a byte such as 0xE9 from sign-extending to U+FFE9.
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return out;
}

// Uses the two-call pattern: the first call, with no buffer, only reports the needed size, and the
// second fills a buffer of that size. Either failure yields an empty path.
std::string InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA *data)
{
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, data, NULL, 0, &size, NULL);
    // A size below the fixed header means nothing usable was reported, and writing cbSize into a
    // buffer that small would overrun it.
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        return {};
    }
    std::vector<BYTE> buffer(size);
    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(buffer.data());
    // cbSize must be the size of the fixed structure, not of the whole buffer; SetupAPI rejects
    // any other value.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, data, detail, size, NULL, NULL)) {
        return {};
    }
    return Narrow(detail->DevicePath);
}

// A REG_SZ or REG_MULTI_SZ property as strings.
std::vector<std::string> Property(HDEVINFO set, SP_DEVINFO_DATA *device, DWORD property)
{
    // The call may use at most 1020 of the 1024 zeroed bytes, so the last two code units stay
    // zero. That keeps string and list terminators in place even for a value stored without them.
    // A larger value makes the call fail and yields an empty vector.
    BYTE buffer[1024] = {};
    DWORD type = 0;
    DWORD size = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, buffer, sizeof buffer - 4, &size)) {
        return {};
    }
    std::vector<std::string> out;
    const char16_t *p = reinterpret_cast<const char16_t *>(buffer);
    // size is in bytes, so halving it gives code units: u"a\0bc\0\0" is 12 bytes, or 6 units.
    const size_t units = size / 2;
    size_t at = 0;
    // An empty string ends a REG_MULTI_SZ list. Tracing u"a\0bc\0\0": at=0 reads "a", at=2 reads
    // "bc", and at=5 finds a zero and stops.
    while (at < units && p[at] != 0) {
        std::u16string one(p + at);
        out.push_back(Narrow(one));
        at += one.size() + 1;
        // For REG_SZ, or any type other than REG_MULTI_SZ, only the first string is taken.
        if (type != REG_MULTI_SZ) {
            break;
        }
    }
    return out;
}

}  // namespace

// devcon and the port INF are looked up in the build-time TOOLS_DRIVER_DIR.
std::string DevconPath() { return std::string(TOOLS_DRIVER_DIR) + "/devcon.exe"; }
std::string DriverDirectory() { return TOOLS_DRIVER_DIR; }
std::string PortInf() { return std::string(TOOLS_DRIVER_DIR) + "/ghostport.inf"; }
// The other tools are resolved through daemontest::ToolPath.
std::string PortbindPath() { return daemontest::ToolPath("portbind"); }
std::string ComtermPath() { return daemontest::ToolPath("comterm"); }
std::string SimctlPath() { return daemontest::ToolPath("simctl"); }

// If the daemon fails to start, the ASSERT returns from SetUp with its log, so UseClientBackend
// runs only after a successful start.
void ToolsTest::SetUp()
{
    ASSERT_TRUE(daemon_.Start()) << daemon_.Log();
    daemon_.UseClientBackend();
}

// Stops the daemon only if it still runs, because a test may have stopped it or failed to restart
// it. Any "verifier:" line in the log fails the test even when every check in the test passed.
void ToolsTest::TearDown()
{
    if (daemon_.Running()) {
        EXPECT_EQ(daemon_.Stop(), 0) << daemon_.Log();
    }
    EXPECT_EQ(daemon_.Log().find("verifier:"), std::string::npos) << daemon_.Log();
}

// The fixed seed makes the same length and seed give the same bytes on every run. Each byte is the
// low 8 bits of one generator output and may be zero, so the result is not a C string.
std::string RandomBytes(size_t length, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(length, '\0');
    for (char &c : out) {
        c = static_cast<char>(random() & 0xFF);
    }
    return out;
}

// Puts devcon's path before the arguments and hands the argv to daemon_.Run. Callers check the
// exit code and streams themselves.
ProcessResult ToolsTest::Devcon(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {DevconPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return daemon_.Run(argv);
}

ProcessResult ToolsTest::Simctl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {SimctlPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return daemon_.Run(argv);
}

// Takes everything before the first ": created" in standard output. For "ROOT\PORTS\0000:
// created\n" that gives "ROOT\PORTS\0000", and without the marker it gives an empty string.
std::string ToolsTest::CreatedInstanceId(const ProcessResult &install)
{
    const size_t colon = install.out.find(": created");
    return colon == std::string::npos ? std::string() : install.out.substr(0, colon);
}

// Failures here are EXPECTs, so the test goes on and may receive an empty id, which callers check.
std::string ToolsTest::InstallPort()
{
    const ProcessResult r = Devcon({"install", PortInf(), "UMDF\\ghostport"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string id = CreatedInstanceId(r);
    EXPECT_FALSE(id.empty()) << r.out;
    return id;
}

// portbind gets "--adapter X" only when an adapter is named, and always the instance id last. The
// port is then reread so the record reflects the registry after binding.
PortInfo ToolsTest::InstallBoundPort(const std::string &adapter)
{
    const std::string id = InstallPort();
    std::vector<std::string> portbind{PortbindPath()};
    if (!adapter.empty()) {
        portbind.insert(portbind.end(), {"--adapter", adapter});
    }
    portbind.push_back(id);
    const ProcessResult r = daemon_.Run(portbind);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    PortInfo port = FindPort(id);
    EXPECT_FALSE(port.portName.empty());
    EXPECT_FALSE(port.boundId.empty());
    return port;
}

// For each present device with the COM-port interface, collects its instance id, hardware ids,
// friendly name, the path of its first such interface, and PortName and BoundUniqueId from its
// device key. Any field that cannot be read stays empty. Only a failed enumeration records a test
// failure.
std::vector<PortInfo> ToolsTest::ListPorts()
{
    std::vector<PortInfo> ports;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "SetupDiGetClassDevsW failed: " << GetLastError();
        return ports;
    }
    // SetupDiEnumDeviceInfo fails once the index passes the last device, which ends the loop.
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA device;
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(set, i, &device)) {
            break;
        }
        PortInfo port;
        WCHAR id[MAX_DEVICE_ID_LEN];
        if (CM_Get_Device_IDW(device.DevInst, id, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS) {
            port.instanceId = Narrow(id);
        }
        port.hardwareIds = Property(set, &device, SPDRP_HARDWAREID);
        const std::vector<std::string> friendly = Property(set, &device, SPDRP_FRIENDLYNAME);
        port.friendlyName = friendly.empty() ? std::string() : friendly[0];
        SP_DEVICE_INTERFACE_DATA data;
        data.cbSize = sizeof(data);
        if (SetupDiEnumDeviceInterfaces(set, &device, &GUID_DEVINTERFACE_COMPORT, 0, &data)) {
            port.path = InterfacePath(set, &data);
        }
        // SetupDiOpenDevRegKey reports failure with INVALID_HANDLE_VALUE, not NULL.
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
        if (key != INVALID_HANDLE_VALUE) {
            // Only 258 of the 260 bytes may be filled, so the last WCHAR stays zero. A longer
            // value fails with ERROR_MORE_DATA and leaves the field empty.
            WCHAR value[130] = {};
            DWORD type = 0;
            DWORD size = sizeof(value) - 2;
            if (RegQueryValueExW(key, u"PortName", NULL, &type, reinterpret_cast<BYTE *>(value), &size) ==
                ERROR_SUCCESS) {
                port.portName = Narrow(value);
            }
            // The buffer is cleared and size reset because the first query overwrote size with
            // PortName's length and left PortName's text in the buffer.
            std::memset(value, 0, sizeof value);
            size = sizeof(value) - 2;
            if (RegQueryValueExW(key, u"BoundUniqueId", NULL, &type, reinterpret_cast<BYTE *>(value), &size) ==
                    ERROR_SUCCESS &&
                type == REG_SZ) {
                port.hasBoundId = true;
                port.boundId = Narrow(value);
            }
            RegCloseKey(key);
        }
        ports.push_back(port);
    }
    SetupDiDestroyDeviceInfoList(set);
    return ports;
}

// Enumerates afresh on each call and compares ids exactly. With no match it returns a default
// record: empty strings and hasBoundId false.
PortInfo ToolsTest::FindPort(const std::string &instanceId)
{
    for (const PortInfo &port : ListPorts()) {
        if (port.instanceId == instanceId) {
            return port;
        }
    }
    return {};
}

// Succeeds only if SetupAPI can open an element for the instance id in an empty, classless list.
// The list is destroyed on both outcomes.
bool ToolsTest::DeviceExists(const std::string &instanceId)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList(NULL, NULL);
    if (set == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "SetupDiCreateDeviceInfoList failed: " << GetLastError();
        return false;
    }
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof(device);
    const bool found = SetupDiOpenDeviceInfoW(set, Wide(instanceId).c_str(), NULL, 0, &device) != FALSE;
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// Opens each present bridge interface and asks it for its unique id. Interfaces that fail to open,
// or whose request fails, are skipped without a test failure, so the list can be shorter than the
// number of interfaces.
std::vector<std::string> ToolsTest::AdapterIds()
{
    std::vector<std::string> ids;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_BRIDGE, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return ids;
    }
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data;
        data.cbSize = sizeof(data);
        if (!SetupDiEnumDeviceInterfaces(set, NULL, &GUID_DEVINTERFACE_BRIDGE, i, &data)) {
            break;
        }
        const std::string path = InterfacePath(set, &data);
        HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h == INVALID_HANDLE_VALUE) {
            continue;
        }
        // The extra zeroed unit beyond the UNIQUE_ID_SIZE bytes the driver may write keeps an id
        // that fills the whole output terminated.
        char16_t id[UNIQUE_ID_SIZE / 2 + 1] = {};
        DWORD returned = 0;
        if (DeviceIoControl(h, IOCTL_ADAPTER_GET_UNIQUE_ID, NULL, 0, id, UNIQUE_ID_SIZE, &returned, NULL)) {
            ids.push_back(Narrow(id));
        }
        CloseHandle(h);
    }
    SetupDiDestroyDeviceInfoList(set);
    return ids;
}

// Share mode 0 asks for exclusive access, which is what makes portbind and comterm see the port as
// in use while a test holds it. The handle is synchronous, and the caller must close it.
HANDLE ToolsTest::OpenPort(const std::string &path)
{
    return CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

// Asks the running driver for the binding it uses now, as opposed to the registry value. A failure
// returns "(error N)" with the Win32 code, so a failed EXPECT_EQ shows the reason.
std::string ToolsTest::RunningBoundId(HANDLE port)
{
    char16_t id[UNIQUE_ID_SIZE / 2 + 1] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(port, IOCTL_VPORT_GET_BOUND_ID, NULL, 0, id, UNIQUE_ID_SIZE, &returned, NULL)) {
        return "(error " + std::to_string(GetLastError()) + ")";
    }
    return Narrow(id);
}

// A failed or partial write returns false at once. Otherwise it reads until at least data.size()
// bytes arrived or the deadline passed, sleeping 1 ms after each empty read. Surplus bytes, such
// as earlier traffic arriving in the same read, make the final comparison false, which is why
// callers Drain first.
bool ToolsTest::RoundTrip(HANDLE port, const std::string &data, std::chrono::milliseconds timeout)
{
    DWORD written = 0;
    if (!WriteFile(port, data.data(), static_cast<DWORD>(data.size()), &written, NULL) || written != data.size()) {
        return false;
    }
    std::string back;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline is checked only between reads, so one slow read can run past it.
    while (back.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
        char buffer[4096];
        DWORD got = 0;
        if (!ReadFile(port, buffer, sizeof buffer, &got, NULL)) {
            return false;
        }
        if (got == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        back.append(buffer, got);
    }
    return back == data;
}

// Discards everything readable until a read returns zero bytes or fails. This ends only if an
// empty port's reads return promptly with zero.
void ToolsTest::Drain(HANDLE port)
{
    for (;;) {
        char buffer[4096];
        DWORD got = 0;
        if (!ReadFile(port, buffer, sizeof buffer, &got, NULL) || got == 0) {
            return;
        }
    }
}

}  // namespace tooltest
