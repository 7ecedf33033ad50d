// Entry point: the start-up sequence and the main loop.
#include "../tone/apply_cc.h"
#include "../tone/handover.h"
#include "../tone/retune.h"
#include "../tone/table_swap.h"
#include "command_line.h"
#include "ending.h"
#include "error_line.h"
#include "inherited_descriptors.h"
#include "output.h"
#include "preload_fonts.h"
#include "safety_exit.h"
#include "server.h"
#include "session.h"
#include "window.h"
#include "wiring.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Room for the reports of the periods between two wake-ups of the main
// loop, and then some: the main loop moves them on to the output's own
// queue at every wake-up, so this one only fills while the main thread is
// held up (some 40 seconds or more of a MIDI cable's full rate, which
// brings 1,000 to 1,600 messages a second).
constexpr uint32_t REPORT_QUEUE = 1 << 16;

// The lines waiting for standard output: three and a half minutes or more of
// a MIDI cable's full rate in reports (three bytes each), more than a pager
// is usually left unread for.
constexpr size_t OUTPUT_QUEUE = 1 << 20;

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

// The retune line is UTF-8 whatever the locale: it goes out as it is,
// rather than converted to the locale's character set.
void print_utf8(const gchar *text) { output_text(text, std::strlen(text)); }

const char *log_domain_of(const GLogField *fields, gsize count) {
    for (gsize i = 0; i < count; ++i)
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
            return static_cast<const char *>(fields[i].value);
    return nullptr;
}

// The toolkit's and GLib's own lines (such as "cannot open display") in
// their usual form, but through the bounded write: GLib's writer would
// wait for ever on a standard error nobody reads, and hold the window or
// keep the program from ending.
GLogWriterOutput toolkit_line(GLogLevelFlags level, const GLogField *fields, gsize count,
                              gpointer) {
    if (g_log_writer_default_would_drop(level, log_domain_of(fields, count)))
        return G_LOG_WRITER_HANDLED;
    gchar *text = g_log_writer_format_fields(level, fields, count, FALSE);
    iovec parts[] = {{text, std::strlen(text)}, {const_cast<char *>("\n"), 1}};
    error_line(parts, 2);
    g_free(text);
    return G_LOG_WRITER_HANDLED;
}

gboolean on_wake(gint, GIOCondition, gpointer) {
    clear_wake();
    end_if_asked();
    apply_pending_cc();
    reclaim_tables();
    return G_SOURCE_CONTINUE;
}

// A step of start-up that did not get through: a signal or the server's
// end may be why, and then it decides how the program ends. A signal ends
// it before any answer to a session: the manager that sent it is closing
// the program, and the last line on standard error is then no reason. The
// answer to a session allocates: it comes within the ending's bound.
[[noreturn]] void fail_start_up() {
    if (ending_signal()) end_if_asked();
    session_start_up_failed();
    end_if_asked();
    end_with_failure();
}

// Between two steps: a signal ends the program by it, and the server's end
// fails start-up, as a step that did not get through does, so that a
// session's manager hears of it too.
void look_for_ending() {
    if (server_gone()) fail_start_up();
    end_if_asked();
}

// Joins the server and wires the ports, or ends the program. From the first
// call into the server library on, every failure ends through
// end_with_failure: the server may be gone, and then nothing may call into
// the library again or wait on its threads. A signal or the server's end
// is looked for after each step. Each call into the library is watched
// (watched in safety_exit.h): one that never comes back ends the program too.
void join_server(const char *name) {
    // Its libjack calls, in order, are rows of tests/faults/startup_calls.h: change both together.
    if (!open_client(name)) fail_start_up();
    look_for_ending();
    register_callbacks();
    look_for_ending();
    report_sample_rate();
    look_for_ending();
    if (!register_ports()) fail_start_up();
    look_for_ending();

    ToneTable *first = build_cycle(sr.load(), tone);
    if (!first) {
        error_text("memory allocation failed\n");
        fail_start_up();
    }
    publish_table(first);

    if (!activate_client()) fail_start_up();
    look_for_ending();
    if (!wire_ports()) fail_start_up();
    look_for_ending();
}

} // namespace

int main(int argc, char *argv[]) {
    // Before anything else, so that they need neither a display nor a server.
    int answered = answer_own_option(argc, argv);
    if (answered >= 0) return answered;
    // A session manager's own descriptors, before anything opens one of the program's.
    close_inherited_descriptors();
    hold_standard_streams();
    start_safety_exit();
    catch_ending_signals();
    g_set_print_handler(print_utf8);
    g_log_set_writer_func(toolkit_line, nullptr, nullptr);
    g_set_printerr_handler(error_text);
    // Before the toolkit's options are parsed: the helper, at the lowest
    // priority, is then done more often before the slider needs the fonts.
    begin_loading_fonts();
    // The toolkit's options taken first, which needs no display, so that a
    // mistyped option is refused before any window or client.
    gtk_parse_args(&argc, &argv);
    if (refused_unknown_option(argc, argv)) return 1;
    gtk_init(&argc, &argv);
    build_window();
    hand_over_slider(GTK_RANGE(slider));
    hand_over_reports({output_report, output_dropped_reports});
    // Before the session's announce, which says the program can take an
    // open; its wake-up is what a signal wakes the session's wait with.
    if (!handover_init(REPORT_QUEUE) || !start_output(OUTPUT_QUEUE)) {
        error_text("memory allocation failed\n");
        return 1;
    }
    end_if_asked();
    // Under a session manager the session names the client, else the command line.
    const char *name = session_client_id(argv[0], handover_wake_fd());
    if (!name) name = client_name(argc, argv);
    if (!name) {
        // "gleam_client" is the program's own wording, not a slip.
        error_text("usage: ./tunorak gleam_client \n");
        return 1;
    }

    join_server(name);
    stop_watching();
    session_joined();

    g_unix_fd_add(handover_wake_fd(), G_IO_IN, on_wake, nullptr);
    end_if_asked();
    gtk_main();
    end_if_asked();
    end_after_window_closed();
}
