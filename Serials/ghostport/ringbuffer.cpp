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

HRESULT RingBuffer::Read(_Out_writes_bytes_(BufferSize) BYTE *Buffer, _In_ SIZE_T BufferSize,
                         _Out_ SIZE_T *BytesCopied)
{
    // Without storage all positions are null, so the position test refuses it.
    if (Buffer == nullptr || BufferSize == 0 || !(m_Head < m_End)) {
        return E_UNEXPECTED;
    }

    SIZE_T availableData;
    GetAvailableData(&availableData);
    if (availableData == 0) {
        *BytesCopied = 0;
        return S_OK;
    }

    const SIZE_T n = (BufferSize < availableData) ? BufferSize : availableData;
    *BytesCopied = n;

    const SIZE_T toEnd = static_cast<SIZE_T>(m_End - m_Head);
    if (n > toEnd) {
        CopyMemory(Buffer, m_Head, toEnd);
        CopyMemory(Buffer + toEnd, m_Base + 1, n - toEnd - 1);
        m_Head = m_Base + (n - toEnd);
    } else {
        CopyMemory(Buffer, m_Head, n);
        m_Head += n;
        if (m_Head == m_End) {
            m_Head = m_Base;
        }
    }

    WUDF_TEST_DRIVER_ASSERT(m_Head < m_End);
    return S_OK;
}

HRESULT RingBuffer::Write(_In_reads_bytes_(DataSize) const BYTE *Data, _In_ SIZE_T DataSize)
{
    if (Data == nullptr || DataSize == 0 || !(m_Tail < m_End)) {
        return E_UNEXPECTED;
    }

    SIZE_T availableSpace;
    GetAvailableSpace(&availableSpace);

    // What does not fit is dropped from the end of the chunk: bytes already
    // buffered are never overwritten.
    const SIZE_T n = (DataSize < availableSpace) ? DataSize : availableSpace;
    if (n == 0) {
        return S_OK;
    }

    const SIZE_T toEnd = static_cast<SIZE_T>(m_End - m_Tail);
    if (n > toEnd) {
        CopyMemory(m_Tail, Data, toEnd);
        CopyMemory(m_Base, Data + toEnd, n - toEnd);
        m_Tail = m_Base + (n - toEnd);
    } else {
        CopyMemory(m_Tail, Data, n);
        m_Tail += n;
        if (m_Tail == m_End) {
            m_Tail = m_Base;
        }
    }

    WUDF_TEST_DRIVER_ASSERT(m_Tail < m_End);
    return S_OK;
}

void RingBuffer::Reset()
{
    m_Head = m_Base;
    m_Tail = m_Base;
}
