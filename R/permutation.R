# The permutation test of one comparison: the labels relabelled B times
# (within strata, only within each stratum; all the relabellings where they
# are few), tied values placed again under each relabelling, a search per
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
# without one, a progressor along the permutations is made here. Within
# strata, `plan` (relabelling_plan()) says how the labels are relabelled
# and `design` (see strata_design()) how the analyses are combined; for
# pairs the signs' log Bayes factor is kept too (`log_bf_signs`).
permuted_statistics <- function(analyses, spaces, group, prior, control, permutations,
                                progress = NULL, plan = NULL, design = NULL) {
  if (is.null(progress)) progress <- progressr::progressor(steps = permutations)
  stats <- run_tasks(seq_len(permutations), permuted_search, analyses = analyses,
                     spaces = spaces, group = group, prior = prior, control = control,
                     progress = progress, plan = plan, design = design)
  out <- data.frame(prob_null_prior_odds = vapply(stats, `[[`, numeric(1), "prob_null"),
                    log_bf = vapply(stats, `[[`, numeric(1), "log_bf"))
  if (length(analyses) > 1L) {
    for (key in names(analyses)) {
      out[[paste0("log_bf_", key)]] <- vapply(stats, function(s) s$each[[key]], numeric(1))
    }
  }
  if (is_paired(design)) out$log_bf_signs <- vapply(stats, `[[`, numeric(1), "signs")
  out
}

permuted_search <- function(b, analyses, spaces, group, prior, control, progress,
                            plan = NULL, design = NULL) {
  relabelled <- relabel_within(group, plan, b)
  units <- lapply(spaces, function(space) relabel_unit(space$positions, space$tied, relabelled))
  evidence <- lapply(analyses, function(a) {
    relabelled_evidence(a, units[[a$space]], relabelled, prior, control)
  })
  progress()
  combined <- design_evidence(evidence, relabelled, design)
  list(prob_null = combined$prob_null, log_bf = combined$log_bf,
       each = vapply(evidence, `[[`, numeric(1), "log_bf"), signs = combined$signs)
}

# ---- relabellings within strata ------------------------------------------------------

# How the permutation test relabels a design (`design`, see strata_design();
# NULL for independent samples, whose labels are permuted over all rows):
# for pairs, each pair's sign is a fair coin under the null, so every label
# is drawn as one ("signs", a swap within each pair); within strata, the
# labels are permuted within each stratum, which keeps its counts
# ("strata"). `count`: the number of distinct relabellings, the observed
# one among them (2^n for n pairs; the product of choose(n_s, n1_s) over
# the strata); `exact`: every one other than the observed is analysed,
# which they are when they number at most `permutations` in all.
relabelling_plan <- function(design, group, permutations) {
  if (is.null(design)) return(NULL)
  if (is_paired(design)) {
    count <- 2^length(group)
    return(list(kind = "signs", count = count, exact = count <= permutations))
  }
  rows <- split(seq_along(group), design$strata)
  ones <- vapply(rows, function(r) sum(group[r]), numeric(1))
  choices <- choose(lengths(rows), ones)
  count <- prod(choices)
  plan <- list(kind = "strata", strata = design$strata, count = count,
               exact = count <= permutations)
  if (plan$exact) {
    plan$rows <- unname(rows)
    plan$ones <- unname(ones)
    plan$choices <- unname(choices)
    plan$observed <- vapply(plan$rows, function(r) subset_rank(which(group[r] == 1L) - 1L),
                            numeric(1))
  }
  plan
}

relabelling_exact <- function(plan) isTRUE(plan$exact)

# The labels of relabelling `b` of the permutation test. Independent
# samples (no `plan`): `sample(group)`. Within a design, drawn as the plan
# says, or where the plan is exact the b-th of its relabellings (b from 1
# to count - 1; 0 would be the observed one): for pairs, the labels with
# the pairs of b's binary digits flipped; within strata, in each stratum
# the subset of its rows labelled 1 whose rank is the observed one's plus
# a digit of b, in the mixed radix of the strata's numbers of subsets.
relabel_within <- function(group, plan, b) {
  if (is.null(plan)) return(sample(group))
  n <- length(group)
  if (plan$kind == "signs") {
    if (!plan$exact) return(as.integer(stats::runif(n) < 0.5))
    flips <- (b %/% 2^(seq_len(n) - 1)) %% 2
    return(as.integer(xor(group == 1L, flips == 1)))
  }
  if (!plan$exact) {
    # Each stratum's rows in a random order receive its labels.
    relabelled <- group
    relabelled[order(plan$strata, stats::runif(n))] <- group[order(plan$strata)]
    return(relabelled)
  }
  relabelled <- integer(n)
  rest <- b
  for (s in seq_along(plan$rows)) {
    k <- (plan$observed[s] + rest %% plan$choices[s]) %% plan$choices[s]
    rest <- rest %/% plan$choices[s]
    r <- plan$rows[[s]]
    relabelled[r[subset_of_rank(k, length(r), plan$ones[s]) + 1L]] <- 1L
  }
  relabelled
}

# The rank of a subset among the subsets of its size, in the combinatorial
# number system: `at`, its members (0-based, ascending), ranked by
# sum(choose(at[i], i)).
subset_rank <- function(at) sum(choose(at, seq_along(at)))

# The subset of `k` of `n` members (0-based, ascending) of rank `r`.
subset_of_rank <- function(r, n, k) {
  at <- integer(k)
  p <- n - 1
  for (i in rev(seq_len(k))) {
    while (choose(p, i) > r) p <- p - 1
    at[i] <- p
    r <- r - choose(p, i)
    p <- p - 1
  }
  at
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
