#include "quillby/filing/processor.h"

#include "quillby/analysis/safety.h"
#include "quillby/base/errors.h"
#include "quillby/base/json.h"
#include "quillby/base/platform.h"
#include "quillby/base/repository.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace quillby {

namespace {

constexpr qint64 COPY_CHUNK = 1 << 20;
// Renames lost to other writers before filing gives up; each retry takes the next free name.
constexpr int RENAME_ATTEMPTS = 100;

using platform::fs_path;

using platform::system_message;

QString join(const QString& folder, const QString& name)
{
    return folder.endsWith(QLatin1Char('/')) ? QString(folder + name) : QString(folder + QLatin1Char('/') + name);
}

// An absolute path with "." and ".." collapsed and the symbolic links of its existing part followed,
// in the order they appear, so "link/.." leaves the link's target rather than the link's folder.
QString resolve_folder(const QString& folder)
{
    const QString given = QDir::fromNativeSeparators(folder);
    const QString absolute =
        QDir::isAbsolutePath(given) ? given : join(QDir::fromNativeSeparators(QDir::currentPath()), given);

    const auto [root, rest] = platform::split_root(absolute);

    QString current = root;
    for (const QString& part : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (current.size() > root.size()) {
                current.truncate(current.lastIndexOf(QLatin1Char('/')));
                if (current.size() < root.size())
                    current = root;
            }
            continue;
        }
        const QString next = join(current, part);
        const QFileInfo info(next);
        const QString canonical = info.exists() ? info.canonicalFilePath() : QString();
        current = canonical.isEmpty() ? next : QDir::fromNativeSeparators(canonical);
    }
    return current;
}

void create_folder(const QString& folder)
{
    platform::create_folders(folder);
    if (!QFileInfo(folder).isDir())
        throw FileSystemError(QString(QStringLiteral("Cannot create the folder ") + QDir::toNativeSeparators(folder) +
                                      QStringLiteral(": ") + system_message(ENOTDIR)));
}

// Gives the copy the staged file's permissions and access and modification times.
void copy_metadata(const QString& source, QFile& target)
{
    if (!target.setPermissions(QFile::permissions(source)))
        throw FileSystemError(QString(QStringLiteral("Cannot set the permissions of ") +
                                      QDir::toNativeSeparators(target.fileName()) + QStringLiteral(": ") +
                                      target.errorString()));
    platform::copy_file_times(source, target);
}

using platform::rename_no_replace;

// Removes a temporary file unless it was handed on.
class TemporaryGuard {
public:
    TemporaryGuard() = default;
    ~TemporaryGuard()
    {
        if (!m_path.isEmpty())
            QFile::remove(m_path);
    }
    TemporaryGuard(const TemporaryGuard&) = delete;
    TemporaryGuard& operator=(const TemporaryGuard&) = delete;
    void hold(const QString& path) { m_path = path; }
    void release() { m_path.clear(); }
    [[nodiscard]] const QString& path() const { return m_path; }

private:
    QString m_path;
};

// Temporary names tried before filing gives up on a folder full of them.
constexpr int TEMPORARY_ATTEMPTS = 100;

// Creates a temporary file of our own in the folder; its path goes to guard.
void create_temporary(const QString& folder, platform::OutputFile& file, TemporaryGuard& guard)
{
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 1;; ++attempt) {
        QString name = QStringLiteral(".quillby-");
        for (int i = 0; i < 6; ++i)
            name += QLatin1Char(LETTERS[QRandomGenerator::global()->bounded(int(sizeof LETTERS - 1))]);
        const QString path = join(folder, QString(name + QStringLiteral(".part")));
        const int error = file.open(path, true);
        if (error == 0) {
            guard.hold(path);
            return;
        }
        if (error != EEXIST || attempt >= TEMPORARY_ATTEMPTS)
            platform::throw_file_error(
                QString(QStringLiteral("Cannot write in the folder ") + QDir::toNativeSeparators(folder)), folder,
                error);
    }
}

// Writes the staged file's content and metadata to a temporary file in the folder and returns its path.
// The writes go through the system's own calls, so that a full disk is told apart (DiskFullError naming
// the folder) and every other failure carries the system's words.
QString write_temporary_copy(const QString& staging, const QString& folder, TemporaryGuard& guard)
{
    QFile source(staging);
    if (!source.open(QIODevice::ReadOnly))
        throw FileSystemError(QString(QStringLiteral("Cannot read the staged file ") +
                                      QDir::toNativeSeparators(staging) + QStringLiteral(": ") + source.errorString()));
    platform::OutputFile temp;
    create_temporary(folder, temp, guard);
    const QString temporary = guard.path();
    const auto write_failed = [&](int error) {
        platform::throw_file_error(
            QString(QStringLiteral("Cannot write the copy in ") + QDir::toNativeSeparators(folder)), folder, error);
    };
    QByteArray chunk;
    while (true) {
        chunk = source.read(COPY_CHUNK);
        if (chunk.isEmpty()) {
            if (source.error() != QFileDevice::NoError)
                throw FileSystemError(QString(QStringLiteral("Cannot read the staged file ") +
                                              QDir::toNativeSeparators(staging) + QStringLiteral(": ") +
                                              source.errorString()));
            break;
        }
        if (const int error = temp.write(chunk.constData(), chunk.size()); error != 0)
            write_failed(error);
    }
    {
        // The same descriptor, seen through QFile for the permissions and times.
        QFile target(temporary);
        if (!target.open(temp.handle(), QIODevice::WriteOnly, QFileDevice::DontCloseHandle))
            throw FileSystemError(QString(QStringLiteral("Cannot write the copy in ") +
                                          QDir::toNativeSeparators(folder) + QStringLiteral(": ") +
                                          target.errorString()));
        copy_metadata(staging, target);
    }
    if (const int error = temp.close(); error != 0)
        write_failed(error);
    return temporary;
}

bool has_checksum(const QString& path, const QString& checksum)
{
    if (checksum.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return false;
    return QString::fromLatin1(hash.result().toHex()).compare(checksum, Qt::CaseInsensitive) == 0;
}

// Moves the file to the system trash and returns the empty text, or returns why it could not.
QString move_to_trash(const QString& path)
{
    if (const QString unprepared = platform::prepare_trash(); !unprepared.isEmpty())
        return unprepared;
    QFile file(path);
    if (!file.moveToTrash())
        return file.errorString();
    const QString placed = file.fileName();
    if (QDir::isAbsolutePath(placed) && QFileInfo::exists(placed))
        return {};
    // The file went somewhere that is not a trash: put it back where the user left it.
    if (QFileInfo::exists(placed) && rename_no_replace(placed, path) == 0)
        return QStringLiteral("the trash is not available");
    return QString(QStringLiteral("the trash is not available; the file is now at ") +
                   QFileInfo(placed).absoluteFilePath());
}

// Same-size files that are hashed in search of an identical one; a folder of many equal-sized scans
// must not stall the caller.
constexpr int IDENTICAL_CANDIDATES = 32;

QString wanted_path(const QString& resolved, const QString& filename)
{
    return join(resolved, sanitize_component(filename));
}

} // namespace

DestinationPlan plan_destination(const QString& folder, const QString& filename)
{
    DestinationPlan plan;
    plan.folder = resolve_folder(folder);
    plan.wanted = wanted_path(plan.folder, filename);
    plan.destination = unique_destination(plan.wanted, QStringLiteral("suffix"));
    return plan;
}

QString find_identical(const QString& folder, const QString& checksum, qint64 size)
{
    if (checksum.isEmpty() || size < 0)
        return {};
    int candidates = 0;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (!entry.isFile() || entry.size() != size)
            continue;
        if (++candidates > IDENTICAL_CANDIDATES)
            break;
        if (has_checksum(entry.filePath(), checksum))
            return entry.filePath();
    }
    return {};
}

AttachmentProcessor::AttachmentProcessor(Database& db) : m_db(db) {}

namespace {

// A file filed with a document: its detached signature, under the document's new name.
struct Companion {
    qint64 id = 0;
    QString staging;
    QString original_filename;
    QString checksum;
};

// A signature sent as "name.pdf.sig" stays "<new name>.pdf.sig"; one sent as "name.sig" becomes
// "<new stem>.sig". Its own extension is kept as the sender wrote it.
QString companion_name(const QString& document_name, const QString& document_original, const QString& original)
{
    const QString extension = file_suffix(original);
    if (original.compare(QString(document_original + extension), Qt::CaseInsensitive) == 0)
        return document_name + extension;
    return file_stem(document_name) + extension;
}

QStringList companion_paths(const QString& destination, const QString& document_original,
                            const std::vector<Companion>& companions)
{
    const QString folder = QFileInfo(destination).path();
    QStringList paths;
    for (const Companion& c : companions)
        paths << join(folder, companion_name(file_name(destination), document_original, c.original_filename));
    return paths;
}

// The first path of paths that something stands at; empty when all are free.
QString first_taken(const QStringList& paths)
{
    for (const QString& path : paths)
        if (QFileInfo(path).isSymLink() || QFileInfo::exists(path))
            return path;
    return {};
}

// The name the document is filed under: the strategy's choice when its companions' names are free too;
// with "suffix" otherwise the first numbered name free for all of them.
QString joint_destination(const QString& wanted, const QString& conflict, const QString& document_original,
                          const std::vector<Companion>& companions)
{
    const QString chosen = unique_destination(wanted, conflict);
    const QString taken = first_taken(companion_paths(chosen, document_original, companions));
    if (taken.isEmpty())
        return chosen;
    if (conflict == QLatin1String("skip") || conflict == QLatin1String("timestamp"))
        throw FileExistsError(QDir::toNativeSeparators(taken));
    const QString folder = QFileInfo(wanted).path();
    const QString name = file_name(wanted);
    for (int n = 1; n < 10000; ++n) {
        const QString candidate = join(folder, file_stem(name) + QStringLiteral(" (") + QString::number(n) +
                                                   QLatin1Char(')') + file_suffix(name));
        if (first_taken(QStringList{candidate} + companion_paths(candidate, document_original, companions)).isEmpty())
            return candidate;
    }
    throw FileExistsError(QStringLiteral("Too many filename conflicts"));
}

// Puts a written temporary file at its place; 0 or the system's error number.
int place(const QString& temporary, const QString& destination)
{
    return rename_no_replace(temporary, destination);
}

// The attachment's row, when it may still be filed.
Row fileable_row(Database& db, qint64 attachment_id)
{
    const auto rows = db.query(QStringLiteral("SELECT * FROM attachments WHERE id=?"), {attachment_id});
    if (rows.empty())
        throw InvalidValueError(QStringLiteral("Attachment cannot be processed"));
    const Row& row = rows.front();
    const AttachmentStatus status = Repository::attachment_status(row);
    if (status == AttachmentStatus::Processed || status == AttachmentStatus::Dangerous ||
        status == AttachmentStatus::Duplicate)
        throw InvalidValueError(QStringLiteral("Attachment cannot be processed"));
    return row;
}

// Its detached signatures go with it, under its new name, or nothing is filed.
std::vector<Companion> unfiled_companions(Database& db, qint64 attachment_id)
{
    std::vector<Companion> companions;
    for (const Row& c : db.query(QStringLiteral("SELECT id,staging_path,original_filename,checksum FROM attachments "
                                                "WHERE signature_of=? AND status=? ORDER BY id"),
                                 {attachment_id, stored_text(AttachmentStatus::New)}))
        companions.push_back({c.integer(QStringLiteral("id")), c.text(QStringLiteral("staging_path")),
                              c.text(QStringLiteral("original_filename")), c.text(QStringLiteral("checksum"))});
    return companions;
}

// Renames the document's and its signatures' temporary copies into place, all or none; when someone takes a
// chosen name first, moves destination on to the next free one. Returns where the copies are, the document's first.
QStringList place_unit(QString& destination, const QString& wanted, const QString& conflict, const QString& original,
                       const std::vector<Companion>& companions, const QString& temporary,
                       const QStringList& companion_temporaries)
{
    // Placed copies go back to their temporary names when the unit cannot be completed.
    QStringList placed;
    const auto take_back = [&](const QStringList& temporaries) {
        for (qsizetype i = 0; i < placed.size(); ++i)
            if (place(placed[i], temporaries[i]) != 0)
                QFile::remove(placed[i]);
        placed.clear();
    };
    QStringList destinations;
    for (int attempt = 1;; ++attempt) {
        destinations = QStringList{destination} + companion_paths(destination, original, companions);
        const QStringList temporaries = QStringList{temporary} + companion_temporaries;
        int error = 0;
        for (qsizetype i = 0; i < destinations.size() && error == 0; ++i) {
            error = place(temporaries[i], destinations[i]);
            if (error == 0)
                placed << destinations[i];
        }
        if (error == 0)
            break;
        const QString refused = destinations[placed.size()];
        take_back(temporaries);
        if (error != EEXIST || attempt >= RENAME_ATTEMPTS) {
            throw FileSystemError(QString(QStringLiteral("Cannot place the copy at ") +
                                          QDir::toNativeSeparators(refused) + QStringLiteral(": ") +
                                          system_message(error)));
        }
        // Someone took a name after it was chosen: never replace it, take the next free one.
        if (conflict == QLatin1String("skip"))
            throw FileExistsError(wanted);
        if (conflict == QLatin1String("timestamp") && !companions.empty())
            throw FileExistsError(QDir::toNativeSeparators(refused));
        destination = joint_destination(conflict == QLatin1String("timestamp") ? destination : wanted,
                                        QStringLiteral("suffix"), original, companions);
    }
    return destinations;
}

// Records one filed copy and marks the other unfiled attachments with its content its duplicates; returns
// the action's id.
qint64 record_copy(Database& db, qint64 id, const QString& source, const QString& copy, const QString& checksum,
                   const QVariant& unit_of, const QString& native_folder, const QString& created_dirs)
{
    const qint64 action =
        db.execute(QStringLiteral("INSERT INTO actions(attachment_id,action_type,source_path,destination_path,"
                                  "created_dirs,unit_of) VALUES(?,?,?,?,?,?)"),
                   {id, QStringLiteral("COPY"), source, QDir::toNativeSeparators(copy), created_dirs, unit_of})
            .last_insert_id;
    db.execute(QStringLiteral("UPDATE attachments SET status=?,processed_at=CURRENT_TIMESTAMP,"
                              "suggested_folder=?,suggested_name=? WHERE id=?"),
               {stored_text(AttachmentStatus::Processed), native_folder, file_name(copy), id});
    db.execute(QStringLiteral("UPDATE attachments SET status=? WHERE checksum=? AND status=? AND id<>?"),
               {stored_text(AttachmentStatus::Duplicate), checksum, stored_text(AttachmentStatus::New), id});
    return action;
}

} // namespace

QString AttachmentProcessor::apply(qint64 attachment_id, const QString& folder, const QString& filename,
                                   const QString& conflict)
{
    const Row row = fileable_row(m_db, attachment_id);
    const QString original = row.text(QStringLiteral("original_filename"));
    const std::vector<Companion> companions = unfiled_companions(m_db, attachment_id);

    const QString resolved = resolve_folder(folder);
    create_folder(resolved);
    const QString wanted = wanted_path(resolved, filename);
    QString destination = joint_destination(wanted, conflict, original, companions);

    const QString staging = row.text(QStringLiteral("staging_path"));
    TemporaryGuard guard;
    const QString temporary = write_temporary_copy(staging, resolved, guard);
    std::vector<std::unique_ptr<TemporaryGuard>> companion_guards;
    QStringList companion_temporaries;
    for (const Companion& c : companions) {
        companion_guards.push_back(std::make_unique<TemporaryGuard>());
        companion_temporaries << write_temporary_copy(c.staging, resolved, *companion_guards.back());
    }
    const QStringList destinations =
        place_unit(destination, wanted, conflict, original, companions, temporary, companion_temporaries);
    guard.release();
    for (auto& g : companion_guards)
        g->release();

    const QString native_folder = QDir::toNativeSeparators(resolved);
    const QString created_dirs = json_text(Json::array({native_folder.toStdString()}), NonAscii::Escape);
    // One record per file; the signatures' name the document's, so that undo takes them back together.
    // Other unfiled attachments with a filed content become its duplicates at the same moment.
    try {
        m_db.transaction([&] {
            const qint64 unit =
                record_copy(m_db, attachment_id, staging, destinations.front(), row.text(QStringLiteral("checksum")),
                            QVariant(), native_folder, created_dirs);
            for (size_t i = 0; i < companions.size(); ++i)
                record_copy(m_db, companions[i].id, companions[i].staging, destinations[qsizetype(i) + 1],
                            companions[i].checksum, unit, native_folder, created_dirs);
        });
    } catch (...) {
        // Nothing records these copies, so nothing could undo them: take them back.
        for (const QString& copy : destinations)
            QFile::remove(copy);
        throw;
    }
    return QDir::toNativeSeparators(destination);
}

void AttachmentProcessor::undo(qint64 action_id)
{
    (void)undo_action(action_id);
}

namespace {

// Takes one filed copy back: deleted when it is unchanged, else moved to the trash.
UndoOutcome take_back_copy(const QString& destination, const QString& checksum)
{
    const QFileInfo info(destination);
    if (!info.isSymLink() && !info.exists())
        return UndoOutcome::AlreadyGone;
    QFile file(destination);
    // Only the unchanged copy is ours to delete; anything else is the user's work and goes to the trash.
    if (!info.isSymLink() && info.isFile() && has_checksum(destination, checksum)) {
        if (!file.remove())
            throw FileSystemError(QString(QStringLiteral("Cannot delete ") + QDir::toNativeSeparators(destination) +
                                          QStringLiteral(": ") + file.errorString()));
        return UndoOutcome::Deleted;
    }
    const QString refused = move_to_trash(destination);
    if (!refused.isEmpty())
        throw FileSystemError(QString(QStringLiteral("The file ") + QDir::toNativeSeparators(destination) +
                                      QStringLiteral(" was changed after filing and could not be moved to "
                                                     "the trash, so it was not undone: ") +
                                      refused));
    return UndoOutcome::Trashed;
}

} // namespace

UndoOutcome AttachmentProcessor::undo_action(qint64 action_id)
{
    const auto rows = m_db.query(QStringLiteral("SELECT * FROM actions WHERE id=? AND status=?"),
                                 {action_id, stored_text(ActionStatus::Done)});
    if (rows.empty())
        throw InvalidValueError(QStringLiteral("Action cannot be undone"));
    // A document and its signatures were filed as one: undoing any of them undoes all.
    const qint64 unit =
        rows.front().is_null(QStringLiteral("unit_of")) ? action_id : rows.front().integer(QStringLiteral("unit_of"));
    const std::vector<Row> actions = m_db.query(
        QStringLiteral("SELECT ac.id,ac.attachment_id,ac.destination_path,a.checksum FROM actions ac LEFT JOIN "
                       "attachments a ON a.id=ac.attachment_id WHERE (ac.id=? OR ac.unit_of=?) AND ac.status=? "
                       "ORDER BY ac.id"),
        {unit, unit, stored_text(ActionStatus::Done)});
    for (const Row& action : actions) {
        const QString destination = action.text(QStringLiteral("destination_path"));
        const QFileInfo info(destination);
        if (info.isDir() && !info.isSymLink())
            throw FileSystemError(
                QString(QStringLiteral("Cannot undo: a folder stands at ") + QDir::toNativeSeparators(destination)));
    }
    // A copy taken back before a later one fails is found gone by the next undo, which then completes.
    UndoOutcome outcome = UndoOutcome::AlreadyGone;
    for (const Row& action : actions) {
        const UndoOutcome one =
            take_back_copy(action.text(QStringLiteral("destination_path")), action.text(QStringLiteral("checksum")));
        if (one == UndoOutcome::Trashed || (one == UndoOutcome::Deleted && outcome == UndoOutcome::AlreadyGone))
            outcome = one;
    }
    m_db.transaction([&] {
        for (const Row& action : actions) {
            m_db.execute(QStringLiteral("UPDATE actions SET status=?,undone_at=CURRENT_TIMESTAMP WHERE id=?"),
                         {stored_text(ActionStatus::Undone), action.integer(QStringLiteral("id"))});
            m_db.execute(QStringLiteral("UPDATE attachments SET status=?,processed_at=NULL WHERE id=?"),
                         {stored_text(AttachmentStatus::New), action.integer(QStringLiteral("attachment_id"))});
        }
    });
    return outcome;
}

} // namespace quillby
