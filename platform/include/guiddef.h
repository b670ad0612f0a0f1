// GUID, IID and CLSID.
#pragma once

#include <cstring>

#include "windef_base.h"

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID;
typedef GUID IID, CLSID;
typedef GUID *LPGUID, *LPIID, *LPCLSID;
typedef const GUID *LPCGUID, *PCGUID;
typedef const GUID &REFGUID;
typedef const IID &REFIID;
typedef const CLSID &REFCLSID;

// Compares all 16 bytes at once; this is sound only because the struct has no padding, which the
// size check below enforces.
inline bool IsEqualGUID(REFGUID a, REFGUID b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
#define IsEqualIID(a, b) IsEqualGUID((a), (b))
#define IsEqualCLSID(a, b) IsEqualGUID((a), (b))
#define InlineIsEqualGUID(a, b) IsEqualGUID((a), (b))

inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
// Orders GUIDs by their raw bytes, which is enough to key sorted containers, though Data1 does not
// sort as a number on little-endian machines.
inline bool operator<(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

// Each name becomes one inline constexpr object, shared by every translation unit that includes
// the definition.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

static_assert(sizeof(GUID) == 16, "GUID must be 16 bytes");
