// Write-then-read of one chunk through the port's ring, beside the copies it
// cannot avoid: one memcpy in, one memcpy out.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ringbuffer.h"

namespace {

constexpr SIZE_T kRingSize = 262144;  // the port's ring

// Chunks on cache-line boundaries, so that every run measures the same
// alignment instead of wherever the heap happened to put a small vector.
class Chunk
{
public:
    explicit Chunk(size_t n) : m_bytes(n + kLine)
    {
        const auto address = reinterpret_cast<uintptr_t>(m_bytes.data());
        m_data = m_bytes.data() + (kLine - address % kLine) % kLine;
        for (size_t i = 0; i < n; ++i) {
            m_data[i] = static_cast<BYTE>(i * 31 + 7);
        }
    }
    BYTE *data() { return m_data; }

private:
    static constexpr size_t kLine = 64;
    std::vector<BYTE> m_bytes;
    BYTE *m_data;
};

void BM_RingWriteRead(benchmark::State &state)
{
    const SIZE_T chunk = static_cast<SIZE_T>(state.range(0));
    RingBuffer ring;
    if (ring.Initialize(kRingSize) != S_OK) {
        state.SkipWithError("Initialize failed");
        return;
    }
    Chunk src(chunk);
    Chunk dst(chunk);
    for (auto _ : state) {
        SIZE_T count = 0;
        ring.Write(src.data(), chunk);
        ring.Read(dst.data(), chunk, &count);
        benchmark::DoNotOptimize(count);
        benchmark::ClobberMemory();
    }
    if (std::memcmp(src.data(), dst.data(), chunk) != 0) {
        state.SkipWithError("ring returned other bytes");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk));
}

void BM_OneMemcpy(benchmark::State &state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    Chunk src(chunk);
    Chunk dst(chunk);
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        std::memcpy(dst.data(), src.data(), chunk);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk));
}

void BM_TwoMemcpy(benchmark::State &state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    Chunk src(chunk);
    Chunk mid(chunk);
    Chunk dst(chunk);
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        std::memcpy(mid.data(), src.data(), chunk);
        benchmark::ClobberMemory();
        std::memcpy(dst.data(), mid.data(), chunk);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk));
}

// The same two copies through a middle block of the ring's size, walked as the
// ring walks its storage: the memory footprint of the ring without its
// bookkeeping, to tell cache effects from the ring's own cost.
void BM_TwoMemcpyRingSized(benchmark::State &state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    Chunk src(chunk);
    Chunk block(kRingSize);
    Chunk dst(chunk);
    size_t offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        std::memcpy(block.data() + offset, src.data(), chunk);
        benchmark::ClobberMemory();
        std::memcpy(dst.data(), block.data() + offset, chunk);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        offset += chunk;
        if (offset + chunk > kRingSize) {
            offset = 0;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk));
}

}  // namespace

BENCHMARK(BM_RingWriteRead)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_OneMemcpy)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_TwoMemcpy)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_TwoMemcpyRingSized)->Arg(64)->Arg(512)->Arg(4096);

BENCHMARK_MAIN();
