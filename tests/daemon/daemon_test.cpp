// The machine daemon as separate processes: its socket, its lock, its
// clients' sessions, and what a malformed client gets.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "protocol/wire.h"
#include "testthread.h"
#include "waituntil.h"
#include "win32/widestring.h"

namespace {

using namespace std::chrono_literals;
using daemontest::Daemon;
using daemontest::ProcessResult;
using daemontest::ToolPath;
using simwire::Type;
using simwire::Writer;
using Clock = std::chrono::steady_clock;

// A connection that speaks the protocol byte by byte, for feeding the
// daemon what no well-behaved client sends.
class RawClient {
public:
    // Creates a Unix stream socket and connects it to `path`. A failed connect is not thrown; it
    // is kept in connected_, so each test asserts Connected() or lets Handshake fail.
    explicit RawClient(const std::string &path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zero-initialised and at most sizeof sun_path - 1 bytes are copied, so sun_path
        // always ends in a NUL. A longer path is cut short rather than overflowing.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    // Closes the descriptor whether or not the connect succeeded.
    ~RawClient() { ::close(fd_); }

    bool Connected() const { return connected_; }
    // Returns whatever simwire::SendAll reports for the whole buffer. The Writer overload sends
    // the writer's framed bytes through this one.
    bool Send(const std::vector<BYTE> &bytes) { return simwire::SendAll(fd_, bytes.data(), bytes.size()); }
    bool Send(const Writer &w) { return Send(w.Frame()); }
    // Half-closes the connection. The daemon reads end of stream, but this side can still read the
    // daemon's answer. The cut-short case and the thousand-request test depend on that.
    void EndWrites() { ::shutdown(fd_, SHUT_WR); }

    // Sends Hello carrying the magic and the protocol version, then waits up to 10 s for one
    // frame. Returns true only if that frame's first byte, the message type, is Welcome.
    bool Handshake()
    {
        if (!Send(Writer(Type::Hello, 0).U32(simwire::kMagic).U32(simwire::kVersion))) {
            return false;
        }
        auto welcome = Receive(10s);
        return welcome && welcome->at(0) == static_cast<BYTE>(Type::Welcome);
    }

    // The next frame's body; nullopt at the end of the connection or after
    // the time-out.
    std::optional<std::vector<BYTE>> Receive(std::chrono::milliseconds timeout)
    {
        // poll returns 0 on time-out and a negative value on error; both give nullopt. poll only
        // waits for the first byte; RecvFrame then reads the whole frame.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return std::nullopt;
        }
        std::vector<BYTE> body;
        std::string fault;
        // Any status other than Ok gives nullopt, and RecvFrame's fault text is dropped. That
        // covers the peer's end of stream as well as a malformed frame.
        if (simwire::RecvFrame(fd_, &body, &fault) != simwire::RecvStatus::Ok) {
            return std::nullopt;
        }
        return body;
    }

    // True when the daemon closed the connection (within the time-out).
    bool Closed(std::chrono::milliseconds timeout)
    {
        // Waits for the socket to become readable. A peeked recv returning 0 means the daemon
        // ended the connection in order. If data is still queued, MSG_PEEK leaves it unread and
        // the answer is false.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        char byte;
        return ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Skips the type byte and the 32-bit request id, then returns the text field that follows. The
// malformed-client test applies it to Error bodies.
std::string Text(const std::vector<BYTE> &body)
{
    simwire::Reader r(body);
    r.U8();
    r.U32();
    return r.Text();
}

// The lines of a text.
std::vector<std::string> Lines(const std::string &text)
{
    // Splits on '\n', and a final newline adds no empty line: "a\nb\n" gives {"a","b"}, while
    // "a\n\nb" gives {"a","","b"}.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        // Moves past the newline just found, or to the end of the text when there is none, which
        // ends the loop.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// `simctl list` until its output holds `text`, or the time-out.
bool WaitForList(const Daemon &daemon, const std::string &text, std::chrono::milliseconds timeout = 10s,
                 std::string *last = nullptr)
{
    // Reruns `simctl list` until a zero exit and the text are both seen. out always holds the
    // latest run, so on time-out the caller's `last` gets the output that failed.
    std::string out;
    const bool listed = testsupport::WaitUntil(
        [&] {
            ProcessResult r = daemon.Run({ToolPath("simctl"), "list"});
            out = r.out;
            return r.exitCode == 0 && out.find(text) != std::string::npos;
        },
        timeout);
    if (!listed && last != nullptr) {
        *last = out;
    }
    return listed;
}

// The path of the first enabled bridge interface `simctl list` shows.
std::string BridgePath(const Daemon &daemon)
{
    // Runs `simctl list` once and scans its lines. A starts-with test picks lines indented as
    // enabled interfaces, and of those only one holding the GUID. The text after the prefix is
    // returned as the path.
    ProcessResult r = daemon.Run({ToolPath("simctl"), "list"});
    const std::string prefix = "    interface enabled  ";
    for (const std::string &line : Lines(r.out)) {
        if (line.rfind(prefix, 0) == 0 && line.find("{4c1e7a52-93d0-4b6f-a8e5-2d71c06b9f34}") != std::string::npos) {
            return line.substr(prefix.size());
        }
    }
    // A non-fatal failure with the whole listing, plus an empty path that callers assert against.
    ADD_FAILURE() << "no bridge interface in:\n" << r.out;
    return {};
}

// Entries of /proc/<pid>/<dir> now: "task" counts threads, "fd" descriptors.
size_t ProcEntries(pid_t pid, const char *dir)
{
    // Uses the error_code overloads, so a /proc directory that is missing or unreadable gives 0,
    // or a partial count, instead of an exception.
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

size_t ThreadCount(pid_t pid) { return ProcEntries(pid, "task"); }

// A clean stop means Stop returns exit code 0 and the daemon's log never mentions "verifier".
void ExpectCleanStop(Daemon &daemon)
{
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
    EXPECT_EQ(daemon.Log().find("verifier"), std::string::npos) << daemon.Log();
}

// ---- The state directory, the lock, the socket ----------------------------------------------

TEST(DaemonTest, TheSocketAndTheStateDirectoryArePrivate)
{
    // lstat inspects the socket file itself. The state directory must be 0700, the socket 0600,
    // and the socket must be gone after a clean stop.
    Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    struct stat st {};
    ASSERT_EQ(::stat(daemon.StateDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(daemon.SocketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ExpectCleanStop(daemon);
    EXPECT_FALSE(std::filesystem::exists(daemon.SocketPath())) << "a clean stop removes its socket";
}

// A second simmachine started on the same state directory must exit 1 with the named message,
// while the first still answers `simctl list`.
TEST(DaemonTest, ASecondDaemonOnTheSameDirectoryIsRefusedAndTheFirstGoesOn)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    ProcessResult second = daemon.Run({ToolPath("simmachine"), "--state", daemon.StateDirectory(), "--drivers",
                                       daemontest::DriverDirectory()});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("another machine already runs on " + daemon.StateDirectory()), std::string::npos)
        << second.err;
    EXPECT_EQ(daemon.Run({ToolPath("simctl"), "list"}).exitCode, 0);
    ExpectCleanStop(daemon);
}

// After a kill the socket file is still there, yet a fresh Start on the same directory must
// succeed and serve requests.
TEST(DaemonTest, AStaleSocketOfACrashedDaemonDoesNotStopTheNext)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    daemon.Kill();
    ASSERT_TRUE(std::filesystem::exists(daemon.SocketPath())) << "a killed daemon leaves its socket behind";
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    EXPECT_EQ(daemon.Run({ToolPath("simctl"), "list"}).exitCode, 0);
    ExpectCleanStop(daemon);
}

TEST(DaemonTest, WithoutADaemonTheFirstCallFailsAtOnceNamingTheSocket)
{
    Daemon daemon;  // never started
    const auto start = Clock::now();
    // "\\\\.\\COM1" is the C++ spelling of \\.\COM1. The call must fail within 10 s and name both
    // the socket path and simmachine on stderr.
    ProcessResult probe = daemon.Run({ToolPath("daemon_probe"), "open", "\\\\.\\COM1"}, {}, 20s);
    EXPECT_EQ(probe.exitCode, 1);
    EXPECT_NE(probe.out.find("open error 21"), std::string::npos) << probe.out;  // ERROR_NOT_READY
    EXPECT_NE(probe.err.find(daemon.SocketPath()), std::string::npos) << probe.err;
    EXPECT_NE(probe.err.find("simmachine"), std::string::npos) << probe.err;
    EXPECT_LT(Clock::now() - start, 10s);

    ProcessResult ctl = daemon.Run({ToolPath("simctl"), "list"});
    // simctl reports an unreachable machine with exit code 3.
    EXPECT_EQ(ctl.exitCode, 3);
    EXPECT_NE(ctl.err.find("is the machine running?"), std::string::npos) << ctl.err;
}

// ---- simctl ------------------------------------------------------------------------------------

TEST(DaemonTest, SimctlPlugsListsAndUnplugsAdapters)
{
    // --no-adapters makes the listing start empty, so after the unplug it must read exactly "no
    // devices\n".
    Daemon daemon;
    ASSERT_TRUE(daemon.Start({"--no-adapters"})) << daemon.Log();
    ProcessResult plug = daemon.Run({ToolPath("simctl"), "plug", "--id", "UNIT-7", "--line", "silent"});
    ASSERT_EQ(plug.exitCode, 0) << plug.err;
    ProcessResult list = daemon.Run({ToolPath("simctl"), "list"});
    EXPECT_NE(list.out.find("adapter UNIT-7 on USB\\VID_2B7D&PID_7A4D&MI_00\\"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("started  driver tetherline.so"), std::string::npos) << list.out;
    EXPECT_EQ(daemon.Run({ToolPath("simctl"), "unplug", "--id", "UNIT-7"}).exitCode, 0);
    EXPECT_EQ(daemon.Run({ToolPath("simctl"), "list"}).out, "no devices\n");
    EXPECT_NE(daemon.Log().find("adapter plugged: UNIT-7"), std::string::npos) << daemon.Log();
    ExpectCleanStop(daemon);
}

TEST(DaemonTest, SimctlRefusesBadArgumentsAndReportsTheMachinesRefusals)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start({"--no-adapters"})) << daemon.Log();
    // In the table, exit code 2 goes with argument errors and 1 with refusals that come back from
    // the machine. Each case names a substring the error output must hold. The id of 127
    // characters is one past the stated limit of 126.
    const struct {
        const char *label;
        std::vector<std::string> args;
        int exitCode;
        const char *message;
    } kCases[] = {
        {"no command", {}, 2, "no command"},
        {"unknown command", {"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {"plug without id", {"plug"}, 2, "plug needs --id TEXT"},
        {"bad version", {"set-version", "ten"}, 2, "is not MAJOR.MINOR[.SP]"},
        {"bad arch", {"set-arch", "vax"}, 2, "unknown architecture 'vax'"},
        {"bad trace flags", {"trace", "ghostport", "--flags", "xyz"}, 2, "is not a 32-bit hex value"},
        {"unknown layout", {"plug", "--id", "A", "--layout", "round"}, 1, "unknown layout 'round'"},
        {"unknown line", {"plug", "--id", "A", "--line", "carrier-pigeon"}, 1, "unknown line kind"},
        {"id too long", {"plug", "--id", std::string(127, 'X')}, 1, "a unique id is 1 to 126"},
        {"unplug unknown", {"unplug", "--id", "NOBODY"}, 1, "no adapter with unique id 'NOBODY'"},
        {"unknown driver", {"trace", "nosuchdriver"}, 1, "unknown driver 'nosuchdriver'"},
    };
    // SCOPED_TRACE tags each failure with its case's label.
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> argv = {ToolPath("simctl")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessResult r = daemon.Run(argv);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // None of the refused commands may have left an adapter behind.
    EXPECT_EQ(daemon.Run({ToolPath("simctl"), "list"}).out, "no devices\n") << "nothing was plugged";
    ExpectCleanStop(daemon);
}

TEST(DaemonTest, SimctlStopEndsTheMachineCleanly)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    // simctl stop must succeed by itself. Log line "simmachine: stopped" then shows the daemon
    // ended its own way.
    ProcessResult r = daemon.Run({ToolPath("simctl"), "stop"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The daemon exits by itself; Stop's SIGTERM then finds it gone or going.
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Log();
    EXPECT_NE(daemon.Log().find("simmachine: stopped"), std::string::npos) << daemon.Log();
}

// ---- Malformed clients --------------------------------------------------------------------------

TEST(DaemonTest, AMalformedMessageGetsAnErrorAndLosesOnlyItsOwnConnection)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start({"--no-adapters"})) << daemon.Log();
    // The bystander connects and handshakes before any bad client. It must keep being served after
    // each one is cut off.
    RawClient bystander(daemon.SocketPath());
    ASSERT_TRUE(bystander.Connected() && bystander.Handshake());

    // Builds a frame whose little-endian length prefix need not match the body. For example,
    // frame(3, {1,2,3}) gives 03 00 00 00 01 02 03. An oversized or cut-short message is made by
    // lying in that prefix.
    auto frame = [](std::uint32_t length, std::vector<BYTE> body) {
        // The length goes in front of the body in place: GCC 12 at -O3
        // misreads the growth of a 4-byte vector (-Warray-bounds).
        const BYTE prefix[4] = {static_cast<BYTE>(length), static_cast<BYTE>(length >> 8),
                                static_cast<BYTE>(length >> 16), static_cast<BYTE>(length >> 24)};
        body.insert(body.begin(), prefix, prefix + 4);
        return body;
    };
    // 64 bytes cycling through the text's 56-byte array. The 56 counts its terminating NUL, so
    // every 56th byte is zero. The first four bytes, read as a length, give a huge value, which is
    // why the case expects "longer than the limit".
    std::vector<BYTE> garbage(64);
    for (size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<BYTE>("This is not the machine's protocol at all, it is text!\n"[i % 56]);
    }
    // A Hello announcing version 99, sent without any handshake before it.
    std::vector<BYTE> wrongVersion = Writer(Type::Hello, 0).U32(simwire::kMagic).U32(99).Frame();
    // A Close carrying its 64-bit file id plus one 32-bit field too many.
    std::vector<BYTE> leftOver = Writer(Type::Close, 1).U64(1).U32(7).Frame();
    std::vector<BYTE> pastEnd = Writer(Type::Open, 1).U32(0x7FFFFFFF).Frame();  // a name "longer" than the message
    // Type 200 is cast in; the case expects it to be refused as unknown.
    std::vector<BYTE> unknownType = Writer(static_cast<Type>(200), 1).Frame();
    const struct {
        const char *label;
        bool handshake;
        std::vector<BYTE> bytes;
        bool endWrites;  // then end the connection's writing half
        const char *fault;
    } kCases[] = {
        {"garbage instead of a handshake", false, garbage, false, "longer than the limit"},
        {"a wrong protocol version", false, wrongVersion, false, "protocol version 99"},
        {"an oversized message", true, frame(0xFFFFFFF0u, {}), false, "longer than the limit"},
        {"a message too short for its id", true, frame(3, {1, 2, 3}), false, "too short"},
        {"a message cut short", true, frame(100, std::vector<BYTE>(10, 0x0B)), true, "closed inside a message"},
        {"a field past the end", true, pastEnd, false, "ends inside a UTF-16 string"},
        {"bytes left over", true, leftOver, false, "left over"},
        {"an unknown type", true, unknownType, false, "unknown message type 200"},
    };
    // Each case uses a fresh connection, handshaking first only when the case asks. The daemon
    // must answer with an Error frame whose text holds the fault, and then close that connection.
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.label);
        RawClient bad(daemon.SocketPath());
        ASSERT_TRUE(bad.Connected());
        if (c.handshake) {
            ASSERT_TRUE(bad.Handshake());
        }
        // The bad bytes go out exactly as built. For the cut-short case, the following half-close
        // is what makes the daemon see the stream end inside the declared 100 bytes.
        ASSERT_TRUE(bad.Send(c.bytes));
        if (c.endWrites) {
            bad.EndWrites();
        }
        auto error = bad.Receive(10s);
        ASSERT_TRUE(error.has_value()) << "no answer";
        EXPECT_EQ(error->at(0), static_cast<BYTE>(Type::Error));
        EXPECT_NE(Text(*error).find(c.fault), std::string::npos) << Text(*error);
        EXPECT_TRUE(bad.Closed(10s)) << "the daemon keeps talking to a client that broke the protocol";

        // The client connected before goes on being served.
        ASSERT_TRUE(bystander.Send(Writer(Type::List, 42)));
        auto reply = bystander.Receive(10s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->at(0), static_cast<BYTE>(Type::Reply));
    }
    // The daemon's log must record the refusals.
    EXPECT_NE(daemon.Log().find("client refused"), std::string::npos) << daemon.Log();
    ExpectCleanStop(daemon);
}

// ---- Sessions ----------------------------------------------------------------------------------

TEST(DaemonTest, AClientKilledWithARequestPendingLeavesNothingBehind)
{
    Daemon daemon;
    // One adapter named SOLO gives a bridge interface for the probe to read from.
    ASSERT_TRUE(daemon.Start({"--adapter", "SOLO"})) << daemon.Log();
    const std::string path = BridgePath(daemon);
    ASSERT_FALSE(path.empty());

    auto reader = daemon.Spawn({ToolPath("daemon_probe"), "read", path});
    ASSERT_TRUE(reader->WaitForOutput("reading")) << reader->Wait().err;
    std::string last;
    // Listing one handle and one pending request shows the probe's read really waits in the
    // daemon.
    ASSERT_TRUE(WaitForList(daemon, "open handles 1  pending requests 1", 10s, &last)) << last;

    reader->Signal(SIGKILL);
    // 128 + SIGKILL is the exit code Wait reports for a process killed by that signal.
    EXPECT_EQ(reader->Wait().exitCode, 128 + SIGKILL);
    // The trailing newline requires the driver's line to end right after its name. The failure
    // message reads that as no handle or request left.
    ASSERT_TRUE(WaitForList(daemon, "started  driver tetherline.so\n", 10s, &last))
        << "the dead client's handle and request are still there:\n" << last;

    // The device is served as before: another program opens it and reads.
    auto again = daemon.Spawn({ToolPath("daemon_probe"), "open", path});
    EXPECT_TRUE(again->WaitForOutput("open ok")) << again->Wait().out;
    // Closing the probe's input lets it finish, and it must then exit 0.
    again->CloseInput();
    EXPECT_EQ(again->Wait().exitCode, 0);
    ExpectCleanStop(daemon);
}

// Descriptors of the daemon now.
size_t DescriptorCount(pid_t pid) { return ProcEntries(pid, "fd"); }

// A dead client's connection is let go when it ends, not when the next
// client happens to connect: on a machine nobody else talks to, its socket
// and threads would stay.
TEST(DaemonTest, AKilledClientsConnectionIsLetGoWithoutAnotherClientArriving)
{
    // Baselines for descriptors and threads are taken before any client connects. After the kill
    // they must fall back to at most those counts, with no other client arriving.
    Daemon daemon;
    ASSERT_TRUE(daemon.Start({"--adapter", "SOLO"})) << daemon.Log();
    // Before any client came.
    const size_t descriptors = DescriptorCount(daemon.Pid());
    const size_t threads = ThreadCount(daemon.Pid());
    const std::string path = BridgePath(daemon);
    ASSERT_FALSE(path.empty());

    auto reader = daemon.Spawn({ToolPath("daemon_probe"), "read", path});
    ASSERT_TRUE(reader->WaitForOutput("reading")) << reader->Wait().err;
    reader->Signal(SIGKILL);
    EXPECT_EQ(reader->Wait().exitCode, 128 + SIGKILL);

    // WaitUntil's result is ignored; the two EXPECT_LE lines after it report a failure with the
    // actual counts.
    testsupport::WaitUntil([&] {
        return DescriptorCount(daemon.Pid()) <= descriptors && ThreadCount(daemon.Pid()) <= threads;
    });
    EXPECT_LE(DescriptorCount(daemon.Pid()), descriptors);
    EXPECT_LE(ThreadCount(daemon.Pid()), threads);
    ExpectCleanStop(daemon);
}

TEST(DaemonTest, AThousandPendingRequestsCostNoThousandThreads)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start({"--adapter", "SOLO"})) << daemon.Log();
    const std::string path = BridgePath(daemon);
    ASSERT_FALSE(path.empty());
    // Thread count with the adapter up and no client, the baseline for the limit below.
    const size_t idleThreads = ThreadCount(daemon.Pid());

    RawClient client(daemon.SocketPath());
    ASSERT_TRUE(client.Connected() && client.Handshake());
    // An Open carries the UTF-16 path, the access mask and a further 32-bit zero. The reply body
    // is the type byte, the request id, a 32-bit status and a 64-bit file id, read in that order.
    ASSERT_TRUE(client.Send(Writer(Type::Open, 1).Wide(winplat::Utf8ToUtf16(path)).U32(GENERIC_READ).U32(0)));
    auto opened = client.Receive(10s);
    ASSERT_TRUE(opened.has_value());
    simwire::Reader r(*opened);
    r.U8();
    r.U32();
    ASSERT_EQ(r.U32(), static_cast<std::uint32_t>(S_OK));
    const std::uint64_t file = r.U64();

    // Request ids 100 to 1099 keep every read distinct from the Open's id 1. Each read asks for 64
    // bytes on the same file.
    constexpr int kRequests = 1000;
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(client.Send(Writer(Type::Read, 100 + i).U64(file).U32(64)));
    }
    std::string last;
    ASSERT_TRUE(WaitForList(daemon, "pending requests 1000", 20s, &last)) << last;
    // A thousand waiting reads may add fewer than 50 threads to the daemon.
    EXPECT_LT(ThreadCount(daemon.Pid()), idleThreads + 50);

    // The connection's end cancels them all.
    client.EndWrites();
    // The driver's line must end at its name again, which takes up to 20 s for the daemon to
    // cancel every request.
    ASSERT_TRUE(WaitForList(daemon, "started  driver tetherline.so\n", 20s, &last)) << last;
    ExpectCleanStop(daemon);
}

}  // namespace

namespace {

// ---- The client library in this process ---------------------------------------------------------

HANDLE OpenPath(const std::string &path)
{
    // Converts the path to UTF-16, then opens for reading and writing, with share mode 0 and only
    // an existing path. It goes through whichever backend the process uses, so callers switch to
    // the client backend first.
    const std::u16string wide = winplat::Utf8ToUtf16(path);
    return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A ReadFile on another thread, whose end the test waits for with a time-out.
struct BlockedRead {
    // The read starts in the member initializer. error is declared before thread, so it is
    // initialised before the thread can write it; with the order swapped, its initializer could
    // overwrite the thread's result.
    explicit BlockedRead(HANDLE h)
        : thread([this, h] {
              BYTE buffer[64];
              DWORD done = 0;
              // Stores ERROR_SUCCESS or the thread's GetLastError, which only this thread can read
              // correctly.
              error = ReadFile(h, buffer, sizeof buffer, &done, nullptr) ? ERROR_SUCCESS : GetLastError();
          })
    {
    }
    bool WaitFinished(std::chrono::milliseconds timeout) const { return thread.WaitDone(timeout); }
    DWORD error = 0;  // read once WaitFinished returned true
    testsupport::TestThread thread;
};

// A daemon with one adapter, and this process's handle on its bridge with a
// read pending on another thread.
class PendingReadTest : public ::testing::Test {
protected:
    // A fatal ASSERT here ends SetUp, and gtest then skips the test body. Each test starts only
    // once the daemon lists the pending read.
    void SetUp() override
    {
        ASSERT_TRUE(daemon_.Start({"--adapter", "SOLO"})) << daemon_.Log();
        path_ = BridgePath(daemon_);
        // Switching this process to the client backend before OpenPath makes CreateFileW and
        // ReadFile talk to the daemon.
        daemon_.UseClientBackend();
        handle_ = OpenPath(path_);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE) << GetLastError();
        read_ = std::make_unique<BlockedRead>(handle_);
        std::string last;
        ASSERT_TRUE(WaitForList(daemon_, "pending requests 1", 10s, &last)) << last;
    }

    Daemon daemon_;
    std::string path_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<BlockedRead> read_;
};

TEST_F(PendingReadTest, CloseHandleOnOneThreadEndsAReadWaitingOnAnother)
{
    // The handle is closed on the main thread while the read waits on the other one; the read must
    // end aborted.
    EXPECT_TRUE(CloseHandle(handle_));
    ASSERT_TRUE(read_->WaitFinished(10s)) << "the read still waits after its handle was closed";
    EXPECT_EQ(read_->error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    read_.reset();
    ExpectCleanStop(daemon_);
}

TEST_F(PendingReadTest, ADaemonThatDiesEndsWaitingCallsAndARestartedOneIsReachedAgain)
{
    // Killing the daemon must end the waiting read with ERROR_NOT_READY. After a restart, the old
    // handle reads as invalid and a fresh open of the new bridge path works.
    daemon_.Kill();
    ASSERT_TRUE(read_->WaitFinished(10s)) << "a call waits on a daemon that is gone";
    EXPECT_EQ(read_->error, static_cast<DWORD>(ERROR_NOT_READY));
    read_.reset();
    ASSERT_TRUE(daemon_.Start({"--adapter", "SOLO"})) << daemon_.Log();
    // The old handle belongs to the dead daemon's session.
    BYTE buffer[4];
    DWORD done = 0;
    EXPECT_FALSE(ReadFile(handle_, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(handle_);
    HANDLE again = OpenPath(BridgePath(daemon_));
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(again);
    ExpectCleanStop(daemon_);
}

TEST(ClientTest, AHugeReadIsRefusedBeforeAnythingIsAllocated)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start({"--adapter", "SOLO"})) << daemon.Log();
    daemon.UseClientBackend();
    HANDLE h = OpenPath(BridgePath(daemon));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    BYTE small[16];
    // A value ReadFile would not leave behind, so the expected 0 shows the call really wrote done.
    DWORD done = 0xDEADBEEF;
    // The length is the program's promise about its buffer; the machine
    // refuses a length it will not hold, whatever the buffer.
    EXPECT_FALSE(ReadFile(h, small, 0xFFFFFFFFu, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_EQ(done, 0u);
    CloseHandle(h);

    // The same length sent raw reaches the daemon's own check.
    RawClient raw(daemon.SocketPath());
    ASSERT_TRUE(raw.Connected() && raw.Handshake());
    ASSERT_TRUE(raw.Send(Writer(Type::Open, 1).Wide(winplat::Utf8ToUtf16(BridgePath(daemon))).U32(GENERIC_READ).U32(0)));
    auto opened = raw.Receive(10s);
    ASSERT_TRUE(opened.has_value());
    simwire::Reader r(*opened);
    r.U8();
    r.U32();
    ASSERT_EQ(r.U32(), static_cast<std::uint32_t>(S_OK));
    // The file id is taken straight from the Open reply's 64-bit field.
    ASSERT_TRUE(raw.Send(Writer(Type::Read, 2).U64(r.U64()).U32(0xFFFFFFFFu)));
    auto refused = raw.Receive(10s);
    ASSERT_TRUE(refused.has_value());
    // The refusal must carry request id 2 and the Win32 error as an HRESULT; its type byte is
    // skipped unchecked.
    simwire::Reader rr(*refused);
    rr.U8();
    EXPECT_EQ(rr.U32(), 2u);
    EXPECT_EQ(rr.U32(), static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES)));
    ExpectCleanStop(daemon);
}

// ---- Traces ----------------------------------------------------------------------------------

TEST(DaemonTest, SimctlTracePrintsADriversMessagesUntilInterrupted)
{
    // The trace is started before the plug, so the driver messages caused by plugging TRACED reach
    // it.
    Daemon daemon;
    ASSERT_TRUE(daemon.Start({"--no-adapters"})) << daemon.Log();
    auto trace = daemon.Spawn({ToolPath("simctl"), "trace", "tetherline", "--level", "5", "--flags", "FFFFFFFF"});
    ASSERT_TRUE(trace->WaitForOutput("tracing tetherline at level 5 with flags 0xFFFFFFFF")) << trace->Wait().err;
    ASSERT_EQ(daemon.Run({ToolPath("simctl"), "plug", "--id", "TRACED"}).exitCode, 0);
    // A message: sequence, the source's message GUID and number.
    EXPECT_TRUE(trace->WaitForOutput("}#")) << trace->Wait().out;
    // SIGINT is how the trace ends; it must then exit 0.
    trace->Signal(SIGINT);
    ProcessResult r = trace->Wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // "<sequence> {<message GUID>}#<number> <arguments>"
    bool traced = false;
    // A line matches when all characters before the first space are digits and a '{' follows the
    // space. "}#" must sit at space + 38: 1 for the brace plus 36 for the GUID text puts '}' at
    // offset 38.
    for (const std::string &line : Lines(r.out)) {
        const size_t space = line.find(' ');
        traced |= space != std::string::npos && space > 0 &&
                  line.find_first_not_of("0123456789") == space && line.compare(space + 1, 1, "{") == 0 &&
                  line.find("}#", space) == space + 38;
    }
    EXPECT_TRUE(traced) << r.out;
    ExpectCleanStop(daemon);
}

}  // namespace

namespace {

// Opens `path` on a raw connection; the daemon's file id, or 0.
std::uint64_t RawOpen(RawClient &client, const std::string &path, std::uint32_t id)
{
    // Returns 0 when the send fails, no reply comes in 10 s, or the status is a failing HRESULT.
    // Neither the reply's type nor its id is checked.
    if (!client.Send(Writer(Type::Open, id).Wide(winplat::Utf8ToUtf16(path)).U32(GENERIC_READ).U32(0))) {
        return 0;
    }
    auto reply = client.Receive(10s);
    if (!reply) {
        return 0;
    }
    simwire::Reader r(*reply);
    r.U8();
    r.U32();
    const auto hr = static_cast<HRESULT>(r.U32());
    const std::uint64_t file = r.U64();
    return SUCCEEDED(hr) ? file : 0;
}

// The status of the reply to request `id` (the first reply that arrives).
std::optional<std::uint32_t> ReplyStatus(RawClient &client, std::uint32_t id)
{
    // Reads only the next frame. Anything other than a Reply carrying `id` gives nullopt, which
    // compares unequal to any status in the EXPECT_EQ calls.
    auto reply = client.Receive(10s);
    if (!reply || reply->at(0) != static_cast<BYTE>(Type::Reply)) {
        return std::nullopt;
    }
    simwire::Reader r(*reply);
    r.U8();
    if (r.U32() != id) {
        return std::nullopt;
    }
    return r.U32();
}

TEST(DaemonTest, AHandleOfOneProgramIsInvalidInAnother)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start({"--adapter", "SOLO"})) << daemon.Log();
    const std::string path = BridgePath(daemon);
    RawClient owner(daemon.SocketPath());
    RawClient other(daemon.SocketPath());
    // Handshake also fails on a connection that never connected, so Connected needs no separate
    // check.
    ASSERT_TRUE(owner.Handshake() && other.Handshake());
    const std::uint64_t file = RawOpen(owner, path, 1);
    ASSERT_NE(file, 0u);

    const std::uint32_t invalidHandle = static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    // An Ioctl on the owner's file id: a zero 32-bit field, an empty byte field and a 4. From the
    // other connection it must be refused as an invalid handle, as must a Close.
    ASSERT_TRUE(other.Send(Writer(Type::Ioctl, 2).U64(file).U32(0).Bytes(nullptr, 0).U32(4)));
    EXPECT_EQ(ReplyStatus(other, 2), invalidHandle);
    ASSERT_TRUE(other.Send(Writer(Type::Close, 3).U64(file)));
    EXPECT_EQ(ReplyStatus(other, 3), invalidHandle);

    // Still the owner's: its close works (once).
    ASSERT_TRUE(owner.Send(Writer(Type::Close, 4).U64(file)));
    EXPECT_EQ(ReplyStatus(owner, 4), static_cast<std::uint32_t>(S_OK));
    // A second Close of the same id by its owner is refused like a foreign one.
    ASSERT_TRUE(owner.Send(Writer(Type::Close, 5).U64(file)));
    EXPECT_EQ(ReplyStatus(owner, 5), invalidHandle);
    ExpectCleanStop(daemon);
}

}  // namespace

namespace {

TEST(DaemonTest, AdaptersComeFromTheStateDirectorysConfigurationFile)
{
    Daemon daemon;
    {
        // The inner scope closes and flushes the file before Start reads it. It holds a comment
        // line, a blank line, and a line whose layout and line fall back to defaults after an
        // inline comment.
        std::ofstream conf(daemon.StateDirectory() + "/adapters.conf");
        conf << "# the adapters of this machine\n"
                "CONFIGURED-1 standard silent\n"
                "\n"
                "CONFIGURED-2   # layout and line by default\n";
    }
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    ProcessResult list = daemon.Run({ToolPath("simctl"), "list"});
    EXPECT_NE(list.out.find("adapter CONFIGURED-1 on "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("adapter CONFIGURED-2 on "), std::string::npos) << list.out;
    // With a configuration present, the default LOOPBACK adapters must not appear.
    EXPECT_EQ(list.out.find("LOOPBACK"), std::string::npos) << "the defaults are not added to a configuration";
    ExpectCleanStop(daemon);

    {
        std::ofstream conf(daemon.StateDirectory() + "/adapters.conf");
        // The second line has an unknown layout. Start must fail and the log must name the file,
        // the line number 2 and the reason.
        conf << "GOOD\nBAD round loopback\n";
    }
    EXPECT_FALSE(daemon.Start());
    EXPECT_NE(daemon.Log().find("adapters.conf:2: unknown layout 'round'"), std::string::npos) << daemon.Log();
}

TEST(DaemonTest, WithoutConfigurationTwoLoopbackAdaptersWithDistinct64CharacterIds)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    ProcessResult list = daemon.Run({ToolPath("simctl"), "list"});
    std::vector<std::string> ids;
    for (const std::string &line : Lines(list.out)) {
        if (line.rfind("adapter ", 0) == 0) {
            // The id is the text between the 8 characters of "adapter " and " on ": "adapter X on
            // Y" gives "X". Without " on ", the length wraps around and substr takes the rest of
            // the line.
            ids.push_back(line.substr(8, line.find(" on ") - 8));
        }
    }
    ASSERT_EQ(ids.size(), 2u) << list.out;
    EXPECT_EQ(ids[0].size(), 64u);
    EXPECT_EQ(ids[1].size(), 64u);
    EXPECT_NE(ids[0], ids[1]);
    ExpectCleanStop(daemon);
}

TEST(ClientTest, DeviceChangesReachSubscribersInOrder)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start({"--no-adapters"})) << daemon.Log();
    // The handle from UseClientBackend gives access to subscriptions while this process talks to
    // the daemon.
    auto backend = daemon.UseClientBackend();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<winplat::DeviceChange> changes;
    // The mutex and condition variable let the test wait for changes handed to the callback,
    // whichever thread runs it.
    const auto id = backend->SubscribeDeviceChanges([&](const winplat::DeviceChange &c) {
        std::lock_guard<std::mutex> lock(mu);
        changes.push_back(c);
        cv.notify_all();
    });
    // An id of 0 marks a failed subscription.
    ASSERT_NE(id, 0u);
    ASSERT_EQ(daemon.Run({ToolPath("simctl"), "plug", "--id", "ARRIVING"}).exitCode, 0);
    ASSERT_EQ(daemon.Run({ToolPath("simctl"), "unplug", "--id", "ARRIVING"}).exitCode, 0);
    {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate form returns false on time-out, and the ASSERT then reports how many
        // changes came. The arrival must precede the removal, with the same path on both.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return changes.size() >= 2; })) << changes.size();
        EXPECT_EQ(changes[0].kind, winplat::DeviceChange::Kind::Arrival);
        EXPECT_EQ(changes[1].kind, winplat::DeviceChange::Kind::RemoveComplete);
        EXPECT_EQ(changes[0].path, changes[1].path);
        EXPECT_NE(winplat::Utf16ToUtf8(changes[0].path).find("{4c1e7a52-93d0-4b6f-a8e5-2d71c06b9f34}"),
                  std::string::npos);
    }
    backend->UnsubscribeDeviceChanges(id);
    ExpectCleanStop(daemon);
}

}  // namespace

namespace {

// ---- COM ports (the device console's calls, through this process's client backend) -------

// A ghostport COM port made as the device console makes one; its "COMn".
std::string MakePort(winplat::ProgramBackend &backend)
{
    // Registers a root device of the Ports class with the hardware id UMDF\ghostport, then
    // installs ghostport.inf for it. The port's name is read from the device key's PortName value.
    const GUID portsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
    std::u16string instanceId;
    DWORD e = backend.RegisterRootDevice(u"Ports", portsClass, {u"UMDF\\ghostport"}, &instanceId);
    EXPECT_EQ(e, static_cast<DWORD>(ERROR_SUCCESS));
    e = backend.UpdateDriver(u"UMDF\\ghostport",
                             winplat::Utf8ToUtf16(daemontest::DriverDirectory() + "/ghostport.inf"));
    EXPECT_EQ(e, static_cast<DWORD>(ERROR_SUCCESS));
    std::u16string key;
    winplat::PropertyData name;
    if (backend.OpenDeviceKey(instanceId, 1 /* DIREG_DEV */, &key) != ERROR_SUCCESS ||
        backend.QueryValue(key, u"PortName", &name) != ERROR_SUCCESS) {
        ADD_FAILURE() << "the new port has no PortName";
        return {};
    }
    // The value's bytes are taken as UTF-16 units, size / 2 of them, so an odd last byte is
    // dropped.
    std::u16string com(reinterpret_cast<const char16_t *>(name.data.data()), name.data.size() / 2);
    // Strips trailing NULs from the value: "COM5\0" becomes "COM5".
    while (!com.empty() && com.back() == u'\0') {
        com.pop_back();
    }
    return winplat::Utf16ToUtf8(com);
}

TEST(PortTest, ASecondOpenOfAPortFailsWithBusyAcrossTwoPrograms)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    auto backend = daemon.UseClientBackend();
    const std::string com = MakePort(*backend);
    ASSERT_FALSE(com.empty());
    const std::string path = "\\\\.\\" + com;

    // The holder keeps the port open until its input is closed. Meanwhile the second program's
    // open must fail with error 170, and after the holder's close a third open must succeed.
    auto holder = daemon.Spawn({ToolPath("daemon_probe"), "open", path});
    ASSERT_TRUE(holder->WaitForOutput("open ok")) << holder->Wait().out;
    ProcessResult second = daemon.Run({ToolPath("daemon_probe"), "open", path});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.out.find("open error 170"), std::string::npos) << second.out;
    holder->CloseInput();
    EXPECT_EQ(holder->Wait().exitCode, 0);
    // Free again once the holder closed it.
    auto third = daemon.Spawn({ToolPath("daemon_probe"), "open", path});
    EXPECT_TRUE(third->WaitForOutput("open ok")) << third->Wait().out;
    third->CloseInput();
    EXPECT_EQ(third->Wait().exitCode, 0);
    ExpectCleanStop(daemon);
}

TEST(PortTest, AClientKilledWaitingOnMaskFreesThePortForTheNext)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    auto backend = daemon.UseClientBackend();
    const std::string com = MakePort(*backend);
    ASSERT_FALSE(com.empty());
    const std::string path = "\\\\.\\" + com;

    // The waiter blocks on the port. The listing of one handle and one pending request shows its
    // wait reached the daemon.
    auto waiter = daemon.Spawn({ToolPath("daemon_probe"), "waitmask", path});
    ASSERT_TRUE(waiter->WaitForOutput("waiting")) << waiter->Wait().out;
    std::string last;
    ASSERT_TRUE(WaitForList(daemon, "open handles 1  pending requests 1", 10s, &last)) << last;
    // Meanwhile another program is refused the port it holds.
    EXPECT_NE(daemon.Run({ToolPath("daemon_probe"), "open", path}).out.find("open error 170"), std::string::npos);

    waiter->Signal(SIGKILL);
    EXPECT_EQ(waiter->Wait().exitCode, 128 + SIGKILL);
    // Once the waiter is killed, a new open must succeed without any explicit close.
    auto next = daemon.Spawn({ToolPath("daemon_probe"), "open", path});
    EXPECT_TRUE(next->WaitForOutput("open ok")) << next->Wait().out;
    next->CloseInput();
    EXPECT_EQ(next->Wait().exitCode, 0);
    ExpectCleanStop(daemon);
}

}  // namespace
