// The descriptors the program was started with above standard error, closed under a session
// manager, which leaves its own open in the programs it starts.
#include "inherited_descriptors.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A session manager that starts its clients without close-on-exec leaves
// them a few of its own (nsmd: a signalfd, its UDP socket, the session's
// lock). Beyond this many, the rest stay open.
constexpr int MOST_NOTED = 256;

struct Inherited {
    int fd;
    dev_t device;
    ino_t inode;
};
Inherited inherited[MOST_NOTED];
int noted = 0;

// The descriptor a name of /proc/self/fd stands for; -1 for "." and "..".
int number_of(const char *name) {
    if (!*name) return -1;
    int fd = 0;
    for (const char *c = name; *c; ++c) {
        if (*c < '0' || *c > '9' || fd > 100000000) return -1;
        fd = fd * 10 + (*c - '0');
    }
    return fd;
}

void note(int fd) {
    struct stat st;
    if (noted < MOST_NOTED && fstat(fd, &st) == 0) inherited[noted++] = {fd, st.st_dev, st.st_ino};
}

// Runs before any library's initialiser: the dynamic loader calls the
// executable's pre-initialisers first, and has closed the files it mapped,
// so what is open here is what the program was started with. What a
// library or a preloaded object opens in its initialiser comes later and is
// never noted. Only system calls: neither the allocator nor stdio is set up
// for the program's use yet. Without /proc nothing is noted.
void note_inherited(int, char **, char **) {
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(dirent64) char entries[4096];
    for (;;) {
        ssize_t size = getdents64(dir, entries, sizeof entries);
        if (size <= 0) break;
        for (ssize_t at = 0; at < size;) {
            const dirent64 *entry = reinterpret_cast<const dirent64 *>(entries + at);
            at += entry->d_reclen;
            int fd = number_of(entry->d_name);
            if (fd > 2 && fd != dir) note(fd);
        }
    }
    close(dir);
}

// Listed among the executable's pre-initialisers.
using Initialiser = void (*)(int, char **, char **);
__attribute__((section(".preinit_array"), used)) const Initialiser at_exec = note_inherited;

} // namespace

void close_inherited_descriptors() {
    if (!getenv("NSM_URL")) return;
    for (int i = 0; i < noted; ++i) {
        // The same file still: a library that closed one may have had the
        // number again for a file of its own.
        struct stat st;
        const Inherited &was = inherited[i];
        if (fstat(was.fd, &st) == 0 && st.st_dev == was.device && st.st_ino == was.inode)
            close(was.fd);
    }
}
