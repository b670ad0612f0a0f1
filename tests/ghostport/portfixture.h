// What the virtual serial port tests share: a fresh simulated machine per
// test on the suite's driver directory (both drivers, the test driver that
// vetoes adapter removal, and INF variants), and small program-side helpers
// that talk to a port through CreateFileW, ReadFile, WriteFile and
// DeviceIoControl as an application does.
#pragma once

#include <windows.h>
#include <ntddser.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "machinefixture.h"
#include "public.h"
#include "testthread.h"
#include "waituntil.h"

namespace porttest {

using namespace std::chrono_literals;
using Bytes = std::vector<BYTE>;
using testsupport::TestThread;
using testsupport::WaitUntil;

// ghostport's trace provider and the message GUID of its queue's source file.
inline constexpr GUID kPortTraceControl = {0xA85C2E70, 0x4F1B, 0x4D96, {0xB3, 0xA7, 0x19, 0xE6, 0xD0, 0x5F, 0x8C, 0x2B}};
inline constexpr GUID kQueueFileMessages = {0xB846F106, 0x3040, 0x47AA, {0xBE, 0x9D, 0x3D, 0x94, 0x34, 0x72, 0x1B, 0xE6}};

// What a completed wait-on-mask reports: characters received.
inline constexpr ULONG kRxEvents = SERIAL_EV_RXCHAR | SERIAL_EV_EVENT2;
// A port's baud rate until an application sets another.
inline constexpr ULONG kDefaultBaudRate = 115200;

std::string TestDriverDirectory();

// An adapter id as ports compare it: the code units, zero padded to 128 bytes.
Bytes IdBytes(std::u16string_view id);
Bytes Text(std::string_view text);
// `length` bytes that differ from those of other seeds.
Bytes Pattern(size_t length, unsigned seed);

// A program's handle, closed when it goes.
class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}
    ~Handle() { Close(); }
    Handle(Handle &&other) noexcept : m_handle(other.m_handle) { other.m_handle = INVALID_HANDLE_VALUE; }
    Handle &operator=(Handle &&other) noexcept;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    void Close();

private:
    HANDLE m_handle;
};

// The outcome of one program call.
struct Call {
    bool ok = false;
    DWORD error = ERROR_SUCCESS;  // GetLastError after a failure
    DWORD bytes = 0;              // bytes read, written or returned
};

Call Ioctl(HANDLE h, ULONG code, const void *input, DWORD inputLength, void *output, DWORD outputLength);
Call Write(HANDLE h, const Bytes &data);
// Reads at most `length` bytes; *data holds what came.
Call Read(HANDLE h, Bytes *data, DWORD length = 4096);
Call SetBoundId(HANDLE h, std::u16string_view id);
Bytes GetBoundId(HANDLE h);
Call SetBaudRate(HANDLE h, ULONG rate);
ULONG GetBaudRate(HANDLE h);
// SERIAL_STATUS.AmountInInQueue: the bytes the port holds.
ULONG Buffered(HANDLE h);
Call WaitOnMask(HANDLE h, ULONG *mask);
// Reads until `count` bytes have come or the time-out passes.
Bytes ReadExactly(HANDLE h, size_t count, std::chrono::milliseconds timeout = 10s);

// Bytes the adapter receives reach the port's ring.
void ExpectDelivered(HANDLE port, const simmachine::AdapterHandle &adapter, const Bytes &bytes);
// Bytes received by an adapter that is no longer current end its last read
// and never reach the port; its read loop is over.
void ExpectDiscarded(HANDLE port, const simmachine::AdapterHandle &adapter, const Bytes &bytes);

class PortTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    machinetest::TestMachine &Machine() { return *m_machine; }
    simmachine::Machine &Sim() { return m_machine->Get(); }

    // devcon install of ghostport.inf (or one of the suite's variants).
    std::u16string InstallPort(const std::string &inf = "ghostport.inf",
                               const std::u16string &hardwareId = u"UMDF\\ghostport");
    // A value in the hardware key of a port not installed yet (the first
    // port is ROOT\PORTS\0000): installation keeps it.
    void SeedHardwareValue(const std::u16string &instanceId, std::u16string_view name,
                           const simmachine::RegValue &value);
    std::u16string PortNameOf(const std::u16string &instanceId);
    // CreateFileW on "\\.\<port name>"; invalid on failure (GetLastError says why).
    Handle OpenPort(const std::u16string &portName);
    // Installs a port and opens it.
    Handle InstallAndOpenPort(std::u16string *instanceId = nullptr);

    // The standard adapter with its line not looped back and unpaced: what
    // ports write stays for TakeTransmitted as soon as the write is done,
    // and bytes come in only through InjectReceive.
    static simmachine::AdapterDescription Adapter(const std::u16string &uniqueId);
    simmachine::AdapterHandle Plug(const simmachine::AdapterDescription &description);
    simmachine::AdapterHandle Plug(const std::u16string &uniqueId) { return Plug(Adapter(uniqueId)); }
    // Plugs an adapter with this id and waits until the port reads from it.
    simmachine::AdapterHandle PlugCurrent(const std::u16string &uniqueId);

    // What the framework holds for a device.
    umdf::DriverHost::DeviceCensus Census(const std::u16string &instanceId)
    {
        return Sim().Host().Census(instanceId);
    }
    // Wait-on-mask requests parked in the port's wait queue (the second
    // queue the port makes).
    size_t ParkedWaits(const std::u16string &instanceId);
    // Waits until exactly `count` waits are parked.
    bool WaitForParkedWaits(const std::u16string &instanceId, size_t count);

    // Baud-rate requests (low halves) the adapter has received.
    static size_t BaudRequests(const simmachine::AdapterHandle &adapter);

private:
    std::unique_ptr<machinetest::TestMachine> m_machine;
};

// A port installed and opened before each test, closed after it.
class OpenPortTest : public PortTest {
protected:
    void SetUp() override
    {
        PortTest::SetUp();
        m_port = InstallAndOpenPort(&m_instanceId);
        ASSERT_TRUE(m_port.valid());
    }
    void TearDown() override
    {
        m_port.Close();
        PortTest::TearDown();
    }

    HANDLE Port() const { return m_port.get(); }

    std::u16string m_instanceId;
    Handle m_port;
};

}  // namespace porttest
