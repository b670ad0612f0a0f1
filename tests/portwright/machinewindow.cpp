/*
 * Gives each window test its own simulated machine and turns its results into plain returns. The
 * constructor turns the verifier on and sends each report it raises into a list guarded by m_mu,
 * and verifierReports later copies that list out. plug, unplug and installPort forward to the
 * machine and only log a warning on failure. setBoundId and boundIdValue write and read
 * BoundUniqueId under the device's hardware key. The destructor unsubscribes the Qt device-change
 * glue before it destroys the machine.
 */
#include "machinewindow.h"

#include <QtGlobal>

#include "devicechanges.h"
#include "machine/registry.h"

namespace porttest {

MachineFixture::MachineFixture()
{
    simmachine::MachineOptions options;
    options.driverDirectory = PORTWRIGHT_TEST_DRIVER_DIR;
    options.verifier = true;
    // The callback writes under the same lock that verifierReports takes when it reads the list.
    options.onVerifierReport = [this](const std::string &report) {
        std::lock_guard<std::mutex> lock(m_mu);
        m_reports.push_back(report);
    };
    m_machine = std::make_unique<simmachine::Machine>(std::move(options));
}

MachineFixture::~MachineFixture()
{
    // This runs while the machine still exists, so a test that subscribed never has to unsubscribe
    // itself.
    winplat::qt::UnsubscribeWindowsFromDeviceChanges();
    m_machine.reset();
}

std::vector<std::string> MachineFixture::verifierReports() const
{
    std::lock_guard<std::mutex> lock(m_mu);
    // The list is copied under the lock, and the driver store errors are added with a prefix so
    // each failure shows where it came from.
    std::vector<std::string> reports = m_reports;
    for (const std::string &error : m_machine->DriverStoreErrors()) {
        reports.push_back("driver store: " + error);
    }
    return reports;
}

simmachine::AdapterHandle MachineFixture::plug(const std::u16string &uniqueId)
{
    simmachine::AdapterHandle handle;
    const simmachine::MachineResult r = m_machine->PlugAdapter(simmachine::StandardAdapter(uniqueId), &handle);
    if (!r) {
        qWarning("PlugAdapter: %s", r.message.c_str());
    }
    return handle;
}

void MachineFixture::unplug(const simmachine::AdapterHandle &adapter)
{
    const simmachine::MachineResult r = m_machine->UnplugAdapter(adapter);
    if (!r) {
        qWarning("UnplugAdapter: %s", r.message.c_str());
    }
}

std::u16string MachineFixture::installPort()
{
    std::u16string instanceId;
    const simmachine::MachineResult r = m_machine->InstallRootDevice(
        std::string(PORTWRIGHT_TEST_DRIVER_DIR) + "/ghostport.inf", u"UMDF\\ghostport", &instanceId);
    if (!r) {
        qWarning("InstallRootDevice: %s", r.message.c_str());
    }
    return instanceId;
}

void MachineFixture::setBoundId(const std::u16string &instanceId, const simmachine::RegValue &value)
{
    m_machine->GetRegistry().SetValue(simmachine::Registry::HardwareKeyPath(instanceId), u"BoundUniqueId", value);
}

simmachine::RegValue MachineFixture::boundIdValue(const std::u16string &instanceId)
{
    simmachine::RegValue value;
    // The result of GetValue is ignored, so on failure the caller gets whatever value holds after
    // the call.
    m_machine->GetRegistry().GetValue(simmachine::Registry::HardwareKeyPath(instanceId), u"BoundUniqueId", &value);
    return value;
}

}  // namespace porttest
