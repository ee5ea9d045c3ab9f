# The permutation test of one comparison: the labels relabelled B times,
# tied values placed again under each relabelling, a search per
# relabelling, the p-value and its Monte Carlo standard error.

# The variables with tied values, whose mapped positions depend on the
# labels: their part of the mapping and of the data, or NULL when none has
# ties. `ties` says which columns have ties (map_pooled() learns it while
# mapping); `mapping` is a positions_mapping(), whose sorted values are
# rebuilt for the tied columns only unless it holds the fit's mapping.
tied_columns <- function(mapping, data, ties) {
  tied <- which(ties)
  if (length(tied) == 0L) return(NULL)
  sorted <- lapply(tied, column_sorted, mapping = mapping)
  names(sorted) <- mapping$variables[tied]
  sub <- list(sorted = sorted, variables = mapping$variables[tied], n = mapping$n)
  list(columns = tied, mapping = structure(sub, class = "qv_mapping"),
       data = data[, tied, drop = FALSE])
}

# The mapped data under other labels: only the variables with ties change.
relabel_unit <- function(unit, tied, group) {
  if (is.null(tied)) return(unit)
  unit[, tied$columns] <- map_to_unit(tied$mapping, tied$data, group)
  unit
}

# One search per analysis and relabelling; a data frame with the combined
# posterior probability of the null and log Bayes factor of each
# relabelling, and with several analyses the log Bayes factor of each
# (`log_bf_axes`, `log_bf_components`, `log_bf_variables`). `spaces` holds,
# per analysis, the mapped data (`unit`) and its tied columns (`tied`), or
# for each variable alone the analysis whose mapped columns it searches
# (`columns_of`), relabelled once for both: the directions were
# computed without the labels, so every relabelling shares them. `prior` and
# `control` are resolved. `progress` is a progressor to tick once per
# permutation; without one, a progressor along the permutations is made here.
permuted_statistics <- function(spaces, group, prior, control, permutations,
                                progress = NULL) {
  if (is.null(progress)) progress <- progressr::progressor(steps = permutations)
  stats <- run_tasks(seq_len(permutations), permuted_search, spaces = spaces,
                     group = group, prior = prior, control = control,
                     progress = progress)
  out <- data.frame(prob_null = vapply(stats, `[[`, numeric(1), "prob_null"),
                    log_bf = vapply(stats, `[[`, numeric(1), "log_bf"))
  if (length(spaces) > 1L) {
    for (a in names(spaces)) {
      out[[paste0("log_bf_", a)]] <- vapply(stats, function(s) s$parts[[a]], numeric(1))
    }
  }
  out
}

permuted_search <- function(b, spaces, group, prior, control, progress) {
  relabelled <- sample(group)
  units <- lapply(spaces, function(space) {
    if (is.null(space$columns_of)) relabel_unit(space$unit, space$tied, relabelled)
  })
  parts <- Map(function(space, unit) {
    if (is.null(space$columns_of)) return(search_evidence(unit, relabelled, prior, control))
    unit <- units[[space$columns_of]]
    combine_evidence(lapply(seq_len(ncol(unit)), function(j) {
      search_evidence(unit[, j, drop = FALSE], relabelled, prior, control)
    }))
  }, spaces, units)
  progress()
  combined <- combine_evidence(parts)
  list(prob_null = combined$prob_null, log_bf = combined$log_bf,
       parts = vapply(parts, `[[`, numeric(1), "log_bf"))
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
