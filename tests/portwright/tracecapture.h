// Collects what the code under test writes with qDebug, one line per
// statement, while it lives.
#pragma once

#include <QDebug>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    QStringList lines() const { return m_lines; }
    // Lines that begin with `prefix`.
    QStringList starting(const QString &prefix) const;
    bool has(const QString &line) const { return m_lines.contains(line); }
    void clear() { m_lines.clear(); }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);
    static TraceCapture *s_current;
    QtMessageHandler m_previous;
    QStringList m_lines;
};

// The line one qDebug statement with these items writes.
template <class... T>
QString traceLine(const T &...items)
{
    QString s;
    {
        QDebug d(&s);
        (d << ... << items);
    }
    if (s.endsWith(' ')) {
        s.chop(1);
    }
    return s;
}
