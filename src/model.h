// Records and exact inference of the three-state partition model.
#ifndef QUORVEL_MODEL_H
#define QUORVEL_MODEL_H

#include <Rcpp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace qv {

// Natural-log quantities indexed by node state.
enum State { differ = 0, same = 1, pruned = 2 };
using StateVector = std::array<double, 3>;

// Row = parent state, column = child state, entry = log probability.
using TransitionTable = std::array<std::array<double, 3>, 3>;

struct Prior {
    int max_depth = 0;
    int split_grid = 0;
    int min_node = 0;
    bool midpoint_spike = false;
    double gamma = 0.0;
    double beta = 0.0;
    double prune = 0.0;
    double precision = 0.0;
    double eta = 0.0;
    StateVector root_prior{};
    // Element d is the table of depth d. Tables are built only down to the
    // deepest depth a call can reach (see `reach_depth`), so a huge
    // "max_depth" costs nothing until trees are actually that deep.
    std::vector<TransitionTable> transitions;

    // Reads the nine settings and builds the tables of depths
    // 0..min(max_depth, deepest).
    Prior(const Rcpp::List& prior, int deepest);
};

// Makes sure the tables down to `depth` (capped at max_depth) exist.
void reach_depth(Prior& prior, int depth);

using RowList = std::vector<int>;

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
    std::shared_ptr<const RowList> members;  // only uncut nodes of search trees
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
};

constexpr double negative_infinity = -std::numeric_limits<double>::infinity();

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

double lse(const StateVector& u);
double lsev(const std::vector<double>& w);

FractionTerms fraction_terms(double x, const Prior& prior);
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

// Node summary table of a refreshed tree, as the R data frame of seventeen columns.
Rcpp::DataFrame table(const Tree& tree, const Prior& prior);
// Named columns of `rows` entries each as a data frame, with the attributes
// as.data.frame() gives them, set directly: going through R's
// as.data.frame() cost more than the search on small data when every
// particle's table was asked for.
Rcpp::DataFrame data_frame(Rcpp::List columns, int rows);

}  // namespace qv

Rcpp::List qv_fixed_cpp(Rcpp::IntegerMatrix children, Rcpp::IntegerMatrix counts,
                        Rcpp::NumericVector fraction, Rcpp::IntegerVector depth,
                        Rcpp::List prior);

#endif
