# Print, summary and plot of "quorvel_groups" results: the comparison of
# every pair of groups.

format_group_table <- function(table, permutations) {
  out <- data.frame(
    pair = paste(table$group1, "vs", table$group2),
    n1 = table$n1, n2 = table$n2,
    `P(same)` = vapply(table$prob_null, format_prob, character(1)),
    `log BF` = sprintf("%.3f", table$log_bf),
    check.names = FALSE, stringsAsFactors = FALSE
  )
  if (permutations > 0L) {
    out$`p-value` <- format(signif(table$p_value, 3))
    out$adjusted <- format(signif(table$p_adjusted, 3))
  }
  # The posterior answer beside the p-values, graded as in the two-sample print.
  out$evidence <- short_evidence(table$log_bf)
  out
}

print_groups_header <- function(x) {
  k <- length(x$labels)
  cat(sprintf("Comparison of %d groups on partition trees\n", k))
  cat(sprintf("Groups: %s; %d variable%s\n",
              paste(sprintf("%s (n = %d)", x$labels, x$n), collapse = ", "),
              length(x$variables), if (length(x$variables) == 1L) "" else "s"))
  if (sum(x$dropped) > 0L) {
    what <- c(x$labels, "missing group")
    cat(sprintf("Dropped rows with NA, NaN or infinite values: %d (%s)\n", sum(x$dropped),
                paste(what[x$dropped > 0L], x$dropped[x$dropped > 0L], collapse = ", ")))
  }
  if (!is.null(x$strata)) {
    cat(sprintf("Within %d strata: each pair of groups is compared within the strata that hold both\n",
                x$strata))
  }
  npair <- nrow(x$table)
  if (is.null(x$reference)) {
    cat(sprintf("Pairs: all %d pairs of groups\n", npair))
  } else {
    cat(sprintf("Pairs: each group against the reference %s (%d pairs)\n", x$reference, npair))
  }
  print_groups_p_values(x, npair)
}

# The table of pairs and what its posterior columns are.
print_group_table <- function(x) {
  print(format_group_table(x$table, x$permutations), row.names = FALSE, right = TRUE)
  cat("(P(same): P(same distribution) at even prior odds, 1 / (1 + Bayes factor); evidence: the\n",
      " side the Bayes factor favours, the samples differ or are the same, and its grade on the\n",
      " scale of Kass & Raftery 1995)\n", sep = "")
}

# Where the p-values come from, and whether the permutations can give an
# adjusted p-value below 0.05 for this many pairs.
print_groups_p_values <- function(x, npair) {
  f <- permutation_floor(npair, x$permutations, x$p_adjust)
  if (x$permutations == 0L) {
    cat(sprintf("Permutation p-values: not computed; `permutations = %d` gives p-values adjusted by \"%s\" that can fall below 0.05\n",
                max(99L, f$needed), x$p_adjust))
    return(invisible())
  }
  cat(sprintf("p-values from %d permutations per pair, adjusted by \"%s\" over %d pairs\n",
              x$permutations, x$p_adjust, npair))
  if (f$floor >= 0.05) {
    cat(sprintf("  No adjusted p-value can be below %s with %d permutations; `permutations = %d` would allow one below 0.05.\n",
                format(signif(f$floor, 3)), x$permutations, f$needed))
    cat("  The posterior answer (P(same), log BF, evidence) has no such floor.\n")
  }
}

#' Print, summarise and plot a comparison of several groups
#'
#' A grouping with more than two values gives [quorvel()] one comparison per
#' pair of groups, an ordinary `"quorvel"` fit each, gathered in an object of
#' class `"quorvel_groups"`. `print()` shows the table of pairs, `summary()`
#' adds the cell of each pair with the highest posterior probability of a
#' difference, and `plot()` draws P(same distribution) at even prior odds of
#' every pair as a matrix of groups.
#'
#' @param x,object A result of [quorvel()] with more than two groups (or its
#'   summary, for the summary's print method).
#' @param ... Not used by `print()` and `summary()`; passed to
#'   [graphics::title()] by `plot()` (for example `main`).
#' @return `print()` and `plot()` return `x` invisibly. `summary()` returns an
#'   object of class `"summary.quorvel_groups"`, a list with `table`,
#'   `labels`, `n`, `dropped`, `variables`, `reference`, `p_adjust`,
#'   `permutations`, `call` and `regions`: one row per pair with its most
#'   probable cell (`prob_difference`, `region`, `variable`, `cut`,
#'   `cut_moved`, `n1`, `n2`, `share1_left`, `share2_left` as in
#'   [qv_regions()]; `NA` when the pair's tree has no cut). The table's
#'   `prob_null` is the pair's P(same distribution) at even prior odds.
#'
#'   The table prints each pair's posterior answer beside its p-values: the
#'   side its Bayes factor favours and the factor's grade on the scale of
#'   Kass and Raftery (1995, see [summary.quorvel()]). When the number of
#'   permutations cannot give an adjusted p-value below 0.05 for the number
#'   of pairs (for Holm's method the smallest possible is pairs / (B + 1)),
#'   `quorvel()` warns and the print says so, with the number that would.
#' @seealso [quorvel()] for the table and the fits in the object.
#' @examples
#' set.seed(7)
#' d <- data.frame(a = rnorm(300), b = rnorm(300),
#'                 batch = rep(c("p", "q", "r"), each = 100))
#' d$a[d$batch == "r"] <- d$a[d$batch == "r"] + 1
#' fits <- quorvel(cbind(a, b) ~ batch, data = d,
#'                 control = qv_control(particles = 20))
#' fits
#' summary(fits)
#' plot(fits)
#' @md
#' @export
print.quorvel_groups <- function(x, ...) {
  print_groups_header(x)
  print_group_table(x)
  invisible(x)
}

#' @rdname print.quorvel_groups
#' @md
#' @export
summary.quorvel_groups <- function(object, ...) {
  regions <- lapply(object$fits, function(fit) {
    top <- qv_regions(fit, min_prob = 0, n = 1)
    if (nrow(top) == 0L) {
      return(data.frame(prob_difference = NA_real_, region = NA_character_,
                        variable = NA_character_, cut = NA_real_, cut_moved = NA,
                        n1 = NA_integer_, n2 = NA_integer_, share1_left = NA_real_,
                        share2_left = NA_real_, stringsAsFactors = FALSE))
    }
    top[, c("prob_difference", "region", "variable", "cut", "cut_moved", "n1", "n2",
            "share1_left", "share2_left")]
  })
  regions <- cbind(object$table[, c("group1", "group2")], do.call(rbind, regions))
  rownames(regions) <- NULL
  structure(c(object[c("table", "labels", "n", "dropped", "variables", "strata", "reference",
                       "p_adjust", "permutations", "call")], list(regions = regions)),
            class = "summary.quorvel_groups")
}

#' @rdname print.quorvel_groups
#' @md
#' @export
print.summary.quorvel_groups <- function(x, ...) {
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  print_groups_header(x)
  print_group_table(x)
  cat("\nMost probable difference of each pair (P: the posterior probability at even prior odds\n")
  cat("that the pair's samples differ within the cell):\n")
  r <- x$regions
  for (i in seq_len(nrow(r))) {
    if (is.na(r$prob_difference[i])) {
      cat(sprintf("  %s vs %s: no cut in the reported tree\n", r$group1[i], r$group2[i]))
      next
    }
    cat(sprintf("  %s vs %s: %s\n", r$group1[i], r$group2[i], region_lines(r[i, ])))
  }
  invisible(x)
}

#' @rdname print.quorvel_groups
#' @param col Colours from a small to a large P(same distribution).
#' @details `plot()` draws one square per compared pair, in both triangles of
#'   the matrix, coloured and labelled by the pair's P(same distribution) at
#'   even prior odds (dark: a difference is probable); with permutations the
#'   adjusted p-value is written below it, both as `print()` shows them.
#'   Pairs not compared (against a reference) and the diagonal stay blank.
#'   The group labels take the room they need at the device's size; column
#'   labels wider than a column stand upright.
#' @md
#' @export
plot.quorvel_groups <- function(x, col = grDevices::hcl.colors(20, "Reds 3"), ...) {
  k <- length(x$labels)
  tab <- x$table
  i <- match(tab$group1, x$labels)
  j <- match(tab$group2, x$labels)
  m <- matrix(NA_real_, k, k)
  m[cbind(i, j)] <- m[cbind(j, i)] <- tab$prob_null
  # The margins are set after plot.new(), where they belong to the drawing
  # and are measured on the device in use.
  graphics::plot.new()
  room <- label_room(x$labels, max(min(1, 5 / k), 0.7))
  old <- graphics::par(mai = c(0.35, room$left, room$top, 5.5 * graphics::par("csi")))
  on.exit(graphics::par(old))
  graphics::plot.window(c(0.5, k + 0.5), c(0.5, k + 0.5), xaxs = "i", yaxs = "i")
  # Row r of the matrix is drawn at height k + 1 - r, so the first group is on top.
  graphics::image(seq_len(k), seq_len(k), t(m)[, k:1, drop = FALSE], zlim = c(0, 1),
                  col = col, add = TRUE, useRaster = FALSE)
  usr <- graphics::par("usr")
  line <- diff(graphics::grconvertX(c(0, 0.4 * graphics::par("csi")), "inches", "user"))
  graphics::text(usr[1] - line, k:1, x$labels, adj = c(1, 0.5), cex = room$cex, xpd = NA)
  up <- diff(graphics::grconvertY(c(0, 0.4 * graphics::par("csi")), "inches", "user"))
  graphics::text(seq_len(k), usr[4] + up, x$labels, adj = if (room$turn) c(0, 0.5) else c(0.5, 0),
                 srt = if (room$turn) 90 else 0, cex = room$cex, xpd = NA)
  done <- which(!is.na(m), arr.ind = TRUE)
  graphics::rect(done[, 2] - 0.5, k + 1 - done[, 1] - 0.5, done[, 2] + 0.5,
                 k + 1 - done[, 1] + 0.5, border = "white", lwd = 2)
  value <- m[done]
  ink <- ifelse(value < 0.5, "white", "black")
  # The numbers as the printed table shows them.
  lines <- vapply(value, format_prob, character(1))
  if (x$permutations > 0L) {
    adj <- matrix(NA_character_, k, k)
    adj[cbind(i, j)] <- adj[cbind(j, i)] <- format(signif(tab$p_adjusted, 3))
    lines <- paste0(lines, "\np adj ", trimws(adj[done]))
  }
  # As large as fits a square, at most the labels' size.
  square <- graphics::par("pin") / k
  fits <- min(0.75 * square[1] / max(graphics::strwidth(lines, "inches")),
              0.8 * square[2] / max(graphics::strheight(lines, "inches")))
  graphics::text(done[, 2], k + 1 - done[, 1], lines, col = ink, cex = min(1, fits))
  dots <- list(...)
  if (is.null(dots$line)) dots$line <- room$top / graphics::par("csi") - 1.6
  do.call(graphics::title, dots)
  graphics::mtext("P(same distribution) by pair, at even prior odds", side = 1, line = 0.6,
                  cex = 0.8)
  key_colours(col)
  invisible(x)
}

# Margins (inches) for the group labels beside and above the matrix, at the
# size of the device: the row labels take their own width; the column labels
# stand upright when they are wider than a column. Labels too long for a
# third of the figure are drawn smaller rather than clipped.
label_room <- function(labels, cex) {
  fin <- graphics::par("fin")
  csi <- graphics::par("csi")
  widest <- max(graphics::strwidth(labels, "inches", cex = cex))
  cex <- cex * min(1, fin[1] / 3 / widest)
  widest <- max(graphics::strwidth(labels, "inches", cex = cex))
  left <- widest + 0.8 * csi
  column <- (fin[1] - left - 5.5 * csi) / length(labels)
  turn <- widest > 0.95 * column
  # The labels, a gap of 0.4 lines, and two lines for a title above them.
  top <- (if (turn) widest else csi * cex) + 2.4 * csi
  list(cex = cex, left = left, top = top, turn = turn)
}

# A vertical colour key in the right margin, from P(same) 0 at the bottom
# to 1 at the top.
key_colours <- function(col) {
  usr <- graphics::par("usr")
  n <- length(col)
  # Placed in text lines of the margin, so that it fits at any device size.
  line <- diff(graphics::grconvertX(c(0, graphics::par("csi")), "inches", "user"))
  x0 <- usr[2] + 0.6 * line
  x1 <- x0 + line
  y <- seq(usr[3], usr[4], length.out = n + 1L)
  graphics::rect(x0, y[-(n + 1L)], x1, y[-1L], col = col, border = NA, xpd = TRUE)
  graphics::rect(x0, usr[3], x1, usr[4], border = "grey40", xpd = TRUE)
  at <- c(0, 0.25, 0.5, 0.75, 1)
  graphics::text(x1, usr[3] + at * (usr[4] - usr[3]), format(at), pos = 4, cex = 0.75,
                 xpd = TRUE)
  graphics::text((x0 + x1) / 2, usr[4], "P(same)", pos = 3, cex = 0.75, xpd = TRUE)
}
