// The dialog's text: the program's lines, a menu user's advice, the library's, wrapped at spaces.
#include "launcher.h"

namespace {

// The JACK library's messages reach standard error through the program,
// which writes each one after this prefix; every other line is the
// program's own (PipeWire's JACK library writes nothing there).
const std::string LIBRARY_PREFIX = "JACK error: ";

// The line the program writes when it could not join a server, before the
// line that says why.
const std::string NOT_JOINED = "jack server not running?";

// The dialog's lines are at most this many characters, when a space allows.
constexpr size_t WIDTH = 72;
// A line of standard error that goes on over several of the dialog's is
// indented after its first, so that each shows where it begins.
const std::string GOES_ON = "    ";

// Characters, not bytes: a UTF-8 sequence's continuation bytes count none.
size_t characters(const std::string &s) {
    size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// The line cut at spaces (each cut takes one space's place) into lines of
// at most WIDTH characters, the later ones after `indent`; a word longer
// than that stands alone on its line, whole. Never cut elsewhere: "jackd -d
// alsa" may have a line break for a space, never one within "-d".
std::string wrapped(const std::string &line, const std::string &indent) {
    std::string out, current;
    size_t room = WIDTH, used = 0;
    bool fresh = true; // no word on the current line yet
    size_t from = 0;
    for (;;) {
        size_t end = line.find(' ', from);
        std::string word = line.substr(from, end == std::string::npos ? end : end - from);
        size_t n = characters(word);
        if (fresh) {
            current = word;
            used = n;
            fresh = false;
        } else if (used + 1 + n <= room) {
            current += " " + word;
            used += 1 + n;
        } else {
            out += current + "\n" + indent;
            room = WIDTH - indent.size();
            current = word;
            used = n;
        }
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return out + current + "\n";
}

std::string paragraph(const std::string &text) { return wrapped(text, "") + "\n"; }

std::string advice(Way way) {
    switch (way) {
    case Way::PwJack:
        return "It was started through PipeWire's JACK library, but could not join PipeWire. "
               "Check that PipeWire runs (logging out and in again starts it), then start "
               "tunorak again.";
    case Way::PipeWireWithoutPwJack:
        return "PipeWire runs here, but its JACK library is not installed: install the package "
               "pipewire-jack, then start tunorak again.";
    case Way::Direct:
        break;
    }
    return "No sound server that tunorak can play through is running. Start one, then start "
           "tunorak again: a jackd (the package jackd2; QjackCtl starts one), or PipeWire "
           "with its JACK library (the packages pipewire and pipewire-jack).";
}

std::string how(Way way) {
    switch (way) {
    case Way::PwJack:
        return "It was started through pw-jack, since a PipeWire socket is there.";
    case Way::PipeWireWithoutPwJack:
        return "A PipeWire socket is there but pw-jack is not installed, so the program "
               "looked for a running jackd.";
    case Way::Direct:
        break;
    }
    return "No PipeWire socket was found, so the program looked for a running jackd.";
}

} // namespace

std::string dialog_body(const std::vector<std::string> &lines, size_t dropped, Way way) {
    std::string own, library;
    bool not_joined = false;
    for (const std::string &l : lines) {
        if (l.compare(0, LIBRARY_PREFIX.size(), LIBRARY_PREFIX) == 0) {
            library += wrapped(l, GOES_ON);
        } else {
            own += wrapped(l, GOES_ON);
            not_joined = not_joined || l == NOT_JOINED;
        }
    }
    std::string body;
    if (lines.empty()) body = paragraph("It wrote nothing on standard error.");
    if (!own.empty()) body += "It wrote:\n" + own + "\n";
    if (not_joined) body += paragraph(advice(way));
    if (!library.empty()) body += "The JACK library wrote:\n" + library + "\n";
    if (dropped)
        body += paragraph("(" + std::to_string(dropped) +
                          " earlier lines of its standard error are left out.)");
    return body + wrapped(how(way), "");
}
