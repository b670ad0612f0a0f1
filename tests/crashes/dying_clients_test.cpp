// Clients of the machine daemon killed (SIGKILL) at random points of their
// calls while a steady client keeps a port busy: the daemon goes on, the
// steady client's data arrives intact, each dead client's port opens again,
// and the daemon's threads, descriptors and memory come back to their level.
//
// SERIALS_CRASH_CLIENTS sets how many clients die (the long run: 1000),
// SERIALS_CRASH_SEED replays a run; a failure names its seed.
#include <gtest/gtest.h>

#include <windows.h>

#include <ntddser.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crashsupport.h"
#include "daemon_fixture.h"
#include "waituntil.h"
#include "win32/widestring.h"

namespace {

using namespace std::chrono_literals;
using daemontest::Daemon;
using daemontest::ToolPath;

HANDLE OpenPort(const std::string &path)
{
    const std::u16string wide = winplat::Utf8ToUtf16(path);
    return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Loopback data through one port, each chunk checked byte for byte, until
// told to stop. Its own thread; it ends after the chunk in hand.
class SteadyClient {
public:
    SteadyClient(HANDLE port, std::uint64_t seed) : port_(port), rng_(static_cast<std::mt19937::result_type>(seed))
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~SteadyClient()
    {
        if (!Stop(30s)) {
            Abandon();
        }
        Close();
    }

    // Stops and joins; false (with the state it was in) when the thread did
    // not finish in time.
    bool Stop(std::chrono::milliseconds timeout)
    {
        stop_ = true;
        std::unique_lock<std::mutex> lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return finished_; })) {
            return false;
        }
        lock.unlock();
        if (thread_.joinable()) {
            thread_.join();
        }
        return true;
    }
    // Unblocks a thread stuck waiting for data that never came.
    void Abandon()
    {
        Close();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void Close()
    {
        if (!closed_.exchange(true)) {
            CloseHandle(port_);
        }
    }
    std::string Fault() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return fault_;
    }
    std::string State() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return std::to_string(chunks_) + " chunks (" + std::to_string(bytes_) + " bytes) checked; " + doing_;
    }
    size_t Chunks() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return chunks_;
    }
    // Waits until at least `count` chunks came back.
    bool WaitForChunks(size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return chunks_ >= count || finished_; }) && chunks_ >= count;
    }

private:
    void Doing(std::string what)
    {
        std::lock_guard<std::mutex> lock(mu_);
        doing_ = std::move(what);
    }
    void Run()
    {
        std::string fault = Loop();
        std::lock_guard<std::mutex> lock(mu_);
        fault_ = std::move(fault);
        finished_ = true;
        cv_.notify_all();
    }
    std::string Loop()
    {
        DWORD returned = 0;
        // Fast, in case the line is paced: the check is of the bytes, not of
        // the line's speed. An adapter that refuses keeps its own rate.
        SERIAL_BAUD_RATE rate = {3000000};
        DeviceIoControl(port_, IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof rate, nullptr, 0, &returned, nullptr);
        ULONG mask = SERIAL_EV_RXCHAR;
        if (!DeviceIoControl(port_, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0, &returned, nullptr)) {
            return "IOCTL_SERIAL_SET_WAIT_MASK failed with " + std::to_string(GetLastError());
        }
        // A chunk at most as large as the adapter's receive FIFO, the whole
        // chunk back before the next: a loopback line without flow control
        // drops what does not fit, as a real one does.
        constexpr size_t kMaxChunk = 4096;
        std::vector<BYTE> sent, got(kMaxChunk);
        while (!stop_) {
            sent.resize(std::uniform_int_distribution<size_t>(1, kMaxChunk)(rng_));
            for (auto &b : sent) {
                b = static_cast<BYTE>(rng_());
            }
            Doing("writing " + std::to_string(sent.size()) + " bytes");
            for (size_t at = 0; at < sent.size();) {
                DWORD written = 0;
                if (!WriteFile(port_, sent.data() + at, static_cast<DWORD>(sent.size() - at), &written, nullptr) ||
                    written == 0) {
                    return "WriteFile failed with " + std::to_string(GetLastError()) + " after " + std::to_string(at) +
                           " of " + std::to_string(sent.size()) + " bytes";
                }
                at += written;
            }
            size_t received = 0;
            while (received < sent.size()) {
                Doing("reading: " + std::to_string(received) + " of " + std::to_string(sent.size()) + " bytes back");
                DWORD n = 0;
                if (!ReadFile(port_, got.data(), static_cast<DWORD>(sent.size() - received), &n, nullptr)) {
                    return "ReadFile failed with " + std::to_string(GetLastError());
                }
                if (n == 0) {
                    ULONG events = 0;
                    if (!DeviceIoControl(port_, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events,
                                         &returned, nullptr)) {
                        return "IOCTL_SERIAL_WAIT_ON_MASK failed with " + std::to_string(GetLastError());
                    }
                    continue;
                }
                for (DWORD i = 0; i < n; ++i) {
                    if (got[i] != sent[received + i]) {
                        return "byte " + std::to_string(received + i) + " of a " + std::to_string(sent.size()) +
                               "-byte chunk came back changed";
                    }
                }
                received += n;
            }
            std::lock_guard<std::mutex> lock(mu_);
            ++chunks_;
            bytes_ += sent.size();
            cv_.notify_all();
        }
        return {};
    }

    const HANDLE port_;
    std::atomic<bool> closed_{false};
    std::mt19937 rng_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool finished_ = false;  // guarded by mu_
    std::string fault_;      // guarded by mu_
    std::string doing_;      // guarded by mu_
    size_t chunks_ = 0;      // guarded by mu_
    size_t bytes_ = 0;       // guarded by mu_
};

struct Victim {
    crashtest::Port port;
    std::string adapter;
};

// One slot kills clients of one port, one after the other; the first fault
// it sees ends it.
class Slot {
public:
    Slot(const Daemon &daemon, Victim victim, std::uint64_t seed)
        : daemon_(daemon), victim_(std::move(victim)), rng_(static_cast<std::mt19937_64::result_type>(seed))
    {
    }

    // Kills `count` clients; empty, or what went wrong.
    std::string Run(int count)
    {
        for (int i = 0; i < count; ++i) {
            std::string fault = KillOne();
            if (!fault.empty()) {
                return fault;
            }
        }
        return {};
    }
    int Killed() const { return killed_; }

private:
    std::string KillOne()
    {
        const std::uint64_t seed = rng_() & 0xFFFFFFFF;
        const std::string client = "client with seed " + std::to_string(seed) + " on " + victim_.port.com;
        auto process = daemon_.Spawn({ToolPath("crash_client"), std::to_string(seed), victim_.port.Path(),
                                      victim_.port.instanceId});
        // A quarter die early (connecting, opening, starting); the rest
        // once all their calls run.
        if (std::uniform_int_distribution<int>(0, 3)(rng_) == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng_)));
        } else {
            if (!process->WaitForOutput("running", 20s)) {
                const daemontest::ProcessResult r = process->Wait(1ms);
                return client + " did not start its calls: " + r.out + r.err;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(rng_)));
        }
        process->Signal(SIGKILL);
        const daemontest::ProcessResult r = process->Wait(20s);
        if (r.exitCode != 128 + SIGKILL) {
            return client + " ended before it was killed (exit code " + std::to_string(r.exitCode) + "): " + r.out +
                   r.err;
        }
        ++killed_;
        // Its handle closes once the daemon sees it gone: the port opens
        // again (busy until then).
        DWORD error = ERROR_BUSY;
        testsupport::WaitUntil(
            [&] {
                HANDLE h = OpenPort(victim_.port.Path());
                if (h != INVALID_HANDLE_VALUE) {
                    CloseHandle(h);
                    error = ERROR_SUCCESS;
                    return true;
                }
                error = GetLastError();
                return error != ERROR_BUSY;
            },
            20s);
        if (error == ERROR_SUCCESS) {
            return {};
        }
        if (error != ERROR_BUSY) {
            return "after the " + client + " died, opening its port failed with " + std::to_string(error);
        }
        return "20 s after the " + client + " died its port is still busy (" + r.out + ")";
    }

    const Daemon &daemon_;
    const Victim victim_;
    std::mt19937_64 rng_;
    int killed_ = 0;
};

// Runs the slots, each on a thread, `perSlot` clients each; what went wrong.
std::string RunSlots(std::vector<Slot> &slots, int perSlot)
{
    std::vector<std::string> faults(slots.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < slots.size(); ++i) {
        threads.emplace_back([&, i] { faults[i] = slots[i].Run(perSlot); });
    }
    for (auto &t : threads) {
        t.join();
    }
    std::string all;
    for (const auto &f : faults) {
        if (!f.empty()) {
            all += f + "\n";
        }
    }
    return all;
}

// Polls until `done` holds for the daemon, or the time-out.
template <class Predicate>
bool WaitForDaemon(pid_t pid, Predicate done, std::chrono::milliseconds timeout, crashtest::ProcessLook *last)
{
    return testsupport::WaitUntil(
        [&] {
            *last = crashtest::LookAt(pid);
            return done(*last);
        },
        timeout);
}

TEST(DyingClientsTest, KilledClientsLeaveTheDaemonTheSteadyClientAndTheirPortsAsTheyWere)
{
    const std::uint64_t seed = crashtest::Seed();
    const int clients = crashtest::Scale("SERIALS_CRASH_CLIENTS", 150, 30);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with SERIALS_CRASH_SEED=" + std::to_string(seed) + ")");
    std::printf("dying clients: seed %llu, %d clients\n", static_cast<unsigned long long>(seed), clients);
    std::mt19937_64 rng(seed);

    constexpr int kVictimPorts = 3;
    std::vector<std::string> args = {"--adapter", "STEADY"};
    for (int i = 0; i < kVictimPorts; ++i) {
        args.insert(args.end(), {"--adapter", "VICTIM" + std::to_string(i)});
    }
    // Threads that come and go each get an allocator arena of glibc's, up
    // to 8 a core, which keeps what it held: two make the daemon's memory
    // a measure of what it holds, not of how many arenas it went through.
    ::setenv("MALLOC_ARENA_MAX", "2", 0);
    Daemon daemon;
    ASSERT_TRUE(daemon.Start(args)) << daemon.Log();
    daemon.UseClientBackend();

    // The ports, all made before any is opened.
    crashtest::Port steadyPort;
    std::vector<Victim> victims;
    for (int i = 0; i <= kVictimPorts; ++i) {
        std::string error;
        crashtest::Port port;
        port.instanceId = crashtest::InstallPort(daemon, &error);
        ASSERT_FALSE(port.instanceId.empty()) << error;
        ASSERT_TRUE(crashtest::PortValue(port.instanceId, u"PortName", &port.com)) << port.instanceId;
        const std::string adapter = i == 0 ? "STEADY" : "VICTIM" + std::to_string(i - 1);
        std::string output;
        ASSERT_EQ(crashtest::BindPort(daemon, port.instanceId, adapter, &output), 0) << output;
        if (i == 0) {
            steadyPort = port;
        } else {
            victims.push_back({port, adapter});
        }
    }

    HANDLE steadyHandle = OpenPort(steadyPort.Path());
    ASSERT_NE(steadyHandle, INVALID_HANDLE_VALUE) << GetLastError();
    SteadyClient steady(steadyHandle, rng());
    ASSERT_TRUE(steady.WaitForChunks(3, 20s)) << steady.State() << " " << steady.Fault();
    const crashtest::ProcessLook idle = crashtest::LookAt(daemon.Pid());

    std::vector<Slot> slots;
    for (const auto &v : victims) {
        slots.emplace_back(daemon, v, rng());
    }
    // A tenth first, so that what the daemon keeps for good (allocator
    // arenas, pool threads that stay) is there before the measure.
    const int warmUp = std::max(1, clients / 10 / kVictimPorts);
    const int rest = std::max(1, (clients + kVictimPorts - 1) / kVictimPorts - warmUp);
    std::string fault = RunSlots(slots, warmUp);
    ASSERT_EQ(fault, "") << daemon.Log();
    crashtest::ProcessLook before;
    ASSERT_TRUE(WaitForDaemon(
        daemon.Pid(), [&](const crashtest::ProcessLook &l) { return l.descriptors <= idle.descriptors; }, 20s, &before))
        << "after the warm-up: " << crashtest::Describe(before) << "; idle: " << crashtest::Describe(idle);
    const size_t chunksBefore = steady.Chunks();

    // In tenths, each measured, so that the numbers show how memory goes.
    for (int done = 0; done < rest;) {
        const int now = std::min(rest - done, std::max(1, rest / 10));
        fault = RunSlots(slots, now);
        ASSERT_EQ(fault, "") << daemon.Log();
        done += now;
        std::printf("dying clients: %d killed: %s\n", (warmUp + done) * kVictimPorts,
                    crashtest::Describe(crashtest::LookAt(daemon.Pid())).c_str());
    }
    int killed = 0;
    for (const auto &s : slots) {
        killed += s.Killed();
    }

    // The steady client kept going, every byte intact.
    EXPECT_GT(steady.Chunks(), chunksBefore) << steady.State();
    if (!steady.Stop(30s)) {
        ADD_FAILURE() << "the steady client is stuck: " << steady.State();
        steady.Abandon();
    }
    EXPECT_EQ(steady.Fault(), "") << steady.State();

    // Every dead client's connection is gone: once the machine is quiet the
    // daemon's threads and descriptors are back where they were with only
    // the steady client (its pool lets idle threads go after a while), and
    // its memory close to what it held after the warm-up.
    crashtest::ProcessLook after;
    const bool settled = WaitForDaemon(
        daemon.Pid(),
        [&](const crashtest::ProcessLook &l) { return l.threads <= idle.threads && l.descriptors <= idle.descriptors; },
        30s, &after);
    std::printf("dying clients: %d killed, steady client %s; daemon with the steady client only: %s; after %d: %s; "
                "after %d and quiet: %s\n",
                killed, steady.State().c_str(), crashtest::Describe(idle).c_str(), warmUp * kVictimPorts,
                crashtest::Describe(before).c_str(), killed, crashtest::Describe(after).c_str());
    EXPECT_TRUE(settled) << "at the start: " << crashtest::Describe(idle) << "; at the end: " << crashtest::Describe(after);
    // Growth that scales with the clients is a leak; what the allocator
    // keeps is not (8 MiB is 8 KiB a client at 1000). Sanitizers keep freed
    // memory on purpose. Checked in the long run only
    // (SERIALS_CRASH_CHECK_MEMORY=1): the verifier, on in the daemon, keeps
    // the last 1024 requests each device completed, so memory climbs for the
    // first few hundred clients before it levels off.
    const char *checkMemory = std::getenv("SERIALS_CRASH_CHECK_MEMORY");
    if (!crashtest::Sanitized() && checkMemory != nullptr && std::string(checkMemory) == "1") {
        EXPECT_LE(after.rssKiB, before.rssKiB + 8 * 1024)
            << "after the warm-up: " << crashtest::Describe(before) << "; at the end: " << crashtest::Describe(after);
    }
    steady.Close();

    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
    EXPECT_EQ(daemon.Log().find("verifier"), std::string::npos) << daemon.Log();
}

}  // namespace
