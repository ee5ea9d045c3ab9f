# Plots of "quorvel" results.

#' Plot a comparison
#'
#' `type = "partition"` answers "where do the samples differ, and which one
#' has more there". It draws the observations of two variables, each sample in
#' its own colour and symbol, over the cells of the reported partition. Each
#' cell is filled with the colour (from `fill`) of the sample that is denser
#' there, each sample's density taken relative to its size, more opaque the
#' larger the ratio of the two densities, up to a ratio of 4 (the key shows
#' ratios 1.5, 2 and 4). The ratio is the model's posterior expectation: its
#' logarithm is the sum, over the cuts above the cell, of the cut's posterior
#' probability of a difference times the posterior mean log ratio of the two
#' samples' probabilities of lying on the cell's side of the cut. A cut
#' without a probable difference adds almost nothing, so cells stay white
#' where the samples probably agree. For one probable cut, the sign of its
#' `effect` (see [qv_regions()]) gives the colours: a positive effect means
#' that sample 1 lies more often at or below the cut, so the side at or below
#' takes sample 1's colour and the side above sample 2's; a negative effect
#' swaps them. Nested cuts refine this: a cell inside the lower side may still
#' hold more of sample 2. Cells cut on variables that are not drawn overlap on
#' the drawn ones; there the fill shows their average log ratio weighted by
#' their observations.
#'
#' The cuts on the drawn variables are lines inside their cells, dark and
#' thick when the cut's posterior probability of a difference is 0.5 or more
#' ("probable cut" in the key), light and thin otherwise. A cell with a
#' probable difference along a variable that is not drawn has a dashed
#' outline. With one variable (a one-variable fit, or one entry in `vars`)
#' the second axis separates the samples and the cells are intervals.
#'
#' When the reported tree was found on principal components (see the
#' section Directions of [quorvel()]), the components take the variables'
#' place: the points are the component scores and `vars` names components
#' (`"PC1"`, ...); [qv_directions()] tells what they are.
#'
#' `type = "importance"` draws a bar chart of the posterior expected number
#' of cuts in state `differ` on each variable (see [qv_importance()]), for at
#' most the 20 most important variables.
#'
#' `type = "diagnostics"` draws the search's effective sample size and the
#' number of distinct trees per step. A search that never cut the tree (for
#' example on samples smaller than the prior's `min_node`) has no steps; the
#' panels then say so.
#'
#' @param x A result of [quorvel()].
#' @param type `"partition"`, `"importance"` or `"diagnostics"`.
#' @param vars One or two variables (names or column numbers) to draw, the
#'   first on the horizontal axis. By default the two most important ones by
#'   [qv_importance()].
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

# Colours at opacity `alpha` (both recycled).
tint <- function(colour, alpha) {
  v <- grDevices::col2rgb(colour) / 255
  grDevices::rgb(v[1, ], v[2, ], v[3, ], alpha = alpha)
}

# The two variables with the most probable differences (one for a
# one-variable fit).
default_vars <- function(fit) {
  variables <- fit$mapping$variables
  top <- qv_importance(fit)$variable[seq_len(min(2L, length(variables)))]
  match(top, variables)
}

plot_partition <- function(fit, vars, scale, col, pch, fill, ...) {
  dots <- list(...)
  mapping <- fit$mapping
  j <- if (is.null(vars)) default_vars(fit) else check_plot_vars(vars, mapping$variables)
  one <- length(j) == 1L
  unit <- scale == "unit"
  cells <- fit$cells
  pts <- if (unit) fit$unit else fit$data
  ub <- if (unit) unit_bounds(cells, length(mapping$variables))
  # Lower and upper bounds of every cell on the k-th drawn variable.
  bounds <- function(k) {
    if (unit) return(list(lo = ub$lo[, j[k]], hi = ub$hi[, j[k]]))
    v <- mapping$variables[j[k]]
    list(lo = cells[[paste0("lower_", v)]], hi = cells[[paste0("upper_", v)]])
  }
  bx <- bounds(1L)
  by <- if (!one) bounds(2L)
  px <- pts[, j[1]]
  # With one variable the samples lie in two bands, spread by a fixed
  # low-discrepancy sequence rather than random jitter, which would change
  # the user's random number stream and the picture from call to call.
  spread <- (seq_along(px) * 0.6180339887) %% 1 - 0.5
  py <- if (one) fit$group + 0.6 * spread else pts[, j[2]]
  # Cells found on principal components are drawn over the scores.
  suffix <- if (unit) {
    " (rank scale)"
  } else if (identical(fit$reported, "components")) {
    " (score on the standardised variables)"
  } else {
    ""
  }
  labels <- list(xlab = paste0(mapping$variables[j[1]], suffix),
                 ylab = if (one) "sample" else paste0(mapping$variables[j[2]], suffix))
  if (one) labels$yaxt <- "n"
  cex <- if (is.null(dots$cex)) point_size(length(px)) else dots$cex
  dots$cex <- NULL
  old <- graphics::par(mar = c(4.5, 4.5, if (is.null(dots$main)) 3.2 else 5.6, 1))
  on.exit(graphics::par(old))
  args <- utils::modifyList(labels, dots)
  do.call(graphics::plot, c(list(x = px, y = py, type = "n"), args))
  if (one && identical(args$yaxt, "n")) graphics::axis(2, at = c(0, 1), labels = fit$labels)
  usr <- graphics::par("usr")
  clip <- function(v, lo, hi) pmin(pmax(v, lo), hi)
  x0 <- clip(bx$lo, usr[1], usr[2])
  x1 <- clip(bx$hi, usr[1], usr[2])
  y0 <- if (one) rep(usr[3], nrow(cells)) else clip(by$lo, usr[3], usr[4])
  y1 <- if (one) rep(usr[4], nrow(cells)) else clip(by$hi, usr[3], usr[4])
  p <- cells$prob_difference
  split <- which(cells$left > 0L & is.finite(p))
  drawn <- split[cells$variable_id[split] %in% j]
  shade_ratio(cells, x0, x1, y0, y1, fill)
  for (i in drawn) {
    at <- if (unit) cells$cut_unit[i] else cells$cut[i]
    sure <- p[i] >= 0.5
    lcol <- if (sure) "grey20" else "grey75"
    lwd <- if (sure) 1 + 1.5 * p[i] else 0.7
    if (cells$variable_id[i] == j[1]) {
      graphics::segments(at, y0[i], at, y1[i], col = lcol, lwd = lwd)
    } else {
      graphics::segments(x0[i], at, x1[i], at, col = lcol, lwd = lwd)
    }
  }
  elsewhere <- setdiff(split, drawn)
  elsewhere <- elsewhere[p[elsewhere] >= 0.5]
  if (length(elsewhere) > 0L) {
    graphics::rect(x0[elsewhere], y0[elsewhere], x1[elsewhere], y1[elsewhere],
                   border = "grey20", lty = 2, lwd = 1 + 1.5 * p[elsewhere])
  }
  # Both samples in one interleaved order, so that neither covers the other.
  o <- order(spread)
  grp <- fit$group[o] + 1L
  graphics::points(px[o], py[o], col = col[grp], pch = pch[grp], cex = cex)
  partition_key(fit$labels, col, pch, fill, solid = any(p[drawn] >= 0.5),
                dashed = length(elsewhere) > 0L)
}

# Posterior expected log ratio of the two samples' densities (each relative
# to its sample size, sample 1 over sample 2) in every cell: the sum over the
# cell's ancestors of P(difference) times the posterior mean log ratio of the
# two samples' probabilities of the side the cell lies on. A cut in state
# `same` or `pruned` contributes nothing, so improbable differences fade.
log_density_ratio <- function(cells) {
  m <- function(a, b) digamma(a) - digamma(a + b)
  low <- m(cells$a1, cells$b1) - m(cells$a2, cells$b2)
  high <- m(cells$b1, cells$a1) - m(cells$b2, cells$a2)
  p <- cells$prob_difference
  r <- numeric(nrow(cells))
  for (i in which(cells$left > 0L)) {
    kids <- c(cells$left[i], cells$right[i])
    step <- p[i] * c(low[i], high[i])
    step[!is.finite(step)] <- 0
    r[kids] <- r[i] + step
  }
  r
}

# Fills the leaves by the sign and size of their log density ratio. Where
# leaves overlap on the drawn variables (they are cut on other variables),
# each piece of the plane shows their log ratios averaged with weights
# proportional to each leaf's observations per unit of drawn area, so that a
# crowded leaf counts more than a sparse one.
shade_ratio <- function(cells, x0, x1, y0, y1, fill) {
  r <- log_density_ratio(cells)
  leaf <- which(cells$left == 0L & x1 > x0 & y1 > y0)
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
  strength <- pmin(abs(z) / log(max_ratio), 1)
  colours <- ifelse(z > 0, tint(fill[1], max_alpha * strength), tint(fill[2], max_alpha * strength))
  colours[!is.finite(z) | strength < 0.02] <- NA
  ix <- row(z)
  iy <- col(z)
  keep <- !is.na(colours)
  graphics::rect(xb[ix[keep]], yb[iy[keep]], xb[ix[keep] + 1L], yb[iy[keep] + 1L],
                 col = colours[keep], border = NA)
}

point_size <- function(n) if (n > 5000) 0.25 else if (n > 2000) 0.35 else if (n > 500) 0.55 else 0.8

# Key in two rows above the plotting region: the samples' symbols and the
# cut lines, then the shading of the density ratio.
partition_key <- function(labels, col, pch, fill, solid, dashed) {
  row1 <- list(key_point(pch[1], col[1]), key_text(labels[1]),
               key_point(pch[2], col[2]), key_text(labels[2]))
  if (solid) row1 <- c(row1, list(key_line(1, "grey20"), key_text("probable cut")))
  if (dashed) row1 <- c(row1, list(key_line(2, "grey20"), key_text("differs in another variable")))
  row2 <- list(key_text("density ratio 1.5, 2, 4:"))
  steps <- max_alpha * log(c(1.5, 2, 4)) / log(max_ratio)
  for (s in 1:2) {
    row2 <- c(row2, lapply(tint(fill[s], steps), key_square), list(key_text(paste("more", labels[s]))))
  }
  draw_key(list(row2, row1))
}

key_text <- function(label) list(kind = "text", label = label)
key_point <- function(pch, colour) list(kind = "point", pch = pch, colour = colour)
key_line <- function(lty, colour) list(kind = "line", lty = lty, colour = colour)
key_square <- function(colour) list(kind = "square", colour = colour)

# Draws rows of key items centred above the plotting region, the first row
# lowest, shrunk to fit the width of the figure. Unlike legend(), each item
# takes only its own width, so that a row stays narrow enough for a small
# device.
draw_key <- function(rows, cex = 0.8) {
  em <- function(cex) graphics::strwidth("m", "inches", cex = cex)
  widths <- function(row, cex) {
    vapply(row, function(it) {
      switch(it$kind,
             text = graphics::strwidth(it$label, "inches", cex = cex) + 1.2 * em(cex),
             line = 2.5 * em(cex),
             em(cex) * 1.6)
    }, numeric(1))
  }
  room <- graphics::par("fin")[1] * 0.96
  need <- max(vapply(rows, function(row) sum(widths(row, cex)), numeric(1)))
  if (need > room) cex <- cex * room / need
  line_in <- graphics::par("csi") * cex
  mid <- mean(graphics::grconvertX(c(0, 1), "npc", "inches"))
  top <- graphics::grconvertY(1, "npc", "inches")
  ux <- function(v) graphics::grconvertX(v, "inches", "user")
  uy <- function(v) graphics::grconvertY(v, "inches", "user")
  for (r in seq_along(rows)) {
    row <- rows[[r]]
    y <- top + line_in * (0.8 + 1.2 * (r - 1))
    w <- widths(row, cex)
    x <- mid - sum(w) / 2 + c(0, cumsum(w)[-length(w)])
    h <- line_in * 0.35
    for (k in seq_along(row)) {
      it <- row[[k]]
      switch(it$kind,
             text = graphics::text(ux(x[k]), uy(y), it$label, adj = c(0, 0.5), cex = cex, xpd = NA),
             point = graphics::points(ux(x[k] + w[k] / 2), uy(y), pch = it$pch, col = it$colour,
                                      cex = cex, xpd = NA),
             line = graphics::segments(ux(x[k]), uy(y), ux(x[k] + w[k] * 0.8), uy(y),
                                       lty = it$lty, lwd = 2, col = it$colour, xpd = NA),
             square = graphics::rect(ux(x[k] + w[k] * 0.1), uy(y - h), ux(x[k] + w[k] * 0.8),
                                     uy(y + h), col = it$colour, border = "grey40", xpd = NA))
    }
  }
}

plot_importance <- function(fit, ...) {
  imp <- qv_importance(fit)
  imp <- imp[seq_len(min(20L, nrow(imp))), , drop = FALSE]
  defaults <- list(xlab = "expected number of cuts with a difference",
                   main = "Which variables differ", las = 1, horiz = TRUE,
                   col = "grey60", border = NA, xlim = c(0, max(1, imp$expected_differ)))
  args <- utils::modifyList(defaults, list(...))
  # Room on the left for the longest name.
  cex_names <- if (is.null(args$cex.names)) 1 else args$cex.names
  width <- max(nchar(imp$variable)) * graphics::par("cin")[1] * 0.75 * cex_names
  old <- graphics::par(mai = c(graphics::par("mai")[1], width + 0.3, graphics::par("mai")[3:4]))
  on.exit(graphics::par(old))
  do.call(graphics::barplot, c(list(height = rev(imp$expected_differ),
                                    names.arg = rev(imp$variable)), args))
}

plot_diagnostics <- function(fit, ...) {
  dots <- list(...)
  tr <- fit$search$trace
  n <- fit$control$particles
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
