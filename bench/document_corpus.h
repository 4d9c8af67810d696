#pragma once

#include "quillby/base/organisations.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

// The document bench's corpus: Russian business documents made in code (PDF drawn in several fonts or
// in the monospaced builder, DOCX, XLSX, DOC, XLS, RTF, ODT, ODS, exchange-format XML, scans and TIFF
// faxes), each with the values it truly holds. Everything is drawn from one seed, so a run can be repeated exactly.
namespace quillby::bench {

// What a generated document says, as a reader should give it back.
struct DocumentTruth {
    QString form;     // the printed form, one of corpus_forms()
    QString type;     // the category: Invoice, UPD, Act, Contract or Other
    QString number;   // empty when the document has none (a reconciliation act)
    QString date;     // YYYY-MM-DD
    QString amount;   // "12345.67"
    QString currency; // "RUB"
    QString company;  // the counterparty (the party that is not the user's) as written
    QString inn;      // its ИНН
};

struct CorpusDocument {
    QString name; // file name, unique in the corpus
    QByteArray bytes;
    DocumentTruth truth;
    bool scan = false; // a picture or an image-only PDF: its text comes from recognition
};

struct CorpusOptions {
    unsigned seed = 20260331;
    int per_form = 12; // text documents per form
    int scans = 40;
};

// The printed forms in report order: payment_invoice, tax_invoice, upd, act, waybill, reconciliation,
// contract, invoice_xlsx, exchange_xml.
[[nodiscard]] QStringList corpus_forms();

// The user's organisations, one of which is a party of every document.
[[nodiscard]] std::vector<OwnOrganisation> corpus_own_organisations();

// Text documents, per_form of each form. Needs a QGuiApplication (fonts and the PDF writer).
[[nodiscard]] std::vector<CorpusDocument> make_text_documents(const CorpusOptions& options);

// Scans of the forms payment_invoice to waybill: rendered at 150–300 dpi, turned a little, grained,
// stamped over the signatures; some at 150 and 200 dpi kept as TIFF faxes. Needs a QGuiApplication.
[[nodiscard]] std::vector<CorpusDocument> make_scan_documents(const CorpusOptions& options);

// A mail of the mail corpus, and what intake is to make of its attachments.
struct CorpusMail {
    QByteArray raw;
    int documents = 0;      // attachments the Inbox lists as documents
    int signatures = 0;     // detached signatures beside a document, filed with it
    int in_text = 0;        // pictures the HTML text shows by cid:
    int small_pictures = 0; // other pictures under 20 KiB
    int copies = 0;         // documents whose content came in an earlier mail
};

// The documents as they arrive by mail, one to a mail: every third signed (name.ext.sig, or
// stem.p7s), every fourth with an HTML text showing two logos by cid: and a small spacer picture
// attached, every fifth sent once more by another sender a day later.
[[nodiscard]] std::vector<CorpusMail> make_corpus_mails(const std::vector<CorpusDocument>& documents);

// The ground truth file written beside a document.
[[nodiscard]] QByteArray truth_json(const DocumentTruth& truth, const std::vector<OwnOrganisation>& own);

} // namespace quillby::bench
