// The port's receive ring: scripted edge cases with exact positions, a
// randomised comparison against a plain queue, and the fatal assertions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "win32/winfaults.h"
#include "ringbuffer.h"

// The allocation-failure rows ask for SIZE_MAX bytes; the sanitizers'
// allocators must answer that with null as the plain one does.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

// Declared a friend by RingBuffer: reads the positions the tests check.
struct RingBufferInspector {
    // ThreadSanitizer takes its defaults from its own hook, so the same option is repeated for it.
    static bool HasStorage(const RingBuffer &r) { return r.m_Base != nullptr; }
    static SIZE_T Size(const RingBuffer &r) { return r.m_Size; }
    static const BYTE *Base(const RingBuffer &r) { return r.m_Base; }
    // The state of a ring that has no storage: zero size and every pointer null. A fresh ring must
    // be in it, and so must a ring whose first Initialize was refused.
    static bool AllNull(const RingBuffer &r)
    {
        return r.m_Size == 0 && r.m_Base == nullptr && r.m_End == nullptr && r.m_Head == nullptr &&
               r.m_Tail == nullptr;
    }
    // End must sit one past the last storage byte. The checks below rely on it as the wrap point.
    static bool EndMatchesSize(const RingBuffer &r) { return r.m_End == r.m_Base + r.m_Size; }
    // Head and Tail are given as offsets from Base, so scripted rows can name positions as small
    // integers. They only mean something while storage exists.
    static SIZE_T Head(const RingBuffer &r) { return static_cast<SIZE_T>(r.m_Head - r.m_Base); }
    static SIZE_T Tail(const RingBuffer &r) { return static_cast<SIZE_T>(r.m_Tail - r.m_Base); }
};

namespace {

using Inspect = RingBufferInspector;

// Preset into result variables before a call, so a call that leaves them alone can be told apart
// from one that wrote them. No case here expects this value as a real count.
constexpr SIZE_T kUntouched = 0xDEADBEEF;
// Fills read buffers past the asked length. Any byte that no longer holds it shows the read wrote
// beyond what it reported.
constexpr BYTE kGuard = 0xCC;
// Given as the head offset of a step to demand a ring without storage. The tail offset is then
// ignored.
constexpr int kNoStorage = -1;

// Checks what the queries report and where the positions are.
void ExpectState(RingBuffer &ring, SIZE_T data, int head, int tail)
{
    SIZE_T gotData = kUntouched;
    ring.GetAvailableData(&gotData);
    EXPECT_EQ(gotData, data) << "buffered bytes";

    // Without storage, only the data count and the all-null state are checked. The space query and
    // the offsets are skipped.
    if (head == kNoStorage) {
        EXPECT_TRUE(Inspect::AllNull(ring)) << "ring should be without storage";
        return;
    }
    ASSERT_TRUE(Inspect::HasStorage(ring));
    EXPECT_TRUE(Inspect::EndMatchesSize(ring));
    SIZE_T gotSpace = kUntouched;
    ring.GetAvailableSpace(&gotSpace);
    // One storage byte always stays unused so a full ring differs from an empty one, hence Size -
    // 1 - data. With 8 bytes and 3 buffered, space is 4.
    EXPECT_EQ(gotSpace, Inspect::Size(ring) - 1 - data) << "available space";
    EXPECT_EQ(Inspect::Head(ring), static_cast<SIZE_T>(head)) << "head offset";
    EXPECT_EQ(Inspect::Tail(ring), static_cast<SIZE_T>(tail)) << "tail offset";
}

// ---- Scripted cases ----------------------------------------------------------

enum class Op { Init, Write, WriteNull, Read, ReadNull, Reset };

// One call of a scripted row together with the state it must leave. The helpers below build it so
// each step fits in a short expression.
struct Step {
    Op op;
    SIZE_T len;               // Init: storage size; Write: bytes offered; Read: length asked
    HRESULT hr;
    std::vector<BYTE> got;    // Read: the bytes it must hand out
    SIZE_T data;              // buffered afterwards
    int head, tail;           // offsets afterwards, or kNoStorage
    std::vector<BYTE> storage;  // if not empty: the whole storage afterwards

    // Rvalue-qualified, so it chains only onto a freshly built step inside a row, as in Write(3,
    // ...).Storage({...}).
    Step &&Storage(std::vector<BYTE> s) &&
    {
        storage = std::move(s);
        return std::move(*this);
    }
};

Step Init(SIZE_T size, HRESULT hr, SIZE_T data, int head, int tail)
{
    return {Op::Init, size, hr, {}, data, head, tail, {}};
}
// Writes offer bytes numbered on from 1 across the whole row, so a read names
// exactly which bytes survived.
Step Write(SIZE_T len, HRESULT hr, SIZE_T data, int head, int tail)
{
    return {Op::Write, len, hr, {}, data, head, tail, {}};
}
// The null-buffer variants always expect E_UNEXPECTED, so a row gives only the length and the
// state that must remain.
Step WriteNull(SIZE_T len, SIZE_T data, int head, int tail)
{
    return {Op::WriteNull, len, E_UNEXPECTED, {}, data, head, tail, {}};
}
Step Read(SIZE_T len, HRESULT hr, std::vector<BYTE> got, SIZE_T data, int head, int tail)
{
    return {Op::Read, len, hr, std::move(got), data, head, tail, {}};
}
Step ReadNull(SIZE_T len, SIZE_T data, int head, int tail)
{
    return {Op::ReadNull, len, E_UNEXPECTED, {}, data, head, tail, {}};
}
// Reset returns nothing, so hr is never checked for this op.
Step Reset(SIZE_T data, int head, int tail) { return {Op::Reset, 0, S_OK, {}, data, head, tail, {}}; }

struct Case {
    const char *label;
    std::vector<Step> steps;
};

// Trace of "two bytes of storage hold one byte": Write(2) offers bytes 1 and 2 but only 1 fits, so
// tail is 1. Read returns {1} and head becomes 1. Write(1) offers byte 3, since byte 2 used up its
// number. Byte 3 lands at offset 1 and the tail wraps to 0. Read then returns {3}.
const std::vector<Case> &Cases()
{
    // N abbreviates kNoStorage so rows stay short.
    constexpr int N = kNoStorage;
    // Built once, on first use. Trace of "write across the end": after five bytes are read, head
    // and tail are both 5. Write(6) offers bytes 6 to 11. Bytes 6, 7 and 8 fill offsets 5 to 7,
    // and bytes 9, 10 and 11 go to offsets 0 to 2, so the tail ends at 3. Offsets 3 and 4 still
    // hold bytes 4 and 5 from the first write.
    static const std::vector<Case> cases = {
        {"constructed ring has no storage",
         {Read(4, E_UNEXPECTED, {}, 0, N, N), Write(4, E_UNEXPECTED, 0, N, N), Reset(0, N, N),
          Read(4, E_UNEXPECTED, {}, 0, N, N)}},
        {"Initialize(0) leaves the ring without storage",
         {Init(0, E_INVALIDARG, 0, N, N), Write(3, E_UNEXPECTED, 0, N, N)}},
        {"Initialize(0) keeps earlier storage and its data",
         {Init(8, S_OK, 0, 0, 0), Write(3, S_OK, 3, 0, 3), Init(0, E_INVALIDARG, 3, 0, 3),
          Read(8, S_OK, {1, 2, 3}, 0, 3, 3)}},
        {"failed allocation keeps earlier storage and its data",
         {Init(8, S_OK, 0, 0, 0), Write(3, S_OK, 3, 0, 3), Init(SIZE_MAX, E_OUTOFMEMORY, 3, 0, 3),
          Read(8, S_OK, {1, 2, 3}, 0, 3, 3)}},
        {"failed allocation on a ring without storage keeps it so",
         {Init(SIZE_MAX, E_OUTOFMEMORY, 0, N, N), Read(1, E_UNEXPECTED, {}, 0, N, N)}},
        {"one byte of storage is empty and full at once",
         {Init(1, S_OK, 0, 0, 0), Write(1, S_OK, 0, 0, 0), Read(1, S_OK, {}, 0, 0, 0)}},
        {"two bytes of storage hold one byte",
         {Init(2, S_OK, 0, 0, 0), Write(2, S_OK, 1, 0, 1), Read(2, S_OK, {1}, 0, 1, 1), Write(1, S_OK, 1, 1, 0),
          Read(1, S_OK, {3}, 0, 0, 0)}},
        {"overfilling keeps the oldest bytes and drops the newest",
         {Init(8, S_OK, 0, 0, 0), Write(10, S_OK, 7, 0, 7), Write(1, S_OK, 7, 0, 7),
          Read(10, S_OK, {1, 2, 3, 4, 5, 6, 7}, 0, 7, 7)}},
        {"write ending exactly at the end wraps the tail",
         {Init(8, S_OK, 0, 0, 0), Write(5, S_OK, 5, 0, 5), Read(5, S_OK, {1, 2, 3, 4, 5}, 0, 5, 5),
          Write(3, S_OK, 3, 5, 0).Storage({1, 2, 3, 4, 5, 6, 7, 8}), Read(3, S_OK, {6, 7, 8}, 0, 0, 0)}},
        {"write across the end splits at the end of the storage",
         {Init(8, S_OK, 0, 0, 0), Write(5, S_OK, 5, 0, 5), Read(5, S_OK, {1, 2, 3, 4, 5}, 0, 5, 5),
          Write(6, S_OK, 6, 5, 3).Storage({9, 10, 11, 4, 5, 6, 7, 8}),
          Read(6, S_OK, {6, 7, 8, 9, 10, 11}, 0, 3, 3)}},
        {"filling across the end stops one byte before the head",
         {Init(8, S_OK, 0, 0, 0), Write(5, S_OK, 5, 0, 5), Read(5, S_OK, {1, 2, 3, 4, 5}, 0, 5, 5),
          Write(9, S_OK, 7, 5, 4), Write(1, S_OK, 7, 5, 4),
          Read(8, S_OK, {6, 7, 8, 9, 10, 11, 12}, 0, 4, 4)}},
        {"reads hand out at most what is buffered and keep the rest",
         {Init(8, S_OK, 0, 0, 0), Write(5, S_OK, 5, 0, 5), Read(2, S_OK, {1, 2}, 3, 2, 5),
          Read(10, S_OK, {3, 4, 5}, 0, 5, 5), Read(4, S_OK, {}, 0, 5, 5)}},
        {"read ending exactly at the end wraps the head",
         {Init(8, S_OK, 0, 0, 0), Write(7, S_OK, 7, 0, 7), Read(6, S_OK, {1, 2, 3, 4, 5, 6}, 1, 6, 7),
          Write(3, S_OK, 4, 6, 2), Read(2, S_OK, {7, 8}, 2, 0, 2), Read(4, S_OK, {9, 10}, 0, 2, 2)}},
        {"zero lengths and null buffers are refused",
         {Init(8, S_OK, 0, 0, 0), Write(3, S_OK, 3, 0, 3), Write(0, E_UNEXPECTED, 3, 0, 3), WriteNull(2, 3, 0, 3),
          Read(0, E_UNEXPECTED, {}, 3, 0, 3), ReadNull(2, 3, 0, 3), Read(3, S_OK, {1, 2, 3}, 0, 3, 3)}},
        {"reset discards buffered bytes",
         {Init(8, S_OK, 0, 0, 0), Write(5, S_OK, 5, 0, 5), Read(2, S_OK, {1, 2}, 3, 2, 5), Reset(0, 0, 0),
          Read(4, S_OK, {}, 0, 0, 0), Write(2, S_OK, 2, 0, 2), Read(4, S_OK, {6, 7}, 0, 2, 2)}},
        {"Initialize again takes new empty storage of the new size",
         {Init(8, S_OK, 0, 0, 0), Write(5, S_OK, 5, 0, 5), Init(4, S_OK, 0, 0, 0), Write(5, S_OK, 3, 0, 3),
          Read(8, S_OK, {6, 7, 8}, 0, 3, 3)}},
    };
    return cases;
}

TEST(RingBufferTest, ScriptedCases)
{
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.label);
        // Each case starts from a default-constructed ring and its own byte numbering.
        RingBuffer ring;
        BYTE next = 1;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            switch (s.op) {
            case Op::Init:
                EXPECT_EQ(ring.Initialize(s.len), s.hr);
                break;
            case Op::Write:
            case Op::WriteNull: {
                std::vector<BYTE> src(s.len);
                for (BYTE &b : src) {
                    b = next++;
                }
                // WriteNull builds and numbers src as well, then passes null, so the numbers it
                // took never appear in any read.
                EXPECT_EQ(ring.Write(s.op == Op::Write ? src.data() : nullptr, s.len), s.hr);
                break;
            }
            case Op::Read:
            case Op::ReadNull: {
                // Four guard bytes follow the asked length. Even a zero-length read gets a
                // four-byte buffer to catch stray writes.
                std::vector<BYTE> dst(s.len + 4, kGuard);
                SIZE_T count = kUntouched;
                EXPECT_EQ(ring.Read(s.op == Op::Read ? dst.data() : nullptr, s.len, &count), s.hr);
                if (s.hr == S_OK) {
                    // ASSERT leaves the whole test here, so a wrong count skips the remaining
                    // cases instead of slicing dst with it.
                    ASSERT_EQ(count, s.got.size());
                    EXPECT_EQ(std::vector<BYTE>(dst.begin(), dst.begin() + count), s.got);
                    EXPECT_EQ(std::vector<BYTE>(dst.begin() + count, dst.end()),
                              std::vector<BYTE>(dst.size() - count, kGuard))
                        << "read wrote past what it reported";
                } else {
                    // A refused read must not report a count of any kind.
                    EXPECT_EQ(count, kUntouched) << "failed read wrote its count";
                }
                break;
            }
            case Op::Reset:
                ring.Reset();
                break;
            }
            // The state is checked after every step, refused ones included, so a refused call must
            // leave the positions as they were.
            ExpectState(ring, s.data, s.head, s.tail);
            // Only rows that chained Storage compare raw storage bytes, including stale bytes
            // outside the buffered range.
            if (!s.storage.empty()) {
                ASSERT_EQ(Inspect::Size(ring), s.storage.size());
                EXPECT_EQ(std::vector<BYTE>(Inspect::Base(ring), Inspect::Base(ring) + s.storage.size()), s.storage);
            }
        }
    }
}

// ---- Randomised comparison with a plain queue --------------------------------

// Runs `ops` random operations on a ring of `size` bytes and a std::deque
// holding what the ring should, and compares them after every step. Lengths
// favour the boundaries: exactly to the end of the storage, exactly the free
// space or the buffered count, one more than that, one byte.
void RunAgainstModel(SIZE_T size, unsigned seed, int ops)
{
    SCOPED_TRACE("size " + std::to_string(size) + ", seed " + std::to_string(seed));
    // A fixed seed makes each run repeatable from the size and seed in the trace.
    std::mt19937 rng(seed);
    // Both bounds are inclusive.
    auto uniform = [&](SIZE_T lo, SIZE_T hi) { return std::uniform_int_distribution<SIZE_T>(lo, hi)(rng); };

    RingBuffer ring;
    ASSERT_EQ(ring.Initialize(size), S_OK);
    std::deque<BYTE> model;
    // With size 1 the capacity is 0, so every write stores nothing and every read returns nothing.
    const SIZE_T capacity = size - 1;
    BYTE next = 0;
    int wraps = 0;

    for (int i = 0; i < ops; ++i) {
        // Roughly 2% resets, 2% refused calls, 48% writes and 48% reads, so the ring keeps filling
        // and draining.
        const SIZE_T choice = uniform(0, 99);
        if (choice < 2) {
            ring.Reset();
            model.clear();
        } else if (choice < 4) {
            // Refused calls change nothing.
            BYTE byte = 0;
            SIZE_T count = kUntouched;
            ASSERT_EQ(ring.Write(&byte, 0), E_UNEXPECTED);
            ASSERT_EQ(ring.Write(nullptr, 1), E_UNEXPECTED);
            ASSERT_EQ(ring.Read(&byte, 0, &count), E_UNEXPECTED);
            ASSERT_EQ(ring.Read(nullptr, 1, &count), E_UNEXPECTED);
            // Neither refused read may write the count.
            ASSERT_EQ(count, kUntouched);
        } else if (choice < 52) {
            const SIZE_T free = capacity - model.size();
            SIZE_T len;
            switch (uniform(0, 5)) {
            // Size minus tail is never zero because the tail stays below size. The free-space
            // choices can be zero, though, when the ring is full.
            case 0: len = size - Inspect::Tail(ring); break;
            case 1: len = free; break;
            case 2: len = free + 1; break;
            case 3: len = 1; break;
            default: len = uniform(1, 2 * size); break;
            }
            // Zero-length writes are refused, so a zero length chosen above becomes one byte.
            if (len == 0) {
                len = 1;
            }
            const SIZE_T tailBefore = Inspect::Tail(ring);
            std::vector<BYTE> src(len);
            for (BYTE &b : src) {
                b = next++;
            }
            ASSERT_EQ(ring.Write(src.data(), len), S_OK);
            // The ring keeps the oldest bytes and drops what does not fit, so the model takes only
            // the first min(len, free) offered.
            const SIZE_T stored = std::min(len, free);
            model.insert(model.end(), src.begin(), src.begin() + static_cast<std::ptrdiff_t>(stored));
            // Counts writes that reach or pass the storage end. With size 8, tail 5 and 3 stored,
            // 5 + 3 = 8, so the tail wraps to 0 and the write counts.
            if (stored != 0 && tailBefore + stored >= size) {
                ++wraps;
            }
        } else {
            SIZE_T len;
            switch (uniform(0, 5)) {
            case 0: len = size - Inspect::Head(ring); break;
            case 1: len = model.size(); break;
            case 2: len = model.size() + 1; break;
            case 3: len = 1; break;
            default: len = uniform(1, 2 * size); break;
            }
            // Same guard as for writes: an empty ring makes model.size() zero, and zero-length
            // reads are refused.
            if (len == 0) {
                len = 1;
            }
            std::vector<BYTE> dst(len + 4, kGuard);
            SIZE_T count = kUntouched;
            ASSERT_EQ(ring.Read(dst.data(), len, &count), S_OK);
            // A read hands out at most what is buffered, in the order it was written.
            const SIZE_T expected = std::min(len, static_cast<SIZE_T>(model.size()));
            ASSERT_EQ(count, expected);
            for (SIZE_T k = 0; k < count; ++k) {
                ASSERT_EQ(dst[k], model.front()) << "byte " << k << " of a read of " << len;
                model.pop_front();
            }
            for (SIZE_T k = count; k < dst.size(); ++k) {
                ASSERT_EQ(dst[k], kGuard) << "read wrote past what it reported";
            }
        }

        SIZE_T data = kUntouched, space = kUntouched;
        ring.GetAvailableData(&data);
        ring.GetAvailableSpace(&space);
        ASSERT_EQ(data, model.size()) << "after op " << i;
        ASSERT_EQ(space, capacity - model.size()) << "after op " << i;
        ASSERT_LT(Inspect::Head(ring), size);
        ASSERT_LT(Inspect::Tail(ring), size);
        // The positions must agree with the count. With size 8, head 6 and tail 2, (2 + 8 - 6) % 8
        // = 4 bytes are buffered.
        ASSERT_EQ((Inspect::Tail(ring) + size - Inspect::Head(ring)) % size, model.size());
    }
    // A one-byte ring never stores a byte, so it cannot wrap.
    if (size > 1) {
        EXPECT_GT(wraps, 10) << "the run should wrap the storage many times";
    }
}

TEST(RingBufferTest, MatchesQueueModelUnderRandomOperations)
{
    // Sizes 1 and 2 cover the smallest capacities, and 4096 covers long runs without a wrap per
    // write.
    for (SIZE_T size : {1, 2, 3, 8, 13, 4096}) {
        for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
            RunAgainstModel(size, seed, 20000);
            // ASSERTs inside RunAgainstModel return only from that function, so this stops after
            // the first failing run.
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

// ---- Fatal assertions ----------------------------------------------------------

struct AssertReport {
    std::string expression;
    std::string file;
    int line;
};

// Installed as the assert handler. Throwing unwinds out of the failing call instead of ending the
// process, and carries what the handler was given.
[[noreturn]] void ThrowReport(const char *expression, const char *file, int line)
{
    throw AssertReport{expression, file, line};
}

class AssertHook
{
public:
    // Swaps in ThrowReport for the hook's lifetime, and the destructor puts back whichever handler
    // was set before. The hook is built inside CatchAssert, so a report thrown from f is caught
    // before the hook is destroyed.
    AssertHook() : m_previous(winplat::faults::SetAssertHandler(&ThrowReport)) {}
    ~AssertHook() { winplat::faults::SetAssertHandler(m_previous); }

private:
    winplat::faults::AssertHandler m_previous;
};

template <typename F>
AssertReport CatchAssert(F &&f)
{
    AssertHook hook;
    try {
        f();
    } catch (const AssertReport &report) {
        return report;
    }
    // Reached only when f returned normally. The empty report returned here also makes the
    // caller's field checks fail.
    ADD_FAILURE() << "no assertion fired";
    return {};
}

TEST(RingBufferTest, NullResultPointersAreFatalAssertions)
{
    RingBuffer empty;
    RingBuffer ready;
    ASSERT_EQ(ready.Initialize(8), S_OK);
    // Both a ring without storage and one with storage must assert, so the check cannot depend on
    // storage.
    for (RingBuffer *ring : {&empty, &ready}) {
        AssertReport space = CatchAssert([&] { ring->GetAvailableSpace(nullptr); });
        EXPECT_EQ(space.expression, "AvailableSpace");
        EXPECT_NE(space.file.find("ringbuffer.h"), std::string::npos) << space.file;
        EXPECT_GT(space.line, 0);

        AssertReport data = CatchAssert([&] { ring->GetAvailableData(nullptr); });
        EXPECT_EQ(data.expression, "AvailableData");
        EXPECT_NE(data.file.find("ringbuffer.h"), std::string::npos) << data.file;
    }
}

TEST(RingBufferDeathTest, AssertionEndsTheProcessWithItsReport)
{
    // The threadsafe style re-runs the test binary for the death statement instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without a hook installed, the process must end and print the assertion's expression, file
    // and line in this form.
    EXPECT_DEATH(
        {
            RingBuffer ring;
            ring.GetAvailableData(nullptr);
        },
        "Assertion failed: AvailableData, file .*ringbuffer\\.h, line [0-9]+");
}

}  // namespace
