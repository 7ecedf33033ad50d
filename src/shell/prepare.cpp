// Start-up work that needs neither the display nor the server, done on a
// helper thread while the toolkit connects to the display.
#include "prepare.h"

#include "../tone/handover.h"

#include <fontconfig/fontconfig.h>
#include <glib.h>

namespace {

// Room for the reports of a few seconds of a busy MIDI stream while the GUI
// thread cannot write them.
constexpr uint32_t REPORT_QUEUE = 1 << 18;

GThread *helper = nullptr;

gpointer prepare(gpointer) {
    // The toolkit would load it on the GUI thread when the slider is made;
    // loaded here, that happens while the toolkit talks to the display.
    FcInit();
    return GINT_TO_POINTER(handover_init(REPORT_QUEUE));
}

} // namespace

void begin_preparing() { helper = g_thread_try_new("prepare", prepare, nullptr, nullptr); }

bool end_preparing() {
    // No helper thread to be had: the same work, here and now.
    if (!helper) return prepare(nullptr) != nullptr;
    bool ready = GPOINTER_TO_INT(g_thread_join(helper));
    helper = nullptr;
    return ready;
}
