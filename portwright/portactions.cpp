// Adding and deleting virtual ports: both run the driver kit's device
// console from the driver directory and wait for it.
#include <QDebug>
#include <QMessageBox>
#include <QProcess>
#include <QStringList>

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstring>

#include "driverdir.h"
#include "mainwindow.h"
#include "mainwindowui.h"
#include "public.h"
#include "wintext.h"

void MainWindow::on_pushButton_clicked()
{
    enumVirtualDevs();
    if (isNativeX86()) {
        qDebug() << " x86 ";
    } else {
        qDebug() << " not x86 ";
    }
}

void MainWindow::on_pushButton_2_clicked()
{
    enumPhysicalUsbDevs();
}

// QProcess::execute blocks until the device console exits and returns its exit code (-2 if it
// could not start, -1 if it crashed), so only 0 counts as a created device; the list is refreshed
// either way.
void MainWindow::on_pushButtonAddVirtualDev_clicked()
{
    const QDir dir = driverDir();
    const QString devcon = dir.filePath("devcon.exe");
    qDebug() << devcon;
    const QString inf = dir.filePath("ghostport.inf");
    const int code = QProcess::execute(devcon, QStringList() << "install" << inf << "UMDF\\ghostport");
    qDebug() << "code = " << code;
    if (code == 0) {
        QMessageBox::information(this, windowTitle(), tr("Device Created"), QMessageBox::Ok, QMessageBox::NoButton);
    } else {
        QMessageBox::warning(this, windowTitle(), tr("Failed to create device"), QMessageBox::Ok,
                             QMessageBox::NoButton);
    }
    // The adapter box is left as it is.
    refreshVirtualDevList();
}

void MainWindow::on_pushButtonDeleteVirtualDev_clicked()
{
    // No selection, or a row outside virtualDevs, does nothing. The row indexes virtualDevs
    // directly, so the list widget must keep the same order.
    if (ui->listWidgetVirtualDev->currentItem() == nullptr) {
        return;
    }
    const int row = ui->listWidgetVirtualDev->currentRow();
    if (row < 0 || static_cast<size_t>(row) >= virtualDevs.size()) {
        return;
    }
    const std::shared_ptr<VirtualDevInfo> dev = virtualDevs[static_cast<size_t>(row)];

    // The selected device is found again among the present COM port interfaces by its instance id;
    // if none matches, nothing is removed.
    HDEVINFO devs = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_COMPORT, nullptr, nullptr,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (devs == INVALID_HANDLE_VALUE) {
        return;
    }
    SP_DEVINFO_LIST_DETAIL_DATA_W listDetail;
    std::memset(&listDetail, 0, sizeof(listDetail));
    listDetail.cbSize = sizeof(listDetail);
    // The list detail supplies RemoteMachineHandle for CM_Get_Device_ID_ExW. The set is destroyed
    // on this early return too.
    if (!SetupDiGetDeviceInfoListDetailW(devs, &listDetail)) {
        qDebug() << "get dev info list detail failed";
        SetupDiDestroyDeviceInfoList(devs);
        return;
    }
    SP_DEVINFO_DATA devData;
    std::memset(&devData, 0, sizeof(devData));
    devData.cbSize = sizeof(devData);
    // devData is reused on every pass; the walk ends at the first index SetupDiEnumDeviceInfo
    // rejects.
    for (DWORD devIndex = 0; SetupDiEnumDeviceInfo(devs, devIndex, &devData); ++devIndex) {
        if (!SetupDiGetDeviceInfoListDetailW(devs, &listDetail)) {
            continue;
        }
        // textUpToNul caps the id at these 200 code units even if the call left no NUL.
        WCHAR idBuffer[200] = {};
        if (CM_Get_Device_ID_ExW(devData.DevInst, idBuffer, ARRAYSIZE(idBuffer), 0, listDetail.RemoteMachineHandle)
            != CR_SUCCESS) {
            continue;
        }
        const QString instanceId = textUpToNul(idBuffer, ARRAYSIZE(idBuffer));
        if (instanceId != dev->instanceId) {
            continue;
        }
        const QString devcon = driverDir().filePath("devcon.exe");
        // "@" followed by the instance id names that one device instance; the loop goes on after a
        // match.
        const int code = QProcess::execute(devcon, QStringList() << "remove" << QString("@%1").arg(instanceId));
        qDebug() << "code = " << code;
    }
    SetupDiDestroyDeviceInfoList(devs);
    // Ports first, so that the box is filtered by the bindings that remain.
    refreshVirtualDevList();
    refreshUsbDevList();
}
