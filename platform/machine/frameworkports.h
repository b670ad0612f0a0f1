// The machine's side of the framework's ports: its registry behind property
// stores, and a simulated adapter as the USB function of a USB device node.
#pragma once

#include <memory>

#include "machine/registry.h"
#include "machine/usbadapter.h"
#include "umdf/fxports.h"

namespace simmachine {

// Property stores over a registry; the registry must outlive it.
class RegistryPropertyStores final : public umdf::PropertyStorePort {
public:
    explicit RegistryPropertyStores(Registry &registry) : m_registry(registry) {}

    LONG OpenKey(std::u16string_view path) override { return m_registry.OpenKey(path); }
    LONG CreateKey(std::u16string_view path, bool isVolatile, bool *created) override
    {
        return m_registry.CreateKey(path, isVolatile, created);
    }
    LONG GetValue(std::u16string_view path, std::u16string_view name, winplat::RegValue *value) override
    {
        return m_registry.GetValue(path, name, value);
    }
    LONG SetValue(std::u16string_view path, std::u16string_view name, const winplat::RegValue &value) override
    {
        return m_registry.SetValue(path, name, value);
    }
    LONG DeleteValue(std::u16string_view path, std::u16string_view name) override
    {
        return m_registry.DeleteValue(path, name);
    }

private:
    Registry &m_registry;
};

// The adapter as a USB function; it keeps the adapter alive while the
// framework holds it.
std::shared_ptr<umdf::UsbFunctionPort> UsbFunctionOf(std::shared_ptr<SimUsbAdapter> adapter);

}  // namespace simmachine
