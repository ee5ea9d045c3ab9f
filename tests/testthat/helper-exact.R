# A slow reference for the exact sum over trees: every complete tree the
# search can grow, enumerated with the R replay's proposal and split
# (helper-reference.R), each scored by the fixed-tree routine, and the sums
# taken over the list. Only tiny cases are feasible: the trees multiply.

# Every complete tree from `tree` on: where the replay's proposal finds a
# cell to cut, one branch per candidate.
ref_complete_trees <- function(tree, x, group, prior, spans = NULL) {
  p <- ref_propose(tree, x, group, prior, spans)
  if (p$node < 0) return(list(p$tree))
  unlist(lapply(seq_along(p$candidates), function(k) {
    ref_complete_trees(ref_split(p$tree, p, k, x), x, group, prior, spans)
  }), recursive = FALSE)
}

ref_root <- function(x, group) {
  list(parent = -1, left = -1, right = -1, depth = 0, variable = -1,
       n1 = sum(group == 0), n2 = sum(group != 0), cut = 0, fraction = 0.5,
       midpoint = FALSE, precision_stop = FALSE, emission = matrix(0, 1, 3),
       members = list(seq_len(nrow(x)) - 1L), cursor = 0, log_cut_prior = 0)
}

# A replay tree scored by the fixed-tree routine, with its counts or with
# every count 0 (which leaves the prior).
ref_fixed <- function(tree, prior, counts = cbind(tree$n1, tree$n2)) {
  split <- tree$left >= 0
  children <- cbind(ifelse(split, tree$left + 1, 0), ifelse(split, tree$right + 1, 0))
  storage.mode(children) <- "integer"
  storage.mode(counts) <- "integer"
  fixed_call(children, counts, as.double(tree$fraction), as.integer(tree$depth), prior)
}

# A node's cell: its depth, whether its parent was cut at the middle (which
# decides its cuts under the midpoint spike) and its bounds.
ref_cell_key <- function(tree, v, d, prior) {
  b <- ref_bounds(tree, v, d)
  p <- tree$parent[v + 1]
  below_mid <- prior$midpoint_spike && p >= 0 && tree$midpoint[p + 1]
  paste(c(tree$depth[v + 1], below_mid, sprintf("%a", b$lo), sprintf("%a", b$hi)), collapse = " ")
}

# The sums over the complete trees of `x`: log evidence, posterior and prior
# probability of the null, and per cell that was cut the posterior
# probability that a tree holds and cuts it, that it does so in state
# differ, and that it does so with each cut (variable and cut value).
ref_exact <- function(x, group, prior, spans = NULL) {
  trees <- ref_complete_trees(ref_root(x, group), x, group, prior, spans)
  d <- ncol(x)
  scored <- lapply(trees, function(tree) {
    fit <- ref_fixed(tree, prior)
    zero <- ref_fixed(tree, prior, matrix(0L, length(tree$n1), 2L))
    list(log_weight = tree$log_cut_prior + fit$log_evidence, prob_null = fit$prob_null,
         prior_null = zero$prob_null, prior = exp(tree$log_cut_prior),
         table = fit$tree)
  })
  log_weight <- vapply(scored, `[[`, 0, "log_weight")
  log_z <- ref_lse(log_weight)
  weight <- exp(log_weight - log_z)
  prior_weight <- vapply(scored, `[[`, 0, "prior")
  cells <- list()
  for (t in seq_along(trees)) {
    tree <- trees[[t]]
    for (v in which(tree$left >= 0) - 1) {
      key <- ref_cell_key(tree, v, d, prior)
      cut <- paste(tree$variable[v + 1], sprintf("%a", tree$cut[v + 1]))
      cell <- cells[[key]]
      if (is.null(cell)) cell <- list(prob = 0, differ = 0, cuts = numeric(0))
      cell$prob <- cell$prob + weight[t]
      cell$differ <- cell$differ + weight[t] * scored[[t]]$table$prob_difference[v + 1]
      cell$cuts[cut] <- sum(cell$cuts[cut], weight[t], na.rm = TRUE)
      cells[[key]] <- cell
    }
  }
  sizes <- function(keep) {
    unique(unlist(lapply(trees, function(tree) (tree$n1 + tree$n2)[keep(tree)])))
  }
  list(log_evidence = log_z,
       prob_null = sum(weight * vapply(scored, `[[`, 0, "prob_null")),
       prior_null = sum(prior_weight * vapply(scored, `[[`, 0, "prior_null")) / sum(prior_weight),
       trees = length(trees), cells = cells,
       # Sizes of the cells that were cut, and of the leaves that were not
       # for their size alone.
       cut_sizes = sizes(function(tree) tree$left >= 0),
       small_leaf_sizes = sizes(function(tree) {
         tree$left < 0 & tree$depth < prior$max_depth & !tree$precision_stop
       }))
}

# The reported tree of the reference: from the root down, each cut node
# takes the cut of its cell with the largest posterior weight (the first
# among equals, in the order of the candidates: variable, then position).
# Returns the cut variable (1-based) and value of the table's split rows.
ref_reported_cuts <- function(ref, x, group, prior, spans = NULL) {
  tree <- ref_root(x, group)
  repeat {
    p <- ref_propose(tree, x, group, prior, spans)
    if (p$node < 0) break
    cell <- ref$cells[[ref_cell_key(p$tree, p$node, ncol(x), prior)]]
    keys <- vapply(p$candidates, function(c) paste(c$variable, sprintf("%a", c$cut)), "")
    weights <- cell$cuts[keys]
    weights[is.na(weights)] <- 0
    tree <- ref_split(p$tree, p, which.max(weights), x)
  }
  split <- tree$left >= 0
  list(variable_id = as.integer(tree$variable[split] + 1), cut_unit = tree$cut[split],
       n1 = as.integer(tree$n1), n2 = as.integer(tree$n2),
       keys = vapply(which(split) - 1, function(v) ref_cell_key(tree, v, ncol(x), prior), ""))
}

exact_routine <- quorvel:::`_quorvel_qv_exact_cpp`

exact_call <- function(x, group, prior = engine_prior(), cells = 1e6,
                       regions = matrix(0, 0L, 2L * ncol(x)), by_variable = FALSE) {
  .Call(exact_routine, x, group, prior, cells, regions, by_variable)
}

# The same with the spans of tied values `spans` (see with_spans()).
exact_tied_call <- function(x, group, prior, spans, cells = 1e6,
                            regions = matrix(0, 0L, 2L * ncol(x)), by_variable = FALSE) {
  .Call(quorvel:::`_quorvel_qv_exact_tied_cpp`, x, group, prior, cells, regions, by_variable,
        spans, FALSE)
}

# A replay tree's probability that no split node named by `forbid` is in
# state differ, by its messages with that state removed there; `msg` holds
# its unrestricted messages (ref_messages()).
ref_masked_null <- function(tree, prior, msg, forbid) {
  n <- length(tree$parent)
  restricted <- matrix(0, n, 3)
  for (i in n:1) {
    r <- c(0, 0, 0)
    if (tree$left[i] >= 0) {
      r <- tree$emission[i, ] + restricted[tree$left[i] + 1, ] + restricted[tree$right[i] + 1, ]
      if (forbid[i]) r[1] <- -Inf
    }
    restricted[i, ] <- ref_message(r, tree$depth[i], prior)
    if (i == 1) root <- r
  }
  rp <- ref_root_prior(prior)
  exp(ref_lse(root + rp) - ref_lse(msg$inside[1, ] + rp))
}

# Over the complete trees of `x`: per row of `regions` (lower bounds, then
# upper ones) the posterior probability that some split node whose cell lies
# inside it is in state differ, and per variable that some split node cut on
# it is.
ref_forbidden <- function(x, group, prior, regions, spans = NULL) {
  trees <- ref_complete_trees(ref_root(x, group), x, group, prior, spans)
  d <- ncol(x)
  log_weight <- vapply(trees, function(tree) {
    tree$log_cut_prior + ref_fixed(tree, prior)$log_evidence
  }, 0)
  weight <- exp(log_weight - ref_lse(log_weight))
  share <- function(forbid) {
    1 - sum(weight * vapply(trees, function(tree) {
      ref_masked_null(tree, prior, ref_messages(tree, prior), forbid(tree))
    }, 0))
  }
  inside <- function(tree, k) {
    vapply(seq_along(tree$parent) - 1, function(v) {
      b <- ref_bounds(tree, v, d)
      tree$left[v + 1] >= 0 && all(b$lo >= regions[k, 1:d]) && all(b$hi <= regions[k, d + 1:d])
    }, NA)
  }
  list(region = vapply(seq_len(nrow(regions)), function(k) {
         share(function(tree) inside(tree, k))
       }, 0),
       variable = vapply(seq_len(d), function(j) {
         share(function(tree) tree$left >= 0 & tree$variable == j - 1)
       }, 0))
}
