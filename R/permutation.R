# The permutation test of one comparison: the labels relabelled B times,
# tied values placed again under each relabelling, a search per
# relabelling, the p-value and its Monte Carlo standard error.

# The variables with tied values, whose mapped positions depend on the
# labels: their part of the mapping and of the data, and the keys of the
# rows that order their ties, made from every column and free of the labels
# (row_keys()); NULL when no variable has ties. `ties` says which columns
# have ties (map_pooled() learns it while mapping); `mapping` is a
# positions_mapping(), whose sorted values are rebuilt for the tied columns
# only unless it holds the fit's mapping.
tied_columns <- function(mapping, data, ties) {
  tied <- which(ties)
  if (length(tied) == 0L) return(NULL)
  sorted <- lapply(tied, column_sorted, mapping = mapping)
  names(sorted) <- mapping$variables[tied]
  sub <- list(sorted = sorted, variables = mapping$variables[tied], n = mapping$n)
  list(columns = tied, mapping = structure(sub, class = "qv_mapping"),
       data = data[, tied, drop = FALSE], key = row_keys(data))
}

# The mapped data under other labels: only the variables with ties change,
# placed by the rule that placed them under the observed labels.
relabel_unit <- function(unit, tied, group) {
  if (is.null(tied)) return(unit)
  unit[, tied$columns] <- map_to_unit(tied$mapping, tied$data, group, key = tied$key)
  unit
}

# One search per analysis and relabelling; a data frame with the combined
# posterior probability of the null under the tree prior's own odds (the
# statistic the p-value ranks) and log Bayes factor of each relabelling, and with several analyses the log Bayes factor of each
# (`log_bf_<key>`). `spaces` holds, per space the analyses search, its
# mapped data (`unit`, positions) and its tied columns (`tied`), relabelled
# once for every analysis on it: the directions were computed without the
# labels, so every relabelling shares them. `prior` and `control` are
# resolved. `progress` is a progressor to tick once per permutation;
# without one, a progressor along the permutations is made here.
permuted_statistics <- function(analyses, spaces, group, prior, control, permutations,
                                progress = NULL) {
  if (is.null(progress)) progress <- progressr::progressor(steps = permutations)
  stats <- run_tasks(seq_len(permutations), permuted_search, analyses = analyses,
                     spaces = spaces, group = group, prior = prior, control = control,
                     progress = progress)
  out <- data.frame(prob_null_prior_odds = vapply(stats, `[[`, numeric(1), "prob_null"),
                    log_bf = vapply(stats, `[[`, numeric(1), "log_bf"))
  if (length(analyses) > 1L) {
    for (key in names(analyses)) {
      out[[paste0("log_bf_", key)]] <- vapply(stats, function(s) s$each[[key]], numeric(1))
    }
  }
  out
}

permuted_search <- function(b, analyses, spaces, group, prior, control, progress) {
  relabelled <- sample(group)
  units <- lapply(spaces, function(space) relabel_unit(space$positions, space$tied, relabelled))
  evidence <- lapply(analyses, function(a) {
    relabelled_evidence(a, units[[a$space]], relabelled, prior, control)
  })
  progress()
  combined <- combine_evidence(evidence)
  list(prob_null = combined$prob_null, log_bf = combined$log_bf,
       each = vapply(evidence, `[[`, numeric(1), "log_bf"))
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


# The number of permutations when `permutations` is NULL: 99, or for many
# pairs the number whose smallest adjusted p-value is below 0.05, when the
# predicted time of all the permutations is at most `budget` seconds, else
# 0. `rows`: the number of rows of each comparison (one for two samples);
# `analyses`: those each comparison runs on its `d` variables.
# The budget lets two samples of a few hundred rows in up to about 5
# variables have their p-value by default, now that every permutation sums
# each tree exactly (crabs by sex: 10 s for 99, against 0.14 s without).
default_permutations <- function(rows, d, analyses, p_adjust, prior, control, budget = 10) {
  wanted <- 99L
  if (length(rows) > 1L) {
    wanted <- max(wanted, permutation_floor(length(rows), wanted, p_adjust)$needed)
  }
  if (wanted * sum(permutation_ms(rows, d, analyses, prior, control)) / 1000 <= budget) {
    wanted
  } else {
    0L
  }
}

# Predicted CPU milliseconds of one permutation of each comparison: the
# relabelling's own 2 ms and each analysis's trees, summed exactly where
# tree_evidence() would sum them and searched elsewhere. The models were
# fitted to bench/default-permutations.out (one permuted tree by rows and
# variables, at the default depth; within 0.74 to 1.38 times the measured
# exact sums, 0.62 to 1.27 times the searches).
permutation_ms <- function(rows, d, analyses, prior, control) {
  tree_ms <- function(k) {
    exact <- vapply(rows, function(n) sums_exactly(control, k, n, prior), NA)
    ifelse(exact, exact_ms(k, rows, prior), searches_ms(k, rows, prior, control))
  }
  2 + Reduce(`+`, lapply(analyses, analysis_cost, d = d, search_ms = tree_ms))
}

# The exact sum in k variables on n rows: its cost grows with the cells it
# may score (exact_cells_bound(), which holds the depth and the grid), each
# counted on k variables, and with the rows counted for each pair of
# variables of a cell of the last layer.
exact_ms <- function(k, n, prior) {
  0.4 + 0.5 * exact_cells_bound(k, prior) / 1000 * k + 0.75 * n / 1000 * k^2
}

# `control$searches` searches sharing `control$particles` particles in k
# variables on n rows: a proposal per variable and a count over the rows per
# particle. Deeper trees than the measured default (max_depth = 3) cost
# more: a search of MASS::crabs took 4 times as long at max_depth = 8.
searches_ms <- function(k, n, prior, control) {
  depth <- max(1, (prior$max_depth / 3)^1.5)
  1.1 + depth * control$particles / 100 * (2.6 * k + 1.12 * n / 1000 * k)
}

# The smallest adjusted p-value that one pair can get from B permutations
# when the other pairs get nothing: its smallest p-value, 1 / (B + 1),
# through p.adjust() (Holm's floor, pairs / (B + 1)); and the smallest B
# whose floor is below 0.05.
permutation_floor <- function(pairs, permutations, p_adjust) {
  # The adjustment scales the smallest p-value by a factor that does not
  # depend on B while the product stays below 1.
  factor <- round(stats::p.adjust(c(1e-9, rep(1, pairs - 1L)), method = p_adjust)[1L] / 1e-9, 6)
  # The smallest B with factor / (B + 1) < 0.05, settled on the doubles
  # that the floor itself is computed with.
  needed <- floor(20 * factor)
  while (factor / (needed + 1) >= 0.05) needed <- needed + 1
  while (needed > 0 && factor / needed < 0.05) needed <- needed - 1
  list(floor = min(1, factor / (permutations + 1)), needed = as.integer(needed))
}
