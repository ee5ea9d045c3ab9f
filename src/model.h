// Records and exact inference of the three-state partition model, and the
// analysis of a fixed tree. Plain C++: the boundary converts R's objects to
// these records and back.
#ifndef QUORVEL_MODEL_H
#define QUORVEL_MODEL_H

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qv {

// A failure of the engine, with one of its fixed messages; the boundary
// reports it to R as an error.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The user asked to interrupt; the boundary ends the call as R's interrupt.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// Natural-log quantities indexed by node state.
enum State { differ = 0, same = 1, pruned = 2 };
using StateVector = std::array<double, 3>;

// Row = parent state, column = child state, entry = log probability.
using TransitionTable = std::array<std::array<double, 3>, 3>;

// The nine settings of the prior list.
struct PriorSettings {
    int max_depth = 0;
    int split_grid = 0;
    int min_node = 0;
    bool midpoint_spike = false;
    double gamma = 0.0;
    double beta = 0.0;
    double prune = 0.0;
    double precision = 0.0;
    double eta = 0.0;
};

// R's lbeta warns for an argument in (0, 1e-307) or from 1e306 on (gamma of
// a denormal, lgammacor of a huge number), and a warning can leave the call
// by a jump: options(warn = 2) makes it an error, and tryCatch(warning = )
// leaves at once. A jump over the engine's frames would skip their
// destructors and leak everything the call holds, so the boundary passes a
// function that evaluates lbeta at such arguments where the jump becomes an
// exception. Null calls R's lbeta directly, for callers where nothing jumps.
using LbetaFunction = double (*)(double, double);

// The prior as the model evaluates it.
struct Prior : PriorSettings {
    StateVector root_prior{};
    // Element d is the table of depth d. Tables are built only down to the
    // deepest depth a call can reach (see `reach_depth`), so a huge
    // "max_depth" costs nothing until trees are actually that deep.
    std::vector<TransitionTable> transitions;
    LbetaFunction guarded_lbeta = nullptr;
};

// Checks the settings and builds the tables of depths 0..min(max_depth, deepest).
Prior make_prior(const PriorSettings& settings, int deepest, LbetaFunction guarded_lbeta);

// Makes sure the tables down to `depth` (capped at max_depth) exist.
void reach_depth(Prior& prior, int depth);

using RowList = std::vector<int>;

// The rows of a node of a search tree, in increasing order, the order in
// which every pass over them reads them: as a list of their numbers, or as a
// bitmap over the words of 64 rows from the first to the last of them, which
// takes less memory for a node that holds more than one row in 32 of that
// range (nodes near the root, which every distinct tree holds).
struct RowSet {
    std::size_t count = 0;
    RowList list;                     // empty when `bits` holds the rows
    std::vector<std::uint64_t> bits;  // row r is bit r % 64 of word r / 64 - first_word
    std::size_t first_word = 0;
};

struct Node {
    int parent = -1;
    int left = -1;
    int right = -1;
    int depth = 0;
    int variable = -1;
    int n1 = 0;
    int n2 = 0;
    bool precision_stop = false;
    bool midpoint = false;
    double cut = 0.0;
    double fraction = 0.5;
    StateVector emission{0.0, 0.0, 0.0};
    StateVector inside{0.0, 0.0, 0.0};
    StateVector message{0.0, 0.0, 0.0};
    std::shared_ptr<const RowSet> members;  // only uncut nodes of search trees that may be cut
};

struct Tree {
    std::vector<Node> nodes;
    std::size_t cursor = 0;
    double log_cut_prior = 0.0;
};

// Terms of `emission` that depend only on the cut's fraction; the search
// reuses them for every candidate at the same grid position.
struct FractionTerms {
    double a = 0.0;         // precision * fraction
    double b = 0.0;         // (1 - fraction) * precision
    double lbeta0 = 0.0;    // lbeta(a, b)
    double log_x = 0.0;     // log(fraction)
    double log1m_x = 0.0;   // log1p(-fraction)
    LbetaFunction guarded_lbeta = nullptr;  // the prior's
};

constexpr double negative_infinity = -std::numeric_limits<double>::infinity();

// A probability computed as a ratio of sums, held to at most 1 against
// rounding; NaN gives 1 too.
inline double clamp_probability(double p) { return p < 1 ? p : 1.0; }

inline StateVector plus(const StateVector& a, const StateVector& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

// Wrap-around 32-bit integer arithmetic without signed overflow.
inline int wrap_add(int a, int b) {
    return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline int wrap_sub(int a, int b) {
    return static_cast<int>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// ---- log-sum-exp ----------------------------------------------------------------

// What log_sum_exp() does where the values are not all finite. The model's
// messages let +inf and NaN go through the arithmetic; the search's weights
// may not be anything but finite; the exact sum carries -inf and NaN through
// its sums, so that a prior of -inf or NaN ends as the results' NaN rather
// than an error.
enum class NonFinite {
    through,  // a largest value of -inf (or none) gives -inf; otherwise the arithmetic
    refuse,   // none, or a largest value that is not finite: the engine's error
    carry,    // the first NaN met, or a largest value that is not finite, is the result
};

// log(sum of exp(w[i])) over w[0..n), from the largest value m (the first of
// equals) as log(sum of exp(w[i] - m)) + m, the terms added in order. Most
// calls are over the three states, so the loops are unrolled (in order: the
// sums are the same), which spares the loop's overhead on each.
inline double log_sum_exp(const double* w, std::size_t n, NonFinite policy) {
    double m = n > 0 ? w[0] : negative_infinity;
#if defined(__GNUC__)
#pragma GCC unroll 4
#endif
    for (std::size_t i = 0; i < n; ++i) {
        if (policy == NonFinite::carry && std::isnan(w[i])) return w[i];
        if (w[i] > m) m = w[i];
    }
    if (!std::isfinite(m)) {
        if (policy == NonFinite::refuse) throw Error("Non-finite particle or proposal weights.");
        if (policy == NonFinite::carry || m == negative_infinity) return m;
    }
    double s = 0.0;
#if defined(__GNUC__)
#pragma GCC unroll 4
#endif
    for (std::size_t i = 0; i < n; ++i) s += std::exp(w[i] - m);
    return std::log(s) + m;
}

inline double log_sum_exp(const std::vector<double>& w, NonFinite policy) {
    return log_sum_exp(w.data(), w.size(), policy);
}

// The model's sum over the three states.
inline double lse(const StateVector& u) { return log_sum_exp(u.data(), u.size(), NonFinite::through); }

// log(exp(a) + exp(b)) as a running sum adds one term at a time: log1p keeps
// the digits of a small term, so it rounds otherwise than log_sum_exp() of
// the two, and the exact sum's outside sums and masked passes keep this
// form. -inf when both are -inf.
inline double log_add(double a, double b) {
    const double high = a > b ? a : b;
    const double low = a > b ? b : a;
    if (high == negative_infinity) return high;
    return high + std::log1p(std::exp(low - high));
}

// ---- emissions --------------------------------------------------------------------

FractionTerms fraction_terms(double x, const Prior& prior);

// The emission of a cut at fraction t of a cell of counts (c, d) whose left
// child holds (a, b), from its four lbeta terms: l0 = lbeta(t.a, t.b),
// l1 = lbeta(a + t.a, c + t.b - a), l2 = lbeta(t.a + b, t.b + d - b) and
// l3 = lbeta(a + t.a + b, c + t.b + d - a - b). However the terms are
// evaluated (R's lbeta afresh, a node's memo, the exact sum's tables of
// log-gamma values), the emission is formed here. The count sums are 32-bit
// integers that wrap around, as R's counts can be anything a caller passes.
// An emission has two distinct entries: state differ's, and the pooled one
// that states same and pruned share (two doubles come back in registers).
struct EmissionEntries {
    double differ = 0.0;
    double pooled = 0.0;
};
inline EmissionEntries emission_from_terms(double l0, double l1, double l2, double l3, int a,
                                           int b, int c, int d, const FractionTerms& t) {
    const int left_total = wrap_add(a, b);
    const int right_total = wrap_sub(wrap_sub(wrap_add(c, d), a), b);
    const double g = static_cast<double>(wrap_sub(0, left_total)) * t.log_x -
                     static_cast<double>(right_total) * t.log1m_x;
    return {((l2 + l1) - (l0 + l0)) + g, (l3 - l0) + g};
}
inline StateVector state_vector(const EmissionEntries& e) { return {e.differ, e.pooled, e.pooled}; }

// The emission with its terms from R's lbeta, each argument evaluated in the
// order written in `emission_from_terms`.
StateVector emission(int a, int b, int c, int d, const FractionTerms& terms);
// The three lbeta terms of an emission depend on the left counts and the grid
// position alone, and over a node's variables the same few counts recur at
// each position: a node's memo computes each term once. Sample 1's term is
// kept by (position, a), sample 2's by (position, b), the pooled one by
// (position, a + b) with its two arguments, which are used only when the
// arguments of a later (a, b) equal them bit for bit (a different split of
// the same total can round differently). Every value is the one lbeta gives
// for the same arguments, so the emissions are those computed afresh.
struct EmissionMemo {
    int c = 0;  // the node's counts
    int d = 0;
    std::vector<double> first;   // [position * (c + 1) + a]
    std::vector<double> second;  // [position * (d + 1) + b]
    std::vector<double> pooled;  // [position * (c + d + 1) + a + b], then its arguments
    std::vector<double> pooled_p;
    std::vector<double> pooled_q;
    std::vector<unsigned char> known_first, known_second, known_pooled;
};
// Empties the memo for a node of counts c and d and `positions` grid positions.
void reset(EmissionMemo& memo, int positions, int c, int d);
// The emission of left counts (a, b) at grid position `position`, of the node
// the memo was reset for.
StateVector emission(int a, int b, int position, const FractionTerms& terms, EmissionMemo& memo);
StateVector emission(int a, int b, int c, int d, double x, const Prior& prior);

StateVector message(const StateVector& inside, int depth, const Prior& prior);
void refresh(Tree& tree, int v, const Prior& prior);
double evidence(const Tree& tree, const Prior& prior);
double null_probability(const Tree& tree, const Prior& prior);
StateVector outside(const Tree& tree, int v, const Prior& prior);

// The node summary table of a refreshed tree: seventeen columns of one entry
// per node, in R's numbering (nodes from 1, 0 for no node).
struct NodeTable {
    std::vector<int> node_id, parent_id, left, right, depth, variable_id, n1, n2;
    std::vector<double> cut_unit, fraction, prob_difference, effect, a1, b1, a2, b2;
    std::vector<const char*> stop_reason;
    // 0 for a leaf: it has no variable, cut, fraction or posterior terms, and
    // R shows NA there (the columns above hold 0 for it).
    std::vector<unsigned char> split;
};

NodeTable table(const Tree& tree, const Prior& prior);

// An integer matrix of R, by column, not owned.
struct IntMatrix {
    const int* values = nullptr;
    int rows = 0;
    int cols = 0;
    int operator()(int i, int j) const {
        return values[static_cast<std::size_t>(i) + static_cast<std::size_t>(rows) * j];
    }
};

// A tree described row by row: the children (1-based, 0 for none) and the
// two samples' counts of each node, its cut's fraction and its depth.
struct TreeDescription {
    IntMatrix children;
    IntMatrix counts;
    const double* fraction = nullptr;
    std::size_t fraction_size = 0;
    const int* depth = nullptr;
    std::size_t depth_size = 0;
};

struct FixedResult {
    double log_evidence = 0.0;
    double prob_null = 0.0;
    NodeTable tree;
};

// Checks the description and scores the tree exactly.
FixedResult score_fixed_tree(const TreeDescription& description, const PriorSettings& settings,
                             LbetaFunction guarded_lbeta);

}  // namespace qv

#endif
