#include "mainwindow.h"

#include <QDebug>

#include <windows.h>
#include <dbt.h>

#include "mainwindowui.h"

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    ui = new MainWindowUi;
    ui->setupUi(this);
    // The grid leaves its fixed-size holder for the central widget, so that
    // it follows the window's size.
    ui->centralWidget->setLayout(ui->gridLayout);
    setWindowTitle(windowTitle() + " - 20190701.1");
    // The port list's online marks need the adapters first.
    usbDevs = enumPhysicalUsbDevs();
    refreshVirtualDevList();
    refreshUsbDevList();
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::refreshVirtualDevList()
{
    ui->listWidgetVirtualDev->clear();
    boundUniqueIds.clear();
    virtualDevs = enumVirtualDevs();
    const QString online = tr("[Online]");
    const QString offline = tr("[Offline]");
    for (const std::shared_ptr<VirtualDevInfo> &dev : virtualDevs) {
        bool isOnline = false;
        for (const std::shared_ptr<PhysicalUsbDevInfo> &usbDev : usbDevs) {
            if (usbDev->uniqueId == dev->boundUniqueId) {
                isOnline = true;
                break;
            }
        }
        // Shorter ids are no real binding: their adapters stay on offer.
        if (dev->boundUniqueId.size() > 32) {
            boundUniqueIds.insert(dev->boundUniqueId);
        }
        ui->listWidgetVirtualDev->addItem(dev->friendlyName + (isOnline ? online : offline));
    }
}

void MainWindow::refreshUsbDevList()
{
    ui->comboBoxUsbDev->clear();
    usbDevs = enumPhysicalUsbDevs();
    for (const std::shared_ptr<PhysicalUsbDevInfo> &usbDev : usbDevs) {
        if (boundUniqueIds.find(usbDev->uniqueId) == boundUniqueIds.end()) {
            ui->comboBoxUsbDev->addItem(usbDev->uniqueId);
        }
    }
}

void MainWindow::on_listWidgetVirtualDev_currentRowChanged(int currentRow)
{
    if (currentRow >= 0 && static_cast<size_t>(currentRow) < virtualDevs.size()) {
        const std::shared_ptr<VirtualDevInfo> dev = virtualDevs[static_cast<size_t>(currentRow)];
        ui->lineEditVirtualDevName->setText(dev->friendlyName);
        ui->lineEditVirtualDevPath->setText(dev->devPath);
        ui->lineEditBoundUniqueId->setText(dev->boundUniqueId);
    } else {
        ui->lineEditVirtualDevName->clear();
        ui->lineEditVirtualDevPath->clear();
        ui->lineEditBoundUniqueId->clear();
    }
}

void MainWindow::on_pushButton_3_clicked()
{
}

bool MainWindow::nativeEvent(const QByteArray &eventType, void *message, long *result)
{
    const MSG *msg = static_cast<const MSG *>(message);
    if (msg->message != WM_DEVICECHANGE) {
        return QMainWindow::nativeEvent(eventType, message, result);
    }
    // Any device's arrival or removal: the header in lParam is not needed.
    if ((eventType == "windows_generic_MSG" || eventType == "windows_dispatcher_MSG")
        && (msg->wParam == DBT_DEVICEREMOVECOMPLETE || msg->wParam == DBT_DEVICEARRIVAL)) {
        qDebug() << "remove/insert";
        // The box first, filtered by the bound ids of the last port refresh;
        // the port refresh then judges against the adapters just found.
        refreshUsbDevList();
        refreshVirtualDevList();
    }
    // Qt goes on with its own handling.
    return false;
}
