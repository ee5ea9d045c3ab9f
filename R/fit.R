# The analysis of two samples: the mapping to the unit cube, the search, the
# reported tree in data units, the Bayes factor and, when asked for, the
# permutation test. Everything here takes checked data and settings.

# `data`: the pooled usable rows; `group`: 0/1 per row; `prior` and
# `control`: checked settings, the prior's sample-size defaults still open.
fit_quorvel <- function(data, group, labels, dropped, prior, control,
                        na_action, permutations, call, progress = NULL) {
  prior <- resolve_prior(prior, nrow(data))
  check_grid_size(prior$split_grid, ncol(data))
  check_search_scale(prior, nrow(data))
  stage <- stage_progress(data, permutations, progress)
  if (!is.null(stage)) progress <- stage
  stage_start(stage, "mapping the data to the unit cube")
  # On large data, garbage is collected as soon as it is made: the copies
  # left by assembling the samples before the mapping, each column's scratch
  # vectors during it. The engine's memory is not R's, so R's collector
  # would otherwise leave them in place beneath the search.
  large <- is_large(data)
  if (large) invisible(gc(verbose = FALSE))
  unit <- map_pooled(data, group, collect = large)
  stage_done(stage)
  stage_start(stage, "searching for partition trees")
  search <- search_unit(unit, group, prior, control)
  stage_done(stage)
  stage_start(stage, "reporting the cells in data units")
  mapping <- pooled_mapping(data, unit, collect = large)
  cells <- unit_cells(search$tree, mapping, data, unit, group)
  prior_null <- tree_prior_null(search$tree, prior)
  log_bf <- log_bayes_factor(search, prior_null)
  stage_done(stage)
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

# Data large enough for the analysis to take more than a few seconds,
# counted in values (rows times variables).
large_data_values <- 1e6
is_large <- function(data) as.numeric(nrow(data)) * ncol(data) >= large_data_values

# Progress along the stages of one analysis of large data (mapping, search,
# report, then the permutations); NULL for smaller data, and when a caller
# already reports progress along its own steps (the pairs of many groups).
# Silent unless the user enables progressr's handlers.
stage_progress <- function(data, permutations, progress) {
  if (!is.null(progress) || !is_large(data)) return(NULL)
  progressr::progressor(steps = 3L + permutations)
}

stage_start <- function(stage, what) {
  if (!is.null(stage)) stage(message = what, amount = 0)
}

stage_done <- function(stage) {
  if (!is.null(stage)) stage()
}
