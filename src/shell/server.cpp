// The program's life in the server: the main client opened and closed, its
// callbacks and ports, and the server's notifications.
#include "server.h"

#include "../tone/process.h"
#include "../tone/retune.h"
#include "error_line.h"
#include "open_failure.h"
#include "output.h"
#include "safety_exit.h"

#include <cstring>

jack_client_t *client = nullptr;

namespace {

// Null, with the message written, when the port cannot be registered;
// `refused` is that message, ready for the start-up watch too.
jack_port_t *register_port(const char *name, const char *type, unsigned long flags,
                           const char *refused) {
    jack_port_t *port =
        watched(refused, [&] { return jack_port_register(client, name, type, flags, 0); });
    if (!port) error_text(refused);
    return port;
}

} // namespace

bool open_client(const char *name) {
    watched(nullptr, [] { jack_set_error_function(on_server_error); });
    jack_status_t status{};
    client = watched(NOT_OPENED, LINE_AND_REASON,
                     [&] { return jack_client_open(name, JackNullOption, &status); });
    if (!client) {
        say_why_not_opened(name, status);
        return false;
    }
    period_client = client;
    return true;
}

bool close_client() {
    if (!client) return true;
    // What the close returns tells whether the server took the leave: a
    // shutdown notification may come while it runs without the server
    // having gone (JACK1's thread finds the graph torn down under it).
    bool left = jack_client_close(client) == 0; // stops the period callback
    client = nullptr;
    return left;
}

void register_callbacks() {
    // The shutdown callback first: should the server go while the others
    // are registered, the program still hears of it, and registers no more.
    watched(nullptr, [] { jack_on_shutdown(client, on_server_shutdown, nullptr); });
    if (ending_begun()) return;
    watched(nullptr, [] { jack_set_process_callback(client, process, nullptr); });
    if (ending_begun()) return;
    // The library may call on_sample_rate from within this, on this thread.
    watched(nullptr, [] { jack_set_sample_rate_callback(client, on_sample_rate, nullptr); });
}

void report_sample_rate() {
    jack_nframes_t rate = watched(nullptr, [] { return jack_get_sample_rate(client); });
    output_line("engine sample rate: %lu\n", static_cast<unsigned long>(rate));
    sr.store(rate);
}

bool register_ports() {
    output_port = register_port("output", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput,
                                "cannot register port \"output\"\n");
    if (!output_port || ending_begun()) return false;
    input_port = register_port("in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput,
                               "cannot register port \"in\"\n");
    return input_port != nullptr;
}

bool activate_client() {
    const char *refused = "cannot activate client"; // no line break: the program's own wording
    bool active = watched(refused, [] { return jack_activate(client) == 0; });
    if (active) return true;
    error_text(refused);
    return false;
}

void on_server_error(const char *desc) {
    iovec parts[] = {{const_cast<char *>("JACK error: "), 12},
                     {const_cast<char *>(desc), std::strlen(desc)},
                     {const_cast<char *>("\n"), 1}};
    error_line(parts, 3);
}

// Runs on a notification thread of the library (or once on the main thread
// within its registration): the line is only queued, so that a standard
// output nobody reads cannot hold the thread that also brings the news of a
// lost server. The table and the tone are kept as they are, on purpose: the
// same table plays on at the new rate, so the pitch moves with the rate
// until the next retune builds a table from it. Retuning here would also
// allocate on a thread of the library.
int on_sample_rate(jack_nframes_t nframes, void *) {
    output_line("the sample rate is now %lu/sec\n", static_cast<unsigned long>(nframes));
    sr.store(nframes);
    return 0;
}

// Runs on a thread of the server library, which may cancel it at any moment:
// it only hands the ending over to the main thread and to the safety exit.
void on_server_shutdown(void *) { note_server_gone(); }
