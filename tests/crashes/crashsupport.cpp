// What the crash harnesses share (see crashsupport.h).
#include "crashsupport.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "win32/programapi.h"
#include "win32/widestring.h"

namespace crashtest {

// The variable counts only when all of it is a decimal number from 1 to 999999. For example, "25"
// gives 25, while "25x", "0", "-3" or an overflowing value fall back to the build's default.
int Scale(const char *variable, int normal, int sanitized)
{
    if (const char *text = std::getenv(variable); text != nullptr && *text != '\0') {
        char *end = nullptr;
        const long v = std::strtol(text, &end, 10);
        if (*end == '\0' && v > 0 && v < 1000000) {
            return static_cast<int>(v);
        }
    }
    return Sanitized() ? sanitized : normal;
}

bool Sanitized()
{
#ifdef CRASHTEST_SANITIZED
    return true;
#else
    return false;
#endif
}

std::uint64_t Seed()
{
    // The text is not checked: strtoull gives 0 for text that is no number, so such a value
    // replays seed 0.
    if (const char *text = std::getenv("SERIALS_CRASH_SEED"); text != nullptr && *text != '\0') {
        return std::strtoull(text, nullptr, 10);
    }
    // Two 32-bit draws fill the high and low halves, and the clock's tick count is mixed in by
    // XOR.
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device() ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::string InstallPort(const daemontest::Daemon &daemon, std::string *error)
{
    const daemontest::ProcessResult r = daemon.Run(
        {std::string(CRASHTEST_DEVCON_DIR) + "/devcon.exe", "install", std::string(CRASHTEST_DEVCON_DIR) + "/ghostport.inf",
         "UMDF\\ghostport"});
    // The id is the text from the start of the line holding ": created" up to that marker; for the
    // line "ROOT\PORTS\0000: created" it is ROOT\PORTS\0000. A non-zero exit or a missing marker
    // gives empty, with stdout and stderr in *error.
    const std::string marker = ": created";
    const size_t at = r.out.find(marker);
    if (r.exitCode != 0 || at == std::string::npos) {
        *error = "devcon.exe install exited " + std::to_string(r.exitCode) + ": " + r.out + r.err;
        return {};
    }
    const size_t start = r.out.rfind('\n', at);
    return r.out.substr(start == std::string::npos ? 0 : start + 1, at - (start == std::string::npos ? 0 : start + 1));
}

bool PortValue(const std::string &instanceId, const char16_t *name, std::string *value)
{
    const auto backend = winplat::CurrentProgramBackend();
    std::u16string key;
    winplat::PropertyData data;
    // 1 selects the device's hardware key. A missing key or value, or a type other than REG_SZ,
    // gives false.
    if (backend->OpenDeviceKey(winplat::Utf8ToUtf16(instanceId), 1 /* DIREG_DEV */, &key) != ERROR_SUCCESS ||
        backend->QueryValue(key, name, &data) != ERROR_SUCCESS || data.type != REG_SZ) {
        return false;
    }
    // The bytes are read as UTF-16 units, and an odd last byte is dropped. Trailing NULs are
    // stripped, so a stored "COM3" with its terminator yields COM3.
    std::u16string text(reinterpret_cast<const char16_t *>(data.data.data()), data.data.size() / 2);
    while (!text.empty() && text.back() == u'\0') {
        text.pop_back();
    }
    *value = winplat::Utf16ToUtf8(text);
    return true;
}

int BindPort(const daemontest::Daemon &daemon, const std::string &instanceId, const std::string &adapter,
             std::string *output)
{
    const daemontest::ProcessResult r =
        daemon.Run({daemontest::ToolPath("portbind"), "--adapter", adapter, instanceId});
    // When given, output receives stdout followed by stderr.
    if (output != nullptr) {
        *output = r.out + r.err;
    }
    return r.exitCode;
}

ProcessLook LookAt(pid_t pid)
{
    ProcessLook look;
    const std::string base = "/proc/" + std::to_string(pid);
    // Reads the Threads and VmRSS lines of /proc/PID/status; a VmRSS of "1234 kB" gives 1234. A
    // missing file or line leaves that count at 0.
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream words(line);
        std::string key;
        size_t value = 0;
        words >> key >> value;
        if (key == "Threads:") {
            look.threads = value;
        } else if (key == "VmRSS:") {
            look.rssKiB = value;
        }
    }
    std::error_code ec;
    // Each entry of /proc/PID/fd is one open descriptor. An error stops the count at what has been
    // counted so far.
    for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++look.descriptors;
    }
    return look;
}

std::string Describe(const ProcessLook &look)
{
    return std::to_string(look.threads) + " threads, " + std::to_string(look.rssKiB) + " KiB resident, " +
           std::to_string(look.descriptors) + " descriptors";
}

}  // namespace crashtest
