#include "quillby/ui/search_index_build.h"

#include "quillby/analysis/extraction.h"
#include "quillby/base/database.h"
#include "quillby/base/errors.h"
#include "quillby/base/search_index.h"
#include "quillby/base/worker_thread.h"

#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>

namespace quillby {

namespace {

Q_LOGGING_CATEGORY(lcIndex, "quillby.ui.search_index")

// Rows to a transaction: few enough that a stop waits for little, as each row's text is read first.
constexpr int BATCH_ROWS = 50;

// Thrown out of a text's read once the build is asked to stop: its batch is then not written, so no
// row is left in the index without the text it has.
struct Stopped {};

} // namespace

// The build itself, on its thread, with a connection of its own.
class SearchIndexJob : public QObject {
    Q_OBJECT

public:
    SearchIndexJob(Database& db, std::shared_ptr<std::atomic_bool> stop) : m_db(db), m_stop(std::move(stop)) {}

    void run()
    {
        bool complete = false;
        try {
            TextExtractor extractor;
            SearchIndex index(m_db);
            complete = index.build(
                BATCH_ROWS,
                [this](qint64 done, qint64 total) {
                    Q_EMIT progress(done, total);
                    return !m_stop->load();
                },
                [&](const Row& row) {
                    if (m_stop->load())
                        throw Stopped{};
                    const QString path = row.text(QStringLiteral("staging_path"));
                    if (path.isEmpty() || !QFileInfo(path).isFile())
                        return QString();
                    QString text = extractor.extract(path, m_stop.get());
                    if (m_stop->load())
                        throw Stopped{};
                    return text;
                });
        } catch (const Stopped&) {
        } catch (const std::exception& e) {
            qCWarning(lcIndex) << "search index not built:" << e.what();
        } catch (...) {
            qCWarning(lcIndex) << "search index not built";
        }
        Q_EMIT ended(complete);
    }

Q_SIGNALS:
    void progress(qint64 done, qint64 total);
    void ended(bool complete);

private:
    Database& m_db;
    std::shared_ptr<std::atomic_bool> m_stop;
};

SearchIndexBuild::SearchIndexBuild(Database& db, QObject* parent) : QObject(parent), m_db(db) {}

SearchIndexBuild::~SearchIndexBuild()
{
    stop();
}

void SearchIndexBuild::start()
{
    if (m_thread || SearchIndex(m_db).complete())
        return;
    m_stop = std::make_shared<std::atomic_bool>(false);
    auto* job = new SearchIndexJob(m_db, m_stop);
    m_thread = std::make_unique<WorkerThread>();
    connect(job, &SearchIndexJob::progress, this, [this](qint64 done, qint64 total) {
        const QLocale russian(QLocale::Russian);
        Q_EMIT status_message(QString(QStringLiteral("Поиск по тексту документов: подготовлено ") +
                                      russian.toString(done) + QStringLiteral(" из ") + russian.toString(total)));
    });
    auto complete = std::make_shared<bool>(false);
    connect(job, &SearchIndexJob::ended, this, [complete](bool done) { *complete = done; });
    // The thread is let go once it has ended, after every signal of its job.
    connect(m_thread.get(), &WorkerThread::finished, this, [this, complete] {
        m_thread.release()->deleteLater();
        Q_EMIT status_message(QString());
        Q_EMIT finished(*complete);
    });
    m_thread->start(job, &SearchIndexJob::run, &SearchIndexJob::ended);
}

void SearchIndexBuild::stop()
{
    if (!m_thread)
        return;
    m_stop->store(true);
    m_thread->wait();
}

} // namespace quillby

#include "search_index_build.moc"
