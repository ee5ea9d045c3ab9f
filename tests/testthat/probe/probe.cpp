// Test-only entry points into the engine's internal functions. The test
// helper compiles this file together with the package's own sources, the
// conversions of convert.cpp included: the prior is read, the random numbers
// drawn and the node table built as in the package's routines.
// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>

#include <climits>
#include <string>

#include "model.h"
#include "search.h"

namespace {

// Lets R tests run single pieces of the engine on small inputs and read back state that a whole
// search keeps inside. A probe turns its R arguments into engine objects, builds a tree or a
// population by hand where it needs one, calls the engine and flattens the outcome into R vectors
// and lists. The local propose() and split() wrap the engine's own, and a proposal must be applied
// to the tree it was made for, or to an equal copy, before that tree changes. Row, particle and
// candidate indices stay 0-based in both directions.
qv::Prior prior_of(const Rcpp::List& prior_list, int deepest) {
    const qv::PriorSettings settings = read_prior(prior_list);
    return engine([&] { return qv::make_prior(settings, deepest, &guarded_lbeta); });
}

// The data, grid and host of single proposals and splits.
struct Search {
    // Members are initialised in the order of declaration, and data is constructed from samples,
    // so samples has to stay ahead of it.
    qv::Samples samples;
    qv::Data data;
    qv::Grid grid;
    qv::Host host;
    // Only the grid made from the prior is kept, so the same prior has to be passed again to
    // propose() and split().
    Search(const Rcpp::NumericMatrix& x, const Rcpp::IntegerVector& group, const qv::Prior& prior)
        : samples(samples_of(x, group)), data(samples), grid(qv::make_grid(prior)), host(r_host()) {}
};

// Passes no cut cache, where the search loop passes its own, so a proposal here does not depend on
// earlier calls through a cache.
qv::Proposal propose(qv::Tree& tree, const Search& search, const qv::Prior& prior) {
    return engine([&] { return qv::propose(tree, search.data, prior, search.grid, nullptr, search.host); });
}

// The candidate index comes from the caller rather than from a random draw, which lets a test
// choose the exact cut.
void split(qv::Tree& tree, const qv::Proposal& p, int index, const Search& search,
           const qv::Prior& prior) {
    engine([&] { qv::split(tree, p, index, search.data, prior); });
}

Rcpp::NumericVector as_r(const qv::StateVector& v) {
    return Rcpp::NumericVector::create(v[0], v[1], v[2]);
}

// Reads exactly three entries, so the R vector needs at least three; further ones are ignored.
qv::StateVector as_state(const Rcpp::NumericVector& v) { return {v[0], v[1], v[2]}; }

// Gives one row per node in storage order. The parent, left and right columns are passed on as
// stored, so they count from 0 and need 1 added to index the data frame in R.
Rcpp::List describe_tree(const qv::Tree& tree, const qv::Prior& prior) {
    const int n = static_cast<int>(tree.nodes.size());
    Rcpp::IntegerVector parent(n), left(n), right(n), depth(n), variable(n), n1(n), n2(n);
    Rcpp::NumericVector cut(n), fraction(n);
    Rcpp::LogicalVector precision_stop(n), midpoint(n), has_members(n);
    Rcpp::List members(n);
    for (int i = 0; i < n; ++i) {
        const qv::Node& node = tree.nodes[i];
        parent[i] = node.parent;
        left[i] = node.left;
        right[i] = node.right;
        depth[i] = node.depth;
        variable[i] = node.variable;
        n1[i] = node.n1;
        n2[i] = node.n2;
        cut[i] = node.cut;
        fraction[i] = node.fraction;
        precision_stop[i] = node.precision_stop;
        midpoint[i] = node.midpoint;
        // The cast is needed because a shared pointer converts to bool only explicitly.
        has_members[i] = static_cast<bool>(node.members);
        // A node without a row set leaves its list entry NULL, and has_members says so in the data
        // frame as well. row_list() gives plain row numbers whichever way the set stores them.
        if (node.members) members[i] = Rcpp::wrap(*qv::row_list(node.members));
    }
    Rcpp::DataFrame nodes = Rcpp::DataFrame::create(
        Rcpp::Named("parent") = parent, Rcpp::Named("left") = left,
        Rcpp::Named("right") = right, Rcpp::Named("depth") = depth,
        Rcpp::Named("variable") = variable, Rcpp::Named("n1") = n1, Rcpp::Named("n2") = n2,
        Rcpp::Named("cut") = cut, Rcpp::Named("fraction") = fraction,
        Rcpp::Named("precision_stop") = precision_stop, Rcpp::Named("midpoint") = midpoint,
        Rcpp::Named("has_members") = has_members);
    // The members go beside the data frame because their lengths differ from node to node. The
    // cursor is sent as a double, which holds whole numbers beyond R's integer range, and a tree
    // without nodes gets NA instead of a call to evidence().
    return Rcpp::List::create(
        Rcpp::Named("nodes") = nodes, Rcpp::Named("members") = members,
        Rcpp::Named("cursor") = static_cast<double>(tree.cursor),
        Rcpp::Named("log_cut_prior") = tree.log_cut_prior,
        Rcpp::Named("evidence") = n > 0 ? qv::evidence(tree, prior) : NA_REAL);
}

// Gives one row per candidate, in the order that cumulative follows, so row i in 0-based terms is
// what split() takes as index i.
Rcpp::List describe_proposal(const qv::Proposal& p) {
    const std::vector<qv::Candidate> none;
    // A proposal without cuts is shown as a data frame with no rows. The empty vector is a named
    // local so that the reference stays valid to the end of the function.
    const std::vector<qv::Candidate>& cuts = p.cuts ? p.cuts->candidates : none;
    const int n = static_cast<int>(cuts.size());
    Rcpp::IntegerVector variable(n), left_n1(n), left_n2(n);
    Rcpp::LogicalVector midpoint(n);
    Rcpp::NumericVector fraction(n), cut(n), log_prior(n), e0(n), e1(n), e2(n);
    for (int i = 0; i < n; ++i) {
        const qv::Candidate& c = cuts[i];
        variable[i] = c.variable;
        left_n1[i] = c.left_n1;
        left_n2[i] = c.left_n2;
        midpoint[i] = c.midpoint;
        fraction[i] = c.fraction;
        cut[i] = c.cut;
        log_prior[i] = c.log_prior;
        // The three emission entries follow the state order used for every StateVector here:
        // differ, same, pruned.
        e0[i] = c.emission[0];
        e1[i] = c.emission[1];
        e2[i] = c.emission[2];
    }
    Rcpp::DataFrame candidates = Rcpp::DataFrame::create(
        Rcpp::Named("variable") = variable, Rcpp::Named("left_n1") = left_n1,
        Rcpp::Named("left_n2") = left_n2, Rcpp::Named("midpoint") = midpoint,
        Rcpp::Named("fraction") = fraction, Rcpp::Named("cut") = cut,
        Rcpp::Named("log_prior") = log_prior, Rcpp::Named("em_differ") = e0,
        Rcpp::Named("em_same") = e1, Rcpp::Named("em_pruned") = e2);
    // The node is returned as it is, so a negative value tells the test that nothing could be cut.
    return Rcpp::List::create(Rcpp::Named("node") = p.node,
                              Rcpp::Named("log_total") = p.log_total,
                              Rcpp::Named("candidates") = candidates,
                              Rcpp::Named("cumulative") = Rcpp::wrap(p.cumulative));
}

}  // namespace

// [[Rcpp::export]]
Rcpp::List probe_prior(Rcpp::List prior_list) {
    // The prior is made with the largest possible depth argument, so the number of tables returned
    // is not held down by the caller; probe_table_count() is the probe that varies it.
    const qv::Prior prior = prior_of(prior_list, INT_MAX);
    Rcpp::List tables(prior.transitions.size());
    for (std::size_t d = 0; d < prior.transitions.size(); ++d) {
        // A new matrix for each table, because copies of an Rcpp matrix share their memory: with
        // one declared outside the loop, every list entry would show the last table.
        Rcpp::NumericMatrix t(3, 3);
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j) t(k, j) = prior.transitions[d][k][j];
        // Table d lands in R's list position d + 1, with the first index of the transition as the
        // row and the second as the column.
        tables[d] = t;
    }
    return Rcpp::List::create(Rcpp::Named("max_depth") = prior.max_depth,
                              Rcpp::Named("split_grid") = prior.split_grid,
                              Rcpp::Named("min_node") = prior.min_node,
                              Rcpp::Named("midpoint_spike") = prior.midpoint_spike,
                              Rcpp::Named("root_prior") = as_r(prior.root_prior),
                              Rcpp::Named("transitions") = tables);
}

// [[Rcpp::export]]
int probe_table_count(Rcpp::List prior_list, int deepest) {
    // Shows how the number of transition tables depends on the depth asked for, without copying
    // the tables to R.
    return static_cast<int>(prior_of(prior_list, deepest).transitions.size());
}

// [[Rcpp::export]]
double probe_lse(Rcpp::NumericVector u) { return qv::lse(as_state(u)); }

// The log-sum-exp of w under the policy named "through", "refuse" or "carry".
// [[Rcpp::export]]
double probe_log_sum_exp(Rcpp::NumericVector w, std::string policy) {
    const std::vector<double> weights = Rcpp::as<std::vector<double>>(w);
    const qv::NonFinite p = policy == "through" ? qv::NonFinite::through
                            : policy == "refuse" ? qv::NonFinite::refuse
                                                 : qv::NonFinite::carry;
    return engine([&] { return qv::log_sum_exp(weights, p); });
}

// [[Rcpp::export]]
Rcpp::NumericVector probe_emission(int a, int b, int c, int d, double x, Rcpp::List prior_list) {
    // An emission takes no depth, so the prior is made for depth 0 only.
    const qv::Prior prior = prior_of(prior_list, 0);
    return as_r(qv::emission(a, b, c, d, x, prior));
}

// [[Rcpp::export]]
Rcpp::IntegerVector probe_select(Rcpp::NumericVector log_prob, double u) {
    // The selected indices come back counting from 0: two equal probabilities with u = 0.5 give 0
    // and 1.
    return Rcpp::wrap(qv::systematic_select(Rcpp::as<std::vector<double>>(log_prob), u));
}

// [[Rcpp::export]]
Rcpp::List probe_resample(Rcpp::NumericVector log_weights, double power, double u) {
    // The trees are empty placeholders, since resampling only passes their pointers on.
    std::vector<qv::Particle> population(log_weights.size());
    for (R_xlen_t i = 0; i < log_weights.size(); ++i) {
        population[i].tree = std::make_shared<qv::Tree>();
        population[i].log_weight = log_weights[i];
        // Each particle is labelled with its own position. Resampling copies the label, so reading
        // it afterwards shows which particle was selected for each place.
        population[i].root_ancestor = static_cast<int>(i);
    }
    // The draw is replaced by the fixed u, which makes the result repeatable. Weights of 0.8 and
    // 0.2 with power 0.5 and u = 0.5 select 0 and 1, become 2/3 and 1/3, and give a normaliser of
    // log(0.9).
    const double normaliser = engine([&] { return qv::resample(population, power, [u] { return u; }); });
    Rcpp::IntegerVector selected(population.size());
    Rcpp::NumericVector weights(population.size());
    for (std::size_t i = 0; i < population.size(); ++i) {
        selected[i] = population[i].root_ancestor;
        weights[i] = population[i].log_weight;
    }
    return Rcpp::List::create(Rcpp::Named("selected") = selected,
                              Rcpp::Named("log_weights") = weights,
                              Rcpp::Named("normaliser") = normaliser);
}

// [[Rcpp::export]]
Rcpp::NumericVector probe_sizes() {
    // The tree and node sizes are the factors payload() multiplies with, so a test can work out
    // the expected bytes on the platform it runs on.
    return Rcpp::NumericVector::create(Rcpp::Named("tree") = sizeof(qv::Tree),
                                       Rcpp::Named("node") = sizeof(qv::Node),
                                       Rcpp::Named("set") = sizeof(qv::RowSet));
}

// The memo of splits kept for later searches, driven by a script of steps:
// step k sets the search under way to search[k], then with remember[k]
// keeps the children of candidate index[k] of parent set parent[k] (0 or
// 1), else recalls them. Returns per step whether a recall found them (NA
// for a step that keeps) and whether they were the children kept, and the
// memo's bytes after each step.
// [[Rcpp::export]]
Rcpp::List probe_split_memo(Rcpp::IntegerVector search, Rcpp::LogicalVector remember,
                            Rcpp::IntegerVector parent, Rcpp::IntegerVector index,
                            double budget) {
    qv::SplitMemo memo;
    memo.budget = static_cast<std::size_t>(budget);
    const std::shared_ptr<const qv::RowSet> parents[2] = {qv::row_set(qv::RowList{0, 1, 2, 3}),
                                                          qv::row_set(qv::RowList{4, 5, 6, 7})};
    const std::shared_ptr<const qv::RowSet> left = qv::row_set(qv::RowList{0, 1});
    const std::shared_ptr<const qv::RowSet> right = qv::row_set(qv::RowList{2, 3});
    const int n = search.size();
    Rcpp::LogicalVector found(n), same(n);
    Rcpp::NumericVector bytes(n);
    for (int k = 0; k < n; ++k) {
        memo.search = search[k];
        if (remember[k]) {
            qv::remember_split(memo, parents[parent[k]], index[k], left, right);
            found[k] = same[k] = NA_LOGICAL;
        } else {
            const qv::SplitMemo::Children* got = qv::recall_split(memo, parents[parent[k]].get(), index[k]);
            found[k] = got != nullptr;
            same[k] = got != nullptr && got->left == left && got->right == right;
        }
        bytes[k] = static_cast<double>(memo.bytes);
    }
    return Rcpp::List::create(Rcpp::Named("found") = found, Rcpp::Named("same") = same,
                              Rcpp::Named("bytes") = bytes);
}

// The set of increasing rows (0-based), its rows read back, whether it
// holds them as a bitmap and the bytes it holds.
// [[Rcpp::export]]
Rcpp::List probe_row_set(Rcpp::IntegerVector rows) {
    const std::shared_ptr<const qv::RowSet> set = qv::row_set(Rcpp::as<qv::RowList>(rows));
    // The rows are read back through row_list(), so a test can compare them with its input for
    // either form of storage. Count and bytes are sent as doubles to avoid R's integer limit.
    return Rcpp::List::create(Rcpp::Named("rows") = Rcpp::wrap(*qv::row_list(set)),
                              Rcpp::Named("bitmap") = !set->bits.empty(),
                              Rcpp::Named("count") = static_cast<double>(set->count),
                              Rcpp::Named("bytes") = static_cast<double>(qv::held_bytes(*set)));
}

// Grows one tree from the root: step i applies candidate indices[i] of the
// proposal made then (0-based), and stops early when nothing can be cut.
// The proposal of the last call that found a node is returned too.
// [[Rcpp::export]]
Rcpp::List probe_grow(Rcpp::NumericMatrix x, Rcpp::IntegerVector group, Rcpp::List prior_list,
                      Rcpp::IntegerVector indices, bool propose_after = false) {
    // The search loop calls reach_depth() before each growth. Nothing here does, so the depth is
    // asked for up front.
    const qv::Prior prior = prior_of(prior_list, INT_MAX);
    const Search search(x, group, prior);
    std::shared_ptr<qv::Tree> tree = qv::root_tree(search.samples);
    Rcpp::List last;
    for (R_xlen_t i = 0; i < indices.size(); ++i) {
        // Made anew in each pass, because the previous split changed the tree.
        const qv::Proposal p = propose(*tree, search, prior);
        // Stored before the node is tested, so when growth stops early the result carries the
        // proposal that has no node. With no indices at all it stays an empty list.
        last = describe_proposal(p);
        if (p.node < 0) break;
        split(*tree, p, indices[i], search, prior);
    }
    // Replaces the last proposal by one for the final tree. The call takes the tree by non-const
    // reference, so the tree described below is as this call leaves it.
    if (propose_after) last = describe_proposal(propose(*tree, search, prior));
    return Rcpp::List::create(Rcpp::Named("tree") = describe_tree(*tree, prior),
                              Rcpp::Named("proposal") = last,
                              Rcpp::Named("table") = node_frame(qv::table(*tree, prior)));
}

// Splits a copy of a grown tree and reports both, and the payload of the
// two as a population.
// [[Rcpp::export]]
Rcpp::List probe_copy_split(Rcpp::NumericMatrix x, Rcpp::IntegerVector group,
                            Rcpp::List prior_list, int index) {
    const qv::Prior prior = prior_of(prior_list, INT_MAX);
    const Search search(x, group, prior);
    std::shared_ptr<qv::Tree> tree = qv::root_tree(search.samples);
    // The data must allow two cuts in a row, because neither proposal's node is tested before it
    // is applied.
    qv::Proposal p = propose(*tree, search, prior);
    split(*tree, p, 0, search, prior);
    p = propose(*tree, search, prior);
    // Copied after the second proposal, so the copy has the same nodes and cursor as the tree the
    // proposal was made for, and the proposal fits it. The original should come back unchanged by
    // the split below.
    std::shared_ptr<qv::Tree> copy = qv::copy_tree(*tree);
    split(*copy, p, index, search, prior);
    // Weights and ancestors stay unset, as payload() reads only the trees.
    std::vector<qv::Particle> population(2);
    population[0].tree = tree;
    population[1].tree = copy;
    const double both = static_cast<double>(qv::payload(population));
    // Drops the second particle and measures again. The difference between the two figures is what
    // the copy adds, as row sets held by both trees are counted once. The copy itself lives on
    // through its own pointer and can still be described.
    population.resize(1);
    const double original = static_cast<double>(qv::payload(population));
    return Rcpp::List::create(Rcpp::Named("original") = describe_tree(*tree, prior),
                              Rcpp::Named("copy") = describe_tree(*copy, prior),
                              Rcpp::Named("copy_capacity") = static_cast<double>(copy->nodes.capacity()),
                              Rcpp::Named("original_capacity") = static_cast<double>(tree->nodes.capacity()),
                              Rcpp::Named("payload_both") = both,
                              Rcpp::Named("payload_original") = original);
}

// One search step on four particles where particles 0 and 3 hold one root
// tree and particles 1 and 2 another. Returns the cut each particle's tree
// took (as a candidate index of the shared proposal) and which particles
// share a tree afterwards.
// [[Rcpp::export]]
Rcpp::List probe_draw_order(Rcpp::NumericMatrix x, Rcpp::IntegerVector group,
                            Rcpp::List prior_list) {
    const qv::Prior prior = prior_of(prior_list, INT_MAX);
    const Search search(x, group, prior);
    std::shared_ptr<qv::Tree> first = qv::root_tree(search.samples);
    // Equal in content but a separate object, so it forms a group of its own while its proposal
    // matches the first tree's.
    std::shared_ptr<qv::Tree> second = qv::copy_tree(*first);
    std::vector<qv::Particle> population(4);
    population[0].tree = first;
    population[1].tree = second;
    population[2].tree = second;
    population[3].tree = first;
    // Weak pointers watch the two trees without owning them, and they expire only if growing has
    // released every holder.
    std::weak_ptr<qv::Tree> first_alive = first, second_alive = second;
    // The local owners are dropped here; otherwise they would keep both trees alive and
    // sources_freed could never be true.
    first.reset();
    second.reset();
    // The groups are {0, 3} and {1, 2}, so the random numbers go to particles 0, 3, 1 and 2 in
    // that order, not by particle index.
    std::vector<std::vector<int>> groups = qv::group_by_tree(population);
    Rcpp::List proposal;
    for (const std::vector<int>& members : groups) {
        qv::Tree& tree = *population[members[0]].tree;
        const qv::Proposal p = propose(tree, search, prior);
        // Overwritten by the second group, which makes no difference to a test as both source
        // trees are equal.
        proposal = describe_proposal(p);
        engine([&] { qv::grow_group(population, members, p, search.data, prior, search.host); });
    }
    Rcpp::NumericVector cut(4);
    Rcpp::IntegerVector variable(4), same_as(4);
    for (int i = 0; i < 4; ++i) {
        // Node 0 is the root, the only node that could be cut in this single step.
        cut[i] = population[i].tree->nodes[0].cut;
        variable[i] = population[i].tree->nodes[0].variable;
        // Holds the lowest particle index with the same tree, or the particle's own. If 0 and 3
        // draw one cut while 1 and 2 draw different ones, the result is 0, 1, 2, 0. Particles of
        // different groups never match, even on equal cuts, since each grow_group() call makes its
        // own trees.
        same_as[i] = i;
        for (int j = 0; j < i; ++j) {
            if (population[j].tree == population[i].tree) {
                same_as[i] = j;
                break;
            }
        }
    }
    Rcpp::List group_list(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) group_list[g] = Rcpp::wrap(groups[g]);
    return Rcpp::List::create(Rcpp::Named("groups") = group_list,
                              Rcpp::Named("cut") = cut, Rcpp::Named("variable") = variable,
                              Rcpp::Named("same_as") = same_as,
                              Rcpp::Named("proposal") = proposal,
                              Rcpp::Named("sources_freed") =
                                  first_alive.expired() && second_alive.expired());
}

// The exact sum's emission of left counts (a, b) at grid position j
// (0-based) of a cell of counts (c, d), from its tables of log-gamma values
// (sized for `rows` rows) where the prior allows them, as a state vector
// beside the model's.
// [[Rcpp::export]]
Rcpp::List probe_tabulated_emission(int a, int b, int c, int d, int j, Rcpp::List prior_list,
                                    int rows) {
    const qv::Prior prior = prior_of(prior_list, 1);
    const qv::Grid grid = qv::make_grid(prior);
    qv::Emissions tables = qv::make_emissions(grid, prior, static_cast<std::size_t>(rows), false);
    const auto cut = qv::emission_at(tables, j, a, b, c, d);
    return Rcpp::List::create(
        Rcpp::Named("tabulated") = tables.tabulated,
        Rcpp::Named("exact_sum") = Rcpp::NumericVector::create(cut.differ, cut.pooled, cut.pooled),
        Rcpp::Named("model") = as_r(qv::emission(a, b, c, d, grid.terms[j])));
}
