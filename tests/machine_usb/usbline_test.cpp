// The paced serial line: bytes go out at the baud rate the host last set,
// a writer waits for room in the transmit FIFO, and a reader that keeps up
// loses nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "machine/usbadapter.h"
#include "usbtestutil.h"
#include "waituntil.h"

using namespace simmachine;
using usbtest::kTimeout;
using usbtest::MakeAdapter;
using usbtest::Outcome;
using usbtest::Pattern;

namespace {

constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x02;
using Clock = std::chrono::steady_clock;

AdapterDescription Paced(uint32_t transmitFifoSize = usb::kDefaultTransmitFifoSize)
{
    AdapterDescription d = StandardAdapter(MakeUniqueId(u"line"));
    d.line = LineKind::Paced;
    d.transmitFifoSize = transmitFifoSize;
    return d;
}

// The host's two vendor requests that set the baud rate.
void SetBaud(SimUsbAdapter &adapter, uint32_t baud)
{
    const SetupPacket low{usb::kRequestTypeVendorOutInterface, usb::kRequestBaudLow, uint16_t(baud & 0xFFFF), 0, 0};
    const SetupPacket high{usb::kRequestTypeVendorOutInterface, usb::kRequestBaudHigh, uint16_t(baud >> 16), 0, 0};
    ASSERT_EQ(adapter.ControlTransfer(low, nullptr, 0).status, TransferStatus::Success);
    ASSERT_EQ(adapter.ControlTransfer(high, nullptr, 0).status, TransferStatus::Success);
}

std::chrono::duration<double> LineTime(size_t bytes, uint32_t baud) { return std::chrono::duration<double>(10.0 * double(bytes) / baud); }

// A host that keeps one 64-byte read outstanding, submitting the next one
// from the completion of the last, and keeps what came.
class Reader {
public:
    explicit Reader(SimUsbAdapter &adapter) : m_adapter(adapter) { Submit(); }

    bool WaitFor(size_t bytes)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, kTimeout, [&] { return m_received.size() >= bytes || m_failed; }) &&
               !m_failed;
    }
    std::vector<uint8_t> Received()
    {
        std::lock_guard lock(m_lock);
        return m_received;
    }

private:
    void Submit()
    {
        m_adapter.SubmitBulkIn(kIn, m_buffer, sizeof m_buffer, [this](const TransferResult &r) {
            std::lock_guard lock(m_lock);
            if (r.status != TransferStatus::Success) {
                m_failed = true;  // the adapter is going away; stop reading
            } else {
                m_received.insert(m_received.end(), m_buffer, m_buffer + r.bytesTransferred);
                Submit();
            }
            m_changed.notify_all();
        });
    }

    SimUsbAdapter &m_adapter;
    uint8_t m_buffer[64];
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<uint8_t> m_received;
    bool m_failed = false;
};

struct RateCase {
    uint32_t baud;
    size_t bytes;
};

class PacedLineRate : public ::testing::TestWithParam<RateCase> {};

// One write much larger than both FIFOs: the line takes 10 bit times a byte
// on the adapter's own clock (and no less on the wall clock), and a reader
// that keeps up gets every byte, in order, with nothing dropped.
TEST_P(PacedLineRate, TakesTenBitTimesPerByteAndLosesNothing)
{
    const RateCase c = GetParam();
    auto adapter = MakeAdapter(Paced());
    SetBaud(*adapter, c.baud);
    Reader reader(*adapter);
    ASSERT_TRUE(adapter->WaitForPendingBulkIn(1, kTimeout));

    const std::vector<uint8_t> sent = Pattern(c.bytes, 3);
    Outcome write;
    const auto start = Clock::now();
    adapter->SubmitBulkOut(kOut, sent.data(), uint32_t(sent.size()), write.Callback());
    EXPECT_EQ(write.Wait(), (TransferResult{TransferStatus::Success, uint32_t(sent.size())}));
    ASSERT_TRUE(reader.WaitFor(sent.size()));
    const auto elapsed = Clock::now() - start;

    EXPECT_EQ(reader.Received(), sent);
    EXPECT_EQ(adapter->DroppedReceiveBytes(), 0u);
    const SimUsbAdapter::LineActivity line = adapter->Line();
    EXPECT_EQ(line.bytes, sent.size());
    const std::chrono::duration<double> expected = LineTime(c.bytes, c.baud);
    const std::chrono::duration<double> span = line.lastByteArrival - line.firstByteStart;
    EXPECT_NEAR(span.count(), expected.count(), 2 * 10.0 / c.baud + 1e-6);
    // The wall clock can only be slower than the line.
    EXPECT_GE(std::chrono::duration<double>(elapsed).count(), expected.count() * 0.999);
}

// Rates the bridge sets; the faster one sends two receive FIFOs' worth in
// one write. The reader runs on the adapter's own thread, so a FIFO must
// cover the longest the machine may keep that thread waiting (178 ms here).
INSTANTIATE_TEST_SUITE_P(Rates, PacedLineRate,
                         ::testing::Values(RateCase{115200, 3000}, RateCase{230400, 8000}),
                         [](const ::testing::TestParamInfo<RateCase> &info) {
                             return std::to_string(info.param.baud) + "baud";
                         });

// A write larger than the transmit FIFO pends until all but a FIFO's worth
// of it has gone out; a second write waits behind it; both complete in order
// and the line carries their bytes in order.
TEST(PacedLine, AWriterIsHeldBackWhileTheFifoIsFull)
{
    constexpr uint32_t kFifo = 16;
    constexpr uint32_t kBaud = 1200;  // 8.3 ms a byte
    AdapterDescription d = Paced(kFifo);
    d.loopback = false;
    auto adapter = MakeAdapter(d);
    SetBaud(*adapter, kBaud);

    const std::vector<uint8_t> first = Pattern(64, 1), second = Pattern(8, 2);
    std::mutex lock;
    std::vector<std::pair<int, uint64_t>> completions;  // which write, line bytes gone out then
    auto record = [&](int which) {
        return [&, which](const TransferResult &r) {
            EXPECT_EQ(r.status, TransferStatus::Success);
            std::lock_guard guard(lock);
            completions.emplace_back(which, adapter->Line().bytes);
        };
    };
    Outcome done;
    const auto start = Clock::now();
    adapter->SubmitBulkOut(kOut, first.data(), uint32_t(first.size()), record(1));
    adapter->SubmitBulkOut(kOut, second.data(), uint32_t(second.size()), [&, r2 = record(2)](const TransferResult &r) {
        r2(r);
        done.Callback()(r);
    });
    // Nothing of the first write can be done before 48 bytes have gone out.
    EXPECT_EQ(adapter->PendingBulkOutCount(), 2u);
    EXPECT_LE(adapter->TransmitFifoLevel(), kFifo);

    done.Wait();
    const auto elapsed = Clock::now() - start;
    std::lock_guard guard(lock);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].first, 1);
    EXPECT_EQ(completions[1].first, 2);
    EXPECT_GE(completions[0].second, first.size() - kFifo);
    EXPECT_GE(completions[1].second, first.size() + second.size() - kFifo);
    EXPECT_GE(std::chrono::duration<double>(elapsed).count(),
              LineTime(first.size() + second.size() - kFifo, kBaud).count() * 0.999);

    // Everything still in the FIFO goes out too.
    std::vector<uint8_t> line;
    testsupport::WaitUntil(
        [&] {
            const std::vector<uint8_t> more = adapter->TakeTransmitted();
            line.insert(line.end(), more.begin(), more.end());
            return line.size() >= first.size() + second.size();
        },
        kTimeout);
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(line, expected);
}

// Cancelling a write the line has begun reports the bytes it took; those
// still go out, the rest never do. Unplugging ends a waiting write.
TEST(PacedLine, CancelAndUnplugEndWaitingWrites)
{
    constexpr uint32_t kFifo = 8;
    AdapterDescription d = Paced(kFifo);
    d.loopback = false;
    auto adapter = MakeAdapter(d);
    SetBaud(*adapter, 1200);

    const std::vector<uint8_t> first = Pattern(100, 1), second = Pattern(10, 2);
    Outcome cancelled, gone;
    const TransferId id = adapter->SubmitBulkOut(kOut, first.data(), uint32_t(first.size()), cancelled.Callback());
    adapter->SubmitBulkOut(kOut, second.data(), uint32_t(second.size()), gone.Callback());
    ASSERT_TRUE(adapter->CancelTransfer(id));
    const TransferResult r = cancelled.Wait();
    EXPECT_EQ(r.status, TransferStatus::Cancelled);
    EXPECT_GE(r.bytesTransferred, kFifo);
    EXPECT_LT(r.bytesTransferred, first.size());
    EXPECT_FALSE(adapter->CancelTransfer(id));

    adapter->Unplug();
    EXPECT_EQ(gone.Wait(), (TransferResult{TransferStatus::DeviceGone, 0}));
    EXPECT_EQ(adapter->PendingBulkOutCount(), 0u);
    // What went out is a prefix of the cancelled write, no more than it took.
    const std::vector<uint8_t> line = adapter->TakeTransmitted();
    EXPECT_LE(line.size(), r.bytesTransferred);
    EXPECT_EQ(line, std::vector<uint8_t>(first.begin(), first.begin() + line.size()));
}

TEST(PacedLine, ATransmitFifoOfNothingIsRefused)
{
    EXPECT_THROW(SimUsbAdapter adapter(Paced(0)), std::invalid_argument);
}

}  // namespace
