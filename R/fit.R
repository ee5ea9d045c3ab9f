# The fit object of quorvel(): the search on the mapped data, its node table in
# data units, and the Bayes factor.

fit_quorvel <- function(data, group, labels, dropped, prior, control,
                        na_action, permutations, call, progress = NULL) {
  mapping <- qv_mapping(data)
  unit <- qv_to_unit(mapping, data, ties = "random")
  search <- qv_search(unit, group, prior = prior, control = control)
  cells <- unit_cells(search$tree, mapping)
  prior_null <- tree_prior_null(search$tree, prior)
  log_bf <- log_bayes_factor(search, prior_null)
  permuted <- NULL
  p_value <- NA_real_
  if (permutations > 0L) {
    permuted <- permuted_statistics(unit, group, prior, control, permutations, progress)
    p_value <- permutation_p_value(c(prob_null = search$prob_null, log_bf = log_bf),
                                   permuted, statistic = "prob_null")
  }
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
    permutations = permutations,
    permuted_prob_null = permuted$prob_null,
    permuted = permuted,
    prior = prior,
    control = control,
    na_action = na_action,
    call = call
  ), class = "quorvel")
}

# Log posterior odds of a difference minus log prior odds; log(1 - p) is
# taken from the particles' own null probabilities to keep its precision
# when prob_null is close to 1.
log_bayes_factor <- function(search, prior_null) {
  if (prior_null >= 1) return(0)
  w <- search$weights
  p0 <- sum(w * search$particle_null)
  p1 <- sum(w * (1 - search$particle_null))
  (log(p1) - log(p0)) - (log1p(-prior_null) - log(prior_null))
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

# The engine's node table with the cut, the left child's counts and the cell
# bounds in data units.
unit_cells <- function(tree, mapping) {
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
  left_n1 <- left_n2 <- rep(NA_integer_, nrow(tree))
  left_n1[split] <- tree$n1[tree$left[split]]
  left_n2[split] <- tree$n2[tree$left[split]]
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
  out <- cbind(front, tree[, c("variable_id", "cut_unit", "fraction", "n1", "n2")],
               left_n1 = left_n1, left_n2 = left_n2,
               tree[, c("prob_difference", "effect", "a1", "b1", "a2", "b2", "stop_reason")],
               lower, upper, stringsAsFactors = FALSE)
  # Bounds beside each other per variable: lower_a, upper_a, lower_b, ...
  keep <- seq_len(ncol(out) - 2L * d)
  order_b <- ncol(out) - 2L * d + as.vector(rbind(seq_len(d), d + seq_len(d)))
  out <- out[, c(keep, order_b)]
  rownames(out) <- NULL
  out
}

