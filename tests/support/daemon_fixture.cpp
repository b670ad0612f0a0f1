// Process-level test support (see daemon_fixture.h).
#include "daemon_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "client/client.h"

namespace daemontest {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the milliseconds left before the deadline, clamped at 0; for example, a deadline 3 ms in
// the past gives 0, so poll returns at once.
int Remaining(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for the child's exit; false after the time-out (it is still running).
bool WaitPid(pid_t pid, std::chrono::milliseconds timeout, int *status)
{
    const auto deadline = Clock::now() + timeout;
    // pidfd_open can fail, and pidfd is then negative; the loop then falls back to polling waitpid
    // every 5 ms.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        // The child is reaped again after each wake-up, because poll on the pidfd only reports
        // that the child has exited.
        const pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid) {
            if (pidfd >= 0) {
                ::close(pidfd);
            }
            return true;
        }
        // Any waitpid error other than EINTR, for example ECHILD, counts as ended, with status 0.
        if (r < 0 && errno != EINTR) {
            if (pidfd >= 0) {
                ::close(pidfd);
            }
            *status = 0;
            return true;  // not our child any more
        }
        if (Remaining(deadline) == 0) {
            if (pidfd >= 0) {
                ::close(pidfd);
            }
            return false;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, Remaining(deadline));
        } else {
            std::this_thread::sleep_for(5ms);  // no pidfd: look again shortly
        }
    }
}

int ExitCode(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        // A killed child reports 128 plus the signal number; for example, SIGKILL (9) gives 137. A
        // stopped child gives -1.
        return 128 + WTERMSIG(status);
    }
    return -1;
}

std::vector<std::string> Environment(const std::map<std::string, std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The name is everything before the first '='. Parent entries whose name appears in
        // `extra` are dropped, and the extra values are appended after them, so `extra` overrides.
        const std::string name = entry.substr(0, entry.find('='));
        if (extra.count(name) == 0) {
            env.push_back(entry);
        }
    }
    for (const auto &[name, value] : extra) {
        env.push_back(name + "=" + value);
    }
    return env;
}

// The pointers point into `strings`, which must outlive the result and must not be resized. The
// trailing nullptr is the terminator that execve needs.
std::vector<char *> Pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (auto &s : strings) {
        p.push_back(s.data());
    }
    p.push_back(nullptr);
    return p;
}

}  // namespace

std::string ToolPath(const std::string &name) { return std::string(DAEMON_TEST_BIN_DIR) + "/" + name; }
std::string DriverDirectory() { return DAEMON_TEST_DRIVER_DIR; }

// ---- Process ------------------------------------------------------------------------------

Process::Process(const std::vector<std::string> &argvIn, const std::map<std::string, std::string> &env)
{
    // Both arrays are built before fork, so the child only calls dup2, execve and _exit.
    std::vector<std::string> argv = argvIn;
    std::vector<std::string> envStrings = Environment(env);
    std::vector<char *> argp = Pointers(argv);
    std::vector<char *> envp = Pointers(envStrings);
    int in[2], out[2], err[2];
    // The pipes are close-on-exec; the copies dup2 makes on 0, 1 and 2 are not, so only those
    // three survive execve in the child.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    const pid_t pid = ::fork();
    // A failed execve exits with 127, which Wait reports as exit code 127.
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent closed the child's ends of the pipes, so the output pipes reach end of file once
    // the child exits. If fork failed, these descriptors are still stored so the destructor closes
    // them, while pid_ stays -1.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return;
    }
    pid_ = pid;
}

Process::~Process()
{
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        int status;
        // The killed child is reaped, waiting at most 10 s.
        WaitPid(pid_, 10s, &status);
    }
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool Process::WriteInput(const std::string &data)
{
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // Partial writes advance through the data; EINTR retries the same write.
        const ssize_t n = ::write(in_, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void Process::CloseInput()
{
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

void Process::Signal(int signal)
{
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, signal);
    }
}

// Reads what the pipes have until both end, the time-out passes, or
// standard output holds *untilOut.
void Process::Pump(std::chrono::milliseconds timeout, const std::string *untilOut)
{
    const auto deadline = Clock::now() + timeout;
    while (out_ >= 0 || err_ >= 0) {
        // The check comes before each poll, so text that already arrived returns at once.
        if (untilOut != nullptr && outText_.find(*untilOut) != std::string::npos) {
            return;
        }
        // poll ignores an entry whose fd was closed and set to -1.
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        // A result of 0 means the deadline passed, and the pump returns.
        const int r = ::poll(fds, 2, Remaining(deadline));
        if (r <= 0) {
            if (r < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? outText_ : errText_).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                (i == 0 ? out_ : err_) = -1;
            }
        }
    }
}

bool Process::WaitForOutput(const std::string &text, std::chrono::milliseconds timeout)
{
    Pump(timeout, &text);
    return outText_.find(text) != std::string::npos;
}

ProcessResult Process::Wait(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    // Closing input first lets a child that reads standard input to its end finish.
    CloseInput();
    Pump(timeout, nullptr);
    ProcessResult result;
    if (!exited_ && pid_ > 0) {
        // The time left after pumping goes to the exit wait; for example, a 30 s timeout with a 29
        // s pump leaves 1 s. exited_ and status_ keep the result, so a later Wait does not reap
        // again.
        exited_ = WaitPid(pid_, std::chrono::milliseconds(Remaining(deadline)), &status_);
    }
    result.exitCode = exited_ ? ExitCode(status_) : -1;
    result.out = outText_;
    result.err = errText_;
    return result;
}

// ---- Daemon ------------------------------------------------------------------------------

Daemon::Daemon()
{
    // Short: a Unix socket path has at most 107 bytes.
    char pattern[] = "/tmp/simm-XXXXXX";
    // mkdtemp replaces the XXXXXX in pattern in place, and dir_ takes the resulting path.
    if (::mkdtemp(pattern) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    dir_ = pattern;
    // The log lives beside the state directory, so the daemon's own files
    // are all there is inside it.
    logPath_ = dir_ + ".log";
}

Daemon::~Daemon()
{
    // The previous program backend is put back before the daemon is killed.
    if (replacedBackend_) {
        winplat::SetProgramBackend(previous_);
    }
    if (pid_ > 0) {
        Kill();
    }
    std::error_code ec;
    if (!dir_.empty()) {
        std::filesystem::remove_all(dir_, ec);
        std::filesystem::remove(logPath_, ec);
    }
}

bool Daemon::Start(const std::vector<std::string> &args, std::chrono::milliseconds timeout)
{
    if (pid_ > 0) {
        ADD_FAILURE() << "the daemon runs already";
        return false;
    }
    std::vector<std::string> argv = {ToolPath("simmachine"), "--state", dir_, "--drivers", DriverDirectory(),
                                     "--ready-fd", "3"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = Environment({});
    std::vector<char *> argp = Pointers(argv);
    std::vector<char *> envp = Pointers(envStrings);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return false;
    }
    // The log is opened for appending, so every run of the daemon on this state adds to the same
    // file.
    const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::dup2(ready[1], 3);  // dup2 clears close-on-exec on the copy
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(ready[1]);
    ::close(log);
    if (pid < 0) {
        ::close(ready[0]);
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return false;
    }
    pid_ = pid;
    // "ready" arrives once it serves clients; the end of the pipe without it
    // means it exited.
    const auto deadline = Clock::now() + timeout;
    std::string got;
    // "ready" may arrive in pieces, so the bytes are gathered until the word appears. A poll
    // timeout (n is set to -1) or end of the pipe stops the loop.
    while (got.find("ready") == std::string::npos) {
        pollfd p{ready[0], POLLIN, 0};
        const int r = ::poll(&p, 1, Remaining(deadline));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        char buffer[16];
        const ssize_t n = r > 0 ? ::read(ready[0], buffer, sizeof buffer) : -1;
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    if (got.find("ready") == std::string::npos) {
        int status = 0;
        // A child that already exited is reaped; one still alive after 1 ms is killed.
        if (!WaitPid(pid_, 1ms, &status)) {
            Kill();  // alive but not ready in time
        }
        pid_ = -1;
        return false;
    }
    return true;
}

int Daemon::Stop(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    // If the daemon has not exited when the time-out ends, it is killed, the test fails and the
    // result is -1.
    if (!WaitPid(pid_, timeout, &status)) {
        ADD_FAILURE() << "the daemon did not exit within the time-out after SIGTERM";
        Kill();
        return -1;
    }
    pid_ = -1;
    return ExitCode(status);
}

void Daemon::Kill()
{
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status;
    // The killed daemon is reaped, waiting at most 30 s.
    WaitPid(pid_, 30s, &status);
    pid_ = -1;
}

std::string Daemon::Log() const
{
    // The whole log file is read again on every call.
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ProcessResult Daemon::Run(const std::vector<std::string> &argv, const std::string &input,
                          std::chrono::milliseconds timeout) const
{
    Process p(argv, {{"SERIALS_MACHINE_DIR", dir_}});
    if (!p.Started()) {
        // A program that could not start gives a default ProcessResult, whose exitCode is -1.
        return {};
    }
    if (!input.empty()) {
        // The input is written in full before Wait closes standard input.
        p.WriteInput(input);
    }
    return p.Wait(timeout);
}

std::unique_ptr<Process> Daemon::Spawn(const std::vector<std::string> &argv) const
{
    return std::make_unique<Process>(argv, std::map<std::string, std::string>{{"SERIALS_MACHINE_DIR", dir_}});
}

std::shared_ptr<winplat::ProgramBackend> Daemon::UseClientBackend()
{
    auto backend = simclient::MakeClientBackend(SocketPath());
    auto previous = winplat::SetProgramBackend(backend);
    // Only the backend that was in place before the first call is saved, so repeated calls still
    // restore the original at destruction.
    if (!replacedBackend_) {
        previous_ = std::move(previous);
        replacedBackend_ = true;
    }
    return backend;
}

}  // namespace daemontest
