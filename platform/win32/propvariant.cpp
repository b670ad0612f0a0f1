// Task memory and PropVariantClear.
#include <propidl.h>

#include <cstdlib>

EXTERN_C LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb)
{
    // A zero-byte block is still a distinct block that must be freed.
    return std::malloc(cb != 0 ? cb : 1);
}

EXTERN_C void WINAPI CoTaskMemFree(LPVOID pv) { std::free(pv); }

EXTERN_C HRESULT WINAPI PropVariantClear(PROPVARIANT *pvar)
{
    if (pvar == nullptr) {
        return S_OK;
    }
    switch (pvar->vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I4:
    case VT_UI1:
    case VT_UI4:
        break;
    case VT_LPWSTR:
        CoTaskMemFree(pvar->pwszVal);
        break;
    case VT_BLOB:
        CoTaskMemFree(pvar->blob.pBlobData);
        break;
    case VT_VECTOR | VT_LPWSTR:
        if (pvar->calpwstr.pElems != nullptr) {
            for (ULONG i = 0; i < pvar->calpwstr.cElems; ++i) {
                CoTaskMemFree(pvar->calpwstr.pElems[i]);
            }
        }
        CoTaskMemFree(pvar->calpwstr.pElems);
        break;
    default:
        // Nothing here makes values of other types, so nothing can own
        // their storage: refuse rather than guess, and leave the value.
        return DISP_E_BADVARTYPE;
    }
    PropVariantInit(pvar);
    return S_OK;
}
