// AdapterLink: one adapter interface that arrived at a port device. It holds
// the adapter's interface open as a remote target, knows the adapter's unique
// id and read size, keeps one read outstanding while it is the port's current
// adapter, and takes itself out of the port when the adapter goes away.
#pragma once

#include <windows.h>
#include <wudfddi.h>
#include <atlbase.h>

#include "Device.h"

// Bytes of one read, at most: the bridge answers one bulk IN packet.
#define ADAPTER_READ_MAX 512

class AdapterLink : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                    public IRequestCallbackRequestCompletion,
                    public IRemoteTargetCallbackRemoval,
                    public IRemoteInterfaceCallbackRemoval
{
public:
    BEGIN_COM_MAP(AdapterLink)
    COM_INTERFACE_ENTRY(IRequestCallbackRequestCompletion)
    COM_INTERFACE_ENTRY(IRemoteTargetCallbackRemoval)
    COM_INTERFACE_ENTRY(IRemoteInterfaceCallbackRemoval)
    END_COM_MAP()

    // On success *Link carries one reference, which the caller owns.
    static HRESULT CreateInstance(_In_ PortDevice *Device, _In_ IWDFDevice2 *FxDevice,
                                  _In_ IWDFRemoteInterface *RemoteInterface, _Out_ AdapterLink **Link);

    // Issues one read if the link may read and has none outstanding.
    void StartRead();

    // The remote target with a reference added, or NULL once removed.
    IWDFRemoteTarget *GetRemoteTarget();
    const BYTE *GetUniqueId() const { return m_UniqueId; }
    ULONG GetReadSize() const { return m_ReadSize; }
    BOOL IsStopped() { return InterlockedCompareExchange(&m_Stopped, 0, 0) != 0; }
    void SetStopped(_In_ BOOL Stopped) { InterlockedExchange(&m_Stopped, Stopped ? 1 : 0); }
    ADAPTER_LIST_ENTRY *GetListEntry() { return &m_ListEntry; }
    // Whether this link has the interface that Other was made for open: the
    // same interface path, and a target that is open on it.
    BOOL HoldsInterfaceOf(_In_ AdapterLink *Other);
    // Closes and deletes the target and the remote interface of a link that
    // the port does not list.
    void Discard();

    // IRequestCallbackRequestCompletion
    STDMETHOD_(void, OnCompletion)(_In_ IWDFIoRequest *pWdfRequest, _In_ IWDFIoTarget *pIoTarget,
                                   _In_ IWDFRequestCompletionParams *pParams, _In_ PVOID pContext) override;
    // IRemoteTargetCallbackRemoval
    STDMETHOD_(BOOL, OnRemoteTargetQueryRemove)(_In_ IWDFRemoteTarget *pWdfRemoteTarget) override;
    STDMETHOD_(void, OnRemoteTargetRemoveCanceled)(_In_ IWDFRemoteTarget *pWdfRemoteTarget) override;
    STDMETHOD_(void, OnRemoteTargetRemoveComplete)(_In_ IWDFRemoteTarget *pWdfRemoteTarget) override;
    // IRemoteInterfaceCallbackRemoval
    STDMETHOD_(void, OnRemoteInterfaceRemoval)(_In_ IWDFRemoteInterface *pWdfRemoteInterface) override;

protected:
    AdapterLink();
    virtual ~AdapterLink();

private:
    HRESULT Initialize(_In_ PortDevice *Device, _In_ IWDFDevice2 *FxDevice, _In_ IWDFRemoteInterface *RemoteInterface);
    HRESULT QueryUniqueId(_In_ IWDFRemoteTarget *Target, _In_ IUnknown *CallbackObject);
    HRESULT QueryReadSize(_In_ IWDFRemoteTarget *Target, _In_ IUnknown *CallbackObject);
    BOOL IsCurrent();
    void RemoveFromPort();

    // The link lock (this object's lock) guards m_RemoteTarget,
    // m_RemoteInterface and m_ReadOutstanding. It is never held while the device lock is taken.

    PortDevice *m_Device;        // no reference: the port device outlives its links
    IWDFDevice2 *m_FxDevice;     // no reference
    IWDFRemoteTarget *m_RemoteTarget;  // counted; NULL once the adapter is removed
    IWDFRemoteInterface *m_RemoteInterface;  // counted; NULL once the adapter is removed
    PWSTR m_InterfacePath;  // as the arrival named it; NULL if it could not be had. Set once, in Initialize
    ULONG m_ReadSize;
    BYTE m_ReadBuffer[ADAPTER_READ_MAX];
    BYTE m_UniqueId[UNIQUE_ID_SIZE];
    volatile LONG m_Stopped;
    // Every read lands in the one m_ReadBuffer, so a link started again
    // while its last read is still out must not issue another.
    BOOL m_ReadOutstanding;
    ADAPTER_LIST_ENTRY m_ListEntry;
};
