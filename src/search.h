// Records and functions of the tree search and of the exact sum over trees:
// first the data and host both read and the rules of a cut they share, then
// the sequential Monte Carlo search, then the exact sum.
#ifndef QUORVEL_SEARCH_H
#define QUORVEL_SEARCH_H

#include "model.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace qv {

// The data matrix by column, as R holds it, and its group codes, neither
// owned: 0 marks a row of sample 1, any other code (R's NA included) a row of
// sample 2.
struct Samples {
    const double* x = nullptr;
    int rows = 0;
    int cols = 0;
    const int* group = nullptr;
    std::size_t group_size = 0;
};

// What the search asks of its host. Every random number is one `uniform`
// draw in (0, 1), R's generator in the package, so that a search is
// reproducible under R's seed; `interrupted` tells whether the user asked to
// stop, and is asked at the start of every step and before every counting
// pass.
struct Host {
    std::function<double()> uniform;
    std::function<bool()> interrupted;
};

// Throws `Interrupted` when the user asked to stop.
void check_interrupt(const Host& host);

// ---- the rules of a cut, which the search and the exact sum share (cuts.cpp) ----

// The cut positions of one node, as fractions of its cell, and the terms of
// `emission` that depend only on the position. They depend on the prior
// alone, so a search or an exact sum builds them once.
struct Grid {
    std::vector<double> fractions;
    std::vector<FractionTerms> terms;
    int mid = 0;  // the middle position, or the one just below it
};

Grid make_grid(const Prior& prior);

// The grid cut at position j of a cell from lo to hi on one variable.
inline double grid_cut(const Grid& grid, int j, double lo, double hi) {
    return grid.fractions[j] * (hi - lo) + lo;
}

// The first guess of the number of grid cuts strictly below y: the scaled
// floor, clamped to [0, g] before it is truncated, which then equals the
// floor (NaN compares false and gives 0). `scale` is (g + 1) / (hi - lo).
inline int scaled_floor(double y, double lo, double scale, int g) {
    double guess = (y - lo) * scale;
    guess = guess > 0.0 ? guess : 0.0;
    guess = guess < static_cast<double>(g) ? guess : static_cast<double>(g);
    return static_cast<int>(guess);
}

// Rounding can misplace the guess k by one, so it is corrected against the
// cuts themselves.
inline int corrected_slot(int k, double y, const double* cuts, int g) {
    while (k > 0 && cuts[k - 1] >= y) --k;
    while (k < g && y > cuts[k]) ++k;
    return k;
}

// The slot of y among a cell's g grid cuts: the number of cuts strictly below
// it, so that a value equal to a cut lies left of it. NaN is in slot 0.
inline int grid_slot(double y, double lo, double scale, const double* cuts, int g) {
    return corrected_slot(scaled_floor(y, lo, scale, g), y, cuts, g);
}

// False for a node too deep or with too few rows to be cut.
inline bool may_be_cut(int depth, int n1, int n2, const Prior& prior) {
    return !(depth >= prior.max_depth || n1 + n2 < prior.min_node);
}

// A cell no wider than this on some variable is not cut: below it the grid's
// cuts need not be distinct numbers. (4 G + 4) units of DBL_EPSILON, the
// multiple formed in wrapping 32-bit arithmetic.
double narrowest_width(int grid_size);
// True when a cell from lo to hi on one variable is wider than `narrowest`
// (false for NaN bounds).
inline bool wider_than(double narrowest, double lo, double hi) { return narrowest < hi - lo; }
// True when a cell from lo to hi is wider than the narrowest on every variable.
bool wide_enough(const std::vector<double>& lo, const std::vector<double>& hi, int grid_size);

// The log prior of each grid position, the same on every variable, for a
// cell of n rows in nvars variables, into p; -inf marks a position that
// offers no candidate. Below a cut at the middle position (`below_mid`),
// under the midpoint spike, only the middle position is offered. The
// normaliser's `policy`: the search refuses weights that are not finite, the
// exact sum carries them through.
void position_prior(int n, int nvars, bool below_mid, const Prior& prior, const Grid& grid,
                    NonFinite policy, std::vector<double>& p);

// The rows of each sample left of every grid cut that the prior of the
// positions offers (`log_prior[j]` not -inf), from the rows of each sample
// per slot: running sums over the g positions. `slot1(k)` and `slot2(k)`
// give slot k's counts; `take(j, left_n1, left_n2)` receives cut j's, in
// order. (Pointers and functions taken by value keep the hot loops' data in
// registers.)
template <typename Slot1, typename Slot2, typename Take>
inline void left_counts(int g, const double* log_prior, Slot1 slot1, Slot2 slot2, Take take) {
    int l1 = 0, l2 = 0;
    for (int j = 0; j < g; ++j) {
        l1 += slot1(j);
        l2 += slot2(j);
        if (log_prior[j] == negative_infinity) continue;
        take(j, l1, l2);
    }
}

// Refuses a grid without cuts or data without columns.
void check_has_cuts(const Prior& prior, int nvars);
// Refuses a group vector shorter than the data.
void check_group(const Samples& samples);
// Refuses more grid cuts in all than a cell's candidates may hold at once.
void check_grid_cuts(const Prior& prior, int nvars);

// ---- the search ----------------------------------------------------------------

struct Candidate {
    int variable = 0;
    int left_n1 = 0;
    int left_n2 = 0;
    bool midpoint = false;
    double fraction = 0.0;
    double cut = 0.0;
    double log_prior = 0.0;
    StateVector emission{0.0, 0.0, 0.0};
};

// The grid slot of every row of a node on every variable: the number of the
// node's cuts below the value, or `nan_slot` for a NaN, which a split sends
// right. Variable after variable, rows in increasing order. A
// split needs nothing else of the data, and reads these bytes in order
// where it would read the data scattered over the matrix.
struct Slots {
    std::vector<std::uint8_t> values;
};
constexpr int nan_slot = 255;
constexpr int most_slot_cuts = nan_slot - 1;  // larger grids keep no slots

// Candidates of a node at the same grid position with the same left counts
// have the same prior and emission, so the same weight in any proposal:
// `ids` numbers them 0, 1, ... in order of first appearance, one entry per
// candidate, or is empty when the candidates were not numbered.
struct ScoreIds {
    std::vector<int> ids;
    int distinct = 0;
};

// A node's candidate cuts, shared by its proposals and the cache.
struct Cuts {
    std::vector<Candidate> candidates;
    ScoreIds scores;
};

struct Proposal {
    int node = -1;  // -1: the tree has nothing left to cut
    double log_total = 0.0;
    std::shared_ptr<const Cuts> cuts;
    std::vector<double> cumulative;
    std::shared_ptr<const Slots> slots;  // null when the search kept none
    std::shared_ptr<const RowSet> members;  // the node's rows
    // The same rows as a list, made when first needed (see `proposal_rows`):
    // a node whose cuts were cached and whose splits an earlier search made
    // needs none, and reading out a bitmap of millions of rows costs a pass.
    mutable std::shared_ptr<const RowList> rows;
};

// The rows of a proposal's node as a list.
const RowList& proposal_rows(const Proposal& proposal);

struct Particle {
    std::shared_ptr<Tree> tree;
    double log_weight = 0.0;
    int root_ancestor = 0;
};

// Per-step records of the search, one entry per completed step.
struct Trace {
    std::vector<double> ess;
    std::vector<int> unique_trees;
    std::vector<int> root_ancestors;
    std::vector<int> resampled;
};

// The four settings of the control list.
struct Control {
    int particles = 0;
    double ess_threshold = 0.0;
    double resample_power = 0.0;
    bool keep_particles = false;
};

// The data matrix as the search reads it. The counting pass reads every
// variable of a row, and the rows of a node deep in a tree are scattered over
// the whole matrix: in R's layout by column each value costs a cache miss,
// in a copy by row the values of a row share a cache line. The copy holds
// floats, half the memory of the matrix and two rows of 8 variables per
// 64-byte line; a float only narrows a value down, and where a cut lies
// within its rounding distance the exact value is read from R's column (see
// `count_pass`), so no comparison differs from one on the doubles.
struct Data {
    std::size_t rows = 0;
    int cols = 0;
    const double* columns = nullptr;  // R's matrix, not owned
    // 1 for a row of sample 2 (any group entry other than 0), else 0: a
    // quarter of the integer vector's size, so more of it stays in cache.
    std::vector<unsigned char> second;

    explicit Data(const Samples& samples);
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    const float* row(int r) const { return by_row + static_cast<std::size_t>(r) * cols; }
    const double* column(int v) const { return columns + rows * static_cast<std::size_t>(v); }

  private:
    std::vector<float> storage;  // the copy by row, from its first 64-byte boundary on
    const float* by_row = nullptr;
};

// A set of the rows of an increasing list, in the form that takes less memory.
std::shared_ptr<const RowSet> row_set(RowList&& rows);
// The same of `count` rows given as a bitmap whose word 0 is word
// `first_word` of the data's rows, and which takes fewer bytes than the list
// of those rows would.
std::shared_ptr<const RowSet> row_set(std::vector<std::uint64_t>&& bits, std::size_t first_word,
                                      std::size_t count);
// The rows of a set as a list: the set's own list, or its bitmap read out.
std::shared_ptr<const RowList> row_list(const std::shared_ptr<const RowSet>& set);
// Bytes a set holds, its record included.
std::size_t held_bytes(const RowSet& set);

// Variables counted in one pass over a node's rows: 8 doubles fill a cache
// line, and the user-interrupt check runs before each such pass.
constexpr int pass_width = 8;

// The grid cuts of one counting pass in a node's cell: variables first, ...,
// first + width - 1, each with its g cuts, the cell's lower end and the grid
// positions per unit, (g + 1) / the cell's width.
struct PassGrid {
    int first = 0;
    int width = 0;
    int g = 0;
    std::vector<double> cuts;  // g per variable of the pass
    double low[pass_width] = {};
    double scale[pass_width] = {};
};

// Counts the rows by slot on each variable of the pass: of variable b,
// sample 1's counts from counts[2 (g + 1) b] on and sample 2's g + 1 further.
// With `kept`, also stores every row's slot there, variable after variable,
// rows in the order of the list.
void count_pass(const Data& data, const RowList& rows, const PassGrid& pass, int* counts,
                std::uint8_t* kept);

// The candidate cuts of a node, before they are weighted, depend only on its
// rows and its cell. Trees copied from one another share the row sets of
// their common leaves, so the search computes them once per set; holding the
// set keeps its address from being reused by another set. Copies reach a
// shared leaf in the same step (the nodes before it are common to them), so
// a set's slots serve all its splits if they are kept through that step.
struct CachedCuts {
    std::shared_ptr<const RowSet> rows;
    std::shared_ptr<const Cuts> cuts;
    std::shared_ptr<const Slots> slots;
};
struct CutCache {
    using Map = std::unordered_map<const RowSet*, CachedCuts>;
    Map entries;
    // Bytes of the slots kept in the entries, and the most they may hold.
    std::size_t slot_bytes = 0;
    std::size_t slot_budget = 0;
};

// Drops the entries whose row set no tree holds any more, and all slots.
void forget_released(CutCache& cache);
// Drops the entry of one row set, and with it the set, once no tree holds
// it: the sets split in a step are released as the step goes, not at its end.
void forget_list(CutCache& cache, const RowSet* list);

// The children of splits that earlier searches of one call made on the same
// data, for the later searches: a row set cut by one of its candidates has
// the same child sets in every search, and so, through the cut cache, the
// same candidates. A child set stands for one path of cuts from the root, as
// every set does, since its parent does and the candidate fixes the cut.
//
// A search that takes an entry gets the sets an independent search would
// have made, and holds them as it would have held its own: an entry goes to
// at most one split of each search, so that two splits of one search never
// share sets, as they would not without the memo. The memo holds what it
// keeps alive (sets and their cached candidates) to `budget` bytes; past it,
// splits are made afresh, with the same sets.
struct SplitMemo {
    struct Key {
        const RowSet* parent = nullptr;
        int candidate = 0;
        bool operator==(const Key& other) const {
            return parent == other.parent && candidate == other.candidate;
        }
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            return std::hash<const RowSet*>()(key.parent) ^
                   (static_cast<std::size_t>(key.candidate) * 0x9E3779B97F4A7C15ull);
        }
    };
    struct Children {
        std::shared_ptr<const RowSet> parent;  // held, so that its address is not reused
        std::shared_ptr<const RowSet> left, right;  // null for a child that keeps no rows
        int search = 0;  // the last search that took them
    };
    std::unordered_map<Key, Children, KeyHash> entries;
    std::size_t bytes = 0;
    std::size_t budget = 0;  // 0 for a single search, which never reads it
    int search = 0;          // the search under way
    std::size_t charge_per_set = 0;  // bytes of a set's cached candidates, charged with it
};

// The children of candidate `index` of `parent` that another search made, or
// null when there are none or this search took them already; taking them
// marks them taken.
const SplitMemo::Children* recall_split(SplitMemo& memo, const RowSet* parent, int index);
// Keeps the children of candidate `index` of `parent` made by this search,
// as taken by it, while the budget allows.
void remember_split(SplitMemo& memo, const std::shared_ptr<const RowSet>& parent, int index,
                    const std::shared_ptr<const RowSet>& left,
                    const std::shared_ptr<const RowSet>& right);

void bounds(const Tree& tree, int node, int nvars, std::vector<double>& lo,
            std::vector<double>& hi);
// With a cache, candidates of a row set met before are reused, unchanged.
Proposal propose(Tree& tree, const Data& data, const Prior& prior, const Grid& grid,
                 CutCache* cache, const Host& host);
// With a memo, a split that another search made takes its child sets from it.
void split(Tree& tree, const Proposal& proposal, int index, const Data& data,
           const Prior& prior, SplitMemo* memo = nullptr);

// Index of the first entry of `cumulative` that is not less than u.
int draw_index(const std::vector<double>& cumulative, double u);

// Systematic selection on normalised log probabilities with one uniform draw u:
// the index of the selected particle for each of the N new particles.
std::vector<int> systematic_select(const std::vector<double>& log_prob, double u);

// Tempered systematic resampling; returns the normaliser of the new log
// weights, which the log evidence accumulates. `draw` gives the one uniform
// number and is called only once the tempered weights are normalised, so
// when that fails the generator has not moved.
double resample(std::vector<Particle>& population, double power,
                const std::function<double()>& draw);

// The one-leaf tree holding every row of the data, and its sample counts.
std::shared_ptr<Tree> root_tree(const Samples& samples);

// A copy holds storage for exactly its nodes and shares their row sets.
std::shared_ptr<Tree> copy_tree(const Tree& source);

// Particle indices grouped by the tree they hold (by identity), groups
// ordered by their lowest particle.
std::vector<std::vector<int>> group_by_tree(const std::vector<Particle>& population);

// Grows the tree of one group of particles by the proposal made for it,
// drawing one uniform number per particle in index order.
void grow_group(std::vector<Particle>& population, const std::vector<int>& members,
                const Proposal& proposal, const Data& data, const Prior& prior,
                const Host& host, SplitMemo* memo = nullptr);

std::uint64_t payload(const std::vector<Particle>& population);

struct SearchResult {
    NodeTable tree;  // of the best-scoring particle
    double prob_null = 0.0;
    std::vector<double> weights, particle_null, particle_scores;
    Trace trace;
    double log_evidence = 0.0;
    int resamples = 0;
    int proposals = 0;
    std::uint64_t peak_payload = 0;
    // With "keep_particles": the table of each distinct final tree, and for
    // each particle the index of its tree's table; particles that share a
    // tree share its table.
    std::vector<NodeTable> tables;
    std::vector<int> particle_table;
};

SearchResult report(const std::vector<Particle>& population, const Prior& prior, bool keep,
                    Trace trace, int proposals, int resamples, double log_evidence,
                    std::uint64_t peak_payload);

// Refuses settings and data the search cannot run on.
void check_search(const Samples& samples, const Prior& prior, const Control& control);

// The whole search on checked arguments. `prior` gains the tables of the
// depths the trees reach.
SearchResult search(const Samples& samples, Prior prior, const Control& control,
                    const Host& host);

// `count` independent searches on checked arguments, one after another, each
// from `prior` as given: each result and the host's draws the same as those
// of `count` calls of `search` in turn. They share what depends on the data
// alone: the copy by row, the root's rows and counts, the candidates of the
// row sets met before and the splits made before.
std::vector<SearchResult> searches(const Samples& samples, const Prior& prior,
                                   const Control& control, const Host& host, int count);

// ---- the exact sum -----------------------------------------------------------

// The sum that the search estimates, over every complete tree it can grow,
// computed exactly by a recursion over cells (exact.cpp).
struct ExactSum {
    // Log of the sum over complete trees of the cuts' prior times the tree's
    // likelihood: what the search's log evidence estimates.
    double log_evidence = 0.0;
    // Log likelihood of the data under the null (no cut cell in state differ),
    // trees and states drawn from the prior given the null.
    double log_evidence_null = 0.0;
    double prob_null = 1.0;   // posterior probability of the null
    double prior_null = 1.0;  // prior probability of the null, averaged over trees
    std::size_t cells = 0;    // distinct cells that were cut
    // The node table of the tree that takes, from the root down, in each cell
    // the cut of highest posterior probability given that the cell is in the
    // tree.
    NodeTable tree;
    // Per node of `tree`: the posterior probability that a tree holds its
    // cell and cuts it, and that it does so with the cell in state differ;
    // NaN for leaves.
    std::vector<double> prob_cell, prob_cell_differ;
    // Per region asked for, the posterior probability that some cut cell
    // inside it is in state differ; with `by_variable`, per variable, that
    // some cut on it is.
    std::vector<double> prob_region, prob_variable;
};

// Boxes of the unit cube: `count` of them, each as its lower bounds on every
// variable, then its upper bounds.
struct Regions {
    std::vector<double> bounds;
    std::size_t count = 0;
};

// The spans of tied values of each variable: from the lowest to the highest
// position of the rows that hold one value, and the position of the row just
// below them (-inf for none). A cut at c with lo <= c < hi would put rows of
// that value on both sides of it, a statement about the data that no value
// of the data makes true, so the exact sum moves it to the nearer edge of the
// span (see exact.cpp), where it says "at most this value" or "below this
// value". Then a cell holds whole blocks of tied values, and its rows do not
// depend on how the ties were placed among their positions. Per variable,
// sorted and disjoint; without ties, no spans.
struct TieSpans {
    std::vector<std::vector<double>> lo, hi, below;  // per variable
    bool any = false;
};

// Refuses data and settings the exact sum cannot run on.
void check_exact(const Samples& samples, const Prior& prior);

// The exact sum on checked arguments; fails when it would score more than
// `most_cells` cells. The host's interrupt check is asked every few cells;
// no random number is drawn.
// `regions` and `by_variable` ask for the probabilities of a difference
// within each region and at a cut on each variable.
// With `spans`, no cut falls among tied values. With `record`, the cells are
// also recorded there for relabellings of the samples (see SumRecord).
struct SumRecord;
ExactSum exact_sum(const Samples& samples, const Prior& prior, double most_cells,
                   const Host& host, const Regions& regions = Regions(),
                   bool by_variable = false, const TieSpans& spans = TieSpans(),
                   SumRecord* record = nullptr);

// ---- the exact sum under relabellings -------------------------------------------

// What the exact sum leaves of its cells for relabellings of its samples
// (record_sum() in exact.cpp, relabelled_sums() in relabel.cpp). A cell's
// rows, cuts, children and prior come from its bounds and the data's values
// alone, and where values are tied the cuts are moved off them (TieSpans),
// so none depends on the labels: a relabelling changes only the rows of
// sample 1 in each cell and left of each cut, and with them the emissions
// of state differ and every sum that includes them. The null's sums, the
// prior's and each cell's sum in state pruned are the same under every
// relabelling; so are those in state same of a cell whose children are all
// uncut.
struct SumRecord {
    // A cell's rows, and their slots among its cuts on every variable.
    struct RowSet {
        std::size_t first = 0;  // in `rows`; its slots from `first * cols` in `slots`
        std::size_t count = 0;
    };
    struct Cell {
        int depth = 0;
        int rows = 0;
        std::size_t first_cut = 0, last_cut = 0;  // in `cuts`
        std::size_t first_prior = 0;              // the prior of each grid position, in `priors`
        bool leaves_only = false;                 // every child is uncut
        double inside_same = 0.0;                 // with leaves only
        double inside_pruned = 0.0;
        // Its own rows (a row set), or those of a child of the row set
        // `parent` cut on `variable` at grid position `position`, on its
        // `left` side: rows [from, to) of the parent's sorted on that variable.
        int row_set = -1;
        int parent = -1;
        int variable = -1;
        int position = 0;
        bool left = true;
        int from = 0, to = 0;
    };
    struct Cut {
        int left_rows = 0;
        int below = -1;  // for a child's cut on its parent's cut variable: rows of the parent's at or below it
        int variable = 0;
        std::int16_t position = 0;
        std::int16_t fraction = 0;  // its fraction class (its emission's terms)
        int left = -1, right = -1;  // the children's cells, or -1 for uncut ones
    };
    int rows = 0, cols = 0;
    Prior prior;
    std::vector<FractionTerms> terms;  // per fraction class
    bool batched = false;              // tabulated emissions and slots that fit a byte
    std::vector<Cell> cells;
    std::vector<Cut> cuts;
    std::vector<double> priors;
    std::vector<RowSet> row_sets;
    std::vector<int> set_rows;
    std::vector<std::uint8_t> set_slots;
    std::vector<StateVector> leaf_messages;  // of an uncut cell, by depth
    // The root and the sums that no relabelling changes.
    bool root_cut = false;
    double log_null = 0.0;           // the null's share of the sum, as a log
    double log_evidence_null = 0.0;
    double prior_null = 1.0;
};

// The exact sum under each of `count` relabellings of the samples, `groups`
// holding the group of every row for one relabelling after another: the log
// evidence and the posterior probability of the null of each, and the log
// evidence under the null and the prior probability of the null, which they
// share. The recursion runs once, or not at all when `record` holds the
// cells of an exact sum on the same data and prior (see exact_sum()); the
// host's interrupt check is asked between groups of cells.
struct RelabelledSums {
    std::vector<double> log_evidence, prob_null;
    double log_evidence_null = 0.0;
    double prior_null = 1.0;
};
RelabelledSums relabelled_sums(const Samples& samples, const Prior& prior, double most_cells,
                               const Host& host, const TieSpans& spans, const int* groups,
                               int count, const SumRecord* record = nullptr);

}  // namespace qv

#endif
