// Preloaded into a measured process (LD_PRELOAD) to count its fsync and fdatasync calls. With
// QUILLBY_FSYNC_COUNT_DIR set, each process keeps its running count in <dir>/<pid>, rewritten at
// every call so that a process killed or ended with _exit still leaves its count behind.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex guard;
pid_t owner = 0; // the process the counter belongs to; a forked child starts its own
long count = 0;
int out = -1;

void note_call()
{
    const std::lock_guard<std::mutex> lock(guard);
    const pid_t pid = getpid();
    if (pid != owner) {
        owner = pid;
        count = 0;
        if (out >= 0)
            close(out);
        out = -1;
        if (const char* dir = std::getenv("QUILLBY_FSYNC_COUNT_DIR")) {
            char path[4096];
            std::snprintf(path, sizeof path, "%s/%d", dir, int(pid));
            out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
    }
    ++count;
    if (out >= 0) {
        char text[32];
        const int n = std::snprintf(text, sizeof text, "%ld\n", count);
        (void)!pwrite(out, text, size_t(n), 0);
    }
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    note_call();
    return real(fd);
}

extern "C" int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    note_call();
    return real(fd);
}
