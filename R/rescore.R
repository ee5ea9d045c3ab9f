# qv_rescore(): the reported tree of a fit scored again, exactly, under the
# same or another prior, with its print method.

#' Score the reported tree of a comparison again
#'
#' Scores the reported tree of a previous [quorvel()] result alone, exactly,
#' with the fixed-tree analysis [qv_fixed()], under the same or another
#' prior, from the node table's shape, counts, cut fractions and depths
#' (the tree as [qv_cells()] gives it: the analysis's tree, refined and with
#' its cuts off tied values). The cuts stay where they are; only the states
#' are scored again. This shows how the answer for the reported partition
#' depends on the prior without a new analysis. A tree chosen on the data
#' overstates its own cells: its `prob_null` is not P(same distribution)
#' (the fit's `prob_null`), and its cells' probabilities are not those the
#' fit reports, which are averaged over every tree (see [qv_cells()]).
#'
#' @param fit A result of [quorvel()].
#' @param prior Prior settings from [qv_prior()]; by default those of `fit`,
#'   with `max_depth` raised to the depth of a refined tree (see
#'   [qv_cells()]). Its `max_depth` must reach the deepest node of the tree.
#' @return A list with `log_evidence` (exact log evidence of this one tree,
#'   without the prior of its cuts), `prob_null` (posterior probability of
#'   no difference in this tree), `prior_null` (its prior probability),
#'   `log_bf` (log Bayes factor against the null for this tree) and `cells`
#'   (the node table of [qv_cells()] with the posterior columns
#'   `prob_difference`, `effect`, `a1`, `b1`, `a2`, `b2` recomputed), and
#'   the `prior` used; of class `"qv_rescore"`, which prints a short report.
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
  cells <- fit$cells
  # The fit's cells were scored so, as a refinement below the prior's depth
  # needs.
  if (missing(prior)) prior$max_depth <- max(prior$max_depth, cells$depth)
  prior <- resolve_prior(as_settings(prior, "prior", qv_prior), sum(fit$n))
  if (max(cells$depth) > prior$max_depth) {
    refined <- if (any(cells$refined > 0L)) {
      " (refined where the posterior points, see ?qv_cells)"
    } else {
      ""
    }
    stop(sprintf("`prior` must have `max_depth` of at least %d, the depth of the tree%s",
                 max(cells$depth), refined), call. = FALSE)
  }
  split <- is_split(cells)
  check_fixed_scale(prior, cells$fraction[split], (cells$unit_n1 + cells$unit_n2)[split])
  scored <- score_table(cells, cbind(cells$unit_n1, cells$unit_n2), prior)
  cells[posterior_columns] <- scored$tree[posterior_columns]
  prior_null <- tree_prior_null(cells, prior)
  p <- scored$prob_null
  structure(list(log_evidence = scored$log_evidence, prob_null = p, prior_null = prior_null,
                 log_bf = log_odds_ratio(p, 1 - p, prior_null), cells = cells, prior = prior),
            class = "qv_rescore")
}

#' @rdname qv_rescore
#' @param x A result of `qv_rescore()`.
#' @param ... Not used.
#' @md
#' @export
print.qv_rescore <- function(x, ...) {
  split <- x$cells[is_split(x$cells), , drop = FALSE]
  cat("The reported tree scored again under the prior\n")
  cat(sprintf("P(same distribution | data, this tree) = %s\n", format_prob(x$prob_null)))
  cat(sprintf("Log Bayes factor against the null = %.3f (prior P(null) %s)\n", x$log_bf,
              format_prob(x$prior_null)))
  cat(sprintf("Log evidence of the tree = %.3f\n", x$log_evidence))
  cat(sprintf("%d cut cell%s, %d with P(difference) >= 0.5\n", nrow(split),
              if (nrow(split) == 1L) "" else "s", sum(split$prob_difference >= 0.5, na.rm = TRUE)))
  invisible(x)
}

