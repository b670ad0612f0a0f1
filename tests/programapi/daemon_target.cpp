// The program API cases against a machine daemon of the test's own, reached
// through the client library as any program reaches it.
#include <map>

#include "client/connection.h"
#include "daemon_fixture.h"
#include "programapitarget.h"
#include "protocol/wire.h"
#include "win32/widestring.h"

namespace programapitest {
namespace {

using simwire::Type;
using simwire::Writer;

class DaemonTarget : public ProgramApiTarget {
public:
    bool Start()
    {
        if (!daemon_.Start({"--no-adapters"})) {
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

    std::string DriverDirectory() const override { return daemontest::DriverDirectory(); }

    std::u16string PlugLoopbackAdapter(const std::u16string &uniqueId) override
    {
        const std::string id = winplat::Utf16ToUtf8(uniqueId);
        simwire::Reader r = Admin(Type::Plug, [&](Writer &w) { w.Text(id).Text("standard").Text("loopback"); });
        const auto hr = static_cast<HRESULT>(r.U32());
        const std::string text = r.Text();
        const std::u16string instanceId = r.Wide();
        if (FAILED(hr) || !r.Finish()) {
            ADD_FAILURE() << "plug: " << text;
            return {};
        }
        adapters_[instanceId] = id;
        return instanceId;
    }

    bool UnplugAdapter(const std::u16string &instanceId) override
    {
        auto it = adapters_.find(instanceId);
        if (it == adapters_.end()) {
            return false;
        }
        const std::string id = it->second;
        simwire::Reader r = Admin(Type::Unplug, [&](Writer &w) { w.Text(id); });
        adapters_.erase(it);
        return SUCCEEDED(static_cast<HRESULT>(r.U32()));
    }

    bool SetFacts(const winplat::SystemFacts &facts) override
    {
        simwire::Reader v = Admin(Type::SetVersion, [&](Writer &w) {
            w.U32(facts.majorVersion).U32(facts.minorVersion).U16(facts.servicePackMajor).U32(facts.buildNumber);
        });
        simwire::Reader a = Admin(Type::SetArch, [&](Writer &w) { w.U16(facts.processorArchitecture); });
        return SUCCEEDED(static_cast<HRESULT>(v.U32())) && SUCCEEDED(static_cast<HRESULT>(a.U32()));
    }

private:
    // An administration request; the reply's fields (empty if none came).
    simwire::Reader Admin(Type type, const std::function<void(Writer &)> &fill)
    {
        replies_.emplace_back();
        if (!admin_->Call(type, fill, &replies_.back())) {
            ADD_FAILURE() << "the daemon did not answer";
        }
        return simwire::Reader(replies_.back());
    }

    daemontest::Daemon daemon_;
    std::unique_ptr<simclient::Connection> admin_;
    std::map<std::u16string, std::string> adapters_;
    std::vector<std::vector<BYTE>> replies_;  // what the readers handed out point into
};

INSTANTIATE_TEST_SUITE_P(Daemon, ProgramApiTest,
                         ::testing::Values(Backend{"Daemon",
                                                   [] {
                                                       auto target = std::make_unique<DaemonTarget>();
                                                       return target->Start() ? std::move(target) : nullptr;
                                                   }}),
                         BackendName);

}  // namespace
}  // namespace programapitest
