/*
 * Runs a seeded stress test of a virtual serial port bound to a pluggable adapter. Storm::Run sets
 * the port up once, then runs one Round per seed, each seed derived from the last by NextSeed, and
 * stops at the first failing round. A round starts writer, reader and baud-rate threads on the
 * port, removes the adapter in the way its plan picked, brings it back, then checks the rebinding,
 * the baud rate, a byte-checked loopback, the port's framework objects and the target's faults. A
 * Watchdog and fatal-signal handlers read the global round state to print a replay line before the
 * program dies.
 */
#include "storm.h"

#include <ntddser.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "public.h"
#include "testthread.h"
#include "waituntil.h"
#include "win32/programapi.h"

// Sanitizers end the program through their own path; this hook, when the
// runtime has it, names the round first.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace storm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<BYTE>;

// Set on the port only for the checked loopback, after the storm's threads have ended.
constexpr ULONG kCheckBaudRate = 12000000;  // fast enough for any line pacing
constexpr size_t kCheckBytes = 64 * 1024;
// CheckedLoopback writes one chunk and waits until all of it has come back before writing the
// next.
constexpr size_t kCheckChunk = 1024;  // well inside the adapter's receive FIFO
// Storm writers mask every byte with 0x7F, so a run of these bytes on the line can only come from
// the check's marker.
constexpr BYTE kMarkerByte = 0xFF;    // storm writers send only bytes below 0x80
constexpr size_t kMarkerLength = 16;
// The plan's threadSeeds holds one entry per writer and reader plus one more; writers take the
// first kWriters entries and the baud-rate thread takes the last.
constexpr int kWriters = 4;
constexpr int kReaders = 4;

// ---- The round that is running, for the last words of a dying program -----------------------

std::atomic<uint64_t> g_seed{0};
// Atomic because the watchdog thread and signal handlers read it. SayRound prints nothing while it
// is false, so a failure outside a round gives no replay line.
std::atomic<bool> g_inRound{false};
// Written by Run before any round starts, and only read afterwards, by SayRound.
bool g_lateArrivals = false;
char g_target[64];

// Formats the replay hint into a stack buffer and writes it straight to file descriptor 2,
// bypassing stdio buffers that a dying program may never flush.
void SayRound(const char *what)
{
    if (!g_inRound.load()) {
        return;
    }
    char line[256];
    const int n = std::snprintf(line, sizeof line,
                                "\nstorm: %s in the round with seed 0x%016llx on %s; replay with STORM_SEED=0x%016llx "
                                "STORM_ROUNDS=1 STORM_LATE_ARRIVALS=%d\n",
                                what, static_cast<unsigned long long>(g_seed.load()), g_target,
                                static_cast<unsigned long long>(g_seed.load()), g_lateArrivals ? 1 : 0);
    // snprintf returns the length it wanted, which can exceed the buffer. The min clamps the write
    // to the 255 characters actually stored. A negative result writes nothing.
    if (n > 0) {
        (void)!::write(2, line, static_cast<size_t>(std::min<int>(n, sizeof line - 1)));
    }
}

// Indexed directly by signal number, so every signal installed below must be below 32.
struct sigaction g_previous[32];

// Prints the round, puts back whatever handler was there before InstallLastWords, and raises the
// signal again so that earlier disposition ends the program.
void OnFatalSignal(int signal)
{
    SayRound(signal == SIGABRT ? "abort" : "crash");
    sigaction(signal, &g_previous[signal], nullptr);
    raise(signal);
}

void OnSanitizerDeath() { SayRound("sanitizer report"); }

// call_once keeps g_previous holding the handlers from before the first install. A second install
// would record OnFatalSignal itself as the previous handler.
void InstallLastWords()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
            struct sigaction sa {};
            sa.sa_handler = OnFatalSignal;
            // SA_RESETHAND sets the default action on entry, so a second fault inside the handler
            // cannot loop. SA_NODEFER lets the raise inside the handler be delivered at once
            // instead of waiting until the handler returns.
            sa.sa_flags = SA_RESETHAND | SA_NODEFER;
            sigaction(s, &sa, &g_previous[s]);
        }
        // The declaration is weak, so the address is null when no sanitizer runtime is linked in.
        if (__sanitizer_set_death_callback != nullptr) {
            __sanitizer_set_death_callback(OnSanitizerDeath);
        }
    });
}

// Ends the program when a round outlives its time: a call that never
// returns (in the machine, a driver or the harness) shows as a hang of that
// round instead of a silent wait for the test runner's time-out.
class Watchdog {
public:
    // The thread starts in the constructor. thread_ is the last member, so the mutex, condition
    // variable and flags already exist when Run first touches them.
    Watchdog() : thread_([this] { Run(); }) {}
    // Sets quit_ under the lock and wakes Run so it leaves its loop, then joins the thread.
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Re-arming replaces both the deadline and the stage name. The notify wakes Run so it waits on
    // the new deadline instead of the old one.
    void Arm(std::chrono::milliseconds limit, std::string stage)
    {
        std::lock_guard<std::mutex> lock(mu_);
        deadline_ = Clock::now() + limit;
        stage_ = std::move(stage);
        armed_ = true;
        cv_.notify_all();
    }
    // Does not notify. Run wakes at the old deadline, finds armed_ false, and goes back to its
    // untimed wait.
    void Disarm()
    {
        std::lock_guard<std::mutex> lock(mu_);
        armed_ = false;
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(mu_);
        while (!quit_) {
            if (!armed_) {
                cv_.wait(lock);
                continue;
            }
            // A timeout alone is not enough. Between the timeout and reacquiring the lock, Arm may
            // have moved the deadline or Disarm may have cleared armed_, so both are checked
            // again. A wake from notify loops back and waits on the current deadline.
            if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ && Clock::now() >= deadline_) {
                const std::string what = "hang (" + stage_ + " did not finish in time)";
                SayRound(what.c_str());
                // Stops the SIGABRT handler, which also calls SayRound, from printing the round a
                // second time.
                g_inRound = false;  // said once
                std::abort();
            }
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ = false;
    bool armed_ = false;
    Clock::time_point deadline_;
    std::string stage_;
    std::thread thread_;
};

// Move-only owner of a Win32 handle, with INVALID_HANDLE_VALUE meaning empty. Declaring the move
// operations removes the implicit copies, so no handle can be closed twice.
class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() { Close(); }
    Handle(Handle &&o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
    Handle &operator=(Handle &&o) noexcept
    {
        if (this != &o) {
            Close();
            h_ = o.h_;
            o.h_ = INVALID_HANDLE_VALUE;
        }
        return *this;
    }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    // Can be called more than once; after the first call the handle is empty and nothing more
    // happens.
    void Close()
    {
        if (valid()) {
            CloseHandle(h_);
            h_ = INVALID_HANDLE_VALUE;
        }
    }

private:
    HANDLE h_;
};

// ---- Program calls ---------------------------------------------------------------------------

DWORD Ioctl(HANDLE h, ULONG code, const void *in, DWORD inLength, void *out, DWORD outLength, DWORD *returned = nullptr)
{
    // Clearing the last error first means a failure always reports the error of this call.
    // Synchronous, with no OVERLAPPED structure. The byte count is passed back even when the call
    // fails.
    DWORD n = 0;
    SetLastError(ERROR_SUCCESS);
    const BOOL ok = DeviceIoControl(h, code, const_cast<void *>(in), inLength, out, outLength, &n, nullptr);
    if (returned != nullptr) {
        *returned = n;
    }
    return ok ? ERROR_SUCCESS : GetLastError();
}

// *written is zero before the call. The length is narrowed to DWORD; callers pass at most 1024
// bytes, or the 16-byte marker.
DWORD WriteBytes(HANDLE h, const BYTE *data, size_t length, DWORD *written)
{
    *written = 0;
    return WriteFile(h, data, static_cast<DWORD>(length), written, nullptr) ? ERROR_SUCCESS : GetLastError();
}

// Appends up to `length` bytes to the end of *into. The vector grows first so ReadFile can fill it
// in place, then shrinks to the count read. On failure it is left at its old size.
DWORD ReadBytes(HANDLE h, Bytes *into, DWORD length)
{
    const size_t at = into->size();
    into->resize(at + length);
    DWORD read = 0;
    const BOOL ok = ReadFile(h, into->data() + at, length, &read, nullptr);
    into->resize(at + (ok ? std::min(read, length) : 0));
    return ok ? ERROR_SUCCESS : GetLastError();
}

DWORD SetBaud(HANDLE h, ULONG rate) { return Ioctl(h, IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof rate, nullptr, 0); }

// Not a real UTF-8 encoder: code units below 0x80 are kept and every other unit becomes '?'. Used
// only for messages.
std::string Utf8(std::u16string_view s)
{
    std::string out;
    for (char16_t c : s) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

// Same 0x-plus-16-digit form that SayRound prints, so a seed copied from either output replays
// through STORM_SEED. Needs 19 bytes, which fit in 24.
std::string Hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(v));
    return text;
}

// ---- The table of rounds ---------------------------------------------------------------------

enum class Removal { Surprise, SurpriseDuringArrival, Orderly, VetoedByDriver, VetoedByProgram };

// One row of the round table. Plan picks a row uniformly by a draw modulo the table size.
struct RoundCase {
    const char *name;
    Removal removal;
    // The adapter comes back while the port is still busy (else after the
    // port's threads have ended).
    bool backUnderLoad;
};

// The SurpriseDuringArrival row is only drawn when late arrivals are enabled; Plan redraws past it
// otherwise.
constexpr RoundCase kCases[] = {
    {"surprise removal, back under load", Removal::Surprise, true},
    {"surprise removal, back when quiet", Removal::Surprise, false},
    {"surprise removal, back, pulled again during its arrival", Removal::SurpriseDuringArrival, true},
    {"orderly removal, back under load", Removal::Orderly, true},
    {"orderly removal, back when quiet", Removal::Orderly, false},
    {"orderly removal refused by a driver", Removal::VetoedByDriver, true},
    {"orderly removal refused by a program", Removal::VetoedByProgram, true},
};

// Fast enough that a paced line never holds a storm writer for long.
constexpr ULONG kRates[] = {230400, 460800, 921600, 1500000, 3000000, 6000000};

// What one round chose, all from its seed.
struct RoundPlan {
    // Points into kCases, so it stays valid for the whole program.
    const RoundCase *kase;
    std::chrono::microseconds removalAt;  // after the threads start
    std::chrono::microseconds backAt;     // after the removal, while under load
    std::chrono::microseconds againAt;    // after it came back, a second removal
    // Readers do not take a seed; the baud-rate thread uses index kWriters + kReaders.
    uint64_t threadSeeds[kWriters + kReaders + 1];
    uint64_t checkSeed;
};

// Deterministic: the same seed and lateArrivals always give the same plan. Run relies on this to
// name a failed round's case by calling Plan again. The redraw loop consumes extra draws, so a
// seed's plan also depends on lateArrivals, which is why the replay line carries it. Reordering
// the draws would change every recorded seed's replay.
RoundPlan Plan(uint64_t seed, bool lateArrivals)
{
    std::mt19937_64 rng(seed);
    RoundPlan plan{};
    do {
        plan.kase = &kCases[rng() % std::size(kCases)];
    } while (!lateArrivals && plan.kase->removal == Removal::SurpriseDuringArrival);
    // Most removals land in the thick of the I/O, some at its very start.
    plan.removalAt = std::chrono::microseconds(rng() % 4 == 0 ? rng() % 500 : rng() % 25000);
    // 0 to 4999 µs. Used after the removal when the adapter comes back under load, and as the
    // delay before the replug in SurpriseDuringArrival.
    plan.backAt = std::chrono::microseconds(rng() % 5000);
    // 0 to 2999 µs between the replug and the second pull in SurpriseDuringArrival.
    plan.againAt = std::chrono::microseconds(rng() % 3000);
    for (auto &s : plan.threadSeeds) {
        s = rng();
    }
    plan.checkSeed = rng();
    return plan;
}

// ---- The storm -------------------------------------------------------------------------------

struct Tally {
    std::mutex mu;
    std::map<std::string, unsigned long> counts;
    void Add(const std::string &what, unsigned long n = 1)
    {
        std::lock_guard<std::mutex> lock(mu);
        counts[what] += n;
    }
};

// Owns one port and one adapter for the whole run. Run calls SetUpPort once, then Round for each
// seed; a failing step stores its reason in failure_ through Fail.
class Storm {
public:
    Storm(StormTarget &target, const StormOptions &options) : target_(target), options_(options) {}

    void Run()
    {
        // Copies the target's name for SayRound, cut to 63 characters.
        std::snprintf(g_target, sizeof g_target, "%s", target_.Name().c_str());
        g_lateArrivals = options_.lateArrivals;
        InstallLastWords();
        backend_ = winplat::CurrentProgramBackend();
        ASSERT_TRUE(backend_) << "no program backend";
        // Faults the target already reported before the storm are not blamed on any round.
        faultsSeen_ = target_.Faults().size();
        // ASSERT_NO_FATAL_FAILURE returns from Run when setup failed, so no rounds run and nothing
        // is torn down.
        ASSERT_NO_FATAL_FAILURE(SetUpPort());

        const auto start = Clock::now();
        uint64_t seed = options_.seed;
        unsigned passed = 0;
        // Round i runs with NextSeed applied i times to the first seed. Running that one seed with
        // STORM_ROUNDS=1 reproduces it.
        for (unsigned i = 0; i < options_.rounds; ++i, seed = NextSeed(seed)) {
            g_seed = seed;
            g_inRound = true;
            const bool ok = Round(seed);
            g_inRound = false;
            // Round arms the watchdog at its start; disarming here covers every way Round returns.
            watchdog_.Disarm();
            if (!ok) {
                ADD_FAILURE() << "storm on " << target_.Name() << ": round " << i + 1 << " (" << Plan(seed, options_.lateArrivals).kase->name
                              << ") failed: " << failure_
                              << "\n  replay with STORM_SEED=" << Hex(seed)
                              << " STORM_ROUNDS=1 STORM_LATE_ARRIVALS=" << (options_.lateArrivals ? 1 : 0);
                // After a failed round the port and adapter are in an unknown state, so no later
                // round is run.
                break;
            }
            ++passed;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

        // g_inRound is already false here, so a hang during teardown aborts without printing a
        // round line.
        watchdog_.Arm(options_.bound * 3, "removing the port at the end");
        // The port's handle is closed before its device is removed. An open handle is what the
        // VetoedByProgram case uses to refuse an orderly removal.
        port_.Close();
        const DWORD removed = backend_->RemoveDevice(portInstance_);
        watchdog_.Disarm();
        EXPECT_EQ(removed, static_cast<DWORD>(ERROR_SUCCESS)) << "removing the port at the end";
        // Faults from faultsSeen_ on include any the last round left unreported.
        const auto faults = target_.Faults();
        for (size_t i = faultsSeen_; i < faults.size(); ++i) {
            ADD_FAILURE() << "after the storm: " << faults[i];
        }

        std::ostringstream summary;
        summary << "storm on " << target_.Name() << ": " << passed << " of " << options_.rounds
                << " rounds passed in " << seconds << " s (first seed " << Hex(options_.seed) << ")\n";
        // std::map iterates its keys in sorted order, so the summary lines come out
        // alphabetically.
        for (const auto &[what, n] : tally_.counts) {
            summary << "  " << what << ": " << n << "\n";
        }
        std::fputs(summary.str().c_str(), stdout);
        std::fflush(stdout);
    }

private:
    // Installs ghostport as a root device and opens its port by the PortName in the device key,
    // with no sharing. It then plugs an adapter with an id unique to this process and seed, binds
    // the port to that id, waits until the port reads from it, and records the port's framework
    // objects as the baseline.
    void SetUpPort()
    {
        const std::u16string inf = Wide(target_.DriverDirectory() + "/ghostport.inf");
        std::u16string className;
        GUID classGuid{};
        ASSERT_EQ(backend_->GetInfClass(inf, &className, &classGuid), static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_EQ(backend_->RegisterRootDevice(className, classGuid, {u"UMDF\\ghostport"}, &portInstance_),
                  static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_EQ(backend_->UpdateDriver(u"UMDF\\ghostport", inf), static_cast<DWORD>(ERROR_SUCCESS));
        std::u16string key;
        ASSERT_EQ(backend_->OpenDeviceKey(portInstance_, DIREG_DEV, &key), static_cast<DWORD>(ERROR_SUCCESS));
        winplat::PropertyData name;
        ASSERT_EQ(backend_->QueryValue(key, u"PortName", &name), static_cast<DWORD>(ERROR_SUCCESS));
        // The value's bytes are taken as UTF-16 units, with an odd trailing byte dropped. The
        // resize then cuts at the first NUL, so a stored terminator is not part of the name.
        std::u16string portName(reinterpret_cast<const char16_t *>(name.data.data()), name.data.size() / 2);
        portName.resize(std::char_traits<char16_t>::length(portName.c_str()));
        port_ = Handle(CreateFileW((u"\\\\.\\" + portName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(port_.valid()) << "opening " << Utf8(portName) << " failed with " << GetLastError();

        char id[40];
        // "STORM", eight hex digits of the pid, and eight hex digits of the seed's low 32 bits: 21
        // characters, which fit in 40.
        std::snprintf(id, sizeof id, "STORM%08X%08X", static_cast<unsigned>(::getpid()),
                      static_cast<unsigned>(options_.seed));
        uniqueId_ = Wide(id);
        std::string error;
        ASSERT_TRUE(target_.Plug(uniqueId_, &adapterInstance_, &error)) << error;
        // The id is copied as UTF-16 into a zero-filled buffer, so its 42 bytes must not exceed
        // UNIQUE_ID_SIZE.
        BYTE bound[UNIQUE_ID_SIZE] = {};
        std::memcpy(bound, uniqueId_.data(), uniqueId_.size() * sizeof(char16_t));
        ASSERT_EQ(Ioctl(port_.get(), IOCTL_VPORT_SET_BOUND_ID, bound, sizeof bound, nullptr, 0),
                  static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_TRUE(target_.WaitUntilRead(adapterInstance_, options_.bound)) << "the port never read the adapter";
        // May stay empty, in which case BackToBaseline skips its check.
        baseline_ = target_.DeviceObjects(portInstance_);
    }

    // Widens each byte on its own, which is correct only for ASCII text.
    static std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

    // Returns false so callers can write `return Fail(...)`. A later call overwrites an earlier
    // reason.
    bool Fail(std::string why)
    {
        failure_ = std::move(why);
        return false;
    }

    // An error a storm call may see is counted; one it must never see fails
    // the round.
    void Saw(const char *call, DWORD error)
    {
        // The key names the call followed by the decimal error code, so each distinct error is
        // counted separately in the summary.
        tally_.Add(std::string(call) + " error " + std::to_string(error));
    }
    // Keeps only the first report. The mutex is there because every worker thread may call it at
    // once; Round reads unexpected_ only after Stop.
    void Unexpected(std::string what)
    {
        std::lock_guard<std::mutex> lock(unexpectedMu_);
        if (unexpected_.empty()) {
            unexpected_ = std::move(what);
        }
    }

    // Returns true only when every step and check passes; otherwise failure_ holds the reason. The
    // refusing party is set up first, then the port's users start, the adapter is removed and
    // brought back as the plan says, the users are stopped, and the port is checked.
    bool Round(uint64_t seed)
    {
        const RoundPlan plan = Plan(seed, options_.lateArrivals);
        const Removal removal = plan.kase->removal;
        // No worker thread runs yet, so clearing without the lock is not contended.
        unexpected_.clear();
        // One limit covers the whole round. Stop has its own shorter bound for threads that will
        // not end.
        watchdog_.Arm(options_.bound * 3, std::string("the round (") + plan.kase->name + ")");

        // Whatever refuses the removal is there before the storm starts.
        std::u16string vetoDevice;
        Handle vetoHandle;
        // A root device with the refusing driver. It is removed again near the end of the round,
        // after the port's users have stopped.
        if (removal == Removal::VetoedByDriver) {
            const std::u16string inf = Wide(target_.DriverDirectory() + "/vetodriver.inf");
            std::u16string className;
            GUID classGuid{};
            if (backend_->GetInfClass(inf, &className, &classGuid) != ERROR_SUCCESS ||
                backend_->RegisterRootDevice(className, classGuid, {u"UMDF\\vetodriver"}, &vetoDevice) !=
                    ERROR_SUCCESS ||
                backend_->UpdateDriver(u"UMDF\\vetodriver", inf) != ERROR_SUCCESS) {
                return Fail("installing the refusing driver failed");
            }
        } else if (removal == Removal::VetoedByProgram) {
            std::vector<winplat::InterfaceIdentity> interfaces;
            if (backend_->EnumerateDeviceInterfaces(adapterInstance_, GUID_DEVINTERFACE_BRIDGE, &interfaces) !=
                    ERROR_SUCCESS ||
                interfaces.empty()) {
                return Fail("the adapter has no bridge interface");
            }
            vetoHandle = Handle(CreateFileW(interfaces[0].path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
            if (!vetoHandle.valid()) {
                tally_.Add("program open of the adapter refused, error " + std::to_string(GetLastError()));
            }
        }

        // The port's users.
        std::atomic<bool> stop{false};
        // Totals across all threads, added to the tally after the round.
        std::atomic<unsigned long> wrote{0}, reads{0}, waits{0}, bauds{0};
        std::vector<testsupport::TestThread> workers;
        // Every worker uses this one handle concurrently; port_ stays open through the whole
        // round.
        const HANDLE port = port_.get();
        for (int w = 0; w < kWriters; ++w) {
            // Writes 1 to 1024 random 7-bit bytes per call. Errors while the adapter is gone are
            // only counted; a write reporting more bytes than it was given is unexpected.
            workers.emplace_back([&, s = plan.threadSeeds[w]] {
                std::mt19937_64 rng(s);
                Bytes data(1024);
                while (!stop) {
                    const size_t n = 1 + rng() % data.size();
                    for (size_t i = 0; i < n; ++i) {
                        data[i] = static_cast<BYTE>(rng() & 0x7F);
                    }
                    DWORD written = 0;
                    const DWORD e = WriteBytes(port, data.data(), n, &written);
                    if (e != ERROR_SUCCESS) {
                        Saw("write", e);
                    } else if (written > n) {
                        Unexpected("a write of " + std::to_string(n) + " bytes reported " + std::to_string(written));
                    }
                    wrote += written;
                }
            });
        }
        // Each pass waits on the mask, then reads up to 4096 bytes. A failed wait is only counted.
        // A failed read is unexpected, since the read is served from the port's own buffer.
        for (int r = 0; r < kReaders; ++r) {
            workers.emplace_back([&] {
                Bytes data;
                while (!stop) {
                    ULONG mask = 0;
                    DWORD returned = 0;
                    const DWORD e = Ioctl(port, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &mask, sizeof mask, &returned);
                    if (e != ERROR_SUCCESS) {
                        // A newer wait takes an older one's place.
                        Saw("wait-on-mask", e);
                    }
                    ++waits;
                    data.clear();
                    const DWORD re = ReadBytes(port, &data, 4096);
                    if (re != ERROR_SUCCESS) {
                        Unexpected("a read from the port's buffer failed with " + std::to_string(re));
                    }
                    reads += data.size();
                }
            });
        }
        // Sets a random rate from kRates as fast as the port answers, so rate changes overlap the
        // removal and the arrival.
        workers.emplace_back([&, s = plan.threadSeeds[kWriters + kReaders]] {
            std::mt19937_64 rng(s);
            while (!stop) {
                const DWORD e = SetBaud(port, kRates[rng() % std::size(kRates)]);
                if (e != ERROR_SUCCESS) {
                    Saw("set baud rate", e);
                }
                ++bauds;
            }
        });

        // The moment of the removal.
        std::this_thread::sleep_for(plan.removalAt);
        // False only when a vetoed removal was refused and the adapter stayed.
        bool removed = true;
        std::string error;
        // Surprise cases pull the adapter through the target without asking the system first.
        if (removal == Removal::Surprise || removal == Removal::SurpriseDuringArrival) {
            if (!target_.Unplug(adapterInstance_, &error)) {
                // Finish stops the workers before returning, so no thread outlives the round's
                // locals that it captures by reference.
                return Finish(workers, stop, "unplugging the adapter failed: " + error);
            }
            // The second pull is meant to land while the arrival of the adapter that came back is
            // still in progress.
            if (removal == Removal::SurpriseDuringArrival) {
                std::this_thread::sleep_for(plan.backAt);
                if (!target_.Plug(uniqueId_, &adapterInstance_, &error)) {
                    return Finish(workers, stop, "plugging the adapter back failed: " + error);
                }
                std::this_thread::sleep_for(plan.againAt);
                if (!target_.Unplug(adapterInstance_, &error)) {
                    return Finish(workers, stop, "unplugging the adapter again failed: " + error);
                }
            }
        } else {
            // Orderly cases ask the system to remove the adapter, then pull it through the target.
            // For a vetoed case, success is counted as not refused. ERROR_DEVICE_IN_USE counts as
            // a refusal only for vetoed cases. Any other result, or any refusal of a plain orderly
            // removal, fails the round.
            const DWORD e = backend_->RemoveDevice(adapterInstance_);
            if (e == ERROR_SUCCESS) {
                if (removal != Removal::Orderly) {
                    tally_.Add(std::string("not refused: ") + plan.kase->name);
                }
                if (!target_.Unplug(adapterInstance_, &error)) {
                    return Finish(workers, stop, "unplugging the removed adapter failed: " + error);
                }
            } else if (e == ERROR_DEVICE_IN_USE && removal != Removal::Orderly) {
                removed = false;
            } else {
                return Finish(workers, stop,
                              std::string(plan.kase->name) + ": the removal failed with " + std::to_string(e));
            }
        }
        tally_.Add(std::string(plan.kase->name) + (removed ? "" : " (refused)"));

        // Back under load: the adapter returns while the workers still run.
        if (removed && plan.kase->backUnderLoad) {
            std::this_thread::sleep_for(plan.backAt);
            if (!target_.Plug(uniqueId_, &adapterInstance_, &error)) {
                return Finish(workers, stop, "plugging the adapter back failed: " + error);
            }
        }
        if (!Stop(workers, stop)) {
            return false;
        }
        // Back when quiet: the workers have ended, so Fail is called directly instead of Finish.
        if (removed && !plan.kase->backUnderLoad) {
            if (!target_.Plug(uniqueId_, &adapterInstance_, &error)) {
                return Fail("plugging the adapter back failed: " + error);
            }
        }
        tally_.Add("bytes written by the storm's writers", wrote);
        tally_.Add("bytes read by the storm's readers", reads);
        tally_.Add("wait-on-mask calls", waits);
        tally_.Add("baud-rate requests", bauds);

        // vetoDevice is empty unless the round installed the refusing driver.
        vetoHandle.Close();
        if (!vetoDevice.empty()) {
            const DWORD e = backend_->RemoveDevice(vetoDevice);
            if (e != ERROR_SUCCESS) {
                return Fail("removing the refusing driver's device failed with " + std::to_string(e));
            }
        }
        // Every worker has ended by now, so unexpected_ is final.
        if (!unexpected_.empty()) {
            return Fail(unexpected_);
        }
        if (!NoNewFaults()) {
            return false;
        }

        // The port is bound again by itself, at the rate it keeps.
        if (!target_.WaitUntilRead(adapterInstance_, options_.bound)) {
            // WaitUntilRead is given the bound to see the port read from the adapter that came
            // back.
            return Fail("the port does not read from the adapter that came back");
        }
        ULONG rate = 0;
        // The rate the port keeps must match the adapter's. When the target cannot tell the
        // adapter's rate, only the query is checked.
        if (Ioctl(port, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &rate, sizeof rate) != ERROR_SUCCESS) {
            return Fail("the port does not answer its baud rate");
        }
        const std::optional<ULONG> adapterRate = target_.AdapterBaudRate(adapterInstance_);
        if (adapterRate && *adapterRate != rate) {
            return Fail("the port keeps " + std::to_string(rate) + " baud but its adapter runs at " +
                        std::to_string(*adapterRate));
        }
        // Sets its own rate, so it runs after the rate comparison.
        if (!CheckedLoopback(plan.checkSeed)) {
            return false;
        }
        // An arrival still on its way when its adapter was pulled again
        // opens the adapter that came back in its place; the port still
        // holds one link to it, no more.
        if (!BackToBaseline()) {
            return false;
        }
        // Catches faults reported during the loopback and the baseline wait.
        return NoNewFaults();
    }

    // The port holds again what it held when it was first bound (a read in
    // flight may add its request for a moment); anything more is a leak of
    // this round.
    bool BackToBaseline()
    {
        // No baseline was recorded at setup, so there is nothing to compare.
        if (!baseline_) {
            return true;
        }
        std::optional<std::map<std::string, size_t>> now;
        // Polls until the counts equal the baseline or the bound passes. `now` keeps the last
        // snapshot for the message.
        if (testsupport::WaitUntil([&] { return (now = target_.DeviceObjects(portInstance_)) == baseline_; },
                                   options_.bound)) {
            return true;
        }
        std::string text;
        // First lists kinds whose count changed or that are new, such as "kind 2 -> 3;", then
        // kinds that have vanished.
        for (const auto &[kind, n] : *now) {
            const auto was = baseline_->find(kind);
            const size_t before = was == baseline_->end() ? 0 : was->second;
            if (n != before) {
                text += " " + kind + " " + std::to_string(before) + " -> " + std::to_string(n) + ";";
            }
        }
        for (const auto &[kind, n] : *baseline_) {
            if (now->count(kind) == 0) {
                text += " " + kind + " " + std::to_string(n) + " -> 0;";
            }
        }
        return Fail("the port's framework objects did not come back to where they were:" + text);
    }

    // Reports every fault after faultsSeen_ in one message, then advances faultsSeen_ so each
    // fault fails only one round.
    bool NoNewFaults()
    {
        const auto faults = target_.Faults();
        if (faults.size() > faultsSeen_) {
            std::string text = faults[faultsSeen_];
            for (size_t i = faultsSeen_ + 1; i < faults.size(); ++i) {
                text += "\n  " + faults[i];
            }
            faultsSeen_ = faults.size();
            return Fail("the machine reported: " + text);
        }
        return true;
    }

    // Ends the port's users: readers parked in a wait are let go by setting
    // the wait mask, until every thread has returned or the bound passes.
    bool Stop(std::vector<testsupport::TestThread> &workers, std::atomic<bool> &stop)
    {
        // Loops end after their current call. A reader may start a new wait after a mask is set,
        // so the mask is set again on every pass. WaitDone on the first worker only paces the loop
        // by 1 ms.
        stop = true;
        const auto deadline = Clock::now() + options_.bound;
        const ULONG mask = SERIAL_EV_RXCHAR;
        for (;;) {
            const bool all = std::all_of(workers.begin(), workers.end(), [](const testsupport::TestThread &w) { return w.Done(); });
            if (all) {
                break;
            }
            if (Clock::now() >= deadline) {
                SayRound("hang (a thread of the port's users did not end)");
                g_inRound = false;  // said once
                std::abort();  // its thread cannot be taken back; the seed is named
            }
            Ioctl(port_.get(), IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0);
            workers.front().WaitDone(1ms);
        }
        // Clearing the vector joins or destroys the finished threads before the round's locals go
        // away.
        workers.clear();
        return true;
    }

    bool Finish(std::vector<testsupport::TestThread> &workers, std::atomic<bool> &stop, std::string why)
    {
        // Stop either returns true or aborts, so its result adds nothing here.
        Stop(workers, stop);
        return Fail(std::move(why));
    }

    // Reads whatever the port holds into *into, until `enough` says so or
    // the time is up.
    bool ReadUntil(Bytes *into, const std::function<bool()> &enough, std::chrono::milliseconds timeout)
    {
        // A read error sets failure_ and returns false. A timeout returns enough() and leaves
        // failure_ alone, so callers tell the two apart by failure_. The deadline is checked only
        // when a read brings nothing, so a steady stream keeps the loop going past it.
        const auto deadline = Clock::now() + timeout;
        while (!enough()) {
            const size_t before = into->size();
            const DWORD e = ReadBytes(port_.get(), into, 4096);
            if (e != ERROR_SUCCESS) {
                Fail("a read from the port failed with " + std::to_string(e));
                return false;
            }
            if (into->size() == before) {
                if (Clock::now() >= deadline) {
                    return enough();
                }
                std::this_thread::sleep_for(200us);
            }
        }
        return true;
    }

    // 64 KiB out through the port, round the loopback and back, checked byte
    // by byte. What the storm left on the line comes first; a marker no
    // storm writer sends separates it from the checked bytes.
    bool CheckedLoopback(uint64_t seed)
    {
        // Switches to kCheckBaudRate first, so line pacing does not slow the 64 chunks.
        const HANDLE port = port_.get();
        if (SetBaud(port, kCheckBaudRate) != ERROR_SUCCESS) {
            return Fail("setting the check's baud rate failed");
        }
        const Bytes marker(kMarkerLength, kMarkerByte);
        Bytes seen;
        size_t markerEnd = 0;
        auto markerFound = [&] {
            // Searches all of `seen` on each call. markerEnd becomes the index just past the first
            // copy of the marker found.
            auto it = std::search(seen.begin(), seen.end(), marker.begin(), marker.end());
            if (it == seen.end()) {
                return false;
            }
            markerEnd = static_cast<size_t>(it - seen.begin()) + kMarkerLength;
            return true;
        };
        // The adapter's receive FIFO may still be full of the storm's bytes
        // and drop a marker; send it again then (a second copy is skipped).
        bool found = false;
        // Up to five marker writes, each followed by a wait of up to 2 s for it to come back.
        for (int attempt = 0; attempt < 5 && !found; ++attempt) {
            DWORD written = 0;
            const DWORD e = WriteBytes(port, marker.data(), marker.size(), &written);
            if (e != ERROR_SUCCESS || written != marker.size()) {
                return Fail("writing the check's marker failed with " + std::to_string(e) + " (" +
                            std::to_string(written) + " bytes written)");
            }
            // A false result with failure_ set is a read error. Without failure_ set it is a
            // timeout, and the marker is sent again.
            if (!ReadUntil(&seen, markerFound, 2s) && !failure_.empty()) {
                return false;
            }
            found = markerFound();
        }
        if (!found) {
            return Fail("the port is not bound again: nothing written came back (" + std::to_string(seen.size()) +
                        " bytes of the storm's came)");
        }
        // Bytes after the first marker copy. A later copy of the marker may still be at its front;
        // skipMarkers drops it.
        Bytes got(seen.begin() + static_cast<long>(markerEnd), seen.end());

        std::mt19937_64 rng(seed);
        Bytes data(kCheckBytes);
        for (auto &b : data) {
            b = static_cast<BYTE>(rng());
        }
        // skipMarkers strips only leading marker bytes. Once this first byte is at the front of
        // got, stripping stops, so any 0xFF later in the data is kept.
        data[0] = 0x00;  // not a marker byte, so the checked bytes start there
        size_t sent = 0;
        auto skipMarkers = [&] {
            size_t n = 0;
            while (n < got.size() && got[n] == kMarkerByte) {
                ++n;
            }
            got.erase(got.begin(), got.begin() + static_cast<long>(n));
        };
        // 64 KiB in chunks of 1024 bytes, so `sent` runs 1024, 2048, up to 65536.
        while (sent < data.size()) {
            const size_t n = std::min(kCheckChunk, data.size() - sent);
            DWORD written = 0;
            const DWORD e = WriteBytes(port, data.data() + sent, n, &written);
            if (e != ERROR_SUCCESS || written != n) {
                return Fail("the check's write at " + std::to_string(sent) + " failed with " + std::to_string(e) +
                            " (" + std::to_string(written) + " of " + std::to_string(n) + " bytes written)");
            }
            sent += n;
            // One chunk on the line at a time: the FIFO never overflows.
            if (!ReadUntil(&got, [&] { skipMarkers(); return got.size() >= sent; }, options_.bound)) {
                if (!failure_.empty()) {
                    return false;
                }
                return Fail("the loopback lost data: " + std::to_string(got.size()) + " of " + std::to_string(sent) +
                            " bytes came back");
            }
        }
        // Extra bytes beyond what was sent also fail here.
        if (got.size() != data.size()) {
            return Fail("the loopback gave " + std::to_string(got.size()) + " bytes for " +
                        std::to_string(data.size()));
        }
        // The sizes are equal here, so mismatch never reads past the end of got.
        const auto diff = std::mismatch(data.begin(), data.end(), got.begin());
        if (diff.first != data.end()) {
            return Fail("the loopback's bytes differ from offset " + std::to_string(diff.first - data.begin()));
        }
        tally_.Add("bytes checked through the loopback", data.size());
        return true;
    }

    StormTarget &target_;
    const StormOptions options_;
    std::shared_ptr<winplat::ProgramBackend> backend_;
    Watchdog watchdog_;
    std::u16string portInstance_;
    Handle port_;
    std::u16string uniqueId_;
    std::u16string adapterInstance_;
    // Index into target_.Faults() of the first fault not yet blamed on any round.
    size_t faultsSeen_ = 0;
    std::optional<std::map<std::string, size_t>> baseline_;
    // Set by Fail. CheckedLoopback reads it to tell a read error from a timeout.
    std::string failure_;
    std::mutex unexpectedMu_;
    // The first unexpected result from a worker thread, guarded by unexpectedMu_ while the workers
    // run.
    std::string unexpected_;
    Tally tally_;
};

}  // namespace

// A fixed, deterministic step, so the sequence of round seeds that follows a first seed is always
// the same.
uint64_t NextSeed(uint64_t seed)
{
    // splitmix64
    uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

StormOptions OptionsFromEnvironment(unsigned defaultRounds)
{
    StormOptions options;
    options.rounds = defaultRounds;
    // With no STORM_SEED, the steady clock's tick count mixed by NextSeed gives a different first
    // seed on each run.
    options.seed = NextSeed(static_cast<uint64_t>(Clock::now().time_since_epoch().count()));
    if (const char *rounds = std::getenv("STORM_ROUNDS"); rounds != nullptr && *rounds != '\0') {
        char *end = nullptr;
        const unsigned long n = std::strtoul(rounds, &end, 10);
        // Rejects trailing characters, zero and more than ten million. A rejected value is
        // reported as a test failure, and the default stays.
        if (*end != '\0' || n == 0 || n > 10000000) {
            ADD_FAILURE() << "STORM_ROUNDS='" << rounds << "' is not a number of rounds";
        } else {
            options.rounds = static_cast<unsigned>(n);
        }
    }
    if (const char *late = std::getenv("STORM_LATE_ARRIVALS"); late != nullptr && *late != '\0') {
        // Only "0" or "1" is accepted; any other value is reported and leaves the default.
        if (std::string(late) == "0" || std::string(late) == "1") {
            options.lateArrivals = std::string(late) == "1";
        } else {
            ADD_FAILURE() << "STORM_LATE_ARRIVALS='" << late << "' is neither 0 nor 1";
        }
    }
    if (const char *seed = std::getenv("STORM_SEED"); seed != nullptr && *seed != '\0') {
        char *end = nullptr;
        // Base 0 accepts the 0x form that Hex and SayRound print, as well as plain decimal.
        const unsigned long long s = std::strtoull(seed, &end, 0);
        if (*end != '\0') {
            ADD_FAILURE() << "STORM_SEED='" << seed << "' is not a number";
        } else {
            options.seed = s;
        }
    }
    return options;
}

// A fresh Storm per call. A fatal assertion inside Run only returns from Run, and the Storm's
// destructor then stops its watchdog thread.
void RunStorm(StormTarget &target, const StormOptions &options)
{
    Storm storm(target, options);
    storm.Run();
}

}  // namespace storm
