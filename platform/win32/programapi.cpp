// Device I/O for programs: CreateFileW, ReadFile, WriteFile, DeviceIoControl
// and CloseHandle, as a thin layer over the installed ProgramBackend. This
// layer owns the handles and the last error; the backend does the I/O.
#include "programapi.h"

#include <mutex>
#include <string_view>

#include "handletable.h"

namespace winplat {

namespace {

std::mutex g_backendMu;
// New CreateFileW calls and the version and processor queries use this backend. Handles that are
// already open keep the backend they were opened on.
std::shared_ptr<ProgramBackend> g_backend;  // guarded by g_backendMu

// The handle's share of the backend keeps file I/O going to the same backend after
// SetProgramBackend or ClearProgramBackend replaces it.
struct OpenFile {
    std::shared_ptr<ProgramBackend> backend;
    ProgramBackend::FileId id = 0;
};

HandleTable<OpenFile> &Files()
{
    // Tag 0x7F01 gives file handles the values 0x7F0100000004 and upwards. Key handles use a
    // separate table, so CloseHandle and ReadFile do not find an HKEY.
    static HandleTable<OpenFile> table(0x7F01);
    return table;
}

// The upper bound of the accepted creation dispositions; CREATE_NEW is the lower bound.
constexpr DWORD kTruncateExisting = 5;

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// ReadFile and WriteFile check their arguments and report alike; only the
// backend call, transfer(file, &information), differs. The count is 0 unless
// the transfer succeeds.
template <class Transfer>
BOOL TransferFile(HANDLE handle, const void *buffer, DWORD length, LPDWORD done, LPOVERLAPPED overlapped,
                  Transfer transfer)
{
    // The order matters to callers. A bad argument or a bad handle leaves *done untouched, while a
    // null buffer with a nonzero length reports 0 as well as ERROR_NOACCESS.
    if (overlapped != nullptr || done == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    auto file = Files().Find(handle);
    if (!file) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    *done = 0;
    if (buffer == nullptr && length != 0) {
        return Fail(ERROR_NOACCESS);
    }
    ULONG_PTR information = 0;
    const HRESULT hr = transfer(*file, &information);
    if (FAILED(hr)) {
        return Fail(Win32ErrorFromHResult(hr));
    }
    *done = static_cast<DWORD>(information);
    return TRUE;
}

}  // namespace

// Turns a backend HRESULT into a last-error value. For example, 0x80070005 has facility Win32 and
// code 5, so it gives 5. A Win32-facility failure with code 0 gives ERROR_GEN_FAILURE. Any success
// code, S_FALSE included, gives ERROR_SUCCESS.
DWORD Win32ErrorFromHResult(HRESULT hr)
{
    if (SUCCEEDED(hr)) {
        return ERROR_SUCCESS;
    }
    const DWORD code = static_cast<DWORD>(HRESULT_CODE(hr));
    switch (HRESULT_FACILITY(hr)) {
    case FACILITY_WIN32:
        return code != 0 ? code : static_cast<DWORD>(ERROR_GEN_FAILURE);
    case FACILITY_SETUPAPI:
        // SetupAPI errors carry the customer bit and facility 0x20 (0xE0000xxx).
        return 0xE0000000UL | code;
    default:
        break;
    }
    // Only exact matches count. Any failure of another facility that is not listed becomes
    // ERROR_GEN_FAILURE.
    static const struct {
        HRESULT hr;
        DWORD error;
    } kTable[] = {
        {E_NOTIMPL, ERROR_INVALID_FUNCTION},
        {E_NOINTERFACE, ERROR_NOT_SUPPORTED},
        {E_POINTER, ERROR_INVALID_PARAMETER},
        {E_ABORT, ERROR_OPERATION_ABORTED},
        {E_FAIL, ERROR_GEN_FAILURE},
        {E_UNEXPECTED, ERROR_GEN_FAILURE},
    };
    for (const auto &row : kTable) {
        if (row.hr == hr) {
            return row.error;
        }
    }
    return ERROR_GEN_FAILURE;
}

std::shared_ptr<ProgramBackend> SetProgramBackend(std::shared_ptr<ProgramBackend> backend)
{
    std::lock_guard<std::mutex> lock(g_backendMu);
    // The swap happens under the lock, and the backend it replaces is returned to the caller. Null
    // is returned when none was installed.
    std::swap(g_backend, backend);
    return backend;
}

std::shared_ptr<ProgramBackend> CurrentProgramBackend()
{
    std::lock_guard<std::mutex> lock(g_backendMu);
    return g_backend;
}

void ClearProgramBackend(const ProgramBackend *backend)
{
    // Declared before the lock, so it is destroyed after the lock is released, and the backend's
    // destructor never runs while g_backendMu is held.
    std::shared_ptr<ProgramBackend> old;  // released outside the lock
    std::lock_guard<std::mutex> lock(g_backendMu);
    // Only the backend that is named is cleared. A caller holding a stale pointer cannot remove a
    // newer backend that SetProgramBackend installed since.
    if (g_backend.get() == backend) {
        old = std::move(g_backend);
    }
}

}  // namespace winplat

using winplat::Files;

EXTERN_C HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    (void)lpSecurityAttributes;
    (void)hTemplateFile;  // ignored when an existing object is opened, as for every device
    // Overlapped I/O is refused here, and ReadFile, WriteFile and DeviceIoControl also reject an
    // OVERLAPPED, so every transfer is synchronous.
    if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW ||
        dwCreationDisposition > winplat::kTruncateExisting || (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto backend = winplat::CurrentProgramBackend();
    if (!backend) {
        // With no backend installed, nothing can be opened, so every name is reported as not
        // found.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    winplat::ProgramBackend::FileId id = 0;
    const HRESULT hr = backend->OpenFile(std::u16string_view(lpFileName), dwDesiredAccess, dwShareMode, &id);
    if (FAILED(hr)) {
        SetLastError(winplat::Win32ErrorFromHResult(hr));
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<winplat::OpenFile>();
    file->backend = std::move(backend);
    file->id = id;
    HANDLE handle = Files().Add(std::move(file));
    // On success the last error is set to ERROR_SUCCESS explicitly, rather than left as it was.
    SetLastError(ERROR_SUCCESS);
    return handle;
}

EXTERN_C BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                              LPOVERLAPPED lpOverlapped)
{
    return winplat::TransferFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped,
                                 [&](const winplat::OpenFile &file, ULONG_PTR *information) {
                                     return file.backend->ReadFile(file.id, lpBuffer, nNumberOfBytesToRead,
                                                                   information);
                                 });
}

EXTERN_C BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    return winplat::TransferFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped,
                                 [&](const winplat::OpenFile &file, ULONG_PTR *information) {
                                     return file.backend->WriteFile(file.id, lpBuffer, nNumberOfBytesToWrite,
                                                                    information);
                                 });
}

EXTERN_C BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                     LPOVERLAPPED lpOverlapped)
{
    // Unlike ReadFile and WriteFile, no failure here writes the count, including a null buffer
    // with a nonzero size.
    if (lpOverlapped != nullptr || lpBytesReturned == nullptr) {
        return winplat::Fail(ERROR_INVALID_PARAMETER);
    }
    auto file = Files().Find(hDevice);
    if (!file) {
        return winplat::Fail(ERROR_INVALID_HANDLE);
    }
    if ((lpInBuffer == nullptr && nInBufferSize != 0) || (lpOutBuffer == nullptr && nOutBufferSize != 0)) {
        return winplat::Fail(ERROR_NOACCESS);
    }
    ULONG_PTR information = 0;
    const HRESULT hr = file->backend->DeviceIoControl(file->id, dwIoControlCode, lpInBuffer, nInBufferSize,
                                                      lpOutBuffer, nOutBufferSize, &information);
    if (FAILED(hr)) {
        // As for any request that failed: the count is left as it was.
        return winplat::Fail(winplat::Win32ErrorFromHResult(hr));
    }
    *lpBytesReturned = static_cast<DWORD>(information);
    return TRUE;
}

EXTERN_C BOOL WINAPI CloseHandle(HANDLE hObject)
{
    // Only file handles are known here. A key handle passed in is not found and fails with
    // ERROR_INVALID_HANDLE; RegCloseKey closes those.
    auto file = Files().Remove(hObject);
    if (!file) {
        return winplat::Fail(ERROR_INVALID_HANDLE);
    }
    file->backend->CloseFile(file->id);
    return TRUE;
}
