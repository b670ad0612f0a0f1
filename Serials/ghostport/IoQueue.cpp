// The port's request queue: opens, reads from the receive ring, writes to
// the current adapter, the serial control codes and the bound-id codes, and
// the wait for incoming data.
#include "IoQueue.h"

#include <ntddser.h>

#include "trace.h"

TRACE_FILE_GUID(0xB846F106, 0x3040, 0x47AA, 0xBE, 0x9D, 0x3D, 0x94, 0x34, 0x72, 0x1B, 0xE6);

PortIoQueue::PortIoQueue() : m_FxQueue(NULL), m_WaitQueue(NULL), m_Device(NULL) {}

HRESULT PortIoQueue::CreateInstance(_In_ IWDFDevice *FxDevice, _In_ PortDevice *MyDevice, _Out_ PortIoQueue **Queue)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);

    ATL::CComObject<PortIoQueue> *queue = NULL;
    HRESULT hr = ATL::CComObject<PortIoQueue>::CreateInstance(&queue);
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_QUEUE, hr);
        return hr;
    }

    // Held only during the set-up; the framework queue's reference keeps
    // the object afterwards.
    queue->AddRef();
    hr = queue->Initialize(FxDevice, MyDevice);
    if (SUCCEEDED(hr)) {
        *Queue = queue;
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_QUEUE, hr);
    }
    queue->Release();

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, hr);
    return hr;
}

//
// Request dispatching
//
// The main queue is parallel: opens, reads, writes, control requests and
// write completions run at once on framework threads. The queue keeps no
// lock of its own; what it shares lives behind the port device's lock.
//
// Every request that reaches a handler is completed exactly once: at once
// by the handler, or, for a write handed to the adapter, by OnCompletion.
//
// Wait-on-mask requests are parked in a manual queue until data arrives,
// the wait mask is set again, or a newer wait takes their place.
//

//
// Completion codes
//
// A request whose buffer is missing or has the wrong size completes with
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA). Serial settings and queries this
// port does not implement succeed without data, so that applications that
// configure a line before using it work unchanged.
//

namespace {

// Wrong or missing buffers.
const HRESULT c_InvalidData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// A request's memory with its size, or NULL.
void *GetBuffer(_In_opt_ IWDFMemory *Memory, _Out_ SIZE_T *Size)
{
    *Size = 0;
    if (Memory == NULL) {
        return NULL;
    }
    return Memory->GetDataBuffer(Size);
}

// Reports the received-character event in a wait-on-mask request's output
// and completes it.
void CompleteWait(_In_ IWDFIoRequest *Request)
{
    IWDFMemory *memory = NULL;
    Request->GetOutputMemory(&memory);
    if (memory == NULL) {
        Request->Complete(c_InvalidData);
        return;
    }

    ULONG events = PORT_WAIT_EVENTS;
    HRESULT hr = memory->CopyFromBuffer(0, &events, sizeof(events));
    if (SUCCEEDED(hr)) {
        Request->CompleteWithInformation(S_OK, sizeof(events));
    } else {
        Request->Complete(hr);
    }
    memory->Release();
}

}  // namespace

//
// Initialisation
//
// The main queue receives every request type the port serves; the wait
// queue is manual and is fed only by forwarding. Both are power-managed,
// so requests reach the handlers only while the device is working, and
// the configuration of the port device fails if either cannot be made.
// Both queues belong to the framework device; this object keeps plain
// pointers to them and to the port device, which outlives its queues.
//

HRESULT PortIoQueue::Initialize(_In_ IWDFDevice *FxDevice, _In_ PortDevice *MyDevice)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE);

    WUDF_TEST_DRIVER_ASSERT(FxDevice != NULL);
    WUDF_TEST_DRIVER_ASSERT(MyDevice != NULL);

    IUnknown *unknown = NULL;
    HRESULT hr = GetUnknown()->QueryInterface(IID_PPV_ARGS(&unknown));
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_QUEUE, hr);
        return hr;
    }

    IWDFIoQueue *fxQueue = NULL;
    hr = FxDevice->CreateIoQueue(unknown, FALSE, WdfIoQueueDispatchParallel, TRUE, FALSE, &fxQueue);
    unknown->Release();
    if (FAILED(hr)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_QUEUE, hr);
        return hr;
    }

    static const WDF_REQUEST_TYPE c_Types[] = {WdfRequestDeviceIoControl, WdfRequestRead, WdfRequestWrite,
                                               WdfRequestCreate};
    for (WDF_REQUEST_TYPE type : c_Types) {
        hr = FxDevice->ConfigureRequestDispatching(fxQueue, type, TRUE);
        if (FAILED(hr)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_QUEUE, type, hr);
            fxQueue->Release();
            return hr;
        }
    }

    // The framework device owns its queues.
    m_FxQueue = fxQueue;
    m_Device = MyDevice;
    fxQueue->Release();

    // No request type is dispatched here: requests only enter by forwarding.
    IWDFIoQueue *waitQueue = NULL;
    hr = FxDevice->CreateIoQueue(NULL, FALSE, WdfIoQueueDispatchManual, TRUE, FALSE, &waitQueue);
    if (SUCCEEDED(hr)) {
        m_WaitQueue = waitQueue;
        waitQueue->Release();
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, hr);
    return hr;
}

//
// Opens
//

STDMETHODIMP_(void) PortIoQueue::OnCreateFile(_In_ IWDFIoQueue *pWdfQueue, _In_ IWDFIoRequest *pWdfRequest,
                                              _In_ IWDFFile *pWdfFileObject)
{
    UNREFERENCED_PARAMETER(pWdfQueue);
    UNREFERENCED_PARAMETER(pWdfFileObject);

    // Of two opens that race exactly one sees the count go to 1.
    const LONG count = m_Device->IncrementOpenCount();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, count - 1, count);

    if (count == 1) {
        // The adapter starts every session of the port afresh; a failed
        // reset does not keep the port from opening.
        (void)m_Device->ResetAdapter();
        pWdfRequest->Complete(S_OK);
        return;
    }

    m_Device->DecrementOpenCount();
    pWdfRequest->Complete(HRESULT_FROM_WIN32(ERROR_BUSY));
}

//
// Reads: never wait, take what the ring holds.
//

STDMETHODIMP_(void) PortIoQueue::OnRead(_In_ IWDFIoQueue *pWdfQueue, _In_ IWDFIoRequest *pWdfRequest,
                                        _In_ SIZE_T NumOfBytesToRead)
{
    UNREFERENCED_PARAMETER(pWdfQueue);

    IWDFMemory *memory = NULL;
    pWdfRequest->GetOutputMemory(&memory);
    if (memory == NULL) {
        pWdfRequest->Complete(c_InvalidData);
        return;
    }

    SIZE_T size = 0;
    BYTE *buffer = static_cast<BYTE *>(memory->GetDataBuffer(&size));
    const SIZE_T length = (NumOfBytesToRead < size) ? NumOfBytesToRead : size;

    SIZE_T bytesRead = 0;
    HRESULT hr = m_Device->ReadFromBuffer(buffer, length, &bytesRead);
    pWdfRequest->CompleteWithInformation(hr, SUCCEEDED(hr) ? bytesRead : 0);
    memory->Release();
}

//
// Writes: the application's own request goes to the adapter.
//

STDMETHODIMP_(void) PortIoQueue::OnWrite(_In_ IWDFIoQueue *pWdfQueue, _In_ IWDFIoRequest *pWdfRequest,
                                         _In_ SIZE_T NumOfBytesToWrite)
{
    UNREFERENCED_PARAMETER(pWdfQueue);

    IWDFRemoteTarget *target = m_Device->GetCurrentTarget();
    if (target == NULL) {
        // Like a port with nothing attached: the bytes go nowhere.
        pWdfRequest->CompleteWithInformation(S_OK, NumOfBytesToWrite);
        return;
    }

    IWDFMemory *memory = NULL;
    pWdfRequest->GetInputMemory(&memory);
    if (memory == NULL) {
        pWdfRequest->Complete(c_InvalidData);
        target->Release();
        return;
    }

    IRequestCallbackRequestCompletion *completion = NULL;
    HRESULT hr = target->FormatRequestForWrite(pWdfRequest, NULL, memory, NULL, NULL);
    if (SUCCEEDED(hr)) {
        hr = GetUnknown()->QueryInterface(IID_PPV_ARGS(&completion));
    }
    if (SUCCEEDED(hr)) {
        pWdfRequest->SetCompletionCallback(completion, NULL);
        hr = pWdfRequest->Send(target, 0, 0);
    }
    if (FAILED(hr)) {
        pWdfRequest->Complete(hr);
    }

    if (completion != NULL) {
        completion->Release();
    }
    memory->Release();
    target->Release();
}

STDMETHODIMP_(void) PortIoQueue::OnCompletion(_In_ IWDFIoRequest *pWdfRequest, _In_ IWDFIoTarget *pIoTarget,
                                              _In_ IWDFRequestCompletionParams *pParams, _In_ PVOID pContext)
{
    UNREFERENCED_PARAMETER(pIoTarget);
    UNREFERENCED_PARAMETER(pContext);

    const HRESULT status = pParams->GetCompletionStatus();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_QUEUE, status);

    // The application learns how many bytes went out; a write the adapter
    // failed reports what it transferred, normally nothing.
    pWdfRequest->CompleteWithInformation(S_OK, pParams->GetInformation());
}

//
// Control codes
//

STDMETHODIMP_(void) PortIoQueue::OnDeviceIoControl(_In_ IWDFIoQueue *pWdfQueue, _In_ IWDFIoRequest *pWdfRequest,
                                                   _In_ ULONG ControlCode, _In_ SIZE_T InputBufferSizeInBytes,
                                                   _In_ SIZE_T OutputBufferSizeInBytes)
{
    UNREFERENCED_PARAMETER(pWdfQueue);

    if (m_Device == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_QUEUE, E_POINTER);
        pWdfRequest->Complete(E_POINTER);
        return;
    }

    IWDFMemory *input = NULL;
    IWDFMemory *output = NULL;
    SIZE_T size = 0;
    void *buffer = NULL;

    switch (ControlCode) {
    case IOCTL_VPORT_SET_BOUND_ID: {
        pWdfRequest->GetInputMemory(&input);
        buffer = GetBuffer(input, &size);
        if (buffer == NULL || size != UNIQUE_ID_SIZE) {
            pWdfRequest->Complete(c_InvalidData);
            break;
        }
        HRESULT hr = m_Device->BindToAdapter(static_cast<const BYTE *>(buffer));
        pWdfRequest->CompleteWithInformation(hr, 0);
        break;
    }

    case IOCTL_VPORT_GET_BOUND_ID:
        pWdfRequest->GetOutputMemory(&output);
        buffer = GetBuffer(output, &size);
        if (buffer == NULL || OutputBufferSizeInBytes != UNIQUE_ID_SIZE || size < UNIQUE_ID_SIZE) {
            pWdfRequest->Complete(c_InvalidData);
            break;
        }
        m_Device->GetBoundId(static_cast<BYTE *>(buffer));
        pWdfRequest->CompleteWithInformation(S_OK, UNIQUE_ID_SIZE);
        break;

    case IOCTL_SERIAL_SET_BAUD_RATE: {
        pWdfRequest->GetInputMemory(&input);
        buffer = GetBuffer(input, &size);
        if (buffer == NULL || InputBufferSizeInBytes != sizeof(ULONG) || size < sizeof(ULONG)) {
            pWdfRequest->Complete(c_InvalidData);
            break;
        }
        ULONG rate;
        CopyMemory(&rate, buffer, sizeof(rate));
        if (rate == 0) {
            // No adapter takes a rate of 0; the stored one stays.
            pWdfRequest->CompleteWithInformation(S_OK, 0);
            break;
        }
        HRESULT hr = m_Device->SetBaudRate(rate);
        if (SUCCEEDED(hr)) {
            pWdfRequest->CompleteWithInformation(hr, 0);
        } else {
            pWdfRequest->Complete(hr);
        }
        break;
    }

    case IOCTL_SERIAL_SET_WAIT_MASK:
        // The mask is not kept: a wait always ends on received data. Setting
        // it releases a waiting request, as serial ports do.
        CompletePendingWait();
        pWdfRequest->Complete(S_OK);
        break;

    case IOCTL_SERIAL_WAIT_ON_MASK:
        WaitOnMask(pWdfRequest);
        break;

    case IOCTL_SERIAL_GET_BAUD_RATE: {
        pWdfRequest->GetOutputMemory(&output);
        buffer = GetBuffer(output, &size);
        if (buffer == NULL || OutputBufferSizeInBytes != sizeof(ULONG) || size < sizeof(ULONG)) {
            pWdfRequest->Complete(c_InvalidData);
            break;
        }
        const ULONG rate = m_Device->GetBaudRate();
        CopyMemory(buffer, &rate, sizeof(rate));
        pWdfRequest->CompleteWithInformation(S_OK, sizeof(ULONG));
        break;
    }

    case IOCTL_SERIAL_GET_COMMSTATUS: {
        pWdfRequest->GetOutputMemory(&output);
        buffer = GetBuffer(output, &size);
        if (buffer == NULL || OutputBufferSizeInBytes != sizeof(SERIAL_STATUS) || size < sizeof(SERIAL_STATUS)) {
            pWdfRequest->Complete(c_InvalidData);
            break;
        }
        SIZE_T available = 0;
        m_Device->GetAvailableData(&available);
        SERIAL_STATUS status;
        ZeroMemory(&status, sizeof(status));
        status.AmountInInQueue = static_cast<ULONG>(available);
        status.EofReceived = FALSE;
        status.WaitForImmediate = FALSE;
        CopyMemory(buffer, &status, sizeof(status));
        pWdfRequest->CompleteWithInformation(S_OK, sizeof(SERIAL_STATUS));
        break;
    }

    default:
        pWdfRequest->Complete(S_OK);
        break;
    }

    if (input != NULL) {
        input->Release();
    }
    if (output != NULL) {
        output->Release();
    }
}

void PortIoQueue::WaitOnMask(_In_ IWDFIoRequest *Request)
{
    SIZE_T available = 0;
    m_Device->GetAvailableData(&available);

    // One wait at a time: a newer one takes the older one's place.
    IWDFIoRequest *older = NULL;
    if (SUCCEEDED(m_WaitQueue->RetrieveNextRequest(&older)) && older != NULL) {
        older->Complete(E_FAIL);
        older->Release();
    }

    if (available != 0) {
        CompleteWait(Request);
        return;
    }

    HRESULT hr = Request->ForwardToIoQueue(m_WaitQueue);
    if (FAILED(hr)) {
        Request->Complete(hr);
        return;
    }

    // A chunk stored between the count above and the parking found no wait
    // to complete; look again so that the request does not wait on data
    // that is already here.
    m_Device->GetAvailableData(&available);
    if (available != 0) {
        CompletePendingWait();
    }
}

void PortIoQueue::CompletePendingWait()
{
    IWDFIoRequest *request = NULL;
    if (FAILED(m_WaitQueue->RetrieveNextRequest(&request)) || request == NULL) {
        return;
    }
    CompleteWait(request);
    request->Release();
}
