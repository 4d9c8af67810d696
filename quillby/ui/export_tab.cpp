#include "quillby/ui/export_tab.h"

#include "quillby/base/errors.h"
#include "quillby/base/worker_thread.h"
#include "quillby/filing/csv_export.h"
#include "quillby/filing/xlsx_export.h"
#include "quillby/ui/message_box.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <limits>

namespace quillby {

namespace {

const QString EXPORT_CAPTION = QStringLiteral("Экспорт журнала");

QString proposed(const QString& name)
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).filePath(name);
}

} // namespace

// One export itself, on the export's thread, with a connection of its own.
class ExportJob : public QObject {
    Q_OBJECT

public:
    // The writer of one format: the rows written, or nullopt when step stopped it.
    using Writer = std::function<std::optional<qint64>(Repository&, const ExportStep&)>;

    ExportJob(Database& db, Writer writer, std::shared_ptr<std::atomic_bool> stop)
        : m_db(db), m_writer(std::move(writer)), m_stop(std::move(stop))
    {
    }

    void run()
    {
        qint64 rows = 0;
        bool stopped = false;
        QString failure;
        try {
            Repository repo(m_db);
            const std::optional<qint64> written = m_writer(repo, [this](qint64 done, qint64 total) {
                Q_EMIT progress(done, total);
                return !m_stop->load();
            });
            stopped = !written;
            rows = written.value_or(0);
        } catch (const std::exception& e) {
            failure = message_of(e);
        } catch (...) {
            failure = QStringLiteral("Неизвестная ошибка при записи журнала");
        }
        Q_EMIT ended(rows, stopped, failure);
    }

Q_SIGNALS:
    void progress(qint64 done, qint64 total);
    void ended(qint64 rows, bool stopped, const QString& failure);

private:
    Database& m_db;
    Writer m_writer;
    std::shared_ptr<std::atomic_bool> m_stop;
};

ExportTab::ExportTab(Database& db, Repository& repo, Prompter& prompter, std::function<QString()> search,
                     QWidget* parent)
    : QWidget(parent), m_db(db), m_repo(repo), m_prompter(prompter), m_search(std::move(search))
{
    auto* layout = new QVBoxLayout(this);
    auto* buttons = new QHBoxLayout;
    m_csv = new QPushButton(QStringLiteral("Экспорт CSV"));
    m_csv->setObjectName(QStringLiteral("export_csv"));
    m_csv->setAccessibleName(QStringLiteral("Экспорт журнала в CSV"));
    connect(m_csv, &QPushButton::clicked, this, &ExportTab::export_log_csv);
    m_xlsx = new QPushButton(QStringLiteral("Экспорт в Excel"));
    m_xlsx->setObjectName(QStringLiteral("export_xlsx"));
    m_xlsx->setToolTip(QStringLiteral("Журнал с датами и суммами, которые Excel понимает как даты и числа"));
    m_xlsx->setAccessibleName(QStringLiteral("Экспорт журнала в Excel"));
    m_xlsx->setAccessibleDescription(m_xlsx->toolTip());
    connect(m_xlsx, &QPushButton::clicked, this, &ExportTab::export_log_xlsx);
    buttons->addWidget(m_csv);
    buttons->addWidget(m_xlsx);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    auto* running = new QHBoxLayout;
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("export_progress"));
    m_progress->setFormat(QStringLiteral("%v из %m"));
    m_progress->setAccessibleName(QStringLiteral("Ход экспорта"));
    m_cancel = new QPushButton(QStringLiteral("Остановить"));
    m_cancel->setObjectName(QStringLiteral("export_cancel"));
    m_cancel->setAccessibleName(QStringLiteral("Остановить экспорт"));
    connect(m_cancel, &QPushButton::clicked, this, &ExportTab::cancel_export);
    running->addWidget(m_progress, 1);
    running->addWidget(m_cancel);
    layout->addLayout(running);

    auto* done = new QHBoxLayout;
    m_saved = new QLabel;
    m_saved->setObjectName(QStringLiteral("export_saved"));
    m_saved->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_saved->setAccessibleName(QStringLiteral("Сохранённый файл"));
    m_open_folder = new QPushButton(QStringLiteral("Открыть папку"));
    m_open_folder->setObjectName(QStringLiteral("open_export_folder"));
    m_open_folder->setAccessibleName(QStringLiteral("Открыть папку сохранённого файла"));
    connect(m_open_folder, &QPushButton::clicked, this, [this] { m_prompter.open_folder(this, m_saved_folder); });
    done->addWidget(m_saved);
    done->addWidget(m_open_folder);
    done->addStretch(1);
    layout->addLayout(done);
    layout->addStretch(1);

    show_running(false);
    m_saved->hide();
    m_open_folder->hide();
}

ExportTab::~ExportTab()
{
    stop();
}

void ExportTab::stop()
{
    if (!m_thread)
        return;
    m_stop->store(true);
    m_thread->wait();
}

bool ExportTab::exporting() const
{
    return m_thread != nullptr;
}

void ExportTab::export_log_csv()
{
    if (m_thread)
        return;
    const QString path = m_prompter.save_file_name(this, EXPORT_CAPTION, proposed(QStringLiteral("quillby-log.csv")),
                                                   QStringLiteral("CSV (*.csv)"));
    if (path.isEmpty())
        return;
    start_export(path, [search = m_search(), path](Repository& repo, const ExportStep& step) {
        return quillby::export_log_csv(repo, search, path, step);
    });
}

void ExportTab::export_log_xlsx()
{
    if (m_thread)
        return;
    const QString path = m_prompter.save_file_name(this, EXPORT_CAPTION, proposed(QStringLiteral("quillby-log.xlsx")),
                                                   QStringLiteral("Excel (*.xlsx)"));
    if (path.isEmpty())
        return;
    start_export(path, [search = m_search(), path](Repository& repo, const ExportStep& step) {
        return quillby::export_log_xlsx(repo, search, path, step);
    });
}

void ExportTab::start_export(const QString& path,
                             std::function<std::optional<qint64>(Repository&, const ExportStep&)> writer)
{
    m_stop = std::make_shared<std::atomic_bool>(false);
    auto* job = new ExportJob(m_db, std::move(writer), m_stop);
    m_thread = std::make_unique<WorkerThread>();
    connect(job, &ExportJob::progress, this, &ExportTab::export_progress);
    connect(job, &ExportJob::ended, this, [this, path](qint64 rows, bool stopped, const QString& failure) {
        export_ended(path, rows, stopped, failure);
    });
    // The thread is let go once it has ended, after every signal of its job.
    connect(m_thread.get(), &WorkerThread::finished, this, [this] {
        m_thread.release()->deleteLater();
        show_running(false);
        Q_EMIT export_finished();
    });
    m_progress->setRange(0, 0);
    show_running(true);
    m_thread->start(job, &ExportJob::run, &ExportJob::ended);
}

void ExportTab::cancel_export()
{
    if (!m_thread)
        return;
    m_stop->store(true);
    m_cancel->setEnabled(false);
}

void ExportTab::saved(const QString& path, qint64 rows)
{
    const QString text = QString(QStringLiteral("Журнал сохранён: ") + QDir::toNativeSeparators(path) +
                                 QStringLiteral(" (") + QString::number(rows) + QStringLiteral(" записей)"));
    m_saved_folder = QFileInfo(path).absolutePath();
    m_saved->setText(text);
    m_saved->show();
    m_open_folder->show();
    Q_EMIT status_message(text, 8000);
}

void ExportTab::show_running(bool running)
{
    m_progress->setVisible(running);
    m_cancel->setVisible(running);
    m_cancel->setEnabled(running);
    m_csv->setEnabled(!running);
    m_xlsx->setEnabled(!running);
}

void ExportTab::export_progress(qint64 done, qint64 total)
{
    // A bar counts in int; a log longer than that is shown in proportion.
    const double scale = total > std::numeric_limits<int>::max() ? double(std::numeric_limits<int>::max()) / total : 1;
    m_progress->setRange(0, int(total * scale));
    m_progress->setValue(int(done * scale));
}

void ExportTab::export_ended(const QString& path, qint64 rows, bool stopped, const QString& failure)
{
    if (!failure.isEmpty())
        m_prompter.warning(this, QStringLiteral("Экспорт"), failure);
    else if (stopped)
        Q_EMIT status_message(QStringLiteral("Экспорт остановлен, файл не записан"), 8000);
    else
        saved(path, rows);
}

} // namespace quillby

#include "export_tab.moc"
