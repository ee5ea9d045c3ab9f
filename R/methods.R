# Node tables in data units, helpers, and the print, summary and plot methods
# of "quorvel" results.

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

#' Node table of a comparison in data units
#'
#' One row per node of the reported partition tree, in the engine's node
#' order (see [qv_search()] for the engine's columns), with the cut and the
#' cell bounds mapped back to the data's units.
#'
#' Columns added to the engine's table: `variable` (name of the cut
#' variable), `cut` (the cut in data units: a value at most `cut` lies in the
#' left child), `cut_splits_ties` (`TRUE` when the cut falls among
#' observations tied at the value `cut`, which were then divided between the
#' two sides at random, see [qv_mapping()]), `left_n1`, `left_n2` (the left
#' child's counts of each sample), and `lower_<variable>`, `upper_<variable>`
#' for every variable: the cell holds the observations with
#' `lower < value <= upper` on each variable (`-Inf` and `Inf` where the cell
#' is not bounded), up to tied observations at a bound that is a cut marked
#' in `cut_splits_ties`.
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
         split = cells[cells$left > 0L, , drop = FALSE],
         leaf = cells[cells$left == 0L, , drop = FALSE])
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
#'   cell's bounds as text, in data units), `variable` and `cut`, the counts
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

#' Score the reported tree of a comparison again
#'
#' Scores the best tree of a previous [quorvel()] result exactly with the
#' fixed-tree analysis [qv_fixed()], under the same or another prior, from
#' the node table's shape, counts, cut fractions and depths. The cuts stay
#' where the search put them; only the states are scored again. This shows
#' how the answer for the reported partition depends on the prior without a
#' new search.
#'
#' @param fit A result of [quorvel()].
#' @param prior Prior settings from [qv_prior()]; by default those of `fit`.
#'   Its `max_depth` must reach the deepest node of the tree.
#' @return A list with `log_evidence` (exact log evidence of this one tree,
#'   without the prior of its cuts), `prob_null` (posterior probability of
#'   no difference in this tree), `prior_null` (its prior probability),
#'   `log_bf` (log Bayes factor against the null for this tree) and `cells`
#'   (the node table of [qv_cells()] with the posterior columns
#'   `prob_difference`, `effect`, `a1`, `b1`, `a2`, `b2` recomputed).
#' @examples
#' set.seed(4)
#' fit <- quorvel(matrix(rnorm(300), ncol = 1), matrix(rnorm(300, 0.4), ncol = 1),
#'                control = qv_control(particles = 20))
#' qv_rescore(fit)$prob_null
#' qv_rescore(fit, prior = qv_prior(gamma = 0.3))$prob_null
#' @md
#' @export
qv_rescore <- function(fit, prior = fit$prior) {
  check_class(fit, "quorvel", "fit", "quorvel")
  prior <- as_settings(prior, "prior", qv_prior)
  cells <- fit$cells
  if (max(cells$depth) > prior$max_depth) {
    stop(sprintf("`prior` must have `max_depth` of at least %d, the depth of the tree",
                 max(cells$depth)), call. = FALSE)
  }
  scored <- qv_fixed(cells, prior = prior)
  cols <- c("prob_difference", "effect", "a1", "b1", "a2", "b2")
  cells[cols] <- scored$tree[cols]
  prior_null <- tree_prior_null(cells, prior)
  p <- scored$prob_null
  log_bf <- if (prior_null >= 1) 0 else
    (log1p(-p) - log(p)) - (log1p(-prior_null) - log(prior_null))
  list(log_evidence = scored$log_evidence, prob_null = p, prior_null = prior_null,
       log_bf = log_bf, cells = cells)
}

#' @rdname qv_cells
#' @param x A result of [quorvel()].
#' @param row.names,optional Not used.
#' @param ... Passed to `qv_cells()` (`which`).
#' @md
#' @export
as.data.frame.quorvel <- function(x, row.names = NULL, optional = FALSE, ...) {
  qv_cells(x, ...)
}

# ---- print and summary -------------------------------------------------------

search_diagnostics <- function(fit) {
  tr <- fit$search$trace
  s <- nrow(tr)
  data.frame(
    particles = fit$control$particles,
    steps = s,
    resamples = fit$search$resamples,
    final_ess = if (s > 0L) tr$ess[s] else fit$control$particles,
    final_unique_trees = if (s > 0L) tr$unique_trees[s] else 1L,
    proposals = fit$search$proposals
  )
}

#' Summarise a comparison
#'
#' @param object A result of [quorvel()].
#' @param n Number of regions to show: the split cells with the highest
#'   posterior probability of a difference.
#' @param ... Not used.
#' @return `summary()` returns an object of class `"summary.quorvel"`, a list
#'   with `prob_null`, `log_bf`, `prior_null`, `log_evidence`, `p_value`,
#'   `permutations`, the sample `labels`, sizes `n` and `dropped` rows,
#'   `regions` (from [qv_regions()] with `min_prob = 0`), `diagnostics`
#'   (particles, steps, resamples, final effective sample size, distinct
#'   trees at the end, proposals) and `call`. Its print method shows them.
#' @examples
#' set.seed(5)
#' fit <- quorvel(matrix(rnorm(400), ncol = 2), matrix(rnorm(400, 0.5), ncol = 2),
#'                control = qv_control(particles = 20))
#' summary(fit)
#' @md
#' @export
summary.quorvel <- function(object, n = 5, ...) {
  structure(list(
    call = object$call,
    prob_null = object$prob_null,
    log_bf = object$log_bf,
    prior_null = object$prior_null,
    log_evidence = object$log_evidence,
    p_value = object$p_value,
    permutations = object$permutations,
    labels = object$labels,
    n = object$n,
    dropped = object$dropped,
    variables = object$mapping$variables,
    regions = qv_regions(object, min_prob = 0, n = n),
    diagnostics = search_diagnostics(object)
  ), class = "summary.quorvel")
}

format_prob <- function(p) {
  if (is.na(p)) return("NA")
  if (p < 1e-4) return(format(signif(p, 2), scientific = TRUE))
  format(round(p, 4), nsmall = 4)
}

print_header <- function(x) {
  cat("Two-sample comparison on partition trees\n")
  cat(sprintf("Samples: %s (n = %d) and %s (n = %d); %d variable%s\n",
              x$labels[1], x$n[1], x$labels[2], x$n[2], length(x$variables),
              if (length(x$variables) == 1L) "" else "s"))
  if (sum(x$dropped) > 0L) {
    cat(sprintf("Dropped rows with NA, NaN or infinite values: %d (%s %d, %s %d%s)\n",
                sum(x$dropped), x$labels[1], x$dropped[1], x$labels[2], x$dropped[2],
                if (x$dropped[3] > 0L) sprintf(", missing group %d", x$dropped[3]) else ""))
  }
  cat(sprintf("P(same distribution | data) = %s\n", format_prob(x$prob_null)))
  cat(sprintf("Log Bayes factor against the null = %.3f (prior P(null) of the reported tree %s)\n",
              x$log_bf, format_prob(x$prior_null)))
  cat(sprintf("Log evidence = %.3f\n", x$log_evidence))
  if (x$permutations > 0L) {
    cat(sprintf("Permutation p-value = %s (%d permutations)\n",
                format(signif(x$p_value, 3)), x$permutations))
  }
}

print_regions <- function(regions) {
  if (nrow(regions) == 0L) {
    cat("  (no cut in the reported tree)\n")
    return(invisible())
  }
  cuts <- paste(regions$variable, "<=", trimws(formatC(regions$cut, digits = 4, format = "g")))
  w <- max(nchar(cuts), 3L)
  cat(sprintf("  %6s %7s %6s %6s  %-*s %6s %6s\n", "prob", "effect", "n1", "n2", w, "cut",
              "left1", "left2"))
  for (i in seq_len(nrow(regions))) {
    cat(sprintf("  %6.3f %7.3f %6d %6d  %-*s %5.0f%% %5.0f%%\n", regions$prob_difference[i],
                regions$effect[i], regions$n1[i], regions$n2[i], w, cuts[i],
                100 * regions$share1_left[i], 100 * regions$share2_left[i]))
    cat(sprintf("         cell: %s\n", regions$region[i]))
  }
}

#' @rdname summary.quorvel
#' @param x An object of class `"quorvel"` or `"summary.quorvel"`.
#' @md
#' @export
print.summary.quorvel <- function(x, ...) {
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  print_header(x)
  cat(sprintf("\nCells with the highest posterior probability of a difference (top %d):\n",
              nrow(x$regions)))
  cat("(n1, n2: observations of each sample in the cell; left1, left2: their shares at or below the cut)\n")
  print_regions(x$regions)
  d <- x$diagnostics
  cat(sprintf("\nSearch: %d particles, %d steps, %d resamples, final ESS %.1f, %d distinct trees at the end, %d proposals\n",
              d$particles, d$steps, d$resamples, d$final_ess, d$final_unique_trees,
              d$proposals))
  invisible(x)
}

#' @rdname summary.quorvel
#' @md
#' @export
print.quorvel <- function(x, ...) {
  s <- summary(x, n = 3)
  print_header(s)
  top <- s$regions[s$regions$prob_difference >= 0.5, , drop = FALSE]
  if (nrow(top) > 0L) {
    cat("Most probable differences:\n")
    for (i in seq_len(nrow(top))) {
      cat(sprintf("  P = %.3f in [%s], cut %s <= %s: %.0f%% of %s vs %.0f%% of %s at or below\n",
                  top$prob_difference[i], top$region[i], top$variable[i],
                  trimws(formatC(top$cut[i], digits = 4, format = "g")), 100 * top$share1_left[i], s$labels[1],
                  100 * top$share2_left[i], s$labels[2]))
    }
  } else {
    cat("No cell with a posterior probability of a difference of 0.5 or more.\n")
  }
  invisible(x)
}

# ---- plots ------------------------------------------------------------------

#' Plot a comparison
#'
#' `type = "partition"` draws the observations of two variables, the two
#' samples in two colours and symbols, over the reported partition: every
#' split cell is shaded in proportion to its posterior probability of a
#' difference (nested cells add up), and the cuts on the two variables are
#' drawn as lines inside their cells, darker and thicker the more probable the
#' difference at that cut. Cells cut on other variables are shown
#' by their projection on the two variables. With one variable, the second
#' axis separates the samples. `type = "diagnostics"` draws the search's
#' effective sample size and number of distinct trees per step.
#'
#' @param x A result of [quorvel()].
#' @param type `"partition"` or `"diagnostics"`.
#' @param vars Two variables (names or column numbers) to draw.
#' @param scale `"data"` draws in the data's units, `"unit"` on the rank
#'   scale the search works on (clearer for skewed variables).
#' @param col,pch Colours and symbols of the two samples.
#' @param shade Colour of the shading of cells with a difference.
#' @param ... Passed to [graphics::plot.default()] (for example `main`).
#' @return `x`, invisibly.
#' @examples
#' set.seed(6)
#' x <- matrix(rnorm(400), ncol = 2)
#' y <- matrix(rnorm(400), ncol = 2)
#' y[, 1] <- y[, 1] + 1
#' fit <- quorvel(x, y, control = qv_control(particles = 20))
#' plot(fit)
#' plot(fit, type = "diagnostics")
#' @md
#' @export
plot.quorvel <- function(x, type = c("partition", "diagnostics"), vars = c(1, 2),
                         scale = c("data", "unit"),
                         col = c("#1F78B4", "#E6550D"), pch = c(1, 3),
                         shade = "#D7301F", ...) {
  type <- check_choice(type, c("partition", "diagnostics"), "type")
  scale <- check_choice(scale, c("data", "unit"), "scale")
  if (type == "diagnostics") {
    plot_diagnostics(x, ...)
  } else {
    plot_partition(x, vars, scale, col, pch, shade, ...)
  }
  invisible(x)
}

plot_partition <- function(fit, vars, scale, col, pch, shade, ...) {
  mapping <- fit$mapping
  d <- length(mapping$variables)
  one <- d == 1L
  if (one) {
    j <- c(1L, NA)
  } else {
    if (length(vars) != 2L) stop_arg("vars", "two variables")
    j <- c(variable_index(mapping, vars[[1]]), variable_index(mapping, vars[[2]]))
    if (j[1] == j[2]) stop_arg("vars", "two different variables")
  }
  cells <- fit$cells
  unit <- scale == "unit"
  pts <- if (unit) fit$unit else fit$data
  b <- unit_bounds(cells, d)
  bound <- function(side, k) {
    if (unit) return(b[[side]][, k])
    cells[[paste0(if (side == "lo") "lower_" else "upper_", mapping$variables[k])]]
  }
  px <- pts[, j[1]]
  py <- if (one) fit$group + stats::runif(length(px), -0.3, 0.3) else pts[, j[2]]
  labs <- mapping$variables[j[1]]
  ylab <- if (one) "sample" else mapping$variables[j[2]]
  if (unit) {
    labs <- paste(labs, "(rank scale)")
    if (!one) ylab <- paste(ylab, "(rank scale)")
  }
  old <- graphics::par(mar = c(4.5, 4.5, 5.5, 1))
  on.exit(graphics::par(old))
  graphics::plot(px, py, type = "n", xlab = labs, ylab = ylab, yaxt = if (one) "n" else "s", ...)
  if (one) graphics::axis(2, at = c(0, 1), labels = fit$labels)
  usr <- graphics::par("usr")
  clip <- function(v, lo, hi) pmin(pmax(v, lo), hi)
  split <- which(cells$left > 0L & !is.na(cells$prob_difference))
  split <- split[order(cells$depth[split])]
  rgb <- grDevices::col2rgb(shade) / 255
  alpha <- 0.35
  for (i in split) {
    p <- cells$prob_difference[i]
    x0 <- clip(bound("lo", j[1])[i], usr[1], usr[2])
    x1 <- clip(bound("hi", j[1])[i], usr[1], usr[2])
    y0 <- if (one) usr[3] else clip(bound("lo", j[2])[i], usr[3], usr[4])
    y1 <- if (one) usr[4] else clip(bound("hi", j[2])[i], usr[3], usr[4])
    if (p >= 0.01) {
      graphics::rect(x0, y0, x1, y1, border = NA,
                     col = grDevices::rgb(rgb[1], rgb[2], rgb[3], alpha = alpha * p))
    }
    v <- cells$variable_id[i]
    c_at <- if (unit) cells$cut_unit[i] else cells$cut[i]
    lwd <- 0.6 + 2 * p
    lcol <- if (p >= 0.5) "grey15" else "grey70"
    if (v == j[1]) {
      graphics::segments(c_at, y0, c_at, y1, col = lcol, lwd = lwd)
    } else if (!one && v == j[2]) {
      graphics::segments(x0, c_at, x1, c_at, col = lcol, lwd = lwd)
    }
  }
  cex <- if (length(px) > 2000) 0.35 else if (length(px) > 500) 0.55 else 0.8
  grp <- fit$group + 1L
  graphics::points(px, py, col = col[grp], pch = pch[grp], cex = cex)
  keys <- c(0.25, 0.5, 1)
  graphics::legend("bottom", inset = c(0, 1), xpd = TRUE, horiz = TRUE, bty = "n",
                   legend = c(fit$labels, sprintf("P(diff) %.2g", keys)),
                   col = c(col, rep(NA, 3)), pch = c(pch, rep(NA, 3)),
                   fill = c(NA, NA, grDevices::rgb(rgb[1], rgb[2], rgb[3], alpha * keys)),
                   border = c(NA, NA, rep("grey40", 3)), cex = 0.8)
}

plot_diagnostics <- function(fit, ...) {
  tr <- fit$search$trace
  if (nrow(tr) == 0L) {
    stop("`x` has no search steps to draw: the tree was never cut", call. = FALSE)
  }
  old <- graphics::par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
  on.exit(graphics::par(old))
  n <- fit$control$particles
  graphics::plot(tr$step, tr$ess, type = "l", ylim = c(0, n), xlab = "step",
                 ylab = "effective sample size", main = "ESS before resampling", ...)
  rs <- tr$resampled == 1L
  graphics::points(tr$step[rs], tr$ess[rs], pch = 19, cex = 0.5, col = "#E6550D")
  graphics::abline(h = fit$control$ess_threshold * n, lty = 2, col = "grey50")
  graphics::legend("bottomright", legend = c("resampled", "threshold"), pch = c(19, NA),
                   lty = c(NA, 2), col = c("#E6550D", "grey50"), bty = "n", cex = 0.8)
  graphics::plot(tr$step, tr$unique_trees, type = "l", ylim = c(0, n), xlab = "step",
                 ylab = "distinct trees", main = "Distinct trees after each step", ...)
  graphics::lines(tr$step, tr$root_ancestors, lty = 2, col = "#1F78B4")
  graphics::legend("bottomright", legend = c("trees", "root ancestors"), lty = c(1, 2),
                   col = c("black", "#1F78B4"), bty = "n", cex = 0.8)
}
