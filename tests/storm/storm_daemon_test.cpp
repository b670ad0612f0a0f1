// The removal storm on a machine daemon, reached through the client library
// as any program reaches it.
#include <gtest/gtest.h>

#include <map>

#include "client/connection.h"
#include "daemon_fixture.h"
#include "protocol/wire.h"
#include "storm.h"

namespace {

using simwire::Type;
using simwire::Writer;

class DaemonTarget : public storm::StormTarget {
public:
    bool Start()
    {
        if (!daemon_.Start({"--no-adapters", "--drivers", STORM_DRIVER_DIR})) {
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

    ~DaemonTarget() override
    {
        admin_.reset();
        if (daemon_.Running()) {
            EXPECT_EQ(daemon_.Stop(), 0) << daemon_.Log();
            EXPECT_EQ(daemon_.Log().find("verifier"), std::string::npos) << daemon_.Log();
        }
    }

    std::string Name() const override { return "the machine daemon"; }
    std::string DriverDirectory() const override { return STORM_DRIVER_DIR; }

    bool Plug(const std::u16string &uniqueId, std::u16string *instanceId, std::string *error) override
    {
        const std::string id(uniqueId.begin(), uniqueId.end());
        std::vector<BYTE> reply;
        if (!admin_->Call(Type::Plug, [&](Writer &w) { w.Text(id).Text("standard").Text("loopback"); }, &reply)) {
            *error = "the daemon did not answer";
            return false;
        }
        simwire::Reader r(reply);
        const auto hr = static_cast<HRESULT>(r.U32());
        *error = r.Text();
        const std::u16string instance = r.Wide();
        if (FAILED(hr) || !r.Finish()) {
            return false;
        }
        adapters_[instance] = id;
        *instanceId = instance;
        return true;
    }

    bool Unplug(const std::u16string &instanceId, std::string *error) override
    {
        auto it = adapters_.find(instanceId);
        if (it == adapters_.end()) {
            *error = "no such adapter";
            return false;
        }
        const std::string id = it->second;
        adapters_.erase(it);
        std::vector<BYTE> reply;
        if (!admin_->Call(Type::Unplug, [&](Writer &w) { w.Text(id); }, &reply)) {
            *error = "the daemon did not answer";
            return false;
        }
        simwire::Reader r(reply);
        const auto hr = static_cast<HRESULT>(r.U32());
        *error = r.Text();
        return SUCCEEDED(hr);
    }

    std::vector<std::string> Faults() override
    {
        std::vector<std::string> faults;
        const std::string log = daemon_.Log();
        size_t at = 0;
        while ((at = log.find("verifier", at)) != std::string::npos) {
            const size_t end = log.find('\n', at);
            faults.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? log.size() : end;
        }
        if (!admin_->Alive()) {
            faults.push_back("the daemon is gone:\n" + log);
        }
        return faults;
    }

    bool WaitUntilRead(const std::u16string &, std::chrono::milliseconds) override { return true; }
    std::optional<ULONG> AdapterBaudRate(const std::u16string &) override { return std::nullopt; }
    std::optional<std::map<std::string, size_t>> DeviceObjects(const std::u16string &) override { return std::nullopt; }

private:
    daemontest::Daemon daemon_;
    std::unique_ptr<simclient::Connection> admin_;
    std::map<std::u16string, std::string> adapters_;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned kDefaultRounds = 15;
#else
constexpr unsigned kDefaultRounds = 60;
#endif

TEST(RemovalStorm, Daemon)
{
    storm::StormOptions options = storm::OptionsFromEnvironment(kDefaultRounds);
    DaemonTarget target;
    ASSERT_TRUE(target.Start());
    storm::RunStorm(target, options);
}

}  // namespace
