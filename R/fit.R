# The fit object of quorvel(): the search on the mapped data, its node table in
# data units, and the Bayes factor.

fit_quorvel <- function(data, group, labels, dropped, prior, control,
                        na_action, permutations, call, progress = NULL) {
  mapping <- qv_mapping(data)
  prior <- resolve_prior(prior, nrow(data))
  unit <- qv_to_unit(mapping, data, group = group)
  search <- qv_search(unit, group, prior = prior, control = control)
  cells <- unit_cells(search$tree, mapping, data, group)
  prior_null <- tree_prior_null(search$tree, prior)
  log_bf <- log_bayes_factor(search, prior_null)
  permuted <- NULL
  p_value <- p_value_se <- NA_real_
  if (permutations > 0L) {
    permuted <- permuted_statistics(unit, tied_columns(mapping, data), group, prior, control,
                                    permutations, progress)
    p_value <- permutation_p_value(c(prob_null = search$prob_null, log_bf = log_bf),
                                   permuted, statistic = "prob_null")
    p_value_se <- monte_carlo_se(p_value, permutations)
  }
  if (nrow(search$tree) == 1L) warn_no_cut(nrow(data), prior)
  structure(list(
    prob_null = search$prob_null,
    log_evidence = search$log_evidence,
    log_bf = log_bf,
    prior_null = prior_null,
    cells = cells,
    search = search,
    mapping = mapping,
    data = data,
    unit = unit,
    group = group,
    labels = labels,
    n = c(sum(group == 0L), sum(group == 1L)),
    dropped = dropped,
    p_value = p_value,
    p_value_se = p_value_se,
    permutations = permutations,
    permuted_prob_null = permuted$prob_null,
    permuted = permuted,
    prior = prior,
    control = control,
    na_action = na_action,
    call = call
  ), class = "quorvel")
}

# Monte Carlo standard error of a permutation p-value from B permutations:
# the binomial error of the share of permuted statistics it counts.
monte_carlo_se <- function(p, B) sqrt(p * (1 - p) / B)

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
  unit[, tied$columns] <- qv_to_unit(tied$mapping, tied$data, group = group)
  unit
}

warn_no_cut <- function(n, prior) {
  why <- if (n < prior$min_node) {
    sprintf("the pooled sample has %d observations and a cell needs `min_node` = %d to be cut",
            n, prior$min_node)
  } else if (prior$max_depth == 0L) {
    "`max_depth` is 0"
  } else {
    "no candidate cut could be scored"
  }
  warning(sprintf("the data allow no cut (%s): P(same distribution) = 1 says nothing about the samples",
                  why), call. = FALSE)
}

# Whether the reported tree was never cut, so the answer is the prior's.
no_cut <- function(fit) nrow(fit$cells) == 1L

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

# Prior probability that no split node of the tree is in state `differ`:
# with every count zero the likelihood is flat, so the posterior is the prior.
tree_prior_null <- function(tree, prior) {
  if (!any(tree$left > 0L)) return(1)
  zero <- tree
  zero$n1 <- 0L
  zero$n2 <- 0L
  qv_fixed(zero, prior = prior)$prob_null
}

# Unit-cube bounds of every node's cell: the cube narrowed by each ancestor's
# cut (a left child lies at or below the cut, a right child above it).
unit_bounds <- function(tree, d) {
  n <- nrow(tree)
  lo <- matrix(0, n, d)
  hi <- matrix(1, n, d)
  for (i in seq_len(n)) {
    l <- tree$left[i]
    if (l > 0L) {
      r <- tree$right[i]
      v <- tree$variable_id[i]
      lo[c(l, r), ] <- rep(lo[i, ], each = 2L)
      hi[c(l, r), ] <- rep(hi[i, ], each = 2L)
      hi[l, v] <- min(hi[l, v], tree$cut_unit[i])
      lo[r, v] <- max(lo[r, v], tree$cut_unit[i])
    }
  }
  list(lo = lo, hi = hi)
}

# The engine's node table with the cut and the cell bounds in data units.
# The counts n1, n2, left_n1 and left_n2 are those of the data under the rule
# lower < value <= upper; where a cut falls inside a block of tied values the
# search counted part of the block on each side, and those counts are kept
# as unit_n1 and unit_n2.
unit_cells <- function(tree, mapping, data, group) {
  vars <- mapping$variables
  d <- length(vars)
  b <- unit_bounds(tree, d)
  split <- tree$left > 0L
  cut <- rep(NA_real_, nrow(tree))
  ties <- rep(NA, nrow(tree))
  for (j in unique(tree$variable_id[split])) {
    rows <- which(split & tree$variable_id == j)
    back <- qv_from_unit(mapping, tree$cut_unit[rows], j)
    cut[rows] <- back
    ties[rows] <- attr(back, "splits_ties")
  }
  counts <- if (any(ties, na.rm = TRUE)) {
    data_counts(tree, cut, data, group)
  } else {
    cbind(n1 = tree$n1, n2 = tree$n2)
  }
  left_n1 <- left_n2 <- rep(NA_integer_, nrow(tree))
  left_n1[split] <- counts[tree$left[split], "n1"]
  left_n2[split] <- counts[tree$left[split], "n2"]
  lower <- upper <- matrix(NA_real_, nrow(tree), d)
  for (j in seq_len(d)) {
    lower[, j] <- qv_from_unit(mapping, b$lo[, j], j)
    upper[, j] <- qv_from_unit(mapping, b$hi[, j], j)
  }
  colnames(lower) <- paste0("lower_", vars)
  colnames(upper) <- paste0("upper_", vars)
  front <- tree[, c("node_id", "parent_id", "left", "right", "depth")]
  front$variable <- vars[tree$variable_id]
  front$cut <- cut
  front$cut_splits_ties <- ties
  out <- cbind(front, tree[, c("variable_id", "cut_unit", "fraction")],
               n1 = counts[, "n1"], n2 = counts[, "n2"],
               left_n1 = left_n1, left_n2 = left_n2,
               unit_n1 = tree$n1, unit_n2 = tree$n2,
               tree[, c("prob_difference", "effect", "a1", "b1", "a2", "b2", "stop_reason")],
               lower, upper, stringsAsFactors = FALSE)
  # Bounds beside each other per variable: lower_a, upper_a, lower_b, ...
  keep <- seq_len(ncol(out) - 2L * d)
  order_b <- ncol(out) - 2L * d + as.vector(rbind(seq_len(d), d + seq_len(d)))
  out <- out[, c(keep, order_b)]
  rownames(out) <- NULL
  out
}

# Counts of each sample in every node's cell under the data-unit rule, found
# by handing each node's rows on to its children (parents come first).
data_counts <- function(tree, cut, data, group) {
  rows <- vector("list", nrow(tree))
  rows[[1L]] <- seq_len(nrow(data))
  n1 <- n2 <- integer(nrow(tree))
  for (i in seq_len(nrow(tree))) {
    r <- rows[[i]]
    n1[i] <- sum(group[r] == 0L)
    n2[i] <- length(r) - n1[i]
    if (tree$left[i] > 0L) {
      left <- data[r, tree$variable_id[i]] <= cut[i]
      rows[[tree$left[i]]] <- r[left]
      rows[[tree$right[i]]] <- r[!left]
    }
    rows[i] <- list(NULL)
  }
  cbind(n1 = n1, n2 = n2)
}
