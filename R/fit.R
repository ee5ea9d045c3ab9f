# The analysis of two samples: the mapping to the unit cube, the searches of
# the analyses (see analyses.R), the reported tree in data units, the Bayes
# factor and, when asked for, the permutation test. Everything here takes
# checked data and settings.

# `data`: the pooled usable rows; `group`: 0/1 per row; `prior` and
# `control`: checked settings, the prior's sample-size defaults still open;
# `progress`: a progressor of the caller, or NULL; `directions`: one of
# direction_choices().
#
# The work is ordered so that large data never sit in memory more often
# than the step at hand needs: every search first (the component scores are
# dropped once mapped, and made again for the report), then the report of
# the space whose analysis is not reported, its sorted values one variable
# at a time, then the reported one, whose mapping, data and mapped data the
# fit keeps. The analyses keep their light parts only.
fit_quorvel <- function(data, group, labels, dropped, prior, control,
                        na_action, permutations, call, progress, directions) {
  open_prior <- prior
  prior <- search_prior(prior, nrow(data), ncol(data))
  # On large data, garbage is collected as soon as it is made: the copies
  # left by assembling the samples before the mapping, each column's scratch
  # vectors during it, each space's data once dropped. The engine's memory
  # is not R's, so R's collector would otherwise leave them in place beneath
  # the search.
  large <- is_large(data)
  if (large) invisible(gc(verbose = FALSE))
  analyses <- chosen_analyses(directions, ncol(data), large)
  names(analyses) <- analysis_keys(analyses)
  spaces <- prepare_spaces(data, analyses)
  # The table of variables, on large data from a sample of the rows (see
  # table_rows()).
  tabled <- TRUE
  # Per space a mapping and a report, per analysis a search, and the table
  # of the variables.
  stage <- stage_progress(data, 2L * length(spaces$names) + length(analyses) + tabled,
                          permutations, progress)
  if (!is.null(stage)) progress <- stage
  searched <- search_spaces(analyses, spaces, data, group, prior, control, stage, large)
  found <- searched$found
  by_variable <- NULL
  if (tabled) {
    stage_start(stage, "scoring each variable alone")
    by_variable <- variables_table(found, data, searched$mapped$variables,
                                   searched$ties$variables, group, prior, control, labels,
                                   collect = large)
    stage_done(stage)
  }
  combined <- combine_evidence(found)
  reported <- reported_analysis(analyses, found)
  reported_space <- analyses[[reported]]$space
  cells <- list()
  tree_null <- list()
  relabelling <- list()
  for (s in c(setdiff(spaces$names, reported_space), reported_space)) {
    on_space <- Filter(function(a) a$space == s, analyses)
    report <- report_space(found[names(on_space)], space_data(spaces, s, data, large),
                           searched$mapped[[s]], searched$ties[[s]], group, prior, open_prior,
                           keep = s == reported_space, tied = permutations > 0L,
                           stage = stage, collect = large)
    cells[names(on_space)] <- report$cells
    tree_null[names(on_space)] <- report$tree_null
    if (s == reported_space) shown_space <- report
    relabelling[[s]] <- report[c("unit", "tied")]
    searched$mapped[[s]] <- NULL
    if (large) invisible(gc(verbose = FALSE))
  }
  # What the fit keeps of each analysis.
  fitted <- lapply(analyses, function(a) {
    c(found[[a$key]][c("method", "prob_null", "log_bf", "prior_null", "log_evidence",
                       "mc_se")],
      list(cells = cells[[a$key]], tree_null = tree_null[[a$key]]),
      found[[a$key]][intersect(c("importance", "search", "variable", "each"),
                               names(found[[a$key]]))])
  })
  shown <- fitted[[reported]]
  permuted <- NULL
  p_value <- p_value_se <- NA_real_
  if (permutations > 0L) {
    permuted <- permuted_statistics(analyses, relabelling, group, prior, control,
                                    permutations, progress)
    p_value <- permutation_p_value(combined$prob_null, permuted$prob_null)
    p_value_se <- monte_carlo_se(p_value, permutations)
  }
  if (all(vapply(fitted, function(f) nrow(f$search$tree) == 1L, logical(1)))) {
    warn_no_cut(nrow(data), prior)
  }
  structure(list(
    prob_null = combined$prob_null,
    log_evidence = shown$log_evidence,
    log_bf = combined$log_bf,
    log_bf_se = combined_se(found),
    prior_null = combined$prior_null,
    cells = shown$cells,
    tree_null = tree_null[[reported]],
    importance = shown$importance,
    search = shown$search,
    mapping = shown_space$mapping,
    data = shown_space$data,
    unit = shown_space$unit,
    group = group,
    labels = labels,
    n = c(sum(group == 0L), sum(group == 1L)),
    dropped = dropped,
    p_value = p_value,
    p_value_se = p_value_se,
    permutations = permutations,
    permuted = permuted,
    directions = spaces$directions,
    analyses = fitted,
    reported = reported,
    variables_table = by_variable,
    variables = colnames(data),
    prior = prior,
    control = control,
    na_action = na_action,
    call = call
  ), class = "quorvel")
}

# Every analysis searched in turn, each space mapped to the unit cube when
# an analysis first needs it: what each analysis found (`found`, by key),
# and per space its mapped data (`mapped`, positions) and which of its
# columns have ties (`ties`). `stage` reports the steps of large data;
# `collect` collects garbage as the mapping makes it, and the data of the
# space (component scores) before the search.
search_spaces <- function(analyses, spaces, data, group, prior, control, stage = NULL,
                          collect = FALSE) {
  found <- list()
  mapped <- list()
  ties <- list()
  for (a in analyses) {
    s <- a$space
    if (is.null(mapped[[s]])) {
      stage_start(stage, "mapping the data to the unit cube")
      x <- space_data(spaces, s, data, collect)
      m <- map_pooled(x, group, collect = collect)
      rm(x)
      if (collect) invisible(gc(verbose = FALSE))
      stage_done(stage)
      mapped[[s]] <- m$unit
      ties[[s]] <- m$ties
      rm(m)
    }
    stage_start(stage, sprintf("searching for partition trees on %s", a$title))
    found[[a$key]] <- search_analysis(a, mapped[[s]], group, prior, control,
                                      colnames(mapped[[s]]))
    stage_done(stage)
  }
  list(found = found, mapped = mapped, ties = ties)
}

# The report of the analyses on one space (`found`, by key) from its data
# `x`: each analysis's tree refined where its posterior points (see
# refine_tree(); `open_prior` is the prior with its sample-size defaults
# still open), in the data's units (`cells`, by key), its cuts off tied
# values (see settle_tied_cuts()), and the posterior probability of the
# null of that tree (`tree_null`, by key). With `keep`, the mapping, the
# data and the positions of the mapped data are kept for the fit; without,
# the sorted values are made one variable at a time and dropped. With
# `tied`, the positions and the part of the mapping and of the data that the
# permutations place again (see tied_columns()).
report_space <- function(found, x, mapped, ties, group, prior, open_prior, keep, tied,
                         stage = NULL, collect = FALSE) {
  stage_start(stage, "reporting the cells in data units")
  mapping <- if (keep) pooled_mapping(x, mapped, collect = collect)
  positions <- positions_mapping(x, mapped, collect, mapping)
  settled <- lapply(found, function(f) {
    refined <- refined_report(f, mapped, group, prior, open_prior)
    s <- settle_tied_cuts(refined$tree, positions, mapped, group, refined$prior)
    if (is.null(s$prob_null)) s$prob_null <- refined$prob_null
    s
  })
  out <- list(cells = lapply(settled, function(s) unit_cells(s$tree, positions, s$moved)),
              tree_null = Map(function(s, f) {
                if (is.null(s$prob_null)) f$tree_null else s$prob_null
              }, settled, found))
  if (keep || tied) out$unit <- mapped
  if (keep) out[c("mapping", "data")] <- list(mapping, x)
  if (tied) out["tied"] <- list(tied_columns(positions, x, ties))
  stage_done(stage)
  out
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
