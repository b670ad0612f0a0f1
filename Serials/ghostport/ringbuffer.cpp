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

    // Taking the whole length asked for is the usual case; as a predicted
    // branch it keeps the new head independent of the writer's tail.
    SIZE_T n = BufferSize;
    if (n > availableData) [[unlikely]] {
        if (availableData == 0) {
            *BytesCopied = 0;
            return S_OK;
        }
        n = availableData;
    }
    *BytesCopied = n;

    // The new position is stored before copying, from values already in
    // hand, so the next call on the ring need not wait for the copy.
    BYTE *const head = m_Head;
    const SIZE_T toEnd = static_cast<SIZE_T>(m_End - head);
    if (n > toEnd) {
        m_Head = m_Base + (n - toEnd);
        CopyMemory(Buffer, head, toEnd);
        CopyMemory(Buffer + toEnd, m_Base, n - toEnd);
    } else {
        m_Head = (n == toEnd) ? m_Base : head + n;
        CopyMemory(Buffer, head, n);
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
    // buffered are never overwritten. Storing the whole chunk is the usual case.
    SIZE_T n = DataSize;
    if (n > availableSpace) [[unlikely]] {
        if (availableSpace == 0) {
            return S_OK;
        }
        n = availableSpace;
    }

    // Position first, then the copies, as in Read.
    BYTE *const tail = m_Tail;
    const SIZE_T toEnd = static_cast<SIZE_T>(m_End - tail);
    if (n > toEnd) {
        m_Tail = m_Base + (n - toEnd);
        CopyMemory(tail, Data, toEnd);
        CopyMemory(m_Base, Data + toEnd, n - toEnd);
    } else {
        m_Tail = (n == toEnd) ? m_Base : tail + n;
        CopyMemory(tail, Data, n);
    }

    WUDF_TEST_DRIVER_ASSERT(m_Tail < m_End);
    return S_OK;
}

void RingBuffer::Reset()
{
    m_Head = m_Base;
    m_Tail = m_Base;
}
