# The analyses a comparison runs. An analysis is one way of searching the
# pooled data for a difference: a tree on the variables, a tree on the
# principal components, or a tree on each variable alone. Each is an object
# made by its constructor below, with the same interface:
# * `key`: its name in a fit (`fit$analyses`, the permuted `log_bf_<key>`);
# * `title`: how print names it; `cells_title`: how print names it as the
#   source of the cells; `axis_note`: what a plot adds to the name of an
#   axis it draws;
# * `space`: the mapped data it searches, "variables" (the data's own) or
#   "components" (the scores on the principal components), prepared by
#   prepare_spaces() and shared by the analyses on one space;
# * `reportable`: whether its tree may be the one a fit reports;
# * search_analysis(), relabelled_evidence(), analysis_cost() and
#   analysis_line(): its search for the fit, its search under a relabelling,
#   the predicted cost of that search, and its line in the print.
# The fit, the permutations, the default-permutation cost, print and plot
# loop over analyses through this interface.

new_analysis <- function(kind, key, title, space, reportable, cells_title = title,
                         axis_note = "") {
  structure(list(key = key, title = title, cells_title = cells_title, axis_note = axis_note,
                 space = space, reportable = reportable),
            class = c(paste0("qv_", kind), "qv_analysis"))
}

tree_on_variables <- function() {
  new_analysis("tree", key = "axes", title = "the variables", space = "variables",
               reportable = TRUE)
}

tree_on_components <- function() {
  new_analysis("tree", key = "components", title = "the principal components",
               space = "components", reportable = TRUE,
               cells_title = "the principal components of the standardised variables",
               axis_note = " (score on the standardised variables)")
}

# Read as one model whose alternative is the mixture of the variables' trees
# with equal weights. Its tree is never reported: it is the best of d, and on
# data without a difference the best of d trees on one variable shows cells
# of a spurious difference.
each_variable_alone <- function() {
  new_analysis("alone", key = "variables", title = "each variable alone", space = "variables",
               reportable = FALSE)
}

# The analysis of each key, for reading a fit.
analysis_kinds <- list(axes = tree_on_variables, components = tree_on_components,
                       variables = each_variable_alone)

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

# The key of the analysis whose tree a fit reports: of the reportable ones,
# the one with the largest Bayes factor (the first of equals), which carries
# most of the mixture's posterior weight. `found` holds each analysis's
# `log_bf` by key.
reported_analysis <- function(analyses, found) {
  keys <- analysis_keys(Filter(function(a) a$reportable, analyses))
  keys[which.max(vapply(found[keys], `[[`, numeric(1), "log_bf"))]
}

# ---- the spaces ------------------------------------------------------------------

# The spaces the analyses search, in the order first needed, and the
# principal components when one of them is on the components (`NULL`
# otherwise). The components are computed from the pooled data without the
# labels, so every relabelling of a permutation shares them.
prepare_spaces <- function(data, analyses) {
  names <- unique(vapply(analyses, `[[`, "", "space"))
  list(names = names,
       directions = if ("components" %in% names) pooled_directions(data))
}

# The data of space `name`: the variables, or their component scores made
# afresh (the same each time), so that no step need hold them while another
# runs.
space_data <- function(spaces, name, data, collect = FALSE) {
  if (name == "variables") data else direction_scores(spaces$directions, data, collect = collect)
}

# ---- searching -------------------------------------------------------------------

# The search of an analysis for the fit, on the mapped data of its space
# (`unit`: positions, or their ranks while held between searches; see
# map_pooled()) named by `variables`: its evidence (`prob_null`, `log_bf`,
# `prior_null`, `log_evidence`), the `search` whose tree it reports and the
# `importance` of the variables over its posterior.
search_analysis <- function(analysis, unit, group, prior, control, variables) {
  UseMethod("search_analysis")
}

#' @export
search_analysis.qv_tree <- function(analysis, unit, group, prior, control, variables) {
  found <- searched_tree(unit_positions(unit), group, prior, control, variables)
  list(prob_null = found$prob_null, log_bf = found$log_bf, prior_null = found$prior_null,
       log_evidence = found$search$log_evidence, importance = found$importance,
       search = found$search)
}

# One search per variable, combined as one mixture. It keeps the tree of the
# variable with the largest Bayes factor, its cuts on that variable, and the
# evidence of each variable (`each`).
#' @export
search_analysis.qv_alone <- function(analysis, unit, group, prior, control, variables) {
  found <- lapply(seq_along(variables), function(j) {
    searched_tree(column_unit(unit, j), group, prior, control, variables, j)
  })
  best <- which.max(vapply(found, `[[`, numeric(1), "log_bf"))
  search <- found[[best]]$search
  c(combine_evidence(found),
    list(log_evidence = search$log_evidence, importance = found[[best]]$importance,
         search = search, variable = variables[best],
         each = data.frame(variable = variables,
                           prob_null = vapply(found, `[[`, numeric(1), "prob_null"),
                           log_bf = vapply(found, `[[`, numeric(1), "log_bf"),
                           prior_null = vapply(found, `[[`, numeric(1), "prior_null"),
                           stringsAsFactors = FALSE)))
}

# The search of an analysis under relabelled `group`, on the relabelled
# positions of its space: its `prob_null`, `log_bf` and `prior_null`.
relabelled_evidence <- function(analysis, unit, group, prior, control) {
  UseMethod("relabelled_evidence")
}

#' @export
relabelled_evidence.qv_tree <- function(analysis, unit, group, prior, control) {
  search_evidence(unit, group, prior, control)
}

#' @export
relabelled_evidence.qv_alone <- function(analysis, unit, group, prior, control) {
  combine_evidence(lapply(seq_len(ncol(unit)), function(j) {
    search_evidence(unit[, j, drop = FALSE], group, prior, control)
  }))
}

# One search with its evidence and the importance of the variables over its
# posterior. Every particle's tree is kept only long enough to sum that
# importance; the fit keeps the table. A search on column `j` alone of the
# variables has its cuts put back on that column.
searched_tree <- function(unit, group, prior, control, variables, j = NULL) {
  found <- search_evidence(unit, group, prior, keep_trees(control))
  if (!is.null(j)) {
    found$search$tree <- on_variable(found$search$tree, j)
    found$search$particles <- lapply(found$search$particles, on_variable, j = j)
  }
  found$importance <- particle_importance(found$search, variables)
  # Without keep_particles the engine gives an empty list: so does the fit.
  if (!control$keep_particles) found$search$particles <- list()
  found
}

# Column `j` of mapped data, held as positions or ranks, as a one-column
# matrix of positions.
column_unit <- function(mapped, j) {
  matrix(row_positions(mapped, seq_len(nrow(mapped)), j), ncol = 1L,
         dimnames = list(NULL, colnames(mapped)[j]))
}

# A node table of a search on one variable, its cuts put on column `j` of
# the variables.
on_variable <- function(tree, j) {
  tree$variable_id[tree$left > 0L] <- as.integer(j)
  tree
}

# ---- cost and print ----------------------------------------------------------------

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
