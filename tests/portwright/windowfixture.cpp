/*
 * Test helpers for the port manager's window: converters between QString and UTF-16 strings, a
 * fake device console written as a shell script into the default driver directory, and lookups of
 * the window's widgets by object name. answeringBoxes polls for modal message boxes while an
 * action runs and records each one. FakeDevcon's script appends to a file in its own temporary
 * directory, and runs() reads that file back. ProgramTranslation installs the translator that tr()
 * then queries.
 */
#include "windowfixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include "mainwindow.h"

namespace porttest {

// Copies code unit for code unit with no recoding, so a surrogate pair stays two units.
QString q(const std::u16string &s) { return QString::fromUtf16(s.data(), static_cast<int>(s.size())); }

std::u16string u(const QString &s)
{
    return std::u16string(reinterpret_cast<const char16_t *>(s.utf16()), static_cast<size_t>(s.size()));
}

QString defaultDriverDirectory()
{
    // Windows 10 on x64, the machine's default facts.
    return QCoreApplication::applicationDirPath() + "/drv/win7/x64";
}

FakeDevcon::FakeDevcon(int exitCode)
{
    // The directory is made first so the script can be written even where no driver directory
    // exists yet.
    QDir().mkpath(defaultDriverDirectory());
    m_path = defaultDriverDirectory() + "/devcon.exe";
    QFile script(m_path);
    // The script appends each argument as its own line to runs inside m_records, then a blank
    // line, and exits with the chosen code.
    if (script.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        // One line per argument, and an empty line after each run.
        script.write(QString("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '%1/runs'\n"
                             "echo >> '%1/runs'\nexit %2\n")
                         .arg(m_records.path())
                         .arg(exitCode)
                         .toUtf8());
        script.close();
        // Owner execute bit, so the window can run the script directly.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

FakeDevcon::~FakeDevcon()
{
    // Only the script is removed here; m_records is a QTemporaryDir, which deletes its directory
    // and the runs file when it goes.
    QFile::remove(m_path);
}

QString FakeDevcon::directory() const { return defaultDriverDirectory(); }

QList<QStringList> FakeDevcon::runs() const
{
    QList<QStringList> out;
    QFile file(m_records.path() + "/runs");
    // No runs file yet means no run has happened, so the list is empty.
    if (!file.open(QIODevice::ReadOnly)) {
        return out;
    }
    QStringList current;
    // Runs are split at empty lines. Arguments install and a.inf give the lines install, a.inf and
    // an empty line, hence one list {install, a.inf}. An empty argument also prints an empty line,
    // so it ends its run early and is itself dropped.
    for (const QString &line : QString::fromUtf8(file.readAll()).split('\n')) {
        if (line.isEmpty()) {
            if (!current.isEmpty()) {
                out << current;
            }
            current.clear();
        } else {
            current << line;
        }
    }
    return out;
}

QListWidget *portList(MainWindow &w) { return w.findChild<QListWidget *>("listWidgetVirtualDev"); }
QComboBox *adapterBox(MainWindow &w) { return w.findChild<QComboBox *>("comboBoxUsbDev"); }
QLineEdit *field(MainWindow &w, const char *name) { return w.findChild<QLineEdit *>(name); }
QPushButton *button(MainWindow &w, const char *name) { return w.findChild<QPushButton *>(name); }

QStringList rows(MainWindow &w)
{
    QStringList out;
    for (int i = 0; i < portList(w)->count(); ++i) {
        out << portList(w)->item(i)->text();
    }
    return out;
}

QStringList entries(MainWindow &w)
{
    QStringList out;
    for (int i = 0; i < adapterBox(w)->count(); ++i) {
        out << adapterBox(w)->itemText(i);
    }
    return out;
}

QList<Box> answeringBoxes(MainWindow &w, const std::function<void()> &action)
{
    QList<Box> boxes;
    QTimer poll;
    poll.setInterval(5);
    // Fires only while an event loop runs, such as a modal box's own loop inside action. Each tick
    // records the active box together with the port list and adapter entries at that moment, then
    // closes the box.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        Box seen;
        seen.icon = box->icon();
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.buttons = box->standardButtons();
        seen.parentIsWindow = box->parentWidget() == &w;
        seen.rows = rows(w);
        seen.combo = entries(w);
        boxes << seen;
        // A box without an OK button is rejected instead of clicked.
        QAbstractButton *ok = box->button(QMessageBox::Ok);
        if (ok != nullptr) {
            ok->click();
        } else {
            box->reject();
        }
    });
    poll.start();
    action();
    poll.stop();
    return boxes;
}

ProgramTranslation::ProgramTranslation()
{
    // Installed only if the resource loaded; the destructor removes it either way.
    if (m_translator.load(":/portwright.qm")) {
        QCoreApplication::installTranslator(&m_translator);
    }
}

ProgramTranslation::~ProgramTranslation() { QCoreApplication::removeTranslator(&m_translator); }

// Context MainWindow, so strings are looked up the same way the window's own are.
QString tr(const char *source) { return QCoreApplication::translate("MainWindow", source); }

}  // namespace porttest
