# Which variables carry the differences of a "quorvel" result.

#' Importance of each variable in a comparison
#'
#' Sums, for every variable, the posterior probability of a difference over
#' the split cells of the reported tree that are cut on it. Each split cell is
#' in state `differ` with probability `prob_difference`, so the sum is the
#' posterior expected number of cuts on that variable at which the two samples
#' divide themselves differently. A variable along which the samples do not
#' differ gets a sum near zero, however often the search cut on it.
#'
#' @param fit A result of [quorvel()].
#' @return A data frame with one row per variable, most important first (by
#'   `expected_differ`, then `observations`, then column order):
#'   * `variable`: the variable's name;
#'   * `expected_differ`: posterior expected number of `differ` cuts on it,
#'     the sum of `prob_difference` over the split cells cut on it;
#'   * `share`: its part of the sum over all variables (`NaN` when that sum
#'     is zero);
#'   * `observations`: the sum over the same cells of `prob_difference` times
#'     the number of observations in the cell, which weighs a difference in a
#'     large cell near the root more than one in a small deep cell (nested
#'     cells each count);
#'   * `cuts`: number of split cells cut on it;
#'   * `max_prob`: the largest `prob_difference` among them (`NA` without
#'     cuts).
#' @seealso [qv_regions()] for the cells themselves, `plot(fit, type =
#'   "importance")` for a bar chart.
#' @examples
#' set.seed(7)
#' x <- matrix(rnorm(1200), ncol = 4)
#' y <- matrix(rnorm(1200), ncol = 4)
#' y[, 3] <- y[, 3] + 1
#' fit <- quorvel(x, y, control = qv_control(particles = 20))
#' qv_importance(fit)
#' @md
#' @export
qv_importance <- function(fit) {
  check_class(fit, "quorvel", "fit", "quorvel")
  variables <- fit$mapping$variables
  cells <- fit$cells
  split <- cells$left > 0L
  p <- cells$prob_difference[split]
  # A non-finite score leaves the cell's state unknown: it adds nothing.
  p[!is.finite(p)] <- 0
  v <- factor(cells$variable_id[split], levels = seq_along(variables))
  size <- (cells$n1 + cells$n2)[split]
  expected <- as.vector(tapply(p, v, sum, default = 0))
  out <- data.frame(
    variable = variables,
    expected_differ = expected,
    share = expected / sum(expected),
    observations = as.vector(tapply(p * size, v, sum, default = 0)),
    cuts = as.vector(table(v)),
    max_prob = as.vector(tapply(p, v, max, default = NA_real_)),
    stringsAsFactors = FALSE
  )
  out <- out[order(-out$expected_differ, -out$observations, seq_along(variables)), ,
             drop = FALSE]
  rownames(out) <- NULL
  out
}
