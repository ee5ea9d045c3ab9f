# Directions other than the variables: the principal components of the
# standardised pooled data. They are computed without the labels, so every
# relabelling of a permutation test sees the same directions and the test
# stays exact. Also the combination of the analysis on the variables with the
# analysis on the component scores, and how the directions are shown.

# The ways of choosing the spaces an analysis searches; the first is the
# default (see the section Directions of ?quorvel for the reason).
direction_choices <- c("all", "both", "axes", "components")

# The analyses a choice runs on data of `d` variables: a tree on the
# variables ("axes"), one on the component scores ("components") and one on
# each variable alone ("variables"). A single variable has one direction,
# itself, so it is analysed once, on its axis. Each variable alone is left
# out on `large` data, where a search on one variable costs as much as a
# tree on all of them or more (on a variable without a difference its
# particles keep distinct trees, each counted over millions of rows) and
# the trees have the evidence of many rows; and beyond
# `max_variables_alone` variables, the most the study measured, where d
# searches cost more than the two trees and each variable's weight of 1/d
# leaves little to a difference in one of them.
analysis_families <- function(directions, d, large = FALSE) {
  if (d == 1L) return("axes")
  alone <- !large && d <= max_variables_alone
  switch(directions,
         all = c("axes", "components", if (alone) "variables"),
         both = c("axes", "components"),
         directions)
}

max_variables_alone <- 10L

# Components whose variance is below this share of the largest carry only
# rounding noise (a variable that is a combination of others) and are left out.
min_component_share <- 1e-10

# Principal components of the pooled data after standardising every
# variable: centre, scale, the loadings (one column per component, unit
# length, the largest loading of each positive) and the components' standard
# deviations. `data` is a checked double matrix with column names and no
# constant column.
pooled_directions <- function(data) {
  center <- colMeans(data)
  # The standardised data, a column at a time into one matrix: no full-size
  # temporaries beside it.
  z <- matrix(0, nrow(data), ncol(data), dimnames = dimnames(data))
  scale <- numeric(ncol(data))
  for (j in seq_len(ncol(data))) {
    centred <- data[, j] - center[[j]]
    scale[j] <- sqrt(sum(centred^2) / (nrow(data) - 1))
    z[, j] <- centred / scale[[j]]
  }
  rm(centred)
  names(scale) <- colnames(data)
  e <- eigen(crossprod(z) / (nrow(z) - 1), symmetric = TRUE)
  rm(z)
  keep <- e$values > max(e$values) * min_component_share
  loadings <- e$vectors[, keep, drop = FALSE]
  # eigen() leaves the sign open: fix it so that the scores do not depend on
  # the platform's linear algebra.
  top <- apply(abs(loadings), 2L, which.max)
  loadings <- sweep(loadings, 2L, sign(loadings[cbind(top, seq_along(top))]), "*")
  dimnames(loadings) <- list(colnames(data), paste0("PC", seq_len(ncol(loadings))))
  structure(list(center = center, scale = scale, loadings = loadings,
                 sdev = sqrt(e$values[keep])), class = "qv_directions")
}

# Scores of the rows of `data` on the directions, `block` rows at a time:
# the standardised data are never held whole, and each row's score is the
# same product of that row with the loadings. With `collect`, each block's
# scratch is collected before the next is made, so that it is reused rather
# than piled up.
direction_scores <- function(directions, data, block = 262144L, collect = FALSE) {
  l <- directions$loadings
  n <- nrow(data)
  scores <- matrix(0, n, ncol(l), dimnames = list(rownames(data), colnames(l)))
  for (start in seq(1, n, by = block)) {
    rows <- start:min(n, start + block - 1)
    z <- matrix(0, length(rows), ncol(data))
    for (j in seq_len(ncol(data))) {
      z[, j] <- (data[rows, j] - directions$center[[j]]) / directions$scale[[j]]
    }
    scores[rows, ] <- z %*% l
    if (collect) invisible(gc(verbose = FALSE, full = FALSE))
  }
  scores
}

# The trees to search (`names`: "axes" for the variables, "components" for
# the component scores) and the directions of the components (`NULL`
# without them). The analysis of each variable alone reuses the mapped
# variables, so the variables are searched whenever either needs them.
analysis_spaces <- function(data, families) {
  wanted <- c(families, if ("variables" %in% families) "axes")
  names <- intersect(c("axes", "components"), wanted)
  list(names = names,
       directions = if ("components" %in% names) pooled_directions(data))
}

# The data the analysis `name` searches: the variables, or their component
# scores made afresh (the same each time), so that no step need hold them
# while another runs.
space_data <- function(spaces, name, data, collect = FALSE) {
  if (name == "axes") data else direction_scores(spaces$directions, data, collect = collect)
}

# The combined answer of the analyses (a list of parts holding `log_bf` and
# `prior_null`). One analysis answers alone. Several are read as one model
# whose alternative is the mixture of theirs, with equal weights: its Bayes
# factor against the common null is the mean of their Bayes factors, and its
# prior probability of the null is the mean of theirs.
combine_evidence <- function(parts) {
  log_bf <- vapply(parts, `[[`, numeric(1), "log_bf")
  prior_null <- vapply(parts, `[[`, numeric(1), "prior_null")
  if (length(parts) == 1L) {
    return(parts[[1L]][c("prob_null", "log_bf", "prior_null")])
  }
  top <- max(log_bf)
  # An infinite factor (a posterior null of exactly 0 or 1) decides the
  # mean alone; subtracting it from itself would give NaN.
  combined <- if (is.infinite(top)) top else top + log(mean(exp(log_bf - top)))
  prior <- mean(prior_null)
  # Posterior log odds of the null: the prior's minus the log Bayes factor.
  list(prob_null = stats::plogis(stats::qlogis(prior) - combined), log_bf = combined,
       prior_null = prior)
}

# The analysis whose tree is reported: of the trees on all the variables or
# on all the components, the one with the larger Bayes factor, which carries
# more of the mixture's posterior weight. The variables alone add their
# evidence but are not reported: their tree is the best of d, and on data
# without a difference the best of d trees on one variable shows cells of
# a spurious difference.
reported_analysis <- function(parts) {
  trees <- parts[intersect(names(parts), c("axes", "components"))]
  names(trees)[which.max(vapply(trees, `[[`, numeric(1), "log_bf"))]
}

#' Directions of a comparison
#'
#' The principal components of the standardised pooled data on which
#' [quorvel()] searched, when it searched on them (`directions = "all"`,
#' `"both"` or `"components"`). Component k of an observation x is
#' `sum(loadings[, k] * (x - center) / scale)`, the same as
#' `sum(coefficient * x) + intercept` in the data's own units.
#'
#' @param fit A result of [quorvel()].
#' @return `NULL` when the fit searched on the variables only; otherwise a
#'   data frame with one row per component and variable: `direction` (`"PC1"`,
#'   ...), `variable`, `loading` (on the standardised variable), `coefficient`
#'   (per unit of the variable: `loading / scale`), `center` and `scale` (the
#'   pooled mean and standard deviation of the variable) and `intercept`
#'   (of the direction, repeated on its rows).
#' @examples
#' set.seed(8)
#' z <- rnorm(400)
#' x <- cbind(a = z + rnorm(400, sd = 0.2), b = z + rnorm(400, sd = 0.2))
#' group <- rep(0:1, each = 200)
#' x[group == 1, "a"] <- x[group == 1, "a"] + 0.3
#' fit <- quorvel(x, group = group, control = qv_control(particles = 20))
#' qv_directions(fit)
#' @md
#' @export
qv_directions <- function(fit) {
  check_class(fit, "quorvel", "fit", "quorvel")
  directions_table(fit$directions)
}

directions_table <- function(directions) {
  if (is.null(directions)) return(NULL)
  l <- directions$loadings
  coefficient <- l / directions$scale
  intercept <- -colSums(coefficient * directions$center)
  out <- data.frame(
    direction = rep(colnames(l), each = nrow(l)),
    variable = rep(rownames(l), times = ncol(l)),
    loading = as.vector(l),
    coefficient = as.vector(coefficient),
    center = rep(directions$center, times = ncol(l)),
    scale = rep(directions$scale, times = ncol(l)),
    intercept = rep(intercept, each = nrow(l)),
    stringsAsFactors = FALSE
  )
  rownames(out) <- NULL
  out
}

# "PC2 = 0.2223 RW - 0.0987 CL + ... - 1.53": a direction in data units,
# the variables with the largest standardised loadings first.
direction_formula <- function(table, direction) {
  t <- table[table$direction == direction, , drop = FALSE]
  t <- t[order(-abs(t$loading)), , drop = FALSE]
  f <- function(z) trimws(formatC(abs(z), digits = 3, format = "g"))
  sign_of <- function(z) ifelse(z < 0, "-", "+")
  terms <- paste(sign_of(t$coefficient), f(t$coefficient), t$variable)
  terms[1L] <- sub("^\\+ ", "", terms[1L])
  terms[1L] <- sub("^- ", "-", terms[1L])
  paste0(direction, " = ", paste(terms, collapse = " "), " ", sign_of(t$intercept[1L]), " ",
         f(t$intercept[1L]))
}

# What a summary needs to say about the analyses and the directions.
directions_summary <- function(fit) {
  if (is.null(fit$analyses)) return(NULL)
  alone <- fit$analyses$variables
  list(log_bf = vapply(fit$analyses, `[[`, numeric(1), "log_bf"),
       reported = fit$reported, table = directions_table(fit$directions),
       best_variable = if (!is.null(alone)) alone$each[alone$each$variable == alone$variable, ])
}

analysis_names <- c(axes = "the variables", components = "the principal components",
                    variables = "each variable alone")

# Which analyses were run, which one the cells come from, and the
# directions named in `shown` written out in data units.
print_directions <- function(info, shown) {
  if (is.null(info) || (length(info$log_bf) < 2L && is.null(info$table))) {
    return(invisible())
  }
  best <- info$best_variable
  if (length(info$log_bf) > 1L) {
    each <- sprintf("  on %s %.3f", analysis_names[names(info$log_bf)], info$log_bf)
    if (!is.null(best)) {
      at <- names(info$log_bf) == "variables"
      each[at] <- sprintf("%s (largest: %s %.3f)", each[at], best$variable, best$log_bf)
    }
    cat("Log Bayes factor of each analysis (the combined factor is the mean of theirs):\n")
    cat(paste0(each, "\n"), sep = "")
  }
  cat(sprintf("Cells from the analysis on %s%s\n", analysis_names[[info$reported]],
              if (info$reported == "components") " of the standardised variables" else ""))
  if (is.null(info$table)) return(invisible())
  used <- intersect(unique(info$table$direction), shown)
  if (length(used) > 0L) {
    cat("Directions in data units (see qv_directions()):\n")
    cat(paste0("  ", vapply(used, direction_formula, character(1), table = info$table), "\n"),
        sep = "")
  }
  invisible()
}
