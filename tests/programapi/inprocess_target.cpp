// The program API cases against the machine in this process, with the
// build's drivers.
#include <map>

#include "machinefixture.h"
#include "programapitarget.h"

namespace programapitest {
namespace {

// Runs the shared cases against a TestMachine in this process. Plugged adapters are kept by
// instance id so they can be unplugged by the id the cases hold.
class InProcessTarget : public ProgramApiTarget {
public:
    std::string DriverDirectory() const override { return machinetest::DriverDirectory(); }

    std::u16string PlugLoopbackAdapter(const std::u16string &uniqueId) override
    {
        simmachine::AdapterHandle handle = machine_.PlugAdapter(simmachine::StandardAdapter(uniqueId));
        if (!handle) {
            return {};
        }
        // Kept so UnplugAdapter can turn the id back into the handle the machine needs.
        adapters_[handle.instanceId] = handle;
        return handle.instanceId;
    }

    bool UnplugAdapter(const std::u16string &instanceId) override
    {
        auto it = adapters_.find(instanceId);
        // An id never plugged here, or already unplugged, fails without asking the machine; the
        // entry is dropped only after the machine agrees.
        if (it == adapters_.end() || !machine_->UnplugAdapter(it->second)) {
            return false;
        }
        adapters_.erase(it);
        return true;
    }

    bool SetFacts(const winplat::SystemFacts &facts) override
    {
        simmachine::MachineFacts f;
        f.majorVersion = facts.majorVersion;
        f.minorVersion = facts.minorVersion;
        f.buildNumber = facts.buildNumber;
        f.servicePackMajor = facts.servicePackMajor;
        f.servicePackMinor = facts.servicePackMinor;
        f.processorArchitecture = facts.processorArchitecture;
        // All six fields are copied across, and setting facts cannot fail on this path.
        machine_->SetFacts(f);
        return true;
    }

private:
    machinetest::TestMachine machine_;
    std::map<std::u16string, simmachine::AdapterHandle> adapters_;
};

INSTANTIATE_TEST_SUITE_P(InProcess, ProgramApiTest,
                         ::testing::Values(Backend{"InProcess", [] { return std::make_unique<InProcessTarget>(); }}),
                         BackendName);

}  // namespace
}  // namespace programapitest
