/*++

Module Name:

    IoQueue.cpp

Abstract:

    The bridge's control-and-read queue, and the forwarding to the bulk
    pipes that both bridge queues share (BridgeQueue).

    Nothing is copied or buffered: a read's own buffer is the bulk IN
    transfer, and its completion carries the pipe's status and byte count
    straight back to the sender. The queue dispatches in parallel, so
    several reads can be outstanding on the bulk IN pipe at once while
    control requests are answered beside them.

    Ownership: the framework queue holds the only lasting reference to the
    callback object; the bridge device keeps a plain pointer to it.

Environment:

    Windows User-Mode Driver Framework 1.11

--*/

#include "IoQueue.h"

#include <ntddser.h>

#include "Device.h"
#include "trace.h"

TRACE_FILE_GUID(0x9362241C, 0x2ECF, 0x4F5D, 0xA0, 0x94, 0x9A, 0xC7, 0xA7, 0x2D, 0xDA, 0xB2);

// ---- Shared by both queues ---------------------------------------------------

void BridgeQueue::ForwardFormattedRequest(IWDFIoRequest *Request, IWDFIoTarget *Pipe)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);

    CComPtr<IRequestCallbackRequestCompletion> completion;
    HRESULT hr = this->QueryInterface(IID_PPV_ARGS(&completion));
    if (FAILED(hr)) {
        Request->CompleteWithInformation(hr, 0);
        return;
    }

    // The framework holds the callback while the request is out.
    Request->SetCompletionCallback(completion, NULL);

    // Asynchronous: from here on the request belongs to the pipe and may
    // already be completed on another thread when Send returns.
    hr = Request->Send(Pipe, 0, 0);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, hr);
        Request->CompleteWithInformation(hr, 0);
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);
}

void BridgeQueue::OnCompletion(IWDFIoRequest *pWdfRequest, IWDFIoTarget *pIoTarget,
                               IWDFRequestCompletionParams *pParams, PVOID pContext)
{
    UNREFERENCED_PARAMETER(pIoTarget);
    UNREFERENCED_PARAMETER(pContext);

    // The sender gets the transfer's own status and byte count; a
    // cancelled or failed transfer is not retried.
    const ULONG_PTR information = pParams->GetInformation();
    const HRESULT status = pParams->GetCompletionStatus();
    pWdfRequest->CompleteWithInformation(status, information);
}

// ---- Control-and-read queue ------------------------------------------------------

HRESULT BridgeIoQueue::CreateInstance(IWDFDevice *FxDevice, BridgeDevice *MyDevice, BridgeIoQueue **Queue)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);

    ATL::CComObject<BridgeIoQueue> *queue = NULL;
    HRESULT hr = ATL::CComObject<BridgeIoQueue>::CreateInstance(&queue);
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

// The framework queue made here takes control requests and reads. It is not
// the default queue. Parallel dispatch lets a baud rate or reset request,
// which waits on the adapter, hold up neither the reads nor other control
// requests. Power-managed, it delivers only while the hardware is prepared,
// so the pipes and the id it reads from the device need no lock. Zero-length
// requests are not allowed through: the framework completes an empty read
// itself, while control requests arrive whatever their buffers.
HRESULT BridgeIoQueue::Initialize(IWDFDevice *FxDevice, BridgeDevice *MyDevice)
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
    hr = FxDevice->CreateIoQueue(unknown, FALSE, WdfIoQueueDispatchParallel, TRUE, FALSE, &fxQueue);
    unknown.Release();
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_QUEUE, hr);
        return hr;
    }

    hr = FxDevice->ConfigureRequestDispatching(fxQueue, WdfRequestDeviceIoControl, TRUE);
    if (SUCCEEDED(hr)) {
        hr = FxDevice->ConfigureRequestDispatching(fxQueue, WdfRequestRead, TRUE);
    }
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_QUEUE, hr);
        return hr;
    }

    m_FxQueue = fxQueue;
    m_Device = MyDevice;

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);
    return hr;
}

void BridgeIoQueue::OnDeviceIoControl(IWDFIoQueue *pWdfQueue, IWDFIoRequest *pWdfRequest, ULONG ControlCode,
                                      SIZE_T InputBufferSizeInBytes, SIZE_T OutputBufferSizeInBytes)
{
    UNREFERENCED_PARAMETER(pWdfQueue);
    UNREFERENCED_PARAMETER(InputBufferSizeInBytes);
    UNREFERENCED_PARAMETER(OutputBufferSizeInBytes);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, ControlCode);

    if (m_Device == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_QUEUE, ControlCode);
        pWdfRequest->Complete(E_POINTER);
        return;
    }

    // Every path below completes the request exactly once before returning.
    HRESULT hr = S_OK;
    switch (ControlCode) {
    case IOCTL_ADAPTER_GET_READ_SIZE:
        // The answer is the information value; no buffer is needed.
        pWdfRequest->CompleteWithInformation(S_OK, m_Device->GetBulkInMaxPacketSize());
        break;

    case IOCTL_ADAPTER_GET_UNIQUE_ID: {
        CComPtr<IWDFMemory> output;
        pWdfRequest->GetOutputMemory(&output);
        SIZE_T size = 0;
        BYTE *buffer = output != NULL ? static_cast<BYTE *>(output->GetDataBuffer(&size)) : NULL;
        if (buffer == NULL || size != UNIQUE_ID_SIZE) {
            hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
            pWdfRequest->Complete(hr);
            break;
        }
        m_Device->GetUniqueId(buffer);
        pWdfRequest->CompleteWithInformation(S_OK, size);
        break;
    }

    case IOCTL_SERIAL_SET_BAUD_RATE: {
        CComPtr<IWDFMemory> input;
        pWdfRequest->GetInputMemory(&input);
        SIZE_T size = 0;
        const void *buffer = input != NULL ? input->GetDataBuffer(&size) : NULL;
        if (buffer == NULL || size != sizeof(ULONG)) {
            hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
            pWdfRequest->Complete(hr);
            break;
        }
        ULONG baudRate = 0;
        CopyMemory(&baudRate, buffer, sizeof(baudRate));
        hr = baudRate == 0 ? E_INVALIDARG : m_Device->SetBaudRate(baudRate);
        if (SUCCEEDED(hr)) {
            pWdfRequest->CompleteWithInformation(hr, 0);
        } else {
            pWdfRequest->Complete(hr);
        }
        break;
    }

    case IOCTL_SERIAL_RESET_DEVICE:
        hr = m_Device->ResetDevice();
        if (SUCCEEDED(hr)) {
            pWdfRequest->CompleteWithInformation(hr, 0);
        } else {
            pWdfRequest->Complete(hr);
        }
        break;

    default:
        // ghostport's own codes and every other serial code end up here.
        hr = E_INVALIDARG;
        pWdfRequest->Complete(hr);
        break;
    }

    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, ControlCode, hr);
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);
}

void BridgeIoQueue::OnRead(IWDFIoQueue *pWdfQueue, IWDFIoRequest *pWdfRequest, SIZE_T NumOfBytesToRead)
{
    UNREFERENCED_PARAMETER(pWdfQueue);
    UNREFERENCED_PARAMETER(NumOfBytesToRead);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);

    // The whole output buffer becomes one bulk IN transfer.
    CComPtr<IWDFMemory> output;
    pWdfRequest->GetOutputMemory(&output);

    // Reads arrive only after the hardware was prepared, so the pipe is
    // known and stays put until the device stops.
    IWDFUsbTargetPipe *pipe = m_Device->GetBulkInPipe();
    HRESULT hr = pipe->FormatRequestForRead(pWdfRequest, NULL, output, NULL, NULL);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, hr);
        pWdfRequest->Complete(hr);
    } else {
        ForwardFormattedRequest(pWdfRequest, pipe);
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);
}
