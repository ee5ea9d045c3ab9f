# Plots of "quorvel" results.

#' Plot a comparison
#'
#' `type = "partition"` answers "where do the samples differ, and which one
#' has more there". It draws the observations of two variables, each sample in
#' its own colour and symbol, over the cells of the reported partition. Each
#' cell is filled with the colour (from `fill`) of the sample that is denser
#' there, each sample's density taken relative to its size, more opaque the
#' larger the ratio of the two samples' shares of the cell, up to a ratio of
#' 4 (the key shows ratios 1.5, 2 and 4): the shares are the data's (each
#' count plus a half, so that an empty cell stays finite), so a cell
#' holding the same share of each sample is not filled. Only cells below a
#' cell with a probable difference (a posterior probability of a difference
#' within it of 0.5 or more, see [qv_cells()]) are filled; elsewhere the
#' data give no reason to read the shares as a difference, and the cells
#' stay white. Cells cut on variables that are not drawn overlap on the
#' drawn ones; there the fill shows their average log ratio weighted by
#' their observations.
#'
#' The cuts on the drawn variables are lines inside their cells, dark and
#' thick when the cell's probability of a difference is 0.5 or more
#' ("probable cut" in the key), light and thin otherwise. A cell with a
#' probable difference cut along a variable that is not drawn has a dashed
#' outline. With one variable (a one-variable fit, or one entry in `vars`)
#' the second axis separates the samples and the cells are intervals.
#'
#' Every point lies on the side of each cut on which the model counted it
#' (no cut lies among tied values, see [qv_cells()]). On the data scale each
#' observation is drawn at its own value, and a cut half way between the
#' last observation at or below it and the first above it. On the rank scale
#' the observations are at the positions the search scored (see
#' [qv_mapping()]); within a block of tied values, rows on the same side of
#' every cut are drawn in a fixed scrambled order on each variable, which
#' changes no count the model used but keeps ties on two variables from
#' being drawn as diagonal lines.
#'
#' When the reported tree was found on principal components (see the
#' section Directions of [quorvel()]), the components take the variables'
#' place by default: the points are the component scores, and `vars` may
#' name components (`"PC1"`, ...; [qv_directions()] tells what they are) or
#' the data's own variables. In the data's variables the cells, which are
#' not boxes there, are not drawn as areas: each observation is drawn at its
#' values with its sample's colour and symbol, over a disc in the colour its
#' cell takes in the partition over the components (the fill described
#' above; no disc where no difference is probable). When every component
#' the tree cuts on involves only the two variables drawn (as with two
#' variables), each cut is also drawn, as the segment of its line
#' `a x + b y + c = cut` inside its cell. The rank scale there is that of the
#' components, so `scale` must be `"data"`.
#'
#' `type = "importance"` draws a bar chart of each variable's posterior
#' probability, at even prior odds, that the samples differ at a cut on it
#' (see [qv_importance()]), for at most the 20 most important variables with
#' a probability of 0.0005 or more, and says above the bars how many it
#' leaves out.
#'
#' `type = "diagnostics"` draws the search's effective sample size and the
#' number of distinct trees per step (a reported analysis summed exactly
#' over every tree has no search, and the plot says so). A search that never cut the tree (for
#' example on samples smaller than the prior's `min_node`) has no steps; the
#' panels then say so.
#'
#' @param x A result of [quorvel()].
#' @param type `"partition"`, `"importance"` or `"diagnostics"`.
#' @param vars One or two variables (names or column numbers) to draw, the
#'   first on the horizontal axis. By default the two most important ones by
#'   [qv_importance()]. On a fit reported on principal components, names of
#'   components or of the data's variables (two of the same kind), or
#'   numbers of components.
#' @param scale `"data"` draws in the data's units, `"unit"` on the rank
#'   scale the search works on (clearer for skewed variables).
#' @param col,pch Colours and symbols of the points of sample 1 and sample 2.
#' @param fill Colours of the cells where sample 1 and where sample 2 is the
#'   denser one.
#' @param ... Graphical parameters and labels: `xlab`, `ylab`, `main`, `cex`
#'   (the points' size) and those of [graphics::plot.default()] for
#'   `"partition"`; those of [graphics::barplot()] for `"importance"`; for
#'   `"diagnostics"` those of [graphics::plot.default()], where `xlab`,
#'   `ylab` and `main` may hold two values, one per panel.
#' @return `x`, invisibly.
#' @seealso [qv_importance()], [qv_regions()].
#' @examples
#' set.seed(6)
#' x <- matrix(rnorm(600), ncol = 3)
#' y <- matrix(rnorm(600), ncol = 3)
#' y[, 2] <- y[, 2] + 1
#' fit <- quorvel(x, y, control = qv_control(particles = 20))
#' plot(fit)
#' plot(fit, vars = c("V1", "V3"), main = "Variables without a difference")
#' plot(fit, type = "importance")
#' plot(fit, type = "diagnostics")
#'
#' # Cells on the principal components, drawn in the data's variables.
#' z <- rnorm(400)
#' xy <- cbind(a = z + rnorm(400, sd = 0.2), b = z + rnorm(400, sd = 0.2))
#' group <- rep(0:1, each = 200)
#' xy[group == 1, "a"] <- xy[group == 1, "a"] + 0.3
#' pc <- quorvel(xy, group = group, directions = "components")
#' plot(pc)
#' plot(pc, vars = c("a", "b"))
#' @md
#' @export
plot.quorvel <- function(x, type = c("partition", "importance", "diagnostics"), vars = NULL,
                         scale = c("data", "unit"),
                         col = c("#1F78B4", "#E6550D"), pch = c(1, 3), fill = col, ...) {
  type <- check_choice(type, c("partition", "importance", "diagnostics"), "type")
  scale <- check_choice(scale, c("data", "unit"), "scale")
  check_pair(col, "col", "two colours")
  check_pair(pch, "pch", "two plotting symbols")
  check_pair(fill, "fill", "two colours")
  switch(type,
         partition = plot_partition(x, vars, scale, col, pch, fill, ...),
         importance = plot_importance(x, ...),
         diagnostics = plot_diagnostics(x, ...))
  invisible(x)
}

# Largest opacity of the shading, reached where one sample's density is at
# least `max_ratio` times the other's.
max_alpha <- 0.55
max_ratio <- 4
# Size of the mark beneath a point, relative to the point's symbol.
mark_size <- 2

# The two variables with the most probable differences (one for a
# one-variable fit).
default_vars <- function(fit) {
  variables <- fit$mapping$variables
  top <- qv_importance(fit)$variable[seq_len(min(2L, length(variables)))]
  match(top, variables)
}

plot_partition <- function(fit, vars, scale, col, pch, fill, ...) {
  data_variables <- if (analysis_of(fit$reported)$space == "components") fit$variables
  chosen <- if (is.null(vars)) {
    list(j = default_vars(fit), data = FALSE)
  } else {
    check_plot_vars(vars, fit$mapping$variables, data_variables)
  }
  if (!chosen$data) return(plot_searched_space(fit, chosen$j, scale, col, pch, fill, ...))
  if (scale == "unit") {
    stop_arg("scale", "\"data\" for variables of the data: the search ranked the components")
  }
  plot_data_variables(fit, chosen$j, col, pch, fill, ...)
}

# The partition over the variables the search cut on: the data's own, or
# the component scores.
plot_searched_space <- function(fit, j, scale, col, pch, fill, ...) {
  dots <- list(...)
  mapping <- fit$mapping
  one <- length(j) == 1L
  unit <- scale == "unit"
  cells <- fit$cells
  ub <- unit_bounds(cells, length(mapping$variables))
  # Observations, cuts and cell bounds of the k-th drawn variable, placed by
  # the unit positions the search scored.
  place <- function(k) drawn_positions(fit, j[k], unit)
  px_at <- place(1L)
  bx <- list(lo = px_at$cut(ub$lo[, j[1]]), hi = px_at$cut(ub$hi[, j[1]]))
  px <- px_at$points
  if (!one) {
    py_at <- place(2L)
    by <- list(lo = py_at$cut(ub$lo[, j[2]]), hi = py_at$cut(ub$hi[, j[2]]))
  }
  spread <- band_spread(length(px))
  py <- if (one) fit$group + 0.6 * spread else py_at$points
  # Cells found on principal components are drawn over the scores.
  suffix <- paste0(design_axis_note(fit$design), if (unit) {
    " (rank scale)"
  } else {
    analysis_of(fit$reported)$axis_note
  })
  labels <- list(xlab = paste0(mapping$variables[j[1]], suffix),
                 ylab = if (one) design_samples_axis(fit$design) else paste0(mapping$variables[j[2]], suffix))
  old <- graphics::par(mar = partition_margins(dots))
  on.exit(graphics::par(old))
  cex <- partition_window(px, py, labels, one, band_labels(fit), dots)
  usr <- graphics::par("usr")
  clip <- function(v, lo, hi) pmin(pmax(v, lo), hi)
  x0 <- clip(bx$lo, usr[1], usr[2])
  x1 <- clip(bx$hi, usr[1], usr[2])
  y0 <- if (one) rep(usr[3], nrow(cells)) else clip(by$lo, usr[3], usr[4])
  y1 <- if (one) rep(usr[4], nrow(cells)) else clip(by$hi, usr[3], usr[4])
  p <- cells$prob_difference
  split <- which(is_split(cells) & is.finite(p))
  drawn <- split[cells$variable_id[split] %in% j]
  shade_ratio(cells, fit$n, x0, x1, y0, y1, fill)
  for (i in drawn) {
    if (cells$variable_id[i] == j[1]) {
      at <- px_at$cut(cells$cut_unit[i])
      cut_line(at, y0[i], at, y1[i], p[i])
    } else {
      at <- py_at$cut(cells$cut_unit[i])
      cut_line(x0[i], at, x1[i], at, p[i])
    }
  }
  elsewhere <- setdiff(split, drawn)
  elsewhere <- elsewhere[p[elsewhere] >= probable]
  if (length(elsewhere) > 0L) {
    graphics::rect(x0[elsewhere], y0[elsewhere], x1[elsewhere], y1[elsewhere],
                   border = "grey20", lty = 2, lwd = 1 + 1.5 * p[elsewhere])
  }
  draw_observations(px, py, fit$group, spread, col, pch, cex)
  partition_key(band_labels(fit), col, pch, fill, solid = any(p[drawn] >= probable),
                dashed = length(elsewhere) > 0L)
}

# Cells found on principal components, drawn in the data's own variables:
# each observation at its values, marked beneath its symbol with the colour
# its leaf takes in the partition over the components (the density ratio of
# shade_ratio()). Where every component the tree cuts on involves only the
# two variables drawn, each cut is the segment of its line within its cell.
plot_data_variables <- function(fit, j, col, pch, fill, ...) {
  dots <- list(...)
  components <- fit$components
  vars <- fit$variables[j]
  one <- length(j) == 1L
  cells <- fit$cells
  px <- data_values(components, fit$data, vars[1])
  spread <- band_spread(length(px))
  py <- if (one) fit$group + 0.6 * spread else data_values(components, fit$data, vars[2])
  labels <- list(xlab = vars[1], ylab = if (one) "sample" else vars[2])
  old <- graphics::par(mar = partition_margins(dots))
  on.exit(graphics::par(old))
  cex <- partition_window(px, py, labels, one, band_labels(fit), dots)
  p <- cells$prob_difference
  # No lines unless the tree's cuts are lines in this plane.
  lines <- if (!one) cut_segments(cells, components, vars, graphics::par("usr"))
  if (is.null(lines)) lines <- data.frame(node = integer(0), x0 = numeric(0))
  lines <- lines[!is.na(lines$x0) & is.finite(p[lines$node]), , drop = FALSE]
  for (s in seq_len(nrow(lines))) {
    cut_line(lines$x0[s], lines$y0[s], lines$x1[s], lines$y1[s], p[lines$node[s]])
  }
  mark <- ratio_colours(share_log_ratio(cells, fit$n), fill, solid = TRUE)[row_leaves(cells, fit$data)]
  marked <- which(!is.na(mark))
  o <- marked[order(spread[marked])]
  graphics::points(px[o], py[o], pch = 16, col = mark[o], cex = mark_size * cex)
  draw_observations(px, py, fit$group, spread, col, pch, cex)
  partition_key(band_labels(fit), col, pch, fill, solid = any(p[lines$node] >= probable),
                dashed = FALSE, marks = TRUE)
}

# What an axis of a design within strata shows: for pairs the difference of
# sample 2 minus sample 1, its size in one variable and oriented in
# several (see paired_design()); within strata the position within the
# stratum.
design_axis_note <- function(design) {
  if (is.null(design)) return("")
  given <- design$samples
  if (!is_paired(design)) return(" (position within its stratum)")
  if (is.null(design$direction)) return(sprintf(": |%s - %s|", given[2], given[1]))
  sprintf(": %s - %s, oriented", given[2], given[1])
}

design_samples_axis <- function(design) if (is_paired(design)) "pairs" else "sample"

# The names of the two bands of a plot of one variable: the samples, or for
# pairs "2 lower" and "2 higher".
band_labels <- function(fit) {
  if (!is_paired(fit$design)) return(fit$labels)
  sub("^pairs with ", "", fit$labels)
}

# With one variable the samples lie in two bands, spread by a fixed
# low-discrepancy sequence rather than random jitter, which would change
# the user's random number stream and the picture from call to call. The
# same sequence orders the points drawn.
band_spread <- function(n) (seq_len(n) * 0.6180339887) %% 1 - 0.5

# Room above the plotting region for the key, and for a title when given.
partition_margins <- function(dots) c(4.5, 4.5, if (is.null(dots$main)) 3.2 else 5.6, 1)

# The axes, labels and window of a partition plot, nothing drawn inside;
# the user's graphical parameters in `dots` override the labels. The size
# of the points.
partition_window <- function(px, py, labels, one, sample_labels, dots) {
  cex <- if (is.null(dots$cex)) point_size(length(px)) else dots$cex
  dots$cex <- NULL
  # Both bands, also when one sample has no rows (pairs whose signs agree).
  if (one) {
    labels$yaxt <- "n"
    labels$ylim <- c(-0.3, 1.3)
  }
  args <- utils::modifyList(labels, dots)
  do.call(graphics::plot, c(list(x = px, y = py, type = "n"), args))
  if (one && identical(args$yaxt, "n")) graphics::axis(2, at = c(0, 1), labels = sample_labels)
  cex
}

# A cut, dark and thick when its difference is probable, light and thin
# otherwise.
cut_line <- function(x0, y0, x1, y1, p) {
  sure <- p >= probable
  graphics::segments(x0, y0, x1, y1, col = if (sure) "grey20" else "grey75",
                     lwd = if (sure) 1 + 1.5 * p else 0.7)
}

# Both samples in one interleaved order, so that neither covers the other.
draw_observations <- function(px, py, group, spread, col, pch, cex) {
  o <- order(spread)
  grp <- group[o] + 1L
  graphics::points(px[o], py[o], col = col[grp], pch = pch[grp], cex = cex)
}

# ---- where observations and cuts are drawn ---------------------------------------------

# Where variable j is drawn: `points`, the position of every observation,
# and `cut(u)`, the position of a cut or cell bound at unit position u. No
# cut lies among tied values (see settle_tied_cuts()), so every observation
# lies on the side of each cut where the search counted it.
# * On the data scale every observation is drawn at its own value, and a cut
#   half way between the last value at or below it and the first above it,
#   so that no observation lies on the line.
# * On the rank scale the observations are at the unit positions the search
#   scored, the pooled sample being the grid (1:n - 0.5) / n. Within a block
#   of tied values, the rows that lie between the same two cuts on j swap
#   positions into a fixed scrambled order of their own: the search saw only
#   which cell each row is in, so nothing it scored changes, while rows no
#   longer keep one order on every variable, which drew ties as diagonal
#   lines.
drawn_positions <- function(fit, j, unit) {
  u <- fit$positions[, j]
  n <- length(u)
  grid <- (seq_len(n) - 0.5) / n
  at <- if (unit) grid else fit$mapping$sorted[[j]]
  cut <- function(c) {
    k <- positions_at_or_below(n, c)
    out <- rep(-Inf, length(c))
    mid <- k > 0L & k < n
    out[mid] <- (at[k[mid]] + at[k[mid] + 1L]) / 2
    out[k >= n] <- Inf
    out
  }
  if (!unit) return(list(points = fit$data[, j], cut = cut))
  cuts <- fit$cells$cut_unit[is_split(fit$cells) & fit$cells$variable_id == j]
  value <- fit$data[, j]
  side <- findInterval(u, sort(cuts), left.open = TRUE)   # cuts below each row
  block <- match(value, unique(value)) * (length(cuts) + 1L) + side
  scramble <- (sin(seq_len(n) * 12.9898 + j * 78.233) * 43758.5453) %% 1
  untangled <- u
  untangled[order(block, scramble)] <- u[order(block, u)]
  # Rounded rather than looked up, so that a position a rounding error off
  # the grid keeps its rank.
  rank <- pmin(pmax(round(untangled * n + 0.5), 1), n)
  list(points = grid[rank], cut = cut)
}

# Fills the leaves by the sign and size of their log density ratio. Where
# leaves overlap on the drawn variables (they are cut on other variables),
# each piece of the plane shows their log ratios averaged with weights
# proportional to each leaf's observations per unit of drawn area, so that a
# crowded leaf counts more than a sparse one.
shade_ratio <- function(cells, size, x0, x1, y0, y1, fill) {
  r <- share_log_ratio(cells, size)
  leaf <- which(!is_split(cells) & x1 > x0 & y1 > y0)
  if (length(leaf) == 0L) return(invisible())
  xb <- sort(unique(c(x0[leaf], x1[leaf])))
  yb <- sort(unique(c(y0[leaf], y1[leaf])))
  sum_w <- sum_wr <- matrix(0, length(xb) - 1L, length(yb) - 1L)
  for (i in leaf) {
    xi <- seq.int(match(x0[i], xb), match(x1[i], xb) - 1L)
    yi <- seq.int(match(y0[i], yb), match(y1[i], yb) - 1L)
    # Observations of the leaf spread evenly over its area (one added so
    # that empty leaves still count).
    w <- (cells$n1[i] + cells$n2[i] + 1) / ((x1[i] - x0[i]) * (y1[i] - y0[i]))
    sum_w[xi, yi] <- sum_w[xi, yi] + w
    sum_wr[xi, yi] <- sum_wr[xi, yi] + w * r[i]
  }
  z <- sum_wr / sum_w
  colours <- ratio_colours(z, fill)
  ix <- row(z)
  iy <- col(z)
  keep <- !is.na(colours)
  if (!any(keep)) return(invisible())
  graphics::rect(xb[ix[keep]], yb[iy[keep]], xb[ix[keep] + 1L], yb[iy[keep] + 1L],
                 col = colours[keep], border = NA)
}

# The log ratio of the two samples' shares in each cell, sample 1's over
# sample 2's (each sample's count plus a half over its size plus one, so
# that an empty cell stays finite): equal shares are neutral. A cell is
# shaded only below a cell with a probable difference; elsewhere the data
# give no reason to read its shares as a difference (0).
share_log_ratio <- function(cells, size) {
  # A sample without rows (pairs whose signs all agree) has no share to weigh.
  if (any(size == 0)) return(rep(0, nrow(cells)))
  r <- log((cells$n1 + 0.5) / (size[1] + 1)) - log((cells$n2 + 0.5) / (size[2] + 1))
  p <- cells$prob_difference
  below <- rep(FALSE, nrow(cells))
  for (i in which(is_split(cells))) {
    kids <- c(cells$left[i], cells$right[i])
    below[kids] <- below[i] || isTRUE(p[i] >= probable)
  }
  ifelse(below, r, 0)
}

# The colour of log density ratio `z`: the fill of the denser sample, more
# opaque the larger the ratio, up to `max_ratio`; NA where the ratio is
# about 1. `solid` gives the same colours over white as opaque ones, so that
# overlapping marks do not darken each other.
ratio_colours <- function(z, fill, solid = FALSE) {
  strength <- pmin(abs(z) / log(max_ratio), 1)
  colour <- if (solid) over_white else tint
  out <- ifelse(z > 0, colour(fill[1], max_alpha * strength), colour(fill[2], max_alpha * strength))
  out[!is.finite(z) | strength < 0.02] <- NA
  out
}

point_size <- function(n) if (n > 5000) 0.25 else if (n > 2000) 0.35 else if (n > 500) 0.55 else 0.8

# Key in two rows above the plotting region: the samples' symbols and the
# cut lines, then the shading of the density ratio, or with `marks` the
# marks beneath the points that give it.
partition_key <- function(labels, col, pch, fill, solid, dashed, marks = FALSE) {
  row1 <- list(key_point(pch[1], col[1]), key_text(labels[1]),
               key_point(pch[2], col[2]), key_text(labels[2]))
  if (solid) row1 <- c(row1, list(key_line(1, "grey20"), key_text("probable cut")))
  if (dashed) row1 <- c(row1, list(key_line(2, "grey20"), key_text("differs in another variable")))
  steps <- max_alpha * log(c(1.5, 2, 4)) / log(max_ratio)
  ratio <- "density ratio 1.5, 2, 4:"
  row2 <- list(key_text(if (marks) paste("cell on the components,", ratio) else ratio))
  for (s in 1:2) {
    shades <- if (marks) {
      lapply(over_white(fill[s], steps), key_point, pch = 16, size = mark_size)
    } else {
      lapply(tint(fill[s], steps), key_square)
    }
    row2 <- c(row2, shades, list(key_text(paste("more", labels[s]))))
  }
  draw_key(list(row2, row1))
}

# Bars for the variables with some probability of a difference, at most
# 20; a line above the bars says how many were left out.
plot_importance <- function(fit, ...) {
  imp <- qv_importance(fit)
  some <- imp[imp$prob_difference >= 0.0005, , drop = FALSE]
  shown <- some[seq_len(min(20L, nrow(some))), , drop = FALSE]
  defaults <- list(xlab = "P(the samples differ at a cut on the variable), at even prior odds",
                   main = "Where the analysis puts the difference",
                   las = 1, horiz = TRUE, col = "grey60", border = NA, xlim = c(0, 1.15))
  args <- utils::modifyList(defaults, list(...))
  # Room on the left for the longest name.
  cex_names <- if (is.null(args$cex.names)) 1 else args$cex.names
  width <- max(0, graphics::strwidth(shown$variable, "inches", cex = cex_names))
  old <- graphics::par(mai = c(graphics::par("mai")[1], width + 0.3, graphics::par("mai")[3:4]))
  on.exit(graphics::par(old))
  # Bars keep the height of one of five from the top down, so that a few
  # bars are not drawn as wide blocks.
  top <- nrow(shown) * 1.2 + 0.2
  if (is.null(args$ylim)) args$ylim <- c(top - max(nrow(shown), 5L) * 1.2, top)
  if (nrow(shown) > 0L) {
    at <- do.call(graphics::barplot, c(list(height = rev(shown$prob_difference),
                                            names.arg = rev(shown$variable)), args))
    # The value beside each bar: a small probability has a bar too thin to see.
    graphics::text(rev(shown$prob_difference), at, sprintf("%.2f", rev(shown$prob_difference)),
                   pos = 4, cex = 0.8, xpd = NA)
  } else {
    graphics::plot.new()
    graphics::plot.window(xlim = args$xlim, ylim = args$ylim)
    graphics::axis(1)
    do.call(graphics::title, args[intersect(c("main", "xlab", "ylab"), names(args))])
  }
  left_out <- c(if (nrow(some) > nrow(shown)) sprintf("%d more variables", nrow(some) - nrow(shown)),
                if (nrow(imp) > nrow(some)) {
                  sprintf("%d variable%s with P below 0.0005", nrow(imp) - nrow(some),
                          if (nrow(imp) - nrow(some) == 1L) "" else "s")
                })
  if (length(left_out) > 0L) {
    graphics::mtext(paste0("not shown: ", paste(left_out, collapse = "; ")), side = 3,
                    line = 0.2, cex = 0.8, col = "grey30")
  }
}

plot_diagnostics <- function(fit, ...) {
  dots <- list(...)
  if (identical(fit$analyses[[fit$reported]]$method, "exact")) {
    graphics::plot.new()
    graphics::title(main = if (is.null(dots$main)) "No search to diagnose" else dots$main[1L])
    graphics::text(0.5, 0.5, sprintf("the reported analysis summed exactly over every tree\n(%.0f cells scored): no Monte Carlo error",
                                     fit$engine$cells), cex = 0.9)
    return(invisible())
  }
  tr <- fit$engine$trace
  n <- length(fit$engine$weights)
  old <- graphics::par(mfrow = c(1, 2), mar = c(4.5, 4.5, 4, 1))
  on.exit(graphics::par(old))
  # Labels may hold one value per panel.
  panel <- function(k, ylab, main) {
    args <- utils::modifyList(list(xlab = "step", ylab = ylab, main = main, ylim = c(0, n)), dots)
    for (a in intersect(c("xlab", "ylab", "main"), names(args))) {
      args[[a]] <- rep_len(args[[a]], 2L)[k]
    }
    args
  }
  steps <- if (nrow(tr) > 0L) range(tr$step) else c(0, 1)
  none <- function() {
    graphics::text(mean(steps), n * 0.75, "no search steps:\nthe tree was never cut", cex = 0.9)
  }
  a <- panel(1L, "effective sample size", "Before resampling")
  do.call(graphics::plot, c(list(x = steps, y = c(n, n), type = "n"), a))
  graphics::abline(h = fit$control$ess_threshold * n, lty = 2, col = "grey50")
  if (nrow(tr) > 0L) {
    graphics::lines(tr$step, tr$ess)
    rs <- tr$resampled == 1L
    graphics::points(tr$step[rs], tr$ess[rs], pch = 19, cex = 0.6, col = "#E6550D")
  } else {
    none()
  }
  draw_key(list(list(key_point(19, "#E6550D"), key_text("resampled"),
                     key_line(2, "grey50"), key_text("threshold"))))
  a <- panel(2L, "distinct trees", "After each step")
  do.call(graphics::plot, c(list(x = steps, y = c(n, n), type = "n"), a))
  if (nrow(tr) > 0L) {
    graphics::lines(tr$step, tr$unique_trees)
    graphics::lines(tr$step, tr$root_ancestors, lty = 2, col = "#1F78B4")
  } else {
    none()
  }
  draw_key(list(list(key_line(1, "black"), key_text("trees"),
                     key_line(2, "#1F78B4"), key_text("root ancestors"))))
}
