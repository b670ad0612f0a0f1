#include "ringbuffer.h"

RingBuffer::~RingBuffer()
{
    if (m_Base != nullptr) {
        delete[] m_Base;
    }
}

HRESULT RingBuffer::Initialize(_In_ SIZE_T BufferSize)
{
    if (BufferSize == 0) {
        return E_INVALIDARG;
    }

    BYTE *storage = new (std::nothrow) BYTE[BufferSize];
    if (storage == nullptr) {
        return E_OUTOFMEMORY;
    }

    // Prepared again after a release: the earlier storage is freed here rather
    // than reused, so the ring always has exactly the size asked for.
    delete[] m_Base;

    m_Size = BufferSize;
    m_Base = storage;
    m_End = m_Base + BufferSize;
    m_Head = m_Base;
    m_Tail = m_Base;
    return S_OK;
}

void RingBuffer::Reset()
{
    m_Head = m_Base;
    m_Tail = m_Base;
}
