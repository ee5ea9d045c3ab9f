# The permutation test of one comparison: the labels relabelled B times,
# tied values placed again under each relabelling, a search per
# relabelling, the p-value and its Monte Carlo standard error.

# The variables with tied values, whose mapped positions depend on the
# labels: their part of the mapping and of the data, or NULL when none has
# ties.
tied_columns <- function(mapping, data) {
  tied <- which(vapply(mapping$sorted, anyDuplicated, integer(1)) > 0L)
  if (length(tied) == 0L) return(NULL)
  sub <- list(sorted = mapping$sorted[tied], variables = mapping$variables[tied],
              n = mapping$n)
  list(columns = tied, mapping = structure(sub, class = "qv_mapping"),
       data = data[, tied, drop = FALSE])
}

# The mapped data under other labels: only the variables with ties change.
relabel_unit <- function(unit, tied, group) {
  if (is.null(tied)) return(unit)
  unit[, tied$columns] <- map_to_unit(tied$mapping, tied$data, group)
  unit
}

# One search per relabelling of the mapped data; a data frame with the
# posterior probability of the null and the log Bayes factor of each.
# `prior` and `control` are resolved. `progress` is a progressor to tick
# once per permutation; without one, a progressor along the permutations is
# made here.
permuted_statistics <- function(unit, tied, group, prior, control, permutations,
                                progress = NULL) {
  if (is.null(progress)) progress <- progressr::progressor(steps = permutations)
  stats <- run_tasks(seq_len(permutations), permuted_search, unit = unit, tied = tied,
                     group = group, prior = prior, control = control,
                     progress = progress)
  data.frame(prob_null = vapply(stats, `[[`, numeric(1), "prob_null"),
             log_bf = vapply(stats, `[[`, numeric(1), "log_bf"))
}

permuted_search <- function(b, unit, tied, group, prior, control, progress) {
  relabelled <- sample(group)
  search <- search_unit(relabel_unit(unit, tied, relabelled), relabelled, prior, control)
  progress()
  c(prob_null = search$prob_null,
    log_bf = log_bayes_factor(search, tree_prior_null(search$tree, prior)))
}

# Share of the analyses, the observed one and the permuted ones, whose
# posterior probability of the null is at most the observed one: small
# values speak against the null.
permutation_p_value <- function(observed, permuted) {
  (1 + sum(permuted <= observed)) / (1 + length(permuted))
}

# Monte Carlo standard error of a permutation p-value from B permutations:
# the binomial error of the share of permuted statistics it counts.
monte_carlo_se <- function(p, B) sqrt(p * (1 - p) / B)
