// Adding and deleting ports: the window runs a fake device console (a script
// that records its arguments and exits with a chosen code) from its driver
// directory, over a fake program backend. No thread of a machine runs while
// the console is started.
#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include <memory>

#include "fakebackend.h"
#include "mainwindow.h"
#include "public.h"
#include "tracecapture.h"
#include "windowfixture.h"

using namespace porttest;

namespace {

const QString kTitle = QString::fromUtf8("虚拟串口 - 20190701.1");
const QString kOffline = QString::fromUtf8("【离线】");
const std::u16string kAdapterPrefix = u"USB\\VID_2B7D&PID_7A4D&MI_00\\";
const std::u16string kId64 = u"0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";

}  // namespace

class ActionsTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void addRunsDevconAndRefreshesPorts();
    void addFailure_data();
    void addFailure();
    void deleteRunsDevconOnce();
    void deleteWithoutCurrentRow();
    void deleteOfAVanishedPort();

private:
    std::unique_ptr<ProgramTranslation> m_translation;
    std::shared_ptr<FakeBackend> m_backend;
    std::unique_ptr<BackendScope> m_scope;
};

void ActionsTest::init()
{
    m_translation = std::make_unique<ProgramTranslation>();
    m_backend = std::make_shared<FakeBackend>();
    m_scope = std::make_unique<BackendScope>(m_backend);
}

void ActionsTest::cleanup()
{
    m_scope.reset();
    m_backend.reset();
    m_translation.reset();
}

void ActionsTest::addRunsDevconAndRefreshesPorts()
{
    FakeDevcon devcon(0);
    MainWindow w;
    // What devcon would have done, and an adapter plugged meanwhile: the
    // window learns of the port by its refresh, and nothing of the adapter.
    m_backend->devices.push_back(Port(u"ROOT\\PORTS\\0000"));
    m_backend->devices.push_back(Adapter(kAdapterPrefix + u"1", IdAnswer(kId64)));
    TraceCapture traces;
    const QList<Box> boxes = answeringBoxes(w, [&] { button(w, "pushButtonAddVirtualDev")->click(); });

    QCOMPARE(devcon.runs(), QList<QStringList>({{"install", devcon.directory() + "/ghostport.inf",
                                                 "UMDF\\ghostport"}}));
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].icon, QMessageBox::Information);
    QCOMPARE(boxes[0].title, kTitle);
    QCOMPARE(boxes[0].text, QString::fromUtf8("设备创建成功"));
    QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(boxes[0].parentIsWindow);
    // The port list is refreshed after the box, the adapter box not at all.
    QVERIFY(boxes[0].rows.isEmpty());
    QCOMPARE(rows(w), QStringList({"Virtual Serial Port (00)" + kOffline}));
    QVERIFY(entries(w).isEmpty());
    QCOMPARE(traces.lines().mid(0, 2), QStringList({traceLine(" >= vista ? "),
                                                    traceLine(devcon.directory() + "/devcon.exe")}));
    QVERIFY(traces.has(traceLine("code = ", 0)));
}

void ActionsTest::addFailure_data()
{
    QTest::addColumn<bool>("devconPresent");
    QTest::addColumn<int>("code");
    QTest::newRow("exit code 2") << true << 2;
    QTest::newRow("no devcon") << false << -2;
}

void ActionsTest::addFailure()
{
    QFETCH(bool, devconPresent);
    QFETCH(int, code);
    std::unique_ptr<FakeDevcon> devcon;
    if (devconPresent) {
        devcon = std::make_unique<FakeDevcon>(code);
    }
    MainWindow w;
    m_backend->devices.push_back(Port(u"ROOT\\PORTS\\0000"));
    TraceCapture traces;
    const QList<Box> boxes = answeringBoxes(w, [&] { button(w, "pushButtonAddVirtualDev")->click(); });
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes[0].title, kTitle);
    QCOMPARE(boxes[0].text, QString::fromUtf8("设备创建失败"));
    QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // Refreshed all the same: a port devcon made before failing shows.
    QCOMPARE(rows(w).size(), 1);
    QVERIFY(traces.has(traceLine("code = ", code)));
}

void ActionsTest::deleteRunsDevconOnce()
{
    FakeDevcon devcon(0);
    const std::u16string second = u"ROOT\\PORTS\\0001";
    m_backend->devices.push_back(Adapter(kAdapterPrefix + u"1", IdAnswer(kId64)));
    m_backend->devices.push_back(Port(u"ROOT\\PORTS\\0000"));
    m_backend->devices.push_back(Port(second, Sz(kId64)));
    MainWindow w;
    QVERIFY(entries(w).isEmpty());
    portList(w)->setCurrentRow(1);
    // The binding goes before the click: only a port refresh ahead of the
    // box refresh offers the adapter again.
    m_backend->devices.back().hardwareKey[u"BoundUniqueId"] = Sz(u"");
    TraceCapture traces;
    const QList<Box> boxes = answeringBoxes(w, [&] { button(w, "pushButtonDeleteVirtualDev")->click(); });
    QVERIFY(boxes.isEmpty());
    QCOMPARE(devcon.runs(), QList<QStringList>({{"remove", "@" + q(second)}}));
    QCOMPARE(entries(w), QStringList({q(kId64)}));
    QCOMPARE(rows(w).size(), 2);  // the fake devcon removed nothing
    QVERIFY(traces.has(traceLine("code = ", 0)));
}

void ActionsTest::deleteWithoutCurrentRow()
{
    FakeDevcon devcon(0);
    m_backend->devices.push_back(Port(u"ROOT\\PORTS\\0000"));
    MainWindow w;
    m_backend->devices.push_back(Adapter(kAdapterPrefix + u"1", IdAnswer(kId64)));
    TraceCapture traces;
    button(w, "pushButtonDeleteVirtualDev")->click();
    QVERIFY(devcon.runs().isEmpty());
    QVERIFY(entries(w).isEmpty());
    QVERIFY(traces.lines().isEmpty());
}

void ActionsTest::deleteOfAVanishedPort()
{
    FakeDevcon devcon(0);
    m_backend->devices.push_back(Port(u"ROOT\\PORTS\\0000"));
    MainWindow w;
    portList(w)->setCurrentRow(0);
    m_backend->devices.clear();
    button(w, "pushButtonDeleteVirtualDev")->click();
    QVERIFY(devcon.runs().isEmpty());
    QCOMPARE(portList(w)->count(), 0);
}

QTEST_MAIN(ActionsTest)
#include "actions_test.moc"
