// The machine's state between runs, as a PC keeps its registry, driver store
// and devices across a reboot: one file, "machine.state", in a state
// directory, written atomically with a checksum (see statefile.h).
//
// What is kept: the registry without volatile keys; the driver packages
// installed on root-enumerated devices (their INF files' bytes and paths; the
// driver libraries stay where the INF is); the root-enumerated devices
// (instance ids, hardware and compatible ids, description, friendly name,
// class, service, and which package's driver they run). Devices on the USB
// bus are not kept: the bus finds them again when adapters are plugged.
#pragma once

#include <string>

#include "machine/machine.h"

namespace simmachine {

// The state file's name inside the state directory.
inline constexpr const char *kMachineStateFile = "machine.state";

// Brings back what an earlier run saved in `dir`: the registry without
// volatile keys, the driver store's installed INF files, and the
// root-enumerated devices (their hardware keys with PortName and
// BoundUniqueId come from the registry), with their drivers bound and started
// again. Call it on a fresh Machine before plugging adapters. No saved state:
// success, a fresh machine. Leftover temp files are swept. A damaged or
// unreadable file: failure whose message names the file and what is wrong;
// nothing on disk is changed, nor the machine.
// A device whose driver fails to start comes back with a problem code (as at
// boot); that is not a failure of the restore.
MachineResult RestoreMachineState(Machine &machine, const std::string &dir);

// Writes all of it, atomically. Safe to call from any thread (also from
// MachineOptions::onPersistentStateChanged), serialised internally. The
// directory is made (mode 0700) when missing.
MachineResult SaveMachineState(Machine &machine, const std::string &dir);

}  // namespace simmachine
