// The driver tests' machine (see machinefixture.h).
#include "machinefixture.h"

#include <atomic>
#include <filesystem>

#include "machine/machinetext.h"

namespace machinetest {

std::string DriverDirectory() { return MACHINE_TEST_DRIVER_DIR; }

// Builds a machine with the verifier on. Each verifier report, and each error found in the driver
// store at start-up, fails the current test at once.
TestMachine::TestMachine(std::string driverDirectory) : driverDirectory_(std::move(driverDirectory))
{
    simmachine::MachineOptions options;
    options.driverDirectory = driverDirectory_;
    options.verifier = true;
    options.onVerifierReport = [](const std::string &report) { ADD_FAILURE() << "driver verifier: " << report; };
    machine_ = std::make_unique<simmachine::Machine>(std::move(options));
    for (const std::string &error : machine_->DriverStoreErrors()) {
        ADD_FAILURE() << "driver directory: " << error;
    }
}

TestMachine::~TestMachine() = default;

std::u16string TestMachine::NewUniqueId()
{
    // The counter is static and atomic, so it is shared by every TestMachine and every thread of
    // the process. Ids therefore differ within a run: "ADAPTER1", "ADAPTER2" and so on, passed
    // through MakeUniqueId.
    static std::atomic<unsigned> next{1};
    return simmachine::MakeUniqueId(simmachine::Utf16("ADAPTER" + std::to_string(next++)));
}

simmachine::AdapterHandle TestMachine::PlugStandardAdapter(std::u16string *uniqueId)
{
    std::u16string id = NewUniqueId();
    // The id is handed out before plugging, so the caller has it even when PlugAdapter fails.
    if (uniqueId != nullptr) {
        *uniqueId = id;
    }
    return PlugAdapter(simmachine::StandardAdapter(std::move(id)));
}

simmachine::AdapterHandle TestMachine::PlugAdapter(simmachine::AdapterDescription description)
{
    simmachine::AdapterHandle handle;
    // On failure the test fails but the handle is still returned, as the machine left it.
    simmachine::MachineResult r = machine_->PlugAdapter(std::move(description), &handle);
    if (!r) {
        ADD_FAILURE() << "PlugAdapter: " << r.message;
    }
    return handle;
}

void TestMachine::UnplugAdapter(const simmachine::AdapterHandle &handle)
{
    simmachine::MachineResult r = machine_->UnplugAdapter(handle);
    if (!r) {
        ADD_FAILURE() << "UnplugAdapter: " << r.message;
    }
}

std::u16string TestMachine::InstallRootDevice(const std::string &infFileName, const std::u16string &hardwareId)
{
    std::filesystem::path inf(infFileName);
    // A relative INF name is joined to the driver directory, so "ghostport.inf" becomes
    // "<driverDirectory_>/ghostport.inf"; an absolute path is used as given.
    if (inf.is_relative()) {
        inf = std::filesystem::path(driverDirectory_) / inf;
    }
    // The instance id starts empty, and it is returned even when the install fails.
    std::u16string instanceId;
    simmachine::MachineResult r = machine_->InstallRootDevice(inf.string(), hardwareId, &instanceId);
    if (!r) {
        ADD_FAILURE() << "InstallRootDevice: " << r.message;
    }
    return instanceId;
}

void TestMachine::RemoveRootDevice(const std::u16string &instanceId)
{
    simmachine::MachineResult r = machine_->RemoveRootDevice(instanceId);
    if (!r) {
        ADD_FAILURE() << "RemoveRootDevice: " << r.message;
    }
}

HANDLE TestMachine::OpenPath(const std::u16string &path, DWORD access)
{
    // Read and write sharing lets other opens of the same path succeed while this handle is open.
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::vector<std::u16string> TestMachine::InterfacePaths(const GUID &interfaceClass) const
{
    std::vector<std::u16string> paths;
    for (const auto &itf : machine_->Interfaces(interfaceClass)) {
        paths.push_back(itf.path);
    }
    return paths;
}

bool TestMachine::WaitForInterfaces(const GUID &interfaceClass, size_t count, std::chrono::milliseconds timeout) const
{
    return machine_->WaitForInterfaces(interfaceClass, count, timeout);
}

std::unique_ptr<winplat::TraceSession> TestMachine::StartTrace(const GUID &controlGuid, UCHAR level, ULONG flags)
{
    static std::atomic<unsigned> next{1};
    // The numbered names keep sessions started by the same process distinct: "machinetest-1",
    // "machinetest-2" and so on.
    auto session = winplat::TraceSession::Start("machinetest-" + std::to_string(next++));
    if (!session) {
        ADD_FAILURE() << "cannot start a trace session";
        return nullptr;
    }
    const ULONG error = session->Enable(controlGuid, level, flags);
    // A provider that fails to enable fails the test, but the session is still returned.
    if (error != ERROR_SUCCESS) {
        ADD_FAILURE() << "enabling the trace provider failed with " << error;
    }
    return session;
}

}  // namespace machinetest
