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

# ---- settings and engine arguments -------------------------------------------

# Settings objects are checked again too: their elements can be edited after
# they were made, and the engine takes any value without complaint.
as_settings <- function(value, name, maker) {
  if (is.list(value) && !is.null(names(value))) {
    return(tryCatch(do.call(maker, unclass(value)), error = function(e) {
      stop(sprintf("`%s`: %s", name, conditionMessage(e)), call. = FALSE)
    }))
  }
  stop_arg(name, sprintf("a list made by `qv_%s()`", name))
}

check_int_matrix <- function(value, name) {
  if (!is.matrix(value) || !is.numeric(value) || ncol(value) != 2L) {
    stop_arg(name, "a numeric matrix with two columns")
  }
  if (any(!is.na(value) & abs(value) > .Machine$integer.max)) {
    stop_arg(name, "within the range of R's integers")
  }
  storage.mode(value) <- "integer"
  value
}

# 0 for sample 1 and 1 for sample 2, from 0/1 numbers, logicals or a factor
# (or character vector) with two levels.
group_codes <- function(group, n, name = "group") {
  if (length(group) != n) {
    stop(sprintf("`%s` must have one entry per row of `x` (%d), not %d", name, n,
                 length(group)), call. = FALSE)
  }
  if (anyNA(group)) stop_arg(name, "free of missing values")
  if (is.logical(group)) return(as.integer(group))
  if (is.numeric(group)) {
    if (!all(group %in% c(0, 1))) stop_arg(name, "coded 0 and 1")
    return(as.integer(group))
  }
  if (is.character(group) || is.factor(group)) {
    f <- droplevels(as.factor(group))
    if (nlevels(f) > 2L) stop_arg(name, "a grouping with two levels")
    return(as.integer(f) - 1L)
  }
  stop_arg(name, "a 0/1, logical or two-level factor vector")
}

# ---- the samples given to quorvel() ------------------------------------------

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

# Codes 0, 1, ... and sample names of a grouping with two or more distinct
# values; missing groups stay NA here and are dropped or refused with the
# data's rows.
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
  if (length(seen) < 2L) {
    stop(sprintf("`group` must have at least two distinct values, not %d", length(seen)),
         call. = FALSE)
  }
  list(codes = match(group, seen) - 1L, labels = as.character(seen))
}

# The level every other level is compared with, as one of `labels` (the
# grouping's values as text), or NULL to compare every pair.
check_reference <- function(reference, labels) {
  if (is.null(reference)) return(NULL)
  if (is.factor(reference)) reference <- as.character(reference)
  if (!is.atomic(reference) || length(reference) != 1L || is.na(reference) ||
      !(as.character(reference) %in% labels)) {
    stop_arg("reference", paste0("NULL or one of the values of `group`: ",
                                 paste(labels, collapse = ", ")))
  }
  as.character(reference)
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
