// GUIDs as text: StringFromGUID2, CLSIDFromString, IIDFromString.
#include <unknwn.h>

#include <string_view>

#include "widestring.h"

namespace {

constexpr int kGuidChars = 38;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"

// Only the braced form is a class or interface id string. No string means
// the null id; a malformed one gives the null id and `malformed`.
HRESULT IdFromString(LPCOLESTR text, GUID *id, HRESULT malformed)
{
    if (id == nullptr) {
        return E_INVALIDARG;
    }
    if (text == nullptr) {
        *id = GUID{};
        return S_OK;
    }
    size_t n = 0;
    while (n <= kGuidChars && text[n] != 0) {
        ++n;
    }
    if (!winplat::GuidFromBracedString(std::u16string_view(text, n), id)) {
        *id = GUID{};
        return malformed;
    }
    return S_OK;
}

}  // namespace

EXTERN_C int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax)
{
    if (lpsz == nullptr || cchMax < kGuidChars + 1) {
        return 0;
    }
    const std::u16string text = winplat::GuidToU16String(rguid);
    for (int i = 0; i < kGuidChars; ++i) {
        lpsz[i] = text[i];
    }
    lpsz[kGuidChars] = 0;
    return kGuidChars + 1;
}

EXTERN_C HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    return IdFromString(lpsz, pclsid, CO_E_CLASSSTRING);
}

EXTERN_C HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid)
{
    return IdFromString(lpsz, lpiid, E_INVALIDARG);
}
