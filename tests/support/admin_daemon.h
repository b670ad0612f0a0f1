// A machine daemon of the test's own with an administration connection, as
// the program API cases and the removal storm drive it: adapters are plugged
// and unplugged through the connection, and this process's program calls
// (CreateFileW, SetupAPI ...) reach the daemon.
//
// Link `admin_daemon_support`. The destructor closes the connection, stops the
// daemon and fails the test unless it shut down cleanly with no verifier
// report.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "protocol/wire.h"

namespace simclient {
class Connection;
}

namespace daemontest {

class AdminDaemon {
public:
    AdminDaemon();
    ~AdminDaemon();
    AdminDaemon(const AdminDaemon &) = delete;
    AdminDaemon &operator=(const AdminDaemon &) = delete;

    // Starts the daemon with `args` and connects; a failure is also a test
    // failure.
    bool Start(const std::vector<std::string> &args);
    Daemon &Process() { return daemon_; }

    // Plugs a loopback adapter of the standard layout with this unique id;
    // *instanceId is its device's. On failure *error says why.
    bool Plug(const std::string &uniqueId, std::u16string *instanceId, std::string *error);
    // Unplugs the adapter Plug made as `instanceId`.
    bool Unplug(const std::u16string &instanceId, std::string *error);
    // Any administration request; false when no answer came.
    bool Call(simwire::Type type, const std::function<void(simwire::Writer &)> &fill, std::vector<BYTE> *reply);
    // The connection still reaches a running daemon.
    bool Alive() const;

private:
    Daemon daemon_;
    std::unique_ptr<simclient::Connection> admin_;
    std::map<std::u16string, std::string> adapters_;  // instance id -> unique id
};

}  // namespace daemontest
