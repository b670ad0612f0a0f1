// The INF reader: any bytes parse or give an error naming the file; what
// parses goes through package extraction and model matching.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzsupport.h"
#include "machine/inf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace simmachine;
    // A view over the fuzz input, so parsing and the byte comparison below work on the same memory
    // without a copy.
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    InfFile inf;
    InfError error;
    // Parsing under a fixed name lets the refusal branch demand an error text that starts with
    // that name; rfind at position 0 is a prefix test.
    if (!InfFile::Parse("fuzz.inf", bytes, &inf, &error)) {
        FUZZ_CHECK(!error.message.empty(), "a refused INF without a message");
        FUZZ_CHECK(error.Text().rfind("fuzz.inf", 0) == 0, "an INF error not naming the file: " + error.Text());
        return 0;
    }
    FUZZ_CHECK(inf.Bytes() == bytes, "the parsed bytes are not the file's");
    for (const InfSection &section : inf.Sections()) {
        FUZZ_CHECK(inf.Section(section.name) != nullptr, "a listed section cannot be found by its name");
    }

    DriverPackage package;
    if (!ExtractDriverPackage(inf, &package, &error)) {
        FUZZ_CHECK(!error.message.empty(), "a refused package without a message");
        return 0;
    }
    for (const DriverModel &model : package.models) {
        for (const std::u16string &id : model.hardwareIds) {
            size_t found = 0;
            std::u16string matched;
            // Each hardware id is offered second, after another id, so matching must look past the
            // first entry. The returned index must fall inside package.models.
            FUZZ_CHECK(MatchModel(package, {u"NO\\SUCH\\ID", id}, &found, &matched),
                       "a model's own hardware id does not match");
            FUZZ_CHECK(found < package.models.size(), "a match past the models");
        }
    }
    return 0;
}
