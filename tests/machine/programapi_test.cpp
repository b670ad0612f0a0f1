// The Win32 device I/O layer over a scripted backend: how HRESULTs reach a
// program, handle validation, and the arguments it refuses before any I/O.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/programapi.h"
#include "testthread.h"

namespace {

// Answers every request with the HRESULT found in the first 4 input bytes (or
// `status`), and reports `information` bytes, filling the output with 0xAB.
class ScriptedBackend : public winplat::ProgramBackend {
public:
    // Returned by reads and writes, and by DeviceIoControl when its input holds fewer than 4
    // bytes.
    HRESULT status = S_OK;
    // Byte count reported for every request, and also the most output bytes filled with 0xAB.
    ULONG_PTR information = 0;
    std::atomic<int> opens{0};
    std::atomic<int> reads{0};
    std::atomic<int> closes{0};
    std::mutex mu;
    std::u16string lastName;  // guarded by mu
    DWORD lastAccess = 0;     // guarded by mu

    // Records the name and access of the latest open under mu. opens counts every call, the
    // refused \\.\MISSING one included, and a successful open's id is 100 plus that count, so the
    // first is 101.
    HRESULT OpenFile(std::u16string_view name, DWORD desiredAccess, DWORD, FileId *file) override
    {
        ++opens;
        {
            std::lock_guard<std::mutex> lock(mu);
            lastName = name;
            lastAccess = desiredAccess;
        }
        if (name == u"\\\\.\\MISSING") {
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        *file = 100 + opens;
        return S_OK;
    }
    HRESULT ReadFile(FileId, void *buffer, ULONG length, ULONG_PTR *info) override
    {
        ++reads;
        if (buffer != nullptr) {
            // Fills min(length, information) bytes. With a buffer of 8 and information 5, only
            // bytes 0 to 4 change, and 5 is reported; an information value above length is still
            // reported as it is.
            std::memset(buffer, 0xAB, std::min<ULONG_PTR>(length, information));
        }
        *info = information;
        return status;
    }
    HRESULT WriteFile(FileId, const void *, ULONG, ULONG_PTR *info) override
    {
        *info = information;
        return status;
    }
    HRESULT DeviceIoControl(FileId, ULONG, const void *input, ULONG inputLength, void *output, ULONG outputLength,
                            ULONG_PTR *info) override
    {
        HRESULT hr = status;
        // The HRESULT to complete with is copied from the input's first 4 bytes when there are at
        // least 4; memcpy reads it whatever the input's alignment.
        if (inputLength >= sizeof(HRESULT)) {
            std::memcpy(&hr, input, sizeof hr);
        }
        if (output != nullptr) {
            std::memset(output, 0xAB, std::min<ULONG_PTR>(outputLength, information));
        }
        *info = information;
        return hr;
    }
    // Counts each close that reaches the backend, which tests use to show that refused handles
    // never get here.
    void CloseFile(FileId) override { ++closes; }
    // FindDevice and GetDeviceProperty report that no such device exists.
    DWORD FindDevice(std::u16string_view, winplat::DeviceIdentity *) override { return ERROR_NO_SUCH_DEVINST; }
    DWORD GetDeviceProperty(std::u16string_view, DWORD, winplat::PropertyData *) override
    {
        return ERROR_NO_SUCH_DEVINST;
    }
    // Nothing below is asked of this backend.
    DWORD EnumerateInterfaceDevices(const GUID &, std::vector<winplat::DeviceIdentity> *) override
    {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD EnumerateDeviceInterfaces(std::u16string_view, const GUID &, std::vector<winplat::InterfaceIdentity> *) override
    {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD OpenDeviceKey(std::u16string_view, DWORD, std::u16string *) override { return ERROR_NOT_SUPPORTED; }
    DWORD QueryValue(std::u16string_view, std::u16string_view, winplat::PropertyData *) override
    {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD SetValue(std::u16string_view, std::u16string_view, DWORD, const BYTE *, DWORD) override
    {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD GetSystemFacts(winplat::SystemFacts *) override { return ERROR_NOT_SUPPORTED; }
    SubscriptionId SubscribeDeviceChanges(std::function<void(const winplat::DeviceChange &)>) override { return 0; }
    void UnsubscribeDeviceChanges(SubscriptionId) override {}
    DWORD GetInfClass(std::u16string_view, std::u16string *, GUID *) override { return ERROR_NOT_SUPPORTED; }
    DWORD RegisterRootDevice(std::u16string_view, const GUID &, const std::vector<std::u16string> &,
                             std::u16string *) override
    {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD UpdateDriver(std::u16string_view, std::u16string_view) override { return ERROR_NOT_SUPPORTED; }
    DWORD RemoveDevice(std::u16string_view) override { return ERROR_NOT_SUPPORTED; }
};

class ProgramApiTest : public ::testing::Test {
protected:
    // The previous backend is kept and put back in TearDown, so this test's scripted backend does
    // not stay installed after it.
    void SetUp() override { previous_ = winplat::SetProgramBackend(backend_); }
    void TearDown() override { winplat::SetProgramBackend(previous_); }

    // Opens synchronously with read and write access; the backend receives the name as given.
    HANDLE Open(const char16_t *name = u"\\\\.\\COM7")
    {
        return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }

    std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
    std::shared_ptr<winplat::ProgramBackend> previous_;
};

// One table for the HRESULT a request completes with and the error the
// program sees, checked at the boundary itself (DeviceIoControl).
TEST_F(ProgramApiTest, CompletionStatusBecomesTheProgramsError)
{
    struct Case {
        HRESULT hr;
        DWORD error;  // ERROR_SUCCESS: the call succeeds
    };
    const Case cases[] = {
        {S_OK, ERROR_SUCCESS},
        {S_FALSE, ERROR_SUCCESS},
        {HRESULT_FROM_WIN32(ERROR_BUSY), 170},
        {HRESULT_FROM_WIN32(ERROR_INVALID_DATA), ERROR_INVALID_DATA},
        {HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED), ERROR_DEVICE_NOT_CONNECTED},
        {HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), ERROR_OPERATION_ABORTED},
        {E_INVALIDARG, ERROR_INVALID_PARAMETER},
        {E_OUTOFMEMORY, ERROR_OUTOFMEMORY},
        {E_ACCESSDENIED, ERROR_ACCESS_DENIED},
        {E_HANDLE, ERROR_INVALID_HANDLE},
        {E_NOTIMPL, ERROR_INVALID_FUNCTION},
        {E_NOINTERFACE, ERROR_NOT_SUPPORTED},
        {E_POINTER, ERROR_INVALID_PARAMETER},
        {E_ABORT, ERROR_OPERATION_ABORTED},
        {E_FAIL, ERROR_GEN_FAILURE},
        {E_UNEXPECTED, ERROR_GEN_FAILURE},
        {CLASS_E_CLASSNOTAVAILABLE, ERROR_GEN_FAILURE},
        {static_cast<HRESULT>(0x800F020BL), ERROR_NO_SUCH_DEVINST},  // SetupAPI facility
        {static_cast<HRESULT>(0x80070000L), ERROR_GEN_FAILURE},      // a failure with code 0 is still a failure
        {static_cast<HRESULT>(0xC0000001L), ERROR_GEN_FAILURE},
    };
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Zero information, so a successful call must report 0 bytes.
    backend_->information = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "hr 0x" << std::hex << static_cast<unsigned>(c.hr));
        // Checks the mapping function itself, then the same HRESULT sent through the backend to
        // the program.
        EXPECT_EQ(winplat::Win32ErrorFromHResult(c.hr), c.error);
        HRESULT in = c.hr;
        DWORD returned = 0x5A5A;
        // Preset so that a failure has to set the error itself.
        SetLastError(0xDEAD);
        // The HRESULT travels as the first 4 input bytes; the control code is arbitrary because
        // the backend ignores it.
        const BOOL ok = DeviceIoControl(h, 0x00150004, &in, sizeof in, nullptr, 0, &returned, nullptr);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(returned, 0u);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(returned, 0x5A5Au) << "the count of a failed request is left alone";
        }
    }
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(ProgramApiTest, BytesTransferredAreTheRequestsInformation)
{
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Five bytes of information: out[4] is the last byte filled, and out[5] keeps its zero.
    backend_->information = 5;
    BYTE out[8] = {};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, 1, nullptr, 0, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(returned, 5u);
    EXPECT_EQ(out[4], 0xAB);
    EXPECT_EQ(out[5], 0x00);

    DWORD read = 99;
    ASSERT_TRUE(ReadFile(h, out, sizeof out, &read, nullptr));
    EXPECT_EQ(read, 5u);

    // A failed read reports no bytes.
    backend_->status = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
    read = 99;
    // Unlike DeviceIoControl in the test above, a failed read or write sets its count to 0.
    EXPECT_FALSE(ReadFile(h, out, sizeof out, &read, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(read, 0u);

    DWORD written = 99;
    EXPECT_FALSE(WriteFile(h, out, sizeof out, &written, nullptr));
    EXPECT_EQ(written, 0u);
    backend_->status = S_OK;
    ASSERT_TRUE(WriteFile(h, out, sizeof out, &written, nullptr));
    EXPECT_EQ(written, 5u);
    CloseHandle(h);
}

TEST_F(ProgramApiTest, BadAndClosedHandlesAreRefused)
{
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(backend_->closes, 1);

    BYTE buffer[4];
    DWORD count = 0;
    // A closed handle, null, INVALID_HANDLE_VALUE and a value never issued are all refused with
    // ERROR_INVALID_HANDLE, for every call.
    const HANDLE bad[] = {h, nullptr, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x1234)};
    for (HANDLE b : bad) {
        SCOPED_TRACE(::testing::Message() << "handle " << b);
        SetLastError(0);
        EXPECT_FALSE(ReadFile(b, buffer, sizeof buffer, &count, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(WriteFile(b, buffer, sizeof buffer, &count, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(b, 1, nullptr, 0, nullptr, 0, &count, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(b));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // None of the refused calls reached the backend.
    EXPECT_EQ(backend_->reads, 0);
    EXPECT_EQ(backend_->closes, 1) << "a second close reaches nobody";

    // A new handle never takes the value of a closed one.
    HANDLE again = Open();
    EXPECT_NE(again, h);
    CloseHandle(again);
}

TEST_F(ProgramApiTest, OverlappedAndMissingArgumentsAreRefusedBeforeAnyIo)
{
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    BYTE buffer[4];
    DWORD count = 0;
    struct Call {
        const char *what;
        BOOL (*call)(HANDLE, BYTE *, DWORD *, OVERLAPPED *);
    };
    // Each call gets an OVERLAPPED, then a null count pointer, then a null buffer. The first two
    // fail with ERROR_INVALID_PARAMETER, the null buffer with ERROR_NOACCESS.
    const Call calls[] = {
        {"ReadFile", [](HANDLE f, BYTE *b, DWORD *n, OVERLAPPED *o) { return ReadFile(f, b, 4, n, o); }},
        {"WriteFile", [](HANDLE f, BYTE *b, DWORD *n, OVERLAPPED *o) { return WriteFile(f, b, 4, n, o); }},
        {"DeviceIoControl",
         [](HANDLE f, BYTE *b, DWORD *n, OVERLAPPED *o) { return DeviceIoControl(f, 1, b, 4, b, 4, n, o); }},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(c.call(h, buffer, &count, &ov));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        SetLastError(0);
        EXPECT_FALSE(c.call(h, buffer, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        SetLastError(0);
        EXPECT_FALSE(c.call(h, nullptr, &count, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    }
    // reads stays 0: every refusal came before the backend.
    EXPECT_EQ(backend_->reads, 0);

    SetLastError(0);
    // Overlapped opens, a null name and a creation disposition of 0 are all refused; opens stays
    // at 1, from the Open at the top of the test.
    EXPECT_EQ(CreateFileW(u"\\\\.\\COM7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileW(u"\\\\.\\COM7", GENERIC_READ, 0, nullptr, 0, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(backend_->opens, 1);
    CloseHandle(h);
}

TEST_F(ProgramApiTest, OpenPassesNameAndAccessAndMapsItsFailure)
{
    HANDLE h = Open(u"\\\\?\\ROOT#PORTS#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A successful open leaves the last error at ERROR_SUCCESS.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // The backend receives the name and the access as given.
    EXPECT_EQ(backend_->lastName, u"\\\\?\\ROOT#PORTS#0000#{86e0d1e0-8089-11d0-9ce4-08003e301f73}");
    EXPECT_EQ(backend_->lastAccess, GENERIC_READ | GENERIC_WRITE);
    CloseHandle(h);

    EXPECT_EQ(Open(u"\\\\.\\MISSING"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ProgramApiTest, HandlesKeepTheBackendThatOpenedThem)
{
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto other = std::make_shared<ScriptedBackend>();
    // The new backend takes over for new opens, but the open handle still reads and closes through
    // the backend that opened it.
    winplat::SetProgramBackend(other);
    BYTE buffer[4];
    DWORD count = 0;
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(backend_->reads, 1);
    EXPECT_EQ(other->reads, 0);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(backend_->closes, 1);

    // Clearing only removes the backend it names.
    winplat::ClearProgramBackend(backend_.get());
    // Clearing backend_, which is no longer current, leaves other in place. Clearing other leaves
    // no backend, and opens then fail with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(winplat::CurrentProgramBackend(), other);
    winplat::ClearProgramBackend(other.get());
    EXPECT_EQ(winplat::CurrentProgramBackend(), nullptr);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ProgramApiTest, ConcurrentOpensAndClosesGiveDistinctHandles)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::mutex mu;
    // Counts each handle value returned. A value handed out twice, even after a close, would leave
    // fewer than kThreads * kRounds keys.
    std::map<HANDLE, int> seen;
    std::vector<testsupport::TestThread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                HANDLE h = Open();
                {
                    std::lock_guard<std::mutex> lock(mu);
                    ++seen[h];
                }
                BYTE b[1];
                DWORD n;
                // The read's result is not checked; it puts a request on each handle between its
                // open and its close.
                ReadFile(h, b, 1, &n, nullptr);
                CloseHandle(h);
            }
        });
    }
    for (auto &t : threads) {
        t.Join();
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRounds));
    EXPECT_EQ(seen.count(INVALID_HANDLE_VALUE), 0u);
    // Every one of the 800 opens was closed through the backend.
    EXPECT_EQ(backend_->closes, kThreads * kRounds);
}

}  // namespace
