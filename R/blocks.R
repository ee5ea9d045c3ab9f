# Passes over large data a block of rows at a time. A vector as long as a
# column takes fresh pages from the system each time it is made, and the
# system zeroes every page before handing it over; the scratch of one block,
# under a megabyte a vector, is served again and again from memory R's
# allocator already holds. Garbage is collected every few blocks: R's
# collector would otherwise let the blocks' scratch pile up into fresh
# memory first, and the allocator gives a large pile back to the system.

block_rows <- 65536L

# The first and last row of each block of `n` rows.
row_blocks <- function(n) {
  from <- seq.int(1L, by = block_rows, length.out = ceiling(n / block_rows))
  list(from = from, to = pmin(from + (block_rows - 1L), n))
}

# Called after block `b` of a pass.
block_done <- function(b) {
  if (b %% 4L == 0L) invisible(gc(verbose = FALSE, full = FALSE))
}
