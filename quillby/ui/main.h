#pragma once

#include <QString>

class QApplication;

namespace quillby {

class Prompter;

// The whole start-up: identity, style, icon, data root, log, database, consent, window, tray,
// event loop. Returns the event loop's status, or 0 when consent is declined.
int main(int argc, char** argv);

// Everything after the application object exists; the consent question goes through prompter.
// Split from main() so that start-up can be driven in-process.
int run(QApplication& app, Prompter& prompter);

// Brantel/Quillby under LOCALAPPDATA, or under the home folder; created when missing.
[[nodiscard]] QString data_root();

// resources/<name> under the program folder: the installed program's folder, or the source
// tree's root when run from a build tree.
[[nodiscard]] QString resource(const QString& name);

} // namespace quillby
