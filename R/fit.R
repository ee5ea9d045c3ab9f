# The analysis of two samples: the mapping to the unit cube, the search, the
# reported tree in data units, the Bayes factor and, when asked for, the
# permutation test, on the variables, on directions computed from the pooled
# data, or on both combined. Everything here takes checked data and settings.

# `data`: the pooled usable rows; `group`: 0/1 per row; `prior` and
# `control`: checked settings, the prior's sample-size defaults still open;
# `directions`: one of direction_choices.
fit_quorvel <- function(data, group, labels, dropped, prior, control,
                        na_action, permutations, call, progress = NULL,
                        directions = direction_choices[1L]) {
  prior <- resolve_prior(prior, nrow(data))
  check_grid_size(prior$split_grid, ncol(data))
  check_search_scale(prior, nrow(data))
  spaces <- analysis_spaces(data, directions)
  parts <- lapply(spaces$data, analyse_space, group = group, prior = prior, control = control)
  combined <- combine_evidence(parts)
  reported <- reported_analysis(parts)
  shown <- parts[[reported]]
  permuted <- NULL
  p_value <- p_value_se <- NA_real_
  if (permutations > 0L) {
    permuted <- permuted_statistics(lapply(parts, `[`, c("unit", "tied")), group, prior,
                                    control, permutations, progress)
    p_value <- permutation_p_value(combined$prob_null, permuted$prob_null)
    p_value_se <- monte_carlo_se(p_value, permutations)
  }
  if (all(vapply(parts, function(p) nrow(p$search$tree) == 1L, logical(1)))) {
    warn_no_cut(nrow(data), prior)
  }
  structure(list(
    prob_null = combined$prob_null,
    log_evidence = shown$search$log_evidence,
    log_bf = combined$log_bf,
    prior_null = combined$prior_null,
    cells = shown$cells,
    importance = shown$importance,
    search = shown$search,
    mapping = shown$mapping,
    data = shown$data,
    unit = shown$unit,
    group = group,
    labels = labels,
    n = c(sum(group == 0L), sum(group == 1L)),
    dropped = dropped,
    p_value = p_value,
    p_value_se = p_value_se,
    permutations = permutations,
    permuted = permuted,
    directions = spaces$directions,
    analyses = lapply(parts, function(p) p[c("prob_null", "log_bf", "prior_null",
                                             "log_evidence", "cells", "importance", "search",
                                             "mapping", "data", "unit")]),
    reported = reported,
    variables = colnames(data),
    prior = prior,
    control = control,
    na_action = na_action,
    call = call
  ), class = "quorvel")
}

# One analysis: the data (variables or scores) mapped to the unit cube, the
# search, its tree in the data's units and its Bayes factor.
analyse_space <- function(x, group, prior, control) {
  mapping <- make_mapping(x)
  unit <- map_to_unit(mapping, x, group)
  # Every particle's tree is kept only long enough to sum the importance of
  # the variables over the posterior; the fit keeps that table.
  search <- search_unit(unit, group, prior, keep_trees(control))
  importance <- particle_importance(search, mapping$variables)
  if (!control$keep_particles) search$particles <- NULL
  prior_null <- tree_prior_null(search$tree, prior)
  list(prob_null = search$prob_null, log_bf = log_bayes_factor(search, prior_null),
       prior_null = prior_null, log_evidence = search$log_evidence,
       cells = unit_cells(search$tree, mapping, x, group), importance = importance,
       search = search, mapping = mapping, data = x, unit = unit,
       tied = tied_columns(mapping, x))
}

warn_no_cut <- function(n, prior) {
  why <- if (n < prior$min_node) {
    sprintf("the pooled sample has %d observations and a cell needs `min_node` = %d to be cut",
            n, prior$min_node)
  } else if (prior$max_depth == 0L) {
    "`max_depth` is 0"
  } else {
    "no candidate cut could be scored"
  }
  warning(sprintf("the data allow no cut (%s): P(same distribution) = 1 says nothing about the samples",
                  why), call. = FALSE)
}
