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
#'   smaller value) is sample 1;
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
#'   distinct values.
#' @param data A data frame holding the variables of the formula.
#' @param prior Prior settings from [qv_prior()] (or a named list of them).
#' @param control Search settings from [qv_control()] (or a named list).
#' @param na_action `"fail"` (the default) stops on rows with `NA`, `NaN` or
#'   infinite values; `"drop"` removes them.
#' @param permutations Number of label permutations for the permutation
#'   p-value; 0 (the default) skips it.
#' @param ... Passed from the generic to its methods, and from the formula
#'   method to the default method.
#' @return An object of class `"quorvel"`, a list with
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
                            permutations = 0, ...) {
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
  fit$call <- match.call()
  fit$call[[1L]] <- as.name("quorvel")
  fit
}

fit_quorvel <- function(data, group, labels, dropped, prior, control,
                        na_action, permutations, call) {
  mapping <- qv_mapping(data)
  unit <- qv_to_unit(mapping, data, ties = "random")
  search <- qv_search(unit, group, prior = prior, control = control)
  cells <- unit_cells(search$tree, mapping)
  prior_null <- tree_prior_null(search$tree, prior)
  perm <- NULL
  p_value <- NA_real_
  if (permutations > 0L) {
    perm <- vapply(seq_len(permutations), function(b) {
      qv_search(unit, sample(group), prior = prior, control = control)$prob_null
    }, numeric(1))
    p_value <- (1 + sum(perm <= search$prob_null)) / (1 + permutations)
  }
  structure(list(
    prob_null = search$prob_null,
    log_evidence = search$log_evidence,
    log_bf = log_bayes_factor(search, prior_null),
    prior_null = prior_null,
    cells = cells,
    search = search,
    mapping = mapping,
    data = data,
    unit = unit,
    group = group,
    labels = labels,
    n = c(sum(group == 0L), sum(group == 1L)),
    dropped = dropped,
    p_value = p_value,
    permutations = permutations,
    permuted_prob_null = perm,
    prior = prior,
    control = control,
    na_action = na_action,
    call = call
  ), class = "quorvel")
}

# Log posterior odds of a difference minus log prior odds; log(1 - p) is
# taken from the particles' own null probabilities to keep its precision
# when prob_null is close to 1.
log_bayes_factor <- function(search, prior_null) {
  if (prior_null >= 1) return(0)
  w <- search$weights
  p0 <- sum(w * search$particle_null)
  p1 <- sum(w * (1 - search$particle_null))
  (log(p1) - log(p0)) - (log1p(-prior_null) - log(prior_null))
}

# Prior probability that no split node of the tree is in state `differ`:
# with every count zero the likelihood is flat, so the posterior is the prior.
tree_prior_null <- function(tree, prior) {
  if (!any(tree$left > 0L)) return(1)
  zero <- tree
  zero$n1 <- 0L
  zero$n2 <- 0L
  qv_fixed(zero, prior = prior)$prob_null
}

# ---- input checks -----------------------------------------------------------

check_choice <- function(value, choices, name) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || !(value %in% choices)) {
    stop_arg(name, paste0("one of ", paste0('"', choices, '"', collapse = ", ")))
  }
  value
}

as_numeric_matrix <- function(value, name) {
  if (is.data.frame(value)) {
    if (ncol(value) == 0L) stop_arg(name, "a data set with at least one column")
    bad <- !vapply(value, function(col) is.numeric(col) && is.null(dim(col)), logical(1))
    if (any(bad)) {
      stop(sprintf("`%s` must have numeric columns only; not numeric: %s", name,
                   paste0("`", names(value)[bad], "`", collapse = ", ")), call. = FALSE)
    }
    out <- matrix(unlist(value, use.names = FALSE), nrow = nrow(value),
                  dimnames = list(NULL, names(value)))
  } else if (is.numeric(value) && is.null(dim(value))) {
    out <- matrix(value, ncol = 1L)
  } else if (is.matrix(value) && is.numeric(value)) {
    out <- value
  } else {
    stop_arg(name, "a numeric matrix, a numeric vector or a data frame of numeric columns")
  }
  if (ncol(out) == 0L) stop_arg(name, "a data set with at least one column")
  storage.mode(out) <- "double"
  if (is.null(colnames(out))) colnames(out) <- paste0("V", seq_len(ncol(out)))
  out
}

# Columns named V1, V2, ... by as_numeric_matrix() because they had no names.
is_generic <- function(m) identical(colnames(m), paste0("V", seq_len(ncol(m))))

match_columns <- function(xm, ym) {
  if (ncol(xm) != ncol(ym)) {
    stop(sprintf("`y` must have the same columns as `x` (%d), not %d", ncol(xm), ncol(ym)),
         call. = FALSE)
  }
  if (setequal(colnames(xm), colnames(ym)) && !anyDuplicated(colnames(xm))) {
    return(ym[, colnames(xm), drop = FALSE])
  }
  if (is_generic(xm) || is_generic(ym)) {
    colnames(ym) <- colnames(xm)
    return(ym)
  }
  stop(sprintf("`y` must have the same columns as `x`; `x` has %s, `y` has %s",
               paste(colnames(xm), collapse = ", "), paste(colnames(ym), collapse = ", ")),
       call. = FALSE)
}

# 0/1 codes and sample names of a grouping with two distinct values; missing
# groups stay NA here and are dropped or refused with the data's rows.
split_groups <- function(group, n) {
  if (is.list(group) || (!is.null(dim(group)) && NCOL(group) != 1L)) {
    stop_arg("group", "a vector")
  }
  if (length(group) != n) {
    stop(sprintf("`group` must have one entry per row of `x` (%d), not %d", n, length(group)),
         call. = FALSE)
  }
  if (is.factor(group)) {
    seen <- levels(droplevels(group))
    group <- as.character(group)
  } else {
    group <- as.vector(group)
    if (is.numeric(group)) group[!is.finite(group)] <- NA
    seen <- sort(unique(group[!is.na(group)]))
  }
  if (length(seen) != 2L) {
    stop(sprintf("`group` must have exactly two distinct values, not %d", length(seen)),
         call. = FALSE)
  }
  list(codes = match(group, seen) - 1L, labels = as.character(seen))
}

# Refuses or drops rows with non-finite values or a missing group, then
# checks sample sizes and constant columns, so that the search only sees data
# it can cut. `names` are the argument names of sample 1 and sample 2.
prepare_rows <- function(data, group, na_action, names) {
  bad_data <- rowSums(!is.finite(data)) > 0L
  bad <- bad_data | is.na(group)
  if (any(bad) && na_action == "fail") {
    hint <- '; use `na_action = "drop"` to drop them'
    if (any(is.na(group))) {
      stop(sprintf("`group` has %d missing value%s%s", sum(is.na(group)),
                   if (sum(is.na(group)) == 1L) "" else "s", hint), call. = FALSE)
    }
    args <- unique(names[group[bad_data] + 1L])
    stop(sprintf("%s must be free of NA, NaN and infinite values (%d row%s)%s",
                 paste0("`", args, "`", collapse = " and "), sum(bad),
                 if (sum(bad) == 1L) "" else "s", hint), call. = FALSE)
  }
  dropped <- c(sample1 = sum(bad & group %in% 0L), sample2 = sum(bad & group %in% 1L),
               no_group = sum(is.na(group)))
  if (any(bad)) {
    data <- data[!bad, , drop = FALSE]
    group <- group[!bad]
  }
  sizes <- c(sum(group == 0L), sum(group == 1L))
  if (any(sizes < 2L)) {
    which <- if (names[1] == names[2]) "each sample of `group`" else sprintf("`%s`", names[which.min(sizes)])
    stop(sprintf("%s must have at least two rows%s, not %d", which,
                 if (any(bad)) " after dropping rows with missing values" else "",
                 min(sizes)), call. = FALSE)
  }
  constant <- apply(data, 2L, function(v) all(v == v[1L]))
  if (any(constant)) {
    stop(sprintf("`%s` must have no constant column; constant over the pooled sample: %s",
                 names[1], paste0("`", colnames(data)[constant], "`", collapse = ", ")),
         call. = FALSE)
  }
  list(data = data, group = group, dropped = dropped)
}
