#pragma once

// The wire format between TextExtractor and the quillby-extract helper. Binary and length-prefixed,
// because paths and texts may hold any character, line breaks included. Integers are little-endian;
// strings travel as UTF-16 code units (little-endian), so a QString crosses unchanged.
//
// Request (to the helper's standard input):   u8 kind, u32 path_bytes, path (UTF-16), i32 max_chars,
//                                              u32 max_width, u32 max_height
//   kind 'X' text, answered by 'T'; 'D' text with page starts, answered by 'D'; 'R' the first page
//   of a PDF as a picture of at most max_width x max_height, answered by 'I'; 'O' the recognised text
//   of a scan, answered by 'T', with the recognition budget in milliseconds in place of max_width;
//   'A' unpack the archive at path, answered by 'A', with the entries allowed in place of max_chars and
//   the bytes allowed as max_width (low 32 bits) and max_height (high), followed by
//   u32 folder_bytes, folder (UTF-16): where the entries go
// Answer frames (from its standard output):   u8 tag, u32 payload_bytes, payload
//   'H' hello, once at start:   u32 protocol version
//   'L' a library's log record: u8 QtMsgType, u32 category_bytes, category (UTF-8), message (UTF-8)
//   'T' the text, ends a request: u8 status, text (UTF-16); for 'O' the status STATUS_BUDGET_SPENT
//                               says that the budget ran out first, and the text is what was read by then
//   'D' ends a request:         u8 status, u32 page_count, page_count x u32 page start, text (UTF-16)
//   'I' ends a request:         u8 status, u32 width, u32 height, width*height x u32 pixel 0xAARRGGBB
//   'A' ends a request:         u8 status, u8 ArchiveOutcome, u32 low and u32 high half of the bytes
//                               unpacked, u32 count, count x (u8 encrypted, u32 low and u32 high half of
//                               the size, 64 bytes SHA-256 in hex (spaces when encrypted), u32 path_bytes,
//                               path (UTF-16))
// The helper ends when its standard input ends.

#include <QByteArray>
#include <QString>
#include <QtEndian>

#include <cstdint>
#include <optional>

namespace quillby::extraction_protocol {

inline constexpr quint32 VERSION = 4;

inline constexpr char TAG_HELLO = 'H';
inline constexpr char TAG_LOG = 'L';
inline constexpr char TAG_TEXT = 'T';
inline constexpr char TAG_DOCUMENT = 'D';
inline constexpr char TAG_IMAGE = 'I';
inline constexpr char TAG_ARCHIVE = 'A';

inline constexpr char KIND_TEXT = 'X';
inline constexpr char KIND_DOCUMENT = 'D';
inline constexpr char KIND_RENDER = 'R';
inline constexpr char KIND_RECOGNISE = 'O';
inline constexpr char KIND_UNPACK = 'A';
// Pages whose starts a 'D' answer can carry: more than extract_text ever reads.
inline constexpr quint32 MAX_PAGE_STARTS = 64;

inline constexpr quint8 STATUS_OK = 0;
// An allocation failed under the memory limit; the text is empty and the process had better be replaced.
inline constexpr quint8 STATUS_OUT_OF_MEMORY = 1;
// Recognition only: the budget was spent before every page was read.
inline constexpr quint8 STATUS_BUDGET_SPENT = 2;

inline constexpr qsizetype HEADER_BYTES = 5;
inline constexpr quint32 MAX_PATH_BYTES = 1u << 20;
inline constexpr quint32 MAX_LOG_BYTES = 64u << 10;
// Log records forwarded per request; a damaged file can make a reader complain on every object.
inline constexpr int MAX_LOGS_PER_REQUEST = 50;

inline void append_u32(QByteArray& out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

[[nodiscard]] inline quint32 read_u32(const char* at)
{
    return qFromLittleEndian<quint32>(at);
}

[[nodiscard]] inline QByteArray utf16_bytes(const QString& text)
{
    // Converted as one block: texts run to megabytes, and a per-character append is most of their cost.
    QByteArray out(text.size() * 2, Qt::Uninitialized);
    qToLittleEndian<quint16>(text.utf16(), text.size(), out.data());
    return out;
}

[[nodiscard]] inline QString from_utf16_bytes(const char* data, qsizetype bytes)
{
    QString out(bytes / 2, Qt::Uninitialized);
    qFromLittleEndian<quint16>(data, out.size(), out.data());
    return out;
}

[[nodiscard]] inline QByteArray frame(char tag, const QByteArray& payload)
{
    QByteArray out;
    out.reserve(HEADER_BYTES + payload.size());
    out.append(tag);
    append_u32(out, quint32(payload.size()));
    out.append(payload);
    return out;
}

[[nodiscard]] inline QByteArray request(char kind, const QString& path, int max_chars, int max_width = 0,
                                        int max_height = 0)
{
    QByteArray out;
    out.append(kind);
    const QByteArray path_bytes = utf16_bytes(path);
    append_u32(out, quint32(path_bytes.size()));
    out.append(path_bytes);
    append_u32(out, quint32(max_chars));
    append_u32(out, quint32(max_width));
    append_u32(out, quint32(max_height));
    return out;
}

[[nodiscard]] inline QByteArray unpack_request(const QString& path, const QString& folder, int max_entries,
                                               qint64 max_bytes)
{
    QByteArray out = request(KIND_UNPACK, path, max_entries, int(quint32(quint64(max_bytes) & 0xffffffffu)),
                             int(quint32(quint64(max_bytes) >> 32)));
    const QByteArray folder_bytes = utf16_bytes(folder);
    append_u32(out, quint32(folder_bytes.size()));
    out.append(folder_bytes);
    return out;
}

inline constexpr qsizetype CHECKSUM_BYTES = 64;

// The largest 'A' payload: every entry with the longest path.
[[nodiscard]] inline qint64 max_archive_payload(int max_entries, int max_path_code_points)
{
    return 1 + 1 + 8 + 4 + qint64(max_entries) * (1 + 8 + CHECKSUM_BYTES + 4 + 4 * qint64(max_path_code_points));
}

// The largest 'T' payload that max_chars code points can need: status byte plus two UTF-16 units each.
[[nodiscard]] inline qint64 max_text_payload(int max_chars)
{
    return 1 + qint64(max_chars) * 4;
}

[[nodiscard]] inline qint64 max_document_payload(int max_chars)
{
    return max_text_payload(max_chars) + 4 + 4 * qint64(MAX_PAGE_STARTS);
}

[[nodiscard]] inline qint64 max_image_payload(int max_width, int max_height)
{
    return 1 + 8 + qint64(max_width) * max_height * 4;
}

} // namespace quillby::extraction_protocol
