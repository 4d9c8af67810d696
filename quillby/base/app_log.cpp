#include "quillby/base/app_log.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QRegularExpression>

#include <atomic>

namespace quillby {

namespace {

std::atomic<RotatingLog*>& current_log()
{
    static std::atomic<RotatingLog*> log{nullptr};
    return log;
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    RotatingLog* log = current_log().load();
    if (!log || type == QtDebugMsg)
        return;
    const char* category = context.category ? context.category : "default";
    // Qt's OAuth listener names the URLs it could not take, and a redirect's query carries the
    // authorization code: the query stays out of the file.
    if (qstrncmp(category, "qt.networkauth", 14) == 0) {
        static const QRegularExpression query(QStringLiteral("\\?\\S*"));
        log->write(type, QString::fromUtf8(category), QString(message).replace(query, QStringLiteral("?…")));
        return;
    }
    log->write(type, QString::fromUtf8(category), message);
}

} // namespace

RotatingLog::RotatingLog(const QString& path, qint64 max_bytes, int backups)
    : m_path(path), m_max_bytes(max_bytes), m_backups(backups), m_file(path)
{
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw std::runtime_error(
            QString(QStringLiteral("Cannot open log file ") + path + QStringLiteral(": ") + m_file.errorString())
                .toStdString());
}

QString RotatingLog::level_name(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return QStringLiteral("DEBUG");
    case QtInfoMsg: return QStringLiteral("INFO");
    case QtWarningMsg: return QStringLiteral("WARNING");
    case QtCriticalMsg: return QStringLiteral("ERROR");
    case QtFatalMsg: return QStringLiteral("CRITICAL");
    }
    return QStringLiteral("INFO");
}

void RotatingLog::write(QtMsgType type, const QString& component, const QString& message)
{
    const QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")) +
                         QLatin1Char(' ') + level_name(type) + QLatin1Char(' ') + component + QStringLiteral(": ") +
                         message + QLatin1Char('\n');
    const QByteArray bytes = line.toUtf8();
    QMutexLocker lock(&m_mutex);
    if (m_max_bytes > 0 && m_file.size() + bytes.size() >= m_max_bytes)
        rotate();
    m_file.write(bytes);
    m_file.flush();
}

void RotatingLog::rotate()
{
    m_file.close();
    if (m_backups > 0) {
        QFile::remove(m_path + QLatin1Char('.') + QString::number(m_backups));
        for (int i = m_backups - 1; i >= 1; --i) {
            const QString from = m_path + QLatin1Char('.') + QString::number(i);
            if (QFileInfo::exists(from))
                QFile::rename(from, m_path + QLatin1Char('.') + QString::number(i + 1));
        }
        QFile::rename(m_path, m_path + QStringLiteral(".1"));
    } else {
        QFile::remove(m_path);
    }
    m_file.setFileName(m_path);
    m_file.open(QIODevice::WriteOnly | QIODevice::Append);
}

void install_log_handler(RotatingLog* log)
{
    current_log().store(log);
    qInstallMessageHandler(log ? &handler : nullptr);
}

void report_library_message(QtMsgType type, const char* category, const QString& message)
{
    const QLoggingCategory cat(category);
    QMessageLogger logger(nullptr, 0, nullptr, cat.categoryName());
    switch (type) {
    case QtDebugMsg: logger.debug("%s", qUtf8Printable(message)); break;
    case QtInfoMsg: logger.info("%s", qUtf8Printable(message)); break;
    case QtWarningMsg: logger.warning("%s", qUtf8Printable(message)); break;
    default: logger.critical("%s", qUtf8Printable(message)); break;
    }
}

} // namespace quillby
