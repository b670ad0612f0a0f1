#include "devicechanges.h"

// The pipe that wakes the GUI thread.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QIcon>
#include <QMetaObject>
#include <QString>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QPixmap>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>
#include <QWidget>

#include <windows.h>
#include <dbt.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "win32/programapi.h"

namespace winplat::qt {

namespace {

// nativeEvent is protected; a pointer to it taken through this class calls
// each window's own override.
struct NativeEventHook : QWidget {
    using QWidget::nativeEvent;
};

void deliver(const DeviceChange &change)
{
    // The broadcast's header with the interface's class and path.
    const size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    const size_t size = nameOffset + (change.path.size() + 1) * sizeof(WCHAR);
    std::vector<ULONG_PTR> storage((size + sizeof(ULONG_PTR) - 1) / sizeof(ULONG_PTR), 0);
    auto *header = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W *>(storage.data());
    header->dbcc_size = static_cast<DWORD>(size);
    header->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    header->dbcc_classguid = change.interfaceClass;
    std::memcpy(reinterpret_cast<BYTE *>(header) + nameOffset, change.path.c_str(),
                (change.path.size() + 1) * sizeof(WCHAR));

    MSG msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.message = WM_DEVICECHANGE;
    msg.wParam = change.kind == DeviceChange::Kind::Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    msg.lParam = reinterpret_cast<LPARAM>(header);

    // A window may close another while it handles the message.
    QList<QPointer<QWidget>> windows;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        windows.append(window);
    }
    bool (QWidget::*nativeEvent)(const QByteArray &, void *, long *) = &NativeEventHook::nativeEvent;
    const QByteArray eventType("windows_generic_MSG");
    for (const QPointer<QWidget> &window : windows) {
        // Only windows that have a native window get broadcasts, as on Windows.
        if (window && window->testAttribute(Qt::WA_WState_Created)) {
            msg.hwnd = reinterpret_cast<HWND>(window->internalWinId());
            long result = 0;
            (window.data()->*nativeEvent)(eventType, &msg, &result);
        }
    }
}

// Lives on the GUI thread and takes the broadcasts the backend's thread
// queued for it. Only the queue's lock and a pipe pass between the two
// threads: the backend's thread writes a byte to wake the GUI thread, whose
// notifier drains the queue. No Qt object crosses threads.
class Receiver {
public:
    Receiver() = default;
    ~Receiver()
    {
        delete m_notifier;
        for (int fd : m_fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    bool open()
    {
        if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_fds[0] = m_fds[1] = -1;
            return false;
        }
        m_notifier = new QSocketNotifier(m_fds[0], QSocketNotifier::Read);
        QObject::connect(m_notifier, &QSocketNotifier::activated, [this] { drain(); });
        return true;
    }

    // On the backend's thread.
    void enqueue(const DeviceChange &change)
    {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_pending.push_back(change);
        }
        // A full pipe already wakes the reader, so a failed write loses nothing.
        const char wake = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_fds[1], &wake, 1);
    }

private:
    void drain()
    {
        char bytes[64];
        while (::read(m_fds[0], bytes, sizeof bytes) > 0) {
        }
        for (;;) {
            DeviceChange change;
            {
                std::lock_guard<std::mutex> lock(m_mu);
                if (m_pending.empty()) {
                    return;
                }
                change = std::move(m_pending.front());
                m_pending.pop_front();
            }
            if (qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr) {
                deliver(change);
            }
        }
    }

    int m_fds[2] = {-1, -1};
    QSocketNotifier *m_notifier = nullptr;
    std::mutex m_mu;
    std::deque<DeviceChange> m_pending;  // guarded by m_mu
};

struct Subscription {
    std::shared_ptr<ProgramBackend> backend;
    ProgramBackend::SubscriptionId id = 0;
    Receiver *receiver = nullptr;  // owned; deleted on the GUI thread
};

// Only touched on the GUI thread.
Subscription &current()
{
    static Subscription subscription;
    return subscription;
}

void end()
{
    Subscription &s = current();
    if (s.backend && s.id != 0) {
        // Returns once no callback runs, so the receiver can go after it.
        s.backend->UnsubscribeDeviceChanges(s.id);
    }
    delete s.receiver;
    s = Subscription{};
}

// Qt's Windows integration gives a program's windows the icon IDI_ICON1 of
// its executable; here the program's Windows resources are a Qt resource.
void setWindowIconFromResources()
{
    const QString icon = QStringLiteral(":/winres/IDI_ICON1");
    if (QFile::exists(icon) && qobject_cast<QApplication *>(QCoreApplication::instance()) != nullptr) {
        QApplication::setWindowIcon(QIcon(icon));
    }
}

// For the simulated PC's run script: with SERIALS_SCREENSHOT naming a file,
// a picture of the first window shown is saved there (written whole under
// another name, then renamed, so that a reader never sees part of it).
void screenshotFirstWindow()
{
    const QString path = qEnvironmentVariable("SERIALS_SCREENSHOT");
    if (path.isEmpty() || qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr) {
        return;
    }
    auto *poll = new QTimer(QCoreApplication::instance());
    poll->setInterval(50);
    QObject::connect(poll, &QTimer::timeout, [poll, path] {
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (window->isVisible() && window->windowHandle() != nullptr && window->windowHandle()->isExposed()) {
                poll->stop();
                poll->deleteLater();
                const QString partial = path + ".part";
                QFile::remove(partial);
                if (!window->grab().save(partial, "PNG") || !(QFile::remove(path), QFile::rename(partial, path))) {
                    qWarning("cannot save the screenshot as %s", qPrintable(path));
                }
                return;
            }
        }
    });
    poll->start();
}

void startUp()
{
    SubscribeWindowsToDeviceChanges();
    // Images need the GUI part of the application, which is built after the
    // start-up hooks run.
    QMetaObject::invokeMethod(QCoreApplication::instance(), setWindowIconFromResources, Qt::QueuedConnection);
    QMetaObject::invokeMethod(QCoreApplication::instance(), screenshotFirstWindow, Qt::QueuedConnection);
    // Before the application object is gone, while the receiver's thread
    // still runs.
    qAddPostRoutine(end);
}

}  // namespace

bool SubscribeWindowsToDeviceChanges()
{
    end();
    std::shared_ptr<ProgramBackend> backend = CurrentProgramBackend();
    if (!backend) {
        return false;
    }
    auto *receiver = new Receiver;
    if (!receiver->open()) {
        delete receiver;
        return false;
    }
    const ProgramBackend::SubscriptionId id =
        backend->SubscribeDeviceChanges([receiver](const DeviceChange &change) { receiver->enqueue(change); });
    if (id == 0) {
        delete receiver;
        return false;
    }
    current() = Subscription{std::move(backend), id, receiver};
    return true;
}

void UnsubscribeWindowsFromDeviceChanges()
{
    end();
}

}  // namespace winplat::qt

namespace {
void subscribeAtStartUp()
{
    winplat::qt::startUp();
}
}  // namespace

Q_COREAPP_STARTUP_FUNCTION(subscribeAtStartUp)
