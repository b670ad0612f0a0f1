// The driver host: the boundary between the framework stand-in (which loads
// driver libraries and runs their devices) and the simulated machine (which
// owns the registry, the device tree and the USB bus, and lets programs do
// device I/O).
//
// Threads: every call below may be made from any thread, concurrently, except
// that calls for one device are ordered by the machine's PnP (add, start,
// remove never overlap for one device). Program I/O calls block the calling
// thread until the framework completes the request; several threads may
// have requests outstanding on one file at once.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fxports.h"

namespace umdf {

// What the framework asks of the machine. Implemented by the machine.
class MachineServices {
public:
    virtual ~MachineServices() = default;

    // Where property stores keep their values, and the keys they open: a
    // device's hardware key and the legacy device maps
    // (HARDWARE\DEVICEMAP\<name>, volatile when created so).
    virtual PropertyStorePort &PropertyStores() = 0;
    virtual std::u16string HardwareKeyPath(const std::u16string &instanceId) = 0;
    virtual std::u16string LegacyMapPath(const std::u16string &mapName) = 0;

    // Device interfaces. Register creates it disabled and returns its path;
    // enabling it announces its arrival, disabling its removal.
    virtual HRESULT RegisterInterface(const std::u16string &instanceId, const GUID &interfaceClass,
                                      const std::u16string &referenceString, std::u16string *path) = 0;
    virtual HRESULT SetInterfaceState(const std::u16string &path, bool enabled) = 0;
    virtual HRESULT CreateSymbolicLink(const std::u16string &instanceId, const std::u16string &linkName) = 0;

    struct InterfaceInfo {
        GUID interfaceClass;
        std::u16string path;
        std::u16string instanceId;
    };
    // Enabled interfaces of present devices, in arrival order.
    virtual std::vector<InterfaceInfo> EnabledInterfaces(const GUID &interfaceClass) = 0;
    // Arrival (enabled) and removal (disabled or device gone) of interfaces of
    // a class. The callback runs on a machine thread without machine locks
    // held; it must not block for long. Returns a cookie for Unwatch.
    virtual std::uint64_t WatchInterfaces(const GUID &interfaceClass,
                                          std::function<void(const InterfaceInfo &, bool arrived)> callback) = 0;
    virtual void Unwatch(std::uint64_t cookie) = 0;
};

// Opaque handles the host gives out.
struct HostDriver;
struct HostDevice;
struct HostFile;

struct DeviceDescription {
    std::u16string instanceId;
    // The USB function behind a USB device node; null for other devices.
    std::shared_ptr<UsbFunctionPort> usbFunction;
};

struct HostOptions {
    // The verifier reports a request completed twice, a request or object
    // leaked when a device is removed, a reference count below zero and a
    // callback object still referenced after its driver unloads.
    bool verifier = true;
    // Called with each verifier report as it happens (in addition to
    // recording it); tests use it to fail loudly.
    std::function<void(const std::string &report)> onVerifierReport;
    // A driver callback still running after this long is reported once (a
    // blocked callback), and a removal that has waited this long for the
    // driver to complete requests it holds reports them and goes on. Zero
    // turns both off (removal then waits as long as it takes).
    std::chrono::milliseconds blockedReportAfter{std::chrono::seconds(30)};
    // For tests: asked before the framework starts a thread; false makes
    // the start fail as when the system has no thread to give.
    std::function<bool()> mayStartThread;
};

class DriverHost {
public:
    static std::unique_ptr<DriverHost> Create(MachineServices &machine, HostOptions options = {});
    virtual ~DriverHost() = default;  // removes remaining devices, unloads drivers

    // Loads a driver library, or finds it loaded: dlopen, DllMain process
    // attach, Microsoft_WDF_UMDF_Version check, class object for `clsid`,
    // IDriverEntry, OnInitialize.
    virtual HRESULT LoadDriver(const std::string &libraryPath, const CLSID &clsid, HostDriver **driver) = 0;
    // OnDeinitialize, DllMain process detach, dlclose. Fails if devices remain.
    virtual HRESULT UnloadDriver(HostDriver *driver) = 0;

    // OnDeviceAdd. On failure no device exists.
    virtual HRESULT AddDevice(HostDriver *driver, const DeviceDescription &description, HostDevice **device) = 0;
    // Prepare hardware, enable the device's interfaces, start its
    // power-managed queues. A failure leaves the device stopped.
    virtual HRESULT StartDevice(HostDevice *device) = 0;
    // Stop: queues stop delivering (pending requests wait), interfaces are
    // disabled, hardware released. StartDevice may follow (a restart).
    virtual HRESULT StopDevice(HostDevice *device) = 0;
    // Orderly removal asks remote targets opened on the device first
    // (query-remove); a refusal returns HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE)
    // after the cancel has been delivered. Surprise removal goes straight to
    // remove-complete. Either way, on success the device is gone: its queues
    // are purged, outstanding requests completed, hardware released, and the
    // handle is invalid.
    virtual HRESULT RemoveDevice(HostDevice *device, bool surprise) = 0;

    // Program I/O. CreateFile opens the device for a program (the create
    // request goes through the device's queues).
    virtual HRESULT CreateFile(HostDevice *device, DWORD desiredAccess, HostFile **file) = 0;
    virtual HRESULT Read(HostFile *file, void *buffer, ULONG length, ULONG_PTR *information) = 0;
    virtual HRESULT Write(HostFile *file, const void *buffer, ULONG length, ULONG_PTR *information) = 0;
    virtual HRESULT DeviceIoControl(HostFile *file, ULONG controlCode, const void *input, ULONG inputLength,
                                    void *output, ULONG outputLength, ULONG_PTR *information) = 0;
    // The same requests without a waiting thread. The buffers must stay
    // valid until `done` runs; it runs exactly once when the request
    // completes (with the information clipped to the length as above), on
    // the completing thread with no framework lock held, possibly before
    // SubmitIo returns. A failure returned here means `done` never runs.
    enum class IoType { Read, Write, DeviceIoControl };
    virtual HRESULT SubmitIo(HostFile *file, IoType type, ULONG controlCode, const void *input, ULONG inputLength,
                             void *output, ULONG outputLength, std::function<void(HRESULT, ULONG_PTR)> done) = 0;
    // Cleanup then close; requests of the file still parked in queues are
    // cancelled first, so blocked I/O calls on the file return.
    virtual void CloseFile(HostFile *file) = 0;
    // The cleanup half of CloseFile, for a caller whose other threads may be
    // about to make calls with the file: waiting requests are cancelled, the
    // driver sees cleanup and close, and later calls fail at once; the file
    // stays valid until CloseFile.
    virtual void CleanupFile(HostFile *file) = 0;

    virtual std::vector<std::string> VerifierReports() = 0;

    // ---- For tests: states to wait for, and orders to make certain ----

    // What the framework holds for one device, found by its instance id.
    struct DeviceCensus {
        bool present = false;        // the device exists and is not yet removed
        std::vector<size_t> queued;  // requests waiting in each queue, in the order the queues were made
        size_t driverOwned = 0;      // received requests delivered to the driver and not yet completed
        size_t heldCompletions = 0;  // completion callbacks kept back by HoldCompletions
        size_t heldArrivals = 0;     // interface-arrival callbacks kept back by HoldArrivals
        size_t callbacks = 0;        // framework work posted for the device (callbacks) not yet finished
        // Framework objects of the device not yet deleted, by kind ("USB pipe",
        // "remote target", ...; the names of the verifier's reports).
        std::map<std::string, size_t> objects;
    };
    virtual DeviceCensus Census(const std::u16string &instanceId) = 0;
    // Opens a file on the device with this instance id as CreateFile does
    // (close it with CloseFile); the I/O calls above then hand the driver
    // the caller's own buffers, with whatever they hold.
    virtual HRESULT CreateFileFor(const std::u16string &instanceId, DWORD desiredAccess, HostFile **file) = 0;
    // While on, the completion callbacks of requests that this device sent
    // are kept back instead of run; turning it off runs them, in the order
    // they came. Removing the device runs them too.
    virtual void HoldCompletions(const std::u16string &instanceId, bool hold) = 0;
    // While on, the interface-arrival callbacks of the present device with
    // this instance id are kept back instead of run, as a framework thread
    // busy elsewhere keeps them; turning it off runs them in the order they
    // came, whatever became of their interfaces meanwhile. The device's
    // removal drops them.
    virtual void HoldArrivals(const std::u16string &instanceId, bool hold) = 0;

    // Fault injection: the `nth` call (1 is the next; 0 means every call)
    // of a framework method (named "IWDFRemoteTarget::Reopen",
    // "IWDFIoRequest::Send" ...) made for the device with this instance id
    // fails with `hr` and does nothing else. Calls of each such method are
    // counted per device from the host's start until ClearFaults.
    virtual void InjectFault(const std::u16string &instanceId, const std::string &method, unsigned nth, HRESULT hr) = 0;
    virtual void ClearFaults() = 0;
    virtual std::map<std::string, unsigned> FaultPointCalls(const std::u16string &instanceId) = 0;

    // True while the verifier's blocked-callback watchdog sleeps until a
    // callback starts (no callback has run for a while).
    virtual bool WatchdogParked() = 0;
};

}  // namespace umdf
