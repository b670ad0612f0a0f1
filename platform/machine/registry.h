// The simulated machine's registry: a tree of keys addressed by paths with
// backslash separators ("HKLM\SYSTEM\CurrentControlSet\Enum\ROOT\PORTS\0000"),
// with typed values kept as type + raw bytes, exactly as the Win32 registry
// functions hand them back. Key and value names compare without regard to
// ASCII case and keep the case they were created with.
//
// Volatile keys live until DropVolatileKeys() (a machine restart) and are never
// saved; SaveText/LoadText carry the rest, which the machine keeps in its
// state file (machinestate.h).
//
// Thread-safe: every member may be called from any thread. No call holds the
// registry lock while calling out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <windows.h>

#include "win32/regvalue.h"

#ifndef ERROR_CHILD_MUST_BE_VOLATILE
#define ERROR_CHILD_MUST_BE_VOLATILE 1021L
#endif

namespace simmachine {

// Values are kept in the Win32 data formats (win32/regvalue.h); the machine's
// code names them as its own.
using winplat::RegBinary;
using winplat::RegDword;
using winplat::RegDwordValue;
using winplat::RegMultiSz;
using winplat::RegMultiSzEntries;
using winplat::RegSz;
using winplat::RegText;
using winplat::RegValue;

class Registry {
public:
    // Where devices keep their keys; each device's hardware key ("Device
    // Parameters") is below its instance id.
    static constexpr std::u16string_view kEnumRoot = u"HKLM\\SYSTEM\\CurrentControlSet\\Enum";
    // The serial device map; created volatile, as all of HKLM\HARDWARE is.
    static constexpr std::u16string_view kSerialCommMap = u"HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

    static std::u16string DeviceKeyPath(std::u16string_view instanceId);
    static std::u16string HardwareKeyPath(std::u16string_view instanceId);

    Registry();
    ~Registry();
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;

    // The empty path is the root, whose subkeys are the hives ("HKLM").
    // Path errors: an empty component, or one longer than 255 code units, is
    // ERROR_INVALID_PARAMETER.

    // Creates the key and every missing key above it, all with the given
    // volatility; an existing key is opened as it is. A non-volatile key under
    // a volatile one: ERROR_CHILD_MUST_BE_VOLATILE, and nothing is created.
    LONG CreateKey(std::u16string_view path, bool isVolatile = false, bool *created = nullptr);
    // ERROR_SUCCESS when the key exists, else ERROR_FILE_NOT_FOUND.
    LONG OpenKey(std::u16string_view path) const;
    bool KeyExists(std::u16string_view path) const { return OpenKey(path) == ERROR_SUCCESS; }
    LONG IsVolatileKey(std::u16string_view path, bool *isVolatile) const;
    // Deletes the key with its whole subtree. The root cannot be deleted.
    LONG DeleteKey(std::u16string_view path);

    // The key must exist (ERROR_FILE_NOT_FOUND otherwise). The empty name is
    // the key's default value.
    LONG SetValue(std::u16string_view path, std::u16string_view name, DWORD type, const void *data, size_t size);
    LONG SetValue(std::u16string_view path, std::u16string_view name, const RegValue &value);
    LONG GetValue(std::u16string_view path, std::u16string_view name, RegValue *out) const;
    LONG DeleteValue(std::u16string_view path, std::u16string_view name);

    // Values in the order they were first set; subkeys in case-insensitive
    // alphabetical order, as the Windows registry lists them.
    LONG EnumValues(std::u16string_view path, std::vector<std::pair<std::u16string, RegValue>> *out) const;
    LONG EnumSubkeys(std::u16string_view path, std::vector<std::u16string> *out) const;

    // A machine restart: every volatile key and its subtree are gone.
    void DropVolatileKeys();

    // The non-volatile keys as text, and its reverse: LoadText replaces the
    // whole registry by the text's keys, as a boot from the saved state would
    // (no volatile keys survive); on a fault it changes nothing and says on
    // which line of the text (1-based) and what is wrong.
    std::string SaveText() const;
    bool LoadText(std::string_view text, size_t *errorLine, std::string *errorReason);

    // Called after every change that SaveText would record (a non-volatile key
    // created or deleted, a value of one set or deleted), on the thread that
    // made it, with no registry lock held. LoadText does not call it.
    void SetChangeHook(std::function<void()> hook);

    struct Key;

private:
    mutable std::mutex mu_;  // guards root_
    std::unique_ptr<Key> root_;
    std::shared_ptr<const std::function<void()>> changeHook_;  // guarded by mu_
};

}  // namespace simmachine
