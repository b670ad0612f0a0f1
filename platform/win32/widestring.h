// Text helpers for platform code and tests: UTF-8 <-> UTF-16 and GUID text.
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

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex, as Windows shows GUIDs.
std::string GuidToString(const GUID &guid);
std::u16string GuidToU16String(const GUID &guid);

// Accepts the form above in either case, with or without the braces, and
// nothing else (no surrounding text). *guid is left untouched on failure.
bool GuidFromString(std::string_view text, GUID *guid);
bool GuidFromString(std::u16string_view text, GUID *guid);

}  // namespace winplat
