// The pending-signal clock of one respgrid_cy call: the work the call has done is counted wherever
// it is done (the native loops, with the interpreter lock or without it, and NumPy's whole-row
// operations once they return), and pending signals are looked for once about a period's worth
// has been done since the last look, so that Ctrl-C stops one long row as well as many short ones.
#pragma once
#include <Python.h>

#include "respgrid_channels.hpp"

#include <cstdint>

namespace respgrid {

// One unit is one element of one pass over a row. A period is a few milliseconds of the channel
// loop, the costliest work counted, and stays well below 50 ms where the passes fault in fresh
// pages.
inline constexpr Index kWorkPeriod = Index{1} << 19;

// What a look made in a release does once the signal handlers have run and raised nothing: takes
// again, with the lock held, the views that the loops go on reading (see Call). False with the
// error pending, and the loop then stops as for a handler that raised.
struct AfterLook {
    bool (*retake)(void* context) noexcept;
    void* context;
};

class WorkClock final : public Progress {
public:
    WorkClock() noexcept = default;
    WorkClock(const WorkClock&) = delete;
    WorkClock& operator=(const WorkClock&) = delete;

    // Counts `work` units. False, with the signal handler's exception pending, when a look found
    // one that raised; the caller then stops where it is.
    bool advance(Index work) noexcept override {
        done_ += work;
        if (done_ < kWorkPeriod) return true;
        done_ = 0;
        return look();
    }

    // How many looks the clock has made. A look may run a signal handler, which is Python code: a
    // view of memory that Python code can reach, taken before a look, is taken again after it
    // before it is read again (the call state's rule, respgrid_driver.hpp).
    std::uint64_t looks() const noexcept { return looks_; }

    // Releases the interpreter lock for its lifetime; `after` is run after each look meanwhile. A look meanwhile takes the lock back for the
    // look alone: other threads keep running between the looks, which are a period of work apart.
    class Unlocked {
    public:
        explicit Unlocked(WorkClock& clock, AfterLook after = {nullptr, nullptr}) noexcept : clock_(clock) {
            clock_.after_ = after;
            clock_.saved_ = PyEval_SaveThread();
        }
        Unlocked(const Unlocked&) = delete;
        Unlocked& operator=(const Unlocked&) = delete;
        ~Unlocked() {
            PyEval_RestoreThread(clock_.saved_);
            clock_.saved_ = nullptr;
            clock_.after_ = {nullptr, nullptr};
        }

    private:
        WorkClock& clock_;
    };

private:
    bool look() noexcept {
        ++looks_;
        if (saved_ == nullptr) return PyErr_CheckSignals() == 0;
        PyEval_RestoreThread(saved_);
        const bool go_on = PyErr_CheckSignals() == 0 && (after_.retake == nullptr || after_.retake(after_.context));
        saved_ = PyEval_SaveThread();
        return go_on;
    }

    Index done_ = 0;
    std::uint64_t looks_ = 0;
    PyThreadState* saved_ = nullptr;  // while the lock is released
    AfterLook after_{nullptr, nullptr};  // likewise
};

}  // namespace respgrid
