// Reads and writes through the bridge: the caller's buffer is the bulk
// transfer, the pipe's status and byte count come back unchanged, and writes
// reach the pipe one at a time, in order.
#include "bridgetest.h"
#include "testthread.h"

#include <future>
#include <numeric>
#include <thread>

namespace bridgetest {
namespace {

using simmachine::BulkOutEvent;
using testsupport::TestThread;
using simmachine::TransferStatus;

class BridgeIoTest : public BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        // The line takes bulk OUT data at once: the tests look at what the
        // bridge hands the pipes, not at the line's timing.
        AdapterDescription description = simmachine::StandardAdapter(machinetest::TestMachine::NewUniqueId());
        description.line = simmachine::LineKind::Unpaced;
        adapter_ = PlugStarted(std::move(description));
        ASSERT_TRUE(adapter_);
        bridge_ = OpenBridge();
    }

    simmachine::SimUsbAdapter &Adapter() { return *adapter_.adapter; }

    AdapterHandle adapter_;
    Handle bridge_;
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), seed);
    return bytes;
}

TEST_F(BridgeIoTest, ReadCompletesWithWhatThePacketHeld)
{
    std::vector<uint8_t> buffer(512, 0xCC);
    auto read = std::async(std::launch::async,
                           [&] { return Read(bridge_.get(), buffer.data(), static_cast<DWORD>(buffer.size())); });
    // The whole 512-byte buffer is one transfer waiting on the pipe.
    ASSERT_TRUE(Adapter().WaitForPendingBulkIn(1, 10s));

    const std::vector<uint8_t> packet = Pattern(10, 0x30);
    Adapter().InjectReceive(packet);
    Win32Result r = read.get();
    EXPECT_TRUE(r.ok) << r;
    EXPECT_EQ(r.bytes, 10u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 10), packet);
    EXPECT_EQ(Adapter().PendingBulkInCount(), 0u);
}

TEST_F(BridgeIoTest, FailedTransfersCompleteWithThePipesStatus)
{
    simmachine::Machine::FileId file = OpenBridgeFile();
    std::vector<uint8_t> buffer(64);
    const std::vector<uint8_t> data = Pattern(16, 1);

    {
        SCOPED_TRACE("read");
        Adapter().FailBulkIn(2, TransferStatus::Error);
        Win32Result r = Read(bridge_.get(), buffer.data(), static_cast<DWORD>(buffer.size()));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_IO_DEVICE));
        ULONG_PTR information = 0xDEADBEEF;
        EXPECT_EQ(Machine()->ReadFile(file, buffer.data(), static_cast<ULONG>(buffer.size()), &information),
                  kBusErrorStatus);
        EXPECT_EQ(information, 0u);
    }
    {
        SCOPED_TRACE("write");
        Adapter().SetLoopback(false);
        Adapter().FailBulkOut(2, TransferStatus::Error);
        Win32Result w = Write(bridge_.get(), data.data(), static_cast<DWORD>(data.size()));
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.error, static_cast<DWORD>(ERROR_IO_DEVICE));
        ULONG_PTR information = 0xDEADBEEF;
        EXPECT_EQ(Machine()->WriteFile(file, data.data(), static_cast<ULONG>(data.size()), &information),
                  kBusErrorStatus);
        EXPECT_EQ(information, 0u);
        EXPECT_TRUE(Adapter().TakeTransmitted().empty());
    }
    {
        // A short transfer is a success with the pipe's own byte count, and
        // the failed writes did not stop the queue.
        SCOPED_TRACE("short write");
        Adapter().ShortNextBulkOut(5);
        Win32Result w = Write(bridge_.get(), data.data(), static_cast<DWORD>(data.size()));
        EXPECT_TRUE(w.ok) << w;
        EXPECT_EQ(w.bytes, 5u);
        EXPECT_EQ(Adapter().TakeTransmitted(), std::vector<uint8_t>(data.begin(), data.begin() + 5));
    }
    Machine()->CloseFile(file);
}

// Control requests and reads are dispatched side by side: a read that waits
// on the pipe for data holds up neither a baud rate nor a reset.
TEST_F(BridgeIoTest, AReadWaitingOnThePipeHoldsUpNoControlRequest)
{
    std::vector<uint8_t> buffer(64, 0xCC);
    Win32Result read;
    TestThread reader([&] { read = Read(bridge_.get(), buffer.data(), static_cast<DWORD>(buffer.size())); });
    ASSERT_TRUE(Adapter().WaitForPendingBulkIn(1, 10s));

    Win32Result baud, reset;
    TestThread control([&] {
        ULONG rate = 9600;
        baud = Ioctl(bridge_.get(), IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof(rate), nullptr, 0);
        reset = Ioctl(bridge_.get(), IOCTL_SERIAL_RESET_DEVICE, nullptr, 0, nullptr, 0);
    });
    EXPECT_TRUE(control.WaitDone(10s)) << "control requests wait behind the read";
    EXPECT_FALSE(reader.Done());

    // The read ends with data (and lets go whatever waited behind it).
    const std::vector<uint8_t> packet = Pattern(3, 0x40);
    Adapter().InjectReceive(packet);
    reader.Join();
    control.Join();
    EXPECT_TRUE(baud.ok) << baud;
    EXPECT_TRUE(reset.ok) << reset;
    EXPECT_EQ(Adapter().BaudRate(), 9600u);
    EXPECT_EQ(Adapter().ResetCount(), 1u);
    EXPECT_TRUE(read.ok) << read;
    EXPECT_EQ(read.bytes, 3u);
}

TEST_F(BridgeIoTest, WriteIsOneTransferOfTheWholeBuffer)
{
    Adapter().SetLoopback(false);
    const std::vector<uint8_t> data = Pattern(1000, 7);
    Win32Result w = Write(bridge_.get(), data.data(), static_cast<DWORD>(data.size()));
    EXPECT_TRUE(w.ok) << w;
    EXPECT_EQ(w.bytes, 1000u);
    EXPECT_EQ(Adapter().TakeTransmitted(), data);

    std::vector<BulkOutEvent> log = Adapter().BulkOutLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, BulkOutEvent::Kind::Submitted);
    EXPECT_EQ(log[0].length, 1000u);
    EXPECT_EQ(log[1].kind, BulkOutEvent::Kind::Completed);
    EXPECT_EQ(log[1].result.bytesTransferred, 1000u);
}

TEST_F(BridgeIoTest, ZeroLengthWriteNeverReachesTheAdapter)
{
    uint8_t byte = 0;
    Win32Result w = Write(bridge_.get(), &byte, 0);
    EXPECT_TRUE(w.ok) << w;
    EXPECT_EQ(w.bytes, 0u);
    EXPECT_TRUE(Adapter().BulkOutLog().empty());
}

// The write queue hands the pipe one write at a time: while the first is
// held on the adapter, the second waits in the framework, and it reaches
// the pipe only after the first has completed.
TEST_F(BridgeIoTest, ConcurrentWritesReachThePipeOneAfterTheOther)
{
    Adapter().SetLoopback(false);
    Adapter().HoldBulkOut(true);
    const std::vector<uint8_t> first = Pattern(8, 0x10);
    const std::vector<uint8_t> second = Pattern(8, 0x80);

    auto write = [&](const std::vector<uint8_t> &data) {
        return std::async(std::launch::async,
                          [&] { return Write(bridge_.get(), data.data(), static_cast<DWORD>(data.size())); });
    };
    auto w1 = write(first);
    ASSERT_TRUE(Adapter().WaitForHeldBulkOut(1, 10s));
    auto w2 = write(second);

    // A second write handed to the pipe would be held beside the first. The
    // window only bounds how long a faulty driver gets to show itself; a
    // correct one passes whatever its length.
    EXPECT_FALSE(Adapter().WaitForHeldBulkOut(2, 300ms));
    EXPECT_EQ(w2.wait_for(0s), std::future_status::timeout);

    ASSERT_EQ(Adapter().ReleaseBulkOut(1), 1u);
    Win32Result r1 = w1.get();
    EXPECT_TRUE(r1.ok) << r1;
    EXPECT_EQ(r1.bytes, first.size());

    ASSERT_TRUE(Adapter().WaitForHeldBulkOut(1, 10s));
    ASSERT_EQ(Adapter().ReleaseBulkOut(1), 1u);
    Win32Result r2 = w2.get();
    EXPECT_TRUE(r2.ok) << r2;
    EXPECT_EQ(r2.bytes, second.size());

    std::vector<uint8_t> sent = first;
    sent.insert(sent.end(), second.begin(), second.end());
    EXPECT_EQ(Adapter().TakeTransmitted(), sent);

    // Never two on the pipe: each completion comes before the next submission.
    std::vector<BulkOutEvent> log = Adapter().BulkOutLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].kind, BulkOutEvent::Kind::Submitted);
    EXPECT_EQ(log[1].kind, BulkOutEvent::Kind::Completed);
    EXPECT_EQ(log[1].id, log[0].id);
    EXPECT_EQ(log[2].kind, BulkOutEvent::Kind::Submitted);
    EXPECT_EQ(log[3].kind, BulkOutEvent::Kind::Completed);
    EXPECT_EQ(log[3].id, log[2].id);
    Adapter().HoldBulkOut(false);
}

}  // namespace
}  // namespace bridgetest
