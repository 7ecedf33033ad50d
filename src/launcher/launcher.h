// The desktop launcher's parts: the command it starts and the dialog it shows.
#pragma once

#include <string>
#include <vector>

// How the program is started: the command line, and one sentence for the
// dialog saying which way and why.
struct Command {
    std::vector<std::string> argv;
    std::string how;
};

// The program's command line with the launcher's own arguments after it:
// through pw-jack when a PipeWire socket is there and pw-jack is installed,
// directly otherwise.
Command program_command(const std::string &program, const std::vector<std::string> &args);

// Shows the text to the user: the first line is the dialog's headline, the
// rest its body. With TUNORAK_LAUNCHER_DIALOG set to a path, the text is
// written to that file instead (the launcher's test mode), and nothing is
// shown.
void show_dialog(const std::string &headline, const std::string &body);
