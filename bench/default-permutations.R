# The cost of the permutation p-value by sample size and number of
# variables, the measurement behind the default of `permutations`.
#
#   Rscript bench/default-permutations.R > bench/default-permutations.out
#
# For each size it times quorvel() with 0 and with B permutations on normal
# data (the same seed, default settings but one tree on the variables, so
# that a permutation is one search; plan(sequential)) and prints the time
# of one permuted search, (t_B - t_0) / B, the median of `reps` runs, and
# what 99 such searches would cost. Then the least-squares fit of the model
# the default uses, ms = a + b d + c N d (N = rows in all), whose
# coefficients R/quorvel.R carries. Times are the process's CPU time
# (user + system), which a busy shared machine inflates less than the
# elapsed time; on an idle machine the two agree (one thread).
library(quorvel)
args <- commandArgs(trailingOnly = TRUE)
B <- if (length(args) >= 1L) as.integer(args[1L]) else 19L
reps <- if (length(args) >= 2L) as.integer(args[2L]) else 3L

sizes <- expand.grid(n = c(25, 50, 100, 200, 400, 800), d = c(1, 2, 5, 10, 20))

time_call <- function(x, y, permutations) {
  gc()
  t <- system.time(quorvel(x, y, permutations = permutations, directions = "axes"))
  t[["user.self"]] + t[["sys.self"]]
}

rows <- lapply(seq_len(nrow(sizes)), function(i) {
  n <- sizes$n[i]
  d <- sizes$d[i]
  set.seed(i)
  x <- matrix(rnorm(n * d), n, d)
  y <- matrix(rnorm(n * d), n, d)
  t0 <- tB <- numeric(reps)
  for (r in seq_len(reps)) {
    set.seed(r)
    t0[r] <- time_call(x, y, 0L)
    set.seed(r)
    tB[r] <- time_call(x, y, B)
  }
  per <- max(stats::median(tB) - stats::median(t0), 0) / B
  data.frame(n_per_sample = n, d = d, n_times_d = 2 * n * d,
             fit_s = round(stats::median(t0), 3), per_search_ms = round(1000 * per, 1),
             cost_99_s = round(99 * per, 2))
})
out <- do.call(rbind, rows)
cat(sprintf("quorvel %s, %d permutations timed, median of %d runs, %s\n",
            as.character(utils::packageVersion("quorvel")), B, reps, format(Sys.time(), tz = "UTC")))
print(out, row.names = FALSE)
model <- stats::lm(per_search_ms ~ d + n_times_d, data = out)
cat("\nFit of ms per search = a + b d + c N d:\n")
print(round(stats::coef(model), 5))
cat(sprintf("largest ratio of prediction to measurement %.2f, smallest %.2f\n",
            max(stats::fitted(model) / out$per_search_ms),
            min(stats::fitted(model) / out$per_search_ms)))
