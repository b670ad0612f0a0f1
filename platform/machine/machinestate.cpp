// Saving and restoring the machine's state (see machinestate.h).
#include "machine/machinestate.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "machine/statefile.h"

#ifndef ERROR_FILE_CORRUPT
// Supplies this Win32 code when the platform headers lack it; every damaged state file is reported
// with it.
#define ERROR_FILE_CORRUPT 1392L
#endif

namespace simmachine {

// ---- The body of machine.state, format version 1 --------------------------------------
//
//   store 1                          packages that follow
//   inf 2466 /path/to/ghostport.inf  byte count, then the INF's path
//   inf-data 3b0d0a3b...             its bytes in hex, up to 64 a line
//   devices 1                        devices that follow
//   device ROOT\PORTS\0000           starts a device; the lines below are its
//   hardware-id UMDF\ghostport       (one line per id, in order)
//   compatible-id ...
//   description Virtual Serial Port
//   friendly-name Virtual Serial Port (COM1)
//   class Ports
//   class-guid {4D36E978-E325-11CE-BFC1-08002BE10318}
//   service ghostport
//   driver-inf /path/to/ghostport.inf   the package it runs, one of the store's
//   registry 12                      line count, then the registry's own text
//   simmachine-registry 1
//   ...
//
// Text is the rest of the line: printable ASCII but '%' stands for itself,
// anything else is %XXXX (a UTF-16 code unit) in names and %XX (a byte) in
// paths, so no value can hold a line break.

namespace {

// Passed to both WriteStateFile and ReadStateFile, so saving and restoring agree on the file's
// header name and version.
constexpr std::string_view kFormat = "simmachine-state";
constexpr unsigned kVersion = 1;
// Caps each inf-data line at 64 bytes (128 hex digits), and the parser rejects a longer line, so
// both sides rely on this one constant. Example: a 2466-byte INF takes 38 full lines (2432 bytes)
// and one last line of 34 bytes.
constexpr size_t kBytesPerDataLine = 64;

// Wraps a Win32 error code as an HRESULT through the standard macro.
HRESULT FromWin32(LONG error) { return HRESULT_FROM_WIN32(static_cast<ULONG>(error)); }

// Builds a failed MachineResult from a Win32 code and a message; the success result is the
// default-constructed one returned as {}.
MachineResult Failure(LONG error, std::string message)
{
    MachineResult r;
    r.hr = FromWin32(error);
    r.message = std::move(message);
    return r;
}

// Lower-case digits used by every hex writer in this file; HexValue reads both cases back.
const char kHex[] = "0123456789abcdef";

// Writes UTF-16 text for one line: printable ASCII other than '%' as itself, and any other unit as
// '%' plus four hex digits, high nibble first. Example: a line feed becomes %000a and '%' becomes
// %0025, so no value can end a line early.
void AppendUnits(std::string &out, std::u16string_view s)
{
    for (char16_t c : s) {
        if (c >= 0x20 && c <= 0x7E && c != u'%') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            for (int shift = 12; shift >= 0; shift -= 4) {
                out.push_back(kHex[(c >> shift) & 0xF]);
            }
        }
    }
}

// Byte form of the same escape, used for paths. Each byte outside printable ASCII, and '%',
// becomes '%' and two hex digits; a tab gives %09, and a UTF-8 sequence is escaped byte by byte.
void AppendBytes(std::string &out, std::string_view s)
{
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c <= 0x7E && c != '%') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
}

// Value of one hex digit in either case, or -1 for any other character; callers treat -1 as
// corrupt input.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// %XXXX (units = true) or %XX escapes back to code units.
template <class String>
bool Unescape(std::string_view s, int digits, String *out)
{
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // At least `digits` characters must follow the '%'. For example, with two digits, a
            // trailing "%4" fails because 0 + 2 is not below its size of 2.
            if (i + size_t(digits) >= s.size()) {
                return false;
            }
            unsigned v = 0;
            for (int k = 1; k <= digits; ++k) {
                const int d = HexValue(s[i + size_t(k)]);
                if (d < 0) {
                    return false;
                }
                v = v << 4 | unsigned(d);
            }
            // The decoded value is cast to the string's unit type: a byte for paths (two digits)
            // or a UTF-16 unit for names (four digits). An escaped printable character is accepted
            // as well.
            out->push_back(static_cast<typename String::value_type>(v));
            i += size_t(digits);
        } else if (c >= 0x20 && c <= 0x7E) {
            out->push_back(static_cast<typename String::value_type>(c));
        } else {
            // Raw control or non-ASCII bytes never appear in a written body, so any such byte
            // marks the line as bad.
            return false;
        }
    }
    return true;
}

// Counts take at most nine decimal digits, so every count is below one billion and fits size_t. A
// sign, spaces or an empty field fail.
bool ParseCount(std::string_view s, size_t *out)
{
    uint64_t v = 0;
    if (!ParseDecimalDigits(s, 9, &v)) {
        return false;
    }
    *out = static_cast<size_t>(v);
    return true;
}

// One stored INF: its path, its exact bytes, and the file line of its "inf" line, used in error
// messages.
struct SavedPackage {
    std::string infPath;
    std::string infBytes;
    size_t line = 0;
};

// One stored root device; `line` is the file line of its "device" line, used when rebuilding the
// device fails.
struct SavedDevice {
    DeviceNode node;
    std::string infPath;  // empty: no driver was installed
    size_t line = 0;
};

// Everything ParseBody read, kept apart from the machine until all of it has been checked.
// registryFirstLine is the file line where the registry text starts.
struct SavedState {
    std::vector<SavedPackage> packages;
    std::vector<SavedDevice> devices;
    std::string registryText;
    size_t registryFirstLine = 0;
};

struct BodyError {
    size_t line = 0;
    std::string reason;
};

// Splits "keyword rest" (rest may be empty; no space: rest empty).
void SplitKeyword(std::string_view line, std::string_view *keyword, std::string_view *rest)
{
    // Only the first space splits, so `rest` keeps any later spaces: "inf 12 a b" gives keyword
    // "inf" and rest "12 a b".
    const size_t sp = line.find(' ');
    *keyword = line.substr(0, sp);
    *rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
}

// Parses the body; line numbers count the header as line 1.
bool ParseBody(std::string_view body, SavedState *out, BodyError *error)
{
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < body.size();) {
        const size_t nl = body.find('\n', pos);
        if (nl == std::string_view::npos) {
            error->line = lines.size() + 2;
            error->reason = "last line has no end";
            return false;
        }
        lines.push_back(body.substr(pos, nl - pos));
        pos = nl + 1;
    }
    size_t i = 0;
    auto lineNo = [&] { return i + 2; };
    auto fail = [&](std::string reason) {
        error->line = lineNo();
        error->reason = std::move(reason);
        return false;
    };
    std::string_view keyword;
    std::string_view rest;

    // The driver store.
    size_t packages = 0;
    if (i >= lines.size()) {
        return fail("missing \"store\" line");
    }
    SplitKeyword(lines[i], &keyword, &rest);
    // The store section must come first, in the order SaveMachineState writes it.
    if (keyword != "store" || !ParseCount(rest, &packages)) {
        return fail("expected \"store <count>\"");
    }
    ++i;
    // Paths already listed, so each INF appears only once and driver-inf lines can be checked
    // against the store.
    std::set<std::string> paths;
    for (size_t p = 0; p < packages; ++p) {
        if (i >= lines.size()) {
            return fail("the store ends early: " + std::to_string(p) + " of " + std::to_string(packages) + " packages");
        }
        SplitKeyword(lines[i], &keyword, &rest);
        std::string_view lengthText;
        std::string_view pathText;
        SplitKeyword(rest, &lengthText, &pathText);
        SavedPackage package;
        package.line = lineNo();
        size_t length = 0;
        if (keyword != "inf" || !ParseCount(lengthText, &length) || !Unescape(pathText, 2, &package.infPath) ||
            package.infPath.empty()) {
            return fail("expected \"inf <length> <path>\"");
        }
        if (!paths.insert(package.infPath).second) {
            return fail("INF " + package.infPath + " listed twice");
        }
        ++i;
        // Reads inf-data lines until exactly `length` bytes are collected; a zero length takes no
        // data lines. Each line must hold an even, non-zero number of hex digits, at most 64 bytes
        // and no more than are still missing, so the data cannot overshoot the declared length.
        while (package.infBytes.size() < length) {
            if (i >= lines.size()) {
                return fail("the INF's data ends early");
            }
            SplitKeyword(lines[i], &keyword, &rest);
            if (keyword != "inf-data" || rest.empty() || rest.size() % 2 != 0 ||
                rest.size() / 2 > length - package.infBytes.size() || rest.size() / 2 > kBytesPerDataLine) {
                return fail("expected \"inf-data <hex>\" for " + std::to_string(length - package.infBytes.size()) +
                            " more bytes");
            }
            for (size_t k = 0; k < rest.size(); k += 2) {
                const int hi = HexValue(rest[k]);
                const int lo = HexValue(rest[k + 1]);
                if (hi < 0 || lo < 0) {
                    return fail("bad hex in inf-data");
                }
                package.infBytes.push_back(char(hi << 4 | lo));
            }
            ++i;
        }
        out->packages.push_back(std::move(package));
    }

    // The devices.
    size_t devices = 0;
    if (i >= lines.size()) {
        return fail("missing \"devices\" line");
    }
    SplitKeyword(lines[i], &keyword, &rest);
    if (keyword != "devices" || !ParseCount(rest, &devices)) {
        return fail("expected \"devices <count>\"");
    }
    ++i;
    // Instance ids are compared without regard to ASCII case, so ROOT\PORTS\0000 and
    // root\ports\0000 count as the same device.
    std::set<std::u16string, NoCaseLess> ids;
    for (size_t d = 0; d < devices; ++d) {
        if (i >= lines.size()) {
            return fail("the device list ends early: " + std::to_string(d) + " of " + std::to_string(devices));
        }
        SplitKeyword(lines[i], &keyword, &rest);
        SavedDevice device;
        device.line = lineNo();
        if (keyword != "device" || !Unescape(rest, 4, &device.node.instanceId) ||
            !StartsWithNoCase(device.node.instanceId, u"ROOT\\") || device.node.instanceId.size() > 200 ||
            device.node.instanceId.back() == u'\\' || device.node.instanceId.find(u"\\\\") != std::u16string::npos) {
            return fail("expected \"device ROOT\\<...>\" with a well-formed instance id");
        }
        if (!ids.insert(device.node.instanceId).second) {
            return fail("device " + ToUtf8(device.node.instanceId) + " listed twice");
        }
        ++i;
        // Property lines belong to the device until the next "device" or "registry" line. That
        // line is left for the outer code, with i pointing at it.
        for (; i < lines.size(); ++i) {
            SplitKeyword(lines[i], &keyword, &rest);
            std::u16string text;
            if (keyword == "device" || keyword == "registry") {
                break;
            }
            if (keyword == "driver-inf") {
                // The path must name a package of the store section; RestoreMachineState relies on
                // this when it looks the package up with at().
                if (!Unescape(rest, 2, &device.infPath) || paths.count(device.infPath) == 0) {
                    return fail("driver-inf names no INF of the store");
                }
                continue;
            }
            if (!Unescape(rest, 4, &text)) {
                return fail("bad character or escape");
            }
            // Hardware and compatible ids are appended in file order. Description, friendly name,
            // class, class GUID and service each keep the last value given if a keyword repeats.
            if (keyword == "hardware-id") {
                device.node.hardwareIds.push_back(std::move(text));
            } else if (keyword == "compatible-id") {
                device.node.compatibleIds.push_back(std::move(text));
            } else if (keyword == "description") {
                device.node.description = std::move(text);
            } else if (keyword == "friendly-name") {
                device.node.friendlyName = std::move(text);
            } else if (keyword == "class") {
                device.node.className = std::move(text);
            } else if (keyword == "class-guid") {
                if (!winplat::GuidFromBracedString(text, &device.node.classGuid)) {
                    return fail("bad class GUID");
                }
            } else if (keyword == "service") {
                device.node.service = std::move(text);
            } else {
                // Only the first 40 characters of an unknown keyword go into the message.
                return fail("unknown line \"" + std::string(keyword.substr(0, 40)) + "\"");
            }
        }
        out->devices.push_back(std::move(device));
    }

    // The registry: the rest of the file.
    size_t registryLines = 0;
    if (i >= lines.size()) {
        return fail("missing \"registry\" line");
    }
    SplitKeyword(lines[i], &keyword, &rest);
    if (keyword != "registry" || !ParseCount(rest, &registryLines)) {
        return fail("expected \"registry <line count>\"");
    }
    ++i;
    // The registry text must run to the end of the body with exactly the announced number of
    // lines; zero lines is allowed.
    if (lines.size() - i != registryLines) {
        return fail("the registry should have " + std::to_string(registryLines) + " lines, the file holds " +
                    std::to_string(lines.size() - i));
    }
    out->registryFirstLine = lineNo();
    // The registry starts just past the newline that ends the "registry" line: that line's offset
    // in body, plus its length, plus one. With zero registry lines the offset equals body.size()
    // and the text is empty.
    const size_t offset = size_t(lines[i - 1].data() - body.data()) + lines[i - 1].size() + 1;
    out->registryText = std::string(body.substr(offset));
    return true;
}

// Full path of the state file: dir, then "/", then kMachineStateFile.
std::string StatePath(const std::string &dir) { return dir + "/" + kMachineStateFile; }

}  // namespace

MachineResult SaveMachineState(Machine &machine, const std::string &dir)
{
    const std::string path = StatePath(dir);
    // stateMu_ serialises saves and restores, so two saves never interleave their writes.
    std::lock_guard<std::mutex> lock(machine.stateMu_);

    // devicesText is built before body because the store section comes first in the file, but its
    // packages are only known while the devices are walked.
    std::string body;
    std::string devicesText;
    std::map<std::string, std::shared_ptr<const DriverPackage>> packages;
    size_t deviceCount = 0;
    for (const DeviceNode &node : machine.Tree().Devices()) {
        // Only root-enumerated devices are kept; other devices are skipped and not counted.
        if (!StartsWithNoCase(node.instanceId, u"ROOT\\")) {
            continue;
        }
        ++deviceCount;
        // Writes one "keyword text" line with the text escaped as UTF-16 units. Empty properties
        // still get a line, which the parser reads back as empty text.
        auto line = [&](std::string_view keyword, std::u16string_view text) {
            devicesText += keyword;
            devicesText += ' ';
            AppendUnits(devicesText, text);
            devicesText += '\n';
        };
        line("device", node.instanceId);
        for (const auto &id : node.hardwareIds) {
            line("hardware-id", id);
        }
        for (const auto &id : node.compatibleIds) {
            line("compatible-id", id);
        }
        line("description", node.description);
        line("friendly-name", node.friendlyName);
        line("class", node.className);
        line("class-guid", winplat::Utf8ToUtf16(winplat::GuidToString(node.classGuid)));
        line("service", node.service);
        // A device with an installed package names it by path. The map keyed by path keeps one
        // entry when several devices run the same package, so the store lists each INF once, in
        // path order.
        if (auto package = machine.InstalledPackage(node.instanceId)) {
            devicesText += "driver-inf ";
            AppendBytes(devicesText, package->infPath);
            devicesText += '\n';
            packages.emplace(package->infPath, package);
        }
    }

    body += "store " + std::to_string(packages.size()) + '\n';
    for (const auto &[infPath, package] : packages) {
        // Each package is written as its byte count and path, then its bytes as hex in lines of at
        // most kBytesPerDataLine bytes, matching the limits ParseBody checks.
        body += "inf " + std::to_string(package->infBytes.size()) + ' ';
        AppendBytes(body, infPath);
        body += '\n';
        for (size_t pos = 0; pos < package->infBytes.size(); pos += kBytesPerDataLine) {
            body += "inf-data ";
            for (size_t k = pos; k < std::min(package->infBytes.size(), pos + kBytesPerDataLine); ++k) {
                const auto c = static_cast<unsigned char>(package->infBytes[k]);
                body.push_back(kHex[c >> 4]);
                body.push_back(kHex[c & 0xF]);
            }
            body += '\n';
        }
    }
    body += "devices " + std::to_string(deviceCount) + '\n';
    body += devicesText;
    const std::string registry = machine.GetRegistry().SaveText();
    size_t registryLines = 0;
    // The registry's line count is its number of newlines, which matches its lines because
    // SaveText ends every line with one.
    for (char c : registry) {
        registryLines += c == '\n';
    }
    body += "registry " + std::to_string(registryLines) + '\n';
    body += registry;

    // The directory is made owner-only, and an existing one is accepted. errno is copied first so
    // that building the message cannot change it.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        const int e = errno;
        return Failure(ERROR_CANTWRITE,
                       "cannot save " + path + ": cannot make the state directory " + dir + ": " + std::strerror(e));
    }
    const StateFileResult written = WriteStateFile(path, kFormat, kVersion, body);
    if (!written) {
        return Failure(ERROR_CANTWRITE, "cannot save " + path + ": " + written.message);
    }
    return {};
}

MachineResult RestoreMachineState(Machine &machine, const std::string &dir)
{
    const std::string path = StatePath(dir);
    std::unique_lock<std::mutex> lock(machine.stateMu_);
    // A restore only runs on a machine without devices, so restored devices never mix with live
    // ones.
    if (!machine.Tree().Devices().empty()) {
        return Failure(ERROR_INVALID_STATE, "restoring " + path + ": the machine already has devices");
    }

    std::string body;
    const StateFileResult read = ReadStateFile(path, kFormat, kVersion, &body);
    // Status Missing means nothing was saved; leftover temp files are still swept before a fresh
    // machine is reported.
    if (read.status == StateFileResult::Status::Missing) {
        const StateFileResult swept = SweepStateFileTemps(path);
        if (!swept) {
            return Failure(ERROR_CANTWRITE, swept.message);
        }
        return {};  // nothing saved yet: a fresh machine
    }
    if (!read) {
        // A corrupt file reports ERROR_FILE_CORRUPT; any other read failure reports
        // ERROR_CANTREAD.
        return Failure(read.status == StateFileResult::Status::Corrupt ? ERROR_FILE_CORRUPT : ERROR_CANTREAD,
                       read.message);
    }

    // Everything is checked before anything changes.
    auto corrupt = [&](size_t line, const std::string &reason) {
        return Failure(ERROR_FILE_CORRUPT, path + ": " + reason + " (line " + std::to_string(line) + ")");
    };
    SavedState saved;
    BodyError bodyError;
    // First pass: the body, every INF and the registry text are all checked before temp files are
    // swept or the machine is touched.
    if (!ParseBody(body, &saved, &bodyError)) {
        return corrupt(bodyError.line, bodyError.reason);
    }
    std::map<std::string, std::shared_ptr<const DriverPackage>> packages;
    for (const SavedPackage &p : saved.packages) {
        InfFile inf;
        InfError infError;
        DriverPackage package;
        // Each stored INF is parsed and turned back into a driver package; a failure is reported
        // at the package's "inf" line.
        if (!InfFile::Parse(p.infPath, p.infBytes, &inf, &infError) ||
            !ExtractDriverPackage(inf, &package, &infError)) {
            return corrupt(p.line, "the stored copy of " + infError.Text());
        }
        packages.emplace(p.infPath, std::make_shared<const DriverPackage>(std::move(package)));
    }
    {
        // The registry text is loaded into a throwaway Registry only to validate it. Its lines
        // count from 1 at its own header, so its line L is file line registryFirstLine + L - 1.
        Registry check;
        size_t line = 0;
        std::string reason;
        if (!check.LoadText(saved.registryText, &line, &reason)) {
            return corrupt(saved.registryFirstLine + line - 1, "registry: " + reason);
        }
    }

    // Temp files are swept only after the saved state has passed every check.
    const StateFileResult swept = SweepStateFileTemps(path);
    if (!swept) {
        return Failure(ERROR_CANTWRITE, swept.message);
    }

    // Changes made while restoring are reported once, when it is over.
    machine.HoldPersistHook();
    // Persist reports stay held while the registry, store and devices are rebuilt, and are
    // released once at the end.
    MachineResult result;
    size_t line = 0;
    std::string reason;
    // The checked text is now loaded into the machine's own registry; a failure here goes through
    // the same corrupt-file message.
    if (!machine.GetRegistry().LoadText(saved.registryText, &line, &reason)) {
        result = corrupt(saved.registryFirstLine + line - 1, "registry: " + reason);
    }
    // Packages go into the store before the devices that run them are rebuilt. This loop and the
    // next stop at the first failure.
    for (const auto &[infPath, package] : packages) {
        if (!result) {
            break;
        }
        machine.Store().Add(*package);
    }
    for (const SavedDevice &d : saved.devices) {
        if (!result) {
            break;
        }
        // ParseBody guaranteed that every driver-inf path is in the store, so at() finds it; a
        // device without a driver-inf line gets no package.
        std::shared_ptr<const DriverPackage> package;
        if (!d.infPath.empty()) {
            package = packages.at(d.infPath);
        }
        bool created = false;
        MachineResult r = machine.RestoreRootDevice(d.node, package, &created);
        // Only a device that could not be created fails the restore. A device that was created but
        // whose driver did not start keeps its problem code, and r is ignored.
        if (!created) {
            result = corrupt(d.line, r.message);
        }
    }
    // The mutex is released before ReleasePersistHook because the held report may lead to
    // SaveMachineState, which locks stateMu_ again; the header allows calling it from the change
    // callback.
    lock.unlock();
    machine.ReleasePersistHook();
    return result;
}

}  // namespace simmachine
