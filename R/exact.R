# The exact sum over every tree the search can grow, and its Bayes factor.
# Internal for now: quorvel() still searches.
#
# The search estimates a sum over complete trees of the cuts' prior
# probabilities times the tree's likelihood; every factor is local to a cell,
# so the engine computes the sum exactly by a recursion over cells, and with
# it the posterior and prior probabilities of the null without Monte Carlo
# error. Its cost grows with the number of distinct cells the trees can cut
# (about 14 thousand at the default depth of 3 in 5 variables, see
# exact_cells_bound()) times their candidate cuts, and with the rows of the
# cells above the last layer; bench/exact.out has where it is affordable.

# Cells the sum may score before it stops with an error rather than run on:
# each holds about 300 bytes, and 491 thousand took 2.3 to 3.6 s of CPU
# (500 rows in 5 variables at max_depth 4, bench/exact.out).
exact_max_cells <- 5e5

# The most cells the sum can score on `d` variables under `prior`, before
# any is left uncut for its rows: a cell at depth k has k cuts, spread over
# the variables in choose(d + k - 1, k) ways, and m cuts on one variable
# leave it at most (2 split_grid)^m intervals; under the midpoint spike a
# cell below the root comes with and without its parent's flag. At the
# defaults this is 13651 cells in 5 variables and 49801 in 10, which the
# data bring down a little (bench/exact.out), so it tells ahead of the sum
# whether the sum is affordable.
exact_cells_bound <- function(d, prior) {
  k <- seq_len(prior$max_depth) - 1
  paths <- choose(d + k - 1, k) * (2 * prior$split_grid)^k
  sum(paths * ifelse(k > 0 & isTRUE(prior$midpoint_spike), 2, 1))
}

# The exact sum on data already on the unit scale, with the arguments of
# qv_search() checked the same way, and `cells` the most cells it may score.
qv_exact <- function(x, group, prior = qv_prior(), cells = exact_max_cells) {
  prior <- as_settings(prior, "prior", qv_prior)
  check_unit_matrix(x)
  cells <- check_number(cells, "cells", 1)
  prior <- search_prior(prior, nrow(x), ncol(x))
  group <- group_codes(group, nrow(x))
  storage.mode(x) <- "double"
  exact_evidence(x, group, prior, cells)
}

# The engine's sum on unit-scale data (a double matrix), 0/1 integer groups
# and a resolved prior: "log_evidence" (what the search estimates),
# "log_evidence_null" (the log likelihood under the null), "prob_null",
# "prior_null" (the prior's, averaged over trees), "cells" (distinct cells
# scored), "tree" (the node table of the tree that takes, from the root
# down, the most probable cut of each cell given that the cell is in the
# tree) and, per node of that table, "prob_cell" and "prob_cell_differ"
# (the posterior probability that a tree holds the node's cell and cuts it,
# and that it does so with the cell in state differ; NA for leaves).
exact_unit <- function(x, group, prior, cells = exact_max_cells) {
  null_unless_finite(.Call(`_quorvel_qv_exact_cpp`, x, group, prior, as.double(cells)))
}

# The exact sum with its Bayes factor against the null, as search_evidence()
# gives them for a search.
exact_evidence <- function(unit, group, prior, cells = exact_max_cells) {
  exact <- exact_unit(unit, group, prior, cells)
  # The null's share of the posterior from the two sums: 1 minus it keeps its
  # precision when P(null) is close to 1.
  log_null_share <- exact$log_evidence_null + log(exact$prior_null) - exact$log_evidence
  exact$log_bf <- log_odds_ratio(exact$prob_null, -expm1(log_null_share), exact$prior_null)
  exact
}
