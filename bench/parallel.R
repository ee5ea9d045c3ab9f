# Permutations and many-group comparisons on one process and on two.
#
#   Rscript bench/parallel.R > bench/parallel.out
#
# Times quorvel(x, y, permutations = 39) at 2e4 rows per sample in 5
# variables (default settings) under plan(sequential) and under
# plan(multisession, workers = 2) and plan(cluster) with two localhost
# workers, checks that every plan gives the same permuted statistics,
# p-value and generator state afterwards, and prints the ratio of the times.
# Then the same for a comparison of three groups. The installed quorvel is
# used (set R_LIBS to pick another library); the workers load it from the
# same library. Other jobs on the machine change the timings: the load
# average is printed before and after every run.

suppressPackageStartupMessages(library(quorvel))
library(future)

rows <- 2e4
d <- 5
permutations <- 39
group_rows <- 1e4
group_permutations <- 9
seed <- 2026

load_average <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}

# The call under a fresh seed: elapsed seconds, the result and the
# generator's state afterwards.
timed <- function(label, run) {
  before <- load_average()
  set.seed(seed)
  elapsed <- system.time(value <- run())[["elapsed"]]
  cat(sprintf("  %-34s %7.1f s   load before %s, after %s\n", label, elapsed, before,
              load_average()))
  list(seconds = elapsed, value = value, after = .Random.seed)
}

# Each plan's workers are started before the timing (their start-up is
# printed apart); the first call on them includes loading quorvel there.
under_plan <- function(label, make_plan, run) {
  start <- system.time(make_plan())[["elapsed"]]
  cat(sprintf("  %-34s %7.1f s\n", paste("start", label), start))
  on.exit(plan(sequential))
  timed(label, run)
}

same <- function(a, b, fields) {
  all(vapply(fields, function(f) identical(a$value[[f]], b$value[[f]]), logical(1))) &&
    identical(a$after, b$after)
}

cat(sprintf("quorvel %s, %s; %d cores, %s\n", packageVersion("quorvel"),
            format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z"), parallel::detectCores(),
            R.version.string))
cat(sprintf("future %s, future.apply %s\n\n", packageVersion("future"),
            packageVersion("future.apply")))

set.seed(1)
x <- matrix(rnorm(rows * d), ncol = d)
y <- matrix(rnorm(rows * d), ncol = d)
y[, 1] <- y[, 1] + 0.03

cat(sprintf("Permutations: %g rows per sample, d = %d, B = %d, default prior and control\n",
            rows, d, permutations))
run_two <- function() quorvel(x, y, permutations = permutations)
seq_two <- timed("sequential", run_two)
multi_two <- under_plan("multisession, 2 workers",
                        function() plan(multisession, workers = 2), run_two)
cluster_two <- under_plan("cluster, 2 localhost workers",
                          function() plan(cluster, workers = rep("localhost", 2)), run_two)
fields <- c("permuted", "p_value", "search")
cat(sprintf("  identical to sequential (permuted statistics, p-value, search, seed after): multisession %s, cluster %s\n",
            same(seq_two, multi_two, fields), same(seq_two, cluster_two, fields)))
cat(sprintf("  p-value %.3f; permuted prob_null from %.4f to %.4f\n", seq_two$value$p_value,
            min(seq_two$value$permuted$prob_null), max(seq_two$value$permuted$prob_null)))
cat(sprintf("  time ratio multisession / sequential = %.3f (target <= 0.6); cluster / sequential = %.3f\n\n",
            multi_two$seconds / seq_two$seconds, cluster_two$seconds / seq_two$seconds))

set.seed(2)
g <- rep(c("a", "b", "c"), each = group_rows)
z <- matrix(rnorm(3 * group_rows * d), ncol = d)
z[g == "c", 2] <- z[g == "c", 2] * 1.1
cat(sprintf("Three groups: %g rows each, d = %d, all 3 pairs, B = %d per pair\n",
            group_rows, d, group_permutations))
run_three <- function() quorvel(z, group = g, permutations = group_permutations)
seq_three <- timed("sequential", run_three)
multi_three <- under_plan("multisession, 2 workers",
                          function() plan(multisession, workers = 2), run_three)
cat(sprintf("  identical to sequential (table, fits, seed after): %s\n",
            same(seq_three, multi_three, c("table", "fits"))))
cat(sprintf("  time ratio multisession / sequential = %.3f (3 pairs on 2 workers: at best 2/3)\n",
            multi_three$seconds / seq_three$seconds))
print(seq_three$value)
