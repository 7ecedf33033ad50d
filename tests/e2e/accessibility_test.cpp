// End to end: what a screen reader finds of the window through AT-SPI (the
// window, the named slider and its value), a value it sets, which retunes
// as a key does, and the window's close with the bridge loaded.
#include "fixture.h"

#include <string>
#include <unistd.h>

namespace {

const char *const BUS_LAUNCHERS[] = {"/usr/libexec/at-spi-bus-launcher",
                                     "/usr/lib/at-spi2-core/at-spi-bus-launcher"};

// The accessibility bus's launcher of this release, or null.
const char *bus_launcher() {
    for (const char *path : BUS_LAUNCHERS)
        if (access(path, X_OK) == 0) return path;
    return nullptr;
}

// What this machine lacks for the test, or empty: the toolkit's
// accessibility modules (GTK 2's own and the AT-SPI bridge), the bus and
// its launcher, the client library.
std::string missing_for_atspi() {
    for (const char *module : {"libgail.so", "libatk-bridge.so"}) {
        std::string path = std::string(TUNORAK_GTK_MODULES_DIR) + "/" + module;
        if (access(path.c_str(), R_OK) != 0)
            return path + " is missing (libgail-common, libatk-adaptor)";
    }
    if (!bus_launcher()) return "no at-spi-bus-launcher (at-spi2-core)";
    Child c = spawn({"dbus-daemon", "--version"});
    if (!wait_exit(c, 10s) || exit_code(c) != 0) return "no dbus-daemon";
    c = spawn({"/usr/bin/python3", "-c", "import pyatspi"});
    if (!wait_exit(c, 10s) || exit_code(c) != 0) return "no pyatspi (python3-pyatspi): " + c.err;
    return "";
}

// A private session bus with the accessibility bus's launcher on it, and
// the program run with the toolkit's accessibility modules loaded.
class Accessibility : public ProgramTest {
  protected:
    Child bus, launcher;
    std::string bus_env; // DBUS_SESSION_BUS_ADDRESS=...

    void TearDown() override {
        ProgramTest::TearDown();
        stop(launcher); // which stops the accessibility bus it started
        stop(bus);
    }

    void start_buses() {
        bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(read_until(
            bus, [&] { return bus.out.find('\n') != std::string::npos; }, 10s))
            << "the session bus did not start: " << bus.err;
        bus_env = "DBUS_SESSION_BUS_ADDRESS=" + bus.out.substr(0, bus.out.find('\n'));
        // Not captured: the accessibility bus it starts, and the registry
        // that bus starts, would hold its output open after its end.
        launcher = spawn({bus_launcher(), "--launch-immediately"}, {bus_env}, false);
    }

    // The client's lines for the program's tree, after it has set the
    // slider's value when one is given.
    std::vector<std::vector<std::string>> tree(const std::string &set_value = "") {
        std::vector<std::string> argv = {"/usr/bin/python3", TUNORAK_ATSPI_CLIENT,
                                         set_value.empty() ? "tree" : "set",
                                         std::to_string(prog.pid)};
        if (!set_value.empty()) argv.push_back(set_value);
        Child client = spawn(argv, {bus_env});
        if (!wait_exit(client, 30s)) stop(client, SIGKILL);
        EXPECT_EQ(exit_code(client), 0) << client.err;
        std::vector<std::vector<std::string>> objects;
        for (const std::string &line : lines(client.out)) {
            std::vector<std::string> fields;
            for (size_t from = 0;;) {
                size_t tab = line.find('\t', from);
                fields.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
                if (tab == std::string::npos) break;
                from = tab + 1;
            }
            objects.push_back(fields);
        }
        return objects;
    }
};

using Objects = std::vector<std::vector<std::string>>;

TEST_F(Accessibility, WindowAndNamedSliderAndAValueSetRetunes) {
    std::string missing = missing_for_atspi();
    if (!missing.empty()) GTEST_SKIP() << "not run: " << missing;
    start_graph({}, 10, false); // room for the client's starts on a loaded machine
    start_buses();
    start_program({NAME}, {bus_env, "GTK_MODULES=gail:atk-bridge"});
    connect_probes();

    const std::string description = "The tone asked for is 262 Hz plus this value";
    // Depth, role, name, description and value.
    EXPECT_EQ(tree(), (Objects{{"0", "application", "tunorak", "", ""},
                               {"1", "frame", "Glimmerbox", "", ""},
                               {"2", "panel", "", "", ""},
                               {"3", "slider", "Pitch", description, "0"}}));
    EXPECT_EQ(tree("50").back(),
              (std::vector<std::string>{"3", "slider", "Pitch", description, "50"}));
    ASSERT_TRUE(wait_for_output(prog, "el valor és 312\n")) << prog.out;
    std::vector<std::string> retunes;
    for (const std::string &l : out_lines())
        if (l.rfind("el valor és", 0) == 0) retunes.push_back(l);
    EXPECT_EQ(retunes, (std::vector<std::string>{"el valor és 312"}));
    // The tone follows, from a period boundary, carrying its position.
    ASSERT_TRUE(wait_recorded(rec, rec->recorded.load() + 48000 / 2));
    ToneCheck t = follow({expected_table(48000, 262), expected_table(48000, 312)});
    ASSERT_TRUE(t.ok) << t.failure;
    EXPECT_EQ(t.switches.size(), 1u);

    // With the bridge loaded the window's close still ends the program at
    // once, with status 0.
    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    close_window(w);
    ASSERT_TRUE(wait_exit(prog, 10s)) << "still running after the window's close";
    EXPECT_TRUE(exited_with(prog, 0));
}

} // namespace
