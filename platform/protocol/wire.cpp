// The machine's wire protocol (see wire.h).
#include "protocol/wire.h"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace simwire {

// Prefixes the body with its size as a four-byte little-endian count. For example, a 300-byte body
// (0x12C) gets the header 2C 01 00 00, followed by the 300 body bytes.
std::vector<BYTE> Writer::Frame() const
{
    std::vector<BYTE> frame(kFrameHeader + body_.size());
    const auto n = static_cast<std::uint32_t>(body_.size());
    for (size_t i = 0; i < kFrameHeader; ++i) {
        frame[i] = static_cast<BYTE>(n >> (8 * i));
    }
    std::memcpy(frame.data() + kFrameHeader, body_.data(), body_.size());
    return frame;
}

// Once a fault is recorded, every later read fails here without looking at the buffer, so the
// first fault's text is the one kept. The remaining length is compared by subtracting the
// pointers, so no pointer is ever formed past end_.
bool Reader::Need(size_t n, const char *what)
{
    if (!fault_.empty()) {
        return false;
    }
    if (static_cast<size_t>(end_ - p_) < n) {
        fault_ = std::string("the message ends inside ") + what;
        return false;
    }
    return true;
}

std::vector<BYTE> Reader::Bytes()
{
    // If reading the count faults, U32 returns 0 and the fault is already set, so Need fails and
    // an empty vector comes back.
    const std::uint32_t n = U32();
    if (!Need(n, "a byte string")) {
        return {};
    }
    std::vector<BYTE> out(p_, p_ + n);
    p_ += n;
    return out;
}

std::string Reader::Text()
{
    const std::uint32_t n = U32();
    if (!Need(n, "a text")) {
        return {};
    }
    std::string out(reinterpret_cast<const char *>(p_), n);
    p_ += n;
    return out;
}

std::u16string Reader::Wide()
{
    const std::uint32_t n = U32();
    // Checked before multiplying: a count near 2^32 must not wrap.
    if (!Need(n, "a UTF-16 string") || !Need(size_t{n} * 2, "a UTF-16 string")) {
        return {};
    }
    std::u16string out(n, u'\0');
    for (std::uint32_t i = 0; i < n; ++i) {
        // Each unit is stored low byte first: the bytes 41 00 give u'A'.
        out[i] = static_cast<char16_t>(p_[2 * i] | (p_[2 * i + 1] << 8));
    }
    p_ += size_t{n} * 2;
    return out;
}

GUID Reader::Guid()
{
    GUID g{};
    // The 16 bytes are copied as they are, with no byte swapping. After a fault the GUID stays
    // zeroed.
    if (Need(sizeof g, "a GUID")) {
        std::memcpy(&g, p_, sizeof g);
        p_ += sizeof g;
    }
    return g;
}

bool Reader::Finish()
{
    // Leftover bytes are reported only when nothing failed earlier, so a short field's message is
    // not replaced.
    if (fault_.empty() && p_ != end_) {
        fault_ = std::to_string(end_ - p_) + " bytes left over after the message's last field";
    }
    return fault_.empty();
}

bool SendAll(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    // send may take only part of the buffer, so the loop advances by what was sent. MSG_NOSIGNAL
    // turns a closed peer into an error return instead of a signal.
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// 1: all read; 0: closed before the first byte; -1: closed part way; -2: error.
int RecvAll(int fd, void *data, size_t size)
{
    char *p = static_cast<char *>(data);
    size_t got = 0;
    // recv returning 0 means the peer closed. The count already received tells a close between
    // frames apart from one inside a frame.
    while (got < size) {
        const ssize_t n = ::recv(fd, p + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -2;
        }
        if (n == 0) {
            return got == 0 ? 0 : -1;
        }
        got += static_cast<size_t>(n);
    }
    return 1;
}

}  // namespace

RecvStatus RecvFrame(int fd, std::vector<BYTE> *body, std::string *fault)
{
    BYTE header[kFrameHeader];
    int r = RecvAll(fd, header, sizeof header);
    if (r == 0) {
        return RecvStatus::Closed;
    }
    if (r == -2) {
        return RecvStatus::Error;
    }
    if (r == -1) {
        *fault = "the connection closed inside a message's length";
        return RecvStatus::Malformed;
    }
    std::uint32_t n = 0;
    for (size_t i = 0; i < kFrameHeader; ++i) {
        n |= static_cast<std::uint32_t>(header[i]) << (8 * i);
    }
    // Five bytes is the smallest valid body: one type byte plus the four-byte request id.
    if (n < 5) {
        *fault = "a message of " + std::to_string(n) + " bytes is too short for its type and id";
        return RecvStatus::Malformed;
    }
    if (n > kMaxMessage) {
        *fault = "a message of " + std::to_string(n) + " bytes is longer than the limit of " +
                 std::to_string(kMaxMessage);
        return RecvStatus::Malformed;
    }
    // n is bounded by kMaxMessage here, so this resize is at most about 1.06 MiB.
    body->resize(n);
    r = RecvAll(fd, body->data(), n);
    if (r == -2) {
        return RecvStatus::Error;
    }
    // Here even a close before the body's first byte counts as malformed, because the length
    // header has already been read.
    if (r != 1) {
        *fault = "the connection closed inside a message";
        return RecvStatus::Malformed;
    }
    return RecvStatus::Ok;
}

std::string StateDirectory(const std::string &option)
{
    if (!option.empty()) {
        return option;
    }
    // An empty variable counts as unset. XDG_STATE_HOME is used only when it starts with '/'.
    if (const char *dir = std::getenv("SERIALS_MACHINE_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    if (const char *xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
        return std::string(xdg) + "/serials";
    }
    if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home) + "/.local/state/serials";
    }
    return {};
}

std::string SocketPath(const std::string &stateDirectory) { return stateDirectory + "/machine.sock"; }

}  // namespace simwire
