// A growable array of trivially copyable values, for the buffers that grow from call to call:
// nothing in it throws or needs the interpreter lock, so it may grow while the lock is released. A
// failed allocation leaves the array as it was and returns false (or null); the caller reports
// MemoryError where it has the lock. Its storage comes from the C heap, or from the interpreter's
// raw allocator with frame::RawHeap (frame/raw_heap.hpp), which tracemalloc traces.
#pragma once
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <utility>

namespace frame {

struct CHeap {
    static void* resize(void* data, std::size_t bytes) noexcept { return std::realloc(data, bytes); }
    static void release(void* data) noexcept { std::free(data); }
};

// kFirst: the capacity of the first allocation, so that pushing value by value reallocates
// log2(n / kFirst) times. Heap: resize (realloc's contract) and release.
template <class T, std::size_t kFirst = 16, class Heap = CHeap>
class Growable {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "values are moved by realloc and never destroyed");
    static_assert(kFirst > 0);

public:
    // The most values an array can hold: their bytes fit in a ptrdiff_t, with room for one value
    // more, so that size() + 1 never overflows.
    static constexpr std::size_t kMaxSize = std::size_t(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T) - 1;

    Growable() noexcept = default;
    Growable(Growable&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Growable& operator=(Growable&& other) noexcept {
        if (this != &other) {
            Heap::release(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    Growable(const Growable&) = delete;
    Growable& operator=(const Growable&) = delete;
    ~Growable() { Heap::release(data_); }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }

    // Room for `count` values in all, those held kept: at least double the capacity, so that a run
    // of pushes costs amortised constant time. False when memory ran out (nothing changed).
    bool reserve(std::size_t count) noexcept {
        if (count <= capacity_) return true;
        if (count > kMaxSize) return false;
        std::size_t grown = capacity_ == 0 ? kFirst : 2 * capacity_;
        if (grown > kMaxSize) grown = kMaxSize;
        return reallocate(count > grown ? count : grown);
    }

    bool push_back(const T& value) noexcept {
        if (size_ == capacity_ && !reserve(size_ + 1)) return false;
        data_[size_++] = value;
        return true;
    }

    // `count` values, those held kept and any new ones unset; false when memory ran out. Within
    // the capacity the storage stays where it is, so values written past size() through data()
    // beforehand (a reserve, then a fill of end()) are the new ones.
    bool resize(std::size_t count) noexcept {
        if (!reserve(count)) return false;
        size_ = count;
        return true;
    }

    // Storage for exactly `count` values (at least one allocated), for an array rewritten whole on
    // each use: the values held are not kept, so a larger array is made afresh, not copied. Null
    // when memory ran out (the array is then empty).
    T* fresh(std::size_t count) noexcept {
        size_ = 0;
        if (count > capacity_ || data_ == nullptr) {
            if (count > kMaxSize) return nullptr;
            Heap::release(data_);
            data_ = nullptr;
            capacity_ = 0;
            if (!reallocate(count > 0 ? count : 1)) return nullptr;
        }
        size_ = count;
        return data_;
    }

    void clear() noexcept { size_ = 0; }

private:
    bool reallocate(std::size_t capacity) noexcept {
        void* data = Heap::resize(data_, capacity * sizeof(T));
        if (data == nullptr) return false;
        data_ = static_cast<T*>(data);
        capacity_ = capacity;
        return true;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace frame
