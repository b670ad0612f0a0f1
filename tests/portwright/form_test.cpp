// The manager's form and its translation: objects, cells, settings, tab
// order and texts, and the embedded translation.
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QResource>
#include <QStatusBar>
#include <QToolBar>
#include <QTranslator>
#include <QtTest>

#include "mainwindowui.h"

namespace {

// The sixteen messages and their translations.
const char *const kMessages[][2] = {
    {"Add New Virtual Device", "添加新的虚拟串口"},
    {"Bind", "绑定"},
    {"Bound Device Path", "绑定的物理设备路径"},
    {"Bound New Device", "绑定的新设备"},
    {"Bound Unique Id", "绑定的唯一ID"},
    {"Bound unique id", "绑定成功"},
    {"Delete Virtual Device", "删除虚拟串口"},
    {"Device Created", "设备创建成功"},
    {"Failed to bind device code %1", "绑定设备失败，错误代号：%1"},
    {"Failed to create device", "设备创建失败"},
    {"Failed to open virtual serial port, you should close it before change binding",
     "打开虚拟串口失败，在更改虚拟串口绑定前，请先关闭虚拟串口"},
    {"Virtual Device Name", "虚拟设备名称"},
    {"Virtual Device Path", "虚拟设备路径"},
    {"Virtual Serial", "虚拟串口"},
    {"[Offline]", "【离线】"},
    {"[Online]", "【在线】"},
};

// Linear search of kMessages by exact source text; an unknown source gives an empty QString, so a
// mistyped source in a test compares against an empty string.
QString translationOf(const char *source)
{
    for (const auto &m : kMessages) {
        if (qstrcmp(m[0], source) == 0) {
            return QString::fromUtf8(m[1]);
        }
    }
    return QString();
}

}  // namespace

class FormTest : public QObject {
    Q_OBJECT

private slots:
    void objectsAndCells_data();
    void objectsAndCells();
    void windowAndBars();
    void tabOrder();
    void sourceTextsWithoutTranslator();
    void translatorInstalledLaterChangesNothing();
    void existingObjectNameIsKept();

    void translationResource();
    void everyMessageTranslates();
    void formTextsTranslated();

private:
    // The window is declared first so it exists when setupUi runs in the constructor; members are
    // destroyed in reverse, so ui goes before the window and its child widgets.
    struct Built {
        QMainWindow window;
        MainWindowUi ui;
        Built() { ui.setupUi(&window); }
    };
};

// One row per widget of the grid: row, column and row span of its cell, and the source text
// expected on labels and buttons.
void FormTest::objectsAndCells_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("rowSpan");
    QTest::addColumn<QString>("text");

    // The list fills column 0 down all 14 rows; the other widgets sit in column 1.
    QTest::newRow("list") << "listWidgetVirtualDev" << "QListWidget" << 0 << 0 << 14 << "";
    QTest::newRow("label") << "label" << "QLabel" << 0 << 1 << 1 << "Virtual Device Name";
    QTest::newRow("name") << "lineEditVirtualDevName" << "QLineEdit" << 1 << 1 << 1 << "";
    QTest::newRow("label_2") << "label_2" << "QLabel" << 2 << 1 << 1 << "Virtual Device Path";
    QTest::newRow("path") << "lineEditVirtualDevPath" << "QLineEdit" << 3 << 1 << 1 << "";
    QTest::newRow("label_3") << "label_3" << "QLabel" << 4 << 1 << 1 << "Bound Unique Id";
    QTest::newRow("bound id") << "lineEditBoundUniqueId" << "QLineEdit" << 5 << 1 << 1 << "";
    QTest::newRow("label_4") << "label_4" << "QLabel" << 6 << 1 << 1 << "Bound Device Path";
    QTest::newRow("bound path") << "lineEditBoundDevPath" << "QLineEdit" << 7 << 1 << 1 << "";
    QTest::newRow("label_5") << "label_5" << "QLabel" << 8 << 1 << 1 << "Bound New Device";
    QTest::newRow("combo") << "comboBoxUsbDev" << "QComboBox" << 9 << 1 << 1 << "";
    QTest::newRow("bind") << "pushButtonBind" << "QPushButton" << 10 << 1 << 1 << "Bind";
    // Row 11 is skipped here because the vertical spacer occupies it.
    QTest::newRow("delete") << "pushButtonDeleteVirtualDev" << "QPushButton" << 12 << 1 << 1
                            << "Delete Virtual Device";
    QTest::newRow("add") << "pushButtonAddVirtualDev" << "QPushButton" << 13 << 1 << 1 << "Add New Virtual Device";
}

void FormTest::objectsAndCells()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(int, rowSpan);
    QFETCH(QString, text);

    Built b;
    QWidget *w = b.window.findChild<QWidget *>(name);
    QVERIFY(w != nullptr);
    QCOMPARE(QString(w->metaObject()->className()), className);
    QCOMPARE(w->parentWidget(), b.ui.gridLayoutWidget);
    const int index = b.ui.gridLayout->indexOf(w);
    QVERIFY(index >= 0);
    int r = -1, c = -1, rs = -1, cs = -1;
    b.ui.gridLayout->getItemPosition(index, &r, &c, &rs, &cs);
    QCOMPARE(r, row);
    QCOMPARE(c, column);
    QCOMPARE(rs, rowSpan);
    QCOMPARE(cs, 1);
    // A default Qt::Alignment means the cell was added without any alignment flags.
    QCOMPARE(b.ui.gridLayout->itemAt(index)->alignment(), Qt::Alignment());
    // Line edits must start read-only and empty; labels and buttons are checked against the text
    // column; the combo box gets no text check.
    if (auto *edit = qobject_cast<QLineEdit *>(w)) {
        QVERIFY(edit->isReadOnly());
        QVERIFY(edit->text().isEmpty());
    } else if (auto *label = qobject_cast<QLabel *>(w)) {
        QCOMPARE(label->text(), text);
    } else if (auto *button = qobject_cast<QPushButton *>(w)) {
        QCOMPARE(button->text(), text);
    }
}

void FormTest::windowAndBars()
{
    Built b;
    QCOMPARE(b.window.objectName(), QString("MainWindow"));
    QCOMPARE(b.window.size(), QSize(910, 505));
    QCOMPARE(b.window.centralWidget(), b.ui.centralWidget);
    QCOMPARE(b.ui.gridLayoutWidget->parentWidget(), b.ui.centralWidget);
    QCOMPARE(b.ui.gridLayoutWidget->geometry(), QRect(10, 10, 891, 421));
    QCOMPARE(b.ui.gridLayoutWidget->layout(), b.ui.gridLayout);
    QCOMPARE(b.ui.gridLayout->spacing(), 6);
    QCOMPARE(b.ui.gridLayout->contentsMargins(), QMargins(0, 0, 0, 0));
    // Rows 0 to 13 in two columns, matching the cells listed in objectsAndCells_data.
    QCOMPARE(b.ui.gridLayout->rowCount(), 14);
    QCOMPARE(b.ui.gridLayout->columnCount(), 2);

    // The spacer, the only item that is no widget.
    int r = -1, c = -1, rs = -1, cs = -1;
    const int spacerIndex = b.ui.gridLayout->indexOf(static_cast<QLayoutItem *>(b.ui.verticalSpacer));
    QVERIFY(spacerIndex >= 0);
    b.ui.gridLayout->getItemPosition(spacerIndex, &r, &c, &rs, &cs);
    QCOMPARE(QPoint(c, r), QPoint(1, 11));
    QCOMPARE(b.ui.verticalSpacer->sizeHint(), QSize(20, 40));
    QCOMPARE(b.ui.verticalSpacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    QCOMPARE(b.ui.verticalSpacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    // Fourteen widgets from the data table plus the one spacer.
    QCOMPARE(b.ui.gridLayout->count(), 15);

    QCOMPARE(b.window.menuBar(), b.ui.menuBar);
    QCOMPARE(b.ui.menuBar->objectName(), QString("menuBar"));
    QCOMPARE(b.ui.menuBar->geometry(), QRect(0, 0, 910, 23));
    QVERIFY(b.ui.menuBar->actions().isEmpty());
    QCOMPARE(b.ui.mainToolBar->objectName(), QString("mainToolBar"));
    QCOMPARE(b.ui.mainToolBar->parentWidget(), &b.window);
    QCOMPARE(b.window.toolBarArea(b.ui.mainToolBar), Qt::TopToolBarArea);
    QVERIFY(b.ui.mainToolBar->actions().isEmpty());
    QVERIFY(b.ui.mainToolBar->windowTitle().isEmpty());
    QCOMPARE(b.window.statusBar(), b.ui.statusBar);
    QCOMPARE(b.ui.statusBar->objectName(), QString("statusBar"));
    QCOMPARE(b.ui.centralWidget->objectName(), QString("centralWidget"));
    QCOMPARE(b.ui.gridLayoutWidget->objectName(), QString("gridLayoutWidget"));
    QCOMPARE(b.ui.gridLayout->objectName(), QString("gridLayout"));
}

void FormTest::tabOrder()
{
    Built b;
    const QList<QWidget *> order = {b.ui.lineEditVirtualDevName, b.ui.lineEditVirtualDevPath,
                                    b.ui.lineEditBoundUniqueId, b.ui.lineEditBoundDevPath, b.ui.comboBoxUsbDev,
                                    b.ui.pushButtonBind};
    // Checks each consecutive pair, so six widgets give five comparisons; the delete and add
    // buttons are not part of the checked chain.
    for (int i = 0; i + 1 < order.size(); ++i) {
        QCOMPARE(order[i]->nextInFocusChain(), order[i + 1]);
    }
}

void FormTest::sourceTextsWithoutTranslator()
{
    Built b;
    QCOMPARE(b.window.windowTitle(), QString("Virtual Serial"));
}

void FormTest::translatorInstalledLaterChangesNothing()
{
    Built b;
    QTranslator translator;
    // The embedded translation is loaded and installed only after the form is built, and the texts
    // must stay the source ones.
    QVERIFY(translator.load(":/portwright.qm"));
    QVERIFY(QCoreApplication::installTranslator(&translator));
    // Delivers any pending events, such as a language change, before the texts are read.
    QCoreApplication::processEvents();
    QCOMPARE(b.window.windowTitle(), QString("Virtual Serial"));
    QCOMPARE(b.ui.pushButtonBind->text(), QString("Bind"));
    // Translators are global to the application, so removing it keeps later tests running without
    // one.
    QCoreApplication::removeTranslator(&translator);
}

void FormTest::existingObjectNameIsKept()
{
    QMainWindow window;
    // setupUi must keep a name the window already has rather than overwrite it with "MainWindow".
    window.setObjectName("other");
    MainWindowUi ui;
    ui.setupUi(&window);
    QCOMPARE(window.objectName(), QString("other"));
}

void FormTest::translationResource()
{
    QResource qm(":/portwright.qm");
    QVERIFY(qm.isValid());
    // Compared with an exact byte size and stored uncompressed, so any change to the embedded
    // translation file shows up here.
    QCOMPARE(qm.size(), qint64(1212));
    QCOMPARE(qm.compressionAlgorithm(), QResource::NoCompression);
    // Nothing else of the program's own at the root of the resource tree.
    QCOMPARE(QDir(":/").entryList(QDir::Files), QStringList() << "portwright.qm");
}

void FormTest::everyMessageTranslates()
{
    QTranslator translator;
    QVERIFY(translator.load(":/portwright.qm"));
    // Each of the sixteen messages is looked up in the "MainWindow" context and must give its
    // paired text.
    for (const auto &m : kMessages) {
        QCOMPARE(translator.translate("MainWindow", m[0]), QString::fromUtf8(m[1]));
    }
    // A different context yields nothing, so lookups are tied to "MainWindow".
    QCOMPARE(translator.translate("OtherContext", "Bind"), QString());
}

void FormTest::formTextsTranslated()
{
    QTranslator translator;
    QVERIFY(translator.load(":/portwright.qm"));
    // Installed before Built is constructed, so setupUi reads the translated texts as it builds
    // the form.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    {
        Built b;
        QCOMPARE(b.window.windowTitle(), translationOf("Virtual Serial"));
        const QList<QPair<QString, const char *>> texts = {
            {b.ui.label->text(), "Virtual Device Name"},    {b.ui.label_2->text(), "Virtual Device Path"},
            {b.ui.label_3->text(), "Bound Unique Id"},      {b.ui.label_4->text(), "Bound Device Path"},
            {b.ui.label_5->text(), "Bound New Device"},     {b.ui.pushButtonBind->text(), "Bind"},
            {b.ui.pushButtonDeleteVirtualDev->text(), "Delete Virtual Device"},
            {b.ui.pushButtonAddVirtualDev->text(), "Add New Virtual Device"},
        };
        for (const auto &t : texts) {
            // Each form text must equal the paired translation from kMessages, not the source
            // text.
            QCOMPARE(t.first, translationOf(t.second));
        }
    }
    QCoreApplication::removeTranslator(&translator);
}

QTEST_MAIN(FormTest)
#include "form_test.moc"
