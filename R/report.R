# The report of an analysis: the tree it shows and what each of its cells
# says, in one step. The analysis's tree is refined where its posterior
# points (see refine_tree()), its cuts are moved off tied values (see
# settle_tied_cuts()), and the tree is scored once, exactly, on the data's
# counts. Its cells then carry the analysis's posterior probability that
# the samples differ within them, averaged over every tree of the analysis
# (not the reported tree's alone, which was chosen on the same data and
# would overstate them), at the odds of the headline; and the variables
# carry the probability of a difference at a cut on them.

# `found`: what the analysis found (see search_analysis()); `space`: its
# space's data, `positions` (mapped, or the normal scores), `mapping` (a
# positions_mapping() of a mapped space, for the data units) and `data`
# (in data units); `labels`: the two samples' names; `prior`: the fit's
# resolved prior and `open` the same with its sample-size defaults still
# open (for the refinement); `p_differ`: the posterior probability at even
# prior odds of a difference in every cell (`everywhere`: for pairs, signs
# that are not fair coins) and of one where the analyses put it (`local`),
# the headline's in all. A list with the cells in data units (`cells`), the
# posterior probability of the null of the reported tree scored alone
# (`tree_null`) and the importance of the variables (`importance`).
report_analysis <- function(analysis, found, space, group, labels, prior, open, p_differ) {
  UseMethod("report_analysis")
}

#' @export
report_analysis.qv_analysis <- function(analysis, found, space, group, labels, prior, open,
                                        p_differ) {
  positions <- space$positions
  mapping <- space$mapping
  shown <- reported_tree(found, positions, mapping, group, prior, open)
  scored <- rescore_tree(shown$tree, shown$prior)
  tree <- scored$tree
  p <- p_differ$everywhere + p_differ$local * cell_probabilities(found, tree, positions, group, prior)
  tree$prob_difference <- p
  tree$effect <- p * log_odds_difference(tree)
  cells <- unit_cells(tree, mapping, shown$moved)
  list(cells = cells, tree_null = if (any(is_split(tree))) scored$prob_null else 1,
       importance = importance_table(cells, mapping$variables,
                                     p_differ$local * difference_by_variable(analysis, found)))
}

# The shift in location has no tree and no cells: its report is, per
# variable, what the shift is in data units (`shifts`, see shift_table()),
# most evidence first, and the importance of the variables by their share
# of its factor.
#' @export
report_analysis.qv_location <- function(analysis, found, space, group, labels, prior, open,
                                        p_differ) {
  shifts <- cbind(shift_table(space$data, group, found$each$difference, labels),
                  log_bf = found$each$log_bf)
  shifts <- shifts[order(-shifts$log_bf, seq_len(nrow(shifts))), , drop = FALSE]
  rownames(shifts) <- NULL
  list(cells = NULL, tree_null = NA_real_,
       importance = importance_table(NULL, colnames(space$data),
                                     p_differ$local * difference_by_variable(analysis, found)),
       shifts = shifts)
}

# The tree an analysis shows, before it is scored: the engine's reported
# tree refined (unless under the midpoint spike, where every cut below a
# middle cut is a middle cut, which a graft grown on its own cell need not
# respect) and its cuts moved off tied values; the prior to score it under,
# `max_depth` raised to a refined tree's depth; which cuts were moved.
reported_tree <- function(found, positions, mapping, group, prior, open) {
  tree <- found$engine$tree
  refined <- if (!isTRUE(prior$midpoint_spike)) {
    refine_tree(tree, positions, group, prior, open, found$columns)
  }
  if (is.null(refined)) {
    tree$refined <- rep(0L, nrow(tree))
    refined <- list(tree = tree, prior = prior)
  }
  settled <- settle_tied_cuts(refined$tree, mapping, positions, group, refined$prior)
  list(tree = settled$tree, prior = refined$prior, moved = settled$moved)
}

# Per node of `tree` (on the analysis's `positions`), the analysis's
# posterior probability that the samples differ within its cell, given
# that they differ somewhere: the exact sum's (the probability that some cut
# cell inside it is in state differ) or the particles' (see
# particle_region_prob()), over that of a difference anywhere. NA for
# leaves, which print and plots read through their parents.
cell_probabilities <- function(found, tree, positions, group, prior) {
  split <- which(is_split(tree))
  out <- rep(NA_real_, nrow(tree))
  if (length(split) == 0L) return(out)
  b <- unit_bounds(tree, ncol(positions))
  lo <- b$lo[split, , drop = FALSE]
  hi <- b$hi[split, , drop = FALSE]
  within <- if (found$method == "exact") {
    columns <- found$columns
    exact_unit(unit_columns(positions, columns), group, prior,
               regions = cbind(lo[, columns, drop = FALSE], hi[, columns, drop = FALSE]))$prob_region
  } else {
    particle_region_prob(found$particles, lo, hi)
  }
  out[split] <- given_difference(within, found$model_null)
  out
}

# Importance of each variable: the posterior probability that the samples
# differ at a cut on it (`prob`, one per variable of `variables`), over
# every tree of the analysis; and from the reported cells, how many of
# them are cut on it and the largest probability of a difference among
# those. Most important first (then column order).
importance_table <- function(cells, variables, prob) {
  split <- is_split(cells)
  on <- match(cells$variable[split], variables)
  p <- cells$prob_difference[split]
  cuts <- tabulate(on, nbins = length(variables))
  max_prob <- rep(NA_real_, length(variables))
  for (v in unique(on)) {
    known <- p[on == v & !is.na(p)]
    if (length(known) > 0L) max_prob[v] <- max(known)
  }
  out <- data.frame(variable = variables, prob_difference = prob, cuts = cuts,
                    max_prob = max_prob, stringsAsFactors = FALSE)
  out <- out[order(-out$prob_difference, seq_along(variables)), , drop = FALSE]
  rownames(out) <- NULL
  out
}
