// The manager's window on an in-process machine with both drivers: start-up,
// the two lists, selection, device changes, add, delete and bind, with the
// program's translation installed as main installs it.
#include <QApplication>
#include <QComboBox>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaMethod>
#include <QPushButton>
#include <QThread>
#include <QtTest>

#include <windows.h>
#include <dbt.h>

#include <memory>

#include "devicechanges.h"
#include "machine/registry.h"
#include "machine/usbdescriptors.h"
#include "mainwindow.h"
#include "public.h"
#include "tracecapture.h"
#include "machinewindow.h"
#include "windowfixture.h"

using namespace porttest;
using simmachine::MakeUniqueId;
using simmachine::RegSz;

namespace {

const QString kTitle = QString::fromUtf8("虚拟串口 - 20190701.1");
// Each port row's text is followed by this mark with no separator; the row shows online when its
// bound adapter is plugged in.
const QString kOnline = QString::fromUtf8("【在线】");
const QString kOffline = QString::fromUtf8("【离线】");

// nativeEvent is protected; this calls the window's override.
struct NativeEventHook : QWidget {
    using QWidget::nativeEvent;
};

// The window's nativeEvent gets a device-interface broadcast with this message and wParam. The
// function returns whether the window claimed the event, and returns true if the window wrote its
// result, so a test expecting false fails.
bool sendNative(MainWindow &w, const QByteArray &type, UINT message, WPARAM wParam)
{
    // Only the size and device type are set. The header lives on the stack and is valid only
    // during the call.
    DEV_BROADCAST_DEVICEINTERFACE_W header{};
    header.dbcc_size = sizeof(header);
    header.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    MSG msg{};
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = reinterpret_cast<LPARAM>(&header);
    // A sentinel value: any change shows that the override wrote *result.
    long result = 0x5A5A;
    // The pointer has QWidget's type, and nativeEvent is virtual, so calling it on w runs
    // MainWindow's override.
    bool (QWidget::*hook)(const QByteArray &, void *, long *) = &NativeEventHook::nativeEvent;
    const bool handled = (w.*hook)(type, &msg, &result);
    if (result != 0x5A5A) {
        qWarning("nativeEvent wrote its result");
        return true;
    }
    return handled;
}

// receivers is protected too.
struct ReceiversHook : QObject {
    using QObject::receivers;
};

// The default of 64 units is the length whose binding takes an adapter off the box. The tests use
// shorter lengths to check what the window does with other lengths.
std::u16string id(const char16_t *seed, size_t units = 64) { return MakeUniqueId(seed, units); }

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startsEmpty();
    void windowIconFromTheProgramResources();
    void slotsAndConnections();
    void portsInOrderWithOnlineMarks();
    void boundIdsTakeAdaptersOffTheBox();
    void selectionShowsThePort();
    void deviceChange_data();
    void deviceChange();
    void deviceChangeRefreshesTheBoxFirst();
    void broadcastsReachTheWindow();
    void broadcastsAsWindowsSendsThem();


    void bindSucceeds();
    void bindShortIdIsRefused();
    void bindPortHeldOpen();
    void bindWithoutSelection();

private:
    std::unique_ptr<ProgramTranslation> m_translation;
    std::unique_ptr<MachineFixture> m_fixture;

    MachineFixture &fx() { return *m_fixture; }
};

// Each test gets a new translation and a new machine, so no device, binding or subscription
// carries over from an earlier test.
void WindowTest::init()
{
    m_translation = std::make_unique<ProgramTranslation>();
    m_fixture = std::make_unique<MachineFixture>();
}

void WindowTest::cleanup()
{
    // The reports are read before the reset, because verifierReports goes through the machine the
    // reset destroys.
    std::vector<std::string> reports = m_fixture->verifierReports();
    m_fixture.reset();
    m_translation.reset();
    for (const std::string &r : reports) {
        qWarning("verifier: %s", r.c_str());
    }
    // Any verifier or driver store report fails the test that produced it, after the reports are
    // printed.
    QVERIFY(reports.empty());
}

void WindowTest::startsEmpty()
{
    // No adapter or port exists yet, so both lists and all four fields start empty.
    MainWindow w;
    QCOMPARE(w.windowTitle(), kTitle);
    QCOMPARE(portList(w)->count(), 0);
    QCOMPARE(adapterBox(w)->count(), 0);
    for (const char *name : {"lineEditVirtualDevName", "lineEditVirtualDevPath", "lineEditBoundUniqueId",
                             "lineEditBoundDevPath"}) {
        QVERIFY(field(w, name)->text().isEmpty());
    }
    QCOMPARE(button(w, "pushButtonBind")->text(), QString::fromUtf8("绑定"));
    // The grid left its holder for the central widget.
    QCOMPARE(w.centralWidget()->layout()->objectName(), QString("gridLayout"));
    // The holder widget is left with no layout of its own.
    QVERIFY(w.findChild<QWidget *>("gridLayoutWidget")->layout() == nullptr);
}

void WindowTest::windowIconFromTheProgramResources()
{
    // Set by the glue once the event loop runs, as Qt's Windows integration
    // takes IDI_ICON1 from the executable.
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::windowIcon().isNull(), 10000);
    // This is the single 32x32 image that the resource test checks inside the icon group.
    QCOMPARE(QApplication::windowIcon().availableSizes(), QList<QSize>({QSize(32, 32)}));
    MainWindow w;
    QCOMPARE(w.windowIcon().availableSizes(), QList<QSize>({QSize(32, 32)}));
}

void WindowTest::slotsAndConnections()
{
    MainWindow w;
    const QMetaObject *mo = w.metaObject();
    QCOMPARE(QString(mo->className()), QString("MainWindow"));
    QStringList slotNames;
    // The range from methodOffset to methodCount covers only MainWindow's own methods, so the
    // class must declare exactly these seven, in this order, all as private slots.
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
        QCOMPARE(mo->method(i).methodType(), QMetaMethod::Slot);
        QCOMPARE(mo->method(i).access(), QMetaMethod::Private);
        slotNames << mo->method(i).methodSignature();
    }
    QCOMPARE(slotNames, QStringList({"on_pushButton_clicked()", "on_pushButton_2_clicked()",
                                     "on_pushButton_3_clicked()", "on_pushButtonAddVirtualDev_clicked()",
                                     "on_pushButtonDeleteVirtualDev_clicked()",
                                     "on_listWidgetVirtualDev_currentRowChanged(int)", "on_pushButtonBind_clicked()"}));
    // A count equal to its offset means the class adds no properties or class infos of its own.
    QCOMPARE(mo->propertyCount(), mo->propertyOffset());
    QCOMPARE(mo->classInfoCount(), mo->classInfoOffset());

    // Each signal the form connects reaches one slot; the adapter box's reach none.
    int (QObject::*receivers)(const char *) const = &ReceiversHook::receivers;
    QCOMPARE((portList(w)->*receivers)(SIGNAL(currentRowChanged(int))), 1);
    QCOMPARE((button(w, "pushButtonAddVirtualDev")->*receivers)(SIGNAL(clicked(bool))), 1);
    QCOMPARE((button(w, "pushButtonDeleteVirtualDev")->*receivers)(SIGNAL(clicked(bool))), 1);
    QCOMPARE((button(w, "pushButtonBind")->*receivers)(SIGNAL(clicked(bool))), 1);
    QCOMPARE((adapterBox(w)->*receivers)(SIGNAL(currentIndexChanged(int))), 0);
    QCOMPARE((adapterBox(w)->*receivers)(SIGNAL(activated(int))), 0);
}

void WindowTest::portsInOrderWithOnlineMarks()
{
    // A 64-unit id, plugged in, so a port bound to it shows online.
    const std::u16string present = id(u"PRESENT");
    fx().plug(present);
    const std::u16string p0 = fx().installPort();
    const std::u16string p1 = fx().installPort();
    const std::u16string p2 = fx().installPort();
    // p1 is bound to a plugged adapter and shows online; p2 is bound to an id that is not plugged
    // and p0 is unbound, so both show offline.
    fx().setBoundId(p1, RegSz(present));
    fx().setBoundId(p2, RegSz(id(u"ABSENT")));

    MainWindow w;
    QCOMPARE(rows(w), QStringList({"Virtual Serial Port (COM1)" + kOffline, "Virtual Serial Port (COM2)" + kOnline,
                                   "Virtual Serial Port (COM3)" + kOffline}));
    // The ids sort in install order, so the row order and the install order agree.
    QCOMPARE(p0 < p1 && p1 < p2, true);
    // The present adapter is taken by a 64-unit binding.
    QVERIFY(entries(w).isEmpty());
}

void WindowTest::boundIdsTakeAdaptersOffTheBox()
{
    const std::u16string id32 = id(u"THIRTYTWO", 32);
    const std::u16string id33 = id(u"THIRTYTHREE", 33);
    const std::u16string free = id(u"FREE");
    fx().plug(id32);
    fx().plug(id33);
    fx().plug(free);
    const std::u16string a = fx().installPort();
    const std::u16string b = fx().installPort();
    const std::u16string c = fx().installPort();
    fx().setBoundId(a, RegSz(id32));
    fx().setBoundId(b, RegSz(id33));
    // Every port is bound to a plugged adapter, so all three rows show online.
    fx().setBoundId(c, RegSz(id33));  // two ports on one id: it stands once

    MainWindow w;
    QCOMPARE(rows(w), QStringList({"Virtual Serial Port (COM1)" + kOnline, "Virtual Serial Port (COM2)" + kOnline,
                                   "Virtual Serial Port (COM3)" + kOnline}));
    QStringList offered = entries(w);
    offered.sort();
    // The 33-unit id is withheld from the box, while the bound 32-unit id is still offered next to
    // the unbound one. Both lists are sorted because the box's order is not part of the check.
    QStringList expected({q(id32), q(free)});
    expected.sort();
    QCOMPARE(offered, expected);
}

void WindowTest::selectionShowsThePort()
{
    const std::u16string bound = id(u"SELECTED");
    // The bound id is never plugged in, which is why the bound device path below stays empty.
    const std::u16string port = fx().installPort();
    fx().setBoundId(port, RegSz(bound));
    MainWindow w;
    portList(w)->setCurrentRow(0);
    QCOMPARE(field(w, "lineEditVirtualDevName")->text(), QString("Virtual Serial Port (COM1)"));
    QVERIFY(field(w, "lineEditVirtualDevPath")->text().contains("{86E0D1E0-8089-11D0-9CE4-08003E301F73}",
                                                               Qt::CaseInsensitive));
    QCOMPARE(field(w, "lineEditBoundUniqueId")->text(), q(bound));
    QVERIFY(field(w, "lineEditBoundDevPath")->text().isEmpty());

    // A row beyond the records clears the fields, as no row does.
    QVERIFY(QMetaObject::invokeMethod(&w, "on_listWidgetVirtualDev_currentRowChanged", Q_ARG(int, 1)));
    QVERIFY(field(w, "lineEditVirtualDevName")->text().isEmpty());
    QVERIFY(field(w, "lineEditVirtualDevPath")->text().isEmpty());
    QVERIFY(field(w, "lineEditBoundUniqueId")->text().isEmpty());
    portList(w)->setCurrentRow(0);
    w.refreshVirtualDevList();  // clearing the list reports no current row
    QVERIFY(field(w, "lineEditVirtualDevName")->text().isEmpty());
}

// Each row gives the native event type, message and wParam, and whether the window should then
// rebuild both lists. Only arrival and removal-complete device changes in a Windows native message
// trigger a rebuild.
void WindowTest::deviceChange_data()
{
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<uint>("message");
    QTest::addColumn<uint>("wParam");
    QTest::addColumn<bool>("refreshes");

    QTest::newRow("arrival") << QByteArray("windows_generic_MSG") << 0x219u << 0x8000u << true;
    QTest::newRow("removal complete") << QByteArray("windows_generic_MSG") << 0x219u << 0x8004u << true;
    QTest::newRow("dispatcher arrival") << QByteArray("windows_dispatcher_MSG") << 0x219u << 0x8000u << true;
    QTest::newRow("query remove") << QByteArray("windows_generic_MSG") << 0x219u << 0x8001u << false;
    QTest::newRow("nodes changed") << QByteArray("windows_generic_MSG") << 0x219u << 0x0007u << false;
    QTest::newRow("other event type") << QByteArray("xcb_generic_event_t") << 0x219u << 0x8000u << false;
    QTest::newRow("other message") << QByteArray("windows_generic_MSG") << 0x218u << 0x8000u << false;
}

void WindowTest::deviceChange()
{
    QFETCH(QByteArray, type);
    QFETCH(uint, message);
    QFETCH(uint, wParam);
    QFETCH(bool, refreshes);

    // The window is built before the adapter and port exist, so either one appears only if the
    // event triggers a rebuild.
    MainWindow w;
    const std::u16string adapter = id(u"ARRIVING");
    fx().plug(adapter);
    fx().installPort();
    TraceCapture traces;
    // The window never claims the event in any row, so Qt's own handling still runs.
    QCOMPARE(sendNative(w, type, message, wParam), false);
    QCOMPARE(entries(w), refreshes ? QStringList({q(adapter)}) : QStringList());
    QCOMPARE(portList(w)->count(), refreshes ? 1 : 0);
    // The trace line appears exactly when a rebuild happened.
    QCOMPARE(traces.has(traceLine("remove/insert")), refreshes);
}

void WindowTest::deviceChangeRefreshesTheBoxFirst()
{
    const std::u16string adapter = id(u"REBOUND");
    fx().plug(adapter);
    const std::u16string port = fx().installPort();
    fx().setBoundId(port, RegSz(adapter));
    MainWindow w;
    QVERIFY(entries(w).isEmpty());
    // The binding is cleared behind the window's back, so only a rebuild can notice it.
    fx().setBoundId(port, RegSz(u""));
    // The box is rebuilt before the port list, so this rebuild still filters with the bindings
    // read at construction. The port list then reads the cleared binding.
    sendNative(w, "windows_generic_MSG", WM_DEVICECHANGE, DBT_DEVICEARRIVAL);
    // The box was filtered by the bindings of the port refresh before.
    QVERIFY(entries(w).isEmpty());
    QCOMPARE(rows(w), QStringList({"Virtual Serial Port (COM1)" + kOffline}));
    sendNative(w, "windows_generic_MSG", WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE);
    // This second rebuild filters with the bindings from the first one, so the adapter is offered
    // again.
    QCOMPARE(entries(w), QStringList({q(adapter)}));
}

void WindowTest::broadcastsReachTheWindow()
{
    const std::u16string bound = id(u"PLUGGED");
    const std::u16string port = fx().installPort();
    fx().setBoundId(port, RegSz(bound));
    // The subscription is needed here because the fixture removes it when the test ends.
    QVERIFY(winplat::qt::SubscribeWindowsToDeviceChanges());
    MainWindow w;
    w.show();
    // Only a window that has been shown has a native handle, and only such a window gets
    // broadcasts.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(rows(w), QStringList({"Virtual Serial Port (COM1)" + kOffline}));

    // Plugging in the bound adapter turns the row online and keeps that adapter off the box; the
    // unbound one is offered. The results arrive through the event loop, hence the waits.
    const simmachine::AdapterHandle plugged = fx().plug(bound);
    const std::u16string other = id(u"OTHER");
    fx().plug(other);
    QTRY_COMPARE_WITH_TIMEOUT(entries(w), QStringList({q(other)}), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(rows(w), QStringList({"Virtual Serial Port (COM1)" + kOnline}), 10000);
    fx().unplug(plugged);
    QTRY_COMPARE_WITH_TIMEOUT(rows(w), QStringList({"Virtual Serial Port (COM1)" + kOffline}), 10000);
}

namespace {

// A top-level window that records the device-change messages it gets.
class Recorder : public QWidget {
public:
    // One received message, with the interface class and path copied out of the broadcast header
    // while it is still valid.
    struct Seen {
        QByteArray type;
        UINT message = 0;
        WPARAM wParam = 0;
        GUID interfaceClass{};
        QString path;
        bool onGuiThread = false;
    };
    QList<Seen> seen;

protected:
    bool nativeEvent(const QByteArray &type, void *message, long *result) override
    {
        const MSG *msg = static_cast<const MSG *>(message);
        Seen s{type, msg->message, msg->wParam};
        const auto *header = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W *>(msg->lParam);
        // Other messages leave interfaceClass zeroed and path empty.
        if (header != nullptr && header->dbcc_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            s.interfaceClass = header->dbcc_classguid;
            s.path = QString::fromUtf16(header->dbcc_name);
        }
        s.onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        seen << s;
        // After recording, the message goes on to the base class, so the recorder never changes
        // how Qt handles it.
        return QWidget::nativeEvent(type, message, result);
    }
};

}  // namespace

void WindowTest::broadcastsAsWindowsSendsThem()
{
    QVERIFY(winplat::qt::SubscribeWindowsToDeviceChanges());
    Recorder shown;
    shown.show();
    QVERIFY(QTest::qWaitForWindowExposed(&shown));
    // This window is never shown, so it must receive nothing.
    Recorder neverShown;  // no native window: no broadcast, as on Windows

    const simmachine::AdapterHandle adapter = fx().plug(id(u"RECORDED"));
    // One plugged adapter gives exactly one bridge interface, and its path must be the one in both
    // broadcasts.
    const std::vector<simmachine::DeviceInterface> bridges = fx().machine().Interfaces(GUID_DEVINTERFACE_BRIDGE);
    QCOMPARE(bridges.size(), size_t(1));
    const QString path = q(bridges[0].path);
    QTRY_VERIFY_WITH_TIMEOUT(!shown.seen.isEmpty(), 10000);
    fx().unplug(adapter);
    // Exactly two messages, arrival then removal complete, each received on the GUI thread.
    QTRY_COMPARE_WITH_TIMEOUT(shown.seen.size(), 2, 10000);

    const WPARAM expected[] = {DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE};
    for (int i = 0; i < 2; ++i) {
        const Recorder::Seen &s = shown.seen[i];
        QCOMPARE(s.type, QByteArray("windows_generic_MSG"));
        QCOMPARE(s.message, UINT(WM_DEVICECHANGE));
        QCOMPARE(s.wParam, expected[i]);
        QVERIFY(s.interfaceClass == GUID_DEVINTERFACE_BRIDGE);
        QCOMPARE(s.path, path);
        QVERIFY(s.onGuiThread);
    }
    QVERIFY(neverShown.seen.isEmpty());
}

void WindowTest::bindSucceeds()
{
    const std::u16string adapter = id(u"BINDME");
    fx().plug(adapter);
    const std::u16string port = fx().installPort();
    MainWindow w;
    QCOMPARE(entries(w), QStringList({q(adapter)}));
    portList(w)->setCurrentRow(0);
    const QList<Box> boxes = answeringBoxes(w, [&] { button(w, "pushButtonBind")->click(); });

    const simmachine::RegValue value = fx().boundIdValue(port);
    QCOMPARE(value.type, DWORD(REG_SZ));
    // 64 UTF-16 units plus a two-byte terminator: 64 * 2 + 2 = 130 bytes.
    QCOMPARE(value.data.size(), size_t(130));
    QVERIFY(value == RegSz(adapter));
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].icon, QMessageBox::Information);
    QCOMPARE(boxes[0].title, kTitle);
    QCOMPARE(boxes[0].text, QString::fromUtf8("绑定成功"));
    // Both lists were refreshed before the box.
    QCOMPARE(boxes[0].rows, QStringList({"Virtual Serial Port (COM1)" + kOnline}));
    // The adapter is now bound with a 64-unit id, so it has left the box.
    QVERIFY(boxes[0].combo.isEmpty());

    // The running port took the 128-byte id.
    const QString path = field(w, "lineEditVirtualDevPath")->text();
    portList(w)->setCurrentRow(0);
    // The port is opened again by the path the selection shows, and the driver is asked which id
    // it holds.
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(field(w, "lineEditVirtualDevPath")->text().utf16()),
                           GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    QVERIFY(h != INVALID_HANDLE_VALUE);
    BYTE bound[UNIQUE_ID_SIZE] = {};
    DWORD returned = 0;
    QVERIFY(DeviceIoControl(h, IOCTL_VPORT_GET_BOUND_ID, nullptr, 0, bound, sizeof(bound), &returned, nullptr));
    CloseHandle(h);
    // The 128-byte buffer holds 64 UTF-16 units, compared against the whole id.
    QCOMPARE(QString::fromUtf16(reinterpret_cast<const char16_t *>(bound), 64), q(adapter));
    Q_UNUSED(path);
}

void WindowTest::bindShortIdIsRefused()
{
    // A 20-unit id, which the bind refuses.
    const std::u16string adapter = id(u"SHORT", 20);
    fx().plug(adapter);
    const std::u16string port = fx().installPort();
    MainWindow w;
    portList(w)->setCurrentRow(0);
    TraceCapture traces;
    const QList<Box> boxes = answeringBoxes(w, [&] { button(w, "pushButtonBind")->click(); });

    QVERIFY(fx().boundIdValue(port) == RegSz(adapter));
    // 20 units * 2 + 2 = 42 bytes: the short id reaches the registry even though the bind fails.
    QCOMPARE(fx().boundIdValue(port).data.size(), size_t(42));
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes[0].title, kTitle);
    QCOMPARE(boxes[0].text, QString::fromUtf8("绑定设备失败，错误代号：13"));
    QVERIFY(traces.has(traceLine("bind failed ", 13u)));
    // Refreshed after the box: the registry already holds the short id.
    QCOMPARE(rows(w), QStringList({"Virtual Serial Port (COM1)" + kOnline}));
    // A 20-unit binding does not withhold the adapter, so it is still offered.
    QCOMPARE(entries(w), QStringList({q(adapter)}));
}

void WindowTest::bindPortHeldOpen()
{
    const std::u16string adapter = id(u"HELD");
    fx().plug(adapter);
    const std::u16string port = fx().installPort();
    MainWindow w;
    portList(w)->setCurrentRow(0);
    const QString path = field(w, "lineEditVirtualDevPath")->text();
    // Share mode 0 holds the port exclusively, so the window's own open fails with ERROR_BUSY.
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    QVERIFY(h != INVALID_HANDLE_VALUE);
    TraceCapture traces;
    const QList<Box> boxes = answeringBoxes(w, [&] { button(w, "pushButtonBind")->click(); });
    // The handle is closed only after the click returns, so the port stays held through the whole
    // bind.
    CloseHandle(h);

    // The registry is written even though the open fails.
    QVERIFY(fx().boundIdValue(port) == RegSz(adapter));
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes[0].text, QString::fromUtf8("打开虚拟串口失败，在更改虚拟串口绑定前，请先关闭虚拟串口"));
    QVERIFY(traces.has(traceLine("open file failed: ", DWORD(ERROR_BUSY))));
    // No refresh on this path: a refresh would clear the selection.
    QCOMPARE(portList(w)->currentRow(), 0);
    QCOMPARE(field(w, "lineEditVirtualDevPath")->text(), path);
    QCOMPARE(entries(w), QStringList({q(adapter)}));
    // The row still reads offline because neither list was rebuilt after the registry changed.
    QCOMPARE(rows(w), QStringList({"Virtual Serial Port (COM1)" + kOffline}));
}

void WindowTest::bindWithoutSelection()
{
    const std::u16string adapter = id(u"NOSELECTION");
    fx().plug(adapter);
    const std::u16string port = fx().installPort();
    MainWindow w;
    TraceCapture traces;
    // No row is selected, so the click does nothing: no box, no trace and no change to the
    // registry value.
    const QList<Box> boxes = answeringBoxes(w, [&] { button(w, "pushButtonBind")->click(); });
    QVERIFY(boxes.isEmpty());
    QVERIFY(traces.lines().isEmpty());
    QVERIFY(fx().boundIdValue(port) == RegSz(u""));
}

QTEST_MAIN(WindowTest)
#include "window_test.moc"
