/*
 * Turns fuzz input into a random stream of I/O against one device path. RunIoInput opens a session
 * and runs up to 64 steps. Each step opens or closes a file, submits a read, write or IOCTL,
 * injects received bytes, or ends early. Every submission raises a shared Outstanding count, and
 * its completion callback checks the returned lengths and lowers the count. Closing the session
 * must drain all requests within the bound, after which the device must still be started with no
 * open files or pending requests.
 */
#include "iofuzz.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <ntddser.h>

#include <chrono>
#include <memory>

#include "fuzzsupport.h"

namespace fuzzsupport {

namespace {

using namespace std::chrono_literals;
using simmachine::IoManager;
using simmachine::IoResult;

// Opens beyond four files per input are skipped, so each step stays cheap.
constexpr size_t kMaxFiles = 4;
constexpr size_t kMaxSteps = 64;
// Completions after the session closed; generous for sanitizer builds on a
// loaded machine, far below anything a lost request would take.
constexpr auto kCompletionBound = 20s;

ULONG Length(FuzzedDataProvider &in)
{
    // Mostly small; now and then up to past the I/O manager's limit (rarely,
    // as such buffers cost the run much of its speed).
    switch (in.ConsumeIntegralInRange<int>(0, 63)) {
    // Each of the first two cases is picked 1 time in 64. Once the input runs out,
    // FuzzedDataProvider yields the range minimum, so lengths fall to 0.
    case 0: return 0;
    case 1: return in.ConsumeIntegralInRange<ULONG>(0, IoManager::kMaxTransfer + 16);
    default: return in.ConsumeIntegralInRange<ULONG>(0, 300);
    }
}

std::vector<BYTE> Bytes(FuzzedDataProvider &in, ULONG length)
{
    // ConsumeBytes returns fewer bytes than asked when the input is short.
    std::vector<BYTE> bytes = in.ConsumeBytes<BYTE>(length);
    bytes.resize(length, 0);  // past the input's end: zeros
    return bytes;
}

}  // namespace

std::vector<ULONG> SerialCodes()
{
    // The serial-port IOCTL codes from ntddser.h; targets append their own driver codes to this
    // list.
    return {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_QUEUE_SIZE, IOCTL_SERIAL_SET_LINE_CONTROL,
            IOCTL_SERIAL_SET_BREAK_ON, IOCTL_SERIAL_SET_BREAK_OFF, IOCTL_SERIAL_IMMEDIATE_CHAR,
            IOCTL_SERIAL_SET_TIMEOUTS, IOCTL_SERIAL_GET_TIMEOUTS, IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_DTR,
            IOCTL_SERIAL_RESET_DEVICE, IOCTL_SERIAL_SET_RTS, IOCTL_SERIAL_CLR_RTS, IOCTL_SERIAL_SET_XOFF,
            IOCTL_SERIAL_SET_XON, IOCTL_SERIAL_GET_WAIT_MASK, IOCTL_SERIAL_SET_WAIT_MASK, IOCTL_SERIAL_WAIT_ON_MASK,
            IOCTL_SERIAL_PURGE, IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_SERIAL_GET_LINE_CONTROL, IOCTL_SERIAL_GET_CHARS,
            IOCTL_SERIAL_SET_CHARS, IOCTL_SERIAL_GET_HANDFLOW, IOCTL_SERIAL_SET_HANDFLOW,
            IOCTL_SERIAL_GET_MODEMSTATUS, IOCTL_SERIAL_GET_COMMSTATUS, IOCTL_SERIAL_XOFF_COUNTER,
            IOCTL_SERIAL_GET_PROPERTIES, IOCTL_SERIAL_GET_DTRRTS};
}

void RunIoInput(const IoTarget &target, const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    IoManager &io = target.machine->Io();
    const simmachine::SessionId session = io.OpenSession();
    // Shared with the completions, which may outlive a failed check.
    auto outstanding = std::make_shared<Outstanding>();
    std::vector<IoManager::FileId> files;  // closed ones stay: using them must fail cleanly

    // Requests go to a file chosen from the list, which includes closed files. Nothing is
    // submitted before any open has succeeded.
    auto submit = [&](IoManager::IoType type, ULONG code, std::vector<BYTE> input, ULONG outputLength) {
        if (files.empty()) {
            return;
        }
        const IoManager::FileId file = files[in.ConsumeIntegralInRange<size_t>(0, files.size() - 1)];
        outstanding->Add();
        const HRESULT hr = io.Submit(session, file, type, code, std::move(input), outputLength,
                                     [outstanding, type, outputLength](IoResult result) {
                                         if (type != IoManager::IoType::Write) {
                                             FUZZ_CHECK(result.output.size() <= outputLength,
                                                        "more came back than the caller's length");
                                             FUZZ_CHECK(result.information == result.output.size(),
                                                        "the byte count is not what came back");
                                         }
                                         outstanding->Done();
                                     });
        // A failed Submit is counted as never calling back, so Done balances Add here.
        if (FAILED(hr)) {
            outstanding->Done();
        }
    };

    for (size_t step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
        // Out of ten choices, IOCTLs get three, reads two (cases 2 and 8), and opens, closes,
        // writes, injection and ending one each.
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: {
            if (files.size() >= kMaxFiles) {
                break;
            }
            static constexpr DWORD kAccess[] = {GENERIC_READ | GENERIC_WRITE, GENERIC_READ, GENERIC_WRITE, 0};
            const DWORD access = kAccess[in.ConsumeIntegralInRange<size_t>(0, 3)];
            // Values 0 to 3 cover the combinations of the read and write share bits.
            const DWORD share = in.ConsumeIntegralInRange<DWORD>(0, 3);
            IoManager::FileId file = 0;
            if (SUCCEEDED(io.Open(session, target.path, access, share, &file))) {
                files.push_back(file);
            }
            break;
        }
        case 1:
            if (!files.empty()) {
                (void)io.Close(session, files[in.ConsumeIntegralInRange<size_t>(0, files.size() - 1)]);
            }
            break;
        case 2:
            submit(IoManager::IoType::Read, 0, {}, Length(in));
            break;
        case 3:
            submit(IoManager::IoType::Write, 0, Bytes(in, Length(in)), 0);
            break;
        case 4:
        case 5:
        case 6: {
            ULONG code = 0;
            // Seven in eight IOCTLs use a listed code; the rest use an arbitrary 32-bit value.
            if (in.ConsumeIntegralInRange<int>(0, 7) != 0) {
                code = target.codes[in.ConsumeIntegralInRange<size_t>(0, target.codes.size() - 1)];
            } else {
                code = in.ConsumeIntegral<ULONG>();
            }
            std::vector<BYTE> input = Bytes(in, Length(in));
            // Output length is drawn independently of the input length.
            submit(IoManager::IoType::DeviceIoControl, code, std::move(input), Length(in));
            break;
        }
        case 7:
            if (target.receive) {
                // Between 1 and 64 bytes are fed into the device as if they had arrived on the
                // line, only when the target supplies a receive hook.
                target.receive(Bytes(in, in.ConsumeIntegralInRange<ULONG>(1, 64)));
            }
            break;
        case 8:
            submit(IoManager::IoType::Read, 0, {}, Length(in));
            break;
        default:
            // Closing the session ends it all: its files close and what they
            // had pending is cancelled.
            step = kMaxSteps;
            break;
        }
    }

    io.CloseSession(session);
    // duration_cast turns the 20 s bound into 20000 ms for WaitAll.
    outstanding->WaitAll(std::chrono::duration_cast<std::chrono::milliseconds>(kCompletionBound),
                         "requests of a closed session");

    simmachine::DeviceStatus status;
    // Whatever the input did, the device must survive it still started, which catches drivers that
    // fail or stop on bad requests.
    FUZZ_CHECK(target.machine->GetDeviceStatus(target.instanceId, &status), "the device went away");
    FUZZ_CHECK(status.started, "the device stopped: " + status.problemMessage);
    FUZZ_CHECK(io.OpenFileCount(target.instanceId) == 0, "files left open after the session closed");
    FUZZ_CHECK(io.PendingCount(target.instanceId) == 0, "requests left pending after the session closed");
}

}  // namespace fuzzsupport
