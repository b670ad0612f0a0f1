// The machine daemon: one simulated PC serving programs over a Unix socket.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace simdaemon {

struct AdapterSpec {
    std::string uniqueId;
    std::string layout = "standard";
    std::string line = "loopback";
};

struct DaemonOptions {
    std::string stateDirectory;   // resolved already
    std::string driverDirectory;  // INF files and driver libraries
    std::vector<AdapterSpec> adapters;
    int readyFd = -1;  // written "ready\n" and closed once clients are served
};

// Runs until SIGTERM, SIGINT or a Stop request; the exit code.
int RunDaemon(const DaemonOptions &options);

// "standard", "vendor-second", ...: the layouts simctl may name.
std::vector<std::string> LayoutNames();
bool KnownLayout(const std::string &name);
bool KnownLine(const std::string &name);

}  // namespace simdaemon
