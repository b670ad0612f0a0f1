// Text helpers for platform code and tests: UTF-8 <-> UTF-16, ASCII case,
// hex digits and GUID text. The machine's code uses them too.
// Not part of the Windows API surface; system code never includes this.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace winplat {

// Ill-formed input (a stray surrogate, a bad UTF-8 sequence) becomes U+FFFD
// rather than failing: these are for names and messages, not for data.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// For data that must be well-formed (file contents): false on ill-formed
// UTF-8 (a bad or truncated sequence, an overlong form, an encoded surrogate,
// a value past U+10FFFF); *out is then left unspecified.
bool Utf8ToUtf16Strict(std::string_view text, std::u16string *out);

// Only ASCII letters change; that is all the names compared this way use.
std::u16string UpperAscii(std::u16string_view text);

// 0 to 15 for a hex digit of either case, -1 for anything else.
int HexDigitValue(char32_t c);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex, as Windows shows GUIDs.
std::string GuidToString(const GUID &guid);
std::u16string GuidToU16String(const GUID &guid);

// Accepts the form above in either case, with or without the braces, and
// nothing else (no surrounding text). *guid is left untouched on failure.
bool GuidFromString(std::string_view text, GUID *guid);
bool GuidFromString(std::u16string_view text, GUID *guid);
// The same, but the braces are required: the form class and interface ids
// and INF files use.
bool GuidFromBracedString(std::u16string_view text, GUID *guid);

}  // namespace winplat
