// The framework's two ports to the machine it runs on: where property stores
// keep their values, and the USB function behind a USB device node. The
// framework owns them and speaks only these terms; the machine implements
// them over its registry and its simulated adapters.
#pragma once

#include <windows.h>
#include <winusb.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "win32/regvalue.h"

namespace umdf {

// ---- Property stores ------------------------------------------------------------------------
//
// Keys are named by full registry paths ("HKLM\SYSTEM\...\Device Parameters");
// values are in the Win32 data formats. Results are Win32 error codes. Every
// call may be made from any thread, concurrently, with no framework lock held.
class PropertyStorePort {
public:
    // ERROR_SUCCESS when the key exists, else ERROR_FILE_NOT_FOUND (or a
    // path error).
    virtual LONG OpenKey(std::u16string_view path) = 0;
    // Creates the key and every missing key above it, volatile (gone at the
    // next machine start) or not; an existing key is opened as it is, and
    // *created (when not null) says which.
    virtual LONG CreateKey(std::u16string_view path, bool isVolatile, bool *created) = 0;
    // The empty name is the key's default value. A missing key or value is
    // ERROR_FILE_NOT_FOUND.
    virtual LONG GetValue(std::u16string_view path, std::u16string_view name, winplat::RegValue *value) = 0;
    virtual LONG SetValue(std::u16string_view path, std::u16string_view name, const winplat::RegValue &value) = 0;
    virtual LONG DeleteValue(std::u16string_view path, std::u16string_view name) = 0;

protected:
    ~PropertyStorePort() = default;
};

// ---- USB functions ---------------------------------------------------------------------------

struct UsbEndpointLayout {
    uint8_t address = 0;     // bit 7 set for IN
    uint8_t attributes = 0;  // transfer type in bits 0-1
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;

    bool IsIn() const { return (address & 0x80) != 0; }
};

struct UsbInterfaceLayout {
    uint8_t number = 0;
    uint8_t alternateSetting = 0;
    uint8_t interfaceClass = 0;
    uint8_t subClass = 0;
    uint8_t protocol = 0;
    std::vector<UsbEndpointLayout> endpoints;
};

// How a transfer ended.
enum class UsbTransferStatus : uint8_t {
    Success,
    Stall,      // the function refused the request
    Error,      // a bad endpoint or arguments, or a bus error
    Unplugged,  // the function has left the bus
    Cancelled,  // CancelTransfer took it back
};

struct UsbTransferResult {
    UsbTransferStatus status = UsbTransferStatus::Error;
    uint32_t bytesTransferred = 0;
};

// Runs exactly once per submitted transfer, on a thread of the function's
// (never inside the call that submits or cancels, never with the function's
// own lock held); it may submit the next transfer.
using UsbTransferCompletion = std::function<void(const UsbTransferResult &)>;
// Never 0.
using UsbTransferId = uint64_t;

// One USB function. Every call may be made from any thread; the framework
// may call it with its own lock held (the lock order is the framework's lock,
// then the function's).
class UsbFunctionPort {
public:
    virtual ~UsbFunctionPort() = default;

    // The function's interfaces in the order it reports them; the index is
    // the interface index a host enumerates with. Never changes.
    virtual const std::vector<UsbInterfaceLayout> &Interfaces() const = 0;

    // One control transfer on the default pipe, carried out before it
    // returns (it may block). The data stage is at most
    // min(setup.Length, length) bytes of `data`; an IN transfer writes into
    // `data` only when it succeeds.
    virtual UsbTransferResult ControlTransfer(const WINUSB_SETUP_PACKET &setup, uint8_t *data, uint32_t length) = 0;

    // A bulk transfer on the endpoint (its direction is in its address),
    // returned at once; the caller keeps `data` valid until `completion` has
    // run. An IN transfer completes as soon as the function has data.
    virtual UsbTransferId SubmitBulk(uint8_t endpointAddress, uint8_t *data, uint32_t length,
                                     UsbTransferCompletion completion) = 0;

    // Ends a pending transfer with Cancelled. False, changing nothing, when
    // it has already finished (its completion may still be on its way).
    virtual bool CancelTransfer(UsbTransferId id) = 0;
};

}  // namespace umdf
