/*
 * Writes, reads and cleans up the machine's state files: each write builds the header line from
 * the body's length and checksum, puts everything in a uniquely named temporary file beside the
 * target, then renames it over the target and flushes the directory. Each read loads the whole
 * file, then checks the header words, the body length and the checksum, in that order, before
 * handing back the body. The sweep removes temporaries that a write left behind. Every failure
 * comes back as a StateFileResult whose message names the file and the step, built by Fail and
 * IoFail; a default-constructed result is Ok with an empty message.
 */
#include "statefile.h"
#include "machinetext.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace simmachine {

namespace {

std::string ErrnoText(int e)
{
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char *s = strerror_r(e, buf, sizeof buf);
    return s ? s : "unknown error";
}

// Builds a failed result; callers pass a status other than Ok, since operator bool only looks at
// the status.
StateFileResult Fail(StateFileResult::Status status, std::string message)
{
    StateFileResult r;
    r.status = status;
    r.message = std::move(message);
    return r;
}

StateFileResult IoFail(const std::string &what, int e)
{
    return Fail(StateFileResult::Status::IoError, what + ": " + ErrnoText(e));
}

// Examples: "run/state" gives "run", "/state" gives "/", and a bare "state" gives ".", so the
// directory can always be opened and fsynced.
std::string DirectoryOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// WriteStateFile builds temp names as the target path plus this mark, and SweepStateFileTemps
// matches the base name plus this mark, so both must use the same text.
const std::string kTempMark = ".tmp-";

// Loops because write may take only part of the data; it retries on EINTR, and on any other
// failure returns false with errno still holding the cause for the caller to read right away.
bool WriteAll(int fd, std::string_view data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += size_t(n);
    }
    return true;
}

int CloseChecked(int fd)
{
    // Linux releases the descriptor even when close reports EINTR.
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

bool ParseDecimal(std::string_view s, uint64_t *out) { return ParseDecimalDigits(s, 18, out); }

// Accepts exactly eight lowercase hex digits, the form "%08x" writes; for example "0000001f" gives
// 31, while "1F" or "0000001F" are rejected.
bool ParseHex32(std::string_view s, uint32_t *out)
{
    if (s.size() != 8) {
        return false;
    }
    uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else {
            return false;
        }
        v = v << 4 | uint32_t(d);
    }
    *out = v;
    return true;
}

// What a header's first words look like to a person: printable, short.
std::string Shown(std::string_view s)
{
    std::string out;
    // Keeps at most 40 bytes and shows each byte outside printable ASCII as '?', so a binary
    // file's header cannot garble the message; longer input gets "..." appended.
    for (char c : s.substr(0, 40)) {
        out.push_back(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F ? c : '?');
    }
    if (s.size() > 40) {
        out += "...";
    }
    return out;
}

}  // namespace

uint32_t Crc32(std::string_view data)
{
    // Built once on the first call; a function-local static is initialized exactly once even when
    // threads call at the same time.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    // Starts from all ones and inverts at the end, so the empty body gives 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (char ch : data) {
        crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

StateFileResult WriteStateFile(const std::string &path, std::string_view format, unsigned version,
                               std::string_view body)
{
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(Crc32(body)));
    std::string text(format);
    // For format "REG", version 2 and a 3-byte body the header is "REG 2 3 " followed by the
    // 8-digit checksum and a newline.
    text += ' ' + std::to_string(version) + ' ' + std::to_string(body.size()) + ' ' + crc + '\n';
    text += body;

    static std::atomic<unsigned> counter{0};
    // The pid and the per-process counter keep concurrent writers, in this process or others, from
    // sharing a temp name; O_EXCL makes a leftover file with the same name fail the write instead
    // of being reused.
    const std::string temp = path + kTempMark + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return IoFail("cannot create " + temp, errno);
    }
    // The first error wins: a close failure is reported only when writing and fsync succeeded, but
    // the descriptor is always closed.
    int err = 0;
    std::string step;
    if (!WriteAll(fd, text)) {
        err = errno;
        step = "cannot write " + temp;
    } else if (::fsync(fd) != 0) {
        err = errno;
        step = "cannot flush " + temp + " to disk";
    }
    if (const int closeErr = CloseChecked(fd); closeErr != 0 && err == 0) {
        err = closeErr;
        step = "cannot close " + temp;
    }
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
        step = "cannot rename " + temp + " to " + path;
    }
    // Any failure before the rename removes the temp file, so the target keeps its old contents.
    if (err != 0) {
        ::unlink(temp.c_str());
        return IoFail(step, err);
    }
    // The rename is durable only once the directory is.
    const std::string dir = DirectoryOf(path);
    // From here the target already holds the new file; a failure now is still reported as IoError,
    // since the new contents may not survive a crash.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        return IoFail("cannot open directory " + dir + " to flush it", errno);
    }
    if (::fsync(dfd) != 0) {
        const int e = errno;
        ::close(dfd);
        return IoFail("cannot flush directory " + dir + " to disk", e);
    }
    if (const int closeErr = CloseChecked(dfd); closeErr != 0) {
        return IoFail("cannot close directory " + dir, closeErr);
    }
    return {};
}

StateFileResult ReadStateFile(const std::string &path, std::string_view format, unsigned version,
                              std::string *body)
{
    using Status = StateFileResult::Status;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        // Only a file that does not exist is Missing; every other open failure is an IoError.
        return Fail(e == ENOENT ? Status::Missing : Status::IoError, "cannot open " + path + ": " + ErrnoText(e));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return IoFail("cannot examine " + path, e);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail(Status::Corrupt, path + ": not a regular file");
    }
    // Checked again while reading below, since the file may grow after fstat.
    if (uint64_t(st.st_size) > kMaxStateFileSize) {
        ::close(fd);
        return Fail(Status::Corrupt, path + ": too large for a state file (" + std::to_string(st.st_size) + " bytes)");
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int e = errno;
            ::close(fd);
            return IoFail("cannot read " + path, e);
        }
        if (n == 0) {
            break;
        }
        if (text.size() + size_t(n) > kMaxStateFileSize) {
            ::close(fd);
            return Fail(Status::Corrupt, path + ": too large for a state file");
        }
        text.append(buf, size_t(n));
    }
    ::close(fd);

    const std::string what = path + ": ";
    if (text.empty()) {
        return Fail(Status::Corrupt, what + "empty file (line 1)");
    }
    const size_t nl = text.find('\n');
    // With no newline the header is taken as at most 200 bytes, only so the messages below stay
    // short; such a file fails the header check anyway.
    const std::string_view header(text.data(), nl == std::string::npos ? std::min<size_t>(text.size(), 200) : nl);
    // Words: format, version, length, checksum.
    std::vector<std::string_view> words;
    // Splits on single spaces and keeps empty words, so a doubled space makes a number fail to
    // parse; the loop runs at least once, so words[0] always exists.
    for (size_t pos = 0; pos <= header.size();) {
        size_t sp = header.find(' ', pos);
        if (sp == std::string_view::npos) {
            sp = header.size();
        }
        words.push_back(header.substr(pos, sp - pos));
        pos = sp + 1;
    }
    // The format is checked before the version, and the version before the rest of the header, so
    // a file of another kind or another version is reported as that even when the rest of its
    // header is malformed.
    if (words[0] != format) {
        return Fail(Status::Corrupt, what + "not a " + std::string(format) + " file (it begins with \"" +
                                         Shown(header) + "\") (line 1)");
    }
    uint64_t fileVersion = 0;
    if (words.size() < 2 || !ParseDecimal(words[1], &fileVersion)) {
        return Fail(Status::Corrupt, what + "damaged header: no version number (line 1)");
    }
    if (fileVersion != version) {
        return Fail(Status::Corrupt, what + "written in format version " + std::to_string(fileVersion) +
                                         ", this machine reads version " + std::to_string(version) + " (line 1)");
    }
    uint64_t length = 0;
    uint32_t crc = 0;
    if (nl == std::string::npos || words.size() != 4 || !ParseDecimal(words[2], &length) ||
        !ParseHex32(words[3], &crc)) {
        return Fail(Status::Corrupt, what + "damaged header: expected \"" + std::string(format) + " " +
                                         std::to_string(version) + " <length> <checksum>\" (line 1)");
    }
    const std::string_view found(text.data() + nl + 1, text.size() - nl - 1);
    if (found.size() < length) {
        return Fail(Status::Corrupt, what + "truncated: the header announces " + std::to_string(length) +
                                         " bytes after it, the file holds " + std::to_string(found.size()));
    }
    // For example, a header announcing 10 bytes over a 12-byte body gives "2 bytes more than the
    // header announces (10)".
    if (found.size() > length) {
        return Fail(Status::Corrupt, what + std::to_string(found.size() - length) +
                                         " bytes more than the header announces (" + std::to_string(length) + ")");
    }
    if (Crc32(found) != crc) {
        return Fail(Status::Corrupt, what + "checksum mismatch: the contents are damaged");
    }
    // The body is written only on success; on every failure *body is left as it was.
    body->assign(found);
    return {};
}

StateFileResult SweepStateFileTemps(const std::string &path, std::vector<std::string> *removed)
{
    const std::string dir = DirectoryOf(path);
    const std::string prefix = BaseName(path) + kTempMark;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) {
        const int e = errno;
        // A directory that does not exist holds no temporaries, so that is success.
        if (e == ENOENT) {
            return {};
        }
        return IoFail("cannot list directory " + dir, e);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; errno reset to zero beforehand is what
    // tells the two apart.
    errno = 0;
    while (const dirent *entry = ::readdir(d)) {
        const std::string name = entry->d_name;
        // The name must be longer than the prefix, so a file named exactly "<name>.tmp-" is left
        // alone.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            names.push_back(name);
        }
    }
    const int readErr = errno;
    ::closedir(d);
    if (readErr != 0) {
        return IoFail("cannot list directory " + dir, readErr);
    }
    // Names are collected first and removed only after closedir, so the directory is not changed
    // while it is being listed.
    for (const auto &name : names) {
        const std::string full = dir + "/" + name;
        struct stat st{};
        // Only files of ours: regular files, never a directory or a link someone put there.
        if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // ENOENT is tolerated, for a temp removed by someone else between listing and unlinking;
        // such a name is still added to *removed.
        if (::unlink(full.c_str()) != 0 && errno != ENOENT) {
            return IoFail("cannot remove the leftover temporary file " + full, errno);
        }
        if (removed) {
            removed->push_back(full);
        }
    }
    return {};
}

}  // namespace simmachine
