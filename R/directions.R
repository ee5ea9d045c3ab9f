# Directions other than the variables: the principal components of the
# standardised pooled data. They are computed without the labels, so every
# relabelling of a permutation test sees the same directions and the test
# stays exact. Also how the directions are written out in data units.

# Components whose variance is below this share of the largest carry only
# rounding noise (a variable that is a combination of others) and are left out.
min_component_share <- 1e-10

# Loadings whose sizes differ by less than this share are taken as equal when
# the sign of a component is fixed: far above rounding, far below a real gap.
equal_loadings <- 1e-8

# Principal components of the pooled data after standardising every
# variable: centre, scale, the loadings (one column per component, unit
# length, the largest loading of each positive, the first of equal ones) and
# the components' standard deviations. `data` is a checked double matrix
# with column names and no constant column.
pooled_components <- function(data) {
  center <- colMeans(data)
  # The standardised data, a column at a time into one matrix: no full-size
  # temporaries beside it.
  z <- matrix(0, nrow(data), ncol(data), dimnames = dimnames(data))
  scale <- numeric(ncol(data))
  for (j in seq_len(ncol(data))) {
    centred <- data[, j] - center[[j]]
    scale[j] <- standard_deviation(centred)
    z[, j] <- centred / scale[[j]]
  }
  rm(centred)
  names(scale) <- colnames(data)
  e <- correlation_eigen(z)
  rm(z)
  keep <- e$values > max(e$values) * min_component_share
  loadings <- e$vectors[, keep, drop = FALSE]
  # eigen() leaves the sign open: fix it so that the scores do not depend on
  # the platform's linear algebra. Loadings of equal size (two variables
  # always have them) differ only by rounding, which changes with the data's
  # units, so the first of those within `equal_loadings` of the largest decides.
  top <- apply(abs(loadings), 2L, function(a) which(a >= max(a) * (1 - equal_loadings))[1L])
  loadings <- sweep(loadings, 2L, sign(loadings[cbind(top, seq_along(top))]), "*")
  dimnames(loadings) <- list(colnames(data), paste0("PC", seq_len(ncol(loadings))))
  structure(list(center = center, scale = scale, loadings = loadings,
                 sdev = sqrt(e$values[keep])), class = "qv_components")
}

# Eigenvalues and eigenvectors of the correlation matrix of standardised
# data `z`. With fewer rows than variables they come from the singular
# values of `z` itself: its rank is below its rows, and decomposing the
# d x d matrix costs d^3 (2000 variables of 120 rows: 10 s against 0.07 s
# for the rows' decomposition). The same components either way, up to
# rounding; the sign is fixed afterwards.
correlation_eigen <- function(z) {
  if (nrow(z) >= ncol(z)) return(eigen(crossprod(z) / (nrow(z) - 1), symmetric = TRUE))
  s <- svd(z, nu = 0L)
  list(values = s$d^2 / (nrow(z) - 1), vectors = s$v)
}

# The standard deviation of centred values. Their squares overflow for
# values beyond about 1e154 and vanish below about 1e-154; there the values
# are divided by their largest size first, so that the units of a variable
# never matter.
standard_deviation <- function(centred) {
  sd <- sqrt(sum(centred^2) / (length(centred) - 1))
  if (is.finite(sd) && sd > 1e-150 && sd < 1e150) return(sd)
  size <- max(abs(centred))
  size * sqrt(sum((centred / size)^2) / (length(centred) - 1))
}

# Scores of the rows of `data` on the directions, `block` rows at a time:
# the standardised data are never held whole, and each row's score is the
# same product of that row with the loadings. On large data each block's
# scratch is collected before the next is made, so that it is reused rather
# than piled up.
component_scores <- function(components, data, block = 262144L) {
  l <- components$loadings
  n <- nrow(data)
  scores <- matrix(0, n, ncol(l), dimnames = list(rownames(data), colnames(l)))
  for (start in seq(1, n, by = block)) {
    rows <- start:min(n, start + block - 1)
    z <- matrix(0, length(rows), ncol(data))
    for (j in seq_len(ncol(data))) {
      z[, j] <- (data[rows, j] - components$center[[j]]) / components$scale[[j]]
    }
    scores[rows, ] <- z %*% l
    collect_garbage(data, full = FALSE)
  }
  scores
}

#' Directions of a comparison
#'
#' The principal components of the standardised pooled data on which
#' [quorvel()] searched, when it searched on them (`directions = "all"`,
#' `"both"` or `"components"`). Component k of an observation x is
#' `sum(loadings[, k] * (x - center) / scale)`, the same as
#' `sum(coefficient * x) + intercept` in the data's own units. Print and
#' summary write a component both ways, its terms in the order of the size of
#' their loadings: `PC2 = 0.90 z(RW) - 0.27 z(CL) - ...`, where `z(RW)` is
#' the standardised variable `(RW - center) / scale`, then
#' `= 0.35 RW - 0.04 CL - ... - 0.71`; beyond six variables the rest are
#' counted, not written.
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
  components_table(fit$components)
}

components_table <- function(components) {
  if (is.null(components)) return(NULL)
  l <- components$loadings
  coefficient <- l / components$scale
  intercept <- -colSums(coefficient * components$center)
  out <- data.frame(
    direction = rep(colnames(l), each = nrow(l)),
    variable = rep(rownames(l), times = ncol(l)),
    loading = as.vector(l),
    coefficient = as.vector(coefficient),
    center = rep(components$center, times = ncol(l)),
    scale = rep(components$scale, times = ncol(l)),
    intercept = rep(intercept, each = nrow(l)),
    stringsAsFactors = FALSE
  )
  rownames(out) <- NULL
  out
}

# A direction twice, its terms in the order of their standardised loadings:
# "PC2 = 0.918 z(RW) - 0.247 z(CL) ..." shows the loadings, which say how
# much each variable weighs, and "    = 0.349 RW - 0.0377 CL ... - 0.705"
# the same terms in data units, to compute the score. Beyond
# `max_formula_terms` terms the rest are counted, not written.
component_formula <- function(table, direction) {
  t <- table[table$direction == direction, , drop = FALSE]
  t <- t[order(-abs(t$loading)), , drop = FALSE]
  shown <- seq_len(min(nrow(t), max_formula_terms))
  f <- function(z) trimws(formatC(abs(z), digits = 3, format = "g"))
  sign_of <- function(z) ifelse(z < 0, "-", "+")
  sum_text <- function(value, term) {
    terms <- paste(sign_of(value[shown]), f(value[shown]), term[shown])
    terms[1L] <- sub("^\\+ ", "", terms[1L])
    terms[1L] <- sub("^- ", "-", terms[1L])
    rest <- nrow(t) - length(shown)
    paste(c(terms, if (rest > 0L) sprintf("+ ... (%d more)", rest)), collapse = " ")
  }
  c(paste0(direction, " = ", sum_text(t$loading, sprintf("z(%s)", t$variable))),
    paste0(strrep(" ", nchar(direction)), " = ", sum_text(t$coefficient, t$variable), " ",
           sign_of(t$intercept[1L]), " ", f(t$intercept[1L])))
}

# Terms beyond the largest loadings say little and make a line no one reads;
# qv_directions() has them all.
max_formula_terms <- 6L
