/*
 * Reads INF text into named sections of key and field lines, then derives a UMDF driver package
 * from those sections and matches devices against it. DecodeLines turns the bytes into numbered
 * UTF-16 lines, and JoinContinuations strips comments and joins lines that end in a backslash.
 * Parse then groups the lines into sections, builds the [Strings] table in a first pass and parses
 * every line in a second pass with %token% replacement. Helpers report errors by throwing
 * InfFailure through Fail, and only Parse and ExtractDriverPackage catch it, fill InfError and
 * return false. ExtractDriverPackage follows Version, Manufacturer, the models sections, then each
 * model's install, .Wdf, service and .HW sections, and MatchModel picks a model for a device's
 * ids.
 */
#include "inf.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>

#include "machinetext.h"

namespace simmachine {

std::string InfError::Text() const
{
    std::string s = file;
    if (line) {
        s += ':' + std::to_string(line);
    }
    s += ": " + message;
    return s;
}

namespace {

// Thrown inside the reader only; the public functions turn it into InfError.
struct InfFailure {
    // 0 when the fault comes before lines are numbered, such as a bad byte-order mark or an odd
    // UTF-16 byte count.
    unsigned line;
    std::string message;
};

// Every parse error leaves through here, and [[noreturn]] lets callers such as RequireKey end
// without a return statement after calling it.
[[noreturn]] void Fail(unsigned line, std::string message)
{
    throw InfFailure{line, std::move(message)};
}

// Only space and tab count; a trailing CR is removed in DecodeLines, and other control characters
// stay as text.
bool IsSpace(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s)
{
    while (!s.empty() && IsSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

struct PhysicalLine {
    unsigned number;
    std::u16string text;
};

// Splits the file into lines of UTF-16 text.
std::vector<PhysicalLine> DecodeLines(std::string_view bytes)
{
    std::vector<PhysicalLine> lines;
    // UTF-16LE with a BOM: the BOM is skipped and each following pair is read low byte first, so
    // the bytes 0x41 0x00 give 'A'.
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        // The loop reads bytes[i + 1], so an odd count would read past the end without this check.
        if (bytes.size() % 2 != 0) {
            Fail(0, "UTF-16 file with an odd number of bytes");
        }
        std::u16string line;
        unsigned number = 1;
        for (size_t i = 2; i < bytes.size(); i += 2) {
            const char16_t c = char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
            // Lines split on LF only, with any CR dropped below, so CRLF and LF files give the
            // same text.
            if (c == u'\n') {
                lines.push_back({number++, std::move(line)});
                line.clear();
            } else {
                line.push_back(c);
            }
        }
        // The last line is kept even when empty, so a file that ends in a newline yields a blank
        // final line, which Parse skips.
        lines.push_back({number, std::move(line)});
    } else {
        if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF) {
            Fail(0, "UTF-16 big-endian files are not supported");
        }
        // A UTF-8 BOM is dropped, and text without any BOM is read as UTF-8 as well.
        if (bytes.size() >= 3 && uint8_t(bytes[0]) == 0xEF && uint8_t(bytes[1]) == 0xBB && uint8_t(bytes[2]) == 0xBF) {
            bytes.remove_prefix(3);
        }
        unsigned number = 1;
        size_t pos = 0;
        for (;;) {
            const size_t nl = bytes.find('\n', pos);
            const std::string_view raw = bytes.substr(pos, nl == std::string_view::npos ? bytes.npos : nl - pos);
            std::u16string text;
            // A false result from the conversion fails with the number of the line being decoded.
            if (!winplat::Utf8ToUtf16Strict(raw, &text)) {
                Fail(number, "invalid UTF-8");
            }
            lines.push_back({number++, std::move(text)});
            if (nl == std::string_view::npos) {
                break;
            }
            pos = nl + 1;
        }
    }
    for (auto &l : lines) {
        // Only one trailing CR is removed, and a NUL anywhere in a line is rejected with that
        // line's number.
        if (!l.text.empty() && l.text.back() == u'\r') {
            l.text.pop_back();
        }
        if (l.text.find(u'\0') != std::u16string::npos) {
            Fail(l.number, "NUL character in text");
        }
    }
    return lines;
}

// Removes a comment (';' outside quotes); an unterminated quote is an error.
std::u16string_view StripComment(std::u16string_view text, unsigned line)
{
    // Quotes are tracked as ParseField reads them, with "" inside quotes as an escaped quote, so x
    // = "a;b" ; note is cut to x = "a;b" and the ';' inside quotes stays.
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'"') {
            if (quoted && i + 1 < text.size() && text[i + 1] == u'"') {
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (text[i] == u';' && !quoted) {
            return text.substr(0, i);
        }
    }
    // Each physical line is checked on its own, so a quoted string can never run over a line
    // continuation.
    if (quoted) {
        Fail(line, "unterminated quoted string");
    }
    return text;
}

struct LogicalLine {
    unsigned number;
    std::u16string text;
};

std::vector<LogicalLine> JoinContinuations(const std::vector<PhysicalLine> &physical)
{
    std::vector<LogicalLine> out;
    bool continuing = false;
    for (const auto &pl : physical) {
        std::u16string_view t = StripComment(pl.text, pl.number);
        // Trailing blanks go first so that a backslash followed by spaces still counts as a
        // continuation.
        while (!t.empty() && IsSpace(t.back())) {
            t.remove_suffix(1);
        }
        const bool continues = !t.empty() && t.back() == u'\\';
        if (continues) {
            t.remove_suffix(1);
        }
        if (continuing) {
            // out is never empty here, because continuing only becomes true after a line has been
            // pushed.
            out.back().text += t;
        } else {
            out.push_back({pl.number, std::u16string(t)});
        }
        continuing = continues;
    }
    return out;
}

using StringTable = std::map<std::u16string, std::u16string, NoCaseLess>;

// Windows directory ids the INFs we meet use in file paths.
const std::map<std::u16string, std::u16string> &DirIds()
{
    // Only these four ids are replaced; ParseField keeps any other all-digit token as written.
    static const std::map<std::u16string, std::u16string> ids = {
        {u"10", u"C:\\Windows"},
        {u"11", u"C:\\Windows\\System32"},
        {u"12", u"C:\\Windows\\System32\\drivers"},
        {u"13", u"C:\\Windows\\System32\\DriverStore\\FileRepository"},
    };
    return ids;
}

// One field: quotes removed ("" is a quote), %tokens% replaced outside quotes
// (when `strings` is given), unquoted white space at both ends trimmed.
std::u16string ParseField(std::u16string_view raw, const StringTable *strings, unsigned line)
{
    // Leading unquoted blanks are dropped because started is still false. Inner blanks are kept,
    // and trailing ones are cut by resizing to keep. For example, " a "  x  gives " a "  x with
    // its spaces: the quoted part and x move keep, and the final blanks fall outside it.
    std::u16string out;
    size_t keep = 0;      // out's length up to its last significant character
    bool started = false;  // seen anything but leading white space
    for (size_t i = 0; i < raw.size(); ++i) {
        const char16_t c = raw[i];
        if (c == u'"') {
            started = true;
            for (++i; i < raw.size(); ++i) {
                if (raw[i] == u'"') {
                    if (i + 1 < raw.size() && raw[i + 1] == u'"') {
                        out.push_back(u'"');
                        ++i;
                    } else {
                        break;
                    }
                } else {
                    out.push_back(raw[i]);
                }
            }
            // After a closing quote i points at it, and the outer ++i moves past it; i at the end
            // means no closing quote was found.
            if (i >= raw.size()) {
                Fail(line, "unterminated quoted string");
            }
            keep = out.size();
        } else if (c == u'%' && strings) {
            const size_t end = raw.find(u'%', i + 1);
            if (end == std::u16string_view::npos) {
                Fail(line, "unterminated %token%");
            }
            const std::u16string_view name = raw.substr(i + 1, end - i - 1);
            started = true;
            // %% gives a literal '%'.
            if (name.empty()) {
                out.push_back(u'%');
            } else if (auto it = strings->find(name); it != strings->end()) {
                out += it->second;
            } else if (name.find_first_not_of(u"0123456789") == std::u16string_view::npos) {
                auto dir = DirIds().find(std::u16string(name));
                if (dir != DirIds().end()) {
                    out += dir->second;
                } else {
                    out += raw.substr(i, end - i + 1);
                }
            } else {
                // A non-numeric token missing from [Strings] is an error rather than being kept as
                // written.
                Fail(line, "unknown string token %" + ToUtf8(name) + "% (not in [Strings])");
            }
            // Replaced text counts as significant, so a value that ends in a blank keeps that
            // blank.
            keep = out.size();
            i = end;
        } else if (IsSpace(c)) {
            if (started) {
                out.push_back(c);
            }
        } else {
            started = true;
            out.push_back(c);
            keep = out.size();
        }
    }
    out.resize(keep);
    return out;
}

// Splits at `sep` outside quotes.
std::vector<std::u16string_view> SplitOutsideQuotes(std::u16string_view s, char16_t sep, size_t maxParts)
{
    // Once parts holds maxParts - 1 entries no more splits happen, so with maxParts 2, a = b=c
    // gives "a " and " b=c". The result always has at least one part, which is empty for empty
    // input.
    std::vector<std::u16string_view> parts;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == u'"') {
            quoted = !quoted;  // a "" pair toggles twice
        } else if (s[i] == sep && !quoted && parts.size() + 1 < maxParts) {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(s.substr(start));
    return parts;
}

struct RawLine {
    unsigned number;
    std::u16string text;
};

struct RawSection {
    std::u16string name;
    // Line of the section's first header; later headers with the same name add lines but keep this
    // number.
    unsigned number;
    std::vector<RawLine> lines;
};

// wholeValue keeps commas inside the single field, which [Strings] values need. A bare line has
// hasKey false and its fields come from the whole text. For example, a = yields one empty field,
// and = x fails for its empty key.
InfLine ParseLine(const RawLine &raw, const StringTable *strings, bool wholeValue)
{
    InfLine line;
    line.lineNumber = raw.number;
    const auto keyAndValue = SplitOutsideQuotes(raw.text, u'=', 2);
    std::u16string_view values = raw.text;
    if (keyAndValue.size() == 2) {
        line.hasKey = true;
        line.key = ParseField(keyAndValue[0], strings, raw.number);
        if (line.key.empty()) {
            Fail(raw.number, "empty key before '='");
        }
        values = keyAndValue[1];
    }
    if (wholeValue) {
        line.fields.push_back(ParseField(values, strings, raw.number));
    } else {
        // The split always returns at least one part, so fields is never empty.
        for (auto f : SplitOutsideQuotes(values, u',', SIZE_MAX)) {
            line.fields.push_back(ParseField(f, strings, raw.number));
        }
    }
    return line;
}

}  // namespace

bool InfFile::Parse(const std::string &fileName, std::string_view bytes, InfFile *out, InfError *error)
{
    try {
        const auto logical = JoinContinuations(DecodeLines(bytes));
        std::vector<RawSection> sections;  // in order of first appearance
        // SIZE_MAX means no header has been seen yet.
        size_t current = SIZE_MAX;
        for (const auto &ll : logical) {
            const std::u16string_view t = Trim(ll.text);
            if (t.empty()) {
                continue;
            }
            if (t.front() == u'[') {
                const size_t close = t.find(u']');
                if (close == std::u16string_view::npos) {
                    Fail(ll.number, "section name without ']'");
                }
                const std::u16string_view name = Trim(t.substr(1, close - 1));
                if (name.empty()) {
                    Fail(ll.number, "empty section name");
                }
                // Comments are already gone at this point, so only real text after ']' fails.
                if (!Trim(t.substr(close + 1)).empty()) {
                    Fail(ll.number, "text after the section name");
                }
                // A section named again goes on where it left off, as Windows merges them.
                current = sections.size();
                // Names are compared with EqualsNoCase, so [strings] and [Strings] share one
                // entry.
                for (size_t i = 0; i < sections.size(); ++i) {
                    if (EqualsNoCase(sections[i].name, name)) {
                        current = i;
                    }
                }
                if (current == sections.size()) {
                    sections.push_back({std::u16string(name), ll.number, {}});
                }
                continue;
            }
            if (current == SIZE_MAX) {
                Fail(ll.number, "line outside any section");
            }
            // Lines are stored trimmed, and blank ones are dropped above.
            sections[current].lines.push_back({ll.number, std::u16string(t)});
        }

        StringTable strings;
        // This first pass builds the table that the second pass needs, so %tokens% may be used
        // before [Strings] appears in the file. [Strings] values are parsed without replacement
        // and as one whole field.
        for (const auto &s : sections) {
            if (!EqualsNoCase(s.name, u"Strings")) {
                continue;
            }
            for (const auto &raw : s.lines) {
                InfLine l = ParseLine(raw, nullptr, true);
                if (!l.hasKey) {
                    Fail(raw.number, "string without '=' in [Strings]");
                }
                // fields.front() exists because the wholeValue parse pushes exactly one field.
                // emplace keeps the first value when a name repeats.
                strings.emplace(l.key, l.fields.front());
            }
        }

        InfFile file;
        file.fileName_ = fileName;
        // The bytes are kept unchanged, BOM included, for Bytes() and the driver package.
        file.bytes_ = std::string(bytes);
        for (const auto &s : sections) {
            InfSection section;
            section.name = s.name;
            section.lineNumber = s.number;
            const bool isStrings = EqualsNoCase(s.name, u"Strings");
            for (const auto &raw : s.lines) {
                // [Strings] is parsed again the same way so that its lines appear in Sections();
                // all other sections get token replacement.
                section.lines.push_back(ParseLine(raw, isStrings ? nullptr : &strings, isStrings));
            }
            file.sections_.push_back(std::move(section));
        }
        *out = std::move(file);
        return true;
    } catch (const InfFailure &f) {
        error->file = fileName;
        error->line = f.line;
        error->message = f.message;
        return false;
    }
}

bool InfFile::Load(const std::string &path, InfFile *out, InfError *error)
{
    // Binary mode passes BOMs and CR bytes to DecodeLines unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error->file = path;
        error->line = 0;
        error->message = "cannot open the file";
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // An empty file is not an error: it parses to a file with no sections.
    if (in.bad()) {
        error->file = path;
        error->line = 0;
        error->message = "cannot read the file";
        return false;
    }
    return Parse(path, content.str(), out, error);
}

const InfSection *InfFile::Section(std::u16string_view name) const
{
    // The first match wins; since Parse merges headers that EqualsNoCase treats as equal, at most
    // one section can match.
    for (const auto &s : sections_) {
        if (EqualsNoCase(s.name, name)) {
            return &s;
        }
    }
    return nullptr;
}

const InfLine *InfFile::FindKey(std::u16string_view section, std::u16string_view key) const
{
    const InfSection *s = Section(section);
    if (!s) {
        return nullptr;
    }
    for (const auto &l : s->lines) {
        if (l.hasKey && EqualsNoCase(l.key, key)) {
            return &l;
        }
    }
    return nullptr;
}

// ---- driver packages --------------------------------------------------------------

namespace {

constexpr DWORD FLG_ADDREG_BINVALUETYPE = 0x00000001;
constexpr DWORD FLG_ADDREG_NOCLOBBER = 0x00000002;
constexpr DWORD FLG_ADDREG_KEYONLY = 0x00000010;
// The value type is bit 0 together with the high 16 bits, so 0x00010001 is DWORD while 0x00010000
// is MULTI_SZ.
constexpr DWORD FLG_ADDREG_TYPE_MASK = 0xFFFF0000 | FLG_ADDREG_BINVALUETYPE;
constexpr DWORD FLG_ADDREG_TYPE_SZ = 0x00000000;
constexpr DWORD FLG_ADDREG_TYPE_MULTI_SZ = 0x00010000;
constexpr DWORD FLG_ADDREG_TYPE_EXPAND_SZ = 0x00020000;
constexpr DWORD FLG_ADDREG_TYPE_BINARY = 0x00000001;
constexpr DWORD FLG_ADDREG_TYPE_DWORD = 0x00010001;
constexpr DWORD FLG_ADDREG_TYPE_NONE = 0x00020001;

// Brackets the name for messages, as in [Install.HW].
std::string Quote(std::u16string_view s) { return "[" + ToUtf8(s) + "]"; }

// True when every character is a hex digit; callers keep s short enough for *out.
bool HexDigits(std::u16string_view s, uint64_t *out)
{
    // Each digit shifts in four bits, so "1f" gives 0x1F; empty input returns true with 0.
    uint64_t v = 0;
    for (char16_t c : s) {
        const int d = winplat::HexDigitValue(c);
        if (d < 0) {
            return false;
        }
        v = v << 4 | unsigned(d);
    }
    *out = v;
    return true;
}

// "0x1F", "31" or empty (0).
bool ParseNumber(std::u16string_view s, DWORD *out)
{
    // Hex needs at least one digit after 0x, and a bare "0x" fails in the decimal path. Up to 8
    // hex digits or 10 decimal digits are allowed, the latter capped at 4294967295, so 4294967296
    // fails. No sign is accepted.
    uint64_t v = 0;
    if (s.empty()) {
        *out = 0;
        return true;
    }
    if (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) {
        s.remove_prefix(2);
        if (s.size() > 8 || !HexDigits(s, &v)) {
            return false;
        }
    } else {
        if (s.size() > 10) {
            return false;
        }
        for (char16_t c : s) {
            if (c < u'0' || c > u'9') {
                return false;
            }
            v = v * 10 + unsigned(c - u'0');
        }
        if (v > 0xFFFFFFFFull) {
            return false;
        }
    }
    *out = DWORD(v);
    return true;
}

bool ParseHexByte(std::u16string_view s, uint8_t *out)
{
    // One or two hex digits with an optional 0x, so "10" gives 16 and "0x1F" gives 31; a bare "0x"
    // fails on the 'x'.
    if (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X')) {
        s.remove_prefix(2);
    }
    uint64_t v = 0;
    if (s.empty() || s.size() > 2 || !HexDigits(s, &v)) {
        return false;
    }
    *out = uint8_t(v);
    return true;
}

// Reads root,subkey,value-name,flags,data... from a bare line.
AddRegEntry ParseAddRegLine(const InfLine &l)
{
    const unsigned n = l.lineNumber;
    if (l.hasKey) {
        Fail(n, "AddReg line with '=' (expected root,subkey,name,flags,value)");
    }
    const auto &f = l.fields;
    if (f.size() < 2) {
        Fail(n, "AddReg line needs at least a root and a subkey");
    }
    AddRegEntry e;
    e.lineNumber = n;
    // HKR takes an empty subkey to mean the hardware key itself, but HKLM must name one.
    // HKEY_LOCAL_MACHINE is stored as HKLM.
    if (EqualsNoCase(f[0], u"HKR")) {
        e.root = u"HKR";
    } else if (EqualsNoCase(f[0], u"HKLM") || EqualsNoCase(f[0], u"HKEY_LOCAL_MACHINE")) {
        e.root = u"HKLM";
        if (f[1].empty()) {
            Fail(n, "an HKLM AddReg line needs a subkey");
        }
    } else {
        Fail(n, "unsupported AddReg root '" + ToUtf8(f[0]) + "' (HKR or HKLM)");
    }
    e.subkey = f[1];
    // A line with only a root and a subkey just creates the key.
    if (f.size() == 2) {
        e.keyOnly = true;
        return e;
    }
    e.valueName = f[2];
    // Missing or empty flags read as 0, which is REG_SZ.
    DWORD flags = 0;
    if (f.size() > 3 && !ParseNumber(f[3], &flags)) {
        Fail(n, "bad AddReg flags '" + ToUtf8(f[3]) + "'");
    }
    // Every high-word bit is inside the mask, so unknown type values pass here and are rejected by
    // the switch default; a bit such as 0x4 fails here.
    const DWORD known = FLG_ADDREG_TYPE_MASK | FLG_ADDREG_NOCLOBBER | FLG_ADDREG_KEYONLY;
    if (flags & ~known) {
        Fail(n, "unsupported AddReg flags '" + ToUtf8(f[3]) + "'");
    }
    e.noClobber = (flags & FLG_ADDREG_NOCLOBBER) != 0;
    e.keyOnly = (flags & FLG_ADDREG_KEYONLY) != 0;
    if (e.keyOnly) {
        return e;
    }
    // Data fields start at index 4, and min leaves data empty when the line has only three fields.
    const std::vector<std::u16string> data(f.begin() + std::min<size_t>(f.size(), 4), f.end());
    switch (flags & FLG_ADDREG_TYPE_MASK) {
    case FLG_ADDREG_TYPE_SZ:
    case FLG_ADDREG_TYPE_EXPAND_SZ:
        // An unquoted comma splits a string value, so more than one field is refused rather than
        // joined. No field gives an empty string.
        if (data.size() > 1) {
            Fail(n, "string value with more than one field (quote a value holding commas)");
        }
        e.value = RegSz(data.empty() ? std::u16string() : data[0],
                        (flags & FLG_ADDREG_TYPE_MASK) == FLG_ADDREG_TYPE_SZ ? REG_SZ : REG_EXPAND_SZ);
        break;
    // Each field becomes one string, so a,b gives two entries.
    case FLG_ADDREG_TYPE_MULTI_SZ:
        e.value = RegMultiSz(data);
        break;
    case FLG_ADDREG_TYPE_DWORD: {
        DWORD v = 0;
        // No field gives 0, and more than one field or a bad number fails.
        if (data.size() > 1 || (!data.empty() && !ParseNumber(data[0], &v))) {
            Fail(n, "bad DWORD value");
        }
        e.value = RegDword(v);
        break;
    }
    case FLG_ADDREG_TYPE_BINARY:
    case FLG_ADDREG_TYPE_NONE: {
        std::vector<uint8_t> bytes;
        // Each field is one hex byte, so 01,ff gives {0x01, 0xFF}; REG_NONE reads the same way and
        // only its type differs.
        for (const auto &b : data) {
            uint8_t v;
            if (!ParseHexByte(b, &v)) {
                Fail(n, "bad binary byte '" + ToUtf8(b) + "'");
            }
            bytes.push_back(v);
        }
        e.value = RegBinary(bytes.data(), bytes.size());
        e.value.type = (flags & FLG_ADDREG_TYPE_MASK) == FLG_ADDREG_TYPE_BINARY ? REG_BINARY : REG_NONE;
        break;
    }
    default:
        Fail(n, "unsupported AddReg value type in flags '" + ToUtf8(f[3]) + "'");
    }
    return e;
}

// The decorated section this machine (x64) uses, or null.
const InfSection *ChooseDecorated(const InfFile &inf, std::u16string_view base, std::u16string *chosen)
{
    // Tries base.NTamd64, then base.NT, then base. chosen takes the name as the file spells it, so
    // [install.ntamd64] gives install.ntamd64.
    for (std::u16string_view decoration : {u".NTamd64", u".NT", u""}) {
        std::u16string name = std::u16string(base) + std::u16string(decoration);
        if (const InfSection *s = inf.Section(name)) {
            *chosen = s->name;
            return s;
        }
    }
    return nullptr;
}

const InfLine &RequireKey(const InfSection &s, std::u16string_view key, unsigned referencedAt)
{
    for (const auto &l : s.lines) {
        if (l.hasKey && EqualsNoCase(l.key, key)) {
            // A key that is present but has an empty first field fails at its own line, so callers
            // can use fields[0] safely.
            if (l.fields.empty() || l.fields[0].empty()) {
                Fail(l.lineNumber, ToUtf8(key) + " without a value");
            }
            return l;
        }
    }
    // referencedAt 0 points the error at the section header instead.
    Fail(referencedAt ? referencedAt : s.lineNumber, "missing " + ToUtf8(key) + " in " + Quote(s.name));
}

const InfSection &RequireSection(const InfFile &inf, std::u16string_view name, unsigned referencedAt)
{
    const InfSection *s = inf.Section(name);
    if (!s) {
        Fail(referencedAt, "missing section " + Quote(name));
    }
    return *s;
}

void CollectAddReg(const InfFile &inf, const InfSection &from, std::vector<AddRegEntry> *out)
{
    for (const auto &l : from.lines) {
        if (!l.hasKey || !EqualsNoCase(l.key, u"AddReg")) {
            continue;
        }
        // AddReg = A,,B reads A and then B, with empty entries skipped. Every named section must
        // exist, and one named twice is collected twice.
        for (const auto &name : l.fields) {
            if (name.empty()) {
                continue;
            }
            const InfSection &s = RequireSection(inf, name, l.lineNumber);
            for (const auto &line : s.lines) {
                out->push_back(ParseAddRegLine(line));
            }
        }
    }
}

DriverModel ExtractModel(const InfFile &inf, const InfLine &modelLine)
{
    const unsigned n = modelLine.lineNumber;
    // The expected shape is description = install-section, hardware-id..., so at least one id is
    // required and every id must be nonempty.
    if (!modelLine.hasKey || modelLine.fields.size() < 2 || modelLine.fields[0].empty()) {
        Fail(n, "model line must be: description = install-section, hardware-id[, hardware-id...]");
    }
    DriverModel m;
    m.lineNumber = n;
    m.description = modelLine.key;
    for (size_t i = 1; i < modelLine.fields.size(); ++i) {
        if (modelLine.fields[i].empty()) {
            Fail(n, "empty hardware id");
        }
        m.hardwareIds.push_back(modelLine.fields[i]);
    }
    // The decorated name becomes installSection, so the .Wdf and .HW names below follow it, for
    // example X.NTamd64.Wdf.
    const InfSection *install = ChooseDecorated(inf, modelLine.fields[0], &m.installSection);
    if (!install) {
        Fail(n, "missing install section " + Quote(modelLine.fields[0]));
    }
    for (const auto &l : install->lines) {
        if (l.hasKey && EqualsNoCase(l.key, u"AddReg")) {
            // That would be the driver (software) key, which this machine does
            // not keep; refusing beats dropping the values silently.
            Fail(l.lineNumber, "AddReg in the install section itself (driver key) is not supported; use " +
                                   Quote(m.installSection + u".HW"));
        }
    }

    const std::u16string wdfName = m.installSection + u".Wdf";
    const InfSection &wdf = RequireSection(inf, wdfName, n);
    const InfLine *service = nullptr;
    // Every line is scanned so that a second UmdfService is caught rather than ignored.
    for (const auto &l : wdf.lines) {
        if (l.hasKey && EqualsNoCase(l.key, u"UmdfService")) {
            if (service) {
                Fail(l.lineNumber, "more than one UmdfService");
            }
            service = &l;
        }
    }
    if (!service) {
        Fail(wdf.lineNumber, "missing UmdfService in " + Quote(wdf.name));
    }
    // Exactly two fields are required: the service name and its install section.
    if (service->fields.size() != 2 || service->fields[0].empty() || service->fields[1].empty()) {
        Fail(service->lineNumber, "UmdfService must be: service-name, service-install-section");
    }
    m.umdfService = service->fields[0];
    const InfSection &serviceInstall = RequireSection(inf, service->fields[1], service->lineNumber);
    // With referencedAt 0, a missing key is reported at the service install section's header.
    m.umdfLibraryVersion = RequireKey(serviceInstall, u"UmdfLibraryVersion", 0).fields[0];
    const std::u16string &binary = RequireKey(serviceInstall, u"ServiceBinary", 0).fields[0];
    // Keeps the text after the last '\' or '/', so ...\UMDF\ghostport.dll gives ghostport.dll. A
    // path that ends in a separator leaves it empty.
    m.umdfLibrary = binary.substr(binary.find_last_of(u"\\/") == std::u16string::npos
                                      ? 0
                                      : binary.find_last_of(u"\\/") + 1);
    if (m.umdfLibrary.empty()) {
        // RequireKey is called again only to get the line number for the error.
        Fail(RequireKey(serviceInstall, u"ServiceBinary", 0).lineNumber, "ServiceBinary names no file");
    }
    const InfLine &clsid = RequireKey(serviceInstall, u"DriverCLSID", 0);
    // DriverCLSID must be one field that GuidFromBracedString accepts.
    if (clsid.fields.size() != 1 || !winplat::GuidFromBracedString(clsid.fields[0], &m.driverClsid)) {
        Fail(clsid.lineNumber, "bad GUID in DriverCLSID");
    }

    std::u16string hwName = m.installSection + u".HW";
    // .HW is optional, and without it hardwareAddReg stays empty.
    if (const InfSection *hw = inf.Section(hwName)) {
        CollectAddReg(inf, *hw, &m.hardwareAddReg);
    }
    return m;
}

}  // namespace

bool ExtractDriverPackage(const InfFile &inf, DriverPackage *out, InfError *error)
{
    try {
        DriverPackage p;
        p.infPath = inf.FileName();
        p.infBytes = inf.Bytes();
        const InfSection &version = RequireSection(inf, u"Version", 0);
        // Version must exist with a nonempty Class and ClassGuid.
        p.className = RequireKey(version, u"Class", 0).fields[0];
        const InfLine &guid = RequireKey(version, u"ClassGuid", 0);
        if (guid.fields.size() != 1 || !winplat::GuidFromBracedString(guid.fields[0], &p.classGuid)) {
            Fail(guid.lineNumber, "bad GUID in ClassGuid");
        }
        const InfSection &manufacturer = RequireSection(inf, u"Manufacturer", 0);
        // Each line reads name = models-section[, decoration...], and the models of all lines are
        // collected in file order.
        for (const auto &l : manufacturer.lines) {
            if (!l.hasKey || l.fields.empty() || l.fields[0].empty()) {
                Fail(l.lineNumber, "manufacturer line must be: name = models-section[, decoration...]");
            }
            // The x64 machine takes an NTamd64 decoration, else NT, else none.
            const InfSection *models = nullptr;
            // Every decoration is tried for NTamd64 before any is tried for NT. A decoration fits
            // when equal to the wanted one or followed by a dot, so NTamd64.10.0 fits NTamd64,
            // NTamd64 does not fit NT, and NTx86 fits neither. A fitting decoration whose section
            // is absent leaves models null, and the search goes on.
            for (std::u16string_view want : {u"NTamd64", u"NT"}) {
                for (size_t i = 1; i < l.fields.size() && !models; ++i) {
                    const std::u16string &d = l.fields[i];
                    const bool fits = EqualsNoCase(d, want) ||
                                      (StartsWithNoCase(d, want) && d.size() > want.size() && d[want.size()] == u'.');
                    if (fits) {
                        models = inf.Section(l.fields[0] + u"." + d);
                    }
                }
            }
            if (!models) {
                models = inf.Section(l.fields[0]);
            }
            if (!models) {
                Fail(l.lineNumber, "missing models section " + Quote(l.fields[0]) + " for this machine (x64)");
            }
            // Every line of the chosen models section must be a valid model line, or extraction
            // fails.
            for (const auto &modelLine : models->lines) {
                p.models.push_back(ExtractModel(inf, modelLine));
            }
        }
        // Even when every models section is empty, this fails at the Manufacturer header.
        if (p.models.empty()) {
            Fail(manufacturer.lineNumber, "the package names no device (no model lines)");
        }
        *out = std::move(p);
        return true;
    } catch (const InfFailure &f) {
        error->file = inf.FileName();
        error->line = f.line;
        error->message = f.message;
        return false;
    }
}

bool LoadDriverPackage(const std::string &path, DriverPackage *out, InfError *error)
{
    InfFile inf;
    // Extraction runs only if loading succeeded, and error is filled by whichever step failed.
    return InfFile::Load(path, &inf, error) && ExtractDriverPackage(inf, out, error);
}

bool MatchModel(const DriverPackage &package, const std::vector<std::u16string> &deviceIds, size_t *model,
                std::u16string *matchedId)
{
    // The device's id order decides, not the model order: with ids {A, B}, where model 0 lists B
    // and model 1 lists A, the result is model 1 with A. model must not be null, while matchedId
    // may be. On false nothing is written.
    for (const auto &id : deviceIds) {
        for (size_t m = 0; m < package.models.size(); ++m) {
            for (const auto &hwid : package.models[m].hardwareIds) {
                if (EqualsNoCase(hwid, id)) {
                    *model = m;
                    if (matchedId) {
                        *matchedId = id;
                    }
                    return true;
                }
            }
        }
    }
    return false;
}

}  // namespace simmachine
