#pragma once

#include "quillby/filing/xlsx_export.h"

#include <QString>

#include <optional>

namespace quillby {

class Repository;

// The filed attachments that the Processed search lists (every one, in its order) as the CSV log:
// UTF-8 with a byte-order mark, comma separated, CR LF after every record, a header record first.
// Written beside the target and put in its place only when complete. Returns the rows written, or
// nullopt when step stopped it, in which case whatever stood at the path stays as it was.
// Throws FileSystemError or DatabaseError.
std::optional<qint64> export_log_csv(Repository& repo, const QString& search, const QString& path,
                                     const ExportStep& step = {});

} // namespace quillby
