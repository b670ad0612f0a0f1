// The machine with a small test driver: installing and removing devices,
// plugging and unplugging adapters, restarts and vetoes, drivers that fail,
// and programs' device I/O through CreateFileW and friends.
#include <windows.h>

#include <setupapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "machine/machinetext.h"
#include "machinefixture.h"
#include "testdriver.h"
#include "testthread.h"

namespace {

using namespace std::chrono_literals;
using machinetest::TestMachine;
using simmachine::DeviceProblem;
using simmachine::DeviceStatus;

// Vendor id put into every TestAdapter description; it shows up as VID_1209 in the adapters'
// instance and hardware ids.
constexpr DWORD kTestVendor = 0x1209;

// Each test gets a fresh TestMachine over the test driver directory, and TearDown destroys it, so
// no device, handle or port name carries over between tests.
class MachineTest : public ::testing::Test {
protected:
    void SetUp() override { machine_ = std::make_unique<TestMachine>(MT_DRIVER_DIR); }
    void TearDown() override { machine_.reset(); }

    // Calls through M(). use TestMachine's own helpers, which return plain ids or handles. Calls
    // through M()-> reach the object its operator-> yields, and those calls return a MachineResult
    // with an hr and a message.
    TestMachine &M() { return *machine_; }

    // A failed lookup records a test failure but still returns a default-constructed status, so
    // callers can go on checking its fields.
    DeviceStatus Status(const std::u16string &id)
    {
        DeviceStatus status;
        EXPECT_TRUE(M()->GetDeviceStatus(id, &status)) << simmachine::ToUtf8(id);
        return status;
    }

    // Matches instance ids without regard to case. An empty result means the device has no
    // interface of the test class, as after a removal or an unplug.
    std::u16string InterfacePathOf(const std::u16string &id)
    {
        for (const auto &itf : M()->Interfaces(GUID_DEVINTERFACE_MACHINE_TEST)) {
            if (simmachine::EqualsNoCase(itf.instanceId, id)) {
                return itf.path;
            }
        }
        return {};
    }

    // {prepared, released, parked} of the device behind the handle.
    std::vector<DWORD> Counts(HANDLE h)
    {
        // Zeroed, so a failed IOCTL yields {0, 0, 0} rather than leftover stack bytes.
        DWORD counts[3] = {};
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_MT_HARDWARE_COUNTS, nullptr, 0, counts, sizeof counts, &returned, nullptr))
            << GetLastError();
        return {counts[0], counts[1], counts[2]};
    }

    // Parks a request from another thread and waits until the driver has it.
    std::future<std::pair<BOOL, DWORD>> ParkRequest(HANDLE h)
    {
        const DWORD before = Counts(h)[2];
        // The IOCTL blocks in the driver, so it runs on its own thread, and the future resolves
        // only when the request completes. GetLastError is read on that same thread because the
        // last error is kept per thread.
        auto parked = std::async(std::launch::async, [h] {
            DWORD returned = 0;
            const BOOL ok = DeviceIoControl(h, IOCTL_MT_PARK, nullptr, 0, nullptr, 0, &returned, nullptr);
            return std::make_pair(ok, GetLastError());
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Polls the parked count every millisecond for up to 10 seconds, so the caller knows the
        // driver holds the request before it closes or unplugs anything.
        while (Counts(h)[2] == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(Counts(h)[2], before + 1) << "the request never reached the driver";
        return parked;
    }

    // Each call makes a new unique id. Overriding vendor and product lets the test INF match,
    // since the standard adapter alone matches none. Product 0x0002 gives a device whose start
    // fails, as a test below shows.
    simmachine::AdapterDescription TestAdapter(uint16_t productId = 0x0001)
    {
        simmachine::AdapterDescription d = simmachine::StandardAdapter(TestMachine::NewUniqueId());
        d.vendorId = kTestVendor;
        d.productId = productId;
        return d;
    }

    std::unique_ptr<TestMachine> machine_;
};

TEST_F(MachineTest, InstalledRootDeviceRunsAndIsRemovedAgain)
{
    const std::u16string id = M().InstallRootDevice("testdriver.inf", u"MTEST\\plain");
    // This is the first root device of its class, so it gets instance number 0000.
    ASSERT_EQ(id, u"ROOT\\MACHINETEST\\0000");
    DeviceStatus status = Status(id);
    EXPECT_TRUE(status.started);
    EXPECT_EQ(status.problem, DeviceProblem::None);
    EXPECT_EQ(status.node.hardwareIds, std::vector<std::u16string>{u"MTEST\\plain"});
    EXPECT_EQ(status.node.description, u"Test device");
    EXPECT_NE(status.driverLibrary.find("machinetestdrv.so"), std::string::npos);

    const std::u16string path = InterfacePathOf(id);
    // The interface path is the instance id behind \\?\, with each backslash turned into '#',
    // followed by the interface class GUID in braces.
    ASSERT_EQ(path, u"\\\\?\\ROOT#MACHINETEST#0000#{d2c41e8b-5f03-4a7e-b6d9-0e17a3c85f62}");
    HANDLE h = M().OpenPath(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();

    // A write, then reads of what it left: the counts are the requests'
    // information values, and a read takes no more than its buffer.
    const char text[] = "hello, machine";
    DWORD written = 0;
    // 14 is the length of the text without its terminating NUL.
    ASSERT_TRUE(WriteFile(h, text, 14, &written, nullptr));
    EXPECT_EQ(written, 14u);
    char buffer[10] = {};
    DWORD read = 0;
    // The 10-byte buffer takes the first 10 of the 14 written bytes; the next read returns the 4
    // that are left.
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "hello, mac");
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "hine");

    char echo[32] = {};
    DWORD returned = 0;
    // The input is sizeof text, 15 bytes with the NUL, but the output is given as 5 bytes. So only
    // "hello" is echoed and returned is 5; echo was zeroed, so it reads as a C string.
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_MT_ECHO, const_cast<char *>(text), sizeof text, echo, 5, &returned, nullptr));
    EXPECT_EQ(returned, 5u);
    EXPECT_EQ(std::string(echo), "hello");
    EXPECT_EQ(Status(id).openFiles, 1u);
    ASSERT_TRUE(CloseHandle(h));

    M().RemoveRootDevice(id);
    // Removal takes the device's status, its interfaces, its registry key and its path with it.
    EXPECT_FALSE(M()->GetDeviceStatus(id, &status));
    EXPECT_TRUE(M()->Interfaces(GUID_DEVINTERFACE_MACHINE_TEST).empty());
    EXPECT_FALSE(M()->GetRegistry().KeyExists(simmachine::Registry::DeviceKeyPath(id)));
    EXPECT_EQ(M().OpenPath(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // The number is free again.
    EXPECT_EQ(M().InstallRootDevice("testdriver.inf", u"MTEST\\plain"), id);
}

TEST_F(MachineTest, OpenNamesResolveWithoutRegardToCase)
{
    const std::u16string id = M().InstallRootDevice("testdriver.inf", u"MTEST\\linked");
    const std::u16string path = InterfacePathOf(id);
    ASSERT_FALSE(path.empty());
    // The INF for this hardware id also creates this link, which programs reach as \\.\MTESTLINK.
    EXPECT_EQ(Status(id).symbolicLinks, std::vector<std::u16string>{u"\\DosDevices\\Global\\MTESTLINK"});

    std::u16string lowerPath = path;
    for (auto &c : lowerPath) {
        c = simmachine::AsciiLower(c);
    }
    struct Case {
        std::u16string name;
        bool opens;
    };
    // Names the device does not answer to: a prefix of the link, a link that does not exist, the
    // link without \\.\, the kernel's own name for the link, the path without its last character,
    // an instance number never installed, and the empty name.
    const Case cases[] = {
        {path, true},
        {lowerPath, true},
        {u"\\\\.\\MTESTLINK", true},
        {u"\\\\.\\mtestlink", true},
        {u"\\\\.\\MTESTLIN", false},
        {u"\\\\.\\COM1", false},
        {u"MTESTLINK", false},
        {u"\\DosDevices\\Global\\MTESTLINK", false},
        {path.substr(0, path.size() - 1), false},
        {u"\\\\?\\ROOT#MACHINETEST#0001#{d2c41e8b-5f03-4a7e-b6d9-0e17a3c85f62}", false},
        {u"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(simmachine::ToUtf8(c.name));
        // Cleared so the check below sees the error this open sets, not one left over from before.
        SetLastError(0);
        HANDLE h = M().OpenPath(c.name);
        if (c.opens) {
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            DWORD counts[3];
            DWORD returned = 0;
            // Shows that the handle reaches the test device, not just that an open succeeded.
            EXPECT_TRUE(DeviceIoControl(h, IOCTL_MT_HARDWARE_COUNTS, nullptr, 0, counts, sizeof counts, &returned,
                                        nullptr));
            EXPECT_TRUE(CloseHandle(h));
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        }
    }
}

TEST_F(MachineTest, PortsGetNamesAndOpenAsComN)
{
    const std::u16string first = M().InstallRootDevice("testports.inf", u"MTEST\\port");
    const std::u16string second = M().InstallRootDevice("testports.inf", u"MTEST\\port");
    // Each port install gets the next instance number under ROOT\PORTS.
    EXPECT_EQ(first, u"ROOT\\PORTS\\0000");
    EXPECT_EQ(second, u"ROOT\\PORTS\\0001");
    simmachine::RegValue portName;
    // The port's name is kept in its hardware key as PortName: the first port has COM1, the second
    // COM2.
    ASSERT_EQ(M()->GetRegistry().GetValue(simmachine::Registry::HardwareKeyPath(second), u"PortName", &portName),
              ERROR_SUCCESS);
    EXPECT_EQ(simmachine::RegText(portName), u"COM2");

    // The friendly name, through SetupAPI as a program or driver reads it.
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiOpenDeviceInfoW(set, second.c_str(), nullptr, 0, &data));
    WCHAR name[64] = {};
    // The friendly name combines the device description with the port name.
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<BYTE *>(name),
                                                  sizeof name, nullptr));
    EXPECT_EQ(std::u16string(name), u"Test Serial Port (COM2)");
    SetupDiDestroyDeviceInfoList(set);

    HANDLE h = M().OpenPath(u"\\\\.\\com2");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);

    // A removed port's name is free for the next port, and no longer opens.
    M().RemoveRootDevice(first);
    // After the removal COM1 no longer opens, and the next port takes the freed COM1 rather than
    // COM3.
    EXPECT_EQ(M().OpenPath(u"\\\\.\\COM1"), INVALID_HANDLE_VALUE);
    const std::u16string third = M().InstallRootDevice("testports.inf", u"MTEST\\port");
    ASSERT_EQ(M()->GetRegistry().GetValue(simmachine::Registry::HardwareKeyPath(third), u"PortName", &portName),
              ERROR_SUCCESS);
    EXPECT_EQ(simmachine::RegText(portName), u"COM1");
}

// A request's completion status reaches the program as its Win32 error.
TEST_F(MachineTest, DriverStatusesReachThePrograms)
{
    const std::u16string id = M().InstallRootDevice("testdriver.inf", u"MTEST\\plain");
    HANDLE h = M().OpenPath(InterfacePathOf(id));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Case {
        HRESULT hr;
        DWORD error;
    };
    const Case cases[] = {
        {S_OK, ERROR_SUCCESS},
        {HRESULT_FROM_WIN32(ERROR_BUSY), 170},
        {HRESULT_FROM_WIN32(ERROR_INVALID_DATA), ERROR_INVALID_DATA},
        {E_INVALIDARG, ERROR_INVALID_PARAMETER},
        {E_UNEXPECTED, ERROR_GEN_FAILURE},
        {E_NOTIMPL, ERROR_INVALID_FUNCTION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << static_cast<unsigned>(c.hr));
        // The driver completes with the HRESULT in the first DWORD and the information value in
        // the second, so a success returns 3 bytes, which fit in the 8-byte out.
        const DWORD input[2] = {static_cast<DWORD>(c.hr), 3};
        BYTE out[8] = {};
        // Preset so the test can see that a failed request leaves the count untouched.
        DWORD returned = 0x77;
        const BOOL ok =
            DeviceIoControl(h, IOCTL_MT_COMPLETE_WITH, const_cast<DWORD *>(input), sizeof input, out, sizeof out, &returned, nullptr);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(returned, 3u);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(returned, 0x77u);
        }
    }
    CloseHandle(h);
}

TEST_F(MachineTest, DevicesWhoseDriverFailsStayWithAProblem)
{
    std::u16string failAdd;
    // Through M()-> the install reports the driver's failing HRESULT and a message naming the
    // callback that failed, not just an id.
    simmachine::MachineResult r =
        M()->InstallRootDevice(MT_DRIVER_DIR "/testdriver.inf", u"MTEST\\failadd", &failAdd);
    EXPECT_EQ(r.hr, MT_ADD_FAILURE);
    EXPECT_NE(r.message.find("OnDeviceAdd"), std::string::npos) << r.message;
    std::u16string failStart;
    r = M()->InstallRootDevice(MT_DRIVER_DIR "/testdriver.inf", u"MTEST\\failstart", &failStart);
    EXPECT_EQ(r.hr, MT_START_FAILURE);

    const struct {
        std::u16string id;
        DeviceProblem problem;
        HRESULT status;
    } cases[] = {{failAdd, DeviceProblem::FailedAdd, MT_ADD_FAILURE},
                 {failStart, DeviceProblem::FailedStart, MT_START_FAILURE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(simmachine::ToUtf8(c.id));
        // A failed device stays listed with its problem and the HRESULT behind it, has no driver
        // library recorded, and has no enabled interface.
        DeviceStatus status = Status(c.id);
        EXPECT_FALSE(status.started);
        EXPECT_EQ(status.problem, c.problem);
        EXPECT_EQ(status.problemStatus, c.status);
        EXPECT_TRUE(status.driverLibrary.empty());
        for (const auto &itf : status.interfaces) {
            EXPECT_FALSE(itf.enabled);
        }
        // Trying again fails the same way, and the device still goes cleanly.
        EXPECT_EQ(M()->RestartDevice(c.id).hr, c.status);
        M().RemoveRootDevice(c.id);
    }
    EXPECT_TRUE(M()->Devices().empty());

    // An INF that does not list the hardware id, or is not there: nothing is made.
    std::u16string none;
    // Compared as a Win32 error because the hr wraps ERROR_NO_DRIVER_SELECTED.
    EXPECT_EQ(winplat::Win32ErrorFromHResult(
                  M()->InstallRootDevice(MT_DRIVER_DIR "/testdriver.inf", u"MTEST\\unknown", &none).hr),
              static_cast<DWORD>(ERROR_NO_DRIVER_SELECTED));
    EXPECT_EQ(M()->InstallRootDevice(MT_DRIVER_DIR "/missing.inf", u"MTEST\\plain", &none).hr,
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // Neither failed install writes an id.
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(M()->Devices().empty());
}

TEST_F(MachineTest, RestartReleasesAndPreparesTheHardwareAgain)
{
    const std::u16string id = M().InstallRootDevice("testdriver.inf", u"MTEST\\plain");
    HANDLE h = M().OpenPath(InterfacePathOf(id));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Counts are {prepared, released, parked}: one prepare after install, and the restart adds one
    // release and one more prepare.
    EXPECT_EQ(Counts(h), (std::vector<DWORD>{1, 0, 0}));
    // The streamed message comes from a second RestartDevice call, which is made only when the
    // assertion fails.
    ASSERT_TRUE(M()->RestartDevice(id)) << M()->RestartDevice(id).message;
    EXPECT_TRUE(Status(id).started);
    // The handle opened before the restart still works.
    EXPECT_EQ(Counts(h), (std::vector<DWORD>{2, 1, 0}));
    CloseHandle(h);
}

TEST_F(MachineTest, OrderlyRemovalIsVetoedWhileAProgramHasTheDeviceOpen)
{
    const std::u16string id = M().InstallRootDevice("testdriver.inf", u"MTEST\\plain");
    HANDLE h = M().OpenPath(InterfacePathOf(id));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    simmachine::MachineResult r = M()->RemoveRootDevice(id);
    // Because a handle is open, the removal fails with ERROR_DEVICE_IN_USE and a message, and the
    // device keeps running.
    EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(ERROR_DEVICE_IN_USE));
    EXPECT_FALSE(r.message.empty());
    EXPECT_TRUE(Status(id).started);
    // Still one prepare: the refused removal did not restart the hardware.
    EXPECT_EQ(Counts(h)[0], 1u) << "the device works on";
    CloseHandle(h);
    // Once the handle is closed, the same removal succeeds.
    EXPECT_TRUE(M()->RemoveRootDevice(id));
}

TEST_F(MachineTest, ClosingAHandleCancelsItsWaitingRequests)
{
    const std::u16string id = M().InstallRootDevice("testdriver.inf", u"MTEST\\plain");
    HANDLE h = M().OpenPath(InterfacePathOf(id));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto parked = ParkRequest(h);
    ASSERT_TRUE(CloseHandle(h));
    // The parked request ends with ERROR_OPERATION_ABORTED once its handle closes.
    const auto [ok, error] = testsupport::Await(parked);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// The I/O manager's own checks, made per request on the file alone: a file
// is only its session's, a closed file is no file, and a session's pending
// buffers are bounded and given back as its requests complete.
TEST_F(MachineTest, RequestsAreCheckedAgainstTheirFileAndSession)
{
    using simmachine::IoManager;
    using simmachine::IoResult;
    const std::u16string id = M().InstallRootDevice("testdriver.inf", u"MTEST\\plain");
    const std::u16string path = InterfacePathOf(id);
    IoManager &io = M()->Io();
    // Two sessions on the same IoManager. A file belongs to the session it was opened in and is
    // checked against that session on each submit.
    const simmachine::SessionId mine = io.OpenSession();
    const simmachine::SessionId other = io.OpenSession();
    IoManager::FileId file = 0;
    ASSERT_EQ(io.Open(mine, path, GENERIC_READ | GENERIC_WRITE, 0, &file), S_OK);

    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<HRESULT> results;
    };
    // Captured by value in each completion, so the record of results lives as long as any callback
    // that holds it.
    auto done = std::make_shared<Done>();
    // Every park asks for kMaxTransfer output bytes with no input, and its completion appends its
    // hr.
    auto park = [&](simmachine::SessionId session, IoManager::FileId f) {
        return io.Submit(session, f, IoManager::IoType::DeviceIoControl, IOCTL_MT_PARK, {}, IoManager::kMaxTransfer,
                         [done](IoResult r) {
                             std::lock_guard<std::mutex> lock(done->mu);
                             done->results.push_back(r.hr);
                             done->cv.notify_all();
                         });
    };
    const HRESULT invalidHandle = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    const HRESULT noResources = HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES);

    EXPECT_EQ(park(other, file), invalidHandle) << "another session's file";
    EXPECT_EQ(park(mine, file + 1000), invalidHandle) << "no such file";

    // Counts how many requests of kMaxTransfer bytes fit in the session's pending-byte bound. With
    // a bound of four transfers, four parks succeed and the fifth is refused.
    const size_t fits = IoManager::kMaxPendingBytes / IoManager::kMaxTransfer;
    for (size_t i = 0; i < fits; ++i) {
        ASSERT_EQ(park(mine, file), S_OK) << "request " << i;
    }
    EXPECT_EQ(park(mine, file), noResources) << "one buffer past the session's bound";
    // The refused request never queued, so exactly fits requests wait at the device.
    EXPECT_EQ(io.PendingCount(id), fits);
    // The bound is the session's: another session's file is not held back.
    IoManager::FileId theirs = 0;
    ASSERT_EQ(io.Open(other, path, GENERIC_READ | GENERIC_WRITE, 0, &theirs), S_OK);
    EXPECT_EQ(park(other, theirs), S_OK);

    // Closing the file aborts its parked requests, and a second close finds no file.
    ASSERT_EQ(io.Close(mine, file), S_OK);
    EXPECT_EQ(park(mine, file), invalidHandle) << "a closed file";
    EXPECT_EQ(io.Close(mine, file), invalidHandle);
    {
        std::unique_lock<std::mutex> lock(done->mu);
        // Exactly fits results arrive, because the other session's request is still parked and has
        // not completed.
        ASSERT_TRUE(done->cv.wait_for(lock, 30s, [&] { return done->results.size() == fits; }));
        for (HRESULT hr : done->results) {
            EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED));
        }
    }
    // Their buffers came back with their completions.
    IoManager::FileId again = 0;
    ASSERT_EQ(io.Open(mine, path, GENERIC_READ | GENERIC_WRITE, 0, &again), S_OK);
    // The full budget is back: fits more parks succeed on a new file in the same session.
    for (size_t i = 0; i < fits; ++i) {
        ASSERT_EQ(park(mine, again), S_OK) << "request " << i;
    }
    // Closing both sessions ends the fits new requests and the other session's one, for 2 * fits +
    // 1 completions in all.
    io.CloseSession(mine);
    io.CloseSession(other);
    std::unique_lock<std::mutex> lock(done->mu);
    EXPECT_TRUE(done->cv.wait_for(lock, 30s, [&] { return done->results.size() == 2 * fits + 1; }));
}

TEST_F(MachineTest, AdaptersPlugAndUnplug)
{
    simmachine::AdapterHandle adapter = M().PlugAdapter(TestAdapter());
    ASSERT_TRUE(adapter);
    // rfind at position 0 is a prefix test. The id starts from vendor, product and interface
    // number and then has a part of its own.
    EXPECT_EQ(adapter.instanceId.rfind(u"USB\\VID_1209&PID_0001&MI_00\\", 0), 0u);
    DeviceStatus status = Status(adapter.instanceId);
    EXPECT_TRUE(status.started);
    // Hardware ids run from most to least specific, with and without the revision. Compatible ids
    // likewise run from class, subclass and protocol down to class alone.
    EXPECT_EQ(status.node.hardwareIds,
              (std::vector<std::u16string>{u"USB\\VID_1209&PID_0001&REV_0100&MI_00", u"USB\\VID_1209&PID_0001&MI_00"}));
    EXPECT_EQ(status.node.compatibleIds, (std::vector<std::u16string>{u"USB\\Class_FF&SubClass_01&Prot_02",
                                                                      u"USB\\Class_FF&SubClass_01", u"USB\\Class_FF"}));

    // A second adapter goes into the next port and gets an id of its own.
    simmachine::AdapterHandle second = M().PlugAdapter(TestAdapter());
    ASSERT_TRUE(second);
    EXPECT_NE(second.instanceId, adapter.instanceId);
    // Waits until both adapters' interfaces exist before looking up the first one's path.
    ASSERT_TRUE(M().WaitForInterfaces(GUID_DEVINTERFACE_MACHINE_TEST, 2));

    // Surprise removal with a program waiting on the device: the wait ends,
    // the handle stays valid but the device is gone, and closing it works.
    HANDLE h = M().OpenPath(InterfacePathOf(adapter.instanceId));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto parked = ParkRequest(h);
    // Unplugged while a request is parked: the request fails, and the status, interface and path
    // all disappear.
    M().UnplugAdapter(adapter);
    EXPECT_TRUE(adapter.adapter->IsUnplugged());
    EXPECT_FALSE(testsupport::Await(parked).first);
    EXPECT_FALSE(M()->GetDeviceStatus(adapter.instanceId, &status));
    EXPECT_TRUE(InterfacePathOf(adapter.instanceId).empty());
    DWORD counts[3];
    DWORD returned = 0;
    // The handle still exists but its device is gone, so requests on it fail with
    // ERROR_DEVICE_REMOVED, while CloseHandle still succeeds.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_MT_HARDWARE_COUNTS, nullptr, 0, counts, sizeof counts, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(M()->UnplugAdapter(adapter)) << "unplugged twice";

    // Plugged into the same port again, it is the same device again.
    simmachine::AdapterHandle again = M().PlugAdapter(TestAdapter());
    EXPECT_EQ(again.instanceId, adapter.instanceId);
    EXPECT_TRUE(Status(again.instanceId).started);
}

TEST_F(MachineTest, AdaptersWithoutAWorkingDriverStayPluggedWithAProblem)
{
    // No INF in this driver directory lists the standard adapter.
    simmachine::AdapterHandle handle;
    simmachine::MachineResult r = M()->PlugAdapter(simmachine::StandardAdapter(TestMachine::NewUniqueId()), &handle);
    // The failed install still leaves a plugged adapter and a device marked FailedInstall.
    EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    ASSERT_TRUE(handle);
    EXPECT_EQ(Status(handle.instanceId).problem, DeviceProblem::FailedInstall);

    simmachine::AdapterHandle failing;
    r = M()->PlugAdapter(TestAdapter(0x0002), &failing);
    EXPECT_EQ(r.hr, MT_START_FAILURE);
    EXPECT_EQ(Status(failing.instanceId).problem, DeviceProblem::FailedStart);

    EXPECT_TRUE(M()->UnplugAdapter(handle));
    EXPECT_TRUE(M()->UnplugAdapter(failing));
    EXPECT_TRUE(M()->Devices().empty());

    // A description the adapter refuses makes no device.
    simmachine::AdapterDescription bad = TestAdapter();
    // A 200-character unique id is refused with E_INVALIDARG, and the handle is not filled in.
    bad.uniqueId = std::u16string(200, u'x');
    simmachine::AdapterHandle none;
    EXPECT_EQ(M()->PlugAdapter(bad, &none).hr, E_INVALIDARG);
    EXPECT_FALSE(none);
}

TEST_F(MachineTest, HandlesOutliveTheMachine)
{
    const std::u16string id = M().InstallRootDevice("testdriver.inf", u"MTEST\\plain");
    HANDLE h = M().OpenPath(InterfacePathOf(id));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Destroys the machine while the handle is open. Reads on the handle then fail as on an
    // invalid handle, closing it still succeeds, and the link no longer opens.
    machine_.reset();
    BYTE buffer[4];
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(CreateFileW(u"\\\\.\\MTESTLINK", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

// Programs doing I/O while devices restart, come and go, and closing handles
// with requests still on their way: every call returns, and nothing is used
// after it is gone (ASan/TSan builds watch for that).
TEST_F(MachineTest, IoRacesWithPnp)
{
    simmachine::AdapterHandle adapter = M().PlugAdapter(TestAdapter());
    ASSERT_TRUE(adapter);
    const std::u16string path = InterfacePathOf(adapter.instanceId);
    ASSERT_FALSE(path.empty());
    std::atomic<bool> stop{false};
    std::atomic<int> succeeded{0};
    // Three threads each loop through open, park, write, read and close until stop is set; they
    // share path, stop and succeeded by reference.
    std::vector<testsupport::TestThread> programs;
    for (int t = 0; t < 3; ++t) {
        programs.emplace_back([&] {
            while (!stop) {
                HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                // A failed open is retried after a yield.
                if (h == INVALID_HANDLE_VALUE) {
                    std::this_thread::yield();
                    continue;
                }
                // A request waiting on the handle (or about to be sent on
                // it) while the handle is closed: it must come back.
                auto parked = std::async(std::launch::async, [h] {
                    DWORD returned = 0;
                    return DeviceIoControl(h, IOCTL_MT_PARK, nullptr, 0, nullptr, 0, &returned, nullptr);
                });
                char data[8] = "racing";
                DWORD n = 0;
                // Only a write followed by a successful read counts.
                if (WriteFile(h, data, sizeof data, &n, nullptr) && ReadFile(h, data, sizeof data, &n, nullptr)) {
                    ++succeeded;
                }
                CloseHandle(h);
                // The park never succeeds here; it ends only by failing, at the latest when the
                // handle above is closed.
                EXPECT_FALSE(testsupport::Await(parked));
            }
        });
    }
    // Twenty restarts. On rounds 4, 9, 14 and 19 the adapter is also unplugged and plugged again,
    // so the loop ends with an adapter plugged in.
    for (int round = 0; round < 20; ++round) {
        M()->RestartDevice(adapter.instanceId);
        if (round % 5 == 4) {
            M().UnplugAdapter(adapter);
            adapter = M().PlugAdapter(TestAdapter());
        }
    }
    stop = true;
    for (auto &t : programs) {
        t.Join();
    }
    // At least one full write and read got through while the device changed.
    EXPECT_GT(succeeded.load(), 0);
    EXPECT_TRUE(Status(adapter.instanceId).started);
}

}  // namespace

// A program creating and removing devices while the machine shuts down:
// its calls either finish or fail once the machine is gone, and the
// shutdown does not wait on them forever.
TEST(MachineShutdownTest, ProgramsCreatingDevicesDoNotHoldUpTheShutdown)
{
    auto machine = std::make_unique<TestMachine>(MT_DRIVER_DIR);
    for (int i = 0; i < 4; ++i) {
        machine->InstallRootDevice("testdriver.inf", u"MTEST\\plain");
    }
    // The program thread calls the machine through the current program backend, not through
    // TestMachine.
    auto backend = winplat::CurrentProgramBackend();
    ASSERT_TRUE(backend);
    std::atomic<bool> started{false};
    std::atomic<int> rounds{0};
    auto program = std::async(std::launch::async, [&] {
        const GUID testClass = {0x3C9A51E7, 0x2D84, 0x4F06, {0xA1, 0xB3, 0x6E, 0x07, 0xD2, 0xF9, 0xC4, 0x18}};
        for (;;) {
            std::u16string id;
            DWORD error = backend->RegisterRootDevice(u"MachineTest", testClass, {u"MTEST\\plain"}, &id);
            // Set after the first call returns, whatever its result, so the main thread knows the
            // program has begun.
            started = true;
            if (error == ERROR_SUCCESS) {
                backend->UpdateDriver(u"MTEST\\plain", simmachine::Utf16(MT_DRIVER_DIR "/testdriver.inf"));
                error = backend->RemoveDevice(id);
            }
            ++rounds;
            // ERROR_NOT_READY is the only result that ends the loop; any other failure starts
            // another round.
            if (error == ERROR_NOT_READY) {
                return;  // the machine is shutting down or gone
            }
        }
    });
    // Waits for three full rounds so that the shutdown comes while the program is busy.
    while (!started || rounds < 3) {
        std::this_thread::yield();
    }
    // The reset runs on its own thread so that a hang shows up as a timeout rather than a stuck
    // test.
    auto shutdown = std::async(std::launch::async, [&] { machine.reset(); });
    if (shutdown.wait_for(30s) != std::future_status::ready || program.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the shutdown and the program's calls wait on each other";
        // A std::async future's destructor waits for its task, so returning with either task still
        // running would hang; aborting ends the test binary instead.
        std::abort();  // the threads cannot be joined
    }
}
