# The reported tree with no cut among tied values. The mapping spreads a
# block of tied values over its ranks (see qv_mapping()), so the search can
# cut inside a block: the tied rows then lie on both sides of a cut whose
# value is the tied value, and no statement "value <= cut" about the data
# is true of the cell. Each such cut is moved to the nearest boundary
# between distinct values, below or above the block, whichever makes the
# tree's exact log evidence higher, and the tree is scored again exactly by
# the fixed-tree routine: its counts, posterior probabilities and effects
# are then those of the data split by true statements. A cell that lies
# within the block altogether cannot be cut by the data on that variable,
# and becomes a leaf.

# `tree`: a node table of the search on mapped data `mapped` (positions)
# with sorted values from `mapping` and groups `group`;
# `prior`: the resolved prior. A list with the node table (`tree`), whether
# each node's cut was moved (`moved`) and the posterior probability of the
# null of the tree (`prob_null`, NULL when no cut lay among ties, so that
# the search's own figures stand).
settle_tied_cuts <- function(tree, mapping, mapped, group, prior) {
  d <- ncol(mapped)
  moved <- rep(FALSE, nrow(tree))
  tied <- tied_blocks(tree, mapping, nrow(mapped))
  if (!any(tied$among)) return(list(tree = tree, moved = moved, prob_null = NULL))
  original <- tree
  for (i in which(tied$among)) {
    if (tree$node_id[i] == 0L || !is_split(tree)[i]) next    # pruned above
    b <- unit_bounds(tree, d)
    v <- tree$variable_id[i]
    # Above the block (its rows go left) or below it (right), where the cut
    # stays strictly inside the cell; above first, so that it wins a tie.
    options <- c(tied$above[i], tied$below[i])
    options <- options[options > b$lo[i, v] & options < b$hi[i, v]]
    moved[i] <- TRUE
    if (length(options) == 0L) {
      tree <- prune_node(tree, i)
      next
    }
    trials <- lapply(options, function(u) {
      trial <- tree
      trial$cut_unit[i] <- u
      settle_tree(trial, original, mapped, group)
    })
    scores <- vapply(trials, function(t) {
      kept <- compact_tree(t)
      score_table(kept, cbind(kept$n1, kept$n2), prior)$log_evidence
    }, numeric(1))
    tree <- trials[[which.max(replace(scores, is.na(scores), -Inf))]]
  }
  keep <- tree$node_id > 0L
  tree <- compact_tree(tree)
  scored <- score_table(tree, cbind(tree$n1, tree$n2), prior)
  columns <- c("prob_difference", "effect", "a1", "b1", "a2", "b2")
  tree[columns] <- scored$tree[columns]
  list(tree = tree, moved = moved[keep], prob_null = scored$prob_null)
}

# A tree after a cut moved: the cuts below it that no longer lie inside
# their cells (they were in the same block of ties) pruned, every count
# routed again, and the fractions of the cells that changed.
settle_tree <- function(tree, original, mapped, group) {
  d <- ncol(mapped)
  repeat {
    b <- unit_bounds(tree, d)
    split <- which(is_split(tree) & tree$node_id > 0L)
    v <- tree$variable_id[split]
    cut <- tree$cut_unit[split]
    outside <- split[cut <= b$lo[cbind(split, v)] | cut >= b$hi[cbind(split, v)]]
    if (length(outside) == 0L) break
    tree <- prune_node(tree, outside[1L])
  }
  tree <- recount_subtree(tree, 1L, seq_len(nrow(mapped)), mapped, group)
  tree$fraction <- settled_fractions(tree, original, d)
  tree
}

# Which split nodes cut among tied values (`among`), and the unit positions
# of the boundaries just below and just above each such block (`below`,
# `above`): between the last value under the block and its first, and
# between its last and the first value over it.
tied_blocks <- function(tree, mapping, n) {
  among <- rep(FALSE, nrow(tree))
  below <- above <- rep(NA_real_, nrow(tree))
  split <- which(is_split(tree))
  for (v in unique(tree$variable_id[split])) {
    at <- split[tree$variable_id[split] == v]
    s <- column_sorted(mapping, v)
    m <- positions_at_or_below(n, tree$cut_unit[at])
    inside <- m > 0 & m < n
    inside[inside] <- s[m[inside]] == s[m[inside] + 1L]
    value <- s[m[inside]]
    among[at[inside]] <- TRUE
    below[at[inside]] <- findInterval(value, s, left.open = TRUE) / n
    above[at[inside]] <- findInterval(value, s) / n
  }
  list(among = among, below = below, above = above)
}

# The counts of node i and of every node below it, from its rows `rows`.
recount_subtree <- function(tree, i, rows, mapped, group) {
  tree$n1[i] <- sum(group[rows] == 0L)
  tree$n2[i] <- length(rows) - tree$n1[i]
  if (is_split(tree)[i]) {
    left <- mapped[rows, tree$variable_id[i]] <= tree$cut_unit[i]
    tree <- recount_subtree(tree, tree$left[i], rows[left], mapped, group)
    tree <- recount_subtree(tree, tree$right[i], rows[!left], mapped, group)
  }
  tree
}

# Each split node's fraction of its cell left of its cut: the search's own
# where the cut and the cell's bounds on its variable are those the search
# drew, else the moved cut's share of the cell.
settled_fractions <- function(tree, original, d) {
  now <- unit_bounds(tree, d)
  then <- unit_bounds(original, d)
  fraction <- tree$fraction
  for (i in which(is_split(tree) & tree$node_id > 0L)) {
    v <- tree$variable_id[i]
    lo <- now$lo[i, v]
    hi <- now$hi[i, v]
    same <- tree$cut_unit[i] == original$cut_unit[i] && lo == then$lo[i, v] &&
      hi == then$hi[i, v]
    if (!same) fraction[i] <- (tree$cut_unit[i] - lo) / (hi - lo)
  }
  fraction
}

# Node i as a leaf, the nodes below it marked gone (`node_id` 0) for
# compact_tree() to drop.
prune_node <- function(tree, i) {
  gone <- integer(0)
  todo <- c(tree$left[i], tree$right[i])
  while (length(todo) > 0L) {
    k <- todo[1L]
    todo <- c(todo[-1L], if (tree$left[k] > 0L) c(tree$left[k], tree$right[k]))
    gone <- c(gone, k)
  }
  tree$node_id[gone] <- 0L
  tree[i, c("left", "right")] <- 0L
  tree$variable_id[i] <- NA_integer_
  tree[i, c("cut_unit", "fraction")] <- NA_real_
  tree$stop_reason[i] <- "tied values"
  tree
}

# The tree without its gone nodes (`node_id` 0), numbered again.
compact_tree <- function(tree) {
  keep <- tree$node_id > 0L
  renumber <- cumsum(keep) * keep
  out <- tree[keep, , drop = FALSE]
  out$node_id <- renumber[out$node_id]
  out$parent_id[out$parent_id > 0L] <- renumber[out$parent_id[out$parent_id > 0L]]
  split <- out$left > 0L
  out$left[split] <- renumber[out$left[split]]
  out$right[split] <- renumber[out$right[split]]
  rownames(out) <- NULL
  out
}
