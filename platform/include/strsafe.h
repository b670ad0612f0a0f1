// Bounded wide-string operations. Counts are in code units, terminator included.
#pragma once

#include "windows.h"

#define STRSAFE_MAX_CCH 2147483647
#define STRSAFE_E_INSUFFICIENT_BUFFER _HRESULT_TYPEDEF_(0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER _HRESULT_TYPEDEF_(0x80070057L)

// Copies at most cchDest - 1 units and terminates; a truncated copy returns
// STRSAFE_E_INSUFFICIENT_BUFFER with the truncated text in place.
EXTERN_C HRESULT WINAPI StringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc);
EXTERN_C HRESULT WINAPI StringCchCopyNW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc, size_t cchToCopy);
EXTERN_C HRESULT WINAPI StringCchLengthW(PCWSTR psz, size_t cchMax, size_t *pcchLength);
EXTERN_C HRESULT WINAPI StringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc);
// Supports %ws / %s (wide string), %d, %u, %x, %X, %lu, %ld, %lx, %%.
EXTERN_C HRESULT WINAPI StringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...);

// Length of a terminated wide string, in code units.
EXTERN_C int WINAPI lstrlenW(LPCWSTR s);
