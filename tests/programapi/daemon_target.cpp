// The program API cases against a machine daemon of the test's own, reached
// through the client library as any program reaches it.
#include "admin_daemon.h"
#include "programapitarget.h"
#include "protocol/wire.h"
#include "win32/widestring.h"

namespace programapitest {
namespace {

using simwire::Type;
using simwire::Writer;

// Runs the shared cases against an AdminDaemon owned by the target, turning each target call into
// the daemon's plug, unplug or wire call.
class DaemonTarget : public ProgramApiTarget {
public:
    // Must succeed before the target is used; the factory below returns no target when it does
    // not.
    bool Start() { return daemon_.Start({"--no-adapters"}); }

    std::string DriverDirectory() const override { return daemontest::DriverDirectory(); }

    std::u16string PlugLoopbackAdapter(const std::u16string &uniqueId) override
    {
        std::u16string instanceId;
        std::string error;
        // A failed plug is recorded as a non-fatal failure with the daemon's message, and the
        // empty id it returns lets the calling case stop on it.
        if (!daemon_.Plug(winplat::Utf16ToUtf8(uniqueId), &instanceId, &error)) {
            ADD_FAILURE() << "plug: " << error;
            return {};
        }
        return instanceId;
    }

    bool UnplugAdapter(const std::u16string &instanceId) override
    {
        std::string error;
        return daemon_.Unplug(instanceId, &error);
    }

    bool SetFacts(const winplat::SystemFacts &facts) override
    {
        // Sends one request and reads the reply's first 32-bit word as an HRESULT; no reply at all
        // counts as failure.
        auto succeeded = [&](Type type, const std::function<void(Writer &)> &fill) {
            std::vector<BYTE> reply;
            if (!daemon_.Call(type, fill, &reply)) {
                ADD_FAILURE() << "the daemon did not answer";
                return false;
            }
            simwire::Reader r(reply);
            return SUCCEEDED(static_cast<HRESULT>(r.U32()));
        };
        const bool version = succeeded(Type::SetVersion, [&](Writer &w) {
            w.U32(facts.majorVersion).U32(facts.minorVersion).U16(facts.servicePackMajor).U32(facts.buildNumber);
        });
        // Both requests are sent even when the version one failed, because each result is held
        // before they are combined.
        const bool arch = succeeded(Type::SetArch, [&](Writer &w) { w.U16(facts.processorArchitecture); });
        return version && arch;
    }

private:
    daemontest::AdminDaemon daemon_;
};

INSTANTIATE_TEST_SUITE_P(Daemon, ProgramApiTest,
                         ::testing::Values(Backend{"Daemon",
                                                   [] {
                                                       auto target = std::make_unique<DaemonTarget>();
                                                       // A daemon that fails to start yields nullptr
                                                       // instead of a target.
                                                       return target->Start() ? std::move(target) : nullptr;
                                                   }}),
                         BackendName);

}  // namespace
}  // namespace programapitest
