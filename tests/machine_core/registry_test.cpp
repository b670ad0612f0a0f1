// The machine's registry: typed values, names, volatile keys, persistence.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "machine/machinetext.h"
#include "machine/registry.h"
#include "testthread.h"

using namespace simmachine;

namespace {

// Truncates each int literal to its low 8 bits, so byte tables, including zeros and values up to
// 0xFF, can be written as plain integer lists.
std::vector<uint8_t> Bytes(std::initializer_list<int> b)
{
    std::vector<uint8_t> v;
    for (int x : b) {
        v.push_back(uint8_t(x));
    }
    return v;
}

// Everything the registry holds, as text, to compare whole registries.
void DumpKey(const Registry &r, const std::u16string &path, std::string *out)
{
    // The empty root path is never queried, so the root line never carries the volatile marker.
    bool isVolatile = false;
    if (!path.empty()) {
        EXPECT_EQ(r.IsVolatileKey(path, &isVolatile), ERROR_SUCCESS);
    }
    *out += "K " + ToUtf8(path) + (isVolatile ? " (volatile)" : "") + "\n";
    // Values are printed in the order EnumValues returns them, as the type number plus every data
    // byte in decimal. Two dumps therefore match only if order, names, types and bytes all agree.
    std::vector<std::pair<std::u16string, RegValue>> values;
    EXPECT_EQ(r.EnumValues(path, &values), ERROR_SUCCESS);
    for (const auto &[name, v] : values) {
        *out += "  V [" + ToUtf8(name) + "] " + std::to_string(v.type) + " ";
        for (uint8_t b : v.data) {
            *out += std::to_string(b) + ",";
        }
        *out += "\n";
    }
    std::vector<std::u16string> subkeys;
    EXPECT_EQ(r.EnumSubkeys(path, &subkeys), ERROR_SUCCESS);
    // Recurses depth-first. Child paths are joined with a backslash, except under the root, where
    // the subkey name alone is the path: first "HKLM", then "HKLM\\SOFTWARE".
    for (const auto &s : subkeys) {
        DumpKey(r, path.empty() ? s : path + u"\\" + s, out);
    }
}

// Gives a text image of the whole tree, starting from the unnamed root. Tests compare two of these
// strings to prove that a call changed nothing.
std::string Dump(const Registry &r)
{
    std::string out;
    DumpKey(r, u"", &out);
    return out;
}

// In an empty registry, CreateKey on this path succeeds, so every missing ancestor along it is
// created in the same call.
const std::u16string kKey = u"HKLM\\SYSTEM\\CurrentControlSet\\Enum\\ROOT\\PORTS\\0000\\Device Parameters";

}  // namespace

// Every row is written first and then all are read back. RegValue equality covers both type and
// data, so nothing is added or stripped: "Raw" keeps its four bytes with no terminator.
TEST(Registry, TypedValuesKeepTypeAndExactBytes)
{
    Registry r;
    ASSERT_EQ(r.CreateKey(kKey), ERROR_SUCCESS);
    const struct {
        const char *label;
        std::u16string name;
        RegValue value;
    } rows[] = {
        {"REG_SZ with terminator", u"PortName", {REG_SZ, Bytes({'C', 0, 'O', 0, 'M', 0, '7', 0, 0, 0})}},
        {"REG_SZ without terminator stays so", u"Raw", {REG_SZ, Bytes({'A', 0, 'B', 0})}},
        {"REG_EXPAND_SZ", u"Path", {REG_EXPAND_SZ, Bytes({'%', 0, 'X', 0, '%', 0, 0, 0})}},
        {"REG_MULTI_SZ", u"HardwareID", RegMultiSz({u"UMDF\\ghostport", u"X"})},
        {"REG_DWORD", u"Count", RegDword(0x12345678)},
        {"REG_BINARY with zeros", u"Blob", {REG_BINARY, Bytes({0, 0xFF, 0, 1})}},
        {"REG_NONE empty", u"Nothing", {REG_NONE, {}}},
        {"default value", u"", RegSz(u"default")},
    };
    for (const auto &row : rows) {
        ASSERT_EQ(r.SetValue(kKey, row.name, row.value), ERROR_SUCCESS) << row.label;
    }
    for (const auto &row : rows) {
        RegValue got;
        ASSERT_EQ(r.GetValue(kKey, row.name, &got), ERROR_SUCCESS) << row.label;
        EXPECT_EQ(got, row.value) << row.label;
    }
    // "UMDF\\ghostport" is 14 units plus a terminator (15), "X" plus a terminator is 2, and a
    // final empty terminator adds 1. That makes 18 two-byte units, or 36 bytes.
    EXPECT_EQ(RegMultiSz({u"UMDF\\ghostport", u"X"}).data.size(), (15 + 2 + 1) * 2u);
    // RegDword stores the low byte first, so 0x12345678 becomes 78 56 34 12.
    EXPECT_EQ(RegDword(0x12345678).data, Bytes({0x78, 0x56, 0x34, 0x12}));

    // Setting again replaces type and data.
    ASSERT_EQ(r.SetValue(kKey, u"Count", RegSz(u"now text")), ERROR_SUCCESS);
    RegValue got;
    ASSERT_EQ(r.GetValue(kKey, u"Count", &got), ERROR_SUCCESS);
    // The replacement took the new type as well as the new data; the earlier REG_DWORD type is
    // gone.
    EXPECT_EQ(got.type, DWORD(REG_SZ));
    EXPECT_EQ(RegText(got), u"now text");
}

TEST(Registry, NamesIgnoreCaseButKeepIt)
{
    Registry r;
    ASSERT_EQ(r.CreateKey(u"HKLM\\Software\\Serials"), ERROR_SUCCESS);
    bool created = true;
    // created is preset to true, so the check shows that CreateKey itself clears it when the key
    // already exists.
    EXPECT_EQ(r.CreateKey(u"hklm\\SOFTWARE\\serials", false, &created), ERROR_SUCCESS);
    EXPECT_FALSE(created);
    EXPECT_EQ(r.OpenKey(u"HKLM\\SOFTWARE\\SERIALS"), ERROR_SUCCESS);

    ASSERT_EQ(r.SetValue(u"HKLM\\Software\\Serials", u"PortName", RegSz(u"COM1")), ERROR_SUCCESS);
    // A differently cased name reaches the same value, so this overwrites it rather than adding a
    // second one.
    ASSERT_EQ(r.SetValue(u"hklm\\software\\serials", u"PORTNAME", RegSz(u"COM2")), ERROR_SUCCESS);
    std::vector<std::pair<std::u16string, RegValue>> values;
    ASSERT_EQ(r.EnumValues(u"HKLM\\Software\\Serials", &values), ERROR_SUCCESS);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].first, u"PortName");  // the name as first created
    EXPECT_EQ(RegText(values[0].second), u"COM2");

    std::vector<std::u16string> subkeys;
    // The root name also matches without regard to case. The child is listed in the spelling from
    // its first creation.
    ASSERT_EQ(r.EnumSubkeys(u"hklm", &subkeys), ERROR_SUCCESS);
    EXPECT_EQ(subkeys, std::vector<std::u16string>{u"Software"});

    // DeleteValue matches names without regard to case, just as lookup does.
    EXPECT_EQ(r.DeleteValue(u"HKLM\\Software\\Serials", u"portname"), ERROR_SUCCESS);
    RegValue v;
    EXPECT_EQ(r.GetValue(u"HKLM\\Software\\Serials", u"PortName", &v), ERROR_FILE_NOT_FOUND);
}

// Subkeys come back sorted without regard to case (a, b, B2, C). Values keep the order they were
// first set in (z, a, m).
TEST(Registry, EnumerationOrder)
{
    Registry r;
    for (auto k : {u"HKLM\\b", u"HKLM\\C", u"HKLM\\a", u"HKLM\\B2"}) {
        ASSERT_EQ(r.CreateKey(k), ERROR_SUCCESS);
    }
    std::vector<std::u16string> subkeys;
    ASSERT_EQ(r.EnumSubkeys(u"HKLM", &subkeys), ERROR_SUCCESS);
    EXPECT_EQ(subkeys, (std::vector<std::u16string>{u"a", u"b", u"B2", u"C"}));

    for (auto n : {u"z", u"a", u"m"}) {
        ASSERT_EQ(r.SetValue(u"HKLM", n, RegDword(1)), ERROR_SUCCESS);
    }
    std::vector<std::pair<std::u16string, RegValue>> values;
    ASSERT_EQ(r.EnumValues(u"HKLM", &values), ERROR_SUCCESS);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].first, u"z");
    EXPECT_EQ(values[1].first, u"a");
    EXPECT_EQ(values[2].first, u"m");
}

// Each failing call receives an out value pre-filled with the sentinel. It must return the listed
// code and leave that value untouched, and the tree dump must not change.
TEST(Registry, ErrorsLeaveOutParametersAlone)
{
    Registry r;
    ASSERT_EQ(r.CreateKey(u"HKLM\\A\\B"), ERROR_SUCCESS);
    // Copied into the out parameter before every call and compared afterwards, so any write by a
    // failing call shows up.
    const RegValue sentinel{0xdeadbeef, Bytes({0xcc, 0xcc})};
    // Makes a name of 256 characters, one more than the 255 the "name over 255" row relies on
    // being the limit.
    const std::u16string longName(256, u'x');
    const struct {
        const char *label;
        // Rows whose call has no out value simply ignore the pointer, so every row shares one
        // signature.
        std::function<LONG(RegValue *)> call;
        LONG expected;
    } rows[] = {
        {"get from missing key", [&](RegValue *v) { return r.GetValue(u"HKLM\\A\\Missing", u"x", v); }, ERROR_FILE_NOT_FOUND},
        {"get missing value", [&](RegValue *v) { return r.GetValue(u"HKLM\\A\\B", u"x", v); }, ERROR_FILE_NOT_FOUND},
        {"set on missing key", [&](RegValue *) { return r.SetValue(u"HKLM\\Nope", u"x", RegDword(1)); }, ERROR_FILE_NOT_FOUND},
        {"delete missing value", [&](RegValue *) { return r.DeleteValue(u"HKLM\\A", u"x"); }, ERROR_FILE_NOT_FOUND},
        {"delete missing key", [&](RegValue *) { return r.DeleteKey(u"HKLM\\A\\C"); }, ERROR_FILE_NOT_FOUND},
        {"open missing key", [&](RegValue *) { return r.OpenKey(u"HKLM\\A\\B\\C"); }, ERROR_FILE_NOT_FOUND},
        {"double backslash", [&](RegValue *) { return r.CreateKey(u"HKLM\\\\A"); }, ERROR_INVALID_PARAMETER},
        {"leading backslash", [&](RegValue *v) { return r.GetValue(u"\\HKLM\\A", u"x", v); }, ERROR_INVALID_PARAMETER},
        {"trailing backslash", [&](RegValue *) { return r.OpenKey(u"HKLM\\A\\"); }, ERROR_INVALID_PARAMETER},
        {"name over 255", [&](RegValue *) { return r.CreateKey(u"HKLM\\" + longName); }, ERROR_INVALID_PARAMETER},
        {"delete root", [&](RegValue *) { return r.DeleteKey(u""); }, ERROR_ACCESS_DENIED},
    };
    const std::string before = Dump(r);
    // Each row starts from a fresh copy of the sentinel, so one row's result cannot hide
    // another's.
    for (const auto &row : rows) {
        RegValue v = sentinel;
        EXPECT_EQ(row.call(&v), row.expected) << row.label;
        EXPECT_EQ(v, sentinel) << row.label;
    }
    EXPECT_EQ(Dump(r), before);
}

// DeleteKey removes the key together with every descendant and value, matching the path without
// regard to case. Sibling "A2" shares the prefix "A" yet survives, so matching is per path
// component.
TEST(Registry, DeleteKeyTakesTheSubtree)
{
    Registry r;
    ASSERT_EQ(r.CreateKey(u"HKLM\\A\\B\\C"), ERROR_SUCCESS);
    ASSERT_EQ(r.CreateKey(u"HKLM\\A2"), ERROR_SUCCESS);
    ASSERT_EQ(r.SetValue(u"HKLM\\A\\B\\C", u"v", RegDword(1)), ERROR_SUCCESS);
    ASSERT_EQ(r.DeleteKey(u"hklm\\a"), ERROR_SUCCESS);
    EXPECT_EQ(r.OpenKey(u"HKLM\\A"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(r.OpenKey(u"HKLM\\A\\B\\C"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(r.OpenKey(u"HKLM\\A2"), ERROR_SUCCESS);
    // Re-created, it is empty.
    ASSERT_EQ(r.CreateKey(u"HKLM\\A\\B\\C"), ERROR_SUCCESS);
    RegValue v;
    // The value is gone after re-creation, so deletion dropped the values rather than keeping them
    // under the name.
    EXPECT_EQ(r.GetValue(u"HKLM\\A\\B\\C", u"v", &v), ERROR_FILE_NOT_FOUND);
}

// Volatile keys live until DropVolatileKeys, which removes them with their subtrees. Stable keys
// and their values stay in place.
TEST(Registry, VolatileKeysVanishAtRestart)
{
    Registry r;
    ASSERT_EQ(r.CreateKey(kKey), ERROR_SUCCESS);
    ASSERT_EQ(r.SetValue(kKey, u"PortName", RegSz(u"COM3")), ERROR_SUCCESS);

    bool created = false;
    // Passing true asks for volatile keys. Every missing ancestor created by this call becomes
    // volatile too, while the existing HKLM keeps its stable state.
    ASSERT_EQ(r.CreateKey(Registry::kSerialCommMap, true, &created), ERROR_SUCCESS);
    EXPECT_TRUE(created);
    ASSERT_EQ(r.SetValue(Registry::kSerialCommMap, u"\\Device\\00000001", RegSz(u"COM3")), ERROR_SUCCESS);
    // Every key the call created is volatile, HARDWARE included.
    for (auto path : {u"HKLM\\HARDWARE", u"HKLM\\HARDWARE\\DEVICEMAP", u"HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM"}) {
        bool isVolatile = false;
        ASSERT_EQ(r.IsVolatileKey(path, &isVolatile), ERROR_SUCCESS);
        EXPECT_TRUE(isVolatile) << ToUtf8(path);
    }
    // Preset to true so that the false result must really have been written.
    bool hklmVolatile = true;
    ASSERT_EQ(r.IsVolatileKey(u"HKLM", &hklmVolatile), ERROR_SUCCESS);
    EXPECT_FALSE(hklmVolatile);

    // No stable key under a volatile one, and a refused call creates nothing.
    EXPECT_EQ(r.CreateKey(u"HKLM\\HARDWARE\\DEVICEMAP\\Stable\\Deeper", false), ERROR_CHILD_MUST_BE_VOLATILE);
    // The refused call created neither "Stable" nor "Deeper", so the whole path is checked before
    // anything is added.
    EXPECT_EQ(r.OpenKey(u"HKLM\\HARDWARE\\DEVICEMAP\\Stable"), ERROR_FILE_NOT_FOUND);
    // Opening an existing volatile key without the flag is fine.
    EXPECT_EQ(r.CreateKey(Registry::kSerialCommMap, false, &created), ERROR_SUCCESS);
    // The flag only matters for keys that do not yet exist; an existing volatile key opens with
    // created left false.
    EXPECT_FALSE(created);
    // A volatile key may sit under a stable one.
    ASSERT_EQ(r.CreateKey(kKey + u"\\Runtime", true), ERROR_SUCCESS);

    // Acts as a machine restart.
    r.DropVolatileKeys();
    EXPECT_EQ(r.OpenKey(u"HKLM\\HARDWARE"), ERROR_FILE_NOT_FOUND);
    // A volatile child of a stable key is dropped as well, while its stable parent and the
    // parent's value survive.
    EXPECT_EQ(r.OpenKey(kKey + u"\\Runtime"), ERROR_FILE_NOT_FOUND);
    RegValue v;
    ASSERT_EQ(r.GetValue(kKey, u"PortName", &v), ERROR_SUCCESS);
    EXPECT_EQ(RegText(v), u"COM3");
}

namespace {

// A registry with awkward names and every byte value, a volatile part and an
// empty key.
void Populate(Registry &r)
{
    // A failed ASSERT in this void helper only returns from Populate. The test is still marked
    // failed, but its caller keeps running.
    ASSERT_EQ(r.CreateKey(kKey), ERROR_SUCCESS);
    ASSERT_EQ(r.SetValue(kKey, u"PortName", RegSz(u"COM7")), ERROR_SUCCESS);
    // Empty string data and the unnamed default value are edge cases that the text format must
    // still carry.
    ASSERT_EQ(r.SetValue(kKey, u"BoundUniqueId", RegSz(u"")), ERROR_SUCCESS);
    ASSERT_EQ(r.SetValue(kKey, u"", RegSz(u"default")), ERROR_SUCCESS);
    ASSERT_EQ(r.SetValue(kKey, u" lead and trail ", RegDword(5)), ERROR_SUCCESS);
    // This name holds a percent sign, a backslash, non-ASCII characters and a newline, all of
    // which the saved text must write so that the line can still be read back.
    ASSERT_EQ(r.SetValue(kKey, u"100% back\\slash \u00e9\u4e2d\n", RegMultiSz({u"a", u"b"})), ERROR_SUCCESS);
    ASSERT_EQ(r.SetValue(kKey, u"Empty", RegValue{REG_BINARY, {}}), ERROR_SUCCESS);
    // Any numeric type, even one with no named constant here, must be stored and saved exactly as
    // given.
    ASSERT_EQ(r.SetValue(kKey, u"OddType", RegValue{11, Bytes({1, 2, 3})}), ERROR_SUCCESS);
    std::vector<uint8_t> all;
    // Covers every byte value from 0 through 255 in one value.
    for (int i = 0; i < 256; ++i) {
        all.push_back(uint8_t(i));
    }
    ASSERT_EQ(r.SetValue(kKey, u"AllBytes", RegValue{REG_BINARY, all}), ERROR_SUCCESS);
    // A key name containing '%' followed by hex digits must load back literally, not be taken as
    // an escape.
    ASSERT_EQ(r.CreateKey(u"HKLM\\SOFTWARE\\Empty Key %41"), ERROR_SUCCESS);
    ASSERT_EQ(r.CreateKey(u"HKLM\\SOFTWARE\\\u00c4rger"), ERROR_SUCCESS);
    // This part is volatile, so it is expected to be missing after a save and reload.
    ASSERT_EQ(r.CreateKey(Registry::kSerialCommMap, true), ERROR_SUCCESS);
    ASSERT_EQ(r.SetValue(Registry::kSerialCommMap, u"\\Device\\00000001", RegSz(u"COM7")), ERROR_SUCCESS);
}

}  // namespace

// SaveText writes stable keys only. LoadText replaces the whole registry, so the pre-existing
// "HKLM\\Stale" must vanish. The result is compared with a populated copy whose volatile keys were
// dropped.
TEST(Registry, TextRoundTripKeepsStableKeysOnly)
{
    Registry r;
    Populate(r);
    const std::string text = r.SaveText();

    Registry expected;
    Populate(expected);
    expected.DropVolatileKeys();

    Registry loaded;
    ASSERT_EQ(loaded.CreateKey(u"HKLM\\Stale"), ERROR_SUCCESS);
    size_t line = 0;
    std::string reason;
    // line and reason are read only to explain a failure.
    ASSERT_TRUE(loaded.LoadText(text, &line, &reason)) << "line " << line << ": " << reason;
    EXPECT_EQ(Dump(loaded), Dump(expected));
    EXPECT_EQ(loaded.OpenKey(u"HKLM\\Stale"), ERROR_FILE_NOT_FOUND);

    // Saving what was loaded gives the same text.
    EXPECT_EQ(loaded.SaveText(), text);
}

// Each SaveText call reflects the current contents, so a change made after one save shows up in
// the next.
TEST(Registry, TextFollowsLaterChanges)
{
    Registry r;
    Populate(r);
    const std::string first = r.SaveText();
    ASSERT_EQ(r.SetValue(kKey, u"PortName", RegSz(u"COM9")), ERROR_SUCCESS);
    const std::string second = r.SaveText();
    EXPECT_NE(second, first);
    Registry loaded;
    size_t line = 0;
    std::string reason;
    ASSERT_TRUE(loaded.LoadText(second, &line, &reason)) << "line " << line << ": " << reason;
    RegValue v;
    ASSERT_EQ(loaded.GetValue(kKey, u"PortName", &v), ERROR_SUCCESS);
    EXPECT_EQ(RegText(v), u"COM9");
}

// Each corrupt text is loaded into a populated registry. The load must fail, give a reason and a
// line of at least 1, and leave the dump unchanged, so loading is all or nothing.
TEST(Registry, CorruptTextIsRefusedAndChangesNothing)
{
    Registry source;
    Populate(source);
    const std::string text = source.SaveText();

    // Finds the first line that starts with prefix, searching after a newline so the header can
    // never match, and replaces the whole line. Populate sets exactly one DWORD value, so "value
    // REG_DWORD" picks its line.
    auto replaceLine = [&](const std::string &prefix, const std::string &line) {
        std::string t = text;
        const size_t at = t.find("\n" + prefix) + 1;
        const size_t end = t.find('\n', at);
        return t.replace(at, end - at, line);
    };
    const struct {
        const char *label;
        std::string content;
        unsigned line;  // the line the fault is reported on; 0: don't check
    } rows[] = {
        {"empty text", "", 1},
        {"bad header", "simmachine-registry 2\n" + text.substr(text.find('\n') + 1), 1},
        {"not ours", "REGEDIT4\n[HKEY_LOCAL_MACHINE]\n", 1},
        {"bad type", replaceLine("value REG_DWORD", "value REG_DWROD 05000000 x"), 0},
        {"bad hex, odd length", replaceLine("value REG_DWORD", "value REG_DWORD 0500000 x"), 0},
        {"bad hex, not a digit", replaceLine("value REG_DWORD", "value REG_DWORD 05zz0000 x"), 0},
        {"bad escape in name", replaceLine("value REG_DWORD", "value REG_DWORD 05000000 a%00g"), 0},
        {"value before any key", "simmachine-registry 1\nvalue REG_SZ 00 x\nend 0 1\n", 2},
        {"key before its parent", "simmachine-registry 1\nkey HKLM\\A\nend 1 0\n", 2},
        {"key twice", "simmachine-registry 1\nkey HKLM\nkey hklm\nend 2 0\n", 3},
        {"empty path component", "simmachine-registry 1\nkey HKLM\nkey HKLM\\\\A\nend 2 0\n", 3},
        {"unknown line", "simmachine-registry 1\nkey HKLM\nkeys HKLM\\B\nend 1 0\n", 3},
        {"counts do not match", "simmachine-registry 1\nkey HKLM\nend 2 0\n", 3},
        {"text after end", text + "key HKLM\\Late\n", 0},
        {"no end line", text.substr(0, text.rfind("end ")), 0},
    };
    for (const auto &row : rows) {
        Registry r;
        Populate(r);
        const std::string before = Dump(r);
        size_t line = 0;
        std::string reason;
        EXPECT_FALSE(r.LoadText(row.content, &line, &reason)) << row.label;
        EXPECT_FALSE(reason.empty()) << row.label;
        // Every refusal must point at a real line, even when the row does not name which one.
        EXPECT_GE(line, 1u) << row.label << ": " << reason;
        if (row.line) {
            EXPECT_EQ(line, row.line) << row.label << ": " << reason;
        }
        EXPECT_EQ(Dump(r), before) << row.label;
    }

    // Truncated anywhere: every proper prefix of a good text is refused.
    Registry r;
    Populate(r);
    const std::string before = Dump(r);
    // Every prefix is tried, from the empty text up to one byte short of the whole. Since even
    // dropping the final newline is refused, a complete end line is required.
    for (size_t len = 0; len < text.size(); ++len) {
        size_t line = 0;
        std::string reason;
        ASSERT_FALSE(r.LoadText(text.substr(0, len), &line, &reason)) << "cut at " << len;
    }
    EXPECT_EQ(Dump(r), before);
}

// Four writers each create 200 keys with a value and a volatile child, then delete the
// odd-numbered keys. Meanwhile another thread enumerates, drops volatile keys and saves.
TEST(Registry, ConcurrentUse)
{
    Registry r;
    constexpr int kThreads = 4;
    constexpr int kKeys = 200;
    std::atomic<bool> stop{false};
    std::vector<testsupport::TestThread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, so each writer keeps its own index while everything else is
        // shared.
        writers.emplace_back([&, t] {
            for (int i = 0; i < kKeys; ++i) {
                const std::u16string key = u"HKLM\\T" + Utf16(std::to_string(t)) + u"\\K" + Utf16(std::to_string(i));
                ASSERT_EQ(r.CreateKey(key), ERROR_SUCCESS);
                ASSERT_EQ(r.SetValue(key, u"v", RegDword(DWORD(i))), ERROR_SUCCESS);
                // The other thread may drop this volatile child at any moment, so writers never
                // read it back.
                ASSERT_EQ(r.CreateKey(key + u"\\Vol", true), ERROR_SUCCESS);
                // Deleting odd i leaves kKeys / 2, that is 100 stable keys per writer.
                if (i % 2) {
                    ASSERT_EQ(r.DeleteKey(key), ERROR_SUCCESS);
                }
            }
        });
    }
    std::string lastText;
    testsupport::TestThread other([&] {
        int saves = 0;
        // At least one pass even when the writers finish first.
        do {
            std::vector<std::u16string> subkeys;
            // The result is not checked; the call only runs alongside the writers.
            r.EnumSubkeys(u"HKLM", &subkeys);
            r.DropVolatileKeys();
            lastText = r.SaveText();
            ++saves;
        } while (!stop);
        EXPECT_GT(saves, 0);
    });
    for (auto &w : writers) {
        w.Join();
    }
    // Set only after every writer has joined, so the reader's final pass starts or ends after all
    // writing has finished.
    stop = true;
    other.Join();
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::u16string> subkeys;
        ASSERT_EQ(r.EnumSubkeys(u"HKLM\\T" + Utf16(std::to_string(t)), &subkeys), ERROR_SUCCESS);
        // DropVolatileKeys removes only the "Vol" children, so each writer's count of 100 holds
        // whatever the timing.
        EXPECT_EQ(subkeys.size(), size_t(kKeys / 2));
    }
    Registry loaded;
    size_t line = 0;
    std::string reason;
    // Whenever the last save happened, its text must load without error.
    ASSERT_TRUE(loaded.LoadText(lastText, &line, &reason)) << "line " << line << ": " << reason;
}
