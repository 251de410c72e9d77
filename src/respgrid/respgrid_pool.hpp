// The kept-entry blocks that outlive a respgrid_cy call, for the next call to reuse. A call that
// gives its blocks back to the allocator sees the heap trimmed under it, and the next call pays a
// page fault for every fresh page its gather touches; so the blocks of finished calls wait here,
// as many as the recent calls needed (up to kMaxBytes), and the rest go back to the allocator.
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
    // The most the pool holds, 64 MiB of blocks: enough for the kept entries of a dense result of
    // 16384 channels by 300 rows, or of 5.5 million kept entries spread over any rows.
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
    static constexpr std::size_t kCapacity = kMaxBytes / sizeof(KeptBlock);
    // What "recent" means: the need of a call is remembered for the next kWindow to 2 kWindow calls
    // given back after it, then forgotten, and the blocks beyond what the calls since needed go back
    // to the allocator.
    static constexpr std::size_t kWindow = 16;

    BlockPool() noexcept = default;
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // Moves up to `wanted` blocks into `out` (the last given back first); how many it moved. They
    // count as held by a call until given back.
    std::size_t take(KeptBlock** out, std::size_t wanted) noexcept;

    // Tells the pool that a call made `count` blocks of its own (the pool was short), which count
    // as held by that call until given back.
    void made(std::size_t count) noexcept;

    // A call's end: its `count` blocks come back. The need the pool remembers is the most blocks
    // calls held at once. Keeps blocks[0..kept) while the pool holds no more than the need of the
    // recent calls, and returns `kept`; the caller frees the rest, after the call, so that no
    // thread waits on the lock for a free.
    std::size_t give(KeptBlock* const* blocks, std::size_t count) noexcept;

    // Moves into `out` (room for `room`) blocks the pool holds beyond what the recent calls needed,
    // for the caller to free; how many it moved (0 once the pool is within the need).
    std::size_t trim(KeptBlock** out, std::size_t room) noexcept;

    // The blocks held now (a snapshot: other threads may change it at once).
    std::size_t size() const noexcept;
    // The blocks the pool keeps at most now: the recent calls' need, within kCapacity (a snapshot).
    std::size_t target() const noexcept;

private:
    std::size_t target_locked() const noexcept;

    mutable PoolMutex mutex_;
    KeptBlock* blocks_[kCapacity] = {};
    std::size_t count_ = 0;
    std::size_t held_ = 0;         // blocks calls hold now, taken or made
    std::size_t need_now_ = 0;     // the most held at once in the current window
    std::size_t need_before_ = 0;  // and of the window before it
    std::size_t calls_ = 0;        // calls given back in the current window
};

// The process-wide pool of respgrid_cy's calls.
BlockPool& kept_block_pool() noexcept;

}  // namespace respgrid
