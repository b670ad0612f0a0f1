// The adapter's descriptor tables and the layouts the driver tests build on.
#include <gtest/gtest.h>

#include <stdexcept>

#include "machine/usbadapter.h"
#include "usbtestutil.h"

using namespace simmachine;

namespace {

// Matches only when class, subclass and protocol all agree, so an interface with class 0xFF but a
// different subclass or protocol does not count as the vendor interface.
bool IsVendor(const InterfaceDescriptor &i)
{
    return i.interfaceClass == 0xFF && i.subClass == 0x01 && i.protocol == 0x02;
}

TEST(UsbDescriptors, StandardAdapterIsTheVendorInterfaceWithTwoBulkEndpoints)
{
    const AdapterDescription d = StandardAdapter(u"ABC");
    EXPECT_EQ(d.vendorId, 0x2B7D);
    EXPECT_EQ(d.productId, 0x7A4D);
    ASSERT_EQ(d.interfaces.size(), 1u);
    const InterfaceDescriptor &i = d.interfaces[0];
    EXPECT_EQ(i.number, 0);
    EXPECT_TRUE(IsVendor(i));
    ASSERT_EQ(i.endpoints.size(), 2u);
    // Bit 7 of a USB endpoint address marks IN, so 0x81 is IN and 0x02 is OUT. Attributes 0x02 is
    // bulk in the USB standard, which the IsIn and Type checks below confirm.
    EXPECT_EQ(i.endpoints[0], (EndpointDescriptor{0x81, 0x02, 64, 0}));
    EXPECT_EQ(i.endpoints[1], (EndpointDescriptor{0x02, 0x02, 64, 0}));
    EXPECT_TRUE(i.endpoints[0].IsIn());
    EXPECT_FALSE(i.endpoints[1].IsIn());
    EXPECT_EQ(i.endpoints[1].Type(), usb::TransferType::Bulk);
    EXPECT_EQ(d.uniqueId, u"ABC");
    EXPECT_TRUE(d.loopback);
}

// What a driver choosing the vendor interface and its pipes would find.
TEST(UsbDescriptors, OddLayoutsHaveTheShapeTheirNamesPromise)
{
    struct Row {
        const char *label;
        AdapterDescription description;
        int vendorIndex;  // -1: none
        int bulkIn, bulkOut, interrupt;
        // The max packet size of the last bulk IN endpoint in descriptor order, or 0 when there is
        // none. In "two bulk in", 512 means the second bulk IN is the one with the larger packets.
        uint16_t lastBulkInPacket;
    };
    const Row rows[] = {
        {"standard", StandardAdapter(u"x"), 0, 1, 1, 0, 64},
        {"vendor second", layouts::VendorInterfaceSecond(u"x"), 1, 1, 1, 0, 64},
        {"interrupt endpoint", layouts::WithInterruptEndpoint(u"x"), 0, 1, 1, 1, 64},
        {"two bulk in", layouts::TwoBulkIn(u"x"), 0, 2, 1, 0, 512},
        {"no bulk out", layouts::NoBulkOut(u"x"), 0, 1, 0, 0, 64},
        {"no vendor interface", layouts::NoVendorInterface(u"x"), -1, 0, 0, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        int vendorIndex = -1;
        // The scan stops at the first vendor interface, so the expected index is the first match,
        // not any later one.
        for (size_t n = 0; n < row.description.interfaces.size(); ++n) {
            if (IsVendor(row.description.interfaces[n])) {
                vendorIndex = static_cast<int>(n);
                break;
            }
        }
        ASSERT_EQ(vendorIndex, row.vendorIndex);
        int bulkIn = 0, bulkOut = 0, interrupt = 0;
        uint16_t lastBulkInPacket = 0;
        // With no vendor interface, every count stays 0, which is what the last row expects.
        if (vendorIndex >= 0) {
            const InterfaceDescriptor &vendor = row.description.interfaces[vendorIndex];
            // An interface's number must equal its position. In "vendor second", the vendor
            // interface is at index 1 and is numbered 1.
            EXPECT_EQ(vendor.number, vendorIndex);
            for (const EndpointDescriptor &e : vendor.endpoints) {
                // Any bulk endpoint that is not IN counts as OUT. Interrupt endpoints count
                // whatever their direction, and other transfer types are ignored.
                if (e.Type() == usb::TransferType::Bulk && e.IsIn()) {
                    ++bulkIn;
                    lastBulkInPacket = e.maxPacketSize;
                } else if (e.Type() == usb::TransferType::Bulk) {
                    ++bulkOut;
                } else if (e.Type() == usb::TransferType::Interrupt) {
                    ++interrupt;
                }
            }
        }
        EXPECT_EQ(bulkIn, row.bulkIn);
        EXPECT_EQ(bulkOut, row.bulkOut);
        EXPECT_EQ(interrupt, row.interrupt);
        EXPECT_EQ(lastBulkInPacket, row.lastBulkInPacket);
    }
}

TEST(UsbDescriptors, MadeUniqueIdsHaveTheAskedLengthAndDifferBySeed)
{
    // Without a length the id is 64 code units long.
    EXPECT_EQ(MakeUniqueId(u"a").size(), 64u);
    EXPECT_EQ(MakeUniqueId(u"a", 10).size(), 10u);
    EXPECT_EQ(MakeUniqueId(u"a", 200).size(), 200u);
    EXPECT_NE(MakeUniqueId(u"a"), MakeUniqueId(u"b"));
    // "node7" (5) plus "-" (1) plus "0123" (4) gives the asked 10.
    EXPECT_EQ(MakeUniqueId(u"node7", 10), u"node7-0123");
}

TEST(UsbDescriptors, AdapterRefusesAnIdNoStringDescriptorCanHold)
{
    // Exactly kMaxStringCodeUnits is accepted. One unit more makes the constructor throw.
    EXPECT_NO_THROW(SimUsbAdapter(StandardAdapter(MakeUniqueId(u"max", usb::kMaxStringCodeUnits))));
    EXPECT_THROW(SimUsbAdapter(StandardAdapter(MakeUniqueId(u"big", usb::kMaxStringCodeUnits + 1))),
                 std::invalid_argument);
}

TEST(UsbDescriptors, StatusesPrintByName)
{
    EXPECT_STREQ(ToString(TransferStatus::Success), "Success");
    EXPECT_STREQ(ToString(TransferStatus::Stall), "Stall");
    EXPECT_STREQ(ToString(TransferStatus::Error), "Error");
    EXPECT_STREQ(ToString(TransferStatus::DeviceGone), "DeviceGone");
    EXPECT_STREQ(ToString(TransferStatus::Cancelled), "Cancelled");
    // A result prints as its status name, a slash and the byte count.
    EXPECT_EQ(::testing::PrintToString(TransferResult{TransferStatus::Stall, 0}), "Stall/0");
}

}  // namespace
