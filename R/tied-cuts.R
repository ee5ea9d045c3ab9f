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
# with sorted values from `mapping` and groups `group`; `prior`: the
# resolved prior, under which the options of a cut are compared. A list
# with the node table, counted again where a cut moved (`tree`; its
# posterior columns are left to the report to score), and whether each
# node's cut was moved (`moved`).
settle_tied_cuts <- function(tree, mapping, mapped, group, prior) {
  d <- ncol(mapped)
  moved <- rep(FALSE, nrow(tree))
  tied <- tied_blocks(tree, mapping, nrow(mapped))
  if (!any(tied$among)) return(list(tree = tree, moved = moved))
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
  list(tree = compact_tree(tree), moved = moved[keep])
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
