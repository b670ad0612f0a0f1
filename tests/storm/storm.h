// The removal storm: rounds of adapters pulled out from under a busy port
// and plugged in again, on any machine a program can reach.
//
// Each round starts with the port bound to a loopback adapter and open,
// four writer threads, four reader threads (wait-on-mask, then read) and a
// thread changing the baud rate. At a moment the round's seed picks, the
// adapter goes: unplugged (surprise), or removed in order (asked first; the
// removal is refused by a driver or a program holding the adapter in some
// rounds), and unless refused, an adapter with the same unique id comes
// back. Then every thread must end in time, the machine must have reported
// nothing, the port must be bound again by itself and 64 KiB must come back
// through the loopback intact.
//
// Everything is reached through the program API (CreateFileW, ReadFile,
// DeviceIoControl, the backend's device console steps); what a program
// cannot do (plug and unplug, read the machine's reports) is the target's.
//
// A failing round names its seed; STORM_SEED=<seed> starts a run with that
// round, STORM_ROUNDS=<n> sets the number of rounds.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace storm {

// A machine the storm runs on.
class StormTarget {
public:
    virtual ~StormTarget() = default;

    virtual std::string Name() const = 0;
    // A directory with ghostport.inf, tetherline.inf and vetodriver.inf (a
    // driver that holds every adapter open and refuses orderly removal).
    virtual std::string DriverDirectory() const = 0;
    // Plugs a standard adapter whose line is looped back; false with *error.
    virtual bool Plug(const std::u16string &uniqueId, std::u16string *instanceId, std::string *error) = 0;
    // Pulls the adapter out (also after an orderly removal took its node).
    virtual bool Unplug(const std::u16string &instanceId, std::string *error) = 0;
    // What went wrong inside the machine so far: verifier reports, a daemon
    // that died. One line each, in order; the list only grows.
    virtual std::vector<std::string> Faults() = 0;
    // Waits until the port reads from this adapter; targets that cannot see
    // the adapter return true (the loopback shows it then).
    virtual bool WaitUntilRead(const std::u16string &instanceId, std::chrono::milliseconds timeout) = 0;
    // The baud rate the adapter was last given, where the target can see it.
    virtual std::optional<ULONG> AdapterBaudRate(const std::u16string &instanceId) = 0;
    // The framework objects a device holds, by kind, where the target can
    // see them: a port that is back where a round began holds what it held
    // then.
    virtual std::optional<std::map<std::string, size_t>> DeviceObjects(const std::u16string &instanceId) = 0;
};

struct StormOptions {
    uint64_t seed = 0;     // of the first round
    unsigned rounds = 0;
    // Bound on every thread's end and on each wait of a round.
    std::chrono::milliseconds bound{20000};
    // Also rounds in which the adapter that came back is pulled again during
    // its arrival, so that its arrival may reach the port late and open the
    // adapter that came back in its place. On unless STORM_LATE_ARRIVALS=0
    // (which replays the seeds of runs without them).
    bool lateArrivals = true;
};

// The run's options: rounds and seed from STORM_ROUNDS and STORM_SEED when
// set, else `defaultRounds` and a seed from the clock; STORM_LATE_ARRIVALS
// (0 or 1).
StormOptions OptionsFromEnvironment(unsigned defaultRounds);

// Runs the storm; every failure is a gtest failure naming the round's seed.
// The run stops at the first failing round.
void RunStorm(StormTarget &target, const StormOptions &options);

// The seed of the round after one with `seed`.
uint64_t NextSeed(uint64_t seed);

}  // namespace storm
