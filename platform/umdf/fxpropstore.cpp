// Named property stores over the machine's property-store port.
#include <cstring>
#include <new>

#include "fxobjects.h"
#include "win32/regvalue.h"

namespace umdf {

namespace {

// Copies s into a buffer from CoTaskMemAlloc, including its terminating null, so a PROPVARIANT can
// own the text. Returns null when allocation fails, and each caller turns that into E_OUTOFMEMORY.
// An empty string still gets a two-byte buffer that holds only the terminator.
LPWSTR TaskString(const std::u16string &s)
{
    auto *p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
    if (p != nullptr) {
        std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    }
    return p;
}

// Wraps raw value bytes as a VT_BLOB that owns a CoTaskMemAlloc copy. Empty data gives cbSize 0
// with a null pBlobData rather than a zero-byte allocation. pv is initialized only after the copy
// succeeds, so on E_OUTOFMEMORY it is left as the caller passed it.
HRESULT ToBlob(const std::vector<uint8_t> &data, PROPVARIANT *pv)
{
    BYTE *bytes = nullptr;
    if (!data.empty()) {
        bytes = static_cast<BYTE *>(CoTaskMemAlloc(data.size()));
        if (bytes == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(bytes, data.data(), data.size());
    }
    PropVariantInit(pv);
    pv->vt = VT_BLOB;
    pv->blob.cbSize = static_cast<ULONG>(data.size());
    pv->blob.pBlobData = bytes;
    return S_OK;
}

}  // namespace

// IUnknown and both store interfaces all return the same pointer, cast through
// IWDFNamedPropertyStore2, and the caller gets a new COM reference.
HRESULT FxPropertyStore::QueryInterface(REFIID iid, void **ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IWDFNamedPropertyStore) ||
        iid == __uuidof(IWDFNamedPropertyStore2)) {
        *ppv = static_cast<IWDFNamedPropertyStore2 *>(this);
        ComAddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT FxPropertyStore::GetNamedValue(PCWSTR pszName, PROPVARIANT *pv)
{
    // Arguments are checked before the injected fault, and the fault before the access mask, so a
    // null name fails with E_INVALIDARG even while faults are injected.
    if (pszName == nullptr) {
        return E_INVALIDARG;
    }
    if (pv == nullptr) {
        return E_POINTER;
    }
    // When a fault host is set, a failing result it returns for this method name ends the call
    // before the store is read.
    if (m_faultHost != nullptr) {
        if (HRESULT injected = m_faultHost->Fault(m_faultDevice, "IWDFNamedPropertyStore::GetNamedValue"); FAILED(injected)) {
            return injected;
        }
    }
    // The access mask the store was opened with must include KEY_QUERY_VALUE for any read.
    if ((m_access & KEY_QUERY_VALUE) == 0) {
        return E_ACCESSDENIED;
    }
    winplat::RegValue value;
    // Win32 errors from the store, such as a value that does not exist, reach the caller as
    // HRESULTs.
    LONG error = m_stores.GetValue(m_path, pszName, &value);
    if (error != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(static_cast<ULONG>(error));
    }
    // Registry types map to PROPVARIANT types: both string types to VT_LPWSTR, DWORD to VT_UI4,
    // multi-strings to a VT_LPWSTR vector, and every other type to a blob of the raw bytes.
    switch (value.type) {
    case REG_SZ:
    // REG_EXPAND_SZ comes back as its stored text; no environment expansion happens here.
    case REG_EXPAND_SZ: {
        LPWSTR text = TaskString(winplat::RegText(value));
        if (text == nullptr) {
            return E_OUTOFMEMORY;
        }
        PropVariantInit(pv);
        pv->vt = VT_LPWSTR;
        pv->pwszVal = text;
        return S_OK;
    }
    case REG_DWORD: {
        DWORD dword = 0;
        // When RegDwordValue cannot read the data as a DWORD, the raw bytes are returned as a blob
        // instead of failing the call.
        if (!winplat::RegDwordValue(value, &dword)) {
            return ToBlob(value.data, pv);
        }
        PropVariantInit(pv);
        pv->vt = VT_UI4;
        pv->ulVal = dword;
        return S_OK;
    }
    case REG_MULTI_SZ: {
        std::vector<std::u16string> entries = winplat::RegMultiSzEntries(value);
        LPWSTR *elems = nullptr;
        // An empty multi-string yields a vector with cElems 0 and a null pElems.
        if (!entries.empty()) {
            elems = static_cast<LPWSTR *>(CoTaskMemAlloc(entries.size() * sizeof(LPWSTR)));
            if (elems == nullptr) {
                return E_OUTOFMEMORY;
            }
            for (size_t i = 0; i < entries.size(); ++i) {
                elems[i] = TaskString(entries[i]);
                if (elems[i] == nullptr) {
                    // On a failed string copy, every string copied so far and the array itself are
                    // freed, and pv is left untouched.
                    for (size_t j = 0; j < i; ++j) {
                        CoTaskMemFree(elems[j]);
                    }
                    CoTaskMemFree(elems);
                    return E_OUTOFMEMORY;
                }
            }
        }
        PropVariantInit(pv);
        pv->vt = VT_VECTOR | VT_LPWSTR;
        pv->calpwstr.cElems = static_cast<ULONG>(entries.size());
        pv->calpwstr.pElems = elems;
        return S_OK;
    }
    default:
        return ToBlob(value.data, pv);
    }
}

HRESULT FxPropertyStore::SetNamedValue(PCWSTR pszName, const PROPVARIANT *pv)
{
    if (pszName == nullptr || pv == nullptr) {
        return E_INVALIDARG;
    }
    if (m_faultHost != nullptr) {
        if (HRESULT injected = m_faultHost->Fault(m_faultDevice, "IWDFNamedPropertyStore::SetNamedValue"); FAILED(injected)) {
            return injected;
        }
    }
    // Setting and deleting both need KEY_SET_VALUE in the access mask.
    if ((m_access & KEY_SET_VALUE) == 0) {
        return E_ACCESSDENIED;
    }
    winplat::RegValue value;
    switch (pv->vt) {
    case VT_LPWSTR:
        // A null string pointer is stored as an empty REG_SZ.
        value = winplat::RegSz(pv->pwszVal != nullptr ? std::u16string_view(pv->pwszVal) : std::u16string_view());
        break;
    case VT_UI4:
        value = winplat::RegDword(pv->ulVal);
        break;
    case VT_I4:
        // A signed value is stored by reinterpreting its bits, so -1 becomes 0xFFFFFFFF.
        value = winplat::RegDword(static_cast<DWORD>(pv->lVal));
        break;
    case VT_BLOB:
        value = winplat::RegBinary(pv->blob.pBlobData, pv->blob.cbSize);
        break;
    case VT_VECTOR | VT_LPWSTR: {
        std::vector<std::u16string> entries;
        for (ULONG i = 0; i < pv->calpwstr.cElems; ++i) {
            // Null elements become empty entries, so the entry count always equals cElems.
            entries.emplace_back(pv->calpwstr.pElems[i] != nullptr ? pv->calpwstr.pElems[i] : u"");
        }
        value = winplat::RegMultiSz(entries);
        break;
    }
    // Any other variant type is refused before the store is touched.
    default:
        return E_INVALIDARG;
    }
    LONG error = m_stores.SetValue(m_path, pszName, value);
    return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<ULONG>(error));
}

HRESULT FxPropertyStore::DeleteNamedValue(PCWSTR pszName)
{
    if (pszName == nullptr) {
        return E_INVALIDARG;
    }
    if (m_faultHost != nullptr) {
        if (HRESULT injected = m_faultHost->Fault(m_faultDevice, "IWDFNamedPropertyStore::DeleteNamedValue"); FAILED(injected)) {
            return injected;
        }
    }
    if ((m_access & KEY_SET_VALUE) == 0) {
        return E_ACCESSDENIED;
    }
    LONG error = m_stores.DeleteValue(m_path, pszName);
    return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<ULONG>(error));
}

}  // namespace umdf
