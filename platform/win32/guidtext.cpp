// GUIDs as text: StringFromGUID2, CLSIDFromString, IIDFromString.
#include <unknwn.h>

#include <string_view>

#include "widestring.h"

namespace {

constexpr int kGuidChars = 38;  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"

// Only the braced form is a class or interface id string.
bool ParseBraced(LPCOLESTR text, GUID *guid)
{
    size_t n = 0;
    while (n <= kGuidChars && text[n] != 0) {
        ++n;
    }
    if (n != kGuidChars || text[0] != u'{') {
        return false;
    }
    return winplat::GuidFromString(std::u16string_view(text, n), guid);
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
    if (pclsid == nullptr) {
        return E_INVALIDARG;
    }
    // No string means the null class id.
    if (lpsz == nullptr) {
        *pclsid = GUID{};
        return S_OK;
    }
    if (!ParseBraced(lpsz, pclsid)) {
        *pclsid = GUID{};
        return CO_E_CLASSSTRING;
    }
    return S_OK;
}

EXTERN_C HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid)
{
    if (lpiid == nullptr) {
        return E_INVALIDARG;
    }
    if (lpsz == nullptr) {
        *lpiid = GUID{};
        return S_OK;
    }
    if (!ParseBraced(lpsz, lpiid)) {
        *lpiid = GUID{};
        return E_INVALIDARG;
    }
    return S_OK;
}
