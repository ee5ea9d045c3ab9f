// The split proposal (the next node to cut, its candidate cuts and their
// weights, and the cache that shares candidates between trees) and the split
// that applies one of them.
#include "search.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qv {

namespace {

// Moves the cursor to the next node that can be cut; false when there is
// none. A node the cursor passes is never read again, so it lets go of its
// rows.
bool seek_node(Tree& tree, int nvars, const Prior& prior, std::vector<double>& lo,
               std::vector<double>& hi) {
    for (; tree.cursor < tree.nodes.size(); ++tree.cursor) {
        Node& node = tree.nodes[tree.cursor];
        // A node that cannot be cut needs no list of its rows: `split` makes
        // none for it.
        if (may_be_cut(node.depth, node.n1, node.n2, prior)) {
            bounds(tree, static_cast<int>(tree.cursor), nvars, lo, hi);
            if (wide_enough(lo, hi, prior.split_grid)) return true;
            node.precision_stop = true;
        }
        node.members.reset();
    }
    return false;
}

}  // namespace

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
std::vector<Candidate> candidate_cuts(const Tree& tree, const Node& node, const RowList& members,
                                      const Data& data, const Prior& prior, const Grid& grid,
                                      const std::vector<double>& lo,
                                      const std::vector<double>& hi, std::uint8_t* row_slots,
                                      ScoreIds& scores, const Host& host) {
    const int nvars = data.cols;
    const int g = prior.split_grid;
    const bool below_mid = node.parent >= 0 && tree.nodes[node.parent].midpoint;
    std::vector<double> log_prior;
    position_prior(node.n1 + node.n2, nvars, below_mid, prior, grid, NonFinite::refuse, log_prior);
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
            for (int j = 0; j < g; ++j) pass.cuts[b * g + j] = grid_cut(grid, j, lo[v], hi[v]);
            pass.low[b] = lo[v];
            pass.scale[b] = (g + 1.0) / (hi[v] - lo[v]);
        }
        std::fill(counts.begin(), counts.end(), 0);
        count_pass(data, members, pass, counts.data(),
                   row_slots == nullptr ? nullptr : row_slots + static_cast<std::size_t>(first) * n);
        for (int b = 0; b < width; ++b) {
            const int v = first + b;
            const int* count1 = counts.data() + 2 * slots * b;
            const int* count2 = count1 + slots;
            const auto take = [&](int j, int l1, int l2) {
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
            };
            left_counts(g, log_prior.data(), [count1](int k) { return count1[k]; },
                        [count2](int k) { return count2[k]; }, take);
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

void forget_list(CutCache& cache, const RowSet* list) {
    auto found = cache.entries.find(list);
    if (found == cache.entries.end() || found->second.rows.use_count() > 1) return;
    if (found->second.slots) cache.slot_bytes -= found->second.slots->values.size();
    cache.entries.erase(found);
}

const RowList& proposal_rows(const Proposal& proposal) {
    if (!proposal.rows) proposal.rows = row_list(proposal.members);
    return *proposal.rows;
}

Proposal propose(Tree& tree, const Data& data, const Prior& prior, const Grid& grid,
                 CutCache* cache, const Host& host) {
    const int nvars = data.cols;
    std::vector<double> lo, hi;
    Proposal proposal;
    if (!seek_node(tree, nvars, prior, lo, hi)) return proposal;
    check_has_cuts(prior, nvars);
    proposal.node = static_cast<int>(tree.cursor);
    const Node& node = tree.nodes[proposal.node];
    proposal.members = node.members;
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
        const std::size_t slot_bytes = node.members->count * static_cast<std::size_t>(nvars);
        std::shared_ptr<Slots> slots;
        if (cacheable && prior.split_grid <= most_slot_cuts &&
            cache->slot_bytes + slot_bytes <= cache->slot_budget) {
            slots = std::make_shared<Slots>();
            slots->values.resize(slot_bytes);
            cache->slot_bytes += slot_bytes;
        }
        auto made = std::make_shared<Cuts>();
        made->candidates = candidate_cuts(tree, node, proposal_rows(proposal), data, prior, grid, lo, hi,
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
    proposal.log_total = log_sum_exp(weights, NonFinite::refuse);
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

namespace {

// Where `split` puts the rows of one child, given every row of the parent in
// turn with whether it is the child's. Whether a row goes left depends on the
// data, so a branch on it would be mispredicted half the time: the writers
// do the same work for every row, and only what they count depends on it.
//
// A list writer writes every row to the next free place and moves on past
// the child's rows only, so that each of them overwrites the other rows
// written there before it; past the end of the list (the child keeps no
// list, or the counts disagree with the data) rows go to a sink.
struct ListWriter {
    int* rows = nullptr;
    std::size_t room = 0;
    std::size_t placed = 0;
    int sink = 0;
    void put(int r, bool mine) {
        *(placed < room ? rows + placed : &sink) = r;
        placed += mine;
    }
};

// A bitmap writer sets the child's bits in a bitmap over the parent's words.
// The rows come in increasing order, so a word is complete once a row of a
// later word comes: the word being filled is kept in a register, cleared
// when the word changes, and stored whole after every row, which spares
// each row a load of the word the row before has just stored.
struct BitmapWriter {
    std::uint64_t* words = nullptr;  // word 0 is the parent's first word
    std::size_t first_word = 0;
    std::size_t placed = 0;
    std::size_t word = 0;
    std::uint64_t bits = 0;
    void put(int r, bool mine) {
        const std::size_t row = static_cast<std::size_t>(r);
        const std::size_t at = row / 64 - first_word;
        bits &= std::uint64_t{0} - static_cast<std::uint64_t>(at == word);
        word = at;
        bits |= static_cast<std::uint64_t>(mine) << (row % 64);
        words[at] = bits;
        placed += mine;
    }
};

// Hands every row of the parent to both children's writers, in order.
template <typename Left, typename Right>
void place_rows(const RowList& rows, const Slots* kept, const Candidate& cand, const Data& data,
                const Prior& prior, Left& left, Right& right) {
    if (kept != nullptr) {
        // A row lies left of the cut at grid position j when at most j cuts
        // lie below it; fraction * (G + 1) is j + 1 up to rounding.
        const int position =
            static_cast<int>(std::lround(cand.fraction * (prior.split_grid + 1.0))) - 1;
        const std::uint8_t* slots =
            kept->values.data() + static_cast<std::size_t>(cand.variable) * rows.size();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const bool below = slots[i] <= position;
            left.put(rows[i], below);
            right.put(rows[i], !below);
        }
    } else {
        const double* column = data.column(cand.variable);
        for (int r : rows) {
            const bool below = cand.cut >= column[r];  // false above the cut, or for NaN
            left.put(r, below);
            right.put(r, !below);
        }
    }
}

}  // namespace

namespace {

using ChildSets = std::pair<std::shared_ptr<const RowSet>, std::shared_ptr<const RowSet>>;

// The row sets of the two children of a node of `depth` and counts n1, n2
// cut by `cand`, by a pass over the node's rows. A child that can never be
// cut keeps no rows (null); one that holds more than one row in 32 of the
// parent's range gets a bitmap over that range, other children a list of
// exactly their rows. Every row is counted either way.
ChildSets placed_children(const Proposal& proposal, const Candidate& cand, int depth, int n1,
                          int n2, const Data& data, const Prior& prior) {
    const RowList& rows = proposal_rows(proposal);
    const std::size_t left_size = static_cast<std::size_t>(cand.left_n1 + cand.left_n2);
    const std::size_t right_size = static_cast<std::size_t>((n2 - cand.left_n2) + (n1 - cand.left_n1));
    const bool keep_left = may_be_cut(depth + 1, cand.left_n1, cand.left_n2, prior);
    const bool keep_right = may_be_cut(depth + 1, n1 - cand.left_n1, n2 - cand.left_n2, prior);
    const std::size_t first_word = rows.empty() ? 0 : static_cast<std::size_t>(rows.front()) / 64;
    const std::size_t words = rows.empty() ? 0 : static_cast<std::size_t>(rows.back()) / 64 - first_word + 1;
    const auto as_bitmap = [&](bool keep, std::size_t size) {
        return keep && words * sizeof(std::uint64_t) < size * sizeof(int);
    };
    const bool left_bits = as_bitmap(keep_left, left_size);
    const bool right_bits = as_bitmap(keep_right, right_size);
    RowList left_list, right_list;
    if (keep_left && !left_bits) {
        left_list.reserve(left_size);
        left_list.resize(left_size);
    }
    if (keep_right && !right_bits) {
        right_list.reserve(right_size);
        right_list.resize(right_size);
    }
    std::vector<std::uint64_t> left_words(left_bits ? words : 0), right_words(right_bits ? words : 0);
    const auto placed = [&](auto& left, auto& right) {
        place_rows(rows, proposal.slots.get(), cand, data, prior, left, right);
        return std::make_pair(left.placed, right.placed);
    };
    const auto to_right = [&](auto& left) {
        if (right_bits) {
            BitmapWriter right{right_words.data(), first_word};
            return placed(left, right);
        }
        ListWriter right{right_list.data(), right_list.size()};
        return placed(left, right);
    };
    std::pair<std::size_t, std::size_t> counts;
    if (left_bits) {
        BitmapWriter left{left_words.data(), first_word};
        counts = to_right(left);
    } else {
        ListWriter left{left_list.data(), left_list.size()};
        counts = to_right(left);
    }
    if (counts.first != left_size || counts.second != right_size) {
        throw Error("Internal split count mismatch.");
    }
    const auto child_rows = [&](bool keep, bool bits, RowList& list,
                                std::vector<std::uint64_t>& bitmap, std::size_t size) {
        if (!keep) return std::shared_ptr<const RowSet>();
        return bits ? row_set(std::move(bitmap), first_word, size) : row_set(std::move(list));
    };
    ChildSets children;
    children.first = child_rows(keep_left, left_bits, left_list, left_words, left_size);
    children.second = child_rows(keep_right, right_bits, right_list, right_words, right_size);
    return children;
}

}  // namespace

void split(Tree& tree, const Proposal& proposal, int index, const Data& data,
           const Prior& prior, SplitMemo* memo) {
    const Candidate& cand = proposal.cuts->candidates[index];
    const int node = proposal.node;
    const int m = static_cast<int>(tree.nodes.size());
    // Appending relocates the nodes, so read what the children need first.
    const int depth = tree.nodes[node].depth;
    const int n1 = tree.nodes[node].n1;
    const int n2 = tree.nodes[node].n2;

    const SplitMemo::Children* known =
        memo == nullptr ? nullptr : recall_split(*memo, proposal.members.get(), index);
    ChildSets children;
    if (known != nullptr) {
        children = ChildSets(known->left, known->right);
    } else {
        children = placed_children(proposal, cand, depth, n1, n2, data, prior);
        if (memo != nullptr) {
            remember_split(*memo, proposal.members, index, children.first, children.second);
        }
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
    child.members = std::move(children.first);
    tree.nodes.push_back(child);
    child.n1 = n1 - cand.left_n1;
    child.n2 = n2 - cand.left_n2;
    child.members = std::move(children.second);
    tree.nodes.push_back(std::move(child));

    tree.log_cut_prior = tree.log_cut_prior + cand.log_prior;
    tree.cursor += 1;
    refresh(tree, node, prior);
}

}  // namespace qv
