// Waits a bounded time for a JACK server to answer, and for a port or a
// connection in its graph: jack-ready SECONDS [PORT [OTHER_PORT]].
//
// Exits 0 once a client can join the server (it never starts one) and, when
// PORT is named, that port is there and, with OTHER_PORT, connected to it;
// 1 when that does not come about within SECONDS (0: one try). The library's own messages
// are kept quiet: a server that is not there yet is what is waited for.
#include <jack/jack.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

void quiet(const char *) {}

bool ready(int argc, char **argv) {
    jack_client_t *client = jack_client_open("jack-ready", JackNoStartServer, nullptr);
    if (!client) return false;
    bool ok = true;
    if (argc > 2) {
        jack_port_t *port = jack_port_by_name(client, argv[2]);
        ok = port && (argc < 4 || jack_port_connected_to(port, argv[3]));
    }
    jack_client_close(client);
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    char *end = nullptr;
    long seconds = argc > 1 ? std::strtol(argv[1], &end, 10) : -1;
    if (argc < 2 || argc > 4 || end == argv[1] || *end || seconds < 0 || seconds > 3600) {
        std::fprintf(stderr, "usage: jack-ready SECONDS [PORT [OTHER_PORT]]\n");
        return 2;
    }
    // A server caught half way up or down may keep a call into the library
    // waiting past the deadline; the alarm ends the wait all the same.
    alarm(seconds + 5);
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (ready(argc, argv)) return 0;
        if (std::chrono::steady_clock::now() >= deadline) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
