# The reported tree in data units: its cuts and cell bounds translated back
# from the unit scale, the counts of the data in each cell, and the
# accessors qv_cells() and qv_regions().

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

# The engine's node table with the cut and the cell bounds in data units.
# The counts are the search's; where a cut falls among tied values, the
# tied rows of the cell on each side of it are counted from the mapped
# data (`mapped`, see map_pooled()), looking only at the rows that hold the
# tied value. `mapping` is a positions_mapping(): each variable's sorted
# values are asked for once.
unit_cells <- function(tree, mapping, data, mapped, group) {
  vars <- mapping$variables
  d <- length(vars)
  b <- unit_bounds(tree, d)
  split <- is_split(tree)
  cut <- rep(NA_real_, nrow(tree))
  ties <- rep(NA, nrow(tree))
  lower <- upper <- matrix(NA_real_, nrow(tree), d)
  for (j in seq_len(d)) {
    s <- column_sorted(mapping, j)
    rows <- which(split & tree$variable_id == j)
    if (length(rows) > 0L) {
      back <- from_unit(s, tree$cut_unit[rows])
      cut[rows] <- back
      ties[rows] <- attr(back, "splits_ties")
    }
    lower[, j] <- from_unit(s, b$lo[, j])
    upper[, j] <- from_unit(s, b$hi[, j])
  }
  left_n1 <- left_n2 <- rep(NA_integer_, nrow(tree))
  left_n1[split] <- tree$n1[tree$left[split]]
  left_n2[split] <- tree$n2[tree$left[split]]
  tied <- matrix(NA_integer_, nrow(tree), 4L,
                 dimnames = list(NULL, c("tied_left_n1", "tied_left_n2", "tied_right_n1",
                                         "tied_right_n2")))
  tied[split, ] <- 0L
  for (i in which(split & ties)) {
    tied[i, ] <- tied_counts(i, tree, b, cut[i], data, mapped, group)
  }
  colnames(lower) <- paste0("lower_", vars)
  colnames(upper) <- paste0("upper_", vars)
  front <- tree[, c("node_id", "parent_id", "left", "right", "depth")]
  front$variable <- vars[tree$variable_id]
  front$cut <- cut
  front$cut_splits_ties <- ties
  out <- cbind(front, tree[, c("variable_id", "cut_unit", "fraction")],
               n1 = tree$n1, n2 = tree$n2,
               left_n1 = left_n1, left_n2 = left_n2,
               tied,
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

# The rows of node i's cell tied at its cut value `cut`, by sample, at or
# below the cut and above it, as the search placed them.
tied_counts <- function(i, tree, b, cut, data, mapped, group) {
  v <- tree$variable_id[i]
  r <- which(data[, v] == cut)
  inside <- rep(TRUE, length(r))
  for (k in seq_len(ncol(mapped))) {
    u <- mapped[r, k]
    inside <- inside & u > b$lo[i, k] & u <= b$hi[i, k]
  }
  r <- r[inside]
  left <- mapped[r, v] <= tree$cut_unit[i]
  g <- group[r]
  c(sum(left & g == 0L), sum(left & g == 1L), sum(!left & g == 0L), sum(!left & g == 1L))
}

#' Node table of a comparison in data units
#'
#' One row per node of the reported partition tree, in the engine's node
#' order (see [qv_search()] for the engine's columns), with the cut and the
#' cell bounds mapped back to the data's units.
#'
#' Every count is that of the cell the search scored. Columns added to the
#' engine's table: `variable` (name of the cut variable), `cut` (the cut in
#' data units), `cut_splits_ties`, `left_n1`, `left_n2` (the left child's
#' counts of each sample), `tied_left_n1`, `tied_left_n2`, `tied_right_n1`,
#' `tied_right_n2` (see below), `unit_n1`, `unit_n2` (the same counts as `n1`,
#' `n2`, kept for code that used them) and `lower_<variable>`,
#' `upper_<variable>` for every variable (`-Inf` and `Inf` where the cell is
#' not bounded).
#'
#' The rule that states the cells in data units: a cell holds the
#' observations with `lower < value < upper` on every variable, and of those
#' with a value equal to a bound, the ones the search placed inside it. A
#' bound or cut between two distinct values lies half way between them, so
#' no observation equals it and the rule reads as usual: the left child of a
#' cut holds the cell's observations with a value at most `cut`. A cut that
#' falls among observations tied at one value (`cut_splits_ties` is `TRUE`)
#' is that value: the search orders tied observations in a fixed interleaved
#' order (see [qv_mapping()]) and puts some of them on each side. Then
#' `tied_left_n1` and `tied_left_n2` count the observations of each sample
#' in the cell tied at `cut` that lie on the left (at or below the cut), and
#' `tied_right_n1`, `tied_right_n2` those on the right; the left child holds
#' the cell's observations below `cut` and the tied ones on the left. These
#' four columns are 0 for a cut between distinct values and `NA` for a leaf.
#' The bounds of the cells below such a cut are the tied value, and the
#' tied observations are in the cell on the side where the search placed
#' them.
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
#' observations of the cell that lie at or below the cut. Cells and counts
#' are those the search scored, stated in data units by the rule of
#' [qv_cells()]. A cut with no observation of either sample on one of its
#' sides says nothing about where the samples differ, and such cells are
#' not listed.
#'
#' @param fit A result of [quorvel()].
#' @param min_prob Smallest posterior probability of a difference to report.
#' @param n Largest number of regions to return.
#' @return A data frame, one row per region: `node_id`, `depth`, `region` (the
#'   cell's bounds as text, in data units; a bound among tied values is
#'   written with `>=` or `<=` and "part of the ties at" the value),
#'   `variable` and `cut`,
#'   `cut_splits_ties` (the cut falls among tied values, see [qv_cells()]), the counts
#'   `n1` and `n2` of the cell, `share1_left`, `share2_left`, the counts of
#'   observations tied at the cut on each side `tied_left_n1`,
#'   `tied_left_n2`, `tied_right_n1`, `tied_right_n2` (see [qv_cells()]),
#'   `prob_difference`, `effect` (posterior mean log-odds difference of
#'   lying at or below the cut, sample 1 minus sample 2, weighted by
#'   `prob_difference`) and the bounds columns of [qv_cells()].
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
  tied_bounds <- bounds_among_ties(cells, fit$mapping)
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
    region = region_text(cells, fit$mapping$variables, tied_bounds$lo[keep, , drop = FALSE],
                         tied_bounds$hi[keep, , drop = FALSE]),
    variable = cells$variable,
    cut = cells$cut,
    cut_splits_ties = cells$cut_splits_ties,
    n1 = cells$n1,
    n2 = cells$n2,
    share1_left = cells$left_n1 / cells$n1,
    share2_left = cells$left_n2 / cells$n2,
    tied_left_n1 = cells$tied_left_n1,
    tied_left_n2 = cells$tied_left_n2,
    tied_right_n1 = cells$tied_right_n1,
    tied_right_n2 = cells$tied_right_n2,
    prob_difference = cells$prob_difference,
    effect = cells$effect,
    stringsAsFactors = FALSE
  )
  out <- cbind(out, cells[, bounds, drop = FALSE])
  rownames(out) <- NULL
  out
}

# Which bounds of every node's cell fall among tied values: logical
# matrices `lo` and `hi`, one column per variable.
bounds_among_ties <- function(cells, mapping) {
  b <- unit_bounds(cells, length(mapping$variables))
  flag <- function(u) {
    vapply(seq_along(mapping$variables), function(j) {
      attr(from_unit(mapping$sorted[[j]], u[, j]), "splits_ties")
    }, logical(nrow(u)))
  }
  list(lo = matrix(flag(b$lo), nrow(cells)), hi = matrix(flag(b$hi), nrow(cells)))
}

# Cell bounds as text, one string per row: "a <= 2.1, 0.3 < b <= 4". A bound
# among tied values includes the value: "b >= 3 (part of the ties at 3)".
region_text <- function(cells, vars,
                        tied_lo = matrix(FALSE, nrow(cells), length(vars)),
                        tied_hi = tied_lo, digits = 4) {
  if (nrow(cells) == 0L) return(character(0))
  parts <- lapply(seq_along(vars), function(j) {
    v <- vars[j]
    lo <- cells[[paste0("lower_", v)]]
    up <- cells[[paste0("upper_", v)]]
    tl <- tied_lo[, j]
    th <- tied_hi[, j]
    f <- function(z) trimws(formatC(z, digits = digits, format = "g"))
    low_op <- ifelse(tl, " <= ", " < ")
    text <- ifelse(is.finite(lo) & is.finite(up), paste0(f(lo), low_op, v, " <= ", f(up)),
                   ifelse(is.finite(lo), paste0(v, ifelse(tl, " >= ", " > "), f(lo)),
                          ifelse(is.finite(up), paste0(v, " <= ", f(up)), NA_character_)))
    at <- ifelse(tl & th & lo != up, paste(f(lo), "and", f(up)), ifelse(tl, f(lo), f(up)))
    ifelse(!is.na(text) & (tl | th), paste0(text, " (part of the ties at ", at, ")"), text)
  })
  text <- do.call(mapply, c(list(FUN = function(...) {
    p <- c(...)
    p <- p[!is.na(p)]
    if (length(p) == 0L) "whole space" else paste(p, collapse = ", ")
  }, SIMPLIFY = TRUE, USE.NAMES = FALSE), parts))
  as.character(text)
}
