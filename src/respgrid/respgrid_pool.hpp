// The kept-entry blocks that outlive a respgrid_cy call, for the next call to reuse. A call that
// gives its blocks back to the allocator sees the heap trimmed under it, and the next call pays a
// page fault for every fresh page its gather touches; so the blocks of finished calls wait here.
//
// The pool is shared by every thread of the process and has a lock of its own, so it is sound
// without the interpreter lock (a free-threaded interpreter has none). Nothing done under the pool's
// lock calls into the interpreter, allocates or frees: a thread holding the interpreter lock that
// waits for the pool's lock therefore never waits on a thread that in turn waits for the
// interpreter lock. Plain C++ (no Python header) so that it can be tested on its own threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace respgrid {

#if defined(_WIN32)
// MinGW's win32 thread model has no std::mutex: a slim reader/writer lock, taken exclusively only,
// which Windows initialises statically as well.
class PoolMutex {
public:
    void lock() noexcept { AcquireSRWLockExclusive(&lock_); }
    void unlock() noexcept { ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
using PoolMutex = std::mutex;
#endif

// A block of kept entries (column, value), made with the raw allocator by its first user.
struct KeptBlock {
    static constexpr std::ptrdiff_t kEntries = 4096;
    std::int32_t columns[kEntries];
    double values[kEntries];
};

class BlockPool {
public:
    // Enough for the kept entries of a few thousand rows (48 KiB a block), so an idle process holds
    // at most this much.
    static constexpr std::size_t kCapacity = 64;

    BlockPool() noexcept = default;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // Moves up to `wanted` blocks into `out` (the last given back first); how many it moved.
    std::size_t take(KeptBlock** out, std::size_t wanted) noexcept;

    // Keeps blocks[0..count) as far as there is room; how many it kept (the first ones). The
    // caller frees the rest, after the call, so that no thread waits on the lock for a free.
    std::size_t give(KeptBlock* const* blocks, std::size_t count) noexcept;

    // The blocks held now (a snapshot: other threads may change it at once).
    std::size_t size() const noexcept;

private:
    mutable PoolMutex mutex_;
    KeptBlock* blocks_[kCapacity] = {};
    std::size_t count_ = 0;
};

// The process-wide pool of respgrid_cy's calls.
BlockPool& kept_block_pool() noexcept;

}  // namespace respgrid
