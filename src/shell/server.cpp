// The program's life in the server: joining it with the main client, its
// callbacks and ports, and the server's notifications.
#include "server.h"

#include "../tone/process.h"
#include "../tone/retune.h"
#include "ending.h"
#include "error_line.h"
#include "output.h"

#include <cstdio>
#include <cstring>

jack_client_t *client = nullptr;

namespace {

// Null, with the message written, when the port cannot be registered.
jack_port_t *register_port(const char *name, const char *type, unsigned long flags) {
    jack_port_t *port = jack_port_register(client, name, type, flags, 0);
    if (!port) fprintf(stderr, "cannot register port \"%s\"\n", name);
    return port;
}

} // namespace

bool open_client(const char *name) {
    jack_set_error_function(error);
    client = jack_client_open(name, JackNullOption, nullptr);
    if (!client) {
        fputs("jack server not running?\n", stderr);
        return false;
    }
    period_client = client;
    return true;
}

void register_callbacks() {
    // The shutdown callback first: should the server go while the others
    // are registered, the program still hears of it, and registers no more.
    jack_on_shutdown(client, jack_shutdown, nullptr);
    if (ending_begun()) return;
    jack_set_process_callback(client, process, nullptr);
    if (ending_begun()) return;
    // The library may call srate from within this, on this thread.
    jack_set_sample_rate_callback(client, srate, nullptr);
}

void report_sample_rate() {
    jack_nframes_t rate = jack_get_sample_rate(client);
    output_line("engine sample rate: %lu\n", static_cast<unsigned long>(rate));
    sr.store(rate);
}

bool register_ports() {
    output_port = register_port("output", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    if (!output_port || ending_begun()) return false;
    input_port = register_port("in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    return input_port != nullptr;
}

bool activate_client() {
    if (jack_activate(client) == 0) return true;
    fputs("cannot activate client", stderr); // no line break: the program's own wording
    return false;
}

void error(const char *desc) {
    iovec parts[] = {{const_cast<char *>("JACK error: "), 12},
                     {const_cast<char *>(desc), std::strlen(desc)},
                     {const_cast<char *>("\n"), 1}};
    error_line(parts, 3);
}

// Runs on a notification thread of the library (or once on the main thread
// within its registration): the line is only queued, so that a standard
// output nobody reads cannot hold the thread that also brings the news of a
// lost server.
int srate(jack_nframes_t nframes, void *) {
    output_line("the sample rate is now %lu/sec\n", static_cast<unsigned long>(nframes));
    sr.store(nframes);
    return 0;
}

// Runs on a thread of the server library, which may cancel it at any moment:
// it only hands the ending over to the main thread and to the safety exit.
void jack_shutdown(void *) { note_server_gone(); }
