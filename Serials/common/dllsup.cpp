// What makes this library a driver: the library entry point, the exported
// class-object lookup with its one-entry class table, the exported framework
// version record, and the start and stop of the driver's trace provider.
#include <windows.h>
#include <atlbase.h>
#include <atlcom.h>
#include <evntrace.h>
#include <wudfddi.h>

#include "Driver.h"
#include "driverconfig.h"
#include "trace.h"

// The framework version this driver is built for: 1.11.
EXTERN_C __declspec(dllexport) const UMDF_VERSION_DATA Microsoft_WDF_UMDF_Version = {1, 11, 0};

// Built before DllMain first runs; a module object that cannot initialise
// its critical section marks the module as failed.
ATL::CAtlComModule _AtlComModule;
ATL::CAtlDllModule _AtlModule;

namespace {

// The library keeps no registration of its own.
HRESULT WINAPI UpdateRegistry(BOOL bRegister)
{
    UNREFERENCED_PARAMETER(bRegister);
    return S_OK;
}

void WINAPI ObjectMain(bool bStarting) { UNREFERENCED_PARAMETER(bStarting); }

ATL::_ATL_OBJMAP_ENTRY g_ClassTable[] = {
    {&DRIVER_CLASS_ID, UpdateRegistry, ATL::CComClassFactoryCreator::CreateInstance,
     ATL::CComNoAggCreator<DriverCallback>::CreateInstance, nullptr, ObjectMain},
};

// Lets go of the cached class objects when the library unloads.
void ReleaseClassObjects()
{
    for (ATL::_ATL_OBJMAP_ENTRY &entry : g_ClassTable) {
        IUnknown *cf = __atomic_exchange_n(&entry.pCF, nullptr, __ATOMIC_ACQ_REL);
        if (cf != nullptr) {
            cf->Release();
        }
    }
}

TRACE_GUID_REGISTRATION g_TraceRegistration = {};

}  // namespace

// ---- Tracing -------------------------------------------------------------------------

DRIVER_TRACE_CONTROL g_TraceControl = {};
volatile LONG g_TraceStarted = 0;

void StartTracing()
{
    __atomic_store_n(&g_TraceControl.Logger, 0, __ATOMIC_RELAXED);
    g_TraceControl.Next = nullptr;
    g_TraceControl.ControlGuid = DRIVER_TRACE_CONTROL_GUID;

    // From here on trace points look at the control record.
    __atomic_store_n(&g_TraceStarted, 1, __ATOMIC_RELEASE);

    g_TraceRegistration.Guid = &g_TraceControl.ControlGuid;
    g_TraceRegistration.RegHandle = nullptr;
    TRACEHANDLE registration = 0;
    const ULONG status = RegisterTraceGuids(DriverTraceCallback, &g_TraceControl, &g_TraceControl.ControlGuid, 1,
                                            &g_TraceRegistration, nullptr, nullptr, &registration);
    // A provider that could not register is simply never enabled.
    g_TraceControl.RegistrationHandle = status == ERROR_SUCCESS ? registration : 0;
}

void StopTracing()
{
    if (__atomic_load_n(&g_TraceStarted, __ATOMIC_ACQUIRE) == 0) {
        return;
    }
    if (g_TraceControl.RegistrationHandle != 0) {
        UnregisterTraceGuids(g_TraceControl.RegistrationHandle);
    }
    g_TraceControl.RegistrationHandle = 0;
    __atomic_store_n(&g_TraceStarted, 0, __ATOMIC_RELEASE);
}

// Runs on the tracing system's thread; trace points read each value whole,
// without a lock, and may see a change late.
ULONG WINAPI DriverTraceCallback(WMIDPREQUESTCODE RequestCode, PVOID Context, ULONG *BufferSize, PVOID Buffer)
{
    UNREFERENCED_PARAMETER(BufferSize);
    DRIVER_TRACE_CONTROL *control = static_cast<DRIVER_TRACE_CONTROL *>(Context);
    switch (RequestCode) {
    case WMI_ENABLE_EVENTS: {
        const TRACEHANDLE logger = GetTraceLoggerHandle(Buffer);
        const UCHAR level = GetTraceEnableLevel(logger);
        const ULONG flags = GetTraceEnableFlags(logger);
        __atomic_store_n(&control->Logger, logger, __ATOMIC_RELAXED);
        __atomic_store_n(&control->Level, level, __ATOMIC_RELAXED);
        __atomic_store_n(&control->Flags, flags, __ATOMIC_RELAXED);
        return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
        __atomic_store_n(&control->Logger, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&control->Level, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&control->Flags, 0, __ATOMIC_RELAXED);
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

// ---- Library entry points -----------------------------------------------------------

EXTERN_C BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved)
{
    UNREFERENCED_PARAMETER(lpReserved);
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        StartTracing();
        DisableThreadLibraryCalls(hInstance);
        return ATL::CAtlBaseModule::m_bInitFailed ? FALSE : TRUE;
    case DLL_PROCESS_DETACH:
        StopTracing();
        ReleaseClassObjects();
        return TRUE;
    default:
        return TRUE;
    }
}

EXTERN_C __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (ATL::CAtlBaseModule::m_bInitFailed) {
        return E_UNEXPECTED;
    }
    for (ATL::_ATL_OBJMAP_ENTRY &entry : g_ClassTable) {
        if (entry.pfnGetClassObject == nullptr || !IsEqualCLSID(*entry.pclsid, rclsid)) {
            continue;
        }
        // Filled once under the module lock; read without it afterwards.
        IUnknown *cf = __atomic_load_n(&entry.pCF, __ATOMIC_ACQUIRE);
        if (cf == nullptr) {
            HRESULT hr = E_UNEXPECTED;
            _AtlComModule.m_csObjMap.Lock();
            if (__atomic_load_n(&entry.pCF, __ATOMIC_ACQUIRE) == nullptr) {
                IUnknown *created = nullptr;
                hr = entry.pfnGetClassObject(reinterpret_cast<void *>(entry.pfnCreateInstance), IID_IUnknown,
                                             reinterpret_cast<LPVOID *>(&created));
                if (SUCCEEDED(hr)) {
                    __atomic_store_n(&entry.pCF, created, __ATOMIC_RELEASE);
                }
            }
            _AtlComModule.m_csObjMap.Unlock();
            cf = __atomic_load_n(&entry.pCF, __ATOMIC_ACQUIRE);
            if (cf == nullptr) {
                return hr;
            }
        }
        return cf->QueryInterface(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}
