# Which variables carry the differences of a "quorvel" result.

#' Importance of each variable in a comparison
#'
#' For every variable, the posterior probability that the two samples
#' differ at a cut on it, at even prior odds: the reported analysis's
#' probability, over every tree it weighs, that some cut on the variable
#' divides the two samples differently, given a difference somewhere, times
#' the fit's probability of a difference (`1 - prob_null`). A variable along
#' which the samples do not differ gets a probability near zero, however
#' often the trees cut on it. Beside it, from the reported tree that print,
#' [qv_regions()] and the partition plot show: how many of its cells are cut
#' on the variable and the largest probability of a difference among them.
#'
#' Where the analysis sums every tree exactly the probability is exact;
#' where it searches, each particle's tree contributes the largest posterior
#' probability of a difference among its cuts on the variable, weighted by
#' the particle's weight, which is a lower bound of the exact figure. For the
#' analysis of each variable alone (see the section Directions of
#' [quorvel()]), a variable's probability is its share of the mixture's Bayes
#' factor times the fit's probability of a difference.
#'
#' @param fit A result of [quorvel()].
#' @return A data frame with one row per variable of the reported analysis,
#'   most important first (by `prob_difference`, then column order):
#'   * `variable`: the variable's name;
#'   * `prob_difference`: the posterior probability, at even prior odds,
#'     that the samples differ at a cut on it;
#'   * `cuts`: the reported tree's cells cut on it;
#'   * `max_prob`: the largest probability of a difference of those cells
#'     (see [qv_regions()]), `NA` when none is cut on it.
#' @seealso [qv_regions()] for the cells themselves, `plot(fit, type =
#'   "importance")` for a bar chart, [qv_variables()] for each variable's
#'   own evidence (on wide data a tree's few cuts name few of the variables
#'   that differ).
#' @examples
#' set.seed(7)
#' x <- matrix(rnorm(1200), ncol = 4)
#' y <- matrix(rnorm(1200), ncol = 4)
#' y[, 3] <- y[, 3] + 1
#' fit <- quorvel(x, y, permutations = 0)
#' qv_importance(fit)
#' @md
#' @export
qv_importance <- function(fit) {
  check_class(fit, "quorvel", "fit", "quorvel")
  fit$importance
}
