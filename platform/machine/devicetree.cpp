#include "devicetree.h"

#include <algorithm>

namespace simmachine {

namespace {

constexpr size_t kMaxDeviceIdLength = 200;  // as Windows limits device instance ids

// Rejects empty ids, ids over 200 characters, a leading or trailing backslash, and an empty path
// part from a doubled backslash. "ROOT\PORTS\0000" passes; "ROOT\\PORTS" fails.
bool ValidInstanceId(std::u16string_view id)
{
    if (id.empty() || id.size() > kMaxDeviceIdLength || id.front() == u'\\' || id.back() == u'\\' ||
        id.find(u"\\\\") != std::u16string_view::npos) {
        return false;
    }
    return true;
}

// The DOS device name a link name stands for, or empty for a form we do not
// know.
std::u16string DosName(std::u16string_view link)
{
    for (std::u16string_view prefix : {std::u16string_view(DeviceTree::kDosDevicesGlobal),
                                       std::u16string_view(u"\\DosDevices\\"), std::u16string_view(u"\\??\\")}) {
        if (StartsWithNoCase(link, prefix)) {
            std::u16string_view name = link.substr(prefix.size());
            if (name.empty() || name.find(u'\\') != std::u16string_view::npos) {
                return {};
            }
            return std::u16string(name);
        }
    }
    return {};
}

// Appends exactly eight upper-case hex digits, most significant first and zero-padded, so 0x1A
// appends "0000001A".
void AppendHex8Upper(std::u16string &out, uint32_t v)
{
    static const char16_t hex[] = u"0123456789ABCDEF";
    for (int shift = 28; shift >= 0; shift -= 4) {
        out.push_back(hex[(v >> shift) & 0xF]);
    }
}

}  // namespace

// Each backslash of the instance id becomes '#', then '#' and the lower-case class GUID follow. A
// reference string, if any, is added after a backslash. For example, "ROOT\X\0000" with reference
// "a" gives \\?\ROOT#X#0000#<guid>\a.
std::u16string DeviceTree::InterfacePath(std::u16string_view instanceId, const GUID &classGuid,
                                         std::u16string_view referenceString)
{
    std::u16string path = u"\\\\?\\";
    for (char16_t c : instanceId) {
        path.push_back(c == u'\\' ? u'#' : c);
    }
    path += u'#';
    path += GuidToLowerString(classGuid);
    if (!referenceString.empty()) {
        path += u'\\';
        path += referenceString;
    }
    return path;
}

std::u16string DeviceTree::UsbInstanceId(std::u16string_view deviceId, std::u16string_view location)
{
    // FNV-1a over the upper-cased location: stable across runs and builds.
    uint32_t hash = 2166136261u;
    // Each UTF-16 unit is hashed as two bytes, low byte first, so case differences in the location
    // do not change the id. An empty location leaves the hash at its starting value.
    for (char16_t c : location) {
        const char16_t u = AsciiUpper(c);
        hash = (hash ^ (u & 0xFF)) * 16777619u;
        hash = (hash ^ (u >> 8)) * 16777619u;
    }
    // Result shape: deviceId, then "\6&", eight hex digits of the hash, then "&0&0000".
    std::u16string id(deviceId);
    id += u"\\6&";
    AppendHex8Upper(id, hash);
    id += u"&0&0000";
    return id;
}

DeviceTree::DeviceTree() = default;
DeviceTree::~DeviceTree() = default;

DeviceNode *DeviceTree::FindLocked(std::u16string_view instanceId)
{
    auto it = devices_.find(instanceId);
    return it == devices_.end() ? nullptr : &it->second;
}

const DeviceNode *DeviceTree::FindLocked(std::u16string_view instanceId) const
{
    auto it = devices_.find(instanceId);
    return it == devices_.end() ? nullptr : &it->second;
}

// An unknown device counts as not present.
bool DeviceTree::PresentLocked(std::u16string_view instanceId) const
{
    const DeviceNode *d = FindLocked(instanceId);
    return d && d->present;
}

// Linear scan with case-insensitive path comparison. Callers must hold mu_; the returned pointer
// is valid only until interfaces_ changes.
DeviceInterface *DeviceTree::FindInterfaceLocked(std::u16string_view path)
{
    for (auto &itf : interfaces_) {
        if (EqualsNoCase(itf.path, path)) {
            return &itf;
        }
    }
    return nullptr;
}

// The sequence number is what Deliver compares with each observer's addedAt. only is left at its
// default, so the event goes to every matching observer.
void DeviceTree::QueueLocked(InterfaceEvent event, const DeviceInterface &itf)
{
    Pending p;
    p.sequence = nextSequence_++;
    p.notification.event = event;
    p.notification.classGuid = itf.classGuid;
    p.notification.path = itf.path;
    p.notification.instanceId = itf.instanceId;
    pending_.push_back(std::move(p));
}

// Validation and the duplicate check come before nextPdo_ advances, so a rejected node uses up no
// PDO number. For example, number 5 gives "\Device\00000005".
LONG DeviceTree::CreateLocked(const DeviceNode &node, DeviceNode *created)
{
    if (!ValidInstanceId(node.instanceId)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (FindLocked(node.instanceId)) {
        return ERROR_ALREADY_EXISTS;
    }
    DeviceNode n = node;
    std::u16string pdo = u"\\Device\\";
    static const char16_t hex[] = u"0123456789abcdef";
    const uint32_t number = nextPdo_++;
    for (int shift = 28; shift >= 0; shift -= 4) {
        pdo.push_back(hex[(number >> shift) & 0xF]);
    }
    n.pdoName = std::move(pdo);
    auto [it, inserted] = devices_.emplace(n.instanceId, std::move(n));
    (void)inserted;
    if (created) {
        *created = it->second;
    }
    return ERROR_SUCCESS;
}

LONG DeviceTree::CreateDevice(const DeviceNode &node, DeviceNode *created)
{
    DeviceNode made;
    std::shared_ptr<const std::function<void(const std::u16string &)>> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A created node is reported to the hook only after mu_ is released, so the hook may call
        // back into the tree.
        const LONG err = CreateLocked(node, &made);
        if (err != ERROR_SUCCESS) {
            return err;
        }
        // Copying the shared_ptr keeps this hook alive for the call below, even if
        // SetDeviceChangeHook replaces it meanwhile.
        hook = deviceHook_;
    }
    DeviceChanged(hook, made.instanceId);
    if (created) {
        *created = std::move(made);
    }
    return ERROR_SUCCESS;
}

void DeviceTree::SetDeviceChangeHook(std::function<void(const std::u16string &instanceId)> hook)
{
    // An empty function is stored as no hook at all.
    auto shared = hook ? std::make_shared<const std::function<void(const std::u16string &)>>(std::move(hook)) : nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    deviceHook_ = std::move(shared);
}

void DeviceTree::DeviceChanged(const std::shared_ptr<const std::function<void(const std::u16string &)>> &hook,
                               const std::u16string &instanceId)
{
    if (hook && *hook) {
        (*hook)(instanceId);
    }
}

// Builds "ENUMERATOR\CLASS\" in ASCII upper case, the part shared by every numbered id of that
// kind.
static std::u16string NumberedPrefix(std::u16string_view enumerator, std::u16string_view className)
{
    std::u16string prefix = ToUpperAscii(enumerator);
    prefix += u'\\';
    prefix += ToUpperAscii(className);
    prefix += u'\\';
    return prefix;
}

// Keeps the last four decimal digits, zero-padded, so 7 gives "0007". Callers stop at 9999, so
// nothing is cut off.
static std::u16string FourDigits(unsigned n)
{
    std::u16string s(4, u'0');
    for (int i = 3; i >= 0; --i) {
        s[size_t(i)] = char16_t(u'0' + n % 10);
        n /= 10;
    }
    return s;
}

// Lowest unused number, not one past the highest, so gaps are reused. Returns empty when 0000 to
// 9999 are all taken.
std::u16string DeviceTree::NextFreeInstanceId(std::u16string_view enumerator, std::u16string_view className) const
{
    const std::u16string prefix = NumberedPrefix(enumerator, className);
    std::lock_guard<std::mutex> lock(mu_);
    for (unsigned n = 0; n < 10000; ++n) {
        std::u16string id = prefix + FourDigits(n);
        if (!FindLocked(id)) {
            return id;
        }
    }
    return {};
}

LONG DeviceTree::CreateNumberedDevice(std::u16string_view enumerator, std::u16string_view className,
                                      const DeviceNode &node, DeviceNode *created)
{
    const std::u16string prefix = NumberedPrefix(enumerator, className);
    DeviceNode made;
    std::shared_ptr<const std::function<void(const std::u16string &)>> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        unsigned n = 0;
        // The search and the create happen under one lock hold, so the chosen number cannot be
        // taken in between. If 0000 and 0001 exist but 0002 does not, the new id ends in 0002.
        while (n < 10000 && FindLocked(prefix + FourDigits(n))) {
            ++n;
        }
        if (n == 10000) {
            return ERROR_NO_MORE_ITEMS;
        }
        DeviceNode copy = node;
        copy.instanceId = prefix + FourDigits(n);
        const LONG err = CreateLocked(copy, &made);
        if (err != ERROR_SUCCESS) {
            return err;
        }
        hook = deviceHook_;
    }
    DeviceChanged(hook, made.instanceId);
    if (created) {
        *created = std::move(made);
    }
    return ERROR_SUCCESS;
}

// Every interface of the device is erased, but a Removal is queued only for those still enabled.
// Links pointing at the device are erased too.
LONG DeviceTree::RemoveDevice(std::u16string_view instanceId)
{
    std::u16string id;
    std::shared_ptr<const std::function<void(const std::u16string &)>> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = devices_.find(instanceId);
        if (it == devices_.end()) {
            return ERROR_FILE_NOT_FOUND;
        }
        // Copies the stored id because the map entry, and the caller's possibly differently cased
        // view, are not used after the erase.
        id = it->second.instanceId;
        hook = deviceHook_;
        for (auto itf = interfaces_.begin(); itf != interfaces_.end();) {
            if (EqualsNoCase(itf->instanceId, id)) {
                if (itf->enabled) {
                    QueueLocked(InterfaceEvent::Removal, *itf);
                }
                itf = interfaces_.erase(itf);
            } else {
                ++itf;
            }
        }
        for (auto link = links_.begin(); link != links_.end();) {
            if (EqualsNoCase(link->second, id)) {
                link = links_.erase(link);
            } else {
                ++link;
            }
        }
        devices_.erase(it);
    }
    // Interface removals are delivered before the device hook runs.
    Deliver();
    DeviceChanged(hook, id);
    return ERROR_SUCCESS;
}

bool DeviceTree::GetDevice(std::u16string_view instanceId, DeviceNode *out) const
{
    std::lock_guard<std::mutex> lock(mu_);
    const DeviceNode *d = FindLocked(instanceId);
    if (d) {
        *out = *d;
    }
    return d != nullptr;
}

std::vector<DeviceNode> DeviceTree::Devices() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<DeviceNode> out;
    out.reserve(devices_.size());
    for (const auto &[id, d] : devices_) {
        (void)id;
        out.push_back(d);
    }
    return out;
}

LONG DeviceTree::ModifyDevice(std::u16string_view instanceId, const std::function<void(DeviceNode &)> &change)
{
    std::u16string id;
    std::shared_ptr<const std::function<void(const std::u16string &)>> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        DeviceNode *d = FindLocked(instanceId);
        if (!d) {
            return ERROR_FILE_NOT_FOUND;
        }
        // The change is made to a copy, then the id, PDO name and present flag are restored, so
        // the callback cannot alter the node's identity or presence.
        DeviceNode edited = *d;
        change(edited);
        edited.instanceId = d->instanceId;
        edited.pdoName = d->pdoName;
        edited.present = d->present;
        *d = std::move(edited);
        id = d->instanceId;
        hook = deviceHook_;
    }
    DeviceChanged(hook, id);
    return ERROR_SUCCESS;
}

LONG DeviceTree::SetPresent(std::u16string_view instanceId, bool present)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        DeviceNode *d = FindLocked(instanceId);
        if (!d) {
            return ERROR_FILE_NOT_FOUND;
        }
        // Setting the same state again is a no-op and queues nothing.
        if (d->present == present) {
            return ERROR_SUCCESS;
        }
        d->present = present;
        // Going absent disables each enabled interface with a Removal event. Coming back leaves
        // interfaces disabled until SetInterfaceEnabled is called again.
        if (!present) {
            for (auto &itf : interfaces_) {
                if (itf.enabled && EqualsNoCase(itf.instanceId, d->instanceId)) {
                    itf.enabled = false;
                    QueueLocked(InterfaceEvent::Removal, itf);
                }
            }
        }
    }
    Deliver();
    return ERROR_SUCCESS;
}

LONG DeviceTree::RegisterInterface(std::u16string_view instanceId, const GUID &classGuid,
                                   std::u16string_view referenceString, std::u16string *path)
{
    // Both slashes are refused because the reference string becomes the final path part after a
    // backslash.
    if (referenceString.find_first_of(u"\\/") != std::u16string_view::npos) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(mu_);
    const DeviceNode *d = FindLocked(instanceId);
    if (!d) {
        return ERROR_FILE_NOT_FOUND;
    }
    std::u16string p = InterfacePath(d->instanceId, classGuid, referenceString);
    // Registering the same device, class and reference again reuses the existing entry and still
    // returns its path. Registration itself queues no event.
    if (!FindInterfaceLocked(p)) {
        DeviceInterface itf;
        itf.classGuid = classGuid;
        itf.instanceId = d->instanceId;
        itf.referenceString = std::u16string(referenceString);
        itf.path = p;
        interfaces_.push_back(std::move(itf));
    }
    if (path) {
        *path = std::move(p);
    }
    return ERROR_SUCCESS;
}

LONG DeviceTree::SetInterfaceEnabled(std::u16string_view path, bool enabled)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        DeviceInterface *itf = FindInterfaceLocked(path);
        if (!itf) {
            return ERROR_FILE_NOT_FOUND;
        }
        // Repeating the current state succeeds without an event. Enabling an interface on an
        // absent device fails and changes nothing.
        if (itf->enabled == enabled) {
            return ERROR_SUCCESS;
        }
        if (enabled && !PresentLocked(itf->instanceId)) {
            return ERROR_DEVICE_NOT_CONNECTED;
        }
        itf->enabled = enabled;
        QueueLocked(enabled ? InterfaceEvent::Arrival : InterfaceEvent::Removal, *itf);
    }
    Deliver();
    return ERROR_SUCCESS;
}

std::vector<DeviceInterface> DeviceTree::InterfacesOfClass(const GUID &classGuid) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<DeviceInterface> out;
    for (const auto &itf : interfaces_) {
        // Only interfaces that are enabled, of the class, and on a present device are returned.
        if (itf.enabled && IsEqualGUID(itf.classGuid, classGuid) && PresentLocked(itf.instanceId)) {
            out.push_back(itf);
        }
    }
    return out;
}

// Returns every interface of the device, whether enabled or not, and whether or not the device is
// present.
std::vector<DeviceInterface> DeviceTree::InterfacesOfDevice(std::u16string_view instanceId) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<DeviceInterface> out;
    for (const auto &itf : interfaces_) {
        if (EqualsNoCase(itf.instanceId, instanceId)) {
            out.push_back(itf);
        }
    }
    return out;
}

bool DeviceTree::GetInterface(std::u16string_view path, DeviceInterface *out) const
{
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto &itf : interfaces_) {
        if (EqualsNoCase(itf.path, path)) {
            *out = itf;
            return true;
        }
    }
    return false;
}

LONG DeviceTree::CreateSymbolicLink(std::u16string_view linkName, std::u16string_view instanceId)
{
    std::u16string name = DosName(linkName);
    if (name.empty()) {
        return ERROR_INVALID_NAME;
    }
    std::lock_guard<std::mutex> lock(mu_);
    const DeviceNode *d = FindLocked(instanceId);
    if (!d) {
        return ERROR_FILE_NOT_FOUND;
    }
    // A link name is bound to one device; creating it again fails instead of rebinding it.
    if (links_.count(name)) {
        return ERROR_ALREADY_EXISTS;
    }
    links_.emplace(std::move(name), d->instanceId);
    return ERROR_SUCCESS;
}

LONG DeviceTree::DeleteSymbolicLink(std::u16string_view linkName)
{
    const std::u16string name = DosName(linkName);
    if (name.empty()) {
        return ERROR_INVALID_NAME;
    }
    std::lock_guard<std::mutex> lock(mu_);
    return links_.erase(name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

std::vector<std::u16string> DeviceTree::SymbolicLinksOf(std::u16string_view instanceId) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::u16string> out;
    for (const auto &[name, id] : links_) {
        if (EqualsNoCase(id, instanceId)) {
            // The stored DOS name is turned back into a full link name with the global prefix.
            out.push_back(std::u16string(kDosDevicesGlobal) + name);
        }
    }
    return out;
}

bool DeviceTree::ResolveOpenPath(std::u16string_view path, OpenTarget *out) const
{
    std::lock_guard<std::mutex> lock(mu_);
    // For \\.\NAME, NAME is looked up in links_ directly. The prefix itself is compared exactly.
    if (path.substr(0, 4) == u"\\\\.\\") {
        const std::u16string_view name = path.substr(4);
        auto it = links_.find(name);
        if (name.empty() || it == links_.end() || !PresentLocked(it->second)) {
            return false;
        }
        *out = OpenTarget{};
        out->instanceId = it->second;
        return true;
    }
    if (path.substr(0, 4) == u"\\\\?\\") {
        for (const auto &itf : interfaces_) {
            if (EqualsNoCase(itf.path, path)) {
                if (!itf.enabled || !PresentLocked(itf.instanceId)) {
                    return false;
                }
                *out = OpenTarget{};
                out->instanceId = itf.instanceId;
                out->referenceString = itf.referenceString;
                out->viaInterface = true;
                out->classGuid = itf.classGuid;
                return true;
            }
        }
    }
    return false;
}

DeviceTree::ObserverId DeviceTree::AddInterfaceObserver(const GUID *classFilter, InterfaceObserver observer,
                                                        bool includeExisting)
{
    ObserverId id;
    {
        std::lock_guard<std::mutex> lock(mu_);
        id = nextObserver_++;
        Observer o;
        o.filtered = classFilter != nullptr;
        if (classFilter) {
            o.classFilter = *classFilter;
        }
        // The observer gets only events queued from now on, because their sequence numbers are at
        // least addedAt. Events already pending have lower numbers.
        o.addedAt = nextSequence_;
        o.callback = std::make_shared<InterfaceObserver>(std::move(observer));
        if (includeExisting) {
            for (const auto &itf : interfaces_) {
                if (itf.enabled && PresentLocked(itf.instanceId) &&
                    (!o.filtered || IsEqualGUID(itf.classGuid, o.classFilter))) {
                    QueueLocked(InterfaceEvent::Arrival, itf);
                    // Replayed arrivals for existing interfaces are tagged for this observer
                    // alone, so others do not receive them twice.
                    pending_.back().only = id;
                }
            }
        }
        observers_.emplace(id, std::move(o));
    }
    Deliver();
    return id;
}

void DeviceTree::RemoveInterfaceObserver(ObserverId id)
{
    std::unique_lock<std::mutex> lock(mu_);
    observers_.erase(id);
    // An observer removing itself (or one removed from inside another
    // observer on the delivering thread) cannot be waited for.
    observerDone_.wait(lock, [&] { return calling_ != id || deliveringThread_ == std::this_thread::get_id(); });
}

void DeviceTree::Deliver()
{
    std::unique_lock<std::mutex> lock(mu_);
    // A nested or concurrent Deliver returns at once. Its events stay in pending_ and the running
    // loop picks them up, because the loop checks pending_ again after each event.
    if (delivering_) {
        return;  // the delivering thread hands these on, in order
    }
    delivering_ = true;
    deliveringThread_ = std::this_thread::get_id();
    while (!pending_.empty()) {
        Pending event = std::move(pending_.front());
        pending_.pop_front();
        // Recipients as of now, each checked again before its call in case an
        // earlier one removed it.
        std::vector<ObserverId> recipients;
        for (const auto &[oid, o] : observers_) {
            // A replayed event goes to its one observer. Otherwise, an observer added at sequence
            // 5 gets events numbered 5 and later, but not 4.
            const bool mine = event.only ? oid == event.only : o.addedAt <= event.sequence;
            if (mine && (!o.filtered || IsEqualGUID(o.classFilter, event.notification.classGuid))) {
                recipients.push_back(oid);
            }
        }
        for (ObserverId oid : recipients) {
            auto it = observers_.find(oid);
            if (it == observers_.end()) {
                continue;
            }
            // The copy keeps the callback alive while it runs unlocked, even if the observer is
            // removed during the call.
            std::shared_ptr<InterfaceObserver> cb = it->second.callback;
            calling_ = oid;
            lock.unlock();
            // An observer that throws would leave delivery stuck for good;
            // ending the process at once is the louder, better failure.
            [&]() noexcept { (*cb)(event.notification); }();
            cb.reset();
            lock.lock();
            // Clearing calling_ and notifying wakes any RemoveInterfaceObserver waiting on this
            // observer.
            calling_ = 0;
            observerDone_.notify_all();
        }
    }
    // Once the queue is empty, the next caller of Deliver becomes the delivering thread.
    delivering_ = false;
    deliveringThread_ = std::thread::id();
}

}  // namespace simmachine
