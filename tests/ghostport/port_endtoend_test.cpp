// The roads through both drivers together: the manager binds a port, an
// application talks through it to a looped-back adapter; and everything at
// once, for the locks.
#include <atomic>
#include <thread>

#include "portfixture.h"

namespace porttest {
namespace {

class PortEndToEndTest : public PortTest {};

// What a request sent to an adapter in the middle of its removal ends with.
bool GoingAway(DWORD error)
{
    return error == ERROR_INVALID_HANDLE || error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_OPERATION_ABORTED;
}

TEST_F(PortEndToEndTest, AnApplicationReadsBackWhatItWroteThroughALoopbackAdapter)
{
    const std::u16string instanceId = InstallPort();
    const std::u16string id = machinetest::TestMachine::NewUniqueId();
    auto adapter = Plug(simmachine::StandardAdapter(id));  // looped back

    // The manager binds: the id into the port's hardware key, then the
    // binding request over the port's COM-port interface.
    ASSERT_EQ(Sim().GetRegistry().SetValue(simmachine::Registry::HardwareKeyPath(instanceId), u"BoundUniqueId",
                                           simmachine::RegSz(id)),
              ERROR_SUCCESS);
    std::u16string interfacePath;
    for (const auto &itf : Sim().Interfaces(GUID_DEVINTERFACE_COMPORT)) {
        if (simmachine::EqualsNoCase(itf.instanceId, instanceId)) {
            interfacePath = itf.path;
        }
    }
    ASSERT_FALSE(interfacePath.empty());
    {
        Handle manager(Machine().OpenPath(interfacePath));
        ASSERT_TRUE(manager.valid()) << GetLastError();
        Call bind = SetBoundId(manager.get(), id);
        ASSERT_TRUE(bind.ok) << bind.error;
    }
    ASSERT_TRUE(adapter.adapter->WaitForPendingBulkIn(1, 10s));

    // The application, by the port's name.
    Handle app = OpenPort(PortNameOf(instanceId));
    ASSERT_TRUE(app.valid()) << GetLastError();
    ASSERT_TRUE(SetBaudRate(app.get(), 9600).ok);
    EXPECT_EQ(adapter.adapter->BaudRate(), 9600u);

    const Bytes message = Pattern(1500, 9);
    for (size_t offset = 0; offset < message.size(); offset += 500) {
        Call write = Write(app.get(), Bytes(message.begin() + offset, message.begin() + offset + 500));
        ASSERT_TRUE(write.ok);
        ASSERT_EQ(write.bytes, 500u);
    }

    Bytes received;
    while (received.size() < message.size()) {
        ULONG mask = 0;
        Call wait = WaitOnMask(app.get(), &mask);
        ASSERT_TRUE(wait.ok) << wait.error;
        ASSERT_EQ(mask, kRxEvents);
        Bytes chunk;
        ASSERT_TRUE(Read(app.get(), &chunk).ok);
        received.insert(received.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(received, message);
    EXPECT_EQ(Buffered(app.get()), 0u);
    EXPECT_EQ(adapter.adapter->DroppedReceiveBytes(), 0u);
}

// Binding requests, adapters coming and going, data in both directions and
// status queries, all at the same time. Afterwards the port is bound as the
// last request said, reads its adapter with one read and nothing else.
TEST_F(PortEndToEndTest, BindingArrivalsRemovalsAndTrafficAtOnce)
{
    Handle port = InstallAndOpenPort();
    ASSERT_TRUE(port.valid());
    const std::u16string x = machinetest::TestMachine::NewUniqueId();
    const std::u16string y = machinetest::TestMachine::NewUniqueId();
    ASSERT_TRUE(SetBoundId(port.get(), x).ok);
    auto a = PlugCurrent(x);
    ASSERT_TRUE(SetBoundId(port.get(), y).ok);
    auto b = PlugCurrent(y);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<TestThread> threads;
    threads.emplace_back([&] {  // binder
        for (int i = 0; i < 200; ++i) {
            // The baud rate sent to an adapter that is going away fails.
            Call bind = SetBoundId(port.get(), i % 2 ? x : y);
            if (!bind.ok && !GoingAway(bind.error)) {
                ++failures;
            }
        }
    });
    threads.emplace_back([&] {  // a third adapter with a's id, coming and going
        for (int i = 0; i < 10; ++i) {
            auto c = Plug(x);
            Machine().UnplugAdapter(c);
        }
    });
    threads.emplace_back([&] {  // the far ends of both lines
        while (!stop) {
            a.adapter->InjectReceive(Text("from a"));
            b.adapter->InjectReceive(Text("from b"));
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {  // writer
        while (!stop) {
            // A write that meets the third adapter going away may fail.
            Call w = Write(port.get(), Text("sixteen bytes..."));
            if (w.ok ? (w.bytes != 16 && w.bytes != 0) : !GoingAway(w.error)) {
                ++failures;
            }
        }
    });
    threads.emplace_back([&] {  // reader
        while (!stop) {
            Bytes data;
            if (!Read(port.get(), &data).ok) {
                ++failures;
            }
            Buffered(port.get());
        }
    });
    threads[0].Join();
    threads[1].Join();
    stop = true;
    for (size_t i = 2; i < threads.size(); ++i) {
        threads[i].Join();
    }
    EXPECT_EQ(failures.load(), 0);

    // Settle on a: its line is drained into the port, and the port emptied.
    ASSERT_TRUE(SetBoundId(port.get(), x).ok);
    ASSERT_TRUE(WaitUntil([&] { return a.adapter->ReceiveFifoLevel() == 0 && a.adapter->PendingBulkInCount() == 1; }));
    Bytes data;
    ASSERT_TRUE(WaitUntil([&] {
        Read(port.get(), &data);
        return data.empty() && Buffered(port.get()) == 0;
    }));
    EXPECT_FALSE(a.adapter->WaitForPendingBulkIn(2, 300ms)) << "two reads outstanding on one adapter";
    EXPECT_LE(b.adapter->PendingBulkInCount(), 1u);

    ExpectDelivered(port.get(), a, Text("final"));
    EXPECT_EQ(ReadExactly(port.get(), 5), Text("final"));
    ExpectDiscarded(port.get(), b, Text("stale"));
}

}  // namespace
}  // namespace porttest
