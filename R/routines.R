# The R face of the engine's routines: the exported qv_fixed() and
# qv_search() check their arguments and resolve the settings, then call
# score_tree() and search_unit(), which the analyses call directly with
# settings resolved once; search_units() runs independent searches on the
# same data, and exact_unit() is the exact sum over trees.

#' Score a fixed partition tree
#'
#' Computes, exactly, the log evidence of a partition tree under the
#' three-state model, the posterior probability that the two samples do not
#' differ in any of its cells, and the per-node summary table.
#'
#' @param children Integer matrix with two columns: the 1-based row numbers of
#'   the left and right child of each node, 0 for a leaf. Children come after
#'   their parent; row 1 is the root. A node table (as returned in `$tree`)
#'   may be given instead, in which case `counts`, `fraction` and `depth` are
#'   taken from it.
#' @param counts Integer matrix with two columns: the number of observations
#'   of sample 1 and of sample 2 in each node.
#' @param fraction Share of each split node's width left of its cut, in
#'   (0, 1); ignored for leaves.
#' @param depth Depth of each node, 0 for the root.
#' @param prior Prior settings from [qv_prior()].
#' @return A list with `log_evidence`, `prob_null` and `tree`, the node table
#'   (one row per node; see [qv_search()] for its columns).
#' @examples
#' # A root cut in the middle, with sample 1 mostly left and sample 2 right.
#' children <- rbind(c(2, 3), c(0, 0), c(0, 0))
#' counts <- rbind(c(40, 40), c(30, 10), c(10, 30))
#' qv_fixed(children, counts, fraction = c(0.5, 0.5, 0.5), depth = c(0, 1, 1))
#' @export
qv_fixed <- function(children, counts, fraction, depth, prior = qv_prior()) {
  if (is.data.frame(children)) {
    table <- children
    needed <- c("left", "right", "n1", "n2", "fraction", "depth")
    if (!all(needed %in% names(table))) {
      stop_arg("children", "a two-column matrix or a node table")
    }
    children <- cbind(table$left, table$right)
    counts <- cbind(table$n1, table$n2)
    fraction <- table_fraction(table)
    depth <- table$depth
  }
  prior <- as_settings(prior, "prior", qv_prior)
  children <- check_int_matrix(children, "children")
  counts <- check_int_matrix(counts, "counts")
  if (!is.numeric(fraction)) stop_arg("fraction", "a numeric vector")
  if (!is.numeric(depth)) stop_arg("depth", "a numeric vector")
  n <- nrow(children)
  if (n == 0L) stop_arg("children", "a matrix with at least one row")
  if (nrow(counts) != n || length(fraction) != n || length(depth) != n) {
    stop("`children`, `counts`, `fraction` and `depth` must describe the same number of nodes",
         call. = FALSE)
  }
  if (anyNA(counts) || any(counts < 0)) stop_arg("counts", "non-negative counts")
  if (any(!is.finite(depth) | depth != round(depth))) stop_arg("depth", "whole numbers")
  check_fixed_tree(children, counts, depth)
  split_rows <- children[, 1] > 0
  frac <- fraction[split_rows]
  if (any(!is.finite(frac) | frac <= 0 | frac >= 1)) {
    stop_arg("fraction", "strictly between 0 and 1 for every node with children")
  }
  prior <- resolve_prior(prior, sum(counts[1L, ]))
  check_fixed_scale(prior, frac, rowSums(counts[split_rows, , drop = FALSE]))
  score_tree(children, counts, fraction, depth, prior)
}

# The cut fractions of a node table as the fixed-tree routine reads them: a
# leaf has none, and any value will do for it.
table_fraction <- function(table) ifelse(is.na(table$fraction), 0.5, table$fraction)

# `fraction` and the cell sizes `n` of the split nodes.
check_fixed_scale <- function(prior, fraction, n) {
  check_beta_scale(prior$precision, pmin(fraction, 1 - fraction), n,
                   "`precision` times `fraction` and times 1 - `fraction`",
                   "use a larger `precision` or fractions further from 0 and 1")
}

# The fixed-tree routine on checked arguments and a resolved prior.
score_tree <- function(children, counts, fraction, depth, prior) {
  storage.mode(children) <- "integer"
  storage.mode(counts) <- "integer"
  null_unless_finite(.Call(`_quorvel_qv_fixed_cpp`, children, counts, as.double(fraction),
                           as.integer(depth), prior))
}

# The engine reports a NaN evidence with a null probability of 1; certainty
# of the null is the last thing such a result supports.
null_unless_finite <- function(result) {
  if (!is.finite(result$log_evidence)) {
    warning("the log evidence is not finite, so the posterior probability of the null is NA",
            call. = FALSE)
    result$prob_null <- NA_real_
  }
  result
}

#' Grow partition trees by sequential Monte Carlo
#'
#' Runs the tree search on data already on the unit scale: the root cell is
#' the unit cube, and every cut is placed on a grid inside its cell. Most
#' users want [quorvel()], which maps their data to the unit cube first.
#'
#' @param x Numeric matrix, one row per observation, every value between 0 and 1.
#' @param group Sample of each row: 0 (or `FALSE`, or the first level of a
#'   factor) for sample 1, 1 (or `TRUE`, or the second level) for sample 2.
#' @param prior Prior settings from [qv_prior()].
#' @param control Search settings from [qv_control()].
#' @return A list with the node table of the best-scoring tree (`tree`), the
#'   posterior probability of the null (`prob_null`), the particles' final
#'   `weights`, null probabilities (`particle_null`) and scores
#'   (`particle_scores`), a per-step `trace`, the estimated `log_evidence`,
#'   the counts of `resamples` and `proposals`, the peak memory held by the
#'   population's trees in bytes (`peak_particle_payload_bytes`) and, with
#'   `keep_particles`, every particle's node table (`particles`).
#'
#'   The node table has one row per node: `node_id`, `parent_id`, `left`,
#'   `right` (1-based, 0 for none), `depth`, the cut `variable_id`,
#'   `cut_unit` and `fraction`, the counts `n1` and `n2`, and for split nodes
#'   `prob_difference` (posterior probability that the samples split the cell
#'   differently), `effect` (posterior mean log-odds difference of falling
#'   left, sample 1 minus sample 2, weighted by `prob_difference`), the
#'   posterior Beta parameters `a1`, `b1`, `a2`, `b2`, and `stop_reason`.
#' @examples
#' set.seed(1)
#' x <- matrix(runif(400), ncol = 2)
#' group <- rep(0:1, each = 100)
#' x[group == 1, 1] <- x[group == 1, 1]^2
#' fit <- qv_search(x, group, control = qv_control(particles = 20))
#' fit$prob_null
#' @export
qv_search <- function(x, group, prior = qv_prior(), control = qv_control()) {
  prior <- as_settings(prior, "prior", qv_prior)
  control <- as_settings(control, "control", qv_control)
  check_unit_matrix(x)
  prior <- search_prior(prior, nrow(x), ncol(x))
  group <- group_codes(group, nrow(x))
  storage.mode(x) <- "double"
  search_unit(x, group, prior, control)
}

# The prior of a search on `n` rows in `d` variables: its sample-size
# defaults resolved, and checked against what the engine can score.
search_prior <- function(prior, n, d) {
  check_grid_size(prior$split_grid, d)
  prior <- resolve_prior(prior, n)
  check_search_scale(prior, n)
  prior
}

check_search_scale <- function(prior, n) {
  check_beta_scale(prior$precision, 1 / (prior$split_grid + 1), n,
                   "`precision` / (`split_grid` + 1)", "use a larger `precision`")
}

# The search routine on unit-scale data (a double matrix), 0/1 integer
# groups and resolved settings.
search_unit <- function(x, group, prior, control) {
  null_unless_finite(.Call(`_quorvel_qv_smc_cpp`, x, group, prior, control))
}

# `count` independent searches on the same arguments, each result the same
# as search_unit()'s in turn from the same random-number state (the same
# draws in the same order); the engine prepares the data once for them all
# and shares the row sets and candidate cuts that one search has made with
# the next.
search_units <- function(x, group, prior, control, count) {
  lapply(.Call(`_quorvel_qv_searches_cpp`, x, group, prior, control, as.integer(count)),
         null_unless_finite)
}

# ---- the exact sum ---------------------------------------------------------------

# The search estimates a sum over complete trees of the cuts' prior
# probabilities times the tree's likelihood; every factor is local to a cell,
# so the engine also computes the sum exactly, by a recursion over cells.
# Its cost grows with the number of distinct cells the trees can cut times
# their candidate cuts, and with the rows of the cells above the last layer
# (bench/exact.out).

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

# The engine's sum under each relabelling of `groups` (an integer matrix of
# 0/1 groups, one column per relabelling) on unit-scale data, with the
# spans of ties the data carry: per relabelling "log_evidence" and
# "prob_null", and the "log_evidence_null" and "prior_null" they share.
# `record`: the record of the exact sum on the same data and prior (see
# exact_unit()), or NULL; one that came from another process is empty, and
# the sum is run again.
relabelled_unit <- function(x, groups, prior, cells = exact_max_cells, record = NULL) {
  storage.mode(groups) <- "integer"
  .Call(`_quorvel_qv_relabelled_cpp`, x, groups, prior, as.double(cells), routine_spans(x),
        record)
}

# The spans of ties that data carry (see with_spans()) as the routines take
# them: a matrix of four columns, with no row where there are none.
routine_spans <- function(x) {
  spans <- tie_spans(x)
  if (is.null(spans)) matrix(0, 0L, 4L) else spans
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
#
# `regions` (a matrix, one row per box of the unit cube: its lower bounds on
# every variable, then its upper ones) adds "prob_region", the posterior
# probability that the samples differ within each box (that some cut cell
# inside it is in state differ); `by_variable` adds "prob_variable", per
# variable that some cut on it is. Data that carry spans of tied values
# (see with_spans()) are summed with no cut among them. With `keep`, the
# result also holds the record of the sum's cells ("record", an external
# pointer) from which relabelled_unit() sums relabellings without the
# recursion.
exact_unit <- function(x, group, prior, cells = exact_max_cells,
                       regions = matrix(0, 0L, 2L * ncol(x)), by_variable = FALSE,
                       keep = FALSE) {
  storage.mode(regions) <- "double"
  null_unless_finite(if (is.null(tie_spans(x)) && !keep) {
    .Call(`_quorvel_qv_exact_cpp`, x, group, prior, as.double(cells), regions,
          isTRUE(by_variable))
  } else {
    .Call(`_quorvel_qv_exact_tied_cpp`, x, group, prior, as.double(cells), regions,
          isTRUE(by_variable), routine_spans(x), keep)
  })
}

