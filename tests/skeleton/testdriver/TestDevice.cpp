/*
 * The skeleton test driver's device object, which fails when asked to: its device instance id can
 * name an HRESULT for creation or for configuration to return. CreateInstance checks for a create
 * request first, then makes the ATL object and has Initialize hand it to the framework's
 * CreateDevice, whose reference keeps it alive. Initialize also stores any configure request, and
 * Configure writes the four trace points before returning that stored result.
 */
#include "TestDevice.h"

#include <strsafe.h>

#include "driverconfig.h"
#include "trace.h"

// SkeletonTestDeviceMessages.
TRACE_FILE_GUID(0xC04A7E19, 0x5D3B, 0x4A82, 0x8F, 0x61, 0x2B, 0x9D, 0x4E, 0x07, 0xA3, 0xC5);

namespace {

// The failure the instance id asks for at this step, or S_OK.
HRESULT RequestedFailure(IWDFDeviceInitialize *pDeviceInit, PCWSTR prefix)
{
    // An id that cannot be read, or that lacks the prefix, asks for nothing. After the prefix each
    // character is read as one hex digit and shifted in, and any other character counts as 0, so
    // the test's hex digits 80041234 after the prefix give 0x80041234.
    WCHAR id[128] = {};
    DWORD size = ARRAYSIZE(id);
    if (FAILED(pDeviceInit->RetrieveDeviceInstanceId(id, &size))) {
        return S_OK;
    }
    const int prefixLength = lstrlenW(prefix);
    for (int i = 0; i < prefixLength; ++i) {
        if (id[i] != prefix[i]) {
            return S_OK;
        }
    }
    ULONG value = 0;
    for (int i = prefixLength; id[i] != 0; ++i) {
        const WCHAR c = id[i];
        const ULONG digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10 : 0;
        value = value << 4 | digit;
    }
    return static_cast<HRESULT>(value);
}

}  // namespace

HRESULT TestDevice::CreateInstance(IWDFDriver *pDriver, IWDFDeviceInitialize *pDeviceInit, TestDevice **ppDevice)
{
    *ppDevice = nullptr;
    HRESULT hr = RequestedFailure(pDeviceInit, TEST_FAIL_CREATE);
    if (FAILED(hr)) {
        return hr;
    }
    ATL::CComObject<TestDevice> *device = nullptr;
    hr = ATL::CComObject<TestDevice>::CreateInstance(&device);
    if (FAILED(hr)) {
        return hr;
    }
    hr = device->Initialize(pDriver, pDeviceInit);
    if (FAILED(hr)) {
        // Nobody took a reference: the object is still ours to destroy.
        delete device;
        return hr;
    }
    *ppDevice = device;
    return S_OK;
}

HRESULT TestDevice::Initialize(IWDFDriver *pDriver, IWDFDeviceInitialize *pDeviceInit)
{
    m_ConfigureResult = RequestedFailure(pDeviceInit, TEST_FAIL_CONFIGURE);
    IWDFDevice *device = nullptr;
    HRESULT hr = pDriver->CreateDevice(pDeviceInit, GetUnknown(), &device);
    // The device reference CreateDevice may hand back is not kept. The null check is needed
    // because the fake framework returns none even on success.
    if (SUCCEEDED(hr) && device != nullptr) {
        device->Release();
    }
    return hr;
}

HRESULT TestDevice::Configure()
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, TEST_POINT_DEVICE_INFO, u"device", &DRIVER_CLASS_ID);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, TEST_POINT_DEVICE_ERROR, m_ConfigureResult);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, TEST_POINT_QUEUE_INFO, u"queue");
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_QUEUE, TEST_POINT_QUEUE_ERROR);
    return m_ConfigureResult;
}

STDMETHODIMP TestDevice::OnPrepareHardware(IWDFDevice *pWdfDevice)
{
    UNREFERENCED_PARAMETER(pWdfDevice);
    return S_OK;
}

STDMETHODIMP TestDevice::OnReleaseHardware(IWDFDevice *pWdfDevice)
{
    UNREFERENCED_PARAMETER(pWdfDevice);
    return S_OK;
}
