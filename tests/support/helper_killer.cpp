#include "helper_killer.h"

#include "quillby/analysis/extraction.h"
#include "temp_root.h"

#include <QFile>

#include <csignal>
#include <stdexcept>

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace quillby::test {

using namespace std::chrono_literals;

SlowHelper::SlowHelper(const QString& folder, std::chrono::milliseconds delay)
    : m_path(folder + QStringLiteral("/slow-helper")), m_pids(folder + QStringLiteral("/helper-pids"))
{
    const QString helper = TextExtractor::default_helper_path();
    if (helper.isEmpty())
        throw std::runtime_error("the built helper was not found");
    const QString script = QStringLiteral("#!/bin/sh\necho $$ >> '%1'\nexec '%2' --delay-ms %3 \"$@\"\n")
                               .arg(m_pids, helper)
                               .arg(delay.count());
    write_file(m_path, script.toUtf8());
    QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

std::vector<qint64> SlowHelper::pids() const
{
    std::vector<qint64> out;
    QFile file(m_pids);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            out.push_back(line.trimmed().toLongLong());
    return out;
}

HelperKiller::HelperKiller(const SlowHelper& helper, int count, int signal, std::chrono::milliseconds after)
{
#ifdef _WIN32
    Q_UNUSED(helper);
    Q_UNUSED(count);
    Q_UNUSED(signal);
    Q_UNUSED(after);
#else
    m_thread = std::thread([this, &helper, count, signal, after] {
        size_t seen = 0;
        while (!m_done.load() && m_killed.load() < count) {
            const std::vector<qint64> pids = helper.pids();
            if (pids.size() <= seen) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            const qint64 pid = pids[seen++];
            for (auto waited = 0ms; waited < after && !m_done.load(); waited += 10ms)
                std::this_thread::sleep_for(10ms);
            if (!m_done.load() && ::kill(pid_t(pid), signal) == 0)
                ++m_killed;
        }
    });
#endif
}

HelperKiller::~HelperKiller()
{
    m_done = true;
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace quillby::test
