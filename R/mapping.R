# Mapping between the data's units and the unit cube the search works on.
#
# Each variable is mapped by the pooled mid-distribution function
#   m(v) = (#{pooled values < v} + #{pooled values == v} / 2) / n,
# which for an observation equals (rank - 0.5) / n with ties given their
# average rank. It uses the pooled sample only, never the group labels, so a
# relabelling of the observations leaves the mapped data unchanged.

#' Map data to the unit cube and back
#'
#' [quorvel()] maps every variable of the pooled sample to (0, 1) with its
#' pooled mid-rank transform before the tree search, and maps cuts and cell
#' bounds back to the data's units for reporting. `qv_mapping()` builds the
#' mapping, `qv_to_unit()` applies it and `qv_from_unit()` inverts it.
#'
#' An observation with value v on a variable is mapped to
#' `(#{pooled values < v} + #{pooled values == v} / 2) / n`, which is
#' `(rank - 0.5) / n` with ties given their average rank. Every observation
#' lies strictly inside (0, 1), tied values share one position, and the map
#' does not depend on the group labels.
#'
#' Why ranks rather than an affine map: the search cuts cells on a regular
#' grid, so after a rank transform every root cut splits the pooled sample at
#' a quantile and cells adapt to where the data are; a skewed variable or an
#' outlier cannot crowd the data into a few cells; and the result does not
#' change under any increasing transformation of a variable (a log scale, a
#' change of units). Cuts are reported back in data units.
#'
#' A cut at unit position u sends to the left the pooled values whose mapped
#' position is at most u. In data units it is placed half-way between the
#' largest such value and the smallest value mapped above u, so that "value
#' at most the cut" selects exactly the same observations; a cut above every
#' mapped value is the largest value, and one below every mapped value is
#' `-Inf`. The cube's bounds 0 and 1 become `-Inf` and `Inf`.
#'
#' @param x Numeric matrix (or data frame of numeric columns) of the pooled
#'   sample, one row per observation; for `qv_to_unit()`, values to map, one
#'   column per variable of the mapping.
#' @param mapping A mapping made by `qv_mapping()` (a fit made by [quorvel()]
#'   carries one as `$mapping`).
#' @param u Numeric vector of positions in [0, 1].
#' @param variable Column number or name of the variable `u` refers to.
#' @return `qv_mapping()`: a list of class `"qv_mapping"` with the sorted
#'   pooled values of each variable (`sorted`), the variable names and the
#'   number of observations. `qv_to_unit()`: a matrix of positions in [0, 1].
#'   `qv_from_unit()`: a numeric vector in data units.
#' @examples
#' x <- cbind(a = c(3, 1, 2, 2, 10), b = c(0.1, 0.5, 0.2, 0.9, 0.3))
#' m <- qv_mapping(x)
#' qv_to_unit(m, x)
#' qv_from_unit(m, c(0, 0.5, 1), "a")
#' @export
qv_mapping <- function(x) {
  x <- as_numeric_matrix(x, "x")
  if (nrow(x) < 1L) stop_arg("x", "a matrix with at least one row")
  if (any(!is.finite(x))) stop_arg("x", "free of NA, NaN and infinite values")
  sorted <- lapply(seq_len(ncol(x)), function(j) sort(x[, j]))
  names(sorted) <- colnames(x)
  structure(list(sorted = sorted, variables = colnames(x), n = nrow(x)),
            class = "qv_mapping")
}

#' @rdname qv_mapping
#' @export
qv_to_unit <- function(mapping, x) {
  check_class(mapping, "qv_mapping", "mapping", "qv_mapping")
  x <- as_numeric_matrix(x, "x")
  if (ncol(x) != length(mapping$sorted)) {
    stop(sprintf("`x` must have %d columns, one per variable of `mapping`",
                 length(mapping$sorted)), call. = FALSE)
  }
  n <- mapping$n
  out <- x
  for (j in seq_len(ncol(x))) {
    s <- mapping$sorted[[j]]
    below <- findInterval(x[, j], s, left.open = TRUE)   # values < v
    at_most <- findInterval(x[, j], s)                  # values <= v
    out[, j] <- (below + (at_most - below) / 2) / n
  }
  out
}

#' @rdname qv_mapping
#' @export
qv_from_unit <- function(mapping, u, variable) {
  check_class(mapping, "qv_mapping", "mapping", "qv_mapping")
  j <- variable_index(mapping, variable)
  if (!is.numeric(u) || anyNA(u) || any(u < 0 | u > 1)) {
    stop_arg("u", "a numeric vector of positions in [0, 1]")
  }
  s <- mapping$sorted[[j]]
  n <- mapping$n
  # Mapped position of each distinct value: mid-rank of its run of ties.
  vals <- unique(s)
  last <- findInterval(vals, s)
  first <- findInterval(vals, s, left.open = TRUE)
  pos <- (first + (last - first) / 2) / n
  k <- findInterval(u, pos)            # distinct values mapped at or below u
  out <- numeric(length(u))
  lower <- c(-Inf, vals)[k + 1L]
  upper <- c(vals, Inf)[k + 1L]
  inside <- k > 0L & k < length(vals)
  out[inside] <- (lower[inside] + upper[inside]) / 2
  out[k == 0L] <- -Inf
  out[k == length(vals)] <- vals[length(vals)]
  out[u <= 0] <- -Inf
  out[u >= 1] <- Inf
  out
}

variable_index <- function(mapping, variable) {
  p <- length(mapping$sorted)
  if (is.character(variable) && length(variable) == 1L) {
    j <- match(variable, mapping$variables)
    if (is.na(j)) {
      stop(sprintf("`variable` must be one of %s", paste(mapping$variables, collapse = ", ")),
           call. = FALSE)
    }
    return(j)
  }
  if (!is.numeric(variable) || length(variable) != 1L || is.na(variable) ||
      variable != round(variable) || variable < 1 || variable > p) {
    stop_arg("variable", sprintf("a variable name or a column number from 1 to %d", p))
  }
  as.integer(variable)
}

#' @export
print.qv_mapping <- function(x, ...) {
  cat(sprintf("Pooled mid-rank mapping of %d variable%s over %d observations\n",
              length(x$sorted), if (length(x$sorted) == 1L) "" else "s", x$n))
  invisible(x)
}
