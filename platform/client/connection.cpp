// One connection to the machine daemon (see connection.h).
#include "client/connection.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace simclient {

using simwire::Type;

// Each failure path below closes the socket it made and sets *error before returning null. The
// handshake runs on the bare descriptor, so the Connection, and with it both threads, exists only
// after the daemon has said Welcome.
std::unique_ptr<Connection> Connection::Open(const std::string &socketPath, PushHandler onPush, std::string *error)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminating NUL, so a path of exactly sizeof sun_path
    // bytes is refused; the memcpy below copies size() + 1 bytes to bring the NUL along.
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) {
        *error = "the socket path '" + socketPath + "' is empty or too long for a Unix socket";
        return nullptr;
    }
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot make a socket: ") + std::strerror(errno);
        return nullptr;
    }
    int r;
    // A signal that interrupts connect makes it fail with EINTR; the call is simply repeated.
    do {
        r = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int e = errno;
        ::close(fd);
        *error = "cannot connect to " + socketPath + ": " + std::strerror(e) + " (is the machine running?)";
        return nullptr;
    }
    // Handshake, before the reader thread exists.
    const auto hello = simwire::Writer(Type::Hello, 0).U32(simwire::kMagic).U32(simwire::kVersion).Frame();
    std::vector<BYTE> body;
    std::string fault;
    if (!simwire::SendAll(fd, hello.data(), hello.size()) ||
        simwire::RecvFrame(fd, &body, &fault) != simwire::RecvStatus::Ok) {
        ::close(fd);
        *error = "the machine at " + socketPath + " closed the connection during the handshake" +
                 (fault.empty() ? "" : " (" + fault + ")");
        return nullptr;
    }
    simwire::Reader reader(body);
    // Every frame body starts with a one-byte type and a 32-bit id. The handshake reply's id is
    // read only to get past it.
    const auto type = static_cast<Type>(reader.U8());
    reader.U32();
    if (type == Type::Error) {
        const std::string text = reader.Text();
        ::close(fd);
        *error = "the machine at " + socketPath + " refused the connection: " + text;
        return nullptr;
    }
    const std::uint32_t version = reader.U32();
    // Finish must succeed, which rejects a Welcome with unexpected trailing fields, and the
    // version must equal ours exactly.
    if (type != Type::Welcome || !reader.Finish() || version != simwire::kVersion) {
        ::close(fd);
        *error = "the machine at " + socketPath + " answered the handshake with something unexpected";
        return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(fd, std::move(onPush)));
}

// Both threads capture this, so every member they touch is already initialised when the
// constructor body starts them.
Connection::Connection(int fd, PushHandler onPush) : fd_(fd), onPush_(std::move(onPush))
{
    reader_ = std::thread([this] { ReadLoop(); });
    deliverer_ = std::thread([this] { DeliverLoop(); });
}

// The order matters. stopping_ is set first. shutdown makes the reader's receive fail, so it calls
// Fail and exits. The deliverer is woken only after that, and it still hands any queued pushes to
// the handler before returning. The descriptor is closed last so that its number cannot be reused
// while either thread still uses it.
Connection::~Connection()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    ::shutdown(fd_, SHUT_RDWR);  // ends the reader
    reader_.join();
    cv_.notify_all();
    deliverer_.join();
    ::close(fd_);
}

bool Connection::Alive() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return alive_;
}

void Connection::WaitUntilClosed()
{
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !alive_; });
}

void Connection::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::string Connection::DaemonError() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return daemonError_;
}

bool Connection::Call(Type type, const std::function<void(simwire::Writer &)> &fill, std::vector<BYTE> *reply)
{
    Slot slot;
    std::uint32_t id;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!alive_) {
            return false;
        }
        // Ids wrap around. 0 is skipped, as are ids still awaiting a reply: after 0xFFFFFFFF the
        // counter gives 0, which is passed over, and then 1.
        do {
            id = nextId_++;
        } while (id == 0 || waiting_.count(id) != 0);
        // The slot is registered before the frame is sent, so a reply that arrives before this
        // thread waits still finds it. The slot lives on this stack, and every return below erases
        // it under mu_ so the reader never writes to a dead slot.
        waiting_[id] = &slot;
    }
    simwire::Writer writer(type, id);
    fill(writer);
    // An oversized request is never sent and fails like a lost connection.
    bool sent = writer.Size() <= simwire::kMaxMessage;
    if (sent) {
        const std::vector<BYTE> frame = writer.Frame();
        // Sends are serialised by their own mutex, not mu_, so a slow send does not block the
        // reader from completing other calls' slots.
        std::lock_guard<std::mutex> lock(sendMu_);
        sent = simwire::SendAll(fd_, frame.data(), frame.size());
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (!sent) {
        waiting_.erase(id);
        return false;
    }
    cv_.wait(lock, [&] { return slot.done || !alive_; });
    waiting_.erase(id);
    // A reply recorded before the connection died is still returned, because done is tested rather
    // than alive_.
    if (!slot.done) {
        return false;
    }
    *reply = std::move(slot.reply);
    return true;
}

void Connection::Fail()
{
    std::lock_guard<std::mutex> lock(mu_);
    alive_ = false;
    cv_.notify_all();
}

void Connection::ReadLoop()
{
    for (;;) {
        std::vector<BYTE> body;
        std::string fault;
        if (simwire::RecvFrame(fd_, &body, &fault) != simwire::RecvStatus::Ok) {
            break;
        }
        simwire::Reader reader(body);
        const auto type = static_cast<Type>(reader.U8());
        const std::uint32_t id = reader.U32();
        if (type == Type::Reply) {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = waiting_.find(id);
            if (it != waiting_.end()) {
                // The reply keeps only the fields: the first 5 bytes (type and id) are dropped. A
                // reply whose id nobody is waiting for is discarded.
                it->second->reply.assign(body.begin() + 5, body.end());
                it->second->done = true;
                cv_.notify_all();
            }
        } else if (type == Type::Error) {
            std::lock_guard<std::mutex> lock(mu_);
            // Only the latest Error text is kept.
            daemonError_ = reader.Text();
        } else if (type == Type::DeviceChangePush || type == Type::TracePush) {
            std::lock_guard<std::mutex> lock(mu_);
            // The whole body is queued; DeliverLoop parses the header again. Frames of any other
            // type are ignored.
            pushes_.push_back(std::move(body));
            cv_.notify_all();
        }
    }
    // Any receive failure ends the loop, including one caused by Shutdown or the destructor. Fail
    // then wakes every waiting Call and the deliverer.
    Fail();
}

void Connection::DeliverLoop()
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || !pushes_.empty() || !alive_; });
        // The loop exits only when the queue is empty, so pushes already received are still
        // delivered after stopping or loss.
        if (pushes_.empty()) {
            if (stopping_ || !alive_) {
                return;
            }
            continue;
        }
        std::vector<BYTE> body = std::move(pushes_.front());
        pushes_.pop_front();
        // mu_ is released around the handler so that it can make Calls, which need mu_, and so
        // that the reader can keep queuing pushes.
        lock.unlock();
        if (onPush_) {
            simwire::Reader reader(body);
            const auto type = static_cast<Type>(reader.U8());
            reader.U32();
            onPush_(type, reader);
        }
        lock.lock();
    }
}

}  // namespace simclient
