// A whole synchronisation of a generated mailbox from a real Dovecot into a fresh data folder, measured
// side by side with its yardsticks in one run:
//   - the sync on loopback and through a proxy of our own that delays every chunk 10 ms each way;
//   - the same job done by standard tools as processes (mbsync, ripmime, sha256sum, pdftotext);
//   - an in-process floor of the work intake cannot avoid (MIME walk, SHA-256, PDF text), against
//     intake alone: the same saved messages taken in without a server (staging, hashing, extraction
//     in the helper processes, analysis, rows);
//   - the sync of one message with a large attachment, for its peak memory.
// Every job runs as a process of its own, so wall time, CPU time (its reaped children included),
// peak RSS and fsync/fdatasync calls (counted by a preloaded library) are its own.
//
//   bench_sync [runs] [messages] [large attachment MB]      defaults: 3 1000 50
//   bench_sync --floor CORPUS_DIR                           the floor alone, over saved .eml files
//   bench_sync --intake CORPUS_DIR DATA_FOLDER              intake alone, over the same files
//
// Every job's folder stays until the bench ends: a job that allocates its files among thousands
// deleted a moment before pays the file system's search for a reusable inode, which a sync on a
// user's machine does not follow.
#include "documents.h"
#include "dovecot_fixture.h"
#include "mime_builder.h"
#include "spawn_job.h"
#include "temp_root.h"

#include "quillby/analysis/extraction.h"
#include "quillby/base/database.h"
#include "quillby/base/settings.h"
#include "quillby/mail/imap_service.h"
#include "quillby/mail/message_intake.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>

#include <gmime/gmime.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX programs declare this themselves. run_job copies the null-ended array to build the
// environment of each measured process.
extern char** environ;

using namespace quillby;
using namespace quillby::test;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------- the corpus

struct Corpus {
    QString dir; // msg00001.eml ...
    int messages = 0;
    // Counts attachments only, not the text body. The sync, tool, floor and intake jobs must each
    // report this same number, or check() stops the bench.
    int parts = 0; // named parts
    int pdfs = 0;
    qint64 bytes = 0;
};

// Draws with replacement from the vocabulary. Some entries hold a space ("1 200,00"), so `words`
// counts entries, not words as a reader would. The caller's generator moves on with each draw, so
// adding or reordering calls changes the rest of the corpus.
QStringList words_line(std::mt19937& random, int words)
{
    static const QStringList vocabulary = {
        QStringLiteral("счет"),       QStringLiteral("договор"),   QStringLiteral("поставки"),
        QStringLiteral("оплата"),     QStringLiteral("товар"),     QStringLiteral("акт"),
        QStringLiteral("услуги"),     QStringLiteral("сумма"),     QStringLiteral("НДС"),
        QStringLiteral("руб."),       QStringLiteral("invoice"),   QStringLiteral("total"),
        QStringLiteral("15.03.2024"), QStringLiteral("1 200,00"),  QStringLiteral("№"),
        QStringLiteral("45/2024"),    QStringLiteral("ООО"),       QStringLiteral("Ромашка"),
        QStringLiteral("ИНН"),        QStringLiteral("7701234567")};
    // Both bounds are inclusive, hence size() - 1: with 20 entries the index runs from 0 to 19.
    std::uniform_int_distribution<qsizetype> pick(0, vocabulary.size() - 1);
    QStringList line;
    for (int w = 0; w < words; ++w)
        line << vocabulary[pick(random)];
    return line;
}

// Each page gets 40 lines of 9 vocabulary entries, 360 in all, so text extraction has real work on
// it.
QByteArray pdf(std::mt19937& random, int pages)
{
    QStringList texts;
    for (int p = 0; p < pages; ++p) {
        QStringList lines;
        for (int l = 0; l < 40; ++l)
            lines << words_line(random, 9).join(QLatin1Char(' '));
        texts << lines.join(QLatin1Char('\n'));
    }
    return make_pdf(texts);
}

QImage picture(std::mt19937& random, int width, int height)
{
    // A gradient with grain: compresses like a photo or a scan, not like a flat colour.
    QImage image(width, height, QImage::Format_RGB888);
    std::uniform_int_distribution<int> grain(0, 40);
    // The tint is 0 to 199 and the grain adds at most 40, so blue peaks at 239 and never wraps.
    // Red and green can: a gradient value of 254 plus 40 gives 294, stored as 38.
    const int tint = int(random() % 200);
    for (int y = 0; y < height; ++y) {
        // QImage pads rows to a multiple of 4 bytes (321 pixels take 963 bytes but occupy 964), so
        // each row's start must be asked for, not computed as 3 * width * y.
        uchar* row = image.scanLine(y);
        for (int x = 0; x < width; ++x) {
            row[3 * x] = uchar((x * 255 / width + grain(random)) % 256);
            row[3 * x + 1] = uchar((y * 255 / height + grain(random)) % 256);
            row[3 * x + 2] = uchar((tint + grain(random)) % 256);
        }
    }
    return image;
}

// `quality` goes to QImage::save as it is: -1 takes the format's default, and for PNG a higher
// number means less compression. A failed save throws, since an empty attachment would quietly
// make the jobs lighter.
QByteArray encoded(const QImage& image, const char* format, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format, quality))
        throw std::runtime_error(std::string("cannot encode a ") + format + " image (Qt image plugins missing?)");
    return bytes;
}

const QByteArray PDF_TYPE = "application/pdf";

// One message: a text body and 1 to 3 named parts (2 on average): PDFs (a tenth of them longer than
// 20 pages), DOCX, XLSX, JPEG and PNG.
QByteArray message(std::mt19937& random, int i, Corpus& corpus)
{
    const QString n = QString::number(i);
    std::vector<Mime> parts{Mime::text(QStringLiteral("Добрый день! Документы по заказу %1 во вложении.\n").arg(n) +
                                       words_line(random, 30).join(QLatin1Char(' ')))};
    const int count = 1 + int(random() % 3);
    for (int k = 0; k < count; ++k) {
        // Message and part number together keep attachment names distinct across the corpus: the
        // second part of message 17 gets the tag 17_1.
        const QString tag = n + QLatin1Char('_') + QString::number(k);
        // One draw from 0 to 99 is compared with rising limits: 0-36 gives a PDF (37%), 37-51 DOCX
        // (15%), 52-66 XLSX (15%), 67-84 JPEG (18%) and 85-99 PNG (15%).
        const unsigned kind = random() % 100;
        if (kind < 37) {
            // One PDF in ten has 21 to 30 pages, the others 1 to 4. The long ones go past the 20
            // pages at which floor_part stops reading.
            const int pages = random() % 10 == 0 ? 21 + int(random() % 10) : 1 + int(random() % 4);
            // About half the PDFs get a Cyrillic name, so non-ASCII file names are part of the
            // measured work.
            const QString name =
                random() % 2 ? QStringLiteral("Счет_%1.pdf").arg(tag) : QStringLiteral("invoice_%1.pdf").arg(tag);
            parts.push_back(Mime::attachment(name, pdf(random, pages), PDF_TYPE));
            ++corpus.pdfs;
        } else if (kind < 52) {
            QStringList paragraphs{QStringLiteral("Договор № Д-%1").arg(tag)};
            for (int p = 0; p < 30; ++p)
                paragraphs << words_line(random, 15).join(QLatin1Char(' '));
            parts.push_back(
                Mime::attachment(QStringLiteral("Договор_%1.docx").arg(tag), make_docx(paragraphs),
                                 "application/vnd.openxmlformats-officedocument.wordprocessingml.document"));
        } else if (kind < 67) {
            XlsxSheet sheet{QStringLiteral("Лист1"), {}, {}};
            sheet.cells[1][1] = QStringLiteral("Отчет %1").arg(tag);
            // Row 1 holds the title, so the data fills rows 2 to 59: 58 rows, each with a text and
            // an amount from 0.00 to 999.99.
            for (int r = 2; r < 60; ++r) {
                sheet.cells[r][1] = words_line(random, 2).join(QLatin1Char(' '));
                sheet.cells[r][2] = double(random() % 100000) / 100.0;
            }
            parts.push_back(Mime::attachment(QStringLiteral("report_%1.xlsx").arg(tag), make_xlsx({sheet}),
                                             "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"));
        } else if (kind < 85) {
            // Widths run from 320 to 799 at a ratio of 4:3, so the smallest scan is 320 x 240.
            const int w = 320 + int(random() % 480);
            parts.push_back(Mime::attachment(QStringLiteral("scan_%1.jpg").arg(tag),
                                             encoded(picture(random, w, w * 3 / 4), "JPG", 80), "image/jpeg"));
        } else {
            parts.push_back(Mime::attachment(QStringLiteral("logo_%1.png").arg(tag),
                                             encoded(picture(random, 120, 90), "PNG", -1), "image/png"));
        }
        // Counted once per attachment, whichever branch built it; a new kind needs no counting of
        // its own.
        ++corpus.parts;
    }
    // The remainder gives 13 sender addresses, buh0 to buh12, so message 14 shares its sender with
    // message 1. The Date header is the same in each message.
    return Mime::multipart("mixed", std::move(parts))
        .message(QStringLiteral("Бухгалтерия <buh%1@example.org>").arg(i % 13), QStringLiteral("Документы %1").arg(n),
                 "Wed, 05 Mar 2025 10:20:30 +0300");
}

// Writes the same bytes to the folder and to the server, so the jobs that read files and the jobs
// that talk to the server handle identical messages.
Corpus make_corpus(const QString& dir, int messages, DovecotFixture& server)
{
    Corpus corpus{dir, messages};
    QDir().mkpath(dir);
    // The fixed seed repeats the same random choices from run to run with the same standard
    // library; the distributions' algorithm is left to the library, so another one may produce a
    // different corpus.
    std::mt19937 random(20250305);
    for (int i = 1; i <= messages; ++i) {
        const QByteArray raw = message(random, i, corpus);
        corpus.bytes += raw.size();
        // The number is padded to five digits so that sorting by name, as the floor and intake
        // jobs do, gives delivery order: msg00002 comes before msg00010.
        write_file(QDir(dir).filePath(QStringLiteral("msg%1.eml").arg(i, 5, 10, QLatin1Char('0'))), raw);
        server.deliver(raw);
    }
    return corpus;
}

// ---------------------------------------------------------------- a link with latency

// Forwards TCP connections to 127.0.0.1:target. Every chunk read in either direction is written on
// `delay` later, in order, as over a link with that one-way latency (bandwidth unlimited).
class DelayProxy {
public:
    // Listens on a port the kernel picks and reads it back with getsockname. The thread starts
    // last, because run() uses the listener and the wake pipe at once.
    DelayProxy(int target, std::chrono::microseconds delay) : m_target(target), m_delay(delay)
    {
        // Non-blocking, because a connection can vanish between the poll and the accept, and a
        // blocking accept would then stall the one thread that serves the links. Close-on-exec
        // keeps the socket out of the measured processes.
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t size = sizeof a;
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_listen, 16) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
            pipe2(m_wake, O_CLOEXEC) != 0)
            throw std::runtime_error("cannot start the delaying proxy");
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    // Stops the thread before touching the links, which belong to it until the join. Chunks still
    // queued are dropped.
    ~DelayProxy()
    {
        // Set before the wake byte is written, so that the thread, woken from ppoll, finds the
        // flag when it tests its loop condition.
        m_stop = true;
        (void)!write(m_wake[1], "x", 1);
        m_thread.join();
        for (Link& l : m_links)
            close_link(l);
        close(m_listen);
        close(m_wake[0]);
        close(m_wake[1]);
    }
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    [[nodiscard]] int port() const { return m_port; }

private:
    struct Chunk {
        // Time of arrival plus m_delay. The delay is the same for each chunk and they are queued
        // as they arrive, so due times never decrease along a queue and only its front needs
        // checking.
        Clock::time_point due;
        std::string bytes;
        bool end = false; // the sender's end of stream, passed on as late as its data
    };
    struct Direction {
        int from = -1;
        int to = -1;
        std::deque<Chunk> queue;
        // Lets a partly sent chunk resume where the socket stopped taking bytes; goes back to 0
        // when the chunk is popped.
        size_t written = 0; // of the front chunk
        bool ended = false; // `from` reached its end
        bool shut = false;  // and `to` was told so
    };
    // Owns two sockets, each named twice: the client is up.from and down.to, the server is up.to
    // and down.from.
    struct Link {
        Direction up;   // client to server
        Direction down; // server to client
        // Set when the sockets are closed. The link itself stays in m_links until the end of the
        // round, since run() may still hold pointers to its directions.
        bool dead = false;
    };

    // Port 0 makes bind choose a free port, which is how the listener gets its own.
    static sockaddr_in loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    // Without this, Nagle's algorithm could hold small writes back until earlier data is
    // acknowledged, adding a wait on top of m_delay.
    static void no_delay(int fd)
    {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    // Closes through `up` alone, because `down` names the same two sockets; closing both pairs
    // would close each number twice, and the second close could hit a descriptor opened meanwhile
    // by another thread.
    static void close_link(Link& l)
    {
        if (l.up.from >= 0)
            close(l.up.from);
        if (l.up.to >= 0)
            close(l.up.to);
        l.up.from = l.up.to = l.down.from = l.down.to = -1;
        l.dead = true;
    }

    // Takes one connection per wake-up. Others stay in the backlog and the next ppoll reports the
    // listener again. If the target cannot be reached, the client is closed and no link is made.
    void accept_one()
    {
        const int client = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0)
            return;
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(m_target);
        if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            close(client);
            if (server >= 0)
                close(server);
            return;
        }
        // Made non-blocking only after connect, which therefore finishes or fails right there
        // instead of returning with the connection still in progress.
        fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
        no_delay(client);
        no_delay(server);
        Link l;
        l.up.from = l.down.to = client;
        l.up.to = l.down.from = server;
        m_links.push_back(std::move(l));
    }

    // Reads what arrived; false when the link broke.
    bool take_in(Direction& d, Clock::time_point now)
    {
        char buffer[65536];
        // One read per wake-up, of at most 64 KiB, makes one chunk. What is left in the socket is
        // read in the next round with a time stamp of its own.
        const ssize_t n = read(d.from, buffer, sizeof buffer);
        if (n > 0) {
            d.queue.push_back({now + m_delay, std::string(buffer, size_t(n))});
        } else if (n == 0) {
            d.ended = true;
            // The end of stream is queued like data, so it cannot overtake bytes that are still
            // waiting out their delay.
            d.queue.push_back({now + m_delay, {}, true});
        } else if (errno != EAGAIN && errno != EINTR)
            return false;
        return true;
    }

    // Writes the chunks that are due; false when the link broke.
    bool pass_on(Direction& d, Clock::time_point now)
    {
        // Sends until the front chunk is not yet due or the socket is full, so several chunks that
        // came due together leave in one call, in order.
        while (!d.queue.empty() && d.queue.front().due <= now) {
            if (d.queue.front().end) {
                // Closes only the writing half, so the opposite direction can go on delivering, as
                // when a client ends its requests and still waits for answers.
                shutdown(d.to, SHUT_WR);
                d.shut = true;
                d.queue.pop_front();
                continue;
            }
            const std::string& bytes = d.queue.front().bytes;
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the default
            // SIGPIPE would end the whole bench.
            const ssize_t n = send(d.to, bytes.data() + d.written, bytes.size() - d.written, MSG_NOSIGNAL);
            // A full socket keeps the chunk and its position, and run() then polls for room. Other
            // errors tell the caller to close the link.
            if (n < 0)
                return errno == EAGAIN || errno == EINTR;
            d.written += size_t(n);
            // A short send leaves the rest for later: if 40000 of 65536 bytes went out, `written`
            // is 40000 and the next send offers the remaining 25536.
            if (d.written < bytes.size())
                return true;
            d.queue.pop_front();
            d.written = 0;
        }
        return true;
    }

    // Each round builds the poll set anew, sleeps until a socket is ready or the next chunk falls
    // due, moves data, then drops finished links. Only this thread touches the links while it
    // runs, so they need no lock.
    void run()
    {
        while (!m_stop) {
            const Clock::time_point now = Clock::now();
            // The listener and the wake pipe keep indexes 0 and 1. The pipe's byte is never read:
            // it only ends the wait, after which the loop sees m_stop.
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            std::vector<std::pair<size_t, Direction*>> watched; // fds index -> direction (reading or writing)
            Clock::time_point next = Clock::time_point::max();
            for (Link& l : m_links)
                for (Direction* d : {&l.up, &l.down}) {
                    // A socket at its end of stream stays readable, so polling it further would
                    // make ppoll return at once, round after round.
                    if (!d->ended) {
                        watched.emplace_back(fds.size(), d);
                        fds.push_back({d->from, POLLIN, 0});
                    }
                    if (!d->queue.empty()) {
                        // A front chunk that is already due was held up by a full socket, so wait
                        // for room. One that is not yet due only sets the timeout; polling its
                        // usually writable socket would wake the loop at once and spin.
                        if (d->queue.front().due <= now) {
                            watched.emplace_back(fds.size(), d);
                            fds.push_back({d->to, POLLOUT, 0});
                        } else {
                            next = std::min(next, d->queue.front().due);
                        }
                    }
                }
            timespec wait{};
            // Stays null when no chunk waits for its time, and ppoll then sleeps until a socket
            // event.
            timespec* timeout = nullptr;
            if (next != Clock::time_point::max()) {
                // Positive, because only chunks due after `now` set `next`. With 10 ms to go, ns
                // is 10000000, which gives tv_sec 0 and tv_nsec 10000000. ppoll takes nanoseconds,
                // where poll would round the delay to whole milliseconds.
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
                wait.tv_sec = ns / 1000000000;
                wait.tv_nsec = ns % 1000000000;
                timeout = &wait;
            }
            if (ppoll(fds.data(), fds.size(), timeout, nullptr) < 0 && errno != EINTR)
                return;
            // The clock is read again because the wait took time: chunks have come due since
            // `now`, and new ones must be stamped with their arrival, not with the start of the
            // wait.
            const Clock::time_point after = Clock::now();
            // This may append to m_links while `watched` holds pointers into it; a deque's
            // push_back leaves references to existing elements valid.
            if (fds[0].revents & POLLIN)
                accept_one();
            for (auto [index, d] : watched) {
                const short events = fds[index].revents;
                if (!events)
                    continue;
                Link* link = nullptr;
                for (Link& l : m_links)
                    if (&l.up == d || &l.down == d)
                        link = &l;
                // An earlier entry of this round may have closed the link, and its descriptors are
                // now -1.
                if (link->dead)
                    continue;
                // The event that was asked for tells whether the entry was for reading or writing.
                // A hang-up comes this way too: read then returns the end of stream or an error,
                // and either is handled.
                const bool ok = (fds[index].events & POLLIN) ? take_in(*d, after) : pass_on(*d, after);
                if (!ok || (events & (POLLERR | POLLNVAL)))
                    close_link(*link);
            }
            // Delivers chunks that came due during the wait, which had no entry in the poll set. A
            // link is finished only when both directions have passed on their end of stream.
            for (Link& l : m_links)
                if (!l.dead && (!pass_on(l.up, after) || !pass_on(l.down, after) || (l.up.shut && l.down.shut)))
                    close_link(l);
            // Erasing moves deque elements, so it has to wait until the pointers in `watched` are
            // no longer used.
            m_links.erase(std::remove_if(m_links.begin(), m_links.end(), [](const Link& l) { return l.dead; }),
                          m_links.end());
        }
    }

    int m_target;
    std::chrono::microseconds m_delay;
    int m_listen = -1;
    int m_port = 0;
    // Read end, then write end, as pipe2 fills them.
    int m_wake[2] = {-1, -1};
    // Atomic because the destructor's thread writes it and the proxy's thread reads it.
    std::atomic_bool m_stop = false;
    std::deque<Link> m_links; // stable addresses: directions are looked up by pointer
    std::thread m_thread;
};

double median(std::vector<double> values);

// The round trip the proxy adds, in milliseconds: the median of 5 one-byte pings to an echo server
// of ours through a proxy with `delay` each way.
double proxy_round_trip_ms(std::chrono::microseconds delay)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        throw std::runtime_error("cannot start an echo server");
    // Serves a single connection, one byte at a time, and ends when the read reports that the
    // other side has closed.
    std::thread echo([listener] {
        const int fd = accept(listener, nullptr, nullptr);
        char byte = 0;
        while (fd >= 0 && read(fd, &byte, 1) == 1 && write(fd, &byte, 1) == 1) {
        }
        if (fd >= 0)
            close(fd);
    });
    std::vector<double> trips;
    {
        // The inner scope destroys the proxy before echo.join(). Its destructor closes the
        // connection to the echo server, whose read then returns, so the join can finish.
        const DelayProxy proxy(ntohs(a.sin_port), delay);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = a;
        to.sin_port = htons(quint16(proxy.port()));
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            const int on = 1;
            // Also set on the pinging side, so that the one-byte writes are not held back and the
            // figure shows the proxy's delay alone.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            char byte = 'x';
            for (int i = 0; i < 5; ++i) {
                // One ping crosses the proxy twice, so with 10 ms each way a trip takes at least
                // 20 ms.
                const Clock::time_point start = Clock::now();
                if (write(fd, &byte, 1) != 1 || read(fd, &byte, 1) != 1)
                    break;
                trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        }
        if (fd >= 0)
            close(fd);
    }
    echo.join();
    close(listener);
    // A failed connect or ping leaves fewer than 5 trips. Throwing here also keeps an empty list
    // away from median(), which cannot take one.
    if (trips.size() != 5)
        throw std::runtime_error("the delaying proxy does not pass data on");
    return median(trips);
}

// ---------------------------------------------------------------- measured processes

struct Job {
    double wall = 0; // seconds
    double cpu = 0;  // user + system, the process and its reaped children
    // In MiB: run_job divides the launcher's KiB by 1024.
    double rss_mb = 0;
    long fsyncs = 0;
    // The measured program's own exit status as the launcher reports it, not the launcher's.
    int status = -1;
    QString out;
    QString err;
};

// Runs a program with the fsync counter preloaded and waits for it.
Job run_job(const QStringList& command, const QString& scratch)
{
    const QString counts = QDir(scratch).filePath(QStringLiteral("fsync-counts"));
    QDir().mkpath(counts);
    const QByteArray out_path = QFile::encodeName(QDir(scratch).filePath(QStringLiteral("job.out")));
    const QByteArray err_path = QFile::encodeName(QDir(scratch).filePath(QStringLiteral("job.err")));

    // Owns the strings that envp points into, so it must stay alive and unchanged until spawn_job
    // has been called.
    std::vector<QByteArray> env_storage;
    // Inherited values of these two variables are left out, because with two entries of the same
    // name it is not certain which one a process sees.
    for (char** e = environ; *e; ++e)
        if (!QByteArray(*e).startsWith("LD_PRELOAD=") && !QByteArray(*e).startsWith("QUILLBY_FSYNC_COUNT_DIR="))
            env_storage.emplace_back(*e);
    env_storage.emplace_back(QByteArray("LD_PRELOAD=") + QUILLBY_FSYNC_COUNTER);
    env_storage.emplace_back("QUILLBY_FSYNC_COUNT_DIR=" + QFile::encodeName(counts));
    std::vector<char*> envp;
    for (QByteArray& e : env_storage)
        envp.push_back(e.data());
    // The null pointer marks the end of the array for the spawn call.
    envp.push_back(nullptr);
    const QByteArray result_path = QFile::encodeName(QDir(scratch).filePath(QStringLiteral("job.result")));
    // The launcher's arguments are the result file first, then the measured command with its own
    // arguments.
    std::vector<QByteArray> arg_storage{QByteArray(QUILLBY_JOB_LAUNCHER), result_path};
    for (const QString& a : command)
        arg_storage.push_back(QFile::encodeName(a));
    const pid_t pid = bench::spawn_job(arg_storage, out_path, err_path, envp.data());
    int status = 0;
    // A signal can interrupt the wait without the launcher having ended, so only other errors give
    // up.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("lost a measured process");
    Job job;
    QFile result(QString::fromLocal8Bit(result_path));
    // This judges the launcher only. A measured program that failed still gives a result here, and
    // check() judges its status later.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !result.open(QIODevice::ReadOnly))
        throw std::runtime_error("the job launcher failed for " + command.join(QLatin1Char(' ')).toStdString());
    // simplified() trims the ends and collapses white space, so a trailing newline does not count
    // as a fifth field.
    const QList<QByteArray> fields = result.readAll().simplified().split(' ');
    if (fields.size() != 4)
        throw std::runtime_error("the job launcher wrote no result");
    job.status = fields[0].toInt();
    job.wall = fields[1].toDouble();
    job.cpu = fields[2].toDouble();             // user + system, the process and its reaped children
    job.rss_mb = fields[3].toDouble() / 1024.0; // KiB: the largest of the process and its children
    // The files hold one number each, and their sum is the job's figure. A file that cannot be
    // opened adds nothing.
    for (const QString& name : QDir(counts).entryList(QDir::Files)) {
        QFile f(QDir(counts).filePath(name));
        if (f.open(QIODevice::ReadOnly))
            job.fsyncs += f.readAll().trimmed().toLong();
    }
    QDir(counts).removeRecursively();
    QFile out(QString::fromLocal8Bit(out_path));
    if (out.open(QIODevice::ReadOnly))
        job.out = QString::fromUtf8(out.readAll()).trimmed();
    QFile err(QString::fromLocal8Bit(err_path));
    if (err.open(QIODevice::ReadOnly))
        job.err = QString::fromUtf8(err.readAll()).trimmed();
    return job;
}

// Comparing the output as well as the status catches a job that ended normally but handled fewer
// messages or parts, whose time would look better than it is.
void check(const Job& job, const QString& what, const std::function<bool(const QString&)>& expected)
{
    if (job.status != 0 || !expected(job.out))
        throw std::runtime_error(QStringLiteral("%1 failed (status %2): %3 %4")
                                     .arg(what)
                                     .arg(job.status)
                                     .arg(job.out, job.err.right(2000))
                                     .toStdString());
}

// Fresh folders for the jobs, all removed together when the bench ends.
class JobFolders {
public:
    explicit JobFolders(const QString& parent) : m_parent(parent) {}
    QString next(const QString& what)
    {
        // The counter goes into each name (001-sync, 002-sync, 003-tools), so a repeated `what`
        // still gets a new folder. mkpath alone would not notice a reused one, since it succeeds
        // on a folder that exists.
        const QString path =
            QDir(m_parent).filePath(QStringLiteral("%1-%2").arg(++m_count, 3, 10, QChar(u'0')).arg(what));
        if (!QDir().mkpath(path))
            throw std::runtime_error("cannot create " + path.toStdString());
        return path;
    }

private:
    QString m_parent;
    int m_count = 0;
};

// The sync's settings in a fresh database: the account, and recognition off unless asked for.
qint64 prepare_database(const QString& db_path, const QString& host, int port, const QString& user)
{
    // Closed when the function returns, so this connection is gone before the measured code opens
    // the same file.
    Database db(db_path);
    const qint64 account =
        db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username,"
                                  "sync_period_days) VALUES('Bench','Generic IMAP','tester@example.org',?,?,?,0)"),
                   {host, port, user})
            .last_insert_id;
    // The floor reads no scans, so neither does the intake it is compared with; QUILLBY_BENCH_OCR=1
    // keeps recognition on to see its cost.
    if (!qEnvironmentVariableIsSet("QUILLBY_BENCH_OCR"))
        Settings(db).set_flag(SettingKey::Recognition, false);
    return account;
}

// One sync in a child process into a fresh data folder, from 127.0.0.1:port.
Job sync_job(JobFolders& folders, const DovecotFixture& server, int port, int messages, int parts)
{
    // A new database and staging folder for each call, so that no sync finds messages stored by an
    // earlier one and skips work.
    const QDir root(folders.next(QStringLiteral("sync")));
    const QString db_path = root.filePath(QStringLiteral("quillby.sqlite3"));
    const qint64 account = prepare_database(db_path, server.host(), port, server.user());
    Job job = run_job({QStringLiteral(QUILLBY_SYNC_CHILD), db_path, root.filePath(QStringLiteral("staging")),
                       QString::number(account), server.password(), server.ca_path()},
                      root.path());
    // Messages, then named parts, and nothing else: 1000 messages with 2000 parts must print
    // exactly "1000 2000".
    const QString expected = QStringLiteral("%1 %2").arg(messages).arg(parts);
    check(job, QStringLiteral("sync"), [&](const QString& out) { return out == expected; });
    return job;
}

// ---------------------------------------------------------------- the in-process floor

struct FloorTotals {
    int messages = 0;
    int parts = 0;
    int pdfs = 0;
    // Length of the extracted text in UTF-16 units, as poppler counts it.
    qint64 chars = 0;
    unsigned char digests = 0; // printed, so that no hash goes unused
};

// GMime calls this for each object in the message tree. Multiparts and the unnamed text body are
// passed over, so `parts` counts what Corpus::parts counts.
void floor_part(GMimeObject*, GMimeObject* part, gpointer data)
{
    auto& totals = *static_cast<FloorTotals*>(data);
    if (!GMIME_IS_PART(part) || !g_mime_part_get_filename(GMIME_PART(part)))
        return;
    // Borrowed from the part, so it is not released here; only `decoded` is.
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    GMimeStream* decoded = g_mime_stream_mem_new();
    // Writing the wrapper out undoes the transfer encoding, so the hash and the PDF reader get the
    // attachment's own bytes.
    g_mime_data_wrapper_write_to_stream(content, decoded);
    // Belongs to `decoded` and is valid only until that is released. The PDF document reads from
    // it without a copy, so it too must be gone before the unref at the end; its scope sees to
    // that.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded));
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len)), QCryptographicHash::Sha256);
    totals.digests ^= static_cast<unsigned char>(digest.at(0));
    ++totals.parts;
    const QString name = QString::fromUtf8(g_mime_part_get_filename(GMIME_PART(part)));
    if (name.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive)) {
        ++totals.pdfs;
        const std::unique_ptr<poppler::document> document(
            poppler::document::load_from_raw_data(reinterpret_cast<const char*>(bytes->data), int(bytes->len)));
        // A PDF that does not load or needs a password is already in the count but adds no text.
        if (document && !document->is_locked())
            for (int i = 0; i < std::min(document->pages(), 20); ++i) {
                const std::unique_ptr<poppler::page> page(document->create_page(i));
                if (page)
                    totals.chars += qint64(page->text().size());
            }
    }
    g_object_unref(decoded);
}

int run_floor(const QString& dir)
{
    // Has to come before any other GMime call.
    g_mime_init();
    FloorTotals totals;
    for (const QString& name : QDir(dir).entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name)) {
        QFile file(QDir(dir).filePath(name));
        // The non-zero status makes check() stop the bench, so a partly read corpus never counts
        // as a result.
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray raw = file.readAll();
        GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.constData(), size_t(raw.size()));
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
        // An unparsable message is not counted, so the printed total falls short and run_bench
        // rejects the job.
        if (message) {
            ++totals.messages;
            g_mime_message_foreach(message, floor_part, &totals);
            g_object_unref(message);
        }
        g_object_unref(parser);
        g_object_unref(stream);
    }
    // The three counts come first because run_bench compares them as a prefix; the text length and
    // the digest byte after them are not compared.
    std::printf("%d %d %d %lld %02x\n", totals.messages, totals.parts, totals.pdfs,
                static_cast<long long>(totals.chars), totals.digests);
    return 0;
}

// Intake alone: every saved message through store_message, in name order, as one mailbox's new mail,
// on a connection set as the sync's intake sets its own and committed in batches as the sync commits
// messages that come one after another; the extraction helpers end before the process does, so
// their CPU time is its own.
int run_intake(const QString& dir, const QString& root)
{
    const QString db_path = QDir(root).filePath(QStringLiteral("quillby.sqlite3"));
    const qint64 account = prepare_database(db_path, QStringLiteral("localhost"), 993, QStringLiteral("tester"));
    Database db(db_path);
    // As the sync's committing connection writes its rows (the run's closing record makes them durable),
    // with the journals of its batches' savepoints in memory.
    db.execute(QStringLiteral("PRAGMA synchronous=NORMAL"));
    db.execute(QStringLiteral("PRAGMA temp_store=MEMORY"));
    int messages = 0, parts = 0;
    {
        // The block destroys the intake before the totals are printed and before the database
        // connection closes.
        MessageIntake intake(db, QDir(root).filePath(QStringLiteral("staging")));
        for (const QString& name : QDir(dir).entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name)) {
            QFile file(QDir(dir).filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                return 1;
            // True for the first message and again after each full batch, so a batch is opened
            // only when there is a message to put in it.
            if (!intake.batch_open())
                intake.begin_batch();
            // The running number doubles as the message's identifier within INBOX, so it must
            // differ for each file: "1", "2" and so on.
            parts +=
                intake.store_message(account, QStringLiteral("INBOX"), QString::number(++messages), file.readAll());
            if (intake.batch_messages() >= INTAKE_BATCH_MESSAGES)
                intake.end_batch();
        }
        // The last messages rarely fill a batch, and without this call theirs would stay open.
        intake.end_batch();
    }
    // The same form as the sync's output, so both can be held against the same two corpus counts.
    std::printf("%d %d\n", messages, parts);
    return 0;
}

// ---------------------------------------------------------------- reporting

double median(std::vector<double> values)
{
    // Works on its own copy, so the caller's order is kept. {3, 1, 2} gives 2, and {1, 2, 4, 10}
    // gives (2 + 4) / 2 = 3. The list must not be empty: the even branch would index before its
    // start.
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
    QString label;
    std::vector<Job> jobs;
    // Takes a pointer to a member, so wall, CPU and memory share one routine. Each median is taken
    // by itself, so the figures on one printed line may come from different runs.
    [[nodiscard]] double of(double Job::*field) const
    {
        std::vector<double> v;
        for (const Job& j : jobs)
            v.push_back(j.*field);
        return median(v);
    }
    // Separate from of() because the count is a long, which a pointer to a double member cannot
    // name.
    [[nodiscard]] double fsyncs() const
    {
        std::vector<double> v;
        for (const Job& j : jobs)
            v.push_back(double(j.fsyncs));
        return median(v);
    }
    void print() const
    {
        std::printf("%-44s wall %8.3f s  cpu %8.3f s  peak RSS %7.1f MiB  fsyncs %6.0f  (median of %zu)\n",
                    qPrintable(label), of(&Job::wall), of(&Job::cpu), of(&Job::rss_mb), fsyncs(), jobs.size());
    }
};

// The bound itself still passes. A ratio that is not a number, such as 0 / 0, compares false and
// so fails.
bool target(const char* what, double value, double bound)
{
    const bool pass = value <= bound;
    std::printf("%-66s %8.3f (bound %.2f) %s\n", what, value, bound, pass ? "PASS" : "FAIL");
    return pass;
}

int run_bench(int runs, int messages, int large_mb)
{
    // Declared first and so destroyed last, after the servers, the proxy and the job folders below
    // it.
    TempRoot work;
    std::printf("generating %d messages and delivering them to Dovecot...\n", messages);
    std::fflush(stdout);
    DovecotFixture server;
    const Corpus corpus = make_corpus(work.file(QStringLiteral("corpus")), messages, server);
    std::printf("corpus: %d messages, %d named parts, %d PDFs, %.1f MB\n", corpus.messages, corpus.parts, corpus.pdfs,
                double(corpus.bytes) / 1e6);
    // Output to a file or pipe is buffered in blocks; without the flush the progress lines would
    // show up only much later.
    std::fflush(stdout);

    const DelayProxy proxy(server.port(), std::chrono::milliseconds(10));
    // Measured through a second proxy with the same delay, so the echo pings never mix with the
    // mail server's connections.
    std::printf("round trip through the proxy (to an echo server): %.2f ms\n",
                proxy_round_trip_ms(std::chrono::milliseconds(10)));
    // The floor and intake jobs are this same program started again with a mode switch, which
    // gives them CPU and memory figures free of the corpus generation.
    const QString self = QCoreApplication::applicationFilePath();
    const QString script = QStringLiteral(QUILLBY_SOURCE_DIR "/bench/scripts/external_pipeline.sh");

    Series direct{QStringLiteral("sync, 0 ms RTT")};
    Series delayed{QStringLiteral("sync, 20 ms RTT (10 ms each way)")};
    Series tools{QStringLiteral("mbsync+ripmime+sha256sum+pdftotext, 0 RTT")};
    Series floor{QStringLiteral("in-process floor (GMime+SHA-256+poppler)")};
    Series intake{QStringLiteral("intake alone, no server")};
    JobFolders folders(work.file(QStringLiteral("jobs")));
    QString tools_detail;
    // The job kinds take turns within a run instead of running in blocks, so a slow spell of the
    // machine touches each kind and not just one.
    for (int r = 0; r < runs; ++r) {
        direct.jobs.push_back(sync_job(folders, server, server.port(), corpus.messages, corpus.parts));
        delayed.jobs.push_back(sync_job(folders, server, proxy.port(), corpus.messages, corpus.parts));
        {
            const QDir scratch(folders.next(QStringLiteral("tools")));
            Job job =
                run_job({QStringLiteral("bash"), script, QStringLiteral("localhost"), QString::number(server.port()),
                         server.user(), server.password(), server.ca_path(), scratch.filePath(QStringLiteral("job"))},
                        scratch.path());
            // The final space matters, as only the start is compared: without it "pdfs 74" would
            // also accept "pdfs 740".
            const QString expected =
                QStringLiteral("messages %1 parts %2 pdfs %3 ").arg(corpus.messages).arg(corpus.parts).arg(corpus.pdfs);
            check(job, QStringLiteral("the tool pipeline"),
                  [&](const QString& out) { return out.startsWith(expected); });
            tools_detail = job.out;
            tools.jobs.push_back(job);
        }
        {
            const QString scratch = folders.next(QStringLiteral("floor"));
            Job job = run_job({self, QStringLiteral("--floor"), corpus.dir}, scratch);
            const QString expected =
                QStringLiteral("%1 %2 %3 ").arg(corpus.messages).arg(corpus.parts).arg(corpus.pdfs);
            check(job, QStringLiteral("the floor"), [&](const QString& out) { return out.startsWith(expected); });
            floor.jobs.push_back(job);
        }
        {
            const QString scratch = folders.next(QStringLiteral("intake"));
            Job job = run_job({self, QStringLiteral("--intake"), corpus.dir, scratch}, scratch);
            const QString expected = QStringLiteral("%1 %2").arg(corpus.messages).arg(corpus.parts);
            check(job, QStringLiteral("intake alone"), [&](const QString& out) { return out == expected; });
            intake.jobs.push_back(job);
        }
        std::printf("run %d of %d: sync %.2f s, 20 ms RTT %.2f s, tools %.2f s, floor cpu %.2f s, intake cpu %.2f s\n",
                    r + 1, runs, direct.jobs.back().wall, delayed.jobs.back().wall, tools.jobs.back().wall,
                    floor.jobs.back().cpu, intake.jobs.back().cpu);
        std::fflush(stdout);
    }

    // One message with one large attachment (a PNG of noise, stored uncompressed), from a server of its own.
    DovecotFixture big_server;
    qint64 big_size = 0;
    {
        // The scope frees the image, the PNG and the message before the measured syncs start.
        std::mt19937 random(7);
        // Three bytes a pixel: for 50 MB, 50e6 / 3 is 16666667 pixels, whose root of 4082.5 rounds
        // up to a side of 4083, or 50012667 bytes. Rounding up keeps the attachment at or above
        // the size asked for.
        const int side = int(std::ceil(std::sqrt(double(large_mb) * 1e6 / 3.0)));
        QImage image(side, side, QImage::Format_RGB888);
        for (int y = 0; y < side; ++y) {
            uchar* row = image.scanLine(y);
            for (int x = 0; x < 3 * side; ++x)
                row[x] = uchar(random());
        }
        const QByteArray png = encoded(image, "PNG", 100);
        const QByteArray raw =
            Mime::multipart("mixed", {Mime::text(QStringLiteral("Скан во вложении.")),
                                      Mime::attachment(QStringLiteral("scan.png"), png, "image/png")})
                .message(QStringLiteral("scanner@example.org"), QStringLiteral("Scan"),
                         "Wed, 05 Mar 2025 10:20:30 +0300");
        // The size of the whole encoded message, larger than the attachment; the memory bound
        // below is built on it.
        big_size = raw.size();
        big_server.deliver(raw);
        std::printf("large message: %.1f MB attachment, %.1f MB message\n", double(png.size()) / 1e6,
                    double(big_size) / 1e6);
    }
    Series big{QStringLiteral("sync of one message, %1 MB attachment").arg(large_mb)};
    for (int r = 0; r < runs; ++r)
        big.jobs.push_back(sync_job(folders, big_server, big_server.port(), 1, 1));

    std::printf("\n");
    for (const Series* s : {&direct, &delayed, &tools, &floor, &intake, &big})
        s->print();
    std::printf("tool pipeline stages (last run): %s\n\n", qPrintable(tools_detail));

    // Combined with &= and not &&, so each target is evaluated and printed even after one has
    // failed.
    bool pass = true;
    pass &= target("sync wall time at 20 ms RTT / at 0 RTT:", delayed.of(&Job::wall) / direct.of(&Job::wall), 1.05);
    pass &=
        target("sync wall time at 0 RTT / tool pipeline wall time:", direct.of(&Job::wall) / tools.of(&Job::wall), 0.1);
    pass &= target("intake CPU time / in-process floor CPU time:", intake.of(&Job::cpu) / floor.of(&Job::cpu), 2.0);
    // The network, TLS and the sync's own steps included.
    pass &=
        target("sync CPU time at 0 RTT / in-process floor CPU time:", direct.of(&Job::cpu) / floor.of(&Job::cpu), 2.0);
    // big_size is in bytes and is turned into MiB to match rss_mb: a message of 68000000 bytes
    // gives 2 x 64.85 + 80 = 209.7 MiB.
    const double big_bound_mb = 2.0 * double(big_size) / (1024.0 * 1024.0) + 80.0;
    pass &= target("peak RSS of the large sync, MiB (bound 2 x message + 80 MiB):", big.of(&Job::rss_mb), big_bound_mb);
    // Status 1 means that the jobs ran but a bound was missed; main returns 2 when a job or the
    // setup failed.
    return pass ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Must exist before run_bench asks for applicationFilePath().
    QCoreApplication app(argc, argv);
    // The two modes run_bench starts this program in. They need the exact number of arguments;
    // otherwise the switch is read as a run count.
    if (argc == 3 && std::string(argv[1]) == "--floor")
        return run_floor(QString::fromLocal8Bit(argv[2]));
    if (argc == 4 && std::string(argv[1]) == "--intake")
        return run_intake(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    // A missing argument takes the default. Text that is not a number becomes 0 in atoi, which the
    // std::max below raises to 1, so the medians always have at least one job.
    const auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    try {
        return run_bench(std::max(1, arg(1, 3)), std::max(1, arg(2, 1000)), std::max(1, arg(3, 50)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sync: %s\n", e.what());
        return 2;
    }
}
