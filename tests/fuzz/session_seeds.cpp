// Writes the session fuzzer's first corpus into the directory named: the
// messages a manager really sends (the announce's reply and error, the
// open, the save, the session loaded, the optional window shown and
// hidden), some it should not, and errors to the program's answers, each
// before the open and once running, made by liblo.
#include "osc_datagram.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Seed {
    const char *name;
    const char *path;
    std::vector<OscArg> args;
};

const Seed seeds[] = {
    {"announce_reply", "/reply", {"/nsm/server/announce", "hi", "nsmd", ":server-control:"}},
    {"announce_error", "/error", {"/nsm/server/announce", -3, "blacklisted"}},
    {"open",
     "/nsm/client/open",
     {"/home/u/NSM Sessions/song/tunorak.nABCD", "song", "tunorak.nABCD"}},
    {"open_empty_id", "/nsm/client/open", {"/tmp/x", "song", ""}},
    {"open_of_integers", "/nsm/client/open", {1, 2, 3}},
    {"save", "/nsm/client/save", {}},
    {"save_with_argument", "/nsm/client/save", {"now"}},
    {"session_is_loaded", "/nsm/client/session_is_loaded", {}},
    {"show_optional_gui", "/nsm/client/show_optional_gui", {}},
    {"hide_optional_gui", "/nsm/client/hide_optional_gui", {}},
    {"save_error", "/error", {"/nsm/client/save", -1, "what"}},
    {"save_reply", "/reply", {"/nsm/client/save", "done"}},
    {"unknown", "/nsm/client/dance", {1}},
};

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 2) {
        fprintf(stderr, "usage: session_seeds DIRECTORY\n");
        return 2;
    }
    for (const Seed &seed : seeds) {
        const std::string data = osc_datagram(seed.path, seed.args);
        // The fuzzer's first byte is the stage: 0 before the open, 1 running.
        for (char stage : {'\0', '\1'}) {
            std::string file =
                std::string(argv[1]) + "/" + seed.name + (stage ? "_running" : "_waiting");
            FILE *f = fopen(file.c_str(), "wb");
            if (!f || fwrite(&stage, 1, 1, f) != 1 ||
                fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) {
                perror(file.c_str());
                return 1;
            }
        }
    }
    return 0;
}
