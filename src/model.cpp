// Prior settings, transition tables and exact message passing on one tree.
#include "model.h"

// R's maths library, whose lbeta the results depend on. Its header maps its
// names to R's by macros, one of which would rename the prior's "beta".
#include <Rmath.h>
#undef beta

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qv {

namespace {

// Arguments at which R's lbeta cannot warn (see `LbetaFunction`).
bool quiet_lbeta_argument(double v) {
    // NaN is tested first because it would fail the upper bound. Zero and negative values count as
    // quiet; only (0, 1e-307) and values from 1e306 up are excluded.
    return std::isnan(v) || (v < 1e306 && !(v > 0 && v < 1e-307));
}

double log_beta(double a, double b, LbetaFunction guarded) {
    if (guarded == nullptr || (quiet_lbeta_argument(a) && quiet_lbeta_argument(b))) {
        return Rf_lbeta(a, b);
    }
    return guarded(a, b);
}

// Same bits: unlike ==, tells 0 from -0 and matches NaN with itself.
bool equal_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Builds the log table for children at the given depth. The chance of state differ is gamma shrunk
// by beta^-depth under a differ parent and by 2^-depth under a same parent. With gamma 0.4, beta
// 1, prune 0.1 and depth 1, the rows are 0.36, 0.54, 0.1 and 0.18, 0.72, 0.1 before the logs.
// Under a pruned parent, only pruned is possible.
TransitionTable transition_table(int depth, const Prior& prior) {
    const double g = prior.gamma;
    const double b = prior.beta;
    const double p = prior.prune;
    const double u = std::pow(b, -static_cast<double>(depth));
    const double v = std::pow(2.0, -static_cast<double>(depth));
    TransitionTable t{};
    t[differ] = {std::log((1 - p) * (u * g)), std::log((1 - u * g) * (1 - p)), std::log(p)};
    t[same] = {std::log((1 - p) * (g * v)), std::log((1 - g * v) * (1 - p)), std::log(p)};
    t[pruned] = {negative_infinity, negative_infinity, 0.0};
    return t;
}

}  // namespace

Prior make_prior(const PriorSettings& settings, int deepest, LbetaFunction guarded_lbeta) {
    // Every message reads the table of some depth, so a prior without
    // tables could only give a meaningless result.
    if (settings.max_depth < 0) throw Error("Invalid prior max_depth: it must be 0 or more.");
    Prior prior;
    // Copies the settings into the base part. This has to precede reach_depth, which reads
    // max_depth, gamma, beta and prune from the prior itself.
    static_cast<PriorSettings&>(prior) = settings;
    const double gamma = settings.gamma, prune = settings.prune;
    prior.root_prior = {std::log((1 - prune) * gamma), std::log((1 - gamma) * (1 - prune)),
                        std::log(prune)};
    prior.guarded_lbeta = guarded_lbeta;
    reach_depth(prior, deepest);
    return prior;
}

void reach_depth(Prior& prior, int depth) {
    const int last = std::min(depth, prior.max_depth);
    // Starts at the current size, so a repeated call adds only the missing tables and element d
    // stays the table of depth d. With two tables, depth 3 and max_depth 5, it appends those of
    // depths 2 and 3. Appending can move the vector, so a reference to a table must not be held
    // across this call.
    for (int d = static_cast<int>(prior.transitions.size()); d <= last; ++d) {
        prior.transitions.push_back(transition_table(d, prior));
    }
}

FractionTerms fraction_terms(double x, const Prior& prior) {
    FractionTerms t;
    t.a = prior.precision * x;
    t.b = (1 - x) * prior.precision;
    t.guarded_lbeta = prior.guarded_lbeta;
    t.lbeta0 = log_beta(t.a, t.b, t.guarded_lbeta);
    t.log_x = std::log(x);
    t.log1m_x = std::log1p(-x);
    return t;
}

StateVector emission(int a, int b, int c, int d, const FractionTerms& t) {
    // The counts become doubles before any sum, so the lbeta arguments cannot overflow an int. The
    // grouping of the sums below fixes their rounding, and the memo overload repeats it exactly so
    // that both give the same bits.
    const double da = a, db = b, dc = c, dd = d;
    const double l1 = log_beta(da + t.a, (dc + t.b) - da, t.guarded_lbeta);
    const double l2 = log_beta(t.a + db, (t.b + dd) - db, t.guarded_lbeta);
    const double l3 = log_beta((da + t.a) + db, (((dc + t.b) + dd) - da) - db, t.guarded_lbeta);
    return state_vector(emission_from_terms(t.lbeta0, l1, l2, l3, a, b, c, d, t));
}

void reset(EmissionMemo& memo, int positions, int c, int d) {
    memo.c = c;
    memo.d = d;
    // Negative sizes are raised to zero before the conversion, which would otherwise make them
    // enormous. Three positions with c = 2 and d = 1 give 9, 6 and 12 entries.
    const std::size_t p = static_cast<std::size_t>(std::max(positions, 0));
    const std::size_t first = p * (static_cast<std::size_t>(std::max(c, 0)) + 1);
    const std::size_t second = p * (static_cast<std::size_t>(std::max(d, 0)) + 1);
    const std::size_t pooled = p * (static_cast<std::size_t>(std::max(c, 0)) +
                                    static_cast<std::size_t>(std::max(d, 0)) + 1);
    memo.first.resize(first);
    memo.second.resize(second);
    memo.pooled.resize(pooled);
    memo.pooled_p.resize(pooled);
    memo.pooled_q.resize(pooled);
    // Only the flags are cleared; resize leaves old values in place, so a stored term may be read
    // only when its flag is set.
    memo.known_first.assign(first, 0);
    memo.known_second.assign(second, 0);
    memo.known_pooled.assign(pooled, 0);
}

StateVector emission(int a, int b, int position, const FractionTerms& t, EmissionMemo& memo) {
    const int c = memo.c, d = memo.d;
    // Counts or positions outside the memo are computed afresh instead of indexing out of bounds.
    // Checking the size of first is enough, since all the arrays were sized for the same number of
    // positions.
    if (a < 0 || b < 0 || a > c || b > d || position < 0 ||
        static_cast<std::size_t>(position + 1) * (static_cast<std::size_t>(c) + 1) >
            memo.first.size()) {
        return emission(a, b, c, d, t);
    }
    const double da = a, db = b, dc = c, dd = d;
    // Each position owns a block of c + 1 entries: with c = 2, position 1 and a = 1 land on index
    // 4.
    const std::size_t i1 = static_cast<std::size_t>(position) * (static_cast<std::size_t>(c) + 1) +
                           static_cast<std::size_t>(a);
    if (!memo.known_first[i1]) {
        memo.first[i1] = log_beta(da + t.a, (dc + t.b) - da, t.guarded_lbeta);
        memo.known_first[i1] = 1;
    }
    const std::size_t i2 = static_cast<std::size_t>(position) * (static_cast<std::size_t>(d) + 1) +
                           static_cast<std::size_t>(b);
    if (!memo.known_second[i2]) {
        memo.second[i2] = log_beta(t.a + db, (t.b + dd) - db, t.guarded_lbeta);
        memo.known_second[i2] = 1;
    }
    const double p = (da + t.a) + db;
    const double q = (((dc + t.b) + dd) - da) - db;
    const std::size_t i3 =
        static_cast<std::size_t>(position) * (static_cast<std::size_t>(c) + static_cast<std::size_t>(d) + 1) +
        static_cast<std::size_t>(a) + static_cast<std::size_t>(b);
    double l3;
    if (!memo.known_pooled[i3]) {
        l3 = log_beta(p, q, t.guarded_lbeta);
        memo.pooled[i3] = l3;
        memo.pooled_p[i3] = p;
        memo.pooled_q[i3] = q;
        memo.known_pooled[i3] = 1;
    } else if (equal_bits(memo.pooled_p[i3], p) && equal_bits(memo.pooled_q[i3], q)) {
        l3 = memo.pooled[i3];
    } else {
        // The same total was reached with differently rounded arguments. The term is computed for
        // this call alone, and the stored entry keeps its first arguments.
        l3 = log_beta(p, q, t.guarded_lbeta);
    }
    return state_vector(emission_from_terms(t.lbeta0, memo.first[i1], memo.second[i2], l3, a, b, c, d, t));
}

StateVector emission(int a, int b, int c, int d, double x, const Prior& prior) {
    return emission(a, b, c, d, fraction_terms(x, prior));
}

// For each parent state k, sums over the child's states the transition probability times the
// inside value, in logs. The table of this depth must already exist, as the index is not checked.
StateVector message(const StateVector& inside, int depth, const Prior& prior) {
    const TransitionTable& t = prior.transitions[depth];
    StateVector result;
    for (int k = 0; k < 3; ++k) {
        result[k] = lse({t[k][0] + inside[0], t[k][1] + inside[1], t[k][2] + inside[2]});
    }
    return result;
}

// Recomputes v and then each ancestor up to the root, whose parent is -1. The messages of children
// off that path are read as they stand, so they must be current. Scoring a whole tree therefore
// goes from the last node to the first, children before parents.
void refresh(Tree& tree, int v, const Prior& prior) {
    while (v >= 0) {
        Node& node = tree.nodes[v];
        node.inside = node.emission;
        if (node.left >= 0) {
            const StateVector& left = tree.nodes[node.left].message;
            const StateVector& right = tree.nodes[node.right].message;
            for (int s = 0; s < 3; ++s) {
                node.inside[s] = (left[s] + right[s]) + node.emission[s];
            }
        }
        node.message = message(node.inside, node.depth, prior);
        v = node.parent;
    }
}

double evidence(const Tree& tree, const Prior& prior) {
    // The root has no parent to send a message to, so its inside values are weighted by the root
    // prior instead of a transition table.
    return lse(plus(prior.root_prior, tree.nodes[0].inside));
}

double null_probability(const Tree& tree, const Prior& prior) {
    // Restricted messages: the sums over assignments in which no split node
    // below is in state differ. Leaves carry no emission and stay free.
    const std::size_t n = tree.nodes.size();
    std::vector<StateVector> restricted(n, StateVector{0.0, 0.0, 0.0});
    StateVector root_r{0.0, 0.0, 0.0};
    // Going backwards relies on children having higher indices than their parent, so both
    // restricted messages are ready when a split node reads them.
    for (std::size_t i = n; i-- > 0;) {
        const Node& node = tree.nodes[i];
        StateVector r{0.0, 0.0, 0.0};
        if (node.left >= 0) {
            const StateVector& l = restricted[node.left];
            const StateVector& rr = restricted[node.right];
            // Ruling out differ here removes each assignment that puts this split node in that
            // state. For a tree of a single leaf nothing is ruled out, the two sums below agree
            // and the probability is 1.
            r[differ] = negative_infinity;
            r[same] = (l[same] + node.emission[same]) + rr[same];
            r[pruned] = (l[pruned] + node.emission[pruned]) + rr[pruned];
        }
        restricted[i] = message(r, node.depth, prior);
        if (i == 0) root_r = r;
    }
    const double num = lse(plus(root_r, prior.root_prior));
    const double den = lse(plus(tree.nodes[0].inside, prior.root_prior));
    return clamp_probability(std::exp(num - den));
}

// Returns the normalised log weights of v's states given everything outside its subtree. Adding
// v's inside values and normalising again gives its posterior, as the summary table does. Messages
// and emissions must be up to date; for the root the result is just the normalised prior.
StateVector outside(const Tree& tree, int v, const Prior& prior) {
    StateVector o = prior.root_prior;
    if (tree.nodes[v].parent >= 0) {
        std::vector<int> path;
        // The path is collected from v upwards, without the root, and then read from its end so
        // that the pass runs from the root down.
        for (int c = v; tree.nodes[c].parent >= 0; c = tree.nodes[c].parent) path.push_back(c);
        for (std::size_t i = path.size(); i-- > 0;) {
            const int c = path[i];
            const Node& parent = tree.nodes[tree.nodes[c].parent];
            const int sibling = parent.left == c ? parent.right : parent.left;
            const StateVector& sib = tree.nodes[sibling].message;
            StateVector t;
            // Combines the parent's outside weight, its emission and the sibling's message. The
            // message of c itself is left out, because its subtree is not outside it.
            for (int k = 0; k < 3; ++k) t[k] = (o[k] + parent.emission[k]) + sib[k];
            const double total = lse(t);
            // Rescaling at each level keeps the logs from growing with depth. The dropped constant
            // is shared by the three states, so it cannot change the normalised result.
            for (int k = 0; k < 3; ++k) t[k] = t[k] - total;
            const TransitionTable& table = prior.transitions[tree.nodes[c].depth];
            for (int j = 0; j < 3; ++j) {
                // Sums down a column, over parent states for a fixed child state j, whereas
                // message sums along a row.
                o[j] = lse({table[0][j] + t[0], table[1][j] + t[1], table[2][j] + t[2]});
            }
        }
    }
    const double total = lse(o);
    for (int k = 0; k < 3; ++k) o[k] = o[k] - total;
    return o;
}

}  // namespace qv
