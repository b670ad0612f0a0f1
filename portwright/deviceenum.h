// The manager's two views of the devices present: the adapters tetherline
// serves, each with the unique id the adapter reports, and the virtual ports
// ghostport serves. Every call asks Windows afresh; a device that fails a
// step is left out and traced on the debug output.
#pragma once

#include <QString>

#include <memory>
#include <vector>

// One listed virtual port.
class VirtualDevInfo {
public:
    VirtualDevInfo(const QString &devPath, const QString &instanceId, const QString &friendlyName,
                   const QString &boundUniqueId)
        : devPath(devPath), instanceId(instanceId), friendlyName(friendlyName), boundUniqueId(boundUniqueId)
    {
    }

    QString devPath;        // the COM-port interface path, opened by the bind
    QString instanceId;     // the device instance id: the sort key
    QString friendlyName;
    QString boundUniqueId;  // BoundUniqueId of the hardware key, up to its first NUL
};

// One adapter interface.
class PhysicalUsbDevInfo {
public:
    QString devicePath;
    QString uniqueId;  // the 128-byte answer up to its first NUL: 0 to 64 code units
};

std::vector<std::shared_ptr<PhysicalUsbDevInfo>> enumPhysicalUsbDevs();
// Sorted by instance id, code unit by code unit.
std::vector<std::shared_ptr<VirtualDevInfo>> enumVirtualDevs();
