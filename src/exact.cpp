// The sum that the search estimates, computed exactly: over every complete
// tree the search can grow, the prior probability of its cuts times its
// likelihood.
//
// Every factor of a tree's weight is local to one cell: a cut's prior depends
// on the cell's row count, its bounds (which decide whether it can be cut)
// and whether its parent was cut at the middle position; the emission on the
// cell's counts; a transition on the depth and the parent's state. So the sum
// factorises from the leaves up, one value per state of the cell: the inside
// sum of a cell that is cut is the sum over its candidate cuts of prior times
// emission times the messages of the two children. A cell reached by
// different paths (x then y, y then x) has the same sum and is scored once.
//
// The same recursion with the state differ forbidden at every cut cell gives
// the null's share of the sum, and both again with every emission 0 give the
// prior probability of the null averaged over trees.
#include "search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>

namespace qv {

namespace {

const double not_known = std::numeric_limits<double>::quiet_NaN();

// The unit-scale data as the recursion reads them: the matrix by column and
// each row's group (0 for sample 1, anything else for sample 2), not owned.
struct UnitData {
    std::size_t rows = 0;
    int cols = 0;
    const double* columns = nullptr;
    const int* group = nullptr;
    const double* column(int v) const { return columns + rows * static_cast<std::size_t>(v); }
};

// ---- emissions --------------------------------------------------------------

// lbeta(p, q) = lgamma(p) + lgamma(q) - lgamma(p + q), and for a cut at grid
// position j every p is a count plus A_j = precision * f_j, every q a count
// plus B_j = (1 - f_j) * precision, every p + q a count plus the precision.
// The sum scores about a million cuts on a few hundred rows, so the log-gamma
// values are kept in tables, filled as counts are met, and an emission costs
// a few look-ups instead of three Beta functions. Where the tables would be
// large, or a large precision would make the difference of log-gamma values
// lose digits, the model's own `emission` is used.
struct Emissions {
    const Grid* grid = nullptr;
    bool tabulated = false;
    std::size_t stride = 0;        // counts 0..rows
    double precision = 0.0;
    std::vector<double> left;      // [j * stride + m]: lgamma(m + A_j)
    std::vector<double> right;     // [j * stride + m]: lgamma(m + B_j)
    std::vector<double> total;     // [m]: lgamma(m + precision)
};

const std::size_t most_table_entries = std::size_t{1} << 21;
const double most_tabulated_precision = 1e6;

Emissions make_emissions(const Grid& grid, const Prior& prior, std::size_t rows) {
    Emissions e;
    e.grid = &grid;
    e.stride = rows + 1;
    e.precision = prior.precision;
    const std::size_t positions = grid.fractions.size();
    e.tabulated = prior.precision > 0 && prior.precision <= most_tabulated_precision &&
                  positions * e.stride <= most_table_entries;
    if (e.tabulated) {
        e.left.assign(positions * e.stride, not_known);
        e.right.assign(positions * e.stride, not_known);
        e.total.assign(e.stride, not_known);
    }
    return e;
}

inline double log_gamma(std::vector<double>& table, std::size_t at, double argument) {
    double& value = table[at];
    if (std::isnan(value)) value = std::lgamma(argument);
    return value;
}

// The emission of a cut at position j of a cell of counts (c, d) with left
// counts (a, b).
StateVector emission_at(Emissions& e, int j, int a, int b, int c, int d) {
    const FractionTerms& t = e.grid->terms[j];
    if (!e.tabulated) return emission(a, b, c, d, t);
    const std::size_t base = static_cast<std::size_t>(j) * e.stride;
    const auto lg_a = [&](int m) { return log_gamma(e.left, base + m, m + t.a); };
    const auto lg_b = [&](int m) { return log_gamma(e.right, base + m, m + t.b); };
    const auto lg_total = [&](int m) { return log_gamma(e.total, m, m + e.precision); };
    // lbeta(t.a, t.b), and the three terms of the cut.
    const double none = (lg_a(0) + lg_b(0)) - lg_total(0);
    const double l1 = (lg_a(a) + lg_b(c - a)) - lg_total(c);
    const double l2 = (lg_a(b) + lg_b(d - b)) - lg_total(d);
    const double l3 = (lg_a(a + b) + lg_b(c + d - a - b)) - lg_total(c + d);
    return emission_from_terms(none, l1, l2, l3, a, b, c, d, t);
}

// ---- cells ------------------------------------------------------------------

// The four inside sums of a cell, per state of the cell.
struct Insides {
    StateVector all{};         // every assignment of states
    StateVector null{};        // no cut cell in state differ
    StateVector prior{};       // every emission 0
    StateVector prior_null{};  // both
};

// One cell that the trees cut: its inside sum, its four messages to a
// parent (per state of the parent: of the four inside sums) and the outside
// sum that the posterior pass gathers. The null inside sum and the part of
// the inside sum from cuts whose children are both uncut let a masked pass
// (see masked_log_evidence()) score the cell again from its stored cuts.
struct Cell {
    int depth = 0;
    StateVector inside{};
    StateVector inside_null{};
    StateVector leaf_part{};
    StateVector message{}, message_null{}, message_prior{}, message_prior_null{};
    StateVector outside{negative_infinity, negative_infinity, negative_infinity};
    // Its cuts in `Recursion::stored`, those with a child that is cut.
    std::size_t first_cut = 0, last_cut = 0;
};

// What the posterior pass needs of a cut: its children (cells, or -1 for a
// leaf), its prior and its emission.
struct StoredCut {
    int left = -1;
    int right = -1;
    int variable = 0;
    double log_prior = 0.0;
    double differ = 0.0;
    double pooled = 0.0;
};

// One candidate cut of the cell being scored.
struct CellCut {
    int variable = 0;
    int position = 0;
    int left_n1 = 0;
    int left_n2 = 0;
    int left = -1;  // the children's cells, or -1 for a leaf
    int right = -1;
};

// Cells by their key: the depth, whether the parent was cut at the middle
// (under the midpoint spike) and the bounds, bit for bit. Bounds decide the
// rows, the width test and the cut values, so equal keys are equal cells.
struct CellIndex {
    std::size_t words = 0;
    std::vector<std::uint64_t> keys;  // `words` per cell, by cell number
    std::vector<int> slots;           // cell number, or -1
    std::size_t mask = 0;
};

inline std::uint64_t bits_of(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

std::size_t hash_key(const std::uint64_t* key, std::size_t words) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t z = key[i] + 0x9E3779B97F4A7C15ull * (i + 1);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        h = (h ^ (z ^ (z >> 31))) * 0x100000001B3ull;
    }
    return static_cast<std::size_t>(h ^ (h >> 32));
}

int find_cell(const CellIndex& index, const std::uint64_t* key) {
    for (std::size_t at = hash_key(key, index.words) & index.mask;; at = (at + 1) & index.mask) {
        const int id = index.slots[at];
        if (id < 0) return -1;
        const std::uint64_t* held = index.keys.data() + static_cast<std::size_t>(id) * index.words;
        if (std::memcmp(held, key, index.words * sizeof *key) == 0) return id;
    }
}

void insert_slot(CellIndex& index, int id) {
    const std::uint64_t* key = index.keys.data() + static_cast<std::size_t>(id) * index.words;
    std::size_t at = hash_key(key, index.words) & index.mask;
    while (index.slots[at] >= 0) at = (at + 1) & index.mask;
    index.slots[at] = id;
}

// Adds the key of cell `id`, the next cell number: a cell is added as soon
// as it is scored, so keys are held in the order of the cells.
void insert_cell(CellIndex& index, const std::uint64_t* key, int id) {
    if (index.keys.size() != static_cast<std::size_t>(id) * index.words) {
        throw std::logic_error("Exact sum: cells added out of order.");
    }
    index.keys.insert(index.keys.end(), key, key + index.words);
    if (2 * (static_cast<std::size_t>(id) + 1) > index.slots.size()) {
        index.slots.assign(2 * index.slots.size(), -1);
        index.mask = index.slots.size() - 1;
        for (int held = 0; held < id; ++held) insert_slot(index, held);
    }
    insert_slot(index, id);
}

// ---- the recursion ------------------------------------------------------------

// Scratch of the cell being scored at one depth; a cell's children use the
// next depth's, so nothing here is overwritten while a child is scored.
struct Level {
    std::vector<double> lo, hi;         // the cell's bounds
    // Slot of every row of the cell on each variable, by row number. A cell
    // differs from its parent on the variable it was cut on only, so it
    // computes the slots of that variable (into `own`) and reads the others
    // where its nearest ancestor cut on them, or the root, left them.
    std::vector<const std::uint32_t*> source;
    std::vector<std::uint32_t> own;
    std::vector<double> cuts;           // the grid cuts of the variable at hand
    std::vector<int> count1, count2;    // rows of each sample per slot
    std::vector<double> log_prior;      // per grid position
    std::vector<CellCut> cell_cuts;
    std::vector<double> differ, pooled;  // emission of each cut
    std::vector<double> weights;
    std::vector<std::uint64_t> key;     // of the cell looked up at this depth
    // Of the cell scored last: the inside sum over its cuts whose children are
    // both uncut, and its differ entry per variable of those cuts.
    StateVector leaf_part{};
    std::vector<double> leaf_differ;
};

// Cells of the last layer that is cut (their children are too deep to be
// cut) need only their counts, and those follow from their parent's rows
// without passing over them again: on a variable other than the one the
// parent cut, a child's slots are the parent's, so its counts are sums of
// the parent's joint counts of the two variables; on the cut variable, a
// child holds a run of the parent's rows sorted by value, and a count left
// of a cut is a bisection in it. `Shallow` holds these for one parent.
struct Shallow {
    std::size_t slots = 0;                 // G + 1
    std::vector<int> joint1, joint2;       // [((u * d + w) * slots + s) * slots + k] per sample
    std::vector<int> total1, total2;       // [w * slots + k]: the parent's counts
    std::vector<int> running1, running2;   // [w * slots + k]: the same over slots <= j on the cut variable
    std::vector<double> values;            // the parent's values on the cut variable, sorted
    std::vector<int> firsts;               // [i]: rows of sample 1 among the first i of them
    std::vector<unsigned char> member;     // by row: in the parent
    std::vector<int> sorted;               // rows sorted by value, n per variable, made when needed
    std::vector<unsigned char> sorted_made;
    int variable = 0;                      // of the child being scored: the cut variable,
    std::size_t left_rows = 0;             // the rows left of the cut
    bool left = true;                      // and its side
};

struct Recursion {
    const UnitData& data;
    Prior prior;  // its tables grow with the depth reached
    Grid grid;
    Emissions emissions;
    double threshold = 0.0;  // a cell this narrow on a variable is not cut
    double most_cells = 0.0;
    std::size_t started = 0;  // cells whose scoring began; a parent ends after its children
    const Host& host;
    // A permutation of the rows in which every cell being scored, and each
    // of its children in turn, holds a contiguous range.
    std::vector<int> order;
    std::vector<int> scratch;          // a counting sort's output
    std::vector<std::size_t> starts;   // and where each slot starts in it
    std::vector<std::uint32_t> root_slots;  // of every row on every variable, d runs of rows
    std::vector<std::uint32_t> slots;  // by row, for the reported tree
    std::deque<Level> levels;          // by depth; a deque keeps references valid as it grows
    std::deque<Cell> leaves;           // an uncut cell at each depth
    std::deque<Cell> cells;            // a deque grows without copying what it holds
    std::vector<StoredCut> stored;
    CellIndex index;
    Shallow shallow;
    Insides insides;  // of the cell scored last: the root, once all is done
    // With `by_variable`, each cell's differ entry of its uncut-children cuts
    // per variable (`cols` per cell), for the passes that forbid a variable.
    bool by_variable = false;
    std::vector<double> leaf_differ;

    Recursion(const UnitData& d, const Prior& p, double most, const Host& h)
        : data(d), prior(p), grid(make_grid(p)), most_cells(most), host(h) {}
};

void reach(Recursion& r, int depth) {
    reach_depth(r.prior, depth);
    const std::size_t positions = r.grid.fractions.size();
    const std::size_t slots = positions + 1;
    while (r.leaves.size() <= static_cast<std::size_t>(depth)) {
        Cell leaf;
        leaf.depth = static_cast<int>(r.leaves.size());
        leaf.message = message(leaf.inside, leaf.depth, r.prior);
        leaf.message_null = leaf.message_prior = leaf.message_prior_null = leaf.message;
        r.leaves.push_back(leaf);
    }
    while (r.levels.size() <= static_cast<std::size_t>(depth)) {
        Level level;
        level.lo.resize(r.data.cols);
        level.hi.resize(r.data.cols);
        level.source.resize(r.data.cols);
        if (!r.levels.empty()) level.own.resize(r.data.rows);
        level.cuts.resize(positions);
        level.count1.resize(slots);
        level.count2.resize(slots);
        level.key.resize(r.index.words);
        level.leaf_differ.resize(r.data.cols);
        r.levels.push_back(std::move(level));
    }
}

void make_key(std::uint64_t* key, int depth, bool below_mid, const std::vector<double>& lo,
              const std::vector<double>& hi) {
    key[0] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(depth)) * 2 + (below_mid ? 1 : 0);
    for (std::size_t v = 0; v < lo.size(); ++v) {
        key[1 + 2 * v] = bits_of(lo[v]);
        key[2 + 2 * v] = bits_of(hi[v]);
    }
}

// The grid cuts of variable v in the level's cell.
void place_cuts(const Recursion& r, Level& level, int v) {
    for (std::size_t j = 0; j < r.grid.fractions.size(); ++j) {
        level.cuts[j] = grid_cut(r.grid, static_cast<int>(j), level.lo[v], level.hi[v]);
    }
}

// The slot on variable v of every row of order[begin, end), by row number.
// The level's cuts must be those of v.
void find_slots(const Recursion& r, const Level& level, int v, std::size_t begin, std::size_t end,
                std::uint32_t* slots) {
    const double* column = r.data.column(v);
    const double* cuts = level.cuts.data();
    const int g = static_cast<int>(r.grid.fractions.size());
    const double lo = level.lo[v];
    const double scale = (g + 1.0) / (level.hi[v] - lo);
    for (std::size_t i = begin; i < end; ++i) {
        const int row = r.order[i];
        slots[row] = static_cast<std::uint32_t>(grid_slot(column[row], lo, scale, cuts, g));
    }
}

// The rows of order[begin, end) of each sample per slot.
void count_rows(const Recursion& r, Level& level, const std::uint32_t* slots, std::size_t begin,
                std::size_t end) {
    std::fill(level.count1.begin(), level.count1.end(), 0);
    std::fill(level.count2.begin(), level.count2.end(), 0);
    int* counts[2] = {level.count1.data(), level.count2.data()};
    for (std::size_t i = begin; i < end; ++i) {
        const int row = r.order[i];
        ++counts[r.data.group[row] != 0][slots[row]];
    }
}

// Orders order[begin, end) by slot, with the counts `count_rows` left, so
// that the rows left of cut j are the first left_n1 + left_n2 of the range.
void sort_by_slot(Recursion& r, const Level& level, const std::uint32_t* slots, std::size_t begin,
                  std::size_t end) {
    std::vector<std::size_t>& at = r.starts;
    at.resize(level.count1.size());
    std::size_t start = 0;
    for (std::size_t k = 0; k < at.size(); ++k) {
        at[k] = start;
        start += static_cast<std::size_t>(level.count1[k] + level.count2[k]);
    }
    for (std::size_t i = begin; i < end; ++i) {
        const int row = r.order[i];
        r.scratch[at[slots[row]]++] = row;
    }
    std::copy(r.scratch.begin(), r.scratch.begin() + (end - begin), r.order.begin() + begin);
}

int score_cell(Recursion& r, int depth, bool below_mid, int cut_variable, std::size_t begin,
               std::size_t end, int n1, int n2);

int score_shallow(Recursion& r, int depth, bool below_mid, int n1, int n2);
void start_cell(Recursion& r, int depth);
int finish_cell(Recursion& r, int depth, int n1, int n2);

// The cell of a child at `depth` whose bounds are in that depth's level (it
// differs from its parent on variable v only), or -1 when it is not cut.
// With `descend`, a cell met for the first time is scored now: from the
// parent's counts in `r.shallow` with `shallow`, else on its rows
// order[begin, end). Otherwise it is only looked up.
int child_cell(Recursion& r, int depth, bool below_mid, int v, std::size_t begin, std::size_t end,
               int n1, int n2, bool descend, bool shallow = false) {
    if (!may_be_cut(depth, n1, n2, r.prior)) return -1;
    Level& level = r.levels[depth];
    if (!(r.threshold < level.hi[v] - level.lo[v])) return -1;
    make_key(level.key.data(), depth, below_mid, level.lo, level.hi);
    int id = find_cell(r.index, level.key.data());
    if (id >= 0 || !descend) return id;
    id = shallow ? score_shallow(r, depth, below_mid, n1, n2)
                 : score_cell(r, depth, below_mid, v, begin, end, n1, n2);
    insert_cell(r.index, level.key.data(), id);
    return id;
}

// The joint counts are worth making when the parent has at least twice as
// many rows as a variable has slots (with fewer, its children's rows are few
// and cheap to count), and their tables stay within 4M entries.
bool shallow_fits(const Recursion& r, std::size_t rows) {
    const double slots = static_cast<double>(r.grid.fractions.size()) + 1;
    const double d = r.data.cols;
    return static_cast<double>(rows) >= 2 * slots && d * d * slots * slots <= 4194304.0;
}

// The joint counts of every pair of variables and the counts of each over
// the rows order[begin, end) of the cell in `level`; marks its rows.
void tabulate_joint(Recursion& r, const Level& level, std::size_t begin, std::size_t end) {
    Shallow& w = r.shallow;
    const std::size_t d = static_cast<std::size_t>(r.data.cols);
    const std::size_t slots = r.grid.fractions.size() + 1;
    w.slots = slots;
    w.joint1.assign(d * d * slots * slots, 0);
    w.joint2.assign(d * d * slots * slots, 0);
    w.total1.assign(d * slots, 0);
    w.total2.assign(d * slots, 0);
    w.member.resize(r.data.rows, 0);
    std::vector<std::size_t> at(d);
    for (std::size_t i = begin; i < end; ++i) {
        const int row = r.order[i];
        w.member[row] = 1;
        const bool first = r.data.group[row] == 0;
        int* joint = first ? w.joint1.data() : w.joint2.data();
        int* total = first ? w.total1.data() : w.total2.data();
        for (std::size_t u = 0; u < d; ++u) {
            at[u] = level.source[u][row];
            ++total[u * slots + at[u]];
        }
        for (std::size_t u = 0; u < d; ++u) {
            int* pair = joint + (u * d) * slots * slots + at[u] * slots;
            for (std::size_t v = 0; v < d; ++v) ++pair[v * slots * slots + at[v]];
        }
    }
}

// The values on variable v of the rows order[begin, end), sorted, and the
// running count of sample 1 along them. A large cell takes its rows from
// all rows sorted once; a small one sorts its own.
void sort_values(Recursion& r, int v, std::size_t begin, std::size_t end) {
    Shallow& w = r.shallow;
    const double* column = r.data.column(v);
    const std::size_t n = r.data.rows;
    const std::size_t rows = end - begin;
    std::vector<int>& scratch = r.scratch;
    if (8 * rows >= n) {
        int* sorted = w.sorted.data() + n * static_cast<std::size_t>(v);
        if (!w.sorted_made[v]) {
            for (std::size_t i = 0; i < n; ++i) sorted[i] = static_cast<int>(i);
            std::sort(sorted, sorted + n, [&](int a, int b) { return column[a] < column[b]; });
            w.sorted_made[v] = 1;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (w.member[sorted[i]]) scratch[kept++] = sorted[i];
        }
    } else {
        std::copy(r.order.begin() + begin, r.order.begin() + end, scratch.begin());
        std::sort(scratch.begin(), scratch.begin() + rows,
                  [&](int a, int b) { return column[a] < column[b]; });
    }
    w.values.resize(rows);
    w.firsts.resize(rows + 1);
    w.firsts[0] = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const int row = scratch[i];
        w.values[i] = column[row];
        w.firsts[i + 1] = w.firsts[i] + (r.data.group[row] == 0 ? 1 : 0);
    }
}

// The children of the cuts on variable v of the cell at `depth`, listed in
// its cuts from index `first` to `last`, each scored (when new) from the
// cell's joint counts: position by position, the running counts gather the
// rows left of the cut.
void shallow_children(Recursion& r, int depth, int v, std::size_t first, std::size_t last,
                      std::size_t begin, std::size_t end, int n1, int n2) {
    Level& level = r.levels[depth];
    Level& child = r.levels[depth + 1];
    Shallow& w = r.shallow;
    const std::size_t d = static_cast<std::size_t>(r.data.cols);
    const std::size_t slots = w.slots;
    const bool spike = r.prior.midpoint_spike;
    sort_values(r, v, begin, end);
    w.running1.assign(d * slots, 0);
    w.running2.assign(d * slots, 0);
    w.variable = v;
    const int g = static_cast<int>(r.grid.fractions.size());
    std::size_t i = first;
    for (int j = 0; j < g && i < last; ++j) {
        for (std::size_t u = 0; u < d; ++u) {
            const std::size_t at = ((static_cast<std::size_t>(v) * d + u) * slots + j) * slots;
            for (std::size_t k = 0; k < slots; ++k) {
                w.running1[u * slots + k] += w.joint1[at + k];
                w.running2[u * slots + k] += w.joint2[at + k];
            }
        }
        if (level.cell_cuts[i].position != j) continue;
        CellCut& c = level.cell_cuts[i++];
        const bool below_mid = spike && j == r.grid.mid;
        w.left_rows = static_cast<std::size_t>(c.left_n1 + c.left_n2);
        w.left = true;
        child.lo[v] = level.lo[v];
        child.hi[v] = level.cuts[j];
        c.left = child_cell(r, depth + 1, below_mid, v, 0, 0, c.left_n1, c.left_n2, true, true);
        w.left = false;
        child.lo[v] = level.cuts[j];
        child.hi[v] = level.hi[v];
        c.right = child_cell(r, depth + 1, below_mid, v, 0, 0, n1 - c.left_n1, n2 - c.left_n2,
                             true, true);
    }
    child.lo[v] = level.lo[v];
}

// Every candidate cut of the cell at `depth` (bounds in its level, rows
// order[begin, end)) into the level's `cell_cuts`, with its children's cells.
// Children are looked up (with `descend`, scored first when new) left
// children from the first cut on, then right children from the last cut back:
// scoring a child reorders its own range only, and in these orders the ranges
// still to come stay whole.
void list_cuts(Recursion& r, int depth, bool below_mid, std::size_t begin, std::size_t end,
               int n1, int n2, bool descend) {
    Level& level = r.levels[depth];
    position_prior(n1 + n2, r.data.cols, below_mid, r.prior, r.grid, NonFinite::carry, level.log_prior);
    level.cell_cuts.clear();
    const bool inner = depth + 1 < r.prior.max_depth;  // children may be cut
    const bool spike = r.prior.midpoint_spike;
    const int g = static_cast<int>(r.grid.fractions.size());
    const bool shallow = descend && depth + 2 == r.prior.max_depth && shallow_fits(r, end - begin);
    if (shallow) {
        tabulate_joint(r, level, begin, end);
        r.levels[depth + 1].lo = level.lo;
        r.levels[depth + 1].hi = level.hi;
    }
    for (int v = 0; v < r.data.cols; ++v) {
        place_cuts(r, level, v);
        const std::uint32_t* slots = level.source[v];
        if (!descend) {
            find_slots(r, level, v, begin, end, r.slots.data());
            slots = r.slots.data();
        }
        count_rows(r, level, slots, begin, end);
        const std::size_t first = level.cell_cuts.size();
        const int* count1 = level.count1.data();
        const int* count2 = level.count2.data();
        left_counts(g, level.log_prior.data(), [count1](int k) { return count1[k]; },
                    [count2](int k) { return count2[k]; },
                    [&](int j, int l1, int l2) { level.cell_cuts.push_back({v, j, l1, l2, -1, -1}); });
        if (!inner) continue;
        if (shallow) {
            shallow_children(r, depth, v, first, level.cell_cuts.size(), begin, end, n1, n2);
            continue;
        }
        if (descend) sort_by_slot(r, level, slots, begin, end);
        Level& child = r.levels[depth + 1];
        child.lo = level.lo;
        child.hi = level.hi;
        const std::size_t last = level.cell_cuts.size();
        for (std::size_t i = first; i < last; ++i) {
            CellCut& c = level.cell_cuts[i];
            child.hi[v] = level.cuts[c.position];
            const std::size_t middle = begin + static_cast<std::size_t>(c.left_n1 + c.left_n2);
            c.left = child_cell(r, depth + 1, spike && c.position == r.grid.mid, v, begin, middle,
                                c.left_n1, c.left_n2, descend);
        }
        child.hi[v] = level.hi[v];
        // The left children reordered the range: sort it again.
        if (descend) sort_by_slot(r, level, slots, begin, end);
        for (std::size_t i = last; i-- > first;) {
            CellCut& c = level.cell_cuts[i];
            child.lo[v] = level.cuts[c.position];
            const std::size_t middle = begin + static_cast<std::size_t>(c.left_n1 + c.left_n2);
            c.right = child_cell(r, depth + 1, spike && c.position == r.grid.mid, v, middle, end,
                                 n1 - c.left_n1, n2 - c.left_n2, descend);
        }
    }
    if (shallow) {
        for (std::size_t i = begin; i < end; ++i) r.shallow.member[r.order[i]] = 0;
    }
}

// The four inside sums of a cell whose cuts are all listed with their
// children, and the emission of each cut into the level.
void sum_cuts(Recursion& r, int depth, int n1, int n2, Insides& cell) {
    Level& level = r.levels[depth];
    const std::size_t m = level.cell_cuts.size();
    level.differ.resize(m);
    level.pooled.resize(m);
    bool leaves_only = true;
    for (std::size_t i = 0; i < m; ++i) {
        const CellCut& c = level.cell_cuts[i];
        const StateVector em = emission_at(r.emissions, c.position, c.left_n1, c.left_n2, n1, n2);
        level.differ[i] = em[differ];
        level.pooled[i] = em[same];
        if (c.left >= 0 || c.right >= 0) leaves_only = false;
    }
    const Cell& leaf = r.leaves[depth + 1];
    if (leaves_only) {
        // Every child is an uncut cell of the same message: the sums over
        // cuts factor out of the children, and the null sums equal the full
        // ones in states same and pruned.
        level.weights.resize(2 * m);
        double* w_differ = level.weights.data();
        double* w_pooled = w_differ + m;
        for (std::size_t i = 0; i < m; ++i) {
            const double p = level.log_prior[level.cell_cuts[i].position];
            w_differ[i] = p + level.differ[i];
            w_pooled[i] = p + level.pooled[i];
        }
        const double differ_sum = log_sum_exp(w_differ, m, NonFinite::carry);
        const double pooled_sum = log_sum_exp(w_pooled, m, NonFinite::carry);
        // The prior of the cuts sums over variables to d times its sum over positions.
        const double prior_sum = std::log(static_cast<double>(r.data.cols)) +
                                 log_sum_exp(level.log_prior, NonFinite::carry);
        const StateVector& l = leaf.message;
        const StateVector children{l[0] + l[0], l[1] + l[1], l[2] + l[2]};
        cell.all = {differ_sum + children[0], pooled_sum + children[1], pooled_sum + children[2]};
        cell.null = {negative_infinity, cell.all[1], cell.all[2]};
        cell.prior = {prior_sum + children[0], prior_sum + children[1], prior_sum + children[2]};
        cell.prior_null = {negative_infinity, cell.prior[1], cell.prior[2]};
        level.leaf_part = cell.all;
        if (r.by_variable) {
            std::fill(level.leaf_differ.begin(), level.leaf_differ.end(), negative_infinity);
            for (std::size_t i = 0; i < m; ++i) {
                double& at = level.leaf_differ[level.cell_cuts[i].variable];
                at = log_add(at, w_differ[i] + children[0]);
            }
        }
        return;
    }
    level.weights.resize(10 * m);
    double* w = level.weights.data();
    for (std::size_t i = 0; i < m; ++i) {
        const CellCut& c = level.cell_cuts[i];
        const Cell& left = c.left >= 0 ? r.cells[c.left] : leaf;
        const Cell& right = c.right >= 0 ? r.cells[c.right] : leaf;
        const double p = level.log_prior[c.position];
        const double em[3] = {level.differ[i], level.pooled[i], level.pooled[i]};
        for (int s = 0; s < 3; ++s) {
            w[s * m + i] = p + em[s] + left.message[s] + right.message[s];
            w[(5 + s) * m + i] = p + left.message_prior[s] + right.message_prior[s];
        }
        for (int s = 1; s < 3; ++s) {
            w[(2 + s) * m + i] = p + em[s] + left.message_null[s] + right.message_null[s];
            w[(7 + s) * m + i] = p + left.message_prior_null[s] + right.message_prior_null[s];
        }
    }
    const auto sum = [&](int k) { return log_sum_exp(w + k * m, m, NonFinite::carry); };
    cell.all = {sum(0), sum(1), sum(2)};
    cell.null = {negative_infinity, sum(3), sum(4)};
    cell.prior = {sum(5), sum(6), sum(7)};
    cell.prior_null = {negative_infinity, sum(8), sum(9)};
    level.leaf_part = {negative_infinity, negative_infinity, negative_infinity};
    std::fill(level.leaf_differ.begin(), level.leaf_differ.end(), negative_infinity);
    for (std::size_t i = 0; i < m; ++i) {
        const CellCut& c = level.cell_cuts[i];
        if (c.left >= 0 || c.right >= 0) continue;
        for (int s = 0; s < 3; ++s) level.leaf_part[s] = log_add(level.leaf_part[s], w[s * m + i]);
        if (r.by_variable) {
            double& at = level.leaf_differ[c.variable];
            at = log_add(at, w[i]);
        }
    }
}

// The slots of the cell at `depth` on every variable: all of them at the
// root, the variable it was cut on below.
void own_slots(Recursion& r, int depth, int cut_variable, std::size_t begin, std::size_t end) {
    Level& level = r.levels[depth];
    if (depth == 0) {
        for (int v = 0; v < r.data.cols; ++v) {
            std::uint32_t* slots = r.root_slots.data() + r.data.rows * static_cast<std::size_t>(v);
            place_cuts(r, level, v);
            find_slots(r, level, v, begin, end, slots);
            level.source[v] = slots;
        }
        return;
    }
    level.source = r.levels[depth - 1].source;
    place_cuts(r, level, cut_variable);
    find_slots(r, level, cut_variable, begin, end, level.own.data());
    level.source[cut_variable] = level.own.data();
}

// Scores the cell at `depth` whose bounds are in that depth's level, which
// was cut from its parent on `cut_variable` (-1 for the root), and whose rows
// are order[begin, end); returns its number.
int score_cell(Recursion& r, int depth, bool below_mid, int cut_variable, std::size_t begin,
               std::size_t end, int n1, int n2) {
    start_cell(r, depth);
    own_slots(r, depth, cut_variable, begin, end);
    list_cuts(r, depth, below_mid, begin, end, n1, n2, true);
    return finish_cell(r, depth, n1, n2);
}

// A cell of the last layer that is cut, from the counts of its parent in
// `r.shallow`: its bounds are in its level.
int score_shallow(Recursion& r, int depth, bool below_mid, int n1, int n2) {
    start_cell(r, depth);
    const Shallow& w = r.shallow;
    Level& level = r.levels[depth];
    position_prior(n1 + n2, r.data.cols, below_mid, r.prior, r.grid, NonFinite::carry, level.log_prior);
    level.cell_cuts.clear();
    const int g = static_cast<int>(r.grid.fractions.size());
    const std::size_t slots = w.slots;
    // The child's rows in the parent's sorted values on the cut variable.
    const std::size_t from = w.left ? 0 : w.left_rows;
    const std::size_t to = w.left ? w.left_rows : w.values.size();
    for (int u = 0; u < r.data.cols; ++u) {
        if (u != w.variable) {
            const int* run1 = w.running1.data() + u * slots;
            const int* run2 = w.running2.data() + u * slots;
            const int* all1 = w.total1.data() + u * slots;
            const int* all2 = w.total2.data() + u * slots;
            const bool left = w.left;
            left_counts(g, level.log_prior.data(),
                        [=](int k) { return left ? run1[k] : all1[k] - run1[k]; },
                        [=](int k) { return left ? run2[k] : all2[k] - run2[k]; },
                        [&](int k, int l1, int l2) { level.cell_cuts.push_back({u, k, l1, l2, -1, -1}); });
            continue;
        }
        place_cuts(r, level, u);
        const double* values = w.values.data();
        for (int k = 0; k < g; ++k) {
            if (level.log_prior[k] == negative_infinity) continue;
            // Rows at or below the cut, as the slots count them.
            const std::size_t below = static_cast<std::size_t>(
                std::upper_bound(values + from, values + to, level.cuts[k]) - values);
            const int l1 = w.firsts[below] - w.firsts[from];
            const int l2 = static_cast<int>(below - from) - l1;
            level.cell_cuts.push_back({u, k, l1, l2, -1, -1});
        }
    }
    return finish_cell(r, depth, n1, n2);
}

// What every cell begins with: the budget, an occasional interrupt check and
// the tables of the next depth.
void start_cell(Recursion& r, int depth) {
    if (static_cast<double>(++r.started) > r.most_cells) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "Exact sum: the trees have more than %.0f cells to score.", r.most_cells);
        throw Error(message);
    }
    if (r.started % 64 == 0) check_interrupt(r.host);
    reach(r, depth + 1);
}

// The sums of the cell whose cuts are listed in its level, its messages and
// the cuts the posterior pass follows; returns its number.
int finish_cell(Recursion& r, int depth, int n1, int n2) {
    Insides& sums = r.insides;
    sum_cuts(r, depth, n1, n2, sums);
    Cell cell;
    cell.depth = depth;
    cell.inside = sums.all;
    cell.message = message(sums.all, depth, r.prior);
    cell.message_null = message(sums.null, depth, r.prior);
    cell.message_prior = message(sums.prior, depth, r.prior);
    cell.message_prior_null = message(sums.prior_null, depth, r.prior);
    cell.inside_null = sums.null;
    // The posterior pass follows the cuts that lead to cells.
    const Level& level = r.levels[depth];
    cell.leaf_part = level.leaf_part;
    if (r.by_variable) {
        r.leaf_differ.insert(r.leaf_differ.end(), level.leaf_differ.begin(), level.leaf_differ.end());
    }
    cell.first_cut = r.stored.size();
    for (std::size_t i = 0; i < level.cell_cuts.size(); ++i) {
        const CellCut& c = level.cell_cuts[i];
        if (c.left < 0 && c.right < 0) continue;
        r.stored.push_back({c.left, c.right, c.variable, level.log_prior[c.position],
                            level.differ[i], level.pooled[i]});
    }
    cell.last_cut = r.stored.size();
    r.cells.push_back(cell);
    return static_cast<int>(r.cells.size()) - 1;
}

// Outside sums of every cell: the weight of all that lies outside the cell,
// over every tree that holds it, per state of the cell. A child is scored
// before its parent, so cells in decreasing number come parents first.
void gather_outside(Recursion& r, int root) {
    r.cells[root].outside = r.prior.root_prior;
    for (int id = root; id >= 0; --id) {
        const Cell& cell = r.cells[id];
        if (cell.first_cut == cell.last_cut) continue;
        const TransitionTable& t = r.prior.transitions[cell.depth + 1];
        const Cell& leaf = r.leaves[cell.depth + 1];
        for (std::size_t i = cell.first_cut; i < cell.last_cut; ++i) {
            const StoredCut& c = r.stored[i];
            const double em[3] = {c.differ, c.pooled, c.pooled};
            for (int side = 0; side < 2; ++side) {
                const int to = side == 0 ? c.left : c.right;
                if (to < 0) continue;
                const int other = side == 0 ? c.right : c.left;
                const StateVector& sibling = other >= 0 ? r.cells[other].message : leaf.message;
                StateVector a;
                for (int s = 0; s < 3; ++s) a[s] = cell.outside[s] + c.log_prior + em[s] + sibling[s];
                StateVector& out = r.cells[to].outside;
                for (int k = 0; k < 3; ++k) {
                    out[k] = log_add(out[k], lse({a[0] + t[0][k], a[1] + t[1][k], a[2] + t[2][k]}));
                }
            }
        }
    }
}

// ---- where the samples differ ----------------------------------------------------

// How a masked pass takes a cell: its sums as scored, its null sums (no cut
// cell in state differ within it), or summed again from its cuts.
enum class Masked : unsigned char { as_scored, null, again };

// Log of the sum over trees in which state differ is forbidden wherever the
// mask says: in every cell marked `null`, and at every cut on `variable`
// (-1 for none) of the cells marked `again`. `messages` is scratch. Cells
// come children first, the root last.
double masked_log_evidence(const Recursion& r, int root, const std::vector<Masked>& kind,
                           int variable, std::vector<StateVector>& messages) {
    const int d = r.data.cols;
    messages.resize(r.cells.size());
    StateVector inside{};
    for (int id = 0; id <= root; ++id) {
        const Cell& cell = r.cells[id];
        if (kind[id] == Masked::as_scored) {
            inside = cell.inside;
            messages[id] = cell.message;
            continue;
        }
        if (kind[id] == Masked::null) {
            inside = cell.inside_null;
            messages[id] = cell.message_null;
            continue;
        }
        inside = cell.leaf_part;
        if (variable >= 0) {
            const double* differ = r.leaf_differ.data() + static_cast<std::size_t>(id) * d;
            inside[0] = negative_infinity;
            for (int u = 0; u < d; ++u) {
                if (u != variable) inside[0] = log_add(inside[0], differ[u]);
            }
        }
        const Cell& leaf = r.leaves[cell.depth + 1];
        for (std::size_t i = cell.first_cut; i < cell.last_cut; ++i) {
            const StoredCut& c = r.stored[i];
            const StateVector& left = c.left >= 0 ? messages[c.left] : leaf.message;
            const StateVector& right = c.right >= 0 ? messages[c.right] : leaf.message;
            const double em[3] = {c.variable == variable ? negative_infinity : c.differ, c.pooled,
                                  c.pooled};
            for (int s = 0; s < 3; ++s) {
                inside[s] = log_add(inside[s], c.log_prior + em[s] + left[s] + right[s]);
            }
        }
        messages[id] = message(inside, cell.depth, r.prior);
    }
    return lse(plus(r.prior.root_prior, inside));
}

// 1 - exp(masked - all): the posterior probability that some cut the mask
// forbids is in state differ.
double forbidden_share(double log_masked, double log_evidence) {
    const double p = -std::expm1(log_masked - log_evidence);
    return p > 0 ? clamp_probability(p) : 0.0;
}

// Per region (a box of the unit cube, bounds as `Regions` holds them), the
// posterior probability that some cut cell lying inside it is in state
// differ: that the samples differ somewhere within the region. A cell inside
// the region takes its null sums; a cell that lies apart from it keeps its
// own; a cell across its border is summed again.
std::vector<double> region_probabilities(const Recursion& r, int root, const Regions& regions,
                                         double log_evidence) {
    const std::size_t d = static_cast<std::size_t>(r.data.cols);
    std::vector<double> out(regions.count, 0.0);
    std::vector<Masked> kind(r.cells.size());
    std::vector<StateVector> messages;
    for (std::size_t k = 0; k < regions.count; ++k) {
        const double* lo = regions.bounds.data() + 2 * d * k;
        const double* hi = lo + d;
        for (int id = 0; id <= root; ++id) {
            const std::uint64_t* key = r.index.keys.data() + static_cast<std::size_t>(id) * r.index.words;
            bool inside = true, apart = false;
            for (std::size_t v = 0; v < d; ++v) {
                double cell_lo, cell_hi;
                std::memcpy(&cell_lo, key + 1 + 2 * v, sizeof cell_lo);
                std::memcpy(&cell_hi, key + 2 + 2 * v, sizeof cell_hi);
                if (cell_lo < lo[v] || cell_hi > hi[v]) inside = false;
                if (cell_hi <= lo[v] || cell_lo >= hi[v]) apart = true;
            }
            kind[id] = inside ? Masked::null : apart ? Masked::as_scored : Masked::again;
        }
        out[k] = forbidden_share(masked_log_evidence(r, root, kind, -1, messages), log_evidence);
    }
    return out;
}

// Per variable, the posterior probability that some cut on it is in state
// differ.
std::vector<double> variable_probabilities(const Recursion& r, int root, double log_evidence) {
    std::vector<double> out(static_cast<std::size_t>(r.data.cols), 0.0);
    const std::vector<Masked> kind(r.cells.size(), Masked::again);
    std::vector<StateVector> messages;
    for (int v = 0; v < r.data.cols; ++v) {
        out[v] = forbidden_share(masked_log_evidence(r, root, kind, v, messages), log_evidence);
    }
    return out;
}

// ---- the reported tree ----------------------------------------------------------

// From the root down, each cell of the tree that can be cut takes the cut of
// highest posterior probability given that the cell is in the tree: its
// outside sum times the cut's inside term. Nodes are numbered in the order
// the search would create them.
void report_tree(Recursion& r, ExactSum& out, Tree& tree, double log_evidence) {
    const int d = r.data.cols;
    std::vector<double> lo(d, 0.0), hi(d, 1.0);  // bounds of every node, d per node
    std::vector<std::size_t> first_row{0}, end_row{r.data.rows};  // each node's range of `order`
    Node root;
    for (std::size_t i = 0; i < r.data.rows; ++i) ++(r.data.group[i] == 0 ? root.n1 : root.n2);
    tree.nodes.push_back(root);
    for (std::size_t v = 0; v < tree.nodes.size(); ++v) {
        const Node node = tree.nodes[v];
        out.prob_cell.push_back(not_known);
        out.prob_cell_differ.push_back(not_known);
        if (!may_be_cut(node.depth, node.n1, node.n2, r.prior)) continue;
        Level& level = r.levels[node.depth];
        level.lo.assign(lo.begin() + v * d, lo.begin() + (v + 1) * d);
        level.hi.assign(hi.begin() + v * d, hi.begin() + (v + 1) * d);
        if (!wide_enough(level.lo, level.hi, r.prior.split_grid)) {
            tree.nodes[v].precision_stop = true;
            continue;
        }
        const bool below_mid =
            r.prior.midpoint_spike && node.parent >= 0 && tree.nodes[node.parent].midpoint;
        make_key(level.key.data(), node.depth, below_mid, level.lo, level.hi);
        const int id = find_cell(r.index, level.key.data());
        if (id < 0) throw std::logic_error("Exact sum: a reported cell was not scored.");
        const Cell& cell = r.cells[id];
        out.prob_cell[v] = std::exp(lse(plus(cell.outside, cell.inside)) - log_evidence);
        out.prob_cell_differ[v] = std::exp((cell.outside[0] + cell.inside[0]) - log_evidence);

        list_cuts(r, node.depth, below_mid, first_row[v], end_row[v], node.n1, node.n2, false);
        const Cell& leaf = r.leaves[node.depth + 1];
        std::size_t best = 0;
        double best_score = negative_infinity;
        StateVector best_emission{};
        for (std::size_t i = 0; i < level.cell_cuts.size(); ++i) {
            const CellCut& c = level.cell_cuts[i];
            const StateVector em =
                emission_at(r.emissions, c.position, c.left_n1, c.left_n2, node.n1, node.n2);
            const StateVector& left = (c.left >= 0 ? r.cells[c.left] : leaf).message;
            const StateVector& right = (c.right >= 0 ? r.cells[c.right] : leaf).message;
            const double p = level.log_prior[c.position];
            StateVector score;
            for (int s = 0; s < 3; ++s) score[s] = cell.outside[s] + p + em[s] + left[s] + right[s];
            const double total = lse(score);
            if (i == 0 || total > best_score) {
                best = i;
                best_score = total;
                best_emission = em;
            }
        }
        const CellCut chosen = level.cell_cuts[best];
        const int j = chosen.position;
        const double cut = grid_cut(r.grid, j, level.lo[chosen.variable], level.hi[chosen.variable]);
        const double* column = r.data.column(chosen.variable);
        const auto first = r.order.begin() + static_cast<std::ptrdiff_t>(first_row[v]);
        const auto last = r.order.begin() + static_cast<std::ptrdiff_t>(end_row[v]);
        const auto middle = std::partition(first, last, [&](int row) { return cut >= column[row]; });
        if (middle - first != chosen.left_n1 + chosen.left_n2) {
            throw std::logic_error("Internal split count mismatch.");
        }

        const int m = static_cast<int>(tree.nodes.size());
        Node& cut_node = tree.nodes[v];
        cut_node.left = m;
        cut_node.right = m + 1;
        cut_node.variable = chosen.variable;
        cut_node.cut = cut;
        cut_node.fraction = r.grid.fractions[j];
        cut_node.midpoint = j == r.grid.mid;
        cut_node.emission = best_emission;
        Node child;
        child.parent = static_cast<int>(v);
        child.depth = node.depth + 1;
        child.n1 = chosen.left_n1;
        child.n2 = chosen.left_n2;
        tree.nodes.push_back(child);
        child.n1 = node.n1 - chosen.left_n1;
        child.n2 = node.n2 - chosen.left_n2;
        tree.nodes.push_back(child);
        const std::size_t split = first_row[v] + static_cast<std::size_t>(middle - first);
        first_row.push_back(first_row[v]);
        end_row.push_back(split);
        first_row.push_back(split);
        end_row.push_back(end_row[v]);
        for (int side = 0; side < 2; ++side) {
            lo.insert(lo.end(), level.lo.begin(), level.lo.end());
            hi.insert(hi.end(), level.hi.begin(), level.hi.end());
        }
        hi[static_cast<std::size_t>(m) * d + chosen.variable] = cut;
        lo[static_cast<std::size_t>(m + 1) * d + chosen.variable] = cut;
    }
    for (int i = static_cast<int>(tree.nodes.size()) - 1; i >= 0; --i) refresh(tree, i, r.prior);
}

}  // namespace

void check_exact(const Samples& samples, const Prior& prior) {
    check_group(samples);
    check_has_cuts(prior, samples.cols);
    // As in the search: a cell's candidates are held at once.
    check_grid_cuts(prior, samples.cols);
}

ExactSum exact_sum(const Samples& samples, const Prior& prior, double most_cells,
                   const Host& host, const Regions& regions, bool by_variable) {
    UnitData data;
    data.rows = static_cast<std::size_t>(samples.rows);
    data.cols = samples.cols;
    data.columns = samples.x;
    data.group = samples.group;
    Recursion r(data, prior, most_cells, host);
    r.by_variable = by_variable;
    r.emissions = make_emissions(r.grid, r.prior, data.rows);
    r.threshold = narrowest_width(prior.split_grid);
    r.order.resize(data.rows);
    for (std::size_t i = 0; i < data.rows; ++i) r.order[i] = static_cast<int>(i);
    r.scratch.resize(data.rows);
    r.slots.resize(data.rows);
    r.root_slots.resize(data.rows * static_cast<std::size_t>(data.cols));
    r.shallow.sorted.resize(data.rows * static_cast<std::size_t>(data.cols));
    r.shallow.sorted_made.assign(data.cols, 0);
    r.index.words = 1 + 2 * static_cast<std::size_t>(data.cols);
    r.index.slots.assign(64, -1);
    r.index.mask = 63;
    reach(r, 0);

    ExactSum out;
    int n1 = 0, n2 = 0;
    for (std::size_t i = 0; i < data.rows; ++i) ++(data.group[i] == 0 ? n1 : n2);
    Level& top = r.levels[0];
    std::fill(top.lo.begin(), top.lo.end(), 0.0);
    std::fill(top.hi.begin(), top.hi.end(), 1.0);
    const bool cut = may_be_cut(0, n1, n2, prior) && wide_enough(top.lo, top.hi, prior.split_grid);
    const StateVector& root_prior = r.prior.root_prior;
    if (!cut) {
        // One tree, a leaf: its likelihood is 1 and the null holds a priori.
        out.log_evidence = out.log_evidence_null = lse(root_prior);
    } else {
        make_key(top.key.data(), 0, false, top.lo, top.hi);
        const int root = score_cell(r, 0, false, -1, 0, data.rows, n1, n2);
        insert_cell(r.index, top.key.data(), root);
        const Insides& sums = r.insides;
        out.log_evidence = lse(plus(root_prior, sums.all));
        const double log_null = lse(plus(root_prior, sums.null));
        out.prob_null = clamp_probability(std::exp(log_null - out.log_evidence));
        const double log_prior_all = lse(plus(root_prior, sums.prior));
        const double log_prior_null = lse(plus(root_prior, sums.prior_null));
        out.prior_null = clamp_probability(std::exp(log_prior_null - log_prior_all));
        // P(data | null) = P(data, null) / P(null), each summed over trees.
        out.log_evidence_null = (log_null - log_prior_null) + log_prior_all;
        gather_outside(r, root);
        out.prob_region = region_probabilities(r, root, regions, out.log_evidence);
        if (by_variable) out.prob_variable = variable_probabilities(r, root, out.log_evidence);
    }
    // Without a cut there is no state differ anywhere.
    out.prob_region.resize(regions.count, 0.0);
    if (by_variable) out.prob_variable.resize(static_cast<std::size_t>(data.cols), 0.0);
    out.cells = r.cells.size();
    Tree tree;
    report_tree(r, out, tree, out.log_evidence);
    int deepest = 0;
    for (const Node& node : tree.nodes) deepest = std::max(deepest, node.depth);
    reach_depth(r.prior, deepest);
    out.tree = table(tree, r.prior);
    return out;
}

}  // namespace qv
