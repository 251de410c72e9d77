// respgrid_cy's channel loop alone, copy by copy: every row of a fixture that bench.py writes
// (write_loop_rows), block by block through each copy's fill_block as the module's loop runs it,
// without Python, the driver or the gather. The copies take turns, a stretch of repeats each, so
// that a host whose load drifts slows them alike. Prints one line per copy the CPU runs:
// "<name> <min us> <median us>" for all the rows once. A third argument times another of the
// row's loops instead, on the rows the scalar copy wrote: `keep` the gather of the kept entries
// (divide_and_keep by the row's sum), `fold` the fold of the row's magnitudes.
#include "harness.hpp"  // tests/cpp
#include "harness_respgrid.hpp"
#include "respgrid/respgrid_copies.hpp"  // generated: the copies this build has
#include "respgrid/respgrid_kernels.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

namespace {

using Index = std::ptrdiff_t;

using List = harness::SearchStore;

struct Row {
    List moved;
    const double *bounds_a, *bounds_b, *row_a, *row_b;
    double dE, dR;
};

// The file's doubles: rows, channels, reference channels; the channel energies; the reference
// axis; then per row the number of boundaries L, dE, dR, the moved boundaries, both reference
// energies' boundaries (L each) and the two reference rows.
std::vector<double> read_all(const char* path) {
    std::vector<double> d;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return d;
    double buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, sizeof(double), 4096, f)) > 0) d.insert(d.end(), buf, buf + got);
    std::fclose(f);
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: respgrid_loop_bench ROWS_FILE [REPEATS [fill|keep|fold]]\n");
        return 2;
    }
    const std::vector<double> d = read_all(argv[1]);
    if (d.size() < 3) {
        std::fprintf(stderr, "respgrid_loop_bench: cannot read %s\n", argv[1]);
        return 2;
    }
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 200;
    const std::string_view stage = argc > 3 ? argv[3] : "fill";
    const bool fill = stage == "fill", keep = stage == "keep";
    if (!fill && !keep && stage != "fold") {
        std::fprintf(stderr, "respgrid_loop_bench: no loop %s (fill, keep or fold)\n", argv[3]);
        return 2;
    }
    std::size_t p = 0;
    const Index n_rows = Index(d[0]), n = Index(d[1]), m = Index(d[2]);
    p = 3;
    const double* E_axis = &d[p];
    p += std::size_t(n);
    const List axis(&d[p], m);
    p += std::size_t(m);
    std::vector<Row> rows;
    for (Index r = 0; r < n_rows; ++r) {
        const Index L = Index(d[p]);
        const double dE = d[p + 1], dR = d[p + 2];
        p += 3;
        List moved(&d[p], L);
        p += std::size_t(L);
        const double* a = &d[p];
        const double* b = &d[p + std::size_t(L)];
        p += 2 * std::size_t(L);
        const double* ra = &d[p];
        const double* rb = &d[p + std::size_t(m)];
        p += 2 * std::size_t(m);
        rows.push_back({std::move(moved), a, b, ra, rb, dE, dR});
    }

    struct Timed {
        const char* name;
        const kernels::RespgridKernels* table;
        std::vector<double> seconds;
    };
    std::vector<Timed> copies;
    for (const auto& copy : harness::copies(kernels::kRespgridCopies, true)) {
        if (copy.runs) copies.push_back({copy.name, copy.table, {}});
    }
    static kernels::BlockScratch scratch;
    std::vector<double> out(static_cast<std::size_t>(n));
    double check = 0.0;
    const auto fill_row = [&](const kernels::RespgridKernels& table, const Row& r, double* o) {
        const kernels::ChannelRow row{axis.view(), r.row_a, r.row_b, r.moved.view(), r.bounds_a, r.bounds_b,
                                      r.dE, r.dR};
        kernels::BlockState state;
        for (Index first = 0; first < n; first += Index(kernels::kBlock)) {
            const Index count = std::min(Index(kernels::kBlock), n - first);
            table.fill_block(row, E_axis + first, std::size_t(count), scratch, state, o + first);
        }
        check += o[std::size_t(n) / 2];
    };
    // The other loops' rows, as the scalar copy writes them, each with its finite sum.
    std::vector<double> written, sums;
    std::vector<std::int32_t> columns(static_cast<std::size_t>(n));
    std::vector<double> values(static_cast<std::size_t>(n));
    if (!fill) {
        written.resize(rows.size() * std::size_t(n));
        for (std::size_t k = 0; k < rows.size(); ++k) {
            fill_row(kernels::scalar::kRespgrid, rows[k], written.data() + k * std::size_t(n));
        }
        for (std::size_t k = 0; k < rows.size(); ++k) {
            double sum = 0.0;
            for (Index c = 0; c < n; ++c) {
                const double v = written[k * std::size_t(n) + std::size_t(c)];
                if (!std::isnan(v)) sum += v;
            }
            sums.push_back(sum != 0.0 ? sum : 1.0);
        }
    }
    const auto run_rows = [&](const Timed& copy) {
        for (std::size_t k = 0; k < rows.size(); ++k) {
            if (fill) {
                fill_row(*copy.table, rows[k], out.data());
                continue;
            }
            const double* row = written.data() + k * std::size_t(n);
            if (keep) {
                check += double(copy.table->divide_and_keep(row, std::size_t(n), 0, sums[k], columns.data(), values.data()));
            } else {
                double smallest = std::numeric_limits<double>::infinity(), largest = 0.0;
                copy.table->fold_magnitudes(row, std::size_t(n), smallest, largest);
                check += smallest + largest;
            }
        }
    };
    // Each copy in turn for a stretch of repeats, after a few untimed ones: the module runs one copy
    // only, whose branches and caches are warm, and the turns spread a host's drift over all.
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        for (Timed& copy : copies) {
            for (int warm = 0; warm < 5; ++warm) run_rows(copy);
            for (int rep = 0; rep < std::max(1, repeats / kRounds); ++rep) {
                const auto start = std::chrono::steady_clock::now();
                run_rows(copy);
                copy.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        }
    }
    for (Timed& copy : copies) {
        std::sort(copy.seconds.begin(), copy.seconds.end());
        std::printf("%s %.1f %.1f\n", copy.name, copy.seconds.front() * 1e6, copy.seconds[copy.seconds.size() / 2] * 1e6);
    }
    volatile double kept = check;  // the loops' results stay in use
    (void)kept;
    return 0;
}
