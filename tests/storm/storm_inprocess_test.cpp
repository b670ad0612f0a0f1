// The removal storm on an in-process machine, with the verifier on.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "machine/machine.h"
#include "machinefixture.h"
#include "storm.h"

namespace {

using namespace std::chrono_literals;

// Runs a machine inside the test process and reaches its adapters through the handles that Plug
// keeps.
class InProcessTarget : public storm::StormTarget {
public:
    InProcessTarget()
    {
        simmachine::MachineOptions options;
        options.driverDirectory = STORM_DRIVER_DIR;
        // Verifier reports are collected under mu_ rather than failing at once, because the lambda
        // can be called from any thread and by several at a time. Faults hands out a copy under
        // the same lock.
        options.onVerifierReport = [this](const std::string &report) {
            std::lock_guard<std::mutex> lock(mu_);
            faults_.push_back("verifier: " + report);
        };
        machine_ = std::make_unique<simmachine::Machine>(std::move(options));
    }

    ~InProcessTarget() override
    {
        // Handles go before the machine that made them. The explicit reset also ends the machine
        // while mu_ and faults_ still exist, so reports made during its teardown land in live
        // members.
        adapters_.clear();
        machine_.reset();
    }

    std::string Name() const override { return "the in-process machine"; }
    std::string DriverDirectory() const override { return STORM_DRIVER_DIR; }

    bool Plug(const std::u16string &uniqueId, std::u16string *instanceId, std::string *error) override
    {
        simmachine::AdapterDescription description = simmachine::StandardAdapter(uniqueId);
        description.loopback = true;
        simmachine::AdapterHandle handle;
        const simmachine::MachineResult r = machine_->PlugAdapter(std::move(description), &handle);
        // A handle the machine filled in is kept even when plugging failed, so Unplug can still
        // find it later.
        if (handle) {
            handle.adapter->SetTraceSink({});
            adapters_[handle.instanceId] = handle;
        }
        if (!r) {
            *error = r.message;
            return false;
        }
        *instanceId = handle.instanceId;
        return true;
    }

    bool Unplug(const std::u16string &instanceId, std::string *error) override
    {
        auto it = adapters_.find(instanceId);
        if (it == adapters_.end()) {
            *error = "no such adapter";
            return false;
        }
        const simmachine::MachineResult r = machine_->UnplugAdapter(it->second);
        // The entry is dropped before the result is checked, so a failed unplug cannot be retried
        // under the same instance id.
        adapters_.erase(it);
        if (!r) {
            *error = r.message;
        }
        return static_cast<bool>(r);
    }

    std::vector<std::string> Faults() override
    {
        std::lock_guard<std::mutex> lock(mu_);
        return faults_;
    }

    bool WaitUntilRead(const std::u16string &instanceId, std::chrono::milliseconds timeout) override
    {
        auto it = adapters_.find(instanceId);
        // An unknown instance id gives false at once; otherwise this waits for at least one
        // pending bulk-in read on the adapter.
        return it != adapters_.end() && it->second.adapter->WaitForPendingBulkIn(1, timeout);
    }

    std::optional<ULONG> AdapterBaudRate(const std::u16string &instanceId) override
    {
        auto it = adapters_.find(instanceId);
        if (it == adapters_.end()) {
            return std::nullopt;
        }
        return it->second.adapter->BaudRate();
    }

    std::optional<std::map<std::string, size_t>> DeviceObjects(const std::u16string &instanceId) override
    {
        // The host is asked directly, not through adapters_, so the census can still be taken
        // after the adapter was unplugged.
        return machine_->Host().Census(instanceId).objects;
    }

private:
    std::unique_ptr<simmachine::Machine> machine_;
    std::map<std::u16string, simmachine::AdapterHandle> adapters_;
    std::mutex mu_;
    std::vector<std::string> faults_;
};

// Short in the sanitizer builds, which run several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned kDefaultRounds = 25;
#else
constexpr unsigned kDefaultRounds = 100;
#endif

TEST(RemovalStorm, InProcess)
{
    storm::StormOptions options = storm::OptionsFromEnvironment(kDefaultRounds);
    InProcessTarget target;
    storm::RunStorm(target, options);
}

}  // namespace
