# The fit in the shapes R users know: a test result ("htest"), and one-row
# and one-row-per-cell data frames through the tidy() and glance() generics.

#' A comparison as a test result
#'
#' Turns a result of [quorvel()] into an object of class `"htest"`, the class
#' of R's test functions such as [stats::t.test()], so that it prints the
#' usual way and fits code written for test results.
#'
#' The `method`, the first line printed, names the design ("Paired
#' comparison on partition trees: 9 pairs", "... within 30 strata"; see the
#' section Pairs, blocks and batches of [quorvel()]) and leads with the
#' evidence: the Bayes
#' factor, the side it favours and its grade on the scale of Kass and
#' Raftery (1995) (see [summary.quorvel()]). The `statistic` is P(same
#' distribution) at even prior odds, `prob_null` (small values speak against
#' the null); `p.value` is the permutation p-value when `quorvel()` ran
#' permutations and `NA` otherwise, with a note in `method`. The `estimate`
#' holds the log Bayes factor against the null and P(same distribution)
#' under the tree prior's own odds with that prior, the statistic the
#' permutation test ranks relabellings by.
#'
#' @param x A result of [quorvel()].
#' @param ... Not used.
#' @return An object of class `"htest"`: a list with `statistic`,
#'   `parameter` (the number of permutations), `p.value`, `estimate`,
#'   `alternative`, `method` and `data.name`.
#' @examples
#' set.seed(1)
#' fit <- quorvel(matrix(rnorm(200), ncol = 2), matrix(rnorm(200, 0.8), ncol = 2),
#'                control = qv_control(particles = 20), permutations = 9)
#' as.htest(fit)
#' as.htest(fit)$p.value
#' @md
#' @export
as.htest <- function(x, ...) UseMethod("as.htest")

#' @rdname as.htest
#' @md
#' @export
as.htest.quorvel <- function(x, ...) {
  method <- sprintf("%s: %s", design_title(x$design), evidence_line(x$log_bf))
  method <- if (x$permutations > 0L) {
    sprintf("%s; permutation p-value (%s)", method, permutation_note(x))
  } else {
    paste0(method, " (no permutations: p-value not computed, see `permutations`)")
  }
  structure(list(
    statistic = c("P(same distribution)" = x$prob_null),
    parameter = c(permutations = x$permutations),
    p.value = x$p_value,
    estimate = c("log Bayes factor" = x$log_bf,
                 "P(same distribution) under the tree prior's odds" = x$prob_null_prior_odds,
                 "tree prior's P(same distribution)" = x$prior_null),
    alternative = if (is_paired(x$design)) {
      "the pairs' differences are not symmetric about 0"
    } else if (!is.null(x$design)) {
      "the two samples come from different distributions within strata"
    } else {
      "the two samples come from different distributions"
    },
    method = method,
    data.name = data_name(x)
  ), class = "htest")
}

# "a and b" for two samples, as given, "cbind(x, y) by g" for a grouping.
data_name <- function(fit) {
  call <- fit$call
  if (inherits(call$x, "formula") || (is.call(call$x) && identical(call$x[[1L]], as.name("~")))) {
    return(paste(deparse(call$x, width.cutoff = 500L), collapse = " "))
  }
  if (!is.null(call$group)) {
    return(sprintf("%s by %s", deparse_arg(call$x, "x"), deparse_arg(call$group, "group")))
  }
  if (is.null(call$y)) return(paste(fit$labels, collapse = " and "))
  sprintf("%s and %s", deparse_arg(call$x, "x"), deparse_arg(call$y, "y"))
}

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' Tidy summaries of a comparison
#'
#' `tidy()` gives one row per cut cell of the reported tree, most probable
#' difference first (the cells a user reads; [qv_cells()] gives the whole
#' node table); `glance()` gives one row for the whole comparison, evidence
#' first. `as.data.frame()` is `tidy()` with the cell bounds as columns.
#'
#' Column names follow the conventions of the broom package where they have
#' a counterpart: `glance()` has `p.value`, `statistic` and `nobs`, `tidy()`
#' has `term` and `estimate`. The earlier names (`p_value`, `p_value_se` in
#' `glance()`; `effect` in `tidy()`) are kept beside them for now, so that
#' code written for them keeps working.
#'
#' @param x A result of [quorvel()].
#' @param row.names,optional Not used.
#' @param ... Not used.
#' @return A data frame. `tidy()`: `term` (the cut and its cell, as text),
#'   `estimate` (the cell's `effect`: the posterior mean difference of the
#'   log odds of lying at or below the cut, sample 1 minus sample 2,
#'   weighted by the probability of a difference), then the columns of
#'   [qv_regions()] without the bound columns. There is no per-cell p-value:
#'   the permutation p-value tests the whole comparison and is in
#'   `glance()`. `glance()`: `bayes_factor` (against the null), `log_bf`,
#'   `evidence` (its grade on the scale of Kass and Raftery, 1995),
#'   `favours` (`"difference"`, `"same distribution"` or `"neither"`),
#'   `prob_null` (P(same distribution) at even prior odds, `1 / (1 +
#'   bayes_factor)`), `prob_null_prior_odds` (the posterior under the tree
#'   prior's own odds, the statistic the permutation test ranks),
#'   `prior_null` (that prior), `tree_alone_null` (the reported tree scored
#'   alone, a diagnostic that overstates its cells), `statistic`
#'   (`prob_null`), `p.value`, `permutations`, `log_evidence`, `nobs`,
#'   `n1`, `n2`, `variables`, `cells` (number of cut cells),
#'   `max_prob_difference`, the earlier `p_value` and `p_value_se`, and the
#'   design: `design` (`"independent"`, `"pairs"` or `"strata"`) and
#'   `strata` (the number of pairs or strata analysed, `NA` for
#'   independent samples). For pairs `nobs`, `n1` and `n2` count pairs: all
#'   of them, those with sample 2 lower and those with it higher.
#' @examples
#' set.seed(2)
#' fit <- quorvel(matrix(rnorm(200), ncol = 2), matrix(rnorm(200, 0.8), ncol = 2),
#'                control = qv_control(particles = 20))
#' tidy(fit)
#' glance(fit)
#' @name tidy.quorvel
#' @md
NULL

#' @rdname tidy.quorvel
#' @method tidy quorvel
#' @export
tidy.quorvel <- function(x, ...) {
  regions <- qv_regions(x, min_prob = 0)
  regions <- regions[, !grepl("^(lower|upper)_", names(regions)), drop = FALSE]
  term <- sprintf("%s in [%s]", format_cut(regions$variable, regions$cut), regions$region)
  cbind(data.frame(term = term, estimate = regions$effect, stringsAsFactors = FALSE),
        regions)
}

#' @rdname tidy.quorvel
#' @method glance quorvel
#' @export
glance.quorvel <- function(x, ...) {
  split <- is_split(x$cells)
  # A split cell whose score is not finite still counts as cut; it has no
  # probability to offer the maximum.
  p <- x$cells$prob_difference[split]
  p <- p[!is.na(p)]
  data.frame(
    bayes_factor = exp(x$log_bf),
    log_bf = x$log_bf,
    evidence = evidence_grade(x$log_bf),
    favours = favoured_side(x$log_bf),
    prob_null = x$prob_null,
    prob_null_prior_odds = x$prob_null_prior_odds,
    prior_null = x$prior_null,
    tree_alone_null = x$tree_null,
    statistic = x$prob_null,
    p.value = x$p_value,
    permutations = x$permutations,
    log_evidence = x$log_evidence,
    nobs = sum(x$n),
    n1 = x$n[1],
    n2 = x$n[2],
    variables = length(x$mapping$variables),
    cells = sum(split),
    max_prob_difference = if (length(p)) max(p) else NA_real_,
    p_value = x$p_value,
    p_value_se = x$p_value_se,
    design = if (is.null(x$design)) "independent" else x$design$kind,
    strata = if (is.null(x$design)) NA_integer_ else x$design$count,
    stringsAsFactors = FALSE
  )
}

#' @rdname tidy.quorvel
#' @export
as.data.frame.quorvel <- function(x, row.names = NULL, optional = FALSE, ...) {
  qv_regions(x, min_prob = 0)
}

#' Tidy summaries of a comparison of several groups
#'
#' The pairs of a many-group result of [quorvel()] in the conventions of
#' broom's tidiers for pairwise comparisons: `tidy()` and `as.data.frame()`
#' give one row per pair with `group1`, `group2` and `p.value`, `glance()`
#' one row for the whole comparison.
#'
#' As in R's pairwise tests (such as [stats::pairwise.wilcox.test()]),
#' `p.value` is the adjusted p-value (by the method `p_adjust` over the
#' pairs, `NA` without permutations); `p.value.unadjusted` is the pair's own
#' permutation p-value. `estimate` is the pair's log Bayes factor against
#' the null, as in [as.htest()].
#'
#' @param x A result of [quorvel()] with more than two groups.
#' @param row.names,optional Not used.
#' @param ... Not used.
#' @return A data frame. `tidy()` and `as.data.frame()`: `group1`, `group2`,
#'   `n1`, `n2`, `estimate` (log Bayes factor), `bayes_factor`, `evidence`
#'   (its grade on the scale of Kass and Raftery, 1995), `favours`,
#'   `prob_null` (the pair's P(same distribution) at even prior odds),
#'   `statistic` (`prob_null`), `p.value`
#'   (adjusted) and `p.value.unadjusted`. `glance()`: `groups`, `pairs`,
#'   `nobs`, `variables`, `permutations`, `p_adjust`, `p_floor` (the
#'   smallest adjusted p-value one pair can get from these permutations,
#'   `pairs / (permutations + 1)` for Holm's method; `NA` without
#'   permutations), `permutations_needed` (the smallest number of
#'   permutations that allows an adjusted p-value below 0.05),
#'   `min_p.value` (the smallest adjusted p-value), `pairs_favouring_difference`
#'   (pairs with a positive log Bayes factor) and `max_log_bf`.
#' @examples
#' set.seed(7)
#' d <- data.frame(a = rnorm(90), b = rnorm(90),
#'                 batch = rep(c("p", "q", "r"), each = 30))
#' d$a[d$batch == "r"] <- d$a[d$batch == "r"] + 1.5
#' fits <- quorvel(cbind(a, b) ~ batch, data = d, permutations = 0,
#'                 control = qv_control(particles = 20))
#' tidy(fits)
#' glance(fits)
#' @name tidy.quorvel_groups
#' @md
NULL

#' @rdname tidy.quorvel_groups
#' @method tidy quorvel_groups
#' @export
tidy.quorvel_groups <- function(x, ...) {
  tab <- x$table
  data.frame(
    group1 = tab$group1,
    group2 = tab$group2,
    n1 = tab$n1,
    n2 = tab$n2,
    estimate = tab$log_bf,
    bayes_factor = exp(tab$log_bf),
    evidence = evidence_grade(tab$log_bf),
    favours = favoured_side(tab$log_bf),
    prob_null = tab$prob_null,
    statistic = tab$prob_null,
    p.value = tab$p_adjusted,
    p.value.unadjusted = tab$p_value,
    stringsAsFactors = FALSE
  )
}

#' @rdname tidy.quorvel_groups
#' @method glance quorvel_groups
#' @export
glance.quorvel_groups <- function(x, ...) {
  tab <- x$table
  f <- permutation_floor(nrow(tab), x$permutations, x$p_adjust)
  data.frame(
    groups = length(x$labels),
    pairs = nrow(tab),
    nobs = sum(x$n),
    variables = length(x$variables),
    permutations = x$permutations,
    p_adjust = x$p_adjust,
    p_floor = if (x$permutations > 0L) f$floor else NA_real_,
    permutations_needed = f$needed,
    min_p.value = if (x$permutations > 0L) min(tab$p_adjusted) else NA_real_,
    pairs_favouring_difference = sum(tab$log_bf > 0, na.rm = TRUE),
    max_log_bf = max(tab$log_bf),
    stringsAsFactors = FALSE
  )
}

#' @rdname tidy.quorvel_groups
#' @export
as.data.frame.quorvel_groups <- function(x, row.names = NULL, optional = FALSE, ...) {
  tidy.quorvel_groups(x)
}
