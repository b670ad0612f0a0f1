// The simulated machine's device tree: device nodes, their device interfaces
// and the symbolic links that give programs names to open.
//
// Thread-safe: every member may be called from any thread.
//
// Interface observers. Each arrival (an interface becomes enabled on a present
// device) and removal (an enabled interface is disabled, or its device goes
// away) is one event. Events are numbered in the order they happen under the
// tree's lock and handed to observers after the lock is released, one at a
// time and in that order, by whichever thread is delivering at the moment:
//   - the thread whose call caused the event delivers it before that call
//     returns, unless another thread is already delivering, in which case
//     that thread delivers it;
//   - a call made from inside an observer returns at once; its events follow
//     when the current observer returns.
// So observers must not block or throw (they may call back into the tree), and a caller
// may see its call return before another thread's observer has seen the event.
// An observer only sees events that happen after it was added.
// RemoveInterfaceObserver does not return while that observer is running on
// another thread; after it returns the observer is never called again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <windows.h>

#include "machinetext.h"
#include "registry.h"

namespace simmachine {

struct DeviceNode {
    std::u16string instanceId;  // unique, compared without regard to case
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;
    std::u16string friendlyName;
    std::u16string className;
    GUID classGuid{};
    std::u16string service;
    std::u16string pdoName;  // "\Device\000000NN", assigned by the tree at creation
    bool present = true;
    std::map<std::u16string, RegValue, NoCaseLess> properties;  // anything else a caller keeps
};

struct DeviceInterface {
    GUID classGuid{};
    std::u16string instanceId;
    std::u16string referenceString;
    std::u16string path;  // "\\?\ROOT#PORTS#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}"
    bool enabled = false;
};

enum class InterfaceEvent { Arrival, Removal };

struct InterfaceNotification {
    InterfaceEvent event = InterfaceEvent::Arrival;
    GUID classGuid{};
    std::u16string path;
    std::u16string instanceId;
};

// What a program's open of a name reaches.
struct OpenTarget {
    std::u16string instanceId;
    std::u16string referenceString;  // of the interface; empty for a symbolic link
    bool viaInterface = false;
    GUID classGuid{};  // of the interface, when viaInterface
};

class DeviceTree {
public:
    using ObserverId = uint64_t;
    using InterfaceObserver = std::function<void(const InterfaceNotification &)>;

    // Prefix of the symbolic links drivers create for programs' "\\.\NAME".
    static constexpr std::u16string_view kDosDevicesGlobal = u"\\DosDevices\\Global\\";

    // "\\?\" + instance id with '\' as '#' + "#{guid}" (+ "\" + reference).
    static std::u16string InterfacePath(std::u16string_view instanceId, const GUID &classGuid,
                                        std::u16string_view referenceString);
    // Instance id of a USB function: deviceId ("USB\VID_2B7D&PID_7A4D&MI_00")
    // + "\6&<hash>&0&0000". The hash comes from `location` (where the device is
    // plugged in), so replugging at the same place gives the same id.
    static std::u16string UsbInstanceId(std::u16string_view deviceId, std::u16string_view location);

    DeviceTree();
    ~DeviceTree();
    DeviceTree(const DeviceTree &) = delete;
    DeviceTree &operator=(const DeviceTree &) = delete;

    // ---- device nodes ----
    // Adds a node (its pdoName is assigned, whatever the caller put there).
    // ERROR_ALREADY_EXISTS for a taken instance id; ERROR_INVALID_PARAMETER
    // for an empty one, one with an empty component or one over 200 units.
    LONG CreateDevice(const DeviceNode &node, DeviceNode *created = nullptr);
    // "ROOT\PORTS\0000": enumerator and class upper-cased and the smallest
    // free four-digit number; empty when all 10000 are taken.
    std::u16string NextFreeInstanceId(std::u16string_view enumerator, std::u16string_view className) const;
    // NextFreeInstanceId and CreateDevice in one step, so that two callers
    // never pick the same id. ERROR_NO_MORE_ITEMS when none is free.
    LONG CreateNumberedDevice(std::u16string_view enumerator, std::u16string_view className, const DeviceNode &node,
                              DeviceNode *created = nullptr);
    // Removes the node with its interfaces (an enabled one reports its removal)
    // and the symbolic links to it. ERROR_FILE_NOT_FOUND if there is none.
    LONG RemoveDevice(std::u16string_view instanceId);
    bool GetDevice(std::u16string_view instanceId, DeviceNode *out) const;
    // Every node, present or not, ordered by instance id.
    std::vector<DeviceNode> Devices() const;
    // Edits a node's descriptive fields under the tree's lock; `change` must
    // not call the tree. Instance id, PDO name and presence stay as they were.
    LONG ModifyDevice(std::u16string_view instanceId, const std::function<void(DeviceNode &)> &change);
    // A device that is no longer present keeps its node (as Windows keeps a
    // phantom device) but its enabled interfaces report removal and are
    // disabled; it gets them back when its driver enables them again.
    LONG SetPresent(std::u16string_view instanceId, bool present);
    // Called after a node is created, removed or modified, with its instance
    // id, on the thread that did it, with no tree lock held.
    void SetDeviceChangeHook(std::function<void(const std::u16string &instanceId)> hook);

    // ---- device interfaces ----
    // Registers an interface (disabled) or finds the one registered before
    // with the same class and reference string. A reference string may not
    // hold '\' or '/'. ERROR_FILE_NOT_FOUND for an unknown device.
    LONG RegisterInterface(std::u16string_view instanceId, const GUID &classGuid,
                           std::u16string_view referenceString, std::u16string *path);
    // Enabling needs a present device (ERROR_DEVICE_NOT_CONNECTED otherwise).
    // Changing the state reports an arrival or removal; no change reports
    // nothing. ERROR_FILE_NOT_FOUND for an unknown path.
    LONG SetInterfaceEnabled(std::u16string_view path, bool enabled);
    // Enabled interfaces of present devices, in registration order.
    std::vector<DeviceInterface> InterfacesOfClass(const GUID &classGuid) const;
    // Every interface of one device, enabled or not, in registration order.
    std::vector<DeviceInterface> InterfacesOfDevice(std::u16string_view instanceId) const;
    bool GetInterface(std::u16string_view path, DeviceInterface *out) const;

    // ---- symbolic links ----
    // linkName is "\DosDevices\Global\NAME" (also "\DosDevices\NAME" or
    // "\??\NAME"); programs open it as "\\.\NAME". Names compare without case.
    // ERROR_INVALID_NAME for another form, ERROR_ALREADY_EXISTS for a taken
    // name, ERROR_FILE_NOT_FOUND for an unknown device.
    LONG CreateSymbolicLink(std::u16string_view linkName, std::u16string_view instanceId);
    LONG DeleteSymbolicLink(std::u16string_view linkName);
    // Symbolic links to a device, as "\DosDevices\Global\NAME".
    std::vector<std::u16string> SymbolicLinksOf(std::u16string_view instanceId) const;
    // What a program's CreateFileW of `path` reaches: "\\.\NAME" through a
    // link, or an interface path; only present devices and enabled interfaces.
    bool ResolveOpenPath(std::u16string_view path, OpenTarget *out) const;

    // ---- observers ----
    // classFilter null: every class. With includeExisting, the observer first
    // gets an arrival for every interface that is enabled at this moment
    // (before any later event), so that none is missed or seen twice.
    ObserverId AddInterfaceObserver(const GUID *classFilter, InterfaceObserver observer, bool includeExisting = false);
    void RemoveInterfaceObserver(ObserverId id);

private:
    struct Observer {
        bool filtered = false;
        GUID classFilter{};
        uint64_t addedAt = 0;  // events numbered before this are not its
        std::shared_ptr<InterfaceObserver> callback;
    };
    struct Pending {
        uint64_t sequence = 0;
        ObserverId only = 0;  // an arrival of an existing interface, for one observer
        InterfaceNotification notification;
    };

    // All below with mu_ held.
    DeviceNode *FindLocked(std::u16string_view instanceId);
    const DeviceNode *FindLocked(std::u16string_view instanceId) const;
    DeviceInterface *FindInterfaceLocked(std::u16string_view path);
    LONG CreateLocked(const DeviceNode &node, DeviceNode *created);
    void QueueLocked(InterfaceEvent event, const DeviceInterface &itf);
    bool PresentLocked(std::u16string_view instanceId) const;

    // Called without mu_: hands queued events to observers.
    void Deliver();
    void DeviceChanged(const std::shared_ptr<const std::function<void(const std::u16string &)>> &hook,
                       const std::u16string &instanceId);

    mutable std::mutex mu_;
    std::condition_variable observerDone_;
    std::map<std::u16string, DeviceNode, NoCaseLess> devices_;  // guarded by mu_
    std::vector<DeviceInterface> interfaces_;                   // guarded by mu_, registration order
    std::map<std::u16string, std::u16string, NoCaseLess> links_;  // DOS name -> instance id; guarded by mu_
    uint32_t nextPdo_ = 1;                                       // guarded by mu_
    std::shared_ptr<const std::function<void(const std::u16string &)>> deviceHook_;  // guarded by mu_

    std::map<ObserverId, Observer> observers_;  // guarded by mu_
    ObserverId nextObserver_ = 1;               // guarded by mu_
    uint64_t nextSequence_ = 1;                 // guarded by mu_
    std::deque<Pending> pending_;               // guarded by mu_, oldest first
    bool delivering_ = false;                   // guarded by mu_
    std::thread::id deliveringThread_;          // guarded by mu_
    ObserverId calling_ = 0;                    // guarded by mu_: observer being run
};

}  // namespace simmachine
