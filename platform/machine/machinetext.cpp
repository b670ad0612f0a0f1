/*
 * Compares UTF-16 names without regard to case, folding only ASCII letters, and also provides the
 * lower-case GUID form and a decimal parser bounded against overflow.
 */
#include "machinetext.h"

namespace simmachine {

// Compares units after ASCII upper-casing; when one name is a prefix of the other, the shorter
// sorts first. Example: "abc" against "ABD" gives -1 at the third unit.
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
    // The size check skips the comparison for names of different lengths.
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix)
{
    return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

std::u16string GuidToLowerString(const GUID &guid)
{
    std::u16string text = winplat::GuidToU16String(guid);
    for (auto &c : text) {
        c = AsciiLower(c);
    }
    return text;
}

bool ParseDecimalDigits(std::string_view s, size_t maxDigits, uint64_t *out)
{
    // More than 19 digits is refused because twenty nines would overflow 64 bits, while any 19
    // digits fit.
    if (s.empty() || s.size() > maxDigits || maxDigits > 19) {
        return false;
    }
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + uint64_t(c - '0');
    }
    *out = v;
    return true;
}

}  // namespace simmachine
