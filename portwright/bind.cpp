// Binding the selected port to the selected adapter: persistently in the
// port's hardware key, and at once in the running port driver.
#include <QDebug>
#include <QMessageBox>

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstring>

#include "mainwindow.h"
#include "mainwindowui.h"
#include "public.h"
#include "wintext.h"

void MainWindow::on_pushButtonBind_clicked()
{
    const int row = ui->listWidgetVirtualDev->currentRow();
    if (row < 0 || static_cast<size_t>(row) >= virtualDevs.size()) {
        return;
    }
    const std::shared_ptr<VirtualDevInfo> port = virtualDevs[static_cast<size_t>(row)];
    const int index = ui->comboBoxUsbDev->currentIndex();
    if (index < 0) {
        return;
    }
    const QString entry = ui->comboBoxUsbDev->itemText(index);
    std::shared_ptr<PhysicalUsbDevInfo> adapter;
    for (const std::shared_ptr<PhysicalUsbDevInfo> &usbDev : usbDevs) {
        if (usbDev->uniqueId == entry) {
            adapter = usbDev;
            break;
        }
    }
    if (!adapter) {
        return;
    }

    QString idToSend;
    HDEVINFO devs = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (devs == INVALID_HANDLE_VALUE) {
        return;
    }
    SP_DEVINFO_LIST_DETAIL_DATA_W listDetail;
    std::memset(&listDetail, 0, sizeof(listDetail));
    listDetail.cbSize = sizeof(listDetail);
    if (!SetupDiGetDeviceInfoListDetailW(devs, &listDetail)) {
        SetupDiDestroyDeviceInfoList(devs);
        return;
    }
    SP_DEVINFO_DATA devData;
    std::memset(&devData, 0, sizeof(devData));
    devData.cbSize = sizeof(devData);
    for (DWORD devIndex = 0; SetupDiEnumDeviceInfo(devs, devIndex, &devData); ++devIndex) {
        WCHAR idBuffer[200] = {};
        if (CM_Get_Device_ID_ExW(devData.DevInst, idBuffer, ARRAYSIZE(idBuffer), 0, listDetail.RemoteMachineHandle)
            != CR_SUCCESS) {
            continue;
        }
        if (textUpToNul(idBuffer, ARRAYSIZE(idBuffer)) != port->instanceId) {
            continue;
        }
        HKEY key = SetupDiOpenDevRegKey(devs, &devData, DICS_FLAG_GLOBAL, 0, DIREG_DEV,
                                        KEY_QUERY_VALUE | KEY_SET_VALUE);
        if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) {
            qDebug() << "open reg key failed: " << GetLastError();
            continue;
        }
        idToSend = entry;
        // REG_SZ with its terminating zero unit.
        const DWORD bytes = static_cast<DWORD>((idToSend.size() + 1) * sizeof(WCHAR));
        if (RegSetValueExW(key, u"BoundUniqueId", 0, REG_SZ, reinterpret_cast<const BYTE *>(idToSend.utf16()), bytes)
            != ERROR_SUCCESS) {
            qDebug() << "write reg key failed";
        }
        RegCloseKey(key);
    }
    SetupDiDestroyDeviceInfoList(devs);

    HANDLE file = CreateFileW(wideOf(port->devPath), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        qDebug() << "open file failed: " << GetLastError();
        QMessageBox::warning(this, windowTitle(),
                             tr("Failed to open virtual serial port, you should close it before change binding"),
                             QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }
    DWORD returned = 0;
    // The id's code units without a terminator: the port takes exactly 128
    // bytes and refuses anything else.
    const BOOL ok = DeviceIoControl(file, IOCTL_VPORT_SET_BOUND_ID, const_cast<ushort *>(idToSend.utf16()),
                                    static_cast<DWORD>(idToSend.size() * sizeof(WCHAR)), nullptr, 0, &returned,
                                    nullptr);
    if (!ok) {
        const DWORD error = GetLastError();
        qDebug() << "bind failed " << error;
        QMessageBox::warning(this, windowTitle(), tr("Failed to bind device code %1").arg(error), QMessageBox::Ok,
                             QMessageBox::NoButton);
    }
    CloseHandle(file);
    refreshVirtualDevList();
    refreshUsbDevList();
    if (ok) {
        QMessageBox::information(this, windowTitle(), tr("Bound unique id"), QMessageBox::Ok, QMessageBox::NoButton);
    }
}
