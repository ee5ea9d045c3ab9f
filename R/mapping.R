# Mapping between the data's units and the unit cube the search works on.
#
# Each variable is mapped through the ranks of the pooled sample,
# (rank - 0.5) / n. Tied values are spread over their block of ranks: a point
# mass would let the search isolate it in an ever smaller cell, where its
# density ratio, and with it the particle weights, explode. The order within
# a block interleaves the two samples by their shares of it, so that a cut
# inside the block cannot make the samples look different. Nothing in the
# order depends on the order the rows are given in or on which sample is
# named first, so neither changes a fit.

#' Map data to the unit cube and back
#'
#' [quorvel()] maps every variable of the pooled sample to (0, 1) through its
#' pooled ranks before the tree search, and maps cuts and cell bounds back to
#' the data's units for reporting. `qv_mapping()` builds the mapping,
#' `qv_to_unit()` applies it and `qv_from_unit()` inverts it.
#'
#' The observation of rank r among the n pooled values of a variable is
#' mapped to `(r - 0.5) / n`. Tied values occupy a block of ranks, and
#' `ties` says how they are placed in it:
#' * `"interleave"` (the default, what [quorvel()] uses): the positions of
#'   the block go to the two samples (`group`) in proportion to their shares
#'   of the block, merged in order, so that any cut inside the block leaves
#'   about the same share of each sample on either side. Within a sample the
#'   rows follow their values in all the variables, compared variable by
#'   variable in turn (identical rows are interchangeable). Where the two
#'   samples' shares are equal, one sample goes first throughout the
#'   variable: the larger; of two of the same size, the one whose sorted
#'   values of the variable come first, and if those are the same, the one
#'   whose rows, sorted, come first (two samples of the same rows are the
#'   same data whichever is named first, and the first goes first). So the
#'   positions depend neither on the
#'   order of the rows nor on which sample is called the first: swapping the
#'   samples only swaps the labels. No random number is drawn, and the
#'   mapped pooled sample is exactly the grid `(1:n - 0.5) / n` on every
#'   variable.
#' * `"random"`: the positions of the block in a random order drawn from R's
#'   generator.
#' * `"average"`: all get the middle of their block, the average rank.
#'
#' A value that is not in the pooled sample is mapped to the share of pooled
#' values below it. Every observation lies strictly inside (0, 1).
#'
#' Why ranks rather than an affine map: the search cuts cells on a regular
#' grid, so after a rank transform every root cut splits the pooled sample at
#' a quantile and cells adapt to where the data are; a skewed variable or an
#' outlier cannot crowd the data into a few cells; and the result does not
#' change under any increasing transformation of a variable (a log scale, a
#' change of units). Ties are spread rather than averaged because a block of
#' identical positions is a point mass, which the partition model, a model of
#' densities, would chase into ever smaller cells with exploding evidence. They
#' are interleaved rather than shuffled because a random order divides a
#' block between the two sides of a cut unevenly by chance, and the search
#' then finds "differences" inside blocks of identical values.
#'
#' A cut at unit position u is mapped back to data units as follows. When u
#' lies between the positions of two distinct values, the cut is placed half
#' way between them, so "value at most the cut" selects exactly the
#' observations mapped at or below u. When u falls inside the block of a
#' tied value, the cut is that value, and the tied observations lie on the
#' side where their position puts them: some at or below the cut, the rest
#' above it. [qv_cells()] marks such cuts in `cut_splits_ties`, counts the
#' tied observations of each sample on each side and states every cell this
#' way, so that its counts are those the search scored. A cut above every value
#' is the largest value and one below every value is `-Inf`; the cube's
#' bounds 0 and 1 become `-Inf` and `Inf`.
#'
#' @param x Numeric matrix (or data frame of numeric columns) of the pooled
#'   sample, one row per observation; for `qv_to_unit()`, values to map, one
#'   column per variable of the mapping.
#' @param mapping A mapping made by `qv_mapping()` (a fit made by [quorvel()]
#'   carries one as `$mapping`).
#' @param ties `"interleave"`, `"random"` or `"average"`: how tied values are
#'   placed in their block of ranks.
#' @param group With `ties = "interleave"`: the sample of each row of `x` (0
#'   and 1, logical, or two levels); `NULL` treats all rows as one sample.
#' @param u Numeric vector of positions from 0 to 1.
#' @param variable Column number or name of the variable `u` refers to.
#' @return `qv_mapping()`: a list of class `"qv_mapping"` with the sorted
#'   pooled values of each variable (`sorted`), the variable names and the
#'   number of observations. `qv_to_unit()`: a matrix of positions from 0 to 1.
#'   `qv_from_unit()`: a numeric vector in data units, with an attribute
#'   `"splits_ties"` that is `TRUE` where the cut falls inside a block of tied
#'   values.
#' @examples
#' x <- cbind(a = c(3, 1, 2, 2, 10), b = c(0.1, 0.5, 0.2, 0.9, 0.3))
#' m <- qv_mapping(x)
#' qv_to_unit(m, x, ties = "average")
#' qv_to_unit(m, x, group = c(0, 1, 0, 1, 1))
#' qv_from_unit(m, c(0, 0.2, 0.4, 1), "a")
#' @md
#' @export
qv_mapping <- function(x) {
  x <- as_numeric_matrix(x, "x")
  if (nrow(x) < 1L) stop_arg("x", "a matrix with at least one row")
  if (any(!is.finite(x))) stop_arg("x", "free of NA, NaN and infinite values")
  make_mapping(x)
}

# qv_mapping() of a checked double matrix with column names.
make_mapping <- function(x) {
  sorted <- lapply(seq_len(ncol(x)), function(j) sort(x[, j], method = "radix"))
  new_mapping(sorted, colnames(x), nrow(x))
}

new_mapping <- function(sorted, variables, n) {
  names(sorted) <- variables
  structure(list(sorted = sorted, variables = variables, n = n), class = "qv_mapping")
}

#' @rdname qv_mapping
#' @md
#' @export
qv_to_unit <- function(mapping, x, ties = c("interleave", "average", "random"),
                       group = NULL) {
  check_class(mapping, "qv_mapping", "mapping", "qv_mapping")
  ties <- check_choice(ties, c("interleave", "average", "random"), "ties")
  x <- as_numeric_matrix(x, "x")
  if (ncol(x) != length(mapping$sorted)) {
    stop(sprintf("`x` must have %d columns, one per variable of `mapping`",
                 length(mapping$sorted)), call. = FALSE)
  }
  if (anyNA(x)) stop_arg("x", "free of NA and NaN values")
  if (is.null(group)) group <- integer(nrow(x))
  group <- group_codes(group, nrow(x))
  map_to_unit(mapping, x, group, ties)
}

# qv_to_unit() on a checked double matrix and 0/1 integer groups. `key`:
# the rows' keys (row_keys()) when `x` holds only some columns of the data
# whose rows they order; made from `x` when first needed otherwise.
map_to_unit <- function(mapping, x, group, ties = "interleave", key = NULL) {
  n <- mapping$n
  out <- x
  for (j in seq_len(ncol(x))) {
    s <- mapping$sorted[[j]]
    v <- x[, j]
    o <- order(v, method = "radix")
    if (ties == "interleave" && length(v) == n && identical(v[o], s)) {
      # The pooled sample itself.
      at <- tied_positions(v, o)
      if (length(at) > 0L) {
        if (is.null(key)) key <- row_keys(x)
        o[at] <- interleaved_rows(v, group, o, at, key)
      }
      out[o, j] <- rank_position(seq_len(n), n)
      next
    }
    # findInterval() is much faster on sorted values.
    below <- equal <- integer(length(v))
    below[o] <- findInterval(v[o], s, left.open = TRUE)   # pooled values < v
    equal[o] <- findInterval(v[o], s) - below[o]          # pooled values == v
    if (ties == "average") {
      out[, j] <- (below + equal / 2) / n
    } else if (all(equal <= 1L) && !anyDuplicated(v)) {
      out[, j] <- (below + equal / 2) / n           # no ties: one position each
    } else {
      if (ties == "interleave" && is.null(key)) key <- row_keys(x)
      place <- if (ties == "random") random_order(v) else interleaved_order(v, group, o, key)
      # The m rows of x holding one value share its block of `equal` ranks.
      out[, j] <- ifelse(equal > 0, (below + (place$order - 0.5) * equal / place$size) / n,
                         below / n)
    }
  }
  out
}

# Rank k of n sits at position (k - 0.5) / n.
rank_position <- function(k, n) (k - 0.5) / n

# The pooled values `v` of one variable fill the grid (1:n - 0.5) / n in
# their order by value `o`, except within blocks of tied values: the rows at
# the sorted positions `at` of the ties (tied_positions()) in the order they
# fill those positions, each block's rows placed by interleaved_ranks().
# Radix ordering is stable, so a block lists its rows by row number, the
# order in which identical rows of a sample (equal keys) are placed, the
# same in every variable. `key`: the rows' keys or the data (see keys_of()).
interleaved_rows <- function(v, group, o, at, key) {
  rows <- o[at]
  value <- v[rows]
  start <- c(TRUE, value[-1L] != value[-length(value)])
  block <- cumsum(start)
  first <- leading_sample(group, o, at, block, key)
  placed <- rows
  placed[which(start)[block] + interleaved_ranks(block, group[rows], keys_of(key, rows), first) -
           1L] <- rows
  placed
}

# The positions, in the order `o` of the values `v`, of the values equal to
# a neighbour there, ascending; read a block of rows at a time, as they are
# few in continuous data.
tied_positions <- function(v, o) {
  blocks <- row_blocks(length(o))
  found <- vector("list", length(blocks$from))
  for (b in seq_along(blocks$from)) {
    found[[b]] <- block_ties(v, o, blocks$from[b], blocks$to[b])
    block_done(b)
  }
  as.integer(unlist(found))
}

# The tied positions (see tied_positions()) among the sorted positions
# `from` to `to`.
block_ties <- function(v, o, from, to) {
  # One position beyond the block on each side: a tie across its edge.
  lo <- max(1L, from - 1L)
  s <- v[o[lo:min(length(o), to + 1L)]]
  m <- length(s)
  if (m < 2L) return(integer(0))
  # Ranges rather than negative indices, which cost a pass more each.
  equal_next <- lo - 1L + which(s[2:m] == s[1:(m - 1L)])
  at <- sort(unique(c(equal_next, equal_next + 1L)))
  at[at >= from & at <= to]
}

# Order of each row of `v` within its block of tied values, and the block's
# size: the rows of a value fill its block as pooled rows fill theirs.
# `o` is the order of `v`.
interleaved_order <- function(v, group, o, key) {
  at <- tied_positions(v, o)
  if (length(at) > 0L) o[at] <- interleaved_rows(v, group, o, at, key)
  value <- v[o]
  block <- cumsum(c(TRUE, value[-1L] != value[-length(value)]))
  order <- size <- integer(length(v))
  order[o] <- seq_along(v) - match(block, block) + 1L
  size[o] <- tabulate(block)[block]
  list(order = order, size = size)
}

# The rank of each row within its block of tied values (`block`, positive
# integer codes), the one rule for placing ties. The two samples (`group`,
# 0/1) are merged in proportion to their shares of the block, so that any
# cut inside the block leaves about the same share of each sample on its
# left; where the shares are equal, sample `first` goes first (see
# leading_sample()). Within a sample, rows follow their keys (`key`, see
# row_keys()), so that the order echoes neither the order in which the rows
# were given nor their labels; equal keys, identical rows, keep the order
# they are given in. No random draw is used.
interleaved_ranks <- function(block, group, key, first) {
  run <- block * 2L + group                       # one run per value and sample
  share <- (rank_within(run, key) - 0.5) / tabulate(run)[run]
  rank_within(block, share, group != first)
}

# The sample (0 or 1) that goes first where the two samples hold equal shares
# of a block of tied values of one variable. The rule names the same sample
# whichever is called the first, so that swapping the samples swaps only the
# labels of the positions: the larger sample; of two of the same size, the
# one whose sorted values come first, that is the one holding more rows of
# the smallest value the two hold in different numbers; of two holding the
# same values, the one whose rows sorted by `key` come first; and of two
# holding the same rows, sample 0: swapping such samples leaves the data as
# they were, so the rule need not tell them apart. `o`, `at` and `block`: the
# order of the variable's values, the sorted positions of its ties and their
# blocks, as interleaved_rows() has them.
leading_sample <- function(group, o, at, block, key) {
  n2 <- sum(group)
  n1 <- length(group) - n2
  if (n1 != n2) return(as.integer(n2 > n1))
  # A value without ties is held by one sample alone, a block perhaps by the
  # two unevenly: the first of either in the sorted order decides.
  g <- group[o[at]]
  uneven <- first_difference(block[g == 0L], block[g == 1L], max(block))
  lone <- which(at != seq_along(at))[1L]            # the first position not tied
  if (is.na(lone)) lone <- length(at) + 1L
  if (lone <= length(o) && (is.na(uneven$code) || lone < at[match(uneven$code, block)])) {
    return(group[o[lone]])
  }
  if (is.na(uneven$code)) {
    every <- keys_of(key)
    uneven <- first_difference(every[group == 0L], every[group == 1L], max(every))
  }
  if (is.na(uneven$code)) 0L else as.integer(uneven$more < 0L)
}

# The smallest of the codes 1..k that `a` and `b` hold in different numbers
# (`code`, NA when none) and by how many more `a` holds it (`more`).
first_difference <- function(a, b, k) {
  more <- tabulate(a, k) - tabulate(b, k)
  code <- which(more != 0L)[1L]
  list(code = code, more = more[code])
}

# A key for each row of `data` that does not depend on the order of the
# rows: its rank among the distinct rows, ordered by their values in the
# columns in turn. Identical rows share a key. Rows are compared a block at
# a time, and a block's later columns only while some of its rows are still
# equal so far.
row_keys <- function(data) {
  n <- nrow(data)
  o <- do.call(order, c(lapply(seq_len(ncol(data)), function(j) data[, j]),
                        method = "radix"))
  new <- logical(n)                         # differs from the row before it
  blocks <- row_blocks(n)
  for (b in seq_along(blocks$from)) {
    k <- blocks$from[b]:blocks$to[b]
    now <- o[k]
    before <- o[pmax(k - 1L, 1L)]
    fresh <- k == 1L
    for (j in seq_len(ncol(data))) {
      fresh <- fresh | data[now, j] != data[before, j]
      if (all(fresh)) break
    }
    new[k] <- fresh
    block_done(b)
  }
  key <- integer(n)
  key[o] <- cumsum(new)
  key
}

# The keys (see row_keys()) of rows `rows`, or of every row, from `key`:
# the keys of every row, or the data themselves, from which the keys of the
# rows asked for are made alone. Made so, they order those rows among
# themselves as the keys of every row do, for the cost of a pass over them
# rather than over the data: on continuous large data the tied rows are a
# few thousand of millions.
keys_of <- function(key, rows = NULL) {
  if (!is.matrix(key)) return(if (is.null(rows)) key else key[rows])
  row_keys(if (is.null(rows)) key else key[rows, , drop = FALSE])
}

random_order <- function(v) {
  key <- match(v, unique(v))
  list(order = rank_within(key, stats::runif(length(v))), size = tabulate(key)[key])
}

# Rank of each element within its block (positive integer codes), ordered by
# the further keys.
rank_within <- function(block, ...) {
  o <- order(block, ...)
  r <- integer(length(block))
  r[o] <- sequence(tabulate(block))
  r
}

#' @rdname qv_mapping
#' @md
#' @export
qv_from_unit <- function(mapping, u, variable) {
  check_class(mapping, "qv_mapping", "mapping", "qv_mapping")
  j <- variable_index(mapping, variable)
  if (!is.numeric(u) || anyNA(u) || any(u < 0 | u > 1)) {
    stop_arg("u", "a numeric vector of positions in [0, 1]")
  }
  from_unit(mapping$sorted[[j]], u)
}

# How many of n pooled values lie at or below each unit position `u`,
# without a pass over the data: the pooled values sit at the positions
# (1:n - 0.5) / n, so the count is about u * n + 0.5, made exact by
# comparing with the neighbouring positions.
positions_at_or_below <- function(n, u) {
  m <- pmin(pmax(floor(u * n + 0.5), 0), n)
  repeat {
    up <- m < n & (m + 0.5) / n <= u
    down <- m > 0 & (m - 0.5) / n > u
    if (!any(up | down)) break
    m <- m + up - down
  }
  m
}

# qv_from_unit() of checked positions `u` on a variable with sorted pooled
# values `s`. The cut lies among ties when the value at or below it goes on
# past it.
from_unit <- function(s, u) {
  n <- length(s)
  m <- positions_at_or_below(n, u)
  at <- rep(-Inf, length(u))                   # largest value at or below u
  at[m > 0] <- s[m[m > 0]]
  after <- rep(Inf, length(u))                 # smallest value above u
  after[m < n] <- s[m[m < n] + 1]
  out <- ifelse(m == n, s[n], (at + after) / 2)
  splits <- m > 0 & m < n & at == after
  out[splits] <- at[splits]
  out[m == 0] <- -Inf
  out[u <= 0] <- -Inf
  out[u >= 1] <- Inf
  splits[u <= 0 | u >= 1] <- FALSE
  structure(out, splits_ties = splits)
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

#' @md
#' @export
print.qv_mapping <- function(x, ...) {
  cat(sprintf("Pooled mid-rank mapping of %d variable%s over %d observations\n",
              length(x$sorted), if (length(x$sorted) == 1L) "" else "s", x$n))
  invisible(x)
}
