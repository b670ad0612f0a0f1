/*
 * Builds the main window's widgets in code. Column 0 of a grid holds the port list, spanning all
 * 14 rows. Column 1 holds label and read-only field pairs, the adapter combo box, and the bind,
 * delete and add buttons. The window then gets its menu, tool and status bars, a tab order and its
 * texts. The window must call setupUi before using any member, and retranslateUi sets every
 * visible text through QCoreApplication::translate under the "MainWindow" context.
 */
#include "mainwindowui.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QRect>
#include <QSizePolicy>

void MainWindowUi::setupUi(QMainWindow *MainWindow)
{
    // An object name the window already has is kept. connectSlotsByName matches on the children's
    // names, not on this one.
    if (MainWindow->objectName().isEmpty()) {
        MainWindow->setObjectName(QString::fromUtf8("MainWindow"));
    }
    MainWindow->resize(910, 505);
    centralWidget = new QWidget(MainWindow);
    centralWidget->setObjectName(QString::fromUtf8("centralWidget"));
    gridLayoutWidget = new QWidget(centralWidget);
    gridLayoutWidget->setObjectName(QString::fromUtf8("gridLayoutWidget"));
    // This fixed-size holder only gives the grid a first parent. The window's constructor then
    // moves gridLayout onto centralWidget, so the grid follows the window's size.
    gridLayoutWidget->setGeometry(QRect(10, 10, 891, 421));
    gridLayout = new QGridLayout(gridLayoutWidget);
    gridLayout->setSpacing(6);
    gridLayout->setObjectName(QString::fromUtf8("gridLayout"));
    gridLayout->setContentsMargins(0, 0, 0, 0);
    verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    // The spacer at row 11 takes the spare height in column 1. The fields and the bind button stay
    // at the top, while delete and add (rows 12 and 13) sit at the bottom.
    gridLayout->addItem(verticalSpacer, 11, 1, 1, 1);

    label_4 = new QLabel(gridLayoutWidget);
    label_4->setObjectName(QString::fromUtf8("label_4"));
    gridLayout->addWidget(label_4, 6, 1, 1, 1);

    pushButtonAddVirtualDev = new QPushButton(gridLayoutWidget);
    pushButtonAddVirtualDev->setObjectName(QString::fromUtf8("pushButtonAddVirtualDev"));
    gridLayout->addWidget(pushButtonAddVirtualDev, 13, 1, 1, 1);

    lineEditBoundDevPath = new QLineEdit(gridLayoutWidget);
    lineEditBoundDevPath->setObjectName(QString::fromUtf8("lineEditBoundDevPath"));
    // Read-only, because these fields only show the selected port's record.
    lineEditBoundDevPath->setReadOnly(true);
    gridLayout->addWidget(lineEditBoundDevPath, 7, 1, 1, 1);

    label_3 = new QLabel(gridLayoutWidget);
    label_3->setObjectName(QString::fromUtf8("label_3"));
    gridLayout->addWidget(label_3, 4, 1, 1, 1);

    label = new QLabel(gridLayoutWidget);
    label->setObjectName(QString::fromUtf8("label"));
    gridLayout->addWidget(label, 0, 1, 1, 1);

    lineEditBoundUniqueId = new QLineEdit(gridLayoutWidget);
    lineEditBoundUniqueId->setObjectName(QString::fromUtf8("lineEditBoundUniqueId"));
    lineEditBoundUniqueId->setReadOnly(true);
    gridLayout->addWidget(lineEditBoundUniqueId, 5, 1, 1, 1);

    label_2 = new QLabel(gridLayoutWidget);
    label_2->setObjectName(QString::fromUtf8("label_2"));
    gridLayout->addWidget(label_2, 2, 1, 1, 1);

    label_5 = new QLabel(gridLayoutWidget);
    label_5->setObjectName(QString::fromUtf8("label_5"));
    gridLayout->addWidget(label_5, 8, 1, 1, 1);

    lineEditVirtualDevName = new QLineEdit(gridLayoutWidget);
    lineEditVirtualDevName->setObjectName(QString::fromUtf8("lineEditVirtualDevName"));
    lineEditVirtualDevName->setReadOnly(true);
    gridLayout->addWidget(lineEditVirtualDevName, 1, 1, 1, 1);

    lineEditVirtualDevPath = new QLineEdit(gridLayoutWidget);
    lineEditVirtualDevPath->setObjectName(QString::fromUtf8("lineEditVirtualDevPath"));
    lineEditVirtualDevPath->setReadOnly(true);
    gridLayout->addWidget(lineEditVirtualDevPath, 3, 1, 1, 1);

    pushButtonBind = new QPushButton(gridLayoutWidget);
    // The object name must stay "pushButtonBind". connectSlotsByName joins its clicked signal to
    // on_pushButtonBind_clicked by that name, and the other named widgets work the same way.
    pushButtonBind->setObjectName(QString::fromUtf8("pushButtonBind"));
    gridLayout->addWidget(pushButtonBind, 10, 1, 1, 1);

    pushButtonDeleteVirtualDev = new QPushButton(gridLayoutWidget);
    pushButtonDeleteVirtualDev->setObjectName(QString::fromUtf8("pushButtonDeleteVirtualDev"));
    gridLayout->addWidget(pushButtonDeleteVirtualDev, 12, 1, 1, 1);

    comboBoxUsbDev = new QComboBox(gridLayoutWidget);
    comboBoxUsbDev->setObjectName(QString::fromUtf8("comboBoxUsbDev"));
    gridLayout->addWidget(comboBoxUsbDev, 9, 1, 1, 1);

    listWidgetVirtualDev = new QListWidget(gridLayoutWidget);
    listWidgetVirtualDev->setObjectName(QString::fromUtf8("listWidgetVirtualDev"));
    // Spans rows 0 to 13, so the list stands beside every row of column 1.
    gridLayout->addWidget(listWidgetVirtualDev, 0, 0, 14, 1);

    MainWindow->setCentralWidget(centralWidget);
    menuBar = new QMenuBar(MainWindow);
    menuBar->setObjectName(QString::fromUtf8("menuBar"));
    menuBar->setGeometry(QRect(0, 0, 910, 23));
    MainWindow->setMenuBar(menuBar);
    mainToolBar = new QToolBar(MainWindow);
    mainToolBar->setObjectName(QString::fromUtf8("mainToolBar"));
    MainWindow->addToolBar(Qt::TopToolBarArea, mainToolBar);
    statusBar = new QStatusBar(MainWindow);
    statusBar->setObjectName(QString::fromUtf8("statusBar"));
    MainWindow->setStatusBar(statusBar);

    // The chain runs from the name field to the bind button; widgets outside it keep their
    // creation order.
    QWidget::setTabOrder(lineEditVirtualDevName, lineEditVirtualDevPath);
    QWidget::setTabOrder(lineEditVirtualDevPath, lineEditBoundUniqueId);
    QWidget::setTabOrder(lineEditBoundUniqueId, lineEditBoundDevPath);
    QWidget::setTabOrder(lineEditBoundDevPath, comboBoxUsbDev);
    QWidget::setTabOrder(comboBoxUsbDev, pushButtonBind);

    retranslateUi(MainWindow);

    // Connects each on_<objectName>_<signal> slot of the window to the matching child, so it must
    // come after every child is named.
    QMetaObject::connectSlotsByName(MainWindow);
}

void MainWindowUi::retranslateUi(QMainWindow *MainWindow)
{
    // The window's constructor appends text to this title after setupUi, so a later call of
    // retranslateUi would drop that addition.
    MainWindow->setWindowTitle(QCoreApplication::translate("MainWindow", "Virtual Serial", nullptr));
    label_4->setText(QCoreApplication::translate("MainWindow", "Bound Device Path", nullptr));
    pushButtonAddVirtualDev->setText(QCoreApplication::translate("MainWindow", "Add New Virtual Device", nullptr));
    label_3->setText(QCoreApplication::translate("MainWindow", "Bound Unique Id", nullptr));
    label->setText(QCoreApplication::translate("MainWindow", "Virtual Device Name", nullptr));
    label_2->setText(QCoreApplication::translate("MainWindow", "Virtual Device Path", nullptr));
    label_5->setText(QCoreApplication::translate("MainWindow", "Bound New Device", nullptr));
    pushButtonBind->setText(QCoreApplication::translate("MainWindow", "Bind", nullptr));
    pushButtonDeleteVirtualDev->setText(QCoreApplication::translate("MainWindow", "Delete Virtual Device", nullptr));
}
