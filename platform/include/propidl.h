// Property values as property stores hand them out.
#pragma once

#include "windows.h"

typedef unsigned short VARTYPE;
enum VARENUM : unsigned short {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_UI1 = 17,
    VT_UI4 = 19,
    VT_LPWSTR = 31,
    VT_BLOB = 65,
    VT_VECTOR = 0x1000,
};

typedef struct tagBLOB {
    ULONG cbSize;
    BYTE *pBlobData;
} BLOB;

typedef struct tagCALPWSTR {
    ULONG cElems;
    LPWSTR *pElems;
} CALPWSTR;

typedef struct tagPROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        ULONG ulVal;
        UCHAR bVal;
        LPWSTR pwszVal;
        BLOB blob;
        CALPWSTR calpwstr;
    };
} PROPVARIANT, *LPPROPVARIANT;
typedef const PROPVARIANT *REFPROPVARIANT;

inline void PropVariantInit(PROPVARIANT *pv) { std::memset(pv, 0, sizeof(*pv)); }

// Frees what the value owns (strings, blobs, string vectors) and empties it.
EXTERN_C HRESULT WINAPI PropVariantClear(PROPVARIANT *pvar);

// Task memory: what property values and other out-strings are allocated with.
EXTERN_C LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
EXTERN_C void WINAPI CoTaskMemFree(LPVOID pv);
