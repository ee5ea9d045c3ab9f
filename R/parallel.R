# Searches that can run side by side (the permutations of one comparison, the
# pairs of a many-group comparison) are futures: the caller's future::plan()
# decides where they run. Each task draws from its own L'Ecuyer-CMRG stream,
# made from the caller's generator by future.apply, so the results depend on
# the seed only, never on the plan, the number of workers or the chunking.

#' @rdname quorvel
#' @section Parallel work and progress:
#' The searches of the permutations, and the pairs of a comparison of many
#' groups, are run through [future.apply::future_lapply()], so the caller's
#' [future::plan()] decides where they run: one after the other by default
#' (`plan(sequential)`), on the cores of this machine with
#' `future::plan(future::multisession, workers = 2)`, on other machines with
#' `plan(cluster, workers = c("host1", "host2"))`, or as jobs of a batch
#' scheduler with the `future.batchtools` package. Every worker needs
#' quorvel installed. Each permutation and each pair draws from its own
#' random number stream (L'Ecuyer-CMRG), made from R's generator in the
#' calling session, so under one [set.seed()] the results, and the state of
#' the generator afterwards, are the same whatever the plan and the number
#' of workers. The main search of a two-group analysis draws from the
#' caller's generator as before. Pairs run in parallel and the permutations
#' inside a pair then run one after another on that pair's worker (future's
#' default for nested tasks).
#'
#' Progress along the permutations (and along the pairs) is reported through
#' the `progressr` package and is silent unless asked for: wrap the call in
#' `progressr::with_progress()`, or turn progress on for every call of the
#' session with `progressr::handlers(global = TRUE)` and off again with
#' `progressr::handlers(global = FALSE)`; `progressr::handlers()` chooses
#' how it is shown (a text bar by default). It reaches the session from any
#' plan. Outside an interactive session (under `Rscript`, say) progress is
#' shown only after `options(progressr.enable = TRUE)`.
#' @md
#' @name quorvel
NULL

# One search per relabelling of the mapped data (`tied`, from tied_columns(),
# re-places tied values under each relabelling); a data frame with the
# posterior probability of the null and the log Bayes factor of each.
# `progress` is a progressor to tick once per permutation; without one, a
# progressor along the permutations is made here.
permuted_statistics <- function(unit, tied, group, prior, control, permutations,
                                progress = NULL) {
  if (is.null(progress)) progress <- progressr::progressor(steps = permutations)
  stats <- run_tasks(seq_len(permutations), permuted_search, unit = unit, tied = tied,
                     group = group, prior = prior, control = control,
                     progress = progress)
  data.frame(prob_null = vapply(stats, `[[`, numeric(1), "prob_null"),
             log_bf = vapply(stats, `[[`, numeric(1), "log_bf"))
}

permuted_search <- function(b, unit, tied, group, prior, control, progress) {
  relabelled <- sample(group)
  search <- qv_search(relabel_unit(unit, tied, relabelled), relabelled, prior = prior,
                      control = control)
  progress()
  c(prob_null = search$prob_null,
    log_bf = log_bayes_factor(search, tree_prior_null(search$tree, prior)))
}

# Share of the analyses, the observed one and the permuted ones, at least as
# extreme as the observed one: a small posterior probability of the null, or
# a large log Bayes factor, speaks against the null.
permutation_p_value <- function(observed, permuted, statistic = c("prob_null", "log_bf")) {
  statistic <- match.arg(statistic)
  extreme <- switch(statistic,
                    prob_null = permuted$prob_null <= observed[["prob_null"]],
                    log_bf = permuted$log_bf >= observed[["log_bf"]])
  (1 + sum(extreme)) / (1 + nrow(permuted))
}

# future_lapply() with one seed stream per element, in two chunks per
# worker: `...` (the mapped data) travels with every future, and with one
# element per future the transfers kept two workers idle a third of the time,
# while two chunks each still even out searches of different lengths.
run_tasks <- function(x, fun, ...) {
  future.apply::future_lapply(x, fun, ..., future.seed = TRUE,
                              future.scheduling = 2)
}
