# The cost of the permutation p-value, the measurement behind the default of
# `permutations` (default_permutations() in R/permutation.R).
#
#   nice Rscript bench/default-permutations.R pieces   # cached in bench/default-permutations-pieces.rds
#   nice Rscript bench/default-permutations.R calls    # cached in bench/default-permutations-calls.rds
#   nice Rscript bench/default-permutations.R relabelled  # cached in bench/default-permutations-relabelled.rds
#   Rscript bench/default-permutations.R report > bench/default-permutations.out
#
# Since issue 29 an analysis that sums exactly sums every relabelling from
# the record of its observed sum's cells, and the default runs its 99
# permutations (or Holm's number) wherever every analysis sums exactly: the
# exact part of the `pieces` model no longer decides anything. The part
# `relabelled` measures what the relabellings cost instead, behind
# relabelled_ms(), which plans their batches: per tree on normal data by
# rows and variables, the CPU time of the exact sum that keeps its record,
# and of its record summed under 9 and under 99 relabellings; one
# relabelling costs (t_99 - t_9) / 90. The fit: ms = a + b T + c T L + e N k,
# with T = exact_cells_bound(k) * k * split_grid / 1e6 (the cuts' terms, in
# millions), L = 1 where the cells can hold more rows than the linear tables
# take (480 rows: those terms are summed from logs) and N the rows in
# thousands. The `pieces` and `calls` caches are those of the version before.
#
# pieces: one tree analysis per permutation (`directions = "axes"`), summed
#   exactly (`qv_control(method = "exact")`) and searched (`method =
#   "search"`: qv_control()'s 4 searches sharing 100 particles), by rows
#   and variables on normal data (the same seed, plan(sequential)). The cost
#   of one permutation is (t_B - t_0) / B with B = 19, the medians of 3 runs
#   of each call. Then the least-squares fits of the models the default
#   uses: exact, ms = a + b C k + c N k^2, with C = exact_cells_bound(k) in
#   thousands and N the rows in thousands; searches, ms = a + b k + c N k.
# calls: whole calls, the default analyses with 99 permutations and with
#   none, on data of R and MASS and on normal data, against what the model
#   in the installed quorvel predicts (the call without permutations plus
#   the predicted permutations), and the number of permutations the default
#   gives under budgets of 5 and 10 s.
#
# Times are the process's CPU time (user + system), which a busy shared
# machine inflates less than the elapsed time; on an idle machine the two
# agree (one thread). The installed quorvel is used (set R_LIBS to pick a
# library).
suppressPackageStartupMessages(library(quorvel))
args <- commandArgs(trailingOnly = TRUE)
part <- if (length(args) >= 1L) args[1L] else "report"
B <- 19L
reps <- 3L
out_file <- function(name) file.path("bench", sprintf("default-permutations-%s.rds", name))

cpu <- function(expr) {
  t <- proc.time()
  force(expr)
  t <- proc.time() - t
  t[["user.self"]] + t[["sys.self"]]
}

# CPU seconds of one call, the medians of `reps` runs with 0 and with `B`
# permutations (each run under the same seed).
call_times <- function(x, y, B, ...) {
  t0 <- tB <- numeric(reps)
  for (r in seq_len(reps)) {
    set.seed(r)
    invisible(gc())
    t0[r] <- cpu(quorvel(x, y, permutations = 0, ...))
    set.seed(r)
    invisible(gc())
    tB[r] <- cpu(quorvel(x, y, permutations = B, ...))
  }
  c(t0 = stats::median(t0), tB = stats::median(tB))
}

normal_pair <- function(n, d, seed) {
  set.seed(seed)
  list(x = matrix(stats::rnorm(n * d), n, d), y = matrix(stats::rnorm(n * d), n, d))
}

# ---- pieces ------------------------------------------------------------------------

piece_grid <- function() {
  rbind(
    expand.grid(method = "exact", n = c(25, 100, 400, 1600, 4000), d = c(1, 2, 3, 5, 8, 10),
                stringsAsFactors = FALSE),
    expand.grid(method = "search", n = c(25, 100, 400, 1600, 4000, 8000),
                d = c(1, 2, 5, 10, 20), stringsAsFactors = FALSE))
}

part_pieces <- function() {
  path <- out_file("pieces")
  done <- if (file.exists(path)) readRDS(path) else NULL
  grid <- piece_grid()
  for (i in seq_len(nrow(grid))) {
    g <- grid[i, ]
    key <- sprintf("%s_n%d_d%d", g$method, g$n, g$d)
    if (key %in% done$key) next
    data <- normal_pair(g$n, g$d, i)
    t <- call_times(data$x, data$y, B, directions = "axes",
                    control = qv_control(method = g$method))
    prior <- quorvel:::resolve_prior(qv_prior(), 2 * g$n)
    done <- rbind(done, data.frame(
      key = key, method = g$method, n_per_sample = g$n, d = g$d, rows = 2 * g$n,
      cells_bound = quorvel:::exact_cells_bound(g$d, prior), fit_s = t[["t0"]],
      per_permutation_ms = 1000 * max(t[["tB"]] - t[["t0"]], 0) / B))
    saveRDS(done, path)
    cat(sprintf("%s: %.1f ms\n", key, utils::tail(done$per_permutation_ms, 1)))
  }
}

# The two fits: ms of one permuted analysis summed exactly, and searched.
fit_models <- function(pieces) {
  ex <- pieces[pieces$method == "exact", ]
  ex$ck <- ex$cells_bound / 1000 * ex$d
  ex$nk2 <- ex$rows / 1000 * ex$d^2
  se <- pieces[pieces$method == "search", ]
  se$nk <- se$rows / 1000 * se$d
  list(exact = stats::lm(per_permutation_ms ~ ck + nk2, data = ex, weights = 1 / ex$per_permutation_ms^2),
       search = stats::lm(per_permutation_ms ~ d + nk, data = se, weights = 1 / se$per_permutation_ms^2),
       exact_data = ex, search_data = se)
}

report_pieces <- function() {
  pieces <- readRDS(out_file("pieces"))
  models <- fit_models(pieces)
  for (m in c("exact", "search")) {
    data <- models[[paste0(m, "_data")]]
    data$predicted_ms <- stats::fitted(models[[m]])
    data$ratio <- data$predicted_ms / data$per_permutation_ms
    cat(sprintf("== One permuted tree analysis, %s ==\n",
                if (m == "exact") "summed exactly" else "4 searches sharing 100 particles"))
    print(format(data[c("n_per_sample", "d", "rows", "cells_bound", "fit_s",
                        "per_permutation_ms", "predicted_ms", "ratio")], digits = 3),
          row.names = FALSE)
    cat(sprintf("\nFit (least squares on relative error) %s:\n",
                if (m == "exact") "ms = a + b C k + c N k^2 (C: cells bound / 1000, N: rows / 1000)"
                else "ms = a + b k + c N k (N: rows / 1000)"))
    print(round(stats::coef(models[[m]]), 4))
    cat(sprintf("prediction / measurement: %.2f to %.2f\n\n", min(data$ratio), max(data$ratio)))
  }
}

# ---- relabelled ----------------------------------------------------------------------

relabelled_grid <- function() {
  expand.grid(n = c(50, 200, 800, 2000, 5000), d = c(1, 2, 3, 5, 8, 10))
}

part_relabelled <- function() {
  path <- out_file("relabelled")
  done <- if (file.exists(path)) readRDS(path) else NULL
  grid <- relabelled_grid()
  for (i in seq_len(nrow(grid))) {
    g <- grid[i, ]
    key <- sprintf("n%d_d%d", g$n, g$d)
    if (key %in% done$key) next
    data <- normal_pair(g$n, g$d, 2000 + i)
    x <- rbind(data$x, data$y)
    group <- rep(0:1, each = g$n)
    prior <- quorvel:::search_prior(qv_prior(), nrow(x), ncol(x))
    unit <- quorvel:::map_pooled(x, group, spans = TRUE)$positions
    set.seed(i)
    groups <- cbind(group, replicate(99, sample(group)))
    times <- replicate(reps, {
      exact <- NULL
      t_sum <- cpu(exact <- quorvel:::exact_unit(unit, group, prior, keep = TRUE))
      t_9 <- cpu(quorvel:::relabelled_unit(unit, groups[, 1:10], prior, record = exact$record))
      t_99 <- cpu(quorvel:::relabelled_unit(unit, groups, prior, record = exact$record))
      c(t_sum, t_9, t_99, exact$cells)
    })
    med <- apply(times, 1, stats::median)
    done <- rbind(done, data.frame(
      key = key, n_per_sample = g$n, d = g$d, rows = 2 * g$n,
      cells_bound = quorvel:::exact_cells_bound(g$d, prior), cells = med[4],
      exact_ms = 1000 * med[1], fixed_ms = 1000 * (med[2] - 10 * (med[3] - med[2]) / 90),
      per_relabelling_ms = 1000 * (med[3] - med[2]) / 90,
      predicted_ms = quorvel:::relabelled_ms(g$d, 2 * g$n, prior)))
    saveRDS(done, path)
    cat(sprintf("%s: %.3f ms per relabelling\n", key, utils::tail(done$per_relabelling_ms, 1)))
  }
}

report_relabelled <- function() {
  r <- readRDS(out_file("relabelled"))
  prior <- qv_prior()
  r$terms <- r$cells_bound * r$d * prior$split_grid / 1e6
  r$large <- as.numeric(r$rows > 480)
  r$nk <- r$rows / 1000 * r$d
  fit <- stats::lm(per_relabelling_ms ~ terms + I(terms * large) + nk, data = r,
                   weights = 1 / r$per_relabelling_ms^2)
  r$fitted_ms <- stats::fitted(fit)
  r$predicted_ms <- mapply(function(d, rows) {
    quorvel:::relabelled_ms(d, rows, quorvel:::search_prior(prior, rows, d))
  }, r$d, r$rows)
  r$ratio <- r$fitted_ms / r$per_relabelling_ms
  r$installed_ratio <- r$predicted_ms / r$per_relabelling_ms
  r$relabellings_per_sum <- r$exact_ms / r$per_relabelling_ms
  cat("== One relabelling of a tree summed exactly, among 99 (normal data, the default prior) ==
")
  cat("exact_ms: the observed sum that keeps its record; fixed_ms: what a batch costs besides its
")
  cat("relabellings; predicted_ms: the installed relabelled_ms(); fitted_ms: the fit below;
")
  cat("relabellings_per_sum: how many relabellings cost one exact sum

")
  print(format(r[c("n_per_sample", "d", "rows", "cells", "exact_ms", "fixed_ms",
                   "per_relabelling_ms", "relabellings_per_sum", "predicted_ms",
                   "installed_ratio", "fitted_ms", "ratio")], digits = 3), row.names = FALSE)
  cat("\nFit (least squares on relative error) ms = a + b T + c T L + e N k:\n")
  print(round(stats::coef(fit), 4))
  cat(sprintf("prediction / measurement: fit %.2f to %.2f, installed %.2f to %.2f\n\n",
              min(r$ratio), max(r$ratio), min(r$installed_ratio), max(r$installed_ratio)))
}

# ---- calls -------------------------------------------------------------------------

boston_half <- function() {
  b <- MASS::Boston
  set.seed(103)
  i <- sample(506)
  list(x = b[i[1:253], c("medv", "nox", "indus", "dis", "tax")],
       y = b[i[254:506], c("medv", "nox", "indus", "dis", "tax")])
}

by_group <- function(data, variables, group, first) {
  keep <- stats::complete.cases(data[c(variables, group)])
  data <- data[keep, ]
  list(x = data[data[[group]] == first, variables], y = data[data[[group]] != first, variables])
}

call_cases <- function() {
  aids <- MASS::Aids2[MASS::Aids2$state %in% c("NSW", "VIC"), ]
  normal <- function(n, d) function() normal_pair(n, d, 1000 + n + d)
  list(
    "birthwt by smoke" = function() by_group(MASS::birthwt, c("bwt", "age", "lwt"), "smoke", 0),
    "crabs by sex" = function() by_group(MASS::crabs, c("FL", "RW", "CL", "CW", "BD"), "sex", "F"),
    "Boston by chas" = function() by_group(MASS::Boston, c("crim", "nox", "rm", "age", "dis", "medv"),
                                           "chas", 0),
    "Boston, random halves" = boston_half,
    "Aids2 NSW vs VIC" = function() by_group(aids, c("age", "diag", "death"), "state", "NSW"),
    "Pima.tr by type" = function() by_group(MASS::Pima.tr, c("npreg", "glu", "bp", "skin", "bmi",
                                                             "ped", "age"), "type", "No"),
    "biopsy by class" = function() by_group(MASS::biopsy, paste0("V", 1:9), "class", "benign"),
    "normal 100 + 100, d = 2" = normal(100, 2),
    "normal 500 + 500, d = 5" = normal(500, 5),
    "normal 200 + 200, d = 10" = normal(200, 10),
    "normal 3000 + 3000, d = 3" = normal(3000, 3),
    "normal 6000 + 6000, d = 2" = normal(6000, 2),
    "normal 200 + 200, d = 12" = normal(200, 12)
  )
}

# The milliseconds the default's cost model predicts for one permutation of
# the default analyses, and the permutations it gives under `budget`.
predicted <- function(x, y, budget) {
  d <- ncol(x)
  rows <- nrow(x) + nrow(y)
  analyses <- quorvel:::chosen_analyses("all", d)
  prior <- qv_prior()
  control <- qv_control()
  ms <- NA_real_
  # The model's milliseconds: the budget at which 99 permutations stop fitting.
  lo <- 0
  hi <- 1e6
  for (i in 1:60) {
    mid <- (lo + hi) / 2
    if (quorvel:::default_permutations(rows, d, analyses, "holm", prior, control, mid) > 0) {
      hi <- mid
    } else {
      lo <- mid
    }
  }
  c(per_permutation_ms = 1000 * hi / 99,
    default_5 = quorvel:::default_permutations(rows, d, analyses, "holm", prior, control, 5),
    default_10 = quorvel:::default_permutations(rows, d, analyses, "holm", prior, control, 10))
}

part_calls <- function() {
  path <- out_file("calls")
  done <- if (file.exists(path)) readRDS(path) else NULL
  cases <- call_cases()
  for (nm in setdiff(names(cases), done$case)) {
    data <- cases[[nm]]()
    x <- as.matrix(data$x)
    y <- as.matrix(data$y)
    t <- call_times(x, y, 99L)
    p <- predicted(x, y, 5)
    done <- rbind(done, data.frame(
      case = nm, rows = nrow(x) + nrow(y), d = ncol(x), call_0_s = t[["t0"]],
      call_99_s = t[["tB"]], measured_ms = 1000 * (t[["tB"]] - t[["t0"]]) / 99,
      predicted_ms = p[["per_permutation_ms"]],
      predicted_99_s = t[["t0"]] + 99 * p[["per_permutation_ms"]] / 1000,
      default_5 = p[["default_5"]], default_10 = p[["default_10"]]))
    saveRDS(done, path)
    cat(sprintf("%s: %.2f s with 99 permutations\n", nm, t[["tB"]]))
  }
}

report_calls <- function() {
  calls <- readRDS(out_file("calls"))
  calls$ratio <- calls$predicted_ms / calls$measured_ms
  cat("== Whole calls, the default analyses: CPU s without permutations and with 99 ==\n")
  cat("measured_ms: (t_99 - t_0) / 99; predicted_ms: the installed default_permutations() model;\n")
  cat("predicted_99_s: t_0 + 99 predicted permutations; default_5, default_10: the permutations\n")
  cat("the default gives under a budget of 5 s and of 10 s (99 or 0)\n\n")
  print(format(calls, digits = 3), row.names = FALSE)
  cat(sprintf("\nprediction / measurement per permutation: %.2f to %.2f\n",
              min(calls$ratio), max(calls$ratio)))
}

switch(part,
       pieces = part_pieces(),
       calls = part_calls(),
       relabelled = part_relabelled(),
       report = {
         cat(sprintf("quorvel %s, %s; CPU times, medians of %d runs\n\n",
                     as.character(utils::packageVersion("quorvel")), R.version.string, reps))
         if (file.exists(out_file("relabelled"))) report_relabelled()
         cat("The parts below are those of the version before issue 29, whose default they set.\n\n")
         if (file.exists(out_file("pieces"))) report_pieces()
         if (file.exists(out_file("calls"))) report_calls()
       },
       stop("unknown part: ", part))
