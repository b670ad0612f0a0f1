// Program I/O to a driver, driven by fuzz input: opens, closes, reads,
// writes and I/O control requests (known and random codes, any input and
// output sizes and contents) in any order, several files at once, with
// requests left pending. Each input runs in a session of its own, which is
// closed at its end (cancelling what is still pending); every request must
// then have completed within a bound, no more than the caller's length may
// come back, and the device must still run with no file or request left.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace fuzzsupport {

struct IoTarget {
    simmachine::Machine *machine = nullptr;
    std::u16string instanceId;  // the device under test
    std::u16string path;        // what programs open
    std::vector<ULONG> codes;   // control codes the driver knows
    // Bytes arriving on the adapter's line, for reads and events to see.
    std::function<void(const std::vector<uint8_t> &)> receive;
};

void RunIoInput(const IoTarget &target, const uint8_t *data, size_t size);

// The control codes of the serial class.
std::vector<ULONG> SerialCodes();

}  // namespace fuzzsupport
