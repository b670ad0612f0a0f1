// The simulated USB adapter: a device model behind the machine's USB bus.
//
// It answers control transfers on its default pipe synchronously, and runs
// bulk transfers asynchronously, completing them on a thread of its own, the
// way a host controller reports finished transfers. Behind the bulk endpoints
// sits a serial line with a transmit FIFO and a receive FIFO of fixed sizes;
// by default the line is paced at the baud rate and looped back. The same
// thread moves a paced line's bytes, waking only while the line has work.
// Tests reach in through the fault-injection and inspection calls at the end
// of the class.
//
// The model knows nothing about the driver framework: the framework's USB
// target objects translate their requests into the calls below.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/usbdescriptors.h"

namespace simmachine {

namespace usb {

// bmRequestType values the adapter understands.
inline constexpr uint8_t kRequestTypeVendorOutInterface = 0x41;
inline constexpr uint8_t kRequestTypeStandardInDevice = 0x80;

// bRequest values.
inline constexpr uint8_t kRequestGetDescriptor = 0x06;
inline constexpr uint8_t kRequestBaudLow = 0x9A;
inline constexpr uint8_t kRequestBaudHigh = 0x9B;
inline constexpr uint8_t kRequestReset = 0xA1;  // wValue 0: start-up, 1: reset

inline constexpr uint8_t kStringDescriptorType = 3;
inline constexpr uint8_t kUniqueIdStringIndex = 3;
inline constexpr uint16_t kLanguageEnglishUs = 0x0409;

}  // namespace usb

enum class TransferStatus : uint8_t {
    Success,
    Stall,       // the device refused the request
    Error,       // bad endpoint or arguments, or an injected bus error
    DeviceGone,  // the adapter was unplugged
    Cancelled,   // CancelTransfer took it back
};

const char *ToString(TransferStatus status);
std::ostream &operator<<(std::ostream &os, TransferStatus status);

// The 8-byte setup stage of a control transfer.
struct SetupPacket {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    bool operator==(const SetupPacket &) const = default;
};
static_assert(sizeof(SetupPacket) == 8);

std::ostream &operator<<(std::ostream &os, const SetupPacket &setup);

struct TransferResult {
    TransferStatus status = TransferStatus::Error;
    uint32_t bytesTransferred = 0;

    bool operator==(const TransferResult &) const = default;
};

std::ostream &operator<<(std::ostream &os, const TransferResult &result);

// Ids are unique per adapter and never 0.
using TransferId = uint64_t;

// Called exactly once per submitted transfer, on the adapter's worker thread.
using TransferCompletion = std::function<void(const TransferResult &)>;

// One control transfer as the adapter saw it.
struct ControlRecord {
    SetupPacket setup;
    TransferResult result;

    bool operator==(const ControlRecord &) const = default;
};

// One step of a bulk OUT transfer, in the order the adapter took it.
struct BulkOutEvent {
    enum class Kind : uint8_t { Submitted, Completed };
    Kind kind = Kind::Submitted;
    TransferId id = 0;
    uint8_t endpoint = 0;
    uint32_t length = 0;    // the submitted length
    TransferResult result;  // Completed only

    bool operator==(const BulkOutEvent &) const = default;
};

// The adapter's trace points: every line it writes starts with the point's
// name, so a log is easy to search.
enum class UsbTracePoint : uint8_t {
    ControlUnknown,        // a control request the adapter does not implement (stalled)
    ControlStalled,        // a stall injected by a test, or a stalled unique-id string
    ControlBadBuffer,      // a data stage without a buffer
    BulkBadEndpoint,       // a bulk transfer to an endpoint that is missing or of the wrong kind
    BulkBadBuffer,         // a bulk transfer without a buffer
    BulkFaultInjected,     // a bulk transfer failed or shortened by a test
    ReceiveOverflow,       // bytes dropped because the receive FIFO was full
    Unplugged,             // the adapter went away; how many transfers it ended
};

const char *ToString(UsbTracePoint point);

struct UsbTraceRecord {
    UsbTracePoint point;
    std::string text;  // the whole line, beginning with the point's name
};

// Receives trace lines outside the adapter's lock, on the thread that caused
// them. The default writes each line to stderr.
using UsbTraceSink = std::function<void(const UsbTraceRecord &)>;

class SimUsbAdapter {
public:
    // Throws std::invalid_argument for a unique id longer than
    // usb::kMaxStringCodeUnits.
    explicit SimUsbAdapter(AdapterDescription description);

    // Ends every outstanding transfer with DeviceGone (as Unplug does), runs
    // the completions that are still due and joins the worker; no completion
    // runs after it returns. Destroying the adapter from inside one of its own
    // completions is allowed: the remaining completions then run after that
    // completion returns, and the worker ends by itself.
    ~SimUsbAdapter();

    SimUsbAdapter(const SimUsbAdapter &) = delete;
    SimUsbAdapter &operator=(const SimUsbAdapter &) = delete;

    // Never changes after construction; safe from any thread without a lock.
    const AdapterDescription &Description() const;

    // ---- Default pipe -------------------------------------------------------

    // One control transfer, carried out before returning. The data stage is
    // `data`, at most min(setup.length, length) bytes; `data` may be null when
    // `length` is 0. An IN transfer writes nothing into `data` unless it
    // succeeds. Every call is recorded (ControlLog).
    TransferResult ControlTransfer(const SetupPacket &setup, uint8_t *data, uint32_t length);

    // ---- Bulk pipes ---------------------------------------------------------
    //
    // Both return at once; `completion` runs later on the adapter's worker
    // thread, never inside the call that submits or cancels, and never with
    // the adapter's lock held, so a completion may call back into the adapter
    // (submit the next read, for one). The caller keeps `data`/`buffer` valid
    // until the completion has run. Completions run one at a time, in the
    // order the adapter finished the transfers; a completion must not wait
    // for another completion of the same adapter.

    // `data` goes out on the serial line (or is held, see HoldBulkOut); it
    // is read as the adapter takes the transfer, not copied at submission.
    // On a paced line the adapter takes a transfer's bytes only as its
    // transmit FIFO has room, and the transfer completes when its last byte
    // is in the FIFO; transfers are taken one after another, in order.
    TransferId SubmitBulkOut(uint8_t endpointAddress, const uint8_t *data, uint32_t length,
                             TransferCompletion completion);

    // Completes as soon as the receive FIFO holds data, with
    // min(length, bytes available); a zero-length read completes at once.
    // Pending reads are served in the order they were submitted, whatever
    // their bulk IN endpoint: all of them read the one line.
    TransferId SubmitBulkIn(uint8_t endpointAddress, uint8_t *buffer, uint32_t length, TransferCompletion completion);

    // Completes a pending transfer (a waiting read, a held write, a write
    // waiting for the paced line) with Cancelled and the bytes the adapter
    // took of it (0 but for a write the line had begun). Returns false, and
    // changes nothing, when the transfer has already finished (its
    // completion may still be on its way).
    bool CancelTransfer(TransferId id);

    // ---- Presence -----------------------------------------------------------

    // The adapter leaves the bus: outstanding transfers complete with
    // DeviceGone, later control transfers return DeviceGone, later bulk
    // transfers complete with it, and the serial line is dead. Idempotent.
    void Unplug();
    bool IsUnplugged() const;

    // ---- Serial line --------------------------------------------------------

    // Bytes from the far end of the line. Pending reads take them first; the
    // rest goes into the FIFO, and what does not fit is dropped and counted.
    // Ignored once the adapter is unplugged.
    void InjectReceive(const uint8_t *data, size_t length);
    void InjectReceive(const std::vector<uint8_t> &bytes) { InjectReceive(bytes.data(), bytes.size()); }

    // With loopback off, what bulk OUT sent is kept here until taken.
    std::vector<uint8_t> TakeTransmitted();
    void SetLoopback(bool on);

    size_t ReceiveFifoLevel() const;
    uint64_t DroppedReceiveBytes() const;

    // The paced line's own account, on the adapter's clock: when the first
    // byte began to go out and when the last one reached the far end, and
    // how many bytes went. All zero until a byte has gone out.
    struct LineActivity {
        std::chrono::steady_clock::time_point firstByteStart{};
        std::chrono::steady_clock::time_point lastByteArrival{};
        uint64_t bytes = 0;
    };
    LineActivity Line() const;
    // Bytes in the transmit FIFO that have not reached the far end yet.
    size_t TransmitFifoLevel() const;
    // Bulk OUT transfers taken by the paced line but not yet completed: the
    // one being taken and those waiting behind it.
    size_t PendingBulkOutCount() const;

    // ---- Device state, for tests --------------------------------------------

    // Assembled from the last low half (0x9A) and the last high half (0x9B);
    // 0 until the host sets one (the paced line then runs at
    // usb::kPowerOnBaudRate).
    uint32_t BaudRate() const;
    uint32_t StartupCount() const;  // 0xA1 with wValue 0
    uint32_t ResetCount() const;    // 0xA1 with wValue 1

    // The most recent kLogCapacity entries, oldest first.
    static constexpr size_t kLogCapacity = 4096;
    std::vector<ControlRecord> ControlLog() const;
    std::vector<BulkOutEvent> BulkOutLog() const;
    std::vector<UsbTraceRecord> TraceLog() const;

    size_t PendingBulkInCount() const;
    size_t HeldBulkOutCount() const;
    // Wait until at least `count` reads are pending / writes are held.
    bool WaitForPendingBulkIn(size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForHeldBulkOut(size_t count, std::chrono::milliseconds timeout) const;

    // ---- Fault injection ----------------------------------------------------

    static constexpr int kAlways = -1;

    // Stall control requests with this bRequest (and wValue, if given): the
    // next `times` of them, or every one with kAlways. An injected stall
    // changes no device state.
    void StallControlRequest(uint8_t request, std::optional<uint16_t> value = std::nullopt, int times = kAlways);
    void ClearControlStalls();

    // The next `count` bulk OUT transfers the adapter takes complete with
    // `status` (anything but Success) and send nothing.
    void FailBulkOut(uint32_t count, TransferStatus status = TransferStatus::Error);

    // The next `count` bulk IN transfers to finish do so with `status`
    // (anything but Success) and 0 bytes, taking no data: reads pending now
    // fail at once, oldest first, then newly submitted ones.
    void FailBulkIn(uint32_t count, TransferStatus status = TransferStatus::Error);

    // The next bulk OUT transfer sends at most `bytes` bytes and completes
    // with Success and that count.
    void ShortNextBulkOut(uint32_t bytes);

    // The next bulk OUT transfer the adapter takes sends its first `bytes`
    // bytes (all of them when it is shorter) and then fails with `status`
    // (anything but Success), reporting the bytes it did send.
    void FailNextBulkOutAfter(uint32_t bytes, TransferStatus status = TransferStatus::Error);

    // While on, bulk OUT transfers stay pending (held) instead of being taken.
    // Turning it off takes every held transfer, in order.
    void HoldBulkOut(bool hold);
    // Takes the oldest `count` held transfers (hold stays on); returns how
    // many it took.
    size_t ReleaseBulkOut(size_t count = std::numeric_limits<size_t>::max());

    // ---- Tracing ------------------------------------------------------------

    // Replaces the sink; an empty function keeps the lines in TraceLog only.
    // The destructor may still write a line (transfers it ended), so the sink
    // must outlive the adapter.
    void SetTraceSink(UsbTraceSink sink);

private:
    class Impl;
    // Shared with the worker thread, so that the adapter can be destroyed
    // from one of its own completions.
    std::shared_ptr<Impl> m_impl;
};

}  // namespace simmachine
