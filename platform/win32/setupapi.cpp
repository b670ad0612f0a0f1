// SetupAPI over the installed ProgramBackend: device information sets are
// kept here, device facts are asked of the backend when a call needs them.
#include <setupapi.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "handletable.h"
#include "programapi.h"
#include "widestring.h"

namespace winplat {

namespace {

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// DevInst values name devices process-wide, one per instance id (compared
// without case), as the configuration manager's device node handles do.
DWORD DevInstOf(std::u16string_view instanceId)
{
    static std::mutex mu;
    static std::map<std::u16string, DWORD> numbers;  // guarded by mu
    std::lock_guard<std::mutex> lock(mu);
    auto [it, inserted] = numbers.emplace(UpperAscii(instanceId), 0);
    if (inserted) {
        it->second = static_cast<DWORD>(numbers.size());
    }
    return it->second;
}

struct DeviceInfoElement {
    std::u16string instanceId;
    GUID classGuid{};
    DWORD devInst = 0;
};

struct DeviceInfoSet {
    std::shared_ptr<ProgramBackend> backend;  // the one installed when the set was made
    bool hasClass = false;
    GUID classGuid{};
    std::mutex mu;
    std::vector<DeviceInfoElement> elements;  // guarded by mu; never shrinks
};

HandleTable<DeviceInfoSet> &Sets()
{
    static HandleTable<DeviceInfoSet> table(0x7F02);
    return table;
}

void Describe(const DeviceInfoElement &element, size_t index, PSP_DEVINFO_DATA data)
{
    data->ClassGuid = element.classGuid;
    data->DevInst = element.devInst;
    data->Reserved = static_cast<ULONG_PTR>(index + 1);
}

// The element a caller's record names, or false.
bool ElementOf(DeviceInfoSet &set, const SP_DEVINFO_DATA *data, DeviceInfoElement *out)
{
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->Reserved == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(set.mu);
    const size_t index = static_cast<size_t>(data->Reserved - 1);
    if (index >= set.elements.size() || set.elements[index].devInst != data->DevInst) {
        return false;
    }
    *out = set.elements[index];
    return true;
}

constexpr DWORD kKnownOpenFlags = 0x00000002 /* inherit class drivers */ | 0x00000004 /* cancel remove */;

}  // namespace

}  // namespace winplat

EXTERN_C HDEVINFO WINAPI SetupDiCreateDeviceInfoList(const GUID *ClassGuid, HWND hwndParent)
{
    (void)hwndParent;
    auto set = std::make_shared<winplat::DeviceInfoSet>();
    set->backend = winplat::CurrentProgramBackend();
    if (ClassGuid != nullptr) {
        set->hasClass = true;
        set->classGuid = *ClassGuid;
    }
    return winplat::Sets().Add(std::move(set));
}

EXTERN_C BOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceInstanceId, HWND hwndParent,
                                            DWORD OpenFlags, PSP_DEVINFO_DATA DeviceInfoData)
{
    (void)hwndParent;
    auto set = winplat::Sets().Find(DeviceInfoSet);
    if (!set) {
        return winplat::Fail(ERROR_INVALID_HANDLE);
    }
    if (DeviceInstanceId == nullptr) {
        return winplat::Fail(ERROR_INVALID_PARAMETER);
    }
    if (DeviceInstanceId[0] == 0) {
        return winplat::Fail(ERROR_INVALID_DEVINST_NAME);
    }
    if ((OpenFlags & ~winplat::kKnownOpenFlags) != 0) {
        return winplat::Fail(ERROR_INVALID_FLAGS);
    }
    if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return winplat::Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (!set->backend) {
        return winplat::Fail(ERROR_NO_SUCH_DEVINST);
    }
    winplat::DeviceIdentity identity;
    const DWORD error = set->backend->FindDevice(std::u16string_view(DeviceInstanceId), &identity);
    if (error != ERROR_SUCCESS) {
        return winplat::Fail(error);
    }
    if (set->hasClass && !IsEqualGUID(set->classGuid, identity.classGuid)) {
        return winplat::Fail(ERROR_CLASS_MISMATCH);
    }
    const std::u16string key = winplat::UpperAscii(identity.instanceId);
    std::lock_guard<std::mutex> lock(set->mu);
    size_t index = 0;
    while (index < set->elements.size() && winplat::UpperAscii(set->elements[index].instanceId) != key) {
        ++index;
    }
    if (index == set->elements.size()) {
        winplat::DeviceInfoElement element;
        element.instanceId = identity.instanceId;
        element.classGuid = identity.classGuid;
        element.devInst = winplat::DevInstOf(identity.instanceId);
        set->elements.push_back(std::move(element));
    }
    if (DeviceInfoData != nullptr) {
        winplat::Describe(set->elements[index], index, DeviceInfoData);
    }
    return TRUE;
}

EXTERN_C BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                       DWORD Property, PDWORD PropertyRegDataType,
                                                       PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                                       PDWORD RequiredSize)
{
    auto set = winplat::Sets().Find(DeviceInfoSet);
    if (!set) {
        return winplat::Fail(ERROR_INVALID_HANDLE);
    }
    winplat::DeviceInfoElement element;
    if (!winplat::ElementOf(*set, DeviceInfoData, &element)) {
        return winplat::Fail(ERROR_INVALID_PARAMETER);
    }
    if (Property >= SPDRP_MAXIMUM_PROPERTY) {
        return winplat::Fail(ERROR_INVALID_REG_PROPERTY);
    }
    if (PropertyBuffer == nullptr && PropertyBufferSize != 0) {
        return winplat::Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (!set->backend) {
        return winplat::Fail(ERROR_NO_SUCH_DEVINST);
    }
    winplat::PropertyData value;
    const DWORD error = set->backend->GetDeviceProperty(element.instanceId, Property, &value);
    if (error != ERROR_SUCCESS) {
        return winplat::Fail(error);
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
        return winplat::Fail(ERROR_INSUFFICIENT_BUFFER);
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

EXTERN_C BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    if (!winplat::Sets().Remove(DeviceInfoSet)) {
        return winplat::Fail(ERROR_INVALID_HANDLE);
    }
    return TRUE;
}
