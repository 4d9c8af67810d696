// Intake of one fetched message: the messages row, the staged files and the attachment rows.

#include "quillby/mail/imap_service.h"

#include "quillby/mail/imap_client.h"
#include "quillby/mail/mailbox_state.h"

#include "quillby/analysis/parsing.h"
#include "quillby/analysis/safety.h"
#include "quillby/base/config.h"
#include "quillby/base/errors.h"
#include "quillby/base/text.h"
#include "quillby/mail/mime_header.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <functional>
#include <system_error>
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gmime/gmime.h>

#include <memory>
#include <optional>
#include <vector>

namespace quillby {

namespace {

struct GObjectUnref {
    void operator()(gpointer p) const
    {
        if (p)
            g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

std::optional<QByteArray> first_raw_header(GMimeObject* object, const char* name)
{
    GMimeHeaderList* list = object ? g_mime_object_get_header_list(object) : nullptr;
    if (!list)
        return std::nullopt;
    const int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        const char* header_name = header ? g_mime_header_get_name(header) : nullptr;
        if (header_name && g_ascii_strcasecmp(header_name, name) == 0) {
            const char* raw = g_mime_header_get_raw_value(header);
            return QByteArray(raw ? raw : "");
        }
    }
    return std::nullopt;
}

// First header of that name as text: unfolded, 8-bit bytes taken as UTF-8 or windows-1251.
std::optional<QString> first_header(GMimeObject* object, const char* name)
{
    const auto raw = first_raw_header(object, name);
    if (!raw)
        return std::nullopt;
    return mime::header_text(mime::unfold(*raw));
}

struct Node {
    GMimeObject* object = nullptr; // the MIME entity; for a message, its top-level part
    bool digest_child = false;
    bool container = false; // multipart or attached message: no payload of its own
};

void walk_object(GMimeObject* object, bool digest_child, std::vector<Node>& out);

// A message is one node with its top-level part, so a multipart/mixed message's children start at 1.
void walk_message(GMimeMessage* message, std::vector<Node>& out)
{
    GMimeObject* body = message ? g_mime_message_get_mime_part(message) : nullptr;
    if (!body) {
        out.push_back({});
        return;
    }
    walk_object(body, false, out);
}

void walk_object(GMimeObject* object, bool digest_child, std::vector<Node>& out)
{
    if (GMIME_IS_MESSAGE_PART(object)) {
        out.push_back({object, digest_child, true});
        if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)))
            walk_message(inner, out);
        return;
    }
    if (GMIME_IS_MULTIPART(object)) {
        out.push_back({object, digest_child, true});
        const bool digest = mime::content_type_text(first_header(object, "Content-Type"), digest_child) ==
                            QLatin1String("multipart/digest");
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            if (GMimeObject* child = g_mime_multipart_get_part(multipart, i))
                walk_object(child, digest, out);
        return;
    }
    out.push_back({object, digest_child, false});
}

// Content-Disposition "filename", else Content-Type "name", each from the first header of its kind.
// The parameters are read from the raw header: GMime joins RFC 2231 sections in the order written, not
// by their numbers, and hands values over as C strings that end at an encoded NUL.
QString node_file_name(GMimeObject* object)
{
    if (!object)
        return {};
    std::optional<QString> value;
    if (const auto disposition = first_raw_header(object, "Content-Disposition"))
        value = mime::header_parameter(mime::unfold(*disposition), "filename");
    if (!value) {
        if (const auto type = first_raw_header(object, "Content-Type"))
            value = mime::header_parameter(mime::unfold(*type), "name");
    }
    if (!value)
        return {};
    // A NUL is no character of any file name (senders writing C strings leave one at the end), so it
    // is dropped wherever it came from, an RFC 2231 escape or an encoded word.
    QString name = value->remove(QChar(u'\0')).trimmed();
    if (name.size() >= 2 && name.startsWith(u'"') && name.endsWith(u'"'))
        name = name.mid(1, name.size() - 2).trimmed();
    return decoded(name).remove(QChar(u'\0')).trimmed();
}

QByteArray stream_bytes(GMimeStream* stream)
{
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_stream_reset(stream);
    if (g_mime_stream_write_to_stream(stream, mem.get()) < 0)
        return {};
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    return array ? QByteArray(reinterpret_cast<const char*>(array->data), static_cast<qsizetype>(array->len))
                 : QByteArray();
}

QByteArray gmime_decode(const QByteArray& encoded, GMimeContentEncoding encoding)
{
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    {
        GPtr<GMimeStream> filtered(g_mime_stream_filter_new(mem.get()));
        GPtr<GMimeFilter> filter(g_mime_filter_basic_new(encoding, FALSE));
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter.get());
        if (!encoded.isEmpty())
            g_mime_stream_write(filtered.get(), encoded.constData(), static_cast<size_t>(encoded.size()));
        g_mime_stream_flush(filtered.get());
    }
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    return array ? QByteArray(reinterpret_cast<const char*>(array->data), static_cast<qsizetype>(array->len))
                 : QByteArray();
}

// The body with its transfer encoding undone. Base64 is decoded here because GMime's decoder drops
// an unpadded tail; quoted-printable and uuencode are GMime's.
QByteArray payload(const Node& node)
{
    if (node.container || !node.object || !GMIME_IS_PART(node.object))
        return {};
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(node.object));
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (!stream)
        return {};
    QByteArray body = stream_bytes(stream);
    // The CRLF before a boundary belongs to the boundary. When the delimiter line ends the message
    // without a line break of its own, GMime ends the body before the LF only and leaves the CR on it;
    // the body is a window onto the parsed message, so the bytes after it tell.
    if (body.endsWith('\r') && stream->super_stream && GMIME_IS_STREAM_MEM(stream->super_stream) &&
        stream->bound_end >= 0) {
        const GByteArray* whole = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream->super_stream));
        const gint64 end = stream->bound_end;
        if (whole && end + 3 <= gint64(whole->len) &&
            QByteArrayView(reinterpret_cast<const char*>(whole->data) + end, 3) == QByteArrayView("\n--"))
            body.chop(1);
    }
    const QString cte = first_header(node.object, "Content-Transfer-Encoding").value_or(QString()).toLower();
    if (cte == QLatin1String("base64"))
        return mime::decode_base64_lenient(body);
    if (cte == QLatin1String("quoted-printable"))
        return gmime_decode(body, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    if (cte == QLatin1String("x-uuencode") || cte == QLatin1String("uuencode") || cte == QLatin1String("x-uue") ||
        cte == QLatin1String("uue"))
        return gmime_decode(body, GMIME_CONTENT_ENCODING_UUENCODE);
    return body;
}

GMimeMessage* parse_message(const QByteArray& raw)
{
    mime::ensure_gmime();
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.constData(), static_cast<size_t>(raw.size())));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    std::unique_ptr<GMimeParserOptions, decltype(&g_mime_parser_options_free)> options(g_mime_parser_options_new(),
                                                                                       &g_mime_parser_options_free);
    // 8-bit parameter values (file names) follow the same rule as 8-bit header values.
    const char* fallback[] = {"UTF-8", "windows-1251", nullptr};
    g_mime_parser_options_set_fallback_charsets(options.get(), fallback);
    return g_mime_parser_construct_message(parser.get(), options.get());
}

// The text columns are NOT NULL: a null QString must reach them as "".
QString nn(const QString& text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

struct Analysis {
    Classification classification;
    DocumentFields fields;
};

// Extraction, classification and field extraction are best effort: none of them may stop intake.
Analysis analyse(const QString& name, const QString& subject, const QString& extension, const QString& staged,
                 const std::function<QString(const QString&)>& read_text)
{
    Analysis result;
    try {
        result.classification = classify(name, subject);
    } catch (const std::exception&) {
        result.classification = {QStringLiteral("Other"), QStringLiteral("LOW")};
    }
    if (!is_supported_extension(extension) || is_dangerous_extension(extension)) {
        result.classification.confidence = QStringLiteral("LOW");
        return result;
    }
    QString text;
    try {
        text = read_text(staged);
    } catch (const std::exception&) {
        text.clear();
    }
    try {
        result.classification = classify(name, subject, text);
    } catch (const std::exception&) {
    }
    try {
        result.fields = extract_fields(text, name);
    } catch (const std::exception&) {
        result.fields = {};
    }
    return result;
}

} // namespace

namespace {

struct StagedPart {
    qint64 index = 0;
    QString name;
    QString content_type;
    QString extension;
    QByteArray data;
    QString checksum;
    qint64 size = 0;
    QString path;
    Analysis analysis;
};

// Writes the payload under a temporary name and renames it into place, so a cut leaves either the
// whole file or a temporary one; the data reach the disk before any row can point at them.
void stage_file(const QString& folder, const StagedPart& part)
{
    const QString temporary = QDir(folder).filePath(QStringLiteral(".part-%1.tmp").arg(part.index));
    QFile file(temporary);
    bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(part.data) == part.data.size() &&
                   file.flush();
#ifdef Q_OS_UNIX
    written = written && ::fdatasync(file.handle()) == 0;
#endif
    const QString error = file.errorString();
    file.close();
    std::error_code renamed;
    if (written)
        std::filesystem::rename(std::filesystem::path(temporary.toStdU16String()),
                                std::filesystem::path(part.path.toStdU16String()), renamed);
    if (!written || renamed) {
        QFile::remove(temporary);
        throw FileSystemError(QStringLiteral("Cannot write the file %1: %2")
                                  .arg(QDir::toNativeSeparators(part.path),
                                       written ? QString::fromLocal8Bit(renamed.message().c_str()) : error));
    }
}

// The renames must reach the disk before a row points at the files.
void sync_folder(const QString& folder)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(folder);
#endif
}

// A message as intake reads it: the MIME tree and the header values its row keeps.
struct ParsedMessage {
    GPtr<GMimeMessage> message; // null when the bytes are no message at all
    QString subject;
    QString sender;
    std::optional<QString> date; // the Date header as written
    QString received_at;
};

ParsedMessage parse(const QByteArray& raw)
{
    ParsedMessage parsed;
    parsed.message.reset(parse_message(raw));
    GMimeObject* top = parsed.message ? GMIME_OBJECT(parsed.message.get()) : nullptr;
    parsed.subject = decoded(first_header(top, "Subject").value_or(QString()));
    const auto from = first_header(top, "From");
    parsed.sender = from ? mime::sender_address(decoded(*from)) : QString();
    parsed.date = first_header(top, "Date");
    parsed.received_at = mime::received_at(parsed.date);
    return parsed;
}

// The received time a retired message must match: only a Date header that parses says anything.
std::optional<QString> retired_match_date(const ParsedMessage& parsed)
{
    const bool dated = parsed.date && mime::parse_date(*parsed.date).has_value();
    return dated ? std::optional<QString>(parsed.received_at) : std::nullopt;
}

// Every node with a file name is an attachment, numbered by its place in the tree.
std::vector<StagedPart> collect_parts(GMimeMessage* message)
{
    std::vector<Node> nodes;
    if (message)
        walk_message(message, nodes);
    else
        nodes.push_back({});
    std::vector<StagedPart> parts;
    for (size_t index = 0; index < nodes.size(); ++index) {
        const Node& node = nodes[index];
        StagedPart part;
        part.name = node_file_name(node.object);
        if (part.name.isEmpty())
            continue;
        part.index = static_cast<qint64>(index);
        part.data = payload(node);
        part.size = part.data.size();
        part.content_type = mime::content_type_text(first_header(node.object, "Content-Type"), node.digest_child);
        part.extension = mime::extension_of(part.name);
        part.checksum = QString::fromLatin1(QCryptographicHash::hash(part.data, QCryptographicHash::Sha256).toHex());
        parts.push_back(std::move(part));
    }
    return parts;
}

QStringList checksums_of(const std::vector<StagedPart>& parts)
{
    QStringList checksums;
    for (const StagedPart& part : parts)
        checksums << part.checksum;
    return checksums;
}

// Each part in turn goes to disk, then is read and analysed from there.
void stage_and_analyse(const QString& folder, std::vector<StagedPart>& parts, const QString& subject,
                       const std::function<QString(const QString&)>& read_text)
{
    if (!parts.empty() && !QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("Cannot create the folder %1").arg(QDir::toNativeSeparators(folder)));
    for (StagedPart& part : parts) {
        const QString safe = sanitize_component(part.name);
        part.path = QDir(folder).filePath(fit_name(
            QStringLiteral("%1_").arg(part.index, 3, 10, QLatin1Char('0')) + file_stem(safe), file_suffix(safe)));
        stage_file(folder, part);
        part.data = QByteArray(); // on disk now; the analysis reads the file
        part.analysis = analyse(part.name, subject, part.extension, part.path, read_text);
    }
}

QString attachment_status(Database& db, const StagedPart& part)
{
    if (is_dangerous_extension(part.extension))
        return QStringLiteral("DANGEROUS");
    if (!db.query(QStringLiteral("SELECT 1 FROM attachments WHERE checksum=? AND status='PROCESSED' LIMIT 1"),
                  {part.checksum})
             .empty())
        return QStringLiteral("DUPLICATE");
    return QStringLiteral("NEW");
}

// The message and all its attachments become visible together or not at all.
void insert_rows(Database& db, qint64 account_id, const QString& mailbox, const QString& uid,
                 const ParsedMessage& parsed, const std::vector<StagedPart>& parts)
{
    db.transaction([&] {
        const qint64 message_id =
            db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid,received_at,sender,subject) "
                                      "VALUES(?,?,?,?,?,?)"),
                       {account_id, mailbox, uid, parsed.received_at, nn(parsed.sender), nn(parsed.subject)})
                .last_insert_id;
        for (const StagedPart& part : parts) {
            const QString status = attachment_status(db, part);
            const DocumentFields& f = part.analysis.fields;
            db.execute(QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,"
                                      "content_type,size,checksum,staging_path,category,confidence,company,"
                                      "document_number,document_date,amount,currency,status) "
                                      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
                       {message_id, part.index, part.name, part.content_type, part.size, part.checksum,
                        QDir::toNativeSeparators(part.path), nn(part.analysis.classification.category),
                        nn(part.analysis.classification.confidence), nn(f.company), nn(f.document_number),
                        nn(f.document_date), nn(f.amount), nn(f.currency), status});
        }
    });
}

} // namespace

std::optional<qint64> ImapService::matching_retired_message(qint64 account_id, const QString& mailbox,
                                                            const QString& sender, const QString& subject,
                                                            const std::optional<QString>& received_at,
                                                            const QStringList& checksums)
{
    QString sql = QStringLiteral("SELECT id FROM messages WHERE account_id=? AND mailbox=? AND uid LIKE 'v%' "
                                 "AND sender=? AND subject=?");
    QVariantList params{account_id, mailbox, sender, subject};
    if (received_at) {
        sql += QStringLiteral(" AND received_at=?");
        params << *received_at;
    }
    for (const Row& candidate : m_db.query(sql, params)) {
        QStringList stored;
        for (const Row& r : m_db.query(QStringLiteral("SELECT checksum FROM attachments WHERE message_id=? "
                                                      "ORDER BY attachment_index"),
                                       {candidate.at(0)}))
            stored << r.at(0).toString();
        if (stored == checksums)
            return candidate.at(0).toLongLong();
    }
    return std::nullopt;
}

// A message made ready for its rows. Its staged folder goes again with it unless its rows took it.
struct ImapService::PreparedMessage {
    qint64 account_id = 0;
    QString mailbox;
    QString uid;
    ParsedMessage parsed;
    std::vector<StagedPart> parts;
    QString folder;
    bool stored_already = false;
    bool retired_match = false; // staged nothing: a retired message had matched
    bool staged = false;
    bool committed = false;

    PreparedMessage() = default;
    PreparedMessage(const PreparedMessage&) = delete;
    PreparedMessage& operator=(const PreparedMessage&) = delete;
    ~PreparedMessage()
    {
        if (staged && !committed)
            QDir(folder).removeRecursively();
    }
};

void ImapService::PreparedDeleter::operator()(PreparedMessage* prepared) const
{
    delete prepared;
}

int ImapService::store_message(qint64 account_id, const QString& mailbox, const QString& uid, const QByteArray& raw,
                               const std::atomic_bool* stop)
{
    const PreparedPtr prepared = prepare_message(account_id, mailbox, uid, raw, m_extractor, stop);
    return commit_message(*prepared, m_extractor, stop);
}

ImapService::PreparedPtr ImapService::prepare_message(qint64 account_id, const QString& mailbox, const QString& uid,
                                                      const QByteArray& raw, TextExtractor& extractor,
                                                      const std::atomic_bool* stop)
{
    // The UID becomes a folder name; anything but digits could point the write elsewhere.
    if (!is_ascii_digits(uid))
        throw InvalidValueError(QStringLiteral("A message UID must be decimal digits"));

    PreparedPtr prepared(new PreparedMessage);
    prepared->account_id = account_id;
    prepared->mailbox = mailbox;
    prepared->uid = uid;
    prepared->parsed = parse(raw);
    const QVariantList key{account_id, mailbox, uid};
    if (!m_db.query(QStringLiteral("SELECT id FROM messages WHERE account_id=? AND mailbox=? AND uid=?"), key)
             .empty()) {
        prepared->stored_already = true;
        return prepared;
    }
    prepared->parts = collect_parts(prepared->parsed.message.get());
    const ParsedMessage& parsed = prepared->parsed;
    prepared->retired_match = matching_retired_message(account_id, mailbox, nn(parsed.sender), nn(parsed.subject),
                                                       retired_match_date(parsed), checksums_of(prepared->parts))
                                  .has_value();
    if (!prepared->retired_match)
        stage(*prepared, extractor, stop);
    return prepared;
}

void ImapService::stage(PreparedMessage& prepared, TextExtractor& extractor, const std::atomic_bool* stop)
{
    prepared.folder = message_folder(prepared.account_id, prepared.mailbox, prepared.uid);
    // No row names this message, so whatever lies in its folder was left by an intake that was cut
    // short: start from an empty folder.
    QDir(prepared.folder).removeRecursively();
    prepared.staged = true;
    // In the helper process: a hostile document costs at most its time and memory limit.
    const auto read_text = [&extractor, stop](const QString& path) { return extractor.extract(path, stop); };
    stage_and_analyse(prepared.folder, prepared.parts, prepared.parsed.subject, read_text);
    // Quitting cut an extraction short: store nothing half-analysed, the next run takes it in.
    if (stop && stop->load())
        throw ImapError(SYNC_STOPPED.toString());
    sync_folder(prepared.folder);
}

int ImapService::commit_message(PreparedMessage& prepared, TextExtractor& extractor, const std::atomic_bool* stop)
{
    if (prepared.stored_already)
        return 0;
    const ParsedMessage& parsed = prepared.parsed;
    if (prepared.retired_match) {
        if (take_back_retired(prepared.account_id, prepared.mailbox, prepared.uid, nn(parsed.sender),
                              nn(parsed.subject), retired_match_date(parsed), checksums_of(prepared.parts)))
            return 0;
        // An earlier message of this run took that one back: this one is new after all.
        stage(prepared, extractor, stop);
    }
    insert_rows(m_db, prepared.account_id, prepared.mailbox, prepared.uid, parsed, prepared.parts);
    prepared.committed = true;
    return static_cast<int>(prepared.parts.size());
}

bool ImapService::take_back_retired(qint64 account_id, const QString& mailbox, const QString& uid,
                                    const QString& sender, const QString& subject,
                                    const std::optional<QString>& received_at, const QStringList& checksums)
{
    const auto retired = matching_retired_message(account_id, mailbox, sender, subject, received_at, checksums);
    if (!retired)
        return false;
    m_db.execute(QStringLiteral("UPDATE messages SET uid=? WHERE id=?"), {uid, *retired});
    return true;
}

QString ImapService::message_folder(qint64 account_id, const QString& mailbox, const QString& uid)
{
    const MailboxState state = load_mailbox_state(m_db, account_id, mailbox);
    return QDir(m_staging_root)
        .filePath(QString::number(account_id) + QLatin1Char('/') + staging_folder_name(state, mailbox) +
                  QLatin1Char('/') + uid);
}

} // namespace quillby
