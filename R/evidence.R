# The Bayes factor against the null and the prior probability of the null it
# compares with, for a search's result or one tree; and the combined answer of
# several analyses.

# Log posterior odds of a difference minus log prior odds; positive values
# favour a difference. A tree without a cut has a prior null of 1 and no
# odds to compare, so its factor is 0.
log_odds_ratio <- function(prob_null, prob_diff, prior_null) {
  if (prior_null >= 1) return(0)
  (log(prob_diff) - log(prob_null)) - (log1p(-prior_null) - log(prior_null))
}

# The search's factor takes 1 - P(null) from the particles' own null
# probabilities, which keeps its precision when P(null) is close to 1.
log_bayes_factor <- function(search, prior_null) {
  w <- search$weights
  log_odds_ratio(sum(w * search$particle_null), sum(w * (1 - search$particle_null)),
                 prior_null)
}

# One search on mapped data and its evidence: the search, its posterior
# probability of the null, its reported tree's prior one and the Bayes
# factor between them. `prior` and `control` are resolved.
search_evidence <- function(unit, group, prior, control) {
  search <- search_unit(unit, group, prior, control)
  prior_null <- tree_prior_null(search$tree, prior)
  list(search = search, prob_null = search$prob_null,
       log_bf = log_bayes_factor(search, prior_null), prior_null = prior_null)
}

# The posterior probability of the null of the tree a search reports, as
# the engine scored it: that of the first particle with the highest score.
# NA when that tree's evidence is not finite.
best_particle_null <- function(search) {
  best <- which.max(search$particle_scores)
  if (length(best) == 0L || !is.finite(search$particle_scores[best])) return(NA_real_)
  search$particle_null[best]
}

# Prior probability that no split node of a node table is in state `differ`:
# with every count zero the likelihood is flat, so the posterior is the
# prior. `prior` is resolved.
tree_prior_null <- function(tree, prior) {
  if (!any(is_split(tree))) return(1)
  score_table(tree, matrix(0L, nrow(tree), 2L), prior)$prob_null
}

# The reported tree of a fit scored with the counts the search scored
# (`unit_n1`, `unit_n2`), those its evidence was computed from.
score_cells <- function(cells, prior) {
  score_table(cells, cbind(cells$unit_n1, cells$unit_n2), prior)
}

# A node table scored with the given counts (a two-column matrix).
score_table <- function(tree, counts, prior) {
  score_tree(cbind(tree$left, tree$right), counts, table_fraction(tree), tree$depth, prior)
}
# The combined answer of the analyses (a list holding each one's `log_bf`
# and `prior_null`). One analysis answers alone. Several are read as one model
# whose alternative is the mixture of theirs, with equal weights: its Bayes
# factor against the common null is the mean of their Bayes factors, and its
# prior probability of the null is the mean of theirs.
combine_evidence <- function(analyses) {
  log_bf <- vapply(analyses, `[[`, numeric(1), "log_bf")
  prior_null <- vapply(analyses, `[[`, numeric(1), "prior_null")
  if (length(analyses) == 1L) {
    return(analyses[[1L]][c("prob_null", "log_bf", "prior_null")])
  }
  top <- max(log_bf)
  # An infinite factor (a posterior null of exactly 0 or 1) decides the
  # mean alone; subtracting it from itself would give NaN.
  combined <- if (is.infinite(top)) top else top + log(mean(exp(log_bf - top)))
  prior <- mean(prior_null)
  # Posterior log odds of the null: the prior's minus the log Bayes factor.
  list(prob_null = stats::plogis(stats::qlogis(prior) - combined), log_bf = combined,
       prior_null = prior)
}

