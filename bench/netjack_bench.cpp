// The program on a netjack2 slave beside the same program on a local jackd,
// in namespaces of its own (root only): the periods a pulse takes from the
// master through the slave (port to port) and back, the program's extra
// periods from its output to the master's port, and Control Change to new
// pitch as heard on the master. Prints a Markdown table of medians; nothing here
// passes or fails. --ccs N (Control Changes per setting), --latency L
// (the slave's -l, more than once for several).
#include "harness.h"
#include "netjack.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr unsigned PERIOD = 256;
int ccs = 40;
int pulses = 10;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A client of the bench's own with one audio output "out": silence, but for
// one sample of 1.0 at the start of the period after each fire.
struct Pulse {
    jack_client_t *client = nullptr;
    jack_port_t *port = nullptr;
    std::atomic<bool> fire{false};
    std::atomic<jack_nframes_t> fired_at{0}; // frame time of the period that carried it
    std::atomic<unsigned> fired{0};
};

int pulse_process(jack_nframes_t nframes, void *arg) {
    Pulse *p = static_cast<Pulse *>(arg);
    float *out = static_cast<float *>(jack_port_get_buffer(p->port, nframes));
    std::fill(out, out + nframes, 0.0f);
    if (p->fire.exchange(false)) {
        out[0] = 1.0f;
        p->fired_at.store(jack_last_frame_time(p->client));
        p->fired.fetch_add(1);
    }
    return 0;
}

Pulse *start_pulse() {
    Pulse *p = new Pulse;
    p->client = open_test_client("pulse");
    p->port = jack_port_register(p->client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(p->client, pulse_process, p);
    jack_activate(p->client);
    return p;
}

// One setting's graph: the program, and on the master (or the local
// server) the bench's MIDI source, recorder, pulse and the pulse's recorder.
struct Graph {
    Child prog;
    jack_client_t *watcher = nullptr;
    MidiSource *midi = nullptr;
    Recorder *rec = nullptr;
    Recorder *loop = nullptr;
    Pulse *pulse = nullptr;
    std::string heard_from, midi_to, pulse_to, pulse_from; // ports on the master
};

void start_probes(Graph &g) {
    g.watcher = open_test_client("watcher");
    jack_activate(g.watcher);
    g.midi = start_midi_source();
    g.rec = start_recorder(ccs * 0.06 + 3);
    g.loop = start_recorder(pulses * 0.06 + 2, "loop");
    g.pulse = start_pulse();
}

bool wait_heard(Graph &g) {
    return read_until(
        g.prog,
        [&] {
            size_t n = g.rec->recorded.load();
            return n > 0 && g.rec->samples[n - 1] != 0.0f;
        },
        20s);
}

// The periods from the one that carried each Control Change to the first
// one heard at its new pitch.
std::vector<double> cc_to_pitch(Graph &g) {
    std::vector<std::vector<float>> tables = {expected_table(48000, 262)};
    std::vector<jack_nframes_t> sent;
    size_t from = g.rec->recorded.load();
    for (int i = 0; i < ccs; ++i) {
        uint8_t v = i % 2 ? 60 : 10; // 322 Hz and 272 Hz: every one a new table
        tables.push_back(expected_table(48000, 262 + v));
        sent.push_back(wait_sent(g.midi, send_midi(g.midi, {0xB0, 7, v})));
        keep_reading(g.prog, 50ms);
    }
    keep_reading(g.prog, 200ms);
    ToneCheck t = follow_tone(g.rec, tables, from);
    if (!t.ok) fprintf(stderr, "tone check: %s\n", t.failure.c_str());
    std::vector<double> periods;
    for (size_t i = 0; i < t.switches.size() && i < sent.size(); ++i) {
        size_t at = recorded_index(g.rec, sent[i]);
        if (at != SIZE_MAX && t.switches[i] >= at)
            periods.push_back(static_cast<double>(t.switches[i] - at) / PERIOD);
    }
    return periods;
}

// The periods from the one that carried each pulse to the one it arrives in.
std::vector<double> pulse_periods(Graph &g) {
    std::vector<double> periods;
    g.loop->armed.store(true);
    for (int i = 0; i < pulses; ++i) {
        size_t from = g.loop->recorded.load();
        unsigned before = g.pulse->fired.load();
        g.pulse->fire.store(true);
        while (g.pulse->fired.load() == before)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(60ms);
        size_t at = recorded_index(g.loop, g.pulse->fired_at.load());
        size_t n = g.loop->recorded.load();
        for (size_t j = std::max(at, from); at != SIZE_MAX && j < n; ++j)
            if (g.loop->samples[j] != 0.0f) {
                periods.push_back(static_cast<double>(j - at) / PERIOD);
                break;
            }
    }
    return periods;
}

void close_graph(Graph &g) {
    stop(g.prog);
    close_midi_source(g.midi);
    close_recorder(g.rec);
    close_recorder(g.loop);
    jack_client_close(g.pulse->client);
    delete g.pulse;
    jack_client_close(g.watcher);
}

double local_cc = 0; // the local server's median, which the others are set beside

// The program's own extra periods on the way to the master's port: its
// Control Change to new pitch beyond the local server's, the MIDI reaching
// the slave in the master's cycle that sent it.
void print_row(const std::string &setting, std::vector<double> loop, std::vector<double> cc) {
    printf("| %s | %.0f | %.0f | %.0f (%zu CCs, %.0f to %.0f) |\n", setting.c_str(), median(loop),
           median(cc) - local_cc, median(cc), cc.size(),
           cc.empty() ? 0 : *std::min_element(cc.begin(), cc.end()),
           cc.empty() ? 0 : *std::max_element(cc.begin(), cc.end()));
    fflush(stdout);
}

void local_server() {
    start_server({PERIOD, 2, 2, {}});
    Graph g;
    start_probes(g);
    g.prog = spawn({program(), "bench"});
    find_port(g.watcher, "bench:in", 20s);
    link_ports(g.watcher, "midisrc:out", "bench:in");
    record_from(g.watcher, g.rec, "bench:output");
    link_ports(g.watcher, "pulse:out", "loop:in");
    if (!wait_heard(g)) fprintf(stderr, "local: the program is not heard\n");
    std::vector<double> loop = pulse_periods(g), cc = cc_to_pitch(g);
    close_graph(g);
    stop_server();
    local_cc = median(cc);
    print_row("local jackd", loop, cc);
}

void on_slave(int latency) {
    start_master(48000, PERIOD);
    start_slave(
        {{"-C", "2", "-P", "2", "-i", "2", "-o", "1", "-s", "-l", std::to_string(latency)}});
    Graph g;
    start_probes(g);
    g.prog = spawn_on_slave({program(), "bench"});
    wait_for_output(g.prog, "system:midi_capture_2\n");
    // The pulse goes to the slave's first capture port, which the slave
    // sends back out of its second playback port, the program's output
    // taken off that one.
    for (const auto &argv :
         {std::vector<std::string>{"jack_disconnect", "bench:output", "system:playback_2"},
          {"jack_connect", "system:capture_1", "system:playback_2"}}) {
        Child c = spawn_on_slave(argv);
        wait_exit(c);
    }
    link_ports(g.watcher, "midisrc:out", slave_port_on_master(g.watcher, "midi_to_slave_2"));
    record_from(g.watcher, g.rec, slave_port_on_master(g.watcher, "from_slave_1"));
    link_ports(g.watcher, "pulse:out", slave_port_on_master(g.watcher, "to_slave_1"));
    link_ports(g.watcher, slave_port_on_master(g.watcher, "from_slave_2"), "loop:in");
    if (!wait_heard(g)) fprintf(stderr, "-l %d: the program is not heard\n", latency);
    std::this_thread::sleep_for(300ms);
    std::vector<double> loop = pulse_periods(g), cc = cc_to_pitch(g);
    close_graph(g);
    kill_slave(SIGTERM);
    kill_master(SIGTERM);
    print_row("netjack2 slave, -l " + std::to_string(latency), loop, cc);
}

} // namespace

int main(int argc, char **argv) {
    std::vector<int> latencies;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--ccs") && i + 1 < argc)
            ccs = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--latency") && i + 1 < argc)
            latencies.push_back(atoi(argv[++i]));
    }
    if (latencies.empty()) latencies = {0, 1, 2, 5};
    // Names of its own, so a test run beside it does not meet it.
    setenv("TUNORAK_E2E_SERVER", (server_name() + "-bench").c_str(), 1);
    if (std::string why = make_network(); !why.empty())
        return not_run("the netjack2 benchmark", why);
    signal(SIGPIPE, SIG_IGN);
    start_display();
    printf("| setting (48 kHz, 256 frames) | a pulse through the slave, periods | the program's "
           "output to the master's port, extra periods | Control Change to new pitch on the "
           "master, periods |\n|---|---|---|---|\n");
    local_server();
    for (int l : latencies)
        on_slave(l);
    stop_display();
    end_network();
    return 0;
}
