# Plots of "quorvel" results.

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
