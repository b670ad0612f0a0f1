/*++

Module Name:

    WriteIoQueue.cpp

Abstract:

    The bridge's write queue. Every write that reaches the adapter's bridge
    interface goes through it to the adapter's bulk OUT pipe. In the system
    these are the applications' writes to a virtual COM port, which the port
    driver forwards unchanged to the adapter it is bound to.

    Order: writes reach the adapter in the order the queue received them
    and never overlap. The queue dispatches sequentially, and a write that
    was forwarded to the bulk OUT pipe is completed only when its transfer
    ends (in the shared OnCompletion), so the framework hands over the next
    write only then. The writes behind it wait in the framework queue, not
    here, and the queue needs no lock of its own.

    Buffers: nothing is copied. The sender's buffer is the bulk OUT
    transfer, whatever its length, and one write is one transfer. The
    framework completes zero-length writes itself; they never arrive.

    Failures: a write that cannot be formatted or sent is completed at once
    with that failure and no bytes; one the pipe fails or cancels is
    completed with the pipe's status and the bytes it did transfer. None is
    retried, and the next write is delivered as usual.

    Threads: OnWrite runs on a framework thread, never twice at once for
    one device, but beside the callbacks of the control-and-read queue,
    whose reads use the other pipe. OnCompletion runs on whatever thread the
    pipe's transfer completes on.

    Ownership: the framework queue holds the only lasting reference to the
    callback object; the bridge device keeps a plain pointer to it.

Environment:

    Windows User-Mode Driver Framework 1.11

--*/

#include "WriteIoQueue.h"

#include "Device.h"
#include "trace.h"

TRACE_FILE_GUID(0x34E819F3, 0x529D, 0x4863, 0xAD, 0x45, 0x75, 0xC7, 0xA9, 0xF5, 0xCF, 0x4D);

void BridgeWriteQueue::OnWrite(IWDFIoQueue *pWdfQueue, IWDFIoRequest *pWdfRequest, SIZE_T NumOfBytesToWrite)
{
    UNREFERENCED_PARAMETER(pWdfQueue);
    // The byte count is not needed: the input buffer is the whole transfer.
    UNREFERENCED_PARAMETER(NumOfBytesToWrite);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);

    // Our reference on the memory goes when `input` leaves scope; the request
    // keeps the memory alive for as long as the transfer needs it.
    CComPtr<IWDFMemory> input;
    pWdfRequest->GetInputMemory(&input);

    // Writes arrive only after the hardware was prepared, so the pipe is
    // known and stays put until the device stops.
    IWDFUsbTargetPipe *pipe = m_Device->GetBulkOutPipe();
    HRESULT hr = pipe->FormatRequestForWrite(pWdfRequest, NULL, input, NULL, NULL);
    if (FAILED(hr)) {
        // Completing it lets the framework deliver the next write.
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, hr);
        pWdfRequest->Complete(hr);
    } else {
        ForwardFormattedRequest(pWdfRequest, pipe);
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);
}

HRESULT BridgeWriteQueue::CreateInstance(IWDFDevice *FxDevice, BridgeDevice *MyDevice, BridgeWriteQueue **Queue)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);

    ATL::CComObject<BridgeWriteQueue> *queue = NULL;
    HRESULT hr = ATL::CComObject<BridgeWriteQueue>::CreateInstance(&queue);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_QUEUE, hr);
        return hr;
    }

    // The new object starts with no reference. The framework queue takes the
    // lasting one in Initialize; without it the object goes when Initialize
    // lets go of its temporary reference, and nothing is stored for the caller.
    hr = queue->Initialize(FxDevice, MyDevice);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_QUEUE, hr);
        return hr;
    }

    *Queue = queue;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);
    return hr;
}

// The framework queue made here takes only writes. It is not the default
// queue. Sequential dispatch keeps one write at a time on the pipe (see the
// top of this file). Power-managed, it delivers nothing before the hardware
// was prepared, so the bulk OUT pipe is known, and nothing after the
// hardware was released. Zero-length requests are not allowed through: the
// framework completes an empty write itself, and the adapter never sees a
// transfer of no bytes.
HRESULT BridgeWriteQueue::Initialize(IWDFDevice *FxDevice, BridgeDevice *MyDevice)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);

    // The device's configuration is the only caller and always passes both;
    // a NULL here is a fault in the driver itself, not a run-time condition.
    WUDF_TEST_DRIVER_ASSERT(FxDevice != NULL);
    WUDF_TEST_DRIVER_ASSERT(MyDevice != NULL);

    CComPtr<IUnknown> unknown;
    HRESULT hr = _InternalQueryInterface(IID_IUnknown, reinterpret_cast<void **>(&unknown));
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_QUEUE, hr);
        return hr;
    }

    CComPtr<IWDFIoQueue> fxQueue;
    hr = FxDevice->CreateIoQueue(unknown, FALSE, WdfIoQueueDispatchSequential, TRUE, FALSE, &fxQueue);
    unknown.Release();
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_QUEUE, hr);
        return hr;
    }

    hr = FxDevice->ConfigureRequestDispatching(fxQueue, WdfRequestWrite, TRUE);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_QUEUE, hr);
        return hr;
    }

    m_FxQueue = fxQueue;
    m_Device = MyDevice;

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);
    return hr;
}
