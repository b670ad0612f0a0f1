// The driver callback object.
#include "Driver.h"

#include "driverconfig.h"

STDMETHODIMP DriverCallback::OnInitialize(IWDFDriver *pWdfDriver)
{
    UNREFERENCED_PARAMETER(pWdfDriver);
    return S_OK;
}

// The pointer CreateInstance hands back carries no reference: the framework
// took its own when the device was created, and that one keeps the object
// alive. So nothing is released here and no pointer is kept.
STDMETHODIMP DriverCallback::OnDeviceAdd(IWDFDriver *pWdfDriver, IWDFDeviceInitialize *pWdfDeviceInit)
{
    DRIVER_DEVICE_CLASS *device = nullptr;
    HRESULT hr = DRIVER_DEVICE_CLASS::CreateInstance(pWdfDriver, pWdfDeviceInit, &device);
    if (FAILED(hr)) {
        return hr;
    }
    return device->Configure();
}

STDMETHODIMP_(void) DriverCallback::OnDeinitialize(IWDFDriver *pWdfDriver)
{
    UNREFERENCED_PARAMETER(pWdfDriver);
}
