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
//
// A cut moved off tied values (see snap_cut()) has the share of its cell
// left of it as its fraction, to the nearest of the fine fractions k / 256:
// a fraction class beyond the grid's positions (see fraction_class()), with
// its own rows in the tables.
struct Emissions {
    std::vector<FractionTerms> terms;  // per fraction class
    std::vector<double> fractions;
    bool tabulated = false;
    std::size_t stride = 0;        // counts 0..rows
    double precision = 0.0;
    std::vector<double> left;      // [j * stride + m]: lgamma(m + A_j)
    std::vector<double> right;     // [j * stride + m]: lgamma(m + B_j)
    std::vector<double> total;     // [m]: lgamma(m + precision)
};

const std::size_t most_table_entries = std::size_t{1} << 21;
// With the fine fractions: 270 classes at the default grid, tables for 1e4 rows.
const std::size_t most_fine_table_entries = std::size_t{1} << 22;
const double most_tabulated_precision = 1e6;
const int fine_fractions = 256;

// The fraction class of a cut at share `share` of its cell: its grid
// position j, or, for a cut moved off tied values (`moved`), the grid's
// size plus k - 1 for the fine fraction k / 256 nearest the share.
int fraction_class(const Grid& grid, int j, bool moved, double share) {
    if (!moved) return j;
    const double k = std::nearbyint(share * fine_fractions);
    const int fine = !(k >= 1) ? 1 : k > fine_fractions - 1 ? fine_fractions - 1 : static_cast<int>(k);
    return static_cast<int>(grid.fractions.size()) + fine - 1;
}

Emissions make_emissions(const Grid& grid, const Prior& prior, std::size_t rows, bool fine) {
    Emissions e;
    e.terms = grid.terms;
    e.fractions = grid.fractions;
    if (fine) {
        for (int k = 1; k < fine_fractions; ++k) {
            const double f = static_cast<double>(k) / fine_fractions;
            e.fractions.push_back(f);
            e.terms.push_back(fraction_terms(f, prior));
        }
    }
    e.stride = rows + 1;
    e.precision = prior.precision;
    const std::size_t positions = e.fractions.size();
    e.tabulated = prior.precision > 0 && prior.precision <= most_tabulated_precision &&
                  positions * e.stride <= (fine ? most_fine_table_entries : most_table_entries);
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

// The emission of a cut of fraction class j of a cell of counts (c, d) with
// left counts (a, b).
EmissionEntries emission_at(Emissions& e, int j, int a, int b, int c, int d) {
    const FractionTerms& t = e.terms[j];
    if (!e.tabulated) {
        const StateVector em = emission(a, b, c, d, t);
        return {em[differ], em[same]};
    }
    const std::size_t base = static_cast<std::size_t>(j) * e.stride;
    const auto lg_a = [&](int m) { return log_gamma(e.left, base + m, m + t.a); };
    const auto lg_b = [&](int m) { return log_gamma(e.right, base + m, m + t.b); };
    const auto lg_total = [&](int m) { return log_gamma(e.total, m, m + e.precision); };
    // lbeta(t.a, t.b), and the three terms of the cut.
    const double none = (lg_a(0) + lg_b(0)) - lg_total(0);
    const double l1 = (lg_a(a) + lg_b(c - a)) - lg_total(c);
    const double l2 = (lg_a(b) + lg_b(d - b)) - lg_total(d);
    // The pooled counts as the emission's formula forms them, so that they
    // are computed once.
    const int left = wrap_add(a, b), total = wrap_add(c, d);
    const double l3 = (lg_a(left) + lg_b(wrap_sub(wrap_sub(total, a), b))) - lg_total(total);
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

// One candidate cut of the cell being scored: its grid position (of its
// prior) and its fraction class (of its emission, see Emissions).
struct CellCut {
    int variable = 0;
    int position = 0;
    int left_n1 = 0;
    int left_n2 = 0;
    int left = -1;  // the children's cells, or -1 for a leaf
    int right = -1;
    int fraction = 0;
    int below = -1;  // see SumRecord::Cut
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

// A box of the unit cube: a cell's bounds on every variable.
struct Box {
    std::vector<double> lo, hi;
};

// A cell to look up or score: its depth, whether its parent was cut at the
// middle position under the midpoint spike, its bounds and the rows of each
// sample it holds. Together with the bounds the first two make its key.
struct CellPlace {
    int depth = 0;
    bool below_mid = false;
    const Box* box = nullptr;
    int n1 = 0, n2 = 0;
};

// Rows order[begin, end) of the recursion's permutation.
struct RowRange {
    std::size_t begin = 0, end = 0;
    std::size_t size() const { return end - begin; }
};

// The slot of every row of a cell on each variable, by row number. A cell
// differs from its parent on the variable it was cut on only, so it computes
// the slots of that variable (into `own`) and reads the others where its
// nearest ancestor cut on them, or the root, left them.
struct CellSlots {
    std::vector<const std::uint32_t*> of;  // per variable
    std::vector<std::uint32_t> own;
};

// A cell's candidate cuts: the log prior of each grid position, and each cut
// that the prior offers, variable after variable, with its children.
struct Listing {
    std::vector<double> log_prior;
    std::vector<CellCut> cuts;
    // Some cut was held off tied values, and the prior of those listed
    // shared among them.
    bool renormalised = false;
};

// What the sums over a cell's cuts leave besides its inside sums: each cut's
// emission (its differ and its pooled entry), and the inside sum over the
// cuts whose children are both uncut with (under `by_variable`) its differ
// entry per variable, which the masked passes start from.
struct CutScores {
    std::vector<double> differ, pooled;
    StateVector leaf_part{};
    std::vector<double> leaf_differ;
    std::vector<double> weights, priors;  // scratch
};

// Buffers of one listing: the grid cuts of the variable at hand, the rows of
// each sample per slot, the prior of the positions it offers off tied
// values, and the bounds and key of the child being looked up.
struct Scratch {
    std::vector<double> cuts;
    std::vector<double> offered;
    std::vector<unsigned char> held;
    std::vector<int> classes;
    std::vector<int> count1, count2;
    Box child;
    std::vector<std::uint64_t> key;
};

// The buffers of the cell being scored at one depth; a cell's children use
// the next depth's, so nothing here is overwritten while a child is scored.
struct Level {
    CellSlots slots;
    Listing listing;
    CutScores scores;
    Scratch scratch;
    int row_set = -1;  // the cell's rows in the record, when one is kept
};

// A scored cell: its number and its four inside sums.
struct Scored {
    int id = -1;
    Insides sums;
};

// Cells of the last layer that is cut (their children are too deep to be
// cut) need only their counts, and those follow from their parent's rows
// without passing over them again: on a variable other than the one the
// parent cut, a child's slots are the parent's, so its counts are sums of
// the parent's joint counts of the two variables; on the cut variable, a
// child holds a run of the parent's rows sorted by value, and a count left
// of a cut is a bisection in it.
struct JointCounts {
    std::size_t slots = 0;                 // G + 1
    std::vector<int> joint1, joint2;       // [((u * d + w) * slots + s) * slots + k] per sample
    std::vector<int> total1, total2;       // [w * slots + k]: the parent's counts
};

// The parent's values on the cut variable, sorted, and the running count of
// sample 1 along them.
struct SortedRun {
    std::vector<double> values;
    std::vector<int> firsts;  // [i]: rows of sample 1 among the first i values
};

// All rows sorted by value on each variable, made when first needed, from
// which a large parent takes its own.
struct SortedRows {
    std::vector<int> rows;  // n per variable
    std::vector<unsigned char> made;
};

// What a child of the last layer is scored from: its parent's counts, the
// running counts over the cut variable's slots up to the cut (`running1`,
// `running2`, [w * slots + k] as the totals), the parent's sorted run, and
// the cut variable with the rows left of the cut and the child's side.
struct ParentCounts {
    const JointCounts* joint = nullptr;
    const std::vector<int>* running1 = nullptr;
    const std::vector<int>* running2 = nullptr;
    const SortedRun* run = nullptr;
    int variable = 0;
    int position = 0;   // of the cut
    int row_set = -1;   // the parent's rows in the record
    std::size_t left_rows = 0;
    bool left = true;
};

// The buffers of the parents of the last layer: one is scored at a time.
struct Shallow {
    JointCounts joint;
    std::vector<int> running1, running2;
    SortedRun run;
    std::vector<unsigned char> member;  // by row: in the parent
    SortedRows sorted;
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
    std::vector<int> scratch;          // within one call: a sort's output
    std::vector<std::size_t> starts;   // and where each slot starts in it
    std::vector<std::uint32_t> root_slots;  // of every row on every variable, d runs of rows
    std::deque<Level> levels;          // by depth; a deque keeps references valid as it grows
    Shallow shallow;
    // What the recursion has scored: an uncut cell at each depth, the cut
    // cells by number (a deque grows without copying what it holds), their
    // cuts that lead to cells, and their keys.
    std::deque<Cell> leaves;
    std::deque<Cell> cells;
    std::vector<StoredCut> stored;
    CellIndex index;
    // With `by_variable`, each cell's differ entry of its uncut-children cuts
    // per variable (`cols` per cell), for the passes that forbid a variable.
    bool by_variable = false;
    std::vector<double> leaf_differ;
    const TieSpans& spans;
    // Where the cells are recorded for relabellings (see SumRecord), and
    // where the rows of the cell about to be finished come from.
    SumRecord* record = nullptr;
    SumRecord::Cell source;

    Recursion(const UnitData& d, const Prior& p, double most, const Host& h, const TieSpans& s)
        : data(d), prior(p), grid(make_grid(p)), most_cells(most), host(h), spans(s) {}
};

// Buffers of one listing for `r`'s data and grid.
Scratch make_scratch(const Recursion& r) {
    const std::size_t positions = r.grid.fractions.size();
    Scratch s;
    s.cuts.resize(positions);
    s.offered.resize(positions);
    s.held.resize(positions);
    s.classes.resize(positions);
    s.count1.resize(positions + 1);
    s.count2.resize(positions + 1);
    s.child.lo.resize(r.data.cols);
    s.child.hi.resize(r.data.cols);
    s.key.resize(r.index.words);
    return s;
}

void reach(Recursion& r, int depth) {
    reach_depth(r.prior, depth);
    while (r.leaves.size() <= static_cast<std::size_t>(depth)) {
        Cell leaf;
        leaf.depth = static_cast<int>(r.leaves.size());
        leaf.message = message(leaf.inside, leaf.depth, r.prior);
        leaf.message_null = leaf.message_prior = leaf.message_prior_null = leaf.message;
        r.leaves.push_back(leaf);
    }
    while (r.levels.size() <= static_cast<std::size_t>(depth)) {
        Level level;
        level.slots.of.resize(r.data.cols);
        if (!r.levels.empty()) level.slots.own.resize(r.data.rows);
        level.scores.leaf_differ.resize(r.data.cols);
        level.scratch = make_scratch(r);
        r.levels.push_back(std::move(level));
    }
}

void make_key(std::uint64_t* key, const CellPlace& place) {
    const Box& box = *place.box;
    key[0] = static_cast<std::uint64_t>(static_cast<std::uint32_t>(place.depth)) * 2 +
             (place.below_mid ? 1 : 0);
    for (std::size_t v = 0; v < box.lo.size(); ++v) {
        key[1 + 2 * v] = bits_of(box.lo[v]);
        key[2 + 2 * v] = bits_of(box.hi[v]);
    }
}

// The grid cuts of variable v in `box`, into `cuts`.
void grid_cuts(const Grid& grid, const Box& box, int v, std::vector<double>& cuts) {
    for (std::size_t j = 0; j < grid.fractions.size(); ++j) {
        cuts[j] = grid_cut(grid, static_cast<int>(j), box.lo[v], box.hi[v]);
    }
}

// A cut `cut` of a cell from lo to hi on variable v, moved off tied values
// (see TieSpans): within a span, to its edge nearer the cut (above the
// block, at its highest position, so that the block lies left of the cut;
// or below it, at the position of the row below the block, so that it lies
// right), or to the other edge where the nearer one is not inside the cell.
// False where neither is: the cut is then held, and `cut` is left at a bound
// of the cell, so that the cuts of a cell keep increasing with the position.
bool snap_cut(const TieSpans& spans, int v, double lo, double hi, double& cut) {
    const std::vector<double>& tops = spans.hi[v];
    const std::size_t k =
        static_cast<std::size_t>(std::upper_bound(tops.begin(), tops.end(), cut) - tops.begin());
    if (k == tops.size() || !(spans.lo[v][k] <= cut)) return true;
    const double up = tops[k], down = spans.below[v][k];
    const bool up_first = up - cut <= cut - down;
    const double first = up_first ? up : down, second = up_first ? down : up;
    const auto inside = [&](double c) { return lo < c && c < hi; };
    if (inside(first) || inside(second)) {
        cut = inside(first) ? first : second;
        return true;
    }
    cut = first >= hi ? hi : lo;
    return false;
}

// The cuts of variable v in `box`, into `cuts`: the grid's, moved off tied
// values. With `held`, the positions whose cut is held are marked there,
// and each position's fraction class goes into `classes`; returns whether
// any cut is held.
bool place_cuts(const Recursion& r, const Box& box, int v, std::vector<double>& cuts,
                std::vector<unsigned char>* held = nullptr, std::vector<int>* classes = nullptr) {
    grid_cuts(r.grid, box, v, cuts);
    if (classes != nullptr) {
        for (std::size_t j = 0; j < cuts.size(); ++j) (*classes)[j] = static_cast<int>(j);
    }
    if (!r.spans.any || r.spans.lo[v].empty()) return false;
    bool any = false;
    const double lo = box.lo[v], hi = box.hi[v];
    for (std::size_t j = 0; j < cuts.size(); ++j) {
        const double grid = cuts[j];
        const bool kept = snap_cut(r.spans, v, lo, hi, cuts[j]);
        if (held != nullptr) (*held)[j] = kept ? 0 : 1;
        if (classes != nullptr && kept && cuts[j] != grid) {
            (*classes)[j] = fraction_class(r.grid, static_cast<int>(j), true, (cuts[j] - lo) / (hi - lo));
        }
        any = any || !kept;
    }
    return any;
}

// Shares the prior of a cell's cuts among those listed, when some were held:
// each listed cut keeps its odds against the others.
void renormalise(Listing& listing, std::vector<double>& weights) {
    weights.clear();
    for (const CellCut& c : listing.cuts) weights.push_back(listing.log_prior[c.position]);
    const double total = log_sum_exp(weights, NonFinite::carry);
    for (double& p : listing.log_prior) p -= total;
    listing.renormalised = true;
}

// The prior of the positions of a cell (`log_prior`) with -inf where the cut
// on the variable at hand is held (`held`), into `offered`; false, with
// `offered` untouched, when no position the prior offers is held.
bool hold_positions(const std::vector<double>& log_prior, const std::vector<unsigned char>& held,
                    std::vector<double>& offered) {
    bool any = false;
    for (std::size_t j = 0; j < log_prior.size(); ++j) {
        if (!held[j] || log_prior[j] == negative_infinity) continue;
        if (!any) std::copy(log_prior.begin(), log_prior.end(), offered.begin());
        any = true;
        offered[j] = negative_infinity;
    }
    return any;
}

// Whether the cell `place` offers a cut that is not held: on some variable,
// a position its prior offers (every one, or under the midpoint spike below
// a middle cut the middle one) whose cut can be moved off tied values.
bool offers_cut(const Recursion& r, const CellPlace& place) {
    if (!r.spans.any) return true;
    const int g = static_cast<int>(r.grid.fractions.size());
    const bool only_mid = r.prior.midpoint_spike && place.below_mid;
    const int first = only_mid ? r.grid.mid : 0;
    const int last = only_mid ? r.grid.mid + 1 : g;
    const Box& box = *place.box;
    for (int v = 0; v < r.data.cols; ++v) {
        if (r.spans.lo[v].empty()) return true;
        for (int j = first; j < last; ++j) {
            double cut = grid_cut(r.grid, j, box.lo[v], box.hi[v]);
            if (snap_cut(r.spans, v, box.lo[v], box.hi[v], cut)) return true;
        }
    }
    return false;
}

// The slot on variable v of every row of `rows`, by row number, among the
// grid cuts `cuts` of v in `box`.
void find_slots(const Recursion& r, const Box& box, const std::vector<double>& cuts, int v,
                RowRange rows, std::uint32_t* slots) {
    const double* column = r.data.column(v);
    const int g = static_cast<int>(r.grid.fractions.size());
    const double lo = box.lo[v];
    const double scale = (g + 1.0) / (box.hi[v] - lo);
    for (std::size_t i = rows.begin; i < rows.end; ++i) {
        const int row = r.order[i];
        slots[row] = static_cast<std::uint32_t>(grid_slot(column[row], lo, scale, cuts.data(), g));
    }
}

// The rows of `rows` of each sample per slot.
void slot_counts(const Recursion& r, const std::uint32_t* slots, RowRange rows,
                 std::vector<int>& count1, std::vector<int>& count2) {
    std::fill(count1.begin(), count1.end(), 0);
    std::fill(count2.begin(), count2.end(), 0);
    int* counts[2] = {count1.data(), count2.data()};
    for (std::size_t i = rows.begin; i < rows.end; ++i) {
        const int row = r.order[i];
        ++counts[r.data.group[row] != 0][slots[row]];
    }
}

// Orders `rows` of the permutation by slot, given the counts per slot, so
// that the rows left of cut j are the first left_n1 + left_n2 of the range.
void sort_by_slot(Recursion& r, const std::vector<int>& count1, const std::vector<int>& count2,
                  const std::uint32_t* slots, RowRange rows) {
    std::vector<std::size_t>& at = r.starts;
    at.resize(count1.size());
    std::size_t start = 0;
    for (std::size_t k = 0; k < at.size(); ++k) {
        at[k] = start;
        start += static_cast<std::size_t>(count1[k] + count2[k]);
    }
    for (std::size_t i = rows.begin; i < rows.end; ++i) {
        const int row = r.order[i];
        r.scratch[at[slots[row]]++] = row;
    }
    std::copy(r.scratch.begin(), r.scratch.begin() + rows.size(), r.order.begin() + rows.begin);
}

Scored score_cell(Recursion& r, const CellPlace& place, int cut_variable, RowRange rows,
                  const CellSlots* parent);
Scored score_shallow(Recursion& r, const CellPlace& place, const ParentCounts& parent);

// Whether the child `place`, cut from its parent on variable v, can be cut:
// deep and full enough, and wider than the threshold on v (on the others it
// has its parent's bounds, which passed the width test).
bool child_may_be_cut(const Recursion& r, const CellPlace& place, int v) {
    return may_be_cut(place.depth, place.n1, place.n2, r.prior) &&
           wider_than(r.threshold, place.box->lo[v], place.box->hi[v]) && offers_cut(r, place);
}

// The number of the cell at `place`, found by its key (written into `key`),
// or -1 when it was not scored.
int look_up(const Recursion& r, const CellPlace& place, std::vector<std::uint64_t>& key) {
    make_key(key.data(), place);
    return find_cell(r.index, key.data());
}

// The number of a cell just scored at the key `key`, which the index now holds.
int add_cell(Recursion& r, const Scored& scored, const std::vector<std::uint64_t>& key) {
    insert_cell(r.index, key.data(), scored.id);
    return scored.id;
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
// `rows` of a cell whose slots are `slots`, into `out`; marks its rows in
// `member`.
void tabulate_joint(const Recursion& r, const CellSlots& slots, RowRange rows, JointCounts& out,
                    std::vector<unsigned char>& member) {
    const std::size_t d = static_cast<std::size_t>(r.data.cols);
    const std::size_t count = r.grid.fractions.size() + 1;
    out.slots = count;
    out.joint1.assign(d * d * count * count, 0);
    out.joint2.assign(d * d * count * count, 0);
    out.total1.assign(d * count, 0);
    out.total2.assign(d * count, 0);
    member.resize(r.data.rows, 0);
    std::vector<std::size_t> at(d);
    for (std::size_t i = rows.begin; i < rows.end; ++i) {
        const int row = r.order[i];
        member[row] = 1;
        const bool first = r.data.group[row] == 0;
        int* joint = first ? out.joint1.data() : out.joint2.data();
        int* total = first ? out.total1.data() : out.total2.data();
        for (std::size_t u = 0; u < d; ++u) {
            at[u] = slots.of[u][row];
            ++total[u * count + at[u]];
        }
        for (std::size_t u = 0; u < d; ++u) {
            int* pair = joint + (u * d) * count * count + at[u] * count;
            for (std::size_t v = 0; v < d; ++v) ++pair[v * count * count + at[v]];
        }
    }
}

// The values on variable v of `rows` (the rows marked in `member`), sorted,
// and the running count of sample 1 along them, into `out`. A large cell
// takes its rows from all rows sorted once (kept in `sorted`); a small one
// sorts its own.
void sort_values(Recursion& r, int v, RowRange rows, const std::vector<unsigned char>& member,
                 SortedRows& sorted, SortedRun& out) {
    const double* column = r.data.column(v);
    const std::size_t n = r.data.rows;
    const std::size_t size = rows.size();
    std::vector<int>& scratch = r.scratch;
    if (8 * size >= n) {
        int* all = sorted.rows.data() + n * static_cast<std::size_t>(v);
        if (!sorted.made[v]) {
            for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<int>(i);
            std::sort(all, all + n, [&](int a, int b) { return column[a] < column[b]; });
            sorted.made[v] = 1;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (member[all[i]]) scratch[kept++] = all[i];
        }
    } else {
        std::copy(r.order.begin() + rows.begin, r.order.begin() + rows.end, scratch.begin());
        std::sort(scratch.begin(), scratch.begin() + size,
                  [&](int a, int b) { return column[a] < column[b]; });
    }
    out.values.resize(size);
    out.firsts.resize(size + 1);
    out.firsts[0] = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const int row = scratch[i];
        out.values[i] = column[row];
        out.firsts[i + 1] = out.firsts[i] + (r.data.group[row] == 0 ? 1 : 0);
    }
}

// The children of the cuts on variable v of the cell `place` (rows `rows`),
// those of `listing` from index `first` to `last`, each scored (when new)
// from the cell's joint counts: position by position, the running counts
// gather the rows left of the cut. `cuts` holds the grid cuts of v.
void shallow_children(Recursion& r, const CellPlace& place, int v, std::size_t first,
                      std::size_t last, RowRange rows, const std::vector<double>& cuts,
                      Listing& listing, Scratch& scratch) {
    Shallow& w = r.shallow;
    const Box& box = *place.box;
    const std::size_t d = static_cast<std::size_t>(r.data.cols);
    const std::size_t slots = w.joint.slots;
    const bool spike = r.prior.midpoint_spike;
    sort_values(r, v, rows, w.member, w.sorted, w.run);
    w.running1.assign(d * slots, 0);
    w.running2.assign(d * slots, 0);
    ParentCounts parent;
    parent.joint = &w.joint;
    parent.running1 = &w.running1;
    parent.running2 = &w.running2;
    parent.run = &w.run;
    parent.variable = v;
    parent.row_set = r.levels[place.depth].row_set;
    Box& child_box = scratch.child;
    CellPlace child{place.depth + 1, false, &child_box, 0, 0};
    const auto child_cell = [&](int n1, int n2) {
        child.n1 = n1;
        child.n2 = n2;
        if (!child_may_be_cut(r, child, v)) return -1;
        const int id = look_up(r, child, scratch.key);
        return id >= 0 ? id : add_cell(r, score_shallow(r, child, parent), scratch.key);
    };
    const int g = static_cast<int>(r.grid.fractions.size());
    std::size_t i = first;
    for (int j = 0; j < g && i < last; ++j) {
        for (std::size_t u = 0; u < d; ++u) {
            const std::size_t at = ((static_cast<std::size_t>(v) * d + u) * slots + j) * slots;
            for (std::size_t k = 0; k < slots; ++k) {
                w.running1[u * slots + k] += w.joint.joint1[at + k];
                w.running2[u * slots + k] += w.joint.joint2[at + k];
            }
        }
        if (listing.cuts[i].position != j) continue;
        CellCut& c = listing.cuts[i++];
        parent.position = j;
        child.below_mid = spike && j == r.grid.mid;
        parent.left_rows = static_cast<std::size_t>(c.left_n1 + c.left_n2);
        parent.left = true;
        child_box.lo[v] = box.lo[v];
        child_box.hi[v] = cuts[j];
        c.left = child_cell(c.left_n1, c.left_n2);
        parent.left = false;
        child_box.lo[v] = cuts[j];
        child_box.hi[v] = box.hi[v];
        c.right = child_cell(place.n1 - c.left_n1, place.n2 - c.left_n2);
    }
    child_box.lo[v] = box.lo[v];
}

// An empty listing of the cell `place`, with the log prior of each grid
// position at its size.
void start_listing(const Recursion& r, const CellPlace& place, Listing& listing) {
    position_prior(place.n1 + place.n2, r.data.cols, place.below_mid, r.prior, r.grid,
                   NonFinite::carry, listing.log_prior);
    listing.cuts.clear();
    listing.renormalised = false;
}

// Every candidate cut of the cell `place` (rows `rows`, slots `slots`) into
// `listing`, with its children's cells. With `descend` (the cell is being
// scored) a child met for the first time is scored; otherwise children are
// only looked up. Left children come from the first cut on, then right
// children from the last cut back: scoring a child reorders its own range
// only, and in these orders the ranges still to come stay whole.
void list_cuts(Recursion& r, const CellPlace& place, RowRange rows, const CellSlots& slots,
               bool descend, Scratch& scratch, Listing& listing) {
    const Box& box = *place.box;
    const int depth = place.depth;
    start_listing(r, place, listing);
    bool held = false;
    const bool inner = depth + 1 < r.prior.max_depth;  // children may be cut
    const bool spike = r.prior.midpoint_spike;
    const int g = static_cast<int>(r.grid.fractions.size());
    const bool shallow = descend && depth + 2 == r.prior.max_depth && shallow_fits(r, rows.size());
    Box& child_box = scratch.child;
    if (shallow) {
        tabulate_joint(r, slots, rows, r.shallow.joint, r.shallow.member);
        child_box = box;
    }
    std::vector<double>& cuts = scratch.cuts;
    for (int v = 0; v < r.data.cols; ++v) {
        const bool some_held = place_cuts(r, box, v, cuts, &scratch.held, &scratch.classes);
        slot_counts(r, slots.of[v], rows, scratch.count1, scratch.count2);
        const std::size_t first = listing.cuts.size();
        const int* count1 = scratch.count1.data();
        const int* count2 = scratch.count2.data();
        const double* offered = listing.log_prior.data();
        if (some_held && hold_positions(listing.log_prior, scratch.held, scratch.offered)) {
            offered = scratch.offered.data();
            held = true;
        }
        left_counts(g, offered, [count1](int k) { return count1[k]; },
                    [count2](int k) { return count2[k]; },
                    [&](int j, int l1, int l2) {
                        listing.cuts.push_back({v, j, l1, l2, -1, -1, scratch.classes[j]});
                    });
        if (!inner) continue;
        if (shallow) {
            shallow_children(r, place, v, first, listing.cuts.size(), rows, cuts, listing, scratch);
            continue;
        }
        if (descend) sort_by_slot(r, scratch.count1, scratch.count2, slots.of[v], rows);
        child_box = box;
        CellPlace child{depth + 1, false, &child_box, 0, 0};
        const auto child_cell = [&](const CellCut& c, bool left) {
            child.below_mid = spike && c.position == r.grid.mid;
            child.n1 = left ? c.left_n1 : place.n1 - c.left_n1;
            child.n2 = left ? c.left_n2 : place.n2 - c.left_n2;
            if (!child_may_be_cut(r, child, v)) return -1;
            const int id = look_up(r, child, scratch.key);
            if (id >= 0 || !descend) return id;
            const std::size_t middle = rows.begin + static_cast<std::size_t>(c.left_n1 + c.left_n2);
            const RowRange side = left ? RowRange{rows.begin, middle} : RowRange{middle, rows.end};
            return add_cell(r, score_cell(r, child, v, side, &slots), scratch.key);
        };
        const std::size_t last = listing.cuts.size();
        for (std::size_t i = first; i < last; ++i) {
            CellCut& c = listing.cuts[i];
            child_box.hi[v] = cuts[c.position];
            c.left = child_cell(c, true);
        }
        child_box.hi[v] = box.hi[v];
        // The left children reordered the range: sort it again.
        if (descend) sort_by_slot(r, scratch.count1, scratch.count2, slots.of[v], rows);
        for (std::size_t i = last; i-- > first;) {
            CellCut& c = listing.cuts[i];
            child_box.lo[v] = cuts[c.position];
            c.right = child_cell(c, false);
        }
    }
    if (shallow) {
        for (std::size_t i = rows.begin; i < rows.end; ++i) r.shallow.member[r.order[i]] = 0;
    }
    if (held) renormalise(listing, scratch.offered);
}

// The four inside sums of the cell at `depth` of counts (n1, n2) whose cuts
// are all listed with their children; each cut's emission and the part of
// the sums the masked passes start from into `scores`.
Insides sum_cuts(Recursion& r, int depth, int n1, int n2, const Listing& listing,
                 CutScores& scores) {
    const std::vector<CellCut>& cuts = listing.cuts;
    const std::vector<double>& log_prior = listing.log_prior;
    const std::size_t m = cuts.size();
    scores.differ.resize(m);
    scores.pooled.resize(m);
    bool leaves_only = true;
    for (std::size_t i = 0; i < m; ++i) {
        const CellCut& c = cuts[i];
        const EmissionEntries em = emission_at(r.emissions, c.fraction, c.left_n1, c.left_n2, n1, n2);
        scores.differ[i] = em.differ;
        scores.pooled[i] = em.pooled;
        if (c.left >= 0 || c.right >= 0) leaves_only = false;
    }
    const Cell& leaf = r.leaves[depth + 1];
    Insides cell;
    if (leaves_only) {
        // Every child is an uncut cell of the same message: the sums over
        // cuts factor out of the children, and the null sums equal the full
        // ones in states same and pruned.
        scores.weights.resize(2 * m);
        double* w_differ = scores.weights.data();
        double* w_pooled = w_differ + m;
        for (std::size_t i = 0; i < m; ++i) {
            const double p = log_prior[cuts[i].position];
            w_differ[i] = p + scores.differ[i];
            w_pooled[i] = p + scores.pooled[i];
        }
        const double differ_sum = log_sum_exp(w_differ, m, NonFinite::carry);
        const double pooled_sum = log_sum_exp(w_pooled, m, NonFinite::carry);
        // The prior of the cuts sums over variables to d times its sum over
        // positions, unless some were held off tied values.
        double prior_sum;
        if (listing.renormalised) {
            std::vector<double>& priors = scores.priors;
            priors.resize(m);
            for (std::size_t i = 0; i < m; ++i) priors[i] = log_prior[cuts[i].position];
            prior_sum = log_sum_exp(priors, NonFinite::carry);
        } else {
            prior_sum = std::log(static_cast<double>(r.data.cols)) +
                        log_sum_exp(log_prior, NonFinite::carry);
        }
        const StateVector& l = leaf.message;
        const StateVector children{l[0] + l[0], l[1] + l[1], l[2] + l[2]};
        cell.all = {differ_sum + children[0], pooled_sum + children[1], pooled_sum + children[2]};
        cell.null = {negative_infinity, cell.all[1], cell.all[2]};
        cell.prior = {prior_sum + children[0], prior_sum + children[1], prior_sum + children[2]};
        cell.prior_null = {negative_infinity, cell.prior[1], cell.prior[2]};
        scores.leaf_part = cell.all;
        if (r.by_variable) {
            std::fill(scores.leaf_differ.begin(), scores.leaf_differ.end(), negative_infinity);
            for (std::size_t i = 0; i < m; ++i) {
                double& at = scores.leaf_differ[cuts[i].variable];
                at = log_add(at, w_differ[i] + children[0]);
            }
        }
        return cell;
    }
    scores.weights.resize(10 * m);
    double* w = scores.weights.data();
    for (std::size_t i = 0; i < m; ++i) {
        const CellCut& c = cuts[i];
        const Cell& left = c.left >= 0 ? r.cells[c.left] : leaf;
        const Cell& right = c.right >= 0 ? r.cells[c.right] : leaf;
        const double p = log_prior[c.position];
        const double em[3] = {scores.differ[i], scores.pooled[i], scores.pooled[i]};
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
    scores.leaf_part = {negative_infinity, negative_infinity, negative_infinity};
    std::fill(scores.leaf_differ.begin(), scores.leaf_differ.end(), negative_infinity);
    for (std::size_t i = 0; i < m; ++i) {
        const CellCut& c = cuts[i];
        if (c.left >= 0 || c.right >= 0) continue;
        for (int s = 0; s < 3; ++s) scores.leaf_part[s] = log_add(scores.leaf_part[s], w[s * m + i]);
        if (r.by_variable) {
            double& at = scores.leaf_differ[c.variable];
            at = log_add(at, w[i]);
        }
    }
    return cell;
}

// The slots of the cell `place` on every variable into `out`: all of them
// at the root, below it those of the variable it was cut on (whose grid cuts
// go into `cuts`), the others its parent's.
void own_slots(Recursion& r, const CellPlace& place, int cut_variable, RowRange rows,
               const CellSlots* parent, CellSlots& out, std::vector<double>& cuts) {
    if (parent == nullptr) {
        for (int v = 0; v < r.data.cols; ++v) {
            std::uint32_t* slots = r.root_slots.data() + r.data.rows * static_cast<std::size_t>(v);
            place_cuts(r, *place.box, v, cuts);
            find_slots(r, *place.box, cuts, v, rows, slots);
            out.of[v] = slots;
        }
        return;
    }
    out.of = parent->of;
    place_cuts(r, *place.box, cut_variable, cuts);
    find_slots(r, *place.box, cuts, cut_variable, rows, out.own.data());
    out.of[cut_variable] = out.own.data();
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

// The rows `rows` of the cell being scored and their slots, kept in the
// record; the number of the row set.
int record_rows(Recursion& r, RowRange rows, const CellSlots& slots) {
    SumRecord& record = *r.record;
    record.row_sets.push_back({record.set_rows.size(), rows.size()});
    for (std::size_t i = rows.begin; i < rows.end; ++i) {
        const int row = r.order[i];
        record.set_rows.push_back(row);
        for (int v = 0; v < r.data.cols; ++v) {
            record.set_slots.push_back(static_cast<std::uint8_t>(slots.of[v][row]));
        }
    }
    return static_cast<int>(record.row_sets.size()) - 1;
}

// A cell just scored, kept in the record: where its rows come from (the
// recursion's `source`), its cuts and the prior of its grid positions, and
// its sums that no relabelling changes.
void record_cell(Recursion& r, const CellPlace& place, const Listing& listing, const Insides& sums) {
    SumRecord& record = *r.record;
    SumRecord::Cell cell = r.source;
    cell.depth = place.depth;
    cell.rows = wrap_add(place.n1, place.n2);
    cell.first_cut = record.cuts.size();
    bool leaves_only = true;
    for (const CellCut& c : listing.cuts) {
        record.cuts.push_back({wrap_add(c.left_n1, c.left_n2), c.below, c.variable,
                               static_cast<std::int16_t>(c.position),
                               static_cast<std::int16_t>(c.fraction), c.left, c.right});
        if (c.left >= 0 || c.right >= 0) leaves_only = false;
    }
    cell.last_cut = record.cuts.size();
    cell.first_prior = record.priors.size();
    record.priors.insert(record.priors.end(), listing.log_prior.begin(), listing.log_prior.end());
    cell.leaves_only = leaves_only;
    cell.inside_same = sums.all[1];
    cell.inside_pruned = sums.all[2];
    record.cells.push_back(cell);
}

// The sums of the cell at `place` from its listed cuts, its messages and the
// cuts the posterior pass follows, added to the cells scored.
Scored finish_cell(Recursion& r, const CellPlace& place, const Listing& listing,
                   CutScores& scores) {
    const int depth = place.depth;
    Scored scored;
    scored.sums = sum_cuts(r, depth, place.n1, place.n2, listing, scores);
    const Insides& sums = scored.sums;
    Cell cell;
    cell.depth = depth;
    cell.inside = sums.all;
    cell.message = message(sums.all, depth, r.prior);
    cell.message_null = message(sums.null, depth, r.prior);
    cell.message_prior = message(sums.prior, depth, r.prior);
    cell.message_prior_null = message(sums.prior_null, depth, r.prior);
    cell.inside_null = sums.null;
    cell.leaf_part = scores.leaf_part;
    if (r.by_variable) {
        r.leaf_differ.insert(r.leaf_differ.end(), scores.leaf_differ.begin(), scores.leaf_differ.end());
    }
    // The posterior pass follows the cuts that lead to cells.
    cell.first_cut = r.stored.size();
    for (std::size_t i = 0; i < listing.cuts.size(); ++i) {
        const CellCut& c = listing.cuts[i];
        if (c.left < 0 && c.right < 0) continue;
        r.stored.push_back({c.left, c.right, c.variable, listing.log_prior[c.position],
                            scores.differ[i], scores.pooled[i]});
    }
    cell.last_cut = r.stored.size();
    r.cells.push_back(cell);
    scored.id = static_cast<int>(r.cells.size()) - 1;
    if (r.record != nullptr) record_cell(r, place, listing, sums);
    return scored;
}

// Scores the cell `place`, cut from its parent on `cut_variable` (-1 for the
// root, which has no `parent` slots), whose rows are `rows`.
Scored score_cell(Recursion& r, const CellPlace& place, int cut_variable, RowRange rows,
                  const CellSlots* parent) {
    start_cell(r, place.depth);
    Level& level = r.levels[place.depth];
    own_slots(r, place, cut_variable, rows, parent, level.slots, level.scratch.cuts);
    if (r.record != nullptr) level.row_set = record_rows(r, rows, level.slots);
    list_cuts(r, place, rows, level.slots, true, level.scratch, level.listing);
    if (r.record != nullptr) {
        r.source = SumRecord::Cell();
        r.source.row_set = level.row_set;
    }
    return finish_cell(r, place, level.listing, level.scores);
}

// Scores a cell of the last layer that is cut from the counts of its parent.
Scored score_shallow(Recursion& r, const CellPlace& place, const ParentCounts& parent) {
    start_cell(r, place.depth);
    Level& level = r.levels[place.depth];
    Listing& listing = level.listing;
    start_listing(r, place, listing);
    bool held = false;
    std::vector<double>& cuts = level.scratch.cuts;
    const JointCounts& joint = *parent.joint;
    const SortedRun& run = *parent.run;
    const int g = static_cast<int>(r.grid.fractions.size());
    const std::size_t slots = joint.slots;
    // The child's rows in the parent's sorted values on the cut variable.
    const std::size_t from = parent.left ? 0 : parent.left_rows;
    const std::size_t to = parent.left ? parent.left_rows : run.values.size();
    for (int u = 0; u < r.data.cols; ++u) {
        if (u != parent.variable) {
            const int* run1 = parent.running1->data() + u * slots;
            const int* run2 = parent.running2->data() + u * slots;
            const int* all1 = joint.total1.data() + u * slots;
            const int* all2 = joint.total2.data() + u * slots;
            const bool left = parent.left;
            // The parent's cuts on u, whose slots its joint counts hold.
            const double* offered = listing.log_prior.data();
            const int* classes = nullptr;
            if (r.spans.any) {
                if (place_cuts(r, *place.box, u, cuts, &level.scratch.held, &level.scratch.classes) &&
                    hold_positions(listing.log_prior, level.scratch.held, level.scratch.offered)) {
                    offered = level.scratch.offered.data();
                    held = true;
                }
                classes = level.scratch.classes.data();
            }
            left_counts(g, offered,
                        [=](int k) { return left ? run1[k] : all1[k] - run1[k]; },
                        [=](int k) { return left ? run2[k] : all2[k] - run2[k]; },
                        [&](int k, int l1, int l2) {
                            listing.cuts.push_back({u, k, l1, l2, -1, -1, classes ? classes[k] : k});
                        });
            continue;
        }
        const bool some_held =
            place_cuts(r, *place.box, u, cuts, &level.scratch.held, &level.scratch.classes);
        const double* values = run.values.data();
        for (int k = 0; k < g; ++k) {
            if (listing.log_prior[k] == negative_infinity) continue;
            if (some_held && level.scratch.held[k]) {
                held = true;
                continue;
            }
            // Rows at or below the cut, as the slots count them.
            const std::size_t below = static_cast<std::size_t>(
                std::upper_bound(values + from, values + to, cuts[k]) - values);
            const int l1 = run.firsts[below] - run.firsts[from];
            const int l2 = static_cast<int>(below - from) - l1;
            listing.cuts.push_back(
                {u, k, l1, l2, -1, -1, level.scratch.classes[k], static_cast<int>(below)});
        }
    }
    if (held) renormalise(listing, level.scratch.offered);
    if (r.record != nullptr) {
        r.source = SumRecord::Cell();
        r.source.parent = parent.row_set;
        r.source.variable = parent.variable;
        r.source.position = parent.position;
        r.source.left = parent.left;
        r.source.from = static_cast<int>(from);
        r.source.to = static_cast<int>(to);
    }
    return finish_cell(r, place, listing, level.scores);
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
    Scratch scratch = make_scratch(r);
    Listing listing;
    Box box;
    // The node's slots on every variable, found afresh: d runs of rows.
    std::vector<std::uint32_t> fresh(r.data.rows * static_cast<std::size_t>(d));
    CellSlots slots;
    slots.of.resize(d);
    std::vector<std::uint64_t> key(r.index.words);
    // Per node: its cuts on every variable, and each candidate's score and emission.
    const int g = static_cast<int>(r.grid.fractions.size());
    std::vector<double> placed(static_cast<std::size_t>(d) * g);
    std::vector<double> totals;
    std::vector<StateVector> emissions;
    Node root;
    for (std::size_t i = 0; i < r.data.rows; ++i) ++(r.data.group[i] == 0 ? root.n1 : root.n2);
    tree.nodes.push_back(root);
    for (std::size_t v = 0; v < tree.nodes.size(); ++v) {
        const Node node = tree.nodes[v];
        out.prob_cell.push_back(not_known);
        out.prob_cell_differ.push_back(not_known);
        if (!may_be_cut(node.depth, node.n1, node.n2, r.prior)) continue;
        box.lo.assign(lo.begin() + v * d, lo.begin() + (v + 1) * d);
        box.hi.assign(hi.begin() + v * d, hi.begin() + (v + 1) * d);
        if (!wide_enough(box.lo, box.hi, r.prior.split_grid)) {
            tree.nodes[v].precision_stop = true;
            continue;
        }
        const bool below_mid =
            r.prior.midpoint_spike && node.parent >= 0 && tree.nodes[node.parent].midpoint;
        const CellPlace place{node.depth, below_mid, &box, node.n1, node.n2};
        if (!offers_cut(r, place)) continue;
        const int id = look_up(r, place, key);
        if (id < 0) throw std::logic_error("Exact sum: a reported cell was not scored.");
        const Cell& cell = r.cells[id];
        out.prob_cell[v] = std::exp(lse(plus(cell.outside, cell.inside)) - log_evidence);
        out.prob_cell_differ[v] = std::exp((cell.outside[0] + cell.inside[0]) - log_evidence);

        const RowRange rows{first_row[v], end_row[v]};
        for (int u = 0; u < d; ++u) {
            std::uint32_t* at = fresh.data() + r.data.rows * static_cast<std::size_t>(u);
            place_cuts(r, box, u, scratch.cuts);
            find_slots(r, box, scratch.cuts, u, rows, at);
            slots.of[u] = at;
            if (r.spans.any) std::copy(scratch.cuts.begin(), scratch.cuts.end(), placed.begin() + u * g);
        }
        list_cuts(r, place, rows, slots, false, scratch, listing);
        const Cell& leaf = r.leaves[node.depth + 1];
        const std::size_t m_cuts = listing.cuts.size();
        totals.resize(m_cuts);
        emissions.resize(m_cuts);
        for (std::size_t i = 0; i < m_cuts; ++i) {
            const CellCut& c = listing.cuts[i];
            emissions[i] = state_vector(
                emission_at(r.emissions, c.fraction, c.left_n1, c.left_n2, node.n1, node.n2));
            const StateVector& em = emissions[i];
            const StateVector& left = (c.left >= 0 ? r.cells[c.left] : leaf).message;
            const StateVector& right = (c.right >= 0 ? r.cells[c.right] : leaf).message;
            const double p = listing.log_prior[c.position];
            StateVector score;
            for (int s = 0; s < 3; ++s) score[s] = cell.outside[s] + p + em[s] + left[s] + right[s];
            totals[i] = lse(score);
        }
        // Cuts moved off ties onto one value from several grid positions are
        // one cut: their weights are summed, on the first of them.
        if (r.spans.any) {
            const auto cut_of = [&](const CellCut& c) { return placed[c.variable * g + c.position]; };
            for (std::size_t i = 1; i < m_cuts; ++i) {
                for (std::size_t k = 0; k < i; ++k) {
                    const CellCut& a = listing.cuts[k];
                    const CellCut& b = listing.cuts[i];
                    if (a.variable != b.variable || cut_of(a) != cut_of(b)) continue;
                    totals[k] = log_add(totals[k], totals[i]);
                    totals[i] = negative_infinity;
                    break;
                }
            }
        }
        std::size_t best = 0;
        for (std::size_t i = 1; i < m_cuts; ++i) {
            if (totals[i] > totals[best]) best = i;
        }
        const StateVector best_emission = m_cuts > 0 ? emissions[best] : StateVector{};
        const CellCut chosen = listing.cuts[best];
        const int j = chosen.position;
        place_cuts(r, box, chosen.variable, scratch.cuts);
        const double cut = scratch.cuts[j];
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
        cut_node.fraction = r.emissions.fractions[chosen.fraction];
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
            lo.insert(lo.end(), box.lo.begin(), box.lo.end());
            hi.insert(hi.end(), box.hi.begin(), box.hi.end());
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

namespace {

UnitData unit_data(const Samples& samples) {
    UnitData data;
    data.rows = static_cast<std::size_t>(samples.rows);
    data.cols = samples.cols;
    data.columns = samples.x;
    data.group = samples.group;
    return data;
}

// The recursion's buffers for its data, before the root is scored.
void prepare(Recursion& r) {
    const UnitData& data = r.data;
    r.emissions = make_emissions(r.grid, r.prior, data.rows, r.spans.any);
    r.threshold = narrowest_width(r.prior.split_grid);
    r.order.resize(data.rows);
    for (std::size_t i = 0; i < data.rows; ++i) r.order[i] = static_cast<int>(i);
    r.scratch.resize(data.rows);
    r.root_slots.resize(data.rows * static_cast<std::size_t>(data.cols));
    r.shallow.sorted.rows.resize(data.rows * static_cast<std::size_t>(data.cols));
    r.shallow.sorted.made.assign(data.cols, 0);
    r.index.words = 1 + 2 * static_cast<std::size_t>(data.cols);
    r.index.slots.assign(64, -1);
    r.index.mask = 63;
    reach(r, 0);
}

}  // namespace

ExactSum exact_sum(const Samples& samples, const Prior& prior, double most_cells,
                   const Host& host, const Regions& regions, bool by_variable,
                   const TieSpans& spans, SumRecord* record) {
    const UnitData data = unit_data(samples);
    Recursion r(data, prior, most_cells, host, spans);
    r.by_variable = by_variable;
    prepare(r);
    if (record != nullptr) {
        *record = SumRecord();
        record->rows = samples.rows;
        record->cols = samples.cols;
        // Slots are kept as bytes, and counts read the emission's tables.
        record->batched = r.emissions.tabulated && prior.split_grid <= most_slot_cuts;
        if (record->batched) r.record = record;
    }

    ExactSum out;
    int n1 = 0, n2 = 0;
    for (std::size_t i = 0; i < data.rows; ++i) ++(data.group[i] == 0 ? n1 : n2);
    Box unit;
    unit.lo.assign(data.cols, 0.0);
    unit.hi.assign(data.cols, 1.0);
    const CellPlace place{0, false, &unit, n1, n2};
    const bool cut = may_be_cut(0, n1, n2, prior) &&
                     wide_enough(unit.lo, unit.hi, prior.split_grid) && offers_cut(r, place);
    const StateVector& root_prior = r.prior.root_prior;
    if (!cut) {
        // One tree, a leaf: its likelihood is 1 and the null holds a priori.
        out.log_evidence = out.log_evidence_null = lse(root_prior);
    } else {
        std::vector<std::uint64_t> key(r.index.words);
        make_key(key.data(), place);
        const Scored scored = score_cell(r, place, -1, RowRange{0, data.rows}, nullptr);
        const int root = add_cell(r, scored, key);
        const Insides& sums = scored.sums;
        out.log_evidence = lse(plus(root_prior, sums.all));
        const double log_null = lse(plus(root_prior, sums.null));
        out.prob_null = clamp_probability(std::exp(log_null - out.log_evidence));
        const double log_prior_all = lse(plus(root_prior, sums.prior));
        const double log_prior_null = lse(plus(root_prior, sums.prior_null));
        out.prior_null = clamp_probability(std::exp(log_prior_null - log_prior_all));
        // P(data | null) = P(data, null) / P(null), each summed over trees.
        out.log_evidence_null = (log_null - log_prior_null) + log_prior_all;
        if (record != nullptr) record->log_null = log_null;
        gather_outside(r, root);
        out.prob_region = region_probabilities(r, root, regions, out.log_evidence);
        if (by_variable) out.prob_variable = variable_probabilities(r, root, out.log_evidence);
    }
    if (record != nullptr) {
        record->root_cut = cut;
        if (!cut) record->log_null = out.log_evidence;
        record->log_evidence_null = out.log_evidence_null;
        record->prior_null = out.prior_null;
        record->prior = r.prior;
        record->terms = r.emissions.terms;
        for (const Cell& leaf : r.leaves) record->leaf_messages.push_back(leaf.message);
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
