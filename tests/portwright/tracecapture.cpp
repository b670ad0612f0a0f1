/*
 * While an instance lives, it routes every qDebug message into that instance's list through a
 * static handler and restores the handler it replaced when destroyed. s_current is a single
 * pointer, so only the most recent live capture receives lines.
 */
#include "tracecapture.h"

TraceCapture *TraceCapture::s_current = nullptr;

TraceCapture::TraceCapture()
{
    s_current = this;
    m_previous = qInstallMessageHandler(handler);
}

TraceCapture::~TraceCapture()
{
    qInstallMessageHandler(m_previous);
    s_current = nullptr;
}

QStringList TraceCapture::starting(const QString &prefix) const
{
    QStringList out;
    for (const QString &line : m_lines) {
        if (line.startsWith(prefix)) {
            out << line;
        }
    }
    return out;
}

void TraceCapture::handler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Other message types are dropped here and are not passed to the previous handler.
    if (s_current != nullptr && type == QtDebugMsg) {
        s_current->m_lines << message;
    }
}
