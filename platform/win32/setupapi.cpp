// SetupAPI over the installed ProgramBackend: device information sets are
// kept here, device facts are asked of the backend when a call needs them.
// Each entry point checks its arguments in the order Windows does, so that
// a caller with several faults gets the error Windows would give.
#include <newdev.h>
#include <setupapi.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apiinternal.h"
#include "handletable.h"
#include "programapi.h"
#include "regvalue.h"
#include "widestring.h"

namespace winplat {

namespace {

using winplat::FailWithLastError;
BOOL Fail(DWORD error) { return FailWithLastError(error); }

// cbSize values a 32-bit program passes; this build's own sizes are also taken.
constexpr DWORD kDevInfoData32 = 28;
constexpr DWORD kInterfaceData32 = 28;
constexpr DWORD kInterfaceDetail32 = 6;
constexpr DWORD kListDetail32 = 550;
constexpr DWORD kDetailPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

constexpr bool SizeFits(DWORD cbSize, DWORD size32, size_t native) { return cbSize == size32 || cbSize == native; }

bool DevInfoSizeOk(const SP_DEVINFO_DATA *d) { return SizeFits(d->cbSize, kDevInfoData32, sizeof(SP_DEVINFO_DATA)); }

// Without a machine there is nothing to create devices on or ask facts of.
constexpr DWORD kNoMachine = ERROR_NOT_READY;

// Device instance numbers are process-wide and shared by every set. Ids are keyed upper-cased, so
// spellings that differ only in case get one number.
std::mutex g_devInstMu;
std::map<std::u16string, DWORD> g_devInstByName;  // upper-cased instance id -> number; guarded by g_devInstMu
std::map<DWORD, std::u16string> g_nameByDevInst;  // guarded by g_devInstMu
DWORD g_nextDevInst = 1;                          // guarded by g_devInstMu

// One device of a set. A device the machine knows has its instanceId and registered set. A device
// made by SetupDiCreateDeviceInfoW starts unregistered, with only className and hardwareIds, until
// DIF_REGISTERDEVICE succeeds.
struct DeviceInfoElement {
    std::u16string instanceId;  // empty until a created device is registered
    GUID classGuid{};
    DWORD devInst = 0;
    bool registered = true;
    // Set while DIF_REGISTERDEVICE runs outside the lock. It keeps a second registration and
    // hardware-id changes out during that time.
    bool registering = false;
    // A created device, until it is registered.
    std::u16string className;
    std::vector<std::u16string> hardwareIds;
};

// An interface the set has handed out; the record's Reserved names it.
struct InterfaceElement {
    std::u16string path;
    GUID classGuid{};
    DWORD flags = 0;
    // Stays valid because elements never shrink.
    size_t device = 0;  // index of its device in the set
};

struct DeviceInfoSet {
    // Captured at creation, so installing another backend later does not redirect this set.
    std::shared_ptr<ProgramBackend> backend;  // the one installed when the set was made
    bool hasClass = false;
    GUID classGuid{};
    bool presentOnly = false;  // made with DIGCF_PRESENT: enabled interfaces only
    std::mutex mu;
    std::vector<DeviceInfoElement> elements;    // guarded by mu; never shrinks
    std::vector<InterfaceElement> interfaces;   // guarded by mu; never shrinks
};

// Built on first use; handles of every set resolve through it.
HandleTable<DeviceInfoSet> &Sets()
{
    static HandleTable<DeviceInfoSet> table(0x7F02);
    return table;
}

void Describe(const DeviceInfoElement &element, size_t index, PSP_DEVINFO_DATA data)
{
    data->ClassGuid = element.classGuid;
    data->DevInst = element.devInst;
    // The index is stored plus one, so Reserved 0 never names an element: Reserved 3 names element
    // 2.
    data->Reserved = static_cast<ULONG_PTR>(index + 1);
}

// The index of the element a caller's record names, or false.
bool IndexOf(DeviceInfoSet &set, const SP_DEVINFO_DATA *data, size_t *index)
{
    // A null record, a wrong cbSize or Reserved 0 is refused before the lock is taken.
    if (data == nullptr || !DevInfoSizeOk(data) || data->Reserved == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(set.mu);
    const size_t i = static_cast<size_t>(data->Reserved - 1);
    // The DevInst must also match the element at that index, so a record from another set that
    // names a different device is refused.
    if (i >= set.elements.size() || set.elements[i].devInst != data->DevInst) {
        return false;
    }
    *index = i;
    return true;
}

// Copies the element out, so the caller can use it without holding the lock. The index found under
// IndexOf's lock is still in range under this second lock, because elements never shrink.
bool ElementOf(DeviceInfoSet &set, const SP_DEVINFO_DATA *data, DeviceInfoElement *out, size_t *index = nullptr)
{
    size_t i = 0;
    if (!IndexOf(set, data, &i)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(set.mu);
    *out = set.elements[i];
    if (index != nullptr) {
        *index = i;
    }
    return true;
}

// Adds a device the machine knows to the set, or finds it there.
size_t AddKnownDeviceLocked(DeviceInfoSet &set, const DeviceIdentity &identity)
{
    const std::u16string key = UpperAscii(identity.instanceId);
    for (size_t i = 0; i < set.elements.size(); ++i) {
        if (set.elements[i].registered && UpperAscii(set.elements[i].instanceId) == key) {
            return i;
        }
    }
    DeviceInfoElement element;
    element.instanceId = identity.instanceId;
    element.classGuid = identity.classGuid;
    element.devInst = DevInstOf(identity.instanceId);
    set.elements.push_back(std::move(element));
    return set.elements.size() - 1;
}

constexpr DWORD kKnownOpenFlags = 0x00000002 /* inherit class drivers */ | 0x00000004 /* cancel remove */;
constexpr DWORD kKnownClassDevsFlags = 0x0000001F;  // default, present, all classes, profile, interface
constexpr DWORD kInheritClassDrivers = 0x00000002;

}  // namespace

// Adds an upper-cased key with a placeholder and gives it the next number only if it is new. The
// reverse map is rewritten on every call, so it keeps the latest spelling: "root\x\0000" and then
// "ROOT\X\0000" share one number and name it the second way.
DWORD DevInstOf(std::u16string_view instanceId)
{
    std::lock_guard<std::mutex> lock(g_devInstMu);
    auto [it, inserted] = g_devInstByName.emplace(UpperAscii(instanceId), 0);
    if (inserted) {
        it->second = g_nextDevInst++;
    }
    g_nameByDevInst[it->second] = std::u16string(instanceId);
    return it->second;
}

// The number is tied to no id, so InstanceIdOfDevInst fails for it until BindDevInst names it.
DWORD NewDevInst()
{
    std::lock_guard<std::mutex> lock(g_devInstMu);
    return g_nextDevInst++;
}

// Points the machine's id at a number already handed out, so records given out before registration
// stay valid. An id that had its own number before is moved to this one.
void BindDevInst(DWORD devInst, std::u16string_view instanceId)
{
    std::lock_guard<std::mutex> lock(g_devInstMu);
    g_devInstByName[UpperAscii(instanceId)] = devInst;
    g_nameByDevInst[devInst] = std::u16string(instanceId);
}

bool InstanceIdOfDevInst(DWORD devInst, std::u16string *instanceId)
{
    std::lock_guard<std::mutex> lock(g_devInstMu);
    auto it = g_nameByDevInst.find(devInst);
    if (it == g_nameByDevInst.end()) {
        return false;
    }
    *instanceId = it->second;
    return true;
}

// Resolves against the current directory, because the backend takes only absolute INF paths. If
// that fails, the path goes on unchanged.
std::u16string AbsoluteFilePath(std::u16string_view path)
{
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(Utf16ToUtf8(path), ec);
    return ec ? std::u16string(path) : Utf8ToUtf16(absolute.string());
}

}  // namespace winplat

using winplat::Fail;
using winplat::Sets;

// ---- Sets ------------------------------------------------------------------------

EXTERN_C HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID *ClassGuid, HWND hwndParent)
{
    (void)hwndParent;
    // Starts empty. With ClassGuid set, opening or creating a device of any other setup class
    // fails with ERROR_CLASS_MISMATCH.
    auto set = std::make_shared<winplat::DeviceInfoSet>();
    set->backend = winplat::CurrentProgramBackend();
    if (ClassGuid != nullptr) {
        set->hasClass = true;
        set->classGuid = *ClassGuid;
    }
    return Sets().Add(std::move(set));
}

EXTERN_C HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags)
{
    (void)hwndParent;
    // The checks run in this order: unknown flags first, then a missing interface class, and only
    // then the one supported combination, exactly DIGCF_PRESENT | DIGCF_DEVICEINTERFACE with no
    // enumerator.
    if ((Flags & ~winplat::kKnownClassDevsFlags) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    if ((Flags & DIGCF_DEVICEINTERFACE) != 0 && ClassGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (Flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE) || Enumerator != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<winplat::DeviceInfoSet>();
    set->backend = winplat::CurrentProgramBackend();
    // hasClass stays false, because the GUID here is an interface class and not a setup class.
    // presentOnly makes SetupDiEnumDeviceInterfaces skip disabled interfaces.
    set->presentOnly = true;
    // Without a backend the set is still made, and it is empty.
    if (set->backend) {
        std::vector<winplat::DeviceIdentity> devices;
        const DWORD error = set->backend->EnumerateInterfaceDevices(*ClassGuid, &devices);
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        std::lock_guard<std::mutex> lock(set->mu);
        for (const auto &device : devices) {
            winplat::AddKnownDeviceLocked(*set, device);
        }
    }
    HDEVINFO handle = Sets().Add(std::move(set));
    // A success also clears the last error.
    SetLastError(ERROR_SUCCESS);
    return handle;
}

EXTERN_C BOOL WINAPI SetupDiGetDeviceInfoListDetailW(HDEVINFO DeviceInfoSet,
                                                     PSP_DEVINFO_LIST_DETAIL_DATA_W DeviceInfoSetDetailData)
{
    auto set = Sets().Find(DeviceInfoSet);
    if (!set) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (DeviceInfoSetDetailData == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!winplat::SizeFits(DeviceInfoSetDetailData->cbSize, winplat::kListDetail32,
                           sizeof(SP_DEVINFO_LIST_DETAIL_DATA_W))) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    // A set made without a class reports the all-zero GUID.
    DeviceInfoSetDetailData->ClassGuid = set->hasClass ? set->classGuid : GUID{};
    DeviceInfoSetDetailData->RemoteMachineHandle = nullptr;
    std::memset(DeviceInfoSetDetailData->RemoteMachineName, 0, sizeof DeviceInfoSetDetailData->RemoteMachineName);
    return TRUE;
}

EXTERN_C BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    // An unknown or already destroyed handle fails here.
    if (!Sets().Remove(DeviceInfoSet)) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    return TRUE;
}

// ---- Devices ---------------------------------------------------------------------

EXTERN_C BOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceInstanceId, HWND hwndParent,
                                            DWORD OpenFlags, PSP_DEVINFO_DATA DeviceInfoData)
{
    (void)hwndParent;
    auto set = Sets().Find(DeviceInfoSet);
    if (!set) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (DeviceInstanceId == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // An empty id is ERROR_INVALID_DEVINST_NAME, while a null pointer is ERROR_INVALID_PARAMETER.
    if (DeviceInstanceId[0] == 0) {
        return Fail(ERROR_INVALID_DEVINST_NAME);
    }
    if ((OpenFlags & ~winplat::kKnownOpenFlags) != 0) {
        return Fail(ERROR_INVALID_FLAGS);
    }
    if (DeviceInfoData != nullptr && !winplat::DevInfoSizeOk(DeviceInfoData)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    // Without a machine no id can be found, so this reports it like an unknown id.
    if (!set->backend) {
        return Fail(ERROR_NO_SUCH_DEVINST);
    }
    winplat::DeviceIdentity identity;
    const DWORD error = set->backend->FindDevice(std::u16string_view(DeviceInstanceId), &identity);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    if (set->hasClass && !IsEqualGUID(set->classGuid, identity.classGuid)) {
        return Fail(ERROR_CLASS_MISMATCH);
    }
    std::lock_guard<std::mutex> lock(set->mu);
    // Opening a device the set already holds gives its existing index and record again.
    const size_t index = winplat::AddKnownDeviceLocked(*set, identity);
    if (DeviceInfoData != nullptr) {
        winplat::Describe(set->elements[index], index, DeviceInfoData);
    }
    return TRUE;
}

EXTERN_C BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
    auto set = Sets().Find(DeviceInfoSet);
    if (!set) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (DeviceInfoData == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!winplat::DevInfoSizeOk(DeviceInfoData)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    std::lock_guard<std::mutex> lock(set->mu);
    // Members are the set's elements in insertion order, created devices included. Elements never
    // shrink, so an index names the same device for the life of the set.
    if (MemberIndex >= set->elements.size()) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    winplat::Describe(set->elements[MemberIndex], MemberIndex, DeviceInfoData);
    return TRUE;
}

EXTERN_C BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                       DWORD Property, PDWORD PropertyRegDataType,
                                                       PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                                       PDWORD RequiredSize)
{
    auto set = Sets().Find(DeviceInfoSet);
    if (!set) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    winplat::DeviceInfoElement element;
    // A null, mis-sized or stale record is ERROR_INVALID_PARAMETER.
    if (!winplat::ElementOf(*set, DeviceInfoData, &element)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (Property >= SPDRP_MAXIMUM_PROPERTY) {
        return Fail(ERROR_INVALID_REG_PROPERTY);
    }
    if (PropertyBuffer == nullptr && PropertyBufferSize != 0) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    // A created device not yet registered has no id to ask the machine about.
    if (!set->backend || !element.registered) {
        return Fail(ERROR_NO_SUCH_DEVINST);
    }
    winplat::PropertyData value;
    const DWORD error = set->backend->GetDeviceProperty(element.instanceId, Property, &value);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    const DWORD size = static_cast<DWORD>(value.data.size());
    // The size query: the caller learns size and type, its buffer is untouched.
    if (PropertyBufferSize < size) {
        if (PropertyRegDataType != nullptr) {
            *PropertyRegDataType = value.type;
        }
        if (RequiredSize != nullptr) {
            *RequiredSize = size;
        }
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (size != 0) {
        std::memcpy(PropertyBuffer, value.data.data(), size);
    }
    if (PropertyRegDataType != nullptr) {
        *PropertyRegDataType = value.type;
    }
    if (RequiredSize != nullptr) {
        *RequiredSize = size;
    }
    return TRUE;
}

EXTERN_C HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope,
                                          DWORD HwProfile, DWORD KeyType, REGSAM samDesired)
{
    (void)HwProfile;  // only read for a configuration-specific scope
    // This entry point signals failure with INVALID_HANDLE_VALUE cast to HKEY, not null.
    const HKEY failed = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    auto set = Sets().Find(DeviceInfoSet);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return failed;
    }
    winplat::DeviceInfoElement element;
    if (!winplat::ElementOf(*set, DeviceInfoData, &element)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return failed;
    }
    // Only the global scope and the hardware or software key are accepted.
    if (Scope != DICS_FLAG_GLOBAL || (KeyType != DIREG_DEV && KeyType != DIREG_DRV)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return failed;
    }
    if (!set->backend || !element.registered) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return failed;
    }
    std::u16string path;
    const DWORD error = set->backend->OpenDeviceKey(element.instanceId, KeyType, &path);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return failed;
    }
    // The key handle is tied to the set's backend, so its value reads go to the machine the set
    // came from.
    HKEY key = winplat::AddKeyHandle(set->backend, std::move(path), samDesired);
    SetLastError(ERROR_SUCCESS);
    return key;
}

// ---- Interfaces ----------------------------------------------------------------------

EXTERN_C BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                 const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    auto set = Sets().Find(DeviceInfoSet);
    if (!set) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // With DeviceInfoData given, only the element at this index is walked. That record is checked
    // before the class and output arguments.
    size_t only = 0;
    if (DeviceInfoData != nullptr && !winplat::IndexOf(*set, DeviceInfoData, &only)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!winplat::SizeFits(DeviceInterfaceData->cbSize, winplat::kInterfaceData32, sizeof(SP_DEVICE_INTERFACE_DATA))) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    // Which devices, then their interfaces as the machine has them now.
    std::vector<std::pair<size_t, std::u16string>> devices;
    {
        std::lock_guard<std::mutex> lock(set->mu);
        for (size_t i = 0; i < set->elements.size(); ++i) {
            if ((DeviceInfoData == nullptr || i == only) && set->elements[i].registered) {
                devices.emplace_back(i, set->elements[i].instanceId);
            }
        }
    }
    winplat::InterfaceElement found;
    // MemberIndex counts across devices in set order, skipping disabled interfaces in a
    // present-only set. If device 0 has two counted interfaces and device 1 has one, MemberIndex 2
    // is device 1's first. Interfaces are fetched anew on each call, so indices shift when the
    // machine changes.
    DWORD seen = 0;
    bool have = false;
    for (const auto &[index, instanceId] : devices) {
        // Without a backend nothing is counted, and the call ends in ERROR_NO_MORE_ITEMS.
        if (!set->backend) {
            break;
        }
        std::vector<winplat::InterfaceIdentity> interfaces;
        const DWORD error = set->backend->EnumerateDeviceInterfaces(instanceId, *InterfaceClassGuid, &interfaces);
        if (error == ERROR_NO_SUCH_DEVINST) {
            continue;  // gone since it joined the set: it has no interfaces now
        }
        if (error != ERROR_SUCCESS) {
            return Fail(error);
        }
        for (const auto &itf : interfaces) {
            if (set->presentOnly && !itf.enabled) {
                continue;
            }
            if (seen++ == MemberIndex) {
                found.path = itf.path;
                found.classGuid = itf.classGuid;
                found.flags = itf.enabled ? SPINT_ACTIVE : 0;
                found.device = index;
                have = true;
                break;
            }
        }
        if (have) {
            break;
        }
    }
    if (!have) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    std::lock_guard<std::mutex> lock(set->mu);
    size_t slot = 0;
    // The same interface of the same device reuses its slot and only gets its flags refreshed, so
    // enumerating again does not add entries. Records stay valid because the vector never shrinks.
    while (slot < set->interfaces.size() &&
           !(set->interfaces[slot].device == found.device && set->interfaces[slot].path == found.path)) {
        ++slot;
    }
    if (slot == set->interfaces.size()) {
        set->interfaces.push_back(found);
    } else {
        set->interfaces[slot].flags = found.flags;
    }
    DeviceInterfaceData->InterfaceClassGuid = found.classGuid;
    DeviceInterfaceData->Flags = found.flags;
    // The slot is stored plus one, as with device records, and SetupDiGetDeviceInterfaceDetailW
    // reads it back.
    DeviceInterfaceData->Reserved = static_cast<ULONG_PTR>(slot + 1);
    return TRUE;
}

EXTERN_C BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet,
                                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                                      DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                      PSP_DEVINFO_DATA DeviceInfoData)
{
    auto set = Sets().Find(DeviceInfoSet);
    if (!set) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // A bad interface record is ERROR_INVALID_PARAMETER, and faults in the buffers checked after
    // it are ERROR_INVALID_USER_BUFFER.
    if (DeviceInterfaceData == nullptr ||
        !winplat::SizeFits(DeviceInterfaceData->cbSize, winplat::kInterfaceData32, sizeof(SP_DEVICE_INTERFACE_DATA)) ||
        DeviceInterfaceData->Reserved == 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (DeviceInterfaceDetailData != nullptr) {
        // A given detail buffer must hold at least the header and one WCHAR. A null one must come
        // with size 0, which is the size query.
        if (!winplat::SizeFits(DeviceInterfaceDetailData->cbSize, winplat::kInterfaceDetail32,
                               sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) ||
            DeviceInterfaceDetailDataSize < winplat::kDetailPathOffset + sizeof(WCHAR)) {
            return Fail(ERROR_INVALID_USER_BUFFER);
        }
    } else if (DeviceInterfaceDetailDataSize != 0) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (DeviceInfoData != nullptr && !winplat::DevInfoSizeOk(DeviceInfoData)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    std::lock_guard<std::mutex> lock(set->mu);
    const size_t slot = static_cast<size_t>(DeviceInterfaceData->Reserved - 1);
    // A Reserved beyond the slots the set has handed out is refused.
    if (slot >= set->interfaces.size()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const winplat::InterfaceElement &itf = set->interfaces[slot];
    // Bytes for the header plus the path and its terminator. With DevicePath at offset 4, a
    // 10-unit path needs 4 + 11 * 2 = 26 bytes.
    const DWORD needed = static_cast<DWORD>(winplat::kDetailPathOffset + (itf.path.size() + 1) * sizeof(WCHAR));
    if (DeviceInterfaceDetailDataSize < needed) {
        if (RequiredSize != nullptr) {
            *RequiredSize = needed;
        }
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(DeviceInterfaceDetailData->DevicePath, itf.path.c_str(), (itf.path.size() + 1) * sizeof(WCHAR));
    if (DeviceInfoData != nullptr) {
        // Names the interface's own device, which may differ from any device record the caller
        // passed in earlier.
        winplat::Describe(set->elements[itf.device], itf.device, DeviceInfoData);
    }
    return TRUE;
}

// ---- Creating and removing devices -----------------------------------------------------

EXTERN_C BOOL WINAPI SetupDiGetINFClassW(PCWSTR InfName, LPGUID ClassGuid, PWSTR ClassName, DWORD ClassNameSize,
                                         PDWORD RequiredSize)
{
    // The arguments are checked before the machine is looked for. A missing machine is
    // ERROR_NOT_READY, and an empty name is ERROR_FILE_NOT_FOUND without asking the backend.
    if (InfName == nullptr || ClassGuid == nullptr || (ClassName == nullptr && ClassNameSize != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    auto backend = winplat::CurrentProgramBackend();
    if (!backend) {
        return Fail(winplat::kNoMachine);
    }
    if (InfName[0] == 0) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    std::u16string name;
    GUID guid{};
    const DWORD error = backend->GetInfClass(winplat::AbsoluteFilePath(InfName), &name, &guid);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    // Counted in characters with the terminator, so a class "Net" needs 4.
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (ClassNameSize < needed) {
        if (RequiredSize != nullptr) {
            *RequiredSize = needed;
        }
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // ClassGuid is written only on success; on ERROR_INSUFFICIENT_BUFFER only RequiredSize is set.
    std::memcpy(ClassName, name.c_str(), needed * sizeof(WCHAR));
    *ClassGuid = guid;
    if (RequiredSize != nullptr) {
        *RequiredSize = needed;
    }
    return TRUE;
}

EXTERN_C BOOL WINAPI SetupDiCreateDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceName, const GUID *ClassGuid,
                                              PCWSTR DeviceDescription, HWND hwndParent, DWORD CreationFlags,
                                              PSP_DEVINFO_DATA DeviceInfoData)
{
    (void)DeviceDescription;  // the INF's description is what the device gets on installation
    (void)hwndParent;
    auto set = Sets().Find(DeviceInfoSet);
    if (!set) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // Check order: null name, then flags, then class, then record size. An empty name or one with
    // a backslash is refused only after the generate-id test.
    if (DeviceName == nullptr) {
        return Fail(ERROR_INVALID_DEVINST_NAME);
    }
    if ((CreationFlags & ~(DICD_GENERATE_ID | winplat::kInheritClassDrivers)) != 0) {
        return Fail(ERROR_INVALID_FLAGS);
    }
    if (ClassGuid == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (set->hasClass && !IsEqualGUID(set->classGuid, *ClassGuid)) {
        return Fail(ERROR_CLASS_MISMATCH);
    }
    if (DeviceInfoData != nullptr && !winplat::DevInfoSizeOk(DeviceInfoData)) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if ((CreationFlags & DICD_GENERATE_ID) == 0) {
        return Fail(ERROR_NOT_SUPPORTED);  // the machine makes root device ids itself
    }
    const std::u16string_view name(DeviceName);
    // The name becomes the class part of ROOT\<CLASS>\NNNN, so it cannot hold a separator.
    if (name.empty() || name.find(u'\\') != std::u16string_view::npos) {
        return Fail(ERROR_INVALID_DEVINST_NAME);
    }
    winplat::DeviceInfoElement element;
    element.classGuid = *ClassGuid;
    // A fresh number lets records name the device before it has an id. BindDevInst ties it to the
    // machine's id on registration.
    element.devInst = winplat::NewDevInst();
    element.registered = false;
    element.className = std::u16string(name);
    std::lock_guard<std::mutex> lock(set->mu);
    set->elements.push_back(std::move(element));
    const size_t index = set->elements.size() - 1;
    if (DeviceInfoData != nullptr) {
        winplat::Describe(set->elements[index], index, DeviceInfoData);
    }
    return TRUE;
}

EXTERN_C BOOL WINAPI SetupDiSetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                       DWORD Property, const BYTE *PropertyBuffer,
                                                       DWORD PropertyBufferSize)
{
    auto set = Sets().Find(DeviceInfoSet);
    if (!set) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    size_t index = 0;
    if (!winplat::IndexOf(*set, DeviceInfoData, &index)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (Property >= SPDRP_MAXIMUM_PROPERTY) {
        return Fail(ERROR_INVALID_REG_PROPERTY);
    }
    if (PropertyBuffer == nullptr && PropertyBufferSize != 0) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    std::vector<std::u16string> ids;
    // The hardware ids are parsed strictly before the lock is taken. For example u"PCI\\X\0\0"
    // gives one id, and data without the closing empty entry is ERROR_INVALID_DATA.
    if (Property == SPDRP_HARDWAREID && !winplat::ParseRegMultiSz(PropertyBuffer, PropertyBufferSize, &ids)) {
        return Fail(ERROR_INVALID_DATA);
    }
    std::lock_guard<std::mutex> lock(set->mu);
    winplat::DeviceInfoElement &element = set->elements[index];
    // Only the hardware ids of a created device still waiting to be registered can be set. Setting
    // them again replaces the earlier list.
    if (Property != SPDRP_HARDWAREID || element.registered || element.registering) {
        return Fail(ERROR_NOT_SUPPORTED);
    }
    element.hardwareIds = std::move(ids);
    return TRUE;
}

EXTERN_C BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                               PSP_DEVINFO_DATA DeviceInfoData)
{
    auto set = Sets().Find(DeviceInfoSet);
    if (!set) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    size_t index = 0;
    if (!winplat::IndexOf(*set, DeviceInfoData, &index)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Only registering and removal are supported; other functions are ERROR_NOT_SUPPORTED after
    // the record check.
    if (InstallFunction != DIF_REGISTERDEVICE && InstallFunction != DIF_REMOVE) {
        return Fail(ERROR_NOT_SUPPORTED);
    }
    if (!set->backend) {
        return Fail(winplat::kNoMachine);
    }
    winplat::DeviceInfoElement element;
    {
        std::lock_guard<std::mutex> lock(set->mu);
        winplat::DeviceInfoElement &e = set->elements[index];
        if (InstallFunction == DIF_REGISTERDEVICE) {
            if (e.registered || e.registering) {
                return Fail(ERROR_DEVINST_ALREADY_EXISTS);
            }
            // Marked while still under the lock, so a second registration racing this one gets
            // ERROR_DEVINST_ALREADY_EXISTS instead of making a second node.
            e.registering = true;
        } else if (!e.registered) {
            return Fail(ERROR_NO_SUCH_DEVINST);
        }
        // The copy lets the machine be called without the set's lock.
        element = e;
    }
    if (InstallFunction == DIF_REMOVE) {
        // The element stays in the set marked registered, so later look-ups go to the machine and
        // get its answer.
        const DWORD error = set->backend->RemoveDevice(element.instanceId);
        return error == ERROR_SUCCESS ? TRUE : Fail(error);
    }
    std::u16string instanceId;
    const DWORD error =
        set->backend->RegisterRootDevice(element.className, element.classGuid, element.hardwareIds, &instanceId);
    std::lock_guard<std::mutex> lock(set->mu);
    winplat::DeviceInfoElement &e = set->elements[index];
    // Cleared on failure too, so a failed registration can be tried again.
    e.registering = false;
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    e.registered = true;
    e.instanceId = instanceId;
    // Ties the number already in the caller's record to the machine's new id, so DevInstOf for
    // that id gives the same number.
    winplat::BindDevInst(e.devInst, instanceId);
    return TRUE;
}

EXTERN_C BOOL WINAPI UpdateDriverForPlugAndPlayDevicesW(HWND hwndParent, LPCWSTR HardwareId, LPCWSTR FullInfPath,
                                                        DWORD InstallFlags, PBOOL bRebootRequired)
{
    (void)hwndParent;
    if (HardwareId == nullptr || FullInfPath == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if ((InstallFlags & ~static_cast<DWORD>(INSTALLFLAG_FORCE)) != 0) {
        return Fail(ERROR_INVALID_FLAGS);
    }
    auto backend = winplat::CurrentProgramBackend();
    if (!backend) {
        return Fail(winplat::kNoMachine);
    }
    // An empty hardware id matches no device and is refused without asking the backend. A missing
    // machine is reported first.
    if (HardwareId[0] == 0) {
        return Fail(ERROR_NO_SUCH_DEVINST);
    }
    if (FullInfPath[0] == 0) {
        return Fail(ERROR_FILE_NOT_FOUND);
    }
    const DWORD error = backend->UpdateDriver(HardwareId, winplat::AbsoluteFilePath(FullInfPath));
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    // A success never asks for a reboot.
    if (bRebootRequired != nullptr) {
        *bRebootRequired = FALSE;
    }
    return TRUE;
}
