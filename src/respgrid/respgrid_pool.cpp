#include "respgrid_pool.hpp"

#include <algorithm>

namespace respgrid {

// std::mutex::lock reports only errors that a correctly used mutex cannot have (a deadlock on a
// lock this thread already holds, or one held past its destruction), so these stay noexcept.
std::size_t BlockPool::take(KeptBlock** out, std::size_t wanted) noexcept {
    const std::lock_guard<PoolMutex> hold(mutex_);
    const std::size_t n = std::min(wanted, count_);
    for (std::size_t i = 0; i < n; ++i) out[i] = blocks_[--count_];
    held_ += n;
    need_now_ = std::max(need_now_, held_);
    return n;
}

void BlockPool::made(std::size_t count) noexcept {
    const std::lock_guard<PoolMutex> hold(mutex_);
    held_ += count;
    need_now_ = std::max(need_now_, held_);
}

std::size_t BlockPool::give(KeptBlock* const* blocks, std::size_t count) noexcept {
    const std::lock_guard<PoolMutex> hold(mutex_);
    held_ -= std::min(count, held_);
    if (++calls_ == kWindow) {
        need_before_ = need_now_;
        need_now_ = held_;
        calls_ = 0;
    }
    const std::size_t target = target_locked();
    const std::size_t n = count_ >= target ? 0 : std::min(count, target - count_);
    for (std::size_t i = 0; i < n; ++i) blocks_[count_++] = blocks[i];
    return n;
}

std::size_t BlockPool::trim(KeptBlock** out, std::size_t room) noexcept {
    const std::lock_guard<PoolMutex> hold(mutex_);
    const std::size_t target = target_locked();
    const std::size_t n = count_ <= target ? 0 : std::min(room, count_ - target);
    for (std::size_t i = 0; i < n; ++i) out[i] = blocks_[--count_];
    return n;
}

std::size_t BlockPool::size() const noexcept {
    const std::lock_guard<PoolMutex> hold(mutex_);
    return count_;
}

std::size_t BlockPool::target() const noexcept {
    const std::lock_guard<PoolMutex> hold(mutex_);
    return target_locked();
}

std::size_t BlockPool::target_locked() const noexcept {
    return std::min(kCapacity, std::max(need_now_, need_before_));
}

namespace {

// Constant-initialised (the lock's constructor is constexpr), so there is no first-use guard and
// no order of initialisation to think about.
constinit BlockPool g_kept_block_pool;

}  // namespace

BlockPool& kept_block_pool() noexcept { return g_kept_block_pool; }

}  // namespace respgrid
