// The machine's wire protocol between programs (the client library, simctl)
// and the machine daemon, over a Unix stream socket.
//
// Every message is a frame: a 32-bit little-endian length, then that many
// bytes of body. A body is a one-byte message type, a 32-bit request id, and
// the type's fields in order. Fields: little-endian integers, byte strings and
// UTF-16 strings as a 32-bit count then the units, UTF-8 text likewise, GUIDs
// as 16 bytes in their Windows memory layout. A body longer than
// kMaxMessage, a field running past its body, bytes left over after the last
// field, an unknown type: each is malformed; the daemon answers it with an
// Error message naming the fault and ends that connection only.
//
// A connection starts with Hello (magic, version) from the client; the daemon
// answers Welcome, or Error and closes when the version is not its own. Then
// the client sends requests, each with an id of its choosing that is not
// waiting for a reply (ids let several threads of a program call at once);
// the daemon answers each with exactly one Reply carrying the same id, in
// whatever order they complete. Pushes (device changes, trace messages) come
// with id 0 at any time after the request that asked for them.
//
// Hand-written framing: it is a few dozen lines of bounds-checked reads,
// each field is checked where it is read, and the format carries nothing a
// schema library would add value to.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace simwire {

constexpr std::uint32_t kMagic = 0x4D4C5253;  // "SRLM"
constexpr std::uint32_t kVersion = 1;
// Enough for the largest request buffer (1 MiB) and its fields.
constexpr std::uint32_t kMaxMessage = (1u << 20) + 64 * 1024;
constexpr size_t kFrameHeader = 4;

enum class Type : std::uint8_t {
    // Handshake and daemon messages.
    Hello = 1,    // magic u32, version u32
    Welcome = 2,  // version u32
    Error = 3,    // text: a protocol fault; the daemon closes the connection after it
    Reply = 4,    // status u32, then the request's results
    DeviceChangePush = 5,  // kind u8 (0 arrival, 1 removal complete), class GUID, path
    TracePush = 6,         // text: one trace message, formatted
    // Device I/O: status is an HRESULT.
    Open = 10,   // name, access u32, share u32 -> file u64
    Read = 11,   // file u64, length u32 -> data
    Write = 12,  // file u64, data -> information u64
    Ioctl = 13,  // file u64, code u32, input, outputLength u32 -> data
    Close = 14,  // file u64 -> (nothing)
    // Device information: status is a Win32 error.
    FindDevice = 20,                 // instance id -> instance id, class GUID
    GetDeviceProperty = 21,          // instance id, property u32 -> type u32, data
    EnumerateInterfaceDevices = 22,  // class GUID -> count u32, (instance id, class GUID)*
    EnumerateDeviceInterfaces = 23,  // instance id, class GUID -> count u32, (path, class GUID, enabled u8)*
    OpenDeviceKey = 24,              // instance id, key type u32 -> key path
    QueryValue = 25,                 // key path, name -> type u32, data
    SetValue = 26,                   // key path, name, type u32, data
    GetSystemFacts = 27,             // -> major, minor, build u32, sp major, sp minor, arch u16
    Subscribe = 28,                  // device changes are pushed from now on
    Unsubscribe = 29,
    RegisterRootDevice = 30,  // class name, class GUID, count u32, hardware id* -> instance id
    UpdateDriver = 31,        // hardware id, INF path
    RemoveDevice = 32,        // instance id
    GetInfClass = 33,         // INF path -> class name, class GUID
    // Administration (simctl): status is an HRESULT, then a text.
    Plug = 40,        // unique id, layout text, line text -> text, instance id
    Unplug = 41,      // unique id -> text
    List = 42,        // -> text
    Trace = 43,       // driver text, level u8, flags u32 -> text; then TracePush
    SetVersion = 44,  // major u32, minor u32, service pack u16, build u32 (0: unchanged) -> text
    SetArch = 45,     // architecture u16 -> text
    Stop = 46,        // -> text; the daemon shuts down after replying
};

// The body of one message, built field by field.
class Writer {
public:
    Writer(Type type, std::uint32_t id)
    {
        U8(static_cast<std::uint8_t>(type));
        U32(id);
    }
    Writer &U8(std::uint8_t v) { return Raw(&v, 1); }
    Writer &U16(std::uint16_t v) { return Int(v); }
    Writer &U32(std::uint32_t v) { return Int(v); }
    Writer &U64(std::uint64_t v) { return Int(v); }
    Writer &Bytes(const void *data, size_t size)
    {
        U32(static_cast<std::uint32_t>(size));
        return Raw(data, size);
    }
    Writer &Bytes(const std::vector<BYTE> &v) { return Bytes(v.data(), v.size()); }
    Writer &Text(std::string_view s) { return Bytes(s.data(), s.size()); }
    Writer &Wide(std::u16string_view s)
    {
        U32(static_cast<std::uint32_t>(s.size()));
        for (char16_t c : s) {
            U16(static_cast<std::uint16_t>(c));
        }
        return *this;
    }
    Writer &Guid(const GUID &g) { return Raw(&g, sizeof g); }

    size_t Size() const { return body_.size(); }
    // The frame: length then body.
    std::vector<BYTE> Frame() const;

private:
    template <class T>
    Writer &Int(T v)
    {
        BYTE b[sizeof(T)];
        for (size_t i = 0; i < sizeof(T); ++i) {
            b[i] = static_cast<BYTE>(static_cast<std::uint64_t>(v) >> (8 * i));
        }
        return Raw(b, sizeof b);
    }
    Writer &Raw(const void *data, size_t size)
    {
        if (size != 0) {
            const size_t at = body_.size();
            body_.resize(at + size);
            std::memcpy(body_.data() + at, data, size);
        }
        return *this;
    }
    std::vector<BYTE> body_;
};

// Reads a body field by field. The first fault sticks: later reads return
// zero values, and Fault() names what went wrong.
class Reader {
public:
    Reader(const BYTE *data, size_t size) : p_(data), end_(data + size) {}
    explicit Reader(const std::vector<BYTE> &body) : Reader(body.data(), body.size()) {}

    std::uint8_t U8() { return Int<std::uint8_t>("a byte"); }
    std::uint16_t U16() { return Int<std::uint16_t>("a 16-bit value"); }
    std::uint32_t U32() { return Int<std::uint32_t>("a 32-bit value"); }
    std::uint64_t U64() { return Int<std::uint64_t>("a 64-bit value"); }
    std::vector<BYTE> Bytes();
    std::string Text();
    std::u16string Wide();
    GUID Guid();

    // Everything read, nothing left over, no fault.
    bool Finish();
    bool Ok() const { return fault_.empty(); }
    const std::string &Fault() const { return fault_; }

private:
    template <class T>
    T Int(const char *what)
    {
        if (!Need(sizeof(T), what)) {
            return 0;
        }
        std::uint64_t v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
        }
        p_ += sizeof(T);
        return static_cast<T>(v);
    }
    bool Need(size_t n, const char *what);

    const BYTE *p_;
    const BYTE *end_;
    std::string fault_;
};

// ---- Socket helpers (blocking; retried on EINTR) -----------------------------------

// Writes all of `data`; false when the peer is gone. Never raises SIGPIPE.
bool SendAll(int fd, const void *data, size_t size);

enum class RecvStatus { Ok, Closed, Malformed, Error };
// Reads one frame's body. Closed: the peer closed between frames. Malformed:
// a length of zero or above kMaxMessage, or the peer closed inside a frame
// (*fault says which).
RecvStatus RecvFrame(int fd, std::vector<BYTE> *body, std::string *fault);

// The state directory: `option` if not empty, else $SERIALS_MACHINE_DIR,
// else $XDG_STATE_HOME/serials, else ~/.local/state/serials. Empty when none
// can be found (no HOME).
std::string StateDirectory(const std::string &option = {});
std::string SocketPath(const std::string &stateDirectory);

}  // namespace simwire
