#pragma once

#include "quillby/base/database.h"
#include "quillby/base/repository.h"

#include <QWidget>

#include <functional>

namespace quillby {

class Prompter;

// The Export tab: the log of what was filed, as CSV.
class ExportTab : public QWidget {
    Q_OBJECT

public:
    // search: the Processed tab's search text; the export holds the rows it finds.
    ExportTab(Repository& repo, Prompter& prompter, std::function<QString()> search, QWidget* parent = nullptr);

public Q_SLOTS:
    // Asks where, and writes the filed attachments there.
    void export_log_csv();

Q_SIGNALS:
    // What the export did, for the status bar.
    void status_message(const QString& text, int timeout_ms = 0);

private:
    Repository& m_repo;
    Prompter& m_prompter;
    std::function<QString()> m_search;
};

} // namespace quillby
