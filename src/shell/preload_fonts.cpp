// The font configuration, loaded on a helper thread while the toolkit waits
// on the display at start-up.
#include "preload_fonts.h"

#include <fontconfig/fontconfig.h>
#include <pthread.h>
#include <sched.h>

namespace {

void *load_fonts(void *) {
    FcInit();
    return nullptr;
}

} // namespace

void begin_loading_fonts() {
    // At the lowest priority the helper runs only while the GUI thread waits
    // for the display's replies; at the same priority as the GUI thread it
    // was measured to slow the toolkit's start as much as it saved. Nobody
    // waits for it: should it be starved, the toolkit loads the
    // configuration itself when the slider needs it (loading it twice at
    // the same time is safe; one copy is dropped).
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    sched_param param{};
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_IDLE);
    pthread_attr_setschedparam(&attr, &param);
    pthread_t helper;
    if (pthread_create(&helper, &attr, load_fonts, nullptr) == 0) // without it, nothing lost
        pthread_setname_np(helper, "fonts");
    pthread_attr_destroy(&attr);
}
