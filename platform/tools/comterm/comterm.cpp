// comterm: a serial terminal. Opens a COM port, sets its baud rate, sends
// what comes on standard input and prints what the port receives.
//
//   comterm COMn [--baud N] [--expect N] [--idle MS] [--timeout MS]
//
// Input goes out no faster than the line speed, as on a real line.
// Receiving runs on a thread of its own that waits with
// IOCTL_SERIAL_WAIT_ON_MASK and then reads whatever the port has buffered.
// At the end of input comterm goes on printing until the line has been
// quiet for --idle milliseconds (default 500), so that the reply to the last
// bytes sent still shows; with --expect N it waits instead until N bytes in
// all have arrived (at most --timeout milliseconds, default 10000, after the
// end of input). Ctrl-C ends it at once. Exit code 0 on success, 1 when the
// port fails or the expected bytes did not come, 2 for a bad command line.
#include <windows.h>

#include <ntddser.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "console.h"

namespace {

const char *const c_Usage =
    "usage: comterm COMn [--baud N] [--expect N] [--idle MS] [--timeout MS]\n"
    "  Sends standard input to the port and prints what it receives.\n"
    "  --baud N      line speed to set (default 115200)\n"
    "  --expect N    after the end of input, wait until N bytes in all came back\n"
    "  --idle MS     after the end of input, stop once nothing arrived for MS ms (default 500)\n"
    "  --timeout MS  with --expect, give up MS ms after the end of input (default 10000)\n";

struct Options {
    std::string port;  // "COM3"
    ULONG baud = 115200;
    bool expect = false;
    unsigned long long expectBytes = 0;
    unsigned long idleMs = 500;
    unsigned long timeoutMs = 10000;
};

bool ParseNumber(const char *text, unsigned long long max, unsigned long long *value)
{
    if (text == NULL || *text < '0' || *text > '9') {
        return false;
    }
    char *end = NULL;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > max) {
        return false;
    }
    *value = v;
    return true;
}

// A port name is a device name of letters and digits ("COM3"); the
// "\\.\" prefix may be given too.
bool ValidPortName(const std::string &name)
{
    if (name.empty() || name.size() > 32) {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool ParseArguments(int argc, char **argv, Options *options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = (i + 1 < argc) ? argv[i + 1] : NULL;
        unsigned long long n = 0;
        if (arg == "--baud" || arg == "--expect" || arg == "--idle" || arg == "--timeout") {
            const unsigned long long max = (arg == "--expect") ? (1ULL << 48) : 0xFFFFFFFFULL;
            if (!ParseNumber(value, max, &n) || (arg == "--baud" && n == 0)) {
                std::fprintf(stderr, "comterm: %s needs a %snumber, not '%s'\n", arg.c_str(),
                             arg == "--baud" ? "positive " : "", value != NULL ? value : "");
                return false;
            }
            ++i;
            if (arg == "--baud") {
                options->baud = static_cast<ULONG>(n);
            } else if (arg == "--expect") {
                options->expect = true;
                options->expectBytes = n;
            } else if (arg == "--idle") {
                options->idleMs = static_cast<unsigned long>(n);
            } else {
                options->timeoutMs = static_cast<unsigned long>(n);
            }
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(c_Usage, stdout);
            std::exit(0);
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "comterm: unknown option '%s'\n", arg.c_str());
            return false;
        } else if (options->port.empty()) {
            std::string name = arg;
            if (name.rfind("\\\\.\\", 0) == 0) {
                name.erase(0, 4);
            }
            if (!ValidPortName(name)) {
                std::fprintf(stderr, "comterm: '%s' is not a port name (like COM3)\n", arg.c_str());
                return false;
            }
            options->port = name;
        } else {
            std::fprintf(stderr, "comterm: one port only ('%s' is one too many)\n", arg.c_str());
            return false;
        }
    }
    if (options->port.empty()) {
        std::fprintf(stderr, "comterm: which port? (like COM3)\n");
        return false;
    }
    return true;
}

// What went wrong, in words a person at the terminal understands.
std::string OpenFailureText(const std::string &port, DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return port + ": no such port";
    case ERROR_BUSY:
    case ERROR_SHARING_VIOLATION:
        return port + " is in use by another program";
    case ERROR_ACCESS_DENIED:
        return port + ": access denied";
    case ERROR_NOT_READY:
        return "cannot open " + port + ": the machine is not running";
    default:
        return "cannot open " + port + " (error " + std::to_string(error) + ")";
    }
}

// The state the three threads share: the sender (standard input to the
// port), the receiver (the port to standard output) and the main thread,
// which decides when to stop.
class Session {
public:
    Session(const Options &options, HANDLE port, comterm::Console &console)
        : m_Options(options), m_Port(port), m_Console(console),
          m_ByteTime(std::chrono::nanoseconds(10ULL * 1000000000ULL / options.baud)),
          m_Slice(static_cast<DWORD>(std::clamp<unsigned long long>(options.baud / 1000, 1, 4096)))
    {
    }

    void Run();
    int ExitCode() const { return m_ExitCode; }

    // From the console's interrupt thread.
    void Interrupt()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Interrupted = true;
        m_Changed.notify_all();
    }

private:
    void Send();
    bool WaitForLine();
    void Receive();
    void Fail(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        if (!m_Stopping) {
            std::fprintf(stderr, "comterm: %s\n", text.c_str());
            m_Failed = true;
        }
        m_Changed.notify_all();
    }
    bool Stopping()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Stopping;
    }

    const Options &m_Options;
    HANDLE m_Port;
    comterm::Console &m_Console;

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_InputDone = false;                      // guarded by m_Lock
    bool m_Interrupted = false;                    // guarded by m_Lock
    bool m_Failed = false;                         // guarded by m_Lock
    bool m_Stopping = false;                       // guarded by m_Lock
    unsigned long long m_Received = 0;             // guarded by m_Lock
    std::chrono::steady_clock::time_point m_Last;  // guarded by m_Lock: last arrival or end of input
    std::chrono::steady_clock::time_point m_Deadline;  // main thread only
    bool m_DeadlineSet = false;                        // main thread only
    // The sender's pacing: when the line has carried what was sent so far.
    const std::chrono::nanoseconds m_ByteTime;
    const DWORD m_Slice;
    std::chrono::steady_clock::time_point m_LineFree;  // sender thread only
    int m_ExitCode = 0;
};

// A serial line carries baud / 10 bytes a second (start bit, eight data
// bits, stop bit); the receive side of an adapter buffers only a little, so
// sending a file faster than the line would lose what the far end cannot
// take. Bytes leave in slices of about 10 ms of line time.
bool Session::WaitForLine()
{
    std::unique_lock<std::mutex> lock(m_Lock);
    const auto now = std::chrono::steady_clock::now();
    if (m_LineFree < now) {
        m_LineFree = now;  // an idle line does not save up time
        return !m_Stopping;
    }
    m_Changed.wait_until(lock, m_LineFree, [&] { return m_Stopping; });
    return !m_Stopping;
}

void Session::Send()
{
    BYTE buffer[4096];
    for (;;) {
        const long got = m_Console.ReadInput(buffer, sizeof buffer);
        if (got == -1) {
            return;  // stopping
        }
        if (got == -2) {
            Fail("cannot read standard input: " + m_Console.ReadError());
            return;
        }
        if (got == 0) {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_InputDone = true;
            m_Last = std::chrono::steady_clock::now();
            m_Changed.notify_all();
            return;
        }
        DWORD offset = 0;
        while (offset < static_cast<DWORD>(got)) {
            const DWORD slice = std::min<DWORD>(static_cast<DWORD>(got) - offset, m_Slice);
            if (!WaitForLine()) {
                return;
            }
            DWORD written = 0;
            if (!WriteFile(m_Port, buffer + offset, slice, &written, NULL)) {
                Fail("writing to " + m_Options.port + " failed (error " + std::to_string(GetLastError()) + ")");
                return;
            }
            if (written == 0) {
                // The adapter took nothing (it is going away); the port
                // keeps no send queue, so these bytes are lost.
                if (!Stopping()) {
                    std::fprintf(stderr, "comterm: %s dropped %lu bytes\n", m_Options.port.c_str(),
                                 static_cast<unsigned long>(got) - offset);
                }
                break;
            }
            offset += written;
            m_LineFree += m_ByteTime * written;
        }
    }
}

void Session::Receive()
{
    BYTE buffer[4096];
    for (;;) {
        ULONG events = 0;
        DWORD returned = 0;
        if (!DeviceIoControl(m_Port, IOCTL_SERIAL_WAIT_ON_MASK, NULL, 0, &events, sizeof events, &returned,
                             NULL)) {
            const DWORD error = GetLastError();
            if (!Stopping()) {
                Fail("waiting for data on " + m_Options.port + " failed (error " + std::to_string(error) + ")");
            }
            return;
        }
        // Take everything buffered: one event may stand for many chunks.
        for (;;) {
            DWORD got = 0;
            if (!ReadFile(m_Port, buffer, sizeof buffer, &got, NULL)) {
                const DWORD error = GetLastError();
                if (!Stopping()) {
                    Fail("reading " + m_Options.port + " failed (error " + std::to_string(error) + ")");
                }
                return;
            }
            if (got == 0) {
                break;
            }
            if (!m_Console.WriteOutput(buffer, got)) {
                Fail("standard output is closed");
                return;
            }
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Received += got;
            m_Last = std::chrono::steady_clock::now();
            m_Changed.notify_all();
        }
    }
}

void Session::Run()
{
    std::thread receiver([this] { Receive(); });
    std::thread sender([this] { Send(); });

    {
        std::unique_lock<std::mutex> lock(m_Lock);
        for (;;) {
            if (m_Interrupted || m_Failed) {
                break;
            }
            if (!m_InputDone) {
                m_Changed.wait(lock);
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            if (m_Options.expect) {
                if (m_Received >= m_Options.expectBytes) {
                    break;
                }
                // m_Last moves with every arrival; the time-out counts
                // from the end of input only.
                if (!m_DeadlineSet) {
                    m_Deadline = now + std::chrono::milliseconds(m_Options.timeoutMs);
                    m_DeadlineSet = true;
                }
                if (now >= m_Deadline) {
                    std::fprintf(stderr, "comterm: only %llu of %llu bytes came back from %s\n", m_Received,
                                 m_Options.expectBytes, m_Options.port.c_str());
                    m_ExitCode = 1;
                    break;
                }
                m_Changed.wait_until(lock, m_Deadline);
            } else {
                const auto quietUntil = m_Last + std::chrono::milliseconds(m_Options.idleMs);
                if (now >= quietUntil) {
                    break;
                }
                m_Changed.wait_until(lock, quietUntil);
            }
        }
        m_Stopping = true;
        m_Changed.notify_all();
        if (m_Failed) {
            m_ExitCode = 1;
        }
    }

    // Closing the port ends the receiver's wait; the sender may still be
    // waiting for input.
    m_Console.CancelInput();
    CloseHandle(m_Port);
    receiver.join();
    sender.join();
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!ParseArguments(argc, argv, &options)) {
        std::fputs(c_Usage, stderr);
        return 2;
    }

    std::u16string path = u"\\\\.\\";
    for (char c : options.port) {
        path += static_cast<char16_t>(c);
    }

    HANDLE port = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (port == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "comterm: %s\n", OpenFailureText(options.port, GetLastError()).c_str());
        return 1;
    }

    SERIAL_BAUD_RATE rate;
    rate.BaudRate = options.baud;
    DWORD returned = 0;
    if (!DeviceIoControl(port, IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof rate, NULL, 0, &returned, NULL)) {
        std::fprintf(stderr, "comterm: %s does not take %lu baud (error %lu)\n", options.port.c_str(),
                     static_cast<unsigned long>(options.baud), static_cast<unsigned long>(GetLastError()));
        CloseHandle(port);
        return 1;
    }
    ULONG mask = SERIAL_EV_RXCHAR;
    if (!DeviceIoControl(port, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, NULL, 0, &returned, NULL)) {
        std::fprintf(stderr, "comterm: %s refuses a wait mask (error %lu)\n", options.port.c_str(),
                     static_cast<unsigned long>(GetLastError()));
        CloseHandle(port);
        return 1;
    }

    // An interrupt that comes before the session runs is kept for it.
    Session *session = NULL;
    bool interrupted = false;
    std::mutex sessionLock;
    comterm::Console console([&] {
        std::lock_guard<std::mutex> lock(sessionLock);
        interrupted = true;
        if (session != NULL) {
            session->Interrupt();
        }
    });
    if (!console.Ready()) {
        std::fprintf(stderr, "comterm: %s\n", console.Error().c_str());
        CloseHandle(port);
        return 1;
    }

    Session run(options, port, console);
    {
        std::lock_guard<std::mutex> lock(sessionLock);
        session = &run;
        if (interrupted) {
            run.Interrupt();
        }
    }
    run.Run();
    {
        std::lock_guard<std::mutex> lock(sessionLock);
        session = NULL;
    }
    return run.ExitCode();
}
