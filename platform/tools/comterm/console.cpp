/*
 * Gives a POSIX terminal two things a Windows console gives a program: a blocking read of standard
 * input that another thread can cancel, and an interrupt callback that runs on a thread of its
 * own. The signal handler writes one byte to a pipe, and a watcher thread started by the
 * constructor reads it and calls onInterrupt. CancelInput writes to a second pipe, which ReadInput
 * polls beside standard input. The pipes, the thread and the saved signal actions are
 * namespace-level globals so that the handler, which receives only a signal number, can reach
 * them.
 */
#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace comterm {

namespace {

// A signal handler may only write to a pipe; a thread reads the other end
// and calls the program's handler, where anything may be done.
int g_signalPipe[2] = {-1, -1};
// CancelInput writes here so that a ReadInput waiting in poll wakes up.
int g_cancelPipe[2] = {-1, -1};
std::thread g_watcher;
struct sigaction g_oldInt, g_oldTerm, g_oldPipe;

// Runs inside the signal handler, so its only system call is a write to the non-blocking pipe.
// errno is saved and put back because the interrupted code may be about to read it.
void OnSignal(int signo)
{
    const int saved = errno;
    // The byte is the signal number and is never 0 (SIGINT is 2), so the watcher can tell it apart
    // from the destructor's stop byte.
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe already holds a wake-up; losing this byte loses nothing.
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

bool MakePipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    return true;
}

void ClosePipe(int fds[2])
{
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
            ::close(fds[i]);
            fds[i] = -1;
        }
    }
}

}  // namespace

Console::Console(std::function<void()> onInterrupt)
{
    // On failure no thread is started and no handler is installed, so the destructor's joinable
    // check skips the restore and only closes what was opened.
    if (!MakePipe(g_signalPipe) || !MakePipe(g_cancelPipe)) {
        error_ = std::string("cannot make a pipe: ") + std::strerror(errno);
        return;
    }
    g_watcher = std::thread([onInterrupt = std::move(onInterrupt)] {
        for (;;) {
            unsigned char byte = 0;
            const ssize_t n = ::read(g_signalPipe[0], &byte, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0 || byte == 0) {
                return;  // the destructor's stop byte, or the pipe went
            }
            onInterrupt();
        }
    });

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &g_oldInt);
    ::sigaction(SIGTERM, &sa, &g_oldTerm);
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &g_oldPipe);
}

Console::~Console()
{
    // The old actions go back first so OnSignal stops writing. The pipes are closed only after
    // join, so the watcher never reads a closed descriptor.
    if (g_watcher.joinable()) {
        ::sigaction(SIGINT, &g_oldInt, nullptr);
        ::sigaction(SIGTERM, &g_oldTerm, nullptr);
        ::sigaction(SIGPIPE, &g_oldPipe, nullptr);
        const unsigned char stop = 0;
        while (::write(g_signalPipe[1], &stop, 1) < 0 && errno == EINTR) {
        }
        g_watcher.join();
    }
    ClosePipe(g_signalPipe);
    ClosePipe(g_cancelPipe);
}

long Console::ReadInput(void *buffer, std::size_t size)
{
    for (;;) {
        struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {g_cancelPipe[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            readError_ = std::strerror(errno);
            return -2;
        }
        // Cancel is checked first so it wins even when input is ready. Its byte is never read, so
        // the pipe stays readable and every later call returns -1 too.
        if (fds[1].revents != 0) {
            return -1;
        }
        if (fds[0].revents & POLLNVAL) {
            readError_ = "standard input is closed";
            return -2;
        }
        // POLLHUP with data still buffered reads that data first, then 0.
        const ssize_t got = ::read(STDIN_FILENO, buffer, size);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            readError_ = std::strerror(errno);
            return -2;
        }
        return static_cast<long>(got);
    }
}

void Console::CancelInput()
{
    const unsigned char byte = 1;
    while (::write(g_cancelPipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

bool Console::WriteOutput(const void *data, std::size_t size)
{
    const char *p = static_cast<const char *>(data);
    // A write may take less than asked: with 100 bytes and 60 written, p moves on by 60 and 40 are
    // left for the next pass.
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace comterm
