// End to end: start-up - the command line, the lines and ports it brings,
// the window as built, and no server to join.
#include "fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <X11/Xatom.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;
using Startup = ProgramTest;

// Counts the clients that join the server while it is alive, and notes the
// arrival of the test's own marker client.
struct Joined {
    std::atomic<int> others{0};
    std::atomic<bool> marker{false};
};
void client_registration(const char *name, int registered, void *arg) {
    Joined *j = static_cast<Joined *>(arg);
    if (!registered) return;
    if (std::string(name) == "marker")
        j->marker.store(true);
    else
        j->others.fetch_add(1);
}

// Mapped, and so on the screen: no window manager runs.
bool viewable(unsigned long window) {
    Display *d = XOpenDisplay(nullptr);
    if (!d) return false;
    XWindowAttributes a{};
    bool shown = XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable;
    XCloseDisplay(d);
    return shown;
}

// The usage line with standard error full (the suite's name labels it
// faults).
class UsageFaults : public ProgramTest,
                    public ::testing::WithParamInterface<std::vector<std::string>> {};

// The window is shown before the usage line is written: with standard error
// full, the program blocks on that line, and by then its window must be up.
// Then the line, status 1, and no client joins.
TEST_P(UsageFaults, WindowThenUsageAndNoClient) {
    start_server();
    watcher = open_test_client("watcher");
    Joined joined;
    jack_set_client_registration_callback(watcher, client_registration, &joined);
    jack_activate(watcher);

    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), GetParam().begin(), GetParam().end());
    std::string filler;
    prog = spawn_with_stream_full(2, argv, filler);
    bool shown = false;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         !shown && std::chrono::steady_clock::now() < deadline;) {
        unsigned long w = find_window("Glimmerbox", 0ms);
        shown = w && viewable(w);
        if (!shown) std::this_thread::sleep_for(10ms);
    }
    // Nothing of standard error has been read: the program cannot have
    // written its line yet, nor ended.
    siginfo_t ended{};
    waitid(P_PID, static_cast<id_t>(prog.pid), &ended, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_EQ(ended.si_pid, 0) << "ended with standard error full";
    EXPECT_TRUE(shown) << "no window shown while the usage line waits";

    ASSERT_TRUE(wait_exit(prog));
    EXPECT_TRUE(exited_with(prog, 1));
    EXPECT_EQ(prog.err, filler + "usage: ./tunorak gleam_client \n");
    EXPECT_EQ(prog.out, "");

    // Notices come in order: once the marker's arrival is told, so is that
    // of any client the program opened. A notice the library loses (it can)
    // only makes this wait longer.
    jack_client_t *marker = open_test_client("marker");
    ASSERT_NE(marker, nullptr);
    auto marker_seen = [&] { return joined.marker.load(); };
    read_until(prog, marker_seen, 3s);
    close_test_client(marker);
    EXPECT_EQ(joined.others.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, UsageFaults,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--sync"},
                                           std::vector<std::string>{"--name", "x", "--class", "y"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>> &info) {
                             return info.param.empty()
                                        ? std::string("no_argument")
                                        : "gtk_options_" + std::to_string(info.index);
                         });

TEST(NoServer, ServerErrorsThenNotRunning) {
    setenv("JACK_DEFAULT_SERVER", "tunorak-none", 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    Child c = spawn({program(), "e2e"});
    ASSERT_TRUE(wait_exit(c));
    EXPECT_TRUE(exited_with(c, 1));
    std::vector<std::string> err = lines(c.err);
    // PipeWire's libjack finds no daemon without an error of its own to say.
    ASSERT_GE(err.size(), server().says_why_no_server ? 3u : 2u) << c.err;
    EXPECT_EQ(err[err.size() - 2], "jack server not running?"); // and why, last
    for (size_t i = 0; i + 2 < err.size(); ++i)
        EXPECT_EQ(err[i].rfind("JACK error: ", 0), 0u) << err[i];
    EXPECT_EQ(c.out, "");
}

TEST_F(Startup, LinesAndPortsWithExtraArgumentsIgnored) {
    start_graph({}, 1, false);
    start_program({NAME, "extra", "--more", "3"});
    std::vector<std::string> out = out_lines();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], "the sample rate is now 48000/sec");
    EXPECT_EQ(out[1], "engine sample rate: 48000");
    EXPECT_EQ(std::count(out.begin(), out.end(), "engine sample rate: 48000"), 1);

    jack_port_t *output = find_port(watcher, "e2e:output");
    jack_port_t *in = find_port(watcher, "e2e:in");
    ASSERT_NE(output, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(jack_port_type(output), "32 bit float mono audio");
    EXPECT_STREQ(jack_port_type(in), "8 bit raw midi");
    EXPECT_TRUE(jack_port_flags(output) & JackPortIsOutput);
    EXPECT_TRUE(jack_port_flags(in) & JackPortIsInput);
    EXPECT_FALSE(port_exists("extra:output"));
    EXPECT_EQ(prog.err, "");
}

// GTK's options may stand on either side of the client name.
TEST_F(Startup, GtkOptionsAroundTheClientName) {
    start_graph({}, 1, false);
    start_program({"--name", "x", NAME, "--sync"}); // joined as NAME
    EXPECT_EQ(from_line(out_lines(), "engine sample rate: 48000").size(), 1u);
    const char **ports = jack_get_ports(watcher, nullptr, nullptr, 0);
    ASSERT_NE(ports, nullptr);
    for (const char **p = ports; *p; ++p)
        for (const char *client : {"x:", "--name:", "--sync:"})
            EXPECT_NE(std::string(*p).rfind(client, 0), 0u) << *p;
    jack_free(ports);
    // GTK took --name for itself: it names the window's class.
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    Display *d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(d, w, &hint));
    EXPECT_STREQ(hint.res_name, "x");
    XFree(hint.res_name);
    XFree(hint.res_class);
    XCloseDisplay(d);
    EXPECT_EQ(prog.err, "");
}

// The window's icon, from the icon installed with the program: here in a
// data directory of the test's own, where the package installs it. The
// window manager reads it from _NET_WM_ICON: one image or more, each its
// width, its height and its pixels, some of them not transparent. The
// program sets it once its main loop runs, after the window is shown, so
// it is waited for.
TEST_F(Startup, WindowIconFromTheInstalledIcon) {
    char made[] = "/tmp/tunorak-icons-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::filesystem::path data = made, theme = data / "icons" / "hicolor";
    std::filesystem::create_directories(theme / "scalable" / "apps");
    std::filesystem::copy_file(TUNORAK_ICON, theme / "scalable" / "apps" / "tunorak.svg");
    start_graph({}, 1, false);
    // Ahead of the system's data, where the theme's index and the types of
    // files (which tell the toolkit an SVG image) are.
    start_program({NAME}, {"XDG_DATA_DIRS=" + data.string() + ":/usr/local/share:/usr/share"});
    unsigned long w = find_window("Glimmerbox");
    Display *d = w ? XOpenDisplay(nullptr) : nullptr;
    Atom type = None;
    int format = 0;
    std::vector<unsigned long> icon;
    auto icon_set = [&] {
        unsigned long count = 0, after = 0;
        unsigned char *data_bytes = nullptr;
        XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 20, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data_bytes);
        if (data_bytes) {
            const long *values = reinterpret_cast<const long *>(data_bytes);
            icon.assign(values, values + count);
            XFree(data_bytes);
        }
        return type != None;
    };
    if (d) retry_until(icon_set, 10s);
    if (d) XCloseDisplay(d);
    std::filesystem::remove_all(data);
    ASSERT_NE(w, 0u);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(type, XA_CARDINAL) << "no _NET_WM_ICON on the window";
    ASSERT_EQ(format, 32);
    size_t images = 0, opaque = 0;
    for (size_t at = 0; at + 2 <= icon.size(); ++images) {
        const unsigned long width = icon[at], height = icon[at + 1];
        ASSERT_GT(width, 0u);
        ASSERT_GT(height, 0u);
        ASSERT_LE(at + 2 + width * height, icon.size()) << "image " << images << " cut short";
        for (size_t i = at + 2; i < at + 2 + width * height; ++i)
            opaque += (icon[i] >> 24) != 0;
        at += 2 + width * height;
    }
    EXPECT_GE(images, 1u);
    EXPECT_GT(opaque, 0u) << "every pixel of the icon transparent";
}

// The window as built: title, default size, centred on the screen, and the
// slider at 130, 20 in its 50 x 120 with its value above the trough. No
// window manager runs, so the window keeps what the program asked for. The
// slider has no X window of its own (GTK draws it into the top-level
// window), so it is found by its pixels: everything drawn on the window's
// background is the slider.
TEST_F(Startup, WindowAsBuilt) {
    start_graph({}, 1, false);
    start_program();
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    Display *d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XWindowAttributes a{};
    ASSERT_TRUE(XGetWindowAttributes(d, w, &a));
    EXPECT_EQ(a.width, 200);
    EXPECT_EQ(a.height, 180);
    EXPECT_EQ(a.x, (WidthOfScreen(a.screen) - 200) / 2);
    EXPECT_EQ(a.y, (HeightOfScreen(a.screen) - 180) / 2);

    // What is drawn, once it is drawn: two grabs alike, not all background.
    std::vector<unsigned long> pixels, last;
    auto drawn = [&] {
        XImage *image = XGetImage(d, w, 0, 0, 200, 180, AllPlanes, ZPixmap);
        if (!image) return false;
        pixels.assign(200 * 180, 0);
        for (int y = 0; y < 180; ++y)
            for (int x = 0; x < 200; ++x)
                pixels[y * 200 + x] = XGetPixel(image, x, y);
        XDestroyImage(image);
        bool same = pixels == last;
        last = pixels;
        return same && std::count(pixels.begin(), pixels.end(), pixels[0]) < 200 * 180;
    };
    ASSERT_TRUE(read_until(prog, drawn, 20s)) << "the window is not drawn";
    XCloseDisplay(d);

    // The bounds of what is drawn, and its runs of rows: the value above,
    // then the trough. The value is text in the toolkit's default font,
    // DejaVu Sans from fonts-dejavu-core (installed with the tests), with
    // which the bounds below were measured.
    int left = 200, right = -1;
    std::vector<std::pair<int, int>> runs;    // [first, last] rows
    std::vector<std::pair<int, int>> columns; // the [left, right] of each run
    for (int y = 0; y < 180; ++y) {
        int l = 200, r = -1;
        for (int x = 0; x < 200; ++x)
            if (pixels[y * 200 + x] != pixels[0]) l = std::min(l, x), r = std::max(r, x);
        if (r < 0) continue;
        left = std::min(left, l), right = std::max(right, r);
        if (runs.empty() || runs.back().second != y - 1) {
            runs.push_back({y, y});
            columns.push_back({l, r});
        }
        runs.back().second = y;
        columns.back() = {std::min(columns.back().first, l), std::max(columns.back().second, r)};
    }
    ASSERT_EQ(runs.size(), 2u) << "not a value above a trough";
    const auto value = runs[0], trough = runs[1];
    // Centred in the 50 pixels from x 130.
    EXPECT_GE(left, 130);
    EXPECT_LE(right, 179);
    EXPECT_EQ(left + right, 130 + 179) << left << " to " << right;
    // The value at the top of the 120 rows from y 20, over the trough, which
    // ends at their bottom (less its focus line when it has no focus).
    EXPECT_GE(value.first, 20);
    EXPECT_LE(value.first, 26);
    EXPECT_LE(value.second - value.first, 16);
    EXPECT_GE(columns[0].first, columns[1].first);
    EXPECT_LE(columns[0].second, columns[1].second);
    EXPECT_GE(trough.first, value.second + 2);
    EXPECT_GE(trough.second, 139 - 2);
    EXPECT_LE(trough.second, 139);
}

} // namespace
