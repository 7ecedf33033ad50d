// Entry point: the start-up sequence, the main loop and the teardown.
#include "../tone/apply_cc.h"
#include "../tone/handover.h"
#include "../tone/process.h"
#include "../tone/retune.h"
#include "../tone/table_swap.h"
#include "ending.h"
#include "preload_fonts.h"
#include "server.h"
#include "window.h"
#include "wiring.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Room for the reports of a few seconds of a busy MIDI stream while the GUI
// thread cannot write them.
constexpr uint32_t REPORT_QUEUE = 1 << 18;

// A standard stream closed by whoever started the program would lend its
// number to the next file opened (the display's connection, a wake-up
// counter), and the lines meant for it would be written there: it is held
// open on /dev/null instead.
void hold_standard_streams() {
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0) return;
        if (fd > 2) {
            close(fd);
            return;
        }
    }
}

// The retune line is UTF-8 whatever the locale: print it as it is, rather
// than have it converted to the locale's character set.
void print_utf8(const gchar *text) {
    fputs(text, stdout);
    fflush(stdout);
}

gboolean on_wake(gint, GIOCondition, gpointer) {
    clear_wake();
    if (server_gone()) end_with_failure();
    apply_pending_cc();
    reclaim_tables();
    return G_SOURCE_CONTINUE;
}

// Null, with the message written, when the port cannot be registered.
jack_port_t *register_port(const char *name, const char *type, unsigned long flags) {
    jack_port_t *port = jack_port_register(client, name, type, flags, 0);
    if (!port) fprintf(stderr, "cannot register port \"%s\"\n", name);
    return port;
}

// Joins the server and wires the ports, or ends the program. From the first
// call into the server library on, every failure ends through
// end_with_failure: the server may be gone, and then nothing may call into
// the library again or wait on its threads.
void join_server(const char *name) {
    jack_set_error_function(error);
    client = jack_client_open(name, JackNullOption, nullptr);
    if (!client) {
        fputs("jack server not running?\n", stderr);
        end_with_failure();
    }
    period_client = client;
    // The shutdown callback first: the library may call srate from within
    // its registration, and should that line block on a standard output
    // nobody reads, a server going away meanwhile still ends the program.
    jack_on_shutdown(client, jack_shutdown, nullptr);
    jack_set_process_callback(client, process, nullptr);
    jack_set_sample_rate_callback(client, srate, nullptr);

    jack_nframes_t rate = jack_get_sample_rate(client);
    printf("engine sample rate: %lu\n", static_cast<unsigned long>(rate));
    fflush(stdout);
    sr.store(rate);

    if (server_gone()) end_with_failure();
    output_port = register_port("output", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    if (!output_port || server_gone()) end_with_failure();
    input_port = register_port("in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    if (!input_port || server_gone()) end_with_failure();

    ToneTable *first = build_cycle(sr.load(), tone);
    if (!first) {
        fputs("memory allocation failed\n", stderr);
        end_with_failure();
    }
    publish_table(first);

    if (jack_activate(client) != 0) {
        fputs("cannot activate client", stderr);
        end_with_failure();
    }
    if (server_gone() || !wire_ports(client)) end_with_failure();
}

} // namespace

int main(int argc, char *argv[]) {
    hold_standard_streams();
    g_set_print_handler(print_utf8);
    begin_loading_fonts();
    gtk_init(&argc, &argv);
    build_window();
    hand_over_slider(GTK_RANGE(slider));
    if (argc < 2) {
        fputs("usage: ./tunorak gleam_client \n", stderr);
        return 1;
    }
    start_safety_exit();
    if (!handover_init(REPORT_QUEUE)) {
        fputs("memory allocation failed\n", stderr);
        return 1;
    }

    join_server(argv[1]);

    g_unix_fd_add(handover_wake_fd(), G_IO_IN, on_wake, nullptr);
    gtk_main();
    // The server may have gone while the window closed.
    if (server_gone()) end_with_failure();
    end_after_window_closed(client);
}
