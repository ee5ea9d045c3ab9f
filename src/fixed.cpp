// Scoring a partition tree described by R, and the node summary table.
#include "model.h"

#include <Rmath.h>

#include <algorithm>
#include <climits>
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

Rcpp::DataFrame table(const Tree& tree, const Prior& prior) {
    const int n = static_cast<int>(tree.nodes.size());
    Rcpp::IntegerVector node_id(n), parent_id(n), left(n), right(n), depth(n), variable_id(n),
        n1(n), n2(n);
    Rcpp::NumericVector cut_unit(n), fraction(n), prob_difference(n), effect(n), a1(n), b1(n),
        a2(n), b2(n);
    Rcpp::CharacterVector reason(n);

    for (int i = 0; i < n; ++i) {
        const Node& node = tree.nodes[i];
        const bool is_split = node.left >= 0;
        node_id[i] = i + 1;
        parent_id[i] = node.parent + 1;
        // A leaf shows no children, whatever its description held.
        left[i] = is_split ? wrap_add(node.left, 1) : 0;
        right[i] = is_split ? wrap_add(node.right, 1) : 0;
        depth[i] = node.depth;
        n1[i] = node.n1;
        n2[i] = node.n2;
        reason[i] = stop_reason(node, prior);
        if (!is_split) {
            variable_id[i] = NA_INTEGER;
            cut_unit[i] = fraction[i] = NA_REAL;
            prob_difference[i] = effect[i] = NA_REAL;
            a1[i] = b1[i] = a2[i] = b2[i] = NA_REAL;
            continue;
        }
        variable_id[i] = node.variable + 1;
        cut_unit[i] = node.cut;
        fraction[i] = node.fraction;

        const StateVector o = outside(tree, i, prior);
        const StateVector s{o[0] + node.inside[0], o[1] + node.inside[1], o[2] + node.inside[2]};
        const double pd = std::exp(s[differ] - lse(s));
        const Node& l = tree.nodes[node.left];
        const Node& r = tree.nodes[node.right];
        const double rho = prior.precision;
        const double f = node.fraction;
        a1[i] = rho * f + l.n1;
        b1[i] = (1 - f) * rho + r.n1;
        a2[i] = rho * f + l.n2;
        b2[i] = (1 - f) * rho + r.n2;
        prob_difference[i] = pd;
        // Posterior mean log-odds difference of the left share, weighted by
        // the probability that the samples split this cell differently.
        effect[i] = (((R::digamma(a1[i]) - R::digamma(b1[i])) - R::digamma(a2[i])) +
                     R::digamma(b2[i])) *
                    pd;
    }

    Rcpp::List columns = Rcpp::List::create(
        Rcpp::Named("node_id") = node_id, Rcpp::Named("parent_id") = parent_id,
        Rcpp::Named("left") = left, Rcpp::Named("right") = right, Rcpp::Named("depth") = depth,
        Rcpp::Named("variable_id") = variable_id, Rcpp::Named("cut_unit") = cut_unit,
        Rcpp::Named("fraction") = fraction, Rcpp::Named("n1") = n1, Rcpp::Named("n2") = n2,
        Rcpp::Named("prob_difference") = prob_difference, Rcpp::Named("effect") = effect,
        Rcpp::Named("a1") = a1, Rcpp::Named("b1") = b1, Rcpp::Named("a2") = a2,
        Rcpp::Named("b2") = b2, Rcpp::Named("stop_reason") = reason);
    return data_frame(columns, n);
}

Rcpp::DataFrame data_frame(Rcpp::List columns, int rows) {
    // R's compact form of the row names 1..rows, as .set_row_names() makes it.
    Rcpp::IntegerVector row_names =
        rows > 0 ? Rcpp::IntegerVector::create(NA_INTEGER, -rows) : Rcpp::IntegerVector(0);
    columns.attr("row.names") = row_names;
    columns.attr("class") = "data.frame";
    return Rcpp::DataFrame(columns);
}

}  // namespace qv

namespace {

// Each depth down to the deepest row costs a transition table. A tree whose
// depths follow its links is less than n deep, so rows deeper than both n - 1
// and a million are refused as invalid rather than tabulated.
int depth_limit(int rows) { return std::max(rows - 1, 1000000); }

// Rows beyond the limit are refused anyway and need no table.
int deepest_row(const Rcpp::IntegerVector& depth, int limit) {
    int deepest = 0;
    for (R_xlen_t i = 0; i < depth.size(); ++i) {
        if (depth[i] <= limit) deepest = std::max(deepest, depth[i]);
    }
    return deepest;
}

void check_shapes(const Rcpp::IntegerMatrix& children, const Rcpp::IntegerMatrix& counts,
                  const Rcpp::NumericVector& fraction, const Rcpp::IntegerVector& depth) {
    const int n = children.nrow();
    if (counts.nrow() != n || counts.ncol() != 2 || children.ncol() != 2 ||
        fraction.size() != n || depth.size() != n) {
        Rcpp::stop("Invalid fixed tree dimensions.");
    }
}

}  // namespace

Rcpp::List qv_fixed_cpp(Rcpp::IntegerMatrix children, Rcpp::IntegerMatrix counts,
                        Rcpp::NumericVector fraction, Rcpp::IntegerVector depth,
                        Rcpp::List prior_list) {
    // Tables are needed only down to the deepest row; deeper rows are refused below.
    const int n = children.nrow();
    // Bounded by the length of depth, which R holds in memory, not by the rows of a
    // matrix without columns, which cost nothing.
    const int limit = depth_limit(static_cast<int>(std::min<R_xlen_t>(depth.size(), n)));
    const qv::Prior prior(prior_list, deepest_row(depth, limit));
    check_shapes(children, counts, fraction, depth);
    // Only after the shapes agree: a matrix without columns can claim any number of rows.
    qv::Tree tree;
    tree.nodes.resize(n);
    // A tree without a root has neither evidence nor a null probability.
    if (n == 0) Rcpp::stop("Invalid fixed tree: it has no rows.");

    for (int i = 0; i < n; ++i) {
        qv::Node& node = tree.nodes[i];
        // R's 1-based numbers to 0-based indices; NA (INT_MIN) wraps to INT_MAX.
        node.left = qv::wrap_sub(children(i, 0), 1);
        node.right = qv::wrap_sub(children(i, 1), 1);
        node.depth = depth[i];
        node.fraction = fraction[i];
        node.n1 = counts(i, 0);
        node.n2 = counts(i, 1);
        if (node.depth < 0 || node.depth > prior.max_depth || node.depth > limit) {
            Rcpp::stop("Invalid fixed tree depth.");
        }
        if (node.left < 0) continue;  // a leaf: its right entry is not examined
        if (node.left <= i || node.right <= i || node.left >= n || node.right >= n) {
            Rcpp::stop("Invalid fixed tree child.");
        }
        tree.nodes[node.right].parent = i;
        tree.nodes[node.left].parent = i;
        node.emission = qv::emission(counts(node.left, 0), counts(node.left, 1), node.n1, node.n2,
                                     node.fraction, prior);
    }

    for (int i = n - 1; i >= 0; --i) qv::refresh(tree, i, prior);

    Rcpp::DataFrame nodes = qv::table(tree, prior);
    const double prob_null = qv::null_probability(tree, prior);
    const double log_evidence = qv::evidence(tree, prior);
    return Rcpp::List::create(Rcpp::Named("log_evidence") = Rcpp::NumericVector::create(log_evidence),
                              Rcpp::Named("prob_null") = Rcpp::NumericVector::create(prob_null),
                              Rcpp::Named("tree") = nodes);
}
