# The reported tree as users read it: the accessors qv_cells() and
# qv_regions().

# Whether the reported tree of a fit was never cut, so the answer is the
# prior's.
no_cut <- function(fit) !any(is_split(fit$cells))

#' Node table of a comparison in data units
#'
#' One row per node of the reported partition tree, in the engine's node
#' order (see [qv_search()] for the engine's columns), with the cut and the
#' cell bounds mapped back to the data's units.
#'
#' Every statement is true of the data: a cell holds the observations with
#' `lower < value <= upper` on every variable, and the left child of a cut
#' holds the cell's observations with a value at most `cut`. `n1` and `n2`
#' count them. A cut or bound lies between two distinct values of the pooled
#' data; it is given as the shortest decimal number that splits the data
#' there (a count cut between 2 and 3 reads 2), so a cut printed can be
#' used to recount the data exactly.
#'
#' Each split cell's `prob_difference` is the posterior probability, at
#' even prior odds, that the two samples differ somewhere within the cell:
#' the reported analysis's probability, averaged over every tree it weighs,
#' that some cut cell lying inside this one is in state `differ`, given a
#' difference somewhere, times the fit's `1 - prob_null` (see the section
#' "What is reported" of [quorvel()]). It is not that of the reported tree
#' scored alone, which was chosen on the same data and would overstate its
#' cells; so no cell's probability exceeds `1 - prob_null`, and a cell
#' inside another is no more probable than it. `effect` is
#' `prob_difference` times the posterior mean difference of the two
#' samples' log odds of lying at or below the cut (from `a1`, `b1`, `a2`,
#' `b2`, the posterior Beta parameters of the cell's split in the reported
#' tree scored exactly on these counts; the fit's `tree_null` is that tree's
#' own probability of the null). Leaves carry no probability (`NA`).
#'
#' Within strata the data are the design's (see the section Pairs, blocks
#' and batches of [quorvel()]) and the columns are the same: for pairs the
#' bounds are on the oriented differences (in one variable their size),
#' `n1` and `n2` the pairs with sample 2 lower and higher in the cell, and
#' `prob_difference` the probability that the differences are not
#' symmetric about 0 within it; for other strata the bounds are quantiles
#' within strata (`upper_V1` 0.3: the lowest 30% of each stratum's values).
#'
#' The search works on the ranks of the pooled data, where the observations
#' tied at one value fill a block of ranks (see [qv_mapping()]), and it may
#' cut inside such a block. Such a cut is moved to the nearest boundary
#' between distinct values, just below or just above the tied value,
#' whichever gives the tree the higher exact log evidence, and the cell's
#' counts are those of the data split by the cuts as stated; the
#' probability of a difference of a cell whose bounds moved is that of its
#' bounds as stated. `cut_moved` marks the cuts moved. A cell whose
#' observations all share the tied value cannot be cut by it, and becomes a
#' leaf (stop reason `"tied values"`).
#'
#' The tree is refined where its posterior points to a difference (and so
#' are the trees of the other analyses, in `fit$analyses`). At the
#' prior's depth (`max_depth`) a cell can be much larger than a local
#' difference inside it, even when the data would support smaller cells.
#' So the two sides of the cut of the most probable region (the split cell
#' of the reported tree scored alone with the highest posterior probability
#' of a difference, at least 0.5) are each analysed again on their own rows:
#' the exact sum over every tree on that cell, with the prior's sample-size
#' defaults chosen for its rows, and the tree it reports, cut within the
#' cell as the whole tree is cut within the data, replaces what was below
#' the cell. A cell is analysed again only when it holds at least twice
#' `min_node` observations of both samples together, some of each sample,
#' and the sum favours a difference in it (a log Bayes factor above 0); its
#' new tree is kept only when the refined tree, scored exactly as a whole
#' under the prior with `max_depth` raised to the tree's depth, has a
#' probable cut in it. Then the same is done on the most probable region of
#' the new cells, up to three rounds. The refinement chooses cells to show:
#' their probabilities of a difference are the analysis's, as above, so a
#' cell smaller than any its trees can cut gets a small one, and print's
#' conclusion (see [summary.quorvel()]) can name it as where the difference
#' is most concentrated. The fit's Bayes factor and P(same distribution)
#' are those of the analyses, which the refinement does not change, and
#' `fit$engine` keeps the analysis's own tree; [qv_rescore()] scores the
#' refined tree alone with `max_depth` raised. Trees under `midpoint_spike`,
#' and cells of more than 10000 observations, are not refined.
#'
#' Columns added to the engine's table: `variable` (name of the cut
#' variable), `cut` (the cut in data units), `cut_moved`, `refined` (0 for
#' the nodes of the analysis's own tree, else the round of the refinement
#' that cut or made the node), `left_n1`,
#' `left_n2` (the left child's counts of each sample), `unit_n1`, `unit_n2`
#' (the same counts as `n1`, `n2`, kept for code that used them) and
#' `lower_<variable>`, `upper_<variable>` for every variable (`-Inf` and
#' `Inf` where the cell is not bounded).
#'
#' @param fit A result of [quorvel()].
#' @param which `"all"` nodes, only `"split"` nodes (which carry the posterior
#'   probability of a difference) or only `"leaf"` nodes.
#' @return A data frame.
#' @examples
#' set.seed(2)
#' fit <- quorvel(matrix(rnorm(200), ncol = 2), matrix(rnorm(200, 0.5), ncol = 2),
#'                control = qv_control(particles = 20))
#' head(qv_cells(fit, "split"))
#' @md
#' @export
qv_cells <- function(fit, which = c("all", "split", "leaf")) {
  check_class(fit, "quorvel", "fit", "quorvel")
  which <- check_choice(which, c("all", "split", "leaf"), "which")
  cells <- fit$cells
  switch(which,
         all = cells,
         split = cells[is_split(cells), , drop = FALSE],
         leaf = cells[!is_split(cells), , drop = FALSE])
}

#' Regions where the samples most probably differ
#'
#' The split cells of the reported tree whose posterior probability of a
#' difference within them (see [qv_cells()]) is at least `min_prob`, most
#' probable first, or with `order = "size"` the fewest observations first,
#' the order in which print's conclusion reads the probable cells. In such a cell the
#' two samples divide themselves differently between the two sides of the cut:
#' `share1_left` and `share2_left` are the shares of each sample's
#' observations of the cell that lie at or below the cut. Cells, cuts and
#' counts are those of [qv_cells()], true of the data as stated. A cut with
#' no observation of either sample on one of its sides says nothing about
#' where the samples differ, and such cells are not listed.
#'
#' @param fit A result of [quorvel()].
#' @param min_prob Smallest posterior probability of a difference to report.
#' @param n Largest number of regions to return.
#' @param order `"probability"` (the default) or `"size"`.
#' @return A data frame, one row per region: `node_id`, `depth`, `region` (the
#'   cell's bounds as text, in data units), `variable`, `cut`, `cut_moved`
#'   (see [qv_cells()]), the counts `n1` and `n2` of the cell,
#'   `share1_left`, `share2_left`, `prob_difference` (see [qv_cells()]),
#'   `effect` (posterior mean log-odds difference of lying at or below the
#'   cut, sample 1 minus sample 2, weighted by `prob_difference`) and the
#'   bounds columns of [qv_cells()].
#' @examples
#' set.seed(3)
#' x <- matrix(rnorm(600), ncol = 2)
#' y <- matrix(rnorm(600), ncol = 2)
#' y[, 2] <- y[, 2] * 2
#' fit <- quorvel(x, y, control = qv_control(particles = 20))
#' qv_regions(fit, min_prob = 0.5)
#' @md
#' @export
qv_regions <- function(fit, min_prob = 0.5, n = Inf, order = c("probability", "size")) {
  check_class(fit, "quorvel", "fit", "quorvel")
  check_number(min_prob, "min_prob", 0, 1)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0) {
    stop_arg("n", "a single non-negative number")
  }
  order <- check_choice(order, c("probability", "size"), "order")
  cells <- fit$cells
  left <- cells$left_n1 + cells$left_n2
  keep <- is_split(cells) & !is.na(cells$prob_difference) &
    cells$prob_difference >= min_prob & left > 0L & left < cells$n1 + cells$n2
  keep <- which(keep)
  keep <- keep[if (order == "probability") {
    base::order(-cells$prob_difference[keep], cells$node_id[keep])
  } else {
    base::order(cells$n1[keep] + cells$n2[keep], cells$node_id[keep])
  }]
  keep <- utils::head(keep, n)
  cells <- cells[keep, , drop = FALSE]
  bounds <- grep("^(lower|upper)_", names(cells))
  out <- data.frame(
    node_id = cells$node_id,
    depth = cells$depth,
    region = region_text(cells, fit$mapping$variables),
    variable = cells$variable,
    cut = cells$cut,
    cut_moved = cells$cut_moved,
    n1 = cells$n1,
    n2 = cells$n2,
    share1_left = cells$left_n1 / cells$n1,
    share2_left = cells$left_n2 / cells$n2,
    prob_difference = cells$prob_difference,
    effect = cells$effect,
    stringsAsFactors = FALSE
  )
  out <- cbind(out, cells[, bounds, drop = FALSE])
  rownames(out) <- NULL
  out
}

# The cell where the difference is most concentrated, for the conclusion of
# print: within the smallest cell with a probable difference (the fewest
# observations; the first of equals), the cell below it whose shares of the
# two samples differ with the strongest evidence (see share_evidence()).
# Its node, its region and that of the probable cell (`within`) as text, the
# probable cell's probability (`prob`), its counts and the samples' sizes
# (`size`), and which sample is denser there (`denser`, 1 or 2); NULL when
# no cell has a probable difference.
concentrated_difference <- function(fit) {
  cells <- fit$cells
  p <- cells$prob_difference
  candidates <- which(is_split(cells) & !is.na(p) & p >= probable)
  if (length(candidates) == 0L) return(NULL)
  if (is_paired(fit$design)) return(least_symmetric(fit, candidates))
  rows <- cells$n1 + cells$n2
  top <- candidates[order(rows[candidates], candidates)][1L]
  below <- descendants(cells, top)
  size <- fit$n
  best <- below[which.max(share_evidence(cells$n1[below], cells$n2[below], size))]
  vars <- fit$mapping$variables
  list(node = best, region = region_text(cells[best, , drop = FALSE], vars),
       within = region_text(cells[top, , drop = FALSE], vars), prob = p[top],
       n1 = cells$n1[best], n2 = cells$n2[best], size = size,
       # A sample without rows (pairs whose signs all agree) has a share of none.
       denser = if (cells$n2[best] / max(size[2], 1) > cells$n1[best] / max(size[1], 1)) 2L else 1L)
}

# For pairs, the cell of the oriented differences where they are least
# symmetric about 0: of the cells with a probable difference (`candidates`)
# and the cells below them, the one whose pairs with sample 2 higher
# (`n2`, d in the cell) and lower (`n1`, -d in it) are the least even, by
# the binomial factor of sign_evidence(); the first of equals. Its node,
# region and that of the probable cell it lies in (`within`, the smallest
# one holding it), that cell's probability (`prob`), and its counts.
least_symmetric <- function(fit, candidates) {
  cells <- fit$cells
  below <- unique(c(candidates, unlist(lapply(candidates, descendants, tree = cells))))
  below <- sort(below)
  m <- cells$n1[below] + cells$n2[below]
  evidence <- m * log(2) + lbeta(cells$n2[below] + 1, cells$n1[below] + 1)
  best <- below[which.max(evidence)]
  holding <- candidates[vapply(candidates, function(k) k == best || best %in% descendants(cells, k),
                               logical(1))]
  top <- holding[which.min(cells$n1[holding] + cells$n2[holding])]
  vars <- fit$mapping$variables
  list(node = best, region = region_text(cells[best, , drop = FALSE], vars),
       within = region_text(cells[top, , drop = FALSE], vars),
       prob = cells$prob_difference[top], n1 = cells$n1[best], n2 = cells$n2[best],
       size = fit$n, cell = cells[best, , drop = FALSE])
}

# The nodes below node i of a tree.
descendants <- function(tree, i) {
  out <- integer(0)
  todo <- c(tree$left[i], tree$right[i])
  while (length(todo) > 0L) {
    k <- todo[1L]
    out <- c(out, k)
    todo <- c(todo[-1L], if (tree$left[k] > 0L) c(tree$left[k], tree$right[k]))
  }
  out
}

# The log Bayes factor that a cell holds a different share of each sample:
# `k1` of sample 1's `size[1]` observations against `k2` of sample 2's
# `size[2]`, two binomial proportions with uniform priors against one
# shared.
share_evidence <- function(k1, k2, size) {
  k <- k1 + k2
  lbeta(k1 + 1, size[1] - k1 + 1) + lbeta(k2 + 1, size[2] - k2 + 1) -
    lbeta(k + 1, sum(size) - k + 1)
}
