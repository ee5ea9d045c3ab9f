# Validators of single arguments, and the package's limits. Each check stops
# with a message that names the argument as the user wrote it. The exported
# functions call these at their door; the internal path trusts its inputs.

# ---- limits --------------------------------------------------------------------

# Each permutation is a whole search; a million of them is beyond any use.
max_permutations <- 1e6
# The engine keeps per-particle state; past this a population takes gigabytes.
max_particles <- 1e6
# The engine refuses more than this itself: an allocation guard for callers
# of the routine that bypass qv_control(). It sits above `max_particles` so
# that every population the R functions allow gets through it.
engine_max_particles <- 1e7
# A kept particle is a node table of a few kilobytes or more.
max_kept_particles <- 1e5
# Candidate positions per variable; one proposal scores split_grid times the
# number of variables candidates, which the engine caps at `max_grid_cuts`.
max_split_grid <- 1e5
max_grid_cuts <- 1e7
# Data large enough for an analysis to take more than a few seconds,
# counted in values (rows times variables).
large_data_values <- 1e6
is_large <- function(data) as.numeric(nrow(data)) * ncol(data) >= large_data_values

# Work on large data collects its garbage as soon as it is made: the
# engine's memory is not R's, so R's collector would otherwise leave the
# copies and scratch of one step (a column's order, the component scores of
# a block of rows) in place beneath the next step's search. `full = FALSE`
# collects the youngest garbage only, the cheap collection for scratch
# made in a loop.
collect_garbage <- function(data, full = TRUE) {
  if (is_large(data)) invisible(gc(verbose = FALSE, full = full))
}

# 1e7 rather than 1e+07.
format_limit <- function(value) sub("e\\+0*", "e", format(value, scientific = TRUE))

check_grid_size <- function(split_grid, variables) {
  if (split_grid * max(variables, 1) > max_grid_cuts) {
    stop(sprintf("`split_grid` times the number of columns of `x` must be at most %s",
                 format_limit(max_grid_cuts)), call. = FALSE)
  }
  invisible(TRUE)
}

# ---- single values ---------------------------------------------------------------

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

check_choice <- function(value, choices, name) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || !(value %in% choices)) {
    stop_arg(name, paste0("one of ", paste0('"', choices, '"', collapse = ", ")))
  }
  value
}

check_class <- function(value, class, name, maker) {
  if (!inherits(value, class)) {
    stop_arg(name, sprintf("a list made by `%s()`", maker))
  }
  value
}

# Arguments that other R functions spell differently get a pointer to ours.
known_spellings <- c(na.action = "na_action", p.adjust = "p_adjust",
                     p.adjust.method = "p_adjust", nperm = "permutations",
                     R = "permutations")

check_no_dots <- function(...) {
  if (...length() == 0L) return(invisible(TRUE))
  given <- names(list(...))
  if (is.null(given)) given <- rep("", ...length())
  hint <- known_spellings[given]
  hint <- ifelse(is.na(hint), "", sprintf(" (did you mean `%s`?)", hint))
  stop(sprintf("unknown argument%s: %s", if (...length() > 1L) "s" else "",
               paste0("`", given, "`", hint, collapse = ", ")), call. = FALSE)
}

# ---- engine arguments --------------------------------------------------------------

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

# Data for the engine's searches and sums, whose root cell is the unit cube.
check_unit_matrix <- function(x) {
  if (!is.matrix(x) || !is.numeric(x)) stop_arg("x", "a numeric matrix")
  if (ncol(x) < 1L) stop_arg("x", "a matrix with at least one column")
  if (any(!is.finite(x))) stop_arg("x", "free of NA, NaN and infinite values")
  if (any(x < 0 | x > 1)) stop_arg("x", "on the unit scale (every value in [0, 1])")
  invisible(x)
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

# ---- plot arguments ----------------------------------------------------------

# The variables a partition plot draws: one or two names or column numbers of
# `variables`, the columns of the fit's reported space. A fit reported on
# components also draws the data's own variables, `data_variables`, by name.
# The columns drawn (`j`) and whether they are data variables (`data`).
check_plot_vars <- function(vars, variables, data_variables = NULL, name = "vars") {
  d <- length(variables)
  if (!(is.character(vars) || is.numeric(vars)) || !length(vars) %in% 1:2 || anyNA(vars)) {
    stop_arg(name, "one or two variable names or column numbers")
  }
  data <- FALSE
  if (is.character(vars)) {
    j <- match(vars, variables)
    in_data <- match(vars, data_variables)
    if (anyNA(j) && !is.null(data_variables) && !anyNA(in_data)) {
      j <- in_data
      data <- TRUE
    } else if (anyNA(j)) {
      unknown <- is.na(j) & is.na(in_data)
      if (!any(unknown)) {
        stop(sprintf("`%s` must name two variables of the data or two components, not one of each",
                     name), call. = FALSE)
      }
      can <- if (is.null(data_variables)) {
        sprintf("variables of the fit (%s)", listed_names(variables))
      } else {
        sprintf("variables of the data (%s) or components of the fit (%s)",
                listed_names(data_variables), listed_names(variables))
      }
      stop(sprintf("`%s` must name %s; unknown: %s", name, can,
                   paste(vars[unknown], collapse = ", ")), call. = FALSE)
    }
  } else {
    if (any(vars != round(vars) | vars < 1 | vars > d)) {
      what <- if (is.null(data_variables)) {
        "variable names or column numbers from 1 to %d"
      } else {
        "names of variables or components, or component numbers from 1 to %d"
      }
      stop_arg(name, sprintf(what, d))
    }
    j <- as.integer(vars)
  }
  if (anyDuplicated(j)) stop_arg(name, "two different variables")
  list(j = j, data = data)
}

# Names for a message, the first ten of many.
listed_names <- function(names) {
  paste(if (length(names) > 10L) c(names[1:10], "...") else names, collapse = ", ")
}

check_pair <- function(value, name, what) {
  if (length(value) != 2L || anyNA(value)) stop_arg(name, what)
  value
}
