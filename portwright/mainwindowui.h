// The form of the manager's window: every object the window shows, placed in
// one grid, with its texts, tab order and the connections by name.
#pragma once

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>
#include <QToolBar>
#include <QWidget>

// Holds pointers only: the widgets are children of the window and go with
// it; the spacer belongs to the grid.
class MainWindowUi {
public:
    QWidget *centralWidget;
    QWidget *gridLayoutWidget;
    QGridLayout *gridLayout;
    QSpacerItem *verticalSpacer;
    QLabel *label_4;
    QPushButton *pushButtonAddVirtualDev;
    QLineEdit *lineEditBoundDevPath;
    QLabel *label_3;
    QLabel *label;
    QLineEdit *lineEditBoundUniqueId;
    QLabel *label_2;
    QLabel *label_5;
    QLineEdit *lineEditVirtualDevName;
    QLineEdit *lineEditVirtualDevPath;
    QPushButton *pushButtonBind;
    QPushButton *pushButtonDeleteVirtualDev;
    QComboBox *comboBoxUsbDev;
    QListWidget *listWidgetVirtualDev;
    QMenuBar *menuBar;
    QToolBar *mainToolBar;
    QStatusBar *statusBar;

    void setupUi(QMainWindow *MainWindow);
    void retranslateUi(QMainWindow *MainWindow);
};
