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

// resources/<name> under the program folder of the running program.
[[nodiscard]] QString resource(const QString& name);

// The user's guide, docs/guide.ru.md under the program folder of the running program.
[[nodiscard]] QString guide_path();

// The program folder of a program in app_dir: app_dir itself when resources/ lies beside it, else
// its installed data folder (../share/quillby from bin/) when that holds resources/, else the source
// tree a build-tree program came from.
[[nodiscard]] QString program_folder(const QString& app_dir);

} // namespace quillby
