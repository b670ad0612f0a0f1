// Text between Windows calls and QString: UTF-16 code units taken over as
// they are, without conversion.
#pragma once

#include <QString>

#include <windows.h>

#include <cstddef>

// The text of `buffer` up to its first NUL, and at most `units` code units.
inline QString textUpToNul(const WCHAR *buffer, size_t units)
{
    size_t length = 0;
    while (length < units && buffer[length] != 0) {
        ++length;
    }
    return QString(reinterpret_cast<const QChar *>(buffer), static_cast<int>(length));
}

inline LPCWSTR wideOf(const QString &text)
{
    return reinterpret_cast<LPCWSTR>(text.utf16());
}
