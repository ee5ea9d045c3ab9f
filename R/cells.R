# The reported tree in data units: its cuts and cell bounds translated back
# from the unit scale, the counts of the data in each cell, and the
# accessors qv_cells() and qv_regions().

# A cell's difference is called probable, in print and plots, from this
# posterior probability on.
probable <- 0.5

# Whether each node of a node table has children; a split node whose score
# is not finite is still split.
is_split <- function(tree) tree$left > 0L

# Whether the reported tree of a fit was never cut, so the answer is the
# prior's.
no_cut <- function(fit) !any(is_split(fit$cells))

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
               tree[, c("prob_difference", "effect", "a1", "b1", "a2", "b2", "stop_reason")],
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

#' Node table of a comparison in data units
#'
#' One row per node of the reported partition tree, in the engine's node
#' order (see [qv_search()] for the engine's columns), with the cut and the
#' cell bounds mapped back to the data's units.
#'
#' Every statement is true of the data: a cell holds the observations with
#' `lower < value <= upper` on every variable, and the left child of a cut
#' holds the cell's observations with a value at most `cut`. `n1` and `n2`
#' count them. A cut or bound lies between two distinct values of the pooled
#' data; it is given as the shortest decimal number that splits the data
#' there (a count cut between 2 and 3 reads 2), so a cut printed can be
#' used to recount the data exactly.
#'
#' The search works on the ranks of the pooled data, where the observations
#' tied at one value fill a block of ranks (see [qv_mapping()]), and it may
#' cut inside such a block. Such a cut is moved to the nearest boundary
#' between distinct values, just below or just above the tied value,
#' whichever gives the tree the higher exact log evidence, and the tree is
#' scored again exactly (see [qv_fixed()]): its counts, posterior
#' probabilities of a difference and effects are then those of the data
#' split by the cuts as stated, and the fit's `tree_null` is the posterior
#' probability of the null of that tree. `cut_moved` marks the cuts moved. A
#' cell whose observations all share the tied value cannot be cut by it, and
#' becomes a leaf (stop reason `"tied values"`).
#'
#' The tree is refined where its posterior points to a difference (and so
#' are the trees of the other analyses, in `fit$analyses`). At the
#' prior's depth (`max_depth`) a cell can be much larger than a local
#' difference inside it, even when the data would support smaller cells.
#' So the two sides of the cut of the most probable region (the split cell
#' with the highest posterior probability of a difference, at least 0.5)
#' are each analysed again on their own rows: the exact sum over every tree
#' on that cell, with the prior's sample-size defaults chosen for its rows,
#' and the tree it reports, cut within the cell as the whole tree is cut
#' within the data, replaces what was below the cell. A cell is analysed
#' again only when it holds at least twice `min_node` observations of both
#' samples together, some of each sample, and the sum favours a difference
#' in it (a log Bayes factor above 0); its new tree is kept only when the
#' refined tree, scored exactly as a whole, has a probable cut in it. Then
#' the same is done on the most probable region of the new cells, up to
#' three rounds. The refined tree is scored exactly (see [qv_fixed()]) under
#' the prior with `max_depth` raised to the tree's depth, so its
#' probabilities, effects and the fit's `tree_null` are those of the tree
#' shown; [qv_rescore()] scores it the same way by default. The fit's Bayes
#' factor and P(same distribution) are those of the analyses, which the
#' refinement does not change, and `fit$search` keeps the analysis's own
#' tree. Trees under `midpoint_spike`, and cells of more than 10000
#' observations, are not refined.
#'
#' Columns added to the engine's table: `variable` (name of the cut
#' variable), `cut` (the cut in data units), `cut_moved`, `refined` (0 for
#' the nodes of the analysis's own tree, else the round of the refinement
#' that cut or made the node), `left_n1`,
#' `left_n2` (the left child's counts of each sample), `unit_n1`, `unit_n2`
#' (the same counts as `n1`, `n2`, kept for code that used them) and
#' `lower_<variable>`, `upper_<variable>` for every variable (`-Inf` and
#' `Inf` where the cell is not bounded).
#'
#' @param fit A result of [quorvel()].
#' @param which `"all"` nodes, only `"split"` nodes (which carry the posterior
#'   probability of a difference) or only `"leaf"` nodes.
#' @return A data frame.
#' @examples
#' set.seed(2)
#' fit <- quorvel(matrix(rnorm(200), ncol = 2), matrix(rnorm(200, 0.5), ncol = 2),
#'                control = qv_control(particles = 20))
#' head(qv_cells(fit, "split"))
#' @md
#' @export
qv_cells <- function(fit, which = c("all", "split", "leaf")) {
  check_class(fit, "quorvel", "fit", "quorvel")
  which <- check_choice(which, c("all", "split", "leaf"), "which")
  cells <- fit$cells
  switch(which,
         all = cells,
         split = cells[is_split(cells), , drop = FALSE],
         leaf = cells[!is_split(cells), , drop = FALSE])
}

#' Regions where the samples most probably differ
#'
#' The split cells of the reported tree whose posterior probability of a
#' difference is at least `min_prob`, most probable first. In such a cell the
#' two samples divide themselves differently between the two sides of the cut:
#' `share1_left` and `share2_left` are the shares of each sample's
#' observations of the cell that lie at or below the cut. Cells, cuts and
#' counts are those of [qv_cells()], true of the data as stated. A cut with
#' no observation of either sample on one of its sides says nothing about
#' where the samples differ, and such cells are not listed.
#'
#' @param fit A result of [quorvel()].
#' @param min_prob Smallest posterior probability of a difference to report.
#' @param n Largest number of regions to return.
#' @return A data frame, one row per region: `node_id`, `depth`, `region` (the
#'   cell's bounds as text, in data units), `variable`, `cut`, `cut_moved`
#'   (see [qv_cells()]), the counts `n1` and `n2` of the cell,
#'   `share1_left`, `share2_left`, `prob_difference`, `effect` (posterior
#'   mean log-odds difference of lying at or below the cut, sample 1 minus
#'   sample 2, weighted by `prob_difference`) and the bounds columns of
#'   [qv_cells()].
#' @examples
#' set.seed(3)
#' x <- matrix(rnorm(600), ncol = 2)
#' y <- matrix(rnorm(600), ncol = 2)
#' y[, 2] <- y[, 2] * 2
#' fit <- quorvel(x, y, control = qv_control(particles = 20))
#' qv_regions(fit, min_prob = 0.5)
#' @md
#' @export
qv_regions <- function(fit, min_prob = 0.5, n = Inf) {
  check_class(fit, "quorvel", "fit", "quorvel")
  check_number(min_prob, "min_prob", 0, 1)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0) {
    stop_arg("n", "a single non-negative number")
  }
  cells <- fit$cells
  left <- cells$left_n1 + cells$left_n2
  keep <- is_split(cells) & !is.na(cells$prob_difference) &
    cells$prob_difference >= min_prob & left > 0L & left < cells$n1 + cells$n2
  keep <- which(keep)
  keep <- keep[order(-cells$prob_difference[keep], cells$node_id[keep])]
  keep <- utils::head(keep, n)
  cells <- cells[keep, , drop = FALSE]
  bounds <- grep("^(lower|upper)_", names(cells))
  out <- data.frame(
    node_id = cells$node_id,
    depth = cells$depth,
    region = region_text(cells, fit$mapping$variables),
    variable = cells$variable,
    cut = cells$cut,
    cut_moved = cells$cut_moved,
    n1 = cells$n1,
    n2 = cells$n2,
    share1_left = cells$left_n1 / cells$n1,
    share2_left = cells$left_n2 / cells$n2,
    prob_difference = cells$prob_difference,
    effect = cells$effect,
    stringsAsFactors = FALSE
  )
  out <- cbind(out, cells[, bounds, drop = FALSE])
  rownames(out) <- NULL
  out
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

# Posterior expected log ratio of the two samples' densities (each relative
# to its sample size, sample 1 over sample 2) in every cell, over the
# probable cuts alone: the sum over the cell's probable ancestors of
# P(difference) times the posterior mean log ratio of the two samples'
# probabilities of the side the cell lies on. A cut that is not probable
# adds nothing: with few observations on one side its mean log ratio is
# large enough to colour a cell strongly even at P(difference) 0.4.
log_density_ratio <- function(cells) {
  m <- function(a, b) digamma(a) - digamma(a + b)
  low <- m(cells$a1, cells$b1) - m(cells$a2, cells$b2)
  high <- m(cells$b1, cells$a1) - m(cells$b2, cells$a2)
  p <- cells$prob_difference
  r <- numeric(nrow(cells))
  for (i in which(is_split(cells))) {
    kids <- c(cells$left[i], cells$right[i])
    # Only probable cuts, those drawn dark, colour the cells.
    step <- if (is.finite(p[i]) && p[i] >= probable) p[i] * c(low[i], high[i]) else c(0, 0)
    step[!is.finite(step)] <- 0
    r[kids] <- r[i] + step
  }
  r
}
