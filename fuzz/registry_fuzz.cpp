// The registry's saved text: any text loads or is refused with the line and
// the reason, and a refused text leaves the registry as it was. What loads
// is saved again and must load back to the same registry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzzsupport.h"
#include "machine/registry.h"

namespace {

using simmachine::RegValue;
using simmachine::Registry;

// Reads every key and value the way programs and the machine do.
void Walk(const Registry &registry, const std::u16string &path, int depth)
{
    FUZZ_CHECK(depth < 1000, "a key nested deeper than its text allows");
    std::vector<std::pair<std::u16string, RegValue>> values;
    FUZZ_CHECK(registry.EnumValues(path, &values) == ERROR_SUCCESS || path.empty(), "a listed key has no values");
    for (const auto &[name, value] : values) {
        RegValue again;
        FUZZ_CHECK(registry.GetValue(path, name, &again) == ERROR_SUCCESS && again == value,
                   "a listed value reads back differently");
        (void)simmachine::RegText(value);
        (void)simmachine::RegMultiSzEntries(value);
        DWORD dword = 0;
        (void)simmachine::RegDwordValue(value, &dword);
    }
    std::vector<std::u16string> subkeys;
    FUZZ_CHECK(registry.EnumSubkeys(path, &subkeys) == ERROR_SUCCESS, "a listed key cannot be enumerated");
    for (const std::u16string &subkey : subkeys) {
        Walk(registry, path.empty() ? subkey : path + u"\\" + subkey, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    // A registry with something in it, to see that a refused text keeps it.
    Registry registry;
    const std::u16string key = std::u16string(Registry::HardwareKeyPath(u"ROOT\\PORTS\\0000"));
    FUZZ_CHECK(registry.CreateKey(key) == ERROR_SUCCESS, "the fixture key");
    FUZZ_CHECK(registry.SetValue(key, u"PortName", simmachine::RegSz(u"COM1")) == ERROR_SUCCESS, "the fixture value");
    const std::string before = registry.SaveText();

    size_t line = 0;
    std::string reason;
    if (!registry.LoadText(text, &line, &reason)) {
        FUZZ_CHECK(!reason.empty(), "a refused text without a reason");
        size_t lines = 1;
        for (char c : text) {
            lines += c == '\n';
        }
        FUZZ_CHECK(line >= 1 && line <= lines + 1,
                   "a refusal on line " + std::to_string(line) + " of " + std::to_string(lines));
        FUZZ_CHECK(registry.SaveText() == before, "a refused text changed the registry");
        return 0;
    }

    Walk(registry, u"", 0);
    const std::string saved = registry.SaveText();
    Registry again;
    FUZZ_CHECK(again.LoadText(saved, &line, &reason),
               "the saved text of a loaded registry is refused on line " + std::to_string(line) + ": " + reason);
    FUZZ_CHECK(again.SaveText() == saved, "a saved registry loads back differently");
    return 0;
}
