// UTF-8 <-> UTF-16 conversion, ASCII case, hex digits and GUID text for
// platform code.
#include "widestring.h"

namespace winplat {

namespace {

// The lenient converters write U+FFFD in place of each ill-formed sequence.
constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(std::u16string &out, char32_t cp)
{
    // cp must be at most 0x10FFFF and not a surrogate. Above 0xFFFF it becomes a surrogate pair:
    // U+1F600 gives 0xF600 after the subtraction, so the high unit is 0xD800 + 0x3D = 0xD83D and
    // the low unit is 0xDC00 + 0x200 = 0xDE00.
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

void AppendUtf8(std::string &out, char32_t cp)
{
    // Writes 1 to 4 bytes depending on the range. The high bits of the lead byte give the length,
    // and each continuation byte carries 6 bits.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes the sequence that starts at text[*pos]. On success stores its code
// point; either way *pos moves past the bytes taken (on ill-formed input: the
// lead byte and the continuation bytes that followed it), where decoding
// resumes.
bool DecodeUtf8(std::string_view text, size_t *pos, char32_t *cp)
{
    size_t i = *pos;
    // The caller must ensure *pos < text.size().
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) {
        *pos = i;
        *cp = lead;
        return true;
    }
    int extra;
    char32_t value;
    char32_t min;
    // Bytes 0x80 to 0xBF (a stray continuation) and bytes 0xF8 and above match no branch. They
    // fail after taking only the lead byte.
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        value = lead & 0x1F;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        value = lead & 0x0F;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        value = lead & 0x07;
        min = 0x10000;
    } else {
        *pos = i;
        return false;
    }
    bool ok = true;
    for (int k = 0; k < extra; ++k, ++i) {
        // A truncated sequence stops at the end of text. For E2 82 at the end, the missing third
        // byte fails this check and *pos lands after 82, so both bytes become one replacement.
        if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ok = false;
            break;
        }
        value = value << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    *pos = i;
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (!ok || value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        // For example, C0 80 decodes to 0, which is below min 0x80, so it is rejected as overlong.
        return false;
    }
    *cp = value;
    return true;
}

template <class Char>
bool ParseGuid(std::basic_string_view<Char> text, GUID *guid)
{
    if (guid == nullptr) {
        return false;
    }
    // Only a 38-unit text may carry braces, and it must have both. The inner 36 units are then
    // parsed as the bare form.
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}') {
            return false;
        }
        text = text.substr(1, 36);
    }
    if (text.size() != 36) {
        return false;
    }
    // Hex digit positions: the hyphens sit at 8, 13, 18 and 23.
    std::uint8_t bytes[16];
    size_t pos = 0;
    // Each byte is two hex digits. pos skips one hyphen each time it reaches a hyphen position,
    // and it ends at 36.
    for (int b = 0; b < 16; ++b) {
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
            if (text[pos] != '-') {
                return false;
            }
            ++pos;
        }
        const int hi = HexDigitValue(text[pos]);
        const int lo = HexDigitValue(text[pos + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        bytes[b] = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    GUID g;
    // The first three groups are read as big-endian numbers in text order, and the last two as
    // single bytes. So 00112233-4455-6677-8899-AABBCCDDEEFF gives Data1 0x00112233, Data2 0x4455,
    // Data3 0x6677 and Data4 88 99 AA BB CC DD EE FF.
    g.Data1 = static_cast<ULONG>(bytes[0]) << 24 | static_cast<ULONG>(bytes[1]) << 16 |
              static_cast<ULONG>(bytes[2]) << 8 | bytes[3];
    g.Data2 = static_cast<USHORT>(bytes[4] << 8 | bytes[5]);
    g.Data3 = static_cast<USHORT>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) {
        g.Data4[i] = bytes[8 + i];
    }
    *guid = g;
    return true;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        // An ill-formed sequence: one replacement for the bytes it took.
        AppendUtf16(out, DecodeUtf8(text, &i, &cp) ? cp : kReplacement);
    }
    return out;
}

bool Utf8ToUtf16Strict(std::string_view text, std::u16string *out)
{
    // Returns at the first ill-formed sequence, leaving the output partly filled.
    out->clear();
    out->reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        if (!DecodeUtf8(text, &i, &cp)) {
            return false;
        }
        AppendUtf16(*out, cp);
    }
    return true;
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // Only a high surrogate followed by a low one combines. D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600. Any other surrogate becomes U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::u16string UpperAscii(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t &c : out) {
        if (c >= u'a' && c <= u'z') {
            // Subtracts 32. Units outside a to z, including non-ASCII letters, stay as they are.
            c = static_cast<char16_t>(c - (u'a' - u'A'));
        }
    }
    return out;
}

int HexDigitValue(char32_t c)
{
    if (c >= U'0' && c <= U'9') {
        return static_cast<int>(c - U'0');
    }
    if (c >= U'a' && c <= U'f') {
        return static_cast<int>(c - U'a') + 10;
    }
    if (c >= U'A' && c <= U'F') {
        return static_cast<int>(c - U'A') + 10;
    }
    return -1;
}

std::string GuidToString(const GUID &g)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string s = "{";
    // Writes the low digits hex digits of v, most significant first and zero-padded.
    auto put = [&](unsigned long long v, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            s.push_back(kHex[(v >> (4 * i)) & 0xF]);
        }
    };
    put(g.Data1, 8);
    s.push_back('-');
    put(g.Data2, 4);
    s.push_back('-');
    put(g.Data3, 4);
    s.push_back('-');
    // The first two bytes of Data4 form the fourth group, and the remaining six form the fifth.
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    s.push_back('-');
    for (int i = 2; i < 8; ++i) {
        put(g.Data4[i], 2);
    }
    s.push_back('}');
    return s;
}

std::u16string GuidToU16String(const GUID &guid)
{
    const std::string s = GuidToString(guid);
    // Widening each char unit is exact because GuidToString emits only ASCII.
    return std::u16string(s.begin(), s.end());
}

bool GuidFromString(std::string_view text, GUID *guid) { return ParseGuid(text, guid); }
bool GuidFromString(std::u16string_view text, GUID *guid) { return ParseGuid(text, guid); }

bool GuidFromBracedString(std::u16string_view text, GUID *guid)
{
    // At this length ParseGuid takes only the braced form.
    return text.size() == 38 && ParseGuid(text, guid);
}

}  // namespace winplat
