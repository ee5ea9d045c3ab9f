# The analysis of two samples: the mapping to the unit cube, the searches of
# the analyses (see analyses.R), the Bayes factor, the report of each
# analysis (see report.R) and, when asked for, the permutation test.
# Everything here takes checked data and settings.
#
# The work is ordered so that large data never sit in memory more often
# than the step at hand needs: every search first, then the report of the
# space whose analysis is not reported, then the reported one, whose
# mapping, data and positions the fit keeps.

# `data`: the pooled usable rows; `group`: 0/1 per row; `prior` and
# `control`: checked settings, the prior's sample-size defaults still open;
# `progress`: a progressor of the caller, or NULL; `analyses`: those
# chosen_analyses() chose for the comparison; `strata`: the stratum of each
# row (codes, every stratum holding both samples), or NULL for independent
# samples. Within strata the analysis runs on the design's data (the pairs'
# oriented differences, or the positions within strata; see
# strata_design()), and its relabellings are those of the design, all of
# them where they are at most `permutations`.
fit_quorvel <- function(data, group, labels, dropped, prior, control,
                        na_action, permutations, call, progress, analyses, strata = NULL) {
  design <- NULL
  if (!is.null(strata)) {
    within <- strata_design(data, group, strata, labels)
    data <- within$data
    group <- within$group
    labels <- within$labels
    dropped <- c(dropped, within$dropped)
    design <- within$design
    rm(within)
  }
  open_prior <- prior
  prior <- search_prior(prior, nrow(data), ncol(data))
  # The copies left by assembling the samples (see collect_garbage()).
  collect_garbage(data)
  names(analyses) <- analysis_keys(analyses)
  spaces <- prepare_spaces(data, analyses)
  # Per space a mapping and a report, per analysis a search, and the table
  # of the variables (on large data from a sample of the rows, see
  # table_rows()).
  stage <- stage_progress(data, length(spaces$names) + sum(mapped_space(spaces$names)) +
                            length(analyses) + 1L, permutations, progress)
  if (!is.null(stage)) progress <- stage

  # With permutations, the exact sums keep the records of their cells, from
  # which the relabellings are summed (see tree_evidence()).
  searching <- control
  searching$keep_sums <- permutations > 0L
  searched <- search_spaces(analyses, spaces, data, group, prior, searching, stage)
  found <- searched$found
  combined <- design_evidence(found, group, design)
  reported <- reported_analysis(analyses, found)
  by_variable <- stage_step(stage, "scoring each variable alone", variables_table(
    found, data, searched$positions$data, searched$ties$data, group, prior,
    control, labels))
  # The analyses the permutations sum under many relabellings at once, and
  # the spaces a search of a relabelling maps again where their values tie.
  summed <- vapply(analyses, function(a) {
    sums_relabellings(a, ncol(searched$positions[[a$space]]), nrow(data), prior, control)
  }, logical(1))
  relabelled <- if (permutations > 0L) unique(vapply(analyses[!summed], `[[`, "", "space"))
  reports <- report_spaces(analyses, found, spaces, data, searched, group, labels, prior,
                           open_prior, reported, p_differ = combined[c("everywhere", "local")],
                           relabelled = relabelled, permutations = permutations > 0L,
                           stage = stage)

  permuted <- NULL
  p_value <- p_value_se <- NA_real_
  p_value_exact <- FALSE
  if (permutations > 0L) {
    test <- permuted_statistics(analyses, summed, reports$relabelling, found, data, group,
                                prior, control, permutations, progress, design)
    permuted <- test$permuted
    permutations <- nrow(permuted)
    weights <- if (is.null(permuted$relabellings)) rep(1, permutations) else permuted$relabellings
    p_value <- permutation_p_value(test$observed, permuted$prob_null_prior_odds, weights,
                                   test$observed_relabellings)
    p_value_exact <- test$enumerated
    p_value_se <- if (p_value_exact) 0 else monte_carlo_se(p_value, permutations)
  }
  if (is_paired(design)) {
    design$log_bf_signs <- combined$signs
    design$log_bf_trees <- combined$trees
  }
  fitted <- Map(kept_analysis, found, reports$analyses)
  if (all(vapply(fitted, function(f) !any(is_split(f$cells)), logical(1)))) {
    warn_no_cut(nrow(data), prior)
  }
  shown <- fitted[[reported]]
  structure(list(
    prob_null = stats::plogis(-combined$log_bf),
    prob_null_prior_odds = combined$prob_null,
    prior_null = combined$prior_null,
    log_bf = combined$log_bf,
    log_bf_se = design_se(found, combined, design),
    exact = all(vapply(found, function(f) identical(f$method, "exact"), logical(1))),
    log_evidence = shown$log_evidence,
    cells = shown$cells,
    tree_null = shown$tree_null,
    importance = shown$importance,
    engine = shown$engine,
    mapping = reports$shown$mapping,
    data = reports$shown$data,
    # As the user maps them (qv_to_unit()), without the spans the sums read.
    positions = with_spans(reports$shown$positions, NULL),
    group = group,
    labels = labels,
    n = c(sum(group == 0L), sum(group == 1L)),
    dropped = dropped,
    p_value = p_value,
    p_value_se = p_value_se,
    p_value_exact = p_value_exact,
    permutations = permutations,
    permuted = permuted,
    design = design,
    components = spaces$components,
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

# What a fit keeps of an analysis: its evidence and prior weight, its
# engine result and its report (the report's cells, tree_null and
# importance, and for the shift in location its table in data units), not
# the particles the report read.
kept_analysis <- function(found, report) {
  c(found[c("method", "prob_null", "log_bf", "prior_null", "log_evidence", "mc_se", "weight")],
    report, found[intersect(c("engine", "variable", "each", "joint"), names(found))])
}

# Every analysis searched in turn, each space prepared when an analysis
# first needs it (see space_positions()): what each analysis found
# (`found`, by key), and per space what its analyses search (`positions`)
# and which of its columns have ties (`ties`). The component scores are
# made afresh for the mapping and dropped once mapped, so that no step
# holds them while a search runs.
search_spaces <- function(analyses, spaces, data, group, prior, control, stage = NULL) {
  found <- list()
  positions <- list()
  ties <- list()
  for (a in analyses) {
    s <- a$space
    if (is.null(positions[[s]])) {
      spans <- may_sum_exactly(control, nrow(data))
      m <- if (mapped_space(s)) {
        stage_step(stage, "mapping the data to the unit cube",
                   space_positions(spaces, s, data, group, spans))
      } else {
        space_positions(spaces, s, data, group)
      }
      collect_garbage(data)
      positions[[s]] <- m$positions
      ties[[s]] <- m$ties
      rm(m)
    }
    found[[a$key]] <- stage_step(stage, sprintf("searching for partition trees on %s", a$title),
                                 search_analysis(a, positions[[s]], group, prior, control,
                                                 colnames(positions[[s]])))
  }
  list(found = found, positions = positions, ties = ties)
}

# The report of every analysis (see report_analysis()), a space at a time:
# the spaces whose analyses are not reported first, the sorted values of a
# mapped one made one variable at a time and dropped, then the reported
# one, whose mapping, data and positions the fit keeps (`shown`). With
# `permutations`, per space the positions and, for the spaces named in
# `relabelled`, the part of the mapping and of the data that a search of a
# relabelling places again (`relabelling`, see tied_columns(); nothing for
# the scores, which no relabelling changes).
report_spaces <- function(analyses, found, spaces, data, searched, group, labels, prior,
                          open_prior, reported, p_differ, relabelled, permutations,
                          stage = NULL) {
  shown_space <- analyses[[reported]]$space
  out <- list(analyses = list(), relabelling = list(), shown = NULL)
  for (s in c(setdiff(spaces$names, shown_space), shown_space)) {
    stage_start(stage, "reporting the cells in data units")
    x <- space_data(spaces, s, data)
    positions <- searched$positions[[s]]
    keep <- s == shown_space
    mapping <- if (keep) pooled_mapping(x, positions)
    sorted <- if (mapped_space(s)) positions_mapping(x, positions, mapping)
    space <- list(positions = positions, mapping = sorted, data = x)
    for (a in Filter(function(a) a$space == s, analyses)) {
      out$analyses[[a$key]] <- report_analysis(a, found[[a$key]], space, group, labels, prior,
                                               open_prior, p_differ)
    }
    if (permutations) {
      out$relabelling[[s]] <- list(positions = positions,
                                   tied = if (mapped_space(s) && s %in% relabelled) {
                                     tied_columns(sorted, x, searched$ties[[s]])
                                   })
    }
    if (keep) out$shown <- list(mapping = mapping, data = x, positions = positions)
    rm(x, positions, sorted, space)
    collect_garbage(data)
    stage_done(stage)
  }
  out$analyses <- out$analyses[names(analyses)]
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

# `value` (evaluated lazily) between the start and the end of a stage.
stage_step <- function(stage, what, value) {
  stage_start(stage, what)
  force(value)
  stage_done(stage)
  value
}

