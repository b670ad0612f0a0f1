// One connection of a program to the machine daemon (protocol/wire.h).
//
// Any number of threads call at once: each call gets its own request id and
// waits for its own reply. Pushes (device changes, trace messages) go to the
// push handler on a delivery thread of the connection's, in arrival order,
// never on the thread that reads the socket, so a handler may make calls
// (but must not destroy the connection).
// When the daemon goes away every waiting call returns false, as do all
// later ones.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire.h"

namespace simclient {

class Connection {
public:
    using PushHandler = std::function<void(simwire::Type type, simwire::Reader &fields)>;

    // Connects and completes the handshake. Null on failure, with *error
    // saying why (no daemon: "... (is the machine running?)").
    static std::unique_ptr<Connection> Open(const std::string &socketPath, PushHandler onPush, std::string *error);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Sends a request of `type` with the fields `fill` writes and waits for
    // its reply; *reply holds the reply's fields (after the id). False when
    // the connection is lost (before or while waiting) or the request is
    // larger than a message may be.
    bool Call(simwire::Type type, const std::function<void(simwire::Writer &)> &fill, std::vector<BYTE> *reply);

    bool Alive() const;
    // Blocks until the connection is lost or Shutdown is called.
    void WaitUntilClosed();
    // Ends the connection: calls waiting and later return false.
    void Shutdown();
    // The protocol fault the daemon reported, if it sent one.
    std::string DaemonError() const;

private:
    explicit Connection(int fd, PushHandler onPush);
    void ReadLoop();
    void DeliverLoop();
    void Fail();

    struct Slot {
        bool done = false;
        std::vector<BYTE> reply;
    };

    const int fd_;
    const PushHandler onPush_;
    std::mutex sendMu_;  // one frame at a time on the socket
    mutable std::mutex mu_;
    std::condition_variable cv_;  // a slot completed, a push arrived, or the connection ended
    std::map<std::uint32_t, Slot *> waiting_;  // guarded by mu_
    std::uint32_t nextId_ = 1;                 // guarded by mu_
    bool alive_ = true;                        // guarded by mu_
    bool stopping_ = false;                    // guarded by mu_
    std::string daemonError_;                  // guarded by mu_
    std::deque<std::vector<BYTE>> pushes_;     // guarded by mu_
    std::thread reader_;
    std::thread deliverer_;
};

}  // namespace simclient
