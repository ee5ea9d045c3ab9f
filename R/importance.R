# Which variables carry the differences of a "quorvel" result.

#' Importance of each variable in a comparison
#'
#' Sums, for every variable, the posterior probability of a difference over
#' the split cells cut on it. Each split cell is in state `differ` with
#' probability `prob_difference`, so the sum is the posterior expected number
#' of cuts on that variable at which the two samples divide themselves
#' differently. A variable along which the samples do not differ gets a sum
#' near zero, however often the search cut on it.
#'
#' By default (`source = "posterior"`) the sums run over the trees of every
#' particle of the search, each weighted by its final weight: the expectation
#' under the search's whole posterior over trees. A difference that several
#' trees reach through different variables, or that the best tree reaches
#' only one way, is counted where the posterior puts it. `quorvel()` computes
#' this table while the particles are at hand and keeps only the table (in
#' `fit$importance`). `source = "tree"` sums over the reported (best-scoring)
#' tree alone, the tree that print, [qv_regions()] and the partition plot
#' show.
#'
#' @param fit A result of [quorvel()].
#' @param source `"posterior"` (the default): every particle's tree, weighted;
#'   `"tree"`: the reported tree alone. A fit without the posterior table
#'   (made with more particles than the engine can keep, 1e5) falls back to
#'   the reported tree.
#' @return A data frame with one row per variable, most important first (by
#'   `expected_differ`, then `observations`, then column order):
#'   * `variable`: the variable's name;
#'   * `expected_differ`: posterior expected number of `differ` cuts on it,
#'     the (weighted) sum of `prob_difference` over the split cells cut on
#'     it;
#'   * `share`: its part of the sum over all variables (`NaN` when that sum
#'     is zero);
#'   * `observations`: the sum over the same cells of `prob_difference` times
#'     the number of observations in the cell, which weighs a difference in a
#'     large cell near the root more than one in a small deep cell (nested
#'     cells each count);
#'   * `cuts`: number of split cells cut on it (with `"posterior"`, its
#'     posterior mean over the trees);
#'   * `max_prob`: the largest `prob_difference` among them (with
#'     `"posterior"`, the posterior mean over the trees of that largest
#'     value, 0 for a tree without a cut on it: a lower bound of the
#'     posterior probability that some cut on the variable is in state
#'     `differ`); `NA` when no tree cuts on it.
#' @seealso [qv_regions()] for the cells themselves, `plot(fit, type =
#'   "importance")` for a bar chart, [qv_variables()] for each variable's
#'   own evidence (on wide data the reported tree's few cuts name few of
#'   the variables that differ).
#' @examples
#' set.seed(7)
#' x <- matrix(rnorm(1200), ncol = 4)
#' y <- matrix(rnorm(1200), ncol = 4)
#' y[, 3] <- y[, 3] + 1
#' fit <- quorvel(x, y, permutations = 0)
#' qv_importance(fit)
#' qv_importance(fit, source = "tree")
#' @md
#' @export
qv_importance <- function(fit, source = c("posterior", "tree")) {
  check_class(fit, "quorvel", "fit", "quorvel")
  source <- check_choice(source, c("posterior", "tree"), "source")
  if (source == "posterior" && !is.null(fit$importance)) return(fit$importance)
  cells <- fit$cells
  # The cells' own counts: those of the data in each cell as printed.
  importance_table(list(cells), 1, fit$mapping$variables, size = list(cells$n1 + cells$n2))
}
