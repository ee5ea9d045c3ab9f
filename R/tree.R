# The reported tree: a node table (the engine's columns, 1-based node
# numbers, children after their parents) and every operation on it in one
# place: the cells' bounds, pruning, grafting and recounting, scoring it
# exactly with its posterior columns, and stating it in data units.

# A cell's difference is called probable, in print and plots, from this
# posterior probability on.
probable <- 0.5

# Whether each node of a node table has children; a split node whose score
# is not finite is still split.
is_split <- function(tree) tree$left > 0L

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

# ---- shape ----------------------------------------------------------------------

# Node i as a leaf, the nodes below it marked gone (`node_id` 0) for
# compact_tree() to drop; `why` is its stop reason.
prune_node <- function(tree, i, why = "tied values") {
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
  tree$stop_reason[i] <- why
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

# `tree` with node `i`'s subtree replaced by `sub`, a node table on the unit
# cube that stands for the cell of bounds `lo`, `hi` with its variables
# `columns`: its cuts put back in the cell, its depths below node i's. The
# nodes of the graft have `refined` set to `mark`.
graft_tree <- function(tree, i, sub, lo, hi, columns, mark) {
  if (is_split(tree)[i]) {
    tree <- prune_node(tree, i)
    kept <- cumsum(tree$node_id > 0L)
    i <- kept[i]
    tree <- compact_tree(tree)
  }
  m <- nrow(tree)
  at <- c(i, m + seq_len(nrow(sub) - 1L))
  sub$node_id <- at
  sub$parent_id[-1L] <- at[sub$parent_id[-1L]]
  split <- is_split(sub)
  sub$left[split] <- at[sub$left[split]]
  sub$right[split] <- at[sub$right[split]]
  sub$depth <- sub$depth + tree$depth[i]
  v <- columns[sub$variable_id[split]]
  sub$variable_id[split] <- v
  sub$cut_unit[split] <- lo[v] + sub$cut_unit[split] * (hi[v] - lo[v])
  sub$refined <- as.integer(mark)
  sub <- sub[names(tree)]
  root <- c("left", "right", "variable_id", "cut_unit", "fraction", "stop_reason", "refined")
  tree[i, root] <- sub[1L, root]
  out <- rbind(tree, sub[-1L, , drop = FALSE])
  rownames(out) <- NULL
  out
}

# The counts of node i and of every node below it, from its rows `rows` of
# the positions `positions`.
recount_subtree <- function(tree, i, rows, positions, group) {
  tree$n1[i] <- sum(group[rows] == 0L)
  tree$n2[i] <- length(rows) - tree$n1[i]
  if (is_split(tree)[i]) {
    left <- positions[rows, tree$variable_id[i]] <= tree$cut_unit[i]
    tree <- recount_subtree(tree, tree$left[i], rows[left], positions, group)
    tree <- recount_subtree(tree, tree$right[i], rows[!left], positions, group)
  }
  tree
}

# ---- scoring ---------------------------------------------------------------------

# The columns the fixed-tree routine computes from a tree's shape and counts.
posterior_columns <- c("prob_difference", "effect", "a1", "b1", "a2", "b2")

# A node table scored with the given counts (a two-column matrix).
score_table <- function(tree, counts, prior) {
  score_tree(cbind(tree$left, tree$right), counts, table_fraction(tree), tree$depth, prior)
}

# The tree scored exactly on its own counts, under `prior` with `max_depth`
# raised to the tree's depth when it is deeper: the node table with its
# posterior columns (`tree`), that prior (`prior`), and the tree's own
# posterior probability of the null (`prob_null`) and log evidence.
rescore_tree <- function(tree, prior) {
  prior$max_depth <- max(prior$max_depth, max(tree$depth))
  scored <- score_table(tree, cbind(tree$n1, tree$n2), prior)
  tree[posterior_columns] <- scored$tree[posterior_columns]
  list(tree = tree, prior = prior, prob_null = scored$prob_null,
       log_evidence = scored$log_evidence)
}

# Prior probability that no split node of a node table is in state `differ`:
# with every count zero the likelihood is flat, so the posterior is the
# prior. `prior` is resolved.
tree_prior_null <- function(tree, prior) {
  if (!any(is_split(tree))) return(1)
  score_table(tree, matrix(0L, nrow(tree), 2L), prior)$prob_null
}

# The posterior mean difference of the log odds of lying at or below each
# split node's cut, sample 1 minus sample 2, given that they differ there,
# from the posterior Beta parameters of a scored table.
log_odds_difference <- function(tree) {
  (digamma(tree$a1) - digamma(tree$b1)) - (digamma(tree$a2) - digamma(tree$b2))
}

# ---- data units ------------------------------------------------------------------

# The node table with the cut and the cell bounds in data units (see
# data_cuts()). No cut lies among tied values (see settle_tied_cuts()), so
# "value <= cut" holds for exactly the rows of a cell the search placed at
# or below its cut, and the counts are the data's. `mapping` is a mapping
# or a positions_mapping(): each variable's sorted values are asked for
# once; `moved` says which cuts were moved off tied values.
unit_cells <- function(tree, mapping, moved = rep(FALSE, nrow(tree))) {
  vars <- mapping$variables
  d <- length(vars)
  b <- unit_bounds(tree, d)
  split <- is_split(tree)
  cut <- rep(NA_real_, nrow(tree))
  lower <- upper <- matrix(-Inf, nrow(tree), d)
  upper[] <- Inf
  for (j in seq_len(d)) {
    rows <- which(split & tree$variable_id == j)
    bounded <- b$lo[, j] > 0 | b$hi[, j] < 1
    if (length(rows) == 0L && !any(bounded)) next
    s <- column_sorted(mapping, j)
    cut[rows] <- data_cuts(s, tree$cut_unit[rows])
    lower[bounded, j] <- data_cuts(s, b$lo[bounded, j])
    upper[bounded, j] <- data_cuts(s, b$hi[bounded, j])
  }
  left_n1 <- left_n2 <- rep(NA_integer_, nrow(tree))
  left_n1[split] <- tree$n1[tree$left[split]]
  left_n2[split] <- tree$n2[tree$left[split]]
  colnames(lower) <- paste0("lower_", vars)
  colnames(upper) <- paste0("upper_", vars)
  front <- tree[, c("node_id", "parent_id", "left", "right", "depth")]
  front$variable <- vars[tree$variable_id]
  front$cut <- cut
  front$cut_moved <- ifelse(split, moved, NA)
  front$refined <- if (is.null(tree$refined)) integer(nrow(tree)) else tree$refined
  out <- cbind(front, tree[, c("variable_id", "cut_unit", "fraction")],
               n1 = tree$n1, n2 = tree$n2,
               left_n1 = left_n1, left_n2 = left_n2,
               unit_n1 = tree$n1, unit_n2 = tree$n2,
               tree[, c(posterior_columns, "stop_reason")],
               lower, upper, stringsAsFactors = FALSE)
  # Bounds beside each other per variable: lower_a, upper_a, lower_b, ...
  keep <- seq_len(ncol(out) - 2L * d)
  order_b <- ncol(out) - 2L * d + as.vector(rbind(seq_len(d), d + seq_len(d)))
  out <- out[, c(keep, order_b)]
  rownames(out) <- NULL
  out
}

# Cuts at unit positions `u` on a variable with sorted pooled values `s`, in
# data units: the shortest decimal number at or above the last value at or
# below the cut and below the first value above it, so that "value <= cut"
# selects exactly the values the search placed at or below the cut, and the
# number printed is the number that does it (2 between counts 2 and 3, 10646
# between 10645.3 and 10646.7). `-Inf` below every value, `Inf` for the
# cube's upper bound.
data_cuts <- function(s, u) {
  n <- length(s)
  m <- positions_at_or_below(n, u)
  at <- rep(-Inf, length(u))
  at[m > 0] <- s[m[m > 0]]
  after <- rep(Inf, length(u))
  after[m < n] <- s[m[m < n] + 1L]
  out <- vapply(seq_along(u), function(k) shortest_between(at[k], after[k]), numeric(1))
  out[u >= 1] <- Inf
  out
}

# The shortest decimal x with lo <= x < hi, found by rounding lo up to more
# and more significant digits; lo itself when none shorter fits, or when
# there is no room (lo not below hi, which a cut among tied values leaves).
shortest_between <- function(lo, hi) {
  if (!is.finite(lo) || !(lo < hi)) return(lo)
  if (lo <= 0 && hi > 0) return(0)
  normal <- abs(lo) > 1e-290
  for (digits in 1:17) {
    scale <- 10^(floor(log10(abs(lo))) - digits + 1)
    for (x in c(signif(lo, digits), ceiling(lo / scale) * scale)) {
      # Printing moves a candidate by a few units in its last place at
      # most, so one well outside [lo, hi) stays outside: it is skipped
      # unprinted, since printing is the slow step (a table of thousands of
      # variables comes here for each).
      if (normal && isTRUE(x < lo - 1e-9 * abs(lo) || x >= hi + 1e-9 * abs(hi))) next
      x <- as.numeric(format(x, digits = digits))
      if (x >= lo && x < hi) return(x)
    }
  }
  lo
}

# Cell bounds as text, one string per row: "a <= 2.1, 0.3 < b <= 4", each
# number as the cells hold it (see format_value()).
region_text <- function(cells, vars) {
  if (nrow(cells) == 0L) return(character(0))
  parts <- lapply(vars, function(v) {
    lo <- cells[[paste0("lower_", v)]]
    up <- cells[[paste0("upper_", v)]]
    ifelse(is.finite(lo) & is.finite(up), paste0(format_value(lo), " < ", v, " <= ", format_value(up)),
           ifelse(is.finite(lo), paste0(v, " > ", format_value(lo)),
                  ifelse(is.finite(up), paste0(v, " <= ", format_value(up)), NA_character_)))
  })
  text <- do.call(mapply, c(list(FUN = function(...) {
    p <- c(...)
    p <- p[!is.na(p)]
    if (length(p) == 0L) "whole space" else paste(p, collapse = ", ")
  }, SIMPLIFY = TRUE, USE.NAMES = FALSE), parts))
  as.character(text)
}

# A cut or bound as text, with every digit it was given (see data_cuts()),
# so that the number read back splits the data as the cell does.
format_value <- function(x) vapply(x, function(v) format(v, digits = 15), "")
