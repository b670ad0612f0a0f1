/*
 * Drives a machine daemon over its administration connection. Start launches the daemon, points
 * this process's program backend at it and opens the connection. Plug and Unplug send requests
 * through Call; each reply begins with an HRESULT and an error text. Plug records which unique id
 * each instance id came from, because the Unplug request names the unique id. The destructor
 * closes the connection, then stops the daemon and checks its log.
 */
#include "admin_daemon.h"

#include <gtest/gtest.h>

#include "client/connection.h"

namespace daemontest {

using simwire::Type;
using simwire::Writer;

AdminDaemon::AdminDaemon() = default;

AdminDaemon::~AdminDaemon()
{
    // The connection is closed before SIGTERM, so the daemon shuts down with no client still
    // attached.
    admin_.reset();
    if (daemon_.Running()) {
        EXPECT_EQ(daemon_.Stop(), 0) << daemon_.Log();
        EXPECT_EQ(daemon_.Log().find("verifier"), std::string::npos) << daemon_.Log();
    }
}

bool AdminDaemon::Start(const std::vector<std::string> &args)
{
    if (!daemon_.Start(args)) {
        ADD_FAILURE() << daemon_.Log();
        return false;
    }
    daemon_.UseClientBackend();
    std::string error;
    admin_ = simclient::Connection::Open(daemon_.SocketPath(), {}, &error);
    if (!admin_) {
        ADD_FAILURE() << error;
    }
    return admin_ != nullptr;
}

bool AdminDaemon::Call(Type type, const std::function<void(Writer &)> &fill, std::vector<BYTE> *reply)
{
    return admin_ != nullptr && admin_->Call(type, fill, reply);
}

bool AdminDaemon::Alive() const { return admin_ != nullptr && admin_->Alive(); }

bool AdminDaemon::Plug(const std::string &uniqueId, std::u16string *instanceId, std::string *error)
{
    std::vector<BYTE> reply;
    if (!Call(Type::Plug, [&](Writer &w) { w.Text(uniqueId).Text("standard").Text("loopback"); }, &reply)) {
        *error = "the daemon did not answer";
        return false;
    }
    simwire::Reader r(reply);
    // The error text is read even on success. A reply counts as a plug only if the HRESULT
    // succeeded and r.Finish() also succeeds.
    const auto hr = static_cast<HRESULT>(r.U32());
    *error = r.Text();
    const std::u16string instance = r.Wide();
    if (FAILED(hr) || !r.Finish()) {
        return false;
    }
    adapters_[instance] = uniqueId;
    *instanceId = instance;
    return true;
}

bool AdminDaemon::Unplug(const std::u16string &instanceId, std::string *error)
{
    auto it = adapters_.find(instanceId);
    if (it == adapters_.end()) {
        *error = "no adapter was plugged as this instance id";
        return false;
    }
    const std::string id = it->second;
    // The mapping is dropped before the request is sent, so a failed unplug forgets the adapter.
    adapters_.erase(it);
    std::vector<BYTE> reply;
    if (!Call(Type::Unplug, [&](Writer &w) { w.Text(id); }, &reply)) {
        *error = "the daemon did not answer";
        return false;
    }
    simwire::Reader r(reply);
    const auto hr = static_cast<HRESULT>(r.U32());
    *error = r.Text();
    return SUCCEEDED(hr);
}

}  // namespace daemontest
