// Requests: completing once, sending synchronously and asynchronously,
// forwarding a received request to another device, time-outs, the thread
// pool under synchronous sends, cancels that reach a driver holding a
// request, and the verifier's request checks.
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "machine/usbdescriptors.h"
#include "umdftest.h"

namespace umdftest {
namespace {

constexpr ULONG kEcho = 0x10;
constexpr ULONG kPark = 0x11;
constexpr ULONG kSend = 0x12;

thread_local bool t_inSend = false;

// A device callback that opens a remote target on `path` when the hardware is
// prepared and deletes it when it is released.
struct TargetSlot {
    IWDFRemoteTarget *target = nullptr;
};

Callbacks *TargetOpener(std::u16string path, TargetSlot *slot)
{
    auto *dev = new Callbacks();
    dev->prepare = [path, slot](IWDFDevice *d) {
        IWDFDevice2 *d2 = nullptr;
        HRESULT hr = d->QueryInterface(IID_PPV_ARGS(&d2));
        if (FAILED(hr)) {
            return hr;
        }
        hr = d2->CreateRemoteTarget(nullptr, nullptr, &slot->target);
        d2->Release();
        if (FAILED(hr)) {
            return hr;
        }
        return slot->target->OpenRemoteInterface(nullptr, path.c_str(), GENERIC_READ | GENERIC_WRITE, nullptr);
    };
    dev->release = [slot](IWDFDevice *) {
        if (slot->target != nullptr) {
            slot->target->DeleteWdfObject();
            slot->target->Release();
            slot->target = nullptr;
        }
        return S_OK;
    };
    return dev;
}

class RequestTest : public UmdfTest {
protected:
    // A bridge whose I/O controls go to `bridge`, with a manual queue
    // (`*manual`) to park them in, and the test interface.
    void AddParkingBridge(const std::u16string &id, Callbacks *bridge, IWDFIoQueue **manual)
    {
        AddAndStart(id, DeviceSetup{nullptr,
                                    {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestDeviceIoControl}, bridge},
                                     QueueSetup{WdfIoQueueDispatchManual, {}, nullptr, true, false, false, manual}},
                                    {kTestInterface}});
    }
    // A port whose I/O controls go to `port`, with a remote target (`slot`)
    // open on the bridge's test interface; `*fx` is its framework device.
    umdf::HostDevice *AddPortOn(const std::u16string &bridgeId, Callbacks *port, TargetSlot *slot, IWDFDevice2 **fx)
    {
        return AddAndStart(u"ROOT\\PORT\\0000",
                           DeviceSetup{TargetOpener(FakeMachine::InterfacePath(bridgeId, kTestInterface), slot),
                                       {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestDeviceIoControl}, port}},
                                       {},
                                       fx});
    }
};

// Sends an ioctl to `target` on a request of `device`'s own, asynchronously;
// `callbacks` hear of its completion with `request` as their context. A
// request that cannot be sent completes `request` at once.
void SendIoctlAsynchronously(IWDFDevice *device, IWDFIoTarget *target, ULONG code, LONGLONG timeout,
                             IRequestCallbackRequestCompletion *callbacks, IWDFIoRequest *request)
{
    IWDFIoRequest *sent = nullptr;
    HRESULT hr = device->CreateRequest(nullptr, nullptr, &sent);
    if (SUCCEEDED(hr)) {
        hr = target->FormatRequestForIoctl(sent, code, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    if (SUCCEEDED(hr)) {
        sent->SetCompletionCallback(callbacks, request);
        hr = sent->Send(target, 0, timeout);
    }
    if (FAILED(hr)) {
        if (sent != nullptr) {
            sent->DeleteWdfObject();
            sent->Release();
        }
        request->Complete(hr);
    }
}

// A completion callback for SendIoctlAsynchronously: deletes the sent request
// and completes the one it was sent for with its status.
void CompleteWithTheSentStatus(IWDFIoRequest *sent, IWDFIoTarget *, IWDFRequestCompletionParams *params,
                               void *context)
{
    const HRESULT status = params->GetCompletionStatus();
    sent->DeleteWdfObject();
    sent->Release();
    static_cast<IWDFIoRequest *>(context)->Complete(status);
}

// Creates a request on `device`, formats an ioctl for `target`, sends it
// synchronously, deletes it; returns Send's result and the information.
HRESULT SendIoctl(IWDFDevice *device, IWDFIoTarget *target, ULONG code, LONGLONG timeout, ULONG_PTR *info,
                  HRESULT *completionStatus = nullptr)
{
    IWDFIoRequest *request = nullptr;
    HRESULT hr = device->CreateRequest(nullptr, nullptr, &request);
    if (FAILED(hr)) {
        return hr;
    }
    hr = target->FormatRequestForIoctl(request, code, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (SUCCEEDED(hr)) {
        hr = request->Send(target, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS, timeout);
        IWDFRequestCompletionParams *params = nullptr;
        request->GetCompletionParams(&params);
        if (params != nullptr) {
            if (info != nullptr) {
                *info = params->GetInformation();
            }
            if (completionStatus != nullptr) {
                *completionStatus = params->GetCompletionStatus();
            }
            params->Release();
        }
    }
    request->DeleteWdfObject();
    request->Release();
    return hr;
}

TEST_F(RequestTest, CompletingTwiceIsReportedAndTheFirstCompletionStands)
{
    StartHost();
    auto *q = new Callbacks();
    q->ioctl = [](IWDFIoQueue *, IWDFIoRequest *r, ULONG, SIZE_T, SIZE_T) {
        r->CompleteWithInformation(S_OK, 3);
        r->Complete(E_FAIL);
    };
    auto *device = AddAndStart(u"ROOT\\TEST\\0000",
                               DeviceSetup{nullptr, {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestDeviceIoControl}, q}}});
    auto *file = Open(device);
    BYTE out[4];
    ULONG_PTR info = 0;
    EXPECT_EQ(S_OK, Ioctl(file, kEcho, nullptr, 0, out, sizeof out, &info));
    EXPECT_EQ(3u, info);
    ASSERT_TRUE(WaitForReport("completed twice"));
    auto reports = TakeReports("completed twice");
    ASSERT_EQ(1u, reports.size());
    EXPECT_NE(std::string::npos, reports[0].find("request #")) << reports[0];
    EXPECT_NE(std::string::npos, reports[0].find("History:")) << reports[0];
    Host().CloseFile(file);
    RemoveAll();
}

// A second completion is reported even after a thousand other requests (far
// beyond what a driver's own bookkeeping keeps); the request the driver
// completes again is never freed memory.
TEST_F(RequestTest, CompletingTwiceIsReportedAfterAThousandOtherRequests)
{
    StartHost();
    std::atomic<IWDFIoRequest *> first{nullptr};
    auto *q = new Callbacks();
    q->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG code, SIZE_T, SIZE_T) {
        if (code == kPark) {
            first = r;  // kept without a reference, as a careless driver would
            r->Complete(S_OK);
        } else if (code == kSend) {
            first.load()->Complete(E_FAIL);
            r->Complete(S_OK);
        } else {
            r->Complete(S_OK);
        }
    };
    auto *device = AddAndStart(u"ROOT\\TEST\\0000",
                               DeviceSetup{nullptr, {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestDeviceIoControl}, q}}});
    auto *file = Open(device);
    ASSERT_EQ(S_OK, Ioctl(file, kPark, nullptr, 0, nullptr, 0));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(S_OK, Ioctl(file, kEcho, nullptr, 0, nullptr, 0));
    }
    EXPECT_EQ(S_OK, Ioctl(file, kSend, nullptr, 0, nullptr, 0));
    ASSERT_TRUE(WaitForReport("completed twice"));
    EXPECT_EQ(1u, TakeReports("completed twice").size());
    Host().CloseFile(file);
    RemoveAll();
}

// A request's buffers are the driver's only until it completes the request:
// later the memory refuses access, and the verifier names who touched it.
TEST_F(RequestTest, MemoryOfACompletedRequestRefusesAccessAndIsReported)
{
    StartHost();
    struct Seen {
        void *buffer = reinterpret_cast<void *>(1);
        SIZE_T size = 99;
        HRESULT copyFrom = S_OK;
        HRESULT copyTo = S_OK;
    } seen;
    auto *q = new Callbacks();
    q->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG, SIZE_T, SIZE_T) {
        IWDFMemory *out = nullptr;
        r->GetOutputMemory(&out);
        r->CompleteWithInformation(S_OK, 0);
        BYTE b = 0x5A;
        seen.buffer = out->GetDataBuffer(&seen.size);
        seen.copyFrom = out->CopyFromBuffer(0, &b, 1);
        seen.copyTo = out->CopyToBuffer(0, &b, 1);
        out->Release();
    };
    auto *device = AddAndStart(u"ROOT\\TEST\\0000",
                               DeviceSetup{nullptr, {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestDeviceIoControl}, q}}});
    auto *file = Open(device);
    BYTE out[4] = {1, 2, 3, 4};
    ASSERT_EQ(S_OK, Ioctl(file, kEcho, nullptr, 0, out, sizeof out));
    ASSERT_TRUE(WaitForReport("CopyToBuffer after"));
    Host().CloseFile(file);
    RemoveAll();
    EXPECT_EQ(nullptr, seen.buffer);
    EXPECT_EQ(0u, seen.size);
    EXPECT_TRUE(FAILED(seen.copyFrom));
    EXPECT_TRUE(FAILED(seen.copyTo));
    EXPECT_EQ(1, out[0]) << "the program's buffer was written after the request completed";
    auto reports = TakeReports("was completed; called by");
    ASSERT_EQ(3u, reports.size());
    for (const std::string &r : reports) {
        EXPECT_NE(std::string::npos, r.find("(device I/O control, received)")) << r;
        EXPECT_NE(std::string::npos, r.find("OnDeviceIoControl")) << r;
        EXPECT_NE(std::string::npos, r.find("ROOT\\TEST\\0000")) << r;
    }
}

// IObjectCleanup on a callback object: called once when its object goes,
// children before their parent.
class CleanupWatcher final : public IObjectCleanup {
public:
    explicit CleanupWatcher(std::vector<std::pair<std::string, IWDFObject *>> *log, std::string name)
        : m_log(log), m_name(std::move(name))
    {
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    STDMETHOD_(ULONG, Release)() override
    {
        ULONG n = --m_refs;
        if (n == 0) {
            delete this;
        }
        return n;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void **ppv) override
    {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IObjectCleanup)) {
            *ppv = static_cast<IObjectCleanup *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(void, OnCleanup)(IWDFObject *object) override { m_log->emplace_back(m_name, object); }

private:
    std::vector<std::pair<std::string, IWDFObject *>> *m_log;
    std::string m_name;
    std::atomic<ULONG> m_refs{0};
};

TEST_F(RequestTest, ObjectsWhoseCallbackAsksForCleanupAreCleanedUp)
{
    StartHost();
    std::vector<std::pair<std::string, IWDFObject *>> log;
    IWDFObject *requestObject = nullptr;
    IWDFObject *memoryObject = nullptr;
    auto *dev = new Callbacks();
    dev->prepare = [&](IWDFDevice *d) {
        IWDFIoRequest *request = nullptr;
        HRESULT hr = d->CreateRequest(new CleanupWatcher(&log, "request"), nullptr, &request);
        if (FAILED(hr)) {
            return hr;
        }
        IWDFDriver *driver = nullptr;
        d->GetDriver(&driver);
        IWDFMemory *memory = nullptr;
        hr = driver->CreateWdfMemory(16, new CleanupWatcher(&log, "memory"), request, &memory);
        driver->Release();
        if (FAILED(hr)) {
            return hr;
        }
        requestObject = request;
        memoryObject = memory;
        EXPECT_TRUE(log.empty());
        request->DeleteWdfObject();
        memory->Release();
        request->Release();
        return S_OK;
    };
    AddAndStart(u"ROOT\\TEST\\0000", DeviceSetup{dev, {}});
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("memory", log[0].first);
    EXPECT_EQ(memoryObject, log[0].second);
    EXPECT_EQ("request", log[1].first);
    EXPECT_EQ(requestObject, log[1].second);
    RemoveAll();
}

TEST_F(RequestTest, ARequestTheDriverNeverDeletesIsReportedWhenItsDeviceGoes)
{
    StartHost();
    auto *dev = new Callbacks();
    dev->prepare = [](IWDFDevice *d) {
        IWDFIoRequest *r = nullptr;
        HRESULT hr = d->CreateRequest(nullptr, nullptr, &r);
        if (SUCCEEDED(hr)) {
            r->Release();  // released but never deleted
        }
        return hr;
    };
    auto *device = AddAndStart(u"ROOT\\TEST\\0000", DeviceSetup{dev});
    EXPECT_TRUE(TakeReports("leaked").empty());
    Remove(device);
    auto reports = TakeReports("never deleted");
    ASSERT_EQ(1u, reports.size());
    EXPECT_NE(std::string::npos, reports[0].find("created by the driver")) << reports[0];
}

// Polls `condition` (for what no callback announces) until it holds.
bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout = kWait)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool IsCanceled(IWDFIoRequest *r)
{
    IWDFIoRequest2 *r2 = nullptr;
    if (FAILED(r->QueryInterface(IID_PPV_ARGS(&r2)))) {
        return false;
    }
    BOOL canceled = r2->IsCanceled();
    r2->Release();
    return canceled != FALSE;
}

TEST_F(RequestTest, ARequestCreationRefusedByTheRemovalIsNoLeak)
{
    StartHost();
    IWDFDevice2 *fx = nullptr;
    Counter entered;
    std::atomic<bool> sawCancel{false};
    std::atomic<HRESULT> created{S_OK};
    auto *q = new Callbacks();
    q->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG, SIZE_T, SIZE_T) {
        entered.Add();
        // Still running when the removal begins: the removal marks the
        // request this callback holds as cancelled.
        sawCancel = WaitUntil([r] { return IsCanceled(r); });
        IWDFIoRequest *request = nullptr;
        created = fx->CreateRequest(nullptr, nullptr, &request);
        if (request != nullptr) {
            request->DeleteWdfObject();
            request->Release();
        }
        r->Complete(S_OK);
    };
    auto *device = AddAndStart(
        u"ROOT\\TEST\\0000",
        DeviceSetup{nullptr, {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestDeviceIoControl}, q}}, {}, &fx});
    auto *file = Open(device);
    auto ioctl = std::async(std::launch::async, [&] { return Ioctl(file, kEcho, nullptr, 0, nullptr, 0); });
    ASSERT_TRUE(entered.WaitFor(1));
    Remove(device);
    EXPECT_EQ(S_OK, ioctl.get());
    EXPECT_TRUE(sawCancel);
    EXPECT_EQ(kDeviceGone, created.load()) << Hex(created.load());
    // The driver never had the request it asked for: nothing leaked.
    EXPECT_TRUE(TakeReports("leaked").empty());
    Host().CloseFile(file);
}

TEST_F(RequestTest, GivingBackAReferenceTheDriverNeverHadIsReported)
{
    StartHost();
    auto *q = new Callbacks();
    q->ioctl = [](IWDFIoQueue *queue, IWDFIoRequest *r, ULONG, SIZE_T, SIZE_T) {
        queue->Release();  // the queue came without a reference
        r->Complete(S_OK);
    };
    auto *device = AddAndStart(u"ROOT\\TEST\\0000",
                               DeviceSetup{nullptr, {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestDeviceIoControl}, q}}});
    auto *file = Open(device);
    EXPECT_EQ(S_OK, Ioctl(file, kEcho, nullptr, 0, nullptr, 0));
    ASSERT_TRUE(WaitForReport("below zero"));
    EXPECT_EQ(1u, TakeReports("queue #").size());
    // The framework's own references kept the queue: it still serves.
    EXPECT_EQ(S_OK, Ioctl(file, kEcho, nullptr, 0, nullptr, 0));
    TakeReports("below zero");
    Host().CloseFile(file);
    RemoveAll();
}

TEST_F(RequestTest, SynchronousSendsFromEveryCallbackAtOnceStillGetTheirRequestsDispatched)
{
    StartHost();
    constexpr int kReads = 24;
    const std::u16string id = u"ROOT\\TEST\\0000";
    TargetSlot slot;
    IWDFDevice2 *fx = nullptr;
    Counter inSend;
    auto *reads = new Callbacks();
    reads->read = [&](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T) {
        inSend.Add();
        ULONG_PTR info = 0;
        HRESULT hr = SendIoctl(fx, slot.target, kEcho, 0, &info);
        r->CompleteWithInformation(hr, info);
    };
    auto *ioctls = new Callbacks();
    ioctls->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG, SIZE_T, SIZE_T) {
        // Every read is blocked in its send before any answer is given: the
        // framework needs a thread for each of these callbacks as well.
        r->CompleteWithInformation(inSend.WaitFor(kReads) ? S_OK : E_FAIL, 7);
    };
    // The device opens a remote target on its own interface.
    DeviceSetup setup{TargetOpener(FakeMachine::InterfacePath(id, kTestInterface), &slot),
                    {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestRead}, reads},
                     QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestDeviceIoControl}, ioctls}},
                    {kTestInterface},
                    &fx};
    auto *device = AddAndStart(id, setup);
    auto *file = Open(device);
    std::vector<std::future<std::pair<HRESULT, ULONG_PTR>>> results;
    for (int i = 0; i < kReads; ++i) {
        results.push_back(std::async(std::launch::async, [&] {
            BYTE b[8];
            ULONG_PTR info = 0;
            HRESULT hr = Host().Read(file, b, sizeof b, &info);
            return std::make_pair(hr, info);
        }));
    }
    for (auto &f : results) {
        auto [hr, info] = f.get();
        EXPECT_EQ(S_OK, hr) << Hex(hr);
        EXPECT_EQ(7u, info);
    }
    Host().CloseFile(file);
    RemoveAll();
}

TEST_F(RequestTest, AnAsynchronousSendCompletesOnAFrameworkThreadEvenWhenTheTargetAnswersAtOnce)
{
    StartHost();
    const std::u16string id = u"ROOT\\TEST\\0000";
    TargetSlot slot;
    IWDFDevice2 *fx = nullptr;
    std::mutex mu;
    bool completedInline = false;
    IWDFIoTarget *completedOn = nullptr;
    HRESULT sentStatus = E_FAIL;
    auto *ioctls = new Callbacks();
    ioctls->completion = [&](IWDFIoRequest *sent, IWDFIoTarget *target, IWDFRequestCompletionParams *params,
                             void *context) {
        {
            std::lock_guard<std::mutex> g(mu);
            completedInline = t_inSend;
            completedOn = target;
            sentStatus = params->GetCompletionStatus();
        }
        sent->DeleteWdfObject();
        sent->Release();
        static_cast<IWDFIoRequest *>(context)->CompleteWithInformation(params->GetCompletionStatus(),
                                                                       params->GetInformation() + 1);
    };
    ioctls->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG, SIZE_T, SIZE_T) {
        IWDFIoRequest *sent = nullptr;
        HRESULT hr = fx->CreateRequest(nullptr, nullptr, &sent);
        // A zero-length read: the target's queue completes it without its driver.
        if (SUCCEEDED(hr)) {
            hr = slot.target->FormatRequestForRead(sent, nullptr, nullptr, nullptr, nullptr);
        }
        if (SUCCEEDED(hr)) {
            sent->SetCompletionCallback(ioctls, r);
            t_inSend = true;
            hr = sent->Send(slot.target, 0, 0);
            t_inSend = false;
        }
        if (FAILED(hr)) {
            if (sent != nullptr) {
                sent->DeleteWdfObject();
                sent->Release();
            }
            r->Complete(hr);
        }
    };
    auto *reads = new Callbacks();
    reads->read = [](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T) { r->Complete(E_UNEXPECTED); };
    AddAndStart(id, DeviceSetup{TargetOpener(FakeMachine::InterfacePath(id, kTestInterface), &slot),
                               {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestDeviceIoControl}, ioctls},
                                QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestRead}, reads}},
                               {kTestInterface},
                               &fx});
    auto *file = Open(m_devices.back());
    ULONG_PTR info = 0;
    EXPECT_EQ(S_OK, Ioctl(file, kSend, nullptr, 0, nullptr, 0, &info));
    EXPECT_EQ(1u, info);  // the read's 0 bytes, plus one
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(S_OK, sentStatus);
        EXPECT_FALSE(completedInline) << "completion callback ran inside Send";
        EXPECT_EQ(static_cast<IWDFIoTarget *>(slot.target), completedOn);
    }
    Host().CloseFile(file);
    RemoveAll();
}

// A request that crosses to another device stack carries copies of its
// buffers, as buffered I/O does: the receiver reads the sender's input from
// its own copy, never writes the sender's memory, and what it returns comes
// back up to the byte count it reported.
TEST_F(RequestTest, AReceivedRequestForwardedToAnotherDeviceCarriesCopiesOfItsBuffers)
{
    StartHost();
    const std::u16string bridgeId = u"ROOT\\BRIDGE\\0000";
    std::mutex mu;
    const void *seenIn = nullptr;
    const void *seenOut = nullptr;
    std::vector<BYTE> seenBytes;
    auto *bridge = new Callbacks();
    bridge->write = [&](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T n) {
        IWDFMemory *in = nullptr;
        r->GetInputMemory(&in);
        SIZE_T size = 0;
        auto *data = static_cast<BYTE *>(in->GetDataBuffer(&size));
        {
            std::lock_guard<std::mutex> g(mu);
            seenIn = data;
            seenBytes.assign(data, data + size);
        }
        data[0] = 0xEE;  // the receiver's own copy
        in->Release();
        r->CompleteWithInformation(S_OK, n - 1);
    };
    bridge->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG, SIZE_T, SIZE_T) {
        IWDFMemory *out = nullptr;
        r->GetOutputMemory(&out);
        SIZE_T size = 0;
        auto *data = static_cast<BYTE *>(out->GetDataBuffer(&size));
        {
            std::lock_guard<std::mutex> g(mu);
            seenOut = data;
        }
        for (SIZE_T i = 0; i < size; ++i) {
            data[i] = static_cast<BYTE>(0x10 + i);
        }
        out->Release();
        r->CompleteWithInformation(S_OK, 3);  // fewer bytes than it wrote
    };
    AddAndStart(bridgeId, DeviceSetup{nullptr,
                                      {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestWrite, WdfRequestDeviceIoControl},
                                                  bridge}},
                                      {kTestInterface}});

    TargetSlot slot;
    auto *port = new Callbacks();
    port->completion = [](IWDFIoRequest *r, IWDFIoTarget *, IWDFRequestCompletionParams *p, void *) {
        r->CompleteWithInformation(p->GetCompletionStatus(), p->GetInformation());
    };
    auto forward = [&](IWDFIoRequest *r, bool write) {
        IWDFMemory *memory = nullptr;
        HRESULT hr;
        if (write) {
            r->GetInputMemory(&memory);
            hr = slot.target->FormatRequestForWrite(r, nullptr, memory, nullptr, nullptr);
        } else {
            r->GetOutputMemory(&memory);
            hr = slot.target->FormatRequestForIoctl(r, kEcho, nullptr, nullptr, nullptr, memory, nullptr);
        }
        memory->Release();
        if (SUCCEEDED(hr)) {
            r->SetCompletionCallback(port, nullptr);
            hr = r->Send(slot.target, 0, 0);
        }
        if (FAILED(hr)) {
            r->Complete(hr);
        }
    };
    port->write = [&](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T) { forward(r, true); };
    port->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG, SIZE_T, SIZE_T) { forward(r, false); };
    auto *device = AddAndStart(u"ROOT\\PORT\\0000",
                               DeviceSetup{TargetOpener(FakeMachine::InterfacePath(bridgeId, kTestInterface), &slot),
                                           {QueueSetup{WdfIoQueueDispatchParallel,
                                                       {WdfRequestWrite, WdfRequestDeviceIoControl}, port}}});
    auto *file = Open(device);
    BYTE data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ULONG_PTR info = 0;
    EXPECT_EQ(S_OK, Host().Write(file, data, sizeof data, &info));
    EXPECT_EQ(9u, info);
    BYTE out[8];
    std::memset(out, 0xCC, sizeof out);
    EXPECT_EQ(S_OK, Ioctl(file, kEcho, nullptr, 0, out, sizeof out, &info));
    EXPECT_EQ(3u, info);
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_NE(static_cast<const void *>(data), seenIn) << "the receiver got the sender's memory";
        EXPECT_EQ(std::vector<BYTE>(data, data + 10), seenBytes);
        EXPECT_NE(static_cast<const void *>(out), seenOut) << "the receiver got the sender's memory";
    }
    EXPECT_EQ(0, data[0]) << "the receiver wrote into the sender's input";
    EXPECT_EQ((std::vector<BYTE>{0x10, 0x11, 0x12, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}), std::vector<BYTE>(out, out + 8));
    Host().CloseFile(file);
    RemoveAll();
}

TEST_F(RequestTest, SendsThatTimeOutAreCancelledAtTheirTarget)
{
    StartHost();
    const std::u16string bridgeId = u"ROOT\\BRIDGE\\0000";
    IWDFIoQueue *manual = nullptr;
    Counter parked;
    auto *bridge = new Callbacks();
    bridge->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG code, SIZE_T, SIZE_T) {
        if (code == kPark) {
            EXPECT_EQ(S_OK, r->ForwardToIoQueue(manual));
            parked.Add();
            return;
        }
        IWDFIoRequest *waiting = nullptr;
        r->Complete(manual->RetrieveNextRequest(&waiting));
    };
    AddParkingBridge(bridgeId, bridge, &manual);
    TargetSlot slot;
    IWDFDevice2 *fx = nullptr;
    constexpr LONGLONG k100ms = -100 * 10000LL;
    HRESULT completionStatus = S_OK;
    auto *port = new Callbacks();
    port->completion = CompleteWithTheSentStatus;
    port->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG code, SIZE_T, SIZE_T) {
        if (code == kSend) {
            r->Complete(SendIoctl(fx, slot.target, kPark, k100ms, nullptr, &completionStatus));
            return;
        }
        SendIoctlAsynchronously(fx, slot.target, kPark, k100ms, port, r);
    };
    auto *portDevice = AddPortOn(bridgeId, port, &slot, &fx);
    auto *file = Open(portDevice);
    const HRESULT timeout = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    // Synchronous: Send returns the time-out, and so do the parameters.
    EXPECT_EQ(timeout, Ioctl(file, kSend, nullptr, 0, nullptr, 0));
    EXPECT_EQ(timeout, completionStatus) << Hex(completionStatus);
    // Asynchronous: the completion callback hears of it.
    EXPECT_EQ(timeout, Ioctl(file, kEcho, nullptr, 0, nullptr, 0));
    EXPECT_EQ(2, parked.Get());
    // Nothing is left parked at the bridge.
    auto *bridgeFile = Open(m_devices.front());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS), Ioctl(bridgeFile, kEcho, nullptr, 0, nullptr, 0));
    Host().CloseFile(bridgeFile);
    Host().CloseFile(file);
    RemoveAll();
}

// The time-out of an asynchronous send is the framework's to watch: no
// framework thread waits for it, so the blocked-callback check, which looks
// at what framework threads run, has nothing to say about a long one.
TEST_F(RequestTest, AnAsynchronousSendWaitingForItsTimeOutIsNoBlockedCallback)
{
    umdf::HostOptions options;
    options.blockedReportAfter = 100ms;
    StartHost(options);
    const std::u16string bridgeId = u"ROOT\\BRIDGE\\0000";
    IWDFIoQueue *manual = nullptr;
    auto *bridge = new Callbacks();
    bridge->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG, SIZE_T, SIZE_T) {
        EXPECT_EQ(S_OK, r->ForwardToIoQueue(manual));  // parked until the send gives up
    };
    AddParkingBridge(bridgeId, bridge, &manual);
    TargetSlot slot;
    IWDFDevice2 *fx = nullptr;
    constexpr LONGLONG k500ms = -500 * 10000LL;
    auto *port = new Callbacks();
    port->completion = CompleteWithTheSentStatus;
    port->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG, SIZE_T, SIZE_T) {
        SendIoctlAsynchronously(fx, slot.target, kPark, k500ms, port, r);
    };
    auto *portDevice = AddPortOn(bridgeId, port, &slot, &fx);
    auto *file = Open(portDevice);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT), Ioctl(file, kEcho, nullptr, 0, nullptr, 0));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 500ms);
    EXPECT_EQ(std::vector<std::string>{}, TakeReports("callback blocked"));
    Host().CloseFile(file);
    RemoveAll();
}

// When the system gives no more threads, the work posted meanwhile waits
// for a framework thread to come free, and the verifier says so; the
// process goes on.
TEST_F(RequestTest, WorkPostedWhenNoThreadCanBeStartedRunsWhenAThreadComesFree)
{
    std::atomic<bool> refuse{false};
    umdf::HostOptions options;
    options.mayStartThread = [&refuse] { return !refuse.load(); };
    StartHost(options);
    Gate gate;
    Counter entered;
    auto *queue = new Callbacks();
    queue->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG, SIZE_T, SIZE_T) {
        entered.Add();
        r->Complete(gate.Wait() ? S_OK : E_FAIL);
    };
    auto *device = AddAndStart(u"ROOT\\TEST\\0000",
                               DeviceSetup{nullptr, {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestDeviceIoControl}, queue}}});
    auto *file = Open(device);
    refuse = true;
    // Requests until one finds every framework thread busy and none can be
    // started for it.
    Counter done;
    std::atomic<int> failed{0};
    int submitted = 0;
    constexpr int kMost = 64;
    while (submitted < kMost) {
        HRESULT hr = Host().SubmitIo(file, umdf::DriverHost::IoType::DeviceIoControl, kEcho, nullptr, 0, nullptr, 0,
                                     [&](HRESULT status, ULONG_PTR) {
                                         if (status != S_OK) {
                                             ++failed;
                                         }
                                         done.Add();
                                     });
        ASSERT_EQ(S_OK, hr);
        ++submitted;
        if (!TakeReports("could not start a framework thread").empty()) {
            break;
        }
        // Handed to a thread: it is in the callback before the next one goes.
        ASSERT_TRUE(entered.WaitFor(submitted)) << "request " << submitted << " was not dispatched";
    }
    ASSERT_LT(submitted, kMost) << "no thread start was refused";
    EXPECT_EQ(submitted - 1, entered.Get());  // the last one waits
    gate.Open();
    EXPECT_TRUE(done.WaitFor(submitted));
    EXPECT_EQ(submitted, entered.Get());
    EXPECT_EQ(0, failed.load());
    refuse = false;
    Host().CloseFile(file);
    RemoveAll();
}

// ---- A cancel that reaches a driver holding the request --------------------------------------

// Where the bridge sends the reads it receives: a bulk IN pipe of its USB
// adapter, or another device that parks them.
struct OnwardCase {
    const char *name;
    bool usb;
};

class CancelWhileHeldTest : public UmdfTest, public ::testing::WithParamInterface<OnwardCase> {};

// Opens the first bulk IN pipe of the device's USB adapter (the framework
// keeps the target, interface and pipe; `*pipe` holds no reference).
HRESULT OpenBulkIn(IWDFDevice *d, IWDFUsbTargetPipe **pipe)
{
    IWDFUsbTargetFactory *factory = nullptr;
    HRESULT hr = d->QueryInterface(IID_PPV_ARGS(&factory));
    IWDFUsbTargetDevice *target = nullptr;
    if (SUCCEEDED(hr)) {
        hr = factory->CreateUsbTargetDevice(&target);
        factory->Release();
    }
    IWDFUsbInterface *iface = nullptr;
    if (SUCCEEDED(hr)) {
        hr = target->RetrieveUsbInterface(0, &iface);
        target->Release();
    }
    if (FAILED(hr)) {
        return hr;
    }
    for (UCHAR i = 0; i < iface->GetNumEndPoints() && *pipe == nullptr; ++i) {
        IWDFUsbTargetPipe *p = nullptr;
        if (SUCCEEDED(iface->RetrieveUsbPipeObject(i, &p))) {
            if (p->IsInEndPoint()) {
                *pipe = p;
            }
            p->Release();
        }
    }
    iface->Release();
    return *pipe != nullptr ? S_OK : E_FAIL;
}

TEST_P(CancelWhileHeldTest, ARequestCancelledBeforeItsDriverSendsItOnHasThatSendCancelled)
{
    const bool usb = GetParam().usb;
    umdf::HostOptions options;
    options.blockedReportAfter = kWait;  // a lost cancel shows within the test's patience
    StartHost(options);

    // The sink parks every read it gets and never completes one.
    const std::u16string sinkId = u"ROOT\\SINK\\0000";
    IWDFIoQueue *parking = nullptr;
    if (!usb) {
        auto *sink = new Callbacks();
        sink->read = [&parking](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T) {
            HRESULT hr = r->ForwardToIoQueue(parking);
            if (FAILED(hr)) {
                r->Complete(hr);
            }
        };
        AddAndStart(sinkId, DeviceSetup{nullptr,
                                        {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestRead}, sink},
                                         QueueSetup{WdfIoQueueDispatchManual, {}, nullptr, true, false, false, &parking}},
                                        {kTestInterface}});
    }

    // The bridge holds each read it receives until the read is cancelled,
    // as a driver busy elsewhere may, and only then sends it on.
    std::shared_ptr<simmachine::SimUsbAdapter> adapter;
    IWDFUsbTargetPipe *pipe = nullptr;
    TargetSlot sinkSlot;
    Callbacks *bridgeDevice = nullptr;
    if (usb) {
        adapter = std::make_shared<simmachine::SimUsbAdapter>(simmachine::StandardAdapter(u"HELD"));
        bridgeDevice = new Callbacks();
        bridgeDevice->prepare = [&pipe](IWDFDevice *d) { return OpenBulkIn(d, &pipe); };
    } else {
        bridgeDevice = TargetOpener(FakeMachine::InterfacePath(sinkId, kTestInterface), &sinkSlot);
    }
    Counter held;
    std::atomic<bool> sawCancel{false};
    std::atomic<bool> completedInSend{false};
    auto *bridge = new Callbacks();
    bridge->completion = [&](IWDFIoRequest *r, IWDFIoTarget *, IWDFRequestCompletionParams *p, void *) {
        if (t_inSend) {
            completedInSend = true;
        }
        r->CompleteWithInformation(p->GetCompletionStatus(), p->GetInformation());
    };
    bridge->read = [&](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T) {
        held.Add();
        sawCancel = WaitUntil([r] { return IsCanceled(r); });
        IWDFIoTarget *onward = usb ? static_cast<IWDFIoTarget *>(pipe) : sinkSlot.target;
        IWDFMemory *out = nullptr;
        r->GetOutputMemory(&out);
        HRESULT hr = onward->FormatRequestForRead(r, nullptr, out, nullptr, nullptr);
        out->Release();
        if (SUCCEEDED(hr)) {
            r->SetCompletionCallback(bridge, nullptr);
            t_inSend = true;
            hr = r->Send(onward, 0, 0);
            t_inSend = false;
        }
        if (FAILED(hr)) {
            r->Complete(hr);
        }
    };
    const std::u16string bridgeId = usb ? u"USB\\VID_2B7D&PID_7A4D&MI_00\\1" : u"ROOT\\BRIDGE\\0000";
    AddAndStart(bridgeId,
                DeviceSetup{bridgeDevice, {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestRead}, bridge}}, {kTestInterface}},
                adapter);

    // The port reads through the bridge with a request of its own.
    TargetSlot portSlot;
    IWDFDevice2 *portFx = nullptr;
    std::atomic<HRESULT> status{S_OK};
    Counter completions;
    auto *port = new Callbacks();
    port->completion = [&](IWDFIoRequest *sent, IWDFIoTarget *, IWDFRequestCompletionParams *p, void *) {
        status = p->GetCompletionStatus();
        sent->DeleteWdfObject();
        sent->Release();
        completions.Add();
    };
    port->AddRef();
    AddAndStart(u"ROOT\\PORT\\0000",
                DeviceSetup{TargetOpener(FakeMachine::InterfacePath(bridgeId, kTestInterface), &portSlot), {}, {}, &portFx});
    BYTE buffer[16];
    IWDFIoRequest *sent = nullptr;
    ASSERT_EQ(S_OK, portFx->CreateRequest(nullptr, nullptr, &sent));
    IWDFDriver *driver = nullptr;
    portFx->GetDriver(&driver);
    IWDFMemory *memory = nullptr;
    ASSERT_EQ(S_OK, driver->CreatePreallocatedWdfMemory(buffer, sizeof buffer, nullptr, sent, &memory));
    driver->Release();
    ASSERT_EQ(S_OK, portSlot.target->FormatRequestForRead(sent, nullptr, memory, nullptr, nullptr));
    memory->Release();
    sent->SetCompletionCallback(port, nullptr);
    ASSERT_EQ(S_OK, sent->Send(portSlot.target, 0, 0));
    ASSERT_TRUE(held.WaitFor(1));

    // Closing the target cancels the read the bridge holds and waits until
    // it has come back.
    EXPECT_EQ(S_OK, portSlot.target->Close());
    EXPECT_TRUE(TakeReports("still not completed").empty()) << "the cancel was lost and Close waited in vain";
    EXPECT_TRUE(completions.WaitFor(1));
    EXPECT_EQ(kCancelled, status.load()) << Hex(status.load());
    EXPECT_TRUE(sawCancel);
    EXPECT_FALSE(completedInSend) << "the cancelled send completed inside Send";
    if (usb) {
        EXPECT_EQ(0u, adapter->PendingBulkInCount());
    }
    RemoveAll();
    port->Release();
}

INSTANTIATE_TEST_SUITE_P(Onward, CancelWhileHeldTest,
                         ::testing::Values(OnwardCase{"BulkInPipe", true}, OnwardCase{"AnotherDevice", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace umdftest
