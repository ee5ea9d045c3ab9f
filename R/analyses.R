# The analyses a comparison runs. An analysis is one way of searching the
# pooled data for a difference: a tree on the variables, a tree on the
# principal components, a tree on each variable alone, or a shift in
# location. Each is an object made by its constructor below, with the same
# interface:
# * `key`: its name in a fit (`fit$analyses`, the permuted `log_bf_<key>`);
# * `title`: how print names it; `cells_title`: how print names it as the
#   source of the cells; `axis_note`: what a plot adds to the name of an
#   axis it draws;
# * `tree`: whether it has a tree whose cells a fit may report, and
#   `preference`: its rank among those trees, first the one that says most
#   in the user's terms (see reported_analysis());
# * `space`: the data it searches, "data" (the data's own variables),
#   "components" (the scores on the principal components) or "scores" (the
#   normal scores of the variables' pooled ranks), prepared by
#   prepare_spaces() and shared by the analyses on one space;
# * `family` and `weight`: the kind of alternative it states ("partition"
#   or "location") and its prior weight in the combined Bayes factor, set by
#   weigh_analyses();
# * search_analysis(), relabelled_evidence(), analysis_cost(),
#   analysis_line(), report_strength(), difference_by_variable() and
#   report_analysis() (in report.R): its search for the fit, its search under
#   a relabelling, the predicted cost of that search, its line in the print,
#   the evidence of the tree it would report, the share of each variable in
#   the difference it sees, and its report in data units; analysis_reading()
#   (in print.R), what print adds when it carries the evidence;
# * sums_relabellings() and relabelled_sums(): whether its evidence under a
#   relabelling is a function of the labels alone, the same under swaps of
#   identical rows (every tree summed exactly, or the shift's factor), and
#   that evidence for many relabellings at once (an analysis that searches
#   takes relabelled_evidence() once per relabelling instead).
# The fit, the permutations, the default-permutation cost, print and plot
# loop over analyses through this interface.

new_analysis <- function(kind, key, title, space, preference, cells_title = title,
                         axis_note = "", tree = TRUE, family = "partition") {
  structure(list(key = key, title = title, cells_title = cells_title, axis_note = axis_note,
                 space = space, preference = preference, tree = tree, family = family,
                 weight = NULL),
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

# A shift of one sample against the other, on the normal scores of the
# pooled ranks (see location.R): half of it a shift of one variable (each
# variable 1/d), half a shift of all of them together. It has no tree: its
# evidence counts in the combined factor, and a fit never reports its cells.
location_shift <- function() {
  new_analysis("location", key = "location", title = "a shift in location", space = "scores",
               preference = Inf, tree = FALSE, family = "location")
}

# The analysis of each key, for reading a fit.
analysis_kinds <- list(axes = tree_on_variables, components = tree_on_components,
                       each_variable = each_variable_alone, location = location_shift)

analysis_of <- function(key) analysis_kinds[[key]]()

# The analyses that a value of `directions` (see quorvel()) runs on data of
# `d` variables, in the order they search, with their prior weights (see
# weigh_analyses()). A single variable has one direction, itself, so it is
# analysed once, on its axis. Each variable alone is left out on `large`
# data, where a search on one variable costs as much as a tree on all of
# them or more (on a variable without a difference its particles keep
# distinct trees, each counted over millions of rows) and the trees have
# the evidence of many rows; and beyond `max_variables_alone` variables,
# the most the study measured, where d searches cost more than the two
# trees and each variable's weight of 1/d leaves little to a difference in
# one of them. The shift in location joins the trees of "all" but on large
# data, where its scores would be one more copy of the data in memory and
# the trees see a shift with the evidence of many rows.
chosen_analyses <- function(directions, d, large = FALSE) {
  all <- directions == "all"
  location <- if (all && !large) list(location_shift())
  trees <- if (d == 1L) {
    list(tree_on_variables())
  } else {
    alone <- !large && d <= max_variables_alone
    switch(directions,
           all = c(list(tree_on_variables(), tree_on_components()),
                   if (alone) list(each_variable_alone())),
           both = list(tree_on_variables(), tree_on_components()),
           axes = list(tree_on_variables()),
           components = list(tree_on_components()))
  }
  weigh_analyses(c(trees, location))
}

# The prior weight of each analysis in the combined Bayes factor: the prior
# probability of a difference is shared equally by the families of
# alternatives that are present, a shift in location and a difference that
# partitions state (half each), and within a family equally by its
# analyses (a sixth for each of the three trees). The mean of the
# analyses' factors at these weights is the Bayes factor of the mixture of
# their alternatives against their common null (see the section Directions
# of ?quorvel).
weigh_analyses <- function(analyses) {
  family <- vapply(analyses, `[[`, "", "family")
  share <- 1 / length(unique(family))
  for (k in seq_along(analyses)) {
    analyses[[k]]$weight <- share / sum(family == family[k])
  }
  analyses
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
# the user's terms must carry clearly more evidence. An analysis without a
# tree (the shift in location) is never reported; its evidence counts in
# the combined factor all the same. `found` holds what each analysis found,
# by key.
reported_analysis <- function(analyses, found) {
  analyses <- Filter(function(a) a$tree, analyses)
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

# The spaces the analyses search, in the order first needed, the principal
# components when one of them is on the components and the normal scores
# when one is on the scores (`NULL` otherwise). Both are computed from the
# pooled data without the labels, so every relabelling of a permutation
# shares them.
prepare_spaces <- function(data, analyses) {
  names <- unique(vapply(analyses, `[[`, "", "space"))
  list(names = names,
       components = if ("components" %in% names) pooled_components(data),
       scores = if ("scores" %in% names) normal_scores(data))
}

# The data of space `name` in data units: the variables (also for the
# scores, whose report is in the variables' units), or their component
# scores made afresh (the same each time), so that no step need hold them
# while another runs.
space_data <- function(spaces, name, data) {
  if (name == "components") component_scores(spaces$components, data) else data
}

# Whether the analyses on space `name` search its data mapped to the unit
# cube (which places tied values by the labels), rather than its normal
# scores (which do not depend on them).
mapped_space <- function(name) name != "scores"

# What the analyses on space `name` search: for a mapped space its mapped
# data (`positions`, with the spans of its ties where `spans` asks for
# them) and which of its columns have ties (`ties`), see map_pooled(); for
# the scores, the scores themselves, with no column that a relabelling
# places again.
space_positions <- function(spaces, name, data, group, spans = FALSE) {
  if (mapped_space(name)) {
    return(map_pooled(space_data(spaces, name, data), group, spans = spans))
  }
  list(positions = spaces$scores, ties = logical(ncol(data)))
}

# ---- searching -------------------------------------------------------------------

# The search of an analysis for the fit, on the data of its space
# (`positions`: mapped, see map_pooled(), or the normal scores) named by
# `variables`: its evidence (`prob_null`, `log_bf`, `prior_null`,
# `log_evidence`, `mc_se`) and prior `weight`, the engine's result whose
# tree it reports (`engine`), the columns that tree cuts (`columns`), the
# posterior probability of the null of the model whose tree it is
# (`model_null`), and what the report reads of that model's posterior (see
# tree_evidence()).
search_analysis <- function(analysis, positions, group, prior, control, variables) {
  UseMethod("search_analysis")
}

#' @export
search_analysis.qv_tree <- function(analysis, positions, group, prior, control, variables) {
  found <- tree_evidence(positions, group, prior, control, report = TRUE)
  c(found, list(columns = seq_along(variables), model_null = found$prob_null,
                weight = analysis$weight))
}

# One tree per variable, combined as one mixture. It reports the tree of the
# variable with the largest Bayes factor, its cuts on that variable, and
# keeps the evidence of each variable (`each`) and, for the table of
# variables (see variables_table()), each variable's reported tree
# (`trees`).
#' @export
search_analysis.qv_alone <- function(analysis, positions, group, prior, control, variables) {
  found <- lapply(seq_along(variables), function(j) {
    tree_evidence(unit_columns(positions, j), group, prior, control, report = TRUE, column = j)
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
         records = lapply(found, `[[`, "record"), weight = analysis$weight))
}

# The shift in location: its factor, with no prior probability of the null
# of its own (the combined one is the trees', see combine_evidence()) and
# no Monte Carlo error, each variable's factor (`each`, with sample 2's
# mean score minus sample 1's, `difference`) and the joint one (`joint`,
# NA where it is not defined, see joint_chol()).
#' @export
search_analysis.qv_location <- function(analysis, positions, group, prior, control, variables) {
  found <- location_factors(positions, group)
  list(method = "exact", prob_null = NA_real_, log_bf = found$log_bf, prior_null = NA_real_,
       log_evidence = NA_real_, mc_se = 0,
       each = data.frame(variable = variables, log_bf = found$each,
                         difference = found$difference, stringsAsFactors = FALSE),
       joint = found$joint, weight = analysis$weight)
}

# The search of an analysis under relabelled `group`, on the relabelled
# positions of its space: its `prob_null`, `log_bf` and `prior_null`. Only
# an analysis that searches is run this way (see sums_relabellings()); the
# shift in location always takes relabelled_sums().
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

# The factor of a shift is a function of the labels and the label-free
# scores alone.
#' @export
sums_relabellings.qv_location <- function(analysis, d, n, prior, control) TRUE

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
    exact_relabellings(unit_columns(unit, j), groups, prior, found$records[[j]])
  }))
}

#' @export
relabelled_sums.qv_location <- function(analysis, unit, groups, prior, found) {
  log_bf <- vapply(seq_len(ncol(groups)), function(b) {
    location_factors(unit, groups[, b])$log_bf
  }, numeric(1))
  data.frame(prob_null = NA_real_, log_bf = log_bf, prior_null = NA_real_)
}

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

#' @export
report_strength.qv_location <- function(analysis, found) -Inf

# Per variable, the posterior probability that the samples differ at a cut
# on it given that they differ somewhere, as the analysis sees it (`found`:
# what it found): for a tree, its probability of a difference at a cut on
# the variable over its probability of one anywhere; for each variable
# alone, the variable's share of the mixture's Bayes factor; for the shift
# in location, the share of its factor whose alternative shifts the
# variable: its own and the joint one, which shifts them all.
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

#' @export
difference_by_variable.qv_location <- function(analysis, found) {
  each <- found$each$log_bf
  d <- length(each)
  if (is.na(found$joint)) return(exp(each - found$log_bf) / d)
  # The mixture's factor is (mean(BF_each) + BF_joint) / 2.
  pmin((exp(each - found$log_bf) / d + exp(found$joint - found$log_bf)) / 2, 1)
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

# Sample 2's sums of the scores and a grid of some 500 points per factor:
# 0.15 to 0.65 ms in up to 10 variables and 1e4 rows, 15 ms in 2000
# variables (bench/location.out), beside the relabelling's own 2 ms.
#' @export
analysis_cost.qv_location <- function(analysis, d, search_ms) location_ms(d)

location_ms <- function(d) 0.1 + 0.01 * d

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

# "  on a shift in location 4.102 (jointly 3.870; largest alone: medv 4.517)".
#' @export
analysis_line.qv_location <- function(analysis, part) {
  best <- part$each[which.max(part$each$log_bf), ]
  if (nrow(part$each) == 1L) return(NextMethod())
  joint <- if (is.na(part$joint)) "" else sprintf("jointly %.3f; ", part$joint)
  sprintf("%s (%slargest alone: %s %.3f)", NextMethod(), joint, best$variable, best$log_bf)
}
