// frame::Growable: values kept across growth, a request beyond what can be held refused with the
// array unchanged, fresh storage for arrays rewritten whole, and ownership that moves.
// Prints one line per failure and a summary line; exits non-zero on any failure.
#include "frame/growable.hpp"
#include "harness.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

using harness::Tally;

// Pushed one by one past several reallocations, then grown by reserve and resize: every value kept.
void check_growth(Tally& t) {
    frame::Growable<std::int32_t, 4> a;
    t.check(a.empty() && a.data() == nullptr && a.capacity() == 0, "a new array holds nothing");
    // Once a push fails, the && stops further pushes, so one refusal leaves `pushed` false to the
    // end.
    bool pushed = true;
    for (std::int32_t i = 0; i < 1000; ++i) pushed = pushed && a.push_back(i * 7);
    // The size test comes first because && then skips every a[i] if the array came out short, so
    // the loop never reads past it.
    bool kept = a.size() == 1000 && a.capacity() >= 1000;
    for (std::int32_t i = 0; i < 1000; ++i) kept = kept && a[std::size_t(i)] == i * 7;
    t.check(pushed && kept, "pushed values survive each reallocation");
    // 6993 is 999 * 7, the last value pushed.
    t.check(a.reserve(5000) && a.capacity() >= 5000 && a.size() == 1000 && a[999] == 6993,
            "reserve grows the room, not the size");
    t.check(a.resize(3000) && a.size() == 3000 && a[0] == 0 && a[999] == 6993, "resize keeps what was held");
    // The earlier reserve left room for at least 5000, so slots 3000 to 3009 lie inside the
    // storage although the size is still 3000.
    std::int32_t* const room = a.data();
    for (std::size_t i = 3000; i < 3010; ++i) a.end()[i - 3000] = std::int32_t(i);
    t.check(a.resize(3010) && a.data() == room && a[3000] == 3000 && a[3009] == 3009,
            "resize within the room keeps values written past the end beforehand");
    a.clear();
    t.check(a.empty() && a.capacity() >= 5000, "clear keeps the room");
}

// More than a ptrdiff_t's worth of bytes: refused, the array as it was.
void check_refusal(Tally& t) {
    frame::Growable<double> a;
    t.check(a.push_back(1.5) && a.push_back(2.5), "two values pushed");
    const std::size_t capacity = a.capacity();
    using Doubles = frame::Growable<double>;
    // Multiplied by 8 bytes in a 64-bit size_t, each of the last two counts wraps to 2^64 - 8, so
    // the limit has to be tested on the count and not on the product.
    for (const std::size_t count : {Doubles::kMaxSize + 1, std::size_t(-1), std::size_t(-1) / 2}) {
        const bool refused = !a.reserve(count) && !a.resize(count);
        t.check(refused && a.size() == 2 && a.capacity() == capacity && a[1] == 2.5,
                "reserve(" + std::to_string(count) + ") refused, the array unchanged");
    }
    frame::Growable<double> b;
    t.check(b.fresh(Doubles::kMaxSize + 1) == nullptr && b.empty(), "fresh beyond the limit gives null");
}

// The requests run on one array in the order 0, 100, 50, 10000, since each expectation depends on
// the room left by the one before.
void check_fresh(Tally& t) {
    frame::Growable<double> a;
    double* zero = a.fresh(0);
    // Null is how fresh reports a refusal, so an empty request must still return a real pointer.
    t.check(zero != nullptr && a.size() == 0, "fresh(0) gives storage all the same");
    double* first = a.fresh(100);
    t.check(first != nullptr && a.size() == 100 && a.capacity() >= 100, "fresh(100)");
    for (std::size_t i = 0; i < 100; ++i) first[i] = double(i);
    t.check(a.fresh(50) == first && a.size() == 50, "a smaller fresh reuses the storage");
    double* larger = a.fresh(10000);
    larger[9999] = 1.0;
    t.check(larger != nullptr && a.size() == 10000, "a larger fresh makes new storage");
}

void check_move(Tally& t) {
    frame::Growable<int> a;
    for (int i = 0; i < 40; ++i) a.push_back(i);
    const int* held = a.data();
    frame::Growable<int> b(std::move(a));
    t.check(b.data() == held && b.size() == 40 && a.data() == nullptr && a.empty(), "a move takes the storage");
    frame::Growable<int> c;
    // Gives c a block of its own, so that the assignment has old storage to replace.
    c.push_back(5);
    c = std::move(b);
    t.check(c.data() == held && c[39] == 39 && b.data() == nullptr, "a move assignment frees the old storage");
    int sum = 0;
    for (const int v : c) sum += v;
    // 0 + 1 + ... + 39 = 39 * 40 / 2 = 780.
    t.check(sum == 780, "iteration sees every value");
}

// Every block the heap handed out is given back once, through moves, regrowth and fresh storage.
struct CountingHeap {
    static inline long live = 0;
    static void* resize(void* data, std::size_t bytes) noexcept {
        void* out = std::realloc(data, bytes);
        // Only a first allocation, from null, adds a block. Regrowth swaps one block for another,
        // and a failed realloc leaves the old one valid, so neither changes the count.
        if (out != nullptr && data == nullptr) ++live;
        return out;
    }
    static void release(void* data) noexcept {
        // Arrays that were moved from hold null, and releasing that must not lower the count.
        if (data != nullptr) --live;
        std::free(data);
    }
};

void check_heap(Tally& t) {
    {
        frame::Growable<double, 2, CountingHeap> a, b;
        for (int i = 0; i < 100; ++i) a.push_back(double(i));
        b.fresh(10);
        b.fresh(1000);
        t.check(CountingHeap::live == 2, "one block per array, however often it grew");
        // b's own block is released here, taking the count from 2 to 1; the move construction
        // below only hands a's block on to c.
        b = std::move(a);
        frame::Growable<double, 2, CountingHeap> c(std::move(b));
        t.check(CountingHeap::live == 1 && c.size() == 100 && c[99] == 99.0, "a move gives the old block back");
    }
    // Read after the inner scope closes, because c's destructor has to return the last block
    // first.
    t.check(CountingHeap::live == 0, "every block given back at the end");
}

}  // namespace

int main() {
    Tally t;
    // The checks share nothing but the tally, so their order does not matter; only check_heap
    // touches the heap counter, which it expects to start at 0.
    check_growth(t);
    check_refusal(t);
    check_fresh(t);
    check_move(t);
    check_heap(t);
    std::printf("growable array: %lld passed, %lld failed\n", t.passed(), t.failed());
    return t.failed() == 0 ? 0 : 1;
}
