/*
 * Serves a test-owned table of FakeDevice entries through the ProgramBackend interface, so device
 * lookup, property, interface and registry calls answer from `devices` instead of the machine.
 * Device, interface and key lookups compare text with ASCII case folding. OpenFile maps a matching
 * interface path to a new FileId, and DeviceIoControl answers the unique-id request from that
 * interface's fields. Registry keys are the paths "HW\" plus an instance id, produced by
 * OpenDeviceKey and taken back by QueryValue and SetValue. The small builders Sz, MultiSz,
 * IdAnswer, Port and Adapter fill the table.
 */
#include "fakebackend.h"

#include <algorithm>
#include <cstring>

#include <setupapi.h>

#include "public.h"

namespace porttest {

namespace {

// Equal only at the same length; only a to z are folded to upper case, so u"Hw\\ab" matches
// u"HW\\AB" but letters outside ASCII must match exactly.
bool SameText(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
        if (up(a[i]) != up(b[i])) {
            return false;
        }
    }
    return true;
}

const std::u16string kKeyPrefix = u"HW\\";

}  // namespace

winplat::PropertyData Sz(std::u16string_view text, DWORD type)
{
    winplat::PropertyData d;
    d.type = type;
    // The extra code unit is zero-filled by resize and becomes the terminator, so u"ab" gives 6
    // bytes: a, b, then a zero unit.
    d.data.resize((text.size() + 1) * sizeof(char16_t));
    std::memcpy(d.data.data(), text.data(), text.size() * sizeof(char16_t));
    return d;
}

winplat::PropertyData MultiSz(const std::vector<std::u16string> &entries)
{
    // Each entry gets its own zero unit and Sz adds one more, so {u"a", u"b"} becomes a,0,b,0,0: 5
    // code units, 10 bytes, ending in the double terminator.
    std::u16string all;
    for (const std::u16string &e : entries) {
        all += e;
        all += u'\0';
    }
    winplat::PropertyData d = Sz(all, REG_MULTI_SZ);
    return d;
}

std::vector<BYTE> IdAnswer(std::u16string_view id)
{
    // Always UNIQUE_ID_SIZE bytes; an id longer than that is cut off, a shorter one is padded with
    // zeros.
    std::vector<BYTE> bytes(UNIQUE_ID_SIZE, 0);
    std::memcpy(bytes.data(), id.data(), std::min<size_t>(id.size() * 2, UNIQUE_ID_SIZE));
    return bytes;
}

FakeDevice Port(const std::u16string &instanceId, const winplat::PropertyData &bound)
{
    FakeDevice d;
    d.instanceId = instanceId;
    d.interfaces.push_back({GUID_DEVINTERFACE_COMPORT, u"\\\\?\\" + instanceId + u"#{86e0d1e0}"});
    d.properties[SPDRP_HARDWAREID] = MultiSz({u"UMDF\\ghostport"});
    // The id needs at least two characters: for a shorter one `size() - 2` wraps around and substr
    // throws std::out_of_range.
    d.properties[SPDRP_FRIENDLYNAME] = Sz(u"Virtual Serial Port (" + instanceId.substr(instanceId.size() - 2) + u")");
    d.hardwareKey[u"BoundUniqueId"] = bound;
    d.hardwareKey[u"PortName"] = Sz(u"COM9");
    return d;
}

FakeDevice Adapter(const std::u16string &instanceId, const std::vector<BYTE> &answer, ULONG information)
{
    FakeDevice d;
    d.instanceId = instanceId;
    FakeInterface i{GUID_DEVINTERFACE_BRIDGE, u"\\\\?\\" + instanceId + u"#{4c1e7a52}"};
    i.answer = answer;
    i.information = information;
    d.interfaces.push_back(i);
    return d;
}

std::vector<std::u16string> FakeBackend::Opened() const
{
    std::lock_guard<std::mutex> lock(m_mu);
    return m_opened;
}

HRESULT FakeBackend::OpenFile(std::u16string_view name, DWORD, DWORD, FileId *file)
{
    std::lock_guard<std::mutex> lock(m_mu);
    for (const FakeDevice &d : devices) {
        for (const FakeInterface &i : d.interfaces) {
            // The name is recorded before `opens` is checked, so refused opens show up in Opened()
            // too.
            if (SameText(i.path, name)) {
                m_opened.emplace_back(name);
                if (!i.opens) {
                    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
                }
                *file = m_next++;
                // Stores a pointer into `devices`; it stays valid only while the table is left
                // unchanged between OpenFile and CloseFile.
                m_files[*file] = &i;
                return S_OK;
            }
        }
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

HRESULT FakeBackend::DeviceIoControl(FileId file, ULONG controlCode, const void *, ULONG, void *output,
                                     ULONG outputLength, ULONG_PTR *information)
{
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_files.find(file);
    if (it == m_files.end()) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    }
    // Any other control code is refused, but only after the handle check, so an unknown handle
    // gives ERROR_INVALID_HANDLE first.
    if (controlCode != IOCTL_ADAPTER_GET_UNIQUE_ID) {
        return E_INVALIDARG;
    }
    const FakeInterface &i = *it->second;
    // Copies the smallest of the three: with a 128-byte answer, outputLength 64 and information
    // 128, 64 bytes are copied; with information 10, only 10 are.
    const size_t n = std::min<size_t>({i.answer.size(), outputLength, i.information});
    if (output != nullptr && n != 0) {
        std::memcpy(output, i.answer.data(), n);
    }
    *information = std::min<ULONG>(i.information, outputLength);
    // `result` is returned even after bytes were copied, so a test can pair a failure code with
    // data.
    return i.result;
}

void FakeBackend::CloseFile(FileId file)
{
    std::lock_guard<std::mutex> lock(m_mu);
    m_files.erase(file);
}

const FakeDevice *FakeBackend::Find(std::u16string_view instanceId) const
{
    for (const FakeDevice &d : devices) {
        if (SameText(d.instanceId, instanceId)) {
            return &d;
        }
    }
    return nullptr;
}

FakeDevice *FakeBackend::FindByKey(std::u16string_view keyPath)
{
    for (FakeDevice &d : devices) {
        // Devices with hasHardwareKey false have no key path and are never found here.
        if (d.hasHardwareKey && SameText(kKeyPrefix + d.instanceId, keyPath)) {
            return &d;
        }
    }
    return nullptr;
}

DWORD FakeBackend::FindDevice(std::u16string_view instanceId, winplat::DeviceIdentity *out)
{
    const FakeDevice *d = Find(instanceId);
    if (d == nullptr) {
        return ERROR_NO_SUCH_DEVINST;
    }
    out->instanceId = d->instanceId;
    // The fake has no device classes, so every identity carries the all-zero GUID.
    out->classGuid = GUID{};
    return ERROR_SUCCESS;
}

DWORD FakeBackend::GetDeviceProperty(std::u16string_view instanceId, DWORD property, winplat::PropertyData *out)
{
    const FakeDevice *d = Find(instanceId);
    if (d == nullptr) {
        return ERROR_NO_SUCH_DEVINST;
    }
    auto it = d->properties.find(property);
    if (it == d->properties.end()) {
        // A device without the requested SPDRP_* entry answers ERROR_INVALID_DATA rather than a
        // not-found code.
        return ERROR_INVALID_DATA;
    }
    *out = it->second;
    return ERROR_SUCCESS;
}

DWORD FakeBackend::EnumerateInterfaceDevices(const GUID &interfaceClass, std::vector<winplat::DeviceIdentity> *out)
{
    out->clear();
    for (const FakeDevice &d : devices) {
        // A device with several interfaces of the class is listed once, in table order.
        if (std::any_of(d.interfaces.begin(), d.interfaces.end(),
                        [&](const FakeInterface &i) { return i.interfaceClass == interfaceClass; })) {
            out->push_back({d.instanceId, GUID{}});
        }
    }
    return ERROR_SUCCESS;
}

DWORD FakeBackend::EnumerateDeviceInterfaces(std::u16string_view instanceId, const GUID &interfaceClass,
                                             std::vector<winplat::InterfaceIdentity> *out)
{
    const FakeDevice *d = Find(instanceId);
    if (d == nullptr) {
        return ERROR_NO_SUCH_DEVINST;
    }
    out->clear();
    for (const FakeInterface &i : d->interfaces) {
        if (i.interfaceClass == interfaceClass) {
            out->push_back({i.path, i.interfaceClass, true});
        }
    }
    return ERROR_SUCCESS;
}

DWORD FakeBackend::OpenDeviceKey(std::u16string_view instanceId, DWORD keyType, std::u16string *keyPath)
{
    const FakeDevice *d = Find(instanceId);
    if (d == nullptr) {
        return ERROR_NO_SUCH_DEVINST;
    }
    // Only key type 1 is served.
    if (keyType != 1 || !d->hasHardwareKey) {
        return ERROR_KEY_DOES_NOT_EXIST;
    }
    *keyPath = kKeyPrefix + d->instanceId;
    return ERROR_SUCCESS;
}

DWORD FakeBackend::QueryValue(std::u16string_view keyPath, std::u16string_view name, winplat::PropertyData *out)
{
    std::lock_guard<std::mutex> lock(m_mu);
    FakeDevice *d = FindByKey(keyPath);
    if (d == nullptr) {
        // A key path that names no device, or one whose hardware key was removed from the table,
        // reads as a deleted key.
        return ERROR_KEY_DELETED;
    }
    // Value names are exact-case map keys, unlike the case-folded instance ids and key paths.
    auto it = d->hardwareKey.find(std::u16string(name));
    if (it == d->hardwareKey.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    *out = it->second;
    return ERROR_SUCCESS;
}

DWORD FakeBackend::SetValue(std::u16string_view keyPath, std::u16string_view name, DWORD type, const BYTE *data,
                            DWORD size)
{
    std::lock_guard<std::mutex> lock(m_mu);
    FakeDevice *d = FindByKey(keyPath);
    if (d == nullptr) {
        return ERROR_KEY_DELETED;
    }
    winplat::PropertyData value;
    value.type = type;
    value.data.assign(data, data + size);
    // Replaces a value of the same name or adds a new one; later QueryValue calls see it.
    d->hardwareKey[std::u16string(name)] = value;
    return ERROR_SUCCESS;
}

DWORD FakeBackend::GetSystemFacts(winplat::SystemFacts *out)
{
    *out = facts;
    return ERROR_SUCCESS;
}

}  // namespace porttest
