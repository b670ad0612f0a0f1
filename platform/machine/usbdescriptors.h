// Descriptor data of the simulated USB adapter.
//
// An adapter is described by plain data: the tables below are aggregates, so a
// test writes an odd layout as a braced initializer and the adapter model
// answers from it. Nothing here knows about the driver framework.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simmachine {

namespace usb {

// bEndpointAddress: bit 7 set for IN (device to host), bits 0-3 the number.
inline constexpr uint8_t kEndpointDirectionIn = 0x80;

// bmAttributes bits 0-1.
enum class TransferType : uint8_t {
    Control = 0,
    Isochronous = 1,
    Bulk = 2,
    Interrupt = 3,
};

const char *ToString(TransferType type);

inline constexpr uint16_t kVendorId = 0x2B7D;
inline constexpr uint16_t kProductId = 0x7A4D;

// The adapter's vendor interface.
inline constexpr uint8_t kVendorClass = 0xFF;
inline constexpr uint8_t kVendorSubClass = 0x01;
inline constexpr uint8_t kVendorProtocol = 0x02;

// A string descriptor's bLength is one byte, so its text holds at most
// (255 - 2) / 2 code units.
inline constexpr size_t kMaxStringCodeUnits = 126;

// The receive FIFO of the standard adapter.
inline constexpr uint32_t kDefaultReceiveFifoSize = 4096;
// Its transmit FIFO: bulk OUT data waits here for the line.
inline constexpr uint32_t kDefaultTransmitFifoSize = 256;
// The line's rate until the host sets one.
inline constexpr uint32_t kPowerOnBaudRate = 115200;

}  // namespace usb

struct EndpointDescriptor {
    uint8_t address = 0;        // bit 7 = IN
    uint8_t attributes = 0;     // transfer type in bits 0-1
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;

    constexpr bool IsIn() const { return (address & usb::kEndpointDirectionIn) != 0; }
    constexpr usb::TransferType Type() const { return static_cast<usb::TransferType>(attributes & 0x03); }
    constexpr bool operator==(const EndpointDescriptor &) const = default;
};

// How the serial line behind the adapter sends.
enum class LineKind : uint8_t {
    // At the baud rate last set (10 bits a byte): bulk OUT data is taken only
    // as the transmit FIFO drains, and reaches the far end byte by byte, as
    // on real hardware.
    Paced,
    // Bulk OUT data is taken and reaches the far end at once, however fast it
    // comes: for tests that want speed, not timing.
    Unpaced,
};

struct InterfaceDescriptor {
    uint8_t number = 0;
    uint8_t alternateSetting = 0;
    uint8_t interfaceClass = 0;
    uint8_t subClass = 0;
    uint8_t protocol = 0;
    std::vector<EndpointDescriptor> endpoints;

    bool operator==(const InterfaceDescriptor &) const = default;
};

// Everything that makes one adapter. The adapter copies it when it is built
// and never changes its copy.
struct AdapterDescription {
    uint16_t vendorId = usb::kVendorId;
    uint16_t productId = usb::kProductId;
    // In the order the device reports them; the index into this vector is the
    // interface index a host enumerates with.
    std::vector<InterfaceDescriptor> interfaces;
    // Content of string descriptor 3 (language 0x0409): the unique id as
    // UTF-16 code units, at most usb::kMaxStringCodeUnits (64 give the
    // 130-byte descriptor a real adapter has). Empty optional: the adapter
    // stalls the request for it.
    std::optional<std::u16string> uniqueId;
    uint32_t receiveFifoSize = usb::kDefaultReceiveFifoSize;
    // Bytes sent on bulk OUT come back on the receive line.
    bool loopback = true;
    LineKind line = LineKind::Paced;
    // Bytes of bulk OUT data the paced line holds before it sends them; at
    // least 1.
    uint32_t transmitFifoSize = usb::kDefaultTransmitFifoSize;
};

// Endpoint and interface makers, for writing layouts briefly.
constexpr EndpointDescriptor BulkIn(uint8_t number, uint16_t maxPacketSize = 64)
{
    return {static_cast<uint8_t>(usb::kEndpointDirectionIn | number), static_cast<uint8_t>(usb::TransferType::Bulk),
            maxPacketSize, 0};
}

constexpr EndpointDescriptor BulkOut(uint8_t number, uint16_t maxPacketSize = 64)
{
    return {number, static_cast<uint8_t>(usb::TransferType::Bulk), maxPacketSize, 0};
}

constexpr EndpointDescriptor InterruptIn(uint8_t number, uint16_t maxPacketSize = 8, uint8_t interval = 10)
{
    return {static_cast<uint8_t>(usb::kEndpointDirectionIn | number),
            static_cast<uint8_t>(usb::TransferType::Interrupt), maxPacketSize, interval};
}

// The vendor interface (class 0xFF, subclass 0x01, protocol 0x02).
InterfaceDescriptor VendorInterface(uint8_t number, std::vector<EndpointDescriptor> endpoints);

// An interface that is not the vendor interface (a communications-class
// interface with one interrupt endpoint), to stand in front of it.
InterfaceDescriptor OtherInterface(uint8_t number);

// The standard adapter: interface 0 is the vendor interface with bulk IN 0x81
// and bulk OUT 0x02, 64-byte packets each; loopback on.
AdapterDescription StandardAdapter(std::u16string uniqueId);

// An id of `codeUnits` code units, made from `seed` so different adapters get
// different ids: "<seed>-0123456789ABCDEF..." cut or repeated to length.
std::u16string MakeUniqueId(std::u16string_view seed, size_t codeUnits = 64);

// Odd layouts, each a variation of the standard adapter.
namespace layouts {

// Interface 0 is another interface; the vendor interface is number 1 at
// index 1.
AdapterDescription VendorInterfaceSecond(std::u16string uniqueId);

// The vendor interface has an interrupt IN endpoint 0x83 between its bulk
// IN and bulk OUT endpoints.
AdapterDescription WithInterruptEndpoint(std::u16string uniqueId);

// Two bulk IN endpoints: 0x81 with 64-byte packets, then 0x83 with 512-byte
// packets, then bulk OUT 0x02.
AdapterDescription TwoBulkIn(std::u16string uniqueId);

// The vendor interface has bulk IN 0x81 only.
AdapterDescription NoBulkOut(std::u16string uniqueId);

// One interface, not the vendor interface.
AdapterDescription NoVendorInterface(std::u16string uniqueId);

}  // namespace layouts

}  // namespace simmachine
