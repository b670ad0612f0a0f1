// The port's request queue as an application meets it: control codes, opens,
// reads, writes and the wait for data.
#include <atomic>
#include <thread>

#include "portfixture.h"

namespace porttest {
namespace {

// Tests the virtual serial port's request handling as an application sees it: buffer-size checks
// on control codes, baud-rate storage and delivery, exclusive opens, reads, writes and the wait
// for received data. Most tests open a port, bind it to a fresh id with SetBoundId and then plug a
// simulated adapter with that id through PlugCurrent. Each request then runs against that adapter,
// whose recorded transfers, rates and reset count are compared with what the port reports. Several
// tests race threads on one handle and check that the port's stored state and the adapter agree
// afterwards. The second fixture sends requests through host file calls with the test's own
// buffers, so exact buffer contents and information values can be checked.
class PortQueueTest : public PortTest {};

TEST_F(PortQueueTest, ControlCodesCheckTheirBufferSizes)
{
    Handle port = InstallAndOpenPort();
    ASSERT_TRUE(port.valid());

    struct Case {
        const char *name;
        ULONG code;
        DWORD inputLength;
        DWORD outputLength;
        bool ok;
        DWORD bytes;  // on success
    };
    // The comm-status cases below use this size for the exact-fit case and put 16 and 24 on either
    // side of it.
    constexpr DWORD kStatusSize = sizeof(SERIAL_STATUS);
    // Each code that takes a fixed-size buffer is tried with none, one too short, one too long and
    // the exact size, and only the exact size succeeds. The bound id takes exactly 128 bytes and
    // the baud rate exactly 4. Only the get forms report a byte count. The remaining codes succeed
    // and report zero bytes whatever sizes they are given, including the bridge's unique-id code
    // with 128 bytes of room.
    const Case cases[] = {
        {"set bound id, no input", IOCTL_VPORT_SET_BOUND_ID, 0, 0, false, 0},
        {"set bound id, 126 bytes", IOCTL_VPORT_SET_BOUND_ID, 126, 0, false, 0},
        {"set bound id, 130 bytes", IOCTL_VPORT_SET_BOUND_ID, 130, 0, false, 0},
        {"set bound id, 128 bytes", IOCTL_VPORT_SET_BOUND_ID, 128, 0, true, 0},
        {"get bound id, no output", IOCTL_VPORT_GET_BOUND_ID, 0, 0, false, 0},
        {"get bound id, 127 bytes", IOCTL_VPORT_GET_BOUND_ID, 0, 127, false, 0},
        {"get bound id, 129 bytes", IOCTL_VPORT_GET_BOUND_ID, 0, 129, false, 0},
        {"get bound id, 128 bytes", IOCTL_VPORT_GET_BOUND_ID, 0, 128, true, 128},
        {"set baud rate, no input", IOCTL_SERIAL_SET_BAUD_RATE, 0, 0, false, 0},
        {"set baud rate, 2 bytes", IOCTL_SERIAL_SET_BAUD_RATE, 2, 0, false, 0},
        {"set baud rate, 8 bytes", IOCTL_SERIAL_SET_BAUD_RATE, 8, 0, false, 0},
        {"set baud rate, 4 bytes", IOCTL_SERIAL_SET_BAUD_RATE, 4, 0, true, 0},
        {"get baud rate, no output", IOCTL_SERIAL_GET_BAUD_RATE, 0, 0, false, 0},
        {"get baud rate, 2 bytes", IOCTL_SERIAL_GET_BAUD_RATE, 0, 2, false, 0},
        {"get baud rate, 8 bytes", IOCTL_SERIAL_GET_BAUD_RATE, 0, 8, false, 0},
        {"get baud rate, 4 bytes", IOCTL_SERIAL_GET_BAUD_RATE, 0, 4, true, 4},
        {"get comm status, no output", IOCTL_SERIAL_GET_COMMSTATUS, 0, 0, false, 0},
        {"get comm status, 16 bytes", IOCTL_SERIAL_GET_COMMSTATUS, 0, 16, false, 0},
        {"get comm status, 24 bytes", IOCTL_SERIAL_GET_COMMSTATUS, 0, 24, false, 0},
        {"get comm status, 20 bytes", IOCTL_SERIAL_GET_COMMSTATUS, 0, kStatusSize, true, kStatusSize},
        {"set wait mask", IOCTL_SERIAL_SET_WAIT_MASK, 4, 0, true, 0},
        // Everything else succeeds without data.
        {"set line control", IOCTL_SERIAL_SET_LINE_CONTROL, 3, 0, true, 0},
        {"get line control", IOCTL_SERIAL_GET_LINE_CONTROL, 0, 3, true, 0},
        {"set timeouts", IOCTL_SERIAL_SET_TIMEOUTS, 20, 0, true, 0},
        {"get timeouts", IOCTL_SERIAL_GET_TIMEOUTS, 0, 20, true, 0},
        {"set handflow", IOCTL_SERIAL_SET_HANDFLOW, 16, 0, true, 0},
        {"get handflow", IOCTL_SERIAL_GET_HANDFLOW, 0, 16, true, 0},
        {"get properties", IOCTL_SERIAL_GET_PROPERTIES, 0, 64, true, 0},
        {"purge", IOCTL_SERIAL_PURGE, 4, 0, true, 0},
        {"set DTR", IOCTL_SERIAL_SET_DTR, 0, 0, true, 0},
        {"bridge's unique-id code", IOCTL_ADAPTER_GET_UNIQUE_ID, 0, 128, true, 0},
        {"bridge's read-size code", IOCTL_ADAPTER_GET_READ_SIZE, 0, 0, true, 0},
        {"a code of another device type", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS),
         8, 8, true, 0},
    };
    // SCOPED_TRACE adds the case name to every failure reported in this iteration, so one loop can
    // cover the whole table.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A plausible value in every input: a baud rate of 9600, an id of 'A's.
        Bytes input(c.inputLength, 0x41);
        // The 4-byte case succeeds, so it must store an ordinary rate rather than four 0x41 bytes
        // read as one number. The 8-byte case gets the same rate and still fails, on its size
        // alone.
        if (c.code == IOCTL_SERIAL_SET_BAUD_RATE && c.inputLength >= 4) {
            const ULONG rate = 9600;
            std::memcpy(input.data(), &rate, sizeof(rate));
        }
        // The buffer is 8 bytes longer than the length declared to the driver and is filled with
        // 0xCC, so a write past the declared length or past the reported count shows up in the
        // check below. A declared length of zero passes a null pointer, even though the buffer
        // exists.
        Bytes output(c.outputLength + 8, 0xCC);
        Call call = Ioctl(port.get(), c.code, input.empty() ? nullptr : input.data(), c.inputLength,
                          c.outputLength == 0 ? nullptr : output.data(), c.outputLength);
        EXPECT_EQ(call.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(call.bytes, c.bytes);
        } else {
            // Every size mismatch must fail with this one error code, whichever control code it
            // is.
            EXPECT_EQ(call.error, DWORD{ERROR_INVALID_DATA});
        }
        // Nothing is written beyond what is reported.
        const DWORD written = call.ok ? call.bytes : 0;
        for (size_t i = written; i < output.size(); ++i) {
            ASSERT_EQ(output[i], 0xCC) << "output byte " << i;
        }
    }
}

TEST_F(PortQueueTest, BaudRateIsStoredAndSentToTheCurrentAdapter)
{
    Handle port = InstallAndOpenPort();
    ASSERT_TRUE(port.valid());
    // A freshly opened port reports the default rate before anything has set one.
    EXPECT_EQ(GetBaudRate(port.get()), kDefaultBaudRate);

    // A rate of 0 is accepted and ignored.
    EXPECT_TRUE(SetBaudRate(port.get(), 0).ok);
    EXPECT_EQ(GetBaudRate(port.get()), kDefaultBaudRate);

    // Without an adapter the rate is only stored; the next adapter gets it.
    EXPECT_TRUE(SetBaudRate(port.get(), 9600).ok);
    EXPECT_EQ(GetBaudRate(port.get()), 9600u);
    // The rate set above, before any adapter existed, must be sent to the adapter as soon as it
    // becomes current.
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(port.get(), id).ok);
    auto adapter = PlugCurrent(id);
    EXPECT_EQ(adapter.adapter->BaudRate(), 9600u);

    // With an adapter current the rate reaches it before the request returns, so the adapter can
    // be checked right away.
    EXPECT_TRUE(SetBaudRate(port.get(), 57600).ok);
    EXPECT_EQ(adapter.adapter->BaudRate(), 57600u);

    // The adapter refuses: the failure reaches the application, the rate stays stored.
    adapter.adapter->StallControlRequest(simmachine::usb::kRequestBaudLow);
    Call refused = SetBaudRate(port.get(), 19200);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, DWORD{ERROR_GEN_FAILURE});
    EXPECT_EQ(GetBaudRate(port.get()), 19200u);
    EXPECT_EQ(adapter.adapter->BaudRate(), 57600u);
}

// Rate requests on several threads at once: each one stores its rate while
// others are sending theirs to the adapter. Every request succeeds, and once
// they are done the adapter runs at the rate the port keeps. (Under
// ThreadSanitizer this also checks that no send reads the rate while
// another request stores one.)
TEST_F(PortQueueTest, RateRequestsFromSeveralThreadsAtOnce)
{
    Handle port = InstallAndOpenPort();
    ASSERT_TRUE(port.valid());
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(port.get(), id).ok);
    auto adapter = PlugCurrent(id);

    // 4 threads each send 100 requests, 400 in all, against one handle.
    constexpr int kThreads = 4;
    constexpr int kRequests = 100;
    std::atomic<int> failures{0};
    std::vector<TestThread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                // Rates are 0x10000 times (t + 1) plus 300 times (i + 1). For example, t = 0, i =
                // 0 gives 65836 and t = 3, i = 99 gives 292144. The 300 step tops out at 30000,
                // below 0x10000, so all 400 rates are distinct and a leftover rate cannot match by
                // chance.
                if (!SetBaudRate(port.get(), 0x10000 * (t + 1) + 300 * (i + 1)).ok) {
                    ++failures;
                }
            }
        });
    }
    for (auto &t : threads) {
        t.Join();
    }
    EXPECT_EQ(failures.load(), 0);
    // The last rate the port stored must be the one the adapter ended at, whichever thread won.
    EXPECT_EQ(adapter.adapter->BaudRate(), GetBaudRate(port.get()));

    // Two rates set at the same moment, many times over: whichever the port
    // keeps, the adapter must run at it, not at the one sent first and
    // delivered last.
    constexpr int kRounds = 200;
    int mismatches = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Each thread counts itself in and spins until both have arrived, so the two SetBaudRate
        // calls start as close together as the scheduler allows.
        std::atomic<int> ready{0};
        auto set = [&](ULONG rate) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
                std::this_thread::yield();
            }
            if (!SetBaudRate(port.get(), rate).ok) {
                ++failures;
            }
        };
        // The rates change each round, so an adapter still at an earlier round's rate cannot equal
        // the port's rate by accident.
        TestThread first([&] { set(115200 + round); });
        TestThread second([&] { set(230400 + round); });
        first.Join();
        second.Join();
        // The comparison runs only after both threads have joined, when no send is still in
        // flight.
        if (adapter.adapter->BaudRate() != GetBaudRate(port.get())) {
            ++mismatches;
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mismatches, 0) << "rounds whose adapter ended at a rate the port does not keep, of " << kRounds;

    // A final uncontested request must bring the port and the adapter to the same rate after all
    // the racing.
    ASSERT_TRUE(SetBaudRate(port.get(), 38400).ok);
    EXPECT_EQ(GetBaudRate(port.get()), 38400u);
    EXPECT_EQ(adapter.adapter->BaudRate(), 38400u);
}

TEST_F(PortQueueTest, OneOpenAtATimeAndEachFirstOpenResetsTheAdapter)
{
    std::u16string instanceId;
    Handle first = InstallAndOpenPort(&instanceId);
    ASSERT_TRUE(first.valid());
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(first.get(), id).ok);
    auto adapter = PlugCurrent(id);
    // Resets are counted from here, since plugging the adapter may itself have caused some.
    const uint32_t resets = adapter.adapter->ResetCount();

    // While the first handle is open, a second open fails with ERROR_BUSY and must not reset the
    // adapter.
    Handle second = OpenPort(PortNameOf(instanceId));
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(GetLastError(), DWORD{ERROR_BUSY});
    EXPECT_EQ(adapter.adapter->ResetCount(), resets);

    first.Close();
    // Once the port is closed, the next open is a first open again and resets the adapter exactly
    // once.
    Handle third = OpenPort(PortNameOf(instanceId));
    EXPECT_TRUE(third.valid());
    EXPECT_EQ(adapter.adapter->ResetCount(), resets + 1);
    third.Close();

    // Of opens that race, exactly one wins.
    for (int round = 0; round < 20; ++round) {
        constexpr int kOpeners = 4;
        std::vector<Handle> handles(kOpeners);
        std::vector<DWORD> errors(kOpeners, 0);
        std::vector<TestThread> openers;
        for (int i = 0; i < kOpeners; ++i) {
            openers.emplace_back([&, i] {
                handles[i] = OpenPort(PortNameOf(instanceId));
                // GetLastError is per thread, so it is read inside the opening thread straight
                // after the failed open.
                errors[i] = handles[i].valid() ? 0 : GetLastError();
            });
        }
        for (auto &t : openers) {
            t.Join();
        }
        int opened = 0;
        for (int i = 0; i < kOpeners; ++i) {
            opened += handles[i].valid() ? 1 : 0;
            if (!handles[i].valid()) {
                EXPECT_EQ(errors[i], DWORD{ERROR_BUSY});
            }
        }
        ASSERT_EQ(opened, 1) << "round " << round;
    }
    EXPECT_EQ(adapter.adapter->ResetCount(), resets + 21);
}

TEST_F(PortQueueTest, ReadsTakeWhatIsBufferedWithoutWaiting)
{
    Handle port = InstallAndOpenPort();
    ASSERT_TRUE(port.valid());
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(port.get(), id).ok);
    auto adapter = PlugCurrent(id);

    Bytes data;
    // With nothing buffered a read returns at once with zero bytes and success instead of waiting
    // for data.
    Call empty = Read(port.get(), &data, 100);
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.bytes, 0u);

    const Bytes thirty = Pattern(30, 1);
    adapter.adapter->InjectReceive(thirty);
    // Injected data reaches the port asynchronously, so the read starts only once comm status
    // shows all 30 bytes buffered.
    ASSERT_TRUE(WaitUntil([&] { return Buffered(port.get()) == 30; }));
    Call some = Read(port.get(), &data, 100);
    EXPECT_TRUE(some.ok);
    EXPECT_EQ(data, thirty);

    // Asking for less leaves the rest for the next read.
    adapter.adapter->InjectReceive(thirty);
    ASSERT_TRUE(WaitUntil([&] { return Buffered(port.get()) == 30; }));
    // A 10-byte read takes the first 10 bytes, the next read the remaining 20, and a third read
    // finds the buffer empty.
    ASSERT_TRUE(Read(port.get(), &data, 10).ok);
    EXPECT_EQ(data, Bytes(thirty.begin(), thirty.begin() + 10));
    ASSERT_TRUE(Read(port.get(), &data, 100).ok);
    EXPECT_EQ(data, Bytes(thirty.begin() + 10, thirty.end()));
    EXPECT_TRUE(Read(port.get(), &data, 100).ok);
    EXPECT_TRUE(data.empty());
}

TEST_F(PortQueueTest, WritesWithoutACurrentAdapterSucceedAndAreDropped)
{
    Handle port = InstallAndOpenPort();
    ASSERT_TRUE(port.valid());
    // Present, but not the one the port is bound to.
    ASSERT_TRUE(SetBoundId(port.get(), machinetest::TestMachine::NewUniqueId()).ok);
    const std::u16string otherId = machinetest::TestMachine::NewUniqueId();
    auto other = Plug(otherId);
    // Waiting for the bridge interface means the port has seen the other adapter, so the write
    // below is dropped because that adapter is not current, not because it is missing.
    ASSERT_TRUE(Machine().WaitForInterfaces(GUID_DEVINTERFACE_BRIDGE, 1));

    const Bytes data = Pattern(100, 2);
    Call call = Write(port.get(), data);
    EXPECT_TRUE(call.ok);
    // The dropped write still reports all 100 bytes as written.
    EXPECT_EQ(call.bytes, 100u);
    EXPECT_TRUE(other.adapter->BulkOutLog().empty());
    EXPECT_TRUE(other.adapter->TakeTransmitted().empty());

    // The other adapter was listed all the same: bound to, it becomes current.
    EXPECT_TRUE(WaitUntil([&] {
        EXPECT_TRUE(SetBoundId(port.get(), otherId).ok);
        return other.adapter->PendingBulkInCount() == 1;
    }));
}

TEST_F(PortQueueTest, WritesReachTheAdapterUnchangedAndInOrder)
{
    Handle port = InstallAndOpenPort();
    ASSERT_TRUE(port.valid());
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(port.get(), id).ok);
    auto adapter = PlugCurrent(id);

    // The writes are 5, 1000 and 5 bytes long.
    const std::vector<Bytes> writes = {Text("first"), Pattern(1000, 3), Text("third")};
    Bytes expected;
    for (const Bytes &w : writes) {
        Call call = Write(port.get(), w);
        EXPECT_TRUE(call.ok);
        EXPECT_EQ(call.bytes, w.size());
        expected.insert(expected.end(), w.begin(), w.end());
    }
    EXPECT_EQ(adapter.adapter->TakeTransmitted(), expected);
    // One bulk transfer per write, each of the write's whole length.
    std::vector<uint32_t> lengths;
    // Only submissions are counted. A single 1000-byte entry shows the long write was sent as one
    // transfer and not split.
    for (const auto &event : adapter.adapter->BulkOutLog()) {
        if (event.kind == simmachine::BulkOutEvent::Kind::Submitted) {
            lengths.push_back(event.length);
        }
    }
    EXPECT_EQ(lengths, (std::vector<uint32_t>{5, 1000, 5}));

    // A write reports what the adapter took, also when it took less or nothing.
    adapter.adapter->ShortNextBulkOut(3);
    Call shortened = Write(port.get(), Text("0123456789"));
    EXPECT_TRUE(shortened.ok);
    EXPECT_EQ(shortened.bytes, 3u);
    // A failed transfer still gives a successful write, with zero bytes reported.
    adapter.adapter->FailBulkOut(1);
    Call failed = Write(port.get(), Text("lost"));
    EXPECT_TRUE(failed.ok);
    EXPECT_EQ(failed.bytes, 0u);
    // The bridge passes on the byte count of a transfer that failed partway.
    adapter.adapter->FailNextBulkOutAfter(2, simmachine::TransferStatus::Error);
    Call partway = Write(port.get(), Text("abcdef"));
    EXPECT_TRUE(partway.ok);
    EXPECT_EQ(partway.bytes, 2u);
    // Since the take above, the adapter received "012" from the shortened write, nothing from
    // "lost" and "ab" from the partial one.
    EXPECT_EQ(adapter.adapter->TakeTransmitted(), Text("012ab"));
}

TEST_F(PortQueueTest, WritesFromSeveralThreadsEachGoOutWhole)
{
    Handle port = InstallAndOpenPort();
    ASSERT_TRUE(port.valid());
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(port.get(), id).ok);
    auto adapter = PlugCurrent(id);

    constexpr int kWriters = 4;
    constexpr int kWrites = 25;
    std::vector<TestThread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kWrites; ++i) {
                // Every byte of a write is its writer's number.
                Bytes data(10 + i, static_cast<BYTE>(w));
                Call call = Write(port.get(), data);
                // A short write counts as a failure here too, because every write should go out
                // whole.
                if (!call.ok || call.bytes != data.size()) {
                    ++failures;
                }
            }
        });
    }
    for (auto &t : writers) {
        t.Join();
    }
    EXPECT_EQ(failures.load(), 0);

    // Each transfer is one write: one writer's bytes, of one of its lengths.
    const Bytes sent = adapter.adapter->TakeTransmitted();
    size_t offset = 0;
    size_t transfers = 0;
    for (const auto &event : adapter.adapter->BulkOutLog()) {
        if (event.kind != simmachine::BulkOutEvent::Kind::Completed) {
            continue;
        }
        ASSERT_LE(offset + event.length, sent.size());
        const BYTE writer = sent[offset];
        for (size_t i = 0; i < event.length; ++i) {
            ASSERT_EQ(sent[offset + i], writer) << "transfer " << transfers << " mixes writes";
        }
        offset += event.length;
        ++transfers;
    }
    // There must be 100 transfers, 4 writers times 25 writes, together covering the stream
    // exactly. Lengths run from 10 to 34 bytes.
    EXPECT_EQ(transfers, size_t{kWriters * kWrites});
    EXPECT_EQ(offset, sent.size());
}

TEST_F(PortQueueTest, WaitOnMaskEndsAtOnceWhenDataIsBuffered)
{
    Handle port = InstallAndOpenPort();
    ASSERT_TRUE(port.valid());
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(port.get(), id).ok);
    auto adapter = PlugCurrent(id);
    // One byte is buffered before the wait starts, so the wait must end without parking.
    adapter.adapter->InjectReceive(Text("x"));
    ASSERT_TRUE(WaitUntil([&] { return Buffered(port.get()) == 1; }));

    ULONG mask = 0;
    Call call = WaitOnMask(port.get(), &mask);
    EXPECT_TRUE(call.ok);
    // The wait reports 4 bytes, the size of the event mask it writes.
    EXPECT_EQ(call.bytes, 4u);
    EXPECT_EQ(mask, kRxEvents);
}

TEST_F(PortQueueTest, WaitOnMaskWaitsForTheNextChunk)
{
    std::u16string instanceId;
    Handle port = InstallAndOpenPort(&instanceId);
    ASSERT_TRUE(port.valid());
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(port.get(), id).ok);
    auto adapter = PlugCurrent(id);

    ULONG mask = 0;
    Call call;
    TestThread waiter([&] { call = WaitOnMask(port.get(), &mask); });
    // Nothing may end the wait while nothing has come.
    ASSERT_TRUE(WaitForParkedWaits(instanceId, 1)) << "the wait never waited";
    EXPECT_FALSE(waiter.Done());
    adapter.adapter->InjectReceive(Text("chunk"));
    waiter.Join();
    EXPECT_TRUE(call.ok);
    EXPECT_EQ(call.bytes, 4u);
    EXPECT_EQ(mask, kRxEvents);
    // Ending the wait does not consume data: all 5 bytes are still buffered, and the driver holds
    // no wait.
    EXPECT_EQ(Buffered(port.get()), 5u);
    EXPECT_EQ(ParkedWaits(instanceId), 0u);
}

TEST_F(PortQueueTest, SetWaitMaskReleasesAWaitWithoutData)
{
    std::u16string instanceId;
    Handle port = InstallAndOpenPort(&instanceId);
    ASSERT_TRUE(port.valid());

    ULONG mask = 0;
    Call call;
    TestThread waiter([&] { call = WaitOnMask(port.get(), &mask); });
    ASSERT_TRUE(WaitForParkedWaits(instanceId, 1)) << "the wait never waited";
    EXPECT_FALSE(waiter.Done());
    // No adapter is bound in this test, so only the mask change can end the wait. It ends with
    // success and the receive events, while nothing is buffered.
    const ULONG newMask = SERIAL_EV_RXCHAR;
    EXPECT_TRUE(Ioctl(port.get(), IOCTL_SERIAL_SET_WAIT_MASK, &newMask, sizeof(newMask), nullptr, 0).ok);
    waiter.Join();
    EXPECT_TRUE(call.ok);
    EXPECT_EQ(call.bytes, 4u);
    EXPECT_EQ(mask, kRxEvents);
    EXPECT_EQ(Buffered(port.get()), 0u);
}

// Of two waits, the older one ends with a failure and the newer one waits.
TEST_F(PortQueueTest, ANewWaitReplacesTheOlderOne)
{
    std::u16string instanceId;
    Handle port = InstallAndOpenPort(&instanceId);
    ASSERT_TRUE(port.valid());
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(port.get(), id).ok);
    auto adapter = PlugCurrent(id);

    ULONG olderMask = 0;
    Call older;
    TestThread olderThread([&] { older = WaitOnMask(port.get(), &olderMask); });
    ASSERT_TRUE(WaitForParkedWaits(instanceId, 1)) << "the first wait never waited";

    ULONG newerMask = 0;
    Call newer;
    // The newer wait has no parking check of its own. The older wait failing once the newer one
    // arrives is what shows the newer one reached the driver.
    TestThread newerThread([&] { newer = WaitOnMask(port.get(), &newerMask); });
    olderThread.Join();
    EXPECT_FALSE(older.ok);
    EXPECT_EQ(older.error, DWORD{ERROR_GEN_FAILURE});
    // After the older wait has ended, the single parked wait must be the newer one.
    ASSERT_TRUE(WaitForParkedWaits(instanceId, 1)) << "the second wait never waited";
    EXPECT_FALSE(newerThread.Done());

    adapter.adapter->InjectReceive(Text("x"));
    newerThread.Join();
    EXPECT_TRUE(newer.ok);
    EXPECT_EQ(newerMask, kRxEvents);
}

// Requests with the test's own buffers, handed to the driver as they are
// (the program interface gives the driver fresh buffers of its own).
class PortHostFileTest : public PortTest {
protected:
    // The port is installed but not opened through the program interface. The host file opened
    // here is the only handle, so the tests see the driver's view of these buffers.
    void SetUp() override
    {
        PortTest::SetUp();
        m_instanceId = InstallPort();
        ASSERT_EQ(Sim().Host().CreateFileFor(m_instanceId, GENERIC_READ | GENERIC_WRITE, &m_file), S_OK);
    }
    void TearDown() override
    {
        // If CreateFileFor failed, the ASSERT in SetUp returned early and the file stays null, so
        // there is nothing to close.
        if (m_file != nullptr) {
            Sim().Host().CloseFile(m_file);
        }
        PortTest::TearDown();
    }
    HRESULT Ioctl(ULONG code, Bytes *output, ULONG_PTR *information)
    {
        // These requests carry no input. An empty output vector is passed as a null pointer with
        // length zero.
        return Sim().Host().DeviceIoControl(m_file, code, nullptr, 0, output->empty() ? nullptr : output->data(),
                                            static_cast<ULONG>(output->size()), information);
    }
    // Bytes the port has buffered, once a bound adapter has sent `text`.
    simmachine::AdapterHandle Buffer(const std::string &text)
    {
        const std::u16string id = machinetest::TestMachine::NewUniqueId();
        Bytes bound = IdBytes(id);
        ULONG_PTR information = 0;
        // The bound id is set through the host file, as the port has no program-interface handle
        // in this fixture.
        EXPECT_EQ(Sim().Host().DeviceIoControl(m_file, IOCTL_VPORT_SET_BOUND_ID, bound.data(),
                                               static_cast<ULONG>(bound.size()), nullptr, 0, &information),
                  S_OK);
        auto adapter = PlugCurrent(id);
        adapter.adapter->InjectReceive(Text(text));
        // Buffered polls comm status until every character of the text has arrived.
        EXPECT_TRUE(WaitUntil([&] { return Buffered() == text.size(); }));
        return adapter;
    }
    // A failed status request reads as zero buffered bytes, the same as an empty buffer.
    ULONG Buffered()
    {
        Bytes status(sizeof(SERIAL_STATUS), 0);
        ULONG_PTR information = 0;
        return SUCCEEDED(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, &status, &information))
                   ? reinterpret_cast<const SERIAL_STATUS *>(status.data())->AmountInInQueue
                   : 0;
    }

    std::u16string m_instanceId;
    umdf::HostFile *m_file = nullptr;
};

// Every field of the status but the buffered count is written as zero, over
// whatever the buffer held.
TEST_F(PortHostFileTest, CommStatusWritesEveryField)
{
    auto adapter = Buffer("seven!!");
    // The output is prefilled with 0xCC so that any field the driver skipped would stay visibly
    // nonzero.
    Bytes output(sizeof(SERIAL_STATUS), 0xCC);
    ULONG_PTR information = 0;
    ASSERT_EQ(Ioctl(IOCTL_SERIAL_GET_COMMSTATUS, &output, &information), S_OK);
    EXPECT_EQ(information, sizeof(SERIAL_STATUS));
    SERIAL_STATUS expected;
    std::memset(&expected, 0, sizeof(expected));
    // "seven!!" is 7 characters, so 7 bytes are buffered.
    expected.AmountInInQueue = 7;
    EXPECT_EQ(output, Bytes(reinterpret_cast<const BYTE *>(&expected),
                            reinterpret_cast<const BYTE *>(&expected) + sizeof(expected)));
}

// With data buffered a wait ends at once, so its output buffer is needed at
// once: none, or one too short for the mask, fails the wait.
TEST_F(PortHostFileTest, WaitOnMaskWithDataNeedsRoomForTheMask)
{
    auto adapter = Buffer("x");
    struct Case {
        const char *name;
        size_t outputLength;
        HRESULT expected;
        ULONG_PTR information;
    };
    // Without an output buffer the wait fails as ERROR_INVALID_DATA in HRESULT form, while a
    // 2-byte buffer fails as E_INVALIDARG. Buffers of 4 and 8 bytes succeed and report 4.
    const Case cases[] = {
        {"no output", 0, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), 0},
        {"two bytes", 2, E_INVALIDARG, 0},
        {"four bytes", 4, S_OK, 4},
        {"eight bytes", 8, S_OK, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes output(c.outputLength, 0xCC);
        // The information value starts nonzero, so the failing cases show the driver sets it to
        // zero.
        ULONG_PTR information = 0xDEADBEEF;
        EXPECT_EQ(Ioctl(IOCTL_SERIAL_WAIT_ON_MASK, &output, &information), c.expected);
        EXPECT_EQ(information, c.information);
        // In the 8-byte case, bytes past the 4-byte mask must stay 0xCC.
        Bytes expected(c.outputLength, 0xCC);
        if (SUCCEEDED(c.expected)) {
            const ULONG mask = kRxEvents;
            std::memcpy(expected.data(), &mask, sizeof(mask));
        }
        EXPECT_EQ(output, expected);
        // A wait does not consume the buffered byte, so every case finds data and ends at once.
        // None may leave a wait parked.
        EXPECT_EQ(ParkedWaits(m_instanceId), 0u);
    }
}

}  // namespace
}  // namespace porttest
