// Class objects and creators of the small COM class library.
#pragma once

#include "atlbase.h"

// Module objects, defined once by each library that uses the class library.
extern ATL::CAtlComModule _AtlComModule;
extern ATL::CAtlDllModule _AtlModule;

namespace ATL {

// Makes objects of class T (a COM map class), refusing aggregation.
template <class T>
class CComNoAggCreator {
public:
    static HRESULT WINAPI CreateInstance(void *pv, REFIID riid, LPVOID *ppv)
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        if (pv != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        CComObject<T> *p = nullptr;
        HRESULT hr = CComObject<T>::CreateInstance(&p);
        if (FAILED(hr)) {
            return hr;
        }
        hr = p->QueryInterface(riid, ppv);
        if (FAILED(hr)) {
            delete p;
        }
        return hr;
    }
};

// The class object: IClassFactory over one object creator.
class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    virtual ~CComClassFactory() = default;

    STDMETHOD(CreateInstance)(IUnknown *pUnkOuter, REFIID riid, void **ppvObj) override
    {
        if (ppvObj == nullptr) {
            return E_POINTER;
        }
        *ppvObj = nullptr;
        if (pUnkOuter != nullptr && !IsEqualGUID(riid, IID_IUnknown)) {
            return CLASS_E_NOAGGREGATION;
        }
        return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
    }

    STDMETHOD(LockServer)(BOOL fLock) override
    {
        if (fLock) {
            _AtlModule.Lock();
        } else {
            _AtlModule.Unlock();
        }
        return S_OK;
    }

    void SetVoid(void *pv) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC *>(pv); }

    _ATL_CREATORFUNC *m_pfnCreateInstance = nullptr;
};

// Makes the class object for an object creator passed as pv.
class CComClassFactoryCreator {
public:
    static HRESULT WINAPI CreateInstance(void *pv, REFIID riid, LPVOID *ppv)
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        CComObject<CComClassFactory> *p = nullptr;
        HRESULT hr = CComObject<CComClassFactory>::CreateInstance(&p);
        if (FAILED(hr)) {
            return hr;
        }
        p->SetVoid(pv);
        hr = p->QueryInterface(riid, ppv);
        if (FAILED(hr)) {
            delete p;
        }
        return hr;
    }
};

}  // namespace ATL
