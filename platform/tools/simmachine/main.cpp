// simmachine: the simulated PC as a running machine daemon.
//
//   simmachine [--state DIR] [--drivers DIR] [--adapter ID[,LAYOUT[,LINE]]]... [--no-adapters] [--ready-fd N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon.h"
#include "machine/usbdescriptors.h"
#include "protocol/wire.h"
#include "win32/widestring.h"

#ifndef SIMMACHINE_DEFAULT_DRIVERS
// An empty default means no driver directory is built in, so main refuses to start unless
// --drivers supplies one.
#define SIMMACHINE_DEFAULT_DRIVERS ""
#endif

namespace {

// The built-in driver directory is printed as the default, or "none built in" when the macro is
// empty, so the help text matches what main will accept.
void Usage(FILE *out)
{
    std::fprintf(out,
                 "usage: simmachine [--state DIR] [--drivers DIR] [--adapter ID[,LAYOUT[,LINE]]]... [--no-adapters]\n"
                 "                  [--ready-fd N]\n"
                 "  --state DIR     state directory (default: $SERIALS_MACHINE_DIR, else $XDG_STATE_HOME/serials,\n"
                 "                  else ~/.local/state/serials); the socket is DIR/machine.sock\n"
                 "  --drivers DIR   driver directory with the INF files and driver libraries (default: %s)\n"
                 "  --adapter SPEC  plug an adapter at start: unique id, layout (standard, vendor-second,\n"
                 "                  interrupt-endpoint, two-bulk-in, no-bulk-out, no-vendor-interface), line\n"
                 "                  (loopback, silent: paced at the baud rate last set; loopback-unpaced: takes\n"
                 "                  every write at once). Without it: DIR/adapters.conf, else two loopback adapters.\n"
                 "  --no-adapters   start with no adapter plugged\n"
                 "  --ready-fd N    write \"ready\" to descriptor N once clients are served\n",
                 SIMMACHINE_DEFAULT_DRIVERS[0] ? SIMMACHINE_DEFAULT_DRIVERS : "none built in");
}

// Splits on commas into at most three fields; empty layout or line fields keep the AdapterSpec
// defaults. For example, "A1,,silent" gives id A1, layout standard, line silent. On failure *spec
// may already be partly filled, so callers discard it.
bool ParseAdapter(const std::string &text, simdaemon::AdapterSpec *spec, std::string *error)
{
    std::stringstream in(text);
    std::string part;
    std::vector<std::string> parts;
    while (std::getline(in, part, ',')) {
        parts.push_back(part);
    }
    // Empty text yields no parts, and a fourth comma-separated field is rejected; the id alone is
    // mandatory.
    if (parts.empty() || parts.size() > 3 || parts[0].empty()) {
        *error = "'" + text + "' is not ID[,LAYOUT[,LINE]]";
        return false;
    }
    spec->uniqueId = parts[0];
    if (parts.size() > 1 && !parts[1].empty()) {
        spec->layout = parts[1];
    }
    if (parts.size() > 2 && !parts[2].empty()) {
        spec->line = parts[2];
    }
    // Layout and line are checked after defaults are applied, so the defaults themselves must be
    // known names.
    if (!simdaemon::KnownLayout(spec->layout)) {
        *error = "unknown layout '" + spec->layout + "'";
        return false;
    }
    if (!simdaemon::KnownLine(spec->line)) {
        *error = "unknown line kind '" + spec->line + "' (loopback, silent or loopback-unpaced)";
        return false;
    }
    return true;
}

// DIR/adapters.conf: one adapter a line, "ID [LAYOUT [LINE]]"; '#' starts a
// comment. False (with *error) for a line that cannot be used; a missing file
// is no error (*found false).
bool ReadAdapterFile(const std::string &path, std::vector<simdaemon::AdapterSpec> *out, bool *found,
                     std::string *error)
{
    // A file that cannot be opened counts as absent rather than as an error, and out is left
    // untouched.
    std::ifstream in(path);
    *found = static_cast<bool>(in);
    if (!*found) {
        return true;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // find returns npos when there is no '#', and substr then keeps the whole line.
        line = line.substr(0, line.find('#'));
        std::stringstream words(line);
        std::string id, layout, kind, extra;
        // A fourth word lands in extra, which is how lines with too many words are detected below.
        words >> id >> layout >> kind >> extra;
        // Blank lines and lines holding only a comment leave id empty and are skipped.
        if (id.empty()) {
            continue;
        }
        // The words are re-joined into the --adapter syntax so that both sources go through the
        // same checks. Missing words become empty fields and keep their defaults: "A1
        // vendor-second" becomes "A1,vendor-second,".
        std::string spec = id + "," + layout + "," + kind;
        simdaemon::AdapterSpec adapter;
        std::string why;
        if (!extra.empty() || !ParseAdapter(spec, &adapter, &why)) {
            *error = path + ":" + std::to_string(number) + ": " + (extra.empty() ? why : "too many words");
            return false;
        }
        out->push_back(adapter);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    simdaemon::DaemonOptions options;
    std::string state;
    options.driverDirectory = SIMMACHINE_DEFAULT_DRIVERS;
    bool adaptersGiven = false;
    bool noAdapters = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument by advancing i, so the loop skips it. A missing value ends
        // the process with status 2.
        auto value = [&](const char *what) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "simmachine: %s needs %s\n", arg.c_str(), what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--state") {
            state = value("a directory");
        } else if (arg == "--drivers") {
            options.driverDirectory = value("a directory");
        } else if (arg == "--adapter") {
            simdaemon::AdapterSpec spec;
            std::string error;
            if (!ParseAdapter(value("ID[,LAYOUT[,LINE]]"), &spec, &error)) {
                std::fprintf(stderr, "simmachine: --adapter: %s\n", error.c_str());
                return 2;
            }
            options.adapters.push_back(spec);
            adaptersGiven = true;
        } else if (arg == "--no-adapters") {
            noAdapters = true;
        } else if (arg == "--ready-fd") {
            const char *text = value("a descriptor number");
            char *end = nullptr;
            const long fd = std::strtol(text, &end, 10);
            // An empty text, trailing characters (end stops at 'x' in "3x"), or values outside
            // 0..65535 are rejected before narrowing to int.
            if (*text == '\0' || *end != '\0' || fd < 0 || fd > 65535) {
                std::fprintf(stderr, "simmachine: --ready-fd: '%s' is not a descriptor number\n", text);
                return 2;
            }
            options.readyFd = static_cast<int>(fd);
        } else if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "simmachine: unknown argument '%s'\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    // An empty result means no state directory could be determined from --state or the
    // environment.
    options.stateDirectory = simwire::StateDirectory(state);
    if (options.stateDirectory.empty()) {
        std::fprintf(stderr, "simmachine: no state directory: give --state DIR or set SERIALS_MACHINE_DIR\n");
        return 2;
    }
    if (options.driverDirectory.empty()) {
        std::fprintf(stderr, "simmachine: no driver directory: give --drivers DIR\n");
        return 2;
    }
    // --no-adapters overrides any --adapter options regardless of their order on the command line.
    if (noAdapters) {
        options.adapters.clear();
    } else if (!adaptersGiven) {
        bool found = false;
        std::string error;
        if (!ReadAdapterFile(options.stateDirectory + "/adapters.conf", &options.adapters, &found, &error)) {
            std::fprintf(stderr, "simmachine: %s\n", error.c_str());
            return 2;
        }
        if (!found) {
            // Two loopback adapters with distinct 64-character ids, the same
            // at every start so that ports bound to them find them again.
            for (const char *seed : {"LOOPBACK1", "LOOPBACK2"}) {
                simdaemon::AdapterSpec spec;
                // The seed goes through the wide-string conversion because MakeUniqueId works on
                // UTF-16; the spec keeps the standard layout and loopback line.
                spec.uniqueId = winplat::Utf16ToUtf8(simmachine::MakeUniqueId(winplat::Utf8ToUtf16(seed)));
                options.adapters.push_back(spec);
            }
        }
    }
    // The daemon's exit code becomes the process exit status; argument errors above use 2.
    return simdaemon::RunDaemon(options);
}
