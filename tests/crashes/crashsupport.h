// What the crash harnesses share: their scale and seed, ports made as the
// device console makes them, and a look at a process from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "daemon_fixture.h"

namespace crashtest {

// A number from the environment (the long runs set them), else the default
// of this build: `normal`, or `sanitized` under a sanitizer.
int Scale(const char *variable, int normal, int sanitized);
// A sanitizer build (memory and time behave otherwise there).
bool Sanitized();
// SERIALS_CRASH_SEED, else a fresh one.
std::uint64_t Seed();

// The test's backend in this process, for the helpers below.
struct Port {
    std::string instanceId;  // ROOT\PORTS\0000
    std::string com;         // COM3
    std::string Path() const { return "\\\\.\\" + com; }
};

// `devcon.exe install ghostport.inf UMDF\ghostport`; the instance id it
// reports, or empty (*error says why).
std::string InstallPort(const daemontest::Daemon &daemon, std::string *error);
// A value of the device's hardware key as text (REG_SZ), through this
// process's program backend; false when it has none.
bool PortValue(const std::string &instanceId, const char16_t *name, std::string *value);
// `portbind --adapter ID INSTANCE`; its exit code (0: bound).
int BindPort(const daemontest::Daemon &daemon, const std::string &instanceId, const std::string &adapter,
             std::string *output = nullptr);

struct ProcessLook {
    size_t threads = 0;
    size_t rssKiB = 0;
    size_t descriptors = 0;
};
ProcessLook LookAt(pid_t pid);
std::string Describe(const ProcessLook &look);

}  // namespace crashtest
