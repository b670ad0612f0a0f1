// Text helpers of the simulated machine: Windows-style case-insensitive
// names, UTF-16 <-> UTF-8 for messages, the lower-case GUID form. The
// conversions themselves are winplat's (win32/widestring.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <guiddef.h>

#include "win32/widestring.h"

namespace simmachine {

// Windows compares registry, device and INF names without regard to case;
// only ASCII letters fold here, which is all our names use.
inline char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }
inline char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

inline std::u16string ToUpperAscii(std::u16string_view s) { return winplat::UpperAscii(s); }
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix);
int CompareNoCase(std::u16string_view a, std::u16string_view b);

struct NoCaseLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const { return CompareNoCase(a, b) < 0; }
};

// UTF-16 <-> UTF-8 for messages and names: winplat's conversions (an unpaired
// surrogate or a bad UTF-8 sequence becomes U+FFFD). Files that must be
// well-formed use winplat::Utf8ToUtf16Strict.
inline std::string ToUtf8(std::u16string_view s) { return winplat::Utf16ToUtf8(s); }
inline std::u16string Utf16(std::string_view s) { return winplat::Utf8ToUtf16(s); }

// "{4c1e7a52-93d0-4b6f-a8e5-2d71c06b9f34}": the form device interface paths use.
std::u16string GuidToLowerString(const GUID &guid);

// A count or version written as decimal digits only (no sign, no spaces),
// at most `maxDigits` of them, so the result cannot overflow; state files
// bound their counts with it before anything is allocated.
bool ParseDecimalDigits(std::string_view s, size_t maxDigits, uint64_t *out);

}  // namespace simmachine
