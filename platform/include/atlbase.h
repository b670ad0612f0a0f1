// A small COM class library: critical sections with an initialised flag,
// object roots with interlocked reference counts, COM maps, object creation,
// class factories, the class table and the module objects, and CComPtr.
#pragma once

#include <new>

#include "unknwn.h"

namespace ATL {

class CComCriticalSection {
public:
    CComCriticalSection() : m_sec{} {}
    HRESULT Init()
    {
        if (!InitializeCriticalSectionEx(&m_sec, 0, 0)) {
            return HRESULT_FROM_WIN32(GetLastError());
        }
        return S_OK;
    }
    HRESULT Term()
    {
        DeleteCriticalSection(&m_sec);
        return S_OK;
    }
    HRESULT Lock()
    {
        EnterCriticalSection(&m_sec);
        return S_OK;
    }
    HRESULT Unlock()
    {
        LeaveCriticalSection(&m_sec);
        return S_OK;
    }
    CRITICAL_SECTION m_sec;
};

// Deleted at destruction only if it was initialised.
class CComSafeDeleteCriticalSection : public CComCriticalSection {
public:
    ~CComSafeDeleteCriticalSection()
    {
        if (m_bInitialized) {
            Term();
        }
    }
    HRESULT Init()
    {
        HRESULT hr = CComCriticalSection::Init();
        if (SUCCEEDED(hr)) {
            m_bInitialized = true;
        }
        return hr;
    }
    bool m_bInitialized = false;
};

struct CComMultiThreadModel {
    static ULONG Increment(LONG volatile *p) { return (ULONG)InterlockedIncrement(p); }
    static ULONG Decrement(LONG volatile *p) { return (ULONG)InterlockedDecrement(p); }
    typedef CComSafeDeleteCriticalSection AutoDeleteCriticalSection;
};

// One entry of a COM map: the interface id and how to reach that interface
// from the object.
struct _ATL_INTMAP_ENTRY {
    const IID *piid;
    IUnknown *(*pfnGet)(void *pThis);
};

class CComObjectRootBase {
public:
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}

    // IUnknown is answered with the first entry; any other id is matched
    // against the map in order; a match is returned with a reference added.
    static HRESULT InternalQueryInterface(void *pThis, const _ATL_INTMAP_ENTRY *pEntries, REFIID iid,
                                          void **ppvObject)
    {
        if (ppvObject == nullptr) {
            return E_POINTER;
        }
        *ppvObject = nullptr;
        if (pEntries == nullptr || pEntries->piid == nullptr) {
            return E_NOINTERFACE;
        }
        if (IsEqualGUID(iid, IID_IUnknown)) {
            IUnknown *unk = pEntries->pfnGet(pThis);
            unk->AddRef();
            *ppvObject = unk;
            return S_OK;
        }
        for (const _ATL_INTMAP_ENTRY *e = pEntries; e->piid != nullptr; ++e) {
            if (IsEqualGUID(iid, *e->piid)) {
                IUnknown *unk = e->pfnGet(pThis);
                unk->AddRef();
                *ppvObject = unk;
                return S_OK;
            }
        }
        return E_NOINTERFACE;
    }

    LONG m_dwRef = 0;
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
public:
    ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
    ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
    HRESULT _AtlInitialConstruct() { return m_critsec.Init(); }
    void Lock() { m_critsec.Lock(); }
    void Unlock() { m_critsec.Unlock(); }
    bool IsLockInitialized() const { return m_critsec.m_bInitialized; }

private:
    typename ThreadModel::AutoDeleteCriticalSection m_critsec;
};

#define BEGIN_COM_MAP(x)                                                                   \
public:                                                                                    \
    typedef x _ComMapClass;                                                                \
    HRESULT _InternalQueryInterface(REFIID iid, void **ppvObject)                          \
    {                                                                                      \
        return this->InternalQueryInterface(static_cast<void *>(this), _GetEntries(), iid, \
                                            ppvObject);                                    \
    }                                                                                      \
    IUnknown *GetUnknown() { return _GetEntries()->pfnGet(static_cast<void *>(this)); }    \
    static const ::ATL::_ATL_INTMAP_ENTRY *_GetEntries()                                   \
    {                                                                                      \
        static const ::ATL::_ATL_INTMAP_ENTRY _entries[] = {
#define COM_INTERFACE_ENTRY(i)                                                     \
    {&__uuidof(i), [](void *p) -> IUnknown * {                                     \
         return static_cast<i *>(static_cast<_ComMapClass *>(p));                  \
     }},
#define END_COM_MAP()    \
    {nullptr, nullptr}}; \
    return _entries;     \
    }

// The object a COM map class becomes: adds IUnknown on top of it.
template <class Base>
class CComObject : public Base {
public:
    CComObject() = default;
    virtual ~CComObject() { this->FinalRelease(); }

    STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() override
    {
        ULONG l = this->InternalRelease();
        if (l == 0) {
            delete this;
        }
        return l;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void **ppvObject) override
    {
        return this->_InternalQueryInterface(iid, ppvObject);
    }
    template <class Q>
    HRESULT QueryInterface(Q **pp)
    {
        return QueryInterface(__uuidof(Q), reinterpret_cast<void **>(pp));
    }

    // A new object with a reference count of 0 and an initialised lock.
    static HRESULT WINAPI CreateInstance(CComObject<Base> **pp)
    {
        if (pp == nullptr) {
            return E_POINTER;
        }
        *pp = nullptr;
        auto *p = new (std::nothrow) CComObject<Base>();
        if (p == nullptr) {
            return E_OUTOFMEMORY;
        }
        HRESULT hr = p->_AtlInitialConstruct();
        if (SUCCEEDED(hr)) {
            hr = p->FinalConstruct();
        }
        if (FAILED(hr)) {
            delete p;
            return hr;
        }
        *pp = p;
        return S_OK;
    }
};

template <class T>
class CComPtr {
public:
    CComPtr() = default;
    CComPtr(T *p) : p(p)
    {
        if (p != nullptr) {
            p->AddRef();
        }
    }
    CComPtr(const CComPtr &o) : CComPtr(o.p) {}
    ~CComPtr() { Release(); }
    CComPtr &operator=(T *q)
    {
        if (q != nullptr) {
            q->AddRef();
        }
        Release();
        p = q;
        return *this;
    }
    CComPtr &operator=(const CComPtr &o) { return *this = o.p; }
    void Release()
    {
        T *t = p;
        if (t != nullptr) {
            p = nullptr;
            t->Release();
        }
    }
    T *Detach()
    {
        T *t = p;
        p = nullptr;
        return t;
    }
    void Attach(T *q)
    {
        Release();
        p = q;
    }
    operator T *() const { return p; }
    T *operator->() const { return p; }
    T **operator&() { return &p; }
    bool operator!() const { return p == nullptr; }
    template <class Q>
    HRESULT QueryInterface(Q **pp) const
    {
        return p->QueryInterface(__uuidof(Q), reinterpret_cast<void **>(pp));
    }

    T *p = nullptr;
};

// ---- Modules ----------------------------------------------------------------

// Set when a module object cannot initialise its critical section; the
// library then refuses to load.
class CAtlBaseModule {
public:
    static inline bool m_bInitFailed = false;
};

// Holds the module-wide critical section used around class-object creation.
class CAtlComModule {
public:
    CAtlComModule()
    {
        if (FAILED(m_csObjMap.Init())) {
            CAtlBaseModule::m_bInitFailed = true;
        }
    }
    CComSafeDeleteCriticalSection m_csObjMap;
};

// The module lock count raised and lowered by IClassFactory::LockServer.
class CAtlDllModule {
public:
    CAtlDllModule()
    {
        if (FAILED(m_csStaticData.Init())) {
            CAtlBaseModule::m_bInitFailed = true;
        }
    }
    LONG Lock() { return InterlockedIncrement(&m_nLockCnt); }
    LONG Unlock() { return InterlockedDecrement(&m_nLockCnt); }
    LONG GetLockCount() const { return m_nLockCnt; }

    CComSafeDeleteCriticalSection m_csStaticData;
    LONG m_nLockCnt = 0;
};

// ---- Class table ----------------------------------------------------------------

typedef HRESULT(WINAPI _ATL_CREATORFUNC)(void *pv, REFIID riid, LPVOID *ppv);

struct _ATL_OBJMAP_ENTRY {
    const CLSID *pclsid;
    HRESULT(WINAPI *pfnUpdateRegistry)(BOOL bRegister);
    _ATL_CREATORFUNC *pfnGetClassObject;  // makes the class object; pv is pfnCreateInstance
    _ATL_CREATORFUNC *pfnCreateInstance;  // makes an object of the class
    IUnknown *pCF;                        // the cached class object
    void(WINAPI *pfnObjectMain)(bool bStarting);
};

}  // namespace ATL

using ATL::CComPtr;
