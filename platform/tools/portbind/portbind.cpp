// portbind: binds a virtual port to an adapter from the command line, the
// way the port manager's Bind does: the adapter's unique id goes into the
// port's hardware key as BoundUniqueId (kept across restarts) and to the
// running port with IOCTL_VPORT_SET_BOUND_ID (effective at once).
//
//   portbind [--adapter UNIQUE_ID] [INSTANCE_ID]
//
// Without INSTANCE_ID the first port is taken, without --adapter the first
// adapter. Prints "COMn INSTANCE_ID UNIQUE_ID" on success. Exit code 0 on
// success, 2 on failure, 3 when there is no port to bind.
#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "public.h"

namespace {

const int c_ExitOk = 0;
const int c_ExitFailed = 2;
const int c_ExitNoPort = 3;

const char *const c_Usage = "usage: portbind [--adapter UNIQUE_ID] [INSTANCE_ID]\n";

// Ids and port names are ASCII text; anything else is refused on the way in.
bool AsciiToWide(const std::string &in, std::u16string *out)
{
    // An empty input gives an empty output and true; callers read empty as not given.
    out->clear();
    for (char c : in) {
        // Control characters and bytes above 0x7E are refused, so each char maps to exactly one
        // code unit.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            return false;
        }
        out->push_back(static_cast<char16_t>(c));
    }
    return true;
}

std::string WideToText(const std::u16string &in)
{
    std::string out;
    for (char16_t c : in) {
        // For messages only: anything outside printable ASCII shows as '?'.
        out.push_back(c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?');
    }
    return out;
}

int Fail(const std::string &text, int code = c_ExitFailed)
{
    std::fprintf(stderr, "portbind: %s\n", text.c_str());
    return code;
}

std::string Code(DWORD error) { return "error " + std::to_string(error); }

class InfoSet {
public:
    // Frees the list on every return path; copying is deleted so it is never freed twice.
    explicit InfoSet(HDEVINFO set) : m_Set(set) {}
    ~InfoSet()
    {
        if (m_Set != INVALID_HANDLE_VALUE) {
            SetupDiDestroyDeviceInfoList(m_Set);
        }
    }
    InfoSet(const InfoSet &) = delete;
    InfoSet &operator=(const InfoSet &) = delete;
    HDEVINFO Get() const { return m_Set; }
    bool Valid() const { return m_Set != INVALID_HANDLE_VALUE; }

private:
    HDEVINFO m_Set;
};

// The path of the interface, or empty.
std::u16string InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA *data)
{
    // The first call has no buffer and only reports the size needed. A size below the fixed header
    // means no path can be had.
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, data, NULL, 0, &size, NULL);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        return std::u16string();
    }
    std::vector<BYTE> buffer(size);
    SP_DEVICE_INTERFACE_DETAIL_DATA_W *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(buffer.data());
    // cbSize must be the structure's own size, not the buffer's.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, data, detail, size, NULL, NULL)) {
        return std::u16string();
    }
    return std::u16string(detail->DevicePath);
}

// The unique id of the first adapter, or empty.
std::u16string FirstAdapterId()
{
    // Only adapters present now are listed, found by the bridge interface class.
    InfoSet set(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_BRIDGE, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.Valid()) {
        return std::u16string();
    }
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data;
        data.cbSize = sizeof(data);
        // Interfaces are taken by index until enumeration fails, which ends the search with no id.
        if (!SetupDiEnumDeviceInterfaces(set.Get(), NULL, &GUID_DEVINTERFACE_BRIDGE, i, &data)) {
            return std::u16string();
        }
        const std::u16string path = InterfacePath(set.Get(), &data);
        // An adapter whose path cannot be read, that cannot be opened, or that returns no id is
        // passed over for the next one.
        if (path.empty()) {
            continue;
        }
        HANDLE adapter = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (adapter == INVALID_HANDLE_VALUE) {
            continue;
        }
        // One zeroed code unit more than UNIQUE_ID_SIZE bytes hold, so an id that fills the buffer
        // still ends in zero for the u16string constructor.
        char16_t id[UNIQUE_ID_SIZE / sizeof(char16_t) + 1] = {};
        DWORD returned = 0;
        const BOOL ok = DeviceIoControl(adapter, IOCTL_ADAPTER_GET_UNIQUE_ID, NULL, 0, id, UNIQUE_ID_SIZE, &returned,
                                        NULL);
        // Closed before the result is checked, so each opened adapter is closed.
        CloseHandle(adapter);
        if (ok && id[0] != 0) {
            return std::u16string(id);
        }
    }
}

// Filled by WriteBinding and used by main to open the running port and to print the result.
struct Port {
    std::u16string instanceId;
    std::u16string path;
    std::u16string portName;
};

// Finds the port (the first one when instanceId is empty) and writes the
// binding into its hardware key. Returns an exit code.
int WriteBinding(const std::u16string &instanceId, const std::u16string &uniqueId, Port *port)
{
    InfoSet set(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.Valid()) {
        return Fail("cannot list the ports (" + Code(GetLastError()) + ")");
    }
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA device;
        device.cbSize = sizeof(device);
        // Enumeration running out ends the search, meaning the port was not found.
        if (!SetupDiEnumDeviceInfo(set.Get(), i, &device)) {
            break;
        }
        WCHAR id[MAX_DEVICE_ID_LEN];
        if (CM_Get_Device_IDW(device.DevInst, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) {
            continue;
        }
        // With no instance id given, the first device whose id can be read is taken.
        if (!instanceId.empty() && instanceId != std::u16string(id)) {
            continue;
        }
        // Set before the interface is looked for, so the failure messages below can name the port.
        port->instanceId = id;

        SP_DEVICE_INTERFACE_DATA data;
        data.cbSize = sizeof(data);
        // Index 0: the device's first COM port interface gives the path main opens.
        if (SetupDiEnumDeviceInterfaces(set.Get(), &device, &GUID_DEVINTERFACE_COMPORT, 0, &data)) {
            port->path = InterfacePath(set.Get(), &data);
        }
        if (port->path.empty()) {
            return Fail(WideToText(port->instanceId) + " has no port interface");
        }

        // DIREG_DEV opens the device's hardware key, where PortName is read and BoundUniqueId is
        // written.
        HKEY key = SetupDiOpenDevRegKey(set.Get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                        KEY_QUERY_VALUE | KEY_SET_VALUE);
        if (key == INVALID_HANDLE_VALUE) {
            return Fail("cannot open the device key of " + WideToText(port->instanceId) + " (" +
                        Code(GetLastError()) + ")");
        }
        WCHAR name[64] = {};
        DWORD type = 0;
        // One WCHAR is held back so the name stays zero-terminated: 64 units are 128 bytes, at
        // most 126 are written, and name[63] stays 0.
        DWORD size = sizeof(name) - sizeof(WCHAR);
        // A missing value, or one not of type REG_SZ, leaves portName empty; the binding is still
        // written.
        if (RegQueryValueExW(key, u"PortName", NULL, &type, reinterpret_cast<BYTE *>(name), &size) == ERROR_SUCCESS &&
            type == REG_SZ) {
            port->portName = name;
        }
        // The length counts the terminator: a 10-character id is written as 22 bytes.
        const LONG written = RegSetValueExW(key, u"BoundUniqueId", 0, REG_SZ,
                                            reinterpret_cast<const BYTE *>(uniqueId.c_str()),
                                            static_cast<DWORD>((uniqueId.size() + 1) * sizeof(WCHAR)));
        // Closed before the result is checked, so it is closed on both paths.
        RegCloseKey(key);
        if (written != ERROR_SUCCESS) {
            return Fail("cannot write BoundUniqueId of " + WideToText(port->instanceId) + " (" + Code(written) + ")");
        }
        return c_ExitOk;
    }
    // Exit code 3, with a hint to create a port when none was asked for by id.
    if (instanceId.empty()) {
        return Fail("no port to bind; create one with devcon.exe install", c_ExitNoPort);
    }
    return Fail("no port " + WideToText(instanceId), c_ExitNoPort);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string adapterArg;
    std::string instanceArg;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // --adapter takes the next argument. As the last argument it falls to the checks below
        // and, since it starts with '-', prints the usage.
        if (arg == "--adapter" && i + 1 < argc) {
            adapterArg = argv[++i];
        } else if (!arg.empty() && arg[0] != '-' && instanceArg.empty()) {
            instanceArg = arg;
        } else {
            std::fputs(c_Usage, stderr);
            return c_ExitFailed;
        }
    }

    std::u16string instanceId;
    std::u16string uniqueId;
    if (!AsciiToWide(instanceArg, &instanceId)) {
        return Fail("'" + instanceArg + "' is not an instance id");
    }
    // The limit is how many code units fit in UNIQUE_ID_SIZE bytes, so the padded copy sent to the
    // port below cannot overrun its buffer.
    if (!AsciiToWide(adapterArg, &uniqueId) || uniqueId.size() > UNIQUE_ID_SIZE / sizeof(WCHAR)) {
        return Fail("'" + adapterArg + "' is not an adapter's unique id (at most 64 characters)");
    }
    // Without --adapter, the first adapter that reports an id is bound.
    if (uniqueId.empty()) {
        uniqueId = FirstAdapterId();
        if (uniqueId.empty()) {
            return Fail("no adapter is plugged in");
        }
    }

    Port port;
    // The key is written before the running port is told, so when the open below fails, the
    // binding still holds from the port's next start.
    const int result = WriteBinding(instanceId, uniqueId, &port);
    if (result != c_ExitOk) {
        return result;
    }

    // The running port takes the id at once; opening it is the port's first
    // open, so nobody else may hold it.
    HANDLE handle = CreateFileW(port.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_BUSY) {
            return Fail(WideToText(port.portName) + " is in use by another program; the binding takes effect when "
                        "the port next starts");
        }
        return Fail("cannot open " + WideToText(port.instanceId) + " (" + Code(error) + ")");
    }
    // The id as the port compares it: 64 code units, zero padded.
    BYTE id[UNIQUE_ID_SIZE] = {};
    // Only the id's own bytes are copied and the rest stays zero; no terminator is sent when the
    // id fills the buffer.
    std::memcpy(id, uniqueId.data(), uniqueId.size() * sizeof(WCHAR));
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle, IOCTL_VPORT_SET_BOUND_ID, id, sizeof id, NULL, 0, &returned, NULL);
    // Read before CloseHandle, which can change the last error.
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!ok) {
        return Fail("the running port refused the binding (" + Code(error) + ")");
    }
    std::printf("%s %s %s\n", WideToText(port.portName).c_str(), WideToText(port.instanceId).c_str(),
                WideToText(uniqueId).c_str());
    return c_ExitOk;
}
