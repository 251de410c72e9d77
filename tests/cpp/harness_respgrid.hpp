// The respgrid part of the C++ harness: a searched list as the module keeps it, for the kernel
// tests and the loop benchmark.
#pragma once
#include "respgrid/respgrid_kernels.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace harness {

// A list of values with NaN beside them, and its search bound (the running maximum, NaN as +inf)
// with -inf and +inf beside it.
struct SearchStore {
    using Index = std::ptrdiff_t;
    std::vector<double> values, bound;
    Index length;

    SearchStore(const double* v, Index n) : values(std::size_t(n) + 2), bound(std::size_t(n) + 2), length(n) {
        constexpr double kInf = std::numeric_limits<double>::infinity();
        values.front() = values.back() = std::numeric_limits<double>::quiet_NaN();
        bound.front() = -kInf;
        bound.back() = kInf;
        double top = -kInf;
        for (Index i = 0; i < n; ++i) {
            values[std::size_t(i) + 1] = v[i];
            top = std::isnan(v[i]) ? kInf : (v[i] > top ? v[i] : top);
            bound[std::size_t(i) + 1] = top;
        }
    }
    explicit SearchStore(const std::vector<double>& v) : SearchStore(v.data(), Index(v.size())) {}

    kernels::SearchList view() const { return {values.data() + 1, bound.data() + 1, length}; }
    const double* at() const { return values.data() + 1; }
    // The first k with !(x > values[k]), length if none: the straightforward linear scan.
    Index scan(double x) const {
        Index k = 0;
        while (k < length && x > at()[k]) ++k;
        return k;
    }
};

}  // namespace harness
