/*
 * Makes scans, faxes and phone photos of a known invoice and checks that recognition gives back
 * its number and date, and in places its other fields. The Recognition tests call TextExtractor,
 * which does the reading in a helper process, and look at its cache, its refusals and its time
 * limit. RecognitionIntake adds a database and an ImapService, so that the same pictures arrive as
 * mail attachments and the results are read from the stored rows. The pictures are shared through
 * scans(), while each test gets its own folder.
 */
#include "quillby/analysis/extraction.h"

#include "documents.h"
#include "dovecot_fixture.h"
#include "gtest_qt.h"
#include "mime_builder.h"
#include "quillby/analysis/parsing.h"
#include "quillby/analysis/recognition.h"
#include "quillby/base/database.h"
#include "quillby/base/settings.h"
#include "quillby/mail/imap_service.h"
#include "quillby/mail/message_intake.h"
#include "scans.h"
#include "temp_root.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <leptonica/allheaders.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

using namespace quillby;
using namespace quillby::test;

namespace {

// The document behind most pictures here. The expected values 145, 2025-03-03 and 12500,00 all
// come from these arguments, so they have to change together.
QStringList invoice_145()
{
    return invoice_lines(QStringLiteral("145"), QStringLiteral("03.03.2025"), QStringLiteral("12 500,00"),
                         QStringLiteral("Ромашка"));
}

// Recognition is slow: the pictures are made once for the whole program.
struct Scans {
    QImage clean = scanned_page(invoice_145(), 250);
    QImage photo = photographed(scanned_page(invoice_145(), 200), 1.5, 0.1, 7);
};

// Built on the first call, so a run that selects none of the picture tests does not pay for them.
// Callers get a const reference and have to copy before altering a picture.
const Scans& scans()
{
    static const Scans made;
    return made;
}

// An LZW-compressed grey TIFF of the image.
QByteArray tiff_of(const QImage& image)
{
    // One byte per pixel, so that each source byte is one grey value for the 8-bit PIX.
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    PIX* pix = pixCreate(gray.width(), gray.height(), 8);
    for (int y = 0; y < gray.height(); ++y) {
        // Leptonica counts a row's length in 32-bit words, and the pointer is to such words, so
        // the row number times that length lands on the row's start.
        l_uint32* line = pixGetData(pix) + qint64(y) * pixGetWpl(pix);
        const uchar* from = gray.constScanLine(y);
        // Leptonica keeps the bytes of each word in its own order, whatever the machine's. The
        // macro accounts for that; copying a row with memcpy would swap pixels on a little-endian
        // computer.
        for (int x = 0; x < gray.width(); ++x)
            SET_DATA_BYTE(line, x, from[x]);
    }
    pixSetResolution(pix, 300, 300);
    l_uint8* data = nullptr;
    size_t size = 0;
    // Leptonica returns 0 for success. A failed write ends as an empty array, which the test then
    // sees as a file without content.
    const bool written = pixWriteMemTiff(&data, &size, pix, IFF_TIFF_LZW) == 0;
    pixDestroy(&pix);
    // QByteArray copies the bytes here, so Leptonica's buffer can be freed on the next line.
    QByteArray out = written ? QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)) : QByteArray();
    lept_free(data);
    return out;
}

// Gives each test its own folder for the files it writes and the cache it may use.
class Recognition : public testing::Test {
protected:
    TempRoot root;

    QString file(const QString& name, const QByteArray& bytes) { return write_file(root.file(name), bytes); }

    // With no argument the cache path stays empty; tests about remembered text pass a folder.
    TextExtractorOptions options(const QString& cache = {}) const
    {
        TextExtractorOptions out;
        out.recognition_cache = cache;
        return out;
    }
};

// One file to recognise. The name matters as well as the bytes, since its suffix tells the kind of
// file and the classifier reads it too.
struct ScanCase {
    std::string name;
    QString file_name;
    // A function rather than the bytes, so a picture is encoded when its case runs and not while
    // the table is built.
    std::function<QByteArray()> bytes;
};

// The same invoice in four kinds of file. None of the names contains a word for an invoice, a
// number or a date, so the fields have to come from the recognised text.
TEST_F(Recognition, InvoiceScansGiveCategoryNumberDateAmountAndCompany)
{
    std::vector<ScanCase> cases = {
        {"clean PNG scan", QStringLiteral("scan0001.png"), [] { return encoded(scans().clean, "PNG"); }},
        {"noisy turned phone photo, JPEG", QStringLiteral("IMG_2231.jpg"),
         [] { return encoded(scans().photo, "JPG", 60); }},
        {"image-only PDF", QStringLiteral("scan0002.pdf"), [] { return image_only_pdf(scans().photo, 200, 70); }},
    };
    // Written by Leptonica, since Qt writes TIFF only with its optional plugins.
    cases.push_back({"TIFF", QStringLiteral("scan0003.tiff"), [] { return tiff_of(scans().clean); }});
    TextExtractor extractor(options());
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = file(c.file_name, c.bytes());
        // Checks first that the file's own text is poor enough to call for recognition, which
        // shows that the fields below were not simply extracted.
        ASSERT_TRUE(wants_recognition(path, extractor.extract(path))) << "a scan has no text of its own";
        const QString text = extractor.recognise(path);
        EXPECT_EQ(classify(c.file_name, {}, text).category, QStringLiteral("Invoice")) << text.toStdString();
        const DocumentFields fields = extract_fields(text, c.file_name);
        EXPECT_EQ(fields.document_number, QStringLiteral("145")) << text.toStdString();
        EXPECT_EQ(fields.document_date, QStringLiteral("2025-03-03")) << text.toStdString();
        // The space between thousands is dropped and the decimal comma is kept: "12 500,00"
        // becomes "12500,00".
        EXPECT_EQ(fields.amount, QStringLiteral("12500,00")) << text.toStdString();
        // Plain extraction ends the name before the closing quote. The intake test below expects
        // the stored company with the quote closed.
        EXPECT_EQ(fields.company, QStringLiteral("ООО «Ромашка"));
    }
}

// Covers input that holds nothing to recognise and input that has to be refused: an empty page, a
// PDF with its own text, oversized pictures, an unsupported kind and a file cut short. Each gives
// an empty string.
TEST_F(Recognition, NothingToReadGivesNothing)
{
    QImage blank(2100, 2970, QImage::Format_Grayscale8);
    blank.fill(255);
    // The first case captures blank by reference, which holds because blank outlives the table.
    // The wide picture is a single pixel over MAX_SCAN_SIDE and only 8 high, so it is its side and
    // not its area that is too large.
    const std::vector<ScanCase> cases = {
        {"blank page", QStringLiteral("blank.png"), [&] { return encoded(photographed(blank, 0.0, 0.01), "PNG"); }},
        {"PDF with a text layer", QStringLiteral("text.pdf"),
         [] { return make_pdf({invoice_145().join(QLatin1Char('\n'))}); }},
        {"decompression bomb PNG", QStringLiteral("bomb.png"), [] { return png_bomb(12000, 12000); }},
        {"huge dimensions", QStringLiteral("wide.png"), [] { return png_bomb(MAX_SCAN_SIDE + 1, 8); }},
        {"not a scan kind", QStringLiteral("scan.bmp"), [] { return encoded(scans().clean, "BMP"); }},
        {"damaged JPEG", QStringLiteral("broken.jpg"), [] { return encoded(scans().clean, "JPG").left(2000); }},
    };
    TextExtractor extractor(options());
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extractor.recognise(file(c.file_name, c.bytes())), QString());
    }
    // The refusals were answers, not failures: the same helper still reads a scan.
    const qint64 helper = extractor.helper_pid();
    // Without this check, two zero ids would also compare equal below.
    EXPECT_NE(helper, 0);
    EXPECT_TRUE(extractor.recognise(file(QStringLiteral("after.png"), encoded(scans().clean, "PNG")))
                    .contains(QStringLiteral("145")));
    // An unchanged process id means that the helper neither died on a bad file nor was replaced
    // after one.
    EXPECT_EQ(extractor.helper_pid(), helper);
}

TEST_F(Recognition, CacheKeepsTheTextBySha256AndSparesASecondRecognition)
{
    const QString cache = root.file(QStringLiteral("ocr"));
    const QString path = file(QStringLiteral("scan.png"), encoded(scans().clean, "PNG"));
    const QString checksum = file_sha256(path);
    // SHA-256 written as hex has 64 digits. The entry's file name and the malformed checksums
    // below are built on that.
    ASSERT_EQ(checksum.size(), 64);

    TextExtractor extractor(options(cache));
    const QString first = extractor.recognise(path);
    ASSERT_TRUE(first.contains(QStringLiteral("145")));
    // The entry must hold the very text that was returned, since later calls hand it out in place
    // of recognising.
    EXPECT_EQ(recognised_text(cache, checksum), first);

    // A second file with the same bytes is answered from the remembered text, not recognised again.
    QFile remembered(QDir(cache).filePath(checksum + QStringLiteral(".txt")));
    // Opening for writing empties the entry, and a text that the picture does not contain goes in.
    // If that text comes back, the answer can only be from the cache.
    ASSERT_TRUE(remembered.open(QIODevice::WriteOnly));
    remembered.write(QStringLiteral("Акт № 9 от 01.02.2025").toUtf8());
    // Closing flushes the text to disk before the extractor reads the entry.
    remembered.close();
    EXPECT_EQ(extractor.recognise(file(QStringLiteral("copy.png"), encoded(scans().clean, "PNG"))),
              QStringLiteral("Акт № 9 от 01.02.2025"));

    // In turn a path that climbs out of the folder, upper-case digits, one digit too few and
    // nothing at all. Each has to be turned down as a checksum rather than tried as a file name.
    for (const QString& hostile : {QStringLiteral("../scan"), checksum.toUpper(), checksum.left(63), QString()})
        EXPECT_EQ(recognised_text(cache, hostile), std::nullopt) << hostile.toStdString();

    // The checksum intake computed while staging finds the entry without the file being read again,
    // and one that is no checksum never names a file.
    EXPECT_EQ(extractor.recognise_with_checksum(root.file(QStringLiteral("gone.png")), checksum),
              QStringLiteral("Акт № 9 от 01.02.2025"));
    // Three characters and 61 digits make 64, so this has the right length and is turned down for
    // its characters alone.
    const QString outside = QStringLiteral("../") + checksum.left(61);
    // The scan's true checksum now leads to the planted act. Getting the first text back shows
    // that the picture was recognised afresh and not looked up under a checksum taken from the
    // file.
    EXPECT_EQ(extractor.recognise_with_checksum(path, outside), first);
    EXPECT_FALSE(QFileInfo::exists(QDir(cache).filePath(outside + QStringLiteral(".txt"))));
}

// A fax as a fax machine keeps it: one bit per pixel, CCITT G4, the given lines per inch across and
// down, the pages in one TIFF.
QByteArray fax_tiff(const std::vector<QImage>& pages, int dpi_x, int dpi_y)
{
    TempRoot scratch;
    // Leptonica takes the path as a plain char string, so the name is encoded the way the file
    // system expects it.
    const QByteArray name = QFile::encodeName(scratch.file(QStringLiteral("fax.tif")));
    for (size_t i = 0; i < pages.size(); ++i) {
        // Squeezes the height to the fax's coarser vertical resolution, so its pixels are not
        // square. Multiplying before dividing matters in whole numbers: a height of 1000 at 204 x
        // 98 gives 98000 / 204 = 480, while 98 / 204 on its own would be 0.
        const QImage gray = pages[i]
                                .scaled(pages[i].width(), pages[i].height() * dpi_y / dpi_x, Qt::IgnoreAspectRatio,
                                        Qt::SmoothTransformation)
                                .convertToFormat(QImage::Format_Grayscale8);
        PIX* pix = pixCreate(gray.width(), gray.height(), 8);
        for (int y = 0; y < gray.height(); ++y) {
            l_uint32* line = pixGetData(pix) + qint64(y) * pixGetWpl(pix);
            const uchar* from = gray.constScanLine(y);
            for (int x = 0; x < gray.width(); ++x)
                SET_DATA_BYTE(line, x, from[x]);
        }
        // G4 stores one bit per pixel, so the grey picture is split first: values below 160 become
        // black.
        PIX* bits = pixThresholdToBinary(pix, 160);
        // The resolution goes into the file and is what tells a reader that the page was squeezed,
        // so it is set on the picture that gets written.
        pixSetResolution(bits, dpi_x, dpi_y);
        // The first page starts the file and each later one is appended, which gives one TIFF with
        // the pages in order.
        pixWriteTiff(name.constData(), bits, IFF_TIFF_G4, i == 0 ? "w" : "a");
        // Both pictures belong to this pass of the loop and are released before the next page
        // makes its own.
        pixDestroy(&bits);
        pixDestroy(&pix);
    }
    QFile file(QString::fromLocal8Bit(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A grey TIFF written by Qt's TIFF plugin, with the page's resolution.
QByteArray qt_tiff(const QImage& page)
{
    return encoded(page, "TIFF");
}

// A first page without a document number or date, so a reader that stopped after page one would
// find neither.
QStringList fax_cover()
{
    return {QStringLiteral("ФАКС"), QStringLiteral("Кому: бухгалтерия"), QStringLiteral("Листов: 2")};
}

struct FieldCase {
    std::string name;
    QString file_name;
    std::function<QByteArray()> bytes;
};

// Aims at resolution: low, uneven between the two directions, or wrongly stated. Only the number
// and the date are required here, not the company or the amount.
TEST_F(Recognition, FaxesAndLargePhotosAreRead)
{
    const std::vector<FieldCase> cases = {
        {"grey TIFF at 150 dpi", QStringLiteral("scan.tif"), [] { return qt_tiff(scanned_page(invoice_145(), 150)); }},
        {"fax, 204 x 196, invoice on page 2", QStringLiteral("fax.tiff"),
         [] {
             // The cover comes first, so the invoice's fields can only be found if the second page
             // is read too.
             return fax_tiff({scanned_page(fax_cover(), 204), scanned_page(invoice_145(), 204)}, 204, 196);
         }},
        {"fax, 150 x 150", QStringLiteral("fax150.tif"),
         [] { return fax_tiff({scanned_page(invoice_145(), 150)}, 150, 150); }},

        {"fax, 204 x 98", QStringLiteral("fax.tif"),
         [] { return fax_tiff({scanned_page(invoice_145(), 204)}, 204, 98); }},
        {"phone photo 4000 x 3000", QStringLiteral("IMG_4000.jpg"),
         [] {
             // Scaling by expanding covers 4000 x 3000 without distorting the page, so one side
             // may come out longer than that.
             QImage photo = photographed(scanned_page(invoice_145(), 300), 90.5, 0.05, 5)
                                .scaled(4000, 3000, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
             // States 72 dots per inch, or 2834 per metre, as if the picture were 4000 / 72 = 55
             // inches wide. The page must be read although its stated resolution says nothing
             // about the size of its letters.
             photo.setDotsPerMeterX(int(72 / 0.0254));
             photo.setDotsPerMeterY(int(72 / 0.0254));
             return encoded(photo, "JPG", 80);
         }},
    };
    TextExtractor extractor(options());
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = file(c.file_name, c.bytes());
        // Starts as true so that the check below proves the call cleared it, and with it that the
        // time limit was not what ended the recognition.
        bool spent = true;
        const QString text = extractor.recognise_with_checksum(path, {}, nullptr, &spent);
        EXPECT_FALSE(spent);
        const DocumentFields fields = extract_fields(text, c.file_name);
        EXPECT_EQ(fields.document_number, QStringLiteral("145")) << text.toStdString();
        EXPECT_EQ(fields.document_date, QStringLiteral("2025-03-03")) << text.toStdString();
    }
}

// The small picture is there to get a helper started; what is read from it does not matter.
TEST_F(Recognition, HelpersRecogniseOnOneThreadEach)
{
    TextExtractor extractor(options());
    (void)extractor.recognise(
        file(QStringLiteral("blank.png"), encoded(QImage(10, 10, QImage::Format_Grayscale8), "PNG")));
    ASSERT_NE(extractor.helper_pid(), 0);
    // Linux shows here the environment that the process was started with, as entries separated by
    // zero bytes, which is why the text is split on '\0' below.
    QFile environment(QStringLiteral("/proc/%1/environ").arg(extractor.helper_pid()));
    if (!environment.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "no /proc on this system";
    EXPECT_TRUE(environment.readAll().split('\0').contains("OMP_THREAD_LIMIT=1"));
}

// Adds what mail intake needs. The members are initialised in the order they are declared, after
// the base class's root: the database file lies in root, the account row needs the database, and
// the service uses both.
class RecognitionIntake : public Recognition {
protected:
    Database db{root.file(QStringLiteral("q.sqlite3"))};
    qint64 account = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                               "VALUES('a','p','e','h','u')"))
                         .last_insert_id;
    ImapService service{db, root.file(QStringLiteral("staging"))};

    // Stores a message with one attachment and returns the attachment's row. The row is looked up
    // by uid alone, so each call within a test needs a uid of its own.
    Row take_in(const QString& uid, const QString& name, const QByteArray& bytes)
    {
        const QByteArray raw =
            Mime::multipart("mixed", {Mime::text(QStringLiteral("см. вложение")), Mime::attachment(name, bytes)})
                .message(QStringLiteral("Buh <buh@firma.ru>"), QStringLiteral("Документы"),
                         "Wed, 05 Mar 2025 10:20:30 +0300");
        // One message was newly stored; a uid that was already there would not have tested this
        // attachment.
        EXPECT_EQ(service.store_message(account, QStringLiteral("INBOX"), uid, raw), 1);
        return db
            .query(QStringLiteral("SELECT a.* FROM attachments a JOIN messages m ON m.id=a.message_id "
                                  "WHERE m.uid=?"),
                   {uid})
            .at(0);
    }
};

TEST_F(RecognitionIntake, ScansAreRecognisedUnlessSwitchedOff)
{
    const QByteArray photo = encoded(scans().photo, "JPG", 60);
    const QByteArray pdf = image_only_pdf(scans().clean, 250, 80);

    const Row image = take_in(QStringLiteral("1"), QStringLiteral("IMG_2231.jpg"), photo);
    EXPECT_EQ(image.text(QStringLiteral("category")), QStringLiteral("Invoice"));
    EXPECT_EQ(image.text(QStringLiteral("document_number")), QStringLiteral("145"));
    EXPECT_EQ(image.text(QStringLiteral("document_date")), QStringLiteral("2025-03-03"));
    // The company is stored with its closing quote, unlike the bare result of extract_fields
    // above.
    EXPECT_EQ(image.text(QStringLiteral("company")), QStringLiteral("ООО «Ромашка»"));
    // The cache lies next to the staging folder; the service was given no path for it.
    const QString cache = root.file(QStringLiteral("ocr"));
    EXPECT_TRUE(recognised_text(cache, image.text(QStringLiteral("checksum"))).has_value())
        << "the preview learns from the cache that the text was recognised";

    const Row scanned = take_in(QStringLiteral("2"), QStringLiteral("scan0001.pdf"), pdf);
    EXPECT_EQ(scanned.text(QStringLiteral("category")), QStringLiteral("Invoice"));
    EXPECT_EQ(scanned.text(QStringLiteral("document_number")), QStringLiteral("145"));

    // Off: only what the file's own text gives; nothing is recognised or remembered.
    Settings(db).set_flag(SettingKey::Recognition, false);
    // Encoded differently from the files above, so its checksum is new and the cache cannot hold a
    // text for it from the time when recognition was on.
    const QByteArray other_photo = encoded(scans().clean, "JPG", 70);
    const Row off = take_in(QStringLiteral("3"), QStringLiteral("IMG_2232.jpg"), other_photo);
    // With no text to go by, the category comes from the kind of file and the number stays empty.
    EXPECT_EQ(off.text(QStringLiteral("category")), QStringLiteral("Image"));
    EXPECT_EQ(off.text(QStringLiteral("document_number")), QString());
    EXPECT_FALSE(recognised_text(cache, off.text(QStringLiteral("checksum"))).has_value());
    const Row off_pdf =
        take_in(QStringLiteral("4"), QStringLiteral("scan0009.pdf"), image_only_pdf(scans().photo, 200));
    // The picture inside the PDF is the same invoice, but without recognition there is no word to
    // classify it by.
    EXPECT_EQ(off_pdf.text(QStringLiteral("category")), QStringLiteral("Other"));
}

TEST_F(RecognitionIntake, FaxesInTiffArriveWithTheirFields)
{
    // Holds the bytes themselves and not functions, so both files are made before the first one is
    // taken in.
    const struct {
        QString name;
        QByteArray bytes;
    } cases[] = {
        {QStringLiteral("fax0001.tif"), fax_tiff({scanned_page(invoice_145(), 150)}, 150, 150)},
        {QStringLiteral("FAX0002.TIFF"), qt_tiff(scanned_page(invoice_145(), 200))},
    };
    int uid = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // The uid is raised before use, so the messages are "1" and "2" and each lookup finds its
        // own row.
        const Row row = take_in(QString::number(++uid), c.name, c.bytes);
        EXPECT_EQ(row.text(QStringLiteral("category")), QStringLiteral("Invoice"));
        EXPECT_EQ(row.text(QStringLiteral("document_number")), QStringLiteral("145"));
        EXPECT_EQ(row.text(QStringLiteral("document_date")), QStringLiteral("2025-03-03"));
    }
}

// Through a real server: a scanned PDF invoice and a phone photo of an act arrive with their fields,
// and the run counts both attachments.
TEST_F(RecognitionIntake, ScansSyncedFromDovecotArriveWithTheirFields)
{
    DovecotFixture server;
    // The last argument replaces the heading, so this page has to be classified as an act and not
    // as an invoice.
    const QStringList act = invoice_lines(QStringLiteral("77"), QStringLiteral("14.02.2025"),
                                          QStringLiteral("8 400,00"), QStringLiteral("Вектор"), QStringLiteral("Акт"));
    const auto deliver = [&](const QString& name, const QByteArray& bytes) {
        server.deliver(
            Mime::multipart("mixed", {Mime::text(QStringLiteral("см. вложение")), Mime::attachment(name, bytes)})
                .message(QStringLiteral("Buh <buh@firma.ru>"), QStringLiteral("Документы"),
                         "Wed, 05 Mar 2025 10:20:30 +0300"));
    };
    // Delivered in this order, so the PDF gets the lower uid and comes first in the sorted rows
    // below.
    deliver(QStringLiteral("scan0001.pdf"), image_only_pdf(scans().clean, 250, 80));
    deliver(QStringLiteral("IMG_2231.jpg"), encoded(photographed(scanned_page(act, 200), -1.0, 0.1, 3), "JPG", 60));
    const qint64 id = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username,"
                                                "mailboxes,sync_period_days) VALUES('T','Generic IMAP','t@e.org',?,?,"
                                                "?,'[\"INBOX\"]',0)"),
                                 {server.host(), server.port(), server.user()})
                          .last_insert_id;
    // Connects through the fixture's client factory and stages into a folder of its own, apart
    // from the service that the base fixture made.
    ImapService imap(db, root.file(QStringLiteral("synced")), server.client_factory());
    const SyncResult result =
        imap.sync(db.query(QStringLiteral("SELECT * FROM accounts WHERE id=?"), {id}).at(0), server.password());
    EXPECT_EQ(result.messages, 2);
    EXPECT_EQ(result.attachments, 2);
    const auto rows = db.query(QStringLiteral("SELECT original_filename,category,document_number,document_date "
                                              "FROM attachments a JOIN messages m ON m.id=a.message_id "
                                              "WHERE m.account_id=? ORDER BY m.uid"),
                               {id});
    // Ends the test when a row is missing, since both are indexed below.
    ASSERT_EQ(rows.size(), 2u);
    // Joins the four columns into one string, so a failure shows the whole row at once.
    const auto row = [](const Row& r) {
        return QStringList{r.text(QStringLiteral("original_filename")), r.text(QStringLiteral("category")),
                           r.text(QStringLiteral("document_number")), r.text(QStringLiteral("document_date"))}
            .join(QLatin1Char('|'));
    };
    EXPECT_EQ(row(rows[0]), QStringLiteral("scan0001.pdf|Invoice|145|2025-03-03"));
    EXPECT_EQ(row(rows[1]), QStringLiteral("IMG_2231.jpg|Act|77|2025-02-14"));
}

// A scan whose recognition ran out of time (a busy computer) keeps the name's guess and a mark; the next
// run recognises it once more and stores what it reads, unless the user changed the row meanwhile.
TEST_F(Recognition, AScanThatLostItsBudgetIsRecognisedOnceMoreInTheNextRun)
{
    Database db(root.file(QStringLiteral("q.sqlite3")));
    const qint64 account = db.execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,username) "
                                                     "VALUES('a','p','e','h','u')"))
                               .last_insert_id;
    // Takes the intake as an argument because this test uses two: one that runs out of time and
    // one that does not.
    const auto take_in = [&](MessageIntake& intake, const QString& uid, const QByteArray& bytes) {
        const QByteArray raw = Mime::multipart("mixed", {Mime::attachment(QStringLiteral("scan.png"), bytes)})
                                   .message(QStringLiteral("Buh <buh@firma.ru>"), QStringLiteral("Документы"),
                                            "Wed, 05 Mar 2025 10:20:30 +0300");
        EXPECT_EQ(intake.store_message(account, QStringLiteral("INBOX"), uid, raw), 1);
    };
    // Gives "number|date", so a row without either reads as "|".
    const auto fields = [&](const QString& uid) {
        const Row row = db.query(QStringLiteral("SELECT a.* FROM attachments a JOIN messages m ON "
                                                "m.id=a.message_id WHERE m.uid=?"),
                                 {uid})
                            .at(0);
        return QString(row.text(QStringLiteral("document_number")) + u'|' + row.text(QStringLiteral("document_date")))
            .toStdString();
    };
    const auto marks = [&] { return db.query(QStringLiteral("SELECT * FROM recognition_retries")).size(); };
    {
        TextExtractorOptions busy;
        // One millisecond is far too short to recognise a page, so both scans run out of time
        // without depending on how fast the computer is.
        busy.recognition_time_limit = std::chrono::milliseconds(1);
        MessageIntake intake(db, root.file(QStringLiteral("staging")), busy);
        take_in(intake, QStringLiteral("1"), encoded(scans().clean, "PNG"));
        take_in(intake, QStringLiteral("2"), encoded(scans().photo, "PNG"));
    }
    EXPECT_EQ(fields(QStringLiteral("1")), "|");
    EXPECT_EQ(marks(), 2u);
    // Either state will do: a cache folder that was never made, or one that is empty. A remembered
    // fragment would be served in place of a full recognition later.
    EXPECT_FALSE(QDir(root.file(QStringLiteral("ocr"))).exists() && !QDir(root.file(QStringLiteral("ocr"))).isEmpty())
        << "a text cut short is not remembered";
    // The user corrects the second row before the next run: the retry leaves it.
    db.execute(QStringLiteral("UPDATE attachments SET document_number='77' WHERE id=(SELECT a.id FROM attachments a "
                              "JOIN messages m ON m.id=a.message_id WHERE m.uid='2')"));

    // Uses the same staging folder, where the first run left the files, and the default options
    // with their normal time limit.
    MessageIntake next(db, root.file(QStringLiteral("staging")));
    // Two rows were marked but one is counted, because the row that the user changed is not
    // written.
    EXPECT_EQ(next.retry_recognition(account), 1);
    EXPECT_EQ(fields(QStringLiteral("1")), "145|2025-03-03");
    // The date stays empty as well: the retry leaves the whole row alone and does not fill in the
    // fields the user did not touch.
    EXPECT_EQ(fields(QStringLiteral("2")), "77|");
    EXPECT_EQ(marks(), 0u) << "each is tried once";
    // Both marks are gone, including that of the row left alone, so another run has nothing to do.
    EXPECT_EQ(next.retry_recognition(account), 0);
}

} // namespace
