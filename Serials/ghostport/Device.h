// PortDevice: one virtual COM port. It makes the framework device a COM port
// (interface, symbolic link, serial device map entry), keeps the port's bound
// adapter id, the adapters that have arrived, the current adapter and the
// receive ring, and offers the small operations the queue and the adapter
// links use on that state.
#pragma once

#include <windows.h>
#include <wudfddi.h>
#include <atlbase.h>

#include "public.h"
#include "ringbuffer.h"

#define DEFAULT_BAUD_RATE 115200
#define RING_BUFFER_SIZE 0x40000

// Code units of a bound id: the 64 of an adapter id and a terminator.
#define BOUND_ID_CHARS (UNIQUE_ID_SIZE / sizeof(WCHAR) + 1)

class AdapterLink;
class PortIoQueue;

// One control request of the port to an adapter's bridge: created on the
// port's framework device, its buffers wrapped in place (not copied), sent
// synchronously without a time-out and deleted at once. The outcome is what
// the send returns; Information, when asked for, receives the answer's
// information value after a successful send.
HRESULT SendIoctlSynchronously(_In_ IWDFDevice *FxDevice, _In_ IWDFIoTarget *Target, _In_opt_ IUnknown *CallbackObject,
                               _In_ ULONG ControlCode, _In_opt_ BYTE *Input, _In_ SIZE_T InputSize,
                               _In_opt_ BYTE *Output, _In_ SIZE_T OutputSize, _Out_opt_ ULONG_PTR *Information);

// A node of the port's list of adapter links.
struct ADAPTER_LIST_ENTRY {
    ADAPTER_LIST_ENTRY *Flink;
    ADAPTER_LIST_ENTRY *Blink;
    AdapterLink *Link;
};

class PortDevice : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                   public IFileCallbackCleanup,
                   public IFileCallbackClose,
                   public IPnpCallbackHardware,
                   public IPnpCallbackRemoteInterfaceNotification
{
public:
    BEGIN_COM_MAP(PortDevice)
    COM_INTERFACE_ENTRY(IFileCallbackCleanup)
    COM_INTERFACE_ENTRY(IFileCallbackClose)
    COM_INTERFACE_ENTRY(IPnpCallbackHardware)
    COM_INTERFACE_ENTRY(IPnpCallbackRemoteInterfaceNotification)
    END_COM_MAP()

    // The pointer handed out carries no reference: the framework's reference,
    // taken when the device was created, keeps the object alive.
    static HRESULT CreateInstance(_In_ IWDFDriver *FxDriver, _In_ IWDFDeviceInitialize *FxDeviceInit,
                                  _Out_ PortDevice **Device);
    HRESULT Configure();

    // IFileCallbackCleanup
    STDMETHOD_(void, OnCleanupFile)(_In_ IWDFFile *pWdfFileObject) override;
    // IFileCallbackClose
    STDMETHOD_(void, OnCloseFile)(_In_ IWDFFile *pWdfFileObject) override;
    // IPnpCallbackHardware
    STDMETHOD(OnPrepareHardware)(_In_ IWDFDevice *pWdfDevice) override;
    STDMETHOD(OnReleaseHardware)(_In_ IWDFDevice *pWdfDevice) override;
    // IPnpCallbackRemoteInterfaceNotification
    STDMETHOD_(void, OnRemoteInterfaceArrival)(_In_ IWDFRemoteInterfaceInitialize *pWdfRemoteInterfaceInit) override;

    // Bound id.
    void GetBoundId(_Out_writes_bytes_(UNIQUE_ID_SIZE) BYTE *Id);
    HRESULT SetBoundId(_In_reads_bytes_(UNIQUE_ID_SIZE) const BYTE *Id);

    // Current adapter. GetCurrentTarget hands out a reference (or NULL).
    IWDFRemoteTarget *GetCurrentTarget();
    HRESULT BindToAdapter(_In_reads_bytes_(UNIQUE_ID_SIZE) const BYTE *Id);
    void SetCurrentAdapter(_In_opt_ IWDFRemoteTarget *Target, _In_opt_ AdapterLink *Link);
    void ClearCurrentAdapter(_In_opt_ IWDFRemoteTarget *Target, _In_opt_ AdapterLink *Link);
    void UnlinkAdapter(_In_opt_ AdapterLink *Link);

    // Requests to the current adapter.
    HRESULT SetBaudRate(_In_ ULONG BaudRate);
    ULONG GetBaudRate();
    HRESULT SendBaudRate(_In_ IWDFRemoteTarget *Target);
    HRESULT ResetAdapter();

    // Open state.
    LONG IncrementOpenCount() { return InterlockedIncrement(&m_OpenCount); }
    LONG DecrementOpenCount() { return InterlockedDecrement(&m_OpenCount); }
    LONG GetOpenCount() { return InterlockedCompareExchange(&m_OpenCount, 0, 0); }

    // Receive ring.
    HRESULT ReadFromBuffer(_Out_writes_bytes_(Length) BYTE *Buffer, _In_ SIZE_T Length, _Out_ SIZE_T *BytesRead);
    HRESULT WriteToBuffer(_In_reads_bytes_(Length) const BYTE *Data, _In_ SIZE_T Length);
    void GetAvailableData(_Out_ SIZE_T *AvailableData);
    // A chunk read from Link's adapter: stored only if Link is still the
    // current adapter and the port is open. TRUE when it was offered to the
    // ring, so that a waiting wait-on-mask request should be told.
    BOOL StoreIncomingData(_In_ AdapterLink *Link, _In_reads_bytes_(Length) const BYTE *Data, _In_ SIZE_T Length);
    void NotifyDataAvailable();

protected:
    PortDevice();
    ~PortDevice();

private:
    HRESULT Initialize(_In_ IWDFDriver *FxDriver, _In_ IWDFDeviceInitialize *FxDeviceInit);
    HRESULT GetPdoName(_Out_ PWSTR *PdoName);
    BOOL MatchesBoundId(_In_ AdapterLink *Link);
    BOOL IsLinkedLocked(_In_ AdapterLink *Link);
    HRESULT StartCurrentLocked(_In_ IWDFRemoteTarget *Target, _In_ AdapterLink *Link);

    // Lock order: the device lock (this object's lock) is taken before an
    // adapter link's lock, never after it. Binding, on arrival and on request,
    // runs whole under the device lock and takes a link's lock inside it; the
    // read completion and the removal of a link take the two one after the
    // other, never nested the other way round.
    //
    // Guarded by the device lock: m_CurrentTarget, m_CurrentLink, m_Adapters,
    // m_RingBuffer and m_BoundId. m_OpenCount is changed and read whole with
    // interlocked operations; so is m_BaudRate, which is also changed and
    // sent to the adapter only under the device lock.

    IWDFDevice2 *m_FxDevice;  // no reference: the framework keeps its device alive
    PortIoQueue *m_Queue;     // the framework queue holds its reference

    IWDFRemoteTarget *m_CurrentTarget;  // counted; NULL when no adapter is current
    AdapterLink *m_CurrentLink;         // counted; NULL when no adapter is current
    // Every link that arrived and was not removed, newest first. Each listed
    // link is kept alive by a reference the list holds.
    ADAPTER_LIST_ENTRY m_Adapters;

    DWORD m_LegacyValueWritten;
    IWDFNamedPropertyStore2 *m_LegacyStore;
    PWSTR m_PdoName;

    volatile LONG m_BaudRate;
    volatile LONG m_OpenCount;
    WCHAR m_BoundId[BOUND_ID_CHARS];

    RingBuffer m_RingBuffer;
};
