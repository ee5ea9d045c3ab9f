#' Compare two multivariate samples
#'
#' Asks whether two samples of multivariate observations come from the same
#' distribution and where they differ. The pooled data are mapped to the unit
#' cube by their pooled ranks, ties in a random order (see [qv_mapping()]),
#' partition trees are grown by the sequential Monte Carlo search of
#' [qv_search()], and every cut and cell is reported back in the data's own
#' units. Both the tie order and the search draw from R's generator, so an
#' analysis is reproducible under [set.seed()].
#'
#' Three ways to give the samples:
#' * `quorvel(x, y)`: two numeric matrices or data frames with the same
#'   columns (a numeric vector counts as one column);
#' * `quorvel(x, group = g)`: one data set and a vector with two distinct
#'   values telling the samples apart; the first level (of a factor, else the
#'   smaller value) is sample 1 (more than two values: see "Many groups");
#' * `quorvel(cbind(a, b) ~ g, data)`: the variables on the left, the grouping
#'   on the right; `. ~ g` takes every column of `data` other than those used
#'   in `g`.
#'
#' Rows with `NA`, `NaN` or infinite values (in the variables or the group)
#' stop the analysis unless `na_action = "drop"`, which removes them and
#' records how many were removed from each sample. Each sample needs at least
#' two rows, and no variable may be constant over the pooled sample.
#'
#' @section What is reported:
#' `prob_null` is the posterior probability that no cell of the partition is
#' in the `differ` state, averaged over the search's particles. `log_evidence`
#' is the search's estimate of the log marginal likelihood of the mapped data
#' relative to the uniform density on the unit cube; most of it describes the
#' pooled sample's dependence between variables, and it varies between runs
#' by a few units, so compare it only between runs on the same data.
#'
#' `log_bf` is the log Bayes factor against the null: the log posterior odds
#' of a difference, `log((1 - prob_null) / prob_null)`, minus the log prior
#' odds, `log((1 - prior_null) / prior_null)`. The trees grow until their
#' cells are small, so the prior probability of the null depends on the tree;
#' `prior_null` is the exact prior probability of no `differ` cell for the
#' reported (best-scoring) tree, computed by [qv_fixed()] with every count set
#' to zero. Positive values favour a difference; when the reported tree has
#' no cut, `log_bf` is 0.
#'
#' @section Defaults:
#' The prior defaults (`gamma = 0.1`, `prune = 0.3` in [qv_prior()]) were
#' chosen by a simulation kept with the package's sources
#' (`bench/calibration.R`): with normal samples of 200 to 5000 observations
#' in 1 to 10 variables and no difference, the median posterior probability
#' of the null was 0.92 to 0.97 and fell below 0.5 in at most about one
#' replicate in ten (with 10 variables), while shifts, changes of scale and
#' of correlation were found with growing certainty as the samples grew.
#' With small samples the posterior probability of the null can stay high on
#' moderate differences; the permutation p-value gives a test at a chosen
#' level.
#'
#' @section Permutation p-value:
#' With `permutations = B > 0` the group labels are permuted `B` times and
#' the search is re-run on each relabelling of the same mapped data (the
#' mapping does not use the labels). The statistic is the posterior
#' probability of the null, small values speaking against the null, and the
#' p-value is `(1 + #{permuted prob_null <= observed prob_null}) / (1 + B)`:
#' a test whose level holds whatever the prior, since under the null the
#' observed and permuted analyses are exchangeable. The posterior
#' probability is used rather than the log evidence because the search's
#' estimate of the log evidence varies from run to run by more than the
#' part a difference between the samples contributes to it. The p-value costs
#' `B + 1` searches, so about `B + 1` times the time of the plain analysis;
#' with `B = 19` the smallest possible p-value is 0.05, `B = 99` gives a
#' resolution of 0.01. Results are reproducible under [set.seed()].
#'
#' @param x A numeric matrix or data frame (sample 1, or the pooled data when
#'   `group` is given), or a formula `cbind(a, b) ~ g` / `. ~ g`.
#' @param y A numeric matrix or data frame of sample 2 with the columns of
#'   `x`; columns are matched by name when both have names.
#' @param group With `x` only: a vector with one entry per row of `x` and two
#'   distinct values (or more, see the section on many groups).
#' @param data A data frame holding the variables of the formula.
#' @param prior Prior settings from [qv_prior()] (or a named list of them).
#' @param control Search settings from [qv_control()] (or a named list).
#' @param na_action `"fail"` (the default) stops on rows with `NA`, `NaN` or
#'   infinite values; `"drop"` removes them.
#' @param permutations Number of label permutations for the permutation
#'   p-value; 0 (the default) skips it.
#' @param ... Passed from the generic to its methods, and from the formula
#'   method to the default method.
#' @return An object of class `"quorvel"` (with more than two groups, of
#'   class `"quorvel_groups"`, see the section on many groups), a list with
#'   \item{prob_null}{posterior probability that the samples do not differ;}
#'   \item{log_evidence}{the search's log evidence;}
#'   \item{log_bf, prior_null}{log Bayes factor against the null and the
#'     prior probability of the null it uses (see above);}
#'   \item{cells}{the node table of the best tree in data units, see
#'     [qv_cells()];}
#'   \item{search}{the result of [qv_search()] on the mapped data;}
#'   \item{mapping}{the mapping from [qv_mapping()];}
#'   \item{data, unit, group}{the pooled data (after dropping rows), the same
#'     data on the unit scale as the search saw them, and the sample of each
#'     row, 0 for sample 1 and 1 for sample 2;}
#'   \item{labels, n, dropped}{names of the two samples, their sizes, and
#'     the number of rows dropped from sample 1, from sample 2 and for a
#'     missing group;}
#'   \item{p_value, permutations, permuted_prob_null}{the permutation
#'     p-value (`NA` without permutations), `B` and the posterior
#'     probabilities of the null of the relabelled samples;}
#'   \item{permuted}{a data frame with one row per permutation: its
#'     `prob_null` and `log_bf` (`NULL` without permutations);}
#'   \item{prior, control, na_action, call}{the settings used.}
#' @seealso [summary.quorvel()], [plot.quorvel()], [qv_regions()],
#'   [qv_rescore()].
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(400), ncol = 2)
#' y <- matrix(rnorm(400), ncol = 2)
#' y[, 1] <- y[, 1] + 0.8
#' fit <- quorvel(x, y, control = qv_control(particles = 20))
#' fit
#'
#' # Grouped and formula forms
#' d <- data.frame(a = c(x[, 1], y[, 1]), b = c(x[, 2], y[, 2]),
#'                 g = rep(c("x", "y"), each = 200))
#' fit2 <- quorvel(cbind(a, b) ~ g, data = d, control = qv_control(particles = 20))
#' @md
#' @export
quorvel <- function(x, ...) UseMethod("quorvel")

#' @rdname quorvel
#' @md
#' @export
quorvel.default <- function(x, y = NULL, group = NULL, prior = qv_prior(),
                            control = qv_control(),
                            na_action = c("fail", "drop"),
                            permutations = 0, reference = NULL,
                            p_adjust = "holm", ...) {
  call <- match.call()
  call[[1L]] <- as.name("quorvel")
  if (...length() > 0L) {
    stop(sprintf("unknown argument%s: %s", if (...length() > 1L) "s" else "",
                 paste0("`", names(list(...)), "`", collapse = ", ")), call. = FALSE)
  }
  na_action <- check_choice(na_action, c("fail", "drop"), "na_action")
  prior <- as_settings(prior, "prior", qv_prior)
  control <- as_settings(control, "control", qv_control)
  permutations <- check_count(permutations, "permutations", upper = 1e6)
  p_adjust <- check_choice(p_adjust, stats::p.adjust.methods, "p_adjust")

  if (is.null(y) == is.null(group)) {
    stop("give either `y` (a second sample) or `group` (the sample of each row of `x`)",
         call. = FALSE)
  }
  if (!is.null(y)) {
    xm <- as_numeric_matrix(x, "x")
    ym <- as_numeric_matrix(y, "y")
    if (is_generic(xm) && !is_generic(ym) && ncol(xm) == ncol(ym)) colnames(xm) <- colnames(ym)
    ym <- match_columns(xm, ym)
    labels <- c("x", "y")
    pooled <- rbind(xm, ym)
    codes <- rep(c(0L, 1L), c(nrow(xm), nrow(ym)))
    names <- c("x", "y")
  } else {
    pooled <- as_numeric_matrix(x, "x")
    sg <- split_groups(group, nrow(pooled))
    codes <- sg$codes
    labels <- sg$labels
    names <- c("x", "x")
  }
  reference <- check_reference(reference, labels)
  if (length(labels) > 2L) {
    return(compare_groups(pooled, codes, labels, reference, p_adjust, prior, control,
                          na_action, permutations, call))
  }
  prepared <- prepare_rows(pooled, codes, na_action, names)
  fit_quorvel(prepared$data, prepared$group, labels, prepared$dropped,
              prior, control, na_action, permutations, call)
}

#' @rdname quorvel
#' @md
#' @export
quorvel.formula <- function(x, data = NULL, ...) {
  formula <- x
  if (length(formula) != 3L) {
    stop("`x` must be a two-sided formula such as `cbind(a, b) ~ g` or `. ~ g`",
         call. = FALSE)
  }
  env <- environment(formula)
  if (is.null(env)) env <- parent.frame()
  if (!is.null(data) && !is.data.frame(data)) stop_arg("data", "a data frame")
  rhs <- formula[[3L]]
  lhs <- formula[[2L]]
  if (identical(rhs, quote(.))) {
    stop("the right side of the formula must name the grouping, as in `. ~ g`",
         call. = FALSE)
  }
  group <- eval(rhs, data, env)
  if (identical(lhs, quote(.))) {
    if (is.null(data)) stop_arg("data", "a data frame when the formula has `.` on the left")
    values <- data[, setdiff(names(data), all.vars(rhs)), drop = FALSE]
  } else {
    values <- eval(lhs, data, env)
    if (is.null(dim(values))) {
      values <- matrix(values, ncol = 1L, dimnames = list(NULL, deparse(lhs)))
    }
  }
  fit <- quorvel.default(values, group = group, ...)
  call <- match.call()
  call[[1L]] <- as.name("quorvel")
  set_call(fit, call)
}

