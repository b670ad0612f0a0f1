// A program backend that serves a table of devices, for the enumeration
// cases a real machine does not make: mixed-case instance ids, odd registry
// values, adapters that answer short or refuse to open. It records what a
// program opens.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win32/programapi.h"

namespace porttest {

struct FakeInterface {
    GUID interfaceClass{};
    std::u16string path;
    bool opens = true;  // false: the open fails with ERROR_ACCESS_DENIED
    // The answer to IOCTL_ADAPTER_GET_UNIQUE_ID.
    HRESULT result = S_OK;
    std::vector<BYTE> answer;
    ULONG information = 128;
};

struct FakeDevice {
    std::u16string instanceId;
    std::vector<FakeInterface> interfaces;
    std::map<DWORD, winplat::PropertyData> properties;  // SPDRP_* -> value
    bool hasHardwareKey = true;
    std::map<std::u16string, winplat::PropertyData> hardwareKey;
};

winplat::PropertyData Sz(std::u16string_view text, DWORD type = REG_SZ);
winplat::PropertyData MultiSz(const std::vector<std::u16string> &entries);
// A unique-id answer: the code units, zero padded to 128 bytes.
std::vector<BYTE> IdAnswer(std::u16string_view id);

// A port device as ghostport.inf makes it, friendly name "Virtual Serial
// Port (<last two characters of the id>)".
FakeDevice Port(const std::u16string &instanceId, const winplat::PropertyData &bound = Sz(u""));
// An adapter interface of the bridge class that answers the unique-id request
// with `answer`, reporting `information` bytes.
FakeDevice Adapter(const std::u16string &instanceId, const std::vector<BYTE> &answer, ULONG information = 128);

class FakeBackend : public winplat::ProgramBackend {
public:
    // Changed only while no call runs (tests change it between calls).
    std::vector<FakeDevice> devices;
    winplat::SystemFacts facts{10, 0, 19045, 0, 0, 9};

    std::vector<std::u16string> Opened() const;

    HRESULT OpenFile(std::u16string_view name, DWORD desiredAccess, DWORD shareMode, FileId *file) override;
    HRESULT ReadFile(FileId, void *, ULONG, ULONG_PTR *) override { return E_NOTIMPL; }
    HRESULT WriteFile(FileId, const void *, ULONG, ULONG_PTR *) override { return E_NOTIMPL; }
    HRESULT DeviceIoControl(FileId file, ULONG controlCode, const void *input, ULONG inputLength, void *output,
                            ULONG outputLength, ULONG_PTR *information) override;
    void CloseFile(FileId file) override;
    DWORD FindDevice(std::u16string_view instanceId, winplat::DeviceIdentity *out) override;
    DWORD GetDeviceProperty(std::u16string_view instanceId, DWORD property, winplat::PropertyData *out) override;
    DWORD EnumerateInterfaceDevices(const GUID &interfaceClass, std::vector<winplat::DeviceIdentity> *out) override;
    DWORD EnumerateDeviceInterfaces(std::u16string_view instanceId, const GUID &interfaceClass,
                                    std::vector<winplat::InterfaceIdentity> *out) override;
    DWORD OpenDeviceKey(std::u16string_view instanceId, DWORD keyType, std::u16string *keyPath) override;
    DWORD QueryValue(std::u16string_view keyPath, std::u16string_view name, winplat::PropertyData *out) override;
    DWORD SetValue(std::u16string_view keyPath, std::u16string_view name, DWORD type, const BYTE *data,
                   DWORD size) override;
    DWORD GetSystemFacts(winplat::SystemFacts *out) override;
    SubscriptionId SubscribeDeviceChanges(std::function<void(const winplat::DeviceChange &)>) override { return 0; }
    void UnsubscribeDeviceChanges(SubscriptionId) override {}
    DWORD GetInfClass(std::u16string_view, std::u16string *, GUID *) override { return ERROR_NOT_SUPPORTED; }
    DWORD RegisterRootDevice(std::u16string_view, const GUID &, const std::vector<std::u16string> &,
                             std::u16string *) override
    {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD UpdateDriver(std::u16string_view, std::u16string_view) override { return ERROR_NOT_SUPPORTED; }
    DWORD RemoveDevice(std::u16string_view) override { return ERROR_NOT_SUPPORTED; }

private:
    const FakeDevice *Find(std::u16string_view instanceId) const;
    FakeDevice *FindByKey(std::u16string_view keyPath);

    mutable std::mutex m_mu;
    std::vector<std::u16string> m_opened;
    std::map<FileId, const FakeInterface *> m_files;
    FileId m_next = 1;
};

// Installs a backend for the life of a scope and puts the previous one back.
class BackendScope {
public:
    explicit BackendScope(std::shared_ptr<winplat::ProgramBackend> backend)
        : m_previous(winplat::SetProgramBackend(std::move(backend)))
    {
    }
    ~BackendScope() { winplat::SetProgramBackend(m_previous); }
    BackendScope(const BackendScope &) = delete;
    BackendScope &operator=(const BackendScope &) = delete;

private:
    std::shared_ptr<winplat::ProgramBackend> m_previous;
};

}  // namespace porttest
