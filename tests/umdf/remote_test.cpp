// Remote interfaces and remote targets: arrival notifications, requests
// crossing into another device, and the removal sequences of a target whose
// device goes away.
#include <algorithm>
#include <future>
#include <thread>

#include "umdftest.h"

namespace umdftest {
namespace {

// Codes for the bridge's ioctl queue. Any code other than kPark is completed at once with
// information 1, so kEcho simply succeeds.
constexpr ULONG kEcho = 0x20;
constexpr ULONG kPark = 0x21;

// A device that offers kTestInterface, answers kEcho and parks kPark.
struct Bridge {
    // Filled in through the manual queue's setup. Parked requests are forwarded here.
    IWDFIoQueue *manual = nullptr;
    Counter parked;
    Counter cleanups;
    Counter closes;
};

// A device that registers for kTestInterface and opens every arrival.
struct Port {
    struct Link {
        std::u16string path;
        IWDFRemoteInterface *iface = nullptr;
        IWDFRemoteTarget *target = nullptr;
        HRESULT opened = E_FAIL;
    };
    // Passed to RegisterRemoteInterfaceNotification. It decides whether interfaces that are
    // already present arrive as well.
    BOOL includeExisting = TRUE;
    // When false, the port's target gets no query, cancel, complete or interface-removal
    // callbacks.
    bool removalCallbacks = true;
    bool veto = false;
    // Filled in through DeviceSetup when the port device is created.
    IWDFDevice2 *fx = nullptr;
    std::atomic<bool> prepared{false};
    std::atomic<bool> arrivalBeforeStart{false};
    // Captured when the Port is constructed, so a Port must be made on the test thread for
    // arrivalOnTestThread to mean anything.
    std::thread::id testThread = std::this_thread::get_id();
    std::atomic<bool> arrivalOnTestThread{false};
    Counter arrivals;
    Counter completions;
    Counter interfaceRemovals;
    std::mutex mu;
    // Guarded by mu. A Link is copied in only after its open has been tried.
    std::vector<Link> links;
    std::vector<std::string> events;

    void Note(std::string e)
    {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(std::move(e));
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
    // Gives null for an index that has not arrived yet, or after release has emptied links.
    IWDFRemoteTarget *Target(size_t i)
    {
        std::lock_guard<std::mutex> g(mu);
        return i < links.size() ? links[i].target : nullptr;
    }
};

class RemoteTest : public UmdfTest {
protected:
    // The callbacks capture b by reference, so b must outlive the device.
    umdf::HostDevice *AddBridge(const std::u16string &id, Bridge &b)
    {
        auto *dev = new Callbacks();
        dev->cleanup = [&b](IWDFFile *) { b.cleanups.Add(); };
        dev->close = [&b](IWDFFile *) { b.closes.Add(); };
        auto *q = new Callbacks();
        q->ioctl = [&b](IWDFIoQueue *, IWDFIoRequest *r, ULONG code, SIZE_T, SIZE_T) {
            if (code == kPark) {
                HRESULT hr = r->ForwardToIoQueue(b.manual);
                if (FAILED(hr)) {
                    r->Complete(hr);
                }
                b.parked.Add();
                return;
            }
            r->CompleteWithInformation(S_OK, 1);
        };
        return AddAndStart(id, DeviceSetup{dev,
                                          {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestDeviceIoControl}, q},
                                           QueueSetup{WdfIoQueueDispatchManual, {}, nullptr, true, false, false, &b.manual}},
                                          {kTestInterface}});
    }

    umdf::HostDevice *AddPort(const std::u16string &id, Port &p, bool start = true)
    {
        auto *link = new Callbacks();
        if (p.removalCallbacks) {
            link->queryRemove = [&p](IWDFRemoteTarget *t) {
                p.Note("query");
                if (p.veto) {
                    return FALSE;
                }
                // Approving the query closes the target for query-remove before returning TRUE. A
                // veto returns FALSE and leaves the target open.
                t->CloseForQueryRemove();
                return TRUE;
            };
            link->removeCanceled = [&p](IWDFRemoteTarget *t) {
                // Only a target that closed for the query is reopened. A target that vetoed stays
                // open and notes S_FALSE, which is how the tests tell the two cases apart.
                HRESULT hr = t->GetState() == WdfIoTargetClosedForQueryRemove ? t->Reopen() : S_FALSE;
                p.Note("canceled " + Hex(hr));
            };
            link->removeComplete = [&p](IWDFRemoteTarget *t) {
                p.Note("complete");
                t->Close();
            };
            link->interfaceRemoval = [&p](IWDFRemoteInterface *) {
                p.Note("interface removal");
                p.interfaceRemovals.Add();
            };
        }
        link->completion = [&p](IWDFIoRequest *r, IWDFIoTarget *, IWDFRequestCompletionParams *params, void *) {
            p.Note("completion " + Hex(params->GetCompletionStatus()));
            r->DeleteWdfObject();
            r->Release();
            p.completions.Add();
        };
        auto *dev = new Callbacks();
        dev->prepare = [&p](IWDFDevice *) {
            p.prepared = true;
            return S_OK;
        };
        // Drops the port's references to every link's target and interface, then empties links.
        dev->release = [&p](IWDFDevice *) {
            std::lock_guard<std::mutex> g(p.mu);
            for (auto &l : p.links) {
                l.target->Release();
                l.iface->Release();
            }
            p.links.clear();
            return S_OK;
        };
        dev->arrival = [&p, link](IWDFRemoteInterfaceInitialize *init) {
            // Records whether an arrival came before prepare or on the test thread. The first test
            // expects both to stay false.
            if (!p.prepared) {
                p.arrivalBeforeStart = true;
            }
            if (std::this_thread::get_id() == p.testThread) {
                p.arrivalOnTestThread = true;
            }
            Port::Link l;
            DWORD n = 0;
            // Uses two calls: the first, with no buffer, gives the length in n; the second fills
            // the string. n counts the terminating null, which resize(n - 1) drops.
            init->RetrieveSymbolicLink(nullptr, &n);
            l.path.resize(n);
            init->RetrieveSymbolicLink(l.path.data(), &n);
            l.path.resize(n - 1);
            // Creates the interface, then the target, then opens it, each step only if the
            // previous one succeeded. The first failure's status lands in opened, and the link is
            // recorded either way.
            HRESULT hr = p.fx->CreateRemoteInterface(init, link->Unknown(), &l.iface);
            if (SUCCEEDED(hr)) {
                hr = p.fx->CreateRemoteTarget(link->Unknown(), l.iface, &l.target);
            }
            if (SUCCEEDED(hr)) {
                hr = l.target->OpenRemoteInterface(l.iface, nullptr, GENERIC_READ | GENERIC_WRITE, nullptr);
            }
            l.opened = hr;
            {
                std::lock_guard<std::mutex> g(p.mu);
                p.links.push_back(l);
            }
            p.arrivals.Add();
        };
        DeviceSetup setup{dev, {}, {}, &p.fx};
        // Registers for kTestInterface when the device is configured.
        setup.configure = [&p](IWDFDevice2 *fx) {
            return fx->RegisterRemoteInterfaceNotification(&kTestInterface, p.includeExisting);
        };
        // With start false the port stays unstarted, and its arrivals wait until StartDevice.
        return start ? AddAndStart(id, setup) : AddDevice(id, setup);
    }

    // Sends kPark asynchronously on the port's first link.
    HRESULT ParkOnLink(Port &p)
    {
        // Sent asynchronously: on success the request belongs to m_linkCompletion, which deletes
        // and releases it. Only a failed format or send is cleaned up here.
        IWDFRemoteTarget *target = p.Target(0);
        IWDFIoRequest *r = nullptr;
        HRESULT hr = p.fx->CreateRequest(nullptr, nullptr, &r);
        if (FAILED(hr)) {
            return hr;
        }
        hr = target->FormatRequestForIoctl(r, kPark, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (SUCCEEDED(hr)) {
            // m_linkCompletion must already be set. The removal test sets it before calling.
            r->SetCompletionCallback(m_linkCompletion, nullptr);
            hr = r->Send(target, 0, 0);
        }
        if (FAILED(hr)) {
            r->DeleteWdfObject();
            r->Release();
        }
        return hr;
    }

    // A synchronous send, so hr is the request's final status. The request is deleted and released
    // on every path after it is created.
    static HRESULT EchoOn(Port &p, size_t link = 0)
    {
        IWDFRemoteTarget *target = p.Target(link);
        IWDFIoRequest *r = nullptr;
        HRESULT hr = p.fx->CreateRequest(nullptr, nullptr, &r);
        if (FAILED(hr)) {
            return hr;
        }
        hr = target->FormatRequestForIoctl(r, kEcho, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (SUCCEEDED(hr)) {
            hr = r->Send(target, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS, 0);
        }
        r->DeleteWdfObject();
        r->Release();
        return hr;
    }

    IRequestCallbackRequestCompletion *m_linkCompletion = nullptr;
};

size_t IndexOf(const std::vector<std::string> &events, const std::string &prefix)
{
    for (size_t i = 0; i < events.size(); ++i) {
        // rfind at position 0 tests for a prefix. Returning events.size() when nothing matches
        // lets EXPECT_NE(events.size(), ...) mean "present".
        if (events[i].rfind(prefix, 0) == 0) {
            return i;
        }
    }
    return events.size();
}

std::string Join(const std::vector<std::string> &v)
{
    // Builds failure messages: {"query", "complete"} becomes "[query][complete]".
    std::string s;
    for (const auto &e : v) {
        s += "[" + e + "]";
    }
    return s;
}

TEST_F(RemoteTest, ArrivalsReportPresentInterfacesWhenAskedAndLaterOnesAlways)
{
    StartHost();
    Bridge b1, b2, b3;
    AddBridge(u"ROOT\\BRIDGE\\0001", b1);
    Port all;
    auto *portDevice = AddPort(u"ROOT\\PORT\\0001", all, false);
    // Registered while the port is not started: nothing arrives before the start.
    EXPECT_EQ(0, all.arrivals.Get());
    ASSERT_EQ(S_OK, Host().StartDevice(portDevice));
    ASSERT_TRUE(all.arrivals.WaitFor(1));
    // A bridge added after the start arrives as well.
    AddBridge(u"ROOT\\BRIDGE\\0002", b2);
    ASSERT_TRUE(all.arrivals.WaitFor(2));

    Port later;
    // This port hears only bridges added after it registers, so it gets 0003 alone.
    later.includeExisting = FALSE;
    AddPort(u"ROOT\\PORT\\0002", later);
    AddBridge(u"ROOT\\BRIDGE\\0003", b3);
    ASSERT_TRUE(all.arrivals.WaitFor(3));
    ASSERT_TRUE(later.arrivals.WaitFor(1));

    {
        std::lock_guard<std::mutex> g(all.mu);
        ASSERT_EQ(3u, all.links.size());
        // Links are stored in arrival order, which follows the order the bridges were added.
        EXPECT_EQ(FakeMachine::InterfacePath(u"ROOT\\BRIDGE\\0001", kTestInterface), all.links[0].path);
        EXPECT_EQ(FakeMachine::InterfacePath(u"ROOT\\BRIDGE\\0002", kTestInterface), all.links[1].path);
        EXPECT_EQ(FakeMachine::InterfacePath(u"ROOT\\BRIDGE\\0003", kTestInterface), all.links[2].path);
        for (auto &l : all.links) {
            EXPECT_EQ(S_OK, l.opened);
        }
    }
    {
        std::lock_guard<std::mutex> g(later.mu);
        ASSERT_EQ(1u, later.links.size());
        EXPECT_EQ(FakeMachine::InterfacePath(u"ROOT\\BRIDGE\\0003", kTestInterface), later.links[0].path);
    }
    EXPECT_FALSE(all.arrivalBeforeStart);
    // Arrivals are reported on a thread other than the test's.
    EXPECT_FALSE(all.arrivalOnTestThread);
    EXPECT_FALSE(later.arrivalOnTestThread);
    // Requests cross into the bridge through each link.
    EXPECT_EQ(S_OK, EchoOn(all, 0));
    EXPECT_EQ(S_OK, EchoOn(all, 2));
    RemoveAll();
}

enum class Removal { Surprise, Orderly, OrderlyVetoed };

struct RemovalCase {
    const char *name;
    Removal removal;
};

class RemoteRemovalTest : public RemoteTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemoteRemovalTest, TheTargetHearsOfItsDevicesRemovalAndLosesItsRequests)
{
    const Removal removal = GetParam().removal;
    StartHost();
    Bridge bridge;
    auto *bridgeDevice = AddBridge(u"ROOT\\BRIDGE\\0001", bridge);
    Port port;
    port.veto = removal == Removal::OrderlyVetoed;
    AddPort(u"ROOT\\PORT\\0001", port);
    ASSERT_TRUE(port.arrivals.WaitFor(1));
    ASSERT_EQ(S_OK, port.links.at(0).opened);

    // One request waits at the bridge when the removal begins.
    auto *linkCallbacks = new Callbacks();
    // The port's own completion callbacks object for the parked request. AddRef keeps it alive
    // until the Release at the end of the test.
    linkCallbacks->completion = [&port](IWDFIoRequest *r, IWDFIoTarget *, IWDFRequestCompletionParams *params, void *) {
        port.Note("completion " + Hex(params->GetCompletionStatus()));
        r->DeleteWdfObject();
        r->Release();
        port.completions.Add();
    };
    linkCallbacks->AddRef();
    m_linkCompletion = linkCallbacks;
    ASSERT_EQ(S_OK, ParkOnLink(port));
    // Waits until the request sits in the bridge's manual queue before removing the bridge.
    ASSERT_TRUE(bridge.parked.WaitFor(1));

    HRESULT hr = Host().RemoveDevice(bridgeDevice, removal == Removal::Surprise);
    auto events = port.Events();
    switch (removal) {
    case Removal::Surprise:
    case Removal::Orderly:
        EXPECT_EQ(S_OK, hr);
        // The bridge is gone, so it is taken out of m_devices and RemoveAll does not remove it
        // again.
        m_devices.erase(std::remove(m_devices.begin(), m_devices.end(), bridgeDevice), m_devices.end());
        ASSERT_TRUE(port.completions.WaitFor(1));
        events = port.Events();
        // Every removal that goes through closes the target and cancels the parked request. An
        // orderly one asks first, a surprise one never asks, and neither is canceled.
        EXPECT_NE(events.size(), IndexOf(events, "complete")) << Join(events);
        EXPECT_NE(events.size(), IndexOf(events, "completion " + Hex(kCancelled))) << Join(events);
        if (removal == Removal::Surprise) {
            EXPECT_EQ(events.size(), IndexOf(events, "query")) << Join(events);
        } else {
            EXPECT_LT(IndexOf(events, "query"), IndexOf(events, "complete")) << Join(events);
        }
        EXPECT_EQ(events.size(), IndexOf(events, "canceled")) << Join(events);
        EXPECT_TRUE(port.interfaceRemovals.WaitFor(1));
        // The bridge saw the port's file cleaned up and closed.
        EXPECT_TRUE(bridge.cleanups.WaitFor(1));
        EXPECT_TRUE(bridge.closes.WaitFor(1));
        // removeComplete closed the target, so an echo now fails with ERROR_INVALID_HANDLE.
        EXPECT_EQ(WdfIoTargetClosed, port.Target(0)->GetState());
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), EchoOn(port));
        break;
    case Removal::OrderlyVetoed:
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE), hr);
        // The vetoing target stayed open, so its cancel notes S_FALSE. The parked request was not
        // completed.
        EXPECT_EQ((std::vector<std::string>{"query", "canceled " + Hex(S_FALSE)}), events);
        EXPECT_EQ(0, port.completions.Get());
        // The bridge stays, and the link still works.
        EXPECT_EQ(S_OK, EchoOn(port));
        EXPECT_EQ(0, bridge.cleanups.Get());
        EXPECT_EQ(0, port.interfaceRemovals.Get());
        break;
    }
    RemoveAll();
    // Cleared before the final Release so the fixture holds no pointer to the released object.
    m_linkCompletion = nullptr;
    linkCallbacks->Release();
}

INSTANTIATE_TEST_SUITE_P(Removals, RemoteRemovalTest,
                         ::testing::Values(RemovalCase{"Surprise", Removal::Surprise},
                                           RemovalCase{"Orderly", Removal::Orderly},
                                           RemovalCase{"OrderlyVetoed", Removal::OrderlyVetoed}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RemoteTest, AVetoCancelsTheRemovalForEveryTargetAskedAndAClosedOneReopens)
{
    StartHost();
    Bridge bridge;
    auto *bridgeDevice = AddBridge(u"ROOT\\BRIDGE\\0001", bridge);
    Port first, second;
    second.veto = true;
    AddPort(u"ROOT\\PORT\\0001", first);
    ASSERT_TRUE(first.arrivals.WaitFor(1));
    AddPort(u"ROOT\\PORT\\0002", second);
    ASSERT_TRUE(second.arrivals.WaitFor(1));

    // One veto is enough to fail the removal with ERROR_DEVICE_IN_USE.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE), Host().RemoveDevice(bridgeDevice, false));
    // The first closed for the query, heard the cancel and opened again.
    EXPECT_EQ((std::vector<std::string>{"query", "canceled " + Hex(S_OK)}), first.Events());
    EXPECT_EQ((std::vector<std::string>{"query", "canceled " + Hex(S_FALSE)}), second.Events());
    // The first port's close for the query closed its file on the bridge once, and the reopen did
    // not close it again.
    EXPECT_EQ(1, bridge.closes.Get());
    EXPECT_EQ(WdfIoTargetStarted, first.Target(0)->GetState());
    EXPECT_EQ(S_OK, EchoOn(first));
    EXPECT_EQ(S_OK, EchoOn(second));
    RemoveAll();
}

TEST_F(RemoteTest, ATargetWithoutRemovalCallbacksIsClosedByTheFramework)
{
    StartHost();
    Bridge bridge;
    auto *bridgeDevice = AddBridge(u"ROOT\\BRIDGE\\0001", bridge);
    Port port;
    port.removalCallbacks = false;
    AddPort(u"ROOT\\PORT\\0001", port);
    ASSERT_TRUE(port.arrivals.WaitFor(1));
    EXPECT_EQ(S_OK, EchoOn(port));
    // With no removal callbacks, the removal itself closes the port's target and its file on the
    // bridge.
    Remove(bridgeDevice, false);
    EXPECT_EQ(WdfIoTargetClosed, port.Target(0)->GetState());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), EchoOn(port));
    EXPECT_EQ(1, bridge.cleanups.Get());
    EXPECT_EQ(1, bridge.closes.Get());
    RemoveAll();
}

}  // namespace
}  // namespace umdftest
