// What programs ask the machine beyond device I/O: interface enumeration,
// device keys and their values, the machine's facts, device-change
// broadcasts and the setup class of an INF (see machine.h).
#include "machine/machine.h"

#include <setupapi.h>

#include <filesystem>

namespace simmachine {

namespace {

// Programs read and write device keys, nothing else of the registry.
bool BelowEnumRoot(std::u16string_view keyPath)
{
    // Passes only when the path is the root itself followed by a backslash and at least one more
    // character. The root alone, the root plus a bare backslash, or a sibling key that merely
    // begins with the root's text are all refused. The prefix check ignores case.
    const std::u16string_view root = Registry::kEnumRoot;
    return keyPath.size() > root.size() + 1 && StartsWithNoCase(keyPath, root) && keyPath[root.size()] == u'\\';
}

}  // namespace

// Returns one identity per device that has an interface of this class, in the order of each
// device's first such interface. Devices are deduplicated by a case-insensitive linear scan. The
// call always succeeds, even when the list is empty.
DWORD Machine::EnumerateInterfaceDevices(const GUID &interfaceClass, std::vector<winplat::DeviceIdentity> *out)
{
    std::vector<winplat::DeviceIdentity> devices;
    for (const DeviceInterface &itf : tree_.InterfacesOfClass(interfaceClass)) {
        const bool listed = std::any_of(devices.begin(), devices.end(), [&](const winplat::DeviceIdentity &d) {
            return EqualsNoCase(d.instanceId, itf.instanceId);
        });
        DeviceNode node;
        // A node that can no longer be found, because it left between the two queries, is skipped
        // rather than failing the call.
        if (!listed && tree_.GetDevice(itf.instanceId, &node)) {
            // Uses the node's own instance id spelling and its setup class GUID, not the interface
            // class.
            devices.push_back({node.instanceId, node.classGuid});
        }
    }
    *out = std::move(devices);
    return ERROR_SUCCESS;
}

DWORD Machine::EnumerateDeviceInterfaces(std::u16string_view instanceId, const GUID &interfaceClass,
                                         std::vector<winplat::InterfaceIdentity> *out)
{
    DeviceNode node;
    if (!tree_.GetDevice(instanceId, &node)) {
        return ERROR_NO_SUCH_DEVINST;
    }
    std::vector<winplat::InterfaceIdentity> interfaces;
    // Looks interfaces up by the node's stored spelling of the id, not the caller's, which may
    // differ in case.
    for (const DeviceInterface &itf : tree_.InterfacesOfDevice(node.instanceId)) {
        if (IsEqualGUID(itf.classGuid, interfaceClass)) {
            // Interfaces of an absent device are still listed but reported as disabled.
            interfaces.push_back({itf.path, itf.classGuid, itf.enabled && node.present});
        }
    }
    *out = std::move(interfaces);
    return ERROR_SUCCESS;
}

DWORD Machine::OpenDeviceKey(std::u16string_view instanceId, DWORD keyType, std::u16string *keyPath)
{
    DeviceNode node;
    if (!tree_.GetDevice(instanceId, &node)) {
        return ERROR_NO_SUCH_DEVINST;
    }
    switch (keyType) {
    case DIREG_DEV: {
        // Hands back a path, not an open key. Programs then pass it to QueryValue or SetValue,
        // which accept it because it lies below the enum root.
        std::u16string path = Registry::HardwareKeyPath(node.instanceId);
        if (!registry_.KeyExists(path)) {
            return ERROR_KEY_DOES_NOT_EXIST;
        }
        *keyPath = std::move(path);
        return ERROR_SUCCESS;
    }
    case DIREG_DRV:
        return ERROR_KEY_DOES_NOT_EXIST;  // the machine keeps no software keys
    default:
        return ERROR_INVALID_FLAGS;
    }
}

DWORD Machine::QueryValue(std::u16string_view keyPath, std::u16string_view name, winplat::PropertyData *out)
{
    if (!BelowEnumRoot(keyPath)) {
        return ERROR_ACCESS_DENIED;
    }
    RegValue value;
    const LONG err = registry_.GetValue(keyPath, name, &value);
    // A missing value in an existing key stays ERROR_FILE_NOT_FOUND. Only a key that no longer
    // exists becomes ERROR_KEY_DELETED.
    if (err == ERROR_FILE_NOT_FOUND && !registry_.KeyExists(keyPath)) {
        return ERROR_KEY_DELETED;
    }
    if (err != ERROR_SUCCESS) {
        return static_cast<DWORD>(err);
    }
    out->type = value.type;
    out->data = std::move(value.data);
    return ERROR_SUCCESS;
}

DWORD Machine::SetValue(std::u16string_view keyPath, std::u16string_view name, DWORD type, const BYTE *data,
                        DWORD size)
{
    if (!BelowEnumRoot(keyPath)) {
        return ERROR_ACCESS_DENIED;
    }
    // Finish runs before any return below, so the persistence hook sees this write exactly once
    // whatever the outcome.
    PersistScope persist(*this);
    const LONG err = registry_.SetValue(keyPath, name, type, data, size);
    // A value that could not be saved is a failed write for the program.
    const MachineResult saved = persist.Finish(MachineResult{});
    // A not-found from the registry write is reported as a deleted key, matching QueryValue.
    if (err == ERROR_FILE_NOT_FOUND) {
        return ERROR_KEY_DELETED;
    }
    // A hook failure only turns a successful write into an error. A write that already failed
    // keeps its own code.
    if (err == ERROR_SUCCESS && !saved) {
        return winplat::Win32ErrorFromHResult(saved.hr);
    }
    return static_cast<DWORD>(err);
}

DWORD Machine::GetSystemFacts(winplat::SystemFacts *out)
{
    // Takes one copy of the facts, so every field comes from the same setting even if SetFacts
    // runs concurrently.
    const MachineFacts facts = Facts();
    out->majorVersion = facts.majorVersion;
    out->minorVersion = facts.minorVersion;
    out->buildNumber = facts.buildNumber;
    out->servicePackMajor = facts.servicePackMajor;
    out->servicePackMinor = facts.servicePackMinor;
    out->processorArchitecture = facts.processorArchitecture;
    return ERROR_SUCCESS;
}

uint64_t Machine::SubscribeDeviceChanges(std::function<void(const winplat::DeviceChange &)> callback)
{
    return broadcaster_->Subscribe(std::move(callback));
}

void Machine::UnsubscribeDeviceChanges(uint64_t id) { broadcaster_->Unsubscribe(id); }

DWORD Machine::GetInfClass(std::u16string_view infPath, std::u16string *className, GUID *classGuid)
{
    const std::string path = ToUtf8(infPath);
    std::error_code ec;
    // A filesystem error is folded into not-found.
    if (!std::filesystem::is_regular_file(path, ec)) {
        return ERROR_FILE_NOT_FOUND;
    }
    InfFile inf;
    InfError error;
    if (!InfFile::Load(path, &inf, &error)) {
        return ERROR_GENERAL_SYNTAX;
    }
    const InfLine *name = inf.FindKey(u"Version", u"Class");
    if (name == nullptr || name->fields.empty() || name->fields[0].empty()) {
        return ERROR_INVALID_CLASS;
    }
    GUID guid{};
    const InfLine *guidLine = inf.FindKey(u"Version", u"ClassGuid");
    // ClassGuid is optional; without it the GUID stays value-initialized. When present, it must
    // parse, or the INF counts as having no valid class. Outputs are written only on success.
    if (guidLine != nullptr && (guidLine->fields.empty() || !winplat::GuidFromBracedString(guidLine->fields[0], &guid))) {
        return ERROR_INVALID_CLASS;
    }
    *className = name->fields[0];
    *classGuid = guid;
    return ERROR_SUCCESS;
}

}  // namespace simmachine
