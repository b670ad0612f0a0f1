// The driver callback object: the framework's IDriverEntry for the driver.
// It creates the driver's own device callback object for each new device.
#pragma once

#include <windows.h>
#include <atlbase.h>
#include <atlcom.h>
#include <wudfddi.h>

class DriverCallback : public IDriverEntry, public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(DriverCallback)
    COM_INTERFACE_ENTRY(IDriverEntry)
    END_COM_MAP()

    virtual ~DriverCallback() = default;

    STDMETHOD(OnInitialize)(IWDFDriver *pWdfDriver) override;
    STDMETHOD(OnDeviceAdd)(IWDFDriver *pWdfDriver, IWDFDeviceInitialize *pWdfDeviceInit) override;
    STDMETHOD_(void, OnDeinitialize)(IWDFDriver *pWdfDriver) override;
};
