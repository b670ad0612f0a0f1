// The framework tests' driver library: a real shared library with the two
// exports and a DllMain, whose driver callback forwards to the hooks the test
// process sets (testhooks.h).
#include <windows.h>
#include <wudfddi.h>

#include <atomic>
#include <new>

#include "testhooks.h"

// Writable: DllMain puts the version the test asks for into it.
extern "C" {
__declspec(dllexport) UMDF_VERSION_DATA Microsoft_WDF_UMDF_Version = {1, 11, 0};
}

namespace {

using umdftest::Hooks;

// The driver callback object the framework gets from the class factory; it holds no state of its
// own, and entryObjects lets tests see whether the framework released every one.
class DriverEntry final : public IDriverEntry {
public:
    DriverEntry() { ++Hooks().entryObjects; }
    ~DriverEntry() { --Hooks().entryObjects; }

    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    STDMETHOD_(ULONG, Release)() override
    {
        ULONG n = --m_refs;
        // The count starts at 0, and the object deletes itself when its last reference goes.
        if (n == 0) {
            delete this;
        }
        return n;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void **ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (iid == IID_IUnknown || iid == __uuidof(IDriverEntry)) {
            *ppv = static_cast<IDriverEntry *>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHOD(OnInitialize)(IWDFDriver *driver) override
    {
        // With no hook set, loading the driver succeeds, but adding a device fails with E_NOTIMPL.
        return Hooks().onInitialize ? Hooks().onInitialize(driver) : S_OK;
    }
    STDMETHOD(OnDeviceAdd)(IWDFDriver *driver, IWDFDeviceInitialize *init) override
    {
        return Hooks().onDeviceAdd ? Hooks().onDeviceAdd(driver, init) : E_NOTIMPL;
    }
    STDMETHOD_(void, OnDeinitialize)(IWDFDriver *driver) override
    {
        if (Hooks().onDeinitialize) {
            Hooks().onDeinitialize(driver);
        }
    }

private:
    std::atomic<ULONG> m_refs{0};
};

// The factory is one static object, so AddRef and Release return fixed numbers and never free it.
class ClassFactory final : public IClassFactory {
public:
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(QueryInterface)(REFIID iid, void **ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory *>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHOD(CreateInstance)(IUnknown *outer, REFIID iid, void **ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        auto *entry = new (std::nothrow) DriverEntry();
        if (entry == nullptr) {
            return E_OUTOFMEMORY;
        }
        // The temporary reference makes a failed QueryInterface free the object: 0 goes to 1, then
        // Release gives 0. On success QueryInterface takes it to 2 and Release leaves the caller's
        // single reference.
        entry->AddRef();
        HRESULT hr = entry->QueryInterface(iid, ppv);
        entry->Release();
        return hr;
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }
};

ClassFactory g_factory;

}  // namespace

EXTERN_C BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    auto &hooks = Hooks();
    if (reason == DLL_PROCESS_ATTACH) {
        ++hooks.attaches;
        // This runs at process attach, before the host can call either export.
        Microsoft_WDF_UMDF_Version.MinorNumber = hooks.versionMinor;
    } else if (reason == DLL_PROCESS_DETACH) {
        ++hooks.detaches;
    }
    // A test can make the library's load fail by having dllMain return FALSE.
    return hooks.dllMain ? hooks.dllMain(reason) : TRUE;
}

EXTERN_C __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID *ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // Only the test driver's class is served; any other CLSID is refused.
    if (!IsEqualCLSID(clsid, umdftest::kTestDriverClsid)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return g_factory.QueryInterface(iid, ppv);
}
