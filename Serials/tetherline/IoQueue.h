// The bridge's queues. BridgeQueue holds what both have in common: handing a
// formatted request to a bulk pipe and completing it with what the pipe
// reported. BridgeIoQueue serves the control codes and the reads.
#pragma once

#include <windows.h>
#include <atlbase.h>
#include <atlcom.h>
#include <wudfddi.h>
#include <wudfusb.h>

class BridgeDevice;

class BridgeQueue : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public IRequestCallbackRequestCompletion {
public:
    // IRequestCallbackRequestCompletion
    STDMETHOD_(void, OnCompletion)(IWDFIoRequest *pWdfRequest, IWDFIoTarget *pIoTarget,
                                   IWDFRequestCompletionParams *pParams, PVOID pContext) override;

protected:
    BridgeQueue() : m_FxQueue(NULL), m_Device(NULL) {}
    virtual ~BridgeQueue() = default;

    // The request must already be formatted for Pipe. It is completed here if
    // it cannot be sent, otherwise in OnCompletion.
    void ForwardFormattedRequest(IWDFIoRequest *Request, IWDFIoTarget *Pipe);

    // Neither holds a reference: the framework device owns the queue and
    // the device outlives its queues.
    IWDFIoQueue *m_FxQueue;
    BridgeDevice *m_Device;
};

class BridgeIoQueue : public BridgeQueue, public IQueueCallbackDeviceIoControl, public IQueueCallbackRead {
public:
    BEGIN_COM_MAP(BridgeIoQueue)
    COM_INTERFACE_ENTRY(IQueueCallbackDeviceIoControl)
    COM_INTERFACE_ENTRY(IQueueCallbackRead)
    COM_INTERFACE_ENTRY(IRequestCallbackRequestCompletion)
    END_COM_MAP()

    // The object handed out is held by its framework queue, not by the caller.
    static HRESULT CreateInstance(IWDFDevice *FxDevice, BridgeDevice *MyDevice, BridgeIoQueue **Queue);

    // IQueueCallbackDeviceIoControl
    STDMETHOD_(void, OnDeviceIoControl)(IWDFIoQueue *pWdfQueue, IWDFIoRequest *pWdfRequest, ULONG ControlCode,
                                        SIZE_T InputBufferSizeInBytes, SIZE_T OutputBufferSizeInBytes) override;

    // IQueueCallbackRead
    STDMETHOD_(void, OnRead)(IWDFIoQueue *pWdfQueue, IWDFIoRequest *pWdfRequest, SIZE_T NumOfBytesToRead) override;

private:
    HRESULT Initialize(IWDFDevice *FxDevice, BridgeDevice *MyDevice);
};
