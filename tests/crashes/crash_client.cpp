// A client made to be killed: it calls the Windows API through the client
// library as a program would, with several calls in flight at once, until
// SIGKILL ends it at some point of them.
//
//   crash_client SEED PORT_PATH INSTANCE_ID
//
// From SEED it chooses which of these run, each on a thread of its own and
// over and over:
//   waitmask  IOCTL_SERIAL_WAIT_ON_MASK on the port (pending until data comes)
//   write     large writes to the port, and reads of what comes back
//   walk      a SetupAPI walk of the ports: properties, device keys, interfaces
//   regwrite  writes of a value of random size into the port's device key
// It prints the chosen set, then "running" once the port is open and every
// thread has started. A call that fails where it cannot fail prints
// "fault: ..." and ends the program with exit code 1; after 120 s alone it
// ends with exit code 3, so that no client outlives its harness.
#include <windows.h>

#include <ntddser.h>
#include <setupapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "public.h"
#include "win32/widestring.h"

namespace {

void Say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void Fault(const std::string &what)
{
    Say("fault: " + what + " (error " + std::to_string(GetLastError()) + ")");
    std::_Exit(1);
}

void WaitMask(HANDLE port)
{
    ULONG mask = SERIAL_EV_RXCHAR;
    DWORD returned = 0;
    if (!DeviceIoControl(port, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0, &returned, nullptr)) {
        Fault("IOCTL_SERIAL_SET_WAIT_MASK");
    }
    for (;;) {
        ULONG events = 0;
        if (!DeviceIoControl(port, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events, &returned,
                             nullptr)) {
            Fault("IOCTL_SERIAL_WAIT_ON_MASK");
        }
    }
}

void Write(HANDLE port, std::mt19937 rng)
{
    std::vector<BYTE> data(1u << 20);
    for (auto &b : data) {
        b = static_cast<BYTE>(rng());
    }
    std::vector<BYTE> back(64 * 1024);
    for (;;) {
        const DWORD length = std::uniform_int_distribution<DWORD>(64 * 1024, 1u << 20)(rng);
        DWORD written = 0;
        if (!WriteFile(port, data.data(), length, &written, nullptr)) {
            Fault("WriteFile of " + std::to_string(length) + " bytes");
        }
        DWORD got = 0;
        do {
            if (!ReadFile(port, back.data(), static_cast<DWORD>(back.size()), &got, nullptr)) {
                Fault("ReadFile");
            }
        } while (got != 0);
    }
}

void Walk()
{
    for (;;) {
        HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) {
            Fault("SetupDiGetClassDevsW");
        }
        for (DWORD i = 0;; ++i) {
            SP_DEVINFO_DATA device;
            device.cbSize = sizeof device;
            if (!SetupDiEnumDeviceInfo(set, i, &device)) {
                break;
            }
            WCHAR name[256] = {};
            DWORD type = 0;
            SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, &type, reinterpret_cast<BYTE *>(name),
                                              sizeof name - sizeof(WCHAR), nullptr);
            HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
            if (key != INVALID_HANDLE_VALUE) {
                WCHAR portName[64] = {};
                DWORD size = sizeof portName - sizeof(WCHAR);
                RegQueryValueExW(key, u"PortName", nullptr, &type, reinterpret_cast<BYTE *>(portName), &size);
                RegCloseKey(key);
            }
            SP_DEVICE_INTERFACE_DATA itf;
            itf.cbSize = sizeof itf;
            if (SetupDiEnumDeviceInterfaces(set, &device, &GUID_DEVINTERFACE_COMPORT, 0, &itf)) {
                DWORD needed = 0;
                SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &needed, nullptr);
                if (needed >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
                    std::vector<BYTE> buffer(needed);
                    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(buffer.data());
                    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
                    SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, needed, nullptr, nullptr);
                }
            }
        }
        SetupDiDestroyDeviceInfoList(set);
    }
}

void RegWrite(const std::u16string &instanceId, std::mt19937 rng)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    if (set == INVALID_HANDLE_VALUE || !SetupDiOpenDeviceInfoW(set, instanceId.c_str(), nullptr, 0, &device)) {
        Fault("SetupDiOpenDeviceInfoW");
    }
    std::vector<BYTE> value(4096);
    for (;;) {
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_SET_VALUE);
        if (key == INVALID_HANDLE_VALUE) {
            Fault("SetupDiOpenDevRegKey");
        }
        const DWORD size = std::uniform_int_distribution<DWORD>(1, static_cast<DWORD>(value.size()))(rng);
        for (DWORD i = 0; i < size; ++i) {
            value[i] = static_cast<BYTE>(rng());
        }
        const LONG e = RegSetValueExW(key, u"CrashClientScratch", 0, REG_BINARY, value.data(), size);
        RegCloseKey(key);
        if (e != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(e));
            Fault("RegSetValueExW");
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: crash_client SEED PORT_PATH INSTANCE_ID\n");
        return 2;
    }
    const unsigned long seed = std::strtoul(argv[1], nullptr, 10);
    const std::u16string path = winplat::Utf8ToUtf16(argv[2]);
    const std::u16string instanceId = winplat::Utf8ToUtf16(argv[3]);
    std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
    // Each activity is in with even odds; never none.
    unsigned chosen = 0;
    while (chosen == 0) {
        chosen = rng() & 0xF;
    }
    const bool waitmask = chosen & 1, write = chosen & 2, walk = chosen & 4, regwrite = chosen & 8;
    Say(std::string("activities:") + (waitmask ? " waitmask" : "") + (write ? " write" : "") + (walk ? " walk" : "") +
        (regwrite ? " regwrite" : ""));

    HANDLE port = INVALID_HANDLE_VALUE;
    if (waitmask || write) {
        port = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (port == INVALID_HANDLE_VALUE) {
            Fault("CreateFileW " + std::string(argv[2]));
        }
        // Fast, in case the line is paced; an adapter that refuses keeps its own.
        SERIAL_BAUD_RATE rate = {3000000};
        DWORD returned = 0;
        DeviceIoControl(port, IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof rate, nullptr, 0, &returned, nullptr);
    }
    std::vector<std::thread> threads;
    if (waitmask) {
        threads.emplace_back([port] { WaitMask(port); });
    }
    if (write) {
        threads.emplace_back([port, r = std::mt19937(rng())] { Write(port, r); });
    }
    if (walk) {
        threads.emplace_back([] { Walk(); });
    }
    if (regwrite) {
        threads.emplace_back([instanceId, r = std::mt19937(rng())] { RegWrite(instanceId, r); });
    }
    Say("running");
    std::this_thread::sleep_for(std::chrono::seconds(120));
    std::_Exit(3);
}
