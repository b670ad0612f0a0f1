/*
 * Lists the adapters and the virtual ports present, asking SetupAPI afresh on each call. For
 * adapters, the bridge interface class is enumerated, and only devices whose instance id starts
 * with the adapter prefix are used. Each of their interfaces is opened by its path and asked for
 * its unique id. For ports, the COM-port interface class is enumerated, and only devices with a
 * hardware id starting with UMDF\ghostport are used. Each gives its friendly name, its interface
 * paths and the BoundUniqueId value of its hardware key, and the result is sorted by instance id.
 * Any device or interface that fails a step is skipped.
 */
#include "deviceenum.h"

#include <QDebug>

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "public.h"
#include "wintext.h"

namespace {

// Buffer lengths in WCHARs, passed as the length to CM_Get_Device_IDW and CM_Get_Device_ID_ExW.
const DWORD kAdapterIdLength = 256;
const DWORD kPortIdLength = 200;
// 130 bytes are 65 WCHARs: an id of 64 code units and its NUL. A stored value that is longer makes
// RegQueryValueExW return ERROR_MORE_DATA, and that interface is skipped.
const DWORD kBoundIdBytes = 130;

// A detail record of the size the first call reported; never smaller than
// its fixed part, so that cbSize can be written whatever was reported.
class InterfaceDetail {
public:
    // The storage is whole ULONG_PTRs, so the record is aligned for its pointer-sized reads. For
    // example, 100 bytes on a 64-bit build round up to (100 + 7) / 8 = 13 elements, or 104 bytes,
    // zeroed by the trailing (). cbSize is set to the fixed struct's size, not the buffer's,
    // because SetupAPI expects that.
    explicit InterfaceDetail(DWORD size)
        : m_size(std::max<DWORD>(size, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))),
          m_storage(new ULONG_PTR[(m_size + sizeof(ULONG_PTR) - 1) / sizeof(ULONG_PTR)]())
    {
        get()->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    }
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W get() { return reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(m_storage.get()); }
    DWORD size() const { return m_size; }
    QString path()
    {
        // Counts the WCHARs from DevicePath to the end of the buffer. For example, a 100-byte
        // record whose DevicePath starts 4 bytes in gives 48 units. m_size is never below the
        // struct size, so the subtraction cannot wrap.
        const size_t units = (m_size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
        return textUpToNul(get()->DevicePath, units);
    }

private:
    DWORD m_size;
    std::unique_ptr<ULONG_PTR[]> m_storage;
};

// Reads an interface's detail in the two calls SetupAPI asks for: the size,
// then the record. Null when either fails.
std::unique_ptr<InterfaceDetail> readInterfaceDetail(HDEVINFO devs, SP_DEVICE_INTERFACE_DATA *interfaceData)
{
    DWORD size = 0;
    // The sizing call is expected to fail with ERROR_INSUFFICIENT_BUFFER. Any other failure ends
    // the read; a success still goes on with the size it reported.
    if (!SetupDiGetDeviceInterfaceDetailW(devs, interfaceData, nullptr, 0, &size, nullptr)
        && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return nullptr;
    }
    auto detail = std::make_unique<InterfaceDetail>(size);
    const BOOL ok = SetupDiGetDeviceInterfaceDetailW(devs, interfaceData, detail->get(), size, nullptr, nullptr);
    qDebug() << " GetLastError = " << GetLastError();
    if (!ok) {
        return nullptr;
    }
    return detail;
}

// A device registry property in a buffer of the reported size and two spare
// bytes, which stay zero so that any text in it ends.
class PropertyBuffer {
public:
    // False when the size query fails with anything but a short buffer.
    bool querySize(HDEVINFO devs, SP_DEVINFO_DATA *devData, DWORD property)
    {
        // m_size is reset first, so a failed query never leaves the size from an earlier property.
        m_size = 0;
        return SetupDiGetDeviceRegistryPropertyW(devs, devData, property, nullptr, nullptr, 0, &m_size)
            || GetLastError() == ERROR_INSUFFICIENT_BUFFER;
    }
    bool read(HDEVINFO devs, SP_DEVINFO_DATA *devData, DWORD property)
    {
        // The vector gets two more units than the reported size holds, but the call is told only
        // m_size bytes, so those units stay zero. For example, 38 bytes gives 19 + 2 = 21 units,
        // and units 19 and 20 end any unterminated text.
        m_units.assign(m_size / sizeof(WCHAR) + 2, 0);
        return SetupDiGetDeviceRegistryPropertyW(devs, devData, property, nullptr,
                                                 reinterpret_cast<PBYTE>(m_units.data()), m_size, nullptr);
    }
    const WCHAR *data() const { return m_units.data(); }
    // Only the units the property reported, so walks over data() stop before the zero padding.
    size_t units() const { return m_size / sizeof(WCHAR); }

private:
    DWORD m_size = 0;
    std::vector<WCHAR> m_units;
};

// Destroys a device information set on every way out.
class DevInfoSet {
public:
    // Takes ownership of the set. Copies are deleted, so SetupDiDestroyDeviceInfoList runs exactly
    // once for it.
    explicit DevInfoSet(HDEVINFO devs) : m_devs(devs) {}
    ~DevInfoSet() { SetupDiDestroyDeviceInfoList(m_devs); }
    DevInfoSet(const DevInfoSet &) = delete;
    DevInfoSet &operator=(const DevInfoSet &) = delete;
    HDEVINFO get() const { return m_devs; }

private:
    HDEVINFO m_devs;
};

}  // namespace

std::vector<std::shared_ptr<PhysicalUsbDevInfo>> enumPhysicalUsbDevs()
{
    std::vector<std::shared_ptr<PhysicalUsbDevInfo>> result;
    HDEVINFO devs = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_BRIDGE, nullptr, nullptr,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (devs == INVALID_HANDLE_VALUE) {
        qDebug() << "failed to get devs";
        return result;
    }
    // From here on every return destroys the set. The INVALID_HANDLE_VALUE case above never
    // reaches it.
    DevInfoSet set(devs);
    SP_DEVINFO_LIST_DETAIL_DATA_W listDetail;
    std::memset(&listDetail, 0, sizeof(listDetail));
    listDetail.cbSize = sizeof(listDetail);
    if (!SetupDiGetDeviceInfoListDetailW(devs, &listDetail)) {
        qDebug() << "get dev info list detail failed";
        return result;
    }
    const QString prefix = QString::fromUtf16(ADAPTER_INSTANCE_ID_PREFIX);

    SP_DEVINFO_DATA devData;
    std::memset(&devData, 0, sizeof(devData));
    devData.cbSize = sizeof(devData);
    // Runs until SetupDiEnumDeviceInfo fails, which ends the list; devData is reused for each
    // device.
    for (DWORD devIndex = 0; SetupDiEnumDeviceInfo(devs, devIndex, &devData); ++devIndex) {
        qDebug() << "devIndex: " << devIndex;
        WCHAR idBuffer[kAdapterIdLength] = {};
        if (CM_Get_Device_IDW(devData.DevInst, idBuffer, kAdapterIdLength, 0) != CR_SUCCESS) {
            continue;
        }
        const QString instanceId = textUpToNul(idBuffer, kAdapterIdLength);
        qDebug() << instanceId;
        // Only the adapter's own interface answers the unique-id request;
        // nothing else of the class is opened.
        if (!instanceId.startsWith(prefix, Qt::CaseSensitive)) {
            continue;
        }

        SP_DEVICE_INTERFACE_DATA interfaceData;
        std::memset(&interfaceData, 0, sizeof(interfaceData));
        interfaceData.cbSize = sizeof(interfaceData);
        // Walks only this device's interfaces of the bridge class; each one found may give one
        // record.
        for (DWORD interfaceIndex = 0;
             SetupDiEnumDeviceInterfaces(devs, &devData, &GUID_DEVINTERFACE_BRIDGE, interfaceIndex, &interfaceData);
             ++interfaceIndex) {
            qDebug() << "devInterfaceIndex = " << interfaceIndex;
            std::unique_ptr<InterfaceDetail> detail = readInterfaceDetail(devs, &interfaceData);
            if (!detail) {
                continue;
            }
            const QString devicePath = detail->path();
            qDebug() << "devicePath = " << devicePath;

            HANDLE file = CreateFileW(wideOf(devicePath), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                qDebug() << " open file failed: " << GetLastError();
                continue;
            }
            // 260 bytes for a 128-byte answer: the zeros behind it end an id
            // of 64 code units that has no NUL of its own.
            WCHAR answer[130] = {};
            DWORD returned = 0;
            // The output length is UNIQUE_ID_SIZE, not the array size, so the bytes after the
            // answer keep their zeros.
            const BOOL ok = DeviceIoControl(file, IOCTL_ADAPTER_GET_UNIQUE_ID, nullptr, 0, answer, UNIQUE_ID_SIZE,
                                            &returned, nullptr);
            // An answer of any other length is dropped, as is a failed request.
            if (ok && returned == UNIQUE_ID_SIZE) {
                const QString uniqueId = textUpToNul(answer, ARRAYSIZE(answer));
                qDebug() << "uniqueId = " << uniqueId;
                // The handle is closed on both branches before the next interface is tried.
                CloseHandle(file);
                result.push_back(std::make_shared<PhysicalUsbDevInfo>(PhysicalUsbDevInfo{devicePath, uniqueId}));
            } else {
                qDebug() << " ioctl failed " << GetLastError();
                CloseHandle(file);
            }
        }
    }
    return result;
}

std::vector<std::shared_ptr<VirtualDevInfo>> enumVirtualDevs()
{
    std::vector<std::shared_ptr<VirtualDevInfo>> result;
    HDEVINFO devs = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (devs == INVALID_HANDLE_VALUE) {
        qDebug() << "failed to get devs";
        return result;
    }
    {
        DevInfoSet set(devs);
        SP_DEVINFO_LIST_DETAIL_DATA_W listDetail;
        std::memset(&listDetail, 0, sizeof(listDetail));
        listDetail.cbSize = sizeof(listDetail);
        if (!SetupDiGetDeviceInfoListDetailW(devs, &listDetail)) {
            qDebug() << "get dev info list defail failed";
            return result;
        }
        // Matched as a prefix, so a hardware id that continues past this text still marks the
        // device as a port.
        const QString portHardwareId = QStringLiteral("UMDF\\ghostport");

        SP_DEVINFO_DATA devData;
        std::memset(&devData, 0, sizeof(devData));
        devData.cbSize = sizeof(devData);
        for (DWORD devIndex = 0; SetupDiEnumDeviceInfo(devs, devIndex, &devData); ++devIndex) {
            qDebug() << "devIndex: " << devIndex;
            if (!SetupDiGetDeviceInfoListDetailW(devs, &listDetail)) {
                continue;
            }
            WCHAR idBuffer[kPortIdLength] = {};
            if (CM_Get_Device_ID_ExW(devData.DevInst, idBuffer, kPortIdLength, 0, listDetail.RemoteMachineHandle)
                != CR_SUCCESS) {
                continue;
            }
            const QString instanceId = textUpToNul(idBuffer, kPortIdLength);
            qDebug() << "get id" << instanceId;

            PropertyBuffer hardwareIds;
            if (!hardwareIds.querySize(devs, &devData, SPDRP_HARDWAREID)) {
                continue;
            }
            if (!hardwareIds.read(devs, &devData, SPDRP_HARDWAREID)) {
                qDebug() << "get hardware id failed, getLastError = " << GetLastError();
                continue;
            }
            // A list of NUL-terminated entries ending with an empty one; the
            // walk stays inside the reported size.
            bool isPort = false;
            // For example, the units "A\0BC\0\0" give the entry "A", then at = 2 and "BC", then at
            // = 5, where the zero ends the walk.
            for (size_t at = 0; at < hardwareIds.units() && hardwareIds.data()[at] != 0;) {
                const QString entry = textUpToNul(hardwareIds.data() + at, hardwareIds.units() - at);
                qDebug() << "ID " << entry;
                if (entry.startsWith(portHardwareId, Qt::CaseSensitive)) {
                    qDebug() << " *FOUND*";
                    isPort = true;
                }
                at += static_cast<size_t>(entry.size()) + 1;
            }
            if (!isPort) {
                continue;
            }

            PropertyBuffer friendlyNameBuffer;
            if (!friendlyNameBuffer.querySize(devs, &devData, SPDRP_FRIENDLYNAME)) {
                continue;
            }
            if (!friendlyNameBuffer.read(devs, &devData, SPDRP_FRIENDLYNAME)) {
                qDebug() << "get friendly name failed, getLastError = " << GetLastError();
                continue;
            }
            const QString friendlyName = textUpToNul(friendlyNameBuffer.data(), friendlyNameBuffer.units());
            qDebug() << "FRIENDLYNAME " << friendlyName;

            SP_DEVICE_INTERFACE_DATA interfaceData;
            std::memset(&interfaceData, 0, sizeof(interfaceData));
            interfaceData.cbSize = sizeof(interfaceData);
            for (DWORD interfaceIndex = 0; SetupDiEnumDeviceInterfaces(devs, &devData, &GUID_DEVINTERFACE_COMPORT,
                                                                       interfaceIndex, &interfaceData);
                 ++interfaceIndex) {
                qDebug() << "devInterfaceIndex = " << interfaceIndex;
                std::unique_ptr<InterfaceDetail> detail = readInterfaceDetail(devs, &interfaceData);
                if (!detail) {
                    continue;
                }
                const QString devPath = detail->path();
                qDebug() << "devPath = " << devPath;

                // The same hardware key, and the same BoundUniqueId value, that the bind writes
                // to.
                HKEY key = SetupDiOpenDevRegKey(devs, &devData, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                                KEY_QUERY_VALUE | KEY_SET_VALUE);
                if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) {
                    qDebug() << "open reg key failed: " << GetLastError();
                    continue;
                }
                WCHAR bound[kBoundIdBytes / sizeof(WCHAR)] = {};
                DWORD size = kBoundIdBytes;
                const LONG status = RegQueryValueExW(key, u"BoundUniqueId", nullptr, nullptr,
                                                     reinterpret_cast<LPBYTE>(bound), &size);
                // The key is closed before the status is checked, so a failed query does not leave
                // it open.
                RegCloseKey(key);
                if (status != ERROR_SUCCESS) {
                    qDebug() << "query value failed:  " << status;
                    continue;
                }
                // One record per interface, so a port with two interfaces takes two rows of the
                // list.
                result.push_back(std::make_shared<VirtualDevInfo>(devPath, instanceId, friendlyName,
                                                                  textUpToNul(bound, ARRAYSIZE(bound))));
            }
        }
    }
    std::sort(result.begin(), result.end(),
              [](const std::shared_ptr<VirtualDevInfo> &a, const std::shared_ptr<VirtualDevInfo> &b) {
                  return a->instanceId < b->instanceId;
              });
    return result;
}
