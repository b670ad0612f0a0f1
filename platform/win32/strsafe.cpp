// Bounded wide-string functions (strsafe.h) and lstrlenW.
//
// Every function that is given a destination leaves it terminated when its
// count is usable, also on failure, so that a caller that ignores the
// result still holds a valid (possibly truncated or empty) string.
#include <strsafe.h>

#include <cstdarg>
#include <string>

#include "widestring.h"

namespace {

// A count of 0 leaves no room even for the terminator, so every public function rejects it before
// writing anything; counts above STRSAFE_MAX_CCH are rejected as well.
bool BadCount(size_t cch) { return cch == 0 || cch > STRSAFE_MAX_CCH; }

// Copies up to cchDest - 1 units of src (stopping at its terminator or after
// cchSrcMax units) and terminates.
HRESULT CopyBounded(PWSTR dest, size_t cchDest, PCWSTR src, size_t cchSrcMax)
{
    size_t i = 0;
    while (i < cchSrcMax && src[i] != 0) {
        // The check comes before the copy, so the last slot is kept for the terminator. With
        // cchDest 4 and src "hello", h, e and l are copied, i reaches 3, dest becomes "hel" and
        // the result is STRSAFE_E_INSUFFICIENT_BUFFER. With src "abc" the loop ends on the
        // terminator at i 3 instead, and the result is S_OK. The caller must pass cchDest of at
        // least 1.
        if (i == cchDest - 1) {
            dest[i] = 0;
            return STRSAFE_E_INSUFFICIENT_BUFFER;
        }
        dest[i] = src[i];
        ++i;
    }
    dest[i] = 0;
    return S_OK;
}

// ---- printf --------------------------------------------------------------------

struct Conversion {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    int width = 0;
    // -1 means no precision was given. EmitText then keeps the whole text, and EmitInteger
    // requires one digit.
    int precision = -1;
    enum { Int, Short, Long64, Size } length = Int;
    bool wide = true;  // for %c and %s: wide unless h or S says narrow
};

void Pad(std::u16string &out, size_t n, char16_t c)
{
    out.append(n, c);
}

void EmitText(std::u16string &out, const Conversion &s, std::u16string_view text)
{
    // Precision truncates the text, as for %.3s. Width then pads with spaces on the side opposite
    // the - flag. Text that is already width long or longer gets no padding.
    if (s.precision >= 0 && text.size() > static_cast<size_t>(s.precision)) {
        text = text.substr(0, s.precision);
    }
    const size_t pad = s.width > 0 && text.size() < static_cast<size_t>(s.width) ? s.width - text.size() : 0;
    if (!s.left) {
        Pad(out, pad, u' ');
    }
    out.append(text);
    if (s.left) {
        Pad(out, pad, u' ');
    }
}

void EmitInteger(std::u16string &out, const Conversion &s, unsigned long long magnitude, bool negative, int base,
                 bool upper)
{
    const char *digitsOf = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string digits;
    // Digits are built most significant first by prepending each remainder. A magnitude of 0
    // yields no digits here, and the minimum digit count below supplies the single 0.
    while (magnitude != 0) {
        digits.insert(digits.begin(), static_cast<char16_t>(digitsOf[magnitude % base]));
        magnitude /= base;
    }
    // A precision is a minimum digit count; precision 0 prints nothing for 0.
    const size_t minDigits = s.precision >= 0 ? static_cast<size_t>(s.precision) : 1;
    if (digits.size() < minDigits) {
        digits.insert(0, minDigits - digits.size(), u'0');
    }
    std::u16string prefix;
    if (negative) {
        prefix = u"-";
    } else if (base == 10 && s.plus) {
        prefix = u"+";
    } else if (base == 10 && s.space) {
        prefix = u" ";
    } else if (base == 16 && s.alt && !digits.empty() && digits != u"0") {
        prefix = upper ? u"0X" : u"0x";
    }
    const size_t len = prefix.size() + digits.size();
    const size_t pad = s.width > 0 && len < static_cast<size_t>(s.width) ? s.width - len : 0;
    if (s.left) {
        out += prefix;
        out += digits;
        Pad(out, pad, u' ');
    } else if (s.zero && s.precision < 0) {
        out += prefix;
        Pad(out, pad, u'0');
        out += digits;
    } else {
        Pad(out, pad, u' ');
        out += prefix;
        out += digits;
    }
}

// Formats into out; false on a conversion this runtime does not know.
bool Format(std::u16string &out, PCWSTR f, va_list ap)
{
    // The format is walked once. Literal units are copied; after each %, flags, width, precision,
    // length and the conversion letter are read in that order, and arguments are taken from ap in
    // the same order.
    for (size_t i = 0; f[i] != 0;) {
        if (f[i] != u'%') {
            out.push_back(f[i++]);
            continue;
        }
        ++i;
        Conversion s;
        for (;; ++i) {
            if (f[i] == u'-') {
                s.left = true;
            } else if (f[i] == u'0') {
                s.zero = true;
            } else if (f[i] == u'+') {
                s.plus = true;
            } else if (f[i] == u' ') {
                s.space = true;
            } else if (f[i] == u'#') {
                s.alt = true;
            } else {
                break;
            }
        }
        if (f[i] == u'*') {
            // A * width takes an int argument. A negative value means left-justify, using its
            // absolute value.
            s.width = va_arg(ap, int);
            if (s.width < 0) {
                s.left = true;
                s.width = -s.width;
            }
            ++i;
        } else {
            while (f[i] >= u'0' && f[i] <= u'9') {
                s.width = s.width * 10 + (f[i++] - u'0');
            }
        }
        if (f[i] == u'.') {
            ++i;
            s.precision = 0;
            if (f[i] == u'*') {
                // A negative * precision stays negative, so it counts as no precision at all.
                s.precision = va_arg(ap, int);
                ++i;
            } else {
                while (f[i] >= u'0' && f[i] <= u'9') {
                    s.precision = s.precision * 10 + (f[i++] - u'0');
                }
            }
        }
        // Length: long is 32 bits here as on Windows; ll and I64 are 64.
        if (f[i] == u'h') {
            s.length = Conversion::Short;
            s.wide = false;
            ++i;
        } else if (f[i] == u'l' && f[i + 1] == u'l') {
            s.length = Conversion::Long64;
            i += 2;
        } else if (f[i] == u'l' || f[i] == u'w') {
            // l and w keep the default int length and leave %c and %s wide. I32 is likewise the
            // default length.
            ++i;
        } else if (f[i] == u'I' && f[i + 1] == u'6' && f[i + 2] == u'4') {
            s.length = Conversion::Long64;
            i += 3;
        } else if (f[i] == u'I' && f[i + 1] == u'3' && f[i + 2] == u'2') {
            i += 3;
        } else if (f[i] == u'I' || f[i] == u'z') {
            s.length = Conversion::Size;
            ++i;
        }
        const char16_t conv = f[i];
        // A format that ends right after % or its modifiers is rejected rather than read past its
        // terminator.
        if (conv == 0) {
            return false;
        }
        ++i;
        switch (conv) {
        case u'%':
            out.push_back(u'%');
            break;
        case u'd':
        case u'i': {
            long long v;
            switch (s.length) {
            // Variadic short arguments arrive promoted to int, so the value is read as int and
            // narrowed back. The same holds for unsigned short below.
            case Conversion::Short: v = static_cast<short>(va_arg(ap, int)); break;
            case Conversion::Long64: v = va_arg(ap, long long); break;
            case Conversion::Size: v = va_arg(ap, SSIZE_T); break;
            default: v = va_arg(ap, int); break;
            }
            const bool negative = v < 0;
            // Negating in unsigned arithmetic handles the most negative value. For LLONG_MIN, 0
            // minus 2^63 modulo 2^64 is 2^63, whereas -v would overflow.
            const unsigned long long magnitude =
                negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            EmitInteger(out, s, magnitude, negative, 10, false);
            break;
        }
        case u'u':
        case u'x':
        case u'X': {
            unsigned long long v;
            switch (s.length) {
            case Conversion::Short: v = static_cast<unsigned short>(va_arg(ap, unsigned int)); break;
            case Conversion::Long64: v = va_arg(ap, unsigned long long); break;
            case Conversion::Size: v = va_arg(ap, SIZE_T); break;
            default: v = va_arg(ap, unsigned int); break;
            }
            EmitInteger(out, s, v, false, conv == u'u' ? 10 : 16, conv == u'X');
            break;
        }
        case u'c':
        case u'C': {
            // %C is always narrow; %c is narrow only after h. A narrow char is taken as one byte,
            // 0 to 255, and widened unchanged.
            const bool wide = conv == u'C' ? false : s.wide;
            const int v = va_arg(ap, int);
            const char16_t c = wide ? static_cast<char16_t>(v) : static_cast<char16_t>(static_cast<unsigned char>(v));
            // Only width and left-justification apply to a single character; precision and the
            // numeric flags are dropped.
            EmitText(out, Conversion{s.left, false, false, false, false, s.width, -1}, std::u16string_view(&c, 1));
            break;
        }
        case u's':
        case u'S': {
            // In a wide format %s is a wide string and %S (or %hs) a narrow one.
            const bool wide = conv == u'S' ? false : s.wide;
            if (wide) {
                PCWSTR str = va_arg(ap, PCWSTR);
                // A null string argument prints as (null) instead of being dereferenced.
                EmitText(out, s, str != nullptr ? std::u16string_view(str) : std::u16string_view(u"(null)"));
            } else {
                const char *str = va_arg(ap, const char *);
                // Narrow strings are read as UTF-8 and converted, so ill-formed bytes print as
                // U+FFFD.
                EmitText(out, s, winplat::Utf8ToUtf16(str != nullptr ? str : "(null)"));
            }
            break;
        }
        default:
            // An unknown conversion letter fails the whole call, and StringCchPrintfW then empties
            // the destination.
            return false;
        }
    }
    return true;
}

}  // namespace

EXTERN_C HRESULT WINAPI StringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc)
{
    // Without a usable destination nothing can be written, so the destination is left untouched.
    if (pszDest == nullptr || BadCount(cchDest)) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    // A null source counts as the empty string.
    if (pszSrc == nullptr) {
        pszDest[0] = 0;
        return S_OK;
    }
    return CopyBounded(pszDest, cchDest, pszSrc, STRSAFE_MAX_CCH);
}

EXTERN_C HRESULT WINAPI StringCchCopyNW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc, size_t cchToCopy)
{
    if (pszDest == nullptr || BadCount(cchDest)) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    // This check follows the destination check, so the destination is still terminated on this
    // failure.
    if (cchToCopy > STRSAFE_MAX_CCH) {
        pszDest[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    if (pszSrc == nullptr) {
        pszDest[0] = 0;
        return S_OK;
    }
    return CopyBounded(pszDest, cchDest, pszSrc, cchToCopy);
}

EXTERN_C HRESULT WINAPI StringCchLengthW(PCWSTR psz, size_t cchMax, size_t *pcchLength)
{
    HRESULT hr = STRSAFE_E_INVALID_PARAMETER;
    size_t n = 0;
    if (psz != nullptr && !BadCount(cchMax)) {
        // Scanning stops at cchMax, so psz is never read past its stated bound. For example, "abc"
        // with cchMax 3 fails, while cchMax 4 gives length 3.
        while (n < cchMax && psz[n] != 0) {
            ++n;
        }
        // No terminator within cchMax units: not a string of that bound.
        hr = n < cchMax ? S_OK : STRSAFE_E_INVALID_PARAMETER;
    }
    // Whenever pcchLength is given, it is written even on failure, as 0.
    if (pcchLength != nullptr) {
        *pcchLength = SUCCEEDED(hr) ? n : 0;
    }
    return hr;
}

EXTERN_C HRESULT WINAPI StringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc)
{
    if (pszDest == nullptr || BadCount(cchDest)) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    size_t used = 0;
    // The end of the existing text is found within cchDest units. The source is then copied into
    // the remaining cchDest - used units, so on truncation the destination keeps its old text plus
    // as much of the source as fits.
    while (used < cchDest && pszDest[used] != 0) {
        ++used;
    }
    if (used == cchDest) {
        // The destination is not terminated within its own size.
        return STRSAFE_E_INVALID_PARAMETER;
    }
    // A null source appends nothing and leaves the destination as it was.
    if (pszSrc == nullptr) {
        return S_OK;
    }
    return CopyBounded(pszDest + used, cchDest - used, pszSrc, STRSAFE_MAX_CCH);
}

EXTERN_C HRESULT WINAPI StringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...)
{
    if (pszDest == nullptr || BadCount(cchDest)) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    if (pszFormat == nullptr) {
        pszDest[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    std::u16string text;
    va_list ap;
    va_start(ap, pszFormat);
    // The whole output is first formatted into an unbounded temporary, so truncation happens in
    // one place: CopyBounded, given the text's exact length.
    const bool ok = Format(text, pszFormat, ap);
    va_end(ap);
    if (!ok) {
        pszDest[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    // With cchDest 5 and output "hello world", the destination gets "hell" and the result is
    // STRSAFE_E_INSUFFICIENT_BUFFER.
    return CopyBounded(pszDest, cchDest, text.c_str(), text.size());
}

EXTERN_C int WINAPI lstrlenW(LPCWSTR s)
{
    // A null pointer counts as length 0 instead of being read.
    if (s == nullptr) {
        return 0;
    }
    int n = 0;
    while (s[n] != 0) {
        ++n;
    }
    return n;
}
