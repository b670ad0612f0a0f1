// One DeviceIoControl (IOCTL_SERIAL_GET_BAUD_RATE on an open COM port)
// through the machine daemon's socket, beside a bare Unix-socket round trip
// of a message of the same size, in the same run.
//
// It starts its own daemon (bin/simmachine) in a temporary state directory,
// creates one port with the device console's calls, and stops the daemon at
// the end.
#include <windows.h>

#include <benchmark/benchmark.h>
#include <ntddser.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "client/client.h"
#include "win32/programapi.h"
#include "win32/widestring.h"

namespace {

pid_t g_daemon = -1;
std::string g_dir;
HANDLE g_port = INVALID_HANDLE_VALUE;

bool StartDaemon()
{
    char pattern[] = "/tmp/simbench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return false;
    }
    g_dir = pattern;
    int ready[2];
    if (::pipe(ready) != 0) {
        return false;
    }
    const std::string exe = std::string(BENCH_BIN_DIR) + "/simmachine";
    const std::string logPath = g_dir + ".log";
    g_daemon = ::fork();
    if (g_daemon == 0) {
        ::close(ready[0]);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, 2);
        ::dup2(ready[1], 3);
        ::execl(exe.c_str(), exe.c_str(), "--state", g_dir.c_str(), "--drivers", BENCH_DRIVER_DIR, "--ready-fd", "3",
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char buffer[8] = {};
    const bool ok = ::poll(&p, 1, 20000) > 0 && ::read(ready[0], buffer, sizeof buffer) > 0;
    ::close(ready[0]);
    return ok;
}

void StopDaemon()
{
    if (g_daemon > 0) {
        ::kill(g_daemon, SIGTERM);
        int status;
        ::waitpid(g_daemon, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    std::filesystem::remove(g_dir + ".log", ec);
}

// A ghostport COM port, as the device console makes one.
bool MakePort(std::u16string *comName)
{
    auto backend = winplat::CurrentProgramBackend();
    const GUID portsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    std::u16string instanceId;
    DWORD e = backend->RegisterRootDevice(u"Ports", portsClass, {u"UMDF\\ghostport"}, &instanceId);
    if (e == ERROR_SUCCESS) {
        e = backend->UpdateDriver(u"UMDF\\ghostport", winplat::Utf8ToUtf16(std::string(BENCH_DRIVER_DIR) + "/ghostport.inf"));
    }
    if (e != ERROR_SUCCESS) {
        std::fprintf(stderr, "daemon_bench: creating a port failed with error %lu\n", static_cast<unsigned long>(e));
        return false;
    }
    std::u16string key;
    winplat::PropertyData name;
    if (backend->OpenDeviceKey(instanceId, 1 /* DIREG_DEV */, &key) != ERROR_SUCCESS ||
        backend->QueryValue(key, u"PortName", &name) != ERROR_SUCCESS || name.data.size() < 2) {
        std::fprintf(stderr, "daemon_bench: the new port has no PortName\n");
        return false;
    }
    comName->assign(reinterpret_cast<const char16_t *>(name.data.data()), name.data.size() / 2);
    while (!comName->empty() && comName->back() == u'\0') {
        comName->pop_back();
    }
    return true;
}

void BM_DeviceIoControlThroughTheDaemon(benchmark::State &state)
{
    SERIAL_BAUD_RATE baud{};
    DWORD returned = 0;
    for (auto _ : state) {
        if (!DeviceIoControl(g_port, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud, &returned, nullptr)) {
            state.SkipWithError("DeviceIoControl failed");
            break;
        }
        benchmark::DoNotOptimize(baud);
    }
}
BENCHMARK(BM_DeviceIoControlThroughTheDaemon)->UseRealTime();

// The floor under it: a request and a reply of the same sizes as the
// daemon's (the request frame and a reply with a 4-byte result), through a
// Unix socket pair to an echoing thread.
void BM_BareUnixSocketRoundTrip(benchmark::State &state)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    constexpr size_t kRequest = 4 + 1 + 4 + 8 + 4 + 4 + 4;  // length, type, id, file, code, input, output length
    constexpr size_t kReply = 4 + 1 + 4 + 4 + 4 + 4;        // length, type, id, status, data length, data
    std::thread echo([&] {
        char in[kRequest];
        char out[kReply] = {};
        for (;;) {
            size_t got = 0;
            while (got < kRequest) {
                const ssize_t n = ::read(fds[1], in + got, kRequest - got);
                if (n <= 0) {
                    return;
                }
                got += static_cast<size_t>(n);
            }
            if (::write(fds[1], out, kReply) != static_cast<ssize_t>(kReply)) {
                return;
            }
        }
    });
    char request[kRequest] = {};
    char reply[kReply];
    for (auto _ : state) {
        if (::write(fds[0], request, kRequest) != static_cast<ssize_t>(kRequest)) {
            state.SkipWithError("write failed");
            break;
        }
        size_t got = 0;
        while (got < kReply) {
            const ssize_t n = ::read(fds[0], reply + got, kReply - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_BareUnixSocketRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!StartDaemon()) {
        std::fprintf(stderr, "daemon_bench: the daemon did not start (see %s.log)\n", g_dir.c_str());
        StopDaemon();
        return 1;
    }
    winplat::SetProgramBackend(simclient::MakeClientBackend(g_dir + "/machine.sock"));
    std::u16string com;
    if (!MakePort(&com)) {
        StopDaemon();
        return 1;
    }
    g_port = CreateFileW((u"\\\\.\\" + com).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (g_port == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "daemon_bench: opening the port failed with error %lu\n",
                     static_cast<unsigned long>(GetLastError()));
        StopDaemon();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    CloseHandle(g_port);
    benchmark::Shutdown();
    StopDaemon();
    return 0;
}
