// The sequential Monte Carlo tree search: the data as the search reads them,
// the split proposal and its cache, the split, the population, the driver's
// loop and the search's result.
#include "search.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace qv {

namespace {

// The first guess of the number of grid cuts strictly below y: the scaled
// floor, clamped to [0, g] before it is truncated, which then equals the
// floor (NaN compares false and gives 0).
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

// Number of grid cuts strictly below y. NaN stays in the first slot.
inline int slot(double y, double lo, double scale, const double* cuts, int g) {
    return corrected_slot(scaled_floor(y, lo, scale, g), y, cuts, g);
}

// The float nearest to y; beyond the range of floats, infinity (the cast
// itself would be undefined there), and NaN stays NaN.
inline float narrow(double y) {
    const double largest = std::numeric_limits<float>::max();
    if (y > largest) return std::numeric_limits<float>::infinity();
    if (y < -largest) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(y);
}

// The slot of the value y of which f is the nearest float, when f alone
// decides it; -1 otherwise. A finite f lies within 2^-24 |f| of y, plus
// 2^-150 among the smallest floats; twice that margin keeps the test clear of
// the rounding of f - margin and f + margin. A cut inside the margin, or a
// NaN or infinite f, leaves the slot to the exact value.
// The scaled floor is tried first: when it is clear of the cuts by the
// margin, it is the slot `slot` finds, and its correction is skipped.
inline int slot_of_float(float f, double lo, double scale, const double* cuts, int g) {
    const double y = f;
    const double margin = std::fabs(y) * 0x1p-23 + 0x1p-149;
    const auto clear = [&](int k) {
        return (k == 0 || cuts[k - 1] < y - margin) && (k == g || y + margin < cuts[k]);
    };
    const int first = scaled_floor(y, lo, scale, g);
    if (clear(first)) return first;
    const int k = corrected_slot(first, y, cuts, g);
    return clear(k) ? k : -1;
}

// Rows ahead of the one being counted whose values are requested early: the
// rows of a deep node are scattered, and each costs a trip to memory.
const std::size_t prefetch_distance = 16;

inline void prefetch(const void* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

}  // namespace

Data::Data(const Samples& samples)
    : rows(static_cast<std::size_t>(samples.rows)),
      cols(samples.cols),
      columns(samples.x),
      second(rows) {
    const std::size_t line = 64 / sizeof(float);
    storage.resize(rows * static_cast<std::size_t>(cols) + line - 1);
    const std::size_t offset = reinterpret_cast<std::uintptr_t>(storage.data()) / sizeof(float) % line;
    float* values = storage.data() + (offset == 0 ? 0 : line - offset);
    by_row = values;
    // Block by block, so that the rows being written stay in cache while
    // every column is read.
    const std::size_t block = 512;
    for (std::size_t start = 0; start < rows; start += block) {
        const std::size_t end = std::min(rows, start + block);
        for (int v = 0; v < cols; ++v) {
            const double* from = column(v);
            for (std::size_t r = start; r < end; ++r) {
                values[r * cols + v] = narrow(from[r]);
            }
        }
    }
    const int* groups = samples.group;
    for (std::size_t r = 0; r < rows; ++r) second[r] = groups[r] != 0;
}

void count_pass(const Data& data, const RowList& rows, const PassGrid& pass, int* counts,
                std::uint8_t* kept) {
    const int g = pass.g;
    const int first = pass.first;
    const int width = pass.width;
    const double* cuts = pass.cuts.data();
    const double* low = pass.low;
    const double* scale = pass.scale;
    const std::size_t slots = static_cast<std::size_t>(g) + 1;
    const unsigned char* second = data.second.data();
    const std::size_t n = rows.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + prefetch_distance < n) prefetch(data.row(rows[i + prefetch_distance]) + first);
        const int r = rows[i];
        const float* values = data.row(r) + first;
        // Indexing by sample avoids a branch that the samples' mixing makes
        // unpredictable.
        int* count = counts + (second[r] != 0 ? slots : 0);
        for (int b = 0; b < width; ++b) {
            const double* grid_cuts = cuts + b * g;
            int k = slot_of_float(values[b], low[b], scale[b], grid_cuts, g);
            bool nan = false;
            if (k < 0) {
                const double y = data.column(first + b)[r];
                k = slot(y, low[b], scale[b], grid_cuts, g);
                nan = y != y;
            }
            ++count[k];
            count += 2 * slots;
            if (kept != nullptr) {
                kept[static_cast<std::size_t>(b) * n + i] = static_cast<std::uint8_t>(nan ? nan_slot : k);
            }
        }
    }
}

namespace {

// True when the cell is wide enough on every variable for the grid's cuts to
// be distinct numbers.
bool wide_enough(const std::vector<double>& lo, const std::vector<double>& hi, int grid_size) {
    const int units = wrap_add(static_cast<int>(4u * static_cast<std::uint32_t>(grid_size)), 4);
    const double threshold = static_cast<double>(units) * DBL_EPSILON;
    for (std::size_t v = 0; v < lo.size(); ++v) {
        if (!(threshold < hi[v] - lo[v])) return false;
    }
    return true;
}

// Moves the cursor to the next node that can be cut; false when there is none.
bool seek_node(Tree& tree, int nvars, const Prior& prior, std::vector<double>& lo,
               std::vector<double>& hi) {
    for (; tree.cursor < tree.nodes.size(); ++tree.cursor) {
        Node& node = tree.nodes[tree.cursor];
        if (node.depth >= prior.max_depth || node.n1 + node.n2 < prior.min_node) continue;
        bounds(tree, static_cast<int>(tree.cursor), nvars, lo, hi);
        if (wide_enough(lo, hi, prior.split_grid)) return true;
        node.precision_stop = true;
    }
    return false;
}

// Log prior of each grid position for a node of n rows; -inf marks a
// position that offers no candidate.
std::vector<double> position_prior(const Tree& tree, const Node& node, int nvars,
                                   const Prior& prior, const Grid& grid) {
    const int n = node.n1 + node.n2;
    const std::size_t size = grid.fractions.size();
    std::vector<double> p(size);
    const double scale = n * (-prior.eta);
    for (std::size_t j = 0; j < size; ++j) p[j] = std::fabs(grid.fractions[j] - 0.5) * scale;
    const double normaliser = std::log(static_cast<double>(nvars)) + lsev(p);
    for (double& pj : p) pj = pj - normaliser;
    // Below a cut at the middle position, only the middle position is offered.
    if (prior.midpoint_spike && node.parent >= 0 && tree.nodes[node.parent].midpoint) {
        std::fill(p.begin(), p.end(), negative_infinity);
        p[grid.mid] = -std::log(static_cast<double>(nvars));
    }
    return p;
}

}  // namespace

Grid make_grid(const Prior& prior) {
    Grid grid;
    const int g = std::max(prior.split_grid, 0);
    grid.fractions.resize(g);
    grid.terms.resize(g);
    for (int j = 0; j < g; ++j) {
        grid.fractions[j] = (j + 1.0) / (prior.split_grid + 1.0);
        grid.terms[j] = fraction_terms(grid.fractions[j], prior);
    }
    grid.mid = static_cast<int>(static_cast<std::uint32_t>(wrap_sub(prior.split_grid, 1)) >> 1);
    if (prior.split_grid < 1) grid.mid = 0;
    return grid;
}

void bounds(const Tree& tree, int node, int nvars, std::vector<double>& lo,
            std::vector<double>& hi) {
    lo.assign(nvars, 0.0);
    hi.assign(nvars, 1.0);
    for (int c = node; tree.nodes[c].parent >= 0; c = tree.nodes[c].parent) {
        const Node& parent = tree.nodes[tree.nodes[c].parent];
        const int v = parent.variable;
        if (parent.left == c) {
            hi[v] = std::min(parent.cut, hi[v]);
        } else {
            lo[v] = std::max(parent.cut, lo[v]);
        }
    }
}

namespace {

struct ScoreTable {
    std::vector<std::uint64_t> keys;  // key + 1; 0 marks an empty slot
    std::vector<int> ids;
    std::size_t mask = 0;
};

void reset(ScoreTable& table, std::size_t most) {
    std::size_t size = 16;
    while (size < 2 * most) size *= 2;
    table.keys.assign(size, 0);
    table.ids.resize(size);
    table.mask = size - 1;
}

int score_id(ScoreTable& table, ScoreIds& scores, std::uint64_t key) {
    std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & table.mask;
    for (;; at = (at + 1) & table.mask) {
        if (table.keys[at] == key + 1) return table.ids[at];
        if (table.keys[at] == 0) {
            table.keys[at] = key + 1;
            table.ids[at] = scores.distinct;
            return scores.distinct++;
        }
    }
}

// Every admissible cut of a node with its counts and emission: one counting
// pass over the node's rows per 8 variables, then running sums over the grid.
// With `row_slots`, the slot of every row on every variable is stored there.
std::vector<Candidate> candidate_cuts(const Tree& tree, const Node& node, const Data& data,
                                      const Prior& prior, const Grid& grid,
                                      const std::vector<double>& lo,
                                      const std::vector<double>& hi, std::uint8_t* row_slots,
                                      ScoreIds& scores, const Host& host) {
    const int nvars = data.cols;
    const int g = prior.split_grid;
    const std::vector<double> log_prior = position_prior(tree, node, nvars, prior, grid);
    const RowList& members = *node.members;
    const std::size_t n = members.size();
    std::vector<Candidate> candidates;
    candidates.reserve(static_cast<std::size_t>(nvars) * static_cast<std::size_t>(g));
    const std::size_t slots = static_cast<std::size_t>(g) + 1;
    PassGrid pass;
    pass.g = g;
    pass.cuts.resize(static_cast<std::size_t>(pass_width) * g);
    std::vector<int> counts(static_cast<std::size_t>(pass_width) * 2 * slots);
    // The memo's tables hold about 30 bytes per grid position and count of
    // the node, cleared for each node; with no more entries than the node has
    // candidates (a node of more rows than the data has variables goes
    // without), and at most 2^20 of them, they cost less than the scores they
    // save.
    const std::size_t entries = static_cast<std::size_t>(std::max(g, 0)) *
                                (static_cast<std::size_t>(node.n1) + static_cast<std::size_t>(node.n2) + 1);
    const bool memoised = entries <= static_cast<std::size_t>(nvars) * static_cast<std::size_t>(g) &&
                          entries <= (std::size_t{1} << 20);
    EmissionMemo memo;
    ScoreTable table;
    scores = ScoreIds();
    if (memoised) {
        reset(memo, g, node.n1, node.n2);
        reset(table, static_cast<std::size_t>(nvars) * static_cast<std::size_t>(g));
        scores.ids.reserve(static_cast<std::size_t>(nvars) * static_cast<std::size_t>(g));
    }

    for (int first = 0; first < nvars; first += pass_width) {
        check_interrupt(host);
        const int width = std::min(pass_width, nvars - first);
        pass.first = first;
        pass.width = width;
        for (int b = 0; b < width; ++b) {
            const int v = first + b;
            const double extent = hi[v] - lo[v];
            for (int j = 0; j < g; ++j) pass.cuts[b * g + j] = grid.fractions[j] * extent + lo[v];
            pass.low[b] = lo[v];
            pass.scale[b] = (g + 1.0) / extent;
        }
        std::fill(counts.begin(), counts.end(), 0);
        count_pass(data, members, pass, counts.data(),
                   row_slots == nullptr ? nullptr : row_slots + static_cast<std::size_t>(first) * n);
        for (int b = 0; b < width; ++b) {
            const int v = first + b;
            const int* count1 = counts.data() + 2 * slots * b;
            const int* count2 = count1 + slots;
            int l1 = 0, l2 = 0;
            for (int j = 0; j < g; ++j) {
                l1 += count1[j];
                l2 += count2[j];
                if (log_prior[j] == negative_infinity) continue;
                const StateVector em = memoised ? emission(l1, l2, j, grid.terms[j], memo)
                                                : emission(l1, l2, node.n1, node.n2, grid.terms[j]);
                candidates.push_back({v, l1, l2, j == grid.mid, grid.fractions[j],
                                      pass.cuts[b * g + j], log_prior[j], em});
                if (memoised) {
                    const std::uint64_t key =
                        (static_cast<std::uint64_t>(j) * (static_cast<std::uint64_t>(node.n1) + 1) +
                         static_cast<std::uint64_t>(l1)) *
                            (static_cast<std::uint64_t>(node.n2) + 1) +
                        static_cast<std::uint64_t>(l2);
                    scores.ids.push_back(score_id(table, scores, key));
                }
            }
        }
    }
    return candidates;
}

const std::size_t most_cached_cuts = 10000000;

}  // namespace

void forget_released(CutCache& cache) {
    for (auto it = cache.entries.begin(); it != cache.entries.end();) {
        if (it->second.rows.use_count() == 1) {
            it = cache.entries.erase(it);
        } else {
            it->second.slots.reset();
            ++it;
        }
    }
    cache.slot_bytes = 0;
}

void forget_list(CutCache& cache, const RowList* list) {
    auto found = cache.entries.find(list);
    if (found == cache.entries.end() || found->second.rows.use_count() > 1) return;
    if (found->second.slots) cache.slot_bytes -= found->second.slots->values.size();
    cache.entries.erase(found);
}

Proposal propose(Tree& tree, const Data& data, const Prior& prior, const Grid& grid,
                 CutCache* cache, const Host& host) {
    const int nvars = data.cols;
    std::vector<double> lo, hi;
    Proposal proposal;
    if (!seek_node(tree, nvars, prior, lo, hi)) return proposal;
    if (prior.split_grid < 1 || nvars < 1) {
        throw Error("No candidate cuts: \"split_grid\" and the number of columns of x must be 1 or more.");
    }
    proposal.node = static_cast<int>(tree.cursor);
    const Node& node = tree.nodes[proposal.node];
    // An entry holds up to nvars * split_grid candidates of 64 bytes. The cache
    // takes new lists only while its entries stay within about 1e7 candidates
    // (640 MB); past that, candidates are made afresh, with the same values.
    const std::size_t per_list =
        static_cast<std::size_t>(nvars) * static_cast<std::size_t>(prior.split_grid);
    auto found = cache == nullptr ? CutCache::Map::iterator() : cache->entries.find(node.members.get());
    if (cache != nullptr && found != cache->entries.end()) {
        proposal.cuts = found->second.cuts;
        proposal.slots = found->second.slots;
    } else {
        const bool cacheable = cache != nullptr && (cache->entries.size() + 1) * per_list <= most_cached_cuts;
        const std::size_t slot_bytes = node.members->size() * static_cast<std::size_t>(nvars);
        std::shared_ptr<Slots> slots;
        if (cacheable && prior.split_grid <= most_slot_cuts &&
            cache->slot_bytes + slot_bytes <= cache->slot_budget) {
            slots = std::make_shared<Slots>();
            slots->values.resize(slot_bytes);
            cache->slot_bytes += slot_bytes;
        }
        auto made = std::make_shared<Cuts>();
        made->candidates = candidate_cuts(tree, node, data, prior, grid, lo, hi,
                                          slots ? slots->values.data() : nullptr, made->scores, host);
        proposal.cuts = std::move(made);
        proposal.slots = slots;
        if (cacheable) {
            cache->entries.emplace(node.members.get(),
                                   CachedCuts{node.members, proposal.cuts, std::move(slots)});
        }
    }

    const StateVector out = outside(tree, proposal.node, prior);
    std::vector<double> weights;
    const std::vector<Candidate>& candidates = proposal.cuts->candidates;
    const std::size_t count = candidates.size();
    weights.reserve(count);
    const std::vector<int>& ids = proposal.cuts->scores.ids;
    const bool numbered = ids.size() == count;
    // With numbered candidates, each distinct weight and its share are
    // computed once; the sums run over all candidates in order as before.
    std::vector<double> by_id, share;
    std::vector<unsigned char> known;
    if (numbered) {
        by_id.resize(static_cast<std::size_t>(proposal.cuts->scores.distinct));
        share.resize(by_id.size());
        known.assign(by_id.size(), 0);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Candidate& c = candidates[i];
        if (!numbered) {
            weights.push_back(c.log_prior + lse(plus(out, c.emission)));
            continue;
        }
        const std::size_t id = static_cast<std::size_t>(ids[i]);
        if (!known[id]) {
            by_id[id] = c.log_prior + lse(plus(out, c.emission));
            known[id] = 1;
        }
        weights.push_back(by_id[id]);
    }
    proposal.log_total = lsev(weights);
    proposal.cumulative.reserve(count);
    if (numbered) {
        for (std::size_t id = 0; id < by_id.size(); ++id) {
            share[id] = std::exp(by_id[id] - proposal.log_total);
        }
    }
    double running = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        running = running + (numbered ? share[static_cast<std::size_t>(ids[i])]
                                      : std::exp(weights[i] - proposal.log_total));
        proposal.cumulative.push_back(running);
    }
    proposal.cumulative.back() = 1.0;  // the running sum may round to either side of 1
    return proposal;
}

void split(Tree& tree, const Proposal& proposal, int index, const Data& data,
           const Prior& prior) {
    const Candidate& cand = proposal.cuts->candidates[index];
    const int node = proposal.node;
    const int m = static_cast<int>(tree.nodes.size());
    // Appending relocates the nodes, so read what the children need first.
    const int depth = tree.nodes[node].depth;
    const int n1 = tree.nodes[node].n1;
    const int n2 = tree.nodes[node].n2;

    // The lists hold exactly their rows. Each row is written to the end of
    // its list through a chosen pointer rather than by a branch, which the
    // data would make unpredictable; a row that finds its list full (the
    // counts disagree with the data) goes to a sink instead.
    const RowList& rows = *tree.nodes[node].members;
    const std::size_t left_size = static_cast<std::size_t>(cand.left_n1 + cand.left_n2);
    const std::size_t right_size = static_cast<std::size_t>((n2 - cand.left_n2) + (n1 - cand.left_n1));
    auto left = std::make_shared<RowList>();
    auto right = std::make_shared<RowList>();
    left->reserve(left_size);
    right->reserve(right_size);
    left->resize(left_size);
    right->resize(right_size);
    int* const below = left->data();
    int* const above = right->data();
    std::size_t n_below = 0, n_above = 0;
    int sink = 0;
    auto place = [&](int r, bool left_side) {
        int* const next_below = n_below < left_size ? below + n_below : &sink;
        int* const next_above = n_above < right_size ? above + n_above : &sink;
        *(left_side ? next_below : next_above) = r;
        n_below += left_side;
        n_above += !left_side;
    };
    if (proposal.slots) {
        // A row lies left of the cut at grid position j when at most j cuts
        // lie below it; fraction * (G + 1) is j + 1 up to rounding.
        const int position =
            static_cast<int>(std::lround(cand.fraction * (prior.split_grid + 1.0))) - 1;
        const std::uint8_t* slots =
            proposal.slots->values.data() + static_cast<std::size_t>(cand.variable) * rows.size();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            place(rows[i], slots[i] <= position);
        }
    } else {
        const double* column = data.column(cand.variable);
        for (int r : rows) place(r, cand.cut >= column[r]);  // false above the cut, or for NaN
    }
    if (n_below != left_size || n_above != right_size) {
        throw Error("Internal split count mismatch.");
    }

    Node& cut = tree.nodes[node];
    cut.left = m;
    cut.right = m + 1;
    cut.variable = cand.variable;
    cut.cut = cand.cut;
    cut.fraction = cand.fraction;
    cut.midpoint = cand.midpoint;
    cut.emission = cand.emission;
    cut.members.reset();

    Node child;
    child.parent = node;
    child.depth = depth + 1;
    child.n1 = cand.left_n1;
    child.n2 = cand.left_n2;
    child.members = std::move(left);
    tree.nodes.push_back(child);
    child.n1 = n1 - cand.left_n1;
    child.n2 = n2 - cand.left_n2;
    child.members = std::move(right);
    tree.nodes.push_back(std::move(child));

    tree.log_cut_prior = tree.log_cut_prior + cand.log_prior;
    tree.cursor += 1;
    refresh(tree, node, prior);
}

void check_interrupt(const Host& host) {
    if (host.interrupted()) throw Interrupted();
}

int draw_index(const std::vector<double>& cumulative, double u) {
    return static_cast<int>(std::lower_bound(cumulative.begin(), cumulative.end(), u) -
                            cumulative.begin());
}

std::vector<int> systematic_select(const std::vector<double>& log_prob, double u) {
    const int n = static_cast<int>(log_prob.size());
    std::vector<int> selected(n);
    if (n == 0) return selected;
    const double v = u / n;
    double c = std::exp(log_prob[0]);
    int m = 0;
    for (int l = 0; l < n; ++l) {
        const double t = static_cast<double>(l) / n + v;
        int s = m;
        if (m < n - 1) {
            // c is the running sum up to index j - 1 and is never reset.
            int j = m + 1;
            for (;;) {
                if (!(t > c)) {
                    s = j - 1;
                    break;
                }
                c += std::exp(log_prob[j]);
                ++j;
                if (j == n) {
                    s = n - 1;
                    break;
                }
            }
        }
        selected[l] = s;
        m = s;
    }
    return selected;
}

double resample(std::vector<Particle>& population, double power,
                const std::function<double()>& draw) {
    const std::size_t n = population.size();
    std::vector<double> tempered(n);
    for (std::size_t i = 0; i < n; ++i) tempered[i] = population[i].log_weight * power;
    const double total = lsev(tempered);
    for (double& a : tempered) a = a - total;
    const std::vector<int> selected = systematic_select(tempered, draw());

    const double log_n = std::log(static_cast<double>(n));
    std::vector<Particle> next(n);
    std::vector<double> weights(n);
    for (std::size_t l = 0; l < n; ++l) {
        const Particle& chosen = population[selected[l]];
        next[l].tree = chosen.tree;
        next[l].log_weight = (chosen.log_weight - tempered[selected[l]]) - log_n;
        next[l].root_ancestor = chosen.root_ancestor;
        weights[l] = next[l].log_weight;
    }
    const double normaliser = lsev(weights);
    for (Particle& p : next) p.log_weight = p.log_weight - normaliser;
    population = std::move(next);
    return normaliser;
}

std::uint64_t payload(const std::vector<Particle>& population) {
    std::unordered_set<const Tree*> trees;
    std::unordered_set<const RowList*> lists;
    std::uint64_t total = 0;
    for (const Particle& particle : population) {
        const Tree* tree = particle.tree.get();
        if (!trees.insert(tree).second) continue;
        total += sizeof(Tree) + tree->nodes.capacity() * sizeof(Node);
        for (const Node& node : tree->nodes) {
            if (!node.members || !lists.insert(node.members.get()).second) continue;
            total += sizeof(RowList) + node.members->capacity() * sizeof(int);
        }
    }
    return total;
}

std::shared_ptr<Tree> root_tree(const Samples& samples) {
    const int rows = samples.rows;
    auto members = std::make_shared<RowList>();
    members->reserve(static_cast<std::size_t>(rows));
    Node root;
    for (int r = 0; r < rows; ++r) {
        members->push_back(r);
        if (samples.group[r] == 0) {
            ++root.n1;
        } else {
            ++root.n2;
        }
    }
    root.members = std::move(members);
    auto tree = std::make_shared<Tree>();
    tree->nodes.reserve(1);
    tree->nodes.push_back(std::move(root));
    return tree;
}

std::shared_ptr<Tree> copy_tree(const Tree& source) {
    auto copy = std::make_shared<Tree>();
    copy->nodes.reserve(source.nodes.size());
    copy->nodes.assign(source.nodes.begin(), source.nodes.end());
    copy->cursor = source.cursor;
    copy->log_cut_prior = source.log_cut_prior;
    return copy;
}

std::vector<std::vector<int>> group_by_tree(const std::vector<Particle>& population) {
    std::vector<std::vector<int>> groups;
    std::unordered_map<const Tree*, std::size_t> index;
    for (std::size_t i = 0; i < population.size(); ++i) {
        auto found = index.emplace(population[i].tree.get(), groups.size());
        if (found.second) groups.emplace_back();
        groups[found.first->second].push_back(static_cast<int>(i));
    }
    return groups;
}

void grow_group(std::vector<Particle>& population, const std::vector<int>& members,
                const Proposal& proposal, const Data& data, const Prior& prior,
                const Host& host) {
    if (members.size() == 1) {
        Particle& particle = population[members[0]];
        const int k = draw_index(proposal.cumulative, host.uniform());
        split(*particle.tree, proposal, k, data, prior);
        particle.log_weight = particle.log_weight + proposal.log_total;
        return;
    }
    // Particles that share the tree and draw the same cut share one new tree;
    // the source itself is never split, as other holders still see it.
    const std::shared_ptr<Tree> source = population[members[0]].tree;
    std::unordered_map<int, std::shared_ptr<Tree>> grown;
    for (int i : members) {
        const int k = draw_index(proposal.cumulative, host.uniform());
        auto found = grown.find(k);
        if (found == grown.end()) {
            std::shared_ptr<Tree> copy = copy_tree(*source);
            split(*copy, proposal, k, data, prior);
            found = grown.emplace(k, std::move(copy)).first;
        }
        population[i].tree = found->second;
        population[i].log_weight = population[i].log_weight + proposal.log_total;
    }
}

namespace {

int distinct_trees(const std::vector<Particle>& population) {
    std::unordered_set<const Tree*> trees;
    for (const Particle& p : population) trees.insert(p.tree.get());
    return static_cast<int>(trees.size());
}

int distinct_ancestors(const std::vector<Particle>& population) {
    std::unordered_set<int> ancestors;
    for (const Particle& p : population) ancestors.insert(p.root_ancestor);
    return static_cast<int>(ancestors.size());
}

}  // namespace

SearchResult report(const std::vector<Particle>& population, const Prior& prior, bool keep,
                    Trace trace, int proposals, int resamples, double log_evidence,
                    std::uint64_t peak_payload) {
    const std::size_t n = population.size();
    SearchResult result;
    result.weights.assign(n, 0.0);
    result.particle_null.assign(n, 0.0);
    result.particle_scores.assign(n, 0.0);
    double acc = 0.0;
    std::size_t best = 0;
    double best_score = negative_infinity;
    std::unordered_map<const Tree*, double> null_cache;
    // Particles that share a tree share its table.
    std::unordered_map<const Tree*, int> table_index;
    if (keep) result.particle_table.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const Tree& tree = *population[i].tree;
        auto cached = null_cache.find(&tree);
        if (cached == null_cache.end()) {
            cached = null_cache.emplace(&tree, null_probability(tree, prior)).first;
        }
        result.particle_null[i] = cached->second;
        result.weights[i] = std::exp(population[i].log_weight);
        acc = result.weights[i] * result.particle_null[i] + acc;
        const double score = tree.log_cut_prior + evidence(tree, prior);
        result.particle_scores[i] = score;
        if (score > best_score) {
            best = i;
            best_score = score;
        }
        if (keep) {
            auto kept = table_index.find(&tree);
            if (kept == table_index.end()) {
                kept = table_index.emplace(&tree, static_cast<int>(result.tables.size())).first;
                result.tables.push_back(table(tree, prior));
            }
            result.particle_table[i] = kept->second;
        }
    }
    result.prob_null = acc < 1 ? acc : 1.0;  // NaN gives 1 too
    result.tree = table(*population[best].tree, prior);
    result.trace = std::move(trace);
    result.log_evidence = log_evidence;
    result.resamples = resamples;
    result.proposals = proposals;
    result.peak_payload = peak_payload;
    return result;
}

namespace {

// Ceilings on what the set-up and each proposal allocate, far above any real
// analysis: particles * 32 bytes for the population, particles node tables
// of about 3 KB each with "keep_particles", and split_grid * ncol(x) * 80
// bytes for the candidates of one proposal.
// They guard the allocations of callers that reach this routine without R's
// checks, and differ from R's limits on purpose: qv_control() allows at most
// 1e6 particles (the per-particle state of a search past that takes
// gigabytes), so the engine's 1e7 never refuses what R has accepted, and only
// stops a call whose population vector alone would take 320 MB. With
// keep_particles both allow 1e5, and split_grid times the columns of x is
// held to 1e7 in both.
const int most_particles = 10000000;
const int most_kept_particles = 100000;
const std::int64_t most_grid_cuts = 10000000;

}  // namespace

void check_search(const Samples& samples, const Prior& prior, const Control& control) {
    if (control.particles < 1) throw Error("Invalid control particles: it must be 1 or more.");
    if (samples.group_size < static_cast<std::size_t>(samples.rows)) {
        throw Error("Invalid group: it needs one entry per row of x.");
    }
    if (control.particles > most_particles) {
        throw Error("Invalid control particles: it must be at most 10000000.");
    }
    if (control.keep_particles && control.particles > most_kept_particles) {
        throw Error("Invalid control particles: it must be at most 100000 with keep_particles.");
    }
    // The grid is built even when x has no columns.
    const std::int64_t columns = std::max(samples.cols, 1);
    if (static_cast<std::int64_t>(prior.split_grid) * columns > most_grid_cuts) {
        throw Error("Invalid prior split_grid: split_grid times the number of columns of x "
                    "must be at most 10000000.");
    }
}

SearchResult search(const Samples& samples, Prior prior, const Control& control,
                    const Host& host) {
    const Grid grid = make_grid(prior);
    const Data data(samples);
    const int n = control.particles;

    std::vector<Particle> population(n);
    const std::shared_ptr<Tree> root = root_tree(samples);
    for (int l = 0; l < n; ++l) {
        population[l].tree = root;
        population[l].log_weight = -std::log(static_cast<double>(n));
        population[l].root_ancestor = l;
    }

    double log_evidence = 0.0;
    std::uint64_t peak = payload(population);
    int steps = 0, proposals = 0, resamples = 0;
    Trace trace;
    CutCache cuts;
    // Slots take a byte per value, and no more than one per value of x.
    cuts.slot_budget = data.rows * static_cast<std::size_t>(data.cols);
    std::vector<double> log_weights(n);

    for (;;) {
        check_interrupt(host);
        bool expanded = false;
        for (const std::vector<int>& members : group_by_tree(population)) {
            Tree& tree = *population[members[0]].tree;
            const Proposal proposal = propose(tree, data, prior, grid, &cuts, host);
            if (proposal.node < 0) continue;
            ++proposals;
            expanded = true;
            reach_depth(prior, tree.nodes[proposal.node].depth + 1);
            const RowList* list = tree.nodes[proposal.node].members.get();
            grow_group(population, members, proposal, data, prior, host);
            forget_list(cuts, list);
        }
        if (!expanded) break;
        forget_released(cuts);

        for (int i = 0; i < n; ++i) log_weights[i] = population[i].log_weight;
        const double normaliser = lsev(log_weights);
        log_evidence += normaliser;
        double q = 0.0;
        for (Particle& p : population) {
            p.log_weight = p.log_weight - normaliser;
            q += std::exp(p.log_weight + p.log_weight);
        }
        const double ess = 1.0 / q;

        const bool resampled = static_cast<double>(n) * control.ess_threshold > ess;
        if (resampled) {
            ++resamples;
            log_evidence += resample(population, control.resample_power, host.uniform);
        }
        trace.ess.push_back(ess);
        trace.unique_trees.push_back(distinct_trees(population));
        trace.root_ancestors.push_back(distinct_ancestors(population));
        trace.resampled.push_back(resampled ? 1 : 0);
        // The payload walks every distinct tree, so it is sampled after steps 1, 2, 4, 8, ...
        if ((steps & (steps + 1)) == 0) peak = std::max(peak, payload(population));
        ++steps;
    }
    peak = std::max(peak, payload(population));
    return report(population, prior, control.keep_particles, std::move(trace), proposals,
                  resamples, log_evidence, peak);
}

}  // namespace qv
