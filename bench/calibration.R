# Calibration and power of quorvel(), and the evidence behind the defaults of
# qv_prior() and qv_control().
#
# Run from the repository root with the package installed:
#   Rscript bench/calibration.R > bench/calibration.out
# (QV_QUICK=1 checks the script in seconds with tiny replicates.)
# It uses QV_CORES cores (default 2). Its last run (bench/calibration.out)
# took 28 minutes on two cores shared with other heavy jobs (load about 4 to
# 7), with an unoptimised (-O0) build of the engine left in src/ by a debug
# compile; an optimised build searched about 3.5 times faster on the same
# machine, so the "sec" columns are upper bounds. The probabilities do not
# depend on the build. Table D, the permutation p-value, takes more than half
# of the time. Every
# replicate sets its own seed, so the tables do not depend on the number of
# cores.
#
# Data: sample 1 is standard normal in d variables; sample 2 differs by
#   null  - nothing (both samples from one distribution);
#   shift - variable 1 shifted by 0.25 standard deviations;
#   scale - variable 1 scaled by 1.3;
#   corr  - correlation 0.5 between variables 1 and 2 (0 in sample 1);
#   local - 6% of sample 2 moved to a small bump at 1 (sd 0.2) on the first
#           two variables (the first only when d = 1).
# "P<0.5" is the share of replicates where the posterior probability of the
# null is below 0.5 (its false-alarm rate under the null, its power
# otherwise); "p<=0.05" the share where the permutation p-value is at most
# 0.05.
#
# Tables:
#   A  prior candidates for (gamma, prune), the two settings that fix the prior
#      probability of a difference, on null, shift and local data;
#   B  spread of repeated searches of one data set against the particle count;
#   C  the package defaults over 200 to 5000 observations per sample and 1 to
#      10 variables;
#   D  size and power of the permutation p-value (19 permutations) beside the
#      posterior probability, on the same replicates.

suppressPackageStartupMessages({
  library(quorvel)
  library(parallel)
})
cores <- as.integer(Sys.getenv("QV_CORES", "2"))
# QV_QUICK=1 runs one small replicate per row, to check the script itself.
quick <- identical(Sys.getenv("QV_QUICK"), "1")
started <- proc.time()[["elapsed"]]

gen <- function(kind, n, d) {
  x <- matrix(stats::rnorm(n * d), n)
  y <- matrix(stats::rnorm(n * d), n)
  if (kind == "shift") y[, 1] <- y[, 1] + 0.25
  if (kind == "scale") y[, 1] <- y[, 1] * 1.3
  if (kind == "corr") y[, 2] <- 0.5 * y[, 1] + sqrt(1 - 0.25) * y[, 2]
  if (kind == "local") {
    k <- round(0.06 * n)
    for (j in seq_len(min(d, 2))) y[seq_len(k), j] <- stats::rnorm(k, 1, 0.2)
  }
  list(x = x, y = y)
}

# One replicate: data, analysis, and the numbers the tables need.
run_one <- function(task) {
  set.seed(task$seed)
  s <- gen(task$kind, task$n, task$d)
  t0 <- proc.time()[["elapsed"]]
  fit <- quorvel(s$x, s$y, prior = task$prior, control = task$control,
                 permutations = task$permutations)
  c(prob_null = fit$prob_null, log_evidence = fit$log_evidence,
    p_value = fit$p_value, seconds = proc.time()[["elapsed"]] - t0)
}

run_tasks <- function(tasks) {
  out <- mclapply(tasks, run_one, mc.cores = cores, mc.preschedule = FALSE)
  failed <- vapply(out, inherits, logical(1), "try-error")
  if (any(failed)) stop("a replicate failed: ", out[[which(failed)[1]]])
  do.call(rbind, out)
}

make_tasks <- function(grid, prior = qv_prior(), control = qv_control(),
                       permutations = 0, seed0 = 0) {
  tasks <- list()
  for (i in seq_len(nrow(grid))) {
    g <- grid[i, ]
    if (quick) {
      g$reps <- 1L
      g$n <- min(g$n, 100)
      permutations <- min(permutations, 2)
    }
    for (r in seq_len(g$reps)) {
      tasks[[length(tasks) + 1L]] <- list(
        kind = g$kind, n = g$n, d = g$d, prior = if (is.null(g$prior)) prior else g$prior[[1]],
        control = control, permutations = permutations,
        seed = seed0 + 1000L * i + r, row = i)
    }
  }
  tasks
}

summarise <- function(grid, tasks, res) {
  row <- vapply(tasks, `[[`, integer(1), "row")
  agg <- lapply(seq_len(nrow(grid)), function(i) {
    r <- res[row == i, , drop = FALSE]
    data.frame(mean_P0 = mean(r[, "prob_null"]),
               median_P0 = stats::median(r[, "prob_null"]),
               `P<0.5` = mean(r[, "prob_null"] < 0.5),
               `p<=0.05` = if (all(is.na(r[, "p_value"]))) NA else mean(r[, "p_value"] <= 0.05),
               sec = stats::median(r[, "seconds"]), check.names = FALSE)
  })
  cbind(grid[, setdiff(names(grid), "prior"), drop = FALSE], do.call(rbind, agg))
}

show <- function(title, table) {
  cat("\n", title, "\n", sep = "")
  print(format(table, digits = 3), row.names = FALSE)
  cat(sprintf("(%.0f s elapsed so far)\n", proc.time()[["elapsed"]] - started))
}

cat("quorvel calibration, package version", format(utils::packageVersion("quorvel")),
    "on", cores, "cores\n")
cat("Defaults: ", paste(names(qv_prior()), unlist(qv_prior()), sep = "=", collapse = ", "),
    "; particles=", qv_control()$particles, "\n", sep = "")

# ---- A: prior probability of a difference ----------------------------------
candidates <- list(c(0.3, 0.1), c(0.1, 0.1), c(0.1, 0.3), c(0.03, 0.3))
grid_a <- expand.grid(kind = c("null", "shift", "local"), d = c(1, 5), n = c(200, 1000),
                      cand = seq_along(candidates), stringsAsFactors = FALSE)
grid_a$reps <- 8L
grid_a$prior <- lapply(grid_a$cand, function(k) qv_prior(gamma = candidates[[k]][1],
                                                         prune = candidates[[k]][2]))
tasks_a <- make_tasks(grid_a, seed0 = 1e5)
res_a <- run_tasks(tasks_a)
tab_a <- summarise(grid_a, tasks_a, res_a)
tab_a$gamma <- vapply(candidates, `[`, 1, 1)[tab_a$cand]
tab_a$prune <- vapply(candidates, `[`, 1, 2)[tab_a$cand]
show("A. Prior candidates (gamma, prune), 8 replicates per row, 100 particles",
     tab_a[order(tab_a$cand, tab_a$kind, tab_a$n, tab_a$d),
           c("gamma", "prune", "kind", "n", "d", "mean_P0", "P<0.5", "sec")])

# ---- B: number of particles ------------------------------------------------
spread <- lapply(c(25, 50, 100, 200), function(np) {
  set.seed(7)
  s <- gen("shift", if (quick) 100 else 1000, 5)
  runs <- mclapply(if (quick) 1:2 else 1:8, function(r) {
    set.seed(100 + r)
    t0 <- proc.time()[["elapsed"]]
    f <- quorvel(s$x, s$y, control = qv_control(particles = np))
    c(f$prob_null, f$log_evidence, proc.time()[["elapsed"]] - t0)
  }, mc.cores = cores)
  m <- do.call(rbind, runs)
  data.frame(particles = np, mean_P0 = mean(m[, 1]), sd_P0 = stats::sd(m[, 1]),
             sd_log_evidence = stats::sd(m[, 2]), sec = stats::median(m[, 3]))
})
show("B. Eight searches of one data set (shift, n = 1000, d = 5) per particle count",
     do.call(rbind, spread))

# ---- C: the defaults over sizes and dimensions ------------------------------
grid_c <- expand.grid(kind = c("null", "shift", "scale", "corr", "local"), d = c(1, 3, 10),
                      n = c(200, 1000, 5000), stringsAsFactors = FALSE)
grid_c <- grid_c[!(grid_c$kind == "corr" & grid_c$d == 1), ]
grid_c$reps <- ifelse(grid_c$n == 5000, 5L, 10L)
grid_c$reps[grid_c$kind == "null"] <- ifelse(grid_c$n[grid_c$kind == "null"] == 5000, 8L, 20L)
tasks_c <- make_tasks(grid_c, seed0 = 2e5)
res_c <- run_tasks(tasks_c)
tab_c <- summarise(grid_c, tasks_c, res_c)
show("C. Defaults: posterior probability of the null (P0) by scenario, size and dimension",
     tab_c[order(tab_c$kind != "null", tab_c$kind, tab_c$n, tab_c$d),
           c("kind", "n", "d", "reps", "mean_P0", "median_P0", "P<0.5", "sec")])

# ---- D: permutation p-value -------------------------------------------------
grid_d <- expand.grid(kind = c("null", "shift", "scale", "corr", "local"), d = 3,
                      n = c(200, 1000), stringsAsFactors = FALSE)
grid_d$reps <- ifelse(grid_d$n == 200, 10L, 6L)
grid_d$reps[grid_d$kind == "null"] <- ifelse(grid_d$n[grid_d$kind == "null"] == 200, 20L, 12L)
tasks_d <- make_tasks(grid_d, permutations = 19, seed0 = 3e5)
res_d <- run_tasks(tasks_d)
tab_d <- summarise(grid_d, tasks_d, res_d)
show("D. Permutation p-value (19 permutations) beside P0, d = 3",
     tab_d[, c("kind", "n", "d", "reps", "mean_P0", "P<0.5", "p<=0.05", "sec")])

cat(sprintf("\nTotal: %.1f minutes\n", (proc.time()[["elapsed"]] - started) / 60))
