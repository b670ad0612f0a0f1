// The driver store and class installation (see inf.h).

#include <set>

#include "inf.h"
#include "machinetext.h"

namespace simmachine {

// A package whose infPath matches exactly replaces the old one in the same slot, so store order is
// kept. A new infPath goes at the end.
void DriverStore::Add(DriverPackage package)
{
    auto p = std::make_shared<const DriverPackage>(std::move(package));
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &existing : packages_) {
        if (existing->infPath == p->infPath) {
            existing = std::move(p);
            return;
        }
    }
    packages_.push_back(std::move(p));
}

// Returns a copy of the pointer list, so callers can walk it without the lock while Add swaps
// entries.
std::vector<std::shared_ptr<const DriverPackage>> DriverStore::Packages() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return packages_;
}

// Hardware ids are tried in the caller's order, and for each id every package in store order. With
// ids {A, B}, where the first package matches only B and the second matches A, the second package
// wins. match is written only when this returns true.
bool DriverStore::FindDriverFor(const std::vector<std::u16string> &hardwareIds, DriverMatch *match) const
{
    const auto packages = Packages();
    for (const auto &id : hardwareIds) {
        for (const auto &p : packages) {
            size_t model;
            if (MatchModel(*p, {id}, &model, nullptr)) {
                match->package = p;
                match->model = model;
                match->hardwareId = id;
                return true;
            }
        }
    }
    return false;
}

namespace {

// Port names are handed out one install at a time, so two ports installed at
// once cannot both take the same free number.
std::mutex portNameMutex;

// n of "COMn" (n >= 1), or 0.
unsigned ComNumber(std::u16string_view name)
{
    // "COM" alone and names longer than 9 characters give 0, so at most six digits are read and n
    // stays below 1000000. "COM12" gives 12, "COM1X" gives 0, and "COM0" also gives 0, the same as
    // having no number.
    if (!StartsWithNoCase(name, u"COM") || name.size() == 3 || name.size() > 9) {
        return 0;
    }
    unsigned n = 0;
    for (char16_t c : name.substr(3)) {
        if (c < u'0' || c > u'9') {
            return 0;
        }
        n = n * 10 + unsigned(c - u'0');
    }
    return n;
}

// A PortName value that cannot be read yields an empty string, which ComNumber turns into 0.
std::u16string PortNameOf(const Registry &registry, std::u16string_view instanceId)
{
    RegValue v;
    if (registry.GetValue(Registry::HardwareKeyPath(instanceId), u"PortName", &v) != ERROR_SUCCESS) {
        return {};
    }
    return RegText(v);
}

InstallResult Failed(LONG error, std::string message)
{
    InstallResult r;
    r.error = error;
    r.message = std::move(message);
    return r;
}

}  // namespace

InstallResult InstallDevice(Registry &registry, DeviceTree &tree, std::u16string_view instanceId,
                            const DriverPackage &package)
{
    // Prefix for every failure message, naming both the package and the device.
    const std::string who = "installing " + package.infPath + " on " + ToUtf8(instanceId) + ": ";
    DeviceNode device;
    if (!tree.GetDevice(instanceId, &device)) {
        return Failed(ERROR_NO_SUCH_DEVINST, who + "no such device");
    }
    // Hardware ids come first, then compatible ids. On a match, MatchModel stores an index into
    // package.models in result.model.
    std::vector<std::u16string> ids = device.hardwareIds;
    ids.insert(ids.end(), device.compatibleIds.begin(), device.compatibleIds.end());
    InstallResult result;
    if (!MatchModel(package, ids, &result.model, nullptr)) {
        return Failed(ERROR_NOT_FOUND, who + "the package lists none of the device's hardware ids");
    }
    const DriverModel &model = package.models[result.model];

    const std::u16string deviceKey = Registry::DeviceKeyPath(device.instanceId);
    const std::u16string hardwareKey = Registry::HardwareKeyPath(device.instanceId);
    LONG err = registry.CreateKey(hardwareKey);
    if (err != ERROR_SUCCESS) {
        return Failed(err, who + "cannot create the hardware key " + ToUtf8(hardwareKey));
    }

    for (const AddRegEntry &e : model.hardwareAddReg) {
        // HKR means the device's hardware key; any other root writes under HKLM.
        std::u16string key = e.root == u"HKR" ? hardwareKey : u"HKLM";
        if (!e.subkey.empty()) {
            key += u'\\';
            key += e.subkey;
        }
        err = registry.CreateKey(key);
        if (err == ERROR_SUCCESS && !e.keyOnly) {
            RegValue existing;
            // With noClobber, an existing value is left as it is. A keyOnly entry creates just the
            // key.
            if (!(e.noClobber && registry.GetValue(key, e.valueName, &existing) == ERROR_SUCCESS)) {
                err = registry.SetValue(key, e.valueName, e.value);
            }
        }
        // The first failing entry stops the install, and entries already written stay in the
        // registry.
        if (err != ERROR_SUCCESS) {
            return Failed(err, who + "AddReg of line " + std::to_string(e.lineNumber) + " into " + ToUtf8(key) +
                                   " failed with error " + std::to_string(err));
        }
    }

    std::u16string friendlyName;
    if (EqualsNoCase(package.className, u"Ports")) {
        // The lock is held from reading every port's number until this device's PortName is
        // written, so two installs cannot both see the same number as free.
        std::lock_guard<std::mutex> lock(portNameMutex);
        std::set<unsigned> held;
        // Collects the COM numbers of all other devices. This device's own earlier name is read
        // separately below.
        for (const DeviceNode &other : tree.Devices()) {
            if (!EqualsNoCase(other.instanceId, device.instanceId)) {
                if (unsigned n = ComNumber(PortNameOf(registry, other.instanceId))) {
                    held.insert(n);
                }
            }
        }
        // A reinstalled port keeps its name, unless another port took it.
        unsigned number = ComNumber(PortNameOf(registry, device.instanceId));
        // A free earlier number is kept; otherwise the lowest free number is taken. With held {1,
        // 2, 4} and no earlier name, number becomes 3. With held {3} and an earlier COM3, it
        // becomes 1.
        if (number == 0 || held.count(number)) {
            number = 1;
            while (held.count(number)) {
                ++number;
            }
        }
        result.portName = u"COM" + Utf16(std::to_string(number));
        err = registry.SetValue(hardwareKey, u"PortName", RegSz(result.portName));
        if (err != ERROR_SUCCESS) {
            return Failed(err, who + "cannot write PortName");
        }
        // For example, a model description "Serial" with COM3 gives "Serial (COM3)". Only Ports
        // installs get a friendly name.
        friendlyName = model.description + u" (" + result.portName + u")";
    }

    // The device's own key records what was installed, as Windows keeps it,
    // so the node can be rebuilt from the registry after a restart.
    const std::u16string classGuid = GuidToLowerString(package.classGuid);
    std::vector<std::pair<std::u16string, RegValue>> values = {
        {u"HardwareID", RegMultiSz(device.hardwareIds)},
        {u"DeviceDesc", RegSz(model.description)},
        {u"Class", RegSz(package.className)},
        {u"ClassGUID", RegSz(classGuid)},
        {u"Service", RegSz(model.umdfService)},
    };
    // CompatibleIDs and FriendlyName are written only when there is something to write.
    if (!device.compatibleIds.empty()) {
        values.push_back({u"CompatibleIDs", RegMultiSz(device.compatibleIds)});
    }
    if (!friendlyName.empty()) {
        values.push_back({u"FriendlyName", RegSz(friendlyName)});
    }
    for (const auto &[name, value] : values) {
        err = registry.SetValue(deviceKey, name, value);
        if (err != ERROR_SUCCESS) {
            return Failed(err, who + "cannot write " + ToUtf8(name) + " into the device key");
        }
    }

    // The in-memory node is updated last, after every registry write has succeeded. ModifyDevice
    // keeps the node's id, PDO name and presence as they were.
    err = tree.ModifyDevice(device.instanceId, [&](DeviceNode &d) {
        d.description = model.description;
        d.className = package.className;
        d.classGuid = package.classGuid;
        d.service = model.umdfService;
        if (!friendlyName.empty()) {
            d.friendlyName = friendlyName;
        }
    });
    if (err != ERROR_SUCCESS) {
        return Failed(err, who + "the device went away during installation");
    }
    return result;
}

// Returns the tree's result, such as ERROR_FILE_NOT_FOUND for an unknown id, but the key is
// deleted either way. When the node is known, its stored id is used for the key path instead of
// the caller's spelling.
LONG UninstallDevice(Registry &registry, DeviceTree &tree, std::u16string_view instanceId)
{
    DeviceNode device;
    const bool known = tree.GetDevice(instanceId, &device);
    const LONG err = tree.RemoveDevice(instanceId);
    // The key goes even when the node is already gone, so nothing stale is
    // left for the next device that gets this instance id.
    registry.DeleteKey(Registry::DeviceKeyPath(known ? std::u16string_view(device.instanceId) : instanceId));
    return err;
}

}  // namespace simmachine
