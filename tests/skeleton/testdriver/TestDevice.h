// The skeleton test driver's device callback object: it hands itself to the
// framework like a real device and fails creation or configuration when its
// device instance id asks for it.
#pragma once

#include <windows.h>
#include <atlbase.h>
#include <atlcom.h>
#include <wudfddi.h>

class TestDevice : public IPnpCallbackHardware, public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(TestDevice)
    COM_INTERFACE_ENTRY(IPnpCallbackHardware)
    END_COM_MAP()

    virtual ~TestDevice() = default;

    // The device comes back without a reference of its own: the framework's
    // reference keeps it alive.
    static HRESULT CreateInstance(IWDFDriver *pDriver, IWDFDeviceInitialize *pDeviceInit, TestDevice **ppDevice);
    HRESULT Configure();

    STDMETHOD(OnPrepareHardware)(IWDFDevice *pWdfDevice) override;
    STDMETHOD(OnReleaseHardware)(IWDFDevice *pWdfDevice) override;

private:
    HRESULT Initialize(IWDFDriver *pDriver, IWDFDeviceInitialize *pDeviceInit);

    HRESULT m_ConfigureResult = S_OK;
};
