// Scoring a partition tree described row by row, and the node summary table.
#include "model.h"

// R's maths library, whose digamma the effects depend on. Its header maps its
// names to R's by macros, one of which would rename the prior's "beta".
#include <Rmath.h>
#undef beta

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

const char* stop_reason(const Node& node, const Prior& prior) {
    if (node.left >= 0) return "split";
    if (node.precision_stop) return "numerical precision";
    if (node.depth >= prior.max_depth) return "max_depth";
    return "min_node";
}

}  // namespace

NodeTable table(const Tree& tree, const Prior& prior) {
    const std::size_t n = tree.nodes.size();
    NodeTable t;
    for (std::vector<int>* column : {&t.node_id, &t.parent_id, &t.left, &t.right, &t.depth,
                                     &t.variable_id, &t.n1, &t.n2}) {
        column->assign(n, 0);
    }
    for (std::vector<double>* column : {&t.cut_unit, &t.fraction, &t.prob_difference, &t.effect,
                                        &t.a1, &t.b1, &t.a2, &t.b2}) {
        column->assign(n, 0.0);
    }
    t.stop_reason.assign(n, nullptr);
    t.split.assign(n, 0);

    for (std::size_t i = 0; i < n; ++i) {
        const Node& node = tree.nodes[i];
        const bool is_split = node.left >= 0;
        t.node_id[i] = static_cast<int>(i) + 1;
        t.parent_id[i] = node.parent + 1;
        // A leaf shows no children, whatever its description held.
        t.left[i] = is_split ? wrap_add(node.left, 1) : 0;
        t.right[i] = is_split ? wrap_add(node.right, 1) : 0;
        t.depth[i] = node.depth;
        t.n1[i] = node.n1;
        t.n2[i] = node.n2;
        t.stop_reason[i] = stop_reason(node, prior);
        t.split[i] = is_split;
        if (!is_split) continue;
        t.variable_id[i] = node.variable + 1;
        t.cut_unit[i] = node.cut;
        t.fraction[i] = node.fraction;

        const StateVector o = outside(tree, static_cast<int>(i), prior);
        const StateVector s{o[0] + node.inside[0], o[1] + node.inside[1], o[2] + node.inside[2]};
        const double pd = std::exp(s[differ] - lse(s));
        const Node& l = tree.nodes[node.left];
        const Node& r = tree.nodes[node.right];
        const double rho = prior.precision;
        const double f = node.fraction;
        t.a1[i] = rho * f + l.n1;
        t.b1[i] = (1 - f) * rho + r.n1;
        t.a2[i] = rho * f + l.n2;
        t.b2[i] = (1 - f) * rho + r.n2;
        t.prob_difference[i] = pd;
        // Posterior mean log-odds difference of the left share, weighted by
        // the probability that the samples split this cell differently.
        t.effect[i] = (((Rf_digamma(t.a1[i]) - Rf_digamma(t.b1[i])) - Rf_digamma(t.a2[i])) +
                       Rf_digamma(t.b2[i])) *
                      pd;
    }
    return t;
}

namespace {

// Each depth down to the deepest row costs a transition table. A tree whose
// depths follow its links is less than n deep, so rows deeper than both n - 1
// and a million are refused as invalid rather than tabulated.
int depth_limit(int rows) { return std::max(rows - 1, 1000000); }

// Rows beyond the limit are refused anyway and need no table.
int deepest_row(const int* depth, std::size_t size, int limit) {
    int deepest = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (depth[i] <= limit) deepest = std::max(deepest, depth[i]);
    }
    return deepest;
}

void check_shapes(const TreeDescription& d) {
    const int n = d.children.rows;
    if (d.counts.rows != n || d.counts.cols != 2 || d.children.cols != 2 ||
        d.fraction_size != static_cast<std::size_t>(n) ||
        d.depth_size != static_cast<std::size_t>(n)) {
        throw Error("Invalid fixed tree dimensions.");
    }
}

}  // namespace

FixedResult score_fixed_tree(const TreeDescription& description, const PriorSettings& settings,
                             LbetaFunction guarded_lbeta) {
    const TreeDescription& d = description;
    // Tables are needed only down to the deepest row; deeper rows are refused below.
    const int n = d.children.rows;
    // Bounded by the length of depth, which R holds in memory, not by the rows of a
    // matrix without columns, which cost nothing.
    const int limit =
        depth_limit(static_cast<int>(std::min(d.depth_size, static_cast<std::size_t>(n))));
    const Prior prior = make_prior(settings, deepest_row(d.depth, d.depth_size, limit), guarded_lbeta);
    check_shapes(d);
    // Only after the shapes agree: a matrix without columns can claim any number of rows.
    Tree tree;
    tree.nodes.resize(n);
    // A tree without a root has neither evidence nor a null probability.
    if (n == 0) throw Error("Invalid fixed tree: it has no rows.");

    for (int i = 0; i < n; ++i) {
        Node& node = tree.nodes[i];
        // R's 1-based numbers to 0-based indices; NA (INT_MIN) wraps to INT_MAX.
        node.left = wrap_sub(d.children(i, 0), 1);
        node.right = wrap_sub(d.children(i, 1), 1);
        node.depth = d.depth[i];
        node.fraction = d.fraction[i];
        node.n1 = d.counts(i, 0);
        node.n2 = d.counts(i, 1);
        if (node.depth < 0 || node.depth > prior.max_depth || node.depth > limit) {
            throw Error("Invalid fixed tree depth.");
        }
        if (node.left < 0) continue;  // a leaf: its right entry is not examined
        if (node.left <= i || node.right <= i || node.left >= n || node.right >= n) {
            throw Error("Invalid fixed tree child.");
        }
        tree.nodes[node.right].parent = i;
        tree.nodes[node.left].parent = i;
        node.emission = emission(d.counts(node.left, 0), d.counts(node.left, 1), node.n1, node.n2,
                                 node.fraction, prior);
    }

    for (int i = n - 1; i >= 0; --i) refresh(tree, i, prior);

    FixedResult result;
    result.tree = table(tree, prior);
    result.prob_null = null_probability(tree, prior);
    result.log_evidence = evidence(tree, prior);
    return result;
}

}  // namespace qv
