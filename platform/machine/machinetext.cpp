#include "machinetext.h"

namespace simmachine {

std::u16string ToUpperAscii(std::u16string_view s)
{
    std::u16string out(s);
    for (auto &c : out) {
        c = AsciiUpper(c);
    }
    return out;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b)
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = AsciiUpper(a[i]);
        const char16_t y = AsciiUpper(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix)
{
    return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

static void AppendUtf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

std::string ToUtf8(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

bool FromUtf8(std::string_view s, std::u16string *out)
{
    out->clear();
    out->reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b0 = static_cast<unsigned char>(s[i]);
        char32_t cp;
        size_t extra;
        if (b0 < 0x80) {
            cp = b0;
            extra = 0;
        } else if ((b0 & 0xE0) == 0xC0) {
            cp = b0 & 0x1F;
            extra = 1;
        } else if ((b0 & 0xF0) == 0xE0) {
            cp = b0 & 0x0F;
            extra = 2;
        } else if ((b0 & 0xF8) == 0xF0) {
            cp = b0 & 0x07;
            extra = 3;
        } else {
            return false;
        }
        if (i + extra >= s.size() && extra != 0) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogates and out-of-range values are not UTF-8.
        static const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(char16_t(0xD800 + (cp >> 10)));
            out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(char16_t(cp));
        }
        i += extra + 1;
    }
    return true;
}

std::u16string Utf16(std::string_view s)
{
    std::u16string out;
    if (!FromUtf8(s, &out)) {
        out.clear();
        for (char c : s) {
            out.push_back(static_cast<unsigned char>(c) < 0x80 ? char16_t(c) : u'\uFFFD');
        }
    }
    return out;
}

static void AppendHex(std::u16string &out, uint32_t v, int digits)
{
    static const char16_t hex[] = u"0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(hex[(v >> shift) & 0xF]);
    }
}

std::u16string GuidToLowerString(const GUID &g)
{
    std::u16string out;
    out.reserve(38);
    out.push_back(u'{');
    AppendHex(out, g.Data1, 8);
    out.push_back(u'-');
    AppendHex(out, g.Data2, 4);
    out.push_back(u'-');
    AppendHex(out, g.Data3, 4);
    out.push_back(u'-');
    AppendHex(out, g.Data4[0], 2);
    AppendHex(out, g.Data4[1], 2);
    out.push_back(u'-');
    for (int i = 2; i < 8; ++i) {
        AppendHex(out, g.Data4[i], 2);
    }
    out.push_back(u'}');
    return out;
}

static bool HexDigits(std::u16string_view s, uint32_t *out)
{
    uint32_t v = 0;
    for (char16_t c : s) {
        int d;
        if (c >= u'0' && c <= u'9') {
            d = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            d = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            d = c - u'A' + 10;
        } else {
            return false;
        }
        v = (v << 4) | uint32_t(d);
    }
    *out = v;
    return true;
}

bool ParseGuid(std::u16string_view t, GUID *out)
{
    if (t.size() != 38 || t[0] != u'{' || t[37] != u'}' || t[9] != u'-' || t[14] != u'-' || t[19] != u'-' ||
        t[24] != u'-') {
        return false;
    }
    GUID g{};
    uint32_t v;
    if (!HexDigits(t.substr(1, 8), &v)) {
        return false;
    }
    g.Data1 = v;
    if (!HexDigits(t.substr(10, 4), &v)) {
        return false;
    }
    g.Data2 = uint16_t(v);
    if (!HexDigits(t.substr(15, 4), &v)) {
        return false;
    }
    g.Data3 = uint16_t(v);
    for (int i = 0; i < 2; ++i) {
        if (!HexDigits(t.substr(20 + 2 * i, 2), &v)) {
            return false;
        }
        g.Data4[i] = uint8_t(v);
    }
    for (int i = 0; i < 6; ++i) {
        if (!HexDigits(t.substr(25 + 2 * i, 2), &v)) {
            return false;
        }
        g.Data4[2 + i] = uint8_t(v);
    }
    *out = g;
    return true;
}

}  // namespace simmachine
