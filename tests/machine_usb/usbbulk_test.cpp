// Bulk transfers, the serial line behind them, unplugging and fault injection.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "machine/usbadapter.h"
#include "usbtestutil.h"
#include "testthread.h"

using namespace simmachine;
using usbtest::kTimeout;
using usbtest::MakeAdapter;
using usbtest::Outcome;
using usbtest::Pattern;

namespace {

// Endpoint addresses as USB encodes them, with bit 7 marking IN: 0x81 is endpoint 1 IN and 0x02 is
// endpoint 2 OUT.
constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x02;
// Buffers are prefilled with this byte, so a read that writes past its reported length, or writes
// when it should not, shows up as a changed sentinel.
constexpr uint8_t kSentinel = 0xCC;

// Set while this thread is inside a Submit call of the test's own.
thread_local bool t_insideSubmit = false;

// These tests look at what the adapter does with each transfer, not at the
// line's timing (usbline_test.cpp): their line takes bulk OUT data at once.
AdapterDescription Unpaced(AdapterDescription d)
{
    d.line = LineKind::Unpaced;
    return d;
}

class UsbBulk : public ::testing::Test {
protected:
    // Replaces the fixture's adapter; the old one is destroyed when the unique_ptr is reassigned.
    void Make(AdapterDescription d) { adapter = MakeAdapter(Unpaced(std::move(d))); }

    // Each fixture test starts from a standard adapter on an unpaced line unless it calls Make.
    std::unique_ptr<SimUsbAdapter> adapter = MakeAdapter(Unpaced(StandardAdapter(MakeUniqueId(u"bulk"))));
};

TEST_F(UsbBulk, LoopbackReadGetsExactlyTheBytesWritten)
{
    const std::vector<uint8_t> sent = Pattern(100, 1);
    Outcome write;
    // With the standard description the OUT data loops back into the receive FIFO, which is where
    // the later read finds it.
    adapter->SubmitBulkOut(kOut, sent.data(), 100, write.Callback());
    EXPECT_EQ(write.Wait(), (TransferResult{TransferStatus::Success, 100}));

    std::vector<uint8_t> buffer(512, kSentinel);
    Outcome read;
    adapter->SubmitBulkIn(kIn, buffer.data(), 512, read.Callback());
    // The read asks for 512 bytes but completes with the 100 available: a bulk read returns what
    // is there instead of waiting to fill its buffer.
    EXPECT_EQ(read.Wait(), (TransferResult{TransferStatus::Success, 100}));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 100), sent);
    // Byte 100 still holding the sentinel shows nothing was written past the reported length, and
    // a FIFO level of 0 shows the read took all of it.
    EXPECT_EQ(buffer[100], kSentinel);
    EXPECT_EQ(adapter->ReceiveFifoLevel(), 0u);
}

TEST_F(UsbBulk, ReadStaysPendingUntilDataArrives)
{
    std::vector<uint8_t> buffer(512, kSentinel);
    Outcome read;
    adapter->SubmitBulkIn(kIn, buffer.data(), 512, read.Callback());
    // Waiting until the read is registered as pending makes the injected bytes go straight to it
    // rather than into the FIFO; Count() of 0 confirms it has not completed on its own.
    ASSERT_TRUE(adapter->WaitForPendingBulkIn(1, kTimeout));
    EXPECT_EQ(read.Count(), 0u);

    const std::vector<uint8_t> arrival = Pattern(10, 50);
    adapter->InjectReceive(arrival);
    EXPECT_EQ(read.Wait(), (TransferResult{TransferStatus::Success, 10}));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 10), arrival);
    EXPECT_EQ(buffer[10], kSentinel);
    EXPECT_EQ(adapter->PendingBulkInCount(), 0u);
}

TEST_F(UsbBulk, ReadsTakeWhatFitsInSubmissionOrder)
{
    const std::vector<uint8_t> arrival = Pattern(10, 9);
    std::vector<uint8_t> small(4), large(512);
    Outcome first, second;
    adapter->SubmitBulkIn(kIn, small.data(), 4, first.Callback());
    adapter->SubmitBulkIn(kIn, large.data(), 512, second.Callback());
    // Ten bytes against pending reads of 4 and 512: the first takes 4 and the second the remaining
    // 6, so arrivals are split across pending reads in submission order.
    adapter->InjectReceive(arrival);
    EXPECT_EQ(first.Wait(), (TransferResult{TransferStatus::Success, 4}));
    EXPECT_EQ(second.Wait(), (TransferResult{TransferStatus::Success, 6}));
    EXPECT_EQ(small, std::vector<uint8_t>(arrival.begin(), arrival.begin() + 4));
    EXPECT_EQ(std::vector<uint8_t>(large.begin(), large.begin() + 6), std::vector<uint8_t>(arrival.begin() + 4, arrival.end()));

    // From the FIFO: a small read leaves the rest for the next one.
    adapter->InjectReceive(arrival);
    Outcome third, fourth;
    // With no read pending the 10 bytes sit in the FIFO; a 3-byte read takes the first 3, and the
    // next read gets the other 7 in order.
    adapter->SubmitBulkIn(kIn, small.data(), 3, third.Callback());
    EXPECT_EQ(third.Wait(), (TransferResult{TransferStatus::Success, 3}));
    adapter->SubmitBulkIn(kIn, large.data(), 512, fourth.Callback());
    EXPECT_EQ(fourth.Wait(), (TransferResult{TransferStatus::Success, 7}));
    EXPECT_EQ(std::vector<uint8_t>(large.begin(), large.begin() + 7), std::vector<uint8_t>(arrival.begin() + 3, arrival.end()));
}

TEST_F(UsbBulk, ZeroLengthReadCompletesAtOnce)
{
    Outcome read;
    // A zero length with a null buffer is accepted and succeeds with 0 bytes without waiting for
    // data.
    adapter->SubmitBulkIn(kIn, nullptr, 0, read.Callback());
    EXPECT_EQ(read.Wait(), (TransferResult{TransferStatus::Success, 0}));
}

TEST_F(UsbBulk, FifoOverflowIsDroppedAndCounted)
{
    AdapterDescription d = StandardAdapter(MakeUniqueId(u"fifo"));
    // A 16-byte FIFO against 40 injected bytes: 16 are kept and 40 - 16 = 24 are dropped, with one
    // overflow trace record for the whole injection.
    d.receiveFifoSize = 16;
    Make(d);
    const std::vector<uint8_t> arrival = Pattern(40, 3);
    adapter->InjectReceive(arrival);
    EXPECT_EQ(adapter->ReceiveFifoLevel(), 16u);
    EXPECT_EQ(adapter->DroppedReceiveBytes(), 24u);
    ASSERT_EQ(adapter->TraceLog().size(), 1u);
    EXPECT_EQ(adapter->TraceLog()[0].point, UsbTracePoint::ReceiveOverflow);

    // The oldest bytes are kept.
    std::vector<uint8_t> buffer(512);
    Outcome read;
    adapter->SubmitBulkIn(kIn, buffer.data(), 512, read.Callback());
    EXPECT_EQ(read.Wait(), (TransferResult{TransferStatus::Success, 16}));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 16), std::vector<uint8_t>(arrival.begin(), arrival.begin() + 16));

    // Loopback fills the same FIFO; the write itself still succeeds in full.
    const std::vector<uint8_t> sent = Pattern(20, 0);
    Outcome write;
    adapter->SubmitBulkOut(kOut, sent.data(), 20, write.Callback());
    EXPECT_EQ(write.Wait(), (TransferResult{TransferStatus::Success, 20}));
    // The read emptied the FIFO, so the 20 looped-back bytes keep 16 and drop 4, raising the drop
    // count from 24 to 28.
    EXPECT_EQ(adapter->ReceiveFifoLevel(), 16u);
    EXPECT_EQ(adapter->DroppedReceiveBytes(), 28u);
}

TEST_F(UsbBulk, TheFifoKeepsItsBytesInOrderAcrossItsEnd)
{
    AdapterDescription d = StandardAdapter(MakeUniqueId(u"wrap"));
    d.receiveFifoSize = 16;
    Make(d);
    const std::vector<uint8_t> a = Pattern(10, 1), b = Pattern(10, 2), c = Pattern(5, 3);
    // Submits one read of length bytes, waits for it, and copies only the reported bytes into got.
    auto readUpTo = [&](uint32_t length, std::vector<uint8_t> *got) {
        std::vector<uint8_t> buffer(length, kSentinel);
        Outcome read;
        adapter->SubmitBulkIn(kIn, buffer.data(), length, read.Callback());
        const TransferResult r = read.Wait();
        got->assign(buffer.begin(), buffer.begin() + r.bytesTransferred);
        return r;
    };

    // A partial read leaves the oldest bytes in the middle of the FIFO, so
    // the next arrivals run over its end.
    adapter->InjectReceive(a);
    std::vector<uint8_t> got;
    EXPECT_EQ(readUpTo(6, &got), (TransferResult{TransferStatus::Success, 6}));
    EXPECT_EQ(got, std::vector<uint8_t>(a.begin(), a.begin() + 6));
    adapter->InjectReceive(b);
    // After 10 in and 6 out, 4 bytes remain; b brings the level to 14, and of c's 5 bytes only 2
    // fit, so 3 are dropped and the FIFO is full at 16.
    adapter->InjectReceive(c);
    EXPECT_EQ(adapter->ReceiveFifoLevel(), 16u);
    EXPECT_EQ(adapter->DroppedReceiveBytes(), 3u);

    // The expected order is the 4 leftover bytes of a, all of b, then the first 2 of c: the bytes
    // stay in arrival order where the FIFO's storage wraps.
    std::vector<uint8_t> expected(a.begin() + 6, a.end());
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.begin() + 2);
    EXPECT_EQ(readUpTo(512, &got), (TransferResult{TransferStatus::Success, 16}));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(adapter->ReceiveFifoLevel(), 0u);
}

TEST_F(UsbBulk, WithoutLoopbackWhatIsSentIsKeptAsTransmitted)
{
    AdapterDescription d = StandardAdapter(MakeUniqueId(u"line"));
    // Without loopback, what is written is kept as transmitted instead of entering the FIFO.
    d.loopback = false;
    Make(d);
    const std::vector<uint8_t> first = Pattern(5, 1), second = Pattern(7, 2);
    Outcome a, b;
    adapter->SubmitBulkOut(kOut, first.data(), 5, a.Callback());
    adapter->SubmitBulkOut(kOut, second.data(), 7, b.Callback());
    EXPECT_EQ(a.Wait(), (TransferResult{TransferStatus::Success, 5}));
    EXPECT_EQ(b.Wait(), (TransferResult{TransferStatus::Success, 7}));
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    // TakeTransmitted returns both writes' bytes in submission order and empties the record, so
    // the second call gets nothing.
    EXPECT_EQ(adapter->TakeTransmitted(), expected);
    EXPECT_TRUE(adapter->TakeTransmitted().empty());
    EXPECT_EQ(adapter->ReceiveFifoLevel(), 0u);
}

TEST_F(UsbBulk, TransfersToTheWrongEndpointFailAsynchronously)
{
    struct Row {
        const char *label;
        bool in;
        uint8_t endpoint;
    };
    // Each row pairs a direction with an endpoint that is not a bulk endpoint of that direction in
    // the layout; 0x83 is the interrupt endpoint according to its row label.
    const Row rows[] = {
        {"IN on the bulk OUT endpoint", true, 0x02},
        {"OUT on the bulk IN endpoint", false, 0x81},
        {"IN on the interrupt endpoint", true, 0x83},
        {"OUT on a missing endpoint", false, 0x05},
        {"IN on the control endpoint", true, 0x00},
    };
    Make(layouts::WithInterruptEndpoint(MakeUniqueId(u"ep")));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<uint8_t> buffer(64, kSentinel);
        Outcome outcome;
        if (row.in)
            adapter->SubmitBulkIn(row.endpoint, buffer.data(), 64, outcome.Callback());
        else
            adapter->SubmitBulkOut(row.endpoint, buffer.data(), 64, outcome.Callback());
        // A bad endpoint does not fail inside Submit: the completion comes on another thread with
        // Error and 0 bytes, and each is traced as BulkBadEndpoint.
        EXPECT_EQ(outcome.Wait(), (TransferResult{TransferStatus::Error, 0}));
        EXPECT_NE(outcome.Thread(), std::this_thread::get_id());
        EXPECT_EQ(adapter->TraceLog().back().point, UsbTracePoint::BulkBadEndpoint);
    }
    // None of the rejected OUT transfers reached the line, and nothing reached the FIFO.
    EXPECT_TRUE(adapter->TakeTransmitted().empty());
    EXPECT_EQ(adapter->ReceiveFifoLevel(), 0u);

    Outcome noBuffer;
    // A nonzero length with a null buffer also completes with Error and 0 bytes.
    adapter->SubmitBulkOut(kOut, nullptr, 8, noBuffer.Callback());
    EXPECT_EQ(noBuffer.Wait(), (TransferResult{TransferStatus::Error, 0}));
}

TEST_F(UsbBulk, CompletionsRunOnTheWorkerWithoutTheLock)
{
    // A read whose completion submits the next read, as a port driver keeps
    // one read outstanding: it calls back into the adapter, which deadlocks if
    // the adapter's lock were held, and it must never run inside Submit.
    struct Chain {
        SimUsbAdapter *adapter;
        std::atomic<bool> ranInline{false};
        std::atomic<bool> ranOnSubmitter{false};
        std::vector<uint8_t> buffer = std::vector<uint8_t>(64);
        std::mutex lock;
        std::condition_variable done;
        std::vector<TransferResult> results;
        // Records the thread that built the chain, so Completed can tell whether it was called on
        // the test's thread.
        const std::thread::id testThread = std::this_thread::get_id();

        // Sets the thread-local flag around the call, so a completion run inline inside
        // SubmitBulkIn finds it set.
        void Submit()
        {
            t_insideSubmit = true;
            adapter->SubmitBulkIn(kIn, buffer.data(), 64, [this](const TransferResult &r) { Completed(r); });
            t_insideSubmit = false;
        }
        // Records the result under the chain's lock and decides there whether to go on, then
        // resubmits after releasing it, stopping once three results are in.
        void Completed(const TransferResult &r)
        {
            if (t_insideSubmit)
                ranInline = true;
            if (std::this_thread::get_id() == testThread)
                ranOnSubmitter = true;
            bool again;
            {
                std::lock_guard guard(lock);
                results.push_back(r);
                again = results.size() < 3;
                done.notify_all();
            }
            if (again)
                Submit();
        }
    } chain;
    chain.adapter = adapter.get();

    // Data already waiting makes the read finish inside Submit's own call:
    // the completion must still wait for the worker.
    adapter->InjectReceive(Pattern(1, 0));
    chain.Submit();
    // Each wait lets the resubmitted read become pending before the next byte is injected, so each
    // later byte completes a pending read instead of queueing in the FIFO.
    ASSERT_TRUE(adapter->WaitForPendingBulkIn(1, kTimeout));
    adapter->InjectReceive(Pattern(1, 0));
    ASSERT_TRUE(adapter->WaitForPendingBulkIn(1, kTimeout));
    adapter->InjectReceive(Pattern(1, 0));
    {
        std::unique_lock guard(chain.lock);
        // Waits on the chain's own condition variable with a timeout, so a stalled chain fails the
        // test instead of hanging it.
        ASSERT_TRUE(chain.done.wait_for(guard, kTimeout, [&] { return chain.results.size() == 3; }));
    }
    // No completion ran inside SubmitBulkIn or on the test thread, not even the first, whose data
    // was already waiting.
    EXPECT_FALSE(chain.ranInline);
    EXPECT_FALSE(chain.ranOnSubmitter);
    for (const TransferResult &r : chain.results)
        EXPECT_EQ(r, (TransferResult{TransferStatus::Success, 1}));
}

TEST_F(UsbBulk, CancelledReadCompletesOnceAndTakesNoData)
{
    std::vector<uint8_t> buffer(32, kSentinel);
    Outcome read;
    const TransferId id = adapter->SubmitBulkIn(kIn, buffer.data(), 32, read.Callback());
    ASSERT_TRUE(adapter->WaitForPendingBulkIn(1, kTimeout));
    // Cancelling the pending read succeeds once; the second call finds no outstanding transfer
    // with that id and returns false.
    EXPECT_TRUE(adapter->CancelTransfer(id));
    EXPECT_FALSE(adapter->CancelTransfer(id));
    EXPECT_EQ(read.Wait(), (TransferResult{TransferStatus::Cancelled, 0}));

    // With the read cancelled, nothing claims the 5 injected bytes, so they stay in the FIFO; an
    // id that was never issued cannot be cancelled either.
    adapter->InjectReceive(Pattern(5, 0));
    EXPECT_EQ(adapter->ReceiveFifoLevel(), 5u);
    EXPECT_FALSE(adapter->CancelTransfer(id + 100));

    // A finished transfer is not cancelled after the fact.
    Outcome done;
    // This read takes the 5 waiting bytes at once; once it has completed, its id can no longer be
    // cancelled.
    const TransferId finished = adapter->SubmitBulkIn(kIn, buffer.data(), 32, done.Callback());
    EXPECT_EQ(done.Wait(), (TransferResult{TransferStatus::Success, 5}));
    EXPECT_FALSE(adapter->CancelTransfer(finished));

    adapter.reset();  // every due completion has run
    // Destroying the adapter lets any due completion run, so a count of 1 shows each callback
    // fired exactly once, despite the repeated cancel calls.
    EXPECT_EQ(read.Count(), 1u);
    EXPECT_EQ(done.Count(), 1u);
}

TEST_F(UsbBulk, HeldWritesWaitForReleaseInOrder)
{
    // While held, submitted writes do not reach the line; they wait until released.
    adapter->HoldBulkOut(true);
    const std::vector<uint8_t> first = Pattern(6, 1), second = Pattern(4, 2);
    Outcome a, b;
    const TransferId idA = adapter->SubmitBulkOut(kOut, first.data(), 6, a.Callback());
    const TransferId idB = adapter->SubmitBulkOut(kOut, second.data(), 4, b.Callback());
    // Both writes must be registered as held before checking that neither completed and nothing
    // looped back into the FIFO.
    ASSERT_TRUE(adapter->WaitForHeldBulkOut(2, kTimeout));
    EXPECT_EQ(a.Count() + b.Count(), 0u);
    EXPECT_EQ(adapter->ReceiveFifoLevel(), 0u);

    // ReleaseBulkOut(1) lets only the oldest held write go and returns how many it released; the
    // second stays held.
    EXPECT_EQ(adapter->ReleaseBulkOut(1), 1u);
    EXPECT_EQ(a.Wait(), (TransferResult{TransferStatus::Success, 6}));
    EXPECT_EQ(adapter->HeldBulkOutCount(), 1u);
    EXPECT_EQ(b.Count(), 0u);

    // Turning the hold off lets the write still held go through.
    adapter->HoldBulkOut(false);
    EXPECT_EQ(b.Wait(), (TransferResult{TransferStatus::Success, 4}));

    using K = BulkOutEvent::Kind;
    // Both submissions are logged first, then the completions in submission order; a Submitted
    // entry carries an empty result.
    const std::vector<BulkOutEvent> expected{
        {K::Submitted, idA, kOut, 6, {}},
        {K::Submitted, idB, kOut, 4, {}},
        {K::Completed, idA, kOut, 6, {TransferStatus::Success, 6}},
        {K::Completed, idB, kOut, 4, {TransferStatus::Success, 4}},
    };
    EXPECT_EQ(adapter->BulkOutLog(), expected);

    std::vector<uint8_t> buffer(64);
    Outcome read;
    adapter->SubmitBulkIn(kIn, buffer.data(), 64, read.Callback());
    // Both writes looped back, so one read gets 6 + 4 = 10 bytes, first's bytes before second's.
    EXPECT_EQ(read.Wait(), (TransferResult{TransferStatus::Success, 10}));
    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 10), both);
}

TEST_F(UsbBulk, CancelledHeldWriteSendsNothing)
{
    AdapterDescription d = StandardAdapter(MakeUniqueId(u"cancel"));
    d.loopback = false;
    Make(d);
    adapter->HoldBulkOut(true);
    const std::vector<uint8_t> data = Pattern(8, 0);
    Outcome write;
    const TransferId id = adapter->SubmitBulkOut(kOut, data.data(), 8, write.Callback());
    ASSERT_TRUE(adapter->WaitForHeldBulkOut(1, kTimeout));
    // A held write can be cancelled; it completes Cancelled with 0 bytes.
    EXPECT_TRUE(adapter->CancelTransfer(id));
    EXPECT_EQ(write.Wait(), (TransferResult{TransferStatus::Cancelled, 0}));
    // Nothing is left held, so the release frees none, the line got nothing, and the log ends with
    // the cancellation.
    EXPECT_EQ(adapter->ReleaseBulkOut(), 0u);
    EXPECT_TRUE(adapter->TakeTransmitted().empty());
    EXPECT_EQ(adapter->BulkOutLog().back().result, (TransferResult{TransferStatus::Cancelled, 0}));
}

TEST_F(UsbBulk, UnplugEndsEveryOutstandingTransferOnceWithDeviceGone)
{
    // Three pending reads and two held writes make five outstanding transfers of both kinds at the
    // moment of the unplug.
    std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(64, kSentinel));
    std::vector<Outcome> reads(3), writes(2);
    for (size_t n = 0; n < reads.size(); ++n)
        adapter->SubmitBulkIn(kIn, buffers[n].data(), 64, reads[n].Callback());
    adapter->HoldBulkOut(true);
    const std::vector<uint8_t> data = Pattern(16, 0);
    for (Outcome &write : writes)
        adapter->SubmitBulkOut(kOut, data.data(), 16, write.Callback());
    ASSERT_TRUE(adapter->WaitForPendingBulkIn(3, kTimeout));
    ASSERT_TRUE(adapter->WaitForHeldBulkOut(2, kTimeout));

    // Unplug ends each outstanding transfer with DeviceGone and 0 bytes; every buffer keeps its 64
    // sentinels, so no read took data.
    adapter->Unplug();
    EXPECT_TRUE(adapter->IsUnplugged());
    for (Outcome &o : reads)
        EXPECT_EQ(o.Wait(), (TransferResult{TransferStatus::DeviceGone, 0}));
    for (Outcome &o : writes)
        EXPECT_EQ(o.Wait(), (TransferResult{TransferStatus::DeviceGone, 0}));
    for (const auto &buffer : buffers)
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kSentinel), 64);

    // Afterwards: control transfers fail at once, bulk ones on the worker,
    // and the line is dead.
    EXPECT_EQ(adapter->ControlTransfer({0x41, 0xA1, 1, 0, 0}, nullptr, 0),
              (TransferResult{TransferStatus::DeviceGone, 0}));
    // The control request above failed synchronously with DeviceGone, so the reset counter stayed
    // at 0.
    EXPECT_EQ(adapter->ResetCount(), 0u);
    Outcome lateRead, lateWrite;
    adapter->SubmitBulkIn(kIn, buffers[0].data(), 64, lateRead.Callback());
    adapter->SubmitBulkOut(kOut, data.data(), 16, lateWrite.Callback());
    EXPECT_EQ(lateRead.Wait(), (TransferResult{TransferStatus::DeviceGone, 0}));
    EXPECT_EQ(lateWrite.Wait(), (TransferResult{TransferStatus::DeviceGone, 0}));
    // Bulk transfers submitted after the unplug still complete on the worker rather than on the
    // caller's thread.
    EXPECT_NE(lateRead.Thread(), std::this_thread::get_id());
    // Once unplugged, injected bytes are discarded and no write is left held.
    adapter->InjectReceive(Pattern(4, 0));
    EXPECT_EQ(adapter->ReceiveFifoLevel(), 0u);
    EXPECT_EQ(adapter->HeldBulkOutCount(), 0u);

    // A second Unplug is accepted; after destruction each original callback has run exactly once.
    adapter->Unplug();
    adapter.reset();
    for (Outcome &o : reads)
        EXPECT_EQ(o.Count(), 1u);
    for (Outcome &o : writes)
        EXPECT_EQ(o.Count(), 1u);
}

TEST_F(UsbBulk, DestructionRunsOutstandingCompletionsBeforeReturning)
{
    std::vector<uint8_t> buffer(64);
    Outcome read, write;
    adapter->SubmitBulkIn(kIn, buffer.data(), 64, read.Callback());
    // The read has no data and the write is held, so both are still outstanding when the adapter
    // is destroyed.
    adapter->HoldBulkOut(true);
    adapter->SubmitBulkOut(kOut, buffer.data(), 64, write.Callback());
    ASSERT_TRUE(adapter->WaitForHeldBulkOut(1, kTimeout));

    // The destructor completes both with DeviceGone before it returns.
    adapter.reset();

    // No waiting: the destructor has run them.
    ASSERT_EQ(read.Count(), 1u);
    ASSERT_EQ(write.Count(), 1u);
    EXPECT_EQ(read.Wait().status, TransferStatus::DeviceGone);
    EXPECT_EQ(write.Wait().status, TransferStatus::DeviceGone);
}

TEST(UsbBulkLifetime, AdapterMayBeDestroyedFromItsOwnCompletion)
{
    // Owner keeps the only shared_ptr to the adapter under a mutex, so the completion can take it
    // and drop the last reference itself.
    struct Owner {
        std::mutex lock;
        std::shared_ptr<SimUsbAdapter> adapter;
    } owner;
    owner.adapter = MakeAdapter(StandardAdapter(MakeUniqueId(u"self")));
    SimUsbAdapter *raw = owner.adapter.get();

    std::vector<uint8_t> first(8), second(8);
    Outcome after;
    std::atomic<bool> destroyed{false};
    // The completion waits until the test has made its last call, so that no
    // call is still inside the adapter when it goes.
    std::promise<void> lastCallReturned;
    // A shared_future is copied into the callback, so the worker can wait on it while the test
    // still owns the promise.
    std::shared_future<void> gate = lastCallReturned.get_future().share();
    // This completion runs on the adapter's worker: it waits at the gate, moves the adapter out of
    // owner and resets it, destroying the adapter from inside one of its own completions.
    raw->SubmitBulkIn(kIn, first.data(), 8, [&, gate](const TransferResult &) {
        gate.wait();
        std::shared_ptr<SimUsbAdapter> last;
        {
            std::lock_guard guard(owner.lock);
            last = std::move(owner.adapter);
        }
        last.reset();  // the destructor runs here, on the adapter's own worker
        destroyed = true;
    });
    // The second read is still pending when the destructor runs, so it has to end with DeviceGone.
    raw->SubmitBulkIn(kIn, second.data(), 8, after.Callback());
    raw->InjectReceive(Pattern(4, 0));  // finishes the first read
    // raw is cleared before the gate opens, and the test makes no further call on the adapter
    // after that point.
    raw = nullptr;
    lastCallReturned.set_value();

    // The second read, still pending when the adapter went, ends with it.
    EXPECT_EQ(after.Wait(), (TransferResult{TransferStatus::DeviceGone, 0}));
    EXPECT_TRUE(destroyed);
}

TEST_F(UsbBulk, InjectedWriteFailures)
{
    // Each status gets a fresh adapter through Make, so one round's injected failures do not carry
    // into the next.
    for (TransferStatus status : {TransferStatus::Error, TransferStatus::Stall, TransferStatus::DeviceGone}) {
        SCOPED_TRACE(ToString(status));
        Make(StandardAdapter(MakeUniqueId(u"failout")));
        // FailBulkOut(2, status) makes the next two writes fail with that status and 0 bytes; the
        // third goes through.
        adapter->FailBulkOut(2, status);
        const std::vector<uint8_t> a = Pattern(5, 1), b = Pattern(5, 2), c = Pattern(5, 3);
        Outcome oa, ob, oc;
        adapter->SubmitBulkOut(kOut, a.data(), 5, oa.Callback());
        adapter->SubmitBulkOut(kOut, b.data(), 5, ob.Callback());
        adapter->SubmitBulkOut(kOut, c.data(), 5, oc.Callback());
        EXPECT_EQ(oa.Wait(), (TransferResult{status, 0}));
        EXPECT_EQ(ob.Wait(), (TransferResult{status, 0}));
        EXPECT_EQ(oc.Wait(), (TransferResult{TransferStatus::Success, 5}));
        // Only the third went out on the line.
        std::vector<uint8_t> buffer(64);
        Outcome read;
        adapter->SubmitBulkIn(kIn, buffer.data(), 64, read.Callback());
        // Loopback holds only c's 5 bytes, so the failed writes sent nothing.
        EXPECT_EQ(read.Wait(), (TransferResult{TransferStatus::Success, 5}));
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 5), c);
        // An injected failure is not an unplug.
        EXPECT_FALSE(adapter->IsUnplugged());
    }
}

TEST_F(UsbBulk, ShortenedWriteSendsAndReportsOnlyItsPart)
{
    const std::vector<uint8_t> data = Pattern(10, 4);
    // The shortening applies to one write: it sends and reports 3 of 10 bytes as Success, and the
    // following write goes out whole.
    adapter->ShortNextBulkOut(3);
    Outcome shortened, full;
    adapter->SubmitBulkOut(kOut, data.data(), 10, shortened.Callback());
    EXPECT_EQ(shortened.Wait(), (TransferResult{TransferStatus::Success, 3}));
    adapter->SubmitBulkOut(kOut, data.data(), 10, full.Callback());
    EXPECT_EQ(full.Wait(), (TransferResult{TransferStatus::Success, 10}));

    std::vector<uint8_t> buffer(64);
    Outcome read;
    adapter->SubmitBulkIn(kIn, buffer.data(), 64, read.Callback());
    // The FIFO holds 3 + 10 = 13 bytes: the first 3 of data, then all of it.
    EXPECT_EQ(read.Wait(), (TransferResult{TransferStatus::Success, 13}));
    std::vector<uint8_t> expected(data.begin(), data.begin() + 3);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 13), expected);
}

TEST_F(UsbBulk, WriteFailingPartwaySendsItsPartAndReportsIt)
{
    const std::vector<uint8_t> data = Pattern(10, 4);
    // The next write sends 4 bytes, then completes with Stall and reports those 4; with the full
    // write after it, 4 + 10 = 14 bytes reach the FIFO.
    adapter->FailNextBulkOutAfter(4, TransferStatus::Stall);
    Outcome failed, full;
    adapter->SubmitBulkOut(kOut, data.data(), 10, failed.Callback());
    EXPECT_EQ(failed.Wait(), (TransferResult{TransferStatus::Stall, 4}));
    adapter->SubmitBulkOut(kOut, data.data(), 10, full.Callback());
    EXPECT_EQ(full.Wait(), (TransferResult{TransferStatus::Success, 10}));

    std::vector<uint8_t> buffer(64);
    Outcome read;
    adapter->SubmitBulkIn(kIn, buffer.data(), 64, read.Callback());
    EXPECT_EQ(read.Wait(), (TransferResult{TransferStatus::Success, 14}));
    std::vector<uint8_t> expected(data.begin(), data.begin() + 4);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 14), expected);
}

TEST_F(UsbBulk, InjectedReadFailureEndsThePendingReadFirst)
{
    std::vector<uint8_t> buffer(64, kSentinel);
    Outcome pending;
    adapter->SubmitBulkIn(kIn, buffer.data(), 64, pending.Callback());
    ASSERT_TRUE(adapter->WaitForPendingBulkIn(1, kTimeout));

    // With a read already pending, the injected failure ends that read at once with Stall, using
    // up the first of the two failures.
    adapter->FailBulkIn(2, TransferStatus::Stall);
    EXPECT_EQ(pending.Wait(), (TransferResult{TransferStatus::Stall, 0}));

    // The second failure hits the next read even with data waiting, and
    // leaves the data for the read after it.
    adapter->InjectReceive(Pattern(6, 0));
    Outcome failed, ok;
    adapter->SubmitBulkIn(kIn, buffer.data(), 64, failed.Callback());
    EXPECT_EQ(failed.Wait(), (TransferResult{TransferStatus::Stall, 0}));
    // The failed read left its buffer untouched, and the 6 bytes stayed for the next read.
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kSentinel), 64);
    adapter->SubmitBulkIn(kIn, buffer.data(), 64, ok.Callback());
    EXPECT_EQ(ok.Wait(), (TransferResult{TransferStatus::Success, 6}));
}

// Writers and a read chain at once, the way two driver queues use one
// adapter; run under ThreadSanitizer this is the race check.
TEST(UsbBulkConcurrency, ParallelWritesAllComeBackThroughTheReadChain)
{
    // 4 writers × 200 writes × 32 bytes = 25600 bytes in all; the FIFO is sized to exactly that,
    // so nothing is dropped even if the reader falls behind.
    constexpr int kWriters = 4, kWrites = 200;
    constexpr uint32_t kChunk = 32;
    AdapterDescription d = StandardAdapter(MakeUniqueId(u"busy"));
    d.receiveFifoSize = kWriters * kWrites * kChunk;
    auto adapter = MakeAdapter(d);  // a paced line: its worker moves the bytes too
    // 3 Mbaud: the 25600 bytes take 85 ms of line time.
    const uint32_t baud = 3000000;
    // The rate goes in 16-bit halves: 3000000 is 0x2DC6C0, so the low request carries 0xC6C0 and
    // the high one 0x002D.
    ASSERT_EQ(adapter->ControlTransfer({usb::kRequestTypeVendorOutInterface, usb::kRequestBaudLow, uint16_t(baud & 0xFFFF), 0, 0}, nullptr, 0).status,
              TransferStatus::Success);
    ASSERT_EQ(adapter->ControlTransfer({usb::kRequestTypeVendorOutInterface, usb::kRequestBaudHigh, uint16_t(baud >> 16), 0, 0}, nullptr, 0).status,
              TransferStatus::Success);

    // Keeps one 100-byte read outstanding: each successful completion adds its bytes and
    // resubmits, and any other status marks it stopped and ends the chain.
    struct Reader {
        SimUsbAdapter *adapter;
        std::vector<uint8_t> buffer = std::vector<uint8_t>(100);
        std::mutex lock;
        std::condition_variable cv;
        uint64_t received = 0;
        bool stopped = false;
        void Submit()
        {
            adapter->SubmitBulkIn(kIn, buffer.data(), 100, [this](const TransferResult &r) {
                {
                    std::lock_guard guard(lock);
                    received += r.bytesTransferred;
                    stopped = r.status != TransferStatus::Success;
                    cv.notify_all();
                }
                if (r.status == TransferStatus::Success)
                    Submit();
            });
        }
    } reader{adapter.get()};
    reader.Submit();

    std::vector<testsupport::TestThread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // Each writer waits for one write before submitting the next, so each thread has at most
        // one write outstanding while the four run at once.
        writers.emplace_back([&, w] {
            const std::vector<uint8_t> data = Pattern(kChunk, static_cast<uint8_t>(w));
            for (int n = 0; n < kWrites; ++n) {
                Outcome write;
                adapter->SubmitBulkOut(kOut, data.data(), kChunk, write.Callback());
                EXPECT_EQ(write.Wait(), (TransferResult{TransferStatus::Success, kChunk}));
            }
        });
    }
    for (testsupport::TestThread &t : writers)
        t.Join();

    std::unique_lock guard(reader.lock);
    // Waits until every written byte has come back through the read chain, or times out and prints
    // how many did.
    EXPECT_TRUE(reader.cv.wait_for(guard, kTimeout, [&] { return reader.received == uint64_t{kWriters} * kWrites * kChunk; }))
        << reader.received;
    guard.unlock();
    // No drops confirms the FIFO size covered the whole run.
    EXPECT_EQ(adapter->DroppedReceiveBytes(), 0u);
    adapter.reset();  // the pending read ends with DeviceGone and is not resubmitted
    EXPECT_TRUE(reader.stopped);
}

}  // namespace
