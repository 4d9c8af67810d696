#pragma once

#include <QFile>
#include <QMutex>
#include <QString>

#include <QtGlobal>

namespace quillby {

// The log file of the data root: one line per record, rotated before a write would bring it to
// max_bytes or more, keeping `backups` numbered copies.
class RotatingLog {
public:
    explicit RotatingLog(const QString& path, qint64 max_bytes = 1000000, int backups = 3);
    RotatingLog(const RotatingLog&) = delete;
    RotatingLog& operator=(const RotatingLog&) = delete;

    // "2025-03-05 10:20:30,123 WARNING component: message"
    void write(QtMsgType type, const QString& component, const QString& message);

    [[nodiscard]] static QString level_name(QtMsgType type);

private:
    void rotate();

    QString m_path;
    qint64 m_max_bytes;
    int m_backups;
    QFile m_file;
    QMutex m_mutex;
};

// Routes Qt's messages of level info and above to `log` (debug is dropped). Pass nullptr to restore
// Qt's default handler. The Qt message handler is process-wide by nature; this is its one seam.
void install_log_handler(RotatingLog* log);

// For the C libraries' diagnostics (GLib/GMime, poppler): reported through Qt's message system under
// the given logging category name, so they land in the same file.
void report_library_message(QtMsgType type, const char* category, const QString& message);

} // namespace quillby
