# Wide data: 60 + 60 observations of 2000 variables, 20 of them shifted.
# Every variable is log-normal, exp(N(0, 1)); in sample 2 the first 20
# (V0001..V0020) are multiplied by exp(0.8), a shift of 0.8 standard
# deviations of their log, at which per-variable Wilcoxon tests rank 16 to
# 19 of the 20 in their top 20, as in the issue that found the fit's
# importance table naming 8 of them.
#
# For each seed, in a fresh Rscript child: the default call quorvel(x, y)
# timed (elapsed, and user plus system time), then how many of the 20
# shifted variables are in the top 20 of qv_variables(fit), of
# per-variable Wilcoxon rank-sum tests on the same data (wilcox.test(),
# normal approximation, by p-value), of per-variable Kolmogorov-Smirnov
# tests (ks.test()) and of qv_importance(fit). Then the
# same call again with traces, for where the time goes: the table of
# variables within it, the engine's exact sums in the table, and the
# principal components.
#
#   nice Rscript bench/wide.R [seeds] [shift] [library or commit] > bench/wide.out
#
# With a library (or a commit, built from git into a temporary library),
# the default call of that version is timed on the first two seeds beside
# the installed one (set R_LIBS to choose the installed one).

args <- commandArgs(trailingOnly = TRUE)
n_each <- 60L
variables <- 2000L
shifted <- 20L

wide_samples <- function(seed, shift) {
  set.seed(seed)
  x <- exp(matrix(stats::rnorm(n_each * variables), n_each, variables))
  y <- exp(matrix(stats::rnorm(n_each * variables), n_each, variables))
  y[, seq_len(shifted)] <- y[, seq_len(shifted)] * exp(shift)
  colnames(x) <- colnames(y) <- sprintf("V%04d", seq_len(variables))
  list(x = x, y = y, shifted = colnames(x)[seq_len(shifted)])
}

script_path <- function() {
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", arg[1]))
}

# ---- children ------------------------------------------------------------------

spent <- new.env()
spent$table <- spent$exact <- spent$components <- 0
add_time <- function(key, t) {
  spent[[key]] <- spent[[key]] + t[["elapsed"]]
}
traced <- function(name, key) {
  tracer <- bquote(assign(.(paste0(".started_", key)), proc.time(), envir = spent))
  exit <- bquote(add_time(.(key), proc.time() - get(.(paste0(".started_", key)), envir = spent)))
  suppressMessages(trace(name, where = asNamespace("quorvel"), print = FALSE,
                         tracer = tracer, exit = exit))
}

# One seed: the timed default call, the top 20 of each ranking, and the
# traced call; prints one "key=value" line.
child_seed <- function(seed, shift) {
  suppressPackageStartupMessages(library(quorvel))
  w <- wide_samples(seed, shift)
  # The package's lazy-loaded code is read on a small call first.
  invisible(quorvel(w$x[1:10, 1:3], w$y[1:10, 1:3], permutations = 0))
  load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
  set.seed(1)
  t <- system.time(fit <- quorvel(w$x, w$y))
  top <- function(ranked) sum(ranked[seq_len(shifted)] %in% w$shifted)
  table_top <- top(qv_variables(fit)$variable)
  wilcox_p <- vapply(seq_len(variables), function(j) {
    stats::wilcox.test(w$x[, j], w$y[, j], exact = FALSE)$p.value
  }, numeric(1))
  wilcox_top <- top(colnames(w$x)[order(wilcox_p)])
  # The two-sample Kolmogorov-Smirnov test, which like a cut of a tree
  # compares the two samples' shares below a point, for comparison.
  ks_p <- vapply(seq_len(variables), function(j) {
    stats::ks.test(w$x[, j], w$y[, j])$p.value
  }, numeric(1))
  ks_top <- top(colnames(w$x)[order(ks_p)])
  importance_top <- top(qv_importance(fit)$variable)
  traced("variables_table", "table")
  traced("exact_unit", "exact")
  traced("pooled_components", "components")
  set.seed(1)
  again <- system.time(quorvel(w$x, w$y))
  cat(sprintf(paste("elapsed=%.3f cpu=%.3f load=%.2f table_top=%d wilcox_top=%d ks_top=%d",
                    "importance_top=%d permutations=%d traced=%.3f table=%.3f exact=%.3f",
                    "components=%.3f top_log_bf=%.3f\n"),
              t[["elapsed"]], t[["user.self"]] + t[["sys.self"]], load, table_top, wilcox_top,
              ks_top, importance_top, fit$permutations, again[["elapsed"]], spent$table, spent$exact,
              spent$components, fit$variables_table$log_bf[1]))
}

# The default call of another version on one seed's data.
child_other <- function(seed, shift, lib) {
  suppressPackageStartupMessages(library(quorvel, lib.loc = lib))
  w <- wide_samples(seed, shift)
  invisible(quorvel(w$x[1:10, 1:3], w$y[1:10, 1:3], permutations = 0))
  load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
  set.seed(1)
  t <- system.time(fit <- quorvel(w$x, w$y))
  cat(sprintf("elapsed=%.3f cpu=%.3f load=%.2f\n", t[["elapsed"]],
              t[["user.self"]] + t[["sys.self"]], load))
}

if (length(args) >= 1L && args[1L] == "--child") {
  if (args[2L] == "seed") child_seed(as.integer(args[3L]), as.numeric(args[4L]))
  if (args[2L] == "other") child_other(as.integer(args[3L]), as.numeric(args[4L]), args[5L])
  quit(save = "no")
}

# ---- parent --------------------------------------------------------------------

source(file.path(dirname(script_path()), "versions.R"))
seeds <- seq_len(if (length(args) >= 1L) as.integer(args[1L]) else 10L)
shift <- if (length(args) >= 2L) as.numeric(args[2L]) else 0.8
other <- if (length(args) >= 3L) args[3L]
if (!is.null(other) && !dir.exists(other)) {
  root <- dirname(dirname(script_path()))
  label <- sprintf("%s (built from git)", short_hash(root, other))
  other <- build(root, other, tempfile("quorvel-wide-"))
} else if (!is.null(other)) {
  label <- other
}

cat(sprintf("quorvel(x, y) with its defaults on %d + %d observations of %d variables; %s\n",
            n_each, n_each, variables, format(Sys.time(), "%Y-%m-%d %H:%M")))
cat(sprintf(paste("data: every variable exp(N(0, 1)); in y the first %d multiplied by",
                  "exp(%g) (a shift of %g sd on the log scale); seeds %s\n"),
            shifted, shift, shift, paste(range(seeds), collapse = "-")))
cat(sprintf("library measured: %s; machine: %d cores\n\n", find.package("quorvel"),
            parallel::detectCores()))

rows <- lapply(seeds, function(s) {
  r <- run_child_script(script_path(), c("seed", s, shift))
  data.frame(seed = s, as.list(r))
})
out <- do.call(rbind, rows)
shown <- out[, c("seed", "elapsed", "cpu", "load", "table_top", "wilcox_top", "ks_top",
                 "importance_top", "top_log_bf", "table", "exact", "components")]
names(shown) <- c("seed", "call s", "cpu s", "load", "table", "wilcox", "ks", "importance",
                  "top logBF", "table s", "exact s", "pca s")
print(shown, row.names = FALSE)
cat("(call s: the default call, elapsed; cpu s: its user plus system time; load: the\n",
    " machine's load average before it; table, wilcox, ks, importance: shifted variables\n",
    " in the top 20 of qv_variables(), of per-variable Wilcoxon and Kolmogorov-Smirnov\n",
    " p-values, of qv_importance();",
    " top logBF: the largest log Bayes factor in the table;\n",
    " table s, exact s, pca s: in a second, traced call, the elapsed time of the table of\n",
    " variables, of the engine's exact sums within it, and of the principal components)\n",
    sep = "")

cat(sprintf(paste("\nShifted variables in the top 20, mean over %d seeds: qv_variables() %.1f,",
                  "Wilcoxon %.1f, Kolmogorov-Smirnov %.1f, qv_importance() %.1f\n"),
            nrow(out), mean(out$table_top), mean(out$wilcox_top), mean(out$ks_top),
            mean(out$importance_top)))
cat(sprintf("Seeds where qv_variables() finds at least as many as Wilcoxon: %d of %d\n",
            sum(out$table_top >= out$wilcox_top), nrow(out)))
cat(sprintf("Default call: elapsed median %.2f s (max %.2f; target <= 4: %s), cpu median %.2f s (max %.2f)\n",
            stats::median(out$elapsed), max(out$elapsed), max(out$elapsed) <= 4,
            stats::median(out$cpu), max(out$cpu)))
cat(sprintf("Permutations run by default: %s\n", paste(unique(out$permutations), collapse = ", ")))

if (!is.null(other)) {
  cat(sprintf("\nThe default call of %s on the same data:\n", label))
  for (s in utils::head(seeds, 2L)) {
    r <- run_child_script(script_path(), c("other", s, shift, other))
    cat(sprintf("  seed %d: elapsed %.2f s, cpu %.2f s (load %.2f)\n", s, r[["elapsed"]],
                r[["cpu"]], r[["load"]]))
  }
}
