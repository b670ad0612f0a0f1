// The machine's device tree: nodes, interfaces, links, observers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "machine/devicetree.h"
#include "machine/machinetext.h"
#include "testthread.h"

using namespace simmachine;

namespace {

// Interface class GUIDs used only by these tests; the path test expects each to appear in
// interface paths in lowercase, braced form.
DEFINE_GUID(kComPort, 0x86E0D1E0, 0x8089, 0x11D0, 0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73);
DEFINE_GUID(kBridge, 0x4C1E7A52, 0x93D0, 0x4B6F, 0xA8, 0xE5, 0x2D, 0x71, 0xC0, 0x6B, 0x9F, 0x34);

// Builds a bare node with just an instance id and optional hardware ids; CreateDevice assigns the
// PDO name itself, as the first test checks.
DeviceNode Node(std::u16string id, std::vector<std::u16string> hwids = {})
{
    DeviceNode n;
    n.instanceId = std::move(id);
    n.hardwareIds = std::move(hwids);
    return n;
}

// Records events as "A <path>" / "R <path>".
struct Recorder {
    // Guards events, because observer calls may arrive on whichever thread changed the tree while
    // the test reads with Take.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;

    // The lambda captures this, so the recorder must stay alive for as long as the tree can still
    // call it.
    DeviceTree::InterfaceObserver Callback()
    {
        return [this](const InterfaceNotification &n) {
            std::lock_guard<std::mutex> lock(mu);
            // Each entry is kind, path and instance id separated by spaces, the same text Ev
            // builds, so tests can compare whole event lists at once.
            events.push_back(std::string(n.event == InterfaceEvent::Arrival ? "A " : "R ") + ToUtf8(n.path) +
                             " " + ToUtf8(n.instanceId));
            cv.notify_all();
        };
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mu);
        // Moves the list out under the lock and leaves events empty, so a later Take returns only
        // the events that arrived after this one.
        return std::move(events);
    }
};

// True when `s` is `prefix` followed by exactly `count` characters of `digits`
// and then `suffix`.
bool Shaped(std::u16string_view s, std::u16string_view prefix, size_t count, std::u16string_view digits,
            std::u16string_view suffix)
{
    // The length check runs first and short-circuits, so the later substr offset prefix.size() +
    // count never passes s.size(). Example: "\Device\0000001a" against prefix "\Device\" (8
    // units), count 8 and an empty suffix has length 16 = 8 + 8 + 0.
    if (s.size() != prefix.size() + count + suffix.size() || s.substr(0, prefix.size()) != prefix ||
        s.substr(prefix.size() + count) != suffix) {
        return false;
    }
    // Every unit in the middle span must appear in digits, and case matters, so a lowercase hex
    // set rejects uppercase letters.
    for (char16_t c : s.substr(prefix.size(), count)) {
        if (digits.find(c) == std::u16string_view::npos) {
            return false;
        }
    }
    return true;
}

// Builds the expected Recorder entry; Ev('A', path, id) gives "A <path> <id>" in UTF-8.
std::string Ev(char kind, const std::u16string &path, const std::u16string &id)
{
    return std::string(1, kind) + " " + ToUtf8(path) + " " + ToUtf8(id);
}

}  // namespace

TEST(DeviceTree, InterfacePathsAndPdoNames)
{
    EXPECT_EQ(DeviceTree::InterfacePath(u"ROOT\\PORTS\\0000", kComPort, u""),
              u"\\\\?\\ROOT#PORTS#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    EXPECT_EQ(DeviceTree::InterfacePath(u"USB\\VID_2B7D&PID_7A4D&MI_00\\6&1&0&0000", kBridge, u"ref1"),
              u"\\\\?\\USB#VID_2B7D&PID_7A4D&MI_00#6&1&0&0000#{4c1e7a52-93d0-4b6f-a8e5-2d71c06b9f34}\\ref1");

    DeviceTree tree;
    DeviceNode a, b;
    DeviceNode withPdo = Node(u"ROOT\\PORTS\\0000");
    withPdo.pdoName = u"\\Device\\ignored";
    ASSERT_EQ(tree.CreateDevice(withPdo, &a), ERROR_SUCCESS);
    ASSERT_EQ(tree.CreateDevice(Node(u"ROOT\\PORTS\\0001"), &b), ERROR_SUCCESS);
    EXPECT_TRUE(Shaped(a.pdoName, u"\\Device\\", 8, u"0123456789abcdef", u"")) << ToUtf8(a.pdoName);
    EXPECT_TRUE(Shaped(b.pdoName, u"\\Device\\", 8, u"0123456789abcdef", u"")) << ToUtf8(b.pdoName);
    EXPECT_NE(a.pdoName, b.pdoName);
    // A number is never handed out twice, even after its device is gone.
    ASSERT_EQ(tree.RemoveDevice(u"ROOT\\PORTS\\0000"), ERROR_SUCCESS);
    DeviceNode c;
    ASSERT_EQ(tree.CreateDevice(Node(u"ROOT\\PORTS\\0000"), &c), ERROR_SUCCESS);
    EXPECT_NE(c.pdoName, a.pdoName);
    EXPECT_NE(c.pdoName, b.pdoName);

    std::u16string path1, path2;
    // Instance ids match case-insensitively, yet the returned path is built from the id as stored.
    ASSERT_EQ(tree.RegisterInterface(u"root\\ports\\0001", kComPort, u"", &path1), ERROR_SUCCESS);
    EXPECT_EQ(path1, DeviceTree::InterfacePath(u"ROOT\\PORTS\\0001", kComPort, u""));  // the node's own case
    // Registering the same device, class and reference string again returns the existing path and
    // adds no second interface.
    ASSERT_EQ(tree.RegisterInterface(u"ROOT\\PORTS\\0001", kComPort, u"", &path2), ERROR_SUCCESS);
    EXPECT_EQ(path1, path2);
    EXPECT_EQ(tree.InterfacesOfDevice(u"ROOT\\PORTS\\0001").size(), 1u);
    DeviceInterface itf;
    // Interface paths also match case-insensitively, and a newly registered interface stays
    // disabled until SetInterfaceEnabled turns it on.
    ASSERT_TRUE(tree.GetInterface(ToUpperAscii(path1), &itf));
    EXPECT_FALSE(itf.enabled);
    // A reference string that contains a backslash is rejected, and an instance id with no node
    // fails instead of creating one.
    EXPECT_EQ(tree.RegisterInterface(u"ROOT\\PORTS\\0001", kComPort, u"a\\b", nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(tree.RegisterInterface(u"ROOT\\PORTS\\0009", kComPort, u"", nullptr), ERROR_FILE_NOT_FOUND);
}

TEST(DeviceTree, InstanceIds)
{
    DeviceTree tree;
    // The enumerator and device parts are upper-cased, and the number is four decimal digits,
    // starting at the smallest one not in use.
    EXPECT_EQ(tree.NextFreeInstanceId(u"Root", u"Ports"), u"ROOT\\PORTS\\0000");
    DeviceNode created;
    // The template's own instance id is ignored and replaced by the generated one.
    ASSERT_EQ(tree.CreateNumberedDevice(u"Root", u"Ports", Node(u"ignored"), &created), ERROR_SUCCESS);
    EXPECT_EQ(created.instanceId, u"ROOT\\PORTS\\0000");
    ASSERT_EQ(tree.CreateNumberedDevice(u"ROOT", u"PORTS", Node(u""), &created), ERROR_SUCCESS);
    EXPECT_EQ(created.instanceId, u"ROOT\\PORTS\\0001");
    // Removal by a lower-case id still finds the node, which frees number 0000 for reuse.
    ASSERT_EQ(tree.RemoveDevice(u"root\\ports\\0000"), ERROR_SUCCESS);
    EXPECT_EQ(tree.NextFreeInstanceId(u"Root", u"Ports"), u"ROOT\\PORTS\\0000");  // smallest free again

    // UsbInstanceId depends only on the hardware id and the location. The same pair gives the same
    // id, and another location gives another id. The part that varies is eight uppercase hex
    // digits between "6&" and "&0&0000".
    const std::u16string usbA = DeviceTree::UsbInstanceId(u"USB\\VID_2B7D&PID_7A4D&MI_00", u"Port_#0001.Hub_#0001");
    const std::u16string usbB = DeviceTree::UsbInstanceId(u"USB\\VID_2B7D&PID_7A4D&MI_00", u"Port_#0002.Hub_#0001");
    EXPECT_EQ(usbA.rfind(u"USB\\VID_2B7D&PID_7A4D&MI_00\\", 0), 0u);
    EXPECT_TRUE(Shaped(usbA, u"USB\\VID_2B7D&PID_7A4D&MI_00\\6&", 8, u"0123456789ABCDEF", u"&0&0000"))
        << ToUtf8(usbA);
    EXPECT_EQ(usbA, DeviceTree::UsbInstanceId(u"USB\\VID_2B7D&PID_7A4D&MI_00", u"Port_#0001.Hub_#0001"));
    EXPECT_NE(usbA, usbB);

    // Each row must fail without adding a node, so after the loop only ROOT\PORTS\0001 remains.
    // The long row is 5 + 200 = 205 UTF-16 units.
    const struct {
        const char *label;
        std::u16string id;
        LONG expected;
    } rows[] = {
        {"taken, other case", u"root\\ports\\0001", ERROR_ALREADY_EXISTS},
        {"empty", u"", ERROR_INVALID_PARAMETER},
        {"empty component", u"ROOT\\\\0000", ERROR_INVALID_PARAMETER},
        {"leading backslash", u"\\ROOT\\X", ERROR_INVALID_PARAMETER},
        {"trailing backslash", u"ROOT\\X\\", ERROR_INVALID_PARAMETER},
        {"over 200 units", u"ROOT\\" + std::u16string(200, u'X'), ERROR_INVALID_PARAMETER},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(tree.CreateDevice(Node(row.id)), row.expected) << row.label;
    }
    EXPECT_EQ(tree.Devices().size(), 1u);
}

TEST(DeviceTree, NumberedDevicesFromManyThreadsGetDistinctIds)
{
    // Four threads each create 25 numbered devices at the same time. The tree must hand out 0000
    // through 0099 with no gap or repeat, and give each device a distinct PDO name.
    DeviceTree tree;
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<testsupport::TestThread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_EQ(tree.CreateNumberedDevice(u"ROOT", u"PORTS", DeviceNode{}), ERROR_SUCCESS);
            }
        });
    }
    for (auto &t : threads) {
        t.Join();
    }
    const auto devices = tree.Devices();
    ASSERT_EQ(devices.size(), size_t(kThreads * kEach));
    std::set<std::u16string> pdos;
    // Checking by index needs Devices() to list nodes in id order; %04zu gives, for example,
    // ROOT\PORTS\0042 for i = 42.
    for (size_t i = 0; i < devices.size(); ++i) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "ROOT\\PORTS\\%04zu", i);
        EXPECT_EQ(ToUtf8(devices[i].instanceId), expected);
        pdos.insert(devices[i].pdoName);
    }
    // The set drops duplicates, so equal sizes mean all 100 PDO names differ.
    EXPECT_EQ(pdos.size(), devices.size());
}

TEST(DeviceTree, SymbolicLinks)
{
    DeviceTree tree;
    ASSERT_EQ(tree.CreateDevice(Node(u"ROOT\\PORTS\\0000")), ERROR_SUCCESS);
    ASSERT_EQ(tree.CreateDevice(Node(u"ROOT\\PORTS\\0001")), ERROR_SUCCESS);
    ASSERT_EQ(tree.CreateSymbolicLink(u"\\DosDevices\\Global\\COM7", u"ROOT\\PORTS\\0000"), ERROR_SUCCESS);

    OpenTarget target;
    // A link reaches its device directly rather than through an interface, so viaInterface is
    // false.
    ASSERT_TRUE(tree.ResolveOpenPath(u"\\\\.\\COM7", &target));
    EXPECT_EQ(target.instanceId, u"ROOT\\PORTS\\0000");
    EXPECT_FALSE(target.viaInterface);
    // The link name matches regardless of case.
    ASSERT_TRUE(tree.ResolveOpenPath(u"\\\\.\\com7", &target));
    EXPECT_EQ(tree.SymbolicLinksOf(u"ROOT\\PORTS\\0000"), std::vector<std::u16string>{u"\\DosDevices\\Global\\COM7"});

    // The first row shows that \DosDevices\com7 and \DosDevices\Global\COM7 name the same link.
    // Names in the \Device namespace and names with a further backslash are refused. No row may
    // disturb the existing COM7 link, as the check after the loop confirms.
    const struct {
        const char *label;
        std::u16string link;
        std::u16string device;
        LONG expected;
    } rows[] = {
        {"name taken, other case and form", u"\\DosDevices\\com7", u"ROOT\\PORTS\\0001", ERROR_ALREADY_EXISTS},
        {"unknown device", u"\\DosDevices\\Global\\COM8", u"ROOT\\PORTS\\0009", ERROR_FILE_NOT_FOUND},
        {"not a DOS device name", u"\\Device\\COM8", u"ROOT\\PORTS\\0001", ERROR_INVALID_NAME},
        {"empty name", u"\\DosDevices\\Global\\", u"ROOT\\PORTS\\0001", ERROR_INVALID_NAME},
        {"name with a separator", u"\\??\\A\\B", u"ROOT\\PORTS\\0001", ERROR_INVALID_NAME},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(tree.CreateSymbolicLink(row.link, row.device), row.expected) << row.label;
    }
    ASSERT_TRUE(tree.ResolveOpenPath(u"\\\\.\\COM7", &target));
    EXPECT_EQ(target.instanceId, u"ROOT\\PORTS\\0000");

    for (auto bad : {u"COM7", u"\\\\.\\", u"\\\\.\\COM8", u"\\\\?\\COM7", u"\\??\\COM7"}) {
        EXPECT_FALSE(tree.ResolveOpenPath(bad, &target)) << ToUtf8(bad);
    }

    // An absent device cannot be opened; back again, it can.
    ASSERT_EQ(tree.SetPresent(u"ROOT\\PORTS\\0000", false), ERROR_SUCCESS);
    EXPECT_FALSE(tree.ResolveOpenPath(u"\\\\.\\COM7", &target));
    ASSERT_EQ(tree.SetPresent(u"ROOT\\PORTS\\0000", true), ERROR_SUCCESS);
    EXPECT_TRUE(tree.ResolveOpenPath(u"\\\\.\\COM7", &target));

    ASSERT_EQ(tree.DeleteSymbolicLink(u"\\??\\Com7"), ERROR_SUCCESS);
    EXPECT_FALSE(tree.ResolveOpenPath(u"\\\\.\\COM7", &target));
    EXPECT_EQ(tree.DeleteSymbolicLink(u"\\DosDevices\\Global\\COM7"), ERROR_FILE_NOT_FOUND);
}

TEST(DeviceTree, InterfaceLookupFollowsStateAndPresence)
{
    DeviceTree tree;
    // The location "1" only has to differ from other locations; it feeds UsbInstanceId.
    const std::u16string usb = DeviceTree::UsbInstanceId(u"USB\\VID_2B7D&PID_7A4D&MI_00", u"1");
    ASSERT_EQ(tree.CreateDevice(Node(usb)), ERROR_SUCCESS);
    ASSERT_EQ(tree.CreateDevice(Node(u"ROOT\\PORTS\\0000")), ERROR_SUCCESS);
    std::u16string bridge, port;
    ASSERT_EQ(tree.RegisterInterface(usb, kBridge, u"", &bridge), ERROR_SUCCESS);
    ASSERT_EQ(tree.RegisterInterface(u"ROOT\\PORTS\\0000", kComPort, u"", &port), ERROR_SUCCESS);

    OpenTarget target;
    // The interface is registered but not enabled, so class queries skip it and opening its path
    // fails.
    EXPECT_TRUE(tree.InterfacesOfClass(kBridge).empty());
    EXPECT_FALSE(tree.ResolveOpenPath(bridge, &target)) << "disabled interface";

    ASSERT_EQ(tree.SetInterfaceEnabled(bridge, true), ERROR_SUCCESS);
    ASSERT_EQ(tree.SetInterfaceEnabled(port, true), ERROR_SUCCESS);
    auto bridges = tree.InterfacesOfClass(kBridge);
    ASSERT_EQ(bridges.size(), 1u);
    EXPECT_EQ(bridges[0].path, bridge);
    EXPECT_EQ(bridges[0].instanceId, usb);
    // Opening by interface path ignores case and reports the owning device, viaInterface and the
    // interface class.
    ASSERT_TRUE(tree.ResolveOpenPath(ToUpperAscii(bridge), &target));
    EXPECT_EQ(target.instanceId, usb);
    EXPECT_TRUE(target.viaInterface);
    EXPECT_TRUE(IsEqualGUID(target.classGuid, kBridge));

    // Unplugged: gone from lookups, and cannot be enabled until present.
    ASSERT_EQ(tree.SetPresent(usb, false), ERROR_SUCCESS);
    // Absence hides the interface from class queries and from opens but keeps it registered.
    // Enabling it is refused with ERROR_DEVICE_NOT_CONNECTED until the device is present again.
    EXPECT_TRUE(tree.InterfacesOfClass(kBridge).empty());
    EXPECT_FALSE(tree.ResolveOpenPath(bridge, &target));
    EXPECT_EQ(tree.SetInterfaceEnabled(bridge, true), ERROR_DEVICE_NOT_CONNECTED);
    ASSERT_EQ(tree.SetPresent(usb, true), ERROR_SUCCESS);
    EXPECT_TRUE(tree.InterfacesOfClass(kBridge).empty()) << "the driver enables it again, not the tree";
    ASSERT_EQ(tree.SetInterfaceEnabled(bridge, true), ERROR_SUCCESS);
    EXPECT_EQ(tree.InterfacesOfClass(kBridge).size(), 1u);
    EXPECT_EQ(tree.InterfacesOfClass(kComPort).size(), 1u);
    // A path that names no registered interface gives ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(tree.SetInterfaceEnabled(u"\\\\?\\nothing#{x}", true), ERROR_FILE_NOT_FOUND);
}

TEST(DeviceTree, RemovalCascadesAndObserversSeeEventsInOrder)
{
    DeviceTree tree;
    Recorder all, ports;
    // A null class pointer subscribes to every class; &kComPort limits ports to that class, so it
    // gets only two of the six events.
    tree.AddInterfaceObserver(nullptr, all.Callback());
    tree.AddInterfaceObserver(&kComPort, ports.Callback());

    ASSERT_EQ(tree.CreateDevice(Node(u"ROOT\\PORTS\\0000")), ERROR_SUCCESS);
    ASSERT_EQ(tree.CreateDevice(Node(u"USB\\X\\1")), ERROR_SUCCESS);
    std::u16string port, portDisabled, bridge;
    ASSERT_EQ(tree.RegisterInterface(u"ROOT\\PORTS\\0000", kComPort, u"", &port), ERROR_SUCCESS);
    // A second reference string gives a second interface path on the same device. It is never
    // enabled, so it never produces events.
    ASSERT_EQ(tree.RegisterInterface(u"ROOT\\PORTS\\0000", kComPort, u"never", &portDisabled), ERROR_SUCCESS);
    ASSERT_EQ(tree.RegisterInterface(u"USB\\X\\1", kBridge, u"", &bridge), ERROR_SUCCESS);
    ASSERT_EQ(tree.CreateSymbolicLink(u"\\DosDevices\\Global\\COM3", u"ROOT\\PORTS\\0000"), ERROR_SUCCESS);

    ASSERT_EQ(tree.SetInterfaceEnabled(port, true), ERROR_SUCCESS);
    ASSERT_EQ(tree.SetInterfaceEnabled(port, true), ERROR_SUCCESS);  // no change, no event
    ASSERT_EQ(tree.SetInterfaceEnabled(bridge, true), ERROR_SUCCESS);
    // Disabling and then enabling again produces a removal and a fresh arrival for the bridge.
    ASSERT_EQ(tree.SetInterfaceEnabled(bridge, false), ERROR_SUCCESS);
    ASSERT_EQ(tree.SetInterfaceEnabled(bridge, true), ERROR_SUCCESS);
    // Marking the device absent reports a removal for each of its enabled interfaces, listed as
    // unplugged below.
    ASSERT_EQ(tree.SetPresent(u"USB\\X\\1", false), ERROR_SUCCESS);
    // Removal by a lower-case id reports a removal only for interfaces that were enabled. It also
    // drops the device's links and registrations, as checked below.
    ASSERT_EQ(tree.RemoveDevice(u"root\\ports\\0000"), ERROR_SUCCESS);

    const std::u16string p0 = u"ROOT\\PORTS\\0000";
    const std::u16string u1 = u"USB\\X\\1";
    EXPECT_EQ(all.Take(), (std::vector<std::string>{
                              Ev('A', port, p0),
                              Ev('A', bridge, u1),
                              Ev('R', bridge, u1),
                              Ev('A', bridge, u1),
                              Ev('R', bridge, u1),  // unplugged
                              Ev('R', port, p0),    // removed; the never-enabled one reports nothing
                          }));
    EXPECT_EQ(ports.Take(), (std::vector<std::string>{Ev('A', port, p0), Ev('R', port, p0)}));

    // Nothing of the removed device is left.
    DeviceNode node;
    DeviceInterface itf;
    OpenTarget target;
    EXPECT_FALSE(tree.GetDevice(p0, &node));
    EXPECT_FALSE(tree.GetInterface(port, &itf));
    EXPECT_FALSE(tree.GetInterface(portDisabled, &itf));
    EXPECT_TRUE(tree.InterfacesOfDevice(p0).empty());
    EXPECT_FALSE(tree.ResolveOpenPath(u"\\\\.\\COM3", &target));
    EXPECT_EQ(tree.RemoveDevice(p0), ERROR_FILE_NOT_FOUND);
    // The link name is free again for a new device.
    ASSERT_EQ(tree.CreateDevice(Node(p0)), ERROR_SUCCESS);
    // The COM3 name was released together with the device, so linking it again succeeds.
    EXPECT_EQ(tree.CreateSymbolicLink(u"\\DosDevices\\Global\\COM3", p0), ERROR_SUCCESS);
}

TEST(DeviceTree, ObserverWithExistingInterfacesSeesEachOnce)
{
    DeviceTree tree;
    ASSERT_EQ(tree.CreateDevice(Node(u"USB\\X\\1")), ERROR_SUCCESS);
    ASSERT_EQ(tree.CreateDevice(Node(u"USB\\X\\2")), ERROR_SUCCESS);
    std::u16string b1, b2, off;
    ASSERT_EQ(tree.RegisterInterface(u"USB\\X\\1", kBridge, u"", &b1), ERROR_SUCCESS);
    ASSERT_EQ(tree.RegisterInterface(u"USB\\X\\2", kBridge, u"", &b2), ERROR_SUCCESS);
    ASSERT_EQ(tree.RegisterInterface(u"USB\\X\\2", kComPort, u"", &off), ERROR_SUCCESS);
    ASSERT_EQ(tree.SetInterfaceEnabled(b1, true), ERROR_SUCCESS);
    ASSERT_EQ(tree.SetInterfaceEnabled(off, true), ERROR_SUCCESS);

    Recorder late, existing;
    tree.AddInterfaceObserver(&kBridge, late.Callback());
    // With the third argument true, the observer first gets an arrival for each interface of the
    // class that is already enabled. Here that is b1 only, since b2 is not yet enabled and off
    // belongs to another class. The observer added without the flag sees only later changes.
    tree.AddInterfaceObserver(&kBridge, existing.Callback(), true);
    ASSERT_EQ(tree.SetInterfaceEnabled(b2, true), ERROR_SUCCESS);

    EXPECT_EQ(late.Take(), std::vector<std::string>{Ev('A', b2, u"USB\\X\\2")});
    EXPECT_EQ(existing.Take(), (std::vector<std::string>{Ev('A', b1, u"USB\\X\\1"), Ev('A', b2, u"USB\\X\\2")}));
}

TEST(DeviceTree, ObserverMayCallTheTree)
{
    DeviceTree tree;
    ASSERT_EQ(tree.CreateDevice(Node(u"USB\\X\\1")), ERROR_SUCCESS);
    ASSERT_EQ(tree.CreateDevice(Node(u"ROOT\\PORTS\\0000")), ERROR_SUCCESS);
    std::u16string bridge, port;
    ASSERT_EQ(tree.RegisterInterface(u"USB\\X\\1", kBridge, u"", &bridge), ERROR_SUCCESS);
    ASSERT_EQ(tree.RegisterInterface(u"ROOT\\PORTS\\0000", kComPort, u"", &port), ERROR_SUCCESS);

    Recorder rec;
    std::vector<std::string> order;
    // self is read inside the callback only for the port event, which comes after
    // AddInterfaceObserver has returned and assigned it.
    DeviceTree::ObserverId self = 0;
    self = tree.AddInterfaceObserver(nullptr, [&](const InterfaceNotification &n) {
        order.push_back(ToUtf8(n.path));
        if (n.path == bridge) {
            // Enabling from inside an observer: its arrival comes after this
            // observer returns, not nested inside it.
            EXPECT_EQ(tree.SetInterfaceEnabled(port, true), ERROR_SUCCESS);
            // The state change shows at once inside the callback; only its notification is
            // deferred.
            EXPECT_EQ(tree.InterfacesOfClass(kComPort).size(), 1u);
            order.push_back("returned");
        } else {
            tree.RemoveInterfaceObserver(self);  // removing itself does not wait for itself
        }
    });
    ASSERT_EQ(tree.SetInterfaceEnabled(bridge, true), ERROR_SUCCESS);
    // Expected order: the bridge call, its own "returned" marker, and then the port arrival that
    // was queued during it.
    EXPECT_EQ(order, (std::vector<std::string>{ToUtf8(bridge), "returned", ToUtf8(port)}));
    // This disable produces a removal event, but the observer removed itself during the port call,
    // so nothing is added to order.
    ASSERT_EQ(tree.SetInterfaceEnabled(bridge, false), ERROR_SUCCESS);
    EXPECT_EQ(order.size(), 3u) << "removed observer called again";
}

TEST(DeviceTree, RemovingAnObserverWaitsForItsRunningCall)
{
    DeviceTree tree;
    ASSERT_EQ(tree.CreateDevice(Node(u"USB\\X\\1")), ERROR_SUCCESS);
    std::u16string bridge;
    ASSERT_EQ(tree.RegisterInterface(u"USB\\X\\1", kBridge, u"", &bridge), ERROR_SUCCESS);

    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::atomic<bool> removeReturned{false};
    // Starts true, so the final check fails if the observer never reaches its read.
    bool removeReturnedWhileRunning = true;
    const auto id = tree.AddInterfaceObserver(nullptr, [&](const InterfaceNotification &) {
        std::unique_lock<std::mutex> lock(mu);
        entered = true;
        cv.notify_all();
        // The observer holds off its return until the test sets release; wait_for drops mu while
        // waiting, and the 30 s bound stops a broken run from hanging.
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        removeReturnedWhileRunning = removeReturned.load();
    });
    // The enable runs on its own thread so that the test thread stays free to drive the handshake
    // while the observer blocks.
    testsupport::TestThread enabler([&] { EXPECT_EQ(tree.SetInterfaceEnabled(bridge, true), ERROR_SUCCESS); });
    {
        std::unique_lock<std::mutex> lock(mu);
        // Go on only once the observer is inside its call, so that the removal below overlaps a
        // running call.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    // The removal runs on another thread, because a correct RemoveInterfaceObserver blocks until
    // the running call returns.
    testsupport::TestThread remover([&] {
        tree.RemoveInterfaceObserver(id);
        removeReturned = true;
    });
    {
        // Give a wrong implementation the chance to return early; the right one
        // passes whatever this wait does.
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return removeReturned.load(); });
        // Releasing lets the observer read removeReturned. A correct removal can only return after
        // that read, so the observer sees false.
        release = true;
        cv.notify_all();
    }
    enabler.Join();
    remover.Join();
    EXPECT_FALSE(removeReturnedWhileRunning);
}

TEST(DeviceTree, ConcurrentChangesKeepPerInterfaceEventOrder)
{
    DeviceTree tree;
    constexpr int kThreads = 4;
    // Each thread flips only its own interface 200 times and enables on even i. From the disabled
    // start, every call changes state, giving 200 events per path that alternate between arrival
    // and removal.
    constexpr int kFlips = 200;
    std::vector<std::u16string> paths(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        const std::u16string id = u"USB\\X\\" + Utf16(std::to_string(t));
        ASSERT_EQ(tree.CreateDevice(Node(id)), ERROR_SUCCESS);
        ASSERT_EQ(tree.RegisterInterface(id, kBridge, u"", &paths[size_t(t)]), ERROR_SUCCESS);
    }
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::u16string, std::vector<InterfaceEvent>> seen;
    size_t total = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    tree.AddInterfaceObserver(&kBridge, [&](const InterfaceNotification &n) {
        // fetch_add returns the earlier count; a nonzero value means another observer call is
        // still running.
        if (inside.fetch_add(1) != 0) {
            overlapped = true;
        }
        // Observers may call the tree; lookups from here must not deadlock.
        tree.InterfacesOfClass(kBridge);
        {
            std::lock_guard<std::mutex> lock(mu);
            seen[n.path].push_back(n.event);
            ++total;
        }
        inside.fetch_sub(1);
        cv.notify_all();
    });
    std::vector<testsupport::TestThread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFlips; ++i) {
                EXPECT_EQ(tree.SetInterfaceEnabled(paths[size_t(t)], i % 2 == 0), ERROR_SUCCESS);
            }
        });
    }
    for (auto &th : threads) {
        th.Join();
    }
    {
        std::unique_lock<std::mutex> lock(mu);
        // Deliveries may lag behind the setters returning, so wait for all 4 × 200 = 800 events,
        // bounded at 60 s.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return total == size_t(kThreads * kFlips); }));
    }
    // Observer calls must run one at a time even while four threads change the tree.
    EXPECT_FALSE(overlapped) << "two observer calls ran at once";
    for (const auto &p : paths) {
        const auto &events = seen[p];
        ASSERT_EQ(events.size(), size_t(kFlips));
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i], i % 2 == 0 ? InterfaceEvent::Arrival : InterfaceEvent::Removal) << i;
        }
    }
}
