// What programs ask the machine besides devices and files: device instance
// ids by DEVINST (the configuration manager), values of device keys (the
// registry), the Windows version and the native processor.
#include <cfgmgr32.h>
#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "apiinternal.h"
#include "handletable.h"
#include "programapi.h"

namespace winplat {

namespace {

// What a key handle stands for: the backend that holds the key, the key's path as that backend
// names it, and the access mask granted when the handle was made. RegQueryValueExW and
// RegSetValueExW check the access bits here before they reach the backend, and holding the backend
// keeps it alive while the key stays open.
struct OpenKey {
    std::shared_ptr<ProgramBackend> backend;
    std::u16string path;
    REGSAM access = 0;
};

HandleTable<OpenKey> &Keys()
{
    // Built on first use. Tag 0x7F03 puts key handles at 0x7F0300000004, 0x7F0300000008 and so on,
    // a range apart from file handles, so a file handle passed as an HKEY is not found.
    static HandleTable<OpenKey> table(0x7F03);
    return table;
}

// VerSetConditionMask keeps three bits per type, in this order.
constexpr DWORD kConditionTypes[] = {VER_MINORVERSION, VER_MAJORVERSION, VER_BUILDNUMBER, 0x8 /* platform */,
                                     VER_SERVICEPACKMINOR, VER_SERVICEPACKMAJOR, 0x40 /* suite */,
                                     0x80 /* product type */};
// The only types VerifyVersionInfoW accepts. Platform, suite and product type have slots in
// kConditionTypes, so VerSetConditionMask will set them, but a type mask that names them is
// rejected.
constexpr DWORD kKnownVersionTypes =
    VER_MINORVERSION | VER_MAJORVERSION | VER_BUILDNUMBER | VER_SERVICEPACKMINOR | VER_SERVICEPACKMAJOR;

// Finds the type's index in kConditionTypes and reads the three-bit field at bit 3 * index. For
// example, VER_MAJORVERSION is at index 1, so a mask of 0x18 gives (0x18 >> 3) & 7 = 3. A type
// that is not in the table, or a value that combines several types, matches no entry and gives 0,
// which callers treat as no condition set.
BYTE ConditionOf(ULONGLONG mask, DWORD type)
{
    for (unsigned i = 0; i < sizeof kConditionTypes / sizeof kConditionTypes[0]; ++i) {
        if (kConditionTypes[i] == type) {
            return static_cast<BYTE>((mask >> (3 * i)) & 0x7);
        }
    }
    return 0;
}

// A condition code outside the five known ones, such as 0, 6 or 7, gives false, so that part never
// matches.
bool Compare(DWORD actual, DWORD wanted, BYTE condition)
{
    switch (condition) {
    case VER_EQUAL:
        return actual == wanted;
    case VER_GREATER:
        return actual > wanted;
    case VER_GREATER_EQUAL:
        return actual >= wanted;
    case VER_LESS:
        return actual < wanted;
    case VER_LESS_EQUAL:
        return actual <= wanted;
    default:
        return false;
    }
}

}  // namespace

HKEY AddKeyHandle(std::shared_ptr<ProgramBackend> backend, std::u16string keyPath, REGSAM access)
{
    auto key = std::make_shared<OpenKey>();
    key->backend = std::move(backend);
    key->path = std::move(keyPath);
    key->access = access;
    // The handle value comes straight from the key table. The key holds its own share of the
    // backend, so a key opened before SetProgramBackend swaps backends still reads from the one it
    // was opened on.
    return static_cast<HKEY>(Keys().Add(std::move(key)));
}

}  // namespace winplat

// ---- Configuration manager --------------------------------------------------------

EXTERN_C CONFIGRET WINAPI CM_Get_Device_ID_ExW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG ulFlags,
                                               HMACHINE hMachine)
{
    // Checks run in a fixed order: node, buffer, flags, machine. A zero node is reported even when
    // the other arguments are also bad.
    if (dnDevInst == 0) {
        return CR_INVALID_DEVNODE;
    }
    if (Buffer == nullptr) {
        return CR_INVALID_POINTER;
    }
    if (ulFlags != 0) {
        return CR_INVALID_FLAG;
    }
    if (hMachine != nullptr) {
        return CR_INVALID_MACHINENAME;  // only this machine's handles are given out, and that is NULL
    }
    std::u16string id;
    // This fails for a number that was never given out, and also for one from NewDevInst that
    // BindDevInst has not yet bound.
    if (!winplat::InstanceIdOfDevInst(dnDevInst, &id)) {
        return CR_INVALID_DEVNODE;
    }
    // BufferLen counts WCHARs, including the terminator. A 10-character id needs 11. With
    // BufferLen 8, the first 8 characters are copied with no terminator and CR_BUFFER_SMALL is
    // returned. With BufferLen 0, nothing is copied.
    if (BufferLen < id.size() + 1) {
        std::memcpy(Buffer, id.data(), BufferLen * sizeof(WCHAR));
        return CR_BUFFER_SMALL;
    }
    std::memcpy(Buffer, id.c_str(), (id.size() + 1) * sizeof(WCHAR));
    return CR_SUCCESS;
}

EXTERN_C CONFIGRET WINAPI CM_Get_Device_IDW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG ulFlags)
{
    return CM_Get_Device_ID_ExW(dnDevInst, Buffer, BufferLen, ulFlags, nullptr);
}

// ---- Registry ------------------------------------------------------------------------

EXTERN_C LONG WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                      LPBYTE lpData, LPDWORD lpcbData)
{
    // Data without a size has nothing to check it against. A caller may pass only lpcbData to ask
    // for the size, which succeeds and reports it.
    if ((lpData != nullptr && lpcbData == nullptr) || lpReserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    auto key = winplat::Keys().Find(hKey);
    if (!key) {
        return ERROR_INVALID_HANDLE;
    }
    if ((key->access & KEY_QUERY_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    winplat::PropertyData value;
    const DWORD error =
        key->backend->QueryValue(key->path, lpValueName != nullptr ? lpValueName : u"", &value);
    if (error != ERROR_SUCCESS) {
        return static_cast<LONG>(error);
    }
    const DWORD size = static_cast<DWORD>(value.data.size());
    LONG result = ERROR_SUCCESS;
    if (lpData != nullptr) {
        // When the buffer is too small, the type and the needed size are still written back. For a
        // 12-byte value and *lpcbData of 8, the result is ERROR_MORE_DATA and *lpcbData becomes
        // 12, so the caller can retry with that size.
        if (*lpcbData < size) {
            result = ERROR_MORE_DATA;  // the buffer is left as it was
        } else if (size != 0) {
            std::memcpy(lpData, value.data.data(), size);
        }
    }
    if (lpType != nullptr) {
        *lpType = value.type;
    }
    if (lpcbData != nullptr) {
        *lpcbData = size;
    }
    return result;
}

EXTERN_C LONG WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                                    DWORD cbData)
{
    (void)Reserved;  // ignored, as Windows does
    auto key = winplat::Keys().Find(hKey);
    if (!key) {
        return ERROR_INVALID_HANDLE;
    }
    // A null pointer with a zero count passes this check, and the backend is asked to store an
    // empty value. Any error the backend returns is passed through as the result.
    if (lpData == nullptr && cbData != 0) {
        return ERROR_NOACCESS;
    }
    if ((key->access & KEY_SET_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    return static_cast<LONG>(
        key->backend->SetValue(key->path, lpValueName != nullptr ? lpValueName : u"", dwType, lpData, cbData));
}

EXTERN_C LONG WINAPI RegCloseKey(HKEY hKey)
{
    // Removing the entry makes a second close return ERROR_INVALID_HANDLE. The key object itself
    // goes away once any call that already found it has finished with it.
    return winplat::Keys().Remove(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// ---- Version and processor --------------------------------------------------------------

EXTERN_C ULONGLONG WINAPI VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition)
{
    // Only the low three bits of the condition are used. A condition of 0, or an empty type mask,
    // leaves the mask unchanged.
    Condition &= 0x7;
    if (TypeMask == 0 || Condition == 0) {
        return ConditionMask;
    }
    // Every table type named in TypeMask gets the condition, and the new bits are ORed in rather
    // than replacing old ones. For example, TypeMask VER_MAJORVERSION | VER_MINORVERSION with
    // condition 3 ORs in (3 << 3) | (3 << 0) = 0x1B.
    for (unsigned i = 0; i < sizeof winplat::kConditionTypes / sizeof winplat::kConditionTypes[0]; ++i) {
        if ((TypeMask & winplat::kConditionTypes[i]) != 0) {
            ConditionMask |= static_cast<ULONGLONG>(Condition) << (3 * i);
        }
    }
    return ConditionMask;
}

EXTERN_C BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                                        ULONGLONG dwlConditionMask)
{
    if (lpVersionInformation == nullptr || dwTypeMask == 0 || (dwTypeMask & ~winplat::kKnownVersionTypes) != 0) {
        return winplat::FailWithLastError(ERROR_INVALID_PARAMETER);
    }
    // Every type the caller asks about must have a condition in the mask. A missing one is an
    // invalid parameter, not a match.
    for (DWORD type : winplat::kConditionTypes) {
        if ((dwTypeMask & type) != 0 && winplat::ConditionOf(dwlConditionMask, type) == 0) {
            return winplat::FailWithLastError(ERROR_INVALID_PARAMETER);
        }
    }
    // Without an installed backend there are no facts to compare against, so the call fails with
    // ERROR_NOT_READY.
    auto backend = winplat::CurrentProgramBackend();
    if (!backend) {
        return winplat::FailWithLastError(ERROR_NOT_READY);
    }
    winplat::SystemFacts facts;
    const DWORD error = backend->GetSystemFacts(&facts);
    if (error != ERROR_SUCCESS) {
        return winplat::FailWithLastError(error);
    }
    const OSVERSIONINFOEXW &want = *lpVersionInformation;
    // Major, minor, service pack major and minor: one version, compared from
    // the most significant part down; a part decides unless it is equal.
    const struct {
        DWORD type;
        DWORD actual;
        DWORD wanted;
    } parts[] = {
        {VER_MAJORVERSION, facts.majorVersion, want.dwMajorVersion},
        {VER_MINORVERSION, facts.minorVersion, want.dwMinorVersion},
        {VER_SERVICEPACKMAJOR, facts.servicePackMajor, want.wServicePackMajor},
        {VER_SERVICEPACKMINOR, facts.servicePackMinor, want.wServicePackMinor},
    };
    bool matches = true;
    // Each selected part sets matches from its own condition, and the loop stops at the first part
    // whose values differ, so that part decides. For a request of 10.0 with VER_GREATER_EQUAL on
    // major and minor: on 10.1, major is equal (so it continues), and minor 1 >= 0 matches and
    // stops the loop. On 6.3, major 6 >= 10 fails and stops the loop.
    for (const auto &part : parts) {
        if ((dwTypeMask & part.type) == 0) {
            continue;
        }
        const BYTE condition = winplat::ConditionOf(dwlConditionMask, part.type);
        matches = winplat::Compare(part.actual, part.wanted, condition);
        if (part.actual != part.wanted) {
            break;
        }
    }
    // The build number is not part of the ordered chain. It is compared on its own, and only when
    // the version parts already matched.
    if (matches && (dwTypeMask & VER_BUILDNUMBER) != 0) {
        matches = winplat::Compare(facts.buildNumber, want.dwBuildNumber,
                                   winplat::ConditionOf(dwlConditionMask, VER_BUILDNUMBER));
    }
    if (!matches) {
        // A mismatch is reported as ERROR_OLD_WIN_VERSION, whichever way the comparison failed.
        return winplat::FailWithLastError(ERROR_OLD_WIN_VERSION);
    }
    return TRUE;
}

EXTERN_C void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo)
{
    if (lpSystemInfo == nullptr) {
        return;
    }
    // The architecture starts as unknown, and is set back to unknown if the backend fails, so a
    // failed query never reports a partly written value. There is no error path: a missing backend
    // gives the same result.
    winplat::SystemFacts facts;
    facts.processorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
    if (auto backend = winplat::CurrentProgramBackend()) {
        if (backend->GetSystemFacts(&facts) != ERROR_SUCCESS) {
            facts.processorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
        }
    }
    // All fields not set below stay zero. Page size and allocation granularity are fixed values,
    // not asked of the backend.
    std::memset(lpSystemInfo, 0, sizeof *lpSystemInfo);
    lpSystemInfo->wProcessorArchitecture = facts.processorArchitecture;
    lpSystemInfo->dwPageSize = 4096;
    lpSystemInfo->dwAllocationGranularity = 65536;
    const unsigned processors = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when it cannot tell, and a count of 0 processors is
    // replaced by 1.
    lpSystemInfo->dwNumberOfProcessors = processors != 0 ? processors : 1;
}
