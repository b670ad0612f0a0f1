// The bridge's control codes: the vendor requests the adapter sees for a
// baud rate and a reset, and every code's buffer checks and completions.
#include "bridgetest.h"

#include <cstring>
#include <vector>

#include "testthread.h"

#include "win32/programapi.h"

namespace bridgetest {
namespace {

// ---- Baud rate and reset as the adapter sees them -----------------------------------

// The vendor interface is number 1 here, so requests that carry the
// interface's number and the reset (which carries 0) can be told apart.
class BridgeVendorRequestTest : public BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        adapter_ = PlugStarted(simmachine::layouts::VendorInterfaceSecond(machinetest::TestMachine::NewUniqueId()));
        ASSERT_TRUE(adapter_);
        bridge_ = OpenBridge();
        preparation_ = adapter_.adapter->ControlLog().size();
    }

    // Control transfers since the device was prepared.
    std::vector<ControlRecord> Sent() const
    {
        std::vector<ControlRecord> log = adapter_.adapter->ControlLog();
        return std::vector<ControlRecord>(log.begin() + static_cast<std::ptrdiff_t>(preparation_), log.end());
    }

    Win32Result SetBaudRate(ULONG rate)
    {
        return Ioctl(bridge_.get(), IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof(rate), nullptr, 0);
    }

    AdapterHandle adapter_;
    Handle bridge_;
    size_t preparation_ = 0;
};

TEST_F(BridgeVendorRequestTest, BaudRateIsSentAsLowHalfThenHighHalf)
{
    std::vector<SetupPacket> expected;
    for (ULONG rate : {9600u, 115200u, 921600u}) {
        SCOPED_TRACE(rate);
        Win32Result r = SetBaudRate(rate);
        EXPECT_TRUE(r.ok) << r;
        EXPECT_EQ(r.bytes, 0u);
        expected.push_back(BaudLowRequest(rate, 1));
        expected.push_back(BaudHighRequest(rate, 1));
        EXPECT_EQ(Setups(Sent()), expected);
        EXPECT_EQ(adapter_.adapter->BaudRate(), rate);
    }
    // Spelled out once, so the helpers above cannot hide a wrong split.
    ASSERT_EQ(expected.size(), 6u);
    EXPECT_EQ(expected[0].value, 0x2580);
    EXPECT_EQ(expected[1].value, 0x0000);
    EXPECT_EQ(expected[2].value, 0xC200);
    EXPECT_EQ(expected[3].value, 0x0001);
    EXPECT_EQ(expected[4].value, 0x1000);
    EXPECT_EQ(expected[5].value, 0x000E);
}

// Two programs set rates at once: each rate goes out as its two halves
// together, so the adapter never runs at a mix of the two.
TEST_F(BridgeVendorRequestTest, RatesSetAtOnceGoOutWhole)
{
    constexpr ULONG kRates[] = {0x00012345, 0x00056789};
    constexpr int kEach = 400;  // the adapter's log keeps them all
    std::vector<testsupport::TestThread> setters;
    for (ULONG rate : kRates) {
        setters.emplace_back([this, rate] {
            for (int i = 0; i < kEach; ++i) {
                SetBaudRate(rate);
            }
        });
    }
    for (auto &t : setters) {
        t.Join();
    }
    const std::vector<SetupPacket> sent = Setups(Sent());
    ASSERT_EQ(sent.size(), 2u * 2 * kEach);
    for (size_t i = 0; i < sent.size(); i += 2) {
        SCOPED_TRACE(i);
        const ULONG rate = sent[i].value == (kRates[0] & 0xFFFF) ? kRates[0] : kRates[1];
        ASSERT_EQ(sent[i], BaudLowRequest(rate, 1));
        ASSERT_EQ(sent[i + 1], BaudHighRequest(rate, 1));
    }
    const ULONG last = adapter_.adapter->BaudRate();
    EXPECT_TRUE(last == kRates[0] || last == kRates[1]) << last;
}

TEST_F(BridgeVendorRequestTest, ResetCarriesIndexZeroWhateverTheInterfaceNumber)
{
    Win32Result r = Ioctl(bridge_.get(), IOCTL_SERIAL_RESET_DEVICE, nullptr, 0, nullptr, 0);
    EXPECT_TRUE(r.ok) << r;
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(Setups(Sent()), std::vector<SetupPacket>{ResetRequest()});
    EXPECT_EQ(adapter_.adapter->ResetCount(), 1u);
}

// A refused vendor request fails the control code with the transfer's own
// status; a refused low half is the last thing sent.
TEST_F(BridgeVendorRequestTest, RefusedRequestsFailTheCode)
{
    const ULONG rate = 115200;
    simmachine::Machine::FileId file = OpenBridgeFile();
    struct Case {
        const char *name;
        uint8_t stalledRequest;
        ULONG code;
        std::vector<SetupPacket> sent;
    } cases[] = {
        {"low half", 0x9A, IOCTL_SERIAL_SET_BAUD_RATE, {BaudLowRequest(rate, 1)}},
        {"high half", 0x9B, IOCTL_SERIAL_SET_BAUD_RATE, {BaudLowRequest(rate, 1), BaudHighRequest(rate, 1)}},
        {"reset", 0xA1, IOCTL_SERIAL_RESET_DEVICE, {ResetRequest()}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool throughMachine : {false, true}) {
            const size_t before = adapter_.adapter->ControlLog().size();
            adapter_.adapter->StallControlRequest(c.stalledRequest, std::nullopt, 1);
            ULONG in = rate;
            const ULONG inLength = c.code == IOCTL_SERIAL_SET_BAUD_RATE ? sizeof(in) : 0;
            if (throughMachine) {
                ULONG_PTR information = 0xDEADBEEF;
                HRESULT hr = Machine()->DeviceIoControl(file, c.code, &in, inLength, nullptr, 0, &information);
                EXPECT_EQ(hr, kStallStatus);
                EXPECT_EQ(information, 0u);
            } else {
                Win32Result r = Ioctl(bridge_.get(), c.code, &in, inLength, nullptr, 0);
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_GEN_FAILURE));
            }
            std::vector<ControlRecord> log = adapter_.adapter->ControlLog();
            EXPECT_EQ(Setups({log.begin() + static_cast<std::ptrdiff_t>(before), log.end()}), c.sent);
        }
    }
    Machine()->CloseFile(file);
}

// ---- Every code's buffer checks and completions --------------------------------------

// Requests the adapter sees, by bRequest.
constexpr uint8_t kBaudLow = 0x9A;
constexpr uint8_t kBaudHigh = 0x9B;
constexpr uint8_t kReset = 0xA1;

struct CodeCase {
    const char *name;
    ULONG code;
    DWORD inLength;
    ULONG inValue;  // the first four input bytes, when there are four
    DWORD outLength;
    HRESULT status;
    ULONG_PTR information;  // as the driver completed it
    bool outputIsId;        // else the output must come back untouched
    std::vector<uint8_t> requests;
};

std::ostream &operator<<(std::ostream &os, const CodeCase &c) { return os << c.name; }

const CodeCase kCodeCases[] = {
    {"UniqueIdExact", IOCTL_ADAPTER_GET_UNIQUE_ID, 0, 0, 128, S_OK, 128, true, {}},
    {"UniqueIdWithInput", IOCTL_ADAPTER_GET_UNIQUE_ID, 4, 7, 128, S_OK, 128, true, {}},
    {"UniqueIdOneShort", IOCTL_ADAPTER_GET_UNIQUE_ID, 0, 0, 127, kInvalidData, 0, false, {}},
    {"UniqueIdOneLong", IOCTL_ADAPTER_GET_UNIQUE_ID, 0, 0, 129, kInvalidData, 0, false, {}},
    {"UniqueIdNoOutput", IOCTL_ADAPTER_GET_UNIQUE_ID, 0, 0, 0, kInvalidData, 0, false, {}},
    {"UniqueIdInputOnly", IOCTL_ADAPTER_GET_UNIQUE_ID, 128, 7, 0, kInvalidData, 0, false, {}},
    // The answer is the information value: the maximum packet size.
    {"ReadSizeNoBuffers", IOCTL_ADAPTER_GET_READ_SIZE, 0, 0, 0, S_OK, 64, false, {}},
    {"ReadSizeWithBuffers", IOCTL_ADAPTER_GET_READ_SIZE, 4, 7, 16, S_OK, 64, false, {}},
    {"ReadSizeLargeOutput", IOCTL_ADAPTER_GET_READ_SIZE, 0, 0, 512, S_OK, 64, false, {}},
    {"BaudRateNoInput", IOCTL_SERIAL_SET_BAUD_RATE, 0, 0, 0, kInvalidData, 0, false, {}},
    {"BaudRateTwoBytes", IOCTL_SERIAL_SET_BAUD_RATE, 2, 9600, 0, kInvalidData, 0, false, {}},
    {"BaudRateFourBytes", IOCTL_SERIAL_SET_BAUD_RATE, 4, 9600, 0, S_OK, 0, false, {kBaudLow, kBaudHigh}},
    {"BaudRateFourBytesWithOutput", IOCTL_SERIAL_SET_BAUD_RATE, 4, 9600, 8, S_OK, 0, false, {kBaudLow, kBaudHigh}},
    {"BaudRateEightBytes", IOCTL_SERIAL_SET_BAUD_RATE, 8, 9600, 0, kInvalidData, 0, false, {}},
    {"BaudRateZero", IOCTL_SERIAL_SET_BAUD_RATE, 4, 0, 0, E_INVALIDARG, 0, false, {}},
    {"ResetNoBuffers", IOCTL_SERIAL_RESET_DEVICE, 0, 0, 0, S_OK, 0, false, {kReset}},
    {"ResetWithBuffers", IOCTL_SERIAL_RESET_DEVICE, 4, 7, 16, S_OK, 0, false, {kReset}},
    {"UnknownCode", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), 4, 7, 16, E_INVALIDARG,
     0, false, {}},
    {"OtherSerialCode", IOCTL_SERIAL_GET_BAUD_RATE, 0, 0, 4, E_INVALIDARG, 0, false, {}},
    {"PortSetBoundId", IOCTL_VPORT_SET_BOUND_ID, 128, 7, 0, E_INVALIDARG, 0, false, {}},
    {"PortGetBoundId", IOCTL_VPORT_GET_BOUND_ID, 0, 0, 128, E_INVALIDARG, 0, false, {}},
};

class BridgeControlCodeTest : public BridgeTest, public ::testing::WithParamInterface<CodeCase> {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        adapter_ = PlugStarted(simmachine::StandardAdapter(id_));
        ASSERT_TRUE(adapter_);
    }

    std::vector<uint8_t> RequestsSince(size_t before) const
    {
        std::vector<uint8_t> requests;
        std::vector<ControlRecord> log = adapter_.adapter->ControlLog();
        for (size_t i = before; i < log.size(); ++i) {
            requests.push_back(log[i].setup.request);
        }
        return requests;
    }

    const std::u16string id_ = machinetest::TestMachine::NewUniqueId();
    AdapterHandle adapter_;
};

// Buffers filled with a pattern, so that a write to them shows.
std::vector<BYTE> Input(const CodeCase &c)
{
    std::vector<BYTE> in(c.inLength, 0xAB);
    if (!in.empty()) {
        std::memcpy(in.data(), &c.inValue, std::min<size_t>(in.size(), sizeof(c.inValue)));
    }
    return in;
}

// An output buffer of `length` bytes, filled with 0xCC, that the driver did
// not write into. The machine gives the driver a fresh buffer of zeros and
// copies back as many bytes as the request's information value says (the
// read size, which is an answer, not a count of bytes written): those are
// zeros, the rest keeps its pattern.
std::vector<BYTE> Untouched(size_t length, size_t returned)
{
    std::vector<BYTE> out(length, 0xCC);
    std::fill_n(out.begin(), std::min(returned, length), BYTE{0});
    return out;
}

TEST_P(BridgeControlCodeTest, ChecksBuffersAndCompletes)
{
    const CodeCase &c = GetParam();
    // What comes back to a program is cut to its output buffer.
    const ULONG_PTR returned = std::min<ULONG_PTR>(c.information, c.outLength);

    {
        SCOPED_TRACE("DeviceIoControl: the program's view");
        Handle h = OpenBridge();
        const size_t before = adapter_.adapter->ControlLog().size();
        std::vector<BYTE> in = Input(c);
        const std::vector<BYTE> inBefore = in;
        std::vector<BYTE> out(c.outLength, 0xCC);
        Win32Result r = Ioctl(h.get(), c.code, in.empty() ? nullptr : in.data(), c.inLength,
                              out.empty() ? nullptr : out.data(), c.outLength);
        EXPECT_EQ(r.ok, SUCCEEDED(c.status) ? TRUE : FALSE);
        EXPECT_EQ(r.error, winplat::Win32ErrorFromHResult(c.status));
        if (SUCCEEDED(c.status)) {
            EXPECT_EQ(r.bytes, returned);
        }
        EXPECT_EQ(in, inBefore);
        if (c.outputIsId) {
            EXPECT_EQ(out, IdBytes(id_));
        } else {
            EXPECT_EQ(out, Untouched(c.outLength, returned));
        }
        EXPECT_EQ(RequestsSince(before), c.requests);
    }
    {
        SCOPED_TRACE("the machine's view: the HRESULT the request completed with");
        simmachine::Machine::FileId file = OpenBridgeFile();
        const size_t before = adapter_.adapter->ControlLog().size();
        std::vector<BYTE> in = Input(c);
        std::vector<BYTE> out(c.outLength, 0xCC);
        ULONG_PTR information = 0xDEADBEEF;
        HRESULT hr = Machine()->DeviceIoControl(file, c.code, in.empty() ? nullptr : in.data(), c.inLength,
                                                out.empty() ? nullptr : out.data(), c.outLength, &information);
        EXPECT_EQ(hr, c.status);
        EXPECT_EQ(information, returned);
        if (c.outputIsId) {
            EXPECT_EQ(out, IdBytes(id_));
        } else {
            EXPECT_EQ(out, Untouched(c.outLength, returned));
        }
        EXPECT_EQ(RequestsSince(before), c.requests);
        Machine()->CloseFile(file);
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, BridgeControlCodeTest, ::testing::ValuesIn(kCodeCases),
                         [](const ::testing::TestParamInfo<CodeCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bridgetest
