#pragma once

#include <QString>

namespace quillby {

// The whole start-up: identity, style, icon, data root, log, database, consent, window, tray,
// event loop. Returns the event loop's status, or 0 when consent is declined.
int main(int argc, char** argv);

// Brantel/Quillby under LOCALAPPDATA, or under the home folder; created when missing.
[[nodiscard]] QString data_root();

// resources/<name> under the program folder: the installed program's folder, or the source
// tree's root when run from a build tree.
[[nodiscard]] QString resource(const QString& name);

} // namespace quillby
