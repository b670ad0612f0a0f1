// What the fuzz targets share: a simulated machine on the build's driver
// directory whose verifier stops the run, the driver libraries kept mapped
// for the whole run, and a way to stop with a message that libFuzzer reports
// as a crash (keeping the input).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace fuzzsupport {

// Prints "fuzz: <message>" and aborts.
[[noreturn]] void Fail(const std::string &message);
#define FUZZ_CHECK(condition, message)                                                   \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            ::fuzzsupport::Fail(std::string(#condition " failed: ") + (message));         \
        }                                                                                \
    } while (0)

// The build's driver directory (INF files and driver libraries).
std::string DriverDirectory();

// A machine on the driver directory with the verifier on and no devices;
// any verifier report aborts the run. Both drivers have been loaded and are
// kept mapped for good: libFuzzer reads the coverage counters of every
// library it saw loaded, so none may be unloaded under it.
std::unique_ptr<simmachine::Machine> NewMachine();

// Counts outstanding completions; Wait fails the run when they do not all
// arrive within the bound (a hang).
class Outstanding {
public:
    void Add();
    void Done();
    void WaitAll(std::chrono::milliseconds bound, const std::string &what);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t count_ = 0;
};

// A new private directory for one run, on a memory file system when there
// is one (state files are flushed to disk on every write).
std::string TempDirectory(const std::string &prefix);

// A unique id as the drivers hand it out: the code units little-endian,
// cut to 64 and zero padded to 128 bytes.
std::vector<uint8_t> IdBytes(const std::u16string &id);

}  // namespace fuzzsupport
