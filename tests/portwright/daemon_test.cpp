// The manager against a machine daemon of its own, as a person uses it: the
// real device console adds a port, the window binds it to one of the
// daemon's adapters and deletes it again, and the lists follow.
#include <QApplication>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include <memory>

#include "daemon_fixture.h"
#include "devicechanges.h"
#include "mainwindow.h"
#include "windowfixture.h"

using namespace porttest;

class DaemonTest : public QObject {
    Q_OBJECT

private slots:
    void addBindDelete();
};

void DaemonTest::addBindDelete()
{
    ProgramTranslation translation;
    daemontest::Daemon daemon;
    QVERIFY2(daemon.Start(), daemon.Log().c_str());
    daemon.UseClientBackend();
    // The device console the window runs finds the machine as programs do.
    qputenv("SERIALS_MACHINE_DIR", QByteArray::fromStdString(daemon.StateDirectory()));
    QVERIFY(winplat::qt::SubscribeWindowsToDeviceChanges());
    {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(portList(w)->count(), 0);
        const QStringList adapters = entries(w);
        QCOMPARE(adapters.size(), 2);  // the daemon's default adapters

        QList<Box> boxes = answeringBoxes(w, [&] { button(w, "pushButtonAddVirtualDev")->click(); });
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, QString::fromUtf8("设备创建成功"));
        QTRY_COMPARE_WITH_TIMEOUT(portList(w)->count(), 1, 10000);
        QVERIFY(portList(w)->item(0)->text().endsWith(QString::fromUtf8("【离线】")));

        portList(w)->setCurrentRow(0);
        adapterBox(w)->setCurrentIndex(1);
        boxes = answeringBoxes(w, [&] { button(w, "pushButtonBind")->click(); });
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, QString::fromUtf8("绑定成功"));
        QVERIFY(rows(w).at(0).endsWith(QString::fromUtf8("【在线】")));
        QCOMPARE(entries(w), QStringList({adapters[0]}));

        portList(w)->setCurrentRow(0);
        boxes = answeringBoxes(w, [&] { button(w, "pushButtonDeleteVirtualDev")->click(); });
        QVERIFY(boxes.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(portList(w)->count(), 0, 10000);
        QCOMPARE(entries(w), adapters);
    }
    winplat::qt::UnsubscribeWindowsFromDeviceChanges();
    QCOMPARE(daemon.Stop(), 0);
    QVERIFY2(daemon.Log().find("verifier:") == std::string::npos, daemon.Log().c_str());
}

QTEST_MAIN(DaemonTest)
#include "daemon_test.moc"
