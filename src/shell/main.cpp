// Entry point: the start-up sequence, the main loop and the teardown.
#include "../tone/apply_cc.h"
#include "../tone/handover.h"
#include "../tone/process.h"
#include "../tone/retune.h"
#include "../tone/table_swap.h"
#include "preload_fonts.h"
#include "server.h"
#include "window.h"
#include "wiring.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

// Room for the reports of a few seconds of a busy MIDI stream while the GUI
// thread cannot write them.
constexpr uint32_t REPORT_QUEUE = 1 << 18;

// The retune line is UTF-8 whatever the locale: print it as it is, rather
// than have it converted to the locale's character set.
void print_utf8(const gchar *text) {
    fputs(text, stdout);
    fflush(stdout);
}

gboolean on_wake(gint, GIOCondition, gpointer) {
    clear_wake();
    if (shutdown_requested()) end_after_shutdown();
    apply_pending_cc();
    reclaim_tables();
    return G_SOURCE_CONTINUE;
}

jack_port_t *register_port(const char *name, const char *type, unsigned long flags) {
    jack_port_t *port = jack_port_register(client, name, type, flags, 0);
    if (!port) {
        fprintf(stderr, "cannot register port \"%s\"\n", name);
        end_program(1);
    }
    return port;
}

} // namespace

int main(int argc, char *argv[]) {
    g_set_print_handler(print_utf8);
    begin_loading_fonts();
    gtk_init(&argc, &argv);
    build_window();
    if (argc < 2) {
        fputs("usage: ./tunorak gleam_client \n", stderr);
        return 1;
    }
    if (!handover_init(REPORT_QUEUE)) {
        fputs("memory allocation failed\n", stderr);
        return 1;
    }

    jack_set_error_function(error);
    client = jack_client_open(argv[1], JackNullOption, nullptr);
    if (!client) {
        fputs("jack server not running?\n", stderr);
        return 1;
    }
    jack_set_process_callback(client, process, nullptr);
    jack_set_sample_rate_callback(client, srate, nullptr);
    jack_on_shutdown(client, jack_shutdown, nullptr);

    jack_nframes_t rate = jack_get_sample_rate(client);
    printf("engine sample rate: %lu\n", static_cast<unsigned long>(rate));
    fflush(stdout);
    sr.store(rate);

    output_port = register_port("output", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    input_port = register_port("in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);

    ToneTable *first = build_cycle(sr.load(), tone);
    if (!first) {
        fputs("memory allocation failed\n", stderr);
        end_program(1);
    }
    publish_table(first);

    if (jack_activate(client) != 0) {
        fputs("cannot activate client", stderr);
        end_program(1);
    }
    wire_ports();

    g_unix_fd_add(handover_wake_fd(), G_IO_IN, on_wake, nullptr);
    gtk_main();
    end_program(0);
}
