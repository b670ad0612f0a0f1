// What the window tests share: the program's translation,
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
