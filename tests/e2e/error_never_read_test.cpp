// End to end: a standard error nobody reads (a pipe filled and never read)
// holds neither the window nor the sound on the program's own lines, and
// never keeps it from ending.
#include "fault_injection.h"
#include "fixture.h"

#include <algorithm>
#include <unistd.h>

namespace {

using StandardError = ProgramTest;

// A retune whose table finds no memory writes "memory allocation failed"
// to a standard error that is full and never read: the window still
// answers (a key and then a Control Change retune), and the sound goes on
// from the previous table to the new ones. The program ends as a closed
// window does.
TEST_F(StandardError, RetuneWithoutMemoryHoldsNeitherTheWindowNorTheSound) {
#ifdef TUNORAK_E2E_SANITIZED
    GTEST_SKIP() << "the sanitizer's runtime owns the allocator here";
#endif
    start_graph({}, 8);
    std::string log = fresh_fault_log(), filler;
    prog = spawn_with_stream_full(2, {program(), NAME}, filler,
                                  fail_alloc_env("retune_line", 1, 1, log));
    int held = prog.err_fd; // never read
    prog.err_fd = -1;
    ASSERT_TRUE(wait_wired());
    ASSERT_EQ(link_ports(watcher, "midisrc:out", std::string(NAME) + ":in"), 0) << "no MIDI link";
    ASSERT_EQ(record_from(watcher, rec, std::string(NAME) + ":output"), 0)
        << "no link to the recorder";
    ASSERT_TRUE(read_until(
        prog, [&] { return sound_heard(rec); }, 20s))
        << "no sound from the program";
    const size_t from = rec->recorded.load();
    const std::vector<float> t262 = expected_table(48000, 262), t303 = expected_table(48000, 303),
                             t322 = expected_table(48000, 322);
    auto tone_follows = [&](const std::vector<std::vector<float>> &tables) {
        ToneCheck t = follow_tone(rec, tables, from);
        return t.ok && t.switches.size() + 1 == tables.size();
    };

    send_midi(midi, {0xB0, 7, 40}); // 302 Hz, whose table is refused
    ASSERT_TRUE(wait_for_lines({"Missatge CC", "7", "40", "el valor és 302"}));
    ASSERT_TRUE(read_until(
        prog,
        [&] {
            std::vector<std::string> faults = fault_lines(log);
            return std::any_of(faults.begin(), faults.end(), [](const std::string &l) {
                return l.rfind("failed allocation", 0) == 0;
            });
        },
        10s))
        << "no allocation was failed";

    unsigned long w = find_window("Glimmerbox");
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(press_keys(w, {"Up"})); // 40 to 41: 303 Hz
    auto retuned_by_key = [&] { return tone_follows({t262, t303}); };
    EXPECT_TRUE(read_until(prog, retuned_by_key, 20s))
        << "a key did not retune: the window is held";
    send_midi(midi, {0xB0, 7, 60});
    auto retuned_by_cc = [&] { return tone_follows({t262, t303, t322}); };
    EXPECT_TRUE(read_until(prog, retuned_by_cc, 20s)) << "a Control Change did not retune";
    EXPECT_TRUE(wait_for_lines({"el valor és 303", "Missatge CC", "7", "60", "el valor és 322"}));

    close_window(w);
    bool ended = wait_exit(prog, 10s);
    close(held);
    ASSERT_TRUE(ended) << "still running after its window was closed";
    EXPECT_EQ(exit_code(prog), 0);
}

// A line that ends start-up, the program's or the toolkit's, standard
// error full and never read: the program still ends, with status 1.
TEST_F(StandardError, LinesThatEndStartUpStillEndIt) {
    const struct {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> env;
    } cases[] = {
        {"the usage line", {}, {}},
        {"no server", {NAME}, no_server_env()},
        // The toolkit's own line ("cannot open display"), not the program's.
        {"no display", {NAME}, {"DISPLAY"}},
    };
    start_server();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string filler;
        Child p = spawn_with_stream_full(2, argv, filler, c.env);
        int held = p.err_fd; // never read
        p.err_fd = -1;
        bool ended = wait_exit(p, 10s);
        close(held);
        stop(p);
        ASSERT_TRUE(ended) << "held by its own line on standard error";
        EXPECT_EQ(exit_code(p), 1);
    }
}

} // namespace
