# The permutation test of one comparison: the labels relabelled B times
# (within strata, only within each stratum), or every distinct relabelling
# where they number no more, each analysis under each relabelling, the
# p-value and its Monte Carlo standard error.

# The variables with tied values, whose mapped positions depend on the
# labels: their part of the mapping and of the data, and the keys of the
# rows that order their ties, made from every column and free of the labels
# (row_keys()); NULL when no variable has ties. A search of a relabelling
# reads them; an exact sum moves its cuts off ties (see with_spans()) and
# needs none. `ties` says which columns have ties (map_pooled() learns it
# while mapping); `mapping` is a positions_mapping(), whose sorted values
# are rebuilt for the tied columns only unless it holds the fit's mapping.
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

# The relabelled statistics: a data frame with the combined posterior
# probability of the null under the tree prior's own odds (the statistic the
# p-value ranks) and log Bayes factor of each relabelling, and with several
# analyses the log Bayes factor of each (`log_bf_<key>`), and where a row
# stands for several relabellings their number (`relabellings`)
# (`permuted`); the observed statistic as the relabellings' is computed
# (`observed`) and the number of relabellings it stands for
# (`observed_relabellings`); and whether the relabellings are every one
# there is (`enumerated`, see relabellings()). `exact` says per analysis
# whether its evidence under a relabelling is summed (see
# sums_relabellings()) or searched. `spaces` holds, per space the
# analyses search, its mapped data (`positions`, with the spans of its
# ties) and, where a relabelling is searched, its tied columns (`tied`): the
# directions were computed without the labels, so every relabelling shares
# them. `found` is what each analysis found on the observed labels; `data`
# the pooled data, whose identical rows an enumeration takes as one;
# `prior` and `control` are resolved. `progress` is a progressor to tick
# once per batch by its relabellings; without one, a progressor along the
# permutations is made here. Within strata `design` (see strata_design())
# says how the labels are relabelled and the analyses combined; for pairs
# the signs' log Bayes factor is kept too (`log_bf_signs`).
permuted_statistics <- function(analyses, exact, spaces, found, data, group, prior, control,
                                permutations, progress = NULL, design = NULL) {
  n <- length(group)
  # A sum is the same under relabellings that swap identical rows; a search
  # need not be. A design relabels within its strata (see relabellings()).
  keys <- if (all(exact) && is.null(design)) row_keys(data)
  plan <- relabellings(group, permutations, keys, design)
  if (is.null(progress)) progress <- progressr::progressor(steps = plan$count)
  # Each random relabelling is drawn from its own stream; a search of it
  # goes on drawing from there.
  seeds <- if (!plan$enumerated || !all(exact)) task_seeds(plan$count)
  batches <- relabelling_batches(plan, seeds, analyses, exact, ncol(spaces[[1L]]$positions), n,
                                 prior, control)
  # Of what the analyses found, the tasks need the records of their sums.
  records <- lapply(found, function(f) f[intersect(c("record", "records"), names(f))])
  parts <- run_tasks(batches, permuted_batch, analyses = analyses, spaces = spaces,
                     found = records, group = group, exact = exact, prior = prior,
                     control = control,
                     progress = progress,
                     seeds = if (is.null(seeds)) FALSE else lapply(batches, function(b) b$seeds[[1L]]))
  # Per analysis, its evidence under the observed labels (from the exact
  # sum of the first batch, or as the fit found it), then the relabellings'.
  each <- lapply(seq_along(analyses), function(k) {
    key <- names(analyses)[k]
    observed <- if (exact[[k]]) parts[[1L]]$evidence[[key]][1L, ] else {
      as.data.frame(found[[key]][c("prob_null", "log_bf", "prior_null")])
    }
    permuted <- lapply(parts, function(part) {
      rows <- part$evidence[[key]]
      if (exact[[k]]) rows[-1L, , drop = FALSE] else rows
    })
    do.call(rbind, c(list(observed), permuted))
  })
  names(each) <- names(analyses)
  ones <- c(sum(group), unlist(lapply(parts, `[[`, "ones"), use.names = FALSE))
  combined <- design_each(each, evidence_weights(analyses), ones, n, design)
  out <- data.frame(prob_null_prior_odds = combined$prob_null[-1L],
                    log_bf = combined$log_bf[-1L])
  if (length(analyses) > 1L) {
    for (key in names(analyses)) out[[paste0("log_bf_", key)]] <- each[[key]]$log_bf[-1L]
  }
  if (is_paired(design)) out$log_bf_signs <- combined$signs[-1L]
  if (!is.null(plan$weights)) out$relabellings <- plan$weights
  rownames(out) <- NULL
  list(permuted = out, observed = combined$prob_null[1L],
       observed_relabellings = if (is.null(plan$weights)) 1 else plan$observed_weight,
       enumerated = plan$enumerated)
}

# The relabellings of `group`, `count` of them besides the observed:
# * every one there is, when they number no more than `permutations`
#   (`enumerated`): for two samples of n1 and n2 rows choose(n1 + n2, n1),
#   each by its rank in the order of utils::combn() (`ranks`), and the
#   p-value over them is exact;
# * where `keys` gives identical rows the same key (row_keys()) and the
#   statistic is the same under relabellings that only swap identical rows
#   between the samples, one relabelling of each distinct data set, when
#   those number no more than `permutations` (`enumerated`): per data set
#   how many of each key's rows lie in sample 2 (`counts`, a column each)
#   and the number of relabellings it stands for (`weights`, and
#   `observed_weight` of the observed one), so that the p-value over them is
#   still that over every relabelling;
# * else `permutations` random ones, each sample(group).
# Within strata (`design`), the relabellings of the design instead (see
# relabelling_plan()): every one there is when they number no more than
# `permutations` (`indices` 1, 2, ... in relabel_within()'s order), else
# `permutations` random ones (`within`: the plan they follow).
relabellings <- function(group, permutations, keys = NULL, design = NULL) {
  if (!is.null(design)) {
    within <- relabelling_plan(design, group, permutations)
    count <- if (within$exact) within$count - 1 else permutations
    return(list(enumerated = within$exact, count = count, within = within,
                indices = if (within$exact) seq_len(count)))
  }
  n <- length(group)
  k <- sum(group)
  all <- choose(n, k)
  if (all <= permutations) {
    ranks <- seq_len(all)[-rank_of_subset(which(group == 1L), n)]
    return(list(enumerated = TRUE, count = all - 1, ranks = ranks))
  }
  if (!is.null(keys)) {
    sizes <- tabulate(keys)
    if (distinct_data(sizes, k, permutations + 1) <= permutations) {
      counts <- sample_counts(sizes, k)
      observed <- tabulate(keys[group == 1L], length(sizes))
      own <- which(colSums(counts == observed) == length(sizes))
      weights <- apply(counts, 2, function(m) prod(choose(sizes, m)))
      return(list(enumerated = TRUE, count = ncol(counts) - 1,
                  counts = counts[, -own, drop = FALSE], keys = keys,
                  weights = weights[-own], observed_weight = weights[own]))
    }
  }
  list(enumerated = FALSE, count = permutations)
}

# The number of ways to put k rows in sample 2 from groups of identical rows
# of `sizes`, telling only how many of each group: the coefficient of x^k in
# the product of (1 + x + ... + x^size), counted up to `most`.
distinct_data <- function(sizes, k, most) {
  # ways[j + 1]: of putting j rows in sample 2 from the groups so far. The
  # single rows go in at once, choose(single, j) ways, rather than a step of
  # the loop each (on data without identical rows, one per row).
  single <- sum(sizes == 1)
  ways <- pmin(choose(single, 0:min(single, k)), most)
  for (m in sizes[sizes != 1]) {
    running <- cumsum(c(ways, rep(0, m)))
    ways <- pmin(running - c(rep(0, m + 1), running)[seq_along(running)], most)
    ways <- ways[seq_len(min(length(ways), k + 1))]
  }
  if (length(ways) > k) ways[k + 1] else 0
}

# Every way to put k rows in sample 2 from groups of `sizes` identical rows,
# as the number from each group: a matrix, one column per way.
sample_counts <- function(sizes, k) {
  if (length(sizes) == 1L) return(if (k <= sizes) matrix(k, 1L, 1L) else matrix(0L, 1L, 0L))
  rest <- sum(sizes[-1L])
  ways <- lapply(max(0, k - rest):min(sizes[1L], k), function(m) {
    tail <- sample_counts(sizes[-1L], k - m)
    if (ncol(tail) == 0L) return(NULL)
    rbind(m, tail)
  })
  out <- do.call(cbind, ways)
  storage.mode(out) <- "integer"
  unname(out)
}

# The rows of sample 2 in relabelling `rank` of the k rows of sample 2
# among n: the rank-th k-subset of 1..n in the order utils::combn() lists
# them.
subset_of_rank <- function(rank, n, k) {
  out <- integer(k)
  left <- rank - 1
  x <- 1L
  for (i in seq_len(k)) {
    repeat {
      below <- choose(n - x, k - i)
      if (left < below) break
      left <- left - below
      x <- x + 1L
    }
    out[i] <- x
    x <- x + 1L
  }
  out
}

# The rank of a k-subset `rows` (increasing) of 1..n in that order.
rank_of_subset <- function(rows, n) {
  k <- length(rows)
  rank <- 1
  from <- 1L
  for (i in seq_len(k)) {
    for (x in seq_len(rows[i] - from) + from - 1L) rank <- rank + choose(n - x, k - i)
    from <- rows[i] + 1L
  }
  rank
}

# ---- relabellings within strata ------------------------------------------------------

# How the permutation test relabels a design (`design`, see
# strata_design()): for pairs, each pair's sign is a fair coin under the null, so every label
# is drawn as one ("signs", a swap within each pair); within strata, the
# labels are permuted within each stratum, which keeps its counts
# ("strata"). `count`: the number of distinct relabellings, the observed
# one among them (2^n for n pairs; the product of choose(n_s, n1_s) over
# the strata); `exact`: every one other than the observed is analysed,
# which they are when they number at most `permutations` in all.
relabelling_plan <- function(design, group, permutations) {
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
    plan$observed <- vapply(plan$rows, function(r) rank_of_subset(which(group[r] == 1L), length(r)),
                            numeric(1))
  }
  plan
}

# The labels of relabelling `b` of a design's permutation test: drawn as
# the plan says, or where the plan is exact the b-th of its relabellings (b from 1
# to count - 1; 0 would be the observed one): for pairs, the labels with
# the pairs of b's binary digits flipped; within strata, in each stratum
# the subset of its rows labelled 1 whose rank (in the order of
# utils::combn()) is the observed one's plus a digit of b, in the mixed
# radix of the strata's numbers of subsets, wrapping round.
relabel_within <- function(group, plan, b) {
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
    k <- (plan$observed[s] - 1 + rest %% plan$choices[s]) %% plan$choices[s] + 1
    rest <- rest %/% plan$choices[s]
    r <- plan$rows[[s]]
    relabelled[r[subset_of_rank(k, length(r), plan$ones[s])]] <- 1L
  }
  relabelled
}

# The relabellings in tasks: as many batches as their predicted time asks
# for (about a second of the engine each, so that a long run shows its
# progress and spreads over the plan's workers), each with the ranks of its
# enumerated relabellings or the streams of its random ones.
relabelling_batches <- function(plan, seeds, analyses, exact, d, n, prior, control) {
  count <- plan$count
  ms <- sum(permutation_ms(n, d, analyses, prior, control))
  k <- max(1L, min(count, ceiling(count * ms / batch_ms)), na.rm = TRUE)
  at <- split(seq_len(count), ceiling(seq_len(count) * k / count))
  lapply(unname(at), function(i) {
    list(size = length(i), ranks = plan$ranks[i],
         counts = if (!is.null(plan$counts)) plan$counts[, i, drop = FALSE],
         keys = plan$keys, within = plan$within, indices = plan$indices[i], seeds = seeds[i])
  })
}

# The engine time a batch of relabellings is planned to take, in ms.
batch_ms <- 1000

# One batch of relabellings: each analysis's evidence under every one
# (`evidence`), a data frame per analysis with a row per relabelling, led
# for an analysis summed exactly by the observed labels summed with them;
# and each relabelling's number of rows of sample 2 (`ones`). `found` holds
# per analysis the records of its exact sums on the observed labels.
permuted_batch <- function(batch, analyses, spaces, found, group, exact, prior, control,
                           progress) {
  n <- length(group)
  groups <- matrix(0L, n, batch$size)
  states <- vector("list", batch$size)
  for (b in seq_len(batch$size)) {
    if (!is.null(batch$seeds)) assign(".Random.seed", batch$seeds[[b]], envir = globalenv())
    groups[, b] <- if (!is.null(batch$within)) {
      relabel_within(group, batch$within, batch$indices[b])
    } else if (!is.null(batch$ranks)) {
      replace(integer(n), subset_of_rank(batch$ranks[b], n, sum(group)), 1L)
    } else if (!is.null(batch$counts)) {
      # The first rows of each group of identical rows go to sample 2.
      as.integer(rank_within(batch$keys, seq_len(n)) <= batch$counts[batch$keys, b])
    } else {
      sample(group)
    }
    if (!is.null(batch$seeds)) states[[b]] <- get(".Random.seed", envir = globalenv())
  }
  out <- lapply(seq_along(analyses), function(k) {
    a <- analyses[[k]]
    space <- spaces[[a$space]]
    if (exact[[k]]) {
      return(relabelled_sums(a, space$positions, cbind(group, groups), prior, found[[a$key]]))
    }
    rows <- lapply(seq_len(batch$size), function(b) {
      assign(".Random.seed", states[[b]], envir = globalenv())
      relabelled <- groups[, b]
      e <- relabelled_evidence(a, relabel_unit(space$positions, space$tied, relabelled),
                               relabelled, prior, control)
      states[[b]] <<- get(".Random.seed", envir = globalenv())
      as.data.frame(e[c("prob_null", "log_bf", "prior_null")])
    })
    do.call(rbind, rows)
  })
  names(out) <- names(analyses)
  progress(amount = batch$size)
  list(evidence = out, ones = colSums(groups))
}

# Share of the analyses, the observed one and the permuted ones, whose
# posterior probability of the null is at most the observed one: small
# values speak against the null. Each permuted one can stand for several
# relabellings (`weights`), and the observed one for `observed_weight`.
permutation_p_value <- function(observed, permuted, weights = rep(1, length(permuted)),
                                observed_weight = 1) {
  (observed_weight + sum(weights[permuted <= observed])) / (observed_weight + sum(weights))
}

# Monte Carlo standard error of a permutation p-value from B permutations:
# the binomial error of the share of permuted statistics it counts.
monte_carlo_se <- function(p, B) sqrt(p * (1 - p) / B)


# The number of permutations when `permutations` is NULL: 99, or for many
# pairs the number whose smallest adjusted p-value is below 0.05. Where
# every analysis of every comparison sums its trees exactly, the
# relabellings share the sum's cells (see relabelled_sums()) and cost a
# fraction of the analysis itself, so they are always run; where some
# search, only when their predicted time is at most `budget` seconds, else
# 0. `rows`: the number of rows of each comparison (one for two samples);
# `analyses`: those each comparison runs on its `d` variables.
default_permutations <- function(rows, d, analyses, p_adjust, prior, control, budget = 10) {
  wanted <- 99L
  if (length(rows) > 1L) {
    wanted <- max(wanted, permutation_floor(length(rows), wanted, p_adjust)$needed)
  }
  exact <- vapply(rows, function(n) {
    all(vapply(analyses, sums_relabellings, logical(1), d = d, n = n, prior = prior,
               control = control))
  }, logical(1))
  if (all(exact)) return(wanted)
  if (wanted * sum(permutation_ms(rows, d, analyses, prior, control)) / 1000 <= budget) {
    wanted
  } else {
    0L
  }
}

# Predicted CPU milliseconds of one permutation of each comparison: the
# relabelling's own 2 ms and each analysis's trees, summed exactly under
# many relabellings at once where tree_evidence() would sum them
# (relabelled_ms()) and searched elsewhere. The models were fitted to
# bench/default-permutations.out (one permuted tree by rows and variables,
# at the default depth).
permutation_ms <- function(rows, d, analyses, prior, control) {
  tree_ms <- function(k) {
    exact <- vapply(rows, function(n) sums_exactly(control, k, n, prior), NA)
    ifelse(exact, relabelled_ms(k, rows, prior), searches_ms(k, rows, prior, control))
  }
  2 + Reduce(`+`, lapply(analyses, analysis_cost, d = d, search_ms = tree_ms))
}

# One relabelling of the exact sum in k variables on n rows, among many:
# the emissions of the cuts of every cell it may score (exact_cells_bound()
# times k variables times the grid, in millions), at about three times the
# cost where cells can hold more rows than the linear tables take (see
# relabel.cpp), and the rows counted. Fitted to
# bench/default-permutations.out (within 0.50 to 2.08 times the measured
# cost, the largest sums and the smallest the furthest off).
relabelled_ms <- function(k, n, prior) {
  terms <- exact_cells_bound(k, prior) * k * prior$split_grid / 1e6
  (1.37 + 2.65 * (n > linear_rows)) * terms + 0.04 * n / 1000 * k
}

# The most rows of a cell whose terms relabel.cpp sums without logs.
linear_rows <- 480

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
