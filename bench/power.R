# Power and calibration of quorvel() beside the energy distance test, and the
# evidence behind the defaults of qv_prior(). Its results are those of the
# analysis on the variables (directions = "axes", the only one when they were
# run; the parts grid, explore, spread and small pass it, the permutation
# parts perm and calib still run the default); differences across variables,
# unbalanced samples, real null sets and the default combination with the
# principal components are studied in bench/directions.R.
#
# Run from the repository root with the package (and energy) installed, one
# part at a time; every part but "report" saves its results in bench/ and
# can be re-run alone (bench/README.md lists which file each part writes):
#   Rscript bench/power.R peer      # energy test on every data set (cached)
#   Rscript bench/power.R explore   # candidate settings on a subset of cells
#   Rscript bench/power.R explore2000  # the same at n = 2000, as a check
#   Rscript bench/power.R grid      # chosen and former defaults, all cells
#   Rscript bench/power.R perm      # permutation statistic: P(null) or log BF
#   Rscript bench/power.R calib     # level of the permutation p-value
#   Rscript bench/power.R calib_otherseed  # the same, analysis seeded apart
#   Rscript bench/power.R spread    # log evidence over repeated searches
#   Rscript bench/power.R small     # 9 against 9 observations
#   Rscript bench/power.R report > bench/power.out
# QV_QUICK=1 runs 2 data sets per cell, to check the script itself (its
# results go to files ending in -quick.rds).
#
# Data: sample 1 is standard normal in d variables; sample 2 is
#   null  - the same law;
#   shift - variable 1 shifted by 0.25 k;
#   scale - variable 1 multiplied by 1 + 0.3 k;
#   corr  - correlation 0.4 k between variables 1 and 2 (not defined for
#           d = 1: those cells are left out);
#   local - a share 0.06 k of sample 2 moved to a bump at 1 (sd 0.2) on the
#           first two variables (the first only when d = 1);
#   tails - a share 0.15 k of sample 2 has variable 1 drawn with sd 3
#           (a heavy-tailed contaminated normal);
# with k = sqrt(250 / n): every effect shrinks like 1 / sqrt(n), so that the
# power of a consistent test neither vanishes nor saturates as n grows. The
# constants were fixed before any quorvel result was seen, from the energy
# test alone, so that its AUC at n = 250, d = 2 lies near 0.75 to 0.85.
# Every data set has its own seed, a function of (scenario, n, d, replicate),
# so quorvel and the energy test see the same data sets under every setting.
#
# How the defaults were chosen: the candidates below were run on the cells
# n = 250 and 500, d = 2 and 5 (part "explore"), the best by mean AUC over
# the alternatives with no null data set worse than the former defaults was
# run on every cell (part "grid"). The explored cells are part of the grid,
# so their figures for the chosen setting carry a small selection bias
# (about 14 candidates compared on the same 960 data sets); the cells with
# n = 100 or 2000 and d = 1 or 10 were not looked at when choosing. A check at
# n = 2000 (part "explore2000") then showed that a fixed eta forbids the
# tail cuts of large samples, which led to eta = 5 / n.
#
# Chosen, with n the number of observations in both samples together:
#   precision = max(2, sqrt(n) / 2), max_depth = 3, eta = 5 / n,
#   min_node = min(20, max(2, floor(sqrt(n)))); split_grid 15, gamma 0.1,
#   beta 2 and prune 0.3 as before.
#
# Last run (bench/power.out): the energy test 74 min on one core shared with
# other jobs, quorvel about 31 min for the 17 candidates, 1.5 min for the
# chosen and 13.5 min for the former defaults on all 3068 data sets, about
# 7 min for part perm and 3 min for each calib run of 800 null data sets.

suppressPackageStartupMessages(library(quorvel))

part <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(part)) part <- "report"
quick <- identical(Sys.getenv("QV_QUICK"), "1")
out_file <- function(name) file.path("bench", paste0("power-", name, if (quick) "-quick", ".rds"))

scenarios <- c("null", "shift", "scale", "corr", "local", "tails")
alternatives <- scenarios[-1]
sizes <- c(100, 250, 500, 2000)
dims <- c(1, 2, 5, 10)

# Data sets per (scenario, n, d) cell: the energy test takes 5 s per call at
# n = 2000 on an idle core and 15 s on the shared machine of the last run, so
# fewer data sets there (20 null, 12 per alternative).
reps_of <- function(n, scenario = "null") {
  if (quick) 2L else if (n < 2000) 40L else if (scenario == "null") 20L else 12L
}

data_seed <- function(scenario, n, d, rep) {
  as.integer(match(scenario, scenarios) * 1e7 + n * 1e3 + d * 1e2 + rep)
}

data_id <- function(scenario, n, d, rep) sprintf("%s_n%d_d%d_r%02d", scenario, n, d, rep)

generate <- function(scenario, n, d) {
  k <- sqrt(250 / n)
  x <- matrix(stats::rnorm(n * d), n)
  y <- matrix(stats::rnorm(n * d), n)
  if (scenario == "shift") {
    y[, 1] <- y[, 1] + 0.25 * k
  } else if (scenario == "scale") {
    y[, 1] <- y[, 1] * (1 + 0.3 * k)
  } else if (scenario == "corr") {
    r <- 0.4 * k
    y[, 2] <- r * y[, 1] + sqrt(1 - r^2) * y[, 2]
  } else if (scenario == "local") {
    m <- round(0.06 * k * n)
    for (j in seq_len(min(d, 2))) y[seq_len(m), j] <- stats::rnorm(m, 1, 0.2)
  } else if (scenario == "tails") {
    m <- round(0.15 * k * n)
    y[seq_len(m), 1] <- stats::rnorm(m, 0, 3)
  }
  list(x = x, y = y)
}

# All data sets of the given cells, one row each.
design <- function(ns = sizes, ds = dims, scen = scenarios) {
  g <- expand.grid(rep = 1:40, scenario = scen, d = ds, n = ns, stringsAsFactors = FALSE)
  g <- g[g$rep <= mapply(reps_of, g$n, g$scenario), ]
  g <- g[!(g$scenario == "corr" & g$d == 1), ]
  g$seed <- data_seed(g$scenario, g$n, g$d, g$rep)
  g$id <- data_id(g$scenario, g$n, g$d, g$rep)
  g[, c("id", "scenario", "n", "d", "rep", "seed")]
}

data_of <- function(row) {
  set.seed(row$seed)
  generate(row$scenario, row$n, row$d)
}

# ---- settings ----------------------------------------------------------------

# Fewest observations a cell needs to be cut: the square root of the pooled
# sample size, from 2 to 20 (the package's rule for min_node = NULL, passed
# explicitly so that this script runs the same settings on any version).
min_node_rule <- function(n_total) as.integer(min(20, max(2, floor(sqrt(n_total)))))

# Precision of the Beta prior of a cell's split probability: half the square
# root of the pooled sample size, at least 2. A high precision expects small
# differences, which suits large samples, but with a few observations per
# sample it forbids finding even a complete separation.
precision_rule <- function(n_total) max(2, sqrt(n_total) / 2)

# Preference for cuts near the middle of a cell: the engine multiplies eta by
# the cell's count, so a fixed eta forbids cuts in the tails of large samples;
# 5 / n keeps the product the same at every sample size.
eta_rule <- function(n_total) 5 / n_total

former <- function(n, d) qv_prior(min_node = 20)

candidates <- list(
  former = former,
  p10_m8 = function(n, d) qv_prior(precision = 10, min_node = min_node_rule(2 * n)),
  p10_m5 = function(n, d) qv_prior(precision = 10, max_depth = 5, min_node = min_node_rule(2 * n)),
  p10_m3 = function(n, d) qv_prior(precision = 10, max_depth = 3, min_node = min_node_rule(2 * n)),
  p30_m5 = function(n, d) qv_prior(precision = 30, max_depth = 5, min_node = min_node_rule(2 * n)),
  p30_m3 = function(n, d) qv_prior(precision = 30, max_depth = 3, min_node = min_node_rule(2 * n)),
  ps_m5 = function(n, d) qv_prior(precision = precision_rule(2 * n), max_depth = 5,
                                  min_node = min_node_rule(2 * n)),
  ps_m3 = function(n, d) qv_prior(precision = precision_rule(2 * n), max_depth = 3,
                                  min_node = min_node_rule(2 * n)),
  ps_m2 = function(n, d) qv_prior(precision = precision_rule(2 * n), max_depth = 2,
                                  min_node = min_node_rule(2 * n)),
  ps_m3_g31 = function(n, d) qv_prior(precision = precision_rule(2 * n), max_depth = 3,
                                      split_grid = 31, min_node = min_node_rule(2 * n)),
  p5_m3 = function(n, d) qv_prior(precision = 5, max_depth = 3, min_node = min_node_rule(2 * n)),
  ps_m3_e0 = function(n, d) qv_prior(precision = precision_rule(2 * n), max_depth = 3, eta = 0,
                                     min_node = min_node_rule(2 * n)),
  ps_m3_e005 = function(n, d) qv_prior(precision = precision_rule(2 * n), max_depth = 3, eta = 0.005,
                                       min_node = min_node_rule(2 * n)),
  ps_m3_e01 = function(n, d) qv_prior(precision = precision_rule(2 * n), max_depth = 3, eta = 0.01,
                                      min_node = min_node_rule(2 * n)),
  ps_m5_e01 = function(n, d) qv_prior(precision = precision_rule(2 * n), max_depth = 5, eta = 0.01,
                                      min_node = min_node_rule(2 * n)),
  p10_m3_e01 = function(n, d) qv_prior(precision = 10, max_depth = 3, eta = 0.01,
                                       min_node = min_node_rule(2 * n)),
  ps_m3_en = function(n, d) qv_prior(precision = precision_rule(2 * n), max_depth = 3,
                                     eta = eta_rule(2 * n), min_node = min_node_rule(2 * n)),
  ps_m4 = function(n, d) qv_prior(precision = precision_rule(2 * n), max_depth = 4,
                                  min_node = min_node_rule(2 * n)),
  ps_m8_en = function(n, d) qv_prior(precision = precision_rule(2 * n), max_depth = 8,
                                     eta = eta_rule(2 * n), min_node = min_node_rule(2 * n)),
  ps_m5_en = function(n, d) qv_prior(precision = precision_rule(2 * n), max_depth = 5,
                                     eta = eta_rule(2 * n), min_node = min_node_rule(2 * n))
)

chosen <- function(n, d) candidates[["ps_m3_en"]](n, d)

# ---- one analysis --------------------------------------------------------------

run_quorvel <- function(row, prior_fun, control = qv_control()) {
  s <- data_of(row)
  prior <- prior_fun(row$n, row$d)
  t0 <- proc.time()[["elapsed"]]
  fit <- quorvel(s$x, s$y, prior = prior, control = control, directions = "axes")
  data.frame(id = row$id, prob_null = fit$prob_null, log_bf = fit$log_bf,
             log_evidence = fit$log_evidence,
             seconds = proc.time()[["elapsed"]] - t0)
}

run_design <- function(g, prior_fun, label) {
  t0 <- proc.time()[["elapsed"]]
  res <- do.call(rbind, lapply(seq_len(nrow(g)), function(i) run_quorvel(g[i, ], prior_fun)))
  message(sprintf("%s: %d data sets in %.0f s", label, nrow(g), proc.time()[["elapsed"]] - t0))
  cbind(setting = label, g, res[, -1])
}

# ---- summaries -------------------------------------------------------------------

# auc(): how well a score ranks alternatives below nulls.
source(file.path("bench", "measures.R"))  # run from the repository root

cell_table <- function(res, score = "prob_null", peer = NULL) {
  keys <- unique(res[, c("setting", "n", "d")])
  rows <- lapply(seq_len(nrow(keys)), function(i) {
    k <- keys[i, ]
    sub <- res[res$setting == k$setting & res$n == k$n & res$d == k$d, ]
    null <- sub[[score]][sub$scenario == "null"]
    out <- data.frame(setting = k$setting, n = k$n, d = k$d,
                      null_lt_0.5 = mean(null < 0.5), null_lt_0.05 = mean(null < 0.05))
    for (a in alternatives) {
      v <- sub[[score]][sub$scenario == a]
      out[[paste0(a, "_auc")]] <- if (length(v)) auc(v, null) else NA
    }
    out
  })
  do.call(rbind, rows)
}

alt_table <- function(res, peer) {
  res <- merge(res, peer[, c("id", "p_energy")], by = "id")
  keys <- unique(res[res$scenario != "null", c("setting", "n", "d", "scenario")])
  rows <- lapply(seq_len(nrow(keys)), function(i) {
    k <- keys[i, ]
    cell <- res[res$setting == k$setting & res$n == k$n & res$d == k$d, ]
    a <- cell[cell$scenario == k$scenario, ]
    z <- cell[cell$scenario == "null", ]
    data.frame(setting = k$setting, n = k$n, d = k$d, scenario = k$scenario, sets = nrow(a),
               auc = auc(a$prob_null, z$prob_null),
               auc_energy = auc(a$p_energy, z$p_energy),
               P0_lt_0.05 = mean(a$prob_null < 0.05), P0_lt_0.5 = mean(a$prob_null < 0.5),
               energy_p_lt_0.05 = mean(a$p_energy < 0.05))
  })
  out <- do.call(rbind, rows)
  out[order(out$setting, out$scenario, out$n, out$d), ]
}

null_table <- function(res, peer) {
  res <- merge(res, peer[, c("id", "p_energy")], by = "id")
  z <- res[res$scenario == "null", ]
  keys <- unique(z[, c("setting", "n", "d")])
  rows <- lapply(seq_len(nrow(keys)), function(i) {
    k <- keys[i, ]
    s <- z[z$setting == k$setting & z$n == k$n & z$d == k$d, ]
    data.frame(setting = k$setting, n = k$n, d = k$d, sets = nrow(s),
               P0_lt_0.5 = mean(s$prob_null < 0.5), P0_lt_0.05 = mean(s$prob_null < 0.05),
               min_P0 = min(s$prob_null), energy_p_lt_0.05 = mean(s$p_energy < 0.05),
               sec = stats::median(s$seconds))
  })
  out <- do.call(rbind, rows)
  out[order(out$setting, out$n, out$d), ]
}

show <- function(title, table, digits = 2) {
  cat("\n", title, "\n", sep = "")
  print(format(table, digits = digits), row.names = FALSE)
}

# ---- parts -------------------------------------------------------------------------

# The energy test does not depend on quorvel's settings: run it once per data
# set, small n first, saving after every cell so that an interrupted run
# resumes where it stopped.
part_peer <- function() {
  file <- out_file("peer")
  done <- if (file.exists(file)) readRDS(file) else NULL
  g <- design()
  g <- g[!(g$id %in% done$id), ]
  cells <- unique(g[, c("n", "d", "scenario")])
  for (i in seq_len(nrow(cells))) {
    c0 <- cells[i, ]
    sub <- g[g$n == c0$n & g$d == c0$d & g$scenario == c0$scenario, ]
    t0 <- proc.time()[["elapsed"]]
    res <- do.call(rbind, lapply(seq_len(nrow(sub)), function(j) {
      s <- data_of(sub[j, ])
      t1 <- proc.time()[["elapsed"]]
      # The permutations draw from R's generator: seed them from the data set.
      set.seed(sub$seed[j] + 5e8)
      p <- energy::eqdist.etest(rbind(s$x, s$y), sizes = c(sub$n[j], sub$n[j]), R = 199)$p.value
      data.frame(id = sub$id[j], p_energy = p, energy_seconds = proc.time()[["elapsed"]] - t1)
    }))
    done <- rbind(done, res)
    saveRDS(done, file)
    message(sprintf("peer n=%d d=%d %s: %d sets, %.0f s", c0$n, c0$d, c0$scenario, nrow(sub),
                    proc.time()[["elapsed"]] - t0))
  }
}

explore_design <- function(large = FALSE) {
  if (large) design(ns = 2000, ds = c(2, 5)) else design(ns = c(250, 500), ds = c(2, 5))
}

# large = TRUE checks, after the choice, whether n = 2000 calls for other
# settings (12 data sets per alternative there: a check, not a tuning set).
part_explore <- function(large = FALSE) {
  file <- out_file(if (large) "explore2000" else "explore")
  done <- if (file.exists(file)) readRDS(file) else NULL
  which <- commandArgs(trailingOnly = TRUE)[-1]
  if (!length(which)) which <- names(candidates)
  g <- explore_design(large)
  for (nm in setdiff(which, unique(done$setting))) {
    done <- rbind(done, run_design(g, candidates[[nm]], nm))
    saveRDS(done, file)
  }
}

part_grid <- function() {
  file <- out_file("grid")
  done <- if (file.exists(file)) readRDS(file) else NULL
  g <- design()
  settings <- list(chosen = chosen, former = former)
  which <- commandArgs(trailingOnly = TRUE)[-1]
  if (!length(which)) which <- names(settings)
  for (nm in setdiff(which, unique(done$setting))) {
    done <- rbind(done, run_design(g, settings[[nm]], nm))
    saveRDS(done, file)
  }
}

# ---- permutation statistic --------------------------------------------------------

# The permutation p-values of two statistics computed from the same B
# relabelled analyses that quorvel(permutations = B) runs: P(null) (small
# speaks against the null) and the log Bayes factor (large speaks against it).
permutation_pvalues <- function(fit) {
  B <- nrow(fit$permuted)
  p <- c(p_prob_null = (1 + sum(fit$permuted$prob_null <= fit$prob_null)) / (1 + B),
         p_log_bf = (1 + sum(fit$permuted$log_bf >= fit$log_bf)) / (1 + B))
  # The first is the p-value the package reports.
  stopifnot(identical(p[["p_prob_null"]], fit$p_value))
  p
}

part_perm <- function() {
  B <- if (quick) 3L else 19L
  g <- design(ns = c(100, 250), ds = c(2, 5))
  g <- g[g$rep <= (if (quick) 2 else 25), ]
  t0 <- proc.time()[["elapsed"]]
  res <- do.call(rbind, lapply(seq_len(nrow(g)), function(i) {
    row <- g[i, ]
    s <- data_of(row)
    fit <- quorvel(s$x, s$y, prior = chosen(row$n, row$d), permutations = B)
    p <- permutation_pvalues(fit)
    data.frame(id = row$id, prob_null = fit$prob_null, log_bf = fit$log_bf,
               p_prob_null = p[["p_prob_null"]], p_log_bf = p[["p_log_bf"]])
  }))
  message(sprintf("perm: %d data sets in %.0f s", nrow(g), proc.time()[["elapsed"]] - t0))
  saveRDS(cbind(g, res[, -1], B = B), out_file("perm"))
}

# ---- calibration of the permutation p-value ----------------------------------------

null_kinds <- c("normal", "poisson", "binomial", "rounded")

null_data <- function(kind, n, d) {
  draw <- switch(kind,
    normal = function(m) stats::rnorm(m),
    poisson = function(m) stats::rpois(m, 1),
    binomial = function(m) stats::rbinom(m, 3, 0.4),
    rounded = function(m) round(stats::rnorm(m), 1))
  list(x = matrix(draw(n * d), n), y = matrix(draw(n * d), n))
}

# With reseed = TRUE the analysis starts from the seed that made the data,
# the pattern of most simulation studies; otherwise from an unrelated seed.
part_calib <- function(reseed = TRUE) {
  kinds <- commandArgs(trailingOnly = TRUE)[-1]
  if (!length(kinds)) kinds <- null_kinds
  # QV_CALIB_FIRST=201 adds 200 further data sets (numbered from 201) in a
  # file of their own.
  first <- as.integer(Sys.getenv("QV_CALIB_FIRST", "1"))
  reps <- seq(first, length.out = if (quick) 3L else 200L)
  B <- if (quick) 3L else 19L
  file <- out_file(paste0(if (reseed) "calib" else "calib-otherseed",
                          if (first > 1L) paste0("-", first)))
  done <- if (file.exists(file)) readRDS(file) else NULL
  done <- done[!(done$kind %in% kinds), ]
  for (kind in kinds) {
    t0 <- proc.time()[["elapsed"]]
    res <- do.call(rbind, lapply(reps, function(r) {
      n <- c(100, 250, 500)[(r - 1) %% 3 + 1]
      seed <- 7e8 + match(kind, null_kinds) * 1e4 + r
      set.seed(seed)
      s <- null_data(kind, n, 2)
      # Re-seeding with the data's own seed before the analysis is the usual
      # pattern of simulation studies; the analysis must not depend on it.
      set.seed(if (reseed) seed else seed + 1e8)
      fit <- quorvel(s$x, s$y, prior = chosen(n, 2), permutations = B)
      p <- permutation_pvalues(fit)
      data.frame(kind = kind, n = n, rep = r, prob_null = fit$prob_null, log_bf = fit$log_bf,
                 p_prob_null = p[["p_prob_null"]], p_log_bf = p[["p_log_bf"]])
    }))
    message(sprintf("calib %s: %d data sets in %.0f s", kind, length(reps), proc.time()[["elapsed"]] - t0))
    done <- rbind(done, res)
    saveRDS(done, file)
  }
}

# ---- spread of the log evidence -----------------------------------------------------

part_spread <- function() {
  seeds <- if (quick) 1:2 else 1:10
  set.seed(424242)
  n <- 1000
  x <- matrix(stats::rnorm(n * 3), n)
  y <- matrix(stats::rnorm(n * 3), n)
  settings <- list(chosen = chosen(n, 3), former = qv_prior())
  res <- do.call(rbind, lapply(names(settings), function(nm) {
    do.call(rbind, lapply(seeds, function(s) {
      set.seed(s)
      fit <- quorvel(x, y, prior = settings[[nm]], directions = "axes")
      data.frame(setting = nm, seed = s, log_evidence = fit$log_evidence,
                 prob_null = fit$prob_null, log_bf = fit$log_bf)
    }))
  }))
  saveRDS(res, out_file("spread"))
}

# ---- small samples ---------------------------------------------------------------------

# 9 against 9 observations in two variables, sample 2 shifted by 5 standard
# deviations in both (and the same without a shift), 50 seeds.
part_small <- function() {
  res <- do.call(rbind, lapply(c(0, 5), function(shift) {
    do.call(rbind, lapply(1:50, function(s) {
      set.seed(s)
      x <- matrix(stats::rnorm(18), 9)
      y <- matrix(stats::rnorm(18, shift), 9)
      data.frame(shift = shift, seed = s,
                 chosen = quorvel(x, y, prior = chosen(9, 2), directions = "axes")$prob_null,
                 former = suppressWarnings(quorvel(x, y, prior = former(9, 2),
                                                   directions = "axes")$prob_null))
    }))
  }))
  saveRDS(res, out_file("small"))
}

# ---- report ---------------------------------------------------------------------------

# Per n and d: quorvel's AUC / the energy test's for each alternative, and on
# null data the shares of P(null) < 0.5 and < 0.05 (energy: p < 0.05).
markdown_table <- function(res, peer) {
  a <- alt_table(res, peer)
  z <- null_table(res, peer)
  cells <- unique(z[order(z$n, z$d), c("n", "d")])
  cat("| n | d | shift | scale | corr | local | tails | null: P(null) < 0.5 | < 0.05 | energy p < 0.05 |\n")
  cat("|---|---|---|---|---|---|---|---|---|---|\n")
  for (i in seq_len(nrow(cells))) {
    k <- cells[i, ]
    fig <- vapply(alternatives, function(sc) {
      r <- a[a$n == k$n & a$d == k$d & a$scenario == sc, ]
      if (!nrow(r)) return("n/a")
      mark <- if (r$auc < r$auc_energy) "**" else ""
      sprintf("%s%.2f%s / %.2f", mark, r$auc, mark, r$auc_energy)
    }, character(1))
    nz <- z[z$n == k$n & z$d == k$d, ]
    cat(sprintf("| %d | %d | %s | %.0f%% | %.0f%% | %.0f%% |\n", k$n, k$d, paste(fig, collapse = " | "),
                100 * nz$P0_lt_0.5, 100 * nz$P0_lt_0.05, 100 * nz$energy_p_lt_0.05))
  }
  cat("\nquorvel AUC / energy AUC; bold where quorvel's is lower.\n")
}

describe <- function(prior) paste(names(prior), unlist(prior), sep = "=", collapse = ", ")

part_report <- function() {
  cat("quorvel power study, package version", format(utils::packageVersion("quorvel")), "\n")
  cat("Chosen defaults, n = both samples together: precision = max(2, sqrt(n) / 2), max_depth = 3,\n",
      "eta = 5 / n, min_node = min(20, max(2, floor(sqrt(n)))); at n = 100 / 2000 per sample:\n  ",
      describe(chosen(100, 2)),
      "\n  ", describe(chosen(2000, 2)), "\n", sep = "")
  cat("Former defaults: ", describe(former(250, 2)), "\n", sep = "")
  peer <- readRDS(out_file("peer"))
  cat(sprintf("Energy test: %d data sets, %.1f min in total\n", nrow(peer),
              sum(peer$energy_seconds) / 60))

  if (file.exists(out_file("explore"))) {
    ex <- readRDS(out_file("explore"))
    cat(sprintf("\nE. Candidate settings, n = 250 and 500, d = 2 and 5 (%.1f min of quorvel)\n",
                sum(ex$seconds) / 60))
    for (nm in unique(ex$setting)) {
      cat("   ", nm, ": ", describe(candidates[[nm]](250, 2)), "\n", sep = "")
    }
    tab <- cell_table(ex)
    en <- cell_table(cbind(setting = "energy", merge(ex[ex$setting == ex$setting[1], -1],
                                                     peer, by = "id")), score = "p_energy")
    en$null_lt_0.5 <- NA
    names(en)[names(en) == "null_lt_0.05"] <- "null_lt_0.05"
    show("AUC per alternative and null shares (for energy: null_lt_0.05 is its p < 0.05)",
         rbind(tab, en)[order(rbind(tab, en)$n, rbind(tab, en)$d), ])
  }

  if (file.exists(out_file("explore2000"))) {
    ex <- readRDS(out_file("explore2000"))
    cat("\nE2. Check of candidate settings at n = 2000, d = 2 and 5 (20 null, 12 per alternative)\n")
    tab <- cell_table(ex)
    en <- cell_table(cbind(setting = "energy", merge(ex[ex$setting == ex$setting[1], -1],
                                                     peer, by = "id")), score = "p_energy")
    en$null_lt_0.5 <- NA
    tab <- rbind(tab, en)
    tab$mean <- rowMeans(tab[, paste0(alternatives, "_auc")])
    show("AUC per alternative", tab[order(tab$d, tab$setting), ])
  }

  if (file.exists(out_file("grid"))) {
    gr <- readRDS(out_file("grid"))
    cat(sprintf("\nG. All cells (%.1f min of quorvel for the chosen, %.1f for the former defaults)\n",
                sum(gr$seconds[gr$setting == "chosen"]) / 60,
                sum(gr$seconds[gr$setting == "former"]) / 60))
    show("G1. Null data sets: share with P(null) < 0.5 and < 0.05, energy p < 0.05",
         null_table(gr, peer))
    at <- alt_table(gr, peer)
    show("G2. Alternatives: AUC of P(null) and of the energy p-value, shares below 0.05 / 0.5",
         at)
    at$diff <- at$auc - at$auc_energy
    show("G3. Mean AUC over the cells, per alternative (energy beside)",
         stats::aggregate(cbind(auc, auc_energy, diff) ~ setting + scenario, at, mean))
    lose <- at[at$setting == "chosen" & at$n >= 250 & at$d <= 5 & at$diff < 0, ]
    show("G4. Chosen defaults: cells with n >= 250 and d <= 5 where the AUC is below the energy test's",
         lose[, c("n", "d", "scenario", "sets", "auc", "auc_energy", "diff")])
  }

  if (file.exists(out_file("grid"))) {
    cat("\nM. The chosen defaults beside the energy test, as a markdown table\n\n")
    markdown_table(gr[gr$setting == "chosen", ], peer)
  }

  if (file.exists(out_file("perm"))) {
    pm <- readRDS(out_file("perm"))
    cat(sprintf("\nP. Permutation p-value (B = %d) by statistic, chosen defaults\n", pm$B[1]))
    keys <- unique(pm[, c("n", "d", "scenario")])
    tab <- do.call(rbind, lapply(seq_len(nrow(keys)), function(i) {
      k <- keys[i, ]
      s <- pm[pm$n == k$n & pm$d == k$d & pm$scenario == k$scenario, ]
      z <- pm[pm$n == k$n & pm$d == k$d & pm$scenario == "null", ]
      data.frame(n = k$n, d = k$d, scenario = k$scenario, sets = nrow(s),
                 rej_prob_null = mean(s$p_prob_null <= 0.05),
                 rej_log_bf = mean(s$p_log_bf <= 0.05),
                 rej_0.1_prob_null = mean(s$p_prob_null <= 0.1),
                 rej_0.1_log_bf = mean(s$p_log_bf <= 0.1),
                 auc_p_prob_null = if (k$scenario == "null") NA else auc(s$p_prob_null, z$p_prob_null),
                 auc_p_log_bf = if (k$scenario == "null") NA else auc(s$p_log_bf, z$p_log_bf))
    }))
    show("Rejection rates at 0.05 and 0.1, AUC of the p-values", tab)
  }

  for (f in c("calib", "calib-otherseed", "calib-otherseed-201")) {
    if (!file.exists(out_file(f))) next
    cb <- readRDS(out_file(f))
    tab <- do.call(rbind, lapply(split(cb, cb$kind), function(s) {
      r <- mean(s$p_prob_null <= 0.05)
      q <- mean(s$p_log_bf <= 0.05)
      data.frame(kind = s$kind[1], sets = nrow(s),
                 reject_prob_null = r, se = sqrt(r * (1 - r) / nrow(s)),
                 reject_log_bf = q, se_ = sqrt(q * (1 - q) / nrow(s)),
                 se_at_0.05 = sqrt(0.05 * 0.95 / nrow(s)),
                 P0_lt_0.5 = mean(s$prob_null < 0.5), P0_lt_0.05 = mean(s$prob_null < 0.05))
    }))
    all <- data.frame(kind = "all", sets = nrow(cb), reject_prob_null = mean(cb$p_prob_null <= 0.05),
                      se = NA, reject_log_bf = mean(cb$p_log_bf <= 0.05), se_ = NA,
                      se_at_0.05 = sqrt(0.05 * 0.95 / nrow(cb)),
                      P0_lt_0.5 = mean(cb$prob_null < 0.5), P0_lt_0.05 = mean(cb$prob_null < 0.05))
    all$se <- sqrt(all$reject_prob_null * (1 - all$reject_prob_null) / nrow(cb))
    all$se_ <- sqrt(all$reject_log_bf * (1 - all$reject_log_bf) / nrow(cb))
    show(paste0("C. Permutation p-value (19 permutations) on null data, d = 2, n = 100, 250, 500 in turn; ",
                if (f == "calib") "analysis seeded with the data's own seed" else "analysis seeded apart from the data",
                if (f == "calib-otherseed-201") ", 200 further data sets"),
         rbind(tab, all), digits = 3)
  }

  apart <- c(out_file("calib-otherseed"), out_file("calib-otherseed-201"))
  if (all(file.exists(apart))) {
    cb <- do.call(rbind, lapply(apart, readRDS))
    tab <- do.call(rbind, lapply(c(split(cb, cb$kind), list(all = cb)), function(s) {
      r <- mean(s$p_prob_null <= 0.05)
      q <- mean(s$p_log_bf <= 0.05)
      data.frame(kind = if (nrow(s) == nrow(cb)) "all" else s$kind[1], sets = nrow(s),
                 reject_prob_null = r, se = sqrt(r * (1 - r) / nrow(s)),
                 reject_log_bf = q, se_ = sqrt(q * (1 - q) / nrow(s)))
    }))
    show("C2. The two runs seeded apart from the data together", tab, digits = 3)
  }

  if (file.exists(out_file("small"))) {
    sm <- readRDS(out_file("small"))
    tab <- do.call(rbind, lapply(split(sm, sm$shift), function(s) {
      data.frame(shift = s$shift[1], sets = nrow(s),
                 chosen_max_P0 = max(s$chosen), chosen_lt_0.05 = mean(s$chosen < 0.05),
                 chosen_lt_0.5 = mean(s$chosen < 0.5),
                 former_min_P0 = min(s$former), former_lt_0.5 = mean(s$former < 0.5))
    }))
    show("T. 9 against 9 observations, d = 2, sample 2 shifted by 0 or 5 SD in both variables, 50 seeds",
         tab, digits = 3)
  }

  if (file.exists(out_file("spread"))) {
    sp <- readRDS(out_file("spread"))
    tab <- do.call(rbind, lapply(split(sp, sp$setting), function(s) {
      data.frame(setting = s$setting[1], runs = nrow(s), sd_log_evidence = stats::sd(s$log_evidence),
                 range_log_evidence = diff(range(s$log_evidence)),
                 mean_log_evidence = mean(s$log_evidence),
                 sd_log_bf = stats::sd(s$log_bf), range_P0 = paste(format(range(s$prob_null), digits = 3), collapse = " to "))
    }))
    show("S. One null data set (n = 1000 per sample, d = 3), searched with 10 seeds", tab, digits = 3)
  }
}

switch(part,
  peer = part_peer(), explore = part_explore(), explore2000 = part_explore(large = TRUE), grid = part_grid(), perm = part_perm(),
  calib = part_calib(), calib_otherseed = part_calib(reseed = FALSE), spread = part_spread(), small = part_small(), report = part_report(),
  stop("unknown part: ", part))
