# The reported tree refined where its posterior points. At the prior's
# depth a cell is coarse when the rows would support more: a local
# difference ends up in a cell much larger than itself. So the cell on each
# side of the most probable region's cut is analysed again on its own rows,
# by the exact sum over every tree on the cell rescaled to the unit cube (a
# cut at fraction f of the rescaled cube is a cut at fraction f of the cell,
# as in the tree model), and the tree that sum reports is grafted below the
# cell in place of what was there. Then the same on the grafts' most
# probable region, for as long as the data support it. The refined tree is
# scored exactly by the fixed-tree routine under the prior with `max_depth`
# raised to its depth, so every probability and effect reported is that of
# the tree shown. The analyses' evidence, and with it the Bayes factor, is
# left as it was: the refinement only chooses the tree that the report
# shows. It draws no random numbers, so the permutations that follow draw
# the same relabellings.

# Most rounds of refinement, each up to `max_depth` levels deeper.
refine_rounds <- 3L

# Fewest rows a cell needs to be analysed again, in multiples of the data's
# own `min_node`: fewer could only be cut into cells the data would not cut.
refine_min_nodes <- 2L

# `tree`: a node table on mapped data `mapped` (positions) with groups
# `group`, from an analysis whose cuts lie on `columns` of `mapped`;
# `prior`: the resolved prior of the fit; `open`: the same prior with its
# sample-size defaults still open, resolved again for each cell's rows.
# NULL when nothing was refined; otherwise the refined tree, whose column
# `refined` gives the round of the refinement that cut or made each node (0
# for the nodes of the analysis's own tree), and the prior it is scored
# under (see rescore_tree()).
#
# Each round takes the most probable region: in the first, of the whole
# tree; then of the grafts of the round before. Both sides of its cut are
# analysed again, since a difference can lie on either (a bump of one
# sample leaves the other over-represented on the far side). A graft stays
# only when the refined tree, scored as a whole, holds a probable cut in
# it: the sum's evidence says that the samples differ somewhere in the
# cell, the cut says where.
refine_tree <- function(tree, mapped, group, prior, open, columns = seq_len(ncol(mapped))) {
  tree$refined <- 0L
  within <- rep(TRUE, nrow(tree))
  scored <- NULL
  for (round in seq_len(refine_rounds)) {
    region <- top_region(tree, within)
    if (is.na(region)) break
    grafted <- FALSE
    for (side in c("left", "right")) {
      i <- tree[[side]][region]
      sub <- cell_sum(tree, i, mapped, group, prior, open, columns)
      if (is.null(sub)) next
      # The graft marked -1 until it has shown a probable cut.
      trial <- graft_tree(tree, i, sub$tree, sub$lo, sub$hi, columns, -1L)
      graft <- trial$refined == -1L
      trial <- recount_subtree(trial, which(graft)[1L], sub$rows, mapped, group)
      trial <- rescore_tree(trial, prior)
      if (is.na(top_region(trial$tree, graft))) next
      trial$tree$refined[graft] <- round
      scored <- trial
      tree <- trial$tree
      grafted <- TRUE
    }
    if (!grafted) break
    within <- tree$refined == round
  }
  if (!is.null(scored)) scored[c("tree", "prior")]
}

# The split node of highest posterior probability of a difference among
# `within`, probable and with rows on both sides of its cut (the first of
# equals); NA when none qualifies.
top_region <- function(tree, within) {
  rows <- tree$n1 + tree$n2
  left_rows <- rows[pmax(tree$left, 1L)]
  p <- tree$prob_difference
  ok <- within & is_split(tree) & is.finite(p) & p >= probable & left_rows > 0L &
    left_rows < rows
  if (!any(ok)) return(NA_integer_)
  which(ok)[which.max(p[ok])]
}

# The exact sum over trees on the rows of node `i`'s cell, its bounds
# rescaled to the unit cube on `columns`, under the prior resolved for
# those rows: the sum's reported tree (`tree`), the cell's bounds on every
# variable (`lo`, `hi`) and its rows (`rows`). NULL where the data do not
# support another look: too few rows, or rows of one sample only, a sum too
# costly, or a sum that does not favour a difference in the cell.
cell_sum <- function(tree, i, mapped, group, prior, open, columns) {
  n <- tree$n1[i] + tree$n2[i]
  if (n < refine_min_nodes * prior$min_node || tree$n1[i] == 0L || tree$n2[i] == 0L) {
    return(NULL)
  }
  cell <- resolve_prior(open, n)
  if (!exact_affordable(length(columns), n, cell)) return(NULL)
  b <- unit_bounds(tree, ncol(mapped))
  lo <- b$lo[i, ]
  hi <- b$hi[i, ]
  inside <- rep(TRUE, nrow(mapped))
  for (j in seq_len(ncol(mapped))) {
    if (lo[j] > 0 || hi[j] < 1) inside <- inside & mapped[, j] > lo[j] & mapped[, j] <= hi[j]
  }
  rows <- which(inside)
  x <- mapped[rows, columns, drop = FALSE]
  x <- sweep(sweep(x, 2L, lo[columns]), 2L, hi[columns] - lo[columns], "/")
  x[] <- pmin(pmax(x, 0), 1)
  # The sum on the cell cuts no tie among its rows, as the analysis's own.
  x <- spans_of_rows(mapped, rows, columns, x)
  sum <- exact_evidence(x, group[rows], cell)
  if (!is.finite(sum$log_bf) || sum$log_bf <= 0 || !any(is_split(sum$tree))) return(NULL)
  list(tree = sum$tree, lo = lo, hi = hi, rows = rows)
}
