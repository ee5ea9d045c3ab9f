# The fit in the shapes R users know: a test result ("htest"), and one-row
# and one-row-per-cell data frames through the tidy() and glance() generics.

#' A comparison as a test result
#'
#' Turns a result of [quorvel()] into an object of class `"htest"`, the class
#' of R's test functions such as [stats::t.test()], so that it prints the
#' usual way and fits code written for test results.
#'
#' The `statistic` is the posterior probability of the null, the statistic of
#' the permutation test (small values speak against the null); `p.value` is
#' the permutation p-value when `quorvel()` ran permutations and `NA`
#' otherwise, with a note in `method`. The log Bayes factor against the null
#' is given as the `estimate`.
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
  method <- "Two-sample comparison on partition trees"
  method <- if (x$permutations > 0L) {
    sprintf("%s, permutation p-value (%d permutations, Monte Carlo standard error %s)",
            method, x$permutations, format(signif(x$p_value_se, 2)))
  } else {
    paste0(method, " (no permutations: p-value not computed, see `permutations`)")
  }
  structure(list(
    statistic = c("P(same distribution)" = x$prob_null),
    parameter = c(permutations = x$permutations),
    p.value = x$p_value,
    estimate = c("log Bayes factor" = x$log_bf),
    alternative = "the two samples come from different distributions",
    method = method,
    data.name = data_name(x)
  ), class = "htest")
}

# "a and b" for two samples, "cbind(x, y) by g" for a grouping.
data_name <- function(fit) {
  call <- fit$call
  if (inherits(call$x, "formula") || (is.call(call$x) && identical(call$x[[1L]], as.name("~")))) {
    return(paste(deparse(call$x, width.cutoff = 500L), collapse = " "))
  }
  if (!is.null(call$group)) {
    return(sprintf("%s by %s", deparse_arg(call$x, "x"), deparse_arg(call$group, "group")))
  }
  paste(fit$labels, collapse = " and ")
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
#' node table); `glance()` gives one row for the whole comparison.
#' `as.data.frame()` is `tidy()` with the cell bounds as columns.
#'
#' @param x A result of [quorvel()].
#' @param row.names,optional Not used.
#' @param ... Not used.
#' @return A data frame. `tidy()`: the columns of [qv_regions()] without the
#'   bound columns. `glance()`: `prob_null`, `log_bf`, `prior_null`,
#'   `log_evidence`, `p_value`, `p_value_se`, `permutations`, `n1`, `n2`,
#'   `variables`, `cells` (number of cut cells) and `max_prob_difference`.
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
  regions[, !grepl("^(lower|upper)_", names(regions)), drop = FALSE]
}

#' @rdname tidy.quorvel
#' @method glance quorvel
#' @export
glance.quorvel <- function(x, ...) {
  split <- !is.na(x$cells$prob_difference)
  data.frame(
    prob_null = x$prob_null,
    log_bf = x$log_bf,
    prior_null = x$prior_null,
    log_evidence = x$log_evidence,
    p_value = x$p_value,
    p_value_se = x$p_value_se,
    permutations = x$permutations,
    n1 = x$n[1],
    n2 = x$n[2],
    variables = length(x$mapping$variables),
    cells = sum(split),
    max_prob_difference = if (any(split)) max(x$cells$prob_difference[split]) else NA_real_
  )
}

#' @rdname tidy.quorvel
#' @export
as.data.frame.quorvel <- function(x, row.names = NULL, optional = FALSE, ...) {
  qv_regions(x, min_prob = 0)
}
