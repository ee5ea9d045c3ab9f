# Argument checks shared by the exported functions. Each stops with a message
# that names the argument as the user wrote it.

stop_arg <- function(name, what) {
  stop(sprintf("`%s` must be %s", name, what), call. = FALSE)
}

check_number <- function(value, name, lower = -Inf, upper = Inf,
                         lower_open = FALSE, upper_open = FALSE) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value)) {
    stop_arg(name, "a single finite number")
  }
  below <- if (lower_open) value <= lower else value < lower
  above <- if (upper_open) value >= upper else value > upper
  if (below || above) {
    stop_arg(name, sprintf("in %s%s, %s%s", if (lower_open) "(" else "[",
                           format(lower), format(upper), if (upper_open) ")" else "]"))
  }
  value
}

check_count <- function(value, name, lower = 0, upper = .Machine$integer.max) {
  if (!is.numeric(value) || length(value) != 1L || !is.finite(value) ||
      value != round(value)) {
    stop_arg(name, "a single whole number")
  }
  if (value < lower || value > upper) {
    stop_arg(name, sprintf("a whole number from %s to %s", format(lower),
                           format(upper, scientific = FALSE, big.mark = "")))
  }
  as.integer(value)
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop_arg(name, "TRUE or FALSE")
  }
  value
}

check_class <- function(value, class, name, maker) {
  if (!inherits(value, class)) {
    stop_arg(name, sprintf("a list made by `%s()`", maker))
  }
  value
}

# The engine adds the Beta prior's parameters, precision times a cut's share
# of the cell, to counts of up to n observations. A parameter below the
# rounding of n vanishes from that sum and the score becomes NaN; the margin
# of 2^-50 (eight times the rounding) keeps clear of it. Cells without
# observations count as one, since the node table takes digamma of the bare
# parameters.
check_beta_scale <- function(precision, share, n, what, advice) {
  n <- pmax(n, 1)
  if (any(precision * share < n * 2^-50)) {
    stop(sprintf("%s must not vanish next to %s observations: %s", what,
                 format(max(n), scientific = FALSE, big.mark = ""), advice), call. = FALSE)
  }
  invisible(precision)
}
