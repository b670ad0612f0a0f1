// simctl: administration of a running machine daemon.
//
// Exit codes: 0 done; 1 the machine refused or failed; 2 bad arguments;
// 3 no machine answers at the socket.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <thread>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "client/connection.h"
#include "protocol/wire.h"

namespace {

using simwire::Reader;
using simwire::Type;
using simwire::Writer;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoMachine = 3;

const char kUsage[] =
    "usage: simctl [--state DIR] COMMAND ...\n"
    "  plug --id TEXT [--layout NAME] [--line KIND]              plug an adapter with that unique id\n"
    "                                                            (KIND: loopback, silent, loopback-unpaced)\n"
    "  unplug --id TEXT                                          unplug the adapter plugged last with it\n"
    "  list                                                      devices, interfaces, bindings, problems\n"
    "  trace DRIVER --level N --flags HEX                        print the driver's trace messages\n"
    "                                                            until interrupted (DRIVER: tetherline,\n"
    "                                                            ghostport or a control GUID)\n"
    "  set-version MAJOR.MINOR[.SP]                              the Windows version programs see\n"
    "  set-arch x86|x64|arm|arm64|ia64                           the native processor architecture\n"
    "  stop                                                      stop the machine\n"
    "The machine is found at DIR/machine.sock (DIR: --state, else $SERIALS_MACHINE_DIR, else\n"
    "$XDG_STATE_HOME/serials, else ~/.local/state/serials).\n";

// Prints the problem and then the whole usage text to stderr. It returns the usage exit code, so
// each argument check can end main with `return Usage(...)`.
int Usage(const std::string &problem)
{
    std::fprintf(stderr, "simctl: %s\n%s", problem.c_str(), kUsage);
    return kExitUsage;
}

bool ParseUnsigned(const std::string &text, int base, unsigned long max, unsigned long *out)
{
    // strtoul accepts a leading minus and negates the result, so "-1" would pass as the largest
    // unsigned long; signs are refused before parsing. The empty check is needed because strtoul
    // on "" consumes nothing and leaves end on the terminator, which the test below would accept
    // as 0.
    if (text.empty() || text[0] == '-' || text[0] == '+') {
        return false;
    }
    // strtoul sets errno on overflow but never clears it, so it is reset first.
    errno = 0;
    char *end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, base);
    // A trailing character, as in "12x", leaves end on the 'x'. With max 255, "300" parses but is
    // refused.
    if (errno != 0 || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Keeps the push callback's lines and the final reply's print from interleaving on stdout.
std::mutex g_printMu;
// Set only by the signal handler. It tells an interrupt apart from the machine ending the trace.
std::atomic<bool> g_interrupted{false};
// A self-pipe: the signal handler and the watch thread each write one byte to [1], and main's
// trace wait blocks reading [0].
int g_wakeFd[2] = {-1, -1};

void OnInterrupt(int)
{
    // Only an atomic store and write() happen here, and both may be used inside a signal handler.
    g_interrupted = true;
    const char b = 1;
    (void)!::write(g_wakeFd[1], &b, 1);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string state;
    // --state is recognized only as the very first argument; anywhere else it counts as the
    // command or one of its arguments.
    if (args.size() >= 2 && args[0] == "--state") {
        state = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        return Usage("no command");
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::string command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // Named options of the command; anything else is positional.
    auto option = [&](const std::string &name, std::string *value) -> int {
        // Returns 1 and removes the name and its value from rest when found, 0 when absent, and -1
        // when the name is the last word with no value. Only the first occurrence is taken, so a
        // repeated option stays in rest and later fails as an unexpected or extra argument.
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == name) {
                if (i + 1 >= rest.size()) {
                    return -1;
                }
                *value = rest[i + 1];
                rest.erase(rest.begin() + static_cast<long>(i), rest.begin() + static_cast<long>(i) + 2);
                return 1;
            }
        }
        return 0;
    };

    Type type;
    // list and stop send no fields, so the default fill writes nothing.
    std::function<void(Writer &)> fill = [](Writer &) {};
    if (command == "plug" || command == "unplug") {
        std::string id, layout = "standard", line = "loopback";
        if (option("--id", &id) != 1 || id.empty()) {
            return Usage(command + " needs --id TEXT");
        }
        // Missing options keep the defaults above; only a name without a value is an error. For
        // unplug these options are never extracted, so --layout would be reported as an unexpected
        // argument.
        if (command == "plug" && (option("--layout", &layout) < 0 || option("--line", &line) < 0)) {
            return Usage("--layout and --line need a value");
        }
        if (!rest.empty()) {
            return Usage("unexpected argument '" + rest[0] + "'");
        }
        type = command == "plug" ? Type::Plug : Type::Unplug;
        // Captured by value because these locals end with this branch, while fill runs later
        // inside Call.
        fill = [=](Writer &w) {
            w.Text(id);
            if (command == "plug") {
                w.Text(layout).Text(line);
            }
        };
    } else if (command == "list" || command == "stop") {
        if (!rest.empty()) {
            return Usage("unexpected argument '" + rest[0] + "'");
        }
        type = command == "list" ? Type::List : Type::Stop;
    } else if (command == "trace") {
        std::string level = "5", flags = "FFFFFFFF";
        if (option("--level", &level) < 0 || option("--flags", &flags) < 0) {
            return Usage("--level and --flags need a value");
        }
        if (rest.size() != 1) {
            return Usage("trace needs one DRIVER");
        }
        unsigned long lv = 0, fl = 0;
        if (!ParseUnsigned(level, 10, 255, &lv)) {
            return Usage("--level: '" + level + "' is not a level from 0 to 255");
        }
        std::string hex = flags;
        // Example: "--flags 0x1F" becomes "1F", which parses in base 16 as 31. Stripping the
        // prefix first lets ParseUnsigned's sign check look at the character after it.
        if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0) {
            hex = hex.substr(2);
        }
        if (!ParseUnsigned(hex, 16, 0xFFFFFFFFul, &fl)) {
            return Usage("--flags: '" + flags + "' is not a 32-bit hex value");
        }
        const std::string driver = rest[0];
        type = Type::Trace;
        // The field order is the driver text, the level as one byte and the flags as 32 bits,
        // which is the order the daemon reads a trace request in.
        fill = [=](Writer &w) { w.Text(driver).U8(static_cast<std::uint8_t>(lv)).U32(static_cast<std::uint32_t>(fl)); };
    } else if (command == "set-version") {
        if (rest.size() != 1) {
            return Usage("set-version needs MAJOR.MINOR[.SP]");
        }
        std::vector<std::string> parts;
        std::string part;
        // The appended '.' flushes the last part: "6.1.1" gives {"6","1","1"}, while "6..1" or
        // "6.1." produce an empty part that ParseUnsigned refuses.
        for (char c : rest[0] + ".") {
            if (c == '.') {
                parts.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        unsigned long major = 0, minor = 0, sp = 0;
        if (parts.size() < 2 || parts.size() > 3 || !ParseUnsigned(parts[0], 10, 0xFFFF, &major) ||
            !ParseUnsigned(parts[1], 10, 0xFFFF, &minor) || (parts.size() == 3 && !ParseUnsigned(parts[2], 10, 0xFFFF, &sp))) {
            return Usage("'" + rest[0] + "' is not MAJOR.MINOR[.SP] (for example 6.1.1 or 10.0)");
        }
        type = Type::SetVersion;
        fill = [=](Writer &w) {
            // The final zero fills the build-number field, and the daemon keeps the machine's
            // build number when it receives zero.
            w.U32(static_cast<std::uint32_t>(major)).U32(static_cast<std::uint32_t>(minor)).U16(static_cast<std::uint16_t>(sp)).U32(0);
        };
    } else if (command == "set-arch") {
        // i386 and amd64 are accepted as aliases of x86 and x64, although the usage text does not
        // list them.
        static const struct {
            const char *name;
            std::uint16_t value;  // PROCESSOR_ARCHITECTURE_*
        } kArchs[] = {{"x86", 0}, {"i386", 0}, {"x64", 9}, {"amd64", 9}, {"arm", 5}, {"arm64", 12}, {"ia64", 6}};
        if (rest.size() != 1) {
            return Usage("set-arch needs one architecture");
        }
        // An int, so that -1 can mark no match alongside the 16-bit values.
        int found = -1;
        for (const auto &a : kArchs) {
            if (rest[0] == a.name) {
                found = a.value;
            }
        }
        if (found < 0) {
            return Usage("unknown architecture '" + rest[0] + "' (x86, x64, arm, arm64, ia64)");
        }
        type = Type::SetArch;
        fill = [=](Writer &w) { w.U16(static_cast<std::uint16_t>(found)); };
    } else {
        return Usage("unknown command '" + command + "'");
    }

    const std::string dir = simwire::StateDirectory(state);
    if (dir.empty()) {
        return Usage("no state directory: give --state DIR or set SERIALS_MACHINE_DIR");
    }
    // The pipe is created before connecting so that the signal handler and the watch thread always
    // have a descriptor to write to. Only trace waits on it.
    if (::pipe(g_wakeFd) != 0) {
        std::perror("simctl: pipe");
        return kExitFailed;
    }
    std::string error;
    // Pushes other than trace messages are ignored. Each trace message is printed as one line and
    // flushed at once, so piped output stays current.
    auto conn = simclient::Connection::Open(
        simwire::SocketPath(dir),
        [](Type t, Reader &r) {
            if (t == Type::TracePush) {
                const std::string text = r.Text();
                std::lock_guard<std::mutex> lock(g_printMu);
                std::printf("%s\n", text.c_str());
                std::fflush(stdout);
            }
        },
        &error);
    if (!conn) {
        std::fprintf(stderr, "simctl: %s\n", error.c_str());
        return kExitNoMachine;
    }
    std::vector<BYTE> reply;
    // Call returns false when the connection ended before a reply. DaemonError then holds the
    // machine's stated reason if it sent one, such as a refused handshake.
    if (!conn->Call(type, fill, &reply)) {
        const std::string why = conn->DaemonError();
        std::fprintf(stderr, "simctl: the machine closed the connection%s%s\n", why.empty() ? "" : ": ", why.c_str());
        return kExitNoMachine;
    }
    // A reply is an HRESULT and a text, plus, for plug only, the new device's instance id. The id
    // is read and dropped so that every field is consumed before Finish checks the body.
    Reader r(reply);
    const auto hr = static_cast<HRESULT>(r.U32());
    const std::string text = r.Text();
    if (type == Type::Plug) {
        r.Wide();
    }
    if (!r.Finish()) {
        std::fprintf(stderr, "simctl: the machine's answer is garbled (%s)\n", r.Fault().c_str());
        return kExitFailed;
    }
    {
        std::lock_guard<std::mutex> lock(g_printMu);
        // A failure goes to stderr with the program prefix. A newline is added only when the text
        // lacks one; the list text already ends with one.
        std::fprintf(FAILED(hr) ? stderr : stdout, "%s%s%s", FAILED(hr) ? "simctl: " : "", text.c_str(),
                     !text.empty() && text.back() == '\n' ? "" : "\n");
        std::fflush(stdout);
    }
    if (FAILED(hr)) {
        return kExitFailed;
    }
    if (type == Type::Trace) {
        // Messages arrive as pushes until Ctrl-C or the machine stops.
        struct sigaction sa {};
        // Installed without SA_RESTART, so the blocked read below returns EINTR and is retried;
        // the retry reads the byte the handler wrote and ends the wait.
        sa.sa_handler = OnInterrupt;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        // Turns the end of the connection into a byte on the same pipe, so one blocking read waits
        // for either an interrupt or the machine going away.
        std::thread watch([&] {
            conn->WaitUntilClosed();
            const char b = 1;
            (void)!::write(g_wakeFd[1], &b, 1);
        });
        char b;
        while (::read(g_wakeFd[0], &b, 1) < 0 && errno == EINTR) {
        }
        // Checked before Shutdown, so lost reflects the machine's side and not the closing done
        // here.
        const bool lost = !conn->Alive();
        conn->Shutdown();
        watch.join();
        // Only a loss the user did not cause is reported. Both ways of ending exit with 0.
        if (lost && !g_interrupted) {
            std::fprintf(stderr, "simctl: the machine stopped\n");
        }
    }
    return 0;
}
