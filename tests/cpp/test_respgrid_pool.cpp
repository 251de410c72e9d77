// The kept-block pool of respgrid_cy: its order and bounds on one thread, then 16 threads taking,
// writing, checking and giving back blocks at once, each block marked with its holder so that a
// block handed to two threads at a time, or given back twice, shows. Built under ThreadSanitizer
// by make cpptest-tsan, which also reports any access to the pool outside its lock.
// Prints one line per failure and a summary line; exits non-zero on any failure.
#include "respgrid/respgrid_pool.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace {

using respgrid::BlockPool;
using respgrid::KeptBlock;

int g_failed = 0;
int g_passed = 0;

void check(bool ok, const char* what) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAIL %s\n", what);
    }
}

KeptBlock* new_block() { return static_cast<KeptBlock*>(std::malloc(sizeof(KeptBlock))); }

void single_thread() {
    BlockPool pool;
    KeptBlock* out[BlockPool::kCapacity + 8];
    check(pool.take(out, 4) == 0, "an empty pool gives nothing");

    std::vector<KeptBlock*> made;
    for (std::size_t i = 0; i < BlockPool::kCapacity + 5; ++i) made.push_back(new_block());
    const std::size_t kept = pool.give(made.data(), made.size());
    check(kept == BlockPool::kCapacity, "the pool keeps as many blocks as it has room for");
    check(pool.size() == BlockPool::kCapacity, "size counts the kept blocks");
    check(pool.give(made.data() + kept, 1) == 0, "a full pool keeps no more");
    for (std::size_t i = kept; i < made.size(); ++i) std::free(made[i]);

    check(pool.take(out, 3) == 3, "take moves as many as asked when the pool has them");
    check(out[0] == made[kept - 1] && out[1] == made[kept - 2] && out[2] == made[kept - 3],
          "the blocks given back last come out first");
    check(pool.give(out, 3) == 3, "blocks taken can be given back");
    const std::size_t all = pool.take(out, BlockPool::kCapacity + 8);
    check(all == BlockPool::kCapacity, "take stops at what the pool holds");
    std::set<KeptBlock*> distinct(out, out + all);
    check(distinct.size() == all, "no block is held twice");
    for (std::size_t i = 0; i < all; ++i) std::free(out[i]);
    check(pool.size() == 0, "the pool is empty once everything is taken");
}

// Each thread repeatedly takes a few blocks (making fresh ones where the pool is short), stamps them
// with its number, lets the others run, checks the stamps and gives them back, freeing what the
// pool does not keep: the pattern of KeptStore's calls.
void many_threads() {
    constexpr int kThreads = 16;
    constexpr int kRounds = 2000;
    BlockPool& pool = respgrid::kept_block_pool();
    std::atomic<int> stamp_errors{0};
    std::atomic<long> made{0}, freed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            KeptBlock* held[8];
            for (int round = 0; round < kRounds; ++round) {
                const std::size_t wanted = 1 + std::size_t((round + t) % 8);
                std::size_t n = pool.take(held, wanted);
                for (; n < wanted; ++n) {
                    held[n] = new_block();
                    made.fetch_add(1, std::memory_order_relaxed);
                }
                for (std::size_t i = 0; i < n; ++i) {
                    held[i]->columns[round % KeptBlock::kEntries] = t;
                    held[i]->values[0] = double(t);
                }
                std::this_thread::yield();
                for (std::size_t i = 0; i < n; ++i) {
                    if (held[i]->columns[round % KeptBlock::kEntries] != t || held[i]->values[0] != double(t)) {
                        stamp_errors.fetch_add(1, std::memory_order_relaxed);
                    }
                }
                const std::size_t kept = pool.give(held, n);
                for (std::size_t i = kept; i < n; ++i) {
                    std::free(held[i]);
                    freed.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    check(stamp_errors.load() == 0, "no block is held by two threads at once");

    KeptBlock* out[BlockPool::kCapacity + 1];
    const std::size_t left = pool.take(out, BlockPool::kCapacity + 1);
    check(left <= BlockPool::kCapacity, "the pool never holds more than its capacity");
    check(long(left) == made.load() - freed.load(), "every block made is either freed or in the pool");
    std::set<KeptBlock*> distinct(out, out + left);
    check(distinct.size() == left, "no block was given back twice");
    for (std::size_t i = 0; i < left; ++i) std::free(out[i]);
}

}  // namespace

int main() {
    single_thread();
    many_threads();
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
