// The port manager's only window: the list of virtual ports with their
// online state, the adapters not yet taken, and the add, delete and bind
// operations. Both lists are rebuilt from fresh enumerations on every
// refresh, and on every device arrival or removal Windows broadcasts.
#pragma once

#include <QByteArray>
#include <QMainWindow>
#include <QString>

#include <memory>
#include <set>
#include <vector>

#include "deviceenum.h"

class MainWindowUi;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    void refreshVirtualDevList();
    void refreshUsbDevList();

protected:
    bool nativeEvent(const QByteArray &eventType, void *message, long *result) override;

private slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();
    void on_pushButton_3_clicked();
    void on_pushButtonAddVirtualDev_clicked();
    void on_pushButtonDeleteVirtualDev_clicked();
    void on_listWidgetVirtualDev_currentRowChanged(int currentRow);
    void on_pushButtonBind_clicked();

private:
    // Entry i is the record of row i of the port list.
    std::vector<std::shared_ptr<VirtualDevInfo>> virtualDevs;
    std::vector<std::shared_ptr<PhysicalUsbDevInfo>> usbDevs;
    // Bound ids longer than 32 characters: their adapters are not offered.
    std::set<QString> boundUniqueIds;
    MainWindowUi *ui;
};
