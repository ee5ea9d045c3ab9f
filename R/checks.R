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

# ---- limits --------------------------------------------------------------------

# Each permutation is a whole search; a million of them is beyond any use.
max_permutations <- 1e6
# The engine keeps per-particle state; past this a population takes gigabytes.
max_particles <- 1e6
# A kept particle is a node table of a few kilobytes or more.
max_kept_particles <- 1e5

check_no_dots <- function(...) {
  if (...length() > 0L) {
    stop(sprintf("unknown argument%s: %s", if (...length() > 1L) "s" else "",
                 paste0("`", names(list(...)), "`", collapse = ", ")), call. = FALSE)
  }
}

# ---- fixed trees ----------------------------------------------------------------

# A fixed tree must be one tree whose counts add up: the engine scores any
# linking it is given, and would quietly score a malformed one.
check_fixed_tree <- function(children, counts, depth) {
  n <- nrow(children)
  fail <- function(fmt, ...) stop(sprintf(paste0("`children` must describe one tree: ", fmt), ...),
                                  call. = FALSE)
  if (anyNA(children) || any(children < 0)) {
    stop_arg("children", "row numbers of the children, 0 for none, without missing values")
  }
  left <- children[, 1]
  right <- children[, 2]
  split <- left > 0
  for (i in which(!split & right > 0)) fail("row %d has a right child but no left child", i)
  for (i in which(split & left == right)) fail("row %d names row %d as both children", i, left[i])
  for (i in which(split & pmax(left, right) > n)) {
    fail("row %d names row %d as a child, but there are %d rows", i, max(left[i], right[i]), n)
  }
  for (i in which(split & pmin(left, right) <= seq_len(n))) {
    fail("row %d names row %d as a child; children must come after their parent", i,
         min(left[i], right[i]))
  }
  parent <- integer(n)
  for (i in which(split)) {
    for (k in c(left[i], right[i])) {
      if (parent[k] > 0L) fail("row %d is a child of rows %d and %d", k, parent[k], i)
      parent[k] <- i
    }
  }
  orphan <- which(parent[-1L] == 0L) + 1L
  if (length(orphan) > 0L) fail("row %d is no row's child (only row 1 is the root)", orphan[1L])
  if (depth[1L] != 0) stop("`depth` of row 1, the root, must be 0", call. = FALSE)
  deep <- which(parent > 0L & depth != depth[pmax(parent, 1L)] + 1)
  if (length(deep) > 0L) {
    k <- deep[1L]
    stop(sprintf("`depth` of row %d must be one more than that of its parent, row %d", k, parent[k]),
         call. = FALSE)
  }
  big <- which(as.double(counts[, 1]) + counts[, 2] > .Machine$integer.max)
  if (length(big) > 0L) {
    stop(sprintf("`counts` of row %d must total at most %d", big[1L], .Machine$integer.max),
         call. = FALSE)
  }
  sums <- counts[left[split], , drop = FALSE] + counts[right[split], , drop = FALSE]
  off <- which(split)[rowSums(sums != counts[split, , drop = FALSE]) > 0L]
  if (length(off) > 0L) {
    i <- off[1L]
    stop(sprintf("`counts` of rows %d and %d must add up to those of their parent, row %d",
                 left[i], right[i], i), call. = FALSE)
  }
  invisible(TRUE)
}

# ---- the samples given to quorvel() ------------------------------------------

check_choice <- function(value, choices, name) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || !(value %in% choices)) {
    stop_arg(name, paste0("one of ", paste0('"', choices, '"', collapse = ", ")))
  }
  value
}

# `label` is how errors name the data: the argument by default.
as_numeric_matrix <- function(value, name, label = sprintf("`%s`", name)) {
  if (is.data.frame(value)) {
    if (ncol(value) == 0L) stop(sprintf("%s must be a data set with at least one column", label), call. = FALSE)
    bad <- !vapply(value, function(col) is.numeric(col) && is.null(dim(col)), logical(1))
    if (any(bad)) {
      stop(sprintf("%s must have numeric columns only; not numeric: %s", label,
                   paste0("`", names(value)[bad], "`", collapse = ", ")), call. = FALSE)
    }
    out <- matrix(unlist(value, use.names = FALSE), nrow = nrow(value),
                  dimnames = list(NULL, names(value)))
  } else if (is.numeric(value) && is.null(dim(value))) {
    out <- matrix(value, ncol = 1L)
  } else if (is.matrix(value) && is.numeric(value)) {
    out <- value
  } else {
    stop(sprintf("%s must be a numeric matrix, a numeric vector or a data frame of numeric columns",
                 label), call. = FALSE)
  }
  if (ncol(out) == 0L) stop(sprintf("%s must be a data set with at least one column", label), call. = FALSE)
  repeated <- unique(colnames(out)[duplicated(colnames(out))])
  if (length(repeated) > 0L) {
    stop(sprintf("%s must have distinct column names; repeated: %s", label,
                 paste0("`", repeated, "`", collapse = ", ")), call. = FALSE)
  }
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

# The two samples of quorvel(x, y): the pooled data, 0/1 codes, the sample
# labels (the arguments as written) and the names errors use for each.
two_samples <- function(x, y, labels) {
  xm <- as_numeric_matrix(x, "x")
  ym <- as_numeric_matrix(y, "y")
  if (is_generic(xm) && !is_generic(ym) && ncol(xm) == ncol(ym)) colnames(xm) <- colnames(ym)
  ym <- match_columns(xm, ym)
  list(data = rbind(xm, ym), codes = rep(c(0L, 1L), c(nrow(xm), nrow(ym))),
       labels = labels, levels = labels, args = c("`x`", "`y`"), group_arg = NULL)
}

# One data set and a grouping: `data_arg` and `group_arg` are how errors name
# them (the arguments, or the formula's variables).
grouped_sample <- function(data, group, group_name, data_arg = "`x`",
                           group_arg = "`group`") {
  pooled <- as_numeric_matrix(data, "x", data_arg)
  sg <- split_groups(group, nrow(pooled), group_name, group_arg, data_arg)
  list(data = pooled, codes = sg$codes, labels = sg$labels, levels = sg$levels,
       args = c(data_arg, data_arg), group_arg = group_arg)
}

# Labels of the samples of quorvel(x, y): the expressions given, shortened.
sample_names <- function(x_expr, y_expr) {
  labels <- c(deparse_arg(x_expr, "x"), deparse_arg(y_expr, "y"))
  if (labels[1L] == labels[2L]) labels <- paste(labels, c("(1)", "(2)"))
  labels
}

deparse_arg <- function(expr, fallback) {
  text <- paste(deparse(expr, width.cutoff = 500L), collapse = " ")
  if (!nzchar(text) || nchar(text) > 40L) fallback else text
}

# Codes 0, 1, ... and sample labels of a grouping with two or more distinct
# values (`levels`: the values as text); missing groups stay NA here and are
# dropped or refused with the data's rows. Numbers and logicals are labelled
# with the grouping's name ("am = 1"), factor levels and strings by
# themselves.
split_groups <- function(group, n, group_name = "group", group_arg = "`group`",
                         data_arg = "`x`") {
  if (is.list(group) || (!is.null(dim(group)) && NCOL(group) != 1L)) {
    stop(sprintf("%s must be a vector", group_arg), call. = FALSE)
  }
  if (length(group) != n) {
    stop(sprintf("%s must have one entry per row of %s (%d), not %d", group_arg, data_arg,
                 n, length(group)), call. = FALSE)
  }
  if (is.factor(group)) {
    seen <- levels(droplevels(group))
    group <- as.character(group)
    labels <- seen
  } else {
    group <- as.vector(group)
    if (is.numeric(group)) group[!is.finite(group)] <- NA
    seen <- sort(unique(group[!is.na(group)]))
    labels <- if (is.numeric(seen) || is.logical(seen)) {
      paste(group_name, "=", seen)
    } else {
      as.character(seen)
    }
  }
  if (length(seen) < 2L) {
    stop(sprintf("%s must have at least two distinct values, not %d", group_arg, length(seen)),
         call. = FALSE)
  }
  list(codes = match(group, seen) - 1L, labels = labels, levels = as.character(seen))
}

# The label of the level every other level is compared with, given as one of
# the grouping's values (`levels`, as text), or NULL to compare every pair.
check_reference <- function(reference, levels, labels) {
  if (is.null(reference)) return(NULL)
  if (is.factor(reference)) reference <- as.character(reference)
  if (!is.atomic(reference) || length(reference) != 1L || is.na(reference) ||
      !(as.character(reference) %in% levels)) {
    stop_arg("reference", paste0("NULL or one of the values of the grouping: ",
                                 paste(levels, collapse = ", ")))
  }
  labels[match(as.character(reference), levels)]
}

# Refuses or drops rows with non-finite values or a missing group, then
# checks sample sizes and constant columns, so that the search only sees data
# it can cut. `args` name sample 1 and sample 2 in errors, `group_arg` the
# grouping (NULL for two samples).
prepare_rows <- function(data, group, na_action, args, group_arg = NULL) {
  bad_data <- rowSums(!is.finite(data)) > 0L
  bad <- bad_data | is.na(group)
  if (any(bad) && na_action == "fail") {
    hint <- '; use `na_action = "drop"` to drop them'
    if (any(is.na(group))) {
      stop(sprintf("%s has %d missing value%s%s", group_arg, sum(is.na(group)),
                   if (sum(is.na(group)) == 1L) "" else "s", hint), call. = FALSE)
    }
    stop(sprintf("%s must be free of NA, NaN and infinite values (%d row%s)%s",
                 paste(unique(args[group[bad_data] + 1L]), collapse = " and "), sum(bad),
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
    which <- if (is.null(group_arg)) args[which.min(sizes)] else sprintf("each sample of %s", group_arg)
    stop(sprintf("%s must have at least two rows%s, not %d", which,
                 if (any(bad)) " after dropping rows with missing values" else "",
                 min(sizes)), call. = FALSE)
  }
  constant <- apply(data, 2L, function(v) all(v == v[1L]))
  if (any(constant)) {
    stop(sprintf("%s must have no constant column; constant over the pooled sample: %s",
                 args[1], paste0("`", colnames(data)[constant], "`", collapse = ", ")),
         call. = FALSE)
  }
  list(data = data, group = group, dropped = dropped)
}

# ---- plot arguments ----------------------------------------------------------

# Column numbers of the one or two variables a plot draws, given by name or
# number; errors name the plot's argument (`vars`).
check_plot_vars <- function(vars, variables, name = "vars") {
  d <- length(variables)
  if (!(is.character(vars) || is.numeric(vars)) || !length(vars) %in% 1:2 || anyNA(vars)) {
    stop_arg(name, "one or two variable names or column numbers")
  }
  if (is.character(vars)) {
    j <- match(vars, variables)
    if (anyNA(j)) {
      shown <- if (d > 10L) c(variables[1:10], "...") else variables
      stop(sprintf("`%s` must name variables of the fit (%s); unknown: %s", name,
                   paste(shown, collapse = ", "), paste(vars[is.na(j)], collapse = ", ")),
           call. = FALSE)
    }
  } else {
    if (any(vars != round(vars) | vars < 1 | vars > d)) {
      stop_arg(name, sprintf("variable names or column numbers from 1 to %d", d))
    }
    j <- as.integer(vars)
  }
  if (anyDuplicated(j)) stop_arg(name, "two different variables")
  j
}

check_pair <- function(value, name, what) {
  if (length(value) != 2L || anyNA(value)) stop_arg(name, what)
  value
}
