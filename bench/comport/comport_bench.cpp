// Loopback throughput of a COM port of the running machine, beside a
// pseudo-terminal pair made by socat, measured in the same run with the
// same traffic: writes of 4 KiB and of 64 B, at most 4 KiB in flight (the
// adapter's receive FIFO holds no more; a serial line has no flow control),
// every byte checked on the way back.
//
//   comport_bench COMn [--mib N]
//
// COMn must be bound to a loopback adapter with an unpaced line (a paced one
// carries no more than its baud rate; bench/comport/run plugs one on a
// machine of its own). socat must be on the PATH.
#include <windows.h>

#include <ntddser.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// posix_spawnp hands this environment to socat, so socat sees the same PATH and variables as this
// process.
extern char **environ;

namespace {

// The most bytes written but not yet read back. Before each chunk, the writer waits until the
// bytes in flight plus that chunk fit. With 4096 B writes, the next write waits until everything
// sent has come back. With 64 B writes, up to 64 writes may be outstanding.
constexpr size_t kWindow = 4096;

// One end to write to and one to read from, of the same loopback.
struct Loopback {
    std::function<bool(const BYTE *, size_t)> write;  // all of it
    std::function<long(BYTE *, size_t)> read;         // waits for some; -1 on failure
};

// The time covers the whole run from just before the reader starts, even when the run failed.
struct Result {
    bool ok = false;
    double seconds = 0;
    std::string error;
};

// The main thread writes in chunks while a reader thread reads the same loopback and checks each
// byte against the pattern. The reader publishes its progress in received, under mu, and the
// writer's window and the final wait both key on it. Any failure sets failed and an error text,
// and ends both sides.
Result Measure(const Loopback &loop, size_t total, size_t writeSize)
{
    std::vector<BYTE> data(total);
    for (size_t i = 0; i < total; ++i) {
        // Because 131 is odd, i*131 repeats every 256 bytes, and i>>9 shifts that cycle every 512
        // bytes. So data[256] equals data[0], which is 0, but data[512] is 1. A loss or repeat of
        // whole 256-byte blocks still shows as a mismatch.
        data[i] = static_cast<BYTE>((i * 131 + (i >> 9)) & 0xFF);
    }
    std::mutex mu;
    std::condition_variable cv;
    size_t received = 0;  // guarded by mu
    bool failed = false;  // guarded by mu
    std::string error;    // guarded by mu

    const auto start = std::chrono::steady_clock::now();
    std::thread reader([&] {
        std::vector<BYTE> buffer(65536);
        size_t at = 0;
        while (at < total) {
            // The read is capped at what is still due, so it never asks for bytes past total.
            const long n = loop.read(buffer.data(), std::min(buffer.size(), total - at));
            std::lock_guard<std::mutex> lock(mu);
            if (n < 0 || std::memcmp(buffer.data(), data.data() + at, static_cast<size_t>(n)) != 0) {
                failed = true;
                error = n < 0 ? "read failed" : "bytes came back changed or lost at offset " + std::to_string(at);
                cv.notify_all();
                return;
            }
            at += static_cast<size_t>(n);
            // The writer's wait predicate reads received, so it is set under the lock and followed
            // by a notify.
            received = at;
            cv.notify_all();
        }
    });

    size_t sent = 0;
    while (sent < total) {
        const size_t chunk = std::min(writeSize, total - sent);
        {
            std::unique_lock<std::mutex> lock(mu);
            // Example with 64 B writes: at sent 4032 and received 0, 4032+64-0 = 4096 fits. At
            // sent 4096 it needs 4160, so the writer waits for the reader. Ten seconds with no
            // progress counts as a failure.
            if (!cv.wait_for(lock, std::chrono::seconds(10),
                             [&] { return failed || sent + chunk - received <= kWindow; })) {
                failed = true;
                error = "nothing came back for 10 s (" + std::to_string(received) + " of " + std::to_string(total) +
                        " bytes)";
            }
            if (failed) {
                break;
            }
        }
        // The write runs outside the lock, so the reader can keep recording progress while a write
        // blocks.
        if (!loop.write(data.data() + sent, chunk)) {
            std::lock_guard<std::mutex> lock(mu);
            failed = true;
            error = "write failed";
            break;
        }
        sent += chunk;
    }
    Result result;
    {
        std::unique_lock<std::mutex> lock(mu);
        // After the last write, the writer waits for the reader to catch up. This wait is skipped
        // when the run has already failed.
        if (!failed &&
            !cv.wait_for(lock, std::chrono::seconds(10), [&] { return failed || received == total; })) {
            failed = true;
            error = "the last bytes did not come back";
        }
        result.ok = !failed;
        result.error = error;
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.ok) {
        // The reader may be stuck waiting; the process ends after the report.
        reader.detach();
    } else {
        reader.join();
    }
    return result;
}

// ---- The COM port, through the Windows API ------------------------------------

HANDLE OpenPort(const std::string &name)
{
    std::u16string path = u"\\\\.\\";
    for (char c : name) {
        path += static_cast<char16_t>(c);
    }
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           NULL);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "comport_bench: cannot open %s (error %lu)\n", name.c_str(),
                     static_cast<unsigned long>(GetLastError()));
        return h;
    }
    // With the wait mask set to received characters, the read loop's IOCTL_SERIAL_WAIT_ON_MASK
    // returns once data arrives.
    ULONG mask = SERIAL_EV_RXCHAR;
    DWORD returned = 0;
    DeviceIoControl(h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, NULL, 0, &returned, NULL);
    return h;
}

Loopback PortLoopback(HANDLE h)
{
    Loopback loop;
    loop.write = [h](const BYTE *p, size_t n) {
        while (n > 0) {
            DWORD written = 0;
            // A write that moves no bytes counts as a failure, so the loop cannot spin forever.
            if (!WriteFile(h, p, static_cast<DWORD>(n), &written, NULL) || written == 0) {
                return false;
            }
            p += written;
            n -= written;
        }
        return true;
    };
    loop.read = [h](BYTE *p, size_t n) -> long {
        for (;;) {
            DWORD got = 0;
            // A read that returns no bytes is followed by a wait for the next received character
            // and then tried again. This lambda therefore returns only a positive count or -1.
            if (!ReadFile(h, p, static_cast<DWORD>(n), &got, NULL)) {
                return -1;
            }
            if (got != 0) {
                return static_cast<long>(got);
            }
            ULONG events = 0;
            DWORD returned = 0;
            if (!DeviceIoControl(h, IOCTL_SERIAL_WAIT_ON_MASK, NULL, 0, &events, sizeof events, &returned, NULL)) {
                return -1;
            }
        }
    };
    return loop;
}

// ---- The pseudo-terminal pair ----------------------------------------------------

struct Socat {
    // pid is the socat child, a and b are the two pseudo-terminal ends, and dir holds the links
    // that socat creates.
    pid_t pid = -1;
    int a = -1;
    int b = -1;
    std::string dir;

    // Each field is checked, so cleanup undoes exactly as much as StartSocat got to before it
    // stopped.
    ~Socat()
    {
        if (a >= 0) {
            close(a);
        }
        if (b >= 0) {
            close(b);
        }
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) {
            unlink((dir + "/a").c_str());
            unlink((dir + "/b").c_str());
            rmdir(dir.c_str());
        }
    }
};

int OpenRaw(const std::string &path)
{
    // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        // Raw mode turns off line editing, echo and byte translation, so the data passes
        // unchanged. If tcgetattr fails, the settings are left as they are.
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

bool StartSocat(Socat *s)
{
    char tmpl[] = "/tmp/comport_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return false;
    }
    s->dir = tmpl;
    // socat makes each pseudo-terminal and a link to it at the given path. It copies everything
    // written to one end out of the other.
    const std::string a = "pty,raw,echo=0,link=" + s->dir + "/a";
    const std::string b = "pty,raw,echo=0,link=" + s->dir + "/b";
    std::vector<char *> argv = {const_cast<char *>("socat"), const_cast<char *>(a.c_str()),
                                const_cast<char *>(b.c_str()), nullptr};
    if (posix_spawnp(&s->pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
        s->pid = -1;
        return false;
    }
    struct stat st;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The links appear only some time after the spawn returns, so the loop polls every 5 ms for up
    // to 10 s. On timeout, pid is already set, so the destructor still stops socat.
    while (stat((s->dir + "/a").c_str(), &st) != 0 || stat((s->dir + "/b").c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s->a = OpenRaw(s->dir + "/a");
    s->b = OpenRaw(s->dir + "/b");
    return s->a >= 0 && s->b >= 0;
}

Loopback PtyLoopback(int writeFd, int readFd)
{
    Loopback loop;
    loop.write = [writeFd](const BYTE *p, size_t n) {
        while (n > 0) {
            const ssize_t w = write(writeFd, p, n);
            if (w <= 0) {
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };
    loop.read = [readFd](BYTE *p, size_t n) -> long {
        // End of file, a read returning 0, counts as a failure just like an error.
        const ssize_t r = read(readFd, p, n);
        return r > 0 ? static_cast<long>(r) : -1;
    };
    return loop;
}

void Report(const char *what, size_t writeSize, size_t total, const Result &r)
{
    if (!r.ok) {
        std::printf("%-26s %5zu B writes: FAILED: %s\n", what, writeSize, r.error.c_str());
        return;
    }
    // Example: 4 MiB in 2 s gives 2 MiB/s. With 4096 B writes that is 1024 writes, or 512
    // writes/s.
    const double mibs = static_cast<double>(total) / (1024.0 * 1024.0) / r.seconds;
    const double writes = static_cast<double>(total / writeSize) / r.seconds;
    std::printf("%-26s %5zu B writes: %8.2f MiB/s  %9.0f writes/s  (%zu bytes in %.3f s)\n", what, writeSize, mibs,
                writes, total, r.seconds);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: comport_bench COMn [--mib N]\n");
        return 2;
    }
    const std::string port = argv[1];
    size_t mib = 4;
    // --mib takes effect only when it is the sole option; otherwise the default of 4 MiB stands.
    if (argc == 4 && std::string(argv[2]) == "--mib") {
        mib = std::strtoul(argv[3], nullptr, 10);
    }
    const size_t bigTotal = mib * 1024 * 1024;
    // At the default 4 MiB, the 64 B run moves 256 KiB, which is 4096 writes.
    const size_t smallTotal = bigTotal / 16;  // 64 B writes are many more calls

    HANDLE h = OpenPort(port);
    if (h == INVALID_HANDLE_VALUE) {
        return 1;
    }
    Socat socat;
    if (!StartSocat(&socat)) {
        std::fprintf(stderr, "comport_bench: cannot start a socat pseudo-terminal pair\n");
        CloseHandle(h);
        return 1;
    }

    const Loopback com = PortLoopback(h);
    // Writes go into end a and reads come from end b, since socat copies between them.
    const Loopback pty = PtyLoopback(socat.a, socat.b);
    bool ok = true;
    // For each write size, the COM port runs first and then the pseudo-terminal pair. The loop
    // stops after the first size with a failure.
    for (size_t writeSize : {size_t(4096), size_t(64)}) {
        const size_t total = writeSize == 4096 ? bigTotal : smallTotal;
        const Result c = Measure(com, total, writeSize);
        Report((port + " (loopback adapter)").c_str(), writeSize, total, c);
        const Result p = Measure(pty, total, writeSize);
        Report("socat pseudo-terminal pair", writeSize, total, p);
        ok = ok && c.ok && p.ok;
        if (!ok) {
            break;
        }
    }
    CloseHandle(h);
    // std::_Exit ends the process without normal cleanup, which need not flush stdout, so the
    // report is flushed first.
    std::fflush(stdout);
    if (!ok) {
        std::_Exit(1);
    }
    return 0;
}
