# The exact sum over trees beside the search it would replace.
#
#   Rscript bench/exact.R [cells|cases|check|all] > bench/exact.out
#
# cells: distinct cells and CPU time of one exact sum by variables, rows and
#        split_grid at the defaults (max_depth 3; min_node, precision and eta
#        resolved from the rows as quorvel() resolves them), beside one
#        search of today's defaults (100 particles) on the same data.
# cases: a random half of MASS::Boston against the other half and
#        MASS::Aids2, NSW against VIC: the exact log Bayes factor of each
#        analysis (the variables, the principal components, each variable
#        alone) and of their combination, beside the search's under seeds
#        1-8, and what a call and a permutation test would cost with it.
# check: the mean of exp(log_evidence) of many searches against the exact
#        sum, which the search estimates without bias, on a small case.
#
# Times are CPU seconds of this process (user + system), the median of a
# few repetitions where one is short; the machine is shared, so read
# differences below ~20% with care. The installed quorvel is used (set
# R_LIBS to pick a library).

suppressPackageStartupMessages(library(quorvel))
part <- if (length(commandArgs(TRUE)) > 0) commandArgs(TRUE)[1] else "all"

cpu <- function(expr) {
  t <- proc.time()
  force(expr)
  t <- proc.time() - t
  t[["user.self"]] + t[["sys.self"]]
}

# The median CPU time of `f()` over repetitions that add up to about
# `budget` seconds (at least 1, at most `most`).
cpu_median <- function(f, budget = 1, most = 15) {
  first <- cpu(f())
  reps <- max(0, min(most - 1, floor(budget / max(first, 1e-3)) - 1))
  median(c(first, vapply(seq_len(reps), function(i) cpu(f()), 0)))
}

exact_of <- function(unit, group, prior) quorvel:::exact_evidence(unit, group, prior)

# One search of the default particles, as the fit's searches are read.
search_of <- function(unit, group, prior, seed) {
  set.seed(seed)
  quorvel:::searches_evidence(unit, group, prior, qv_control(searches = 1))
}

# ---- cells and time by size ------------------------------------------------

# Two normal samples of n / 2 rows each without a difference, mapped to the
# unit cube as quorvel() maps them.
null_unit <- function(n, d, seed = 1) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * d), n, d)
  group <- rep(0:1, length.out = n)
  list(unit = quorvel:::map_pooled(x, group)$positions, group = group)
}

size_row <- function(n, d, split_grid = 15, max_depth = 3) {
  data <- null_unit(n, d)
  prior <- quorvel:::resolve_prior(qv_prior(split_grid = split_grid, max_depth = max_depth), n)
  exact <- exact_of(data$unit, data$group, prior)
  exact_s <- cpu_median(function() quorvel:::exact_unit(data$unit, data$group, prior))
  search_s <- cpu_median(function() search_of(data$unit, data$group, prior, 1))
  data.frame(d = d, n = n, split_grid = split_grid, max_depth = max_depth,
             min_node = prior$min_node, cells = exact$cells,
             bound = quorvel:::exact_cells_bound(d, prior), exact_s = exact_s,
             search_s = search_s, ratio = exact_s / search_s)
}

print_sizes <- function() {
  cat("== Cells and CPU time of one exact sum beside one search (100 particles) ==\n")
  cat("null data, two normal samples of n/2 rows, rank-mapped; bound: exact_cells_bound()\n\n")
  rows <- list()
  for (d in c(1, 2, 3, 5, 8, 10)) {
    for (n in c(200, 500, 2000, 1e4)) rows[[length(rows) + 1]] <- size_row(n, d)
  }
  for (g in c(7, 31)) {
    for (n in c(500, 2000)) rows[[length(rows) + 1]] <- size_row(n, 5, g)
  }
  for (d in c(3, 5)) rows[[length(rows) + 1]] <- size_row(500, d, max_depth = 4)
  out <- do.call(rbind, rows)
  print(format(out, digits = 3), row.names = FALSE)
  cat("\n")
}

# ---- the two cases -----------------------------------------------------------

boston_half <- function() {
  boston <- MASS::Boston
  set.seed(103)
  i <- sample(506)
  x <- as.matrix(boston[c(i[1:253], i[254:506]), c("medv", "nox", "indus", "dis", "tax")])
  list(name = "Boston, a random half against the other", x = x, group = rep(0:1, each = 253))
}

aids_states <- function() {
  a <- MASS::Aids2[MASS::Aids2$state %in% c("NSW", "VIC"), ]
  list(name = "Aids2, NSW against VIC", x = as.matrix(a[c("age", "diag", "death")]),
       group = as.integer(a$state == "VIC"))
}

# The unit-scale data of each analysis as quorvel() makes them: the mapped
# variables, the mapped scores of the standardised pooled data's principal
# components, and each mapped variable alone.
analysis_units <- function(x, group) {
  axes <- quorvel:::map_pooled(x, group)$positions
  directions <- quorvel:::pooled_components(x)
  components <- quorvel:::map_pooled(quorvel:::component_scores(directions, x), group)$positions
  list(axes = axes, components = components,
       alone = lapply(seq_len(ncol(axes)), function(j) axes[, j, drop = FALSE]))
}

# The exact answer of every analysis and of their combination, as the
# default "all" combines them, with the CPU time of all the sums.
exact_analyses <- function(units, group, prior) {
  time <- cpu({
    axes <- exact_of(units$axes, group, prior)
    components <- exact_of(units$components, group, prior)
    alone <- lapply(units$alone, exact_of, group = group, prior = prior)
  })
  variables <- quorvel:::combine_evidence(alone)
  combined <- quorvel:::combine_evidence(list(axes = axes, components = components,
                                              variables = variables))
  list(parts = list(axes = axes, components = components, variables = variables),
       alone = alone, combined = combined, seconds = time)
}

grade <- function(log_bf) quorvel:::evidence_grade(log_bf)

print_case <- function(case) {
  cat("== ", case$name, " (", nrow(case$x), " rows, ", ncol(case$x), " variables) ==\n\n",
      sep = "")
  group <- case$group
  prior <- quorvel:::resolve_prior(qv_prior(), nrow(case$x))
  units <- analysis_units(case$x, group)
  exact <- exact_analyses(units, group, prior)

  fits <- lapply(1:8, function(seed) {
    set.seed(seed)
    quorvel(case$x, group = group, permutations = 0)
  })
  call_s <- median(vapply(1:3, function(seed) {
    set.seed(seed)
    cpu(quorvel(case$x, group = group, permutations = 0))
  }, 0))
  search_bf <- sapply(fits, function(f) {
    c(vapply(f$analyses, `[[`, 0, "log_bf"), combined = f$log_bf)
  })
  exact_bf <- c(vapply(exact$parts, `[[`, 0, "log_bf"), combined = exact$combined$log_bf)
  table <- data.frame(analysis = rownames(search_bf), exact = exact_bf,
                      search_min = apply(search_bf, 1, min),
                      search_max = apply(search_bf, 1, max),
                      search_spread = apply(search_bf, 1, function(b) diff(range(b))))
  cat("Log Bayes factor, exact and under the search with seeds 1-8:\n")
  print(format(table, digits = 3), row.names = FALSE)
  cat("\nSearch, seed by seed (rows as above):\n")
  print(round(search_bf, 2))
  cat("\nGrade: exact \"", grade(exact$combined$log_bf), "\"; the search's under seeds 1-8: ",
      paste(table(grade(search_bf["combined", ])), names(table(grade(search_bf["combined", ]))),
            sep = " x \"", collapse = "\", "), "\"\n", sep = "")
  detail <- data.frame(
    analysis = c("axes", "components", colnames(case$x)),
    prob_null = c(exact$parts$axes$prob_null, exact$parts$components$prob_null,
                  vapply(exact$alone, `[[`, 0, "prob_null")),
    prior_null = c(exact$parts$axes$prior_null, exact$parts$components$prior_null,
                   vapply(exact$alone, `[[`, 0, "prior_null")),
    log_bf = c(exact$parts$axes$log_bf, exact$parts$components$log_bf,
               vapply(exact$alone, `[[`, 0, "log_bf")),
    cells = c(exact$parts$axes$cells, exact$parts$components$cells,
              vapply(exact$alone, `[[`, 0, "cells")))
  cat("\nExact, analysis by analysis (prior_null averaged over trees):\n")
  print(format(detail, digits = 3), row.names = FALSE)
  search_prior_null <- sapply(fits, function(f) vapply(f$analyses, `[[`, 0, "prior_null"))
  cat("\nThe search's prior_null (of its reported tree), range over seeds: ",
      paste(sprintf("%s %.3f-%.3f", rownames(search_prior_null),
                    apply(search_prior_null, 1, min), apply(search_prior_null, 1, max)),
            collapse = ", "), "\n", sep = "")
  top <- exact$parts[[if (exact$parts$axes$log_bf >= exact$parts$components$log_bf) "axes" else "components"]]
  cat("\nThe exact tree of the analysis with the larger factor (split nodes):\n")
  split <- top$tree$left > 0
  print(cbind(top$tree[split, c("node_id", "depth", "variable_id", "cut_unit", "n1", "n2",
                                "prob_difference")],
              prob_cell = top$prob_cell[split], prob_cell_differ = top$prob_cell_differ[split]),
        digits = 3, row.names = FALSE)

  # A permutation relabels the rows; its sums cost what the observed ones do.
  set.seed(1)
  perm_s <- median(vapply(1:3, function(i) {
    g <- sample(group)
    cpu({
      exact_of(units$axes, g, prior)
      exact_of(units$components, g, prior)
      lapply(units$alone, exact_of, group = g, prior = prior)
    })
  }, 0))
  searches_s <- median(vapply(1:3, function(i) search_time(units, group, prior), 0))
  set.seed(1)
  with_perm_s <- cpu(f <- quorvel(case$x, group = group))
  with_exact_s <- call_s - searches_s + exact$seconds
  cat(sprintf(paste0("\nCPU seconds: the call today (permutations = 0) %.3f, of which its ",
                     "searches %.3f; the exact sums of its analyses %.3f; so a call with them ",
                     "about %.3f (%.1f times).\n",
                     "Today's default call with its %d permutations %.2f; a permutation's exact ",
                     "sums %.3f, so with them about %.2f (%.1f times).\n\n"),
              call_s, searches_s, exact$seconds, with_exact_s, with_exact_s / call_s,
              f$permutations, with_perm_s, perm_s,
              with_perm_s - call_s + with_exact_s + f$permutations * (perm_s - searches_s),
              (with_perm_s - call_s + with_exact_s + f$permutations * (perm_s - searches_s)) /
                with_perm_s))
}

# CPU time of the searches a call runs (searches only, without the mapping
# and the report), to take out of the call's time.
search_time <- function(units, group, prior) {
  cpu({
    search_of(units$axes, group, prior, 1)
    search_of(units$components, group, prior, 2)
    for (u in units$alone) search_of(u, group, prior, 3)
  })
}

# ---- the search estimates the exact sum ----------------------------------------

print_check <- function() {
  cat("== The mean over searches against the exact sums ==\n")
  cat("Z: exp(log_evidence); Z0: exp(log_evidence) * prob_null, the null's share, whose mean\n")
  cat("the search also estimates without bias\n\n")
  set.seed(2)
  x <- matrix(stats::runif(60), 30, 2)
  group <- rep(0:1, 15)
  x[group == 1, 1] <- x[group == 1, 1]^2
  prior <- unclass(qv_prior(max_depth = 2, split_grid = 3, min_node = 4, precision = 1,
                            eta = 0.05))
  cat("30 rows in 2 variables, max_depth 2, split_grid 3, min_node 4, precision 1, eta 0.05\n")
  check_searches(x, group, prior, c(20, 2), 3000)
  set.seed(5)
  x <- matrix(stats::rnorm(400), 200, 2)
  group <- rep(0:1, 100)
  x[group == 1, 1] <- x[group == 1, 1] * 1.5
  cat("\n200 rows in 2 variables (a change of scale), rank-mapped, the defaults\n")
  check_searches(quorvel:::map_pooled(x, group)$positions, group,
                 quorvel:::resolve_prior(qv_prior(), 200), c(100, 1000), 300)
  boston <- boston_half()
  prior <- quorvel:::resolve_prior(qv_prior(), nrow(boston$x))
  units <- analysis_units(boston$x, boston$group)
  for (a in c("axes", "components")) {
    cat("\nBoston half, the tree on the ", a, ", the defaults\n", sep = "")
    check_searches(units[[a]], boston$group, prior, 100, 400)
  }
  cat("\n")
}

# The exact log Z and log Z0 beside the log of the mean of Z and of Z0 over
# `runs` searches of each number of particles, with the standard error of
# that log (delta method) and how many standard errors it lies from the
# exact value; and the mean and sd of one search's log Z.
check_searches <- function(unit, group, prior, particles, runs) {
  exact <- quorvel:::exact_unit(unit, group, prior)
  log_z0 <- exact$log_evidence + log(exact$prob_null)
  cat(sprintf("  exact: log Z %.5f, log Z0 %.5f, prob_null %.4f (%.0f cells)\n",
              exact$log_evidence, log_z0, exact$prob_null, exact$cells))
  for (p in particles) {
    fits <- vapply(seq_len(runs), function(seed) {
      set.seed(seed)
      fit <- quorvel:::search_unit(unit, group, prior, qv_control(particles = p))
      c(fit$log_evidence, fit$prob_null)
    }, c(0, 0))
    le <- fits[1, ]
    w <- exp(le - max(le))
    z <- log_mean(w, max(le))
    z0 <- log_mean(w * fits[2, ], max(le))
    cat(sprintf(paste0("  %d particles, %d searches: log mean Z %.5f (se %.5f, %+.1f se from exact), ",
                       "log mean Z0 %.5f (se %.5f, %+.1f se); one search's log Z %.3f (sd %.3f), ",
                       "prob_null %.3f (sd %.3f)\n"),
                p, runs, z[1], z[2], (z[1] - exact$log_evidence) / z[2], z0[1], z0[2],
                (z0[1] - log_z0) / z0[2], mean(le), stats::sd(le), mean(fits[2, ]),
                stats::sd(fits[2, ])))
  }
}

log_mean <- function(w, shift) {
  c(log(mean(w)) + shift, stats::sd(w) / sqrt(length(w)) / mean(w))
}

if (part %in% c("cells", "all")) print_sizes()
if (part %in% c("cases", "all")) {
  print_case(boston_half())
  print_case(aids_states())
}
if (part %in% c("check", "all")) print_check()
