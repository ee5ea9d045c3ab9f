# The placement of tied values written out plainly, for tests of the
# mapping's own code: sorts and direct comparisons where the package counts.

# Each row's rank among the distinct rows of `x`, the rows compared column
# by column in turn.
plain_row_keys <- function(x) {
  o <- do.call(order, unname(as.data.frame(x)))
  distinct <- !duplicated(x[o, , drop = FALSE])
  key <- integer(nrow(x))
  key[o] <- cumsum(distinct)
  key
}

# The sample (0 or 1) placed first where the two samples hold equal shares
# of a block of the values `v`: the larger; of two of the same size, the one
# whose sorted values come first, compared element by element; then the
# one whose sorted row keys come first; else sample 0.
plain_leader <- function(v, group, key) {
  if (sum(group == 0) != sum(group == 1)) return(as.integer(sum(group == 1) > sum(group == 0)))
  for (by in list(v, key)) {
    a <- sort(by[group == 0])
    b <- sort(by[group == 1])
    if (any(a != b)) {
      i <- which(a != b)[1]
      return(as.integer(b[i] < a[i]))
    }
  }
  0L
}

# Positions on the grid (1:n - 0.5) / n of the pooled values `v`, each block
# of ties interleaved: one ordering of all the rows by value, sample and
# row key, the rank within each run of one value and sample turned into a
# share of the run, and a second ordering by value, share and whether the
# row's sample is not the leading one.
plain_interleaved <- function(v, group, key = seq_along(v)) {
  n <- length(v)
  first <- plain_leader(v, group, key)
  o <- order(v, group, key, method = "radix")
  run <- cumsum(c(TRUE, diff(v[o]) != 0 | diff(group[o]) != 0))
  size <- tabulate(run)
  share <- numeric(n)
  share[o] <- (seq_len(n) - match(run, run) + 1 - 0.5) / size[run]
  out <- numeric(n)
  out[order(v, share, group != first, method = "radix")] <- (seq_len(n) - 0.5) / n
  out
}

# plain_interleaved() of every column of `x`, the rows keyed by all of them.
plain_unit <- function(x, group) {
  key <- plain_row_keys(x)
  out <- x
  for (j in seq_len(ncol(x))) out[, j] <- plain_interleaved(x[, j], group, key)
  out
}
