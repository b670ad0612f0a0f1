// PortIoQueue: every request an application sends to the port: opens (one
// at a time), reads from the receive ring (never waiting), writes forwarded
// unchanged to the current adapter, and the port's control codes. A manual
// queue holds the wait-on-mask request until data arrives.
#pragma once

#include <windows.h>
#include <wudfddi.h>
#include <atlbase.h>
#include <ntddser.h>

#include "Device.h"

// What a completed wait reports: characters received.
#define PORT_WAIT_EVENTS (SERIAL_EV_RXCHAR | SERIAL_EV_EVENT2)

class PortIoQueue : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                    public IQueueCallbackDeviceIoControl,
                    public IQueueCallbackRead,
                    public IQueueCallbackWrite,
                    public IQueueCallbackCreate,
                    public IRequestCallbackRequestCompletion
{
public:
    BEGIN_COM_MAP(PortIoQueue)
    COM_INTERFACE_ENTRY(IQueueCallbackDeviceIoControl)
    COM_INTERFACE_ENTRY(IQueueCallbackRead)
    COM_INTERFACE_ENTRY(IQueueCallbackWrite)
    COM_INTERFACE_ENTRY(IQueueCallbackCreate)
    COM_INTERFACE_ENTRY(IRequestCallbackRequestCompletion)
    END_COM_MAP()

    // The pointer handed out carries no reference: the framework queue's
    // reference keeps the object alive.
    static HRESULT CreateInstance(_In_ IWDFDevice *FxDevice, _In_ PortDevice *MyDevice, _Out_ PortIoQueue **Queue);

    // Completes one waiting wait-on-mask request, if any.
    void CompletePendingWait();

    // IQueueCallbackDeviceIoControl
    STDMETHOD_(void, OnDeviceIoControl)(_In_ IWDFIoQueue *pWdfQueue, _In_ IWDFIoRequest *pWdfRequest,
                                        _In_ ULONG ControlCode, _In_ SIZE_T InputBufferSizeInBytes,
                                        _In_ SIZE_T OutputBufferSizeInBytes) override;
    // IQueueCallbackRead
    STDMETHOD_(void, OnRead)(_In_ IWDFIoQueue *pWdfQueue, _In_ IWDFIoRequest *pWdfRequest,
                             _In_ SIZE_T NumOfBytesToRead) override;
    // IQueueCallbackWrite
    STDMETHOD_(void, OnWrite)(_In_ IWDFIoQueue *pWdfQueue, _In_ IWDFIoRequest *pWdfRequest,
                              _In_ SIZE_T NumOfBytesToWrite) override;
    // IQueueCallbackCreate
    STDMETHOD_(void, OnCreateFile)(_In_ IWDFIoQueue *pWdfQueue, _In_ IWDFIoRequest *pWdfRequest,
                                   _In_ IWDFFile *pWdfFileObject) override;
    // IRequestCallbackRequestCompletion: a forwarded write has finished.
    STDMETHOD_(void, OnCompletion)(_In_ IWDFIoRequest *pWdfRequest, _In_ IWDFIoTarget *pIoTarget,
                                   _In_ IWDFRequestCompletionParams *pParams, _In_ PVOID pContext) override;

protected:
    PortIoQueue();
    ~PortIoQueue() = default;

private:
    HRESULT Initialize(_In_ IWDFDevice *FxDevice, _In_ PortDevice *MyDevice);
    void WaitOnMask(_In_ IWDFIoRequest *Request);

    IWDFIoQueue *m_FxQueue;    // no reference: the framework device owns its queues
    IWDFIoQueue *m_WaitQueue;  // manual queue for waiting wait-on-mask requests; no reference
    PortDevice *m_Device;      // no reference: the device outlives its queues
};
