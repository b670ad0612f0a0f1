// The framework's objects: driver, device, queues, requests, memory, files,
// I/O targets (USB, remote, default), remote interfaces, completion
// parameters and property stores. Internal to the framework.
#pragma once

#include <initializer_list>
#include <optional>

#include "fxcore.h"

namespace umdf {

struct HostDriver;

// A thread waiting for a request to finish: a program's I/O call, a
// synchronous send, an open of a remote target.
// The result is written before the event is set.
struct FxWait {
    FxEvent event;
    HRESULT status = S_OK;
    ULONG_PTR information = 0;
};

// ---- Memory ---------------------------------------------------------------------------

class FxMemory final : public FxObject, public IWDFMemory {
public:
    // `owned`: the object allocated the buffer and frees it; otherwise it
    // wraps the caller's buffer and never copies it.
    FxMemory(FxHost &host, FxDevice *device, BYTE *data, SIZE_T size, bool owned);
    FX_OBJECT_COMMON()
    HRESULT QueryInterfaceImpl(REFIID iid, void **ppv) override;
    IWDFObject *WdfObject() override { return this; }

    STDMETHOD_(SIZE_T, GetSize)() override { return m_size; }
    STDMETHOD_(void *, GetDataBuffer)(SIZE_T *BufferSize) override;
    STDMETHOD(CopyFromBuffer)(SIZE_T DestOffset, void *SourceBuffer, SIZE_T NumOfBytesToCopyFrom) override;
    STDMETHOD(CopyToBuffer)(SIZE_T SourceOffset, void *DestinationBuffer, SIZE_T NumOfBytesToCopyTo) override;

    BYTE *Data() const { return m_data; }
    SIZE_T Size() const { return m_size; }

    // From now on the memory refuses the driver's access, and each attempt
    // is reported: `why` says what ended its use ("request #7 (read,
    // received) was completed"). Lock held.
    void RetireLocked(const std::string &why);
    bool Retired() const { return m_retired.load(std::memory_order_acquire); }

protected:
    void OnDisposeLocked(Deferred &d) override;

private:
    ~FxMemory() override;
    // Whether the memory was retired; if so, reports the access.
    bool RefusedAccess(const char *method);

    BYTE *m_data;  // an owned buffer is freed when the memory is retired
    const SIZE_T m_size;
    const bool m_owned;
    std::string m_retiredWhy;         // written before m_retired is set
    std::atomic<bool> m_retired{false};
};

// ---- Files -------------------------------------------------------------------------------

class FxFile final : public FxObject, public IWDFFile {
public:
    FxFile(FxHost &host, FxDevice *device, DWORD access);
    FX_OBJECT_COMMON()
    HRESULT QueryInterfaceImpl(REFIID iid, void **ppv) override;
    IWDFObject *WdfObject() override { return this; }
    STDMETHOD_(void, GetDevice)(IWDFDevice **ppWdfDevice) override;

    const DWORD m_access;
    bool m_opened = false;   // the create completed with success
    bool m_closing = false;  // cleanup has begun: new requests of the file fail

protected:
    bool DriverMayDeleteLocked(std::string *why) override;
};

// ---- Completion parameters -------------------------------------------------------------

class FxCompletionParams final : public FxComObject, public IWDFUsbRequestCompletionParams {
public:
    FX_COM_COMMON()
    STDMETHOD(QueryInterface)(REFIID iid, void **ppv) override;

    STDMETHOD(GetCompletionStatus)() override { return m_status; }
    STDMETHOD_(ULONG_PTR, GetInformation)() override { return m_information; }
    STDMETHOD_(WDF_REQUEST_TYPE, GetCompletedRequestType)() override { return m_type; }
    STDMETHOD_(WDF_USB_REQUEST_TYPE, GetCompletedUsbRequestType)() override { return m_usbType; }
    STDMETHOD_(void, GetDeviceControlTransferParameters)(IWDFMemory **ppMemory, ULONG *pulBytesTransferred,
                                                         SIZE_T *pOffset, PWINUSB_SETUP_PACKET pSetupPacket) override;
    STDMETHOD_(void, GetPipeReadParameters)(IWDFMemory **ppMemory, SIZE_T *pulBytesRead, SIZE_T *pOffset) override;
    STDMETHOD_(void, GetPipeWriteParameters)(IWDFMemory **ppMemory, SIZE_T *pulBytesWritten,
                                             SIZE_T *pOffset) override;

    HRESULT m_status = S_OK;
    ULONG_PTR m_information = 0;
    WDF_REQUEST_TYPE m_type = WdfRequestUndefined;
    bool m_usb = false;
    WDF_USB_REQUEST_TYPE m_usbType = WdfUsbRequestTypeInvalid;
    FxRef<FxMemory> m_memory;
    SIZE_T m_offset = 0;
    WINUSB_SETUP_PACKET m_setup{};

private:
    void GiveMemory(IWDFMemory **ppMemory);
};

// ---- Requests ------------------------------------------------------------------------------

// One transfer region: a memory object and the part of it the I/O uses.
struct FxRegion {
    FxRef<FxMemory> memory;
    SIZE_T offset = 0;
    SIZE_T length = 0;
    BYTE *Data() const { return memory ? memory->Data() + offset : nullptr; }
};

class FxRequest final : public FxObject, public IWDFIoRequest2 {
public:
    enum class State : uint8_t {
        Created,    // made by a driver with CreateRequest; never queued
        Queued,     // waiting in a queue
        Owned,      // delivered to (or retrieved by) the driver
        Completed,  // a received request the driver completed
    };
    // Where a received request came from, and so who learns its completion.
    struct Origin {
        FxWait *wait = nullptr;     // a thread waiting (program I/O, an open)
        FxRef<FxRequest> sender;    // a request sent to a remote target
        // Program I/O nobody waits for: runs once, after the framework lock
        // is released, on the thread that completed the request.
        std::function<void(HRESULT, ULONG_PTR)> done;
    };

    // A request the driver creates.
    FxRequest(FxHost &host, FxDevice *device);
    // A request the framework receives for `device`.
    FxRequest(FxHost &host, FxDevice *device, WDF_REQUEST_TYPE type, FxFile *file, Origin origin);

    FX_OBJECT_COMMON()
    HRESULT QueryInterfaceImpl(REFIID iid, void **ppv) override;
    IWDFObject *WdfObject() override { return this; }

    // IWDFIoRequest
    STDMETHOD_(void, CompleteWithInformation)(HRESULT CompletionStatus, SIZE_T Information) override;
    STDMETHOD_(void, Complete)(HRESULT CompletionStatus) override;
    STDMETHOD_(void, GetCompletionParams)(IWDFRequestCompletionParams **ppCompletionParams) override;
    STDMETHOD_(void, GetInputMemory)(IWDFMemory **ppWdfMemory) override;
    STDMETHOD_(void, GetOutputMemory)(IWDFMemory **ppWdfMemory) override;
    STDMETHOD_(WDF_REQUEST_TYPE, GetType)() override;
    STDMETHOD_(void, GetFileObject)(IWDFFile **ppFileObject) override;
    STDMETHOD_(void, GetDeviceIoControlParameters)(ULONG *pControlCode, SIZE_T *pInBufferSize,
                                                   SIZE_T *pOutBufferSize) override;
    STDMETHOD_(void, GetReadParameters)(SIZE_T *pSizeInBytes, LONGLONG *pullOffset, ULONG *pulKey) override;
    STDMETHOD_(void, GetWriteParameters)(SIZE_T *pSizeInBytes, LONGLONG *pullOffset, ULONG *pulKey) override;
    STDMETHOD_(void, SetCompletionCallback)(IRequestCallbackRequestCompletion *pCompletionCallback,
                                            void *pContext) override;
    STDMETHOD(Send)(IWDFIoTarget *pIoTarget, ULONG Flags, LONGLONG Timeout) override;
    STDMETHOD(ForwardToIoQueue)(IWDFIoQueue *pDestination) override;
    STDMETHOD_(BOOL, CancelSentRequest)() override;
    // IWDFIoRequest2
    STDMETHOD(GetStatus)() override;
    STDMETHOD_(BOOL, IsCanceled)() override;

    // ---- Framework side (lock held unless said otherwise) ----
    bool DriverCreated() const { return m_driverCreated; }
    WDF_REQUEST_TYPE TypeLocked() const { return m_type; }
    FxFile *FileLocked() const { return m_file.get(); }
    State StateLocked() const { return m_state; }
    bool OutstandingLocked() const { return m_outstanding; }
    bool CanceledLocked() const { return m_canceled; }
    SIZE_T TransferLength() const;  // a read's or write's byte count

    // Incoming buffers and parameters (set before the request is routed).
    FxRegion m_in, m_out;
    ULONG m_ioctlCode = 0;
    LONGLONG m_deviceOffset = 0;

    // Queue bookkeeping.
    FxRef<FxQueue> m_queue;  // the queue holding it, or that delivered it
    void SetStateLocked(State s) { m_state = s; }
    // Completes a received request (the driver's Complete or the framework's).
    void CompleteIncomingLocked(HRESULT status, ULONG_PTR information, Deferred &d, bool byDriver);
    // Cancels a received request: completes it if queued, else marks it and
    // cancels what it was sent as. The mark stays: a driver that still holds
    // the request and sends it on later has that send cancelled at once.
    void CancelIncomingLocked(Deferred &d);

    // Outgoing side: what it was formatted for, and its sends.
    struct Format {
        WDF_REQUEST_TYPE type = WdfRequestUndefined;
        FxRef<FxIoTarget> target;
        FxRegion in, out;  // read: out; write: in; ioctl: both
        ULONG ioctlCode = 0;
        LONGLONG deviceOffset = 0;
        bool usbControl = false;
        WINUSB_SETUP_PACKET setup{};
    };
    HRESULT FormatLocked(Format format);
    const Format &FormatOf() const { return m_format; }
    // The I/O this request was sent as has ended.
    struct UsbResult {
        WDF_USB_REQUEST_TYPE type = WdfUsbRequestTypeInvalid;
        ULONG bytes = 0;
    };
    void OutgoingDoneLocked(HRESULT status, ULONG_PTR information, const UsbResult *usb, Deferred &d);
    void CancelOutgoingLocked(Deferred &d);
    uint64_t SendSequenceLocked() const { return m_sendSequence; }

    // What the send became on the other side.
    FxRequest *m_crossing = nullptr;              // the request received by a remote device
    UsbTransferId m_transfer = 0;                 // a USB bulk transfer
    std::shared_ptr<UsbFunctionPort> m_transferFunction;
    bool m_cancelRequested = false;
    bool m_timedOut = false;      // the framework cancelled the send for its time-out
    uint64_t m_timeoutWatch = 0;  // the timer watching an asynchronous send's time-out, or 0

    // History for verifier reports (kept only while the verifier is on).
    void NoteLocked(const char *event, HRESULT hr = S_OK, uint64_t value = 0);
    std::string HistoryLocked() const;
    std::string DescribeLocked() const;

protected:
    void OnDisposeLocked(Deferred &d) override;
    bool DriverMayDeleteLocked(std::string *why) override;
    void OnDriverDeleteLocked(Deferred &d) override;

private:
    ~FxRequest() override;
    HRESULT ReportMisuseLocked(const char *what, Deferred &d);
    void TimedOut(uint64_t sequence);

    const bool m_driverCreated;
    WDF_REQUEST_TYPE m_type = WdfRequestUndefined;
    FxRef<FxFile> m_file;
    Origin m_origin;
    State m_state;
    bool m_canceled = false;
    HRESULT m_status = S_OK;          // the last completion (received or sent)
    ULONG_PTR m_information = 0;

    Format m_format;
    bool m_formatted = false;
    bool m_outstanding = false;
    uint64_t m_sendSequence = 0;
    FxWait *m_syncWait = nullptr;
    IRequestCallbackRequestCompletion *m_completionCallback = nullptr;
    void *m_completionContext = nullptr;
    FxCompletionParams *m_params = nullptr;  // one reference, from the last send

    struct Event {
        const char *what;
        HRESULT hr;
        uint64_t value;
    };
    Event m_history[10]{};
    unsigned m_historyCount = 0;
};

// ---- Queues ------------------------------------------------------------------------------------

class FxQueue final : public FxObject, public IWDFIoQueue {
public:
    FxQueue(FxHost &host, FxDevice *device, WDF_IO_QUEUE_DISPATCH_TYPE dispatch, bool powerManaged,
            bool allowZeroLength, bool isDefault);
    FX_OBJECT_COMMON()
    HRESULT QueryInterfaceImpl(REFIID iid, void **ppv) override;
    IWDFObject *WdfObject() override { return this; }

    STDMETHOD_(void, GetDevice)(IWDFDevice **ppWdfDevice) override;
    STDMETHOD(ConfigureRequestDispatching)(WDF_REQUEST_TYPE RequestType, BOOL Forward) override;
    STDMETHOD(RetrieveNextRequest)(IWDFIoRequest **ppRequest) override;

    // Takes the queue callbacks the callback object answers (before attaching).
    void BindCallbacks(IUnknown *callback);
    // Whether the callback object takes requests of this type.
    bool HandlesLocked(WDF_REQUEST_TYPE type) const;
    bool IsDefault() const { return m_default; }
    bool IsManual() const { return m_dispatch == WdfIoQueueDispatchManual; }

    // A request arrives (from outside or by forwarding).
    void EnqueueLocked(FxRequest *request, Deferred &d, bool fromOutside);
    // Delivers what may be delivered now.
    void DispatchLocked(Deferred &d);
    // A delivered request was completed or forwarded away.
    void RequestLeftLocked(FxRequest *request, Deferred &d);
    bool RemoveLocked(FxRequest *request);
    void CancelFileLocked(FxFile *file, Deferred &d);
    // Completes every waiting request with `status` and refuses new ones.
    void PurgeLocked(HRESULT status, Deferred &d);
    size_t PendingLocked() const { return m_pending.size(); }

protected:
    void OnDisposeLocked(Deferred &d) override;

private:
    ~FxQueue() override = default;
    void Deliver(FxRequest *request);

    const WDF_IO_QUEUE_DISPATCH_TYPE m_dispatch;
    const bool m_powerManaged;
    const bool m_allowZeroLength;
    const bool m_default;
    IQueueCallbackCreate *m_cbCreate = nullptr;
    IQueueCallbackRead *m_cbRead = nullptr;
    IQueueCallbackWrite *m_cbWrite = nullptr;
    IQueueCallbackDeviceIoControl *m_cbIoctl = nullptr;
    std::deque<FxRequest *> m_pending;  // each holds an internal reference
    int m_inFlight = 0;                 // delivered, not yet completed or forwarded
    bool m_purged = false;
};

// ---- I/O targets ------------------------------------------------------------------------------

class FxIoTarget : public FxObject {
public:
    FxIoTarget(FxHost &host, FxKind kind, FxDevice *device);
    virtual IWDFIoTarget *IoTarget() = 0;

    HRESULT FormatRead(IWDFIoRequest *pRequest, IWDFFile *pFile, IWDFMemory *pOutputMemory,
                       PWDFMEMORY_OFFSET pOutputMemoryOffset, PLONGLONG DeviceOffset);
    HRESULT FormatWrite(IWDFIoRequest *pRequest, IWDFFile *pFile, IWDFMemory *pInputMemory,
                        PWDFMEMORY_OFFSET pInputMemoryOffset, PLONGLONG DeviceOffset);
    HRESULT FormatIoctl(IWDFIoRequest *pRequest, ULONG IoctlCode, IWDFFile *pFile, IWDFMemory *pInputMemory,
                        PWDFMEMORY_OFFSET pInputMemoryOffset, IWDFMemory *pOutputMemory,
                        PWDFMEMORY_OFFSET pOutputMemoryOffset);
    HRESULT FormatLocked(FxRequest *request, FxRequest::Format format);

    // Which request types this target carries.
    virtual HRESULT CheckFormatLocked(const FxRequest::Format &format) { return S_OK; }
    // S_OK when a send may start, else the failure Send returns.
    virtual HRESULT CanSendLocked() = 0;
    // Starts the I/O; it ends with FxRequest::OutgoingDoneLocked, never
    // inside this call.
    virtual void StartLocked(FxRequest *request, Deferred &d) = 0;

    void AddOutstandingLocked(FxRequest *request);
    void RemoveOutstandingLocked(FxRequest *request);
    void CancelAllLocked(Deferred &d);
    bool IdleLocked() const { return m_outstanding.empty(); }
    // Waits (lock held through `lock`) until nothing is outstanding.
    void WaitIdle(std::unique_lock<std::mutex> &lock);

    bool m_gone = false;  // deleted, or its device removed: sends fail

protected:
    void OnDisposeLocked(Deferred &d) override;
    std::unordered_set<FxRequest *> m_outstanding;  // each holds an internal reference
};

#define FX_IOTARGET_COMMON()                                                                              \
    STDMETHOD(FormatRequestForRead)(IWDFIoRequest * pRequest, IWDFFile * pFile, IWDFMemory * pOutputMemory, \
                                    PWDFMEMORY_OFFSET pOutputMemoryOffset, PLONGLONG DeviceOffset) override \
    {                                                                                                     \
        return FormatRead(pRequest, pFile, pOutputMemory, pOutputMemoryOffset, DeviceOffset);             \
    }                                                                                                     \
    STDMETHOD(FormatRequestForWrite)(IWDFIoRequest * pRequest, IWDFFile * pFile, IWDFMemory * pInputMemory, \
                                     PWDFMEMORY_OFFSET pInputMemoryOffset, PLONGLONG DeviceOffset) override \
    {                                                                                                     \
        return FormatWrite(pRequest, pFile, pInputMemory, pInputMemoryOffset, DeviceOffset);              \
    }                                                                                                     \
    STDMETHOD(FormatRequestForIoctl)(IWDFIoRequest * pRequest, ULONG IoctlCode, IWDFFile * pFile,          \
                                     IWDFMemory * pInputMemory, PWDFMEMORY_OFFSET pInputMemoryOffset,     \
                                     IWDFMemory * pOutputMemory, PWDFMEMORY_OFFSET pOutputMemoryOffset)    \
        override                                                                                          \
    {                                                                                                     \
        return FormatIoctl(pRequest, IoctlCode, pFile, pInputMemory, pInputMemoryOffset, pOutputMemory,   \
                           pOutputMemoryOffset);                                                          \
    }

// The device's default target: the next driver down, which the stand-in
// does not have; every send fails.
class FxDefaultTarget final : public FxIoTarget, public IWDFIoTarget {
public:
    FxDefaultTarget(FxHost &host, FxDevice *device) : FxIoTarget(host, FxKind::IoTarget, device) {}
    FX_OBJECT_COMMON()
    FX_IOTARGET_COMMON()
    HRESULT QueryInterfaceImpl(REFIID iid, void **ppv) override;
    IWDFObject *WdfObject() override { return this; }
    IWDFIoTarget *IoTarget() override { return this; }
    HRESULT CanSendLocked() override { return status::kNotSupported; }
    void StartLocked(FxRequest *, Deferred &) override {}

private:
    ~FxDefaultTarget() override = default;
};

// ---- Remote interfaces and targets ------------------------------------------------------------

class FxRemoteInterfaceInit final : public FxComObject, public IWDFRemoteInterfaceInitialize {
public:
    FxRemoteInterfaceInit(const GUID &guid, std::u16string path) : m_guid(guid), m_path(std::move(path)) {}
    FX_COM_COMMON()
    STDMETHOD(QueryInterface)(REFIID iid, void **ppv) override;
    STDMETHOD_(void, GetInterfaceGuid)(GUID *pDeviceInterfaceGuid) override;
    STDMETHOD(RetrieveSymbolicLink)(PWSTR pSymbolicLink, DWORD *pdwSymbolicLinkLengthInChars) override;

    const GUID m_guid;
    const std::u16string m_path;
    std::atomic<bool> m_valid{true};  // only during the arrival callback
};

class FxRemoteInterface final : public FxObject, public IWDFRemoteInterface {
public:
    FxRemoteInterface(FxHost &host, FxDevice *device, const GUID &guid, std::u16string path);
    FX_OBJECT_COMMON()
    HRESULT QueryInterfaceImpl(REFIID iid, void **ppv) override;
    IWDFObject *WdfObject() override { return this; }
    STDMETHOD_(void, GetInterfaceGuid)(GUID *pDeviceInterfaceGuid) override;
    STDMETHOD(RetrieveSymbolicLink)(PWSTR pSymbolicLink, DWORD *pdwSymbolicLinkLengthInChars) override;

    void BindCallbacks(IUnknown *callback);

    const GUID m_guid;
    const std::u16string m_path;
    IRemoteInterfaceCallbackRemoval *m_cbRemoval = nullptr;
    bool m_removalNotified = false;

protected:
    void OnDisposeLocked(Deferred &d) override;

private:
    ~FxRemoteInterface() override = default;
};

class FxRemoteTarget final : public FxIoTarget, public IWDFRemoteTarget {
public:
    FxRemoteTarget(FxHost &host, FxDevice *device, FxRemoteInterface *iface);
    FX_OBJECT_COMMON()
    FX_IOTARGET_COMMON()
    HRESULT QueryInterfaceImpl(REFIID iid, void **ppv) override;
    IWDFObject *WdfObject() override { return this; }
    IWDFIoTarget *IoTarget() override { return this; }

    STDMETHOD(OpenRemoteInterface)(IWDFRemoteInterface *pRemoteInterface, PCWSTR pszRemoteInterfacePath,
                                   DWORD DesiredAccess, PUMDF_IO_TARGET_OPEN_PARAMS pOpenParams) override;
    STDMETHOD(OpenFileByName)(PCWSTR pszFileName, DWORD DesiredAccess,
                              PUMDF_IO_TARGET_OPEN_PARAMS pOpenParams) override;
    STDMETHOD(Close)() override;
    STDMETHOD(CloseForQueryRemove)() override;
    STDMETHOD(Reopen)() override;
    STDMETHOD_(WDF_IO_TARGET_STATE, GetState)() override;

    void BindCallbacks(IUnknown *callback);
    HRESULT CanSendLocked() override;
    void StartLocked(FxRequest *request, Deferred &d) override;

    // The removal sequence of the remote device, run by its removal.
    BOOL QueryRemove();
    void RemoveCanceled();
    void RemoveComplete();

    FxDevice *RemoteDeviceLocked() const { return m_remote.get(); }

protected:
    void OnDisposeLocked(Deferred &d) override;
    void OnDriverDeleteLocked(Deferred &d) override;

private:
    ~FxRemoteTarget() override = default;
    HRESULT OpenOn(FxDevice *remote);
    HRESULT CloseAs(WDF_IO_TARGET_STATE closedState);

    FxRef<FxRemoteInterface> m_iface;
    IRemoteTargetCallbackRemoval *m_cbRemoval = nullptr;
    WDF_IO_TARGET_STATE m_state = WdfIoTargetClosed;
    FxRef<FxDevice> m_remote;  // the device it is (or was) open on
    FxRef<FxFile> m_file;      // the open file on that device
    DWORD m_access = 0;
    bool m_listed = false;     // in the remote device's list of targets on it
    bool m_opening = false;
};

// ---- USB targets ------------------------------------------------------------------------------

class FxUsbTargetDevice final : public FxIoTarget, public IWDFUsbTargetDevice {
public:
    FxUsbTargetDevice(FxHost &host, FxDevice *device, std::shared_ptr<UsbFunctionPort> function);
    FX_OBJECT_COMMON()
    FX_IOTARGET_COMMON()
    HRESULT QueryInterfaceImpl(REFIID iid, void **ppv) override;
    IWDFObject *WdfObject() override { return this; }
    IWDFIoTarget *IoTarget() override { return this; }

    STDMETHOD_(UCHAR, GetNumInterfaces)() override;
    STDMETHOD(RetrieveUsbInterface)(UCHAR InterfaceIndex, IWDFUsbInterface **ppUsbInterface) override;
    STDMETHOD(FormatRequestForControlTransfer)(IWDFIoRequest *pRequest, PWINUSB_SETUP_PACKET SetupPacket,
                                               IWDFMemory *pMemory, PWDFMEMORY_OFFSET TransferOffset) override;

    HRESULT CheckFormatLocked(const FxRequest::Format &format) override;
    HRESULT CanSendLocked() override;
    void StartLocked(FxRequest *request, Deferred &d) override;
    // Builds the interface and pipe objects (lock held, after attaching).
    void BuildLocked();

    const std::shared_ptr<UsbFunctionPort> m_function;

protected:
    void OnDisposeLocked(Deferred &d) override;

private:
    ~FxUsbTargetDevice() override = default;
    std::vector<FxRef<FxUsbInterface>> m_interfaces;  // children; cleared at disposal
};

class FxUsbInterface final : public FxObject, public IWDFUsbInterface {
public:
    FxUsbInterface(FxHost &host, FxDevice *device, FxUsbTargetDevice *target, size_t index);
    FX_OBJECT_COMMON()
    HRESULT QueryInterfaceImpl(REFIID iid, void **ppv) override;
    IWDFObject *WdfObject() override { return this; }

    STDMETHOD_(UCHAR, GetInterfaceNumber)() override;
    STDMETHOD_(UCHAR, GetNumEndPoints)() override;
    STDMETHOD_(void, GetInterfaceDescriptor)(PUSB_INTERFACE_DESCRIPTOR UsbAltInterfaceDescriptor) override;
    STDMETHOD(RetrieveUsbPipeObject)(UCHAR PipeIndex, IWDFUsbTargetPipe **ppPipe) override;

    const UsbInterfaceLayout &Descriptor() const;

protected:
    void OnDisposeLocked(Deferred &d) override { m_pipes.clear(); }

private:
    ~FxUsbInterface() override = default;
    FxRef<FxUsbTargetDevice> m_target;       // the parent
    const size_t m_index;
    std::vector<FxRef<FxUsbPipe>> m_pipes;   // children, one per endpoint; cleared at disposal
    friend class FxUsbTargetDevice;
};

class FxUsbPipe final : public FxIoTarget, public IWDFUsbTargetPipe {
public:
    FxUsbPipe(FxHost &host, FxDevice *device, FxUsbTargetDevice *target, UsbEndpointLayout endpoint);
    FX_OBJECT_COMMON()
    FX_IOTARGET_COMMON()
    HRESULT QueryInterfaceImpl(REFIID iid, void **ppv) override;
    IWDFObject *WdfObject() override { return this; }
    IWDFIoTarget *IoTarget() override { return this; }

    STDMETHOD_(void, GetInformation)(PWINUSB_PIPE_INFORMATION pInfo) override;
    STDMETHOD_(BOOL, IsInEndPoint)() override;
    STDMETHOD_(BOOL, IsOutEndPoint)() override;
    STDMETHOD_(USBD_PIPE_TYPE, GetType)() override;

    HRESULT CheckFormatLocked(const FxRequest::Format &format) override;
    HRESULT CanSendLocked() override;
    void StartLocked(FxRequest *request, Deferred &d) override;

private:
    ~FxUsbPipe() override = default;
    FxRef<FxUsbTargetDevice> m_target;
    const UsbEndpointLayout m_endpoint;
};

// ---- Property stores -----------------------------------------------------------------------------

class FxPropertyStore final : public FxComObject, public IWDFNamedPropertyStore2 {
public:
    FxPropertyStore(PropertyStorePort &stores, std::u16string path, REGSAM access)
        : m_stores(stores), m_path(std::move(path)), m_access(access)
    {
    }
    FX_COM_COMMON()
    STDMETHOD(QueryInterface)(REFIID iid, void **ppv) override;
    STDMETHOD(GetNamedValue)(PCWSTR pszName, PROPVARIANT *pv) override;
    STDMETHOD(SetNamedValue)(PCWSTR pszName, const PROPVARIANT *pv) override;
    STDMETHOD(DeleteNamedValue)(PCWSTR pszName) override;

    // Fault injection counts the store's calls for the device that made it.
    FxHost *m_faultHost = nullptr;
    std::u16string m_faultDevice;

private:
    PropertyStorePort &m_stores;
    const std::u16string m_path;
    const REGSAM m_access;
};

// ---- Devices ----------------------------------------------------------------------------------------

class FxDeviceInit final : public FxComObject, public IWDFDeviceInitialize {
public:
    explicit FxDeviceInit(const DeviceDescription &description) : m_description(description) {}
    FX_COM_COMMON()
    STDMETHOD(QueryInterface)(REFIID iid, void **ppv) override;
    STDMETHOD_(void, SetPowerPolicyOwnership)(BOOL fTrue) override { m_powerPolicyOwner = fTrue != FALSE; }
    STDMETHOD_(void, AutoForwardCreateCleanupClose)(WDF_TRI_STATE State) override { m_autoForward = State; }
    STDMETHOD(RetrieveDeviceInstanceId)(PWSTR Buffer, DWORD *pdwSizeInChars) override;

    const DeviceDescription m_description;
    bool m_powerPolicyOwner = true;
    WDF_TRI_STATE m_autoForward = WdfUseDefault;
    FxDevice *m_device = nullptr;      // the device CreateDevice made (guarded by the lock)
    std::atomic<bool> m_valid{true};   // only during OnDeviceAdd
};

enum class DeviceState : uint8_t { Added, Started, Stopped, Removing, Removed };
const char *ToString(DeviceState state);

class FxDevice final : public FxObject,
                       public IWDFDevice2,
                       public IWDFPropertyStoreFactory,
                       public IWDFUsbTargetFactory {
public:
    FxDevice(FxHost &host, FxDriver *driver, const FxDeviceInit &init);
    FX_OBJECT_COMMON()
    HRESULT QueryInterfaceImpl(REFIID iid, void **ppv) override;
    IWDFObject *WdfObject() override { return static_cast<IWDFDevice2 *>(this); }

    // IWDFDevice
    STDMETHOD(RetrieveDeviceInstanceId)(PWSTR Buffer, DWORD *pdwSizeInChars) override;
    STDMETHOD_(void, GetDriver)(IWDFDriver **ppWdfDriver) override;
    STDMETHOD(CreateIoQueue)(IUnknown *pCallbackInterface, BOOL bDefaultQueue,
                             WDF_IO_QUEUE_DISPATCH_TYPE DispatchType, BOOL bPowerManaged,
                             BOOL bAllowZeroLengthRequests, IWDFIoQueue **ppIoQueue) override;
    STDMETHOD_(void, GetDefaultIoQueue)(IWDFIoQueue **ppWdfIoQueue) override;
    STDMETHOD(ConfigureRequestDispatching)(IWDFIoQueue *pQueue, WDF_REQUEST_TYPE RequestType,
                                           BOOL Forward) override;
    STDMETHOD(CreateRequest)(IUnknown *pCallbackInterface, IWDFObject *pParentObject,
                             IWDFIoRequest **ppRequest) override;
    STDMETHOD(CreateDeviceInterface)(const GUID *pDeviceInterfaceGuid, PCWSTR pReferenceString) override;
    STDMETHOD(AssignDeviceInterfaceState)(const GUID *pDeviceInterfaceGuid, PCWSTR pReferenceString,
                                          BOOL Enable) override;
    STDMETHOD(CreateSymbolicLink)(PCWSTR pSymbolicLink) override;
    STDMETHOD_(void, GetDefaultIoTarget)(IWDFIoTarget **ppIoTarget) override;
    // IWDFDevice2
    STDMETHOD(RegisterRemoteInterfaceNotification)(const GUID *pDeviceInterfaceGuid,
                                                   BOOL IncludeExistingInterfaces) override;
    STDMETHOD(CreateRemoteInterface)(IWDFRemoteInterfaceInitialize *pRemoteInterfaceInit,
                                     IUnknown *pCallbackInterface,
                                     IWDFRemoteInterface **ppRemoteInterface) override;
    STDMETHOD(CreateRemoteTarget)(IUnknown *pCallbackInterface, IWDFRemoteInterface *pRemoteInterface,
                                  IWDFRemoteTarget **ppRemoteTarget) override;
    // IWDFPropertyStoreFactory
    STDMETHOD(RetrieveDevicePropertyStore)(PWDF_PROPERTY_STORE_ROOT RootSpecifier,
                                           WDF_PROPERTY_STORE_RETRIEVE_FLAGS Flags, REGSAM DesiredAccess,
                                           PCWSTR Subkey, IWDFNamedPropertyStore2 **PropertyStore,
                                           WDF_PROPERTY_STORE_DISPOSITION *Disposition) override;
    // IWDFUsbTargetFactory
    STDMETHOD(CreateUsbTargetDevice)(IWDFUsbTargetDevice **ppDevice) override;

    void BindCallbacks(IUnknown *callback);

    // ---- Framework side ----
    const std::u16string &InstanceId() const { return m_instanceId; }
    FxDriver *Driver() const { return m_driver; }
    DeviceState StateLocked() const { return m_state; }
    bool AcceptsRequestsLocked() const { return m_state != DeviceState::Removing && m_state != DeviceState::Removed; }
    bool DeliversLocked() const { return m_state == DeviceState::Started; }

    // Hands a received request to the queue that takes its type, or completes
    // it when none does.
    void RouteLocked(FxRequest *request, Deferred &d);
    // Routes a new received request (not yet attached) whose origin is
    // `wait`, and waits for its completion.
    HRESULT RunRequest(FxRequest *request, FxWait *wait, ULONG_PTR *information);
    // Routes a received request whose origin learns its completion by itself.
    void SubmitRequest(FxRequest *request);
    // Opens a file on this device through its create path; null on failure.
    HRESULT OpenFile(DWORD access, FxRef<FxFile> *file);
    // Cancels what the file still has queued, then cleanup and close.
    void CloseFile(FxFile *file);

    // PnP, run by the host (one at a time per device).
    HRESULT Start();
    HRESULT Stop();
    // S_FALSE: surprise-removed with files of programs still open; the
    // device goes (FinishRemoval) once the last of them is closed.
    HRESULT Remove(bool surprise, std::vector<IUnknown *> *callbackReleases);
    // S_OK when a removal that waited for files is now over (the device is
    // disposed, its callback objects handed over); S_FALSE otherwise.
    HRESULT FinishRemoval(std::vector<IUnknown *> *callbackReleases);
    // Closes the files still open on the device (the host's shutdown).
    void CloseRemainingFiles();

    // Arrival and removal of watched interfaces (any thread).
    void InterfaceEvent(uint64_t registration, const MachineServices::InterfaceInfo &info, bool arrived);
    // Tests: keep arrival callbacks back, or post those kept (lock held).
    void HoldArrivalsLocked(bool hold);
    size_t HeldArrivalsLocked() const { return m_heldArrivals.size(); }

    // Bookkeeping the queues, requests and targets keep (lock held).
    void IncomingStartedLocked() { ++m_liveIncoming; }
    void IncomingEndedLocked();
    void OutgoingStartedLocked() { ++m_liveOutgoing; }
    void OutgoingEndedLocked();
    std::atomic<int> m_activeWork{0};
    std::atomic<int> m_activityWatched{0};  // a removal waits for m_activeWork to reach 0
    // This device's fault-point call counters, found on the first call.
    std::atomic<FxFaultCalls *> m_faultCalls{nullptr};
    std::vector<FxQueue *> m_queues;          // children
    std::vector<FxRemoteTarget *> m_targetsOnMe;  // other devices' remote targets open on this one
    std::vector<FxFile *> m_files;            // open files on this device
    // Verifier: the last kKeptCompleted received requests the device
    // completed, kept (one internal reference each, without their buffers)
    // until the device is disposed, so that a driver completing one again
    // is reported instead of touching freed memory. Bounded so that a
    // long-running machine does not grow with its traffic.
    static constexpr size_t kKeptCompleted = 1024;
    std::deque<FxRequest *> m_completedRequests;

protected:
    void OnDisposeLocked(Deferred &d) override;
    bool DriverMayDeleteLocked(std::string *why) override;

private:
    ~FxDevice() override;
    struct InterfaceRecord {
        GUID guid;
        std::u16string reference;
        std::u16string path;
        std::optional<bool> assigned;  // set by AssignDeviceInterfaceState
        bool enabled = false;
    };
    struct Registration {
        uint64_t id;
        GUID guid;
        uint64_t cookie = 0;
        bool watching = false;
        std::set<std::u16string> reported;  // lower-cased paths reported present
    };
    struct PendingArrival {
        uint64_t registration;
        GUID guid;
        std::u16string path;
    };
    void PostArrivalLocked(uint64_t registration, const GUID &guid, const std::u16string &path);
    // Enables the interfaces not assigned off, or disables all of them.
    void SetInterfacesEnabled(bool enable);
    void WaitActivity(std::unique_lock<std::mutex> &lock, const char *what);

    FxDriver *const m_driver;
    const std::u16string m_instanceId;
    const std::shared_ptr<UsbFunctionPort> m_usbFunction;
    const bool m_powerPolicyOwner;
    const WDF_TRI_STATE m_autoForward;

    IPnpCallbackHardware *m_cbHardware = nullptr;
    IFileCallbackCleanup *m_cbCleanup = nullptr;
    IFileCallbackClose *m_cbClose = nullptr;
    IPnpCallbackRemoteInterfaceNotification *m_cbArrival = nullptr;

    DeviceState m_state = DeviceState::Added;
    bool m_prepared = false;
    bool m_awaitingClose = false;  // removed, its hardware released; waits for programs' files to close
    FxQueue *m_defaultQueue = nullptr;
    std::map<int, FxQueue *> m_dispatch;
    std::vector<InterfaceRecord> m_interfaces;
    std::vector<std::u16string> m_links;
    std::vector<std::unique_ptr<Registration>> m_registrations;
    std::vector<PendingArrival> m_pendingArrivals;
    bool m_holdArrivals = false;
    std::vector<PendingArrival> m_heldArrivals;  // posted while held, not yet run
    uint64_t m_nextRegistration = 0;
    int m_liveIncoming = 0;  // received requests not yet completed
    int m_liveOutgoing = 0;  // sends of its requests not yet ended
    FxRef<FxDefaultTarget> m_defaultTarget;
    friend class FxQueue;
};

// ---- The driver ----------------------------------------------------------------------------------------

class FxDriver final : public FxObject, public IWDFDriver {
public:
    explicit FxDriver(FxHost &host);
    FX_OBJECT_COMMON()
    HRESULT QueryInterfaceImpl(REFIID iid, void **ppv) override;
    IWDFObject *WdfObject() override { return this; }

    STDMETHOD(CreateDevice)(IWDFDeviceInitialize *pDeviceInit, IUnknown *pCallbackInterface,
                            IWDFDevice **ppDevice) override;
    STDMETHOD(CreatePreallocatedWdfMemory)(BYTE *pBuff, SIZE_T BufferSize, IUnknown *pCallbackInterface,
                                           IWDFObject *pParentObject, IWDFMemory **ppWdfMemory) override;
    STDMETHOD(CreateWdfMemory)(SIZE_T BufferSize, IUnknown *pCallbackInterface, IWDFObject *pParentObject,
                               IWDFMemory **ppWdfMemory) override;

protected:
    bool DriverMayDeleteLocked(std::string *why) override;

private:
    ~FxDriver() override = default;
    HRESULT MakeMemory(BYTE *buffer, SIZE_T size, bool owned, IUnknown *callback, IWDFObject *parent,
                       IWDFMemory **ppWdfMemory);
};

// The callback interface I of a driver's callback object, with a reference,
// or null when the object does not answer it.
template <class I>
I *Take(IUnknown *callback)
{
    I *p = nullptr;
    if (callback != nullptr && FAILED(callback->QueryInterface(__uuidof(I), reinterpret_cast<void **>(&p)))) {
        p = nullptr;
    }
    return p;
}

// Copies a wide string into a caller's buffer with the usual size protocol:
// a null buffer asks for the size (terminator included).
HRESULT CopyOutString(const std::u16string &s, PWSTR buffer, DWORD *sizeInChars);

// QueryInterface of a framework object that answers `ids` with `as` (one
// driver reference added) and kIidFxObject with the object itself.
template <class T>
HRESULT QueryFxObject(T *self, REFIID iid, void **ppv, std::initializer_list<IID> ids, IUnknown *as)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (iid == kIidFxObject) {
        *ppv = static_cast<FxObject *>(self);
        return S_OK;
    }
    for (const IID &id : ids) {
        if (iid == id) {
            *ppv = as;
            self->ExternalAddRef();
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

}  // namespace umdf
