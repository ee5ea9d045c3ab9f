# The samples given to quorvel(), turned into one pooled numeric matrix and
# the sample of each row: matching columns, names and labels, groupings,
# strata, and the one rule for rows that cannot be analysed (with that for
# strata holding one sample). The formula's own reading is in formula.R.

# `label` is how errors name the data: the argument by default. Columns
# without names are named V1, V2, ...; with `name_columns = FALSE` they are
# left without, so that a caller who binds two samples names the pooled
# matrix once instead of copying each sample to name it. A double matrix is
# used as it is, not copied.
as_numeric_matrix <- function(value, name, label = sprintf("`%s`", name),
                              name_columns = TRUE) {
  if (is.data.frame(value)) {
    if (ncol(value) == 0L) stop(sprintf("%s must be a data set with at least one column", label), call. = FALSE)
    bad <- !vapply(value, function(col) is_numeric_column(col) && is.null(dim(col)), logical(1))
    if (any(bad)) {
      stop(sprintf("%s must have numeric columns only; not numeric: %s", label,
                   paste0("`", names(value)[bad], "`", collapse = ", ")), call. = FALSE)
    }
    # Filled a column at a time: one matrix, not a long vector and its copy.
    out <- matrix(0, nrow(value), ncol(value), dimnames = list(NULL, names(value)))
    for (j in seq_along(value)) out[, j] <- value[[j]]
  } else if (is_numeric_column(value) && is.null(dim(value))) {
    out <- matrix(value, ncol = 1L)
  } else if (is.matrix(value) && is_numeric_column(value)) {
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
  # storage.mode<- copies even a double matrix.
  if (!is.double(out)) storage.mode(out) <- "double"
  if (name_columns && is.null(colnames(out))) out <- with_column_names(out, generic_names(ncol(out)))
  out
}

generic_names <- function(p) paste0("V", seq_len(p))

# A column whose entries are all NA is logical as R reads it (a file's empty
# column): it is taken as the numeric column it stands for, so that the error
# says it has no values rather than that it is not numeric.
is_numeric_column <- function(col) is.numeric(col) || (is.logical(col) && all(is.na(col)))

# The matrix `m` with column names `names`, as colnames<- gives it; through
# the primitive dimnames<-, which names a matrix no other variable holds in
# place, where colnames<- copies it.
with_column_names <- function(m, names) {
  dn <- dimnames(m)
  if (is.null(dn)) dn <- list(NULL, NULL)
  dn[[2L]] <- names
  dimnames(m) <- dn
  m
}

# Columns without names, or named V1, V2, ... as as_numeric_matrix() names
# them.
is_generic <- function(m) is.null(colnames(m)) || identical(colnames(m), generic_names(ncol(m)))

match_columns <- function(xm, ym) {
  if (ncol(xm) != ncol(ym)) {
    stop(sprintf("`y` must have the same columns as `x` (%d), not %d", ncol(xm), ncol(ym)),
         call. = FALSE)
  }
  if (identical(colnames(xm), colnames(ym))) return(ym)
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

# The samples of one analysis: the pooled `data`, the sample of each row as
# `codes` 0, 1, ... (NA for a missing group), the samples' `labels`, the
# grouping's values as text (`levels`), and how errors name the data of
# sample 1 and 2 (`args`) and the grouping (`group_arg`, NULL for two
# samples given apart).
new_samples <- function(data, codes, labels, levels, args, group_arg) {
  structure(list(data = data, codes = codes, labels = labels, levels = levels,
                 args = args, group_arg = group_arg), class = "qv_samples")
}

# The two samples of quorvel(x, y), labelled by the arguments as written.
two_samples <- function(x, y, labels) {
  xm <- as_numeric_matrix(x, "x", name_columns = FALSE)
  ym <- as_numeric_matrix(y, "y", name_columns = FALSE)
  if (is_generic(xm) && !is_generic(ym) && ncol(xm) == ncol(ym)) colnames(xm) <- colnames(ym)
  ym <- match_columns(xm, ym)
  pooled <- rbind(xm, ym)
  if (is.null(colnames(pooled))) pooled <- with_column_names(pooled, generic_names(ncol(pooled)))
  new_samples(pooled, rep(c(0L, 1L), c(nrow(xm), nrow(ym))), labels, labels,
              c("`x`", "`y`"), NULL)
}

# The samples with the stratum of each row of their pooled data (`strata`,
# a vector of any atomic type), as integer codes 1, 2, ... in the order the
# strata first appear, NA for a missing stratum; `arg` names the strata in
# errors and `data_arg` the data they must match.
with_strata <- function(samples, strata, arg, data_arg) {
  if (is.null(strata)) return(samples)
  if (is.list(strata) || (!is.null(dim(strata)) && NCOL(strata) != 1L)) {
    stop(sprintf("%s must be a vector", arg), call. = FALSE)
  }
  n <- nrow(samples$data)
  if (length(strata) != n) {
    stop(sprintf("%s must have one entry per row of %s (%d), not %d", arg, data_arg, n,
                 length(strata)), call. = FALSE)
  }
  strata <- if (is.factor(strata)) as.character(strata) else as.vector(strata)
  if (is.double(strata)) strata[!is.finite(strata)] <- NA
  samples$strata <- match(strata, unique(strata[!is.na(strata)]))
  samples$strata_arg <- arg
  samples
}

# Two samples whose row i are the same unit: one stratum per pair of rows.
paired_samples <- function(samples) {
  n <- tabulate(samples$codes + 1L, nbins = 2L)
  if (n[1L] != n[2L]) {
    stop(sprintf("`paired = TRUE` needs `x` and `y` with one row per unit, the same number of rows, not %d and %d",
                 n[1L], n[2L]), call. = FALSE)
  }
  samples$strata <- c(seq_len(n[1L]), seq_len(n[2L]))
  samples$strata_arg <- "the pairs"
  samples
}

# One data set and a grouping: `data_arg` and `group_arg` are how errors name
# them (the arguments, or the formula's variables).
grouped_sample <- function(data, group, group_name, data_arg = "`x`",
                           group_arg = "`group`") {
  pooled <- as_numeric_matrix(data, "x", data_arg)
  sg <- split_groups(group, nrow(pooled), group_name, group_arg, data_arg)
  new_samples(pooled, sg$codes, sg$labels, sg$levels, c(data_arg, data_arg), group_arg)
}

# Labels of the samples of quorvel(x, y): the names of the arguments as
# given, or "x" and "y" for other expressions (`females[, 1:3]`), whose
# text would crowd the print and the legend.
sample_names <- function(x_expr, y_expr) {
  name_of <- function(expr, fallback) if (is.name(expr)) as.character(expr) else fallback
  labels <- c(name_of(x_expr, "x"), name_of(y_expr, "y"))
  if (labels[1L] == labels[2L]) labels <- paste(labels, c("(1)", "(2)"))
  labels
}

deparse_arg <- function(expr, fallback) {
  # A value rather than an expression (from do.call(), say) has no name to
  # give, and deparsing a large one would cost more than the analysis.
  if (!is.language(expr)) return(fallback)
  text <- paste(deparse(expr, width.cutoff = 500L, nlines = 2L), collapse = " ")
  if (!nzchar(text) || nchar(text) > 40L) fallback else text
}

# A numeric grouping with more distinct values than this is taken for a
# measurement given by mistake rather than a code of groups.
max_numeric_groups <- 10L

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
  if (is.numeric(seen) && length(seen) > max_numeric_groups) {
    stop(sprintf(paste("%s has %d distinct values and looks continuous: give two samples",
                       "(such as `%s > median(%s)`), or a factor to compare every pair of",
                       "its values"), group_arg, length(seen), group_name, group_name),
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

# ---- rows that cannot be analysed ---------------------------------------------------

# Rows with a non-finite value, a missing group or a missing stratum are
# refused (na_action "fail") or dropped ("drop"), and every sample needs two
# rows after that. A column without a single value in a sample is refused
# either way, by name: dropping would empty the sample. Returns the samples
# without those rows and the count dropped from each sample (a row of a
# missing stratum counts in its sample), then for a missing group.
usable_rows <- function(samples, na_action) {
  data <- samples$data
  codes <- samples$codes
  strata <- samples$strata
  k <- length(samples$labels)
  dropped <- c(integer(k), 0L)
  # Passes without copies tell that every row can be used: min() or max() is
  # NA or infinite when a value is not finite. Only then are the rows looked
  # at, a column at a time.
  if (anyNA(codes) || anyNA(strata) ||
      (length(data) > 0L && (!is.finite(min(data)) || !is.finite(max(data))))) {
    bad_data <- logical(nrow(data))
    # The samples (columns) in which each variable (rows) has no finite value.
    empty <- matrix(FALSE, ncol(data), k)
    rows <- tabulate(codes + 1L, nbins = k)
    for (j in seq_len(ncol(data))) {
      finite <- is.finite(data[, j])
      bad_data <- bad_data | !finite
      empty[j, ] <- rows > 0L & tabulate(codes[finite] + 1L, nbins = k) == 0L
    }
    if (any(empty)) refuse_empty_columns(samples, empty)
    bad <- bad_data | is.na(codes)
    if (!is.null(strata)) bad <- bad | is.na(strata)
    if (any(bad) && na_action == "fail") refuse_unusable(samples, bad_data, bad)
    dropped <- c(tabulate(codes[bad & !is.na(codes)] + 1L, nbins = k), sum(is.na(codes)))
    if (any(bad)) {
      samples$data <- data[!bad, , drop = FALSE]
      samples$codes <- codes[!bad]
      if (!is.null(strata)) samples$strata <- strata[!bad]
    }
  }
  # Rows the formula's na.action removed before the samples were formed.
  if (!is.null(samples$omitted)) dropped <- dropped + samples$omitted
  names(dropped) <- if (k == 2L) c("sample1", "sample2", "no_group") else c(samples$labels, "no_group")
  check_sample_sizes(samples, sum(dropped) > 0L)
  samples$dropped <- dropped
  samples
}

# "column `b` of `x` has no values: ...": `empty` says, for each column (row)
# and sample (column), that the sample has no finite value there. Two samples
# given apart are named by their arguments; the samples of a grouping by
# their labels, unless the column is empty in all of them. A vector is named
# by itself.
refuse_empty_columns <- function(samples, empty) {
  grouped <- !is.null(samples$group_arg)
  key <- vapply(seq_len(nrow(empty)), function(j) {
    if (!any(empty[j, ])) NA_character_ else paste(which(empty[j, ]), collapse = " ")
  }, "")
  vector <- ncol(samples$data) == 1L && is_generic(samples$data)
  clauses <- vapply(unique(key[!is.na(key)]), function(kj) {
    columns <- colnames(samples$data)[which(key == kj)]
    in_samples <- as.integer(strsplit(kj, " ")[[1L]])
    arg <- if (grouped) samples$args[1L] else paste(samples$args[in_samples], collapse = " and ")
    part <- grouped && length(in_samples) < ncol(empty)
    many <- length(columns) > 1L
    sprintf("%s %s no values%s",
            if (vector) arg else sprintf("%s %s of %s", if (many) "columns" else "column",
                                         paste0("`", columns, "`", collapse = ", "), arg),
            if (many) "have" else "has",
            if (part) paste(" for", paste(samples$labels[in_samples], collapse = ", ")) else "")
  }, "")
  stop(paste0(paste(clauses, collapse = "; "), ": every entry is NA, NaN or infinite"),
       call. = FALSE)
}

refuse_unusable <- function(samples, bad_data, bad) {
  hint <- '; use `na_action = "drop"` to drop them'
  missing_group <- sum(is.na(samples$codes))
  if (missing_group > 0L) {
    stop(sprintf("%s has %d missing value%s%s", samples$group_arg, missing_group,
                 if (missing_group == 1L) "" else "s", hint), call. = FALSE)
  }
  missing_stratum <- sum(is.na(samples$strata))
  if (missing_stratum > 0L) {
    stop(sprintf("%s must be free of NA (%d missing value%s)%s", samples$strata_arg,
                 missing_stratum, if (missing_stratum == 1L) "" else "s", hint), call. = FALSE)
  }
  sample_of_row <- pmin(samples$codes[bad_data], 1L) + 1L
  stop(sprintf("%s must be free of NA, NaN and infinite values (%d row%s)%s",
               paste(unique(samples$args[sample_of_row]), collapse = " and "), sum(bad),
               if (sum(bad) == 1L) "" else "s", hint), call. = FALSE)
}

# `after_dropping`: rows were dropped, for missing values, or with
# `dropping` the text that says why.
check_sample_sizes <- function(samples, after_dropping,
                               dropping = " after dropping rows with missing values") {
  k <- length(samples$labels)
  # tabulate() counts codes from 1; the rows of code 0 are the others.
  sizes <- tabulate(samples$codes, nbins = k - 1L)
  sizes <- c(length(samples$codes) - sum(sizes), sizes)
  if (all(sizes >= 2L)) return(invisible(sizes))
  if (!after_dropping) dropping <- ""
  if (k > 2L) {
    small <- which(sizes < 2L)
    stop(sprintf("each value of %s must have at least two rows%s; fewer: %s", samples$group_arg,
                 dropping, paste(sprintf("%s (%d)", samples$labels[small], sizes[small]),
                                 collapse = ", ")), call. = FALSE)
  }
  which <- if (is.null(samples$group_arg)) {
    samples$args[which.min(sizes)]
  } else {
    sprintf("each sample of %s", samples$group_arg)
  }
  stop(sprintf("%s must have at least two rows%s, not %d", which, dropping, min(sizes)),
       call. = FALSE)
}

# ---- strata that hold one sample ------------------------------------------------------

# A stratum that holds one sample only says nothing about a difference
# within strata. Of the rows of two samples (`group`, 0/1) in `strata`
# (codes), those in strata holding both (`keep`), and their strata coded
# again 1, 2, ... (`strata`).
shared_strata <- function(group, strata) {
  both <- tabulate(strata[group == 0L], max(strata, 0L)) > 0L &
    tabulate(strata[group == 1L], max(strata, 0L)) > 0L
  keep <- both[strata]
  list(keep = keep, strata = match(strata[keep], unique(strata[keep])))
}

# Two samples without the rows of strata that hold one sample, counted in
# `dropped` as `one_sample`.
drop_unshared_strata <- function(samples) {
  shared <- shared_strata(samples$codes, samples$strata)
  samples$dropped <- c(samples$dropped, one_sample = sum(!shared$keep))
  if (!any(shared$keep)) {
    stop(sprintf("%s must hold both samples in at least one stratum", samples$strata_arg),
         call. = FALSE)
  }
  if (!all(shared$keep)) {
    samples$data <- samples$data[shared$keep, , drop = FALSE]
    samples$codes <- samples$codes[shared$keep]
  }
  samples$strata <- shared$strata
  check_sample_sizes(samples, !all(shared$keep), " after dropping strata that hold one sample")
  samples
}

# A variable constant over the pooled sample cannot be cut.
check_not_constant <- function(data, arg) {
  constant <- vapply(seq_len(ncol(data)), is_constant, logical(1), data = data)
  if (any(constant)) {
    stop(sprintf("%s must have no constant column; constant over the pooled sample: %s",
                 arg, paste0("`", colnames(data)[constant], "`", collapse = ", ")),
         call. = FALSE)
  }
  invisible(TRUE)
}

# Whether column `j` of `data` holds one value. Almost every column varies
# within its first rows, which are all that is copied then; the column is
# copied whole only when they do not.
is_constant <- function(j, data) {
  first <- data[seq_len(min(nrow(data), 1000L)), j]
  if (min(first) != max(first)) return(FALSE)
  v <- data[, j]
  min(v) == max(v)
}
