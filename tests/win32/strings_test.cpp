// Win32 text and memory helpers: GUID text, bounded wide strings, property
// values, and the platform's UTF-8/UTF-16 and GUID helpers.
#include <windows.h>
#include <propidl.h>
#include <strsafe.h>
#include <unknwn.h>

#include <gtest/gtest.h>

#include <string>

#include "win32/widestring.h"

namespace {

// Fixed GUID whose text form is compared with literal strings throughout the file.
const GUID kGuid = {0x4C1E7A52, 0x93D0, 0x4B6F, {0xA8, 0xE5, 0x2D, 0x71, 0xC0, 0x6B, 0x9F, 0x34}};
// Distinct starting value, so each test can tell whether a call wrote its output.
const GUID kSentinelGuid = {0xDEADBEEF, 0xDEAD, 0xBEEF, {1, 2, 3, 4, 5, 6, 7, 8}};

// Routes WCHAR text through the platform helper so results compare with std::string and print in
// failure messages.
std::string Narrow(const WCHAR *s) { return winplat::Utf16ToUtf8(s); }

// ---- GUID text ------------------------------------------------------------------------

TEST(GuidText, StringFromGuid2)
{
    // Braced GUID text is 38 characters, 39 with its terminator; the 40th slot detects writes past
    // the count passed.
    WCHAR buffer[40];
    // The marker fill makes any write visible.
    std::fill(std::begin(buffer), std::end(buffer), u'\xCCCC');
    // The returned count includes the terminator.
    EXPECT_EQ(StringFromGUID2(kGuid, buffer, 39), 39);
    EXPECT_EQ(Narrow(buffer), "{4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34}");
    // Index 39 is past the 39 units passed, so it must still hold the marker.
    EXPECT_EQ(buffer[39], u'\xCCCC');

    std::fill(std::begin(buffer), std::end(buffer), u'\xCCCC');
    // With 38 units the text fits but its terminator does not; the call returns 0 and writes
    // nothing, not even the first unit.
    EXPECT_EQ(StringFromGUID2(kGuid, buffer, 38), 0);
    EXPECT_EQ(buffer[0], u'\xCCCC');
}

TEST(GuidText, ClsidAndIidFromString)
{
    // Invalid rows cover missing braces, a missing closing brace, trailing text, a misplaced dash,
    // a non-hex digit and the empty string.
    struct Case {
        const char16_t *text;
        bool valid;
    } cases[] = {
        {u"{4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34}", true},
        {u"{4c1e7a52-93d0-4b6f-a8e5-2d71c06b9f34}", true},
        {u"4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34", false},
        {u"{4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34", false},
        {u"{4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34}x", false},
        {u"{4C1E7A52-93D0-4B6F-A8E52D71C06B9F34-}", false},
        {u"{4C1E7A5G-93D0-4B6F-A8E5-2D71C06B9F34}", false},
        {u"", false},
    };
    for (const Case &c : cases) {
        GUID clsid = kSentinelGuid;
        GUID iid = kSentinelGuid;
        const HRESULT hrClsid = CLSIDFromString(c.text, &clsid);
        const HRESULT hrIid = IIDFromString(c.text, &iid);
        if (c.valid) {
            EXPECT_EQ(hrClsid, S_OK) << Narrow(c.text);
            EXPECT_EQ(hrIid, S_OK) << Narrow(c.text);
            EXPECT_EQ(clsid, kGuid) << Narrow(c.text);
            EXPECT_EQ(iid, kGuid) << Narrow(c.text);
        } else {
            // The two parsers report bad text with different codes, yet both reset the output to
            // GUID{} instead of leaving the sentinel.
            EXPECT_EQ(hrClsid, CO_E_CLASSSTRING) << Narrow(c.text);
            EXPECT_EQ(hrIid, E_INVALIDARG) << Narrow(c.text);
            EXPECT_EQ(clsid, GUID{}) << Narrow(c.text);
            EXPECT_EQ(iid, GUID{}) << Narrow(c.text);
        }
    }
    GUID g = kSentinelGuid;
    // A null string succeeds for CLSIDFromString, while a null output pointer is rejected with
    // E_INVALIDARG by both parsers.
    EXPECT_EQ(CLSIDFromString(nullptr, &g), S_OK);
    EXPECT_EQ(g, GUID{});
    EXPECT_EQ(CLSIDFromString(u"{4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34}", nullptr), E_INVALIDARG);
    EXPECT_EQ(IIDFromString(u"{4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34}", nullptr), E_INVALIDARG);
}

// ---- strsafe ----------------------------------------------------------------------------

TEST(StrSafe, CopyTruncatesAndTerminates)
{
    WCHAR buf[6];
    EXPECT_EQ(StringCchCopyW(buf, 6, u"COM7"), S_OK);
    EXPECT_EQ(Narrow(buf), "COM7");
    // On overflow the copy keeps what fits, five units plus the terminator, and still reports the
    // error.
    EXPECT_EQ(StringCchCopyW(buf, 6, u"COM12345"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(Narrow(buf), "COM12");
    // A count of 5 cannot hold "COM12" with its terminator, so a string exactly the buffer length
    // is truncated too.
    EXPECT_EQ(StringCchCopyW(buf, 5, u"COM12"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(Narrow(buf), "COM1");
    EXPECT_EQ(StringCchCopyW(buf, 6, u"COM12"), S_OK);
    EXPECT_EQ(Narrow(buf), "COM12");

    buf[0] = u'x';
    // A zero count is rejected before anything is written.
    EXPECT_EQ(StringCchCopyW(buf, 0, u"a"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(buf[0], u'x');

    // The N form copies at most the given number of source units and stops earlier at the source
    // terminator, as the next call shows.
    EXPECT_EQ(StringCchCopyNW(buf, 6, u"COM12345", 3), S_OK);
    EXPECT_EQ(Narrow(buf), "COM");
    EXPECT_EQ(StringCchCopyNW(buf, 6, u"AB", 5), S_OK);
    EXPECT_EQ(Narrow(buf), "AB");
    // A capacity of 3 keeps two units plus the terminator, so "AB" remains and the call fails.
    EXPECT_EQ(StringCchCopyNW(buf, 3, u"ABCD", 4), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(Narrow(buf), "AB");
}

TEST(StrSafe, LengthAndCat)
{
    size_t n = 99;
    // The bound counts the terminator, so "abc" needs 4.
    EXPECT_EQ(StringCchLengthW(u"abc", 4, &n), S_OK);
    EXPECT_EQ(n, 3u);
    n = 99;
    // No terminator within the bound.
    EXPECT_EQ(StringCchLengthW(u"abc", 3, &n), STRSAFE_E_INVALID_PARAMETER);
    // A failed length call sets the output to 0 rather than leaving the old value.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(StringCchLengthW(nullptr, 3, &n), STRSAFE_E_INVALID_PARAMETER);
    // A null length pointer is allowed, which turns the call into a pure terminator check.
    EXPECT_EQ(StringCchLengthW(u"abc", STRSAFE_MAX_CCH, nullptr), S_OK);

    WCHAR buf[8] = u"COM";
    EXPECT_EQ(StringCchCatW(buf, 8, u"12"), S_OK);
    EXPECT_EQ(Narrow(buf), "COM12");
    // Cat appends what fits: "COM12" is 5 units, two of "345" bring it to 7, and the terminator
    // fills the 8th.
    EXPECT_EQ(StringCchCatW(buf, 8, u"345"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(Narrow(buf), "COM1234");
    WCHAR unterminated[3] = {u'a', u'b', u'c'};
    // A destination with no terminator inside its bound fails.
    EXPECT_EQ(StringCchCatW(unterminated, 3, u"d"), STRSAFE_E_INVALID_PARAMETER);
}

TEST(StrSafe, Printf)
{
    WCHAR buf[64];
    // Reads buf after every call, so each case also checks what the buffer holds on failure.
    auto check = [&](const char *what, HRESULT hr, HRESULT expectedHr, const char *expected) {
        EXPECT_EQ(hr, expectedHr) << what;
        EXPECT_EQ(Narrow(buf), expected) << what;
    };
    check("%ws%ws", StringCchPrintfW(buf, 64, u"%ws%ws", u"\\DosDevices\\Global\\", u"COM7"), S_OK,
          "\\DosDevices\\Global\\COM7");
    // With a wide format, %s takes a wide string argument.
    check("%s", StringCchPrintfW(buf, 64, u"[%s]", u"wide"), S_OK, "[wide]");
    check("%d", StringCchPrintfW(buf, 64, u"%d %d %i", -5, 2147483647, 0), S_OK, "-5 2147483647 0");
    check("%u", StringCchPrintfW(buf, 64, u"%u", 4294967295u), S_OK, "4294967295");
    check("%x/%X", StringCchPrintfW(buf, 64, u"%x %X", 0x8007000Du, 0xabcdu), S_OK, "8007000d ABCD");
    // long is 32 bits on Windows: %lu and %lx read a ULONG.
    check("%lu %ld %lx", StringCchPrintfW(buf, 64, u"%lu %ld %lx", ULONG{4000000000u}, LONG{-2}, ULONG{0x1Fu}), S_OK,
          "4000000000 -2 1f");
    check("%%", StringCchPrintfW(buf, 64, u"100%%"), S_OK, "100%");
    // %02d zero-pads to two digits, %-4u left-justifies in four columns, %4x right-justifies, and
    // %08X zero-pads to eight.
    check("width", StringCchPrintfW(buf, 64, u"COM%02d|%-4u|%4x|%08X", 7, 3u, 0xAu, 0x1234u), S_OK,
          "COM07|3   |   a|00001234");
    // 1 << 40 is 1099511627776, and 0xFF << 32 prints in hex as ff followed by eight zeros.
    check("64-bit", StringCchPrintfW(buf, 64, u"%I64u %llx", ULONGLONG{1} << 40, ULONGLONG{0xFF} << 32), S_OK,
          "1099511627776 ff00000000");
    // %hs reads a narrow string, while %c reads a wide character.
    check("narrow %hs and %c", StringCchPrintfW(buf, 64, u"%hs%c", "abc", u'Z'), S_OK, "abcZ");
    check("null string", StringCchPrintfW(buf, 64, u"%ws", static_cast<PCWSTR>(nullptr)), S_OK, "(null)");
    // A capacity of 5 keeps four characters plus the terminator.
    check("truncated", StringCchPrintfW(buf, 5, u"%ws", u"COM12345"), STRSAFE_E_INSUFFICIENT_BUFFER, "COM1");
    // An unknown conversion fails and leaves an empty string, not partial output.
    check("unknown conversion", StringCchPrintfW(buf, 64, u"%q", 1), STRSAFE_E_INVALID_PARAMETER, "");
    EXPECT_EQ(StringCchPrintfW(buf, 0, u"x"), STRSAFE_E_INVALID_PARAMETER);
}

TEST(StrSafe, LstrlenW)
{
    EXPECT_EQ(lstrlenW(u"COM7"), 4);
    EXPECT_EQ(lstrlenW(u""), 0);
    EXPECT_EQ(lstrlenW(nullptr), 0);
}

// ---- Property values ------------------------------------------------------------------------

LPWSTR TaskString(const char16_t *s)
{
    // Counts the terminator so that the copy includes it.
    const size_t n = std::char_traits<char16_t>::length(s) + 1;
    // Uses the task allocator because PropVariantClear is expected to free this block;
    // AddressSanitizer flags any mismatch.
    auto *p = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(WCHAR)));
    std::copy(s, s + n, p);
    return p;
}

// Under AddressSanitizer a value that is not freed, or freed twice, fails.
TEST(PropVariant, ClearFreesWhatTheValueOwnsAndEmptiesIt)
{
    PROPVARIANT v;
    // Starts from an empty value so the first clear sees only what was set here.
    PropVariantInit(&v);
    v.vt = VT_LPWSTR;
    v.pwszVal = TaskString(u"COM7");
    EXPECT_EQ(PropVariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(v.pwszVal, nullptr);

    v.vt = VT_BLOB;
    v.blob.cbSize = 3;
    v.blob.pBlobData = static_cast<BYTE *>(CoTaskMemAlloc(3));
    EXPECT_EQ(PropVariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);

    // The vector form owns three blocks, the pointer array and both strings, and one clear must
    // free all of them.
    v.vt = VT_VECTOR | VT_LPWSTR;
    v.calpwstr.cElems = 2;
    v.calpwstr.pElems = static_cast<LPWSTR *>(CoTaskMemAlloc(2 * sizeof(LPWSTR)));
    v.calpwstr.pElems[0] = TaskString(u"UMDF\\ghostport");
    v.calpwstr.pElems[1] = TaskString(u"ghostport");
    EXPECT_EQ(PropVariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);

    // A scalar owns nothing, yet clear still zeroes it and resets the type.
    v.vt = VT_UI4;
    v.ulVal = 115200;
    EXPECT_EQ(PropVariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(v.ulVal, 0u);

    v.vt = VT_BSTR;
    // An unhandled type fails and leaves the value as it was.
    EXPECT_EQ(PropVariantClear(&v), DISP_E_BADVARTYPE);
    EXPECT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(PropVariantClear(nullptr), S_OK);

    // A zero-byte request still returns a non-null pointer that must be freed, and freeing null is
    // allowed.
    void *empty = CoTaskMemAlloc(0);
    EXPECT_NE(empty, nullptr);
    CoTaskMemFree(empty);
    CoTaskMemFree(nullptr);
}

// ---- Platform helpers ------------------------------------------------------------------------

TEST(WideString, Utf8AndUtf16)
{
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"COM7", u"COM7"},
        {"\xE7\xAB\xAF\xE5\x8F\xA3", u"\u7AEF\u53E3"},
        {"\xF0\x9F\x94\x8C", u"\U0001F50C"},
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(winplat::Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(winplat::Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
        // The "stale" preload shows that a successful strict conversion replaces the string rather
        // than appending to it.
        std::u16string strict = u"stale";
        EXPECT_TRUE(winplat::Utf8ToUtf16Strict(c.utf8, &strict)) << c.utf8;
        EXPECT_EQ(strict, c.utf16) << c.utf8;
    }
    // Ill-formed input becomes U+FFFD, one for the bytes each bad sequence
    // took; the strict conversion refuses it.
    const Case illFormed[] = {
        {"a\xFF" "b", u"a\uFFFDb"},
        {"a\xE7\xAB", u"a\uFFFD"},          // truncated
        {"\xE7\xAB" "b", u"\uFFFDb"},       // a continuation byte missing
        {"\x80" "a", u"\uFFFDa"},           // a continuation byte alone
        {"\xC0\x80", u"\uFFFD"},            // overlong
        {"\xED\xA0\x80", u"\uFFFD"},        // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD"},    // past U+10FFFF
        {"\xC3\xA9\xFF", u"\u00E9\uFFFD"},  // the well-formed part stays
    };
    for (const Case &c : illFormed) {
        EXPECT_EQ(winplat::Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        std::u16string strict;
        EXPECT_FALSE(winplat::Utf8ToUtf16Strict(c.utf8, &strict)) << c.utf8;
    }
    // A lone high surrogate is replaced on the way to UTF-8 while the character after it is kept.
    EXPECT_EQ(winplat::Utf16ToUtf8(std::u16string(1, u'\xD800') + u"x"), "\xEF\xBF\xBDx");
}

TEST(WideString, AsciiCaseAndHexDigits)
{
    // Only ASCII letters change case; the non-ASCII letter stays as it is while the z after it is
    // uppercased.
    EXPECT_EQ(winplat::UpperAscii(u"com7 Port_#0001 \u00E9z"), u"COM7 PORT_#0001 \u00E9Z");
    const struct {
        char32_t c;
        int value;
    } cases[] = {
        {U'0', 0}, {U'9', 9}, {U'a', 10}, {U'f', 15}, {U'A', 10}, {U'F', 15},
        {U'/', -1}, {U':', -1}, {U'@', -1}, {U'G', -1}, {U'`', -1}, {U'g', -1}, {U'\uFF10', -1}, {0xFFFFFF80u, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(winplat::HexDigitValue(c.c), c.value) << static_cast<unsigned>(c.c);
    }
}

TEST(WideString, GuidText)
{
    EXPECT_EQ(winplat::GuidToString(kGuid), "{4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34}");
    EXPECT_EQ(winplat::GuidToU16String(kGuid), u"{4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34}");
    // GuidFromString accepts either case, with or without braces.
    for (const char *text : {"{4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34}", "4c1e7a52-93d0-4b6f-a8e5-2d71c06b9f34"}) {
        GUID g = kSentinelGuid;
        EXPECT_TRUE(winplat::GuidFromString(std::string(text), &g)) << text;
        EXPECT_EQ(g, kGuid) << text;
    }
    GUID g = kSentinelGuid;
    EXPECT_TRUE(winplat::GuidFromString(std::u16string_view(u"{4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34}"), &g));
    EXPECT_EQ(g, kGuid);
    // The rejects are empty, unclosed, wrongly bracketed, one digit short and a wrong separator;
    // unlike CLSIDFromString, a failure leaves the output untouched.
    for (const char *text : {"", "{4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34", "(4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34)",
                             "4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F3", "4C1E7A52+93D0-4B6F-A8E5-2D71C06B9F34"}) {
        g = kSentinelGuid;
        EXPECT_FALSE(winplat::GuidFromString(std::string(text), &g)) << text;
        EXPECT_EQ(g, kSentinelGuid) << text;
    }

    // The braced-only form: either case, braces required.
    for (const char16_t *text :
         {u"{4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34}", u"{4c1e7a52-93d0-4b6f-a8e5-2d71c06b9f34}"}) {
        g = kSentinelGuid;
        EXPECT_TRUE(winplat::GuidFromBracedString(text, &g)) << winplat::Utf16ToUtf8(text);
        EXPECT_EQ(g, kGuid) << winplat::Utf16ToUtf8(text);
    }
    // The braced-only parser rejects empty, unbraced, unclosed, one digit short and trailing text,
    // and leaves the output as it was.
    for (const char16_t *text :
         {u"", u"4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34", u"{4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34",
          u"{4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F3}", u"{4C1E7A52-93D0-4B6F-A8E5-2D71C06B9F34}x"}) {
        g = kSentinelGuid;
        EXPECT_FALSE(winplat::GuidFromBracedString(text, &g)) << winplat::Utf16ToUtf8(text);
        EXPECT_EQ(g, kSentinelGuid) << winplat::Utf16ToUtf8(text);
    }
}

}  // namespace
