// Registry values in their Win32 data formats: the encoders, the tolerant
// readers and the checking reader of multi-strings.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "win32/regvalue.h"

using namespace winplat;

namespace {

// Widens each int to one byte so byte tables can mix character literals and numbers; values
// outside 0..255 wrap through the uint8_t conversion.
std::vector<uint8_t> Bytes(std::initializer_list<int> b)
{
    std::vector<uint8_t> v;
    for (int x : b) {
        v.push_back(uint8_t(x));
    }
    return v;
}

}  // namespace

TEST(RegValue, EncodersWriteTheWin32Layout)
{
    // Each UTF-16 code unit is two little-endian bytes and a string ends with one two-byte zero,
    // so "C7" takes 2 * 2 + 2 = 6 bytes.
    EXPECT_EQ(RegSz(u"C7"), (RegValue{REG_SZ, Bytes({'C', 0, '7', 0, 0, 0})}));
    EXPECT_EQ(RegSz(u"%X%", REG_EXPAND_SZ), (RegValue{REG_EXPAND_SZ, Bytes({'%', 0, 'X', 0, '%', 0, 0, 0})}));
    // Every entry keeps its own terminator and the list closes with one more empty entry: "a"
    // takes 4 bytes, "bc" 6, the closing zero 2, 12 in all; an empty list is only that closing
    // zero.
    EXPECT_EQ(RegMultiSz({u"a", u"bc"}), (RegValue{REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0})}));
    EXPECT_EQ(RegMultiSz({}), (RegValue{REG_MULTI_SZ, Bytes({0, 0})}));
    // The escaped backslash is one unit, so the first entry is 14 units plus its terminator (15),
    // "X" with its terminator is 2, and the closing empty entry is 1: 18 units, 36 bytes.
    EXPECT_EQ(RegMultiSz({u"UMDF\\ghostport", u"X"}).data.size(), (15 + 2 + 1) * 2u);
    // A DWORD is stored low byte first.
    EXPECT_EQ(RegDword(0x12345678), (RegValue{REG_DWORD, Bytes({0x78, 0x56, 0x34, 0x12})}));
    const uint8_t blob[] = {0, 0xFF, 0, 1};
    EXPECT_EQ(RegBinary(blob, sizeof blob), (RegValue{REG_BINARY, Bytes({0, 0xFF, 0, 1})}));
    EXPECT_EQ(RegSz(u"\u00e9\u4e2d").data, Bytes({0xE9, 0x00, 0x2D, 0x4E, 0, 0}));  // little-endian code units
}

TEST(RegValue, ReadersTolerateOddData)
{
    EXPECT_EQ(RegText({REG_SZ, Bytes({'A', 0, 'B', 0})}), u"AB");  // no terminator
    // Text after the first zero code unit is dropped rather than joined.
    EXPECT_EQ(RegText({REG_SZ, Bytes({'A', 0, 0, 0, 'B', 0})}), u"A");
    EXPECT_EQ(RegText({REG_SZ, Bytes({'A', 0, 'B'})}), u"A");  // odd last byte
    EXPECT_EQ(RegMultiSzEntries(RegMultiSz({u"a", u"bc"})), (std::vector<std::u16string>{u"a", u"bc"}));
    // The tolerant entry reader accepts a list with no closing empty entry and no final terminator
    // and still yields both entries.
    EXPECT_EQ(RegMultiSzEntries({REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0})}), (std::vector<std::u16string>{u"a", u"b"}));
    // Starting value that both rejected reads below must leave in place.
    DWORD d = 0xdeadbeef;
    // A DWORD read fails on data that is not four bytes long, and also when the type is not
    // REG_DWORD even with four bytes.
    EXPECT_FALSE(RegDwordValue({REG_DWORD, Bytes({1, 2})}, &d));
    EXPECT_FALSE(RegDwordValue({REG_BINARY, Bytes({1, 0, 0, 0})}, &d));
    EXPECT_EQ(d, 0xdeadbeefu);
    EXPECT_TRUE(RegDwordValue(RegDword(7), &d));
    EXPECT_EQ(d, 7u);
}

TEST(RegValue, CheckingReaderTakesOnlyWholeMultiStrings)
{
    // Each failing row breaks exactly one rule of the checking reader: non-empty data, an even
    // size, a terminator on every entry, and a closing empty entry.
    const struct {
        const char *label;
        std::vector<uint8_t> data;
        bool ok;
        std::vector<std::u16string> entries;
    } rows[] = {
        {"two entries", Bytes({'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}), true, {u"a", u"bc"}},
        {"the empty list", Bytes({0, 0}), true, {}},
        {"no data", {}, false, {}},
        {"odd size", Bytes({'a', 0, 0, 0, 0}), false, {}},
        {"no terminator", Bytes({'a', 0}), false, {}},
        {"no empty entry at the end", Bytes({'a', 0, 0, 0}), false, {}},
    };
    for (const auto &row : rows) {
        // Preloaded marker shows that a failed parse leaves the output vector unchanged, neither
        // cleared nor partly filled.
        std::vector<std::u16string> entries{u"untouched"};
        EXPECT_EQ(ParseRegMultiSz(row.data.data(), row.data.size(), &entries), row.ok) << row.label;
        if (row.ok) {
            EXPECT_EQ(entries, row.entries) << row.label;
        } else {
            EXPECT_EQ(entries, std::vector<std::u16string>{u"untouched"}) << row.label;
        }
    }
}
