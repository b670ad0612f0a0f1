// RingBuffer: the receive buffer of one virtual port. Bytes that arrive from
// the adapter are appended; an application's read takes them out. What does
// not fit is dropped, and a read never waits.
//
// The ring has no lock: its owner serialises every call.
#pragma once

#include <windows.h>

class RingBuffer
{
public:
    RingBuffer() = default;
    ~RingBuffer();

    RingBuffer(const RingBuffer &) = delete;
    RingBuffer &operator=(const RingBuffer &) = delete;

    HRESULT Initialize(_In_ SIZE_T BufferSize);

    // Bytes that can still be written. One byte of storage always stays free
    // so that a full ring can be told from an empty one.
    void GetAvailableSpace(_Out_ SIZE_T *AvailableSpace)
    {
        WUDF_TEST_DRIVER_ASSERT(AvailableSpace);

        // "Advancing m_Tail by one (with the wrap) lands on m_Head", written
        // with differences so that a ring without storage forms no pointer
        // from null.
        const bool full = (m_End - m_Tail == 1) ? (m_Head == m_Base) : (m_Head - m_Tail == 1);

        if (full) {
            *AvailableSpace = 0;
        } else if (m_Tail == m_Head) {
            *AvailableSpace = m_Size - 1;
        } else if (m_Tail > m_Head) {
            *AvailableSpace = (m_Size - 1) - static_cast<SIZE_T>(m_Tail - m_Head);
        } else {
            *AvailableSpace = static_cast<SIZE_T>(m_Head - m_Tail) - 1;
        }
    }

    // Bytes buffered. Unsigned wrap-around makes this 0 for a ring without
    // storage.
    void GetAvailableData(_Out_ SIZE_T *AvailableData)
    {
        WUDF_TEST_DRIVER_ASSERT(AvailableData);

        SIZE_T availableSpace;
        GetAvailableSpace(&availableSpace);
        *AvailableData = m_Size - availableSpace - 1;
    }

    // Inline (below): with a chunk of a few dozen bytes the call would cost
    // as much as the copy.
    HRESULT Read(_Out_writes_bytes_(BufferSize) BYTE *Buffer, _In_ SIZE_T BufferSize,
                 _Out_ SIZE_T *BytesCopied);
    HRESULT Write(_In_reads_bytes_(DataSize) const BYTE *Data, _In_ SIZE_T DataSize);
    void Reset();

private:
    // Lets tests look at the positions; not defined in the driver.
    friend struct RingBufferInspector;

    SIZE_T m_Size = 0;       // storage size in bytes
    BYTE *m_Base = nullptr;  // first byte of the storage, owned by the ring
    BYTE *m_End = nullptr;   // one past the last byte of the storage
    BYTE *m_Head = nullptr;  // next byte to hand out
    BYTE *m_Tail = nullptr;  // where the next byte arriving goes
};

inline HRESULT RingBuffer::Read(_Out_writes_bytes_(BufferSize) BYTE *Buffer, _In_ SIZE_T BufferSize,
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

inline HRESULT RingBuffer::Write(_In_reads_bytes_(DataSize) const BYTE *Data, _In_ SIZE_T DataSize)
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
