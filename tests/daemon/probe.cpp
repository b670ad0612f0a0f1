// A tiny program for process-level tests: it talks to the machine daemon
// through the client library, as any program would, and says what happened
// on standard output, one line per step.
//
//   daemon_probe open PATH    CreateFileW; "open ok" or "open error N"; on
//                             success holds the handle until its input ends
//   daemon_probe read PATH    opens, says "reading", then ReadFile (which
//                             waits until data comes or the handle goes)
//   daemon_probe waitmask PATH  opens, waits for received characters
//                             (IOCTL_SERIAL_WAIT_ON_MASK) after saying "waiting"
//   daemon_probe find ID      CM-style device look-up; "find error N"
#include <windows.h>
#include <ntddser.h>
#include <setupapi.h>

#include <cstdio>
#include <string>

#include "win32/widestring.h"

namespace {

HANDLE Open(const std::string &path)
{
    const std::u16string wide = winplat::Utf8ToUtf16(path);
    return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

void Say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void WaitForEndOfInput()
{
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: daemon_probe open|read|waitmask|find ARG\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command == "waitmask") {
        HANDLE h = Open(argv[2]);
        if (h == INVALID_HANDLE_VALUE) {
            Say("open error " + std::to_string(GetLastError()));
            return 1;
        }
        ULONG mask = SERIAL_EV_RXCHAR;
        DWORD returned = 0;
        if (!DeviceIoControl(h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0, &returned, nullptr)) {
            Say("set mask error " + std::to_string(GetLastError()));
            return 1;
        }
        Say("waiting");
        ULONG events = 0;
        const BOOL ok = DeviceIoControl(h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events, &returned,
                                        nullptr);
        Say(ok ? "events " + std::to_string(events) : "wait error " + std::to_string(GetLastError()));
        CloseHandle(h);
        return 0;
    }
    if (command == "open" || command == "read") {
        HANDLE h = Open(argv[2]);
        if (h == INVALID_HANDLE_VALUE) {
            Say("open error " + std::to_string(GetLastError()));
            return 1;
        }
        Say("open ok");
        if (command == "read") {
            Say("reading");
            BYTE buffer[64];
            DWORD done = 0;
            const BOOL ok = ReadFile(h, buffer, sizeof buffer, &done, nullptr);
            Say(ok ? "read " + std::to_string(done) : "read error " + std::to_string(GetLastError()));
        } else {
            WaitForEndOfInput();
        }
        CloseHandle(h);
        return 0;
    }
    if (command == "find") {
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        const std::u16string wide = winplat::Utf8ToUtf16(argv[2]);
        const BOOL ok = SetupDiOpenDeviceInfoW(set, wide.c_str(), nullptr, 0, &data);
        Say(ok ? "find ok" : "find error " + std::to_string(GetLastError()));
        SetupDiDestroyDeviceInfoList(set);
        return ok ? 0 : 1;
    }
    std::fprintf(stderr, "daemon_probe: unknown command '%s'\n", command.c_str());
    return 2;
}
