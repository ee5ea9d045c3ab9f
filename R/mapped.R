# The pooled data of an analysis mapped to the unit cube, as a fit holds
# them: the positions (rank - 0.5) / n of every value, a double matrix the
# search reads as it is (`mapped` below). The ranks come back from the
# positions exactly, and with them the sorted values of each variable, which
# are therefore not held while the search runs.

# The pooled sample `data` mapped to the unit cube, ties interleaved by
# `group`: the positions (`unit`) and whether each column has ties (`ties`).
# One radix order per column gives both; the keys that order tied rows
# (row_keys()) are made for the tied rows of each column alone, and not at
# all without ties. On large data each column's scratch is collected before the
# next column makes its own (see collect_garbage()).
map_pooled <- function(data, group) {
  n <- nrow(data)
  unit <- matrix(0, n, ncol(data), dimnames = dimnames(data))
  ties <- logical(ncol(data))
  blocks <- row_blocks(n)
  for (j in seq_len(ncol(data))) {
    v <- data[, j]
    o <- order(v, method = "radix")
    at <- tied_positions(v, o)
    ties[j] <- length(at) > 0L
    # The tied rows' keys are made from the data for them alone.
    if (ties[j]) o[at] <- interleaved_rows(v, group, o, at, data)
    # Rank k goes to position (k - 0.5) / n, written a block of ranks at a
    # time rather than from a grid as long as the column.
    for (b in seq_along(blocks$from)) {
      k <- blocks$from[b]:blocks$to[b]
      unit[o[k], j] <- (k - 0.5) / n
      block_done(b)
    }
    rm(v, o, at)
    collect_garbage(data, full = FALSE)
  }
  list(positions = unit, ties = ties)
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
