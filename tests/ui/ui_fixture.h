#pragma once
// Shared pieces of the window tests: a Prompter that answers instead of the user, and a seeded
// database with real staged files.

#include "quillby/base/database.h"
#include "quillby/base/settings.h"
#include "quillby/ui/history_tab.h"
#include "quillby/ui/main_window.h"
#include "quillby/ui/message_box.h"
#include "quillby/ui/table_view.h"
#include "temp_root.h"

#include <QCryptographicHash>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QPalette>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace quillby::test {

// One box that the window showed.
struct Shown {
    QString kind; // "question", "information", "warning", "critical"
    QString title;
    QString text;
};

// Answers every box, chooser and dialog the window opens, and remembers what it was asked.
class RecordingPrompter : public Prompter {
public:
    QMessageBox::StandardButton question(QWidget*, const QString& title, const QString& text) override
    {
        shown.push_back({QStringLiteral("question"), title, text});
        if (answers.empty())
            return QMessageBox::No;
        const auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void information(QWidget*, const QString& title, const QString& text) override
    {
        shown.push_back({QStringLiteral("information"), title, text});
    }
    void warning(QWidget*, const QString& title, const QString& text) override
    {
        shown.push_back({QStringLiteral("warning"), title, text});
    }
    void critical(QWidget*, const QString& title, const QString& text) override
    {
        shown.push_back({QStringLiteral("critical"), title, text});
    }
    QString save_file_name(QWidget*, const QString& caption, const QString& proposed, const QString& filter) override
    {
        asked << caption << proposed << filter;
        return save_path;
    }
    QString existing_directory(QWidget*, const QString& caption, const QString& start) override
    {
        asked << caption << start;
        return directory;
    }
    bool open_file(QWidget*, const QString& path) override
    {
        opened << path;
        return open_succeeds;
    }
    bool open_folder(QWidget*, const QString& folder) override
    {
        opened_folders << folder;
        return true;
    }
    int run_dialog(QDialog& dialog) override
    {
        ++dialogs;
        if (!on_dialog)
            return QDialog::Rejected;
        return on_dialog(dialog);
    }

    // Takes what was shown so far (so each check sees only its own boxes).
    std::vector<Shown> take()
    {
        std::vector<Shown> out;
        out.swap(shown);
        return out;
    }

    std::vector<Shown> shown;
    std::deque<QMessageBox::StandardButton> answers;
    QStringList asked;
    QString save_path;
    QString directory;
    QStringList opened;         // files handed to the system viewer
    QStringList opened_folders; // folders handed to the file manager
    bool open_succeeds = true;  // whether the system had a viewer for the files
    int dialogs = 0;
    // Fills and closes the dialog the way a user would; returns its result.
    std::function<int(QDialog&)> on_dialog;
};

// Presses a dialog's accept button (Ok / Применить) through its real button box and reports the result.
inline int press_accept(QDialog& dialog)
{
    auto* box = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttons"));
    if (!box)
        return -1;
    for (QAbstractButton* b : box->buttons())
        if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) {
            b->click();
            break;
        }
    return dialog.result();
}

template <typename T>
T* child(QObject* parent, const char* name)
{
    T* found = parent->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qWarning("no child %s", name);
    return found;
}

// A dark palette as desktops set it for Fusion: light text on dark grey, a blue highlight, and a
// placeholder grey that is too dark to read on the base.
inline QPalette dark_palette()
{
    QPalette p;
    const QColor window(0x35, 0x35, 0x35);
    const QColor base(0x23, 0x23, 0x23);
    const QColor text(0xef, 0xef, 0xef);
    for (const auto& [role, colour] : std::initializer_list<std::pair<QPalette::ColorRole, QColor>>{
             {QPalette::Window, window},
             {QPalette::WindowText, text},
             {QPalette::Base, base},
             {QPalette::AlternateBase, window},
             {QPalette::ToolTipBase, base},
             {QPalette::ToolTipText, text},
             {QPalette::Text, text},
             {QPalette::Button, window},
             {QPalette::ButtonText, text},
             {QPalette::BrightText, QColor(0xff, 0x55, 0x55)},
             {QPalette::Light, QColor(0x50, 0x50, 0x50)},
             {QPalette::Midlight, QColor(0x42, 0x42, 0x42)},
             {QPalette::Mid, QColor(0x2a, 0x2a, 0x2a)},
             {QPalette::Dark, QColor(0x1e, 0x1e, 0x1e)},
             {QPalette::Shadow, QColor(0x14, 0x14, 0x14)},
             {QPalette::Link, QColor(0x2a, 0x82, 0xda)},
             {QPalette::Highlight, QColor(0x2a, 0x82, 0xda)},
             {QPalette::HighlightedText, QColor(Qt::white)},
             {QPalette::PlaceholderText, QColor(0x6a, 0x6a, 0x6a)}})
        p.setColor(role, colour);
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0x7f, 0x7f, 0x7f));
    return p;
}

// A list's cells through its model, so that table widgets and views on models read alike.
inline QVariant cell_data(const QTableView* table, int row, int column, int role)
{
    return table->model()->index(row, column).data(role);
}

// A cell's text; "<none>" for a cell that holds nothing.
inline QString cell(const QTableView* table, int row, int column)
{
    const QVariant text = cell_data(table, row, column, Qt::DisplayRole);
    return text.isValid() ? text.toString() : QStringLiteral("<none>");
}

inline QString tip(const QTableView* table, int row, int column)
{
    return cell_data(table, row, column, Qt::ToolTipRole).toString();
}

// A history list (Processed, Undo) once the read it was last asked for has come: they are read off
// the GUI thread. Other lists are returned at once.
inline QTableView* listed(QTableView* table)
{
    if (const auto* tab = qobject_cast<const HistoryTab*>(table->parentWidget()))
        static_cast<void>(QTest::qWaitFor([tab] { return !tab->reading(); }, 20000));
    return table;
}

inline int row_count(const QTableView* table)
{
    return table->model()->rowCount();
}

inline QStringList headers(const QTableView* table)
{
    QStringList out;
    for (int c = 0; c < table->model()->columnCount(); ++c)
        out << table->model()->headerData(c, Qt::Horizontal).toString();
    return out;
}

// The Inbox's "Папка" cell shows the part below the output root; its tool tip holds the whole folder.
inline QString full_folder(const QTableView* inbox, int row)
{
    const QVariant folder = cell_data(inbox, row, 5, Qt::ToolTipRole);
    return folder.isValid() ? folder.toString() : QStringLiteral("<none>");
}

inline void select_row(QTableView* table, int row)
{
    table->clearSelection();
    table->selectRow(row);
}

// select_id, selected_row and selected_id come from the lists' own helpers (table_view.h).

inline QByteArray read_all(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// A data root with a database, and helpers that insert accounts, messages and attachments whose
// staged files really exist.
class Seeded {
public:
    Seeded()
    {
        root = dir.path() + QStringLiteral("/data");
        QDir().mkpath(root);
        db = std::make_unique<Database>(root + QStringLiteral("/quillby.sqlite3"));
        output = dir.path() + QStringLiteral("/out");
    }

    qint64 account(const QString& label = QStringLiteral("Test"))
    {
        return db
            ->execute(QStringLiteral("INSERT INTO accounts(label,provider,email,host,port,username) "
                                     "VALUES(?,'Generic IMAP','me@example.com','127.0.0.1',993,'me')"),
                      {label})
            .last_insert_id;
    }

    qint64 message(qint64 account_id, const QString& received_at,
                   const QString& sender = QStringLiteral("anna@example.com"),
                   const QString& subject = QStringLiteral("Документы"))
    {
        return db
            ->execute(QStringLiteral("INSERT INTO messages(account_id,mailbox,uid,received_at,sender,subject) "
                                     "VALUES(?,'INBOX',?,?,?,?)"),
                      {account_id, QString::number(++m_uid), received_at, sender, subject})
            .last_insert_id;
    }

    struct Fields {
        QString status = QStringLiteral("NEW");
        QString category = QStringLiteral("Invoice");
        QString company;
        QString number;
        QString date;
    };

    // Writes the staged file and inserts its row; returns the attachment id.
    qint64 attachment(qint64 message_id, const QString& filename, const QByteArray& content, const Fields& f)
    {
        const QString staged = QString(root + QStringLiteral("/staging/") + QString::number(message_id) +
                                       QLatin1Char('/') + QString::number(++m_index) + QLatin1Char('_') + filename);
        QDir().mkpath(QFileInfo(staged).absolutePath());
        QFile file(staged);
        if (file.open(QIODevice::WriteOnly))
            file.write(content);
        file.close();
        const QString checksum =
            QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        return db
            ->execute(QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,"
                                     "content_type,size,checksum,staging_path,category,confidence,company,"
                                     "document_number,document_date,status) VALUES(?,?,?,?,?,?,?,?,'HIGH',?,?,?,?)"),
                      {message_id, m_index, filename, QStringLiteral("application/pdf"), content.size(), checksum,
                       staged, f.category, f.company, f.number, f.date, f.status})
            .last_insert_id;
    }

    // Without content given, each attachment gets a content of its own: two are copies only when a test says so.
    qint64 attachment(qint64 message_id, const QString& filename, const QByteArray& content)
    {
        return attachment(message_id, filename, content, Fields{});
    }
    qint64 attachment(qint64 message_id, const QString& filename)
    {
        return attachment(message_id, filename, QByteArray("%PDF-1.4 test ") + QByteArray::number(m_index + 1),
                          Fields{});
    }

    // `count` attachments of one message each, in one transaction, "bulk0000.pdf" first, each message a
    // minute older than the one before, starting at `newest`. Filed ones carry a destination and a
    // filing time, and each also gets its "COPY" action. Their staged files do not exist.
    std::vector<qint64> bulk(int count, const QString& status,
                             const QDateTime& newest = QDateTime(QDate(2025, 1, 1), QTime(12, 0), Qt::UTC))
    {
        std::vector<qint64> ids;
        const bool filed = status == QLatin1String("PROCESSED");
        db->transaction([&] {
            const qint64 account_id = account(QStringLiteral("Bulk"));
            for (int i = 0; i < count; ++i) {
                const QString name = QStringLiteral("bulk%1.pdf").arg(i, 4, 10, QLatin1Char('0'));
                const qint64 message_id = message(account_id, newest.addSecs(-60LL * i)
                                                                  .toString(Qt::ISODate)
                                                                  .replace(QLatin1Char('Z'), QStringLiteral("+00:00")));
                const qint64 id =
                    db->execute(QStringLiteral("INSERT INTO attachments(message_id,attachment_index,original_filename,"
                                               "content_type,size,checksum,staging_path,company,status,processed_at,"
                                               "suggested_folder,suggested_name) "
                                               "VALUES(?,0,?,'application/pdf',1,?,'/nowhere',?,?,?,?,?)"),
                                {message_id, name, QString::number(i),
                                 i % 2 ? QStringLiteral("Бета") : QStringLiteral("Альфа"), status,
                                 filed ? QVariant(QStringLiteral("2025-02-01 10:00:00")) : QVariant(),
                                 filed ? QString(output + QStringLiteral("/bulk")) : QString(),
                                 filed ? name : QString()})
                        .last_insert_id;
                if (filed)
                    db->execute(QStringLiteral("INSERT INTO actions(attachment_id,action_type,source_path,"
                                               "destination_path) VALUES(?,'COPY','/nowhere',?)"),
                                {id, QString(output + QStringLiteral("/bulk/") + name)});
                ids.push_back(id);
            }
        });
        return ids;
    }

    // The window on this database, with its output root pointed into the temporary folder.
    std::unique_ptr<MainWindow> window(Prompter& prompter)
    {
        Settings(*db).set_text(SettingKey::OutputRoot, output);
        return std::make_unique<MainWindow>(*db, root, &prompter);
    }

    QTemporaryDir dir;
    QString root;
    QString output;
    std::unique_ptr<Database> db;

private:
    int m_uid = 0;
    int m_index = 0;
};

} // namespace quillby::test
