# The analysis of two samples: the mapping to the unit cube, the search, the
# reported tree in data units, the Bayes factor and, when asked for, the
# permutation test. Everything here takes checked data and settings.

# `data`: the pooled usable rows; `group`: 0/1 per row; `prior` and
# `control`: checked settings, the prior's sample-size defaults still open.
fit_quorvel <- function(data, group, labels, dropped, prior, control,
                        na_action, permutations, call, progress = NULL) {
  mapping <- make_mapping(data)
  prior <- resolve_prior(prior, nrow(data))
  check_grid_size(prior$split_grid, ncol(data))
  check_search_scale(prior, nrow(data))
  unit <- map_to_unit(mapping, data, group)
  # Every particle's tree is kept only long enough to sum the importance of
  # the variables over the posterior; the fit keeps that table.
  search <- search_unit(unit, group, prior, keep_trees(control))
  importance <- particle_importance(search, mapping$variables)
  if (!control$keep_particles) search$particles <- NULL
  cells <- unit_cells(search$tree, mapping, data, group)
  prior_null <- tree_prior_null(search$tree, prior)
  log_bf <- log_bayes_factor(search, prior_null)
  permuted <- NULL
  p_value <- p_value_se <- NA_real_
  if (permutations > 0L) {
    permuted <- permuted_statistics(unit, tied_columns(mapping, data), group, prior, control,
                                    permutations, progress)
    p_value <- permutation_p_value(search$prob_null, permuted$prob_null)
    p_value_se <- monte_carlo_se(p_value, permutations)
  }
  if (nrow(search$tree) == 1L) warn_no_cut(nrow(data), prior)
  structure(list(
    prob_null = search$prob_null,
    log_evidence = search$log_evidence,
    log_bf = log_bf,
    prior_null = prior_null,
    cells = cells,
    importance = importance,
    search = search,
    mapping = mapping,
    data = data,
    unit = unit,
    group = group,
    labels = labels,
    n = c(sum(group == 0L), sum(group == 1L)),
    dropped = dropped,
    p_value = p_value,
    p_value_se = p_value_se,
    permutations = permutations,
    permuted = permuted,
    prior = prior,
    control = control,
    na_action = na_action,
    call = call
  ), class = "quorvel")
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
