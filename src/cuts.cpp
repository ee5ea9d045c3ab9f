// The rules of cutting a cell that the search and the exact sum share, so
// that the exact sum sums over the very trees the search can grow: the grid
// of cut positions, which cells may be cut (the width test), the prior of
// the cut positions and the checks both make of their arguments. The inline
// rules (a value's slot, cuttability, the running counts over the grid) are
// in the same section of search.h.
#include "search.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace qv {

namespace {

// split_grid times the columns of x that the candidates of one cell, held at
// once, may take: about 80 bytes each (see smc.cpp for the other ceilings).
const std::int64_t most_grid_cuts = 10000000;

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

double narrowest_width(int grid_size) {
    const int units = wrap_add(static_cast<int>(4u * static_cast<std::uint32_t>(grid_size)), 4);
    return static_cast<double>(units) * DBL_EPSILON;
}

bool wide_enough(const std::vector<double>& lo, const std::vector<double>& hi, int grid_size) {
    const double threshold = narrowest_width(grid_size);
    for (std::size_t v = 0; v < lo.size(); ++v) {
        if (!wider_than(threshold, lo[v], hi[v])) return false;
    }
    return true;
}

void position_prior(int n, int nvars, bool below_mid, const Prior& prior, const Grid& grid,
                    NonFinite policy, std::vector<double>& p) {
    const std::size_t size = grid.fractions.size();
    p.resize(size);
    const double scale = n * (-prior.eta);
    for (std::size_t j = 0; j < size; ++j) p[j] = std::fabs(grid.fractions[j] - 0.5) * scale;
    // Normalised even where the spike replaces it: the search's normaliser
    // refuses weights that are not finite in either case.
    const double normaliser = std::log(static_cast<double>(nvars)) + log_sum_exp(p, policy);
    for (double& pj : p) pj = pj - normaliser;
    if (prior.midpoint_spike && below_mid) {
        std::fill(p.begin(), p.end(), negative_infinity);
        p[grid.mid] = -std::log(static_cast<double>(nvars));
    }
}

void check_has_cuts(const Prior& prior, int nvars) {
    if (prior.split_grid < 1 || nvars < 1) {
        throw Error("No candidate cuts: \"split_grid\" and the number of columns of x must be 1 or more.");
    }
}

void check_group(const Samples& samples) {
    if (samples.group_size < static_cast<std::size_t>(samples.rows)) {
        throw Error("Invalid group: it needs one entry per row of x.");
    }
}

void check_grid_cuts(const Prior& prior, int nvars) {
    if (static_cast<std::int64_t>(prior.split_grid) * nvars > most_grid_cuts) {
        throw Error("Invalid prior split_grid: split_grid times the number of columns of x "
                    "must be at most 10000000.");
    }
}

}  // namespace qv
