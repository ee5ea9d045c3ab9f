# The analyses a comparison runs. An analysis is one way of searching the
# pooled data for a difference: a tree on the variables, a tree on the
# principal components, or a tree on each variable alone. Each is an object
# made by its constructor below, with the same interface:
# * `key`: its name in a fit (`fit$analyses`, the permuted `log_bf_<key>`);
# * `title`: how print names it; `cells_title`: how print names it as the
#   source of the cells; `axis_note`: what a plot adds to the name of an
#   axis it draws;
# * `preference`: its rank among the trees a fit may report, first the one
#   that says most in the user's terms (see reported_analysis());
# * `space`: the mapped data it searches, "data" (the data's own variables) or
#   "components" (the scores on the principal components), prepared by
#   prepare_spaces() and shared by the analyses on one space;
# * search_analysis(), relabelled_evidence(), analysis_cost(),
#   analysis_line() and report_strength(): its search for the fit, its
#   search under a relabelling, the predicted cost of that search, its line
#   in the print, and the evidence of the tree it would report;
# * sums_relabellings() and relabelled_sums(): whether it sums every tree
#   under a relabelling exactly, and those sums for many relabellings at
#   once (an analysis that does not only searches).
# The fit, the permutations, the default-permutation cost, print and plot
# loop over analyses through this interface.

new_analysis <- function(kind, key, title, space, preference, cells_title = title,
                         axis_note = "") {
  structure(list(key = key, title = title, cells_title = cells_title, axis_note = axis_note,
                 space = space, preference = preference),
            class = c(paste0("qv_", kind), "qv_analysis"))
}

tree_on_variables <- function() {
  new_analysis("tree", key = "axes", title = "the variables", space = "data",
               preference = 1)
}

tree_on_components <- function() {
  new_analysis("tree", key = "components", title = "the principal components",
               space = "components", preference = 3,
               cells_title = "the principal components of the standardised variables",
               axis_note = " (score on the standardised variables)")
}

# Read as one model whose alternative is the mixture of the variables' trees
# with equal weights. The tree it reports is that of the variable with the
# largest Bayes factor.
each_variable_alone <- function() {
  new_analysis("alone", key = "each_variable", title = "each variable alone", space = "data",
               preference = 2,
               cells_title = "each variable alone, the variable with the largest Bayes factor")
}

# The analysis of each key, for reading a fit.
analysis_kinds <- list(axes = tree_on_variables, components = tree_on_components,
                       each_variable = each_variable_alone)

analysis_of <- function(key) analysis_kinds[[key]]()

# The analyses that a value of `directions` (see quorvel()) runs on data of
# `d` variables, in the order they search. A single variable has one
# direction, itself, so it is analysed once, on its axis. Each variable
# alone is left out on `large` data, where a search on one variable costs as
# much as a tree on all of them or more (on a variable without a difference
# its particles keep distinct trees, each counted over millions of rows) and
# the trees have the evidence of many rows; and beyond
# `max_variables_alone` variables, the most the study measured, where d
# searches cost more than the two trees and each variable's weight of 1/d
# leaves little to a difference in one of them.
chosen_analyses <- function(directions, d, large = FALSE) {
  if (d == 1L) return(list(tree_on_variables()))
  alone <- !large && d <= max_variables_alone
  switch(directions,
         all = c(list(tree_on_variables(), tree_on_components()),
                 if (alone) list(each_variable_alone())),
         both = list(tree_on_variables(), tree_on_components()),
         axes = list(tree_on_variables()),
         components = list(tree_on_components()))
}

max_variables_alone <- 10L

analysis_keys <- function(analyses) vapply(analyses, `[[`, "", "key", USE.NAMES = FALSE)

# The key of the analysis whose tree a fit reports. The analyses are taken
# in their order of `preference`: the tree on the variables, whose cells say
# where in the data's own variables; each variable alone, whose cells are
# intervals of one of them; the tree on the components, whose cells are in
# directions the user did not measure. A later one is reported instead only
# when the strength of its tree (see report_strength()) exceeds that of the
# one chosen so far by report_margin() or more: a tree that says less in
# the user's terms must carry clearly more evidence. `found` holds what each
# analysis found, by key.
reported_analysis <- function(analyses, found) {
  strength <- vapply(analyses, function(a) report_strength(a, found[[a$key]]), numeric(1))
  strength[is.na(strength)] <- -Inf
  ranked <- order(vapply(analyses, `[[`, numeric(1), "preference"))
  chosen <- ranked[1L]
  for (k in ranked[-1L]) {
    if (strength[k] >= strength[chosen] + report_margin(strength[chosen])) chosen <- k
  }
  analysis_keys(analyses)[chosen]
}

# How much more evidence, as a log Bayes factor, a later analysis needs than
# the one chosen (`chosen`, its log factor) for its cells to be reported: 2
# (a factor of about 7), or as much again as the chosen one's own log factor
# where that is more (see the section Directions of ?quorvel). Both log
# factors grow with the rows, and so does the gap between two trees that see
# one difference a little differently: a joint shift in two of six variables
# at 1e6 rows gives the components 1.2 to 1.6 times the variables' log
# factor, 80 to 200 above it, on a component that weighs two other
# variables as much. Where only the components see the difference (across
# correlated variables) they carry 10 to 40 times as much. On small data
# the fixed 2 decides: of the 1629 small data sets of bench/reporting.R, 6
# move from the components to the variables, where the components carried
# 1.15 to 1.96 times their log factor.
report_margin <- function(chosen) {
  max(report_min_margin, report_share * chosen)
}

report_min_margin <- 2
report_share <- 1

# ---- the spaces ------------------------------------------------------------------

# The spaces the analyses search, in the order first needed, and the
# principal components when one of them is on the components (`NULL`
# otherwise). The components are computed from the pooled data without the
# labels, so every relabelling of a permutation shares them.
prepare_spaces <- function(data, analyses) {
  names <- unique(vapply(analyses, `[[`, "", "space"))
  list(names = names,
       components = if ("components" %in% names) pooled_components(data))
}

# The data of space `name`: the variables, or their component scores made
# afresh (the same each time), so that no step need hold them while another
# runs.
space_data <- function(spaces, name, data) {
  if (name == "data") data else component_scores(spaces$components, data)
}

# ---- searching -------------------------------------------------------------------

# The search of an analysis for the fit, on the mapped data of its space
# (`positions`, see map_pooled()) named by `variables`: its evidence
# (`prob_null`, `log_bf`, `prior_null`, `log_evidence`, `mc_se`), the
# engine's result whose tree it reports (`engine`), the columns that tree
# cuts (`columns`), the posterior probability of the null of the model
# whose tree it is (`model_null`), and what the report reads of that
# model's posterior (see tree_evidence()).
search_analysis <- function(analysis, positions, group, prior, control, variables) {
  UseMethod("search_analysis")
}

#' @export
search_analysis.qv_tree <- function(analysis, positions, group, prior, control, variables) {
  found <- tree_evidence(positions, group, prior, control, report = TRUE)
  c(found, list(columns = seq_along(variables), model_null = found$prob_null))
}

# One tree per variable, combined as one mixture. It reports the tree of the
# variable with the largest Bayes factor, its cuts on that variable, and
# keeps the evidence of each variable (`each`) and, for the table of
# variables (see variables_table()), each variable's reported tree
# (`trees`).
#' @export
search_analysis.qv_alone <- function(analysis, positions, group, prior, control, variables) {
  found <- lapply(seq_along(variables), function(j) {
    tree_evidence(column_unit(positions, j), group, prior, control, report = TRUE, column = j)
  })
  j <- which.max(vapply(found, `[[`, numeric(1), "log_bf"))
  best <- found[[j]]
  each <- data.frame(variable = variables,
                     prob_null = vapply(found, `[[`, numeric(1), "prob_null"),
                     log_bf = vapply(found, `[[`, numeric(1), "log_bf"),
                     prior_null = vapply(found, `[[`, numeric(1), "prior_null"),
                     mc_se = vapply(found, `[[`, numeric(1), "mc_se"),
                     stringsAsFactors = FALSE)
  c(list(method = best$method), combine_evidence(found),
    list(log_evidence = best$log_evidence, mc_se = combined_se(found), engine = best$engine,
         columns = j, model_null = best$prob_null, particles = best$particles,
         variable = variables[j], each = each,
         trees = lapply(found, function(f) f$engine$tree),
         records = lapply(found, `[[`, "record")))
}

# The search of an analysis under relabelled `group`, on the relabelled
# positions of its space: its `prob_null`, `log_bf` and `prior_null`.
relabelled_evidence <- function(analysis, unit, group, prior, control) {
  UseMethod("relabelled_evidence")
}

#' @export
relabelled_evidence.qv_tree <- function(analysis, unit, group, prior, control) {
  tree_evidence(unit, group, prior, control)
}

#' @export
relabelled_evidence.qv_alone <- function(analysis, unit, group, prior, control) {
  combine_evidence(lapply(seq_len(ncol(unit)), function(j) {
    tree_evidence(unit[, j, drop = FALSE], group, prior, control)
  }))
}

# Whether the analysis sums every tree of a relabelling of `n` rows of its
# `d` variables exactly, so that relabelled_sums() gives its evidence.
sums_relabellings <- function(analysis, d, n, prior, control) UseMethod("sums_relabellings")

#' @export
sums_relabellings.qv_analysis <- function(analysis, d, n, prior, control) FALSE

#' @export
sums_relabellings.qv_tree <- function(analysis, d, n, prior, control) {
  sums_exactly(control, d, n, prior)
}

#' @export
sums_relabellings.qv_alone <- function(analysis, d, n, prior, control) {
  sums_exactly(control, 1L, n, prior)
}

# The exact evidence of an analysis under each relabelling of `groups` (one
# column each) on the positions of its space: a data frame of `prob_null`,
# `log_bf` and `prior_null`, a row per relabelling. `found`: what the
# analysis found on the observed labels, whose sums' records it reads.
relabelled_sums <- function(analysis, unit, groups, prior, found) UseMethod("relabelled_sums")

#' @export
relabelled_sums.qv_tree <- function(analysis, unit, groups, prior, found) {
  exact_relabellings(unit, groups, prior, found$record)
}

#' @export
relabelled_sums.qv_alone <- function(analysis, unit, groups, prior, found) {
  combine_each(lapply(seq_len(ncol(unit)), function(j) {
    exact_relabellings(column_unit(unit, j), groups, prior, found$records[[j]])
  }))
}

# Column `j` of mapped data as a one-column matrix, with its spans of ties.
column_unit <- function(mapped, j) unit_columns(mapped, j)

# ---- reporting, cost and print ------------------------------------------------------

# The log Bayes factor of the tree an analysis would report (`found`: what
# it found): a tree's own; for each variable alone, the largest variable's
# when it favours a difference, and never otherwise: the best of d trees on
# one variable shows cells of a spurious difference on data without one.
report_strength <- function(analysis, found) UseMethod("report_strength")

#' @export
report_strength.qv_tree <- function(analysis, found) found$log_bf

#' @export
report_strength.qv_alone <- function(analysis, found) {
  best <- max(found$each$log_bf)
  if (best > 0) best else -Inf
}

# Per variable, the posterior probability that the samples differ at a cut
# on it given that they differ somewhere, as the analysis sees it (`found`:
# what it found): for a tree, its probability of a difference at a cut on
# the variable over its probability of one anywhere; for each variable
# alone, the variable's share of the mixture's Bayes factor.
difference_by_variable <- function(analysis, found) UseMethod("difference_by_variable")

#' @export
difference_by_variable.qv_tree <- function(analysis, found) {
  given_difference(found$variable_prob, found$model_null)
}

#' @export
difference_by_variable.qv_alone <- function(analysis, found) {
  log_bf <- found$each$log_bf
  top <- max(log_bf)
  if (!is.finite(top)) return(rep(1 / length(log_bf), length(log_bf)))
  exp(log_bf - top) / sum(exp(log_bf - top))
}

# Probabilities of events that imply a difference somewhere (`p`), given a
# difference somewhere: divided by its probability, 1 - `null`; 0 where the
# model sees no difference at all.
given_difference <- function(p, null) {
  if (!isTRUE(null < 1)) return(rep(0, length(p)))
  pmin(p / (1 - null), 1)
}

# Predicted milliseconds of an analysis's search under one relabelling, on
# data of `d` variables, given `search_ms(k)`, the milliseconds of one
# search in k variables (see default_permutations()).
analysis_cost <- function(analysis, d, search_ms) UseMethod("analysis_cost")

#' @export
analysis_cost.qv_tree <- function(analysis, d, search_ms) search_ms(d)

#' @export
analysis_cost.qv_alone <- function(analysis, d, search_ms) d * search_ms(1)

# The analysis's line among the log Bayes factors of a print: "  on the
# variables -1.204", and for each variable alone the largest of theirs.
# `part` is the analysis in the fit (`fit$analyses[[key]]`).
analysis_line <- function(analysis, part) UseMethod("analysis_line")

#' @export
analysis_line.qv_analysis <- function(analysis, part) {
  sprintf("  on %s %.3f", analysis$title, part$log_bf)
}

#' @export
analysis_line.qv_alone <- function(analysis, part) {
  best <- part$each[part$each$variable == part$variable, ]
  sprintf("%s (largest: %s %.3f)", NextMethod(), best$variable, best$log_bf)
}
