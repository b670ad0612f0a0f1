// Registry values in the Win32 data formats: a type and the bytes the
// registry functions hand back for it. The machine's registry stores them,
// the framework's property stores turn them into property values, and the
// program side of the registry and SetupAPI reads and checks them.
// Not part of the Windows API surface; system code never includes this.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace winplat {

struct RegValue {
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;

    bool operator==(const RegValue &) const = default;
};

// Values as the Win32 functions store them: strings with their terminator,
// multi-strings with one terminator per entry and an empty one at the end,
// DWORDs as 4 little-endian bytes.
RegValue RegSz(std::u16string_view text, DWORD type = REG_SZ);
RegValue RegMultiSz(const std::vector<std::u16string> &entries);
RegValue RegDword(DWORD value);
RegValue RegBinary(const void *data, size_t size);

// Readers that tolerate what a program may have stored: text stops at the
// first NUL or at the end of the data (an odd last byte is ignored);
// multi-strings stop at the first empty entry or at the end of the data.
std::u16string RegText(const RegValue &value);
std::vector<std::u16string> RegMultiSzEntries(const RegValue &value);
// False unless the value is REG_DWORD with exactly 4 bytes.
bool RegDwordValue(const RegValue &value, DWORD *out);

// The checking reader, for a multi-string a program hands in to be stored:
// its entries up to the empty one; false unless the data is whole code units
// ending in an empty entry (an empty list is the empty entry alone).
bool ParseRegMultiSz(const void *data, size_t size, std::vector<std::u16string> *entries);

}  // namespace winplat
