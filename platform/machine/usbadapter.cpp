#include "machine/usbadapter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "spinwait.h"

namespace simmachine {

const char *ToString(TransferStatus status)
{
    switch (status) {
    case TransferStatus::Success: return "Success";
    case TransferStatus::Stall: return "Stall";
    case TransferStatus::Error: return "Error";
    case TransferStatus::DeviceGone: return "DeviceGone";
    case TransferStatus::Cancelled: return "Cancelled";
    }
    return "?";
}

std::ostream &operator<<(std::ostream &os, TransferStatus status) { return os << ToString(status); }

namespace {

std::string Hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string Describe(const SetupPacket &s)
{
    return "{type " + Hex(s.requestType, 2) + " request " + Hex(s.request, 2) + " value " + Hex(s.value, 4) +
           " index " + Hex(s.index, 4) + " length " + std::to_string(s.length) + "}";
}

std::string Describe(const TransferResult &r)
{
    return std::string(ToString(r.status)) + "/" + std::to_string(r.bytesTransferred);
}

// The unique id as the adapter's name in trace lines.
std::string NameOf(const AdapterDescription &d)
{
    if (!d.uniqueId)
        return "(no id)";
    std::string name;
    for (char16_t c : *d.uniqueId)
        name += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return name.empty() ? "(empty id)" : name;
}

void WriteToStderr(const UsbTraceRecord &record) { std::fprintf(stderr, "%s\n", record.text.c_str()); }

// The receive FIFO: a fixed block used as a circular queue, so that bytes
// move in at most two copies each way.
class ByteFifo {
public:
    explicit ByteFifo(size_t capacity) : m_bytes(capacity) {}

    size_t Size() const { return m_size; }
    bool Empty() const { return m_size == 0; }
    size_t Room() const { return m_bytes.size() - m_size; }

    // Appends min(length, Room()) bytes and returns how many.
    size_t Push(const uint8_t *data, size_t length)
    {
        const size_t count = std::min(length, Room());
        size_t tail = (m_head + m_size) % std::max<size_t>(1, m_bytes.size());
        const size_t first = std::min(count, m_bytes.size() - tail);
        if (first > 0)
            std::memcpy(&m_bytes[tail], data, first);
        if (count > first)
            std::memcpy(&m_bytes[0], data + first, count - first);
        m_size += count;
        return count;
    }

    // Takes min(length, Size()) bytes out and returns how many.
    size_t Pop(uint8_t *out, size_t length)
    {
        const size_t count = std::min(length, m_size);
        const size_t first = std::min(count, m_bytes.size() - m_head);
        if (first > 0)
            std::memcpy(out, &m_bytes[m_head], first);
        if (count > first)
            std::memcpy(out + first, &m_bytes[0], count - first);
        m_size -= count;
        m_head = m_size == 0 ? 0 : (m_head + count) % m_bytes.size();
        return count;
    }

    void Clear()
    {
        m_head = 0;
        m_size = 0;
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_head = 0;
    size_t m_size = 0;
};

template <typename T>
void AppendBounded(std::deque<T> &log, T entry)
{
    if (log.size() == SimUsbAdapter::kLogCapacity)
        log.pop_front();
    log.push_back(std::move(entry));
}

}  // namespace

std::ostream &operator<<(std::ostream &os, const SetupPacket &setup) { return os << Describe(setup); }

std::ostream &operator<<(std::ostream &os, const TransferResult &result) { return os << Describe(result); }

const char *ToString(UsbTracePoint point)
{
    switch (point) {
    case UsbTracePoint::ControlUnknown: return "usb.control.unknown";
    case UsbTracePoint::ControlStalled: return "usb.control.stalled";
    case UsbTracePoint::ControlBadBuffer: return "usb.control.bad-buffer";
    case UsbTracePoint::BulkBadEndpoint: return "usb.bulk.bad-endpoint";
    case UsbTracePoint::BulkBadBuffer: return "usb.bulk.bad-buffer";
    case UsbTracePoint::BulkFaultInjected: return "usb.bulk.fault-injected";
    case UsbTracePoint::ReceiveOverflow: return "usb.receive.overflow";
    case UsbTracePoint::Unplugged: return "usb.unplugged";
    }
    return "usb.?";
}

// ---------------------------------------------------------------------------

class SimUsbAdapter::Impl {
public:
    explicit Impl(AdapterDescription description);

    void Start(const std::shared_ptr<Impl> &self);
    // Ends outstanding transfers and tells the worker to finish. Returns true
    // when called on the worker thread itself.
    bool Shutdown();
    void JoinOrDetachWorker(bool onWorker);

    TransferResult ControlTransfer(const SetupPacket &setup, uint8_t *data, uint32_t length);
    TransferId SubmitBulkOut(uint8_t ep, const uint8_t *data, uint32_t length, TransferCompletion completion);
    TransferId SubmitBulkIn(uint8_t ep, uint8_t *buffer, uint32_t length, TransferCompletion completion);
    bool CancelTransfer(TransferId id);
    void Unplug();
    bool IsUnplugged() const;

    void InjectReceive(const uint8_t *data, size_t length);
    std::vector<uint8_t> TakeTransmitted();
    void SetLoopback(bool on);
    size_t ReceiveFifoLevel() const;
    uint64_t DroppedReceiveBytes() const;
    LineActivity Line() const;
    size_t TransmitFifoLevel() const;
    size_t PendingBulkOutCount() const;

    uint32_t BaudRate() const;
    uint32_t StartupCount() const;
    uint32_t ResetCount() const;
    std::vector<ControlRecord> ControlLog() const;
    std::vector<BulkOutEvent> BulkOutLog() const;
    std::vector<UsbTraceRecord> TraceLog() const;
    size_t PendingBulkInCount() const;
    size_t HeldBulkOutCount() const;
    bool WaitForPendingBulkIn(size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForHeldBulkOut(size_t count, std::chrono::milliseconds timeout) const;

    void StallControlRequest(uint8_t request, std::optional<uint16_t> value, int times);
    void ClearControlStalls();
    void FailBulkOut(uint32_t count, TransferStatus status);
    void FailBulkIn(uint32_t count, TransferStatus status);
    void ShortNextBulkOut(uint32_t bytes);
    void FailNextBulkOutAfter(uint32_t bytes, TransferStatus status);
    void HoldBulkOut(bool hold);
    size_t ReleaseBulkOut(size_t count);
    void SetTraceSink(UsbTraceSink sink);

    const AdapterDescription m_description;

private:
    struct ReadTransfer {
        TransferId id;
        uint8_t *buffer;
        uint32_t length;
        TransferCompletion completion;
    };
    struct WriteTransfer {
        TransferId id;
        uint8_t endpoint;
        const uint8_t *data;
        uint32_t length;
        TransferCompletion completion;
    };
    // A bulk OUT transfer given to the paced line. What the adapter does with
    // it (all of it, part of it, a failure) is decided when the line begins
    // taking it.
    struct LineWrite {
        WriteTransfer write;
        int64_t ready;  // line time it was given to the line
        bool begun = false;
        uint32_t taken = 0;  // bytes in the transmit FIFO or gone
        uint32_t sent = 0;   // bytes it will send, once begun
        TransferStatus status = TransferStatus::Success;
    };
    // A byte in the transmit FIFO and the line time it reaches the far end.
    struct LineByte {
        uint8_t value;
        int64_t arrival;
    };
    struct DueCompletion {
        TransferCompletion completion;
        TransferResult result;
    };
    struct ControlStall {
        uint8_t request;
        std::optional<uint16_t> value;
        int remaining;  // kAlways: never runs out
    };

    // Trace lines made under the lock and handed to the sink after it is
    // released, so a sink may call back into the adapter.
    struct PendingTraces {
        std::vector<UsbTraceRecord> lines;
        UsbTraceSink sink;
    };
    class Guard;

    // All of the following run with m_lock held.
    void Trace(PendingTraces &out, UsbTracePoint point, const std::string &what);
    void Finish(TransferCompletion completion, TransferResult result);
    void FinishWrite(WriteTransfer &write, TransferResult result);
    const EndpointDescriptor *FindEndpoint(uint8_t address) const;
    bool IsBulkEndpoint(uint8_t address, bool in) const;
    void TakeWrite(WriteTransfer &write, PendingTraces &traces);
    // Decides what the adapter does with a write it takes (the injected
    // faults): the bytes it sends and the status it ends with.
    TransferResult Outcome(const WriteTransfer &write, PendingTraces &traces);
    void GiveToLine(WriteTransfer write, PendingTraces &traces);
    // Moves the paced line up to line time `now`: bytes into the transmit
    // FIFO as it has room, bytes out to the far end as they arrive, writes
    // completed as their last byte goes in; then sets when the worker must
    // look again.
    void ServiceLine(int64_t now, PendingTraces &traces);
    void Deliver(const uint8_t *data, size_t length, PendingTraces &traces);
    // Line time: picoseconds since the adapter was made, on its own clock.
    int64_t LineNow() const;
    std::chrono::steady_clock::time_point LineTimePoint(int64_t t) const;
    int64_t ByteTime() const;
    size_t TakeHeldWrites(size_t count, PendingTraces &traces);
    void Receive(const uint8_t *data, size_t length, PendingTraces &traces);
    void FailPendingReads(PendingTraces &traces);
    void EndOutstanding(PendingTraces &traces, bool destroying);
    TransferResult AnswerControl(const SetupPacket &setup, uint8_t *data, uint32_t length, PendingTraces &traces);
    TransferResult AnswerUniqueId(const SetupPacket &setup, uint8_t *data, uint32_t length, PendingTraces &traces);

    static void Emit(PendingTraces &traces);
    void WorkerLoop();
    void WatchForWork(std::unique_lock<std::mutex> &lock);

    const std::string m_name;

    // Lock discipline: m_lock guards every member below. It is a leaf lock:
    // nothing else is locked while it is held, and it is never held while a
    // completion or the trace sink runs, so callers may hold their own locks
    // when they call in, and completions and sinks may call back in. Caller
    // buffers of transfers are written or read only with it held, by whoever
    // finishes the transfer; the worker picks the completion up under the
    // same lock, which orders those accesses before the completion runs.
    mutable std::mutex m_lock;
    std::condition_variable m_workToDo;         // the worker waits: m_due or m_stopping
    // Work for the worker arrived under the lock: whoever releases the lock
    // wakes the worker then, so that it does not wake only to wait for it.
    bool m_wakeWorker = false;
    // Counts those wake-ups, so that a worker that has just finished a
    // completion can watch for the next one for a moment without the lock
    // before it sleeps: a transfer answered right after the last one then
    // costs no sleep and no wake-up.
    std::atomic<uint32_t> m_wakes{0};
    mutable std::condition_variable m_changed;  // test waits: pending/held counts

    std::thread m_worker;
    std::thread::id m_workerId;
    std::deque<DueCompletion> m_due;
    bool m_stopping = false;

    bool m_gone = false;
    TransferId m_nextId = 1;

    // Invariant: a read stays pending only while the FIFO is empty and no
    // bulk IN failure is due.
    std::deque<ReadTransfer> m_pendingReads;
    std::deque<WriteTransfer> m_heldWrites;
    bool m_holdWrites = false;

    ByteFifo m_fifo;
    uint64_t m_dropped = 0;
    bool m_loopback;
    std::vector<uint8_t> m_transmitted;

    // The paced line. A byte enters the transmit FIFO when it has room (once
    // the byte m_transmitFifoSize places before it has arrived), goes out
    // after the byte before it, and takes ByteTime() on the line; times are
    // computed from those rules, not from when the worker happens to wake,
    // so a late wake-up delays only when the far end hears of it.
    const bool m_paced;
    const uint32_t m_transmitFifoSize;
    const std::chrono::steady_clock::time_point m_lineEpoch = std::chrono::steady_clock::now();
    std::deque<LineWrite> m_lineWrites;
    std::deque<LineByte> m_onLine;  // entered, not yet arrived, oldest first
    std::vector<int64_t> m_arrivals;  // of the last m_transmitFifoSize bytes entered, by entry count
    uint64_t m_entered = 0;
    int64_t m_lineFree = 0;  // when the last byte entered arrives
    std::optional<int64_t> m_lineWake;  // when the worker must service the line
    LineActivity m_activity;

    uint16_t m_baudLow = 0;
    uint16_t m_baudHigh = 0;
    uint32_t m_startups = 0;
    uint32_t m_resets = 0;

    std::vector<ControlStall> m_controlStalls;
    uint32_t m_failWrites = 0;
    TransferStatus m_failWriteStatus = TransferStatus::Error;
    uint32_t m_failReads = 0;
    TransferStatus m_failReadStatus = TransferStatus::Error;
    std::optional<uint32_t> m_shortNextWrite;
    std::optional<std::pair<uint32_t, TransferStatus>> m_failNextWriteAfter;

    std::deque<ControlRecord> m_controlLog;
    std::deque<BulkOutEvent> m_bulkOutLog;
    std::deque<UsbTraceRecord> m_traceLog;
    UsbTraceSink m_traceSink = WriteToStderr;
};

// Holds m_lock for one public operation that changes state; wakes test
// waiters, releases the lock, then hands the operation's trace lines to the
// sink (a copy taken under the lock). Nothing of the adapter is touched after
// the release.
class SimUsbAdapter::Impl::Guard {
public:
    explicit Guard(Impl &impl) : m_impl(impl), m_lock(impl.m_lock) {}
    ~Guard()
    {
        const bool wake = std::exchange(m_impl.m_wakeWorker, false);
        if (wake)
            m_impl.m_wakes.fetch_add(1, std::memory_order_release);
        m_lock.unlock();
        // The caller's call is still running, so the adapter is alive.
        if (wake)
            m_impl.m_workToDo.notify_one();
        m_impl.m_changed.notify_all();
        Emit(traces);
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

    PendingTraces traces;

private:
    Impl &m_impl;
    std::unique_lock<std::mutex> m_lock;
};

SimUsbAdapter::Impl::Impl(AdapterDescription description)
    : m_description(std::move(description)),
      m_name(NameOf(m_description)),
      m_fifo(m_description.receiveFifoSize),
      m_loopback(m_description.loopback),
      m_paced(m_description.line == LineKind::Paced),
      m_transmitFifoSize(m_description.transmitFifoSize)
{
    if (m_description.uniqueId && m_description.uniqueId->size() > usb::kMaxStringCodeUnits)
        throw std::invalid_argument("unique id longer than a string descriptor can hold");
    if (m_paced && m_transmitFifoSize == 0)
        throw std::invalid_argument("a paced line needs a transmit FIFO of at least 1 byte");
    if (m_paced)
        m_arrivals.assign(m_transmitFifoSize, 0);
}

void SimUsbAdapter::Impl::Start(const std::shared_ptr<Impl> &self)
{
    std::lock_guard lock(m_lock);
    m_worker = std::thread([self] { self->WorkerLoop(); });
    m_workerId = m_worker.get_id();
}

void SimUsbAdapter::Impl::WorkerLoop()
{
    std::unique_lock lock(m_lock);
    bool ranCompletion = false;
    for (;;) {
        if (m_due.empty() && !m_stopping && m_lineWake) {
            // The line has work: sleep until it is due, unless a completion
            // or new work comes first.
            const auto at = LineTimePoint(*m_lineWake);
            if (std::chrono::steady_clock::now() < at) {
                m_wakeWorker = false;
                m_workToDo.wait_until(lock, at);
                continue;
            }
            PendingTraces traces;
            ServiceLine(LineNow(), traces);
            m_changed.notify_all();
            if (!traces.lines.empty()) {
                lock.unlock();
                Emit(traces);
                lock.lock();
            }
            continue;
        }
        m_wakeWorker = false;
        if (m_due.empty() && !m_stopping && !m_lineWake && ranCompletion) {
            WatchForWork(lock);
            ranCompletion = false;
            continue;
        }
        m_workToDo.wait(lock, [this] { return !m_due.empty() || m_stopping || m_lineWake; });
        if (m_due.empty()) {
            if (m_stopping)
                return;  // stopping, and every completion has run
            continue;    // the line has work
        }
        DueCompletion due = std::move(m_due.front());
        m_due.pop_front();
        lock.unlock();
        if (due.completion)
            due.completion(due.result);
        // The completion's captures go now, still without the lock: they may
        // hold the last reference to something that calls back in.
        due.completion = nullptr;
        ranCompletion = true;
        lock.lock();
    }
}

void SimUsbAdapter::Impl::WatchForWork(std::unique_lock<std::mutex> &lock)
{
    // About one read cycle of a port (this completion, the drivers' next read
    // and its way back down): long enough to catch the next transfer of a
    // stream, and an idle adapter never gets here.
    // Only a few adapters watch at once, so that many busy adapters do not
    // take the cores their hosts need.
    constexpr auto kWatch = std::chrono::microseconds(100);
    constexpr int kMaxWatching = 2;
    static std::atomic<int> watching{0};
    if (watching.fetch_add(1, std::memory_order_relaxed) < kMaxWatching) {
        const uint32_t seen = m_wakes.load(std::memory_order_acquire);
        lock.unlock();
        spinwait::Until([&] { return m_wakes.load(std::memory_order_acquire) != seen; }, kWatch);
        lock.lock();
    }
    watching.fetch_sub(1, std::memory_order_relaxed);
}

bool SimUsbAdapter::Impl::Shutdown()
{
    Guard guard(*this);
    EndOutstanding(guard.traces, true);
    m_stopping = true;
    m_wakeWorker = true;
    return std::this_thread::get_id() == m_workerId;
}

void SimUsbAdapter::Impl::JoinOrDetachWorker(bool onWorker)
{
    // Only the destructor gets here, once; m_worker is not touched elsewhere
    // after Start, so no lock is needed.
    if (onWorker)
        m_worker.detach();  // the worker owns a reference to us and ends by itself
    else
        m_worker.join();
}

// ---- helpers (m_lock held) -------------------------------------------------

void SimUsbAdapter::Impl::Trace(PendingTraces &out, UsbTracePoint point, const std::string &what)
{
    UsbTraceRecord record{point, std::string(ToString(point)) + " [" + m_name + "] " + what};
    AppendBounded(m_traceLog, record);
    if (m_traceSink) {
        if (!out.sink)
            out.sink = m_traceSink;
        out.lines.push_back(std::move(record));
    }
}

void SimUsbAdapter::Impl::Emit(PendingTraces &traces)
{
    for (const UsbTraceRecord &line : traces.lines)
        traces.sink(line);
}

void SimUsbAdapter::Impl::Finish(TransferCompletion completion, TransferResult result)
{
    m_due.push_back({std::move(completion), result});
    m_wakeWorker = true;
}

void SimUsbAdapter::Impl::FinishWrite(WriteTransfer &write, TransferResult result)
{
    AppendBounded(m_bulkOutLog, BulkOutEvent{BulkOutEvent::Kind::Completed, write.id, write.endpoint, write.length, result});
    Finish(std::move(write.completion), result);
}

const EndpointDescriptor *SimUsbAdapter::Impl::FindEndpoint(uint8_t address) const
{
    for (const InterfaceDescriptor &interface : m_description.interfaces)
        for (const EndpointDescriptor &endpoint : interface.endpoints)
            if (endpoint.address == address)
                return &endpoint;
    return nullptr;
}

bool SimUsbAdapter::Impl::IsBulkEndpoint(uint8_t address, bool in) const
{
    const EndpointDescriptor *endpoint = FindEndpoint(address);
    return endpoint != nullptr && endpoint->Type() == usb::TransferType::Bulk && endpoint->IsIn() == in;
}

void SimUsbAdapter::Impl::Receive(const uint8_t *data, size_t length, PendingTraces &traces)
{
    // Reads pending means the FIFO is empty: the arrival goes straight into
    // their buffers, oldest read first.
    size_t offset = 0;
    while (offset < length && !m_pendingReads.empty()) {
        ReadTransfer read = std::move(m_pendingReads.front());
        m_pendingReads.pop_front();
        const uint32_t take = static_cast<uint32_t>(std::min<size_t>(read.length, length - offset));
        std::memcpy(read.buffer, data + offset, take);
        offset += take;
        Finish(std::move(read.completion), {TransferStatus::Success, take});
    }
    const size_t kept = m_fifo.Push(data + offset, length - offset);
    const size_t lost = length - offset - kept;
    if (lost > 0) {
        m_dropped += lost;
        Trace(traces, UsbTracePoint::ReceiveOverflow,
              "dropped " + std::to_string(lost) + " bytes, FIFO of " + std::to_string(m_description.receiveFifoSize) +
                  " full, " + std::to_string(m_dropped) + " dropped in all");
    }
}

TransferResult SimUsbAdapter::Impl::Outcome(const WriteTransfer &write, PendingTraces &traces)
{
    if (m_failWrites > 0) {
        --m_failWrites;
        Trace(traces, UsbTracePoint::BulkFaultInjected,
              "bulk OUT #" + std::to_string(write.id) + " failed with " + ToString(m_failWriteStatus));
        return {m_failWriteStatus, 0};
    }
    uint32_t sent = write.length;
    TransferStatus status = TransferStatus::Success;
    if (m_failNextWriteAfter) {
        sent = std::min(sent, m_failNextWriteAfter->first);
        status = m_failNextWriteAfter->second;
        m_failNextWriteAfter.reset();
        Trace(traces, UsbTracePoint::BulkFaultInjected,
              "bulk OUT #" + std::to_string(write.id) + " failed with " + ToString(status) + " after " +
                  std::to_string(sent) + " of " + std::to_string(write.length) + " bytes");
    } else if (m_shortNextWrite) {
        sent = std::min(sent, *m_shortNextWrite);
        m_shortNextWrite.reset();
        Trace(traces, UsbTracePoint::BulkFaultInjected,
              "bulk OUT #" + std::to_string(write.id) + " shortened to " + std::to_string(sent) + " of " +
                  std::to_string(write.length) + " bytes");
    }
    return {status, sent};
}

void SimUsbAdapter::Impl::TakeWrite(WriteTransfer &write, PendingTraces &traces)
{
    if (m_paced) {
        GiveToLine(std::move(write), traces);
        return;
    }
    const TransferResult outcome = Outcome(write, traces);
    Deliver(write.data, outcome.bytesTransferred, traces);
    FinishWrite(write, outcome);
}

void SimUsbAdapter::Impl::Deliver(const uint8_t *data, size_t length, PendingTraces &traces)
{
    if (length == 0)
        return;
    if (m_loopback)
        Receive(data, length, traces);
    else
        m_transmitted.insert(m_transmitted.end(), data, data + length);
}

// ---- the paced line (m_lock held) ------------------------------------------

int64_t SimUsbAdapter::Impl::LineNow() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_lineEpoch)
               .count() *
           1000;
}

std::chrono::steady_clock::time_point SimUsbAdapter::Impl::LineTimePoint(int64_t t) const
{
    // Rounded up, so that a wake-up at this point finds the line time due.
    return m_lineEpoch + std::chrono::nanoseconds((t + 999) / 1000);
}

int64_t SimUsbAdapter::Impl::ByteTime() const
{
    uint32_t baud = (uint32_t{m_baudHigh} << 16) | m_baudLow;
    if (baud == 0)
        baud = usb::kPowerOnBaudRate;
    // A start bit, eight data bits and a stop bit, in picoseconds.
    return int64_t{10'000'000'000'000} / baud;
}

void SimUsbAdapter::Impl::GiveToLine(WriteTransfer write, PendingTraces &traces)
{
    const int64_t now = LineNow();
    m_lineWrites.push_back(LineWrite{std::move(write), now});
    ServiceLine(now, traces);
}

void SimUsbAdapter::Impl::ServiceLine(int64_t now, PendingTraces &traces)
{
    std::vector<uint8_t> arrived;
    auto arriveUntil = [&](int64_t t) {
        while (!m_onLine.empty() && m_onLine.front().arrival <= t) {
            arrived.push_back(m_onLine.front().value);
            m_activity.lastByteArrival = LineTimePoint(m_onLine.front().arrival);
            ++m_activity.bytes;
            m_onLine.pop_front();
        }
    };
    const int64_t byteTime = ByteTime();
    while (!m_lineWrites.empty()) {
        LineWrite &front = m_lineWrites.front();
        if (!front.begun) {
            const TransferResult outcome = Outcome(front.write, traces);
            front.begun = true;
            front.sent = outcome.bytesTransferred;
            front.status = outcome.status;
        }
        if (front.taken == front.sent) {
            FinishWrite(front.write, {front.status, front.sent});
            m_lineWrites.pop_front();
            continue;
        }
        // The FIFO has room for this byte once the byte a FIFO's length
        // before it has arrived.
        int64_t entry = front.ready;
        if (m_entered >= m_transmitFifoSize)
            entry = std::max(entry, m_arrivals[m_entered % m_transmitFifoSize]);
        if (entry > now)
            break;
        arriveUntil(entry);
        const int64_t start = std::max(entry, m_lineFree);
        if (m_entered == 0)
            m_activity.firstByteStart = LineTimePoint(start);
        m_lineFree = start + byteTime;
        m_arrivals[m_entered % m_transmitFifoSize] = m_lineFree;
        ++m_entered;
        m_onLine.push_back({front.write.data[front.taken], m_lineFree});
        ++front.taken;
    }
    arriveUntil(now);
    Deliver(arrived.data(), arrived.size(), traces);

    // Look again when half the FIFO has gone out: that is when a writer that
    // waits gets room, and the far end hears of the bytes in batches.
    m_lineWake.reset();
    const size_t batch = std::max<size_t>(1, m_transmitFifoSize / 2);
    if (!m_onLine.empty())
        m_lineWake = m_onLine[std::min(m_onLine.size(), batch) - 1].arrival;
    if (!m_lineWrites.empty()) {
        // Waiting for room: the FIFO is full (m_entered >= its size).
        const int64_t room = m_arrivals[(m_entered + batch - 1) % m_transmitFifoSize];
        m_lineWake = m_lineWake ? std::min(*m_lineWake, room) : room;
    }
    if (m_lineWake)
        m_wakeWorker = true;
}

void SimUsbAdapter::Impl::FailPendingReads(PendingTraces &traces)
{
    while (m_failReads > 0 && !m_pendingReads.empty()) {
        ReadTransfer read = std::move(m_pendingReads.front());
        m_pendingReads.pop_front();
        --m_failReads;
        Trace(traces, UsbTracePoint::BulkFaultInjected,
              "bulk IN #" + std::to_string(read.id) + " failed with " + ToString(m_failReadStatus));
        Finish(std::move(read.completion), {m_failReadStatus, 0});
    }
}

void SimUsbAdapter::Impl::EndOutstanding(PendingTraces &traces, bool destroying)
{
    if (m_gone)
        return;
    m_gone = true;
    const size_t ended = m_pendingReads.size() + m_heldWrites.size() + m_lineWrites.size();
    for (ReadTransfer &read : m_pendingReads)
        Finish(std::move(read.completion), {TransferStatus::DeviceGone, 0});
    m_pendingReads.clear();
    for (WriteTransfer &write : m_heldWrites)
        FinishWrite(write, {TransferStatus::DeviceGone, 0});
    m_heldWrites.clear();
    for (LineWrite &write : m_lineWrites)
        FinishWrite(write.write, {TransferStatus::DeviceGone, 0});
    m_lineWrites.clear();
    m_onLine.clear();
    m_lineWake.reset();
    m_fifo.Clear();
    if (destroying && ended == 0)
        return;  // the ordinary end of an idle adapter is not worth a line
    Trace(traces, UsbTracePoint::Unplugged,
          std::string(destroying ? "destroyed" : "unplugged") + ", " + std::to_string(ended) +
              " outstanding transfers ended with DeviceGone");
}

// ---- default pipe ----------------------------------------------------------

TransferResult SimUsbAdapter::Impl::ControlTransfer(const SetupPacket &setup, uint8_t *data, uint32_t length)
{
    Guard guard(*this);
    TransferResult result;
    if (m_gone) {
        result = {TransferStatus::DeviceGone, 0};
    } else if (data == nullptr && length > 0) {
        Trace(guard.traces, UsbTracePoint::ControlBadBuffer, Describe(setup) + " with no buffer for " +
                                                                 std::to_string(length) + " bytes: Error");
        result = {TransferStatus::Error, 0};
    } else {
        auto stall = std::find_if(m_controlStalls.begin(), m_controlStalls.end(), [&](const ControlStall &s) {
            return s.request == setup.request && (!s.value || *s.value == setup.value);
        });
        if (stall != m_controlStalls.end()) {
            if (stall->remaining != kAlways && --stall->remaining == 0)
                m_controlStalls.erase(stall);
            Trace(guard.traces, UsbTracePoint::ControlStalled, Describe(setup) + " stalled by fault injection");
            result = {TransferStatus::Stall, 0};
        } else {
            result = AnswerControl(setup, data, length, guard.traces);
        }
    }
    AppendBounded(m_controlLog, ControlRecord{setup, result});
    return result;
}

TransferResult SimUsbAdapter::Impl::AnswerControl(const SetupPacket &setup, uint8_t *data, uint32_t length,
                                                  PendingTraces &traces)
{
    // The vendor requests carry no data stage; one that asks for one is not a
    // request this adapter knows.
    if (setup.requestType == usb::kRequestTypeVendorOutInterface && setup.length == 0) {
        switch (setup.request) {
        case usb::kRequestReset:
            if (setup.value == 0) {
                ++m_startups;
                return {TransferStatus::Success, 0};
            }
            if (setup.value == 1) {
                ++m_resets;
                return {TransferStatus::Success, 0};
            }
            break;
        case usb::kRequestBaudLow:
            m_baudLow = setup.value;
            return {TransferStatus::Success, 0};
        case usb::kRequestBaudHigh:
            m_baudHigh = setup.value;
            return {TransferStatus::Success, 0};
        default:
            break;
        }
    } else if (setup.requestType == usb::kRequestTypeStandardInDevice && setup.request == usb::kRequestGetDescriptor &&
               setup.value == ((usb::kStringDescriptorType << 8) | usb::kUniqueIdStringIndex) &&
               setup.index == usb::kLanguageEnglishUs) {
        return AnswerUniqueId(setup, data, length, traces);
    }
    Trace(traces, UsbTracePoint::ControlUnknown, Describe(setup) + " not implemented: Stall");
    return {TransferStatus::Stall, 0};
}

TransferResult SimUsbAdapter::Impl::AnswerUniqueId(const SetupPacket &setup, uint8_t *data, uint32_t length,
                                                   PendingTraces &traces)
{
    if (!m_description.uniqueId) {
        Trace(traces, UsbTracePoint::ControlStalled, Describe(setup) + " stalled: the adapter has no unique id string");
        return {TransferStatus::Stall, 0};
    }
    const std::u16string &id = *m_description.uniqueId;
    std::vector<uint8_t> descriptor;
    descriptor.reserve(2 + 2 * id.size());
    descriptor.push_back(static_cast<uint8_t>(2 + 2 * id.size()));
    descriptor.push_back(usb::kStringDescriptorType);
    for (char16_t unit : id) {
        descriptor.push_back(static_cast<uint8_t>(unit & 0xFF));
        descriptor.push_back(static_cast<uint8_t>(unit >> 8));
    }
    const uint32_t count = std::min({static_cast<uint32_t>(descriptor.size()), uint32_t{setup.length}, length});
    if (count > 0)
        std::memcpy(data, descriptor.data(), count);
    return {TransferStatus::Success, count};
}

// ---- bulk pipes ------------------------------------------------------------

TransferId SimUsbAdapter::Impl::SubmitBulkOut(uint8_t ep, const uint8_t *data, uint32_t length,
                                              TransferCompletion completion)
{
    Guard guard(*this);
    const TransferId id = m_nextId++;
    WriteTransfer write{id, ep, data, length, std::move(completion)};
    AppendBounded(m_bulkOutLog, BulkOutEvent{BulkOutEvent::Kind::Submitted, id, ep, length, {}});
    if (m_gone) {
        FinishWrite(write, {TransferStatus::DeviceGone, 0});
    } else if (!IsBulkEndpoint(ep, false)) {
        Trace(guard.traces, UsbTracePoint::BulkBadEndpoint,
              "bulk OUT #" + std::to_string(write.id) + " to " + Hex(ep, 2) + ", not a bulk OUT endpoint: Error");
        FinishWrite(write, {TransferStatus::Error, 0});
    } else if (data == nullptr && length > 0) {
        Trace(guard.traces, UsbTracePoint::BulkBadBuffer,
              "bulk OUT #" + std::to_string(write.id) + " of " + std::to_string(length) + " bytes without data: Error");
        FinishWrite(write, {TransferStatus::Error, 0});
    } else if (m_holdWrites) {
        m_heldWrites.push_back(std::move(write));
    } else {
        TakeWrite(write, guard.traces);
    }
    return id;
}

TransferId SimUsbAdapter::Impl::SubmitBulkIn(uint8_t ep, uint8_t *buffer, uint32_t length,
                                             TransferCompletion completion)
{
    Guard guard(*this);
    const TransferId id = m_nextId++;
    ReadTransfer read{id, buffer, length, std::move(completion)};
    if (m_gone) {
        Finish(std::move(read.completion), {TransferStatus::DeviceGone, 0});
    } else if (!IsBulkEndpoint(ep, true)) {
        Trace(guard.traces, UsbTracePoint::BulkBadEndpoint,
              "bulk IN #" + std::to_string(read.id) + " to " + Hex(ep, 2) + ", not a bulk IN endpoint: Error");
        Finish(std::move(read.completion), {TransferStatus::Error, 0});
    } else if (buffer == nullptr && length > 0) {
        Trace(guard.traces, UsbTracePoint::BulkBadBuffer,
              "bulk IN #" + std::to_string(read.id) + " of " + std::to_string(length) + " bytes without buffer: Error");
        Finish(std::move(read.completion), {TransferStatus::Error, 0});
    } else if (length == 0) {
        Finish(std::move(read.completion), {TransferStatus::Success, 0});
    } else if (m_failReads > 0) {
        m_pendingReads.push_back(std::move(read));
        FailPendingReads(guard.traces);
    } else if (!m_fifo.Empty()) {
        const uint32_t take = static_cast<uint32_t>(m_fifo.Pop(buffer, length));
        Finish(std::move(read.completion), {TransferStatus::Success, take});
    } else {
        m_pendingReads.push_back(std::move(read));
    }
    return id;
}

bool SimUsbAdapter::Impl::CancelTransfer(TransferId id)
{
    Guard guard(*this);
    auto read = std::find_if(m_pendingReads.begin(), m_pendingReads.end(),
                             [id](const ReadTransfer &r) { return r.id == id; });
    if (read != m_pendingReads.end()) {
        Finish(std::move(read->completion), {TransferStatus::Cancelled, 0});
        m_pendingReads.erase(read);
        return true;
    }
    auto write = std::find_if(m_heldWrites.begin(), m_heldWrites.end(),
                              [id](const WriteTransfer &w) { return w.id == id; });
    if (write != m_heldWrites.end()) {
        FinishWrite(*write, {TransferStatus::Cancelled, 0});
        m_heldWrites.erase(write);
        return true;
    }
    if (m_paced) {
        // Bring the line up to now first: a write that has gone in full by
        // now is finished, not cancelled.
        ServiceLine(LineNow(), guard.traces);
        auto onLine = std::find_if(m_lineWrites.begin(), m_lineWrites.end(),
                                   [id](const LineWrite &w) { return w.write.id == id; });
        if (onLine != m_lineWrites.end()) {
            // The bytes already in the FIFO still go out.
            FinishWrite(onLine->write, {TransferStatus::Cancelled, onLine->taken});
            m_lineWrites.erase(onLine);
            ServiceLine(LineNow(), guard.traces);
            return true;
        }
    }
    return false;
}

void SimUsbAdapter::Impl::Unplug()
{
    Guard guard(*this);
    EndOutstanding(guard.traces, false);
}

bool SimUsbAdapter::Impl::IsUnplugged() const
{
    std::lock_guard lock(m_lock);
    return m_gone;
}

// ---- serial line -----------------------------------------------------------

void SimUsbAdapter::Impl::InjectReceive(const uint8_t *data, size_t length)
{
    Guard guard(*this);
    if (!m_gone && length > 0)
        Receive(data, length, guard.traces);
}

std::vector<uint8_t> SimUsbAdapter::Impl::TakeTransmitted()
{
    std::lock_guard lock(m_lock);
    return std::exchange(m_transmitted, {});
}

void SimUsbAdapter::Impl::SetLoopback(bool on)
{
    std::lock_guard lock(m_lock);
    m_loopback = on;
}

size_t SimUsbAdapter::Impl::ReceiveFifoLevel() const
{
    std::lock_guard lock(m_lock);
    return m_fifo.Size();
}

uint64_t SimUsbAdapter::Impl::DroppedReceiveBytes() const
{
    std::lock_guard lock(m_lock);
    return m_dropped;
}

SimUsbAdapter::LineActivity SimUsbAdapter::Impl::Line() const
{
    std::lock_guard lock(m_lock);
    return m_activity;
}

size_t SimUsbAdapter::Impl::TransmitFifoLevel() const
{
    std::lock_guard lock(m_lock);
    return m_onLine.size();
}

size_t SimUsbAdapter::Impl::PendingBulkOutCount() const
{
    std::lock_guard lock(m_lock);
    return m_lineWrites.size();
}

// ---- inspection ------------------------------------------------------------

uint32_t SimUsbAdapter::Impl::BaudRate() const
{
    std::lock_guard lock(m_lock);
    return (uint32_t{m_baudHigh} << 16) | m_baudLow;
}

uint32_t SimUsbAdapter::Impl::StartupCount() const
{
    std::lock_guard lock(m_lock);
    return m_startups;
}

uint32_t SimUsbAdapter::Impl::ResetCount() const
{
    std::lock_guard lock(m_lock);
    return m_resets;
}

std::vector<ControlRecord> SimUsbAdapter::Impl::ControlLog() const
{
    std::lock_guard lock(m_lock);
    return {m_controlLog.begin(), m_controlLog.end()};
}

std::vector<BulkOutEvent> SimUsbAdapter::Impl::BulkOutLog() const
{
    std::lock_guard lock(m_lock);
    return {m_bulkOutLog.begin(), m_bulkOutLog.end()};
}

std::vector<UsbTraceRecord> SimUsbAdapter::Impl::TraceLog() const
{
    std::lock_guard lock(m_lock);
    return {m_traceLog.begin(), m_traceLog.end()};
}

size_t SimUsbAdapter::Impl::PendingBulkInCount() const
{
    std::lock_guard lock(m_lock);
    return m_pendingReads.size();
}

size_t SimUsbAdapter::Impl::HeldBulkOutCount() const
{
    std::lock_guard lock(m_lock);
    return m_heldWrites.size();
}

bool SimUsbAdapter::Impl::WaitForPendingBulkIn(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_pendingReads.size() >= count; });
}

bool SimUsbAdapter::Impl::WaitForHeldBulkOut(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_heldWrites.size() >= count; });
}

// ---- fault injection -------------------------------------------------------

void SimUsbAdapter::Impl::StallControlRequest(uint8_t request, std::optional<uint16_t> value, int times)
{
    if (times == 0 || times < kAlways)
        throw std::invalid_argument("StallControlRequest: times must be positive or kAlways");
    std::lock_guard lock(m_lock);
    m_controlStalls.push_back({request, value, times});
}

void SimUsbAdapter::Impl::ClearControlStalls()
{
    std::lock_guard lock(m_lock);
    m_controlStalls.clear();
}

void SimUsbAdapter::Impl::FailBulkOut(uint32_t count, TransferStatus status)
{
    if (status == TransferStatus::Success)
        throw std::invalid_argument("FailBulkOut: a failure status is needed");
    std::lock_guard lock(m_lock);
    m_failWrites = count;
    m_failWriteStatus = status;
}

void SimUsbAdapter::Impl::FailBulkIn(uint32_t count, TransferStatus status)
{
    if (status == TransferStatus::Success)
        throw std::invalid_argument("FailBulkIn: a failure status is needed");
    Guard guard(*this);
    m_failReads = count;
    m_failReadStatus = status;
    FailPendingReads(guard.traces);
}

void SimUsbAdapter::Impl::ShortNextBulkOut(uint32_t bytes)
{
    std::lock_guard lock(m_lock);
    m_shortNextWrite = bytes;
}

void SimUsbAdapter::Impl::FailNextBulkOutAfter(uint32_t bytes, TransferStatus status)
{
    if (status == TransferStatus::Success)
        throw std::invalid_argument("FailNextBulkOutAfter: a failure status is needed");
    std::lock_guard lock(m_lock);
    m_failNextWriteAfter.emplace(bytes, status);
}

void SimUsbAdapter::Impl::HoldBulkOut(bool hold)
{
    Guard guard(*this);
    m_holdWrites = hold;
    if (!hold)
        TakeHeldWrites(std::numeric_limits<size_t>::max(), guard.traces);
}

size_t SimUsbAdapter::Impl::ReleaseBulkOut(size_t count)
{
    Guard guard(*this);
    return TakeHeldWrites(count, guard.traces);
}

size_t SimUsbAdapter::Impl::TakeHeldWrites(size_t count, PendingTraces &traces)
{
    size_t taken = 0;
    while (taken < count && !m_heldWrites.empty()) {
        WriteTransfer write = std::move(m_heldWrites.front());
        m_heldWrites.pop_front();
        TakeWrite(write, traces);
        ++taken;
    }
    return taken;
}

void SimUsbAdapter::Impl::SetTraceSink(UsbTraceSink sink)
{
    std::lock_guard lock(m_lock);
    m_traceSink = std::move(sink);
}

// ---------------------------------------------------------------------------

SimUsbAdapter::SimUsbAdapter(AdapterDescription description)
    : m_impl(std::make_shared<Impl>(std::move(description)))
{
    m_impl->Start(m_impl);
}

SimUsbAdapter::~SimUsbAdapter()
{
    const bool onWorker = m_impl->Shutdown();
    m_impl->JoinOrDetachWorker(onWorker);
}

const AdapterDescription &SimUsbAdapter::Description() const { return m_impl->m_description; }

TransferResult SimUsbAdapter::ControlTransfer(const SetupPacket &setup, uint8_t *data, uint32_t length)
{
    return m_impl->ControlTransfer(setup, data, length);
}

TransferId SimUsbAdapter::SubmitBulkOut(uint8_t endpointAddress, const uint8_t *data, uint32_t length,
                                        TransferCompletion completion)
{
    return m_impl->SubmitBulkOut(endpointAddress, data, length, std::move(completion));
}

TransferId SimUsbAdapter::SubmitBulkIn(uint8_t endpointAddress, uint8_t *buffer, uint32_t length,
                                       TransferCompletion completion)
{
    return m_impl->SubmitBulkIn(endpointAddress, buffer, length, std::move(completion));
}

bool SimUsbAdapter::CancelTransfer(TransferId id) { return m_impl->CancelTransfer(id); }
void SimUsbAdapter::Unplug() { m_impl->Unplug(); }
bool SimUsbAdapter::IsUnplugged() const { return m_impl->IsUnplugged(); }
void SimUsbAdapter::InjectReceive(const uint8_t *data, size_t length) { m_impl->InjectReceive(data, length); }
std::vector<uint8_t> SimUsbAdapter::TakeTransmitted() { return m_impl->TakeTransmitted(); }
void SimUsbAdapter::SetLoopback(bool on) { m_impl->SetLoopback(on); }
size_t SimUsbAdapter::ReceiveFifoLevel() const { return m_impl->ReceiveFifoLevel(); }
uint64_t SimUsbAdapter::DroppedReceiveBytes() const { return m_impl->DroppedReceiveBytes(); }
SimUsbAdapter::LineActivity SimUsbAdapter::Line() const { return m_impl->Line(); }
size_t SimUsbAdapter::TransmitFifoLevel() const { return m_impl->TransmitFifoLevel(); }
size_t SimUsbAdapter::PendingBulkOutCount() const { return m_impl->PendingBulkOutCount(); }
uint32_t SimUsbAdapter::BaudRate() const { return m_impl->BaudRate(); }
uint32_t SimUsbAdapter::StartupCount() const { return m_impl->StartupCount(); }
uint32_t SimUsbAdapter::ResetCount() const { return m_impl->ResetCount(); }
std::vector<ControlRecord> SimUsbAdapter::ControlLog() const { return m_impl->ControlLog(); }
std::vector<BulkOutEvent> SimUsbAdapter::BulkOutLog() const { return m_impl->BulkOutLog(); }
std::vector<UsbTraceRecord> SimUsbAdapter::TraceLog() const { return m_impl->TraceLog(); }
size_t SimUsbAdapter::PendingBulkInCount() const { return m_impl->PendingBulkInCount(); }
size_t SimUsbAdapter::HeldBulkOutCount() const { return m_impl->HeldBulkOutCount(); }

bool SimUsbAdapter::WaitForPendingBulkIn(size_t count, std::chrono::milliseconds timeout) const
{
    return m_impl->WaitForPendingBulkIn(count, timeout);
}

bool SimUsbAdapter::WaitForHeldBulkOut(size_t count, std::chrono::milliseconds timeout) const
{
    return m_impl->WaitForHeldBulkOut(count, timeout);
}

void SimUsbAdapter::StallControlRequest(uint8_t request, std::optional<uint16_t> value, int times)
{
    m_impl->StallControlRequest(request, value, times);
}

void SimUsbAdapter::ClearControlStalls() { m_impl->ClearControlStalls(); }
void SimUsbAdapter::FailBulkOut(uint32_t count, TransferStatus status) { m_impl->FailBulkOut(count, status); }
void SimUsbAdapter::FailBulkIn(uint32_t count, TransferStatus status) { m_impl->FailBulkIn(count, status); }
void SimUsbAdapter::ShortNextBulkOut(uint32_t bytes) { m_impl->ShortNextBulkOut(bytes); }
void SimUsbAdapter::FailNextBulkOutAfter(uint32_t bytes, TransferStatus status)
{
    m_impl->FailNextBulkOutAfter(bytes, status);
}
void SimUsbAdapter::HoldBulkOut(bool hold) { m_impl->HoldBulkOut(hold); }
size_t SimUsbAdapter::ReleaseBulkOut(size_t count) { return m_impl->ReleaseBulkOut(count); }
void SimUsbAdapter::SetTraceSink(UsbTraceSink sink) { m_impl->SetTraceSink(std::move(sink)); }

}  // namespace simmachine
