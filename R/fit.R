# The analysis of two samples: the mapping to the unit cube, the search, the
# reported tree in data units, the Bayes factor and, when asked for, the
# permutation test, on the variables, on directions computed from the pooled
# data and on each variable alone, or on them combined. Everything here takes
# checked data and settings.

# `data`: the pooled usable rows; `group`: 0/1 per row; `prior` and
# `control`: checked settings, the prior's sample-size defaults still open;
# `directions`: one of direction_choices.
fit_quorvel <- function(data, group, labels, dropped, prior, control,
                        na_action, permutations, call, progress = NULL,
                        directions = direction_choices[1L]) {
  prior <- resolve_prior(prior, nrow(data))
  check_grid_size(prior$split_grid, ncol(data))
  check_search_scale(prior, nrow(data))
  families <- analysis_families(directions, ncol(data))
  spaces <- analysis_spaces(data, families)
  # Three stages per mapped space (mapping, search, report), one for the
  # searches of each variable alone.
  stage <- stage_progress(data, 3L * length(spaces$data) + ("variables" %in% families),
                          permutations, progress)
  if (!is.null(stage)) progress <- stage
  # On large data, garbage is collected as soon as it is made: the copies
  # left by assembling the samples before the mapping, each column's scratch
  # vectors during it. The engine's memory is not R's, so R's collector
  # would otherwise leave them in place beneath the search.
  large <- is_large(data)
  if (large) invisible(gc(verbose = FALSE))
  parts <- lapply(spaces$data, analyse_space, group = group, prior = prior, control = control,
                  stage = stage, collect = large)
  if ("variables" %in% families) {
    parts$variables <- analyse_variables(parts$axes, group, prior, control, stage)
  }
  parts <- parts[families]
  combined <- combine_evidence(parts)
  reported <- reported_analysis(parts)
  shown <- parts[[reported]]
  permuted <- NULL
  p_value <- p_value_se <- NA_real_
  if (permutations > 0L) {
    permuted <- permuted_statistics(lapply(parts, `[`, c("unit", "tied", "each_variable")),
                                    group, prior, control, permutations, progress)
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
    analyses = lapply(parts, function(p) p[intersect(
      c("prob_null", "log_bf", "prior_null", "log_evidence", "cells", "importance", "search",
        "mapping", "data", "unit", "variable", "each"), names(p))]),
    reported = reported,
    variables = colnames(data),
    prior = prior,
    control = control,
    na_action = na_action,
    call = call
  ), class = "quorvel")
}

# One analysis: the data (variables or scores) mapped to the unit cube, the
# search, its tree in the data's units and its Bayes factor. `stage` reports
# the steps of large data; `collect` collects garbage as the mapping makes it.
analyse_space <- function(x, group, prior, control, stage = NULL, collect = FALSE) {
  stage_start(stage, "mapping the data to the unit cube")
  unit <- map_pooled(x, group, collect = collect)
  stage_done(stage)
  stage_start(stage, "searching for partition trees")
  found <- searched_tree(unit, group, prior, control, colnames(x))
  stage_done(stage)
  stage_start(stage, "reporting the cells in data units")
  mapping <- pooled_mapping(x, unit, collect = collect)
  stage_done(stage)
  reported_part(found, mapping, x, unit, group, tied_columns(mapping, x))
}

# One search with the importance of the variables over its posterior. Every
# particle's tree is kept only long enough to sum that importance; the fit
# keeps the table. `variable` puts the cuts of a search on one column of
# the data back on that column (its number among `variables`).
searched_tree <- function(unit, group, prior, control, variables, variable = NULL) {
  found <- search_evidence(unit, group, prior, keep_trees(control))
  search <- found$search
  if (!is.null(variable)) {
    search$tree <- on_variable(search$tree, variable)
    search$particles <- lapply(search$particles, on_variable, j = variable)
  }
  found$importance <- particle_importance(search, variables)
  # Without keep_particles the engine gives an empty list: so does the fit.
  if (!control$keep_particles) search$particles <- list()
  found$search <- search
  found
}

# A node table of a search on one variable, its cuts put on column `j`.
on_variable <- function(tree, j) {
  tree$variable_id[tree$left > 0L] <- as.integer(j)
  tree
}

# An analysis as a fit reports it: the found tree's evidence, its cells in
# data units and what they were computed from.
reported_part <- function(found, mapping, x, unit, group, tied) {
  list(prob_null = found$prob_null, log_bf = found$log_bf, prior_null = found$prior_null,
       log_evidence = found$search$log_evidence,
       cells = unit_cells(found$search$tree, mapping, x, unit, group),
       importance = found$importance, search = found$search, mapping = mapping, data = x,
       unit = unit, tied = tied)
}

# The analysis of each variable alone: one search per variable on its
# column of the mapped variables (`axes`, made by analyse_space()), read as
# one model whose alternative is the mixture of theirs with equal weights.
# It reports the tree of the variable with the largest Bayes factor, in
# the variables' units, and the evidence of each variable (`each`).
analyse_variables <- function(axes, group, prior, control, stage = NULL) {
  stage_start(stage, "searching each variable alone")
  variables <- colnames(axes$data)
  found <- lapply(seq_along(variables), function(j) {
    searched_tree(axes$unit[, j, drop = FALSE], group, prior, control, variables, j)
  })
  stage_done(stage)
  best <- which.max(vapply(found, `[[`, numeric(1), "log_bf"))
  part <- reported_part(found[[best]], axes$mapping, axes$data, axes$unit, group, axes$tied)
  part[c("prob_null", "log_bf", "prior_null")] <- combine_evidence(found)
  part$variable <- variables[best]
  part$each <- data.frame(variable = variables,
                          prob_null = vapply(found, `[[`, numeric(1), "prob_null"),
                          log_bf = vapply(found, `[[`, numeric(1), "log_bf"),
                          prior_null = vapply(found, `[[`, numeric(1), "prior_null"),
                          stringsAsFactors = FALSE)
  part$each_variable <- TRUE
  part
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

# Progress along the stages of each analysis of large data (mapping, search,
# report), then the permutations; NULL for smaller data, and when a caller
# already reports progress along its own steps (the pairs of many groups).
# Silent unless the user enables progressr's handlers.
stage_progress <- function(data, stages, permutations, progress) {
  if (!is.null(progress) || !is_large(data)) return(NULL)
  progressr::progressor(steps = stages + permutations)
}

stage_start <- function(stage, what) {
  if (!is.null(stage)) stage(message = what, amount = 0)
}

stage_done <- function(stage) {
  if (!is.null(stage)) stage()
}
