// The USB target over a simulated adapter: enumeration, control transfers,
// bulk transfers, and cancellation of what is outstanding on its pipes.
#include <cstring>
#include <future>

#include "machine/usbdescriptors.h"
#include "umdftest.h"

namespace umdftest {
namespace {

using simmachine::AdapterDescription;
using UsbTest = UmdfTest;
using simmachine::SimUsbAdapter;

// Tests the framework's USB target over a simulated adapter, with each device built by AddAndStart
// and a prepare callback that gets the target from the device's IWDFUsbTargetFactory. The layout
// tests copy what the target reports into PipeSeen and InterfaceSeen records and compare them with
// the AdapterDescription the adapter was built from. The control tests run a synchronous control
// transfer inside a queue's IOCTL callback, and the bulk fixture forwards program reads and writes
// to the bulk pipes and completes them from a completion callback. The cancellation tests wait
// until a read is pending at the adapter, then stop, remove or unplug. Most callbacks capture test
// locals by reference, so devices are removed before the test body returns.
struct PipeSeen {
    WINUSB_PIPE_INFORMATION info;
    BOOL in;
    BOOL out;
    USBD_PIPE_TYPE type;
};

// One interface as the target reported it: the number comes from GetInterfaceNumber and the
// descriptor's bInterfaceNumber is checked against the same expected value.
struct InterfaceSeen {
    USB_INTERFACE_DESCRIPTOR descriptor;
    UCHAR number;
    std::vector<PipeSeen> pipes;
};

// The name becomes the test's suffix through the name generator below, and make builds the adapter
// description from an id string.
struct LayoutCase {
    const char *name;
    AdapterDescription (*make)(std::u16string);
};

class UsbLayoutTest : public UmdfTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(UsbLayoutTest, TheTargetShowsTheAdaptersInterfacesAndEndpoints)
{
    StartHost();
    AdapterDescription description = GetParam().make(u"ID");
    auto adapter = std::make_shared<SimUsbAdapter>(description);
    std::vector<InterfaceSeen> seen;
    // Both start as S_OK, so a retrieval that never ran fails the E_INVALIDARG checks; the pipe
    // result is checked only when an interface was seen, since otherwise its loop never runs.
    HRESULT outOfRangeInterface = S_OK, outOfRangePipe = S_OK;
    auto *dev = new Callbacks();
    dev->prepare = [&](IWDFDevice *d) {
        IWDFUsbTargetFactory *factory = nullptr;
        // The factory is needed only to create the target, so it is released right after
        // CreateUsbTargetDevice.
        HRESULT hr = d->QueryInterface(IID_PPV_ARGS(&factory));
        if (FAILED(hr)) {
            return hr;
        }
        IWDFUsbTargetDevice *target = nullptr;
        hr = factory->CreateUsbTargetDevice(&target);
        factory->Release();
        if (FAILED(hr)) {
            return hr;
        }
        UCHAR n = target->GetNumInterfaces();
        for (UCHAR i = 0; i < n; ++i) {
            IWDFUsbInterface *iface = nullptr;
            hr = target->RetrieveUsbInterface(i, &iface);
            if (FAILED(hr)) {
                // A failed retrieval leaves hr failed, which fails preparation, and leaves seen
                // shorter than the description, which the size assert reports.
                break;
            }
            InterfaceSeen s{};
            iface->GetInterfaceDescriptor(&s.descriptor);
            s.number = iface->GetInterfaceNumber();
            UCHAR m = iface->GetNumEndPoints();
            for (UCHAR j = 0; j < m; ++j) {
                IWDFUsbTargetPipe *pipe = nullptr;
                // A pipe that cannot be retrieved is skipped, so the endpoint count assert below
                // reports it rather than this loop.
                if (FAILED(iface->RetrieveUsbPipeObject(j, &pipe))) {
                    continue;
                }
                PipeSeen p{};
                pipe->GetInformation(&p.info);
                p.in = pipe->IsInEndPoint();
                p.out = pipe->IsOutEndPoint();
                p.type = pipe->GetType();
                s.pipes.push_back(p);
                pipe->Release();
            }
            IWDFUsbTargetPipe *none = nullptr;
            // Index m is one past the last endpoint; only the last interface's result survives, as
            // each pass overwrites it.
            outOfRangePipe = iface->RetrieveUsbPipeObject(m, &none);
            iface->Release();
            seen.push_back(s);
        }
        IWDFUsbInterface *none = nullptr;
        // Index n is one past the last interface, for example 2 on an adapter with two interfaces.
        outOfRangeInterface = target->RetrieveUsbInterface(n, &none);
        target->DeleteWdfObject();  // the interfaces and pipes go with it
        // Drops the reference CreateUsbTargetDevice returned; it comes after DeleteWdfObject, so
        // the target's children go while the target is still referenced.
        target->Release();
        return hr;
    };
    // The checks below read seen right after this returns, so they rely on preparation having run
    // by then.
    AddAndStart(u"USB\\VID_2B7D&PID_7A4D&MI_00\\1", DeviceSetup{dev}, adapter);

    // An assert, not an expectation, so the loop never indexes description.interfaces past its
    // end.
    ASSERT_EQ(description.interfaces.size(), seen.size());
    EXPECT_EQ(E_INVALIDARG, outOfRangeInterface);
    if (!seen.empty()) {
        EXPECT_EQ(E_INVALIDARG, outOfRangePipe);
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        const auto &want = description.interfaces[i];
        const auto &got = seen[i];
        SCOPED_TRACE("interface index " + std::to_string(i));
        EXPECT_EQ(want.number, got.number);
        EXPECT_EQ(want.number, got.descriptor.bInterfaceNumber);
        EXPECT_EQ(USB_INTERFACE_DESCRIPTOR_TYPE, got.descriptor.bDescriptorType);
        EXPECT_EQ(want.interfaceClass, got.descriptor.bInterfaceClass);
        EXPECT_EQ(want.subClass, got.descriptor.bInterfaceSubClass);
        EXPECT_EQ(want.protocol, got.descriptor.bInterfaceProtocol);
        EXPECT_EQ(want.endpoints.size(), got.descriptor.bNumEndpoints);
        ASSERT_EQ(want.endpoints.size(), got.pipes.size());
        for (size_t j = 0; j < got.pipes.size(); ++j) {
            const auto &ep = want.endpoints[j];
            const auto &p = got.pipes[j];
            SCOPED_TRACE("endpoint index " + std::to_string(j));
            EXPECT_EQ(ep.address, p.info.PipeId);
            EXPECT_EQ(ep.maxPacketSize, p.info.MaximumPacketSize);
            EXPECT_EQ(ep.interval, p.info.Interval);
            // The endpoint's type is converted to the pipe type enum, and the pipe's own GetType
            // must agree with the information block.
            EXPECT_EQ(static_cast<USBD_PIPE_TYPE>(ep.Type()), p.info.PipeType);
            EXPECT_EQ(p.info.PipeType, p.type);
            EXPECT_EQ(ep.IsIn(), p.in != FALSE);
            EXPECT_EQ(!ep.IsIn(), p.out != FALSE);
        }
    }
    // seen and the two results live in this frame and prepare still refers to them, so the device
    // goes before they do.
    RemoveAll();
}

// The generator turns each case's name into the test name, for example
// Layouts/UsbLayoutTest.TheTargetShowsTheAdaptersInterfacesAndEndpoints/Standard.
INSTANTIATE_TEST_SUITE_P(Layouts, UsbLayoutTest,
                         ::testing::Values(LayoutCase{"Standard", simmachine::StandardAdapter},
                                           LayoutCase{"VendorSecond", simmachine::layouts::VendorInterfaceSecond},
                                           LayoutCase{"Interrupt", simmachine::layouts::WithInterruptEndpoint},
                                           LayoutCase{"TwoBulkIn", simmachine::layouts::TwoBulkIn},
                                           LayoutCase{"NoBulkOut", simmachine::layouts::NoBulkOut},
                                           LayoutCase{"NoVendor", simmachine::layouts::NoVendorInterface}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Control transfers ------------------------------------------------------------------------

struct ControlCase {
    const char *name;
    WINUSB_SETUP_PACKET setup;
    ULONG length;  // of the data stage buffer
    // Runs on the adapter after the device has started and before the IOCTL is sent.
    void (*arrange)(SimUsbAdapter &);
    // Expected both from Send and from the completion parameters.
    HRESULT status;
    // Expected byte count from GetDeviceControlTransferParameters.
    ULONG bytes;
};

class UsbControlTest : public UmdfTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(UsbControlTest, ASynchronousControlTransferReportsTheAdaptersResult)
{
    const ControlCase &c = GetParam();
    StartHost();
    // The id's code units are compared with the string descriptor the UniqueIdString case reads
    // back.
    const std::u16string uniqueId = simmachine::MakeUniqueId(u"CTRL");
    auto adapter = std::make_shared<SimUsbAdapter>(simmachine::StandardAdapter(uniqueId));
    IWDFUsbTargetDevice *target = nullptr;
    IWDFDevice2 *fx = nullptr;
    auto *dev = new Callbacks();
    dev->prepare = [&](IWDFDevice *d) {
        IWDFUsbTargetFactory *factory = nullptr;
        HRESULT hr = d->QueryInterface(IID_PPV_ARGS(&factory));
        if (SUCCEEDED(hr)) {
            hr = factory->CreateUsbTargetDevice(&target);
            factory->Release();
            target->Release();  // the framework keeps it until it is deleted
        }
        return hr;
    };
    // Deleting the target when hardware is released means RemoveAll at the end is what deletes it.
    dev->release = [&](IWDFDevice *) {
        target->DeleteWdfObject();
        return S_OK;
    };
    HRESULT status = E_FAIL, sendResult = E_FAIL;
    // A value no case expects, so a GetDeviceControlTransferParameters that never writes it fails
    // the bytes check.
    ULONG bytes = 12345;
    WDF_USB_REQUEST_TYPE usbType = WdfUsbRequestTypeInvalid;
    std::vector<BYTE> data(c.length + 1, 0);
    auto *q = new Callbacks();
    // The transfer's results go to sendResult and status, not hr, so the program's IOCTL completes
    // with S_OK unless building the request failed; in the Stalled case Send gives
    // ERROR_GEN_FAILURE while Ioctl still returns S_OK.
    q->ioctl = [&](IWDFIoQueue *, IWDFIoRequest *r, ULONG, SIZE_T, SIZE_T) {
        IWDFIoRequest *request = nullptr;
        HRESULT hr = fx->CreateRequest(nullptr, nullptr, &request);
        IWDFMemory *memory = nullptr;
        // With a zero-length data stage no memory is made and null goes to the format call, as in
        // VendorNoData.
        if (SUCCEEDED(hr) && c.length != 0) {
            IWDFDriver *driver = nullptr;
            fx->GetDriver(&driver);
            // The memory wraps data, so the transferred bytes land there, and the request is its
            // parent.
            hr = driver->CreatePreallocatedWdfMemory(data.data(), c.length, nullptr, request, &memory);
            driver->Release();
        }
        WINUSB_SETUP_PACKET setup = c.setup;
        if (SUCCEEDED(hr)) {
            hr = target->FormatRequestForControlTransfer(request, &setup, memory, nullptr);
        }
        if (SUCCEEDED(hr)) {
            // A synchronous send with no timeout, so the completion parameters are ready as soon
            // as it returns.
            sendResult = request->Send(target, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS, 0);
            IWDFRequestCompletionParams *params = nullptr;
            request->GetCompletionParams(&params);
            status = params->GetCompletionStatus();
            IWDFUsbRequestCompletionParams *usb = nullptr;
            // If the USB-specific parameters are missing, usbType stays invalid and bytes stays
            // 12345, failing both checks.
            if (SUCCEEDED(params->QueryInterface(IID_PPV_ARGS(&usb)))) {
                usbType = usb->GetCompletedUsbRequestType();
                usb->GetDeviceControlTransferParameters(nullptr, &bytes, nullptr, nullptr);
                usb->Release();
            }
            params->Release();
        }
        // The test's own reference is dropped before the request that owns the memory is deleted.
        if (memory != nullptr) {
            memory->Release();
        }
        if (request != nullptr) {
            request->DeleteWdfObject();  // the memory goes with it
            request->Release();
        }
        r->Complete(hr);
    };
    // The setup gives the device callbacks, one parallel queue for IOCTLs, no interfaces, and fx
    // to receive the framework device.
    auto *device = AddAndStart(u"USB\\VID_2B7D&PID_7A4D&MI_00\\1",
                               DeviceSetup{dev, {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestDeviceIoControl}, q}}, {}, &fx},
                               adapter);
    // Arranged after start, so a stall or unplug affects only the transfer below, not the device's
    // start.
    c.arrange(*adapter);
    auto *file = Open(device);
    // The code is not looked at by the ioctl callback, and no buffers are passed.
    EXPECT_EQ(S_OK, Ioctl(file, 1, nullptr, 0, nullptr, 0));
    EXPECT_EQ(c.status, sendResult) << Hex(sendResult);
    EXPECT_EQ(c.status, status) << Hex(status);
    EXPECT_EQ(WdfUsbRequestTypeDeviceControlTransfer, usbType);
    EXPECT_EQ(c.bytes, bytes);
    auto log = adapter->ControlLog();
    ASSERT_FALSE(log.empty());
    // The last control request the adapter saw must carry the case's request and value.
    EXPECT_EQ(c.setup.Request, log.back().setup.request);
    EXPECT_EQ(c.setup.Value, log.back().setup.value);
    // Only UniqueIdString has both; 130 bytes are a 2-byte header plus 128 bytes, which are 64
    // UTF-16 code units of the id.
    if (c.status == S_OK && c.length == 130) {
        // String descriptor 3: two header bytes, then the id's code units.
        EXPECT_EQ(0, std::memcmp(data.data() + 2, uniqueId.data(), 128));
    }
    Host().CloseFile(file);
    RemoveAll();
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, UsbControlTest,
    ::testing::Values(
        ControlCase{"UniqueIdString", {0x80, 0x06, 0x0303, 0x0409, 130}, 130, [](SimUsbAdapter &) {}, S_OK, 130},
        ControlCase{"VendorNoData", {0x41, 0x9A, 0xC200, 0, 0}, 0, [](SimUsbAdapter &) {}, S_OK, 0},
        ControlCase{"Stalled",
                    {0x41, 0xA1, 0, 0, 0},
                    0,
                    [](SimUsbAdapter &a) { a.StallControlRequest(0xA1); },
                    HRESULT_FROM_WIN32(ERROR_GEN_FAILURE),
                    0},
        ControlCase{"Unplugged",
                    {0x80, 0x06, 0x0303, 0x0409, 130},
                    130,
                    [](SimUsbAdapter &a) { a.Unplug(); },
                    HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED),
                    0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Bulk transfers ---------------------------------------------------------------------------

// Reads and writes forwarded to the bulk pipes, as a bridge driver does.
class UsbBulkTest : public UmdfTest {
protected:
    // With deleteTargetOnRelease false, releasing hardware leaves the target alive, so only device
    // removal can end its pending I/O.
    void SetUpBridge(bool deleteTargetOnRelease)
    {
        StartHost();
        m_adapter = std::make_shared<SimUsbAdapter>(simmachine::StandardAdapter(u"BULK"));
        auto *dev = new Callbacks();
        dev->prepare = [this](IWDFDevice *d) {
            IWDFUsbTargetFactory *factory = nullptr;
            HRESULT hr = d->QueryInterface(IID_PPV_ARGS(&factory));
            if (FAILED(hr)) {
                return hr;
            }
            hr = factory->CreateUsbTargetDevice(&m_target);
            factory->Release();
            if (FAILED(hr)) {
                return hr;
            }
            // The framework keeps the target alive, so m_target holds it without a reference of
            // its own.
            m_target->Release();
            IWDFUsbInterface *iface = nullptr;
            hr = m_target->RetrieveUsbInterface(0, &iface);
            if (FAILED(hr)) {
                return hr;
            }
            // Pipes are sorted by direction; with two IN endpoints the last one wins, and both
            // pointers are kept without references after Release.
            for (UCHAR j = 0; j < iface->GetNumEndPoints(); ++j) {
                IWDFUsbTargetPipe *pipe = nullptr;
                iface->RetrieveUsbPipeObject(j, &pipe);
                (pipe->IsInEndPoint() ? m_in : m_out) = pipe;
                pipe->Release();
            }
            iface->Release();
            return S_OK;
        };
        dev->release = [this, deleteTargetOnRelease](IWDFDevice *) {
            if (deleteTargetOnRelease && m_target != nullptr) {
                m_target->DeleteWdfObject();
            }
            // Cleared so that a later release cannot delete the target twice.
            m_target = nullptr;
            return S_OK;
        };
        auto *q = new Callbacks();
        // Checks the USB-specific byte count against the generic information, then completes the
        // program's request with the pipe's status and count.
        q->completion = [this](IWDFIoRequest *r, IWDFIoTarget *, IWDFRequestCompletionParams *p, void *) {
            IWDFUsbRequestCompletionParams *usb = nullptr;
            // 999 stays if the USB parameters are missing, so the agreement check fails unless the
            // transfer really moved 999 bytes.
            SIZE_T bytes = 999;
            if (SUCCEEDED(p->QueryInterface(IID_PPV_ARGS(&usb)))) {
                if (usb->GetCompletedUsbRequestType() == WdfUsbRequestTypePipeRead) {
                    usb->GetPipeReadParameters(nullptr, &bytes, nullptr);
                } else {
                    usb->GetPipeWriteParameters(nullptr, &bytes, nullptr);
                }
                usb->Release();
            }
            // Once false it stays false, and it is atomic as completions may run on framework
            // threads.
            m_paramsAgree = m_paramsAgree && bytes == p->GetInformation();
            r->CompleteWithInformation(p->GetCompletionStatus(), p->GetInformation());
        };
        // Formats the program's own request for a pipe, with its output buffer for reads on the IN
        // pipe and its input buffer for writes on the OUT pipe, then sends it with no flags and
        // completes it here if either step fails.
        auto forward = [this, q](IWDFIoRequest *r, bool read) {
            IWDFMemory *memory = nullptr;
            HRESULT hr;
            if (read) {
                r->GetOutputMemory(&memory);
                hr = m_in->FormatRequestForRead(r, nullptr, memory, nullptr, nullptr);
            } else {
                r->GetInputMemory(&memory);
                hr = m_out->FormatRequestForWrite(r, nullptr, memory, nullptr, nullptr);
            }
            memory->Release();
            if (SUCCEEDED(hr)) {
                // q is also this queue's callback object, so its completion handler above finishes
                // the forwarded request.
                r->SetCompletionCallback(q, nullptr);
                hr = r->Send(read ? static_cast<IWDFIoTarget *>(m_in) : m_out, 0, 0);
            }
            if (FAILED(hr)) {
                r->Complete(hr);
            }
        };
        q->read = [forward](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T) { forward(r, true); };
        q->write = [forward](IWDFIoQueue *, IWDFIoRequest *r, SIZE_T) { forward(r, false); };
        m_device = AddAndStart(u"USB\\VID_2B7D&PID_7A4D&MI_00\\1",
                               DeviceSetup{dev, {QueueSetup{WdfIoQueueDispatchParallel, {WdfRequestRead, WdfRequestWrite}, q}}},
                               m_adapter);
        m_file = Open(m_device);
    }

    // Returns status and byte count together, so one EXPECT_EQ compares both.
    std::pair<HRESULT, ULONG_PTR> Write(const std::string &text)
    {
        ULONG_PTR info = 0;
        HRESULT hr = Host().Write(m_file, text.data(), static_cast<ULONG>(text.size()), &info);
        return {hr, info};
    }

    std::shared_ptr<SimUsbAdapter> m_adapter;
    umdf::HostDevice *m_device = nullptr;
    umdf::HostFile *m_file = nullptr;
    IWDFUsbTargetDevice *m_target = nullptr;
    IWDFUsbTargetPipe *m_in = nullptr;
    IWDFUsbTargetPipe *m_out = nullptr;
    std::atomic<bool> m_paramsAgree{true};
};

TEST_F(UsbBulkTest, WritesAndReadsGoThroughTheBulkPipesWithTheirStatus)
{
    SetUpBridge(true);
    // The following read gets back these 5 bytes, so the simulated adapter is relied on to return
    // bulk OUT data on its bulk IN pipe.
    EXPECT_EQ(std::make_pair(S_OK, ULONG_PTR{5}), Write("hello"));
    char buffer[64] = {};
    ULONG_PTR info = 0;
    EXPECT_EQ(S_OK, Host().Read(m_file, buffer, sizeof buffer, &info));
    EXPECT_EQ(5u, info);
    EXPECT_EQ("hello", std::string(buffer, info));

    // Makes the adapter fail a bulk OUT transfer, so this write reports ERROR_IO_DEVICE with 0
    // bytes.
    m_adapter->FailBulkOut(1);
    EXPECT_EQ(std::make_pair(HRESULT_FROM_WIN32(ERROR_IO_DEVICE), ULONG_PTR{0}), Write("lost"));
    // Covers every completion so far, the failed write included.
    EXPECT_TRUE(m_paramsAgree);
    Host().CloseFile(m_file);
    RemoveAll();
}

TEST_F(UsbBulkTest, AReadWaitingOnThePipeIsCancelledWhenTheTargetIsDeleted)
{
    SetUpBridge(true);
    // Read blocks until its request completes, so it runs on another thread while the test waits
    // for it to reach the adapter.
    auto read = std::async(std::launch::async, [&] {
        char buffer[16];
        ULONG_PTR info = 0;
        return Host().Read(m_file, buffer, sizeof buffer, &info);
    });
    ASSERT_TRUE(m_adapter->WaitForPendingBulkIn(1, kWait));
    ASSERT_EQ(S_OK, Host().StopDevice(m_device));  // releasing the hardware deletes the target
    EXPECT_EQ(kCancelled, read.get());
    // The cancelled read must also be gone from the adapter, not just completed to the program.
    EXPECT_EQ(0u, m_adapter->PendingBulkInCount());
    Host().CloseFile(m_file);
    RemoveAll();
}

TEST_F(UsbBulkTest, AReadWaitingOnThePipeIsCancelledWhenTheDeviceIsRemoved)
{
    // The target is left undeleted, so the removal itself must cancel the read.
    SetUpBridge(false);
    auto read = std::async(std::launch::async, [&] {
        char buffer[16];
        ULONG_PTR info = 0;
        return Host().Read(m_file, buffer, sizeof buffer, &info);
    });
    ASSERT_TRUE(m_adapter->WaitForPendingBulkIn(1, kWait));
    Remove(m_device, true);
    EXPECT_EQ(kCancelled, read.get());
    Host().CloseFile(m_file);
}

TEST_F(UsbBulkTest, AnUnpluggedAdapterFailsTheReadWaitingOnIt)
{
    SetUpBridge(true);
    auto read = std::async(std::launch::async, [&] {
        char buffer[16];
        ULONG_PTR info = 0;
        return Host().Read(m_file, buffer, sizeof buffer, &info);
    });
    ASSERT_TRUE(m_adapter->WaitForPendingBulkIn(1, kWait));
    // An unplug fails the pending read with device-not-connected rather than cancelling it.
    m_adapter->Unplug();
    EXPECT_EQ(kDeviceGone, read.get());
    Host().CloseFile(m_file);
    RemoveAll();
}

TEST_F(UsbTest, ADriversOwnReadOnAPipeEndsBeforeItsDeviceIsGone)
{
    StartHost();
    auto adapter = std::make_shared<SimUsbAdapter>(simmachine::StandardAdapter(u"OWN"));
    BYTE buffer[64];
    // Written by the completion callback on a framework thread.
    std::atomic<HRESULT> status{S_OK};
    Counter completions;
    auto *reader = new Callbacks();
    reader->completion = [&](IWDFIoRequest *r, IWDFIoTarget *, IWDFRequestCompletionParams *p, void *) {
        status = p->GetCompletionStatus();
        // Deletes the request and drops the reference CreateRequest returned, as the driver
        // created the request itself.
        r->DeleteWdfObject();
        r->Release();
        completions.Add();
    };
    auto *dev = new Callbacks();
    dev->prepare = [&](IWDFDevice *d) {
        IWDFUsbTargetFactory *factory = nullptr;
        IWDFUsbTargetDevice *target = nullptr;
        IWDFUsbInterface *iface = nullptr;
        IWDFUsbTargetPipe *in = nullptr;
        IWDFIoRequest *request = nullptr;
        IWDFDriver *driver = nullptr;
        IWDFMemory *memory = nullptr;
        HRESULT hr = d->QueryInterface(IID_PPV_ARGS(&factory));
        if (SUCCEEDED(hr)) {
            hr = factory->CreateUsbTargetDevice(&target);
        }
        if (SUCCEEDED(hr)) {
            hr = target->RetrieveUsbInterface(0, &iface);
        }
        if (SUCCEEDED(hr)) {
            hr = iface->RetrieveUsbPipeObject(0, &in);  // bulk IN 0x81
        }
        if (SUCCEEDED(hr)) {
            // The reader object is the request's callback object and, below, its completion
            // callback.
            hr = d->CreateRequest(reader->Unknown(), nullptr, &request);
        }
        if (SUCCEEDED(hr)) {
            d->GetDriver(&driver);
            // Parented to the request, so it goes with the request deleted in the completion.
            hr = driver->CreatePreallocatedWdfMemory(buffer, sizeof buffer, nullptr, request, &memory);
        }
        if (SUCCEEDED(hr)) {
            hr = in->FormatRequestForRead(request, nullptr, memory, nullptr, nullptr);
        }
        if (SUCCEEDED(hr)) {
            request->SetCompletionCallback(reader, nullptr);
            hr = request->Send(in, 0, 0);
        }
        // Drops every intermediate reference; the request is left out because the completion
        // releases it.
        for (IUnknown *u : std::initializer_list<IUnknown *>{factory, target, iface, in, driver, memory}) {
            if (u != nullptr) {
                u->Release();
            }
        }
        return hr;  // the request stays with the pipe
    };
    auto *device = AddAndStart(u"USB\\VID_2B7D&PID_7A4D&MI_00\\2", DeviceSetup{dev}, adapter);
    // The read must reach the adapter before removal, or there is nothing for removal to cancel.
    ASSERT_TRUE(adapter->WaitForPendingBulkIn(1, kWait));
    EXPECT_EQ(0, completions.Get());
    // The driver never deletes its target; the removal takes the read back
    // and the driver sees its completion (and deletes the request) first.
    Remove(device, true);
    // Get, not WaitFor: the completion must already have run by the time Remove returns.
    EXPECT_EQ(1, completions.Get());
    EXPECT_EQ(kCancelled, status.load());
}

}  // namespace
}  // namespace umdftest
