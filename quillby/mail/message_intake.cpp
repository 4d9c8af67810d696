// Intake of one message: the messages row, the staged files and the attachment rows.

#include "quillby/mail/message_intake.h"

#include "quillby/mail/imap_client.h"
#include "quillby/mail/mailbox_state.h"

#include "quillby/analysis/archive.h"
#include "quillby/analysis/document_reader.h"
#include "quillby/analysis/exchange_xml.h"
#include "quillby/analysis/parsing.h"
#include "quillby/analysis/safety.h"
#include "quillby/base/errors.h"
#include "quillby/base/file_kinds.h"
#include "quillby/base/hidden_attachments.h"
#include "quillby/base/json.h"
#include "quillby/base/organisations.h"
#include "quillby/base/platform.h"
#include "quillby/base/settings.h"
#include "quillby/base/status.h"
#include "quillby/base/text.h"
#include "quillby/mail/mime_header.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <system_error>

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

// What a reader of one payload gets: the decoded bytes in order, a piece at a time.
using PayloadSink = std::function<void(const char* data, qsizetype size)>;

// Pieces of a body are read and decoded this large, so a large attachment never sits in memory whole.
constexpr qsizetype PAYLOAD_CHUNK = qsizetype(256) << 10;

// Undoes one transfer encoding piece by piece. Base64 is decoded here because GMime's decoder drops
// an unpadded tail; quoted-printable and uuencode are GMime's.
class TransferDecoder {
public:
    explicit TransferDecoder(const QString& encoding)
    {
        if (encoding == QLatin1String("base64")) {
            m_base64 = true;
            m_out.resize(mime::Base64Decoder::max_output(PAYLOAD_CHUNK));
        } else if (encoding == QLatin1String("quoted-printable")) {
            m_filter.reset(g_mime_filter_basic_new(GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE, FALSE));
        } else if (encoding == QLatin1String("x-uuencode") || encoding == QLatin1String("uuencode") ||
                   encoding == QLatin1String("x-uue") || encoding == QLatin1String("uue")) {
            m_filter.reset(g_mime_filter_basic_new(GMIME_CONTENT_ENCODING_UUENCODE, FALSE));
        }
    }

    // data holds at most PAYLOAD_CHUNK bytes.
    void feed(char* data, qsizetype size, const PayloadSink& sink)
    {
        if (m_base64) {
            sink(m_out.data(), m_base64_decoder.decode(data, size, m_out.data()));
        } else if (m_filter) {
            char* out = nullptr;
            size_t length = 0, prespace = 0;
            g_mime_filter_filter(m_filter.get(), data, static_cast<size_t>(size), 0, &out, &length, &prespace);
            sink(out, static_cast<qsizetype>(length));
        } else {
            sink(data, size);
        }
    }

    void finish(const PayloadSink& sink)
    {
        if (m_base64) {
            sink(m_out.data(), m_base64_decoder.finish(m_out.data()));
        } else if (m_filter) {
            char empty[1] = {0};
            char* out = nullptr;
            size_t length = 0, prespace = 0;
            g_mime_filter_complete(m_filter.get(), empty, 0, 0, &out, &length, &prespace);
            sink(out, static_cast<qsizetype>(length));
        }
    }

private:
    bool m_base64 = false;
    mime::Base64Decoder m_base64_decoder;
    QByteArray m_out;
    GPtr<GMimeFilter> m_filter;
};

// Up to count bytes of stream from the absolute position from (shorter at its end). The window is cut
// at the stream's end first: a memory stream would read past its buffer otherwise.
QByteArray stream_slice(GMimeStream* stream, gint64 from, qsizetype count)
{
    const gint64 length = g_mime_stream_length(stream);
    const gint64 end = std::min<gint64>(from + count, length < 0 ? from : stream->bound_start + length);
    if (end <= from)
        return {};
    GPtr<GMimeStream> window(g_mime_stream_substream(stream, from, end));
    QByteArray bytes(static_cast<qsizetype>(end - from), Qt::Uninitialized);
    const gssize got = window ? g_mime_stream_read(window.get(), bytes.data(), static_cast<size_t>(bytes.size())) : -1;
    bytes.truncate(got < 0 ? 0 : static_cast<qsizetype>(got));
    return bytes;
}

// How many bytes of a node's body stream are its body, or -1 for all of them.
gint64 body_length(GMimeStream* stream)
{
    if (stream->bound_end < 0)
        return -1;
    const gint64 length = stream->bound_end - stream->bound_start;
    // The CRLF before a boundary belongs to the boundary. When the delimiter line ends the message
    // without a line break of its own, GMime ends the body before the LF only and leaves the CR on it;
    // the body is a window onto the parsed message, so the bytes after it tell.
    if (length > 0 && stream->super_stream &&
        stream_slice(stream->super_stream, stream->bound_end - 1, 4) == QByteArrayView("\r\n--"))
        return length - 1;
    return length;
}

// The node's payload, its body with its Content-Transfer-Encoding undone, handed to sink a piece at a
// time. A container has none. A body that cannot be read (the file of a large message failing) is a
// file-system failure.
void read_payload(const Node& node, const PayloadSink& sink)
{
    if (node.container || !node.object || !GMIME_IS_PART(node.object))
        return;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(node.object));
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (!stream)
        return;
    TransferDecoder decoder(first_header(node.object, "Content-Transfer-Encoding").value_or(QString()).toLower());
    gint64 left = body_length(stream);
    g_mime_stream_reset(stream);
    QByteArray chunk(PAYLOAD_CHUNK, Qt::Uninitialized);
    while (left != 0) {
        const qsizetype want = left < 0 ? PAYLOAD_CHUNK : static_cast<qsizetype>(std::min<gint64>(left, PAYLOAD_CHUNK));
        const gssize got = g_mime_stream_read(stream, chunk.data(), static_cast<size_t>(want));
        if (got < 0)
            throw FileSystemError(QStringLiteral("Cannot read the downloaded message: %1")
                                      .arg(QString::fromLocal8Bit(g_strerror(errno))));
        if (got == 0)
            break;
        decoder.feed(chunk.data(), static_cast<qsizetype>(got), sink);
        if (left > 0)
            left -= got;
    }
    decoder.finish(sink);
}

// A message's bytes borrowed by a GMime stream: the stream owns neither them nor the array header
// that points at them, and both are let go when the stream (and every window onto it) is gone.
struct BorrowedBytes {
    QByteArray bytes;
    GByteArray* array = nullptr;
};

void release_borrowed(gpointer data, GObject*)
{
    auto* borrowed = static_cast<BorrowedBytes*>(data);
    g_byte_array_free(borrowed->array, FALSE);
    delete borrowed;
}

// GMime reads the message where it already lies: in the literal's memory without a copy, or from the
// file the client spilled a large literal to, a block at a time.
GPtr<GMimeStream> message_stream(const ImapLiteral& message)
{
    mime::ensure_gmime();
    if (message.dropped)
        throw InvalidValueError(QStringLiteral("The message was too large to be downloaded"));
    if (message.spilled()) {
        const QString path = message.file->fileName();
        int flags = O_RDONLY;
#ifdef O_BINARY
        flags |= O_BINARY;
#endif
        GError* error = nullptr;
        GPtr<GMimeStream> stream(g_mime_stream_fs_open(QFile::encodeName(path).constData(), flags, 0, &error));
        if (!stream) {
            const QString reason = QString::fromUtf8(error ? error->message : "");
            g_clear_error(&error);
            throw FileSystemError(
                QStringLiteral("Cannot read the downloaded message back from %1: %2").arg(path, reason));
        }
        if (g_mime_stream_length(stream.get()) != message.size)
            throw FileSystemError(QStringLiteral("The downloaded message in %1 is incomplete").arg(path));
        return stream;
    }
    auto* borrowed = new BorrowedBytes{message.bytes, nullptr};
    // GMime only reads from it: the cast lets the array header point at the shared bytes.
    borrowed->array = g_byte_array_new_take(reinterpret_cast<guint8*>(const_cast<char*>(borrowed->bytes.constData())),
                                            static_cast<gsize>(borrowed->bytes.size()));
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(borrowed->array));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    g_object_weak_ref(G_OBJECT(stream.get()), &release_borrowed, borrowed);
    return stream;
}

GMimeMessage* parse_message(GMimeStream* stream)
{
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
    // The parts stay windows onto the stream instead of copies.
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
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

bool recognition_enabled(Database& db)
{
    try {
        return Settings(db).flag(SettingKey::Recognition);
    } catch (const std::exception&) {
        return true; // an unreadable setting keeps the default
    }
}

struct Analysis {
    Classification classification;
    DocumentFields fields;
    QString kpp;
    // The party taken for the user's, when the document's form (and so its parties) was read.
    bool parties_read = false;
    QString own_side_inn;
    QString own_side_name;
    QString text; // the document's text as read, which the search index keeps
};

Analysis analysis_from(const DocumentAnalysis& document)
{
    Analysis result;
    result.classification = document.classification;
    result.fields = document.fields;
    result.kpp = document.kpp;
    result.parties_read = document.reading.known();
    result.own_side_inn = document.reading.own_side.inn.value;
    result.own_side_name = document.reading.own_side.name.value;
    return result;
}

// Extraction, classification and field reading are best effort: none of them may stop intake.
Analysis analyse(const QString& name, const QString& subject, const QString& extension, const QString& staged,
                 const std::vector<OwnOrganisation>& own, const std::function<QString(const QString&)>& read_text)
{
    Analysis result;
    try {
        result.classification = classify(name, subject);
    } catch (const std::exception&) {
        result.classification = {QStringLiteral("Other"), QStringLiteral("LOW")};
    }
    if (extension == QLatin1String(".xml")) {
        // An exchange-format e-document is read exactly; any other XML keeps the names' guess.
        try {
            if (const std::optional<DocumentReading> reading = read_exchange_xml(staged, own))
                return analysis_from(analysis_of(*reading));
        } catch (const std::exception&) {
        }
        result.classification.confidence = QStringLiteral("LOW");
        return result;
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
    // The reader falls back on the keyword and pattern rules itself; should even those fail, the names'
    // guess stands without fields.
    try {
        result = analysis_from(analyse_document(name, subject, text, {}, own));
    } catch (const std::exception&) {
    }
    result.text = std::move(text);
    return result;
}

} // namespace

namespace {

struct StagedPart {
    qint64 index = 0;
    Node node;    // empty for a file from an archive
    QString name; // the file's own name, as the mail or the archive gives it
    QString content_type;
    QString extension;
    QString checksum;
    qint64 size = 0;
    QString path;
    Analysis analysis;
    // A file from an archive: the index of the archive's part, its level (the attached archive's files
    // are at 1) and the path shown for it ("Документы.zip › Счет 145.pdf").
    std::optional<qint64> container;
    int level = 0;
    QString archive_path;
    QString note;                   // what the lists say about reading the file
    bool retry_recognition = false; // recognition lost its budget: try once more in a later run
    bool unread = false;            // no helper could start to read it: read it in a later run
    bool in_text = false;           // a picture that the mail's HTML text shows (a cid: reference)
    QString hidden_reason;          // why the Inbox leaves it out on its own; empty: it is listed
    std::optional<qint64> signs;    // a detached signature: the index of the part it signs
};

// SHA-256 through GLib (already loaded for GMime): about twice the speed of QCryptographicHash on
// large attachments, and no further library.
class Sha256 {
public:
    Sha256() = default;

    void add(const char* data, qsizetype size)
    {
        g_checksum_update(m_checksum.get(), reinterpret_cast<const guchar*>(data), static_cast<gssize>(size));
    }

    // 64 lower-case hexadecimal digits.
    [[nodiscard]] QString hex() { return QString::fromLatin1(g_checksum_get_string(m_checksum.get())); }

private:
    std::unique_ptr<GChecksum, decltype(&g_checksum_free)> m_checksum{g_checksum_new(G_CHECKSUM_SHA256),
                                                                      &g_checksum_free};
};

// Decodes the payload into a temporary file, hashing it on the way, and renames the file into place,
// so a cut leaves either the whole file or a temporary one; the data reach the disk before any row
// can point at them. A full disk is told apart (DiskFullError naming staging_root), so that a run ends
// at once instead of charging the message with it.
void stage_file(const QString& staging_root, const QString& folder, StagedPart& part)
{
    const QString temporary = QDir(folder).filePath(QStringLiteral(".part-%1.tmp").arg(part.index));
    platform::OutputFile file;
    Sha256 sha256;
    qint64 size = 0;
    int error = file.open(temporary);
    try {
        read_payload(part.node, [&](const char* data, qsizetype count) {
            if (count <= 0 || error != 0)
                return;
            sha256.add(data, count);
            size += count;
            error = file.write(data, count);
        });
    } catch (...) {
        file.close();
        QFile::remove(temporary);
        throw;
    }
    if (error == 0)
        error = file.sync();
    if (const int closed = file.close(); error == 0)
        error = closed;
    std::error_code renamed;
    if (error == 0)
        std::filesystem::rename(platform::fs_path(temporary), platform::fs_path(part.path), renamed);
    if (error != 0 || renamed) {
        QFile::remove(temporary);
        const QString what = QStringLiteral("Cannot write the file %1").arg(QDir::toNativeSeparators(part.path));
        if (error != 0)
            platform::throw_file_error(what, staging_root, error);
        platform::throw_file_error(what, staging_root, renamed);
    }
    part.size = size;
    part.checksum = sha256.hex();
}

// A message as intake reads it: the MIME tree and the header values its row keeps.
struct ParsedMessage {
    GPtr<GMimeMessage> message; // null when the bytes are no message at all
    QString subject;
    QString sender;
    std::optional<QString> date; // the Date header as written
    QString received_at;
};

ParsedMessage parse(GMimeStream* stream)
{
    ParsedMessage parsed;
    parsed.message.reset(parse_message(stream));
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

// Every node with a file name is an attachment, numbered by its place in the tree. Its payload is
// read later, straight into its staged file.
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
        part.node = node;
        part.content_type = mime::content_type_text(first_header(node.object, "Content-Type"), node.digest_child);
        part.extension = mime::extension_of(part.name);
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

// Where an earlier copy of a message may be stored: in its own mailbox under an earlier UIDVALIDITY
// (retired), or in another mailbox of the account (a twin: the server keeps the message in both).
enum class Copies { Retired, Twin };

// The ids of messages stored as such copies that could be this one by sender, subject and (when known)
// date: the copy test without the checksums. first_only stops at one.
std::vector<Row> copy_candidates(Database& db, Copies copies, qint64 account_id, const QString& mailbox,
                                 const QString& sender, const QString& subject,
                                 const std::optional<QString>& received_at, bool first_only = false)
{
    QString sql = copies == Copies::Retired
                      // The range (not LIKE, whose Unicode folding no index serves) is what
                      // idx_messages_retired holds; named, because the planner would walk every retired UID
                      // of the mailbox in the unique index.
                      ? QStringLiteral("SELECT id FROM messages INDEXED BY idx_messages_retired WHERE account_id=? "
                                       "AND mailbox=? AND uid>='v' AND uid<'w' AND sender=? AND subject=?")
                      : QStringLiteral("SELECT id FROM messages WHERE account_id=? AND mailbox<>? AND sender=? AND "
                                       "subject=?");
    QVariantList params{account_id, mailbox, sender, subject};
    if (received_at) {
        sql += QStringLiteral(" AND received_at=?");
        params << *received_at;
    }
    if (first_only)
        sql += QStringLiteral(" LIMIT 1");
    return db.query(sql, params);
}

// Whether some copy could be this one: the cheap half of the test.
bool copy_candidates_exist(Database& db, Copies copies, qint64 account_id, const QString& mailbox,
                           const QString& sender, const QString& subject, const std::optional<QString>& received_at)
{
    return !copy_candidates(db, copies, account_id, mailbox, sender, subject, received_at, true).empty();
}

// The first candidate whose attachments have these checksums, in order.
std::optional<qint64> with_checksums(Database& db, const std::vector<Row>& candidates, const QStringList& checksums)
{
    for (const Row& candidate : candidates) {
        QStringList stored;
        for (const Row& r : db.query(QStringLiteral("SELECT checksum FROM attachments WHERE message_id=? "
                                                    "AND container_id IS NULL ORDER BY attachment_index"),
                                     {candidate.at(0)}))
            stored << r.at(0).toString();
        if (stored == checksums)
            return candidate.at(0).toLongLong();
    }
    return std::nullopt;
}

// The message row alone, for a message whose attachments a twin in another mailbox already holds:
// the mailbox's highest stored UID moves past it, and its documents are listed once.
void insert_message_row(Database& db, qint64 account_id, const QString& mailbox, const QString& uid,
                        const ParsedMessage& parsed)
{
    db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid,received_at,sender,subject) "
                              "VALUES(?,?,?,?,?,?)"),
               {account_id, mailbox, uid, parsed.received_at, nn(parsed.sender), nn(parsed.subject)});
}

// The checksums without staging: each payload read and hashed only.
void hash_parts(std::vector<StagedPart>& parts)
{
    for (StagedPart& part : parts) {
        Sha256 sha256;
        read_payload(part.node, [&](const char* data, qsizetype count) {
            if (count > 0)
                sha256.add(data, count);
        });
        part.checksum = sha256.hex();
    }
}

// No row names this message, so whatever lies in its folder was left by an intake that was cut short:
// start from an empty folder. The folder of a new message is usually missing and its parents there,
// so one mkdir is the common cost.
void fresh_folder(const QString& staging_root, const QString& folder, bool needed)
{
    QDir dir;
    if (needed && dir.mkdir(folder))
        return;
    if (QFileInfo::exists(folder))
        QDir(folder).removeRecursively();
    if (!needed)
        return;
    std::error_code error;
    std::filesystem::create_directories(platform::fs_path(folder), error);
    if (error)
        platform::throw_file_error(QStringLiteral("Cannot create the folder %1").arg(QDir::toNativeSeparators(folder)),
                                   staging_root, error);
}

// Each part goes to disk, decoded and hashed on the way.
void stage_parts(const QString& staging_root, const QString& folder, std::vector<StagedPart>& parts)
{
    for (StagedPart& part : parts) {
        const QString safe = sanitize_component(part.name);
        part.path = QDir(folder).filePath(fit_name(
            QStringLiteral("%1_").arg(part.index, 3, 10, QLatin1Char('0')) + file_stem(safe), file_suffix(safe)));
        stage_file(staging_root, folder, part);
    }
}

QString archive_note(const ArchiveListing& listing)
{
    switch (listing.outcome) {
    case ArchiveOutcome::Unpacked: return listing.any_encrypted() ? QStringLiteral("Архив защищён паролем") : QString();
    case ArchiveOutcome::Encrypted: return QStringLiteral("Архив защищён паролем");
    case ArchiveOutcome::TooManyEntries:
        return QStringLiteral("Архив не распакован: в нём больше %1 файлов").arg(MAX_ARCHIVE_ENTRIES);
    case ArchiveOutcome::TooLarge:
        return QStringLiteral("Архив не распакован: больше %1 МиБ после распаковки").arg(MAX_ARCHIVE_BYTES >> 20);
    case ArchiveOutcome::Compressed: return QStringLiteral("Архив не распакован: сжат подозрительно сильно");
    case ArchiveOutcome::Damaged: return QStringLiteral("Архив повреждён или не поддерживается");
    case ArchiveOutcome::WriteFailed: return QStringLiteral("Архив не распакован: не удалось записать файлы");
    case ArchiveOutcome::GivenUp: return QStringLiteral("Архив не распакован: превышен предел времени или памяти");
    }
    return {};
}

// Every archive among the parts is unpacked, and the archives in it once more; each file inside becomes
// a part of its own, numbered after the message's parts. The files of one attached archive share its
// budget of entries and bytes.
void unpack_archives(const QString& folder, std::vector<StagedPart>& parts, qint64 next_index, TextExtractor& extractor,
                     const std::atomic_bool* stop)
{
    QHash<qint64, ArchiveBudget> budgets; // by the index of the attached archive
    QHash<qint64, qint64> roots;          // archive part index -> attached archive's index
    const QMimeDatabase types;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!is_archive_name(parts[i].name) || is_dangerous_extension(parts[i].extension))
            continue;
        if (parts[i].level >= ARCHIVE_LEVELS) {
            parts[i].note = QStringLiteral("Вложенный архив не распакован");
            continue;
        }
        const qint64 index = parts[i].index;
        const qint64 root = parts[i].container ? roots.value(*parts[i].container) : index;
        roots.insert(index, root);
        ArchiveBudget& budget = budgets[root];
        const QString unpacked = QDir(folder).filePath(QStringLiteral(".unpack-%1").arg(index));
        const ArchiveListing listing = extractor.unpack(parts[i].path, unpacked, budget, stop);
        if (listing.outcome == ArchiveOutcome::WriteFailed)
            throw FileSystemError(
                QStringLiteral("Cannot unpack %1 into %2").arg(parts[i].name, QDir::toNativeSeparators(unpacked)));
        parts[i].note = extractor.last_outcome() == TextExtractor::Outcome::NoHelper
                            ? QStringLiteral("Архив не распакован: не запустилась программа чтения документов")
                            : archive_note(listing);
        budget.entries -= int(listing.entries.size());
        budget.bytes -= listing.unpacked_bytes;
        const QString shown = parts[i].archive_path.isEmpty() ? parts[i].name : parts[i].archive_path;
        for (size_t e = 0; e < listing.entries.size(); ++e) {
            const ArchiveEntry& entry = listing.entries[e];
            if (entry.encrypted)
                continue;
            StagedPart inner;
            inner.index = next_index++;
            inner.name = file_name(entry.path);
            inner.extension = mime::extension_of(inner.name);
            inner.content_type = types.mimeTypeForFile(inner.name, QMimeDatabase::MatchExtension).name();
            inner.checksum = entry.checksum;
            inner.size = entry.size;
            inner.container = index;
            inner.level = parts[i].level + 1;
            inner.archive_path = shown + QStringLiteral(" › ") + entry.path;
            const QString safe = sanitize_component(inner.name);
            inner.path = QDir(folder).filePath(fit_name(
                QStringLiteral("%1_").arg(inner.index, 3, 10, QLatin1Char('0')) + file_stem(safe), file_suffix(safe)));
            std::error_code renamed;
            std::filesystem::rename(platform::fs_path(QDir(unpacked).filePath(QString::number(e))),
                                    platform::fs_path(inner.path), renamed);
            if (renamed)
                throw FileSystemError(
                    QStringLiteral("Cannot write the file %1: %2")
                        .arg(QDir::toNativeSeparators(inner.path), QString::fromLocal8Bit(renamed.message().c_str())));
            parts.push_back(std::move(inner));
        }
        QDir(unpacked).removeRecursively();
    }
}

// Each staged part is read and analysed from its file.
void analyse_parts(Database& db, std::vector<StagedPart>& parts, const QString& subject,
                   const std::function<QString(StagedPart&)>& read_text)
{
    std::vector<OwnOrganisation> own;
    try {
        own = OwnOrganisations(db).list();
    } catch (const std::exception&) {
        // unreadable: the documents are read as if none were set, which costs only the counterparty's side
    }
    Counterparties counterparties(db);
    for (StagedPart& part : parts) {
        part.analysis = analyse(part.name, subject, part.extension, part.path, own,
                                [&](const QString&) { return read_text(part); });
        // A counterparty the user confirmed before keeps that name, however this document writes it.
        DocumentFields& fields = part.analysis.fields;
        if (fields.inn.isEmpty())
            continue;
        try {
            if (const std::optional<Counterparty> known = counterparties.find(fields.inn))
                fields.company = known->name;
        } catch (const std::exception&) {
            // an unreadable table costs only the confirmed name
        }
    }
}

// HTML bodies are read for their cid: references up to this size; a text longer than that is no
// mail's own text.
constexpr qsizetype MAX_HTML_BODY = qsizetype(4) << 20;

// The Content-IDs that the message's HTML text refers to by cid: URLs, as the parts give them
// (without the angle brackets).
QSet<QString> referenced_content_ids(GMimeMessage* message)
{
    QSet<QString> ids;
    if (!message)
        return ids;
    std::vector<Node> nodes;
    walk_message(message, nodes);
    static const QRegularExpression cid(QStringLiteral("cid:([^\\s\"'<>()]+)"),
                                        QRegularExpression::CaseInsensitiveOption);
    for (const Node& node : nodes) {
        if (node.container || !node.object || !node_file_name(node.object).isEmpty() ||
            mime::content_type_text(first_header(node.object, "Content-Type"), node.digest_child) !=
                QLatin1String("text/html"))
            continue;
        QByteArray html;
        read_payload(node, [&](const char* data, qsizetype count) {
            if (count > 0 && html.size() < MAX_HTML_BODY)
                html.append(data, std::min(count, MAX_HTML_BODY - html.size()));
        });
        const QString text = QString::fromLatin1(html); // the URLs are ASCII whatever the charset
        for (auto it = cid.globalMatch(text); it.hasNext();) {
            QString id = QUrl::fromPercentEncoding(it.next().captured(1).toLatin1());
            ids.insert(id.replace(QStringLiteral("&amp;"), QStringLiteral("&")));
        }
    }
    return ids;
}

QString content_id(GMimeObject* object)
{
    QString id = first_header(object, "Content-ID").value_or(QString()).trimmed();
    if (id.startsWith(QLatin1Char('<')) && id.endsWith(QLatin1Char('>')))
        id = id.mid(1, id.size() - 2).trimmed();
    return id;
}

// The mail's parts that its HTML text shows (logos, signatures' pictures).
void mark_pictures_in_text(GMimeMessage* message, std::vector<StagedPart>& parts)
{
    const QSet<QString> referenced = referenced_content_ids(message);
    if (referenced.isEmpty())
        return;
    for (StagedPart& part : parts) {
        if (part.container || !part.node.object)
            continue;
        const QString id = content_id(part.node.object);
        part.in_text = !id.isEmpty() && referenced.contains(id);
    }
}

bool is_signature_extension(const QString& extension)
{
    const FileKindInfo* kind = file_kind(extension);
    return kind && kind->kind == FileKind::Signature;
}

// A detached signature names the file it signs: "Счет 145.pdf.sig" or "Счет 145.sig" beside
// "Счет 145.pdf", in the same mail or the same archive. A signature whose name fits no file, or more
// than one, stays a file of its own.
void pair_signatures(std::vector<StagedPart>& parts)
{
    for (StagedPart& signature : parts) {
        if (!is_signature_extension(signature.extension))
            continue;
        const QString base = signature.name.left(signature.name.size() - signature.extension.size()).trimmed();
        if (base.isEmpty())
            continue;
        std::vector<qint64> whole, stem;
        for (const StagedPart& document : parts) {
            if (&document == &signature || document.container != signature.container ||
                is_signature_extension(document.extension) || is_dangerous_extension(document.extension))
                continue;
            if (document.name.compare(base, Qt::CaseInsensitive) == 0)
                whole.push_back(document.index);
            else if (file_stem(document.name).compare(base, Qt::CaseInsensitive) == 0)
                stem.push_back(document.index);
        }
        const std::vector<qint64>& found = whole.empty() ? stem : whole;
        if (found.size() == 1)
            signature.signs = found.front();
    }
}

constexpr qint64 SMALL_PICTURE_BYTES = 20 * 1024;

bool is_document_category(const QString& category)
{
    return category != QLatin1String("Image") && category != QLatin1String("Other");
}

// A photo or a scan in which the analysis found a document: a number or an amount, or a document's
// category. The mail's subject speaks of the mail, not of a logo in it, so the category must hold
// without it.
bool read_as_document(const QString& name, const Analysis& analysis)
{
    if (!analysis.fields.document_number.isEmpty() || !analysis.fields.amount.isEmpty())
        return true;
    if (!is_document_category(analysis.classification.category))
        return false;
    try {
        return is_document_category(classify(name, QString()).category);
    } catch (const std::exception&) {
        return false;
    }
}

bool is_picture(const StagedPart& part)
{
    const FileKindInfo* kind = file_kind(part.extension);
    return (kind && kind->kind == FileKind::Image) || (!kind && part.content_type.startsWith(QLatin1String("image/")));
}

// What the analysis made of the parts that are not documents: a signature is nothing but itself, and
// a picture of the mail's text or a small one stays out of the Inbox unless it was read as a document.
void settle_non_documents(std::vector<StagedPart>& parts)
{
    for (StagedPart& part : parts) {
        if (is_signature_extension(part.extension)) {
            part.analysis.classification = {QStringLiteral("Other"), QStringLiteral("LOW")};
            continue;
        }
        if (!is_picture(part))
            continue;
        if (read_as_document(part.name, part.analysis))
            continue;
        if (part.in_text)
            part.hidden_reason = QString::fromLatin1(HIDDEN_IN_TEXT);
        else if (part.size < SMALL_PICTURE_BYTES)
            part.hidden_reason = QString::fromLatin1(HIDDEN_SMALL);
    }
}

// A content the Inbox listed before (never hidden, or brought back by the user) is listed again.
QString hidden_reason(Database& db, const StagedPart& part)
{
    if (part.hidden_reason.isEmpty())
        return part.hidden_reason;
    if (!db.query(QStringLiteral("SELECT 1 FROM attachments WHERE checksum=? AND hidden_reason='' LIMIT 1"),
                  {part.checksum})
             .empty())
        return QStringLiteral("");
    return part.hidden_reason;
}

AttachmentStatus attachment_status(Database& db, const StagedPart& part)
{
    if (is_dangerous_extension(part.extension))
        return AttachmentStatus::Dangerous;
    if (!db.query(QStringLiteral("SELECT 1 FROM attachments WHERE checksum=? AND status=? LIMIT 1"),
                  {part.checksum, stored_text(AttachmentStatus::Processed)})
             .empty())
        return AttachmentStatus::Duplicate;
    return AttachmentStatus::New;
}

// The analysed values a row is stored with, in the order of ANALYSED_COLUMNS, as a JSON array: what a
// later retry compares the row with, so that it never overwrites what the user corrected meanwhile.
constexpr const char* ANALYSED_COLUMNS[] = {"category",      "confidence", "company",  "document_number",
                                            "document_date", "amount",     "currency", "company_inn"};

QString stored_values(const StagedPart& part)
{
    const DocumentFields& f = part.analysis.fields;
    Json values = Json::array();
    for (const QString& value : {part.analysis.classification.category, part.analysis.classification.confidence,
                                 f.company, f.document_number, f.document_date, f.amount, f.currency, f.inn})
        values.push_back(nn(value).toStdString());
    return json_text(values, NonAscii::Keep);
}

// Attachment ids with their documents' texts, in the order of the ids.
using SearchTexts = std::vector<std::pair<qint64, QString>>;

// The documents' texts join the index entries that the attachment rows' trigger made. They are
// written after every row is in and in the order of the ids: an entry rewritten right after its
// insert, or one below the last written, makes the index write out all it holds, and each such
// flush is a segment of its own to write and later merge.
void write_search_texts(Database& db, const SearchTexts& texts)
{
    for (const auto& [id, text] : texts)
        db.execute(QStringLiteral("UPDATE attachment_search SET text=? WHERE rowid=?"), {text, id});
}

// The message and all its attachments become visible together or not at all. With deferred, the
// documents' texts are left there for the caller to write in the same transaction; else they are
// written here.
void insert_rows(Database& db, qint64 account_id, const QString& mailbox, const QString& uid,
                 const ParsedMessage& parsed, const std::vector<StagedPart>& parts, SearchTexts* deferred)
{
    SearchTexts texts;
    db.transaction([&] {
        const qint64 message_id =
            db.execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid,received_at,sender,subject) "
                                      "VALUES(?,?,?,?,?,?)"),
                       {account_id, mailbox, uid, parsed.received_at, nn(parsed.sender), nn(parsed.subject)})
                .last_insert_id;
        QHash<qint64, qint64> ids; // part index -> row id
        for (const StagedPart& part : parts) {
            const AttachmentStatus status = attachment_status(db, part);
            const DocumentFields& f = part.analysis.fields;
            // An archive's row comes before its files' rows.
            const QVariant container = part.container ? QVariant(ids.value(*part.container)) : QVariant();
            const qint64 id =
                db.execute(QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,"
                                          "content_type,size,checksum,staging_path,category,confidence,company,"
                                          "document_number,document_date,amount,currency,status,company_inn,"
                                          "container_id,archive_path,note,hidden_reason) "
                                          "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
                           {message_id,
                            part.index,
                            part.name,
                            part.content_type,
                            part.size,
                            part.checksum,
                            QDir::toNativeSeparators(part.path),
                            nn(part.analysis.classification.category),
                            nn(part.analysis.classification.confidence),
                            nn(f.company),
                            nn(f.document_number),
                            nn(f.document_date),
                            nn(f.amount),
                            nn(f.currency),
                            stored_text(status),
                            nn(f.inn),
                            container,
                            nn(part.archive_path),
                            nn(part.note),
                            hidden_reason(db, part)})
                    .last_insert_id;
            ids.insert(part.index, id);
            if (part.retry_recognition || part.unread)
                db.execute(QStringLiteral("INSERT INTO recognition_retries(attachment_id,stored,unread) VALUES(?,?,?)"),
                           {id, stored_values(part), part.unread ? 1 : 0});
            if (part.analysis.parties_read && status == AttachmentStatus::New)
                OwnSideTally(db).count(part.analysis.own_side_inn, part.analysis.own_side_name);
        }
        // A signature may come before the file it signs: linked once both rows are there.
        for (const StagedPart& part : parts)
            if (part.signs)
                db.execute(QStringLiteral("UPDATE attachments SET signature_of=? WHERE id=?"),
                           {ids.value(*part.signs), ids.value(part.index)});
        for (const StagedPart& part : parts)
            if (!part.analysis.text.isEmpty())
                texts.emplace_back(ids.value(part.index), part.analysis.text);
        if (!deferred)
            write_search_texts(db, texts);
    });
    if (deferred)
        deferred->insert(deferred->end(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
}

// Recognised texts are kept beside the staged files, so that the preview finds them too.
TextExtractorOptions with_recognition_cache(TextExtractorOptions options, const QString& staging_root)
{
    if (options.recognition_cache.isEmpty())
        options.recognition_cache = QFileInfo(staging_root).dir().filePath(QStringLiteral("ocr"));
    return options;
}

} // namespace

MessageIntake::MessageIntake(Database& db, const QString& staging_root, TextExtractorOptions extraction)
    : m_db(db), m_staging_root(QDir(staging_root).absolutePath()),
      m_extractor(with_recognition_cache(std::move(extraction), m_staging_root))
{
    platform::create_folders(m_staging_root);
}

std::optional<qint64> MessageIntake::matching_retired_message(qint64 account_id, const QString& mailbox,
                                                              const QString& sender, const QString& subject,
                                                              const std::optional<QString>& received_at,
                                                              const QStringList& checksums)
{
    return with_checksums(
        m_db, copy_candidates(m_db, Copies::Retired, account_id, mailbox, sender, subject, received_at), checksums);
}

std::optional<qint64> MessageIntake::matching_twin(qint64 account_id, const QString& mailbox, const QString& sender,
                                                   const QString& subject, const std::optional<QString>& received_at,
                                                   const QStringList& checksums)
{
    return with_checksums(m_db, copy_candidates(m_db, Copies::Twin, account_id, mailbox, sender, subject, received_at),
                          checksums);
}

int MessageIntake::store_message(qint64 account_id, const QString& mailbox, const QString& uid, const QByteArray& raw,
                                 const std::atomic_bool* stop)
{
    ImapLiteral message;
    message.size = raw.size();
    message.bytes = raw;
    return store_message(account_id, mailbox, uid, message, stop);
}

// A message made ready for its rows. Its staged folder goes again with it unless its rows took it.
struct MessageIntake::PreparedMessage {
    qint64 account_id = 0;
    QString mailbox;
    QString uid;
    ParsedMessage parsed;
    std::vector<StagedPart> parts;
    QString folder;
    bool stored_already = false;
    bool retired_match = false; // staged nothing: a retired message had matched
    bool twin_match = false;    // staged nothing: a twin in another mailbox holds the attachments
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

void MessageIntake::PreparedDeleter::operator()(PreparedMessage* prepared) const
{
    delete prepared;
}

int MessageIntake::store_message(qint64 account_id, const QString& mailbox, const QString& uid,
                                 const ImapLiteral& message, const std::atomic_bool* stop)
{
    const PreparedPtr prepared = prepare_message(account_id, mailbox, uid, message, m_extractor, stop);
    return commit_message(*prepared, stop);
}

MessageIntake::PreparedPtr MessageIntake::prepare_message(qint64 account_id, const QString& mailbox, const QString& uid,
                                                          const ImapLiteral& message, TextExtractor& extractor,
                                                          const std::atomic_bool* stop)
{
    // The UID becomes a folder name; anything but digits could point the write elsewhere.
    if (!is_ascii_digits(uid))
        throw InvalidValueError(QStringLiteral("A message UID must be decimal digits"));

    PreparedPtr prepared(new PreparedMessage);
    prepared->account_id = account_id;
    prepared->mailbox = mailbox;
    prepared->uid = uid;
    prepared->parsed = parse(message_stream(message).get());
    const ParsedMessage& parsed = prepared->parsed;
    const QVariantList key{account_id, mailbox, uid};
    if (!m_db.query(QStringLiteral("SELECT id FROM messages WHERE account_id=? AND mailbox=? AND uid=?"), key)
             .empty()) {
        prepared->stored_already = true;
        return prepared;
    }
    prepared->parts = collect_parts(parsed.message.get());

    // A message stored under an earlier UIDVALIDITY is taken back (when the rows are written) before
    // anything touches the disk: its files may lie where this one's would go. Only then are the
    // payloads read twice, once for the checksums; otherwise staging hashes them on the way.
    bool hashed = false;
    if (copy_candidates_exist(m_db, Copies::Retired, account_id, mailbox, nn(parsed.sender), nn(parsed.subject),
                              retired_match_date(parsed))) {
        hash_parts(prepared->parts);
        hashed = true;
        prepared->retired_match = matching_retired_message(account_id, mailbox, nn(parsed.sender), nn(parsed.subject),
                                                           retired_match_date(parsed), checksums_of(prepared->parts))
                                      .has_value();
    }
    // The same message in another chosen mailbox (a label, an "All Mail" or archive folder) was taken in
    // there: its documents are not listed twice. Without attachments there is nothing to list twice.
    if (!prepared->retired_match && !prepared->parts.empty() &&
        copy_candidates_exist(m_db, Copies::Twin, account_id, mailbox, nn(parsed.sender), nn(parsed.subject),
                              retired_match_date(parsed))) {
        if (!hashed)
            hash_parts(prepared->parts);
        prepared->twin_match = matching_twin(account_id, mailbox, nn(parsed.sender), nn(parsed.subject),
                                             retired_match_date(parsed), checksums_of(prepared->parts))
                                   .has_value();
    }
    if (!prepared->retired_match && !prepared->twin_match)
        stage(*prepared, extractor, stop);
    return prepared;
}

void MessageIntake::stage(PreparedMessage& prepared, TextExtractor& extractor, const std::atomic_bool* stop)
{
    prepared.folder = message_folder(prepared.account_id, prepared.mailbox, prepared.uid);
    prepared.staged = true;
    // In the helper process: a hostile document costs at most its time and memory limit.
    // A scan gives (almost) no text: it is recognised, within the recogniser's budget, unless switched off.
    const bool recognition = recognition_enabled(m_db);
    // Without a helper nothing is read here: the part is stored on its name and marked for a later run.
    const auto read_text = [&extractor, stop, recognition](StagedPart& part) {
        const QString text = extractor.extract(part.path, stop);
        part.unread = extractor.last_outcome() == TextExtractor::Outcome::NoHelper;
        if (part.unread || !recognition || !wants_recognition(part.path, text))
            return text;
        const QString recognised =
            extractor.recognise_with_checksum(part.path, part.checksum, stop, &part.retry_recognition);
        if (extractor.last_outcome() == TextExtractor::Outcome::NoHelper)
            part.retry_recognition = true;
        return recognised.isEmpty() ? text : recognised;
    };
    fresh_folder(m_staging_root, prepared.folder, !prepared.parts.empty());
    stage_parts(m_staging_root, prepared.folder, prepared.parts);
    // Mail parts are numbered by their place in the message; the files of its archives come after.
    const qint64 next_index = prepared.parts.empty() ? 0 : prepared.parts.back().index + 1;
    unpack_archives(prepared.folder, prepared.parts, next_index, extractor, stop);
    analyse_parts(m_db, prepared.parts, prepared.parsed.subject, read_text);
    // A recognised scan's text has no limit of its own; what is kept for the search has the extraction's.
    for (StagedPart& part : prepared.parts)
        part.analysis.text = left_code_points(part.analysis.text, extractor.options().max_chars);
    mark_pictures_in_text(prepared.parsed.message.get(), prepared.parts);
    pair_signatures(prepared.parts);
    settle_non_documents(prepared.parts);
    // Quitting cut an extraction short: store nothing half-analysed, the next run takes it in.
    if (stop && stop->load())
        throw ImapError(SYNC_STOPPED.toString());
    // The renames must reach the disk before a row points at the files.
    platform::sync_folder(prepared.folder);
}

int MessageIntake::commit_message(PreparedMessage& prepared, const std::atomic_bool* stop)
{
    if (prepared.stored_already)
        return 0;
    const ParsedMessage& parsed = prepared.parsed;
    if (prepared.retired_match) {
        if (take_back_retired(prepared.account_id, prepared.mailbox, prepared.uid, nn(parsed.sender),
                              nn(parsed.subject), retired_match_date(parsed), checksums_of(prepared.parts)))
            return 0;
        // An earlier message of this run took that one back: this one is new after all.
        stage(prepared, m_extractor, stop);
    } else if (prepared.twin_match) {
        if (matching_twin(prepared.account_id, prepared.mailbox, nn(parsed.sender), nn(parsed.subject),
                          retired_match_date(parsed), checksums_of(prepared.parts))) {
            insert_message_row(m_db, prepared.account_id, prepared.mailbox, prepared.uid, parsed);
            count_commits(1);
            return 0;
        }
        stage(prepared, m_extractor, stop); // the twin went meanwhile
    }
    insert_rows(m_db, prepared.account_id, prepared.mailbox, prepared.uid, parsed, prepared.parts,
                m_batch ? &m_batch->texts : nullptr);
    prepared.committed = true;
    if (m_batch && prepared.staged)
        m_batch->folders << prepared.folder;
    count_commits(1);
    return static_cast<int>(prepared.parts.size());
}

void MessageIntake::begin_batch()
{
    if (m_batch)
        return;
    m_db.begin();
    m_batch.emplace(Batch{});
}

void MessageIntake::end_batch()
{
    if (!m_batch)
        return;
    try {
        write_search_texts(m_db, m_batch->texts);
        m_db.commit();
    } catch (...) {
        drop_batch();
        throw;
    }
    const int messages = m_batch->messages;
    m_batch.reset();
    count_commits(messages);
}

void MessageIntake::drop_batch() noexcept
{
    if (!m_batch)
        return;
    m_db.rollback();
    // No row points at these folders any more; a later run stages the messages afresh.
    for (const QString& folder : m_batch->folders)
        QDir(folder).removeRecursively();
    m_batch.reset();
}

namespace {

// The part a marked attachment's row describes, as intake staged it.
StagedPart marked_part(const Row& row)
{
    StagedPart part;
    part.index = row.integer(QStringLiteral("attachment_index"));
    part.name = row.text(QStringLiteral("original_filename"));
    part.extension = mime::extension_of(part.name);
    part.path = QDir::fromNativeSeparators(row.text(QStringLiteral("staging_path")));
    part.checksum = row.text(QStringLiteral("checksum"));
    return part;
}

// What reading a marked file again gave.
struct Reread {
    QString text;
    bool spent = false;     // recognition ran out of budget
    bool no_helper = false; // a helper it needs could not start
};

// Reads a marked file again: whole when intake never read it (unread), then by recognition when that is on.
Reread read_marked_again(TextExtractor& extractor, const StagedPart& part, bool unread, bool recognition,
                         const std::atomic_bool* stop)
{
    Reread got;
    if (QFileInfo(part.path).isFile()) {
        if (unread) {
            got.text = extractor.extract(part.path, stop);
            got.no_helper = extractor.last_outcome() == TextExtractor::Outcome::NoHelper;
        }
        if (!got.no_helper && recognition && (!unread || wants_recognition(part.path, got.text))) {
            const QString recognised = extractor.recognise_with_checksum(part.path, part.checksum, stop, &got.spent);
            got.no_helper = extractor.last_outcome() == TextExtractor::Outcome::NoHelper;
            if (!recognised.isEmpty() || !unread)
                got.text = recognised;
        }
    }
    return got;
}

// Stores what a marked file gave when read again and settles its mark; returns how many rows took the new
// values. Runs inside the caller's transaction.
int store_reread(Database& db, const Row& row, const QString& name, const StagedPart& analysed, const QString& text,
                 bool unread, bool spent)
{
    const qint64 id = row.integer(QStringLiteral("id"));
    // Read now, but its recognition ran out of budget: it keeps a mark for recognition alone.
    if (unread && spent)
        db.execute(QStringLiteral("UPDATE recognition_retries SET unread=0 WHERE attachment_id=?"), {id});
    else
        db.execute(QStringLiteral("DELETE FROM recognition_retries WHERE attachment_id=?"), {id});
    if (text.isEmpty())
        return 0;
    // The text read now is what the search finds in the document, whatever the fields do.
    db.execute(QStringLiteral("UPDATE attachment_search SET text=? WHERE rowid=?"), {text, id});
    QVariantList params;
    for (const QString& value :
         QStringList{analysed.analysis.classification.category, analysed.analysis.classification.confidence})
        params << nn(value);
    const DocumentFields& f = analysed.analysis.fields;
    for (const QString& value : {f.company, f.document_number, f.document_date, f.amount, f.currency, f.inn})
        params << nn(value);
    params << id << stored_text(AttachmentStatus::Processed);
    // Only a row still holding what intake stored takes the new values: one the user corrected
    // or filed since keeps its own.
    Json stored;
    try {
        stored = parse_json(row.text(QStringLiteral("stored")));
    } catch (const std::exception&) {
        return 0;
    }
    if (!stored.is_array() || stored.size() != std::size(ANALYSED_COLUMNS))
        return 0;
    QString sql = QStringLiteral("UPDATE attachments SET ");
    for (size_t i = 0; i < std::size(ANALYSED_COLUMNS); ++i)
        sql += QLatin1String(ANALYSED_COLUMNS[i]) + QLatin1String(i + 1 < std::size(ANALYSED_COLUMNS) ? "=?," : "=?");
    sql += QStringLiteral(" WHERE id=? AND status<>?");
    for (size_t i = 0; i < std::size(ANALYSED_COLUMNS); ++i) {
        sql += QStringLiteral(" AND ") + QLatin1String(ANALYSED_COLUMNS[i]) + QStringLiteral("=?");
        params << (stored[i].is_string() ? QString::fromStdString(stored[i].get<std::string>()) : QString());
    }
    const int changed = db.execute(sql, params).changes;
    if (changed > 0 && unread && spent)
        db.execute(QStringLiteral("UPDATE recognition_retries SET stored=? WHERE attachment_id=?"),
                   {stored_values(analysed), id});
    // A picture left out as not a document is listed once its recognised text reads as one.
    if (changed > 0 && read_as_document(name, analysed.analysis))
        db.execute(QStringLiteral("UPDATE attachments SET hidden_reason='' WHERE id=?"), {id});
    return changed;
}

} // namespace

int MessageIntake::retry_recognition(qint64 account_id, const std::atomic_bool* stop)
{
    const std::vector<Row> marked =
        m_db.query(QStringLiteral("SELECT a.*,m.subject,r.stored,r.unread FROM recognition_retries r JOIN attachments "
                                  "a ON a.id=r.attachment_id JOIN messages m ON m.id=a.message_id "
                                  "WHERE m.account_id=? ORDER BY a.id"),
                   {account_id});
    const bool recognition = recognition_enabled(m_db);
    int improved = 0;
    for (const Row& row : marked) {
        if (stop && stop->load())
            break;
        const StagedPart part = marked_part(row);
        // A file never read (no helper could start at intake) is read whole, as intake reads it.
        const bool unread = row.integer(QStringLiteral("unread")) != 0;
        const Reread got = read_marked_again(m_extractor, part, unread, recognition, stop);
        const QString& text = got.text;
        if (stop && stop->load())
            break; // not tried to the end: the mark stays for the next run
        if (got.no_helper)
            break; // still no helper: every mark stays for a later run
        std::vector<StagedPart> one{part};
        if (!text.isEmpty())
            analyse_parts(m_db, one, row.text(QStringLiteral("subject")), [&](StagedPart&) { return text; });
        m_db.transaction([&] { improved += store_reread(m_db, row, part.name, one.front(), text, unread, got.spent); });
    }
    return improved;
}

void MessageIntake::count_commits(int commits)
{
    if (m_batch) {
        m_batch->messages += commits; // counted for the log when the batch ends
        return;
    }
    // A first sync commits message after message while the window reads: the automatic checkpoints
    // never wait for readers, and the log would grow for the whole run.
    m_commits_since_checkpoint += commits;
    if (m_commits_since_checkpoint < COMMITS_PER_CHECKPOINT)
        return;
    m_commits_since_checkpoint = 0;
    m_db.checkpoint();
}

int MessageIntake::unread_documents(qint64 account_id)
{
    const std::vector<Row> rows = m_db.query(
        QStringLiteral("SELECT COUNT(*) FROM recognition_retries r JOIN attachments a ON a.id=r.attachment_id "
                       "JOIN messages m ON m.id=a.message_id WHERE m.account_id=? AND r.unread<>0"),
        {account_id});
    return rows.empty() ? 0 : int(rows.front().at(0).toLongLong());
}

bool MessageIntake::take_back_retired(qint64 account_id, const QString& mailbox, const QString& uid,
                                      const QString& sender, const QString& subject,
                                      const std::optional<QString>& received_at, const QStringList& checksums)
{
    const auto retired = matching_retired_message(account_id, mailbox, sender, subject, received_at, checksums);
    if (!retired)
        return false;
    m_db.execute(QStringLiteral("UPDATE messages SET uid=? WHERE id=?"), {uid, *retired});
    count_commits(1);
    return true;
}

QString MessageIntake::message_folder(qint64 account_id, const QString& mailbox, const QString& uid)
{
    const MailboxState state = load_mailbox_state(m_db, account_id, mailbox);
    return QDir(m_staging_root)
        .filePath(QString::number(account_id) + QLatin1Char('/') + staging_folder_name(state, mailbox) +
                  QLatin1Char('/') + uid);
}

} // namespace quillby
