// The menu's launcher as installed: the command it chooses, its environment, signals, dialog.
#include "fixture.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The launcher in a tree of its own, where it finds the program by the
// path it was built with, as in the installed tree; a directory for the
// test's files beside it.
struct Stage {
    std::string top, launcher, work;
    ~Stage() {
        std::error_code ignored;
        fs::remove_all(top, ignored);
    }
};

const Stage &stage() {
    static Stage s;
    if (!s.top.empty()) return s;
    s.top = fs::temp_directory_path() / ("tunorak-launcher-" + std::to_string(getpid()));
    fs::remove_all(s.top);
    fs::path dir = fs::path(s.top) / "libexec" / "tunorak";
    fs::create_directories(dir);
    s.launcher = dir / "tunorak-launcher";
    // A copy, not a link: the launcher goes from its own path.
    fs::copy_file(TUNORAK_LAUNCHER, s.launcher);
    fs::path program = (dir / TUNORAK_PROGRAM_FROM_LAUNCHER).lexically_normal();
    fs::create_directories(program.parent_path());
    fs::create_symlink(fs::canonical(::program()), program);
    s.work = s.top + "/work";
    fs::create_directories(s.work + "/no-runtime");
    fs::create_directories(s.work + "/no-commands");
    return s;
}

std::string dialog_file() { return stage().work + "/dialog"; }

// The launcher started as the menu starts it, with these changes to the
// environment: no PipeWire socket and no pw-jack unless a test gives them,
// no JACK_NO_START_SERVER of the test's own, and the dialog's text to a file.
Child launch(const std::vector<std::string> &env,
             const std::vector<std::string> &args = {"tunorak"}) {
    fs::remove(dialog_file());
    std::vector<std::string> all = {"PIPEWIRE_REMOTE",
                                    "PIPEWIRE_RUNTIME_DIR",
                                    "JACK_NO_START_SERVER",
                                    "LD_LIBRARY_PATH",
                                    "XDG_RUNTIME_DIR=" + stage().work + "/no-runtime",
                                    "TUNORAK_LAUNCHER_DIALOG=" + dialog_file()};
    all.insert(all.end(), env.begin(), env.end());
    std::vector<std::string> argv = {stage().launcher};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, all);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A file of /proc/PID split at its null bytes (cmdline, environ).
std::vector<std::string> proc_strings(pid_t pid, const char *file) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/" + file);
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string s; std::getline(in, s, '\0');)
        out.push_back(s);
    return out;
}

// The launcher's child once it runs the program itself (through pw-jack,
// once pw-jack has run it), or 0.
pid_t program_of(const Child &launcher) {
    std::error_code ignored;
    std::string program = fs::canonical(::program()).string();
    pid_t found = 0;
    retry_until(
        [&] {
            DIR *proc = opendir("/proc");
            for (dirent *e; proc && (e = readdir(proc));) {
                pid_t pid = atoi(e->d_name);
                if (pid <= 0) continue;
                std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
                size_t at = stat.rfind(") ");
                if (at == std::string::npos || atoi(stat.c_str() + at + 4) != launcher.pid)
                    continue;
                if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored) == program)
                    found = pid;
            }
            if (proc) closedir(proc);
            return found != 0;
        },
        10s);
    return found;
}

// The JACK library the process has loaded: the path of its libjack.
std::string libjack_of(pid_t pid) {
    std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libjack.so") != std::string::npos) return line.substr(line.find('/'));
    return "";
}

bool has(const std::vector<std::string> &all, const std::string &one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

// What the launcher does with a program that runs, until a signal ends it:
// the command line it gave, the environment it set, the library it has.
struct Started {
    pid_t program = 0;
    std::vector<std::string> argv, env;
    std::string libjack;
};

// Waits for the program to have joined its server (its start-up lines on
// the launcher's standard output, which is the program's), then looks at it.
Started joined(Child &launcher) {
    Started s;
    EXPECT_TRUE(wait_for_output(launcher, "engine sample rate: ")) << launcher.err;
    s.program = program_of(launcher);
    if (!s.program) return s;
    s.argv = proc_strings(s.program, "cmdline");
    s.env = proc_strings(s.program, "environ");
    s.libjack = libjack_of(s.program);
    return s;
}

// The dialog's text in parts: its headline, and its paragraphs, each a
// heading's lines (the text's lines of standard error, joined again where
// the dialog goes on with one on indented lines) or a paragraph of the
// launcher's own words joined into one line.
struct Dialog {
    std::string headline;
    std::vector<std::vector<std::string>> paragraphs;
    std::vector<std::string> raw; // the file's lines as they are
};

Dialog read_dialog() {
    Dialog d;
    d.raw = file_lines(dialog_file());
    if (d.raw.empty()) return d;
    d.headline = d.raw[0];
    std::vector<std::string> current;
    bool listing = false; // under a heading: lines of standard error
    for (size_t i = 1; i <= d.raw.size(); ++i) {
        if (i == d.raw.size() || d.raw[i].empty()) {
            if (!current.empty()) d.paragraphs.push_back(current);
            current.clear();
            listing = false;
            continue;
        }
        const std::string &l = d.raw[i];
        if (current.empty()) {
            current.push_back(l);
            listing = l.back() == ':';
        } else if (listing && l.compare(0, 4, "    ") == 0 && current.size() > 1) {
            current.back() += " " + l.substr(4);
        } else if (listing) {
            current.push_back(l);
        } else {
            current.back() += " " + l;
        }
    }
    return d;
}

// The paragraph that begins with this heading (or these words), or none.
std::vector<std::string> paragraph(const Dialog &d, const std::string &first) {
    for (const auto &p : d.paragraphs)
        if (p[0].compare(0, first.size(), first) == 0) return p;
    return {};
}

// Its lines after the heading.
std::vector<std::string> listed(const Dialog &d, const std::string &heading) {
    std::vector<std::string> p = paragraph(d, heading);
    if (!p.empty()) p.erase(p.begin());
    return p;
}

std::vector<std::string> with_prefix(const std::vector<std::string> &all, const std::string &prefix,
                                     bool wanted) {
    std::vector<std::string> out;
    for (const std::string &l : all)
        if ((l.compare(0, prefix.size(), prefix) == 0) == wanted) out.push_back(l);
    return out;
}

// Characters, not bytes.
size_t characters(const std::string &s) {
    size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Every line of the dialog's text fits in 72 characters, but for a word
// longer than that alone on its line (after an indent).
void expect_wrapped_to_fit(const Dialog &d) {
    for (const std::string &l : d.raw) {
        size_t word = l.find_first_not_of(' ');
        bool one_word = word == std::string::npos || l.find(' ', word) == std::string::npos;
        EXPECT_TRUE(characters(l) <= 72 || one_word) << "a line too long: " << l;
    }
}

// What a launcher that failed wrote, and showed: its standard error is the
// program's, passed on; the dialog shows the program's own lines first, the
// library's (those the program writes after "JACK error: ") under their own
// heading after them, each line whole (where the dialog wraps one, it does
// so at a space: joined again with one, the line is as written).
void expect_dialog_shows(const Dialog &d, const Child &launcher) {
    std::vector<std::string> err = lines(launcher.err);
    EXPECT_EQ(listed(d, "It wrote:"), with_prefix(err, "JACK error: ", false));
    EXPECT_EQ(listed(d, "The JACK library wrote:"), with_prefix(err, "JACK error: ", true));
    expect_wrapped_to_fit(d);
}

std::string text_of(const Dialog &d) {
    std::string all;
    for (const std::string &l : d.raw)
        all += l + "\n";
    return all;
}

// A server that nobody runs.
std::string no_jackd() { return "JACK_DEFAULT_SERVER=" + server_name() + "-none"; }

class Launcher : public ::testing::Test {
  protected:
    Child launcher;
    pid_t program = 0; // the launcher's program, once seen

    // The launcher's program once it has joined its server.
    Started joined() {
        Started s = ::joined(launcher);
        program = s.program;
        return s;
    }
    void TearDown() override {
        stop(launcher, SIGTERM); // passed on: the program leaves its server
        // The program outlives a launcher that had to be killed: stopped too,
        // unless it has gone and its PID is another process's.
        std::error_code ignored;
        if (program && fs::read_symlink("/proc/" + std::to_string(program) + "/exe", ignored) ==
                           fs::canonical(::program()))
            kill(program, SIGKILL);
        stop_server();
    }
};

// The launcher whose program crashed (the suite's name labels it faults).
using LauncherFaults = Launcher;

// No PipeWire socket: the program itself, with the launcher's arguments,
// joins the jackd that runs, with JACK_NO_START_SERVER set.
TEST_F(Launcher, WithoutAPipeWireSocketStartsTheProgramItselfWithNoServerStarted) {
    start_server();
    launcher = launch({}, {"tunorak", "second", "third"});
    Started s = joined();
    ASSERT_NE(s.program, 0) << launcher.err;
    EXPECT_EQ(s.argv, (std::vector<std::string>{fs::canonical(::program()).string(), "tunorak",
                                                "second", "third"}));
    EXPECT_TRUE(has(s.env, "JACK_NO_START_SERVER=1"));
    EXPECT_EQ(s.libjack.find("pipewire"), std::string::npos) << s.libjack;
    EXPECT_NE(s.libjack, "");
}

// A signal sent to the launcher (the session ending, a kill) ends the
// program by it, and the launcher too, with no dialog.
class LauncherSignalFaults : public Launcher, public ::testing::WithParamInterface<int> {};

TEST_P(LauncherSignalFaults, IsPassedOnToTheProgramAndEndsBoth) {
    start_server();
    launcher = launch({});
    Started s = joined();
    ASSERT_NE(s.program, 0) << launcher.err;
    kill(launcher.pid, GetParam());
    ASSERT_TRUE(wait_exit(launcher, 15s)) << "the launcher did not end";
    EXPECT_TRUE(ended_by_signal(launcher, GetParam()));
    EXPECT_NE(kill(s.program, 0), 0) << "the program runs on";
    EXPECT_FALSE(fs::exists(dialog_file())) << read_file(dialog_file());
}

INSTANTIATE_TEST_SUITE_P(Signals, LauncherSignalFaults, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// The program crashed (a signal nobody sent the launcher): the launcher
// ends as a shell reports it, and the dialog says by which signal.
TEST_F(LauncherFaults, ShowsACrashOfTheProgram) {
    start_server();
    launcher = launch({});
    Started s = joined();
    ASSERT_NE(s.program, 0) << launcher.err;
    kill(s.program, SIGSEGV);
    ASSERT_TRUE(wait_exit(launcher, 15s)) << "the launcher did not end";
    EXPECT_TRUE(exited_with(launcher, 128 + SIGSEGV));
    Dialog d = read_dialog();
    EXPECT_EQ(d.headline, "tunorak crashed (signal 11: Segmentation fault)");
    expect_dialog_shows(d, launcher);
}

// No server at all, and no PipeWire socket: the program's status, and a
// dialog that leads with the program's lines, then tells a menu user what
// to install or start (packages, not a command line), then the library's
// lines, then which way the program was started.
TEST_F(Launcher, WithNoServerTheDialogLeadsWithTheProgramsLinesAndSaysWhatToInstall) {
    launcher = launch({no_jackd()});
    ASSERT_TRUE(wait_exit(launcher, 20s)) << "the launcher did not end";
    EXPECT_TRUE(exited_with(launcher, 1));
    Dialog d = read_dialog();
    EXPECT_EQ(d.headline, "tunorak ended with an error (status 1)");
    expect_dialog_shows(d, launcher);
    ASSERT_EQ(d.paragraphs.size(), 4u) << text_of(d);
    EXPECT_EQ(d.paragraphs[0][0], "It wrote:");
    EXPECT_TRUE(has(d.paragraphs[0], "jack server not running?")) << text_of(d);
    const std::string &advice = d.paragraphs[1][0];
    for (const char *package : {"jackd2", "pipewire-jack"})
        EXPECT_NE(advice.find(package), std::string::npos) << advice;
    for (const char *command : {"pw-jack", "jackd -"})
        EXPECT_EQ(advice.find(command), std::string::npos) << advice;
    EXPECT_EQ(d.paragraphs[2][0], "The JACK library wrote:") << text_of(d);
    EXPECT_EQ(d.paragraphs[3][0],
              "No PipeWire socket was found, so the program looked for a running jackd.");
}

// A private PipeWire daemon (scripts/private-pipewire) for the cases with a
// PipeWire socket.
class LauncherWithPipeWire : public Launcher {
  protected:
    static Child daemon;
    static std::string dir;

    static void SetUpTestSuite() {
        dir = stage().work + "/pipewire";
        // Begun afresh: a ready file or socket left by the daemon of an
        // earlier run of the suite (--gtest_repeat) is not this one's.
        fs::remove_all(dir);
        fs::create_directories(dir);
        daemon = spawn({"bash", TUNORAK_PRIVATE_PIPEWIRE, dir}, {}, false, dir + "/log");
    }
    static void TearDownTestSuite() { stop(daemon, SIGTERM); }

    void SetUp() override {
        ASSERT_TRUE(retry_until([] { return fs::exists(dir + "/ready"); }, 30s))
            << "the private PipeWire daemon did not start: " << log_tail(dir + "/log");
    }
    // Its clients' environment.
    std::vector<std::string> pipewire_env() {
        return {"XDG_RUNTIME_DIR=" + dir + "/run", "XDG_CONFIG_HOME=" + dir + "/conf",
                "DBUS_SESSION_BUS_ADDRESS", "JACK_DEFAULT_SERVER"};
    }
};
Child LauncherWithPipeWire::daemon;
std::string LauncherWithPipeWire::dir;

// A PipeWire socket, and pw-jack installed: the program runs with
// PipeWire's JACK library and joins the daemon.
TEST_F(LauncherWithPipeWire, AndPwJackStartsTheProgramThroughPwJack) {
    launcher = launch(pipewire_env());
    Started s = joined();
    ASSERT_NE(s.program, 0) << launcher.err;
    EXPECT_EQ(s.argv, (std::vector<std::string>{fs::canonical(::program()).string(), "tunorak"}));
    EXPECT_TRUE(has(s.env, "JACK_NO_START_SERVER=1"));
    EXPECT_NE(s.libjack.find("/pipewire-0.3/jack/"), std::string::npos) << s.libjack;
    kill(launcher.pid, SIGTERM);
    ASSERT_TRUE(wait_exit(launcher, 15s)) << "the launcher did not end";
    EXPECT_TRUE(ended_by_signal(launcher, SIGTERM));
}

// A PipeWire socket but no pw-jack: the program is started itself, with
// jackd's library, finds no jackd, and the dialog says to install
// pipewire-jack.
TEST_F(LauncherWithPipeWire, ButNoPwJackStartsTheProgramItselfAndTheDialogSaysToInstallIt) {
    std::vector<std::string> env = pipewire_env();
    env.push_back("PATH=" + stage().work + "/no-commands");
    env.push_back(no_jackd());
    launcher = launch(env);
    ASSERT_TRUE(wait_exit(launcher, 20s)) << "the launcher did not end";
    EXPECT_TRUE(exited_with(launcher, 1));
    Dialog d = read_dialog();
    expect_dialog_shows(d, launcher);
    // jackd's library says why it found no server; PipeWire's would not.
    EXPECT_FALSE(listed(d, "The JACK library wrote:").empty()) << text_of(d);
    ASSERT_GE(d.paragraphs.size(), 2u) << text_of(d);
    EXPECT_NE(d.paragraphs[1][0].find("install the package pipewire-jack"), std::string::npos)
        << text_of(d);
    EXPECT_EQ(d.paragraphs.back()[0], "A PipeWire socket is there but pw-jack is not installed, "
                                      "so the program looked for a running jackd.");
}

} // namespace
