// The program file's Windows resources, as the resource compiler built them
// from the resource script: read back from the compiled .res file.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kIcon = 3;
constexpr uint16_t kGroupIcon = 14;
constexpr uint16_t kVersion = 16;
constexpr uint16_t kManifest = 24;

// A resource type or name: a number, or a string (kept as ASCII here).
struct Id {
    bool isNumber = false;
    uint16_t number = 0;
    std::string text;
};

struct Resource {
    Id type;
    Id name;
    Bytes data;
};

uint16_t Word(const Bytes &b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
uint32_t Dword(const Bytes &b, size_t at) { return Word(b, at) | (static_cast<uint32_t>(Word(b, at + 2)) << 16); }

Id ReadId(const Bytes &b, size_t *at)
{
    Id id;
    if (Word(b, *at) == 0xFFFF) {
        id.isNumber = true;
        id.number = Word(b, *at + 2);
        *at += 4;
        return id;
    }
    for (uint16_t c; (c = Word(b, *at)) != 0; *at += 2) {
        id.text += static_cast<char>(c);
    }
    *at += 2;
    return id;
}

// The resources of a .res file, after its leading empty entry.
std::vector<Resource> ReadRes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Resource> out;
    size_t at = 0;
    while (at + 8 <= b.size()) {
        const uint32_t dataSize = Dword(b, at);
        const uint32_t headerSize = Dword(b, at + 4);
        size_t field = at + 8;
        Resource r;
        r.type = ReadId(b, &field);
        r.name = ReadId(b, &field);
        r.data.assign(b.begin() + static_cast<long>(at + headerSize),
                      b.begin() + static_cast<long>(at + headerSize + dataSize));
        if (dataSize != 0 || !r.type.isNumber || r.type.number != 0) {
            out.push_back(std::move(r));
        }
        at += headerSize + ((dataSize + 3) & ~3u);
    }
    return out;
}

std::string Ascii(const Bytes &b) { return std::string(b.begin(), b.end()); }

// The UTF-16 text of the version block, squeezed to ASCII for searching.
std::string Squeezed(const Bytes &b)
{
    std::string s;
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
        s += static_cast<char>(b[i]);
    }
    return s;
}

// The value of a string of the version block: the text after the key and
// the zeros that end and pad it.
std::string VersionString(const std::string &squeezed, const std::string &key)
{
    size_t at = squeezed.find(key + '\0');
    if (at == std::string::npos) {
        return "(missing)";
    }
    at += key.size();
    while (at < squeezed.size() && squeezed[at] == '\0') {
        ++at;
    }
    return squeezed.substr(at, squeezed.find('\0', at) - at);
}

class ResourcesTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ResourcesTest, ManifestIconAndVersion)
{
    const std::vector<Resource> res = ReadRes(GetParam());
    ASSERT_FALSE(res.empty()) << GetParam();

    std::map<uint16_t, std::vector<const Resource *>> byType;
    for (const Resource &r : res) {
        ASSERT_TRUE(r.type.isNumber);
        byType[r.type.number].push_back(&r);
    }

    // The manifest, with the id Windows reads at process creation.
    ASSERT_EQ(byType[kManifest].size(), 1u);
    const Resource &manifest = *byType[kManifest][0];
    EXPECT_TRUE(manifest.name.isNumber && manifest.name.number == 1);
    const std::string xml = Ascii(manifest.data);
    EXPECT_NE(xml.find("level=\"requireAdministrator\" uiAccess=\"false\""), std::string::npos);
    EXPECT_NE(xml.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);

    // One icon group IDI_ICON1 with one 32x32 image of 32 bits per pixel.
    ASSERT_EQ(byType[kGroupIcon].size(), 1u);
    const Resource &group = *byType[kGroupIcon][0];
    EXPECT_FALSE(group.name.isNumber);
    EXPECT_EQ(group.name.text, "IDI_ICON1");
    ASSERT_GE(group.data.size(), 6u + 14u);
    EXPECT_EQ(Word(group.data, 4), 1);  // images in the group
    EXPECT_EQ(group.data[6], 32);       // width
    EXPECT_EQ(group.data[7], 32);       // height
    EXPECT_EQ(Word(group.data, 12), 32);  // bits per pixel
    ASSERT_EQ(byType[kIcon].size(), 1u);
    const Bytes &image = byType[kIcon][0]->data;
    ASSERT_GE(image.size(), 40u);
    EXPECT_EQ(Dword(image, 4), 32u);   // width
    EXPECT_EQ(Dword(image, 8), 64u);   // height of image and mask
    EXPECT_EQ(Word(image, 14), 32);    // bits per pixel
    EXPECT_EQ(image.size(), 40u + 32 * 32 * 4 + 32 * 4);

    // Version: the fixed part's file and product versions, and the strings.
    ASSERT_EQ(byType[kVersion].size(), 1u);
    const Bytes &version = byType[kVersion][0]->data;
    const std::string text = Squeezed(version);
    ASSERT_NE(text.find("VS_VERSION_INFO"), std::string::npos);
    // VS_FIXEDFILEINFO follows the key and its padding: find its signature.
    size_t sig = 0;
    for (; sig + 4 <= version.size(); sig += 4) {
        if (Dword(version, sig) == 0xFEEF04BDu) {
            break;
        }
    }
    ASSERT_LT(sig + 52, version.size());
    EXPECT_EQ(Dword(version, sig + 8), 0x00000000u);   // file version 0.0
    EXPECT_EQ(Dword(version, sig + 12), 0x00010000u);  // file version .1.0
    EXPECT_EQ(Dword(version, sig + 16), 0u);           // product version 0.0
    EXPECT_EQ(Dword(version, sig + 20), 0u);           // product version .0.0
    EXPECT_EQ(VersionString(text, "ProductName"), "Pelamor");
    EXPECT_EQ(VersionString(text, "FileDescription"), "Pelamor");
}

std::vector<std::string> ResFiles()
{
    std::vector<std::string> files;
    std::string all = PORTWRIGHT_RES_FILES;
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('|', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        files.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return files;
}

// Named after the processor: "portwright-x86_64.res" gives x86_64.
std::string ProcessorOf(const ::testing::TestParamInfo<std::string> &info)
{
    const size_t slash = info.param.rfind('/');
    std::string name = info.param.substr(slash == std::string::npos ? 0 : slash + 1);
    name = name.substr(name.find('-') + 1);
    return name.substr(0, name.find('.'));
}

INSTANTIATE_TEST_SUITE_P(Targets, ResourcesTest, ::testing::ValuesIn(ResFiles()), ProcessorOf);

}  // namespace
