// Starting a measured program from a bench: standard input from /dev/null, its output to two files
// (or dropped), and nothing else of the bench's own descriptors.
#pragma once

#include <QByteArray>

#include <fcntl.h>
#include <spawn.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quillby::bench {

// Starts args[0] with args; out_path and err_path empty drop that output. Returns its pid.
inline pid_t spawn_job(std::vector<QByteArray> args, const QByteArray& out_path, const QByteArray& err_path,
                       char* const* envp)
{
    std::vector<char*> argv;
    for (QByteArray& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto written = [](const QByteArray& path) { return path.isEmpty() ? "/dev/null" : path.constData(); };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, written(out_path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, written(err_path), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + args[0].toStdString());
    return pid;
}

} // namespace quillby::bench
