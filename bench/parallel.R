# Permutations and many-group comparisons on one process and on two.
#
#   Rscript bench/parallel.R > bench/parallel.out
#
# Times quorvel(x, y, permutations = 39) at 2e4 rows per sample in 5
# variables (default settings) under plan(sequential) and
# plan(multisession, workers = 2), twice each in turn, and once under
# plan(cluster) with two localhost workers; checks that every run gives the
# same permuted statistics, p-value and generator state afterwards, and
# prints the ratio of the times. Then the same for a comparison of three
# groups. About ten minutes on two cores. The installed quorvel is
# used (set R_LIBS to pick another library); the workers load it from the
# same library. Other jobs on the machine change the timings: the load
# average is printed before and after every run, and the CPU the run got.
# Linux shares the processors between sessions (autogroups) before it shares
# them between processes, so while other sessions keep the machine busy the
# workers together get no more than the session's own share, and the
# parallel run cannot be faster: compare the "cores" column of the two.

suppressPackageStartupMessages(library(quorvel))
library(future)

rows <- 2e4
d <- 5
permutations <- 39
group_rows <- 1e4
group_permutations <- 9
seed <- 2026
reps <- 2

load_average <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}

# CPU seconds (user + system) used so far by each worker this session
# started (their command lines name this process as their parent), by pid.
workers_cpu <- function() {
  mark <- sprintf("parallelly.parent=%d", Sys.getpid())
  read <- function(path, what) {
    tryCatch(what(path), warning = function(w) NULL, error = function(e) NULL)
  }
  out <- numeric(0)
  for (dir in list.files("/proc", pattern = "^[0-9]+$", full.names = TRUE)) {
    cmd <- read(file.path(dir, "cmdline"), function(f) readBin(f, "raw", 4096))
    if (is.null(cmd)) next
    cmd[cmd == as.raw(0)] <- as.raw(32)
    if (!grepl(mark, rawToChar(cmd), fixed = TRUE)) next
    stat <- read(file.path(dir, "stat"), function(f) readLines(f, warn = FALSE))
    fields <- if (is.null(stat)) character(0) else strsplit(sub("^.*\\) ", "", stat), " ")[[1]]
    if (length(fields) >= 13L) out[basename(dir)] <- sum(as.numeric(fields[12:13])) / 100
  }
  out
}

# CPU the workers alive at the end used since `before`.
workers_cpu_since <- function(before) {
  after <- workers_cpu()
  start <- before[names(after)]
  sum(after - ifelse(is.na(start), 0, start))
}

# The call under a fresh seed: elapsed seconds, CPU seconds of this process
# and of its workers, the result and the generator's state afterwards.
timed <- function(label, run) {
  before <- load_average()
  cpu0 <- workers_cpu()
  set.seed(seed)
  t <- system.time(value <- run())
  cpu <- t[["user.self"]] + t[["sys.self"]] + workers_cpu_since(cpu0)
  cat(sprintf("  %-38s %6.1f s  cpu %6.1f s (%.2f cores)  load before %s, after %s\n",
              label, t[["elapsed"]], cpu, cpu / t[["elapsed"]], before, load_average()))
  list(seconds = t[["elapsed"]], cpu = cpu, value = value, after = .Random.seed)
}

# Each plan's workers are started before the timing (their start-up is
# printed apart); the first call on them includes loading quorvel there.
under_plan <- function(label, make_plan, run) {
  start <- system.time(make_plan())[["elapsed"]]
  cat(sprintf("  %-38s %6.1f s\n", paste("start", label), start))
  on.exit(plan(sequential))
  timed(label, run)
}

same <- function(b, a, fields) {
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
cat(sprintf("Sequential and multisession runs alternate, %d of each, so that both meet the\n", reps))
cat("same background load; the ratio is that of the summed times. cpu: CPU seconds of the\n")
cat("session and its workers; cores: cpu / elapsed, the share of the machine the run got.\n")
run_two <- function() quorvel(x, y, permutations = permutations)
seq_two <- multi_two <- list()
for (r in seq_len(reps)) {
  seq_two[[r]] <- timed(sprintf("sequential, run %d", r), run_two)
  multi_two[[r]] <- under_plan(sprintf("multisession, 2 workers, run %d", r),
                               function() plan(multisession, workers = 2), run_two)
}
cluster_two <- under_plan("cluster, 2 localhost workers",
                          function() plan(cluster, workers = rep("localhost", 2)), run_two)
fields <- c("permuted", "p_value", "search")
cat(sprintf("  identical to sequential (permuted statistics, p-value, search, seed after): multisession %s, cluster %s\n",
            all(vapply(c(seq_two[-1], multi_two), same, logical(1), a = seq_two[[1]], fields = fields)),
            same(seq_two[[1]], cluster_two, fields)))
fit <- seq_two[[1]]$value
cat(sprintf("  p-value %.3f; permuted prob_null from %.4f to %.4f\n", fit$p_value,
            min(fit$permuted$prob_null), max(fit$permuted$prob_null)))
secs <- function(runs) vapply(runs, `[[`, numeric(1), "seconds")
cat(sprintf("  time ratio multisession / sequential = %.3f (runs: %s; target <= 0.6); cluster / sequential = %.3f\n\n",
            sum(secs(multi_two)) / sum(secs(seq_two)),
            paste(sprintf("%.3f", secs(multi_two) / secs(seq_two)), collapse = ", "),
            cluster_two$seconds / mean(secs(seq_two))))

set.seed(2)
g <- rep(c("a", "b", "c"), each = group_rows)
z <- matrix(rnorm(3 * group_rows * d), ncol = d)
z[g == "c", 2] <- z[g == "c", 2] * 1.1
cat(sprintf("Three groups: %g rows each, d = %d, all 3 pairs, B = %d per pair\n",
            group_rows, d, group_permutations))
run_three <- function() quorvel(z, group = g, permutations = group_permutations)
seq_three <- multi_three <- list()
for (r in seq_len(reps)) {
  seq_three[[r]] <- timed(sprintf("sequential, run %d", r), run_three)
  multi_three[[r]] <- under_plan(sprintf("multisession, 2 workers, run %d", r),
                                 function() plan(multisession, workers = 2), run_three)
}
cat(sprintf("  identical to sequential (table, fits, seed after): %s\n",
            all(vapply(c(seq_three[-1], multi_three), same, logical(1), a = seq_three[[1]],
                       fields = c("table", "fits")))))
cat(sprintf("  time ratio multisession / sequential = %.3f (runs: %s; 3 pairs on 2 workers: at best 2/3)\n",
            sum(secs(multi_three)) / sum(secs(seq_three)),
            paste(sprintf("%.3f", secs(multi_three) / secs(seq_three)), collapse = ", ")))
print(seq_three[[1]]$value)
