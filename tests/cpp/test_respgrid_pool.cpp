// The kept-block pool of respgrid_cy: its order and bounds on one thread, then 16 threads taking,
// writing, checking and giving back blocks at once, each block marked with its holder so that a
// block handed to two threads at a time, or given back twice, shows. Built under ThreadSanitizer
// by make cpptest-tsan, which also reports any access to the pool outside its lock.
// Prints one line per failure and a summary line; exits non-zero on any failure.
#include "harness.hpp"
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

KeptBlock* new_block() { return static_cast<KeptBlock*>(std::malloc(sizeof(KeptBlock))); }

// A call's end as KeptStore has it: its blocks given back, the rest freed, then the pool's excess.
std::size_t end_call(BlockPool& pool, std::vector<KeptBlock*>& blocks) {
    const std::size_t kept = pool.give(blocks.data(), blocks.size());
    for (std::size_t i = kept; i < blocks.size(); ++i) std::free(blocks[i]);
    KeptBlock* spare[16];
    for (std::size_t n; (n = pool.trim(spare, 16)) > 0;) {
        for (std::size_t i = 0; i < n; ++i) std::free(spare[i]);
    }
    blocks.clear();
    return kept;
}

// One call of `need` blocks: those the pool has, the rest made; returns how many it took.
std::size_t start_call(BlockPool& pool, std::vector<KeptBlock*>& blocks, std::size_t need) {
    blocks.resize(need);
    const std::size_t taken = pool.take(blocks.data(), need);
    for (std::size_t i = taken; i < need; ++i) blocks[i] = new_block();
    pool.made(need - taken);
    return taken;
}

void single_thread(harness::Tally& t) {
    BlockPool pool;
    std::vector<KeptBlock*> out(8);
    t.check(pool.take(out.data(), 4) == 0, "an empty pool gives nothing");

    // The first call's blocks are all kept: it is the need the pool knows.
    std::vector<KeptBlock*> call;
    start_call(pool, call, 100);
    const std::vector<KeptBlock*> made = call;
    t.check(end_call(pool, call) == 100 && pool.size() == 100, "a call's blocks are kept for the next");
    t.check(pool.take(out.data(), 3) == 3, "take moves as many as asked when the pool has them");
    t.check(out[0] == made[99] && out[1] == made[98] && out[2] == made[97],
          "the blocks given back last come out first");
    std::vector<KeptBlock*> back(out.begin(), out.begin() + 3);
    t.check(end_call(pool, back) == 3, "blocks taken can be given back");

    // A call of the same size runs on the pool's blocks alone, and leaves the pool as it was.
    t.check(start_call(pool, call, 100) == 100, "a call as large as the last takes every block from the pool");
    t.check(pool.size() == 0, "the pool is empty while its blocks are lent");
    end_call(pool, call);
    t.check(pool.size() == 100, "they all come back");
    std::set<KeptBlock*> distinct(made.begin(), made.end());
    start_call(pool, call, 100);
    t.check(std::set<KeptBlock*>(call.begin(), call.end()) == distinct, "no block is held twice, none lost");
    end_call(pool, call);

    // Two calls side by side need what both hold at once.
    std::vector<KeptBlock*> other;
    const std::size_t first = start_call(pool, call, 100), second = start_call(pool, other, 100);
    t.check(first == 100 && second == 0, "the second call beside the first makes its own blocks");
    end_call(pool, call);
    end_call(pool, other);
    t.check(pool.size() == 200, "two calls at once leave the blocks of both");

    // Small calls after that: the large need is remembered for one to two windows, then the pool
    // holds what the small calls need and the rest is freed.
    const auto small_call = [&] {
        start_call(pool, call, 2);
        end_call(pool, call);
    };
    for (std::size_t c = 0; c < BlockPool::kWindow - 2; ++c) small_call();
    t.check(pool.size() == 200, "a recent large need keeps its blocks");
    for (std::size_t c = 0; c < 2 * BlockPool::kWindow; ++c) small_call();
    t.check(pool.size() == 2 && pool.target() == 2, "a need no call has had for two windows is forgotten");

    // Never more than the bound, however large the call.
    start_call(pool, call, BlockPool::kCapacity + 5);
    t.check(end_call(pool, call) == BlockPool::kCapacity, "the pool keeps no more than its capacity");
    t.check(pool.size() == BlockPool::kCapacity && pool.target() == BlockPool::kCapacity,
          "size counts the kept blocks, up to the bound");
    t.check(BlockPool::kCapacity * sizeof(KeptBlock) <= BlockPool::kMaxBytes, "the bound is in bytes");
    std::vector<KeptBlock*> all(BlockPool::kCapacity + 8);
    const std::size_t left = pool.take(all.data(), all.size());
    t.check(left == BlockPool::kCapacity, "take stops at what the pool holds");
    t.check(std::set<KeptBlock*>(all.begin(), all.begin() + left).size() == left, "no block is held twice");
    for (std::size_t i = 0; i < left; ++i) std::free(all[i]);
    t.check(pool.size() == 0, "the pool is empty once everything is taken");
}

// Each thread repeatedly takes a few blocks (making fresh ones where the pool is short), stamps them
// with its number, lets the others run, checks the stamps and gives them back, freeing what the
// pool does not keep and what it trims: the pattern of KeptStore's calls.
void many_threads(harness::Tally& t) {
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
                const std::size_t taken = pool.take(held, wanted);
                std::size_t n = taken;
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
                pool.made(n - taken);
                const std::size_t kept = pool.give(held, n);
                for (std::size_t i = kept; i < n; ++i) {
                    std::free(held[i]);
                    freed.fetch_add(1, std::memory_order_relaxed);
                }
                KeptBlock* spare[4];
                for (std::size_t excess; (excess = pool.trim(spare, 4)) > 0;) {
                    for (std::size_t i = 0; i < excess; ++i) std::free(spare[i]);
                    freed.fetch_add(long(excess), std::memory_order_relaxed);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    t.check(stamp_errors.load() == 0, "no block is held by two threads at once");

    t.check(pool.size() <= 8 * kThreads, "the pool holds no more than the threads held at once");
    std::vector<KeptBlock*> out(BlockPool::kCapacity + 1);
    const std::size_t left = pool.take(out.data(), out.size());
    t.check(left <= BlockPool::kCapacity, "the pool never holds more than its capacity");
    t.check(long(left) == made.load() - freed.load(), "every block made is either freed or in the pool");
    std::set<KeptBlock*> distinct(out.begin(), out.begin() + left);
    t.check(distinct.size() == left, "no block was given back twice");
    for (std::size_t i = 0; i < left; ++i) std::free(out[i]);
}

}  // namespace

int main() {
    harness::Tally t;
    single_thread(t);
    many_threads(t);
    std::printf("%lld passed, %lld failed\n", t.passed(), t.failed());
    return t.failed() == 0 ? 0 : 1;
}
