// The desktop launcher's parts: the command it starts, the dialog's text and the dialog.
#pragma once

#include <string>
#include <vector>

// Which way the program was started: the dialog's advice depends on it.
enum class Way {
    PwJack,                // a PipeWire socket is there and pw-jack is installed
    PipeWireWithoutPwJack, // a PipeWire socket is there, but no pw-jack
    Direct,                // no PipeWire socket
};

// How the program is started: the command line, and which way.
struct Command {
    std::vector<std::string> argv;
    Way way = Way::Direct;
};

// The program's command line with the launcher's own arguments after it:
// through pw-jack when a PipeWire socket is there and pw-jack is installed,
// directly otherwise.
Command program_command(const std::string &program, const std::vector<std::string> &args);

// The dialog's body, wrapped for it, for the last lines the program wrote
// on standard error (`dropped` more came before them): the program's own
// lines first, then what a user of the menu can do when it found no server
// to join, then the JACK library's lines under a heading of their own, and
// last which way the program was started.
std::string dialog_body(const std::vector<std::string> &lines, size_t dropped, Way way);

// Shows the text to the user: the headline and the body. With
// TUNORAK_LAUNCHER_DIALOG set to a path, the text is written to that file
// instead (the launcher's test mode), the headline on its first line, and
// nothing is shown.
void show_dialog(const std::string &headline, const std::string &body);
