# The analysis of two samples: the mapping to the unit cube, the search, the
# reported tree in data units, the Bayes factor and, when asked for, the
# permutation test, on the variables, on directions computed from the pooled
# data and on each variable alone, or on them combined. Everything here takes
# checked data and settings.

# `data`: the pooled usable rows; `group`: 0/1 per row; `prior` and
# `control`: checked settings, the prior's sample-size defaults still open;
# `directions`: one of direction_choices.
#
# The work is ordered so that large data never sit in memory more often
# than the step at hand needs: every search first (the component scores are
# dropped once mapped, and made again for the report), then the report of
# the analysis that is not reported, its sorted values one variable at a
# time, then the reported one, whose mapping, data and mapped data the fit
# keeps. The other analyses keep their light parts only.
fit_quorvel <- function(data, group, labels, dropped, prior, control,
                        na_action, permutations, call, progress = NULL,
                        directions = direction_choices[1L]) {
  prior <- resolve_prior(prior, nrow(data))
  check_grid_size(prior$split_grid, ncol(data))
  check_search_scale(prior, nrow(data))
  # On large data, garbage is collected as soon as it is made: the copies
  # left by assembling the samples before the mapping, each column's scratch
  # vectors during it, each analysis's data once dropped. The engine's
  # memory is not R's, so R's collector would otherwise leave them in place
  # beneath the search.
  large <- is_large(data)
  if (large) invisible(gc(verbose = FALSE))
  families <- analysis_families(directions, ncol(data), large)
  spaces <- analysis_spaces(data, families)
  # Three stages per tree (mapping, search, report), one for the searches of
  # each variable alone.
  stage <- stage_progress(data, 3L * length(spaces$names) + ("variables" %in% families),
                          permutations, progress)
  if (!is.null(stage)) progress <- stage
  searched <- lapply(stats::setNames(nm = spaces$names), search_space, spaces = spaces,
                     data = data, group = group, prior = prior, control = control,
                     stage = stage, collect = large)
  if ("variables" %in% families) {
    searched$variables <- search_variables(searched$axes$mapped, data, group, prior, control,
                                           stage)
  }
  searched <- searched[families]
  combined <- combine_evidence(searched)
  reported <- reported_analysis(searched)
  parts <- list()
  for (a in c(setdiff(spaces$names, reported), reported)) {
    parts[[a]] <- report_space(searched[[a]], space_data(spaces, a, data, large), group,
                               keep = a == reported, tied = permutations > 0L,
                               stage = stage, collect = large)
    searched[[a]]$mapped <- NULL
    if (large) invisible(gc(verbose = FALSE))
  }
  if ("variables" %in% families) {
    # Its permutations search the columns of the mapped variables.
    parts$variables <- c(searched$variables, list(columns_of = "axes"))
  }
  parts <- parts[families]
  shown <- parts[[reported]]
  permuted <- NULL
  p_value <- p_value_se <- NA_real_
  if (permutations > 0L) {
    permuted <- permuted_statistics(lapply(parts, `[`, c("unit", "tied", "columns_of")),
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
        "variable", "each"), names(p))]),
    reported = reported,
    variables = colnames(data),
    prior = prior,
    control = control,
    na_action = na_action,
    call = call
  ), class = "quorvel")
}

# The search of one analysis (`name`, see analysis_spaces()): its data
# mapped to the unit cube, the search and its Bayes factor. `stage` reports
# the steps of large data; `collect` collects garbage as the mapping makes
# it, and the data of the analysis (component scores) before the search.
search_space <- function(name, spaces, data, group, prior, control, stage = NULL,
                         collect = FALSE) {
  stage_start(stage, "mapping the data to the unit cube")
  x <- space_data(spaces, name, data, collect)
  mapped <- map_pooled(x, group, collect = collect)
  variables <- colnames(x)
  rm(x)
  if (collect) invisible(gc(verbose = FALSE))
  stage_done(stage)
  stage_start(stage, "searching for partition trees")
  found <- searched_tree(mapped$unit, group, prior, control, variables)
  stage_done(stage)
  list(prob_null = found$prob_null, log_bf = found$log_bf, prior_null = found$prior_null,
       log_evidence = found$search$log_evidence, importance = found$importance,
       search = found$search, mapped = mapped$unit, ties = mapped$ties)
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

# The report of one searched analysis on its data `x`: its tree in the
# data's units. With `keep`, the mapping, the data and the mapped data are
# kept for the fit; without, the sorted values are made one variable at a
# time and dropped. With `tied`, the part of the mapping and of the data
# that the permutations place again (see tied_columns()) and the mapped data.
report_space <- function(searched, x, group, keep, tied, stage = NULL, collect = FALSE) {
  stage_start(stage, "reporting the cells in data units")
  mapped <- searched$mapped
  mapping <- if (keep) pooled_mapping(x, mapped, collect = collect)
  positions <- positions_mapping(x, mapped, collect, mapping)
  out <- searched[c("prob_null", "log_bf", "prior_null", "log_evidence")]
  out$cells <- unit_cells(searched$search$tree, positions, x, mapped, group)
  out$importance <- searched$importance
  out$search <- searched$search
  if (keep || tied) out$unit <- mapped
  if (keep) out[c("mapping", "data")] <- list(mapping, x)
  if (tied) out["tied"] <- list(tied_columns(positions, x, searched$ties))
  stage_done(stage)
  out
}

# The analysis of each variable alone: one search per column of the mapped
# variables (`mapped`), read as one model whose alternative is the mixture
# of theirs with equal weights. It keeps the tree of the variable with the
# largest Bayes factor, its cuts on that variable, in data units, and the
# evidence of each variable (`each`).
search_variables <- function(mapped, data, group, prior, control, stage = NULL) {
  stage_start(stage, "searching each variable alone")
  variables <- colnames(data)
  found <- lapply(seq_along(variables), function(j) {
    searched_tree(column_unit(mapped, j), group, prior, control, variables, j)
  })
  best <- which.max(vapply(found, `[[`, numeric(1), "log_bf"))
  search <- found[[best]]$search
  # Its cells in data units, as those of a tree on all the variables: only
  # the cut variable's sorted values are needed.
  cells <- unit_cells(search$tree, positions_mapping(data, mapped), data, mapped, group)
  stage_done(stage)
  c(combine_evidence(found),
    list(log_evidence = search$log_evidence, cells = cells,
         importance = found[[best]]$importance, search = search, variable = variables[best],
         each = data.frame(variable = variables,
                           prob_null = vapply(found, `[[`, numeric(1), "prob_null"),
                           log_bf = vapply(found, `[[`, numeric(1), "log_bf"),
                           prior_null = vapply(found, `[[`, numeric(1), "prior_null"),
                           stringsAsFactors = FALSE)))
}

# Column `j` of mapped data as a one-column matrix.
column_unit <- function(mapped, j) {
  matrix(mapped[, j], ncol = 1L, dimnames = list(NULL, colnames(mapped)[j]))
}

# A node table of a search on one variable, its cuts put on column `j` of
# the variables.
on_variable <- function(tree, j) {
  tree$variable_id[tree$left > 0L] <- as.integer(j)
  tree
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
