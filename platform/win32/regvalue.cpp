/*
 * Builds registry values in the Win32 byte layouts and reads them back. Strings go to bytes
 * through AppendUnits as little-endian UTF-16 code units, and Units turns bytes back into units.
 * The writers add the terminators the layouts need. The lenient readers stop at the first NUL or
 * at the end of the data. ParseRegMultiSz is the strict one: it refuses data that is not whole
 * code units ending in an empty entry.
 */
#include "regvalue.h"

#include <cstring>

namespace winplat {

namespace {

// Writes each code unit low byte first, so u'A' (0x0041) becomes the bytes 0x41, 0x00.
void AppendUnits(std::vector<uint8_t> &out, std::u16string_view s)
{
    for (char16_t c : s) {
        out.push_back(uint8_t(c & 0xFF));
        out.push_back(uint8_t(c >> 8));
    }
}

// Pairs bytes low byte first; the i + 1 < size test drops an odd last byte, so 5 bytes give 2
// units.
std::u16string Units(const std::vector<uint8_t> &data)
{
    std::u16string s;
    s.reserve(data.size() / 2);
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        s.push_back(char16_t(data[i] | (data[i + 1] << 8)));
    }
    return s;
}

}  // namespace

RegValue RegSz(std::u16string_view text, DWORD type)
{
    RegValue v;
    v.type = type;
    AppendUnits(v.data, text);
    AppendUnits(v.data, std::u16string_view(u"\0", 1));
    return v;
}

RegValue RegMultiSz(const std::vector<std::u16string> &entries)
{
    RegValue v;
    v.type = REG_MULTI_SZ;
    for (const auto &e : entries) {
        AppendUnits(v.data, e);
        AppendUnits(v.data, std::u16string_view(u"\0", 1));
    }
    // The closing empty entry: {"a"} becomes units a,0,0 (6 bytes), and an empty list becomes a
    // single 0 unit (2 bytes).
    AppendUnits(v.data, std::u16string_view(u"\0", 1));
    return v;
}

RegValue RegDword(DWORD value)
{
    RegValue v;
    v.type = REG_DWORD;
    // Least significant byte first: 0x12345678 is stored as 78 56 34 12.
    for (int i = 0; i < 4; ++i) {
        v.data.push_back(uint8_t(value >> (8 * i)));
    }
    return v;
}

RegValue RegBinary(const void *data, size_t size)
{
    RegValue v;
    v.type = REG_BINARY;
    const auto *p = static_cast<const uint8_t *>(data);
    v.data.assign(p, p + size);
    return v;
}

std::u16string RegText(const RegValue &value)
{
    std::u16string s = Units(value.data);
    // Data without any NUL is taken whole as the text.
    const size_t nul = s.find(u'\0');
    if (nul != std::u16string::npos) {
        s.resize(nul);
    }
    return s;
}

std::vector<std::u16string> RegMultiSzEntries(const RegValue &value)
{
    std::vector<std::u16string> out;
    const std::u16string s = Units(value.data);
    size_t pos = 0;
    while (pos < s.size()) {
        size_t nul = s.find(u'\0', pos);
        if (nul == std::u16string::npos) {
            nul = s.size();
        }
        // An empty entry ends the list, so the units a,0,0,b,0 yield only "a".
        if (nul == pos) {
            break;
        }
        out.push_back(s.substr(pos, nul - pos));
        pos = nul + 1;
    }
    return out;
}

bool RegDwordValue(const RegValue &value, DWORD *out)
{
    // On refusal *out is left untouched.
    if (value.type != REG_DWORD || value.data.size() != 4) {
        return false;
    }
    *out = DWORD(value.data[0]) | DWORD(value.data[1]) << 8 | DWORD(value.data[2]) << 16 |
           DWORD(value.data[3]) << 24;
    return true;
}

bool ParseRegMultiSz(const void *data, size_t size, std::vector<std::u16string> *entries)
{
    if (size < 2 || size % 2 != 0) {
        return false;
    }
    // The size is even here, so the memcpy fills the units exactly.
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, size);
    if (units.back() != 0) {
        return false;
    }
    std::vector<std::u16string> out;
    size_t at = 0;
    // find never returns npos in this loop, because the last unit was checked to be 0; units 0
    // alone leave the loop at once and give an empty list.
    while (at < units.size() && units[at] != 0) {
        const size_t end = units.find(u'\0', at);
        out.push_back(units.substr(at, end - at));
        at = end + 1;
    }
    if (at >= units.size() && !out.empty()) {
        return false;  // the last entry's terminator is there, the empty entry is not
    }
    *entries = std::move(out);
    return true;
}

}  // namespace winplat
