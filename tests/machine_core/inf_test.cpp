// INF reading, driver packages, driver matching and class installation.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "machine/inf.h"
#include "machine/machinetext.h"
#include "testthread.h"

using namespace simmachine;

namespace {

// Each path joins the SERIALS_SOURCE_DIR string literal with a relative path at compile time,
// pointing at the two INF files that the package tests read.
const std::string kTetherlineInf = SERIALS_SOURCE_DIR "/Serials/tetherline/tetherline.inf";
const std::string kGhostportInf = SERIALS_SOURCE_DIR "/Serials/ghostport/ghostport.inf";

// Expected class GUID and driver CLSIDs, compared with IsEqualGUID against what the two INF files
// yield.
DEFINE_GUID(kPortsClass, 0x4D36E978, 0xE325, 0x11CE, 0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18);
DEFINE_GUID(kBridgeClsid, 0xB7092E4D, 0x6A1C, 0x4F85, 0x9D, 0x3E, 0x71, 0xC5, 0xA2, 0xF0, 0x84, 0x6B);
DEFINE_GUID(kPortClsid, 0xE26B5F31, 0x0C8A, 0x47D9, 0xB1, 0xF4, 0x5A, 0x9E, 0x38, 0xD2, 0xC0, 0x17);

// Encodes as UTF-16LE after an FF FE mark, low byte first for each code unit. For example, '['
// (0x005B) becomes 5B 00 and é (0x00E9) becomes E9 00.
std::string Utf16LeWithBom(const std::u16string &s)
{
    std::string out = "\xFF\xFE";
    for (char16_t c : s) {
        out.push_back(char(c & 0xFF));
        out.push_back(char(c >> 8));
    }
    return out;
}

// Converts a line's fields to UTF-8 so they compare directly with the std::string expectations in
// the tables.
std::vector<std::string> Fields(const InfLine &l)
{
    std::vector<std::string> out;
    for (const auto &f : l.fields) {
        out.push_back(ToUtf8(f));
    }
    return out;
}

// A complete, valid package; the malformed-package rows each break one thing.
const std::string kPackage = R"([Version]
Signature = "$Windows NT$"
Class = Ports
ClassGuid = {4D36E978-E325-11CE-BFC1-08002BE10318}

[Manufacturer]
%Mfg% = Models, NTamd64

[Models.NTamd64]
%Desc% = Install, UMDF\test

[Install.NT]
CopyFiles = Files

[Install.NT.HW]
AddReg = HwAddReg

[HwAddReg]
HKR,,Value,0,"text"

[Install.NT.Wdf]
UmdfService = test, test_Install

[test_Install]
UmdfLibraryVersion = 1.11.0
ServiceBinary = %12%\UMDF\test.dll
DriverCLSID = {E26B5F31-0C8A-47D9-B1F4-5A9E38D2C017}

[Strings]
Mfg = "Maker"
Desc = "Test Port"
)";

// Replaces only the first occurrence. A needle that is not found records a test failure and
// returns the text unchanged, so a mistyped row is reported where it was written.
std::string Replace(std::string s, const std::string &from, const std::string &to)
{
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

unsigned LineOf(const std::string &text, const std::string &needle)
{
    const size_t at = text.find(needle);
    EXPECT_NE(at, std::string::npos) << needle;
    return unsigned(std::count(text.begin(), text.begin() + std::ptrdiff_t(at), '\n') + 1);
}

}  // namespace

TEST(Inf, LineSyntax)
{
    // Rows check only the first line of [S]: whether it has a key, the key after token
    // substitution, and the fields after unquoting, trimming and comment removal. The numeric %12%
    // expands to a directory while an unknown %99% is kept as written, unlike an unknown named
    // token, which fails in the malformed table.
    const struct {
        const char *label;
        std::string body;  // lines of section [S]
        std::string key;   // expected key of the first line ("" for a bare line)
        std::vector<std::string> fields;
    } rows[] = {
        {"key and values", "a = b, c ,d", "a", {"b", "c", "d"}},
        {"comment after values", "a = b ; comment, not a field", "a", {"b"}},
        {"semicolon inside quotes", "a = \"x;y\", z ; c", "a", {"x;y", "z"}},
        {"doubled quote", "a = \"say \"\"hi\"\"\"", "a", {"say \"hi\""}},
        {"quoted spaces kept", "a = \"  x  \" ,  y  z  ", "a", {"  x  ", "y  z"}},
        {"comma and equals inside quotes", "a = \"p,q=r\"", "a", {"p,q=r"}},
        {"bare AddReg line with empty fields", "HKR,,BoundUniqueId,0,\"\"", "", {"HKR", "", "BoundUniqueId", "0", ""}},
        {"token substitution and %%", "a = %Name%, 100%%, x%Name%y", "a", {"Serial Port", "100%", "xSerial Porty"}},
        {"token names ignore case", "a = %NAME%", "a", {"Serial Port"}},
        {"token in the key", "%Name% = Install, HWID", "Serial Port", {"Install", "HWID"}},
        {"token inside quotes stays", "a = \"%Name%\"", "a", {"%Name%"}},
        {"substituted commas do not split", "a = %Comma%", "a", {"x, y"}},
        {"directory id", "a = %12%\\UMDF\\x.dll, %99%", "a", {"C:\\Windows\\System32\\drivers\\UMDF\\x.dll", "%99%"}},
        {"continuation", "a = b, \\\n    c, \\ ; comment\n  d", "a", {"b", "c", "d"}},
        {"CRLF line ends", "a = b\r\nc = d\r", "a", {"b"}},
        {"only the first = splits", "a = b = c", "a", {"b = c"}},
    };
    for (const auto &row : rows) {
        const std::string text = "; header comment\n[Strings]\nName = \"Serial Port\"\nComma = \"x, y\"\n[S]\n" + row.body + "\n";
        InfFile inf;
        InfError err;
        ASSERT_TRUE(InfFile::Parse("t.inf", text, &inf, &err)) << row.label << ": " << err.Text();
        // Section lookup ignores case, so u"s" finds [S].
        const InfSection *s = inf.Section(u"s");
        ASSERT_NE(s, nullptr) << row.label;
        ASSERT_FALSE(s->lines.empty()) << row.label;
        EXPECT_EQ(s->lines[0].hasKey, !row.key.empty()) << row.label;
        EXPECT_EQ(ToUtf8(s->lines[0].key), row.key) << row.label;
        EXPECT_EQ(Fields(s->lines[0]), row.fields) << row.label;
        EXPECT_EQ(s->lines[0].lineNumber, 6u) << row.label;
    }
}

TEST(Inf, SectionsEncodingsAndLineNumbers)
{
    const std::u16string text =
        u"[Version]\nSignature=\"$Windows NT$\"\n\n[Models]\nfirst = 1\n[version]\nClass = Ports \u00e9\n[MODELS]\nsecond = 2\n";
    // The same content in three encodings: plain UTF-8, UTF-8 with the EF BB BF mark, and UTF-16LE
    // with its mark. Each must parse to the same result, with é intact.
    for (const std::string &bytes : {ToUtf8(text), "\xEF\xBB\xBF" + ToUtf8(text), Utf16LeWithBom(text)}) {
        InfFile inf;
        InfError err;
        ASSERT_TRUE(InfFile::Parse("t.inf", bytes, &inf, &err)) << err.Text();
        ASSERT_EQ(inf.Sections().size(), 2u) << "sections named twice are merged";
        const InfLine *cls = inf.FindKey(u"VERSION", u"class");
        ASSERT_NE(cls, nullptr);
        EXPECT_EQ(cls->fields, std::vector<std::u16string>{u"Ports \u00e9"});
        EXPECT_EQ(cls->lineNumber, 7u);
        const InfSection *models = inf.Section(u"models");
        ASSERT_NE(models, nullptr);
        ASSERT_EQ(models->lines.size(), 2u);
        EXPECT_EQ(models->lines[1].key, u"second");
        EXPECT_EQ(models->lines[1].lineNumber, 9u);
        // This text has no [Strings] section, so the lookup returns null.
        EXPECT_EQ(inf.Section(u"Strings"), nullptr);
    }
}

TEST(Inf, MalformedFilesGiveFileAndLine)
{
    const struct {
        const char *label;
        std::string text;
        unsigned line;
        std::string message;
    } rows[] = {
        {"unterminated quote", "[S]\na = b\nc = \"open\n", 3, "unterminated quoted string"},
        {"unterminated quote, continued", "[S]\na = \"x \\\n y\"\n", 2, "unterminated quoted string"},
        {"unknown token", "[S]\n\na = %Nope%\n", 3, "unknown string token %Nope%"},
        {"unterminated token", "[Strings]\nX=1\n[S]\na = %X\n", 4, "unterminated %token%"},
        {"section without ]", "[S]\na = b\n[Broken\n", 3, "section name without ']'"},
        {"empty section name", "[ ]\n", 1, "empty section name"},
        {"text after section name", "[S] x\n", 1, "text after the section name"},
        {"line outside any section", "; fine\na = b\n[S]\n", 2, "line outside any section"},
        {"empty key", "[S]\n = b\n", 2, "empty key"},
        {"string without =", "[Strings]\nX\n", 2, "string without '='"},
        {"invalid UTF-8", "[S]\na = \xC3\x28\n", 2, "invalid UTF-8"},
        {"odd UTF-16 length", "\xFF\xFE[\0S\0]", 0, "odd number of bytes"},
        {"UTF-16 big-endian", "\xFE\xFF\0[", 0, "big-endian"},
    };
    for (const auto &row : rows) {
        InfFile inf;
        InfError err;
        ASSERT_FALSE(InfFile::Parse("bad.inf", std::string_view(row.text.data(), row.text.size()), &inf, &err))
            << row.label;
        EXPECT_EQ(err.file, "bad.inf") << row.label;
        EXPECT_EQ(err.line, row.line) << row.label << ": " << err.Text();
        EXPECT_NE(err.message.find(row.message), std::string::npos) << row.label << ": " << err.Text();
        // rfind at position 0 tests for a prefix: Text() starts with "bad.inf:<line>: ", or just
        // "bad.inf: " when the line is 0.
        EXPECT_EQ(err.Text().rfind(row.line ? "bad.inf:" + std::to_string(row.line) + ": " : "bad.inf: ", 0), 0u)
            << err.Text();
    }

    InfFile inf;
    InfError err;
    // A file that cannot be read also fails, and err.file names the path.
    EXPECT_FALSE(InfFile::Load("/nonexistent/x.inf", &inf, &err));
    EXPECT_EQ(err.file, "/nonexistent/x.inf");
}

TEST(Inf, MalformedPackagesGiveFileAndLine)
{
    {
        DriverPackage p;
        InfFile inf;
        InfError err;
        // Baseline: the unaltered kPackage extracts cleanly, so each row below fails because of
        // its one change.
        ASSERT_TRUE(InfFile::Parse("good.inf", kPackage, &inf, &err)) << err.Text();
        ASSERT_TRUE(ExtractDriverPackage(inf, &p, &err)) << err.Text();
    }
    const struct {
        const char *label;
        std::string text;
        std::string lineOf;  // text whose line the error names; "" for line 0
        std::string message;
    } rows[] = {
        {"no [Version]", Replace(kPackage, "[Version]", "[Versions]"), "", "missing section [Version]"},
        {"no ClassGuid", Replace(kPackage, "ClassGuid =", "ClassGuid2 ="), "[Version]", "missing ClassGuid"},
        {"bad ClassGuid", Replace(kPackage, "{4D36E978-E325-11CE-BFC1-08002BE10318}", "{4D36E978-E325-11CE-BFC1-08002BE1031}"),
         "ClassGuid", "bad GUID in ClassGuid"},
        {"ClassGuid without braces", Replace(kPackage, "{4D36E978-E325-11CE-BFC1-08002BE10318}", "4D36E978-E325-11CE-BFC1-08002BE10318"),
         "ClassGuid", "bad GUID"},
        {"no models section", Replace(kPackage, "[Models.NTamd64]", "[Other]"), "%Mfg% =", "missing models section [Models]"},
        {"model line without hardware id", Replace(kPackage, "%Desc% = Install, UMDF\\test", "%Desc% = Install"),
         "%Desc% = Install", "model line"},
        {"no install section", Replace(kPackage, "[Install.NT]", "[Installs.NT]"), "%Desc% =", "missing install section [Install]"},
        {"no .Wdf section", Replace(kPackage, "[Install.NT.Wdf]", "[Install.NT.Wdfx]"), "%Desc% =", "missing section [Install.NT.Wdf]"},
        {"no service install section", Replace(kPackage, "[test_Install]", "[test_Installx]"), "UmdfService =",
         "missing section [test_Install]"},
        {"UmdfService without section", Replace(kPackage, "test, test_Install", "test"), "UmdfService =", "UmdfService must be"},
        {"no ServiceBinary", Replace(kPackage, "ServiceBinary =", "ServiceBinaryX ="), "[test_Install]", "missing ServiceBinary"},
        {"bad DriverCLSID", Replace(kPackage, "{E26B5F31-0C8A-47D9-B1F4-5A9E38D2C017}", "{E26B5F31-0C8A-47D9-B1F4-5A9E38D2C01Z}"),
         "DriverCLSID", "bad GUID in DriverCLSID"},
        {"missing AddReg section", Replace(kPackage, "[HwAddReg]", "[HwAddRegX]"), "AddReg = HwAddReg", "missing section [HwAddReg]"},
        {"bad AddReg flags", Replace(kPackage, "HKR,,Value,0,", "HKR,,Value,0xZZ,"), "HKR,,", "bad AddReg flags"},
        {"unsupported AddReg flags", Replace(kPackage, "HKR,,Value,0,", "HKR,,Value,0x00000008,"), "HKR,,",
         "unsupported AddReg flags"},
        {"unsupported root", Replace(kPackage, "HKR,,Value", "HKCU,,Value"), "HKCU,,", "unsupported AddReg root"},
        {"bad DWORD", Replace(kPackage, "HKR,,Value,0,\"text\"", "HKR,,Value,0x00010001,12x"), "HKR,,", "bad DWORD value"},
        {"bad binary byte", Replace(kPackage, "HKR,,Value,0,\"text\"", "HKR,,Value,1,01,1FF"), "HKR,,", "bad binary byte"},
        {"unquoted comma in string", Replace(kPackage, "\"text\"", "a, b"), "HKR,,", "more than one field"},
        {"AddReg for the driver key", Replace(kPackage, "CopyFiles = Files", "AddReg = HwAddReg"), "AddReg = HwAddReg",
         "not supported"},
        {"no models at all", Replace(kPackage, "%Desc% = Install, UMDF\\test", ""), "[Manufacturer]", "no model lines"},
    };
    for (const auto &row : rows) {
        InfFile inf;
        InfError err;
        // Every altered text is still valid INF syntax, so the error must come from
        // ExtractDriverPackage.
        ASSERT_TRUE(InfFile::Parse("bad.inf", row.text, &inf, &err)) << row.label << ": " << err.Text();
        DriverPackage p;
        ASSERT_FALSE(ExtractDriverPackage(inf, &p, &err)) << row.label;
        EXPECT_EQ(err.file, "bad.inf") << row.label;
        EXPECT_EQ(err.line, row.lineOf.empty() ? 0u : LineOf(row.text, row.lineOf)) << row.label << ": " << err.Text();
        EXPECT_NE(err.message.find(row.message), std::string::npos) << row.label << ": " << err.Text();
    }
}

TEST(Inf, AddRegValueTypes)
{
    const struct {
        const char *label;
        // Each row swaps the single AddReg line of kPackage, and the flags choose the type: 0 is
        // REG_SZ, 0x2 adds no-clobber, 0x20000 is REG_EXPAND_SZ, 0x10001 is REG_DWORD, 0x10000 is
        // REG_MULTI_SZ, 0x1 is REG_BINARY and 0x20001 is REG_NONE. Decimal 65537 equals
        // 0x00010001, so decimal flags work too, and omitted flags and value give an empty REG_SZ.
        std::string line;
        RegValue expected;
        bool noClobber;
    } rows[] = {
        {"REG_SZ", "HKR,,V,0,\"a b\"", RegSz(u"a b"), false},
        {"REG_SZ, flags and value left out", "HKR,,V", RegSz(u""), false},
        {"REG_SZ, NOCLOBBER", "HKR,,V,0x00000002,x", RegSz(u"x"), true},
        {"REG_EXPAND_SZ", "HKR,,V,0x00020000,%%SystemRoot%%", RegSz(u"%SystemRoot%", REG_EXPAND_SZ), false},
        {"REG_DWORD hex", "HKR,,V,0x00010001,0x10", RegDword(16), false},
        {"REG_DWORD decimal", "HKR,,V,65537,4294967295", RegDword(0xFFFFFFFF), false},
        {"REG_MULTI_SZ", "HKR,,V,0x00010000,one,\"two, three\"", RegMultiSz({u"one", u"two, three"}), false},
        {"REG_BINARY", "HKR,,V,0x00000001,01,ff,0x7A", RegValue{REG_BINARY, {1, 0xFF, 0x7A}}, false},
        {"REG_NONE", "HKR,,V,0x00020001", RegValue{REG_NONE, {}}, false},
    };
    for (const auto &row : rows) {
        const std::string text = Replace(kPackage, "HKR,,Value,0,\"text\"", row.line);
        InfFile inf;
        InfError err;
        DriverPackage p;
        ASSERT_TRUE(InfFile::Parse("t.inf", text, &inf, &err) && ExtractDriverPackage(inf, &p, &err))
            << row.label << ": " << err.Text();
        ASSERT_EQ(p.models.size(), 1u);
        ASSERT_EQ(p.models[0].hardwareAddReg.size(), 1u) << row.label;
        const AddRegEntry &e = p.models[0].hardwareAddReg[0];
        EXPECT_EQ(e.root, u"HKR");
        EXPECT_EQ(e.valueName, u"V");
        // %%SystemRoot%% reads back as the literal %SystemRoot% because %% is an escaped percent;
        // binary bytes parse as hex with or without 0x.
        EXPECT_EQ(e.value, row.expected) << row.label;
        EXPECT_EQ(e.noClobber, row.noClobber) << row.label;
        EXPECT_FALSE(e.keyOnly);
    }
}

TEST(Inf, TheTwoDriverPackages)
{
    DriverPackage bridge, port;
    InfError err;
    // Loads the two real INF files; each must hold exactly one model.
    ASSERT_TRUE(LoadDriverPackage(kTetherlineInf, &bridge, &err)) << err.Text();
    ASSERT_TRUE(LoadDriverPackage(kGhostportInf, &port, &err)) << err.Text();

    EXPECT_EQ(bridge.className, u"USBDevice");
    ASSERT_EQ(bridge.models.size(), 1u);
    const DriverModel &b = bridge.models[0];
    EXPECT_EQ(b.hardwareIds, std::vector<std::u16string>{u"USB\\VID_2B7D&PID_7A4D&MI_00"});
    EXPECT_EQ(b.umdfService, u"tetherline");
    EXPECT_EQ(b.umdfLibrary, u"tetherline.dll");
    EXPECT_EQ(b.umdfLibraryVersion, u"1.11.0");
    EXPECT_TRUE(IsEqualGUID(b.driverClsid, kBridgeClsid));
    EXPECT_EQ(b.installSection, u"Bridge_Install.NT");
    // The bridge package writes nothing to the hardware key, while the port package writes one
    // empty BoundUniqueId string.
    EXPECT_TRUE(b.hardwareAddReg.empty());

    EXPECT_EQ(port.className, u"Ports");
    EXPECT_TRUE(IsEqualGUID(port.classGuid, kPortsClass));
    ASSERT_EQ(port.models.size(), 1u);
    const DriverModel &p = port.models[0];
    EXPECT_EQ(p.description, u"Virtual Serial Port");
    EXPECT_EQ(p.hardwareIds, std::vector<std::u16string>{u"UMDF\\ghostport"});
    EXPECT_EQ(p.umdfService, u"ghostport");
    EXPECT_EQ(p.umdfLibrary, u"ghostport.dll");
    EXPECT_EQ(p.umdfLibraryVersion, u"1.11.0");
    EXPECT_TRUE(IsEqualGUID(p.driverClsid, kPortClsid));
    ASSERT_EQ(p.hardwareAddReg.size(), 1u);
    EXPECT_EQ(p.hardwareAddReg[0].root, u"HKR");
    EXPECT_EQ(p.hardwareAddReg[0].subkey, u"");
    EXPECT_EQ(p.hardwareAddReg[0].valueName, u"BoundUniqueId");
    EXPECT_EQ(p.hardwareAddReg[0].value, RegSz(u""));
}

TEST(Inf, DamagedFilesNeverCrash)
{
    std::string text;
    {
        // Read in binary so the bytes reach the parser exactly as stored on disk.
        std::ifstream f(kGhostportInf, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        text = s.str();
    }
    ASSERT_FALSE(text.empty());
    // Cut anywhere, or with one byte changed to a character that matters to the
    // syntax: each read ends with a package or with a located error.
    std::vector<std::string> damaged;
    // Every prefix, from 0 bytes up to one byte short of the whole file.
    for (size_t len = 0; len < text.size(); ++len) {
        damaged.push_back(text.substr(0, len));
    }
    // Every third byte is replaced in turn by each of 11 syntax-relevant bytes, including NUL and
    // a lone UTF-8 lead byte 0xC3.
    for (size_t at = 0; at < text.size(); at += 3) {
        for (char c : {'"', '%', '[', ']', ',', '=', ';', '\\', '\n', '\0', '\xC3'}) {
            std::string t = text;
            t[at] = c;
            damaged.push_back(std::move(t));
        }
    }
    size_t failures = 0;
    for (const auto &t : damaged) {
        InfFile inf;
        InfError err;
        DriverPackage p;
        // Success is acceptable; a failure must still carry the file name and a non-empty message,
        // and getting through every case without a crash is the main check.
        if (!InfFile::Parse("d.inf", t, &inf, &err) || !ExtractDriverPackage(inf, &p, &err)) {
            ++failures;
            EXPECT_EQ(err.file, "d.inf");
            EXPECT_FALSE(err.message.empty());
        }
    }
    // At least one damaged text must fail; the empty prefix, for one, has no [Version] and cannot
    // yield a package.
    EXPECT_GT(failures, 0u);
}

TEST(Inf, FindDriverFor)
{
    DriverStore store;
    DriverPackage bridge, port;
    InfError err;
    ASSERT_TRUE(LoadDriverPackage(kTetherlineInf, &bridge, &err)) << err.Text();
    ASSERT_TRUE(LoadDriverPackage(kGhostportInf, &port, &err)) << err.Text();
    store.Add(bridge);
    store.Add(port);

    DriverMatch m;
    // The device's first id, with REV_0100, matches no model, so the second one matches.
    // Comparison ignores case, and m.hardwareId reports the device's own spelling.
    ASSERT_TRUE(store.FindDriverFor({u"USB\\VID_2B7D&PID_7A4D&REV_0100&MI_00", u"usb\\vid_2b7d&pid_7a4d&mi_00"}, &m));
    EXPECT_EQ(m.package->infPath, kTetherlineInf);
    EXPECT_EQ(m.hardwareId, u"usb\\vid_2b7d&pid_7a4d&mi_00");
    // m.model indexes into the matched package's models.
    ASSERT_TRUE(store.FindDriverFor({u"UMDF\\GHOSTPORT"}, &m));
    EXPECT_EQ(m.package->models[m.model].umdfService, u"ghostport");
    // Ids that match no model, and an empty id list, both find nothing.
    EXPECT_FALSE(store.FindDriverFor({u"UMDF\\ghostport2", u"USB\\VID_2B7D&PID_7A4D&MI_01"}, &m));
    EXPECT_FALSE(store.FindDriverFor({}, &m));

    // The device's first id decides, whatever order the packages came in.
    DriverPackage generic = port;
    generic.infPath = "generic.inf";
    generic.models[0].hardwareIds = {u"UMDF\\generic"};
    generic.models[0].umdfService = u"generic";
    store.Add(generic);
    // Both packages match this device, and the id that comes earlier in the device's list wins.
    ASSERT_TRUE(store.FindDriverFor({u"UMDF\\generic", u"UMDF\\ghostport"}, &m));
    EXPECT_EQ(m.package->infPath, "generic.inf");
    ASSERT_TRUE(store.FindDriverFor({u"UMDF\\ghostport", u"UMDF\\generic"}, &m));
    EXPECT_EQ(m.package->infPath, kGhostportInf);

    // Adding a package from the same INF again replaces it.
    generic.models[0].umdfService = u"generic2";
    // Same infPath as before, so it replaces the earlier generic package: the count stays 3 and
    // the new service name is returned.
    store.Add(generic);
    EXPECT_EQ(store.Packages().size(), 3u);
    ASSERT_TRUE(store.FindDriverFor({u"UMDF\\generic"}, &m));
    EXPECT_EQ(m.package->models[0].umdfService, u"generic2");
}

namespace {

// Each test gets a fresh registry and device tree and both packages loaded from the real INF
// files; the ASSERTs in SetUp stop the test if either file fails to load.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InfError err;
        ASSERT_TRUE(LoadDriverPackage(kGhostportInf, &port_, &err)) << err.Text();
        ASSERT_TRUE(LoadDriverPackage(kTetherlineInf, &bridge_, &err)) << err.Text();
    }

    // Creates the next ROOT\PORTS\nnnn node with the ghostport hardware id without installing it,
    // and returns the id it was given.
    std::u16string NewPort()
    {
        DeviceNode n, created;
        n.hardwareIds = {u"UMDF\\ghostport"};
        EXPECT_EQ(tree_.CreateNumberedDevice(u"ROOT", u"PORTS", n, &created), ERROR_SUCCESS);
        return created.instanceId;
    }

    // Reads a value that must exist and be REG_SZ, and returns its text for comparison.
    std::u16string Text(const std::u16string &key, const std::u16string &name)
    {
        RegValue v;
        EXPECT_EQ(registry_.GetValue(key, name, &v), ERROR_SUCCESS) << ToUtf8(key) << " " << ToUtf8(name);
        EXPECT_EQ(v.type, DWORD(REG_SZ));
        return RegText(v);
    }

    Registry registry_;
    DeviceTree tree_;
    DriverPackage port_, bridge_;
};

}  // namespace

TEST_F(InstallTest, PortsGetTheSmallestFreeComNumber)
{
    const std::u16string a = NewPort();
    const std::u16string b = NewPort();
    // Install gives each port the smallest COM number that no other port holds: a gets COM1 and b
    // gets COM2.
    InstallResult r = InstallDevice(registry_, tree_, a, port_);
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(r.portName, u"COM1");
    r = InstallDevice(registry_, tree_, b, port_);
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(r.portName, u"COM2");

    // The hardware key is the Device Parameters subkey of the instance's Enum key. The install
    // writes PortName there beside the INF's BoundUniqueId.
    const std::u16string hwKey = Registry::HardwareKeyPath(a);
    EXPECT_EQ(hwKey, u"HKLM\\SYSTEM\\CurrentControlSet\\Enum\\ROOT\\PORTS\\0000\\Device Parameters");
    RegValue v;
    ASSERT_EQ(registry_.GetValue(hwKey, u"PortName", &v), ERROR_SUCCESS);
    EXPECT_EQ(v, RegSz(u"COM1"));
    ASSERT_EQ(registry_.GetValue(hwKey, u"BoundUniqueId", &v), ERROR_SUCCESS);
    EXPECT_EQ(v, RegSz(u""));
    // FriendlyName is the model description followed by the port name in parentheses.
    EXPECT_EQ(Text(Registry::DeviceKeyPath(a), u"FriendlyName"), u"Virtual Serial Port (COM1)");
    EXPECT_EQ(Text(Registry::DeviceKeyPath(a), u"Service"), u"ghostport");

    DeviceNode node;
    ASSERT_TRUE(tree_.GetDevice(b, &node));
    EXPECT_EQ(node.friendlyName, u"Virtual Serial Port (COM2)");
    EXPECT_EQ(node.description, u"Virtual Serial Port");
    EXPECT_EQ(node.className, u"Ports");
    EXPECT_TRUE(IsEqualGUID(node.classGuid, kPortsClass));
    EXPECT_EQ(node.service, u"ghostport");

    // COM1 freed: the next port takes it, and the removed port's key is gone.
    ASSERT_EQ(UninstallDevice(registry_, tree_, a), ERROR_SUCCESS);
    EXPECT_EQ(registry_.OpenKey(Registry::DeviceKeyPath(a)), ERROR_FILE_NOT_FOUND);
    const std::u16string c = NewPort();
    EXPECT_EQ(c, a) << "the instance id is free again too";
    r = InstallDevice(registry_, tree_, c, port_);
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(r.portName, u"COM1");
    const std::u16string d = NewPort();
    r = InstallDevice(registry_, tree_, d, port_);
    ASSERT_TRUE(r) << r.message;
    // COM1 and COM2 are now taken, so this port gets COM3.
    EXPECT_EQ(r.portName, u"COM3");
}

TEST_F(InstallTest, ReinstallKeepsPortNameAndBinding)
{
    const std::u16string a = NewPort();
    ASSERT_TRUE(InstallDevice(registry_, tree_, a, port_));
    const std::u16string hwKey = Registry::HardwareKeyPath(a);
    // Simulates values changed after the first install. A reinstall must keep both values rather
    // than reset them from the INF, whose BoundUniqueId is empty.
    ASSERT_EQ(registry_.SetValue(hwKey, u"PortName", RegSz(u"COM5")), ERROR_SUCCESS);
    ASSERT_EQ(registry_.SetValue(hwKey, u"BoundUniqueId", RegSz(u"ABCDEF0123456789ABCDEF0123456789Z")), ERROR_SUCCESS);

    InstallResult r = InstallDevice(registry_, tree_, a, port_);
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(r.portName, u"COM5");
    EXPECT_EQ(Text(hwKey, u"BoundUniqueId"), u"ABCDEF0123456789ABCDEF0123456789Z");

    // A port whose name another port holds gets a free one instead.
    const std::u16string b = NewPort();
    // b's key already asks for com5, which a holds as COM5. Names compare regardless of case, so b
    // gets the smallest free name, COM1, instead.
    ASSERT_EQ(registry_.CreateKey(Registry::HardwareKeyPath(b)), ERROR_SUCCESS);
    ASSERT_EQ(registry_.SetValue(Registry::HardwareKeyPath(b), u"PortName", RegSz(u"com5")), ERROR_SUCCESS);
    r = InstallDevice(registry_, tree_, b, port_);
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(r.portName, u"COM1");
}

TEST_F(InstallTest, NonPortsClassAndFailures)
{
    DeviceNode usb;
    usb.instanceId = DeviceTree::UsbInstanceId(u"USB\\VID_2B7D&PID_7A4D&MI_00", u"1");
    usb.hardwareIds = {u"USB\\VID_2B7D&PID_7A4D&REV_0100&MI_00", u"USB\\VID_2B7D&PID_7A4D&MI_00"};
    ASSERT_EQ(tree_.CreateDevice(usb), ERROR_SUCCESS);
    // USBDevice is not the Ports class, so no PortName or friendly name is written. The hardware
    // key is still created, and the service and class are recorded on the node.
    InstallResult r = InstallDevice(registry_, tree_, usb.instanceId, bridge_);
    ASSERT_TRUE(r) << r.message;
    EXPECT_TRUE(r.portName.empty());
    RegValue v;
    EXPECT_EQ(registry_.OpenKey(Registry::HardwareKeyPath(usb.instanceId)), ERROR_SUCCESS);
    EXPECT_EQ(registry_.GetValue(Registry::HardwareKeyPath(usb.instanceId), u"PortName", &v), ERROR_FILE_NOT_FOUND);
    DeviceNode node;
    ASSERT_TRUE(tree_.GetDevice(usb.instanceId, &node));
    EXPECT_EQ(node.service, u"tetherline");
    EXPECT_EQ(node.className, u"USBDevice");
    EXPECT_TRUE(node.friendlyName.empty());

    const std::u16string p = NewPort();
    // The bridge package has no model for UMDF\ghostport, so the install fails with
    // ERROR_NOT_FOUND before writing any key.
    r = InstallDevice(registry_, tree_, p, bridge_);
    EXPECT_EQ(r.error, ERROR_NOT_FOUND) << r.message;
    EXPECT_EQ(registry_.OpenKey(Registry::DeviceKeyPath(p)), ERROR_FILE_NOT_FOUND) << "nothing written";
    // An instance id with no node fails with ERROR_NO_SUCH_DEVINST, and the message names the id.
    r = InstallDevice(registry_, tree_, u"ROOT\\PORTS\\0099", port_);
    EXPECT_EQ(r.error, LONG(ERROR_NO_SUCH_DEVINST));
    EXPECT_NE(r.message.find("ROOT\\PORTS\\0099"), std::string::npos) << r.message;
}

TEST_F(InstallTest, ConcurrentInstallsGetDistinctPorts)
{
    // Four threads each create and install five ports at the same time, and all 20 port names must
    // be distinct.
    constexpr int kThreads = 4;
    constexpr int kEach = 5;
    std::mutex mu;
    std::set<std::u16string> names;
    std::vector<testsupport::TestThread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                DeviceNode n, created;
                n.hardwareIds = {u"UMDF\\ghostport"};
                ASSERT_EQ(tree_.CreateNumberedDevice(u"ROOT", u"PORTS", n, &created), ERROR_SUCCESS);
                InstallResult r = InstallDevice(registry_, tree_, created.instanceId, port_);
                ASSERT_TRUE(r) << r.message;
                // The set is shared across threads, so inserts happen under mu; insert's second
                // member is false for a duplicate name.
                std::lock_guard<std::mutex> lock(mu);
                EXPECT_TRUE(names.insert(r.portName).second) << ToUtf8(r.portName);
            }
        });
    }
    for (auto &th : threads) {
        th.Join();
    }
    EXPECT_EQ(names.size(), size_t(kThreads * kEach));
    // Also requires COM20 to be handed out, which the smallest-free rule gives when 20 ports are
    // numbered from COM1.
    EXPECT_EQ(names.count(u"COM" + Utf16(std::to_string(kThreads * kEach))), 1u);
}
