// VetoDevice: opens every bridge interface that arrives as a remote target
// whose removal callback refuses a query-remove.
#pragma once

#include <windows.h>
#include <wudfddi.h>
#include <atlbase.h>

class VetoDevice : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                   public IPnpCallbackRemoteInterfaceNotification,
                   public IRemoteTargetCallbackRemoval
{
public:
    BEGIN_COM_MAP(VetoDevice)
    COM_INTERFACE_ENTRY(IPnpCallbackRemoteInterfaceNotification)
    COM_INTERFACE_ENTRY(IRemoteTargetCallbackRemoval)
    END_COM_MAP()

    static HRESULT CreateInstance(IWDFDriver *FxDriver, IWDFDeviceInitialize *FxDeviceInit, VetoDevice **Device);
    HRESULT Configure();

    STDMETHOD_(void, OnRemoteInterfaceArrival)(IWDFRemoteInterfaceInitialize *pWdfRemoteInterfaceInit) override;
    STDMETHOD_(BOOL, OnRemoteTargetQueryRemove)(IWDFRemoteTarget *pWdfRemoteTarget) override;
    STDMETHOD_(void, OnRemoteTargetRemoveCanceled)(IWDFRemoteTarget *pWdfRemoteTarget) override;
    STDMETHOD_(void, OnRemoteTargetRemoveComplete)(IWDFRemoteTarget *pWdfRemoteTarget) override;

protected:
    VetoDevice() = default;
    virtual ~VetoDevice() = default;

private:
    IWDFDevice2 *m_FxDevice = nullptr;  // no reference: the framework keeps it alive
};
