// Base types of the Win32 API surface, sized as on Windows (LLP64): LONG and
// ULONG are 32 bits, WCHAR is a UTF-16 code unit.
#pragma once

#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK
#define STDMETHODCALLTYPE
#define STDMETHODVCALLTYPE
#define STDAPICALLTYPE
#define __stdcall
#define __cdecl
#define APIENTRY
#define NTAPI
// C linkage keeps the API names unmangled, so declarations here and their definitions in C or C++
// libraries meet.
#define EXTERN_C extern "C"
#define STDAPI EXTERN_C HRESULT STDAPICALLTYPE
#define STDAPI_(t) EXTERN_C t STDAPICALLTYPE
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(t) t STDMETHODCALLTYPE
// Makes each interface method virtual; the declarations write the = 0 after it.
#define STDMETHOD(m) virtual HRESULT STDMETHODCALLTYPE m
#define STDMETHOD_(t, m) virtual t STDMETHODCALLTYPE m
#define PURE = 0
#define UNREFERENCED_PARAMETER(p) ((void)(p))

// Libraries build with hidden visibility; what they export is marked
// __declspec(dllexport) and becomes visible (their version script then
// decides what the library really exports).
#define __declspec(what) _WINPLAT_DECLSPEC_##what
// __declspec(dllexport) pastes into this name and becomes default visibility; only dllexport is
// given a meaning here.
#define _WINPLAT_DECLSPEC_dllexport __attribute__((visibility("default")))

#define IN
#define OUT
#define OPTIONAL
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _In_reads_bytes_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_to_(n, m)

typedef void VOID;
typedef void *PVOID, *LPVOID;
typedef const void *LPCVOID, *PCVOID;
typedef char CHAR;
typedef unsigned char UCHAR, BYTE, BOOLEAN;
typedef UCHAR *PUCHAR;
typedef BYTE *PBYTE, *LPBYTE;
typedef BOOLEAN *PBOOLEAN;
typedef short SHORT;
typedef unsigned short USHORT, WORD;
typedef USHORT *PUSHORT;
typedef WORD *PWORD;
// BOOL is an int, not bool: any nonzero value is true, so test against FALSE rather than comparing
// with TRUE.
typedef int INT, BOOL;
typedef BOOL *PBOOL, *LPBOOL;
typedef unsigned int UINT;
// Fixed at 32 bits through int32_t, unlike long on LP64 systems, so structures and the interlocked
// LONG operations keep Windows sizes.
typedef std::int32_t LONG;
typedef std::uint32_t ULONG, DWORD;
typedef LONG *PLONG;
typedef ULONG *PULONG;
typedef DWORD *PDWORD, *LPDWORD;
typedef std::int64_t LONGLONG, LONG64, INT64;
typedef std::uint64_t ULONGLONG, ULONG64, DWORD64, UINT64;
typedef LONGLONG *PLONGLONG;
typedef ULONGLONG *PULONGLONG;
typedef std::intptr_t LONG_PTR, INT_PTR, SSIZE_T;
typedef std::uintptr_t ULONG_PTR, UINT_PTR, DWORD_PTR;
typedef ULONG_PTR *PULONG_PTR;
typedef std::size_t SIZE_T;
typedef SIZE_T *PSIZE_T;
typedef LONG HRESULT;
typedef DWORD ACCESS_MASK, REGSAM;

// WCHAR is char16_t, so wide literals must be written u"..." as the property-store root is; an
// L"..." literal is wchar_t and does not convert to PCWSTR.
typedef char16_t WCHAR;
typedef WCHAR *PWSTR, *LPWSTR, *PWCHAR, *LPOLESTR;
typedef const WCHAR *PCWSTR, *LPCWSTR, *LPCOLESTR;
typedef CHAR *PSTR, *LPSTR;
typedef const CHAR *PCSTR, *LPCSTR;

// HANDLE is an untyped pointer, while HWND, HMODULE and HKEY point to distinct incomplete structs
// and cannot be mixed without a cast.
typedef void *HANDLE;
typedef HANDLE *PHANDLE;
struct HINSTANCE__;
typedef HINSTANCE__ *HINSTANCE, *HMODULE;
struct HWND__;
typedef HWND__ *HWND;
struct HKEY__;
typedef HKEY__ *HKEY;
typedef HKEY *PHKEY;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif

// All bits set, not NULL: calls that report failure with it, such as SetupDiGetClassDevsW, are not
// caught by a NULL test.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// Works only on true arrays; given a pointer it divides the pointer's size by the element's.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define _countof(a) ARRAYSIZE(a)
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// LOWORD(0x12345678) is 0x5678 and HIWORD of it is 0x1234.
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))

// QuadPart and the u halves share storage; LowPart is the low 32 bits of QuadPart only on a
// little-endian machine.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
