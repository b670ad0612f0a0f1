// Process-level tests: a machine daemon of the test's own, in a temporary
// state directory, and the programs that talk to it.
//
// Link `daemon_test_support` (it brings the client library, `simclient`):
//
//   TEST(MyToolTest, Something) {
//       daemontest::Daemon daemon;                 // bin/simmachine --state <new temp dir>
//       ASSERT_TRUE(daemon.Start()) << daemon.Log();  // waits (10 s at most) until it serves clients
//       daemontest::ProcessResult r = daemon.Run({daemontest::ToolPath("simctl"), "list"});
//       EXPECT_EQ(r.exitCode, 0) << r.err;
//       daemon.UseClientBackend();                  // this process's CreateFileW, SetupAPI ... now reach it
//       ...
//       EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();   // SIGTERM, waits for its exit; 0 is a clean shutdown
//   }
//
// Every wait has a time-out that fails the test rather than hanging it. The
// destructor kills a daemon still running and removes the state directory.
// The daemon's standard error goes to Log() (one line per notable event;
// "verifier:" lines report leaks).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "win32/programapi.h"

namespace daemontest {

using namespace std::chrono_literals;

// bin/<name> of the build ("simmachine", "simctl", "comterm", ...).
std::string ToolPath(const std::string &name);
// The build's driver directory (INF files and driver libraries).
std::string DriverDirectory();

struct ProcessResult {
    int exitCode = -1;   // the exit status; 128 + signal for a killed program; -1 if it did not end in time
    std::string out;     // standard output
    std::string err;     // standard error
};

// A child process with its standard input, output and error on pipes.
class Process {
public:
    // Starts argv[0] (a path) with these extra environment variables.
    Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {});
    ~Process();  // kills it if still running
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // Writes to its standard input; CloseInput sends end of input.
    bool WriteInput(const std::string &data);
    void CloseInput();
    // Waits until its standard output holds `text` (what arrived so far is
    // kept); false after the time-out or when the output ends without it.
    bool WaitForOutput(const std::string &text, std::chrono::milliseconds timeout = 10s);
    void Signal(int signal);
    // Waits for the exit, collecting the rest of the output.
    ProcessResult Wait(std::chrono::milliseconds timeout = 30s);

private:
    void Pump(std::chrono::milliseconds timeout, const std::string *untilOut);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string outText_, errText_;
    bool exited_ = false;
    int status_ = 0;
};

class Daemon {
public:
    // A new temporary state directory; nothing started yet.
    Daemon();
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    const std::string &StateDirectory() const { return dir_; }
    std::string SocketPath() const { return dir_ + "/machine.sock"; }

    // Starts bin/simmachine --state DIR --drivers <build's> plus `args`, and
    // waits until it serves clients. False (see Log) when it exits or is not
    // ready in time. Start again after Stop to restart on the same state.
    bool Start(const std::vector<std::string> &args = {}, std::chrono::milliseconds timeout = 10s);
    // SIGTERM, then waits for the exit; its exit code (-1: not in time).
    int Stop(std::chrono::milliseconds timeout = 30s);
    // SIGKILL, as a crash.
    void Kill();
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // Everything the daemon wrote to standard error so far (all its runs).
    std::string Log() const;

    // Runs a program to its end with SERIALS_MACHINE_DIR set to this state
    // directory, `input` on its standard input.
    ProcessResult Run(const std::vector<std::string> &argv, const std::string &input = {},
                      std::chrono::milliseconds timeout = 30s) const;
    // The same, started and left running.
    std::unique_ptr<Process> Spawn(const std::vector<std::string> &argv) const;

    // Installs a client backend for this daemon as this process's program
    // backend (and returns it); the one before comes back at destruction.
    std::shared_ptr<winplat::ProgramBackend> UseClientBackend();

private:
    std::string dir_;
    std::string logPath_;
    pid_t pid_ = -1;
    std::shared_ptr<winplat::ProgramBackend> previous_;
    bool replacedBackend_ = false;
};

}  // namespace daemontest
