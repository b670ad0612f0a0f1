// The user-mode driver framework's interfaces, as the drivers use them:
// framework objects (driver, device, queue, request, memory, file, I/O
// targets, remote interfaces and targets, property stores) and the callback
// interfaces that drivers implement.
#pragma once

#include "objbase.h"
#include "propidl.h"

// ---- Enumerations and records --------------------------------------------------

typedef enum _WDF_TRI_STATE {
    // A third value beside true and false; AutoForwardCreateCleanupClose takes one.
    WdfFalse = 0,
    WdfTrue = 1,
    WdfUseDefault = 2,
} WDF_TRI_STATE;

// Valid types run from 1 to 3; Invalid and Max only bound them. With Manual, a driver takes
// requests itself through IWDFIoQueue::RetrieveNextRequest.
typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential,
    WdfIoQueueDispatchParallel,
    WdfIoQueueDispatchManual,
    WdfIoQueueDispatchMax,
} WDF_IO_QUEUE_DISPATCH_TYPE;

// Explicit values, as GetType and GetCompletedRequestType return them and
// ConfigureRequestDispatching takes them; WdfRequestMaximum (11) is one past the last kind.
typedef enum _WDF_REQUEST_TYPE {
    WdfRequestUndefined = 0,
    WdfRequestCreate = 1,
    WdfRequestCleanup = 2,
    WdfRequestRead = 3,
    WdfRequestWrite = 4,
    WdfRequestDeviceIoControl = 5,
    WdfRequestClose = 6,
    WdfRequestInternalIoctl = 7,
    WdfRequestFlushBuffers = 8,
    WdfRequestUsb = 9,
    WdfRequestOther = 10,
    WdfRequestMaximum,
} WDF_REQUEST_TYPE;

typedef enum _WDF_USB_REQUEST_TYPE {
    WdfUsbRequestTypeInvalid = 0,
    WdfUsbRequestTypeNoFormat,
    WdfUsbRequestTypeDeviceString,
    WdfUsbRequestTypeDeviceControlTransfer,
    WdfUsbRequestTypeDeviceUrb,
    WdfUsbRequestTypePipeWrite,
    WdfUsbRequestTypePipeRead,
} WDF_USB_REQUEST_TYPE;

// The values a remote target's GetState returns.
typedef enum _WDF_IO_TARGET_STATE {
    WdfIoTargetStateUndefined = 0,
    WdfIoTargetStarted,
    WdfIoTargetStopped,
    WdfIoTargetClosedForQueryRemove,
    WdfIoTargetClosed,
    WdfIoTargetDeleted,
} WDF_IO_TARGET_STATE;

// Send options. Without SYNCHRONOUS a send is asynchronous and its
// completion callback runs on a framework thread.
#define WDF_REQUEST_SEND_OPTION_TIMEOUT 0x00000001
// These are bits ORed into Send's Flags: TIMEOUT | SYNCHRONOUS (0x3) sends synchronously and
// limits the wait by Send's Timeout argument.
#define WDF_REQUEST_SEND_OPTION_SYNCHRONOUS 0x00000002
#define WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE 0x00000004

// Picks a window of a memory object, BufferLength bytes starting BufferOffset bytes in: offset 4
// and length 8 of a 16-byte memory covers bytes 4 to 11.
typedef struct _WDFMEMORY_OFFSET {
    SIZE_T BufferOffset;
    SIZE_T BufferLength;
} WDFMEMORY_OFFSET, *PWDFMEMORY_OFFSET;

// The classes start at 1, so a zero-filled WDF_PROPERTY_STORE_ROOT names no valid class and
// RootClass must always be set.
typedef enum _WDF_PROPERTY_STORE_ROOT_CLASS {
    WdfPropertyStoreRootClassHardwareKey = 1,
    WdfPropertyStoreRootClassSoftwareKey,
    WdfPropertyStoreRootClassDeviceInterfaceKey,
    WdfPropertyStoreRootClassLegacyHardwareKey,
} WDF_PROPERTY_STORE_ROOT_CLASS;

// The hardware key's own root, as opposed to a service's subkey of it.
#define WDF_PROPERTY_STORE_HARDWARE_KEY_ROOT u"\\"

// Set LengthCb to sizeof(WDF_PROPERTY_STORE_ROOT) before passing the record to
// RetrieveDevicePropertyStore.
typedef struct _WDF_PROPERTY_STORE_ROOT {
    ULONG LengthCb;
    WDF_PROPERTY_STORE_ROOT_CLASS RootClass;
    // The three qualifiers share storage; only the one that matches RootClass is read, and writing
    // another overwrites it.
    union {
        struct {
            PCWSTR ServiceName;
        } HardwareKey;
        struct {
            const GUID *InterfaceGUID;
            PCWSTR ReferenceString;
        } DeviceInterfaceKey;
        struct {
            PCWSTR LegacyMapName;
        } LegacyHardwareKey;
    } Qualifier;
} WDF_PROPERTY_STORE_ROOT, *PWDF_PROPERTY_STORE_ROOT;

// RetrieveDevicePropertyStore takes one of these as Flags.
typedef enum _WDF_PROPERTY_STORE_RETRIEVE_FLAGS {
    WdfPropertyStoreNormal = 0,
    WdfPropertyStoreCreateIfMissing = 1,
    WdfPropertyStoreCreateVolatile = 2,
} WDF_PROPERTY_STORE_RETRIEVE_FLAGS;

// CreatedNewStore is 0, so a disposition left zero-initialised reads as created.
typedef enum _WDF_PROPERTY_STORE_DISPOSITION {
    CreatedNewStore = 0,
    OpenedExistingStore = 1,
} WDF_PROPERTY_STORE_DISPOSITION;

// The fields take the same constants as CreateFileW's share mode, creation disposition and flags,
// such as FILE_SHARE_READ and OPEN_EXISTING.
typedef struct _UMDF_IO_TARGET_OPEN_PARAMS {
    DWORD dwShareMode;
    DWORD dwCreationDisposition;
    DWORD dwFlagsAndAttributes;
} UMDF_IO_TARGET_OPEN_PARAMS, *PUMDF_IO_TARGET_OPEN_PARAMS;

// ---- Interface ids -----------------------------------------------------------------

DECLARE_INTERFACE_ID(IWDFObject, 0x2E3F628F, 0xD96E, 0x4C9A, 0xB7, 0xE7, 0x5F, 0xBC, 0x60, 0xAF, 0x32, 0x67)
DECLARE_INTERFACE_ID(IWDFDriver, 0x4F8D326B, 0x4823, 0x45EC, 0xA9, 0x23, 0xA2, 0x32, 0x18, 0x24, 0xA6, 0x38)
DECLARE_INTERFACE_ID(IWDFDeviceInitialize, 0xC97FE9D7, 0xE0B2, 0x4400, 0x93, 0xA0, 0x92, 0x8B, 0x1E, 0x08, 0xD4, 0xC0)
DECLARE_INTERFACE_ID(IWDFDevice, 0x2741F43F, 0xD23A, 0x4A18, 0xB6, 0xE5, 0x6A, 0x0A, 0xDD, 0xA1, 0x1B, 0xC0)
DECLARE_INTERFACE_ID(IWDFDevice2, 0xA1D1D41D, 0x055E, 0x4901, 0xBC, 0x22, 0x2D, 0xAA, 0x35, 0xDF, 0x26, 0x01)
DECLARE_INTERFACE_ID(IWDFIoQueue, 0x2F101D6F, 0x7C38, 0x4529, 0xB4, 0xD3, 0x42, 0x17, 0x2A, 0x8C, 0x01, 0x3E)
DECLARE_INTERFACE_ID(IWDFFile, 0x3E2D9390, 0x3ADB, 0x47D7, 0xB4, 0xE4, 0x40, 0x59, 0x51, 0x88, 0xE1, 0x95)
DECLARE_INTERFACE_ID(IWDFMemory, 0xCA5D7733, 0xB942, 0x4788, 0xB4, 0xB4, 0x07, 0x95, 0xB0, 0x3C, 0x03, 0x95)
DECLARE_INTERFACE_ID(IWDFIoRequest, 0xA7E27CC2, 0xCC54, 0x4BEE, 0xAD, 0x01, 0xA2, 0x38, 0x10, 0x7E, 0x77, 0x6A)
DECLARE_INTERFACE_ID(IWDFIoRequest2, 0x4BBC2B02, 0x5F97, 0x4DB2, 0x8F, 0x00, 0xA6, 0x8A, 0x30, 0x73, 0x74, 0x20)
DECLARE_INTERFACE_ID(IWDFIoTarget, 0x0025E7B0, 0xD534, 0x4584, 0xBE, 0x1E, 0x21, 0xB8, 0xD3, 0xFB, 0x3E, 0x24)
DECLARE_INTERFACE_ID(IWDFRemoteTarget, 0xB60AC9BE, 0xC07F, 0x4EB1, 0xAC, 0xF7, 0x76, 0x25, 0x68, 0x08, 0x74, 0x5C)
DECLARE_INTERFACE_ID(IWDFRemoteInterfaceInitialize, 0x48468C54, 0x50A5, 0x4401, 0x90, 0xBC, 0x70, 0x21, 0xC6, 0xFC, 0x05, 0x8D)
DECLARE_INTERFACE_ID(IWDFRemoteInterface, 0x696AEFA2, 0xEC8A, 0x433A, 0x8B, 0xDB, 0x69, 0xDB, 0x87, 0xF2, 0x94, 0xFF)
DECLARE_INTERFACE_ID(IWDFRequestCompletionParams, 0xE21A7DEB, 0xE134, 0x4473, 0x9C, 0xB1, 0x94, 0xB7, 0x7E, 0x53, 0x24, 0x76)
DECLARE_INTERFACE_ID(IWDFPropertyStoreFactory, 0xC99DB07B, 0x9D8D, 0x4316, 0x87, 0x20, 0xB1, 0x5E, 0x2C, 0xCB, 0x3F, 0x53)
DECLARE_INTERFACE_ID(IWDFNamedPropertyStore, 0xB9603BF9, 0xDFC2, 0x4B6D, 0x82, 0xA4, 0x8D, 0x92, 0x6C, 0xCB, 0x58, 0xBC)
DECLARE_INTERFACE_ID(IWDFNamedPropertyStore2, 0x29F19436, 0x417C, 0x44F3, 0x8E, 0x10, 0xA2, 0x6D, 0x85, 0x20, 0x8F, 0xA0)
DECLARE_INTERFACE_ID(IDriverEntry, 0xAFC8680F, 0xA662, 0x44FF, 0xB4, 0xD2, 0xB1, 0x11, 0x1E, 0xB0, 0x98, 0x92)
DECLARE_INTERFACE_ID(IPnpCallbackHardware, 0x6F692DF0, 0x9958, 0x4748, 0xB2, 0xEC, 0x82, 0x5A, 0x37, 0x57, 0xC7, 0x75)
DECLARE_INTERFACE_ID(IPnpCallbackRemoteInterfaceNotification, 0x223EC4BA, 0xBDC6, 0x4007, 0xA1, 0x3A, 0x9B, 0xF0, 0x78, 0x46, 0x41, 0xFF)
DECLARE_INTERFACE_ID(IQueueCallbackCreate, 0x8E4348F9, 0x1DCE, 0x4296, 0xA4, 0xE1, 0x53, 0x37, 0x3B, 0x8E, 0xA6, 0x6A)
DECLARE_INTERFACE_ID(IQueueCallbackRead, 0x0542C615, 0x8984, 0x4821, 0xB3, 0x64, 0xBA, 0xDE, 0x39, 0x5F, 0x11, 0xA2)
DECLARE_INTERFACE_ID(IQueueCallbackWrite, 0xD1D25C1C, 0x16EC, 0x4776, 0xB7, 0xC7, 0xFF, 0xD1, 0x85, 0x6A, 0x58, 0x53)
DECLARE_INTERFACE_ID(IQueueCallbackDeviceIoControl, 0x504FBFA9, 0x3206, 0x4AB8, 0xB1, 0xD0, 0x07, 0x72, 0x35, 0x6B, 0x53, 0x96)
DECLARE_INTERFACE_ID(IRequestCallbackRequestCompletion, 0x7A98FD3C, 0xA4E7, 0x4759, 0x9C, 0xCF, 0x40, 0x5B, 0x70, 0x27, 0xB7, 0xAE)
DECLARE_INTERFACE_ID(IFileCallbackCleanup, 0xA3F3DA01, 0x905F, 0x4ABA, 0xA6, 0x60, 0x51, 0x07, 0x29, 0x81, 0x59, 0x7F)
DECLARE_INTERFACE_ID(IFileCallbackClose, 0x7E913785, 0x9DF1, 0x4CBB, 0xB6, 0x27, 0x70, 0x50, 0x76, 0xA6, 0x67, 0x27)
DECLARE_INTERFACE_ID(IRemoteTargetCallbackRemoval, 0xC9C8ED5E, 0xC606, 0x42A0, 0xB1, 0x13, 0x47, 0x43, 0x3F, 0x8C, 0xB0, 0x24)
DECLARE_INTERFACE_ID(IRemoteInterfaceCallbackRemoval, 0x617E24A2, 0x3460, 0x425E, 0xAF, 0xCC, 0xB6, 0x56, 0x03, 0xEB, 0x2D, 0x30)
DECLARE_INTERFACE_ID(IObjectCleanup, 0xCC9152BB, 0xBCCC, 0x4177, 0xBA, 0xCA, 0x13, 0xFC, 0xCE, 0xA9, 0x69, 0x50)

// ---- Framework objects ----------------------------------------------------------------
// Out-pointer getters that return void hand out one reference (or NULL).

struct IWDFObject : public IUnknown {
    // Deletes the object and its children; callbacks of the object may still
    // run until the framework lets go of it.
    STDMETHOD(DeleteWdfObject)() = 0;
    // The parent comes back with one reference, which the caller releases when done.
    STDMETHOD_(void, GetParentObject)(IWDFObject **ppParent) = 0;
};

struct IWDFDriver : public IWDFObject {
    // The framework queries pCallbackInterface for the device callbacks it implements, such as
    // IPnpCallbackHardware, so one object can serve them all.
    STDMETHOD(CreateDevice)(IWDFDeviceInitialize *pDeviceInit, IUnknown *pCallbackInterface,
                            IWDFDevice **ppDevice) = 0;
    // Wraps a caller's buffer (not copied) in a memory object.
    STDMETHOD(CreatePreallocatedWdfMemory)(BYTE *pBuff, SIZE_T BufferSize, IUnknown *pCallbackInterface,
                                           IWDFObject *pParentObject, IWDFMemory **ppWdfMemory) = 0;
    // Allocates a buffer owned by the memory object.
    STDMETHOD(CreateWdfMemory)(SIZE_T BufferSize, IUnknown *pCallbackInterface, IWDFObject *pParentObject,
                               IWDFMemory **ppWdfMemory) = 0;
};

// Given to OnDeviceAdd to set up a device before CreateDevice creates it.
struct IWDFDeviceInitialize : public IUnknown {
    STDMETHOD_(void, SetPowerPolicyOwnership)(BOOL fTrue) = 0;
    STDMETHOD_(void, AutoForwardCreateCleanupClose)(WDF_TRI_STATE State) = 0;
    STDMETHOD(RetrieveDeviceInstanceId)(PWSTR Buffer, DWORD *pdwSizeInChars) = 0;
};

struct IWDFDevice : public IWDFObject {
    // With Buffer NULL: *pdwSizeInChars receives the length with the terminator.
    // A buffer too small: HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER).
    STDMETHOD(RetrieveDeviceInstanceId)(PWSTR Buffer, DWORD *pdwSizeInChars) = 0;
    // Like every void getter here, hands out a reference the caller must Release.
    STDMETHOD_(void, GetDriver)(IWDFDriver **ppWdfDriver) = 0;
    // The framework finds the queue's handlers by querying pCallbackInterface for
    // IQueueCallbackRead, IQueueCallbackWrite and the other queue callbacks; with bDefaultQueue
    // TRUE the queue is the one GetDefaultIoQueue returns.
    STDMETHOD(CreateIoQueue)(IUnknown *pCallbackInterface, BOOL bDefaultQueue,
                             WDF_IO_QUEUE_DISPATCH_TYPE DispatchType, BOOL bPowerManaged,
                             BOOL bAllowZeroLengthRequests, IWDFIoQueue **ppIoQueue) = 0;
    STDMETHOD_(void, GetDefaultIoQueue)(IWDFIoQueue **ppWdfIoQueue) = 0;
    // Sends requests of RequestType to pQueue; IWDFIoQueue::ConfigureRequestDispatching does the
    // same for its own queue.
    STDMETHOD(ConfigureRequestDispatching)(IWDFIoQueue *pQueue, WDF_REQUEST_TYPE RequestType, BOOL Forward) = 0;
    // Makes a request the driver sends itself; giving a parent ties the request's lifetime to that
    // object.
    STDMETHOD(CreateRequest)(IUnknown *pCallbackInterface, IWDFObject *pParentObject,
                             IWDFIoRequest **ppRequest) = 0;
    // Registers an interface of the class for the device; AssignDeviceInterfaceState then enables
    // or disables it, and a set made with DIGCF_PRESENT (setupapi.h) lists it only while it is
    // enabled.
    STDMETHOD(CreateDeviceInterface)(const GUID *pDeviceInterfaceGuid, PCWSTR pReferenceString) = 0;
    STDMETHOD(AssignDeviceInterfaceState)(const GUID *pDeviceInterfaceGuid, PCWSTR pReferenceString,
                                          BOOL Enable) = 0;
    STDMETHOD(CreateSymbolicLink)(PCWSTR pSymbolicLink) = 0;
    // The target below this device in its stack, to which requests are formatted and sent.
    STDMETHOD_(void, GetDefaultIoTarget)(IWDFIoTarget **ppIoTarget) = 0;
};

// Got from an IWDFDevice with QueryInterface, for example pDevice->QueryInterface(&pDevice2)
// through the template in unknwn.h.
struct IWDFDevice2 : public IWDFDevice {
    // Arrivals reach the device callback's
    // IPnpCallbackRemoteInterfaceNotification::OnRemoteInterfaceArrival; with
    // IncludeExistingInterfaces TRUE, interfaces already present are reported too.
    STDMETHOD(RegisterRemoteInterfaceNotification)(const GUID *pDeviceInterfaceGuid,
                                                   BOOL IncludeExistingInterfaces) = 0;
    // Step two after an arrival: the IWDFRemoteInterfaceInitialize that OnRemoteInterfaceArrival
    // received becomes a remote interface object here.
    STDMETHOD(CreateRemoteInterface)(IWDFRemoteInterfaceInitialize *pRemoteInterfaceInit,
                                     IUnknown *pCallbackInterface, IWDFRemoteInterface **ppRemoteInterface) = 0;
    // Step three: a target for that interface, which OpenRemoteInterface then opens before
    // requests can be sent to it.
    STDMETHOD(CreateRemoteTarget)(IUnknown *pCallbackInterface, IWDFRemoteInterface *pRemoteInterface,
                                  IWDFRemoteTarget **ppRemoteTarget) = 0;
};

struct IWDFIoQueue : public IWDFObject {
    STDMETHOD_(void, GetDevice)(IWDFDevice **ppWdfDevice) = 0;
    STDMETHOD(ConfigureRequestDispatching)(WDF_REQUEST_TYPE RequestType, BOOL Forward) = 0;
    // HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS) when the queue holds no request.
    STDMETHOD(RetrieveNextRequest)(IWDFIoRequest **ppRequest) = 0;
};

struct IWDFFile : public IWDFObject {
    STDMETHOD_(void, GetDevice)(IWDFDevice **ppWdfDevice) = 0;
};

// Memory made by CreateWdfMemory owns its buffer; memory made by CreatePreallocatedWdfMemory only
// points at the caller's, which must outlive it.
struct IWDFMemory : public IWDFObject {
    STDMETHOD_(SIZE_T, GetSize)() = 0;
    // The pointer stays usable only while the memory object lives; *BufferSize receives its
    // length.
    STDMETHOD_(void *, GetDataBuffer)(SIZE_T *BufferSize) = 0;
    // Fails with E_INVALIDARG when the copy does not fit the memory.
    STDMETHOD(CopyFromBuffer)(SIZE_T DestOffset, void *SourceBuffer, SIZE_T NumOfBytesToCopyFrom) = 0;
    // The mirror of CopyFromBuffer: copies NumOfBytesToCopyTo bytes starting at SourceOffset of
    // the memory into the caller's buffer.
    STDMETHOD(CopyToBuffer)(SIZE_T SourceOffset, void *DestinationBuffer, SIZE_T NumOfBytesToCopyTo) = 0;
};

struct IWDFIoRequest : public IWDFObject {
    // A request is completed once, with either method; after that the driver must not touch it.
    STDMETHOD_(void, CompleteWithInformation)(HRESULT CompletionStatus, SIZE_T Information) = 0;
    STDMETHOD_(void, Complete)(HRESULT CompletionStatus) = 0;
    // After a request the driver sent has completed, gives its status, information and request
    // type.
    STDMETHOD_(void, GetCompletionParams)(IWDFRequestCompletionParams **ppCompletionParams) = 0;
    STDMETHOD_(void, GetInputMemory)(IWDFMemory **ppWdfMemory) = 0;
    STDMETHOD_(void, GetOutputMemory)(IWDFMemory **ppWdfMemory) = 0;
    STDMETHOD_(WDF_REQUEST_TYPE, GetType)() = 0;
    STDMETHOD_(void, GetFileObject)(IWDFFile **ppFileObject) = 0;
    // Any of the out pointers receive the code and the two buffer sizes of the control request.
    STDMETHOD_(void, GetDeviceIoControlParameters)(ULONG *pControlCode, SIZE_T *pInBufferSize,
                                                   SIZE_T *pOutBufferSize) = 0;
    STDMETHOD_(void, GetReadParameters)(SIZE_T *pSizeInBytes, LONGLONG *pullOffset, ULONG *pulKey) = 0;
    STDMETHOD_(void, GetWriteParameters)(SIZE_T *pSizeInBytes, LONGLONG *pullOffset, ULONG *pulKey) = 0;
    // Set before an asynchronous Send; pContext comes back unchanged as OnCompletion's pContext.
    STDMETHOD_(void, SetCompletionCallback)(IRequestCallbackRequestCompletion *pCompletionCallback,
                                            void *pContext) = 0;
    // Timeout 0: none. Synchronous sends return the completion status.
    STDMETHOD(Send)(IWDFIoTarget *pIoTarget, ULONG Flags, LONGLONG Timeout) = 0;
    // Moves the request to another queue, which then delivers it through its own callbacks.
    STDMETHOD(ForwardToIoQueue)(IWDFIoQueue *pDestination) = 0;
    // TRUE only when a cancel was asked of a request still outstanding; its completion still runs.
    STDMETHOD_(BOOL, CancelSentRequest)() = 0;
};

// Got from an IWDFIoRequest with QueryInterface; IsCanceled lets a long operation check whether it
// should stop.
struct IWDFIoRequest2 : public IWDFIoRequest {
    STDMETHOD(GetStatus)() = 0;
    STDMETHOD_(BOOL, IsCanceled)() = 0;
};

struct IWDFIoTarget : public IWDFObject {
    // A request is formatted for a target with one of these and then sent with Send to that same
    // target.
    STDMETHOD(FormatRequestForRead)(IWDFIoRequest *pRequest, IWDFFile *pFile, IWDFMemory *pOutputMemory,
                                    PWDFMEMORY_OFFSET pOutputMemoryOffset, PLONGLONG DeviceOffset) = 0;
    STDMETHOD(FormatRequestForWrite)(IWDFIoRequest *pRequest, IWDFFile *pFile, IWDFMemory *pInputMemory,
                                     PWDFMEMORY_OFFSET pInputMemoryOffset, PLONGLONG DeviceOffset) = 0;
    STDMETHOD(FormatRequestForIoctl)(IWDFIoRequest *pRequest, ULONG IoctlCode, IWDFFile *pFile,
                                     IWDFMemory *pInputMemory, PWDFMEMORY_OFFSET pInputMemoryOffset,
                                     IWDFMemory *pOutputMemory, PWDFMEMORY_OFFSET pOutputMemoryOffset) = 0;
};

struct IWDFRemoteInterfaceInitialize : public IUnknown {
    STDMETHOD_(void, GetInterfaceGuid)(GUID *pDeviceInterfaceGuid) = 0;
    STDMETHOD(RetrieveSymbolicLink)(PWSTR pSymbolicLink, DWORD *pdwSymbolicLinkLengthInChars) = 0;
};

struct IWDFRemoteInterface : public IWDFObject {
    STDMETHOD_(void, GetInterfaceGuid)(GUID *pDeviceInterfaceGuid) = 0;
    STDMETHOD(RetrieveSymbolicLink)(PWSTR pSymbolicLink, DWORD *pdwSymbolicLinkLengthInChars) = 0;
};

// Opened with OpenRemoteInterface or OpenFileByName, then used like any target: format, then send.
struct IWDFRemoteTarget : public IWDFIoTarget {
    STDMETHOD(OpenRemoteInterface)(IWDFRemoteInterface *pRemoteInterface, PCWSTR pszRemoteInterfacePath,
                                   DWORD DesiredAccess, PUMDF_IO_TARGET_OPEN_PARAMS pOpenParams) = 0;
    STDMETHOD(OpenFileByName)(PCWSTR pszFileName, DWORD DesiredAccess, PUMDF_IO_TARGET_OPEN_PARAMS pOpenParams) = 0;
    STDMETHOD(Close)() = 0;
    // A driver pairs these with IRemoteTargetCallbackRemoval: CloseForQueryRemove when a removal
    // is asked, Reopen if it is canceled, Close once it completes.
    STDMETHOD(CloseForQueryRemove)() = 0;
    STDMETHOD(Reopen)() = 0;
    STDMETHOD_(WDF_IO_TARGET_STATE, GetState)() = 0;
};

struct IWDFRequestCompletionParams : public IUnknown {
    // The status the request completed with; GetInformation gives its information value.
    STDMETHOD(GetCompletionStatus)() = 0;
    STDMETHOD_(ULONG_PTR, GetInformation)() = 0;
    STDMETHOD_(WDF_REQUEST_TYPE, GetCompletedRequestType)() = 0;
};

struct IWDFPropertyStoreFactory : public IUnknown {
    // Opens the store under RootSpecifier, with Subkey below it; with
    // WdfPropertyStoreCreateIfMissing an absent key is created and *Disposition says which
    // happened.
    STDMETHOD(RetrieveDevicePropertyStore)(PWDF_PROPERTY_STORE_ROOT RootSpecifier,
                                           WDF_PROPERTY_STORE_RETRIEVE_FLAGS Flags, REGSAM DesiredAccess,
                                           PCWSTR Subkey, IWDFNamedPropertyStore2 **PropertyStore,
                                           WDF_PROPERTY_STORE_DISPOSITION *Disposition) = 0;
};

struct IWDFNamedPropertyStore : public IUnknown {
    // REG_SZ and REG_EXPAND_SZ come back as VT_LPWSTR, REG_DWORD as VT_UI4,
    // REG_BINARY as VT_BLOB, REG_MULTI_SZ as VT_VECTOR|VT_LPWSTR.
    STDMETHOD(GetNamedValue)(PCWSTR pszName, PROPVARIANT *pv) = 0;
    // Writes the value under pszName; the PROPVARIANT types map to registry types as GetNamedValue
    // lists them.
    STDMETHOD(SetNamedValue)(PCWSTR pszName, const PROPVARIANT *pv) = 0;
};

struct IWDFNamedPropertyStore2 : public IWDFNamedPropertyStore {
    // Available only through the 2 interface, which RetrieveDevicePropertyStore hands out
    // directly.
    STDMETHOD(DeleteNamedValue)(PCWSTR pszName) = 0;
};

// ---- Callback interfaces the drivers implement ------------------------------------------

struct IDriverEntry : public IUnknown {
    // Runs once when the driver loads, before any OnDeviceAdd.
    STDMETHOD(OnInitialize)(IWDFDriver *pWdfDriver) = 0;
    // Runs once for each device; here the driver creates its callback object and calls
    // CreateDevice.
    STDMETHOD(OnDeviceAdd)(IWDFDriver *pWdfDriver, IWDFDeviceInitialize *pWdfDeviceInit) = 0;
    // Runs once when the driver unloads, after its devices are gone.
    STDMETHOD_(void, OnDeinitialize)(IWDFDriver *pWdfDriver) = 0;
};

struct IPnpCallbackHardware : public IUnknown {
    // Runs before the device's queues deliver I/O; a failure here keeps the device from starting.
    STDMETHOD(OnPrepareHardware)(IWDFDevice *pWdfDevice) = 0;
    STDMETHOD(OnReleaseHardware)(IWDFDevice *pWdfDevice) = 0;
};

struct IPnpCallbackRemoteInterfaceNotification : public IUnknown {
    // One call per interface that arrives; the init object is the start of the remote interface
    // path above.
    STDMETHOD_(void, OnRemoteInterfaceArrival)(IWDFRemoteInterfaceInitialize *pWdfRemoteInterfaceInit) = 0;
};

struct IQueueCallbackCreate : public IUnknown {
    // The open of a file on the device arrives here with its new file object.
    STDMETHOD_(void, OnCreateFile)(IWDFIoQueue *pWdfQueue, IWDFIoRequest *pWdfRequest, IWDFFile *pWdfFileObject) = 0;
};

struct IQueueCallbackRead : public IUnknown {
    // Found by the queue through QueryInterface on its callback object, as are the write and
    // control callbacks below.
    STDMETHOD_(void, OnRead)(IWDFIoQueue *pWdfQueue, IWDFIoRequest *pWdfRequest, SIZE_T NumOfBytesToRead) = 0;
};

struct IQueueCallbackWrite : public IUnknown {
    STDMETHOD_(void, OnWrite)(IWDFIoQueue *pWdfQueue, IWDFIoRequest *pWdfRequest, SIZE_T NumOfBytesToWrite) = 0;
};

struct IQueueCallbackDeviceIoControl : public IUnknown {
    // ControlCode and the two sizes repeat what GetDeviceIoControlParameters would report.
    STDMETHOD_(void, OnDeviceIoControl)(IWDFIoQueue *pWdfQueue, IWDFIoRequest *pWdfRequest, ULONG ControlCode,
                                        SIZE_T InputBufferSizeInBytes, SIZE_T OutputBufferSizeInBytes) = 0;
};

struct IRequestCallbackRequestCompletion : public IUnknown {
    // pParams holds the completion status and information; pContext is what SetCompletionCallback
    // was given.
    STDMETHOD_(void, OnCompletion)(IWDFIoRequest *pWdfRequest, IWDFIoTarget *pIoTarget,
                                   IWDFRequestCompletionParams *pParams, PVOID pContext) = 0;
};

struct IFileCallbackCleanup : public IUnknown {
    // Cleanup of a file comes before its close, when its last handle is closed.
    STDMETHOD_(void, OnCleanupFile)(IWDFFile *pWdfFileObject) = 0;
};

struct IFileCallbackClose : public IUnknown {
    STDMETHOD_(void, OnCloseFile)(IWDFFile *pWdfFileObject) = 0;
};

struct IRemoteTargetCallbackRemoval : public IUnknown {
    // Returning TRUE lets the removal go ahead; FALSE vetoes it.
    STDMETHOD_(BOOL, OnRemoteTargetQueryRemove)(IWDFRemoteTarget *pWdfRemoteTarget) = 0;
    STDMETHOD_(void, OnRemoteTargetRemoveCanceled)(IWDFRemoteTarget *pWdfRemoteTarget) = 0;
    STDMETHOD_(void, OnRemoteTargetRemoveComplete)(IWDFRemoteTarget *pWdfRemoteTarget) = 0;
};

struct IRemoteInterfaceCallbackRemoval : public IUnknown {
    // The remote interface is gone; targets opened on it should be closed.
    STDMETHOD_(void, OnRemoteInterfaceRemoval)(IWDFRemoteInterface *pWdfRemoteInterface) = 0;
};

struct IObjectCleanup : public IUnknown {
    // Runs as the object is deleted, before its memory goes.
    STDMETHOD_(void, OnCleanup)(IWDFObject *pWdfObject) = 0;
};

// The version record every driver library exports.
// Three 32-bit numbers: major, minor, and 0.
typedef struct _UMDF_VERSION_DATA {
    // Major and minor of the framework the library was built for; Reserved is 0.
    ULONG MajorNumber;
    ULONG MinorNumber;
    ULONG Reserved;
} UMDF_VERSION_DATA, *PUMDF_VERSION_DATA;
