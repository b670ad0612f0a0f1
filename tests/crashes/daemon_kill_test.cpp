// The machine daemon killed (SIGKILL) at random moments while ports are added
// (devcon.exe install, or the same SetupAPI steps from this process), bound
// (portbind, or the BoundUniqueId registry write) and removed
// (devcon.exe remove). Every restart comes up with each port a program was
// told of, its COM name and its last written binding, in the registry and in
// the running port alike; or it refuses with an error naming the state
// file. A port whose creation was reported is never lost without a word.
//
// SERIALS_CRASH_DAEMON_KILLS sets how many kills (the long run: 200),
// SERIALS_CRASH_SEED replays a run; a failure names its seed.
#include <gtest/gtest.h>

#include <windows.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crashsupport.h"
#include "daemon_fixture.h"
#include "public.h"
#include "win32/programapi.h"
#include "win32/widestring.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using daemontest::Daemon;
using daemontest::ToolPath;

const char *const kAdapters[] = {"ADAPTER-A", "ADAPTER-B"};
// Bindings the harness writes: the two adapters, and one never plugged.
const char *const kBindings[] = {"ADAPTER-A", "ADAPTER-B", "ADAPTER-ELSEWHERE"};

// What the harness knows of a port. A call the kill cut short leaves the
// outcome open: both are then allowed at the restart.
struct KnownPort {
    std::string com;                 // empty until learnt
    std::set<std::string> bindings;  // allowed BoundUniqueId values; "" for none
    bool mayBeGone = false;          // a removal was cut short
};

// A device as `simctl list` shows it.
struct Listed {
    std::string instanceId;
    bool started = false;
    std::string driver;
    std::string name;
    std::string portName;
    std::optional<std::string> bound;
    std::vector<std::string> links;
    bool interfaceEnabled = false;
};

std::vector<Listed> ParseList(const std::string &text)
{
    std::vector<Listed> devices;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("ROOT\\", 0) == 0) {
            Listed d;
            d.instanceId = line.substr(0, line.find("  "));
            d.started = line.find("  started") != std::string::npos;
            if (const size_t at = line.find("  driver "); at != std::string::npos) {
                d.driver = line.substr(at + 9, line.find("  ", at + 9) - (at + 9));
            }
            devices.push_back(d);
            continue;
        }
        if (devices.empty() || line.rfind("    ", 0) != 0) {
            continue;
        }
        Listed &d = devices.back();
        const std::string body = line.substr(4);
        if (body.rfind("name: ", 0) == 0) {
            d.name = body.substr(6);
        } else if (body.rfind("PortName: ", 0) == 0) {
            d.portName = body.substr(10);
        } else if (body.rfind("BoundUniqueId: \"", 0) == 0 && body.size() >= 17) {
            d.bound = body.substr(16, body.size() - 17);
        } else if (body.rfind("link ", 0) == 0) {
            d.links.push_back(body.substr(5));
        } else if (body.rfind("interface enabled ", 0) == 0) {
            d.interfaceEnabled = true;
        }
    }
    return devices;
}

// The binding the running port holds, through IOCTL_VPORT_GET_BOUND_ID;
// nullopt (with *error) when the port cannot be asked.
std::optional<std::string> RunningBinding(const std::string &com, std::string *error)
{
    const std::u16string path = winplat::Utf8ToUtf16("\\\\.\\" + com);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = "opening " + com + " failed with " + std::to_string(GetLastError());
        return std::nullopt;
    }
    char16_t id[UNIQUE_ID_SIZE / sizeof(char16_t) + 1] = {};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(h, IOCTL_VPORT_GET_BOUND_ID, nullptr, 0, id, UNIQUE_ID_SIZE, &returned, nullptr);
    const DWORD e = GetLastError();
    CloseHandle(h);
    if (!ok) {
        *error = "IOCTL_VPORT_GET_BOUND_ID on " + com + " failed with " + std::to_string(e);
        return std::nullopt;
    }
    return winplat::Utf16ToUtf8(std::u16string(id));
}

class DaemonKillHarness {
public:
    DaemonKillHarness(std::uint64_t seed) : rng_(seed), workerRng_(rng_()) {}

    std::vector<std::string> Args() const
    {
        std::vector<std::string> args;
        for (const char *a : kAdapters) {
            args.insert(args.end(), {"--adapter", a});
        }
        return args;
    }

    // Runs `kills` rounds: start (or restart), let the worker run, kill at
    // a random moment, check what came back.
    void Run(int kills)
    {
        ASSERT_TRUE(daemon_.Start(Args(), 30s)) << daemon_.Log();
        daemon_.UseClientBackend();
        worker_ = std::thread([this] { Work(); });
        for (int round = 1; round <= kills && !::testing::Test::HasFatalFailure(); ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            Resume();
            if (std::uniform_int_distribution<int>(0, 1)(rng_) == 0) {
                std::this_thread::sleep_for(
                    std::chrono::microseconds(std::uniform_int_distribution<int>(0, 500000)(rng_)));
            } else {
                // Half the kills aim at the moment that matters most: a save
                // under way (its temporary file just made).
                std::this_thread::sleep_for(
                    std::chrono::microseconds(std::uniform_int_distribution<int>(0, 100000)(rng_)));
                WaitForASave(1s);
            }
            Pause(true);
            daemon_.Kill();
            ++kills_;
            WaitIdle();
            if (::testing::Test::HasFailure()) {
                break;
            }
            // A save the kill cut short leaves its temporary file.
            for (const auto &entry : std::filesystem::directory_iterator(daemon_.StateDirectory())) {
                if (entry.path().filename().string().find("machine.state.tmp-") != std::string::npos) {
                    ++midSave_;
                    break;
                }
            }
            Restart();
            if (::testing::Test::HasFailure()) {
                break;
            }
            Check();
            if (::testing::Test::HasFailure()) {
                std::printf("%s\n", last_.c_str());
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        worker_.join();
        std::printf(
            "daemon kills: %d kills (%d in the middle of a save), %d refused restarts; calls: %d adds, %d binds, %d "
            "removals reported done, %d cut short; ports at the end: %zu\n",
            kills_, midSave_, refusals_, adds_, binds_, removals_, cutShort_, ports_.size());
        if (daemon_.Running()) {
            EXPECT_EQ(daemon_.Stop(), 0) << daemon_.Log();
        }
        EXPECT_EQ(daemon_.Log().find("verifier"), std::string::npos) << daemon_.Log();
        EXPECT_EQ(daemon_.Log().find("saving the machine's state"), std::string::npos) << daemon_.Log();
    }

private:
    // ---- the worker: one call at a time, its outcome into the model ----

    void Work()
    {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return quit_ || !paused_; });
            if (quit_) {
                return;
            }
            busy_ = true;
            lock.unlock();
            OneCall();
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    // Under mu_: a call that failed is expected only once the daemon is
    // being killed; otherwise it is a fault of its own.
    void Failed(const std::string &what)
    {
        ++cutShort_;
        if (!killing_) {
            fault_ = what;
            paused_ = true;
        }
    }

    std::vector<std::string> CertainPorts()
    {
        std::vector<std::string> ids;
        for (const auto &[id, p] : ports_) {
            if (!p.mayBeGone && p.bindings.size() == 1) {
                ids.push_back(id);
            }
        }
        return ids;
    }

    void OneCall()
    {
        std::vector<std::string> ids;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ids = CertainPorts();
        }
        const int dice = std::uniform_int_distribution<int>(0, 99)(workerRng_);
        if (ids.size() < 2 || (ids.size() < 8 && dice < 30)) {
            Add();
        } else if (dice < 80 || ids.size() < 3) {
            Bind(ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(workerRng_)]);
        } else {
            Remove(ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(workerRng_)]);
        }
    }

    void Add()
    {
        std::string instanceId;
        std::string error;
        if (std::uniform_int_distribution<int>(0, 1)(workerRng_) == 0) {
            instanceId = crashtest::InstallPort(daemon_, &error);
        } else {
            // The device console's steps, from this process.
            const auto backend = winplat::CurrentProgramBackend();
            const GUID ports = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
            std::u16string id;
            DWORD e = backend->RegisterRootDevice(u"Ports", ports, {u"UMDF\\ghostport"}, &id);
            if (e == ERROR_SUCCESS) {
                e = backend->UpdateDriver(u"UMDF\\ghostport",
                                          winplat::Utf8ToUtf16(std::string(CRASHTEST_DEVCON_DIR) + "/ghostport.inf"));
            }
            if (e == ERROR_SUCCESS) {
                instanceId = winplat::Utf16ToUtf8(id);
            } else {
                error = "registering and installing a port failed with " + std::to_string(e);
            }
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (instanceId.empty()) {
            mayHaveAdded_ = true;
            Failed(error);
            return;
        }
        ++adds_;
        KnownPort port;
        port.bindings = {""};
        ports_[instanceId] = port;
    }

    void Bind(const std::string &instanceId)
    {
        const std::string binding = kBindings[std::uniform_int_distribution<size_t>(0, 2)(workerRng_)];
        std::string error;
        bool ok;
        if (std::uniform_int_distribution<int>(0, 1)(workerRng_) == 0) {
            ok = crashtest::BindPort(daemon_, instanceId, binding, &error) == 0;
        } else {
            const auto backend = winplat::CurrentProgramBackend();
            std::u16string key;
            const std::u16string value = winplat::Utf8ToUtf16(binding);
            DWORD e = backend->OpenDeviceKey(winplat::Utf8ToUtf16(instanceId), 1 /* DIREG_DEV */, &key);
            if (e == ERROR_SUCCESS) {
                e = backend->SetValue(key, u"BoundUniqueId", REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                                      static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
            }
            ok = e == ERROR_SUCCESS;
            error = "writing BoundUniqueId of " + instanceId + " failed with " + std::to_string(e);
        }
        std::lock_guard<std::mutex> lock(mu_);
        KnownPort &port = ports_[instanceId];
        if (ok) {
            ++binds_;
            port.bindings = {binding};
        } else {
            port.bindings.insert(binding);
            Failed(error);
        }
    }

    void Remove(const std::string &instanceId)
    {
        const daemontest::ProcessResult r =
            daemon_.Run({std::string(CRASHTEST_DEVCON_DIR) + "/devcon.exe", "remove", "@" + instanceId});
        std::lock_guard<std::mutex> lock(mu_);
        if (r.exitCode == 0) {
            ++removals_;
            ports_.erase(instanceId);
        } else {
            ports_[instanceId].mayBeGone = true;
            Failed("devcon.exe remove @" + instanceId + " exited " + std::to_string(r.exitCode) + ": " + r.err);
        }
    }

    // ---- the rounds ----

    // Returns once a save starts writing its temporary file, or after the
    // time-out.
    void WaitForASave(std::chrono::milliseconds timeout)
    {
        const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        if (::inotify_add_watch(fd, daemon_.StateDirectory().c_str(), IN_CREATE) >= 0) {
            const auto deadline = Clock::now() + timeout;
            alignas(inotify_event) char events[4096];
            for (bool seen = false; !seen;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                pollfd p{fd, POLLIN, 0};
                if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                    break;
                }
                const ssize_t n = ::read(fd, events, sizeof events);
                for (ssize_t at = 0; at < n;) {
                    const auto *e = reinterpret_cast<const inotify_event *>(events + at);
                    seen = seen || (e->len > 0 && std::strstr(e->name, "machine.state.tmp-") != nullptr);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
        }
        ::close(fd);
    }

    void Resume()
    {
        std::lock_guard<std::mutex> lock(mu_);
        killing_ = false;
        paused_ = false;
        cv_.notify_all();
    }

    void Pause(bool killing)
    {
        std::lock_guard<std::mutex> lock(mu_);
        killing_ = killing;
        paused_ = true;
    }

    void WaitIdle()
    {
        std::unique_lock<std::mutex> lock(mu_);
        ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return !busy_; })) << "a call did not end after the kill";
        ASSERT_EQ(fault_, "") << "a call failed while the daemon ran";
    }

    void Restart()
    {
        const std::string logBefore = daemon_.Log();
        if (daemon_.Start(Args(), 30s)) {
            return;
        }
        // Refused: the reason must name the state file.
        const std::string log = daemon_.Log().substr(logBefore.size());
        const std::string stateFile = daemon_.StateDirectory() + "/machine.state";
        ASSERT_NE(log.find("cannot start: " + stateFile + ": "), std::string::npos)
            << "the restart failed without naming the state file:\n" << log;
        ++refusals_;
        std::printf("restart refused:\n%s", log.c_str());
        // Moved aside, as its user would, and a fresh machine started.
        std::filesystem::rename(stateFile, stateFile + ".refused-" + std::to_string(refusals_));
        ports_.clear();
        mayHaveAdded_ = false;
        ASSERT_TRUE(daemon_.Start(Args(), 30s)) << daemon_.Log();
    }

    // Compares the restarted machine with the model, then takes what it
    // shows as the model for the next round.
    void Check()
    {
        const daemontest::ProcessResult list = daemon_.Run({ToolPath("simctl"), "list"});
        ASSERT_EQ(list.exitCode, 0) << list.err;
        last_ = list.out;
        std::map<std::string, Listed> present;
        for (const Listed &d : ParseList(list.out)) {
            present[d.instanceId] = d;
        }
        std::set<std::string> names;
        std::vector<std::string> strays;
        for (const auto &[id, d] : present) {
            SCOPED_TRACE(id);
            auto known = ports_.find(id);
            if (known == ports_.end()) {
                // Only a port whose creation was cut short may show up
                // unannounced; without a driver it is the device console's
                // first step alone.
                EXPECT_TRUE(mayHaveAdded_) << "a device nobody made:\n" << list.out;
                if (d.driver.empty()) {
                    strays.push_back(id);
                    continue;
                }
                KnownPort adopted;
                adopted.bindings = {""};
                known = ports_.emplace(id, adopted).first;
            }
            KnownPort &port = known->second;
            EXPECT_TRUE(d.started) << list.out;
            EXPECT_EQ(d.driver, "ghostport.so") << list.out;
            ASSERT_FALSE(d.portName.empty()) << "a port without its COM name:\n" << list.out;
            if (!port.com.empty()) {
                EXPECT_EQ(d.portName, port.com) << "the port came back under another name:\n" << list.out;
            }
            EXPECT_TRUE(names.insert(d.portName).second) << "two ports named " << d.portName << ":\n" << list.out;
            EXPECT_NE(d.name.find("(" + d.portName + ")"), std::string::npos) << list.out;
            EXPECT_TRUE(d.interfaceEnabled) << list.out;
            EXPECT_NE(std::find(d.links.begin(), d.links.end(), "\\DosDevices\\Global\\" + d.portName), d.links.end())
                << list.out;
            const std::string bound = d.bound.value_or("");
            EXPECT_EQ(port.bindings.count(bound), 1u)
                << "BoundUniqueId \"" << bound << "\" is no binding written last:\n" << list.out;
            // The running port took the binding the registry holds.
            std::string error;
            const std::optional<std::string> running = RunningBinding(d.portName, &error);
            EXPECT_TRUE(running.has_value()) << error;
            if (running && !bound.empty()) {
                EXPECT_EQ(*running, bound) << "the running port holds another binding than its registry";
            }
            port.com = d.portName;
            port.bindings = {bound};
            port.mayBeGone = false;
        }
        for (const auto &[id, port] : ports_) {
            if (present.count(id) == 0) {
                EXPECT_TRUE(port.mayBeGone) << id << " (" << port.com << ") was created and is lost:\n" << list.out;
            }
        }
        for (auto it = ports_.begin(); it != ports_.end();) {
            it = present.count(it->first) == 0 ? ports_.erase(it) : std::next(it);
        }
        mayHaveAdded_ = false;
        // A save the kill cut short left a temporary file; the restart swept it.
        for (const auto &entry : std::filesystem::directory_iterator(daemon_.StateDirectory())) {
            EXPECT_EQ(entry.path().filename().string().find("machine.state.tmp-"), std::string::npos)
                << entry.path() << " was left after the restart";
        }
        for (const auto &id : strays) {
            const daemontest::ProcessResult r =
                daemon_.Run({std::string(CRASHTEST_DEVCON_DIR) + "/devcon.exe", "remove", "@" + id});
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
    }

    Daemon daemon_;
    std::mt19937_64 rng_;        // the main thread's
    std::mt19937_64 workerRng_;  // the worker's
    std::thread worker_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool paused_ = true;   // guarded by mu_
    bool killing_ = false; // guarded by mu_
    bool busy_ = false;    // guarded by mu_
    bool quit_ = false;    // guarded by mu_
    std::string fault_;    // guarded by mu_
    std::map<std::string, KnownPort> ports_;  // guarded by mu_ while the worker runs
    bool mayHaveAdded_ = false;               // guarded by mu_
    int adds_ = 0, binds_ = 0, removals_ = 0, cutShort_ = 0;  // guarded by mu_

    int kills_ = 0;
    int midSave_ = 0;
    int refusals_ = 0;
    std::string last_;
};

TEST(DaemonKillTest, EveryRestartComesBackWithEachReportedPortItsNameAndItsLastBinding)
{
    const std::uint64_t seed = crashtest::Seed();
    const int kills = crashtest::Scale("SERIALS_CRASH_DAEMON_KILLS", 25, 6);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with SERIALS_CRASH_SEED=" + std::to_string(seed) + ")");
    std::printf("daemon kills: seed %llu, %d kills\n", static_cast<unsigned long long>(seed), kills);
    DaemonKillHarness harness(seed);
    harness.Run(kills);
}

}  // namespace
