// The machine daemon's side of the socket protocol: a daemon runs in this
// process for the whole run (one looped-back adapter plugged), and each input
// is what one client sends it. The first input byte says whether the harness
// starts with a correct handshake (odd) or the input's own bytes do; the rest
// goes out as it is, then the client stops sending and reads until the daemon
// closes. The daemon must answer with well-formed frames and close within a
// bound, and must never crash.
//
// Requests that change the machine (plugging, devices, registry values,
// Windows version, stopping) leave it different for the next input, so after
// an input that held one the daemon is stopped and started again on an empty
// state directory.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "fuzzsupport.h"
#include "protocol/wire.h"

namespace {

using namespace std::chrono_literals;
using simwire::Type;

constexpr auto kBound = 20s;

bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline);
void ReadUntilClosed(int fd);

class DaemonRunner {
public:
    DaemonRunner() : root_(fuzzsupport::TempDirectory("protocol-fuzz"))
    {
        // Leaves both drivers mapped for good (see NewMachine), whatever the
        // daemons of the run load and unload.
        fuzzsupport::NewMachine().reset();
    }
    ~DaemonRunner()
    {
        Stop();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::string Socket() const { return simwire::SocketPath(root_ + "/state"); }

    void EnsureRunning()
    {
        if (running_) {
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(root_ + "/state", ec);
        int ready[2];
        FUZZ_CHECK(::pipe2(ready, O_CLOEXEC) == 0, "pipe");
        simdaemon::DaemonOptions options;
        options.stateDirectory = root_ + "/state";
        options.driverDirectory = fuzzsupport::DriverDirectory();
        options.adapters = {simdaemon::AdapterSpec{"fuzz0", "standard", "loopback"}};
        options.readyFd = ready[1];
        std::packaged_task<int()> task([options] { return simdaemon::RunDaemon(options); });
        exit_ = task.get_future();
        thread_ = std::thread(std::move(task));
        char buffer[8] = {};
        FUZZ_CHECK(WaitReadable(ready[0], std::chrono::steady_clock::now() + kBound), "the daemon did not start");
        ssize_t n;
        do {
            n = ::read(ready[0], buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        FUZZ_CHECK(n > 0, "the daemon did not start");
        ::close(ready[0]);
        running_ = true;
    }

    // Stops the daemon (if a client's Stop has not already) and waits for it.
    void Stop()
    {
        if (!running_) {
            return;
        }
        if (exit_.wait_for(0s) != std::future_status::ready) {
            const int fd = Connect();
            if (fd >= 0) {
                std::vector<BYTE> frames = simwire::Writer(Type::Hello, 0).U32(simwire::kMagic).U32(simwire::kVersion).Frame();
                const std::vector<BYTE> stop = simwire::Writer(Type::Stop, 1).Frame();
                frames.insert(frames.end(), stop.begin(), stop.end());
                simwire::SendAll(fd, frames.data(), frames.size());
                // Kept open until the daemon has answered: a client gone
                // before its welcome is not served.
                ::shutdown(fd, SHUT_WR);
                ReadUntilClosed(fd);
                ::close(fd);
            }
        }
        FUZZ_CHECK(exit_.wait_for(kBound) == std::future_status::ready, "the daemon did not stop");
        thread_.join();
        FUZZ_CHECK(exit_.get() == 0, "the daemon ended with a failure");
        running_ = false;
    }

    int Connect() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        FUZZ_CHECK(fd >= 0, "socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = Socket();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

private:
    std::string root_;
    bool running_ = false;
    std::thread thread_;
    std::future<int> exit_;
};

// Whether the stream holds a request that changes the machine, read frame by
// frame as the daemon reads it.
bool ChangesMachine(const uint8_t *data, size_t size)
{
    size_t at = 0;
    while (size - at >= simwire::kFrameHeader + 1) {
        uint32_t length = 0;
        for (size_t i = 0; i < 4; ++i) {
            length |= uint32_t(data[at + i]) << (8 * i);
        }
        if (length == 0 || length > simwire::kMaxMessage) {
            return false;
        }
        switch (static_cast<Type>(data[at + simwire::kFrameHeader])) {
        case Type::SetValue:
        case Type::RegisterRootDevice:
        case Type::UpdateDriver:
        case Type::RemoveDevice:
        case Type::Plug:
        case Type::Unplug:
        case Type::SetVersion:
        case Type::SetArch:
        case Type::Stop:
            return true;
        default:
            break;
        }
        if (size - at - simwire::kFrameHeader < length) {
            return false;
        }
        at += simwire::kFrameHeader + length;
    }
    return false;
}

// libFuzzer's timer interrupts waits now and then (SIGALRM); such a wake-up
// is no answer.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, int(left.count()));
        if (n == 1) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Reads every frame the daemon sends until it closes; each must be a
// message of the daemon's.
void ReadUntilClosed(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    std::vector<uint8_t> stream;
    for (;;) {
        FUZZ_CHECK(WaitReadable(fd, deadline), "the daemon did not close the connection");
        uint8_t buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        stream.insert(stream.end(), buffer, buffer + n);
    }
    size_t at = 0;
    while (at < stream.size()) {
        FUZZ_CHECK(stream.size() - at >= simwire::kFrameHeader, "a cut frame header from the daemon");
        uint32_t length = 0;
        for (size_t i = 0; i < 4; ++i) {
            length |= uint32_t(stream[at + i]) << (8 * i);
        }
        FUZZ_CHECK(length >= 5 && length <= simwire::kMaxMessage && stream.size() - at - 4 >= length,
                   "a malformed frame from the daemon");
        const auto type = static_cast<Type>(stream[at + 4]);
        FUZZ_CHECK(type == Type::Welcome || type == Type::Error || type == Type::Reply ||
                       type == Type::DeviceChangePush || type == Type::TracePush,
                   "a frame of a type the daemon does not send");
        at += 4 + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static DaemonRunner daemon;
    if (size == 0) {
        return 0;
    }
    daemon.EnsureRunning();
    const bool hello = data[0] & 1;
    const uint8_t *stream = data + 1;
    const size_t length = size - 1;

    const int fd = daemon.Connect();
    FUZZ_CHECK(fd >= 0, "cannot connect to the daemon");
    if (hello) {
        const auto frame = simwire::Writer(Type::Hello, 0).U32(simwire::kMagic).U32(simwire::kVersion).Frame();
        simwire::SendAll(fd, frame.data(), frame.size());
    }
    // The daemon may close early (a fault ends the connection): what is not
    // taken then is lost, as for a real client.
    simwire::SendAll(fd, stream, length);
    ::shutdown(fd, SHUT_WR);
    ReadUntilClosed(fd);
    ::close(fd);

    if (ChangesMachine(stream, length)) {
        daemon.Stop();
    }
    return 0;
}
