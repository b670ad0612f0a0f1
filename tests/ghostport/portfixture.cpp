/*
 * Acts as an application on a port and on the simulated machine around it. Each Win32 call is
 * wrapped into a Call record, and the output buffers are prefilled so that anything the driver
 * leaves unwritten shows up. Results that arrive asynchronously are polled through WaitUntil
 * rather than waited on once. PortTest creates a new machine in SetUp, so every other member
 * assumes SetUp has run. Plugging, installing and the census queries then all go through that
 * machine.
 */
#include "portfixture.h"

#include <algorithm>
#include <thread>

#include "machine/machinetext.h"

namespace porttest {

std::string TestDriverDirectory() { return GHOSTPORT_TEST_DRIVER_DIR; }

Bytes IdBytes(std::u16string_view id)
{
    Bytes bytes(UNIQUE_ID_SIZE, 0);
    // Copies at most the buffer's size, and the rest stays zero. An id of 10 code units fills 20
    // bytes. A longer id is cut off at the buffer's end.
    std::memcpy(bytes.data(), id.data(), std::min(id.size() * sizeof(char16_t), bytes.size()));
    return bytes;
}

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Pattern(size_t length, unsigned seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) {
        // Worked example: seed 1 gives 31 at index 0 and 38 at index 1, while seed 2 gives 62 at
        // index 0. The i >> 8 term shifts each later block of 256 bytes by one, so the pattern
        // does not repeat every 256 bytes.
        bytes[i] = static_cast<BYTE>((i * 7 + seed * 31 + (i >> 8)) & 0xFF);
    }
    return bytes;
}

Handle &Handle::operator=(Handle &&other) noexcept
{
    // Without this guard, a move into itself would close the handle and then copy the now invalid
    // value back.
    if (this != &other) {
        Close();
        m_handle = other.m_handle;
        other.m_handle = INVALID_HANDLE_VALUE;
    }
    return *this;
}

void Handle::Close()
{
    if (valid()) {
        CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }
}

Call Ioctl(HANDLE h, ULONG code, const void *input, DWORD inputLength, void *output, DWORD outputLength)
{
    Call call;
    // Starts at a nonzero marker, so a call that never writes the count cannot pass for a
    // zero-byte result.
    DWORD returned = 0xDEADBEEF;
    // Ioctl clears the last error before the call, but Write and Read do not.
    SetLastError(ERROR_SUCCESS);
    call.ok = DeviceIoControl(h, code, const_cast<void *>(input), inputLength, output, outputLength, &returned,
                              nullptr) != FALSE;
    call.error = call.ok ? ERROR_SUCCESS : GetLastError();
    call.bytes = returned;
    return call;
}

Call Write(HANDLE h, const Bytes &data)
{
    Call call;
    DWORD written = 0xDEADBEEF;
    call.ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) != FALSE;
    call.error = call.ok ? ERROR_SUCCESS : GetLastError();
    call.bytes = written;
    return call;
}

Call Read(HANDLE h, Bytes *data, DWORD length)
{
    Call call;
    // The buffer is prefilled and then cut to what was read, so on failure *data ends up empty.
    // The min keeps a reported count larger than the buffer from growing it.
    data->assign(length, 0xCC);
    DWORD read = 0xDEADBEEF;
    call.ok = ReadFile(h, data->data(), length, &read, nullptr) != FALSE;
    call.error = call.ok ? ERROR_SUCCESS : GetLastError();
    call.bytes = read;
    data->resize(call.ok ? std::min<DWORD>(read, length) : 0);
    return call;
}

Call SetBoundId(HANDLE h, std::u16string_view id)
{
    Bytes bytes = IdBytes(id);
    return Ioctl(h, IOCTL_VPORT_SET_BOUND_ID, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, 0);
}

Bytes GetBoundId(HANDLE h)
{
    Bytes bytes(UNIQUE_ID_SIZE, 0xCC);
    Call call = Ioctl(h, IOCTL_VPORT_GET_BOUND_ID, nullptr, 0, bytes.data(), UNIQUE_ID_SIZE);
    EXPECT_TRUE(call.ok) << "IOCTL_VPORT_GET_BOUND_ID failed with " << call.error;
    EXPECT_EQ(call.bytes, DWORD{UNIQUE_ID_SIZE});
    return bytes;
}

Call SetBaudRate(HANDLE h, ULONG rate) { return Ioctl(h, IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof(rate), nullptr, 0); }

ULONG GetBaudRate(HANDLE h)
{
    ULONG rate = 0xDEADBEEF;
    Call call = Ioctl(h, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &rate, sizeof(rate));
    EXPECT_TRUE(call.ok) << "IOCTL_SERIAL_GET_BAUD_RATE failed with " << call.error;
    return rate;
}

ULONG Buffered(HANDLE h)
{
    SERIAL_STATUS status;
    std::memset(&status, 0xCC, sizeof(status));
    Call call = Ioctl(h, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof(status));
    EXPECT_TRUE(call.ok) << "IOCTL_SERIAL_GET_COMMSTATUS failed with " << call.error;
    return call.ok ? status.AmountInInQueue : 0;
}

Call WaitOnMask(HANDLE h, ULONG *mask)
{
    *mask = 0xDEADBEEF;
    return Ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, mask, sizeof(*mask));
}

Bytes ReadExactly(HANDLE h, size_t count, std::chrono::milliseconds timeout)
{
    Bytes all;
    // Each pass asks only for the bytes still missing and appends whatever came. A read that
    // returns nothing just tries again until the time-out. A failed read stops the loop. After a
    // time-out the bytes gathered so far are returned, so the caller's comparison shows how far
    // the data got.
    WaitUntil(
        [&] {
            Bytes chunk;
            Call call = Read(h, &chunk, static_cast<DWORD>(count - all.size()));
            EXPECT_TRUE(call.ok) << "ReadFile failed with " << call.error;
            all.insert(all.end(), chunk.begin(), chunk.end());
            return !call.ok || all.size() >= count;
        },
        timeout);
    return all;
}

void ExpectDelivered(HANDLE port, const simmachine::AdapterHandle &adapter, const Bytes &bytes)
{
    // The target is relative to what the port already holds. With 8 bytes buffered, delivering
    // "back" waits until Buffered reports 12.
    const ULONG before = Buffered(port);
    adapter.adapter->InjectReceive(bytes);
    EXPECT_TRUE(WaitUntil([&] { return Buffered(port) == before + bytes.size(); }))
        << "the port did not receive the adapter's bytes";
}

void ExpectDiscarded(HANDLE port, const simmachine::AdapterHandle &adapter, const Bytes &bytes)
{
    const ULONG before = Buffered(port);
    adapter.adapter->InjectReceive(bytes);
    // First waits for the injected bytes to end the adapter's read, so the 300 ms watch below
    // starts only after the chunk has been dealt with.
    EXPECT_TRUE(WaitUntil([&] { return adapter.adapter->PendingBulkInCount() == 0; }));
    // Nothing can say when a wrongly stored chunk would land: watch a while.
    EXPECT_FALSE(WaitUntil([&] { return Buffered(port) != before; }, 300ms))
        << "bytes of an adapter that is not current reached the port";
    EXPECT_EQ(adapter.adapter->PendingBulkInCount(), 0u) << "a read loop that should have ended goes on";
}

// A new machine for every test, so no installed ports or plugged adapters carry over. TearDown
// destroys it.
void PortTest::SetUp() { m_machine = std::make_unique<machinetest::TestMachine>(TestDriverDirectory()); }

void PortTest::TearDown() { m_machine.reset(); }

std::u16string PortTest::InstallPort(const std::string &inf, const std::u16string &hardwareId)
{
    return m_machine->InstallRootDevice(inf, hardwareId);
}

void PortTest::SeedHardwareValue(const std::u16string &instanceId, std::u16string_view name,
                                 const simmachine::RegValue &value)
{
    const std::u16string key = simmachine::Registry::HardwareKeyPath(instanceId);
    ASSERT_EQ(Sim().GetRegistry().CreateKey(key), ERROR_SUCCESS);
    ASSERT_EQ(Sim().GetRegistry().SetValue(key, name, value), ERROR_SUCCESS);
}

std::u16string PortTest::PortNameOf(const std::u16string &instanceId)
{
    simmachine::RegValue value;
    EXPECT_EQ(Sim().GetRegistry().GetValue(simmachine::Registry::HardwareKeyPath(instanceId), u"PortName", &value),
              ERROR_SUCCESS);
    return simmachine::RegText(value);
}

Handle PortTest::OpenPort(const std::u16string &portName)
{
    return Handle(m_machine->OpenPath(u"\\\\.\\" + portName));
}

Handle PortTest::InstallAndOpenPort(std::u16string *instanceId)
{
    std::u16string id = InstallPort();
    if (instanceId != nullptr) {
        *instanceId = id;
    }
    Handle port = OpenPort(PortNameOf(id));
    EXPECT_TRUE(port.valid()) << "opening the port failed with " << GetLastError();
    return port;
}

simmachine::AdapterDescription PortTest::Adapter(const std::u16string &uniqueId)
{
    simmachine::AdapterDescription description = simmachine::StandardAdapter(uniqueId);
    description.loopback = false;
    description.line = simmachine::LineKind::Unpaced;
    return description;
}

simmachine::AdapterHandle PortTest::Plug(const simmachine::AdapterDescription &description)
{
    simmachine::AdapterHandle adapter = m_machine->PlugAdapter(description);
    EXPECT_TRUE(adapter);
    if (adapter) {
        adapter.adapter->SetTraceSink({});
    }
    return adapter;
}

simmachine::AdapterHandle PortTest::PlugCurrent(const std::u16string &uniqueId)
{
    simmachine::AdapterHandle adapter = Plug(uniqueId);
    if (adapter) {
        // A pending bulk-in read is taken as the sign that the port has started its read loop on
        // this adapter.
        EXPECT_TRUE(adapter.adapter->WaitForPendingBulkIn(1, 10s)) << "the port does not read from the adapter";
    }
    return adapter;
}

size_t PortTest::ParkedWaits(const std::u16string &instanceId)
{
    const auto census = Census(instanceId);
    // Reads the count at index 1. With fewer than two queues it reports 0, so WaitForParkedWaits
    // keeps polling until the count matches.
    return census.queued.size() >= 2 ? census.queued[1] : 0;
}

bool PortTest::WaitForParkedWaits(const std::u16string &instanceId, size_t count)
{
    return WaitUntil([&] { return ParkedWaits(instanceId) == count; });
}

size_t PortTest::BaudRequests(const simmachine::AdapterHandle &adapter)
{
    const auto log = adapter.adapter->ControlLog();
    // Only low-half requests are counted, so each rate the adapter receives adds one.
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const simmachine::ControlRecord &r) {
        return r.setup.request == simmachine::usb::kRequestBaudLow;
    }));
}

}  // namespace porttest
