// The command line's own options, --help and --version, answered before the
// toolkit starts.
#include "command_line.h"

#include <cstdio>
#include <cstring>

namespace {

const char HELP[] =
    "usage: tunorak CLIENT_NAME [GTK-OPTION...]\n"
    "       tunorak --help | --version\n"
    "Sounds one continuous sine tone through the JACK audio server. The slider in its\n"
    "window, or any MIDI Control Change on its port \"in\", sets the pitch (262-362 Hz).\n"
    "\n"
    "  CLIENT_NAME    the name it joins the server under; later arguments are ignored\n"
    "  GTK-OPTION     the toolkit's own options (such as --display), anywhere\n"
    "  -h, --help     show this help and end (only as the first argument)\n"
    "  -V, --version  show the version and end (only as the first argument)\n"
    "\n"
    "Warning: the tone is a full-scale sine (0 dBFS), sent to every physical playback\n"
    "port from the moment the program starts. Turn the volume down first.\n"
    "\n"
    "See tunorak(1).\n";

bool is(const char *arg, const char *shorter, const char *longer) {
    return std::strcmp(arg, shorter) == 0 || std::strcmp(arg, longer) == 0;
}

} // namespace

bool answered_own_option(int argc, char *argv[]) {
    if (argc < 2) return false;
    if (is(argv[1], "-h", "--help")) {
        fputs(HELP, stdout);
        return true;
    }
    if (is(argv[1], "-V", "--version")) {
        fputs("tunorak " TUNORAK_VERSION "\n", stdout);
        return true;
    }
    return false;
}
