// The exact sum under many relabellings of the samples at once. The cells,
// their rows, cuts, children and prior do not depend on the labels (see
// SumRecord), so the recursion over cells runs once (record_sum()) and each
// relabelling then needs, per cell, only the rows of sample 1 in it and left
// of each of its cuts, the emissions of state differ from those counts, and
// the sums that hold them, in the record's order of cells (children first).
// The relabellings go through together in lanes: a count, an emission or a
// sum is a short vector with one entry per relabelling, and a cell's counts
// come from one pass over its rows for all of them.
#include "search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace qv {

namespace {

// Relabellings in one pass, and the most memory their sums per cell may
// take. A pass holds a multiple of `block` lanes (the last ones repeat the
// first relabelling where there are fewer), so that the loops over lanes
// run in blocks of a fixed length the compiler can keep in registers.
const int most_lanes = 64;
const int block = 8;
const double most_lane_bytes = 64.0 * 1024 * 1024;

// to[w] += from[w] over `width` lanes, a multiple of the block.
inline void add_lanes(int* to, const int* from, std::size_t width) {
    for (std::size_t w = 0; w < width; w += block) {
        for (int q = 0; q < block; ++q) to[w + q] += from[w + q];
    }
}

// The log-gamma values of the emissions, for every count of rows: per
// fraction class j, lgamma(m + A_j) (`left`) and lgamma(m + B_j) (`right`),
// and lgamma(m + precision) (`total`); lbeta(A_j, B_j) as they give it.
//
// A cell of at most `small` rows sums its cuts' terms of state differ
// without an exponential each: the log-gamma values of counts up to `small`
// are also kept as exp(lgamma(m + A_j) - (slope_j m + at0_j)), their
// distance below the chord from m = 0 to the most rows, up to `small`, of
// a cell the class j cuts (`linear_left`, `linear_right`, at most 1,
// lgamma being convex). A term's four values
// take counts that add up to the cell's rows, so the chords add up to a
// line the term shares with every relabelling, and the term is that
// line's exponential (a weight of the cut) times four table values. Their
// product is at least exp(-1.39 small) (four distances of at most
// small / 4 log 4 each), which stays far above the smallest double.
//
// The terms lgamma(c + precision) + lgamma(d + precision) of a cell's counts
// (c, d) are kept the same way: exp of their distance below their chord,
// inverted (`linear_total`, at least 1), so that a message of such a cell
// needs no exponential either (see send_linear()).
struct Tables {
    std::size_t stride = 0;
    std::vector<double> left, right, total, none;
    int small = 0;
    std::vector<double> linear_left, linear_right, linear_total;
    std::vector<double> slope_left, slope_right, at0_left, at0_right;
    double slope_total = 0.0, at0_total = 0.0;
};

const int most_linear_rows = 480;

Tables make_tables(const SumRecord& record) {
    Tables t;
    t.stride = static_cast<std::size_t>(record.rows) + 1;
    const std::size_t classes = record.terms.size();
    // Per fraction class, the most rows of a cell it cuts: no count it
    // meets is larger. Fine classes (cuts moved off ties) often cut only
    // small cells.
    std::vector<int> reach(classes, -1);
    for (const SumRecord::Cell& cell : record.cells) {
        for (std::size_t i = cell.first_cut; i < cell.last_cut; ++i) {
            int& r = reach[static_cast<std::size_t>(record.cuts[i].fraction)];
            r = std::max(r, cell.rows);
        }
    }
    t.left.assign(classes * t.stride, 0.0);
    t.right.assign(classes * t.stride, 0.0);
    t.total.resize(t.stride);
    t.none.assign(classes, 0.0);
    const double precision = record.prior.precision;
    for (std::size_t m = 0; m < t.stride; ++m) t.total[m] = std::lgamma(m + precision);
    for (std::size_t j = 0; j < classes; ++j) {
        const FractionTerms& terms = record.terms[j];
        double* left = t.left.data() + j * t.stride;
        double* right = t.right.data() + j * t.stride;
        for (int m = 0; m <= reach[j]; ++m) {
            left[m] = std::lgamma(m + terms.a);
            right[m] = std::lgamma(m + terms.b);
        }
        if (reach[j] >= 0) t.none[j] = (left[0] + right[0]) - t.total[0];
    }
    t.small = std::min(record.rows, most_linear_rows);
    if (t.small < 1) return t;
    const std::size_t width = static_cast<std::size_t>(t.small) + 1;
    t.linear_left.assign(classes * width, 0.0);
    t.linear_right.assign(classes * width, 0.0);
    t.linear_total.resize(width);
    t.at0_total = t.total[0];
    t.slope_total = (t.total[t.small] - t.total[0]) / t.small;
    for (std::size_t m = 0; m < width; ++m) {
        t.linear_total[m] = std::exp((t.slope_total * m + t.at0_total) - t.total[m]);
    }
    t.slope_left.assign(classes, 0.0);
    t.slope_right.assign(classes, 0.0);
    t.at0_left.assign(classes, 0.0);
    t.at0_right.assign(classes, 0.0);
    for (std::size_t j = 0; j < classes; ++j) {
        // The chord over the counts the class meets in the cells these
        // tables sum.
        const int top = std::min(reach[j], t.small);
        if (top < 0) continue;
        const double* left = t.left.data() + j * t.stride;
        const double* right = t.right.data() + j * t.stride;
        t.at0_left[j] = left[0];
        t.at0_right[j] = right[0];
        if (top > 0) {
            t.slope_left[j] = (left[top] - left[0]) / top;
            t.slope_right[j] = (right[top] - right[0]) / top;
        }
        for (int m = 0; m <= top; ++m) {
            t.linear_left[j * width + m] = std::exp(left[m] - (t.slope_left[j] * m + t.at0_left[j]));
            t.linear_right[j * width + m] =
                std::exp(right[m] - (t.slope_right[j] * m + t.at0_right[j]));
        }
    }
    return t;
}

// log(sum over i < m of exp(x[i * lanes + w])) for each lane w, into out[w],
// from the lane's largest term: a NaN anywhere, or a largest term that is
// not finite, is the result, as the exact sum carries them.
void lane_sums(const double* x, std::size_t m, int lanes, double* out, std::vector<double>& top,
               std::vector<unsigned char>& nan) {
    top.assign(static_cast<std::size_t>(lanes), negative_infinity);
    nan.assign(static_cast<std::size_t>(lanes), 0);
    for (std::size_t i = 0; i < m; ++i) {
        const double* row = x + i * lanes;
        for (int w = 0; w < lanes; ++w) {
            const double v = row[w];
            if (v > top[w]) top[w] = v;
            if (v != v) nan[w] = 1;
        }
    }
    for (int w = 0; w < lanes; ++w) out[w] = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double* row = x + i * lanes;
        for (int w = 0; w < lanes; ++w) out[w] += std::exp(row[w] - top[w]);
    }
    for (int w = 0; w < lanes; ++w) {
        if (nan[w]) {
            out[w] = std::numeric_limits<double>::quiet_NaN();
        } else if (!std::isfinite(top[w])) {
            out[w] = top[w];
        } else {
            out[w] = std::log(out[w]) + top[w];
        }
    }
}

// The terms of the cells summed by the linear tables (see Tables), made
// once for every pass: per cell its terms, each a cut whose counts it
// reads and a weight, the exponential of the part of its term that no
// relabelling changes relative to the largest of its cell (`top`). Cuts
// whose terms are equal under every relabelling are one term of their
// summed weights: neighbours on a variable with the same rows left of them
// and the same fraction class, and cuts with no row or every row on one
// side and the same fraction class.
struct Terms {
    std::vector<std::size_t> first;  // per cell, then the end: its terms
    std::vector<std::uint32_t> cut;
    std::vector<double> weight;
    std::vector<double> top;         // per cell, NaN for cells summed otherwise
};

// Whether a cell's terms of state differ are summed by the linear tables.
bool linear(const Tables& t, const SumRecord::Cell& cell) {
    return cell.leaves_only && cell.rows <= t.small;
}

// The part of a cut's term of state differ that no relabelling changes:
// its prior, the shares of lbeta(A, B) and the width term.
double fixed_part(const SumRecord& record, const Tables& t, const SumRecord::Cell& cell,
                  const SumRecord::Cut& c) {
    const std::size_t j = static_cast<std::size_t>(c.fraction);
    const FractionTerms& terms = record.terms[j];
    const double l0 = t.none[j];
    const int right_total = wrap_sub(cell.rows, c.left_rows);
    const double g = static_cast<double>(wrap_sub(0, c.left_rows)) * terms.log_x -
                     static_cast<double>(right_total) * terms.log1m_x;
    return (record.priors[cell.first_prior + static_cast<std::size_t>(c.position)] - (l0 + l0)) + g;
}

Terms linear_terms(const SumRecord& record, const Tables& t) {
    Terms out;
    out.first.reserve(record.cells.size() + 1);
    out.top.assign(record.cells.size(), std::numeric_limits<double>::quiet_NaN());
    std::vector<double> part;
    // Per fraction class and side, the term of a cut with that side empty.
    std::vector<int> side(2 * record.terms.size(), -1);
    for (std::size_t id = 0; id < record.cells.size(); ++id) {
        const SumRecord::Cell& cell = record.cells[id];
        out.first.push_back(out.cut.size());
        if (!linear(t, cell)) continue;
        double top = negative_infinity;
        part.clear();
        for (std::size_t i = cell.first_cut; i < cell.last_cut; ++i) {
            const SumRecord::Cut& c = record.cuts[i];
            const std::size_t j = static_cast<std::size_t>(c.fraction);
            const int right_total = wrap_sub(cell.rows, c.left_rows);
            part.push_back(fixed_part(record, t, cell, c) +
                           ((t.slope_left[j] * c.left_rows + t.slope_right[j] * right_total) +
                            2.0 * (t.at0_left[j] + t.at0_right[j])));
            if (part.back() > top) top = part.back();
        }
        out.top[id] = top;
        const std::size_t begin = out.cut.size();
        for (std::size_t i = cell.first_cut; i < cell.last_cut; ++i) {
            const SumRecord::Cut& c = record.cuts[i];
            const double w = std::exp(part[i - cell.first_cut] - top);
            int* empty = nullptr;
            if (c.left_rows == 0 || c.left_rows == cell.rows) {
                empty = &side[2 * static_cast<std::size_t>(c.fraction) + (c.left_rows == 0 ? 0 : 1)];
            }
            if (empty != nullptr && *empty >= 0) {
                out.weight[static_cast<std::size_t>(*empty)] += w;
                continue;
            }
            if (empty == nullptr && out.cut.size() > begin) {
                const SumRecord::Cut& last = record.cuts[out.cut.back()];
                if (last.variable == c.variable && last.left_rows == c.left_rows &&
                    last.fraction == c.fraction) {
                    out.weight.back() += w;
                    continue;
                }
            }
            if (empty != nullptr) *empty = static_cast<int>(out.cut.size());
            out.cut.push_back(static_cast<std::uint32_t>(i));
            out.weight.push_back(w);
        }
        for (std::size_t k = begin; k < out.cut.size(); ++k) {
            const SumRecord::Cut& c = record.cuts[out.cut[k]];
            side[2 * static_cast<std::size_t>(c.fraction)] = -1;
            side[2 * static_cast<std::size_t>(c.fraction) + 1] = -1;
        }
    }
    out.first.push_back(out.cut.size());
    return out;
}

// One pass of relabellings over the record: their counts, sums and messages.
struct Pass {
    const SumRecord& record;
    const Tables& tables;
    const Terms& terms;
    const std::vector<std::vector<int>>& by_value;  // every row, sorted on each variable
    int lanes = 0;
    int d = 0;
    int slots = 0;  // grid positions + 1
    std::vector<int> first;       // [row * lanes + w]: 1 where row is of sample 1
    double* message = nullptr;    // [(cell * 2 + state) * lanes + w], states differ and same
    std::vector<int> zero;        // a lane of zeros
    // Counts of the cell at hand: its rows of sample 1 are count_plus[w] -
    // count_minus[w], and those left of its cut i plus[i][w] - minus[i][w],
    // read where they were counted.
    const int* count_plus = nullptr;
    const int* count_minus = nullptr;
    std::vector<const int*> plus, minus;
    std::vector<int> count;
    // A row set's rows of sample 1 at or below each slot, [(v * slots + s) * lanes + w].
    std::vector<int> cumulative;
    int counted = -1;  // the row set `cumulative` holds
    // The parent whose children are being counted: its rows sorted on the
    // variable `walked`, the running counts of its rows there up to `at`,
    // in slots on the other variables, and the cumulative counts along them.
    int parent = -1;
    int walked = -1;
    std::size_t at = 0;
    bool current = false;  // `running_cumulative` holds the counts up to `at`
    std::vector<int> sorted, place, running, running_cumulative, along;
    std::vector<unsigned char> member;
    // Scratch of the sums.
    std::vector<double> x, y, sum0, sum1, top, shared;
    std::vector<unsigned char> nan;
    std::vector<const double*> term_left, term_right;
    std::vector<const int*> term_plus, term_minus;
    std::vector<int> term_rows;

    Pass(const SumRecord& r, const Tables& t, const Terms& k,
         const std::vector<std::vector<int>>& sorted_rows, int lane_count)
        : record(r), tables(t), terms(k), by_value(sorted_rows), lanes(lane_count), d(r.cols),
          slots(r.prior.split_grid + 1), zero(static_cast<std::size_t>(lane_count), 0) {}
};

// Every row sorted on each variable, made once for every pass.
std::vector<std::vector<int>> rows_by_value(const SumRecord& record, const double* columns) {
    std::vector<std::vector<int>> out(static_cast<std::size_t>(record.cols));
    const std::size_t n = static_cast<std::size_t>(record.rows);
    for (int v = 0; v < record.cols; ++v) {
        std::vector<int>& rows = out[static_cast<std::size_t>(v)];
        rows.resize(n);
        for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<int>(i);
        const double* column = columns + n * static_cast<std::size_t>(v);
        std::sort(rows.begin(), rows.end(), [&](int a, int b) { return column[a] < column[b]; });
    }
    return out;
}

// The rows of sample 1 of row set `set` at or below each slot of every
// variable, into `cumulative`.
void count_set(Pass& p, int set) {
    if (p.counted == set) return;
    const SumRecord::RowSet& rows = p.record.row_sets[static_cast<std::size_t>(set)];
    const std::size_t width = static_cast<std::size_t>(p.lanes);
    p.cumulative.assign(static_cast<std::size_t>(p.d) * p.slots * width, 0);
    for (std::size_t k = 0; k < rows.count; ++k) {
        const int row = p.record.set_rows[rows.first + k];
        const std::uint8_t* slot = p.record.set_slots.data() + (rows.first + k) * p.d;
        const int* first = p.first.data() + static_cast<std::size_t>(row) * width;
        for (int v = 0; v < p.d; ++v) {
            add_lanes(p.cumulative.data() + (static_cast<std::size_t>(v) * p.slots + slot[v]) * width,
                      first, width);
        }
    }
    for (int v = 0; v < p.d; ++v) {
        int* at = p.cumulative.data() + static_cast<std::size_t>(v) * p.slots * width;
        for (int s = 1; s < p.slots; ++s) add_lanes(at + s * width, at + (s - 1) * width, width);
    }
    p.counted = set;
}

// Where a cell with its own rows reads its counts: their cumulative counts.
void count_own(Pass& p, const SumRecord::Cell& cell) {
    count_set(p, cell.row_set);
    const std::size_t width = static_cast<std::size_t>(p.lanes);
    p.count_plus = p.cumulative.data() + static_cast<std::size_t>(p.slots - 1) * width;
    p.count_minus = p.zero.data();
    const std::size_t m = cell.last_cut - cell.first_cut;
    p.plus.resize(m);
    p.minus.assign(m, p.zero.data());
    for (std::size_t i = 0; i < m; ++i) {
        const SumRecord::Cut& c = p.record.cuts[cell.first_cut + i];
        p.plus[i] = p.cumulative.data() +
                    (static_cast<std::size_t>(c.variable) * p.slots + c.position) * width;
    }
}

// Starts the walk along the parent's rows sorted on variable v: which rows
// are the parent's, their place in its row set, and the rows of sample 1
// among the first i of them (`along`, [i * lanes + w]).
void start_walk(Pass& p, int set, int v) {
    const SumRecord::RowSet& rows = p.record.row_sets[static_cast<std::size_t>(set)];
    const std::size_t width = static_cast<std::size_t>(p.lanes);
    if (p.parent != set) {
        if (p.member.empty()) {
            p.member.assign(static_cast<std::size_t>(p.record.rows), 0);
            p.place.assign(static_cast<std::size_t>(p.record.rows), 0);
        }
        if (p.parent >= 0) {
            const SumRecord::RowSet& old = p.record.row_sets[static_cast<std::size_t>(p.parent)];
            for (std::size_t k = 0; k < old.count; ++k) p.member[p.record.set_rows[old.first + k]] = 0;
        }
        for (std::size_t k = 0; k < rows.count; ++k) {
            const int row = p.record.set_rows[rows.first + k];
            p.member[row] = 1;
            p.place[row] = static_cast<int>(k);
        }
        p.parent = set;
    }
    p.sorted.clear();
    for (int row : p.by_value[static_cast<std::size_t>(v)]) {
        if (p.member[row]) p.sorted.push_back(row);
    }
    p.along.assign((p.sorted.size() + 1) * width, 0);
    for (std::size_t i = 0; i < p.sorted.size(); ++i) {
        const int* first = p.first.data() + static_cast<std::size_t>(p.sorted[i]) * width;
        const int* before = p.along.data() + i * width;
        int* after = p.along.data() + (i + 1) * width;
        for (std::size_t w = 0; w < width; w += block) {
            for (int q = 0; q < block; ++q) after[w + q] = before[w + q] + first[w + q];
        }
    }
    p.running.assign(static_cast<std::size_t>(p.d) * p.slots * width, 0);
    p.running_cumulative.assign(p.running.size(), 0);
    p.walked = v;
    p.at = 0;
    p.current = true;
}

// Where a child of the parent's rows, cut on the walked variable, reads its
// counts: on the other variables from the parent's rows up to the cut (for
// a left child) or from the parent's counts less those (for a right one);
// on the cut variable from the counts along the sorted rows.
void count_child(Pass& p, const SumRecord::Cell& cell) {
    const int v = cell.variable;
    count_set(p, cell.parent);
    if (p.parent != cell.parent || p.walked != v) start_walk(p, cell.parent, v);
    const SumRecord::RowSet& rows = p.record.row_sets[static_cast<std::size_t>(cell.parent)];
    const std::size_t width = static_cast<std::size_t>(p.lanes);
    const std::size_t cut = static_cast<std::size_t>(cell.left ? cell.to : cell.from);
    while (p.at < cut) {
        const int row = p.sorted[p.at++];
        const std::uint8_t* slot = p.record.set_slots.data() + (rows.first + p.place[row]) * p.d;
        const int* first = p.first.data() + static_cast<std::size_t>(row) * width;
        for (int u = 0; u < p.d; ++u) {
            if (u == v) continue;
            add_lanes(p.running.data() + (static_cast<std::size_t>(u) * p.slots + slot[u]) * width,
                      first, width);
        }
        p.current = false;
    }
    if (!p.current) {
        for (int u = 0; u < p.d; ++u) {
            if (u == v) continue;
            const std::size_t first = static_cast<std::size_t>(u) * p.slots * width;
            const int* from = p.running.data() + first;
            int* to = p.running_cumulative.data() + first;
            std::copy(from, from + width, to);
            for (int s = 1; s < p.slots; ++s) {
                for (std::size_t w = 0; w < width; w += block) {
                    for (int q = 0; q < block; ++q) {
                        to[s * width + w + q] = to[(s - 1) * width + w + q] + from[s * width + w + q];
                    }
                }
            }
        }
        p.current = true;
    }
    const int* from = p.along.data() + static_cast<std::size_t>(cell.from) * width;
    p.count_plus = p.along.data() + static_cast<std::size_t>(cell.to) * width;
    p.count_minus = from;
    const std::size_t m = cell.last_cut - cell.first_cut;
    p.plus.resize(m);
    p.minus.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        const SumRecord::Cut& c = p.record.cuts[cell.first_cut + i];
        if (c.variable == v) {
            p.plus[i] = p.along.data() + static_cast<std::size_t>(c.below) * width;
            p.minus[i] = from;
            continue;
        }
        const std::size_t slot = (static_cast<std::size_t>(c.variable) * p.slots + c.position) * width;
        const int* upto = p.running_cumulative.data() + slot;
        p.plus[i] = cell.left ? upto : p.cumulative.data() + slot;
        p.minus[i] = cell.left ? p.zero.data() : upto;
    }
}

// The rows of sample 1 of the cell at hand, per lane, into p.count.
void cell_counts(Pass& p) {
    p.count.resize(static_cast<std::size_t>(p.lanes));
    for (int w = 0; w < p.lanes; ++w) p.count[w] = p.count_plus[w] - p.count_minus[w];
}

// Into p.x, [cut * lanes + w]: each cut's prior times its emission of state
// differ, without the terms lgamma(c + precision) + lgamma(d + precision)
// of the cell's counts, which every cut shares.
void differ_terms(Pass& p, const SumRecord::Cell& cell) {
    const std::size_t width = static_cast<std::size_t>(p.lanes);
    const std::size_t m = cell.last_cut - cell.first_cut;
    const std::size_t stride = p.tables.stride;
    const int n = cell.rows;
    p.x.resize(m * width);
    for (std::size_t i = 0; i < m; ++i) {
        const SumRecord::Cut& c = p.record.cuts[cell.first_cut + i];
        const double fixed = fixed_part(p.record, p.tables, cell, c);
        const double* la = p.tables.left.data() + static_cast<std::size_t>(c.fraction) * stride;
        const double* lb = p.tables.right.data() + static_cast<std::size_t>(c.fraction) * stride;
        const int total = c.left_rows;
        const int* plus = p.plus[i];
        const int* minus = p.minus[i];
        double* out = p.x.data() + i * width;
        for (std::size_t w = 0; w < width; ++w) {
            const int a = plus[w] - minus[w], cc = p.count[w];
            const int b = total - a, dd = n - cc;
            out[w] = fixed + ((la[a] + lb[cc - a]) + (la[b] + lb[dd - b]));
        }
    }
}

// The sum over a cell's terms of state differ by the linear tables, without
// the exponential of the cell's `top` and of the terms of its counts, per
// lane into `out` (see Terms).
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
void linear_sums(Pass& p, int id, double* out) {
    const SumRecord::Cell& cell = p.record.cells[static_cast<std::size_t>(id)];
    const Tables& t = p.tables;
    const std::size_t span = static_cast<std::size_t>(t.small) + 1;
    const int n = cell.rows;
    const std::size_t first = p.terms.first[static_cast<std::size_t>(id)];
    const std::size_t m = p.terms.first[static_cast<std::size_t>(id) + 1] - first;
    // What each term reads, gathered once for every lane.
    p.term_left.resize(m);
    p.term_right.resize(m);
    p.term_rows.resize(m);
    p.term_plus.resize(m);
    p.term_minus.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t i = p.terms.cut[first + k];
        const SumRecord::Cut& c = p.record.cuts[i];
        p.term_left[k] = t.linear_left.data() + static_cast<std::size_t>(c.fraction) * span;
        p.term_right[k] = t.linear_right.data() + static_cast<std::size_t>(c.fraction) * span;
        p.term_rows[k] = c.left_rows;
        p.term_plus[k] = p.plus[i - cell.first_cut];
        p.term_minus[k] = p.minus[i - cell.first_cut];
    }
    const double* weight = p.terms.weight.data() + first;
    // A block of lanes at a time, their sums held in registers over the
    // terms: the table reads of each term and lane are their own, which
    // vector registers would only gather one by one.
    for (int w0 = 0; w0 < p.lanes; w0 += block) {
        double sum[block] = {};
        int c1[block], c2[block];
        for (int q = 0; q < block; ++q) {
            c1[q] = p.count[w0 + q];
            c2[q] = n - c1[q];
        }
        for (std::size_t k = 0; k < m; ++k) {
            const int* plus = p.term_plus[k] + w0;
            const int* minus = p.term_minus[k] + w0;
            const double* la = p.term_left[k];
            const double* lb = p.term_right[k];
            const int total = p.term_rows[k];
            const double wk = weight[k];
            for (int q = 0; q < block; ++q) {
                const int a = plus[q] - minus[q], b = total - a;
                sum[q] += wk * ((la[a] * lb[c1[q] - a]) * (la[b] * lb[c2[q] - b]));
            }
        }
        for (int q = 0; q < block; ++q) out[w0 + q] = sum[q];
    }
}

double* message_of(Pass& p, int cell, int state) {
    return p.message + (static_cast<std::size_t>(cell) * 2 + state) * p.lanes;
}

// The messages of a cell to its parent, per lane, from its inside sums in
// states differ and same (per lane) and pruned (the same in every lane).
void send(Pass& p, int id, int depth, const double* differ, const double* same, double pruned,
          double* root_out) {
    const TransitionTable& t = p.record.prior.transitions[static_cast<std::size_t>(depth)];
    double* to_differ = message_of(p, id, 0);
    double* to_same = message_of(p, id, 1);
    for (int w = 0; w < p.lanes; ++w) {
        const StateVector inside{differ[w], same[w], pruned};
        to_differ[w] = lse({t[0][0] + inside[0], t[0][1] + inside[1], t[0][2] + inside[2]});
        to_same[w] = lse({t[1][0] + inside[0], t[1][1] + inside[1], t[1][2] + inside[2]});
        if (root_out != nullptr) root_out[w] = lse(plus(p.record.prior.root_prior, inside));
    }
}

// The messages of a cell summed by the linear tables, whose sums in states
// same and pruned are the same in every lane: message k is their share
// under the parent's state k plus log1p of state differ's relative to it,
// the linear sum times a constant of the cell times the inverted table
// values of its counts. False when the constant leaves the range of
// doubles, or a lane's sum leaves the range where it keeps its digits;
// then nothing is sent.
bool send_linear(Pass& p, int id, const double* sums) {
    const SumRecord::Cell& cell = p.record.cells[static_cast<std::size_t>(id)];
    const Tables& t = p.tables;
    const TransitionTable& tr = p.record.prior.transitions[static_cast<std::size_t>(cell.depth)];
    const StateVector& leaf = p.record.leaf_messages[static_cast<std::size_t>(cell.depth) + 1];
    const double smallest = std::ldexp(1.0, -960);
    for (int w = 0; w < p.lanes; ++w) {
        if (!(sums[w] >= smallest && sums[w] <= 1e300)) return false;
    }
    const double base = p.terms.top[static_cast<std::size_t>(id)] + (leaf[0] + leaf[0]) -
                        (t.slope_total * cell.rows + 2.0 * t.at0_total);
    double scale[2], share[2];
    for (int k = 0; k < 2; ++k) {
        share[k] = lse({negative_infinity, tr[k][1] + cell.inside_same, tr[k][2] + cell.inside_pruned});
        const double log_scale = (tr[k][0] + base) - share[k];
        if (!(std::fabs(log_scale) <= 650.0)) return false;
        scale[k] = std::exp(log_scale);
    }
    double* to_differ = message_of(p, id, 0);
    double* to_same = message_of(p, id, 1);
    const int n = cell.rows;
    for (int w = 0; w < p.lanes; ++w) {
        const int c = p.count[w];
        const double counts = t.linear_total[static_cast<std::size_t>(c)] *
                              t.linear_total[static_cast<std::size_t>(n - c)];
        const double differ = sums[w] * counts;
        to_differ[w] = share[0] + std::log1p(differ * scale[0]);
        to_same[w] = share[1] + std::log1p(differ * scale[1]);
    }
    return true;
}

// One cell of the record under the pass's relabellings; `root_out` takes the
// log evidence of each when it is the root.
void score(Pass& p, int id, double* root_out) {
    const SumRecord::Cell& cell = p.record.cells[static_cast<std::size_t>(id)];
    if (cell.row_set >= 0) {
        count_own(p, cell);
    } else {
        count_child(p, cell);
    }
    cell_counts(p);
    const std::size_t width = static_cast<std::size_t>(p.lanes);
    const std::size_t m = cell.last_cut - cell.first_cut;
    const StateVector& leaf = p.record.leaf_messages[static_cast<std::size_t>(cell.depth) + 1];
    p.sum0.resize(width);
    p.sum1.resize(width);
    if (linear(p.tables, cell)) {
        linear_sums(p, id, p.sum0.data());
        if (root_out == nullptr && send_linear(p, id, p.sum0.data())) return;
    }
    // The terms of the cell's counts in every emission of state differ.
    std::vector<double>& shared = p.shared;
    shared.resize(width);
    for (std::size_t w = 0; w < width; ++w) {
        shared[w] = p.tables.total[static_cast<std::size_t>(p.count[w])] +
                    p.tables.total[static_cast<std::size_t>(cell.rows - p.count[w])];
    }
    differ_terms(p, cell);
    if (cell.leaves_only) {
        lane_sums(p.x.data(), m, p.lanes, p.sum0.data(), p.top, p.nan);
        for (std::size_t w = 0; w < width; ++w) {
            p.sum0[w] = (p.sum0[w] - shared[w]) + (leaf[0] + leaf[0]);
            p.sum1[w] = cell.inside_same;
        }
        send(p, id, cell.depth, p.sum0.data(), p.sum1.data(), cell.inside_pruned, root_out);
        return;
    }
    // Cuts with a child that is cut: both states summed with the children's
    // messages of each lane.
    p.y.resize(m * width);
    const std::size_t stride = p.tables.stride;
    for (std::size_t i = 0; i < m; ++i) {
        const SumRecord::Cut& c = p.record.cuts[cell.first_cut + i];
        const std::size_t j = static_cast<std::size_t>(c.fraction);
        const double l0 = p.tables.none[j];
        const int total = cell.rows;
        const double l3 = (p.tables.left[j * stride + static_cast<std::size_t>(c.left_rows)] +
                           p.tables.right[j * stride + static_cast<std::size_t>(total - c.left_rows)]) -
                          p.tables.total[static_cast<std::size_t>(total)];
        const FractionTerms& terms = p.record.terms[j];
        const double g = static_cast<double>(wrap_sub(0, c.left_rows)) * terms.log_x -
                         static_cast<double>(wrap_sub(total, c.left_rows)) * terms.log1m_x;
        const double pooled = (l3 - l0) + g;
        const double prior = p.record.priors[cell.first_prior + static_cast<std::size_t>(c.position)];
        double* differ = p.x.data() + i * width;
        double* same = p.y.data() + i * width;
        const double* left_differ = c.left >= 0 ? message_of(p, c.left, 0) : nullptr;
        const double* left_same = c.left >= 0 ? message_of(p, c.left, 1) : nullptr;
        const double* right_differ = c.right >= 0 ? message_of(p, c.right, 0) : nullptr;
        const double* right_same = c.right >= 0 ? message_of(p, c.right, 1) : nullptr;
        for (std::size_t w = 0; w < width; ++w) {
            differ[w] = ((differ[w] - shared[w]) + (left_differ ? left_differ[w] : leaf[0])) +
                        (right_differ ? right_differ[w] : leaf[0]);
            same[w] = ((prior + pooled) + (left_same ? left_same[w] : leaf[1])) +
                      (right_same ? right_same[w] : leaf[1]);
        }
    }
    lane_sums(p.x.data(), m, p.lanes, p.sum0.data(), p.top, p.nan);
    lane_sums(p.y.data(), m, p.lanes, p.sum1.data(), p.top, p.nan);
    send(p, id, cell.depth, p.sum0.data(), p.sum1.data(), cell.inside_pruned, root_out);
}

// Relabellings `first` to `first + lanes - 1` of `groups` through every cell.
void relabelled_pass(const SumRecord& record, const Tables& tables, const Terms& terms,
                     const std::vector<std::vector<int>>& by_value, const int* groups,
                     int first, int lanes, const Host& host, double* messages,
                     RelabelledSums& out) {
    const int used = lanes;
    lanes = (lanes + block - 1) / block * block;
    Pass p(record, tables, terms, by_value, lanes);
    const std::size_t n = static_cast<std::size_t>(record.rows);
    p.first.resize(n * lanes);
    for (int w = 0; w < lanes; ++w) {
        const int* group = groups + n * static_cast<std::size_t>(first + (w < used ? w : 0));
        for (std::size_t row = 0; row < n; ++row) p.first[row * lanes + w] = group[row] == 0 ? 1 : 0;
    }
    // Every cell writes its messages before a parent reads them.
    p.message = messages;
    std::vector<double> root(static_cast<std::size_t>(lanes), lse(record.prior.root_prior));
    const int cells = static_cast<int>(record.cells.size());
    for (int id = 0; id < cells; ++id) {
        if (id % 256 == 255) check_interrupt(host);
        score(p, id, id == cells - 1 && record.root_cut ? root.data() : nullptr);
    }
    for (int w = 0; w < used; ++w) {
        out.log_evidence[first + w] = root[w];
        out.prob_null[first + w] = clamp_probability(std::exp(record.log_null - root[w]));
    }
}

}  // namespace

RelabelledSums relabelled_sums(const Samples& samples, const Prior& prior, double most_cells,
                               const Host& host, const TieSpans& spans, const int* groups,
                               int count, const SumRecord* kept) {
    RelabelledSums out;
    out.log_evidence.resize(static_cast<std::size_t>(count));
    out.prob_null.resize(static_cast<std::size_t>(count));
    if (count == 0) return out;
    const std::size_t n = static_cast<std::size_t>(samples.rows);
    SumRecord made;
    if (kept == nullptr) {
        Samples first = samples;
        first.group = groups;
        first.group_size = n;
        exact_sum(first, prior, most_cells, host, Regions(), false, spans, &made);
    }
    const SumRecord& record = kept != nullptr ? *kept : made;
    out.log_evidence_null = record.log_evidence_null;
    out.prior_null = record.prior_null;
    if (!record.batched) {
        // Tables too large or a grid too fine to count by bytes: one sum each.
        for (int k = 0; k < count; ++k) {
            Samples one = samples;
            one.group = groups + n * static_cast<std::size_t>(k);
            one.group_size = n;
            const ExactSum sum = exact_sum(one, prior, most_cells, host, Regions(), false, spans);
            out.log_evidence[k] = sum.log_evidence;
            out.prob_null[k] = sum.prob_null;
        }
        return out;
    }
    const Tables tables = make_tables(record);
    const Terms terms = linear_terms(record, tables);
    const std::vector<std::vector<int>> by_value = rows_by_value(record, samples.x);
    const double per_lane = 16.0 * std::max<std::size_t>(record.cells.size(), 1);
    const int lanes =
        static_cast<int>(std::max(1.0, std::min<double>(most_lanes, most_lane_bytes / per_lane)));
    // The messages of every cell in every lane, written before they are read.
    const std::size_t padded = static_cast<std::size_t>((lanes + block - 1) / block * block);
    std::unique_ptr<double[]> messages(new double[record.cells.size() * 2 * padded]);
    for (int k = 0; k < count; k += lanes) {
        check_interrupt(host);
        relabelled_pass(record, tables, terms, by_value, groups, k, std::min(lanes, count - k),
                        host, messages.get(), out);
    }
    return out;
}

}  // namespace qv
