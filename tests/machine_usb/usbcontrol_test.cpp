// Control transfers on the adapter's default pipe.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "machine/usbadapter.h"
#include "usbtestutil.h"

using namespace simmachine;
using usbtest::MakeAdapter;

namespace {

// Buffers are prefilled with this byte, so bytes a request should not write stay visible.
constexpr uint8_t kSentinel = 0xCC;

// A device-to-host GET_DESCRIPTOR (request 6) for string descriptor index 3 in language 0x0409;
// wLength defaults to 130, the size of a 64-code-unit id's descriptor.
constexpr SetupPacket UniqueIdRequest(uint16_t wLength = 130) { return {0x80, 0x06, 0x0303, 0x0409, wLength}; }
// 0x41 is a host-to-device vendor request addressed to an interface, with no data stage.
constexpr SetupPacket Vendor(uint8_t request, uint16_t value, uint16_t index = 0) { return {0x41, request, value, index, 0}; }

// Issues a control request with no data buffer and returns its result.
TransferResult Send(SimUsbAdapter &adapter, const SetupPacket &setup)
{
    return adapter.ControlTransfer(setup, nullptr, 0);
}

// The bytes a string descriptor with this text consists of.
std::vector<uint8_t> StringDescriptor(const std::u16string &text)
{
    // bLength is 2 plus 2 bytes per UTF-16 code unit, then descriptor type 3 (string), then each
    // code unit low byte first; for example 10 code units give 22 bytes.
    std::vector<uint8_t> bytes{static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
}

TEST(UsbControl, UniqueIdStringDescriptor)
{
    struct Row {
        const char *label;
        std::optional<std::u16string> id;
        uint16_t wLength;
        uint32_t bufferLength;
        TransferStatus status;
        uint32_t bytes;
    };
    const std::u16string id64 = MakeUniqueId(u"sixty-four");
    // Code units above 0xFF show the byte order.
    const std::u16string id10 = u"ID\u4E2D\u00E9-12345";
    // id64 gives 2 + 128 = 130 bytes; id10 gives 22; the empty id gives the 2-byte header; no id
    // stalls; 70 code units make 142 bytes, cut to wLength 130; 126 code units make 254, within
    // wLength 255 and the 300-byte buffer.
    const Row rows[] = {
        {"64 code units: the full 130-byte descriptor", id64, 130, 130, TransferStatus::Success, 130},
        {"10 code units: 22 bytes", id10, 130, 130, TransferStatus::Success, 22},
        {"empty id: the header alone", u"", 130, 130, TransferStatus::Success, 2},
        {"stalled", std::nullopt, 130, 130, TransferStatus::Stall, 0},
        {"cut to wLength, mid code unit", id64, 9, 130, TransferStatus::Success, 9},
        {"cut to the caller's buffer", id64, 130, 20, TransferStatus::Success, 20},
        {"70 code units cut to wLength", MakeUniqueId(u"seventy", 70), 130, 130, TransferStatus::Success, 130},
        {"126 code units: the longest", MakeUniqueId(u"long", 126), 255, 300, TransferStatus::Success, 254},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        AdapterDescription d = StandardAdapter(u"");
        // A nullopt uniqueId gives the adapter no id, and the request then stalls.
        d.uniqueId = row.id;
        auto adapter = MakeAdapter(d);
        std::array<uint8_t, 300> buffer;
        buffer.fill(kSentinel);

        const TransferResult result = adapter->ControlTransfer(UniqueIdRequest(row.wLength), buffer.data(), row.bufferLength);

        EXPECT_EQ(result, (TransferResult{row.status, row.bytes}));
        // The expected buffer holds the descriptor's first row.bytes bytes followed by sentinels;
        // with no id it is all sentinels.
        std::vector<uint8_t> expected(buffer.size(), kSentinel);
        if (row.id) {
            const std::vector<uint8_t> descriptor = StringDescriptor(*row.id);
            std::copy_n(descriptor.begin(), row.bytes, expected.begin());
        }
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), expected);
        ASSERT_EQ(adapter->ControlLog().size(), 1u);
        // The request gets exactly one log record, holding its setup packet and its result.
        EXPECT_EQ(adapter->ControlLog()[0], (ControlRecord{UniqueIdRequest(row.wLength), result}));
    }
}

TEST(UsbControl, UnknownRequestsStallLeaveStateAloneAndAreTraced)
{
    // Each packet is one the adapter does not accept, and each must be refused the same way.
    const SetupPacket rows[] = {
        {0x41, 0x55, 0, 0, 0},              // unknown vendor request
        {0x41, 0xA1, 2, 0, 0},              // 0xA1 with a wValue other than 0 or 1
        {0xC1, 0xA1, 0, 0, 0},              // vendor request in the IN direction
        {0x41, 0x9A, 0x2580, 0, 4},         // baud half with a data stage
        {0x80, 0x06, 0x0100, 0, 18},        // device descriptor
        {0x80, 0x06, 0x0302, 0x0409, 130},  // string index 2
        {0x80, 0x06, 0x0303, 0x0407, 130},  // another language
        {0x00, 0x09, 1, 0, 0},              // SET_CONFIGURATION
    };
    for (const SetupPacket &setup : rows) {
        SCOPED_TRACE(::testing::PrintToString(setup));
        std::vector<UsbTraceRecord> sunk;
        auto adapter = MakeAdapter(StandardAdapter(MakeUniqueId(u"u")));
        // The sink is handed each trace record as it is made, alongside TraceLog.
        adapter->SetTraceSink([&](const UsbTraceRecord &r) { sunk.push_back(r); });
        std::array<uint8_t, 130> buffer;
        buffer.fill(kSentinel);

        // The buffer length follows wLength, so the rows without a data stage pass 0.
        const TransferResult result = adapter->ControlTransfer(setup, buffer.data(), setup.length);

        EXPECT_EQ(result, (TransferResult{TransferStatus::Stall, 0}));
        // A stall writes nothing to the buffer and leaves the baud rate and the startup and reset
        // counts at zero.
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kSentinel), 130);
        EXPECT_EQ(adapter->BaudRate(), 0u);
        EXPECT_EQ(adapter->StartupCount(), 0u);
        EXPECT_EQ(adapter->ResetCount(), 0u);
        EXPECT_EQ(adapter->ControlLog(), (std::vector<ControlRecord>{{setup, result}}));
        ASSERT_EQ(sunk.size(), 1u);
        EXPECT_EQ(sunk[0].point, UsbTracePoint::ControlUnknown);
        // rfind with position 0 returning 0 means the trace text starts with that prefix.
        EXPECT_EQ(sunk[0].text.rfind("usb.control.unknown", 0), 0u) << sunk[0].text;
        EXPECT_EQ(adapter->TraceLog().size(), 1u);
    }
}

TEST(UsbControl, BaudRateIsAssembledFromItsHalves)
{
    struct Row {
        uint32_t rate;
        uint16_t low, high;
    };
    // Each rate is split into 16-bit halves: 9600 = 0x2580, 115200 = 0x0001C200, 921600 =
    // 0x000E1000.
    const Row rows[] = {{9600, 0x2580, 0x0000}, {115200, 0xC200, 0x0001}, {921600, 0x1000, 0x000E}};
    auto adapter = MakeAdapter(StandardAdapter(MakeUniqueId(u"baud")));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rate);
        // The halves carry the vendor interface's number in wIndex.
        EXPECT_EQ(Send(*adapter, Vendor(0x9A, row.low, 1)).status, TransferStatus::Success);
        EXPECT_EQ(Send(*adapter, Vendor(0x9B, row.high, 1)).status, TransferStatus::Success);
        EXPECT_EQ(adapter->BaudRate(), row.rate);
    }
    // Each request replaces its own half only.
    EXPECT_EQ(Send(*adapter, Vendor(0x9A, 0xC200)).status, TransferStatus::Success);
    EXPECT_EQ(adapter->BaudRate(), 0x000EC200u);
    EXPECT_EQ(Send(*adapter, Vendor(0x9B, 0x0001)).status, TransferStatus::Success);
    EXPECT_EQ(adapter->BaudRate(), 115200u);
}

TEST(UsbControl, StartupsAndResetsAreCountedApart)
{
    auto adapter = MakeAdapter(StandardAdapter(MakeUniqueId(u"reset")));
    // wValue 0 counts a startup and 1 a reset, whatever wIndex holds, so one startup and three
    // resets.
    EXPECT_EQ(Send(*adapter, Vendor(0xA1, 0, 1)), (TransferResult{TransferStatus::Success, 0}));
    EXPECT_EQ(Send(*adapter, Vendor(0xA1, 1, 0)), (TransferResult{TransferStatus::Success, 0}));
    EXPECT_EQ(Send(*adapter, Vendor(0xA1, 1, 0)), (TransferResult{TransferStatus::Success, 0}));
    EXPECT_EQ(Send(*adapter, Vendor(0xA1, 1, 3)), (TransferResult{TransferStatus::Success, 0}));
    EXPECT_EQ(adapter->StartupCount(), 1u);
    EXPECT_EQ(adapter->ResetCount(), 3u);
}

TEST(UsbControl, LogKeepsEveryRequestInOrderWithItsOutcome)
{
    auto adapter = MakeAdapter(StandardAdapter(MakeUniqueId(u"log", 10)));
    std::array<uint8_t, 130> buffer{};
    Send(*adapter, Vendor(0xA1, 0));
    adapter->ControlTransfer(UniqueIdRequest(), buffer.data(), 130);
    Send(*adapter, Vendor(0x77, 5));
    Send(*adapter, Vendor(0x9A, 0x2580));
    // A nonzero length with a null buffer completes as Error, not Stall, and is still logged.
    adapter->ControlTransfer(Vendor(0x9B, 0), nullptr, 4);  // a length without a buffer

    // The unique id has 10 code units, so the descriptor read returns 2 + 20 = 22 bytes; the
    // unknown request 0x77 stalls.
    const std::vector<ControlRecord> expected{
        {Vendor(0xA1, 0), {TransferStatus::Success, 0}},
        {UniqueIdRequest(), {TransferStatus::Success, 22}},
        {Vendor(0x77, 5), {TransferStatus::Stall, 0}},
        {Vendor(0x9A, 0x2580), {TransferStatus::Success, 0}},
        {Vendor(0x9B, 0), {TransferStatus::Error, 0}},
    };
    EXPECT_EQ(adapter->ControlLog(), expected);
}

TEST(UsbControl, InjectedStalls)
{
    struct Step {
        SetupPacket setup;
        TransferStatus status;
    };
    struct Row {
        const char *label;
        uint8_t request;
        std::optional<uint16_t> value;
        int times;
        std::vector<Step> steps;
        uint32_t baud, startups, resets;
    };
    // In the first row, with no wValue and kAlways, every 0x9A stalls whatever its value, so only
    // the high half 0x0001 lands and the rate is 0x00010000.
    const Row rows[] = {
        {"every baud low half",
         0x9A,
         std::nullopt,
         SimUsbAdapter::kAlways,
         {{Vendor(0x9A, 0x2580), TransferStatus::Stall},
          {Vendor(0x9B, 0x0001), TransferStatus::Success},
          {Vendor(0x9A, 0xC200), TransferStatus::Stall},
          {Vendor(0x9A, 0xC200), TransferStatus::Stall}},
         0x00010000,
         0,
         0},
        {"the next two resets, not the start-up",
         0xA1,
         1,
         2,
         {{Vendor(0xA1, 1), TransferStatus::Stall},
          {Vendor(0xA1, 0), TransferStatus::Success},
          {Vendor(0xA1, 1), TransferStatus::Stall},
          {Vendor(0xA1, 1), TransferStatus::Success}},
         0,
         1,
         1},
        {"the next unique-id read",
         0x06,
         std::nullopt,
         1,
         {{UniqueIdRequest(), TransferStatus::Stall}, {UniqueIdRequest(), TransferStatus::Success}},
         0,
         0,
         0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        auto adapter = MakeAdapter(StandardAdapter(MakeUniqueId(u"stall")));
        // In the second row only wValue 1 is stalled, twice: the first two resets stall, the
        // startup passes, and the third reset succeeds, so one startup and one reset; the third
        // row stalls just the next descriptor read.
        adapter->StallControlRequest(row.request, row.value, row.times);
        for (size_t n = 0; n < row.steps.size(); ++n) {
            SCOPED_TRACE(n);
            std::array<uint8_t, 130> buffer;
            buffer.fill(kSentinel);
            const Step &step = row.steps[n];
            const TransferResult result = adapter->ControlTransfer(step.setup, buffer.data(), step.setup.length);
            EXPECT_EQ(result.status, step.status);
            // A stalled step must report 0 bytes and leave the buffer untouched; a successful one
            // is checked only by its status.
            if (step.status == TransferStatus::Stall) {
                EXPECT_EQ(result.bytesTransferred, 0u);
                EXPECT_EQ(std::count(buffer.begin(), buffer.end(), kSentinel), 130);
            }
        }
        EXPECT_EQ(adapter->BaudRate(), row.baud);
        EXPECT_EQ(adapter->StartupCount(), row.startups);
        EXPECT_EQ(adapter->ResetCount(), row.resets);
    }
}

TEST(UsbControl, ClearedStallsNoLongerApply)
{
    auto adapter = MakeAdapter(StandardAdapter(MakeUniqueId(u"clear")));
    adapter->StallControlRequest(0x9A);
    EXPECT_EQ(Send(*adapter, Vendor(0x9A, 0x2580)).status, TransferStatus::Stall);
    adapter->ClearControlStalls();
    EXPECT_EQ(Send(*adapter, Vendor(0x9A, 0x2580)).status, TransferStatus::Success);
    // After ClearControlStalls the same request succeeds and sets the low half to 0x2580; the high
    // half is still 0, giving 9600.
    EXPECT_EQ(adapter->BaudRate(), 9600u);
}

}  // namespace
