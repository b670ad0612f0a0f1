// The machine side of the Windows API that programs (and drivers, for
// SetupAPI) call: device I/O and device information. The Win32 functions in
// simwin validate their arguments, keep the handle tables and the last error,
// and hand the rest to the backend installed here: the in-process machine
// installs itself; a program talking to the machine daemon installs the
// client library's backend.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "regvalue.h"

namespace winplat {

// The one place where the HRESULT a request completed with becomes the error
// a program sees. A success is ERROR_SUCCESS. A failure of the Win32
// facility gives back its code (HRESULT_FROM_WIN32(ERROR_BUSY) is 170, and
// E_OUTOFMEMORY, being HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY), is 14); one of
// the SetupAPI facility gives back the SetupAPI error; the others map to the
// nearest Win32 error:
//   E_NOTIMPL -> ERROR_INVALID_FUNCTION     E_NOINTERFACE -> ERROR_NOT_SUPPORTED
//   E_POINTER -> ERROR_INVALID_PARAMETER    E_ABORT -> ERROR_OPERATION_ABORTED
//   E_FAIL, E_UNEXPECTED, anything else -> ERROR_GEN_FAILURE
// A failure never becomes ERROR_SUCCESS (a Win32-facility HRESULT with code 0
// is ERROR_GEN_FAILURE).
DWORD Win32ErrorFromHResult(HRESULT hr);

struct DeviceIdentity {
    std::u16string instanceId;  // as the machine spells it
    GUID classGuid{};
};

// A device property or registry value as the registry holds it (strings
// with their terminators).
using PropertyData = RegValue;

// One interface of a device, as SetupAPI enumerates it.
struct InterfaceIdentity {
    std::u16string path;  // "\\?\...#{guid}"
    GUID classGuid{};
    bool enabled = false;
};

// What VerifyVersionInfoW and GetNativeSystemInfo report.
struct SystemFacts {
    DWORD majorVersion = 0;
    DWORD minorVersion = 0;
    DWORD buildNumber = 0;
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    WORD processorArchitecture = 0;  // PROCESSOR_ARCHITECTURE_*
};

// One device-change broadcast: an interface arrived or its removal completed.
struct DeviceChange {
    enum class Kind { Arrival, RemoveComplete };
    Kind kind = Kind::Arrival;
    GUID interfaceClass{};
    std::u16string path;
};

class ProgramBackend {
public:
    using FileId = std::uint64_t;

    virtual ~ProgramBackend() = default;

    // ---- Device I/O: failures are HRESULTs --------------------------------
    // Opens "\\?\...#{guid}" interface paths and "\\.\NAME" symbolic links,
    // without regard to case; an unknown name is
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
    virtual HRESULT OpenFile(std::u16string_view name, DWORD desiredAccess, DWORD shareMode, FileId *file) = 0;
    // Each blocks until the request completes; `information` is the
    // request's information value (bytes transferred), at most the length.
    virtual HRESULT ReadFile(FileId file, void *buffer, ULONG length, ULONG_PTR *information) = 0;
    virtual HRESULT WriteFile(FileId file, const void *buffer, ULONG length, ULONG_PTR *information) = 0;
    virtual HRESULT DeviceIoControl(FileId file, ULONG controlCode, const void *input, ULONG inputLength,
                                    void *output, ULONG outputLength, ULONG_PTR *information) = 0;
    // Requests of the file still waiting are cancelled, so calls blocked on
    // it return.
    virtual void CloseFile(FileId file) = 0;

    // ---- Device information: failures are Win32 errors ---------------------
    // ERROR_NO_SUCH_DEVINST for an id the machine does not know.
    virtual DWORD FindDevice(std::u16string_view instanceId, DeviceIdentity *out) = 0;
    // `property` is an SPDRP_* code. ERROR_NO_SUCH_DEVINST for an unknown
    // device, ERROR_INVALID_DATA for a property the device does not have.
    virtual DWORD GetDeviceProperty(std::u16string_view instanceId, DWORD property, PropertyData *out) = 0;

    // ---- What programs add: enumeration, device keys, facts, broadcasts,
    // and the device console's steps. Failures are Win32 errors. ----------
    // Present devices with at least one enabled interface of the class, each
    // once, in the order their first such interface was registered.
    virtual DWORD EnumerateInterfaceDevices(const GUID &interfaceClass, std::vector<DeviceIdentity> *out) = 0;
    // The device's interfaces of the class, enabled or not, in registration
    // order. ERROR_NO_SUCH_DEVINST for an unknown device.
    virtual DWORD EnumerateDeviceInterfaces(std::u16string_view instanceId, const GUID &interfaceClass,
                                            std::vector<InterfaceIdentity> *out) = 0;
    // The registry path of the device's hardware key (DIREG_DEV) or software
    // key (DIREG_DRV), which must exist. ERROR_NO_SUCH_DEVINST, or
    // ERROR_KEY_DOES_NOT_EXIST when the device has no such key.
    virtual DWORD OpenDeviceKey(std::u16string_view instanceId, DWORD keyType, std::u16string *keyPath) = 0;
    // A value of a key named by its full path, with its type and bytes as
    // stored. ERROR_FILE_NOT_FOUND for a missing value, ERROR_KEY_DELETED
    // when the key went away.
    virtual DWORD QueryValue(std::u16string_view keyPath, std::u16string_view name, PropertyData *out) = 0;
    // Stores the bytes as given. ERROR_KEY_DELETED when the key went away.
    virtual DWORD SetValue(std::u16string_view keyPath, std::u16string_view name, DWORD type, const BYTE *data,
                           DWORD size) = 0;
    virtual DWORD GetSystemFacts(SystemFacts *out) = 0;

    // Broadcasts reach `callback` on a thread of the backend's (never inside
    // the operation that caused them, never under a machine lock), in the
    // order they happened, until Unsubscribe returns; Unsubscribe waits for
    // a callback running on another thread, and may be called from the
    // callback itself. Subscribe returns 0 when it cannot.
    using SubscriptionId = std::uint64_t;
    virtual SubscriptionId SubscribeDeviceChanges(std::function<void(const DeviceChange &)> callback) = 0;
    virtual void UnsubscribeDeviceChanges(SubscriptionId id) = 0;

    // The device console's steps. Paths of INF files are absolute.
    // The setup class an INF installs into ([Version] Class and ClassGuid).
    // ERROR_FILE_NOT_FOUND, ERROR_GENERAL_SYNTAX (no readable INF),
    // ERROR_INVALID_CLASS (it names no class).
    virtual DWORD GetInfClass(std::u16string_view infPath, std::u16string *className, GUID *classGuid) = 0;
    // A new root-enumerated device node ROOT\<CLASS>\NNNN of the setup class
    // (class name upper-cased, smallest free number), with these hardware
    // ids and no driver yet (DIF_REGISTERDEVICE). ERROR_INVALID_PARAMETER for
    // an empty class name or one with a backslash.
    virtual DWORD RegisterRootDevice(std::u16string_view className, const GUID &classGuid,
                                     const std::vector<std::u16string> &hardwareIds, std::u16string *instanceId) = 0;
    // Installs the INF's driver on every present device with this hardware
    // id (compared without case) that runs no driver yet, and starts it
    // (UpdateDriverForPlugAndPlayDevicesW). ERROR_FILE_NOT_FOUND,
    // ERROR_GENERAL_SYNTAX, ERROR_NO_DRIVER_SELECTED (the INF does not list
    // the id), ERROR_NO_SUCH_DEVINST (no present device has it), or the
    // first device's failure to install or start.
    virtual DWORD UpdateDriver(std::u16string_view hardwareId, std::u16string_view infPath) = 0;
    // Removes the device (DIF_REMOVE): its driver stops, the node and its
    // keys go. ERROR_NO_SUCH_DEVINST; ERROR_DEVICE_IN_USE when a program
    // holds it open (it keeps running).
    virtual DWORD RemoveDevice(std::u16string_view instanceId) = 0;
};

// Installs the backend the Win32 functions use from now on and returns the
// one installed before (null: none). Handles opened earlier keep going to
// the backend that opened them. Without a backend, opens fail with
// ERROR_FILE_NOT_FOUND and device look-ups with ERROR_NO_SUCH_DEVINST.
std::shared_ptr<ProgramBackend> SetProgramBackend(std::shared_ptr<ProgramBackend> backend);
std::shared_ptr<ProgramBackend> CurrentProgramBackend();

// Uninstalls `backend` if it is the one installed (a machine going away
// leaves a newer machine's backend alone).
void ClearProgramBackend(const ProgramBackend *backend);

}  // namespace winplat
