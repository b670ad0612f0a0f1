// Queues: parallel and sequential dispatch, manual queues, zero-length
// requests, power management, cancellation on close and on removal.
#include <algorithm>
#include <future>
#include <thread>

#include "umdftest.h"
#include "testthread.h"

namespace umdftest {
namespace {

using QueueTest = UmdfTest;

constexpr ULONG kPark = 1;
constexpr ULONG kRelease = 2;

// Runs one read on its own thread so the test can hold it in the driver while doing other work.
// The buffer lives inside the lambda, so it stays valid until Read returns. Because the future
// comes from std::async, its destructor blocks until the read finishes.
std::future<HRESULT> ReadAsync(umdf::DriverHost &host, umdf::HostFile *file, ULONG length = 4)
{
    return std::async(std::launch::async, [&host, file, length] {
        std::vector<BYTE> buffer(length);
        ULONG_PTR info = 0;
        return host.Read(file, buffer.data(), length, &info);
    });
}

TEST_F(QueueTest, ParallelQueueHasRequestsInFlightTogether)
{
    StartHost();
    Counter inside;
    auto *q = new Callbacks();
    // Each read counts itself in and then waits until two are inside. On a queue that delivered
    // one at a time, WaitFor would give false and the read would fail with E_FAIL.
    q->read = [&](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T) {
        inside.Add();
        // Completed only once both reads are in the driver at the same time.
        r->Complete(inside.WaitFor(2) ? S_OK : E_FAIL);
    };
    auto *device = AddAndStart(u"ROOT\\TEST\\0000", DeviceSetup{nullptr, {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestRead}, q}}});
    auto *file = Open(device);
    // Both reads must be delivered before either can complete, so each one needs its own thread.
    auto a = ReadAsync(Host(), file);
    auto b = ReadAsync(Host(), file);
    EXPECT_EQ(S_OK, testsupport::Await(a));
    EXPECT_EQ(S_OK, testsupport::Await(b));
    Host().CloseFile(file);
    RemoveAll();
}

TEST_F(QueueTest, SequentialQueueDeliversTheNextOnlyAfterTheCurrentIsCompleted)
{
    StartHost();
    // inDriver counts writes that have been delivered but not yet completed. mostInDriver keeps
    // the largest value inDriver ever reached.
    std::atomic<int> inDriver{0};
    std::atomic<int> mostInDriver{0};
    Held held;
    auto *q = new Callbacks();
    q->write = [&](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T) {
        int now = ++inDriver;
        int seen = mostInDriver.load();
        // Raises mostInDriver to now unless another thread already stored a larger value. On
        // failure, compare_exchange_weak reloads seen and the loop retries. For example, with seen
        // 1 and now 2 it stores 2; with seen 2 and now 1 the loop ends at once.
        while (now > seen && !mostInDriver.compare_exchange_weak(seen, now)) {
        }
        // Hands the request to the test thread, which completes the writes one by one.
        held.Put(r);
    };
    auto *device =
        AddAndStart(u"ROOT\\TEST\\0000", DeviceSetup{nullptr, {QueueSetup{WdfIoQueueDispatchSequential, {WdfRequestWrite}, q}}});
    auto *file = Open(device);
    constexpr int kWrites = 6;
    std::vector<std::future<HRESULT>> writes;
    for (int i = 0; i < kWrites; ++i) {
        // Six writes are issued at once. A write counts as a success only if its completion
        // reported 3 bytes, the information passed to CompleteWithInformation below.
        writes.push_back(std::async(std::launch::async, [&] {
            BYTE data[3] = {1, 2, 3};
            ULONG_PTR info = 0;
            HRESULT hr = Host().Write(file, data, sizeof data, &info);
            return SUCCEEDED(hr) && info == 3 ? hr : E_FAIL;
        }));
    }
    for (int i = 0; i < kWrites; ++i) {
        // Take waits for the next delivered write. Each write is completed before the next Take,
        // so a sequential queue delivers exactly one per pass.
        IWDFIoRequest *r = held.Take();
        ASSERT_NE(nullptr, r) << "write " << i << " never delivered";
        if (i == 0) {
            // While the first is held, the others wait in the queue.
            IWDFIoRequest *early = held.Take(200ms);
            EXPECT_EQ(nullptr, early);
            // A write delivered too early goes back into held, so a later pass still takes and
            // completes it and its writer thread does not hang.
            if (early != nullptr) {
                held.Put(early);
            }
        }
        // Decremented before completing, because completion lets the queue deliver the next write,
        // whose callback increments inDriver. In the other order the count could briefly reach 2
        // and be recorded in mostInDriver.
        --inDriver;
        r->CompleteWithInformation(S_OK, 3);
    }
    for (auto &w : writes) {
        EXPECT_EQ(S_OK, testsupport::Await(w));
    }
    // A peak of 1 means no two writes were ever in the driver at the same time.
    EXPECT_EQ(1, mostInDriver.load());
    Host().CloseFile(file);
    RemoveAll();
}

TEST_F(QueueTest, ManualQueueTakesForwardedRequestsAndGivesThemBack)
{
    StartHost();
    // Both pointers are filled in through the last QueueSetup field when the device starts. The
    // ioctl callback reads them later through its by-reference capture.
    IWDFIoQueue *manual = nullptr;
    IWDFIoQueue *main = nullptr;
    Counter parked;
    auto *q = new Callbacks();
    q->ioctl = [&](IWDFIoQueue *queue, IWDFIoRequest *r, ULONG code, SIZE_T, SIZE_T) {
        // kPark moves the request onto the manual queue. If forwarding fails, the request is
        // completed so its caller still returns. parked is counted either way, so the test's
        // WaitFor does not stall.
        if (code == kPark) {
            HRESULT hr = r->ForwardToIoQueue(manual);
            if (FAILED(hr)) {
                r->Complete(hr);
            }
            parked.Add();
            return;
        }
        // Only a manual queue hands out requests on demand.
        IWDFIoRequest *other = nullptr;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), main->RetrieveNextRequest(&other));
        IWDFIoRequest *waiting = nullptr;
        // Gives the parked request, or a failure if the manual queue is empty. That failure
        // becomes this ioctl's own status, and the test expects ERROR_NO_MORE_ITEMS from the
        // second release.
        HRESULT hr = manual->RetrieveNextRequest(&waiting);
        if (SUCCEEDED(hr)) {
            IWDFMemory *out = nullptr;
            waiting->GetOutputMemory(&out);
            // A marker byte written into the parked request's one-byte output buffer. The test
            // checks that it arrives in answer.
            BYTE answer = 0xAB;
            out->CopyFromBuffer(0, &answer, 1);
            out->Release();
            waiting->CompleteWithInformation(S_OK, 1);
            waiting->Release();
        }
        r->Complete(hr);
    };
    auto *device = AddAndStart(u"ROOT\\TEST\\0000",
                               DeviceSetup{nullptr,
                                          {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestDeviceIoControl}, q, true, false, false, &main},
                                           QueueSetup{WdfIoQueueDispatchManual, {}, nullptr, true, false, false, &manual}}});
    auto *file = Open(device);
    BYTE answer = 0;
    ULONG_PTR info = 0;
    // The park ioctl stays pending until it is released, so it runs on its own thread. answer and
    // info are written by that thread and are read only after Await.
    auto waiting = std::async(std::launch::async, [&] { return Ioctl(file, kPark, nullptr, 0, &answer, 1, &info); });
    // Waits until the request sits in the manual queue. Releasing earlier would find the queue
    // empty.
    ASSERT_TRUE(parked.WaitFor(1));
    EXPECT_EQ(S_OK, Ioctl(file, kRelease, nullptr, 0, nullptr, 0));
    EXPECT_EQ(S_OK, testsupport::Await(waiting));
    EXPECT_EQ(1u, info);
    EXPECT_EQ(0xAB, answer);
    // The manual queue is empty now, so the release ioctl completes with the retrieval failure.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS), Ioctl(file, kRelease, nullptr, 0, nullptr, 0));
    Host().CloseFile(file);
    RemoveAll();
}

// One row of the parameter table. in and out are the buffer lengths passed with the request,
// allowZeroLength is copied into the queue setup, and reachesDriver is the expected outcome.
struct SizeCase {
    const char *name;
    WDF_REQUEST_TYPE type;
    ULONG in;
    ULONG out;
    bool allowZeroLength;
    bool reachesDriver;
};

class QueueSizeTest : public UmdfTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(QueueSizeTest, ZeroLengthReadsAndWritesStopAtTheFramework)
{
    const SizeCase &c = GetParam();
    StartHost();
    Counter delivered;
    // 999 means "not recorded". record overwrites both sizes on delivery, and they are compared
    // only when the request reaches the driver.
    std::atomic<SIZE_T> seenIn{999}, seenOut{999};
    std::atomic<bool> inMemory{false}, outMemory{false};
    // Notes which buffers the request carries and their sizes, then completes with information 77
    // so the test can see how the host trims it.
    auto record = [&](IWDFIoRequest *r) {
        IWDFMemory *in = nullptr, *out = nullptr;
        r->GetInputMemory(&in);
        r->GetOutputMemory(&out);
        inMemory = in != nullptr;
        outMemory = out != nullptr;
        seenIn = in != nullptr ? in->GetSize() : 0;
        seenOut = out != nullptr ? out->GetSize() : 0;
        if (in != nullptr) {
            in->Release();
        }
        if (out != nullptr) {
            out->Release();
        }
        delivered.Add();
        r->CompleteWithInformation(S_OK, 77);
    };
    auto *q = new Callbacks();
    q->read = [&](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T) { record(r); };
    q->write = [&](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T) { record(r); };
    q->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG, SIZE_T, SIZE_T) { record(r); };
    QueueSetup setup{WdfIoQueueDispatchParallel, {WdfRequestRead, WdfRequestWrite, WdfRequestDeviceIoControl}, q};
    setup.allowZeroLength = c.allowZeroLength;
    auto *device = AddAndStart(u"ROOT\\TEST\\0000", DeviceSetup{nullptr, {setup}});
    auto *file = Open(device);
    // Each vector is one byte longer than its length, so data() points to real memory even when
    // the length is zero. Only c.in or c.out bytes are passed on.
    std::vector<BYTE> in(c.in + 1, 0x11), out(c.out + 1, 0);
    // info starts non-zero, so the later zero check shows that the host wrote it for a request
    // stopped at the framework.
    ULONG_PTR info = 1234;
    HRESULT hr = E_FAIL;
    switch (c.type) {
    case WdfRequestRead: hr = Host().Read(file, out.data(), c.out, &info); break;
    case WdfRequestWrite: hr = Host().Write(file, in.data(), c.in, &info); break;
    default: hr = Ioctl(file, 0x222000, in.data(), c.in, out.data(), c.out, &info); break;
    }
    EXPECT_EQ(S_OK, hr);
    // Without allowZeroLength, a zero-length read or write is completed with S_OK and is never
    // delivered.
    EXPECT_EQ(c.reachesDriver ? 1 : 0, delivered.Get());
    if (c.reachesDriver) {
        EXPECT_EQ(c.in != 0, inMemory.load());
        EXPECT_EQ(c.out != 0, outMemory.load());
        EXPECT_EQ(c.in, seenIn.load());
        EXPECT_EQ(c.out, seenOut.load());
        // A read or write reports at most its buffer's length.
        ULONG_PTR expected = c.type == WdfRequestRead ? std::min<ULONG_PTR>(77, c.out)
                             : c.type == WdfRequestWrite ? std::min<ULONG_PTR>(77, c.in)
                                                         : 77;
        EXPECT_EQ(expected, info);
    } else {
        EXPECT_EQ(0u, info);
    }
    Host().CloseFile(file);
    RemoveAll();
}

// Zero-length reads and writes stop at the framework unless the queue allows them. Ioctls reach
// the driver with any mix of buffers, including none.
INSTANTIATE_TEST_SUITE_P(
    Sizes, QueueSizeTest,
    ::testing::Values(SizeCase{"ZeroRead", WdfRequestRead, 0, 0, false, false},
                      SizeCase{"ZeroWrite", WdfRequestWrite, 0, 0, false, false},
                      SizeCase{"ZeroReadAllowed", WdfRequestRead, 0, 0, true, true},
                      SizeCase{"Read", WdfRequestRead, 0, 16, false, true},
                      SizeCase{"Write", WdfRequestWrite, 9, 0, false, true},
                      SizeCase{"IoctlNoBuffers", WdfRequestDeviceIoControl, 0, 0, false, true},
                      SizeCase{"IoctlInputOnly", WdfRequestDeviceIoControl, 5, 0, false, true},
                      SizeCase{"IoctlOutputOnly", WdfRequestDeviceIoControl, 0, 7, false, true},
                      SizeCase{"IoctlBoth", WdfRequestDeviceIoControl, 130, 128, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(QueueTest, PowerManagedQueuesWaitForTheHardwareAndARestartPreparesAgain)
{
    StartHost();
    // Callbacks arrive on several threads, so events is appended under mu to keep their order.
    std::mutex mu;
    std::vector<std::string> events;
    auto note = [&](std::string e) {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(std::move(e));
    };
    auto *dev = new Callbacks();
    dev->prepare = [&](IWDFDevice *) {
        note("prepare");
        return S_OK;
    };
    dev->release = [&](IWDFDevice *) {
        note("release");
        return S_OK;
    };
    auto *q = new Callbacks();
    q->read = [&](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T) {
        note("read");
        r->Complete(S_OK);
    };
    auto *always = new Callbacks();
    always->write = [&](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T) {
        note("write");
        r->Complete(S_OK);
    };
    // The write queue is not power-managed, so it serves requests even before the device starts.
    QueueSetup unmanaged{WdfIoQueueDispatchParallel, {WdfRequestWrite}, always};
    unmanaged.powerManaged = false;
    // The device is added but not started: a file can be opened, but prepare has not run yet.
    auto *device = AddDevice(u"ROOT\\TEST\\0000",
                             DeviceSetup{dev, {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestRead}, q}, unmanaged},
                                        {kTestInterface}});
    auto *file = Open(device);

    // Before the start: the power-managed read waits, the other queue serves.
    auto read = ReadAsync(Host(), file);
    BYTE byte = 1;
    ULONG_PTR info = 0;
    EXPECT_EQ(S_OK, Host().Write(file, &byte, 1, &info));
    // A read still pending after 100ms shows it is waiting for the start, while the write has
    // already completed.
    EXPECT_EQ(std::future_status::timeout, read.wait_for(100ms));
    EXPECT_FALSE(m_machine.Enabled(u"ROOT\\TEST\\0000", kTestInterface));

    // The start runs prepare, and only then is the waiting read delivered, which is why "prepare"
    // comes before "read" in events.
    ASSERT_EQ(S_OK, Host().StartDevice(device));
    EXPECT_EQ(S_OK, testsupport::Await(read));
    EXPECT_TRUE(m_machine.Enabled(u"ROOT\\TEST\\0000", kTestInterface));

    // Stopped: reads wait again, and the interface is off.
    ASSERT_EQ(S_OK, Host().StopDevice(device));
    EXPECT_FALSE(m_machine.Enabled(u"ROOT\\TEST\\0000", kTestInterface));
    auto second = ReadAsync(Host(), file);
    EXPECT_EQ(std::future_status::timeout, second.wait_for(100ms));
    ASSERT_EQ(S_OK, Host().StartDevice(device));
    EXPECT_EQ(S_OK, testsupport::Await(second));

    Host().CloseFile(file);
    // The removal runs release a second time. Expected order: write before the start, then
    // prepare, read and release for the first start and stop, then prepare, read and release for
    // the restart and removal.
    Remove(device);
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ((std::vector<std::string>{"write", "prepare", "read", "release", "prepare", "read", "release"}), events);
}

TEST_F(QueueTest, ClosingAFileCancelsItsQueuedRequestsThenCleansUp)
{
    StartHost();
    IWDFIoQueue *manual = nullptr;
    Held held;
    Counter parked;
    std::mutex mu;
    std::vector<std::string> events;
    auto *dev = new Callbacks();
    dev->cleanup = [&](IWDFFile *) {
        std::lock_guard<std::mutex> g(mu);
        events.push_back("cleanup");
    };
    dev->close = [&](IWDFFile *) {
        std::lock_guard<std::mutex> g(mu);
        events.push_back("close");
    };
    auto *q = new Callbacks();
    // On this sequential queue, a request the driver keeps holds back the delivery of the next
    // one. A request forwarded to the manual queue does not, which lets owned arrive after park.
    q->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG code, SIZE_T, SIZE_T) {
        if (code == kPark) {
            EXPECT_EQ(S_OK, r->ForwardToIoQueue(manual));
            parked.Add();
        } else {
            held.Put(r);  // the driver keeps it; the next waits in the queue
        }
    };
    auto *device = AddAndStart(
        u"ROOT\\TEST\\0000",
        DeviceSetup{dev,
                   {QueueSetup{WdfIoQueueDispatchSequential, {WdfRequestDeviceIoControl}, q},
                    QueueSetup{WdfIoQueueDispatchManual, {}, nullptr, true, false, false, &manual}}});
    auto *file = Open(device);
    auto park = std::async(std::launch::async, [&] { return Ioctl(file, kPark, nullptr, 0, nullptr, 0); });
    ASSERT_TRUE(parked.WaitFor(1));
    auto owned = std::async(std::launch::async, [&] { return Ioctl(file, kRelease, nullptr, 0, nullptr, 0); });
    // The driver owns this request. The close can only mark it canceled; the driver must complete
    // it itself.
    IWDFIoRequest *mine = held.Take();
    ASSERT_NE(nullptr, mine);
    // A file may not be used once CloseFile has returned, so the third
    // request must be on its way before the close begins.
    Counter issuing;
    auto queued = std::async(std::launch::async, [&] {
        issuing.Add();
        return Ioctl(file, kRelease, nullptr, 0, nullptr, 0);
    });
    ASSERT_TRUE(issuing.WaitFor(1));
    std::this_thread::sleep_for(20ms);  // let it reach the queue (either outcome is checked below)

    // CloseFile runs on its own thread so the test can complete the driver's request while the
    // close is in progress.
    auto closing = std::async(std::launch::async, [&] { Host().CloseFile(file); });
    // The request parked in the manual queue is cancelled by the close.
    EXPECT_EQ(kCancelled, testsupport::Await(park));
    IWDFIoRequest2 *mine2 = nullptr;
    ASSERT_EQ(S_OK, mine->QueryInterface(IID_PPV_ARGS(&mine2)));
    // Polls for up to 1000 × 5ms, which is 5s, for the close to mark the driver's request
    // canceled.
    for (int i = 0; i < 1000 && !mine2->IsCanceled(); ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(mine2->IsCanceled());
    mine2->Release();
    // Only after the driver completes its own request does owned return.
    mine->Complete(HRESULT_FROM_WIN32(ERROR_CANCELLED));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CANCELLED), testsupport::Await(owned));
    // The request behind it waited in the queue (or came after the close
    // began, or after it ended): it fails and never reaches the driver.
    HRESULT late = testsupport::Await(queued);
    EXPECT_TRUE(late == kCancelled || late == HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE)) << Hex(late);
    testsupport::Await(closing);
    // Only one request ever reached the driver, and it was taken, so held is empty.
    EXPECT_EQ(0u, held.Size());
    RemoveAll();
    std::lock_guard<std::mutex> g(mu);
    // cleanup comes before close, and each happens once.
    EXPECT_EQ((std::vector<std::string>{"cleanup", "close"}), events);
}

TEST_F(QueueTest, RemovalCancelsQueuedRequestsAndWaitsForTheDriversOwn)
{
    StartHost();
    Held held;
    auto *q = new Callbacks();
    // Each read is kept by the driver. On this sequential queue the second read therefore stays
    // queued.
    q->read = [&](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T) { held.Put(r); };
    auto *device =
        AddAndStart(u"ROOT\\TEST\\0000", DeviceSetup{nullptr, {QueueSetup{WdfIoQueueDispatchSequential, {WdfRequestRead}, q}}});
    auto *file = Open(device);
    auto first = ReadAsync(Host(), file);
    IWDFIoRequest *mine = held.Take();
    ASSERT_NE(nullptr, mine);
    auto second = ReadAsync(Host(), file);

    // The driver completes its request once the framework has cancelled it.
    testsupport::TestThread driver([mine] {
        IWDFIoRequest2 *r2 = nullptr;
        mine->QueryInterface(IID_PPV_ARGS(&r2));
        for (int i = 0; i < 2000 && !r2->IsCanceled(); ++i) {
            std::this_thread::sleep_for(5ms);
        }
        r2->Release();
        mine->Complete(kCancelled);
    });
    // true, as in the surprise-removal test below.
    Remove(device, true);
    driver.Join();
    EXPECT_EQ(kCancelled, testsupport::Await(first));
    // Waiting in the queue: cancelled (or, arriving after removal began,
    // refused as gone); never delivered.
    HRESULT late = testsupport::Await(second);
    EXPECT_TRUE(late == kCancelled || late == kDeviceGone) << Hex(late);
    EXPECT_EQ(0u, held.Size());
    // The handle outlives the device; its I/O fails.
    BYTE b = 0;
    ULONG_PTR info = 0;
    // Reads on the still-open handle fail with kDeviceGone.
    EXPECT_EQ(kDeviceGone, Host().Read(file, &b, 1, &info));
    Host().CloseFile(file);
}


// A surprise removal while a program holds a file: the hardware is released
// at once, and the file is cleaned up and closed only when the program
// closes its handle, after which the device goes.
TEST_F(QueueTest, AfterASurpriseRemovalAFileIsCleanedUpWhenTheProgramClosesIt)
{
    StartHost();
    std::mutex mu;
    std::vector<std::string> events;
    auto note = [&](const char *what) {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(what);
    };
    auto *dev = new Callbacks();
    dev->release = [&](IWDFDevice *) {
        note("release");
        return S_OK;
    };
    dev->cleanup = [&](IWDFFile *) { note("cleanup"); };
    dev->close = [&](IWDFFile *) { note("close"); };
    auto *q = new Callbacks();
    q->read = [&](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T) { r->Complete(S_OK); };
    auto *device = AddAndStart(u"ROOT\\TEST\\0000",
                               DeviceSetup{dev, {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestRead}, q}}});
    auto *file = Open(device);
    // Counts the live Callbacks objects once the file is open.
    const int live = Callbacks::s_live.load();
    Remove(device, true);
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ((std::vector<std::string>{"release"}), events);
    }
    // The removal must keep the device's callback objects alive while the file stays open.
    EXPECT_EQ(live, Callbacks::s_live.load()) << "the driver's callback objects went before the file was closed";
    BYTE b = 0;
    ULONG_PTR info = 0;
    EXPECT_TRUE(FAILED(Host().Read(file, &b, 1, &info))) << "a file of a removed device still reads";
    Host().CloseFile(file);
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ((std::vector<std::string>{"release", "cleanup", "close"}), events);
    // Closing the file lets go of the two objects created here, dev and q.
    EXPECT_EQ(live - 2, Callbacks::s_live.load()) << "the device's callback objects were not let go";
}

}  // namespace
}  // namespace umdftest
