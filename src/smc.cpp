// The population of the sequential Monte Carlo search: growing it, its
// weights and resampling, the memory it holds, the driver's loop and the
// search's result.
#include "search.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace qv {

// Runs the particle search: the particles start on one shared root tree, and each pass of search()
// extends the distinct trees that can still be cut, reweights the particles and resamples when the
// weights have grown too uneven. Particles hold trees by shared pointer, and pointer identity
// decides which proposals, tables and byte counts are made once, so a tree with several holders is
// copied before it is split. On the natural scale the weights sum to one, up to rounding, after
// each completed step, and report() relies on this for its averages. check_search() has to pass
// before search(), which makes none of those tests itself.
void check_interrupt(const Host& host) {
    if (host.interrupted()) throw Interrupted();
}

int draw_index(const std::vector<double>& cumulative, double u) {
    return static_cast<int>(std::lower_bound(cumulative.begin(), cumulative.end(), u) -
                            cumulative.begin());
}

// Walks n evenly spaced points, all shifted by the single draw u, along the running sum of the
// probabilities. For probabilities 0.1, 0.6, 0.2, 0.1 and u = 0.5 the points are 0.125, 0.375,
// 0.625 and 0.875, which select 1, 1, 1, 2. The result never decreases, and log_prob must already
// be normalised.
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
                // Rounding can leave the full sum just below a late point; the last index then
                // takes it, and later points skip the walk because m is n - 1.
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
    const double total = log_sum_exp(tempered, NonFinite::refuse);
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
    const double normaliser = log_sum_exp(weights, NonFinite::refuse);
    for (Particle& p : next) p.log_weight = p.log_weight - normaliser;
    population = std::move(next);
    return normaliser;
}

// Counts a tree once however many particles hold it, and a row set once however many nodes or
// trees point to it, since copied trees go on sharing their row sets.
std::uint64_t payload(const std::vector<Particle>& population) {
    std::unordered_set<const Tree*> trees;
    std::unordered_set<const RowSet*> lists;
    std::uint64_t total = 0;
    for (const Particle& particle : population) {
        const Tree* tree = particle.tree.get();
        if (!trees.insert(tree).second) continue;
        total += sizeof(Tree) + tree->nodes.capacity() * sizeof(Node);
        for (const Node& node : tree->nodes) {
            if (!node.members || !lists.insert(node.members.get()).second) continue;
            total += held_bytes(*node.members);
        }
    }
    return total;
}

std::shared_ptr<Tree> root_tree(const Samples& samples) {
    const int rows = samples.rows;
    RowList members;
    members.reserve(static_cast<std::size_t>(rows));
    Node root;
    for (int r = 0; r < rows; ++r) {
        members.push_back(r);
        if (samples.group[r] == 0) {
            ++root.n1;
        } else {
            ++root.n2;
        }
    }
    root.members = row_set(std::move(members));
    auto tree = std::make_shared<Tree>();
    tree->nodes.reserve(1);
    tree->nodes.push_back(std::move(root));
    return tree;
}

std::shared_ptr<Tree> copy_tree(const Tree& source) {
    auto copy = std::make_shared<Tree>();
    // The exact reserve keeps spare capacity out of the copy, which payload() would count. Copying
    // the nodes copies their member pointers, not the row sets.
    copy->nodes.reserve(source.nodes.size());
    copy->nodes.assign(source.nodes.begin(), source.nodes.end());
    copy->cursor = source.cursor;
    copy->log_cut_prior = source.log_cut_prior;
    return copy;
}

// Groups come in order of first appearance, with rising indices inside each: trees A, B, B, A give
// {0, 3} and {1, 2}. The map is used only for lookup, as its own iteration order would make the
// sequence of random draws unpredictable.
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

const SplitMemo::Children* recall_split(SplitMemo& memo, const RowSet* parent, int index) {
    auto found = memo.entries.find(SplitMemo::Key{parent, index});
    if (found == memo.entries.end() || found->second.search == memo.search) return nullptr;
    found->second.search = memo.search;
    return &found->second;
}

void remember_split(SplitMemo& memo, const std::shared_ptr<const RowSet>& parent, int index,
                    const std::shared_ptr<const RowSet>& left,
                    const std::shared_ptr<const RowSet>& right) {
    std::size_t bytes = sizeof(SplitMemo::Children) + 2 * sizeof(void*);
    for (const auto* child : {&left, &right}) {
        if (*child) bytes += held_bytes(**child) + memo.charge_per_set;
    }
    if (memo.bytes + bytes > memo.budget) return;
    if (memo.entries.emplace(SplitMemo::Key{parent.get(), index},
                             SplitMemo::Children{parent, left, right, memo.search})
            .second) {
        memo.bytes += bytes;
    }
}

void grow_group(std::vector<Particle>& population, const std::vector<int>& members,
                const Proposal& proposal, const Data& data, const Prior& prior,
                const Host& host, SplitMemo* memo) {
    if (members.size() == 1) {
        Particle& particle = population[members[0]];
        const int k = draw_index(proposal.cumulative, host.uniform());
        split(*particle.tree, proposal, k, data, prior, memo);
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
            split(*copy, proposal, k, data, prior, memo);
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

// Growth leaves root_ancestor alone and resample() only copies it, so this count can fall during a
// search but never rise.
int distinct_ancestors(const std::vector<Particle>& population) {
    std::unordered_set<int> ancestors;
    for (const Particle& p : population) ancestors.insert(p.root_ancestor);
    return static_cast<int>(ancestors.size());
}

}  // namespace

// Averages the null probability over the particles by weight and picks the best-scoring tree. The
// population must not be empty, since a best particle is read in any case.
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
        // The strict comparison keeps the earliest particle on a tie, and particle 0 if no score
        // exceeds negative infinity.
        if (score > best_score) {
            best = i;
            best_score = score;
        }
        if (keep) {
            auto kept = table_index.find(&tree);
            if (kept == table_index.end()) {
                // The index is taken before the push, so it is the position the new table gets:
                // trees A, B, A give two tables and the indices 0, 1, 0.
                kept = table_index.emplace(&tree, static_cast<int>(result.tables.size())).first;
                result.tables.push_back(table(tree, prior));
            }
            result.particle_table[i] = kept->second;
        }
    }
    result.prob_null = clamp_probability(acc);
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
// held to 1e7 in both (check_grid_cuts, in cuts.cpp).
const int most_particles = 10000000;
const int most_kept_particles = 100000;

}  // namespace

void check_search(const Samples& samples, const Prior& prior, const Control& control) {
    if (control.particles < 1) throw Error("Invalid control particles: it must be 1 or more.");
    check_group(samples);
    if (control.particles > most_particles) {
        throw Error("Invalid control particles: it must be at most 10000000.");
    }
    if (control.keep_particles && control.particles > most_kept_particles) {
        throw Error("Invalid control particles: it must be at most 100000 with keep_particles.");
    }
    // The grid is built even when x has no columns.
    check_grid_cuts(prior, std::max(samples.cols, 1));
}

namespace {

// What the searches of one call share: everything that depends on the data
// and the prior's grid alone.
struct Shared {
    Grid grid;
    Data data;
    std::shared_ptr<const Tree> root;  // the one-leaf tree, copied by each search
    CutCache cuts;
    SplitMemo splits;

    Shared(const Samples& samples, const Prior& prior, int count)
        : grid(make_grid(prior)), data(samples), root(root_tree(samples)) {
        // Slots take a byte per value, and no more than one per value of x.
        cuts.slot_budget = data.rows * static_cast<std::size_t>(data.cols);
        if (count > 1) {
            // As much again for the splits kept for later searches, and no
            // less than a megabyte on small data; each set kept is charged
            // with the candidates it may keep in the cache.
            splits.budget = std::max(cuts.slot_budget, std::size_t{1} << 20);
            splits.charge_per_set = static_cast<std::size_t>(data.cols) *
                                    static_cast<std::size_t>(std::max(prior.split_grid, 0)) *
                                    (sizeof(Candidate) + sizeof(int));
        }
    }
};

SearchResult run_search(Shared& shared, Prior prior, const Control& control, const Host& host) {
    const Data& data = shared.data;
    const int n = control.particles;

    std::vector<Particle> population(n);
    const std::shared_ptr<Tree> root = copy_tree(*shared.root);
    for (int l = 0; l < n; ++l) {
        population[l].tree = root;
        population[l].log_weight = -std::log(static_cast<double>(n));
        population[l].root_ancestor = l;
    }

    double log_evidence = 0.0;
    std::uint64_t peak = payload(population);
    int steps = 0, proposals = 0, resamples = 0;
    Trace trace;
    CutCache& cuts = shared.cuts;
    SplitMemo* memo = shared.splits.budget > 0 ? &shared.splits : nullptr;
    std::vector<double> log_weights(n);

    for (;;) {
        check_interrupt(host);
        bool expanded = false;
        for (const std::vector<int>& members : group_by_tree(population)) {
            Tree& tree = *population[members[0]].tree;
            const RowSet* list = nullptr;
            {
                // The proposal holds the node's rows: it ends before the
                // cache may let them go.
                const Proposal proposal = propose(tree, data, prior, shared.grid, &cuts, host);
                if (proposal.node < 0) continue;
                ++proposals;
                expanded = true;
                reach_depth(prior, tree.nodes[proposal.node].depth + 1);
                list = tree.nodes[proposal.node].members.get();
                grow_group(population, members, proposal, data, prior, host, memo);
            }
            forget_list(cuts, list);
        }
        if (!expanded) break;
        forget_released(cuts);

        for (int i = 0; i < n; ++i) log_weights[i] = population[i].log_weight;
        const double normaliser = log_sum_exp(log_weights, NonFinite::refuse);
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

}  // namespace

SearchResult search(const Samples& samples, Prior prior, const Control& control,
                    const Host& host) {
    Shared shared(samples, prior, 1);
    return run_search(shared, std::move(prior), control, host);
}

std::vector<SearchResult> searches(const Samples& samples, const Prior& prior,
                                   const Control& control, const Host& host, int count) {
    Shared shared(samples, prior, count);
    std::vector<SearchResult> results;
    results.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int s = 0; s < count; ++s) {
        shared.splits.search = s;
        results.push_back(run_search(shared, prior, control, host));
        // The search's trees are gone: its cached candidates go with them,
        // unless the splits kept for the next search hold their rows.
        forget_released(shared.cuts);
    }
    return results;
}

}  // namespace qv
