// The Windows API for programs, talking to a running machine daemon.
//
// A program links the `simclient` library (instead of the in-process
// machine). Its static initialiser installs a backend over the daemon's
// socket as the process's program backend, so CreateFileW, DeviceIoControl,
// SetupAPI, Reg* ... reach the machine daemon. The socket is found when the
// first call needs it: $SERIALS_MACHINE_DIR/machine.sock, else
// $XDG_STATE_HOME/serials/machine.sock, else
// ~/.local/state/serials/machine.sock.
//
// Without a running machine a call fails at once with kNoMachineError, and
// one line on standard error names the socket and how to start the machine
// (once, until a connection works again). A program whose daemon went away
// connects again at its next call; handles from before fail with
// ERROR_INVALID_HANDLE.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "win32/programapi.h"

namespace simclient {

constexpr DWORD kNoMachineError = ERROR_NOT_READY;

// A backend for the daemon at `socketPath` (empty: found as above at the
// first call). Tests use it to reach their own daemon:
//     winplat::SetProgramBackend(simclient::MakeClientBackend(dir + "/machine.sock"));
std::shared_ptr<winplat::ProgramBackend> MakeClientBackend(std::string socketPath = {});

}  // namespace simclient
