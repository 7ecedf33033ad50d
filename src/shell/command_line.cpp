// The command line: the program's own options, --help and --version,
// answered before the toolkit starts, and the client name once the toolkit
// has taken its options.
#include "command_line.h"

#include "error_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char HELP[] =
    "usage: tunorak [--] CLIENT_NAME [GTK-OPTION...]\n"
    "       tunorak --help | --version\n"
    "Sounds one continuous sine tone through the JACK audio server. The slider in its\n"
    "window, or any MIDI Control Change on its port \"in\", sets the pitch (262-362 Hz).\n"
    "\n"
    "  CLIENT_NAME    the name it joins the server under; later arguments are ignored\n"
    "  --             ends the options: a client name that begins with '-' goes after it\n"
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

// The answer on standard output, written and closed: standard output full,
// closed or gone is said on standard error, and the status is then 1.
int answer(const char *text, const char *what) {
    int error = 0;
    if (fputs(text, stdout) < 0 || fflush(stdout) != 0) error = errno;
    if (fclose(stdout) != 0 && !error) error = errno;
    if (!error) return 0;
    std::string line = std::string("tunorak: the ") + what +
                       " could not be written to standard output: " + std::strerror(error) + "\n";
    error_text(line.c_str());
    return 1;
}

} // namespace

int answer_own_option(int argc, char *argv[]) {
    if (argc < 2) return -1;
    if (is(argv[1], "-h", "--help")) return answer(HELP, "help");
    if (is(argv[1], "-V", "--version")) return answer("tunorak " TUNORAK_VERSION "\n", "version");
    return -1;
}

bool refused_unknown_option(int argc, char *argv[]) {
    if (argc < 2 || argv[1][0] != '-' || std::strcmp(argv[1], "--") == 0) return false;
    if (is(argv[1], "-h", "--help") || is(argv[1], "-V", "--version")) return false;
    // Named as typed, on one line whatever it holds.
    std::string line = "tunorak: unknown option '" + printable(argv[1]) +
                       "': see tunorak --help (a client name that begins with '-' goes after "
                       "'--')\n";
    error_text(line.c_str());
    return true;
}

const char *client_name(int argc, char *argv[]) {
    int at = argc > 1 && std::strcmp(argv[1], "--") == 0 ? 2 : 1;
    return at < argc ? argv[at] : nullptr;
}
