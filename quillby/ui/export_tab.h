#pragma once

#include "quillby/base/database.h"
#include "quillby/base/repository.h"
#include "quillby/filing/xlsx_export.h"

#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quillby {

class Prompter;
class WorkerThread;

// The Export tab: the log of what was filed, as CSV or as an Excel workbook, either written on a
// thread of its own, with a progress bar and a way to stop it.
class ExportTab : public QWidget {
    Q_OBJECT

public:
    // search: the Processed tab's search text; the export holds the rows it finds.
    ExportTab(Database& db, Repository& repo, Prompter& prompter, std::function<QString()> search,
              QWidget* parent = nullptr);
    // Stops a running export and waits for it; nothing is left at its target.
    ~ExportTab() override;
    ExportTab(const ExportTab&) = delete;
    ExportTab& operator=(const ExportTab&) = delete;

    [[nodiscard]] bool exporting() const;
    // Stops a running export and waits for it (the window is closing).
    void stop();

public Q_SLOTS:
    // Asks where, and writes the filed attachments there, off the GUI thread.
    void export_log_csv();
    // The same as an .xlsx workbook.
    void export_log_xlsx();
    // Stops the running export; its target stays as it was.
    void cancel_export();

Q_SIGNALS:
    // What the export did, for the status bar.
    void status_message(const QString& text, int timeout_ms = 0);
    // An export has ended, written, stopped or failed.
    void export_finished();

private:
    void saved(const QString& path, qint64 rows);
    void show_running(bool running);
    // Runs writer, the export to path in one format, on the export's thread.
    void start_export(const QString& path, std::function<std::optional<qint64>(Repository&, const ExportStep&)> writer);
    void export_progress(qint64 done, qint64 total);
    void export_ended(const QString& path, qint64 rows, bool stopped, const QString& failure);

    Database& m_db;
    Repository& m_repo;
    Prompter& m_prompter;
    std::function<QString()> m_search;
    QPushButton* m_csv = nullptr;
    QPushButton* m_xlsx = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_cancel = nullptr;
    QLabel* m_saved = nullptr;
    QPushButton* m_open_folder = nullptr;
    QString m_saved_folder;
    std::shared_ptr<std::atomic_bool> m_stop;
    std::unique_ptr<WorkerThread> m_thread;
};

} // namespace quillby
