// This process's standard output and error taken over by pipes of the
// test's own, for the writer under test to write to, and given back.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

// Standard output (and standard error, or else /dev/null) on pipes whose
// read ends are `out` and `err`, until restore() or the end of the object.
// The process keeps no other copy of the pipes' write ends, so that once
// restored a read end sees the end as soon as the writer is done with it.
struct StandardStreams {
    int out = -1, err = -1;             // the read ends
    int saved_out = -1, saved_err = -1; // the process's own, meanwhile

    // `out_size`: the output pipe's size, when not 0 (small, so that it
    // fills soon).
    explicit StandardStreams(bool capture_err = true, int out_size = 0) {
        int out_pipe[2], err_pipe[2] = {-1, -1};
        if (pipe(out_pipe) != 0 || (capture_err && pipe(err_pipe) != 0)) abort();
        if (out_size > 0) fcntl(out_pipe[1], F_SETPIPE_SZ, out_size);
        if (!capture_err) err_pipe[1] = open("/dev/null", O_WRONLY);
        fflush(stdout);
        fflush(stderr);
        saved_out = dup(1), saved_err = dup(2);
        dup2(out_pipe[1], 1), dup2(err_pipe[1], 2);
        close(out_pipe[1]);
        close(err_pipe[1]);
        out = out_pipe[0], err = err_pipe[0];
    }
    ~StandardStreams() {
        restore();
        for (int fd : {out, err})
            if (fd >= 0) close(fd);
    }
    StandardStreams(const StandardStreams &) = delete;
    StandardStreams &operator=(const StandardStreams &) = delete;

    // The process's own standard output and error back.
    void restore() {
        if (saved_out < 0) return;
        dup2(saved_out, 1), dup2(saved_err, 2);
        close(saved_out), close(saved_err);
        saved_out = saved_err = -1;
    }

    // What has come on fd so far, reading on until nothing more comes for
    // `ms`.
    static std::string read_all(int fd, int ms = 200) {
        std::string text;
        char buf[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return text;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return text;
            text.append(buf, static_cast<size_t>(n));
        }
    }
};
