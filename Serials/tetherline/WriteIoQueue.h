// The bridge's write queue: every write goes to the bulk OUT pipe, one at a
// time, with the sender's own buffer.
#pragma once

#include "IoQueue.h"

class BridgeWriteQueue : public BridgeQueue, public IQueueCallbackWrite {
public:
    BEGIN_COM_MAP(BridgeWriteQueue)
    COM_INTERFACE_ENTRY(IQueueCallbackWrite)
    COM_INTERFACE_ENTRY(IRequestCallbackRequestCompletion)
    END_COM_MAP()

    // The object handed out is held by its framework queue, not by the caller.
    static HRESULT CreateInstance(IWDFDevice *FxDevice, BridgeDevice *MyDevice, BridgeWriteQueue **Queue);

    // IQueueCallbackWrite
    STDMETHOD_(void, OnWrite)(IWDFIoQueue *pWdfQueue, IWDFIoRequest *pWdfRequest, SIZE_T NumOfBytesToWrite) override;

private:
    HRESULT Initialize(IWDFDevice *FxDevice, BridgeDevice *MyDevice);
};
