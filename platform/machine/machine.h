// The simulated PC, in one object: registry, device tree, driver store, the
// driver host, the USB bus and the program side of device I/O and SetupAPI.
//
// A Machine runs in-process (driver tests) or inside the machine daemon. It
// installs itself as the process's program backend (see win32/programapi.h),
// so CreateFileW, DeviceIoControl, SetupAPI ... called in this process reach
// it; drivers call the same functions.
//
// Thread-safe. PnP operations (plug, unplug, install, remove, restart) are
// carried out one at a time; program I/O and device queries run concurrently
// with them and with each other. Nothing here throws: failures are HRESULTs
// with a message saying what went wrong.
//
// A device whose driver cannot be found, loaded, added or started stays in
// the tree without a running driver and with a problem code, as on Windows.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "machine/broadcaster.h"
#include "machine/devicetree.h"
#include "machine/inf.h"
#include "machine/iomanager.h"
#include "machine/registry.h"
#include "machine/usbadapter.h"
#include "umdf/fxhost.h"
#include "win32/programapi.h"

namespace simmachine {

struct MachineResult {
    HRESULT hr = S_OK;
    std::string message;  // empty on success

    explicit operator bool() const { return SUCCEEDED(hr); }
};

struct MachineOptions {
    // Holds the INF files and the driver libraries. An INF names its library
    // "x.dll"; the machine loads "x.so" from the INF's directory.
    std::string driverDirectory;
    // The driver verifier; each report is also handed to onVerifierReport.
    bool verifier = true;
    std::function<void(const std::string &report)> onVerifierReport;
    // Make this machine the process's program backend.
    bool installProgramBackend = true;
    // Called after every change SaveMachineState would record (a non-volatile
    // registry key or value written or deleted, a root-enumerated device
    // created, changed or removed), on the thread that made it, with no
    // machine or registry lock held. A change inside a PnP operation or a
    // program's registry write (SetValue) is reported once, when the call is
    // over; changes during RestoreMachineState once, when the restore is
    // over. It may call SaveMachineState.
    //
    // A failure it returns fails the call that made the change, with its
    // error and message (a call that failed already keeps its own error and
    // gains the message). The change itself stays in effect: the hook comes
    // again with the next change, and a save then writes it too.
    std::function<MachineResult()> onPersistentStateChanged;
};

// Why a device has no running driver (the configuration manager's problem
// codes).
enum class DeviceProblem : DWORD {
    None = 0,
    NotConfigured = 1,  // registered, no driver installed yet
    FailedStart = 10,
    FailedInstall = 28,  // no driver, or its class installation failed
    FailedAdd = 31,
    DriverFailedLoad = 39,
};

struct DeviceStatus {
    DeviceNode node;
    bool started = false;
    DeviceProblem problem = DeviceProblem::None;
    HRESULT problemStatus = S_OK;  // the failure behind the problem
    std::string problemMessage;
    std::string driverLibrary;  // empty without a driver
    std::vector<DeviceInterface> interfaces;
    std::vector<std::u16string> symbolicLinks;
    size_t openFiles = 0;  // program handles open on the device
};

// What an adapter plug gives back: the adapter (for the test's inspection
// and fault injection) and the instance id of its device node.
struct AdapterHandle {
    std::shared_ptr<SimUsbAdapter> adapter;
    std::u16string instanceId;

    explicit operator bool() const { return adapter != nullptr; }
};

// Facts programs ask the system for. Defaults: Windows 10.0 on x64.
struct MachineFacts {
    static constexpr WORD kProcessorX86 = 0;
    static constexpr WORD kProcessorAmd64 = 9;

    DWORD majorVersion = 10;
    DWORD minorVersion = 0;
    DWORD buildNumber = 19045;
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    WORD processorArchitecture = kProcessorAmd64;

    bool operator==(const MachineFacts &) const = default;
};

class Machine {
public:
    explicit Machine(MachineOptions options);
    // Closes every file programs left open, removes every device (as a
    // surprise removal), unloads the drivers, and stops being the program
    // backend. Program handles still open then fail with ERROR_INVALID_HANDLE.
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // INF files of the driver directory that could not be read, one message
    // each. The machine runs without them.
    std::vector<std::string> DriverStoreErrors() const;

    Registry &GetRegistry() { return registry_; }
    DeviceTree &Tree() { return tree_; }
    DriverStore &Store() { return store_; }
    umdf::DriverHost &Host() { return *host_; }

    // ---- USB bus ----------------------------------------------------------
    // Plugs a new adapter into `port` (1..9999), or into the lowest free port
    // when 0: creates the device node "USB\VID_vvvv&PID_pppp&MI_00\..." (the
    // same id again for the same port), installs the driver its INF names for
    // the hardware ids, loads it, adds and starts the device. When the node
    // was created, *handle is filled even if binding the driver failed: the
    // adapter is plugged and its node carries the problem; unplug it as usual.
    MachineResult PlugAdapter(AdapterDescription description, AdapterHandle *handle, unsigned port = 0);
    // Surprise removal: the adapter leaves the bus first (its transfers fail),
    // then the driver's device is removed and the node goes.
    MachineResult UnplugAdapter(const AdapterHandle &handle);

    // ---- Devices ----------------------------------------------------------
    // What devcon's "install" does: RegisterRootDevice with the INF's class
    // and this hardware id, then UpdateDriver. When the node was created,
    // *instanceId is filled even if its driver failed.
    MachineResult InstallRootDevice(const std::string &infPath, std::u16string_view hardwareId,
                                    std::u16string *instanceId);
    // A root-enumerated device node ROOT\<CLASS>\NNNN (class name upper-cased,
    // smallest free number) with these hardware ids and no driver; its
    // device key records them. E_INVALIDARG for an empty class name or one
    // holding a backslash, or an empty hardware id.
    MachineResult RegisterRootDevice(std::u16string_view className, const GUID &classGuid,
                                     const std::vector<std::u16string> &hardwareIds, std::u16string *instanceId);
    // Installs the INF's driver (class installation: PortName, friendly name,
    // AddReg; then load, add, start) on every present device with this
    // hardware id that runs no driver; the INF joins the driver store.
    // Failures as winplat::ProgramBackend::UpdateDriver names them; a
    // device's failure leaves it with its problem code.
    MachineResult UpdateDriver(std::u16string_view hardwareId, const std::string &infPath);
    // What devcon's "remove" does: an orderly removal, then the node and its
    // registry key go (so its PortName is free again).
    MachineResult RemoveRootDevice(std::u16string_view instanceId);
    // Orderly removal: remote targets opened on the device are asked first,
    // and programs holding it open veto it
    // (HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE)); a vetoed device keeps
    // running. On success the node goes; its registry key stays.
    MachineResult RemoveDevice(std::u16string_view instanceId);
    // Stop then start: the hardware is released and prepared again. A device
    // without a running driver gets its driver added and started anew.
    MachineResult RestartDevice(std::u16string_view instanceId);

    // Every node, ordered by instance id.
    std::vector<DeviceStatus> Devices() const;
    bool GetDeviceStatus(std::u16string_view instanceId, DeviceStatus *out) const;
    // Enabled interfaces of present devices of a class, in registration order.
    std::vector<DeviceInterface> Interfaces(const GUID &interfaceClass) const;
    // Waits until at least `count` such interfaces are enabled.
    bool WaitForInterfaces(const GUID &interfaceClass, size_t count, std::chrono::milliseconds timeout) const;

    // Test fault: the device with this instance id (now or when it is made)
    // answers as if it lacked this SetupAPI property (SPDRP_*).
    void HideDeviceProperty(std::u16string_view instanceId, DWORD property);

    MachineFacts Facts() const;
    void SetFacts(const MachineFacts &facts);

    std::vector<std::string> VerifierReports() const { return host_->VerifierReports(); }

    // ---- Persistence (machinestate.h saves and restores) -------------------
    // A root-enumerated device as it was saved: the node with this instance
    // id and its descriptive fields, and the driver of `package` (null: none
    // was installed) loaded, added and started. No class installation runs:
    // its keys come back with the registry. *created says whether the node
    // was made; a driver that fails leaves it with a problem code, as at boot.
    MachineResult RestoreRootDevice(const DeviceNode &node, std::shared_ptr<const DriverPackage> package,
                                    bool *created);
    // The package whose driver was installed on the device; null when none.
    std::shared_ptr<const DriverPackage> InstalledPackage(std::u16string_view instanceId) const;

    // ---- Program side ------------------------------------------------------
    // The I/O manager: sessions of programs and their files (iomanager.h).
    // The machine daemon opens a session per client.
    IoManager &Io() { return *io_; }

    // What the in-process program backend forwards, in its own session.
    // (Semantics as in winplat::ProgramBackend.)
    using FileId = winplat::ProgramBackend::FileId;
    HRESULT OpenFile(std::u16string_view name, DWORD desiredAccess, DWORD shareMode, FileId *file);
    HRESULT ReadFile(FileId file, void *buffer, ULONG length, ULONG_PTR *information);
    HRESULT WriteFile(FileId file, const void *buffer, ULONG length, ULONG_PTR *information);
    HRESULT DeviceIoControl(FileId file, ULONG controlCode, const void *input, ULONG inputLength, void *output,
                            ULONG outputLength, ULONG_PTR *information);
    void CloseFile(FileId file);
    DWORD FindDevice(std::u16string_view instanceId, winplat::DeviceIdentity *out);
    DWORD GetDeviceProperty(std::u16string_view instanceId, DWORD property, winplat::PropertyData *out);
    DWORD EnumerateInterfaceDevices(const GUID &interfaceClass, std::vector<winplat::DeviceIdentity> *out);
    DWORD EnumerateDeviceInterfaces(std::u16string_view instanceId, const GUID &interfaceClass,
                                    std::vector<winplat::InterfaceIdentity> *out);
    // Programs reach only keys below Registry::kEnumRoot (ERROR_ACCESS_DENIED).
    DWORD OpenDeviceKey(std::u16string_view instanceId, DWORD keyType, std::u16string *keyPath);
    DWORD QueryValue(std::u16string_view keyPath, std::u16string_view name, winplat::PropertyData *out);
    DWORD SetValue(std::u16string_view keyPath, std::u16string_view name, DWORD type, const BYTE *data, DWORD size);
    DWORD GetSystemFacts(winplat::SystemFacts *out);
    uint64_t SubscribeDeviceChanges(std::function<void(const winplat::DeviceChange &)> callback);
    void UnsubscribeDeviceChanges(uint64_t id);
    DWORD GetInfClass(std::u16string_view infPath, std::u16string *className, GUID *classGuid);

private:
    class Services;
    class Notifier;
    class Backend;
    // Held across a call that may change persistent state, outside its
    // locks: the changes made inside are reported once, by the outermost
    // scope's Finish, whose result is the call's.
    class PersistScope {
    public:
        explicit PersistScope(Machine &machine);
        ~PersistScope();  // Finish(Ok) unless it ran
        PersistScope(const PersistScope &) = delete;
        PersistScope &operator=(const PersistScope &) = delete;
        // The call's result, failed by a failed report.
        MachineResult Finish(MachineResult result);

    private:
        Machine &machine_;
        bool finished_ = false;
    };
    friend MachineResult RestoreMachineState(Machine &machine, const std::string &dir);
    friend MachineResult SaveMachineState(Machine &machine, const std::string &dir);
    struct LoadedDriver;
    struct Device;

    // The PnP operations' bodies; the public calls hold a PersistScope
    // around them.
    MachineResult PlugAdapterNow(AdapterDescription description, AdapterHandle *handle, unsigned port);
    MachineResult UnplugAdapterNow(const AdapterHandle &handle);
    MachineResult InstallRootDeviceNow(const std::string &infPath, std::u16string_view hardwareId,
                                       std::u16string *instanceId);
    MachineResult RegisterRootDeviceNow(std::u16string_view className, const GUID &classGuid,
                                        const std::vector<std::u16string> &hardwareIds, std::u16string *instanceId);
    MachineResult UpdateDriverNow(std::u16string_view hardwareId, const std::string &infPath);
    MachineResult RemoveRootDeviceNow(std::u16string_view instanceId);
    MachineResult RemoveDeviceNow(std::u16string_view instanceId);
    MachineResult RestartDeviceNow(std::u16string_view instanceId);
    MachineResult RestoreRootDeviceNow(const DeviceNode &node, std::shared_ptr<const DriverPackage> package,
                                       bool *created);

    // PnP steps; all with pnpMu_ held.
    MachineResult BindDriver(const std::shared_ptr<Device> &device, const DriverPackage *package);
    MachineResult LoadAndStartDriver(const std::shared_ptr<Device> &device,
                                     const std::shared_ptr<const DriverPackage> &package, size_t model);
    MachineResult StartDriver(const std::shared_ptr<Device> &device);
    MachineResult RemoveDriver(const std::shared_ptr<Device> &device, bool surprise);
    void ReleaseDriver(const std::shared_ptr<LoadedDriver> &driver);
    void ForgetHostDevice(const std::shared_ptr<Device> &device);
    void SetProblem(const std::shared_ptr<Device> &device, DeviceProblem problem, const MachineResult &why);
    MachineResult FailedStart(const std::shared_ptr<Device> &device, MachineResult why);
    std::shared_ptr<Device> FindDevice(std::u16string_view instanceId) const;

    const MachineOptions options_;
    Registry registry_;
    DeviceTree tree_;
    DriverStore store_;
    std::vector<std::string> storeErrors_;
    std::unique_ptr<Notifier> notifier_;
    std::unique_ptr<DeviceBroadcaster> broadcaster_;
    std::unique_ptr<Services> services_;
    std::unique_ptr<umdf::DriverHost> host_;
    std::unique_ptr<IoManager> io_;
    SessionId session_ = 0;  // the in-process program backend's
    std::shared_ptr<Backend> backend_;

    std::mutex pnpMu_;  // one PnP operation at a time; taken before mu_

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;  // interfaces changed
    std::map<std::u16string, std::shared_ptr<Device>, NoCaseLess> devices_;  // guarded by mu_
    std::map<std::string, std::shared_ptr<LoadedDriver>> drivers_;           // guarded by mu_, by library path
    std::set<unsigned> usedPorts_;                                           // guarded by mu_
    std::map<std::u16string, std::set<DWORD>, NoCaseLess> hiddenProperties_;  // guarded by mu_
    MachineFacts facts_;                                                     // guarded by mu_
    bool shuttingDown_ = false;                                              // guarded by mu_
    DeviceTree::ObserverId interfaceWatch_ = 0;

    // Persistence: see MachineOptions::onPersistentStateChanged.
    MachineResult PersistentStateChanged();
    void HoldPersistHook();
    void ReleasePersistHook();
    std::mutex stateMu_;     // one SaveMachineState / RestoreMachineState at a time
    std::mutex persistMu_;
    int persistHold_ = 0;          // guarded by persistMu_
    bool persistPending_ = false;  // guarded by persistMu_
    bool persistOff_ = false;      // guarded by persistMu_: the machine is going
};

}  // namespace simmachine
