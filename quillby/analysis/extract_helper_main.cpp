// quillby-extract: runs extract_text for TextExtractor in a process of its own, under a memory limit,
// so that a hostile document costs at most this process. Requests come on standard input, answers go
// to standard output (see extraction_protocol.h); the process serves until its input ends.
//
//   quillby-extract [--memory-limit-mib N] [--delay-ms N]
//
// --delay-ms makes every request wait that long before it is read, so that a test can end the helper
// halfway through one; only the command line sets it, never a request.
#include "quillby/analysis/archive.h"
#include "quillby/analysis/extraction_protocol.h"
#include "quillby/analysis/page_render.h"
#include "quillby/analysis/parsing.h"
#include "quillby/analysis/recognition.h"
#include "quillby/base/platform.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <poppler/cpp/poppler-document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace protocol = quillby::extraction_protocol;

int g_requests = -1; // descriptor the requests are read from
int g_answers = -1;  // descriptor the answers are written to
bool g_out_of_memory = false;
int g_logs_this_request = 0;

bool read_exactly(char* into, qsizetype bytes)
{
    while (bytes > 0) {
        const qint64 n = quillby::platform::read_descriptor(g_requests, into, bytes);
        if (n <= 0)
            return false;
        into += n;
        bytes -= n;
    }
    return true;
}

void write_all(const QByteArray& bytes)
{
    const char* at = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const qint64 n = quillby::platform::write_descriptor(g_answers, at, left);
        if (n <= 0)
            std::_Exit(2); // the caller is gone
        at += n;
        left -= n;
    }
}

// Readers report through Qt's message system (poppler via report_library_message); the records are
// handed to the caller, which logs them as if the reader had run in its own process.
void forward_message(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg || g_logs_this_request >= protocol::MAX_LOGS_PER_REQUEST)
        return;
    ++g_logs_this_request;
    const QByteArray category = context.category ? QByteArray(context.category) : QByteArray("default");
    QByteArray payload;
    payload.append(char(type));
    protocol::append_u32(payload, quint32(category.size()));
    payload.append(category);
    payload.append(message.toUtf8().left(qsizetype(protocol::MAX_LOG_BYTES) - payload.size()));
    write_all(protocol::frame(protocol::TAG_LOG, payload));
}

void on_allocation_failure()
{
    // Throwing keeps the readers' unwinding intact; extract_text turns it into the empty text.
    g_out_of_memory = true;
    throw std::bad_alloc();
}

void apply_memory_limit(qint64 mib)
{
    if (mib <= 0)
        return;
    qint64 bytes = mib << 20;
#ifdef QUILLBY_SANITIZED
    // A sanitizer reserves terabytes of address space for its shadow memory before main: the limit
    // counts what this process maps beyond what it holds now.
    bytes += quillby::platform::address_space_in_use();
#endif
    const QString failure = quillby::platform::limit_process_memory(bytes);
    if (!failure.isEmpty())
        std::fprintf(stderr, "quillby-extract: %s\n", failure.toLocal8Bit().constData());
}

// The protocol gets private descriptors; anything a library prints to standard output then goes to
// standard error instead of into the answers, and nothing can read the requests by accident.
void take_standard_streams()
{
    const quillby::platform::ProtocolDescriptors taken = quillby::platform::take_standard_streams();
    g_requests = taken.requests;
    g_answers = taken.answers;
    if (g_requests < 0 || g_answers < 0)
        std::_Exit(2);
}

// poppler builds its global tables (encodings, fonts, character maps) when a document opens while no
// other is open, and drops them when the last one closes: a PDF reader would rebuild them for every
// file, a large share of its time on ordinary invoices. An empty one-page PDF held open for the
// helper's life keeps them for every request.
class PopplerTablesKept {
public:
    PopplerTablesKept() : m_pdf(empty_pdf())
    {
        m_document.reset(poppler::document::load_from_raw_data(m_pdf.data(), int(m_pdf.size())));
    }

private:
    static std::string empty_pdf()
    {
        static const char* const objects[] = {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                                              "<</Type/Page/Parent 2 0 R/MediaBox[0 0 1 1]>>"};
        std::string pdf = "%PDF-1.4\n";
        std::string xref = "xref\n0 4\n0000000000 65535 f \n";
        for (int i = 0; i < 3; ++i) {
            char entry[24];
            std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
            xref += entry;
            pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
        }
        const std::string start = std::to_string(pdf.size());
        return pdf + xref + "trailer\n<</Size 4/Root 1 0 R>>\nstartxref\n" + start + "\n%%EOF\n";
    }

    std::string m_pdf; // read in place by the document, so it outlives it
    std::unique_ptr<poppler::document> m_document;
};

QByteArray archive_answer(const quillby::ArchiveListing& listing)
{
    QByteArray body;
    body.append(char(listing.outcome));
    protocol::append_u32(body, quint32(quint64(listing.unpacked_bytes) & 0xffffffffu));
    protocol::append_u32(body, quint32(quint64(listing.unpacked_bytes) >> 32));
    protocol::append_u32(body, quint32(listing.entries.size()));
    for (const quillby::ArchiveEntry& entry : listing.entries) {
        body.append(char(entry.encrypted ? 1 : 0));
        protocol::append_u32(body, quint32(quint64(entry.size) & 0xffffffffu));
        protocol::append_u32(body, quint32(quint64(entry.size) >> 32));
        QByteArray checksum = entry.checksum.toLatin1().leftJustified(protocol::CHECKSUM_BYTES, ' ', true);
        body.append(checksum);
        const QByteArray path = protocol::utf16_bytes(entry.path);
        protocol::append_u32(body, quint32(path.size()));
        body.append(path);
    }
    return body;
}

// One request as it came in: its kind, its file, and its three numbers (what they mean depends on the kind).
struct Request {
    char kind = 0;
    QString path;
    QString folder; // where an archive's entries go
    quint32 numbers[3] = {0, 0, 0};
};

bool known_kind(char kind)
{
    return kind == protocol::KIND_TEXT || kind == protocol::KIND_DOCUMENT || kind == protocol::KIND_RENDER ||
           kind == protocol::KIND_RECOGNISE || kind == protocol::KIND_UNPACK;
}

// A length-prefixed UTF-16 path; nullopt at the end of input, `bad` set when the length breaks the protocol.
std::optional<QString> read_path(const char* length_bytes, bool& bad)
{
    const quint32 bytes = protocol::read_u32(length_bytes);
    if (bytes > protocol::MAX_PATH_BYTES || bytes % 2 != 0) {
        bad = true;
        return std::nullopt;
    }
    QByteArray data(qsizetype(bytes), Qt::Uninitialized);
    if (!read_exactly(data.data(), data.size()))
        return std::nullopt;
    return protocol::from_utf16_bytes(data.constData(), data.size());
}

// The next request; nullopt when the caller closed the pipe (exit 0) or broke the protocol (exit 3).
std::optional<Request> read_request(int& exit_code)
{
    exit_code = 0;
    char head[5];
    if (!read_exactly(head, 5))
        return std::nullopt;
    Request request;
    request.kind = head[0];
    bool bad = !known_kind(request.kind);
    std::optional<QString> path = bad ? std::nullopt : read_path(head + 1, bad);
    char numbers[12];
    if (bad || !path || !read_exactly(numbers, 12)) {
        exit_code = bad ? 3 : 0;
        return std::nullopt;
    }
    request.path = *path;
    for (int i = 0; i < 3; ++i)
        request.numbers[i] = protocol::read_u32(numbers + 4 * i);
    if (request.kind == protocol::KIND_UNPACK) {
        char folder_head[4];
        std::optional<QString> folder = read_exactly(folder_head, 4) ? read_path(folder_head, bad) : std::nullopt;
        if (!folder) {
            exit_code = bad ? 3 : 0;
            return std::nullopt;
        }
        request.folder = *folder;
    }
    return request;
}

char answer_tag(char kind)
{
    if (kind == protocol::KIND_TEXT || kind == protocol::KIND_RECOGNISE)
        return protocol::TAG_TEXT;
    if (kind == protocol::KIND_DOCUMENT)
        return protocol::TAG_DOCUMENT;
    if (kind == protocol::KIND_UNPACK)
        return protocol::TAG_ARCHIVE;
    return protocol::TAG_IMAGE;
}

// What the request asks for, as the answer's body; status is set when recognition ran out of its budget.
QByteArray answer_body(const Request& request, quillby::Recogniser& recogniser, quint8& status)
{
    const int max_chars = int(request.numbers[0]);
    QByteArray body;
    if (request.kind == protocol::KIND_TEXT) {
        body = protocol::utf16_bytes(quillby::extract_text(request.path, max_chars));
    } else if (request.kind == protocol::KIND_RECOGNISE) {
        bool spent = false;
        body = protocol::utf16_bytes(
            recogniser.recognise(request.path, max_chars, std::chrono::milliseconds(request.numbers[1]), &spent));
        if (spent)
            status = protocol::STATUS_BUDGET_SPENT;
    } else if (request.kind == protocol::KIND_UNPACK) {
        const qint64 max_bytes = qint64(request.numbers[1]) | (qint64(request.numbers[2]) << 32);
        body = archive_answer(quillby::unpack_archive(request.path, request.folder, {max_chars, max_bytes}));
    } else if (request.kind == protocol::KIND_DOCUMENT) {
        const quillby::ExtractedText document = quillby::extract_document(request.path, max_chars);
        const size_t pages = std::min<size_t>(document.page_starts.size(), protocol::MAX_PAGE_STARTS);
        protocol::append_u32(body, quint32(pages));
        for (size_t i = 0; i < pages; ++i)
            protocol::append_u32(body, quint32(document.page_starts[i]));
        body.append(protocol::utf16_bytes(document.text));
    } else {
        const int max_width = int(std::min<quint32>(request.numbers[1], quillby::MAX_RENDER_SIDE));
        const int max_height = int(std::min<quint32>(request.numbers[2], quillby::MAX_RENDER_SIDE));
        const quillby::PageImage image = quillby::render_first_page(request.path, max_width, max_height);
        protocol::append_u32(body, quint32(image.empty() ? 0 : image.width));
        protocol::append_u32(body, quint32(image.empty() ? 0 : image.height));
        if (!image.empty())
            body.append(image.pixels);
    }
    return body;
}

QByteArray answer(const Request& request, quillby::Recogniser& recogniser)
{
    g_out_of_memory = false;
    g_logs_this_request = 0;
    QByteArray payload;
    try {
        quint8 status = protocol::STATUS_OK;
        const QByteArray body = answer_body(request, recogniser, status);
        payload.append(char(g_out_of_memory ? protocol::STATUS_OUT_OF_MEMORY : status));
        if (!g_out_of_memory)
            payload.append(body);
    } catch (...) {
        // Only an allocation failure outside the readers' own guard can land here.
        payload = QByteArray(1, char(protocol::STATUS_OUT_OF_MEMORY));
    }
    return payload;
}

} // namespace

int main(int argc, char** argv)
{
    // Do not outlive the caller when it dies while this process is stuck in a document.
    quillby::platform::end_with_parent();
    qint64 memory_mib = 1024;
    long long delay_ms = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--memory-limit-mib") == 0 && i + 1 < argc) {
            memory_mib = std::strtoll(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) {
            delay_ms = std::max(0LL, std::strtoll(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: quillby-extract [--memory-limit-mib N] [--delay-ms N]\n");
            return 64;
        }
    }
    take_standard_streams();
    // The recogniser works on several threads; with an allocation arena each, their reserved address
    // space alone would use up the memory limit.
    quillby::platform::limit_allocation_arenas(2);
    apply_memory_limit(memory_mib);
    std::set_new_handler(&on_allocation_failure);
    qInstallMessageHandler(&forward_message);
    const PopplerTablesKept poppler_tables;
    // One recogniser for the process's life: its language model loads on the first scan only.
    quillby::Recogniser recogniser;

    QByteArray hello;
    protocol::append_u32(hello, protocol::VERSION);
    write_all(protocol::frame(protocol::TAG_HELLO, hello));

    int exit_code = 0;
    while (const std::optional<Request> request = read_request(exit_code)) {
        if (delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        write_all(protocol::frame(answer_tag(request->kind), answer(*request, recogniser)));
    }
    return exit_code;
}
