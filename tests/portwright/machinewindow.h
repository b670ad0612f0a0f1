// A fresh in-process machine per window test, with the build's drivers. The
// Qt glue is unsubscribed from it when it goes: a test that wants its
// broadcasts subscribes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace porttest {

class MachineFixture {
public:
    MachineFixture();
    ~MachineFixture();

    simmachine::Machine &machine() { return *m_machine; }
    std::vector<std::string> verifierReports() const;

    simmachine::AdapterHandle plug(const std::u16string &uniqueId);
    void unplug(const simmachine::AdapterHandle &adapter);
    // devcon install of the build's ghostport.inf, done by the test itself.
    std::u16string installPort();
    void setBoundId(const std::u16string &instanceId, const simmachine::RegValue &value);
    simmachine::RegValue boundIdValue(const std::u16string &instanceId);

private:
    std::unique_ptr<simmachine::Machine> m_machine;
    mutable std::mutex m_mu;
    std::vector<std::string> m_reports;  // guarded by m_mu
};

}  // namespace porttest
