/*
 * Keeps bridge interfaces from going away on request. Configure registers for arrivals of the
 * bridge device interface. Each arrival is opened as a remote target whose removal callback is
 * this object, and every query-remove on such a target is answered with FALSE. CreateInstance must
 * run before Configure: it builds the COM object, wraps it in a framework device and stores that
 * device's IWDFDevice2 pointer, which Configure and the arrival callback both use. If a removal
 * completes anyway, its target is closed.
 */
#include "VetoDevice.h"

#include "public.h"
#include "trace.h"

TRACE_FILE_GUID(0x86F78664, 0xF569, 0x41CB, 0x95, 0x65, 0x29, 0x8D, 0x52, 0x76, 0x62, 0x5F);

HRESULT VetoDevice::CreateInstance(IWDFDriver *FxDriver, IWDFDeviceInitialize *FxDeviceInit, VetoDevice **Device)
{
    ATL::CComObject<VetoDevice> *device = nullptr;
    HRESULT hr = ATL::CComObject<VetoDevice>::CreateInstance(&device);
    if (FAILED(hr)) {
        return hr;
    }
    // CComObject::CreateInstance leaves the count at zero. This reference keeps the object alive
    // through CreateDevice and is dropped at the end, so on failure the object goes away.
    device->AddRef();
    IWDFDevice *fxDevice = nullptr;
    hr = FxDriver->CreateDevice(FxDeviceInit, device->GetUnknown(), &fxDevice);
    if (SUCCEEDED(hr)) {
        hr = fxDevice->QueryInterface(IID_PPV_ARGS(&device->m_FxDevice));
        if (SUCCEEDED(hr)) {
            // Drops the reference that QueryInterface took, so m_FxDevice is held without one.
            device->m_FxDevice->Release();
        }
        fxDevice->Release();
    }
    if (SUCCEEDED(hr)) {
        *Device = device;
    }
    device->Release();
    return hr;
}

HRESULT VetoDevice::Configure()
{
    return m_FxDevice->RegisterRemoteInterfaceNotification(&GUID_DEVINTERFACE_BRIDGE, TRUE);
}

// The target stays a child of the device until the device goes; this object
// is its removal callback.
STDMETHODIMP_(void) VetoDevice::OnRemoteInterfaceArrival(IWDFRemoteInterfaceInitialize *pWdfRemoteInterfaceInit)
{
    IWDFRemoteInterface *remoteInterface = nullptr;
    if (FAILED(m_FxDevice->CreateRemoteInterface(pWdfRemoteInterfaceInit, nullptr, &remoteInterface))) {
        return;
    }
    IWDFRemoteTarget *target = nullptr;
    if (SUCCEEDED(m_FxDevice->CreateRemoteTarget(GetUnknown(), remoteInterface, &target))) {
        HRESULT hr = target->OpenRemoteInterface(remoteInterface, nullptr, GENERIC_READ | GENERIC_WRITE, nullptr);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, hr);
        target->Release();
    }
    remoteInterface->Release();
}

STDMETHODIMP_(BOOL) VetoDevice::OnRemoteTargetQueryRemove(IWDFRemoteTarget *pWdfRemoteTarget)
{
    UNREFERENCED_PARAMETER(pWdfRemoteTarget);
    // Returning FALSE refuses every query-remove.
    return FALSE;
}

STDMETHODIMP_(void) VetoDevice::OnRemoteTargetRemoveCanceled(IWDFRemoteTarget *pWdfRemoteTarget)
{
    UNREFERENCED_PARAMETER(pWdfRemoteTarget);
}

STDMETHODIMP_(void) VetoDevice::OnRemoteTargetRemoveComplete(IWDFRemoteTarget *pWdfRemoteTarget)
{
    pWdfRemoteTarget->Close();
}
