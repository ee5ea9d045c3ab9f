# The Bayes factor against the null and the prior probability of the null it
# compares with, for a search's result or one tree; and the combined answer of
# several analyses.

# Log posterior odds of a difference minus log prior odds; positive values
# favour a difference. A tree without a cut has a prior null of 1 and no
# odds to compare, so its factor is 0. `prob_null` and `prob_diff` may be
# vectors (of relabellings) under one prior.
log_odds_ratio <- function(prob_null, prob_diff, prior_null) {
  if (prior_null >= 1) return(rep(0, length(prob_null)))
  (log(prob_diff) - log(prob_null)) - (log1p(-prior_null) - log(prior_null))
}

# The search's factor takes 1 - P(null) from the particles' own null
# probabilities, which keeps its precision when P(null) is close to 1.
log_bayes_factor <- function(search, prior_null) {
  w <- search$weights
  log_odds_ratio(sum(w * search$particle_null), sum(w * (1 - search$particle_null)),
                 prior_null)
}

# The Monte Carlo standard error of the combined log Bayes factor of
# analyses with their own (`mc_se`, 0 for an exact one), by the delta
# method: the log of a mean of factors moves by each one's error times its
# share of the sum (see evidence_shares()).
combined_se <- function(analyses) {
  log_bf <- vapply(analyses, `[[`, numeric(1), "log_bf")
  se <- vapply(analyses, `[[`, numeric(1), "mc_se")
  if (!is.finite(max(log_bf))) return(if (isTRUE(all(se == 0))) 0 else NA_real_)
  sqrt(sum((evidence_shares(analyses) * se)^2))
}

# Each analysis's share of the combined Bayes factor: its weighted factor
# over their sum (see combine_evidence()).
evidence_shares <- function(analyses) {
  log_bf <- vapply(analyses, `[[`, numeric(1), "log_bf")
  weight <- evidence_weights(analyses)
  top <- max(log_bf)
  if (is.null(weight)) return(exp(log_bf - top) / sum(exp(log_bf - top)))
  weight * exp(log_bf - top) / sum(weight * exp(log_bf - top))
}

# The prior weights of analyses (their `weight`), or NULL when they are
# equal or not given: then the combination takes the plain mean, as it
# always has for analyses of equal weight.
evidence_weights <- function(analyses) {
  weight <- lapply(analyses, `[[`, "weight")
  if (any(vapply(weight, is.null, logical(1)))) return(NULL)
  weight <- unlist(weight, use.names = FALSE)
  if (all(weight == weight[1L])) NULL else weight / sum(weight)
}

# The combined answer of the analyses (a list holding each one's `log_bf`,
# `prior_null` and prior `weight`). One analysis answers alone. Several are
# read as one model whose alternative is the mixture of theirs, each with
# its prior weight (Bayesian model averaging with those prior model
# probabilities, see weigh_analyses()): its Bayes factor against the
# common null is the weighted mean of their Bayes factors, and its prior
# probability of the null the weighted mean of theirs, over the analyses
# that have one (the shift in location has none: it adds alternatives to
# the trees' prior, no mass on the null). Without weights, or with equal
# ones, both are plain means.
combine_evidence <- function(analyses) {
  if (length(analyses) == 1L) {
    return(analyses[[1L]][c("prob_null", "log_bf", "prior_null")])
  }
  as.list(mixed_evidence(vapply(analyses, `[[`, numeric(1), "log_bf"),
                         vapply(analyses, `[[`, numeric(1), "prior_null"),
                         evidence_weights(analyses)))
}

# The mixture's answer from the analyses' log Bayes factors and prior
# probabilities of the null (NA for none), with their normalised prior
# weights (NULL for equal ones): a named vector of `prob_null`, `log_bf`
# and `prior_null`.
mixed_evidence <- function(log_bf, prior_null, weight) {
  top <- max(log_bf)
  # An infinite factor (a posterior null of exactly 0 or 1) decides the
  # mean alone; subtracting it from itself would give NaN.
  combined <- if (is.infinite(top)) {
    top
  } else if (is.null(weight)) {
    top + log(mean(exp(log_bf - top)))
  } else {
    top + log(sum(weight * exp(log_bf - top)))
  }
  has <- !is.na(prior_null)
  prior <- if (is.null(weight) && all(has)) {
    mean(prior_null)
  } else {
    if (is.null(weight)) weight <- rep(1, length(log_bf))
    sum(weight[has] * prior_null[has]) / sum(weight[has])
  }
  # Posterior log odds of the null: the prior's minus the log Bayes factor.
  c(prob_null = stats::plogis(stats::qlogis(prior) - combined), log_bf = combined,
    prior_null = prior)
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

# The exact sum with its Bayes factor against the null, as
# searches_evidence() gives them for searches.
exact_evidence <- function(unit, group, prior, cells = exact_max_cells, by_variable = FALSE,
                           keep = FALSE) {
  exact <- exact_unit(unit, group, prior, cells, by_variable = by_variable, keep = keep)
  exact$log_bf <- summed_log_bf(exact)
  exact
}

# The log Bayes factor of an exact sum (or of sums under relabellings,
# vectors of their `log_evidence` and `prob_null`) from its
# `log_evidence`, `log_evidence_null`, `prob_null` and `prior_null`. The
# null's share of the posterior comes from the two sums: 1 minus it keeps
# its precision when P(null) is close to 1.
summed_log_bf <- function(sums) {
  log_null_share <- sums$log_evidence_null + log(sums$prior_null) - sums$log_evidence
  log_odds_ratio(sums$prob_null, -expm1(log_null_share), sums$prior_null)
}

# The exact sum under each relabelling of `groups` (one column each), from one
# recursion over the cells or none, given the `record` of the observed
# labels' sum (see relabelled_unit()): per relabelling its `prob_null`,
# `log_bf` and `prior_null`, as exact_evidence() gives them.
exact_relabellings <- function(unit, groups, prior, record = NULL, cells = exact_max_cells) {
  sums <- relabelled_unit(unit, groups, prior, cells, record)
  log_bf <- summed_log_bf(sums)
  data.frame(prob_null = sums$prob_null, log_bf = log_bf,
             prior_null = rep(sums$prior_null, length(log_bf)))
}

# The combined answer of several analyses (see combine_evidence()) under
# each relabelling: `each` holds per analysis a data frame of `prob_null`,
# `log_bf` and `prior_null` (NA for an analysis without a null of its own)
# with one row per relabelling, and `weight` their prior weights as
# evidence_weights() gives them (NULL for equal ones); the same frame of the
# combination, each row as combine_evidence() would combine it.
combine_each <- function(each, weight = NULL) {
  if (length(each) == 1L) return(each[[1L]])
  log_bf <- do.call(cbind, lapply(each, `[[`, "log_bf"))
  prior_null <- do.call(cbind, lapply(each, `[[`, "prior_null"))
  rows <- vapply(seq_len(nrow(log_bf)), function(i) {
    mixed_evidence(log_bf[i, ], prior_null[i, ], weight)
  }, numeric(3))
  as.data.frame(t(rows))
}

# ---- the evidence of one tree analysis ----------------------------------------------

# Where the exact sum over trees is affordable: at most `exact_max_rows`
# rows, and at most `exact_affordable_cells` cells that the trees in `k`
# variables can cut (10 variables at the default depth and grid). There
# one sum costs about as much as 1 to 11 searches of 100 particles
# (bench/exact.out); beyond, the searches estimate it.
exact_max_rows <- 1e4
exact_affordable_cells <- 5e4

exact_affordable <- function(k, n, prior) {
  n <= exact_max_rows && exact_cells_bound(k, prior) <= exact_affordable_cells
}

# Whether a tree on `n` rows in `k` variables is summed exactly rather
# than searched, as `control$method` says.
sums_exactly <- function(control, k, n, prior) {
  switch(control$method, exact = TRUE, search = FALSE, auto = exact_affordable(k, n, prior))
}

# Whether a tree on `n` rows may be summed exactly, in some number of
# variables: where the mapped data need their spans of ties.
may_sum_exactly <- function(control, n) {
  switch(control$method, exact = TRUE, search = FALSE, auto = n <= exact_max_rows)
}

# The evidence of a tree on mapped data `positions`, summed exactly or
# searched as `control$method` says: `method` ("exact" or "search"),
# `prob_null`, `log_bf`, `prior_null`, `log_evidence`, the Monte Carlo
# standard error of the log Bayes factor (`mc_se`, 0 for the exact sum) and
# the engine's result (`search`, whose `tree` is the one reported). With
# `report`, also what the report of its tree reads: per variable the
# posterior probability that the samples differ at a cut on it
# (`variable_prob`), and for searches the particles' trees and weights
# (`particles`). With `column`, `positions` is that column alone of the
# variables, and the cuts are put back on it. With `control$keep_sums` (set
# by a fit with permutations), an exact sum also keeps the record of its
# cells (`record`, see exact_unit()) for the relabellings.
tree_evidence <- function(positions, group, prior, control, report = FALSE, column = NULL) {
  if (!sums_exactly(control, ncol(positions), nrow(positions), prior)) {
    return(searches_evidence(positions, group, prior, control, report, column))
  }
  exact <- on_column(exact_evidence(positions, group, prior, by_variable = report,
                                    keep = isTRUE(control$keep_sums)), column)
  record <- exact$record
  exact$record <- NULL
  found <- list(method = "exact", prob_null = exact$prob_null, log_bf = exact$log_bf,
                prior_null = exact$prior_null, log_evidence = exact$log_evidence, mc_se = 0,
                engine = exact, record = record)
  if (report) found$variable_prob <- exact$prob_variable
  found
}

# `control$searches` independent searches of `control$particles` particles
# in all, read as one estimate: the log evidence is the log of the mean of
# theirs, the posterior probability of the null their average weighted by
# their evidence, the reported tree the best-scoring of all their particles
# (the first of equals), and the spread of their log Bayes factors against
# that tree's prior gives the Monte Carlo standard error of the estimate.
searches_evidence <- function(positions, group, prior, control, report = FALSE, column = NULL) {
  k <- min(control$searches, control$particles)
  control$particles <- control$particles %/% k
  searches <- lapply(search_units(positions, group, prior,
                                  if (report) keep_trees(control) else control, k),
                     on_column, column = column)
  log_z <- vapply(searches, `[[`, numeric(1), "log_evidence")
  top <- max(log_z)
  share <- if (is.finite(top)) exp(log_z - top) / sum(exp(log_z - top)) else rep(1 / k, k)
  scores <- vapply(searches, function(s) max(s$particle_scores, -Inf, na.rm = TRUE), numeric(1))
  best <- searches[[which.max(scores)]]
  prior_null <- tree_prior_null(best$tree, prior)
  null <- vapply(searches, function(s) sum(s$weights * s$particle_null), numeric(1))
  differ <- vapply(searches, function(s) sum(s$weights * (1 - s$particle_null)), numeric(1))
  each_bf <- vapply(searches, log_bayes_factor, numeric(1), prior_null = prior_null)
  found <- list(method = "search",
                prob_null = min(1, sum(share * vapply(searches, `[[`, numeric(1), "prob_null"))),
                log_bf = log_odds_ratio(sum(share * null), sum(share * differ), prior_null),
                prior_null = prior_null,
                log_evidence = if (is.finite(top)) top + log(mean(exp(log_z - top))) else top,
                mc_se = if (k > 1L && all(is.finite(each_bf))) stats::sd(each_bf) / sqrt(k) else NA_real_,
                engine = best)
  if (report) {
    found$particles <- searched_particles(searches, share, best)
    # Cuts put back on `column` name it among the variables.
    found$variable_prob <- particle_variable_prob(found$particles, max(ncol(positions), column))
    if (!control$keep_particles) found$engine$particles <- list()
  }
  found
}

# An engine result on one column of the variables with its cuts, and those
# of its particles, put on that column (`column`; NULL leaves it as it is).
on_column <- function(result, column) {
  if (is.null(column)) return(result)
  put <- function(tree) {
    tree$variable_id[tree$left > 0L] <- as.integer(column)
    tree
  }
  result$tree <- put(result$tree)
  if (length(result$particles) > 0L) result$particles <- lapply(result$particles, put)
  result
}
