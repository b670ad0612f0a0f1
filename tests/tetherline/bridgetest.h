// Helpers for the bridge driver's tests: adapters plugged into a simulated
// machine, the bridge interface opened the way programs open it, and what
// the adapter saw on its default pipe.
#pragma once

#include <windows.h>
#include <ntddser.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "machinefixture.h"
#include "public.h"

namespace bridgetest {

using namespace std::chrono_literals;
using simmachine::AdapterDescription;
using simmachine::AdapterHandle;
using simmachine::ControlRecord;
using simmachine::SetupPacket;

// What the framework makes of the adapter's transfer results.
inline constexpr HRESULT kStallStatus = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
inline constexpr HRESULT kBusErrorStatus = HRESULT_FROM_WIN32(ERROR_IO_DEVICE);
inline constexpr HRESULT kInvalidData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// The requests the driver sends on the default pipe.
inline SetupPacket StartupRequest(uint16_t interfaceNumber) { return {0x41, 0xA1, 0x0000, interfaceNumber, 0}; }
inline SetupPacket UniqueIdRequest() { return {0x80, 0x06, 0x0303, 0x0409, 130}; }
inline SetupPacket BaudLowRequest(uint32_t rate, uint16_t interfaceNumber)
{
    return {0x41, 0x9A, static_cast<uint16_t>(rate & 0xFFFF), interfaceNumber, 0};
}
inline SetupPacket BaudHighRequest(uint32_t rate, uint16_t interfaceNumber)
{
    return {0x41, 0x9B, static_cast<uint16_t>(rate >> 16), interfaceNumber, 0};
}
inline SetupPacket ResetRequest() { return {0x41, 0xA1, 0x0001, 0x0000, 0}; }

inline std::vector<SetupPacket> Setups(const std::vector<ControlRecord> &log)
{
    std::vector<SetupPacket> setups;
    for (const ControlRecord &r : log) {
        setups.push_back(r.setup);
    }
    return setups;
}

// The 128 bytes an id gives: its code units, little-endian, then zeros; an
// id longer than 64 code units is cut.
inline std::vector<BYTE> IdBytes(const std::u16string &id)
{
    std::vector<BYTE> bytes(UNIQUE_ID_SIZE, 0);
    for (size_t i = 0; i < id.size() && 2 * i + 1 < bytes.size(); ++i) {
        bytes[2 * i] = static_cast<BYTE>(id[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>(id[i] >> 8);
    }
    return bytes;
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { Close(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    Handle(Handle &&o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
    Handle &operator=(Handle &&o) noexcept
    {
        if (this != &o) {
            Close();
            h_ = o.h_;
            o.h_ = INVALID_HANDLE_VALUE;
        }
        return *this;
    }
    void Close()
    {
        if (h_ != INVALID_HANDLE_VALUE) {
            CloseHandle(h_);
            h_ = INVALID_HANDLE_VALUE;
        }
    }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// How a program's call came out: the BOOL, GetLastError when it failed, the
// byte count.
struct Win32Result {
    BOOL ok = FALSE;
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
};

inline std::ostream &operator<<(std::ostream &os, const Win32Result &r)
{
    return os << "{ok " << r.ok << ", error " << r.error << ", bytes " << r.bytes << "}";
}

inline Win32Result Ioctl(HANDLE h, DWORD code, void *in, DWORD inLength, void *out, DWORD outLength)
{
    Win32Result r;
    r.bytes = 0xDEADBEEF;
    SetLastError(ERROR_SUCCESS);
    r.ok = DeviceIoControl(h, code, in, inLength, out, outLength, &r.bytes, nullptr);
    r.error = r.ok ? ERROR_SUCCESS : GetLastError();
    return r;
}

inline Win32Result Read(HANDLE h, void *buffer, DWORD length)
{
    Win32Result r;
    r.bytes = 0xDEADBEEF;
    SetLastError(ERROR_SUCCESS);
    r.ok = ReadFile(h, buffer, length, &r.bytes, nullptr);
    r.error = r.ok ? ERROR_SUCCESS : GetLastError();
    return r;
}

inline Win32Result Write(HANDLE h, const void *buffer, DWORD length)
{
    Win32Result r;
    r.bytes = 0xDEADBEEF;
    SetLastError(ERROR_SUCCESS);
    r.ok = WriteFile(h, buffer, length, &r.bytes, nullptr);
    r.error = r.ok ? ERROR_SUCCESS : GetLastError();
    return r;
}

class BridgeTest : public machinetest::MachineTest {
protected:
    // Plugs an adapter whose device must start; waits for its bridge
    // interface (the `count`-th one on the machine).
    AdapterHandle PlugStarted(AdapterDescription description, size_t count = 1)
    {
        AdapterHandle adapter = Machine().PlugAdapter(std::move(description));
        EXPECT_TRUE(adapter);
        EXPECT_TRUE(Machine().WaitForInterfaces(GUID_DEVINTERFACE_BRIDGE, count));
        return adapter;
    }

    simmachine::DeviceStatus Status(const AdapterHandle &adapter)
    {
        simmachine::DeviceStatus status;
        EXPECT_TRUE(Machine()->GetDeviceStatus(adapter.instanceId, &status));
        return status;
    }

    std::u16string BridgePath(size_t index = 0)
    {
        std::vector<std::u16string> paths = Machine().InterfacePaths(GUID_DEVINTERFACE_BRIDGE);
        EXPECT_LT(index, paths.size());
        return index < paths.size() ? paths[index] : std::u16string();
    }

    // Opens the bridge interface for reading and writing, as programs do.
    Handle OpenBridge(size_t index = 0)
    {
        Handle h(Machine().OpenPath(BridgePath(index)));
        EXPECT_TRUE(h.valid()) << "CreateFileW failed with " << GetLastError();
        return h;
    }

    // The same interface opened through the machine itself, whose calls give
    // the HRESULT the request completed with.
    simmachine::Machine::FileId OpenBridgeFile(size_t index = 0)
    {
        simmachine::Machine::FileId file = 0;
        EXPECT_EQ(Machine()->OpenFile(BridgePath(index), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &file),
                  S_OK);
        return file;
    }

    std::vector<BYTE> UniqueIdOf(HANDLE h)
    {
        std::vector<BYTE> id(UNIQUE_ID_SIZE, 0xCC);
        Win32Result r = Ioctl(h, IOCTL_ADAPTER_GET_UNIQUE_ID, nullptr, 0, id.data(), UNIQUE_ID_SIZE);
        EXPECT_TRUE(r.ok) << r;
        EXPECT_EQ(r.bytes, UNIQUE_ID_SIZE);
        return id;
    }

    // The read size, with an output buffer big enough that the answer is
    // not cut to the buffer's length on its way back.
    DWORD ReadSizeOf(HANDLE h)
    {
        std::vector<BYTE> out(4096);
        Win32Result r = Ioctl(h, IOCTL_ADAPTER_GET_READ_SIZE, nullptr, 0, out.data(), static_cast<DWORD>(out.size()));
        EXPECT_TRUE(r.ok) << r;
        return r.bytes;
    }

    // A write comes back through the adapter's loopback and is read again.
    void ExpectLoopback(HANDLE h, const std::string &text)
    {
        Win32Result w = Write(h, text.data(), static_cast<DWORD>(text.size()));
        ASSERT_TRUE(w.ok) << w;
        ASSERT_EQ(w.bytes, text.size());
        std::string back(512, '\0');
        Win32Result r = Read(h, back.data(), static_cast<DWORD>(back.size()));
        ASSERT_TRUE(r.ok) << r;
        back.resize(r.bytes);
        EXPECT_EQ(back, text);
    }
};

}  // namespace bridgetest
