// The data path of a virtual COM port, measured end to end on an in-process
// machine, beside the references it is judged against, in one run and one
// table: a socat pseudo-terminal pair (throughput and echo), a bare Unix
// socket round trip (the floor under a daemon request), and one memcpy (the
// floor under the port's ring).
//
//   serials_bench [--long] [--seconds N] [--only NAME[,NAME...]]
//
// --long runs the paced-line cases for 60 s instead of 10 s; --seconds sets
// that duration. --only runs some of the sections: ring, unpaced, echo,
// ioctl, ports, paced, idle, socket. socat must be on the PATH for the
// pseudo-terminal references.
#include <windows.h>

#include <ntddser.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "machine/machinetext.h"
#include "machine/usbdescriptors.h"
#include "public.h"
#include "ringbuffer.h"

// posix_spawnp hands this process's environment to socat through this array.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Converts any steady_clock duration to floating seconds, so 1500 ms becomes 1.5.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the table ---------------------------------------------------------------

struct Row {
    // Label of the case, printed in the first column.
    std::string what;
    // The measurement of this project's code, printed in the second column.
    std::string value;
    // A comparison measured in the same run; empty when a case has none, and then no separator is
    // echoed to stderr.
    std::string reference;
};

// Rows in the order the sections add them; PrintTable prints them all at the end of main.
std::vector<Row> g_rows;
// Section names given with --only; empty means every section runs. A trailing comma in the list
// adds an empty name, which matches no section.
std::set<std::string> g_only;

bool Wanted(const std::string &section) { return g_only.empty() || g_only.count(section) != 0; }

// Each row is echoed to stderr as soon as it is measured, so progress shows during long runs; the
// final table goes to stdout.
void AddRow(std::string what, std::string value, std::string reference = "")
{
    g_rows.push_back({std::move(what), std::move(value), std::move(reference)});
    std::fprintf(stderr, "  %s: %s%s%s\n", g_rows.back().what.c_str(), g_rows.back().value.c_str(),
                 g_rows.back().reference.empty() ? "" : "  |  ", g_rows.back().reference.c_str());
}

// The format attribute lets the compiler check each call's arguments against its printf-style
// format.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...)
{
    // Output longer than 511 characters is cut off; vsnprintf still ends the text with a NUL.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Pads the first two columns to their widest entry, with minimums of 4 and 12 so that the headers
// "what" and "this project" fit; the reference column is left unpadded as the last one.
void PrintTable()
{
    size_t w0 = 4, w1 = 12;
    for (const Row &r : g_rows) {
        w0 = std::max(w0, r.what.size());
        w1 = std::max(w1, r.value.size());
    }
    std::printf("| %-*s | %-*s | %s\n", int(w0), "what", int(w1), "this project", "reference in the same run |");
    // Each dash run is two longer than its column width, to cover the spaces on either side of a
    // cell.
    std::printf("|%s|%s|---|\n", std::string(w0 + 2, '-').c_str(), std::string(w1 + 2, '-').c_str());
    for (const Row &r : g_rows) {
        std::printf("| %-*s | %-*s | %s |\n", int(w0), r.what.c_str(), int(w1), r.value.c_str(),
                    r.reference.c_str());
    }
}

// ---- process facts -----------------------------------------------------------

struct Usage {
    double cpu = 0;            // user + system seconds of the whole process
    long switches = 0;         // voluntary + involuntary context switches
};

// Sums user and system time of every thread of this process; for example, 1 s + 500000 us user and
// 0 s + 250000 us system give 1.75 s.
Usage ProcessUsage()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    Usage usage;
    usage.cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    // Counts both kinds of switch, so the figure includes waits that blocked as well as
    // preemptions.
    usage.switches = u.ru_nvcsw + u.ru_nivcsw;
    return usage;
}

// Each thread of the process is one entry of /proc/self/task; names starting with a dot are the
// "." and ".." entries. Returns 0 when the directory cannot be opened.
size_t ThreadCount()
{
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                ++n;
        }
        closedir(d);
    }
    return n;
}

// Takes the vector by value, so the caller's samples stay unsorted. The index is floor(p * n),
// clamped to the last element: with 2000 samples, p = 0.5 picks index 1000 and p = 0.99 picks
// index 1980. An empty vector gives 0.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())));
    return v[i];
}

// The byte at offset i of every stream the benchmark sends: no period a
// lost block of any size could hide in.
inline BYTE PatternAt(uint64_t i) { return static_cast<BYTE>((i * 131 + (i >> 9) + (i >> 17)) & 0xFF); }

// Fills a chunk with the stream bytes at absolute offsets offset .. offset + n - 1, the same
// offsets the reader checks them against.
void FillPattern(BYTE *p, size_t n, uint64_t offset)
{
    for (size_t i = 0; i < n; ++i)
        p[i] = PatternAt(offset + i);
}

// ---- one end to write to and one to read from, of the same loop ----------------

struct Loop {
    // A writer and a reader over one loop, as closures; RunStream calls write from its own thread
    // and read from its reader thread, and write must return true only when every byte was taken.
    std::function<bool(const BYTE *, size_t)> write;  // all of it
    // Waits for some bytes, up to `n`; 0 when nothing came for a while; -1
    // on failure.
    std::function<long(BYTE *, size_t)> read;
    // Bytes the far side says it dropped (the adapter's receive FIFO).
    std::function<uint64_t()> dropped = [] { return uint64_t{0}; };
};

// The outcome of one RunStream, filled in after the reader has been joined.
struct Stream {
    // Bytes the writer handed over successfully; always a whole number of chunks.
    uint64_t written = 0;
    // Bytes the reader took, whether they matched the pattern or not.
    uint64_t received = 0;
    uint64_t dropped = 0;  // by the adapter
    uint64_t firstWrong = UINT64_MAX;  // offset of the first byte that differs
    double seconds = 0;                // first write to last byte received
    bool failed = false;
    std::string error;

    // Dropped bytes make a stream not intact, because they leave received below written.
    bool Intact() const { return !failed && received == written && firstWrong == UINT64_MAX; }
    // Decimal megabytes per second: 20,000,000 bytes over 2 s gives 10.00.
    double MBps() const { return seconds > 0 ? double(received) / 1e6 / seconds : 0; }
};

// Writes `writeSize` chunks for `duration` (or until `limit` bytes) as fast
// as the writer is let, while a reader takes what comes back and checks it.
// After the writer stops, the reader goes on until every byte is accounted
// for (received or dropped) or nothing came for 2 s.
Stream RunStream(const Loop &loop, size_t writeSize, Clock::duration duration, uint64_t limit = UINT64_MAX)
{
    // The writer runs on the calling thread and the reader on its own thread; the atomics below
    // are the only state both touch while they run.
    Stream s;
    std::atomic<uint64_t> written{0};
    std::atomic<bool> writerDone{false};
    std::atomic<uint64_t> received{0};
    // Written only by the reader and read only after join, which orders the two accesses.
    Clock::time_point lastByte;
    const Clock::time_point start = Clock::now();
    // Set only by the reader; the writer thread reads it after join.
    std::string readError;

    std::thread reader([&] {
        std::vector<BYTE> buffer(65536);
        uint64_t at = 0;
        Clock::time_point lastProgress = Clock::now();
        for (;;) {
            // Ends once the bytes received plus those the far side reports dropped cover
            // everything written.
            if (writerDone && at + loop.dropped() >= written)
                break;
            // The 2 s silence limit applies only after the writer stops, so a slow start while
            // writing never ends the stream.
            if (writerDone && Clock::now() - lastProgress > 2s)
                break;
            // A return of 0 means nothing arrived for a while; the loop goes round to re-check
            // both end conditions.
            const long n = loop.read(buffer.data(), buffer.size());
            if (n < 0) {
                readError = "read failed";
                break;
            }
            if (n == 0)
                continue;
            // Bytes are compared only until the first mismatch. The offset `at` assumes nothing
            // was lost, so after a gap every later byte is checked at a shifted offset and
            // firstWrong marks the first byte after the gap.
            for (long i = 0; i < n && s.firstWrong == UINT64_MAX; ++i) {
                if (buffer[size_t(i)] != PatternAt(at + uint64_t(i)))
                    s.firstWrong = at + uint64_t(i);
            }
            at += uint64_t(n);
            // Published for the writer thread, which reads it after join.
            received = at;
            lastProgress = lastByte = Clock::now();
        }
    });

    std::vector<BYTE> chunk(writeSize);
    const Clock::time_point end = start + duration;
    uint64_t sent = 0;
    // The limit is checked before each write, so the last chunk can carry sent past the limit by
    // up to writeSize - 1 bytes.
    while (Clock::now() < end && sent < limit) {
        FillPattern(chunk.data(), writeSize, sent);
        if (!loop.write(chunk.data(), writeSize)) {
            s.failed = true;
            s.error = "write failed";
            break;
        }
        sent += writeSize;
        // Published so that the reader can tell when everything written has arrived.
        written = sent;
    }
    writerDone = true;
    reader.join();
    s.written = sent;
    s.received = received;
    s.dropped = loop.dropped();
    // Measured from the start to the last byte received; when nothing arrived, to the moment the
    // reader was joined.
    s.seconds = s.received > 0 ? Seconds(lastByte - start) : Seconds(Clock::now() - start);
    // A read failure replaces any write failure in the message.
    if (!readError.empty()) {
        s.failed = true;
        s.error = readError;
    }
    return s;
}

// A failed stream reports only its error. An intact one reports the megabytes checked; otherwise
// how much arrived and where the first wrong byte was.
std::string Describe(const Stream &s, bool withDrops = true)
{
    if (s.failed)
        return "FAILED: " + s.error;
    std::string text = Format("%.2f MB/s", s.MBps());
    if (s.Intact()) {
        text += Format(", %.1f MB checked, nothing lost", double(s.written) / 1e6);
    } else {
        text += Format(", %.1f of %.1f MB arrived", double(s.received) / 1e6, double(s.written) / 1e6);
        if (s.firstWrong != UINT64_MAX)
            text += Format(", first wrong byte at %" PRIu64, s.firstWrong);
    }
    if (withDrops)
        text += Format(", adapter dropped %" PRIu64, s.dropped);
    return text;
}

// ---- the COM port on an in-process machine -------------------------------------

struct AdapterKind {
    // Used as the packet size of both the bulk IN and the bulk OUT endpoint of the adapter.
    uint16_t bulkInSize = 64;
    // Chooses the adapter's line kind through SetLineKind.
    bool paced = false;
};

class Bench {
public:
    // Each Bench owns one in-process machine with the driver verifier on. Verifier reports and
    // driver-directory errors are only printed; neither stops construction.
    Bench()
    {
        simmachine::MachineOptions options;
        options.driverDirectory = BENCH_DRIVER_DIR;
        options.verifier = true;
        options.onVerifierReport = [](const std::string &report) {
            std::fprintf(stderr, "serials_bench: driver verifier: %s\n", report.c_str());
        };
        m_machine = std::make_unique<simmachine::Machine>(std::move(options));
        for (const std::string &error : m_machine->DriverStoreErrors())
            std::fprintf(stderr, "serials_bench: driver directory: %s\n", error.c_str());
    }
    // The handles are closed in the destructor body, which runs before m_machine is destroyed.
    ~Bench()
    {
        for (HANDLE h : m_open)
            CloseHandle(h);
    }

    // A plain value that ManyPorts copies into a vector; the handle stays in m_open, so only the
    // Bench closes it.
    struct Port {
        HANDLE handle = INVALID_HANDLE_VALUE;
        simmachine::AdapterHandle adapter;
    };

    // A port bound to a new loopback adapter of this kind, open, the
    // adapter read from, at `baud`.
    std::optional<Port> MakePort(const AdapterKind &kind, ULONG baud)
    {
        // Installs the port driver from ghostport.inf as a new root device and gets back its
        // instance id.
        std::u16string instanceId;
        const std::string inf = std::string(BENCH_DRIVER_DIR) + "/ghostport.inf";
        simmachine::MachineResult r = m_machine->InstallRootDevice(inf, u"UMDF\\ghostport", &instanceId);
        if (!r) {
            std::fprintf(stderr, "serials_bench: installing a port: %s\n", r.message.c_str());
            return std::nullopt;
        }
        // The port's COM name is read from the PortName value under the device's hardware key.
        simmachine::RegValue name;
        if (m_machine->GetRegistry().GetValue(simmachine::Registry::HardwareKeyPath(instanceId), u"PortName", &name) !=
            ERROR_SUCCESS) {
            std::fprintf(stderr, "serials_bench: the port has no PortName\n");
            return std::nullopt;
        }
        Port port;
        port.handle = CreateFileW((u"\\\\.\\" + simmachine::RegText(name)).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (port.handle == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "serials_bench: opening the port: error %lu\n", (unsigned long)GetLastError());
            return std::nullopt;
        }
        // Recorded at once, so the destructor closes the handle even if a later step fails.
        m_open.push_back(port.handle);
        // ++m_next gives each port of one Bench its own id: BENCH1, BENCH2 and so on.
        const std::u16string id = simmachine::MakeUniqueId(simmachine::Utf16("BENCH" + std::to_string(++m_next)));
        BYTE idBytes[UNIQUE_ID_SIZE] = {};
        // The id is copied into a fixed UNIQUE_ID_SIZE buffer, cut off if it is longer and
        // zero-padded if it is shorter.
        std::memcpy(idBytes, id.data(), std::min(sizeof idBytes, id.size() * sizeof(char16_t)));
        DWORD returned = 0;
        // The port is given the id before an adapter carrying the same id is plugged in.
        if (!DeviceIoControl(port.handle, IOCTL_VPORT_SET_BOUND_ID, idBytes, sizeof idBytes, nullptr, 0, &returned,
                             nullptr)) {
            std::fprintf(stderr, "serials_bench: binding the port: error %lu\n", (unsigned long)GetLastError());
            return std::nullopt;
        }
        simmachine::AdapterDescription description = simmachine::StandardAdapter(id);
        // One vendor interface with bulk IN endpoint 1 and bulk OUT endpoint 2.
        description.interfaces = {simmachine::VendorInterface(
            0, {simmachine::BulkIn(1, kind.bulkInSize), simmachine::BulkOut(2, kind.bulkInSize)})};
        SetLineKind(&description, kind.paced);
        r = m_machine->PlugAdapter(description, &port.adapter);
        if (!r) {
            std::fprintf(stderr, "serials_bench: plugging an adapter: %s\n", r.message.c_str());
            return std::nullopt;
        }
        port.adapter.adapter->SetTraceSink({});  // overflow lines would flood stderr
        // Waits up to 10 s for a read to be pending on endpoint 1, which shows that the port has
        // started reading from its adapter.
        if (!port.adapter.adapter->WaitForPendingBulkIn(1, 10s)) {
            std::fprintf(stderr, "serials_bench: the port does not read from its adapter\n");
            return std::nullopt;
        }
        if (!DeviceIoControl(port.handle, IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud, nullptr, 0, &returned,
                             nullptr)) {
            std::fprintf(stderr, "serials_bench: setting %lu baud: error %lu\n", (unsigned long)baud,
                         (unsigned long)GetLastError());
            return std::nullopt;
        }
        ULONG mask = SERIAL_EV_RXCHAR;
        // The result is ignored. The mask makes the wait-on-mask calls in LoopOf and PortEcho wake
        // when characters arrive.
        DeviceIoControl(port.handle, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0, &returned, nullptr);
        return port;
    }

    // Both closures capture the handle by value, and the adapter as copied at this point; the
    // returned Loop holds no reference to the Port.
    static Loop LoopOf(const Port &port)
    {
        Loop loop;
        HANDLE h = port.handle;
        loop.write = [h](const BYTE *p, size_t n) {
            while (n > 0) {
                DWORD written = 0;
                // A successful write that takes nothing counts as failure, so the loop cannot spin
                // forever.
                if (!WriteFile(h, p, static_cast<DWORD>(n), &written, nullptr) || written == 0)
                    return false;
                p += written;
                n -= written;
            }
            return true;
        };
        loop.read = [h](BYTE *p, size_t n) -> long {
            DWORD got = 0;
            if (!ReadFile(h, p, static_cast<DWORD>(n), &got, nullptr))
                return -1;
            if (got != 0)
                return static_cast<long>(got);
            // Nothing buffered: wait for the next arrival. The wait ends
            // with data or when the port lets it go; either way, read again.
            ULONG events = 0;
            DWORD returned = 0;
            if (!DeviceIoControl(h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events, &returned, nullptr))
                return -1;
            // Returning 0 sends RunStream round its loop again, where it re-checks its end
            // conditions before the next read.
            return 0;
        };
        auto adapter = port.adapter.adapter;
        loop.dropped = [adapter] { return adapter->DroppedReceiveBytes(); };
        return loop;
    }

    // Wakes a reader blocked in a wait-on-mask, so that a stream can end.
    static void ReleaseWait(const Port &port)
    {
        ULONG mask = SERIAL_EV_RXCHAR;
        DWORD returned = 0;
        DeviceIoControl(port.handle, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0, &returned, nullptr);
    }

private:
    static void SetLineKind(simmachine::AdapterDescription *description, bool paced);

    std::unique_ptr<simmachine::Machine> m_machine;
    std::vector<HANDLE> m_open;
    // Counter behind the BENCH ids, one per port made by this Bench.
    unsigned m_next = 0;
};

// The line kinds of the simulated adapter: unpaced takes bulk OUT data at
// once; paced sends it at the baud rate.
void Bench::SetLineKind(simmachine::AdapterDescription *description, bool paced)
{
    // Paced sends bulk OUT data at the baud rate; unpaced takes it at once.
    description->line = paced ? simmachine::LineKind::Paced : simmachine::LineKind::Unpaced;
}

// A stream through a port, with a watchdog that releases the reader's wait
// once the writer is done (a wait would otherwise sleep until data that
// never comes, when bytes were dropped).
Stream PortStream(const Bench::Port &port, size_t writeSize, Clock::duration duration, uint64_t limit = UINT64_MAX)
{
    // The watchdog releases the wait every 100 ms for the whole stream, not only after the writer
    // stops, so a reader never sleeps longer than about that between checks.
    Loop loop = Bench::LoopOf(port);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        while (!done) {
            std::this_thread::sleep_for(100ms);
            Bench::ReleaseWait(port);
        }
    });
    Stream s = RunStream(loop, writeSize, duration, limit);
    // The flag is set only after RunStream returns, and the join keeps the watchdog from touching
    // the port after this function ends.
    done = true;
    watchdog.join();
    return s;
}

// ---- references: socat pseudo-terminal pair, Unix socket -----------------------

struct Socat {
    // The socat process, or -1 when none was started.
    pid_t pid = -1;
    // Raw file descriptors of the two pseudo-terminal ends; a is written and b is read.
    int a = -1;
    int b = -1;
    // Temporary directory holding the links a and b that socat creates.
    std::string dir;

    // Closes both ends, stops socat and waits for it, then removes the links and the directory.
    // Errors are ignored, so a partly started pair is torn down the same way.
    ~Socat()
    {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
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
    // O_NOCTTY keeps the pty from becoming the process's controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        // VMIN 0 with VTIME 5 lets read return 0 after half a second of silence, which RunStream
        // treats as "nothing yet" and FdEcho treats as failure.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 5;  // a read gives up after 0.5 s of silence
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// Every early return drops the unique_ptr, whose destructor kills whatever socat was started and
// removes the directory.
std::unique_ptr<Socat> StartSocat()
{
    auto s = std::make_unique<Socat>();
    char tmpl[] = "/tmp/serials_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return nullptr;
    s->dir = tmpl;
    const std::string a = "pty,raw,echo=0,link=" + s->dir + "/a";
    const std::string b = "pty,raw,echo=0,link=" + s->dir + "/b";
    // posix_spawnp takes non-const strings; a and b stay alive until the call returns.
    std::vector<char *> argv = {const_cast<char *>("socat"), const_cast<char *>(a.c_str()),
                                const_cast<char *>(b.c_str()), nullptr};
    if (posix_spawnp(&s->pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
        // Reset so that the destructor does not signal a process that was never started.
        s->pid = -1;
        return nullptr;
    }
    struct stat st;
    const auto deadline = Clock::now() + 10s;
    // socat creates the links only once its ptys exist, so both are polled every 5 ms for up to 10
    // s.
    while (stat((s->dir + "/a").c_str(), &st) != 0 || stat((s->dir + "/b").c_str(), &st) != 0) {
        if (Clock::now() > deadline)
            return nullptr;
        std::this_thread::sleep_for(5ms);
    }
    s->a = OpenRaw(s->dir + "/a");
    s->b = OpenRaw(s->dir + "/b");
    if (s->a < 0 || s->b < 0)
        return nullptr;
    return s;
}

// Writes to one descriptor and reads from another; dropped stays at its default of 0, because a
// pty pair reports no drops.
Loop FdLoop(int writeFd, int readFd)
{
    Loop loop;
    loop.write = [writeFd](const BYTE *p, size_t n) {
        while (n > 0) {
            const ssize_t w = write(writeFd, p, n);
            if (w <= 0)
                return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    };
    loop.read = [readFd](BYTE *p, size_t n) -> long {
        const ssize_t r = read(readFd, p, n);
        // A VTIME timeout gives 0 here, so the stream keeps waiting; only a read error gives -1.
        return r >= 0 ? long(r) : -1;
    };
    return loop;
}

// A pty pair holds a few KiB; a writer with more in flight than the reader
// has taken waits in write(), which is the flow control a pty has.
std::string DescribeReference(const Stream &s)
{
    if (s.failed)
        return "socat pty pair FAILED: " + s.error;
    // No drop count is shown, since a pty has no adapter.
    return "socat pty pair " + Format("%.2f MB/s", s.MBps()) + (s.Intact() ? ", nothing lost" : ", BYTES LOST");
}

struct Latency {
    // Microseconds, like p99.
    double median = 0;
    double p99 = 0;
    double cpuPerOp = 0;       // microseconds
    double switchesPerOp = 0;
    // False when any operation, warm-up or timed, failed.
    bool ok = false;
};

// Runs count / 10 untimed warm-up operations, then count timed ones. CPU time and switches are
// whole-process and sampled only around the timed loop: 0.04 s of CPU over 2000 operations gives
// 20 us per operation.
Latency Measure(size_t count, const std::function<bool()> &op)
{
    Latency l;
    std::vector<double> times;
    times.reserve(count);
    for (size_t i = 0; i < count / 10; ++i) {  // warm up
        if (!op())
            return l;
    }
    const Usage before = ProcessUsage();
    for (size_t i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (!op())
            return l;
        times.push_back(Seconds(Clock::now() - t0) * 1e6);
    }
    const Usage after = ProcessUsage();
    l.median = Percentile(times, 0.5);
    l.p99 = Percentile(times, 0.99);
    l.cpuPerOp = (after.cpu - before.cpu) * 1e6 / double(count);
    l.switchesPerOp = double(after.switches - before.switches) / double(count);
    l.ok = true;
    return l;
}

// Without CPU the text holds only the median and p99.
std::string DescribeLatency(const Latency &l, bool withCpu = true)
{
    if (!l.ok)
        return "FAILED";
    std::string text = Format("median %.1f us, p99 %.1f us", l.median, l.p99);
    if (withCpu)
        text += Format(" (%.0f us CPU, %.1f switches per op)", l.cpuPerOp, l.switchesPerOp);
    return text;
}

// A request and a reply of the sizes of the machine daemon's protocol for
// one DeviceIoControl, through a Unix socket pair to an echoing thread.
Latency UnixSocketRoundTrip(size_t count)
{
    // A failed socketpair returns a Latency with ok false.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return {};
    // The request is 29 bytes and the reply 21, by the field sizes summed here.
    constexpr size_t kRequest = 4 + 1 + 4 + 8 + 4 + 4 + 4;
    constexpr size_t kReply = 4 + 1 + 4 + 4 + 4 + 4;
    // The echo thread reads one whole request, then writes a zeroed reply, until a read or write
    // fails.
    std::thread echo([&] {
        char in[kRequest];
        char out[kReply] = {};
        for (;;) {
            size_t got = 0;
            while (got < kRequest) {
                const ssize_t n = read(fds[1], in + got, kRequest - got);
                if (n <= 0)
                    return;
                got += size_t(n);
            }
            if (write(fds[1], out, kReply) != ssize_t(kReply))
                return;
        }
    });
    char request[kRequest] = {};
    char reply[kReply];
    Latency l = Measure(count, [&] {
        if (write(fds[0], request, kRequest) != ssize_t(kRequest))
            return false;
        size_t got = 0;
        while (got < kReply) {
            const ssize_t n = read(fds[0], reply + got, kReply - got);
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        return true;
    });
    // Shutting down fds[0] makes the echo thread's read return 0, so it leaves its loop and can be
    // joined before both descriptors are closed.
    shutdown(fds[0], SHUT_RDWR);
    echo.join();
    close(fds[0]);
    close(fds[1]);
    return l;
}

// ---- the sections ----------------------------------------------------------------

std::unique_ptr<Socat> g_socat;

// socat is started at most once per run; later calls get the same pair or nullptr, and the message
// is printed only once. main destroys it before printing the table.
Socat *TheSocat()
{
    static bool tried = false;
    if (!tried) {
        tried = true;
        g_socat = StartSocat();
        if (!g_socat)
            std::fprintf(stderr, "serials_bench: no socat pseudo-terminal pair (is socat installed?)\n");
    }
    return g_socat.get();
}

void RingSection()
{
    // One core, so that the ratio is of the copies and not of migrations.
    cpu_set_t old;
    // The old mask is kept so that it can be restored after the section.
    sched_getaffinity(0, sizeof old, &old);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Pins the process to the first CPU it is currently allowed to use.
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &old)) {
            CPU_SET(c, &one);
            break;
        }
    }
    sched_setaffinity(0, sizeof one, &one);
    for (size_t chunk : {size_t(64), size_t(512), size_t(4096)}) {
        RingBuffer ring;
        if (ring.Initialize(262144) != S_OK) {
            AddRow(Format("ring write + read, %zu B", chunk), "FAILED: Initialize");
            continue;
        }
        // Static buffers of the largest chunk size, aligned to a cache line and shared by all
        // three chunk sizes.
        alignas(64) static BYTE src[4096], mid[4096], dst[4096];
        FillPattern(src, chunk, 0);
        // About 64 MiB pass through per timing run: 1,048,576 iterations for 64 B chunks and
        // 16,384 for 4096 B.
        const size_t iterations = (size_t(64) << 20) / chunk;
        // Runs the body iterations times, seven times over, and keeps the fastest nanoseconds per
        // iteration.
        auto best = [&](const std::function<void()> &body) {
            double fastest = 1e9;
            for (int rep = 0; rep < 7; ++rep) {
                const auto t0 = Clock::now();
                for (size_t i = 0; i < iterations; ++i)
                    body();
                fastest = std::min(fastest, Seconds(Clock::now() - t0) * 1e9 / double(iterations));
            }
            return fastest;
        };
        const double ringNs = best([&] {
            SIZE_T count = 0;
            ring.Write(src, chunk);
            ring.Read(dst, chunk, &count);
            // The empty asm takes dst and count as inputs and clobbers memory, so the compiler
            // cannot drop the ring calls as unused.
            asm volatile("" : : "r"(dst), "r"(count) : "memory");
        });
        // Only the last read of the ring is compared with the source.
        const bool same = std::memcmp(src, dst, chunk) == 0;
        const double copyNs = best([&] {
            asm volatile("" : : "r"(src) : "memory");
            std::memcpy(mid, src, chunk);
            asm volatile("" : : "r"(mid) : "memory");
        });
        // The ratio divides ring time by copy time: 30 ns against 10 ns reads 3.00 x one memcpy.
        AddRow(Format("ring write + read, %zu B chunk", chunk),
               same ? Format("%.1f ns = %.2f x one memcpy", ringNs, ringNs / copyNs) : "FAILED: other bytes came out",
               Format("one memcpy %.1f ns", copyNs));
    }
    sched_setaffinity(0, sizeof old, &old);
}

void UnpacedSection(Clock::duration perCase)
{
    // Four cases, each bulk IN size with 4 KiB and 64 B writes, each on a new Bench so that no
    // machine state carries over.
    for (uint16_t bulkIn : {uint16_t(64), uint16_t(512)}) {
        for (size_t writeSize : {size_t(4096), size_t(64)}) {
            Bench bench;
            auto port = bench.MakePort({bulkIn, false}, 115200);
            const std::string what =
                Format("unpaced line, %u B bulk IN, %zu B writes, to the application", bulkIn, writeSize);
            if (!port) {
                AddRow(what, "FAILED: no port");
                continue;
            }
            const Stream s = PortStream(*port, writeSize, perCase);
            std::string reference;
            if (Socat *socat = TheSocat())
                reference = DescribeReference(RunStream(FdLoop(socat->a, socat->b), writeSize, perCase));
            AddRow(what, Describe(s), reference);
        }
    }
}

// Write 64 bytes, then wait-on-mask, status and read until all 64 came back.
bool PortEcho(HANDLE h)
{
    // Static, so the 64 bytes sent are zeros.
    static BYTE out[64];
    BYTE in[64];
    DWORD n = 0;
    if (!WriteFile(h, out, sizeof out, &n, nullptr) || n != sizeof out)
        return false;
    size_t got = 0;
    while (got < sizeof in) {
        ULONG events = 0;
        DWORD returned = 0;
        if (!DeviceIoControl(h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events, &returned, nullptr))
            return false;
        SERIAL_STATUS status{};
        if (!DeviceIoControl(h, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status, &returned, nullptr))
            return false;
        // A wake with nothing queued waits again.
        if (status.AmountInInQueue == 0)
            continue;
        DWORD r = 0;
        // Reads no more than is queued and no more than the 64 bytes still missing.
        if (!ReadFile(h, in + got, DWORD(std::min<size_t>(status.AmountInInQueue, sizeof in - got)), &r, nullptr))
            return false;
        got += r;
    }
    return true;
}

bool FdEcho(int a, int b)
{
    static BYTE out[64];
    BYTE in[64];
    if (write(a, out, sizeof out) != ssize_t(sizeof out))
        return false;
    size_t got = 0;
    while (got < sizeof in) {
        const ssize_t r = read(b, in + got, sizeof in - got);
        // A read of 0, the pty's half-second silence timeout, counts as failure.
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

void EchoSection()
{
    for (uint16_t bulkIn : {uint16_t(64), uint16_t(512)}) {
        Bench bench;
        auto port = bench.MakePort({bulkIn, false}, 115200);
        const std::string what = Format("64 B echo (write, wait-on-mask, status, read), %u B bulk IN", bulkIn);
        if (!port) {
            AddRow(what, "FAILED: no port");
            continue;
        }
        // 2000 timed echoes per bulk IN size, after 200 warm-up ones.
        const Latency l = Measure(2000, [&] { return PortEcho(port->handle); });
        std::string reference;
        if (Socat *socat = TheSocat()) {
            reference = "socat pty pair " +
                        DescribeLatency(Measure(2000, [&] { return FdEcho(socat->a, socat->b); }), false);
        }
        AddRow(what, DescribeLatency(l), reference);
    }
}

void IoctlSection()
{
    Bench bench;
    auto port = bench.MakePort({64, false}, 115200);
    if (!port) {
        AddRow("one DeviceIoControl (IOCTL_SERIAL_GET_BAUD_RATE), in process", "FAILED: no port");
        return;
    }
    const Latency l = Measure(20000, [&] {
        ULONG baud = 0;
        DWORD returned = 0;
        return DeviceIoControl(port->handle, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &baud, sizeof baud, &returned,
                               nullptr) != FALSE;
    });
    // The socket round trip is measured with the same count, right after the ioctl.
    const Latency sock = UnixSocketRoundTrip(20000);
    AddRow("one DeviceIoControl (IOCTL_SERIAL_GET_BAUD_RATE), in process", DescribeLatency(l),
           "bare Unix-socket round trip " + DescribeLatency(sock, false));
    const Latency w = Measure(5000, [&] {
        static BYTE out[64];
        DWORD n = 0;
        const bool ok = WriteFile(port->handle, out, sizeof out, &n, nullptr) != FALSE;
        // Keep the loop's FIFO from overflowing into the measurement.
        BYTE in[4096];
        DWORD r = 0;
        // The result is ignored; the read only drains what came back through the loop.
        ReadFile(port->handle, in, sizeof in, &r, nullptr);
        return ok;
    });
    AddRow("one 64 B WriteFile (and a ReadFile of what is buffered), in process", DescribeLatency(w));
}

// `count` ports at once, each with its own writer and reader.
std::vector<Stream> ManyPorts(size_t count, const AdapterKind &kind, ULONG baud, size_t writeSize,
                              Clock::duration duration, std::string *error)
{
    Bench bench;
    std::vector<Bench::Port> ports;
    for (size_t i = 0; i < count; ++i) {
        auto port = bench.MakePort(kind, baud);
        if (!port) {
            *error = "FAILED: no port";
            return {};
        }
        ports.push_back(*port);
    }
    std::vector<Stream> streams(count);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i)
        threads.emplace_back([&, i] { streams[i] = PortStream(ports[i], writeSize, duration); });
    for (auto &t : threads)
        t.join();
    return streams;
}

std::string DescribeMany(const std::vector<Stream> &streams, double *aggregate)
{
    uint64_t written = 0, received = 0, dropped = 0;
    double seconds = 0;
    size_t broken = 0;
    for (const Stream &s : streams) {
        written += s.written;
        received += s.received;
        dropped += s.dropped;
        // The aggregate divides all bytes received by the longest stream's duration: four streams
        // of 20 MB, the longest taking 2.0 s, give 40 MB/s.
        seconds = std::max(seconds, s.seconds);
        broken += s.Intact() ? 0 : 1;
    }
    *aggregate = seconds > 0 ? double(received) / 1e6 / seconds : 0;
    std::string text = Format("%.2f MB/s aggregate, %.1f of %.1f MB arrived", *aggregate, double(received) / 1e6,
                              double(written) / 1e6);
    text += Format(", adapters dropped %" PRIu64, dropped);
    if (broken > 0)
        text += Format(", %zu streams not intact", broken);
    else
        text += ", every stream intact";
    return text;
}

void PortsSection(Clock::duration perCase)
{
    double one = 0;
    // The one-port aggregate is the base for the ratio of the 4- and 16-port cases; if the
    // one-port case fails, one stays 0 and no ratio is shown.
    for (size_t count : {size_t(1), size_t(4), size_t(16)}) {
        std::string error;
        auto streams = ManyPorts(count, {512, false}, 115200, 4096, perCase, &error);
        const std::string what = Format("%zu port%s at once, unpaced line, 512 B bulk IN, 4 KiB writes", count,
                                        count == 1 ? "" : "s");
        if (streams.empty()) {
            AddRow(what, error);
            continue;
        }
        double aggregate = 0;
        std::string text = DescribeMany(streams, &aggregate);
        if (count == 1)
            one = aggregate;
        AddRow(what, text, count > 1 && one > 0 ? Format("%.2f x one port", aggregate / one) : "");
    }
}

void PacedSection(Clock::duration duration)
{
    struct Case {
        size_t ports;
        ULONG baud;
    };
    // One port at 12 Mbaud, and 16 ports at 3 Mbaud each.
    for (const Case c : {Case{1, 12000000}, Case{16, 3000000}}) {
        std::string error;
        // The adapter's line holds the writer back.
        auto streams = ManyPorts(c.ports, {64, true}, c.baud, 4096, duration, &error);
        const char *how = "paced line";
        const std::string what = Format("%zu port%s at %.0f Mbaud, %s, 64 B bulk IN, %.0f s", c.ports,
                                        c.ports == 1 ? "" : "s", double(c.baud) / 1e6, how, Seconds(duration));
        if (streams.empty()) {
            // ManyPorts sets error whenever it returns an empty vector; the fallback text covers
            // an empty error.
            AddRow(what, error.empty() ? "FAILED: no port" : error);
            continue;
        }
        double aggregate = 0;
        // Line speed counts ten bits per byte: 1 x 12,000,000 / 10 = 1.2 MB/s, and 16 x 3,000,000
        // / 10 = 4.8 MB/s.
        AddRow(what, DescribeMany(streams, &aggregate),
               Format("line speed %.2f MB/s", double(c.ports) * double(c.baud) / 10 / 1e6));
    }
}

void IdleSection()
{
    Bench bench;
    auto port = bench.MakePort({64, false}, 115200);
    if (!port) {
        AddRow("idle, port open, wait-on-mask pending, 5 s", "FAILED: no port");
        return;
    }
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        ULONG events = 0;
        DWORD returned = 0;
        // Set just before the wait is issued; the loop below waits for it, then 200 ms more so
        // that the wait is pending before sampling starts.
        waiting = true;
        DeviceIoControl(port->handle, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events, &returned,
                        nullptr);
    });
    while (!waiting)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);  // let start-up work settle
    const Usage before = ProcessUsage();
    // The thread count is taken once, at the start of the idle period.
    const size_t threads = ThreadCount();
    std::this_thread::sleep_for(5s);
    const Usage after = ProcessUsage();
    // Ends the pending wait so the waiter thread can be joined.
    Bench::ReleaseWait(*port);
    waiter.join();
    // CPU share is CPU seconds over the 5 s: 0.01 s gives 0.200% of a core.
    AddRow("idle, port open, wait-on-mask pending, 5 s",
           Format("%.3f%% of a core, %zu threads, %ld wake-ups", (after.cpu - before.cpu) / 5.0 * 100.0, threads,
                  after.switches - before.switches - 1));
}

void SocketSection()
{
    // Runs only when the ioctl section did not, since that row already carries the same round trip
    // as its reference.
    if (!Wanted("ioctl"))  // the ioctl row carries it otherwise
        AddRow("bare Unix-socket round trip", DescribeLatency(UnixSocketRoundTrip(20000), false));
}

}  // namespace

int main(int argc, char **argv)
{
    // Used for the paced cases; --long sets 60 and --seconds any value, the later of the two on
    // the command line winning.
    double pacedSeconds = 10;
    // Duration of each unpaced and multi-port case; no option changes it.
    double caseSeconds = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--long") {
            pacedSeconds = 60;
        } else if (arg == "--seconds" && i + 1 < argc) {
            pacedSeconds = std::atof(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            // Splits at commas: "ring,echo" yields "ring", then "echo" once at passes the end.
            std::string list = argv[++i];
            size_t at = 0;
            while (at <= list.size()) {
                const size_t comma = std::min(list.find(',', at), list.size());
                g_only.insert(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else {
            // An unknown argument, or --seconds or --only with no value, prints the usage and
            // exits with 2.
            std::fprintf(stderr, "usage: serials_bench [--long] [--seconds N] [--only SECTION,...]\n"
                                 "sections: ring unpaced echo ioctl ports paced idle socket\n");
            return 2;
        }
    }
    // A write to a socket or pty whose other end has closed then fails with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    const auto perCase = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(caseSeconds));
    const auto paced = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pacedSeconds));
    // Sections always run in this order, whatever order --only lists them in.
    if (Wanted("ring"))
        RingSection();
    if (Wanted("unpaced"))
        UnpacedSection(perCase);
    if (Wanted("echo"))
        EchoSection();
    if (Wanted("ioctl"))
        IoctlSection();
    if (Wanted("socket"))
        SocketSection();
    if (Wanted("ports"))
        PortsSection(perCase);
    if (Wanted("paced"))
        PacedSection(paced);
    if (Wanted("idle"))
        IdleSection();
    // Stops socat and removes its links before the table is printed.
    g_socat.reset();
    // The progress lines on stderr are flushed first, so on a shared terminal they come out before
    // the table.
    std::fflush(stderr);
    PrintTable();
    return 0;
}
