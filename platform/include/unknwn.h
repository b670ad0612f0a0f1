// IUnknown and IClassFactory, and the __uuidof lookup that ties each
// interface to its interface id.
#pragma once

#include "windows.h"

namespace winplat {
// The primary template is declared but never defined, so __uuidof on an interface without a
// DECLARE_INTERFACE_ID specialisation fails to compile instead of yielding some id.
template <class I>
struct InterfaceId;  // specialised by DECLARE_INTERFACE_ID for every interface
}  // namespace winplat

// The type is stripped of reference and cv first, then of one pointer level, then of cv again, so
// I, I *, I *const and the I & that decltype(**pp) gives in IID_PPV_ARGS all reach InterfaceId<I>;
// an I ** keeps one pointer and finds no specialisation.
#define __uuidof(I) (::winplat::InterfaceId<std::remove_cv_t<std::remove_pointer_t<std::remove_cvref_t<I>>>>::iid)

// Declares interface I and binds it to its id.
#define DECLARE_INTERFACE_ID(I, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)     \
    struct I;                                                                  \
    namespace winplat {                                                        \
    template <>                                                                \
    struct InterfaceId<I> {                                                    \
        static constexpr GUID iid = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}; \
    };                                                                         \
    }

#include <type_traits>

DECLARE_INTERFACE_ID(IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)
DECLARE_INTERFACE_ID(IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

inline constexpr IID IID_IUnknown = __uuidof(IUnknown);
inline constexpr IID IID_IClassFactory = __uuidof(IClassFactory);

struct IUnknown {
    STDMETHOD(QueryInterface)(REFIID riid, void **ppvObject) = 0;
    STDMETHOD_(ULONG, AddRef)() = 0;
    STDMETHOD_(ULONG, Release)() = 0;

    // Takes the id from the out pointer's own type, so the id asked for and the pointer it fills
    // cannot disagree; a one-argument call picks this overload over the virtual one.
    template <class Q>
    HRESULT QueryInterface(Q **pp)
    {
        return QueryInterface(__uuidof(Q), reinterpret_cast<void **>(pp));
    }

protected:
    // Protected and non-virtual, so no one can delete an object through an interface pointer; its
    // lifetime ends only through Release.
    ~IUnknown() = default;
};
typedef IUnknown *LPUNKNOWN;

struct IClassFactory : public IUnknown {
    STDMETHOD(CreateInstance)(IUnknown *pUnkOuter, REFIID riid, void **ppvObject) = 0;
    STDMETHOD(LockServer)(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};

// Expands to two arguments, the id of the interface that pp points to twice and pp cast to void
// **, so pp must be the address of an interface pointer.
#define IID_PPV_ARGS(pp) __uuidof(decltype(**(pp))), reinterpret_cast<void **>(pp)

// GUID text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 code units).
EXTERN_C int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
EXTERN_C HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
EXTERN_C HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
