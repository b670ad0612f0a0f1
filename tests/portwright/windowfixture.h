// What the window tests share: a fresh in-process machine per test with the
// build's drivers (the Qt glue unsubscribed from it when it goes: a test that
// wants broadcasts subscribes), the program's translation,
// a fake device console, and an answerer for the window's message boxes.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTranslator>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine/machine.h"

class MainWindow;
class QListWidget;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace porttest {

QString q(const std::u16string &s);
std::u16string u(const QString &s);

// One message box as it was shown.
struct Box {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    bool parentIsWindow = false;
    QStringList rows;   // the port list while the box was up
    QStringList combo;  // the adapter box while the box was up
};

class MachineFixture {
public:
    MachineFixture();
    ~MachineFixture();

    simmachine::Machine &machine() { return *m_machine; }
    std::vector<std::string> verifierReports() const;

    simmachine::AdapterHandle plug(const std::u16string &uniqueId);
    void unplug(const simmachine::AdapterHandle &adapter);
    // devcon install of the build's ghostport.inf, done by the test itself.
    std::u16string installPort();
    void setBoundId(const std::u16string &instanceId, const simmachine::RegValue &value);
    simmachine::RegValue boundIdValue(const std::u16string &instanceId);

private:
    std::unique_ptr<simmachine::Machine> m_machine;
    mutable std::mutex m_mu;
    std::vector<std::string> m_reports;  // guarded by m_mu
};

// The device console the window runs: a script in the driver directory for
// the machine's default facts, which records its arguments and exits with a
// chosen code. Gone when the object goes.
class FakeDevcon {
public:
    explicit FakeDevcon(int exitCode);
    ~FakeDevcon();
    QString directory() const;
    // One list of arguments per run.
    QList<QStringList> runs() const;

private:
    QTemporaryDir m_records;
    QString m_path;
};
// The driver directory the window uses under the machine's default facts.
QString defaultDriverDirectory();

// Widgets of the window, by name.
QListWidget *portList(MainWindow &w);
QComboBox *adapterBox(MainWindow &w);
QLineEdit *field(MainWindow &w, const char *name);
QPushButton *button(MainWindow &w, const char *name);
QStringList rows(MainWindow &w);
QStringList entries(MainWindow &w);

// Runs `action`, answering every modal box it shows with OK; returns the
// boxes in the order they came.
QList<Box> answeringBoxes(MainWindow &w, const std::function<void()> &action);

// The program's translation, installed while the object lives.
class ProgramTranslation {
public:
    ProgramTranslation();
    ~ProgramTranslation();

private:
    QTranslator m_translator;
};

QString tr(const char *source);

}  // namespace porttest
