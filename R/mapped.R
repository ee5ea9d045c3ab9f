# The pooled data of an analysis mapped to the unit cube, as a fit holds
# them: the positions (rank - 0.5) / n of every value, a double matrix the
# search reads as it is (`mapped` below). The ranks come back from the
# positions exactly, and with them the sorted values of each variable, which
# are therefore not held while the search runs.

# The pooled sample `data` mapped to the unit cube, ties interleaved by
# `group`: the positions (`unit`) and whether each column has ties (`ties`).
# One radix order per column gives both; the keys that order tied rows
# (row_keys()) are made for the tied rows of each column alone, and not at
# all without ties. With `spans`, the positions carry the spans of their
# tied values (see with_spans()), which an exact sum needs; they are left
# out on data the sums do not take, where they could be as long as the
# column. On large data each column's scratch is collected before the next
# column makes its own (see collect_garbage()).
map_pooled <- function(data, group, spans = FALSE) {
  n <- nrow(data)
  unit <- matrix(0, n, ncol(data), dimnames = dimnames(data))
  ties <- logical(ncol(data))
  blocks <- row_blocks(n)
  found <- list()
  for (j in seq_len(ncol(data))) {
    v <- data[, j]
    o <- order(v, method = "radix")
    # Rank k goes to its position a block of ranks at a time, rather than
    # from a grid as long as the column; the same pass finds the ties
    # (tied_positions()).
    at <- vector("list", length(blocks$from))
    for (b in seq_along(blocks$from)) {
      k <- blocks$from[b]:blocks$to[b]
      unit[o[k], j] <- rank_position(k, n)
      at[[b]] <- block_ties(v, o, blocks$from[b], blocks$to[b])
      block_done(b)
    }
    at <- as.integer(unlist(at))
    ties[j] <- length(at) > 0L
    if (ties[j]) {
      if (spans) found[[length(found) + 1L]] <- rank_spans(v[o[at]], at, n, j)
      # The pass above gave tied rows their ranks in row order; they take
      # them again in the order of their keys, made from the data for the
      # tied rows alone.
      unit[interleaved_rows(v, group, o, at, data), j] <- rank_position(at, n)
    }
    rm(v, o, at)
    collect_garbage(data, full = FALSE)
  }
  if (spans) unit <- with_spans(unit, do.call(rbind, found))
  list(positions = unit, ties = ties)
}

# ---- the spans of tied values ---------------------------------------------------

# The spans of tied values of mapped data: per block of rows that hold one
# value of a column, the lowest and the highest of their positions and the
# position of the row below them (-Inf for none), a row of a matrix
# `column`, `lo`, `hi`, `below`. The exact sum moves a cut that falls in a
# span (lo <= c < hi) to its nearer edge, `hi` or `below`, so that its
# cells hold whole blocks of ties and its counts are those of the data's
# values, whichever way the ties were placed (see qv_mapping()): the
# relabellings of a permutation then share every cell and cut of the
# observed analysis. Mapped data carry their spans as the attribute
# "tie_spans" (absent without ties); the helpers below keep it through the
# subsets the analyses take.

# The spans of column `j` from its tied values `tied` (sorted) at the sorted
# positions `at` (tied_positions()) of n: the bounds are the positions
# themselves (rank_position()).
rank_spans <- function(tied, at, n, j) {
  start <- c(TRUE, diff(at) != 1L | tied[-1L] != tied[-length(tied)])
  first <- at[start]
  last <- at[c(start[-1L], TRUE)]
  cbind(column = j, lo = rank_position(first, n), hi = rank_position(last, n),
        below = ifelse(first > 1L, rank_position(first - 1L, n), -Inf))
}

# `x` carrying `spans` (NULL or none: carrying none).
with_spans <- function(x, spans) {
  attr(x, "tie_spans") <- if (!is.null(spans) && nrow(spans) > 0L) spans
  x
}

tie_spans <- function(x) attr(x, "tie_spans", exact = TRUE)

# Columns `columns` of mapped data `x`, with their spans.
unit_columns <- function(x, columns) {
  spans <- tie_spans(x)
  out <- x[, columns, drop = FALSE]
  if (is.null(spans)) return(out)
  at <- match(spans[, "column"], columns)
  kept <- spans[!is.na(at), , drop = FALSE]
  kept[, "column"] <- at[!is.na(at)]
  with_spans(out, kept)
}

# The spans of the rows `rows` of mapped data `x`, on columns `columns`,
# as positions of `scaled` (those rows on those columns, rescaled): a span
# of the data held by two or more of the rows, from the lowest to the
# highest of theirs, and the highest of the others below it.
spans_of_rows <- function(x, rows, columns, scaled) {
  spans <- tie_spans(unit_columns(x, columns))
  if (is.null(spans)) return(scaled)
  out <- lapply(seq_len(nrow(spans)), function(k) {
    j <- spans[k, "column"]
    at <- x[rows, columns[j]]
    held <- scaled[at >= spans[k, "lo"] & at <= spans[k, "hi"], j]
    if (length(held) < 2L || min(held) == max(held)) return(NULL)
    lower <- scaled[at < spans[k, "lo"], j]
    c(j, min(held), max(held), if (length(lower) > 0L) max(lower) else -Inf)
  })
  kept <- do.call(rbind, out)
  if (!is.null(kept)) colnames(kept) <- colnames(spans)
  with_spans(scaled, kept)
}

# The ranks of rows `rows` in column `j` of the positions `mapped`: the
# position of rank r is (r - 0.5) / n, which times n plus 1 the conversion
# truncates back to r.
column_ranks <- function(mapped, j, rows = seq_len(nrow(mapped))) {
  as.integer(mapped[rows, j] * nrow(mapped) + 1)
}

# The sorted values of column `j` of the pooled sample `data`, from its
# positions `mapped`: each value put at its rank, a block of rows at a time.
pooled_sorted <- function(data, mapped, j) {
  s <- numeric(nrow(data))
  blocks <- row_blocks(nrow(data))
  for (b in seq_along(blocks$from)) {
    rows <- blocks$from[b]:blocks$to[b]
    s[column_ranks(mapped, j, rows)] <- data[rows, j]
    block_done(b)
  }
  s
}

# The mapping of the pooled sample `data` from its positions `mapped`; on
# large data each column's scratch is collected before the next is made.
pooled_mapping <- function(data, mapped) {
  sorted <- lapply(seq_len(ncol(data)), function(j) {
    s <- pooled_sorted(data, mapped, j)
    collect_garbage(data, full = FALSE)
    s
  })
  new_mapping(sorted, colnames(data), nrow(data))
}

# What the report of an analysis reads its sorted values from: the pooled
# data and their positions, and the analysis's mapping when the fit keeps
# one (`mapping`, NULL otherwise). Without a mapping, column_sorted() puts
# each variable's sorted values back together when asked, so that the
# report never holds all of them at once.
positions_mapping <- function(data, mapped, mapping = NULL) {
  structure(list(data = data, mapped = mapped, variables = colnames(data), n = nrow(data),
                 mapping = mapping), class = "qv_positions")
}

# The sorted pooled values of variable `j` of a positions_mapping()
# (`mapping`): those of the mapping it holds, or rebuilt (on large data
# after collecting the column rebuilt before).
column_sorted <- function(mapping, j) {
  if (!is.null(mapping$mapping)) return(mapping$mapping$sorted[[j]])
  collect_garbage(mapping$data, full = FALSE)
  pooled_sorted(mapping$data, mapping$mapped, j)
}
