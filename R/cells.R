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
# The counts n1, n2, left_n1 and left_n2 are those of the data under the rule
# lower < value <= upper; where a cut falls inside a block of tied values the
# search counted part of the block on each side, and those counts are kept
# as unit_n1 and unit_n2.
unit_cells <- function(tree, mapping, data, group) {
  vars <- mapping$variables
  d <- length(vars)
  b <- unit_bounds(tree, d)
  split <- is_split(tree)
  cut <- rep(NA_real_, nrow(tree))
  ties <- rep(NA, nrow(tree))
  for (j in unique(tree$variable_id[split])) {
    rows <- which(split & tree$variable_id == j)
    back <- from_unit(mapping$sorted[[j]], tree$cut_unit[rows])
    cut[rows] <- back
    ties[rows] <- attr(back, "splits_ties")
  }
  counts <- if (any(ties, na.rm = TRUE)) {
    data_counts(tree, cut, ties, data, group)
  } else {
    cbind(n1 = tree$n1, n2 = tree$n2)
  }
  left_n1 <- left_n2 <- rep(NA_integer_, nrow(tree))
  left_n1[split] <- counts[tree$left[split], "n1"]
  left_n2[split] <- counts[tree$left[split], "n2"]
  lower <- upper <- matrix(NA_real_, nrow(tree), d)
  for (j in seq_len(d)) {
    lower[, j] <- from_unit(mapping$sorted[[j]], b$lo[, j])
    upper[, j] <- from_unit(mapping$sorted[[j]], b$hi[, j])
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

# Counts of each sample in every node's cell under the data-unit rule. A
# cell differs from the one the search counted only below a cut among ties
# (`ties`), so rows are handed on from parent to children (parents come
# first) only along the paths that lead to or lie below such a cut; every
# other node keeps the search's counts.
data_counts <- function(tree, cut, ties, data, group) {
  n1 <- tree$n1
  n2 <- tree$n2
  k <- nrow(tree)
  # Nodes with a cut among ties in their subtree (children come after
  # their parent, so one pass from the last node up suffices).
  needed <- !is.na(ties) & ties
  for (i in rev(seq_len(k))) {
    if (tree$left[i] > 0L) {
      needed[i] <- needed[i] || needed[tree$left[i]] || needed[tree$right[i]]
    }
  }
  below <- logical(k)                     # a cut among ties above the node
  rows <- vector("list", k)
  rows[[1L]] <- seq_len(nrow(data))
  for (i in seq_len(k)) {
    r <- rows[[i]]
    rows[i] <- list(NULL)
    if (is.null(r)) next
    if (below[i]) {
      n1[i] <- sum(group[r] == 0L)
      n2[i] <- length(r) - n1[i]
    }
    l <- tree$left[i]
    if (l > 0L && (below[i] || needed[i])) {
      rr <- tree$right[i]
      left <- data[r, tree$variable_id[i]] <= cut[i]
      rows[[l]] <- r[left]
      rows[[rr]] <- r[!left]
      below[c(l, rr)] <- below[i] || isTRUE(ties[i])
    }
  }
  cbind(n1 = n1, n2 = n2)
}

#' Node table of a comparison in data units
#'
#' One row per node of the reported partition tree, in the engine's node
#' order (see [qv_search()] for the engine's columns), with the cut and the
#' cell bounds mapped back to the data's units.
#'
#' Columns added to the engine's table: `variable` (name of the cut
#' variable), `cut` (the cut in data units: a value at most `cut` lies in the
#' left child), `cut_splits_ties` (`TRUE` when the cut falls among
#' observations tied at the value `cut`: all of them count at or below the
#' cut here, while the search, which interleaves tied observations of the two
#' samples, counted part of them on each side; see [qv_mapping()]),
#' `left_n1`, `left_n2` (the left child's counts of each sample), `unit_n1`,
#' `unit_n2` (the counts the search scored, which differ from `n1`, `n2` only
#' below a cut among ties), and `lower_<variable>`, `upper_<variable>` for
#' every variable: the cell holds the observations with
#' `lower < value <= upper` on each variable (`-Inf` and `Inf` where the cell
#' is not bounded). The counts `n1`, `n2`, `left_n1` and `left_n2` are those
#' of the data under this rule.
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
#' observations of the cell that lie at or below the cut.
#'
#' @param fit A result of [quorvel()].
#' @param min_prob Smallest posterior probability of a difference to report.
#' @param n Largest number of regions to return.
#' @return A data frame, one row per region: `node_id`, `depth`, `region` (the
#'   cell's bounds as text, in data units), `variable` and `cut`,
#'   `cut_splits_ties` (the cut falls among tied values, see [qv_cells()]), the counts
#'   `n1` and `n2` of the cell, `share1_left`, `share2_left`,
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
  cells <- qv_cells(fit, "split")
  cells <- cells[!is.na(cells$prob_difference) & cells$prob_difference >= min_prob, , drop = FALSE]
  cells <- cells[order(-cells$prob_difference, cells$node_id), , drop = FALSE]
  cells <- utils::head(cells, n)
  bounds <- grep("^(lower|upper)_", names(cells))
  out <- data.frame(
    node_id = cells$node_id,
    depth = cells$depth,
    region = region_text(cells, fit$mapping$variables),
    variable = cells$variable,
    cut = cells$cut,
    cut_splits_ties = cells$cut_splits_ties,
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

# Cell bounds as text, one string per row: "a <= 2.1, 0.3 < b <= 4".
region_text <- function(cells, vars, digits = 4) {
  if (nrow(cells) == 0L) return(character(0))
  parts <- lapply(vars, function(v) {
    lo <- cells[[paste0("lower_", v)]]
    up <- cells[[paste0("upper_", v)]]
    f <- function(z) trimws(formatC(z, digits = digits, format = "g"))
    ifelse(is.finite(lo) & is.finite(up), paste0(f(lo), " < ", v, " <= ", f(up)),
           ifelse(is.finite(lo), paste0(v, " > ", f(lo)),
                  ifelse(is.finite(up), paste0(v, " <= ", f(up)), NA_character_)))
  })
  text <- do.call(mapply, c(list(FUN = function(...) {
    p <- c(...)
    p <- p[!is.na(p)]
    if (length(p) == 0L) "whole space" else paste(p, collapse = ", ")
  }, SIMPLIFY = TRUE, USE.NAMES = FALSE), parts))
  as.character(text)
}

