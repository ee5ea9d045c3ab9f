# The table of variables (qv_variables()) on large data, where each variable
# alone is scored on a random sample of the rows (table_rows() in
# R/variables.R): what it costs within the whole call and whether it names
# the variables that differ.
#
# Data: 5e5 + 5e5 rows of six variables M1..M6 = exp(z), z standard normal
# with correlations 0.5^|i - j|; in sample 2 the first 2% of rows have log
# M3 and log M4 raised by 2. The table must rank M3 and M4 first.
#
# 1. The whole call quorvel(x, group = g, permutations = 0) with this build
#    and with a build that makes no table on large data (a library given as
#    the first argument; without it this part is skipped), each in a fresh
#    Rscript child, alternating, three times each: elapsed seconds.
# 2. The table's own step, variables_table() as the fit calls it, three
#    times: elapsed seconds, its share of the whole call, and the table.
# 3. The table's cost and ranking on samples of other sizes, summed exactly
#    or searched, and on all rows: seconds, the two first variables and
#    their log Bayes factors.
# 4. Five other data sets of the same design (seeds 2 to 6): the two first
#    variables of the fit's table.
#
#   Rscript bench/variables-large.R [library without the table] > bench/variables-large.out

suppressPackageStartupMessages(library(quorvel))
args <- commandArgs(trailingOnly = TRUE)
without <- if (length(args) >= 1L) normalizePath(args[1]) else NULL
ns <- asNamespace("quorvel")

make_data <- function(seed, n = 5e5) {
  set.seed(seed)
  s <- 0.5^abs(outer(1:6, 1:6, "-"))
  z <- matrix(stats::rnorm(2 * n * 6), 2 * n) %*% chol(s)
  g <- rep(0:1, each = n)
  k <- which(g == 1)[seq_len(0.02 * n)]
  z[k, 3:4] <- z[k, 3:4] + 2
  x <- exp(z)
  colnames(x) <- paste0("M", 1:6)
  list(x = x, g = g)
}

# One whole call in a fresh child with the library `lib` first on the path.
child_call <- function(lib) {
  code <- sprintf(paste(
    "suppressPackageStartupMessages(library(quorvel, lib.loc = '%s'))",
    "source_data <- %s",
    "d <- source_data(1)",
    "set.seed(2)",
    "t <- system.time(fit <- quorvel(d$x, group = d$g, permutations = 0))[['elapsed']]",
    "cat(t, is.null(fit$variables_table), '\\n')", sep = "; "),
    lib, paste(deparse(make_data), collapse = "\n"))
  file <- tempfile(fileext = ".R")
  writeLines(code, file)
  on.exit(unlink(file))
  out <- system2(file.path(R.home("bin"), "Rscript"), file, stdout = TRUE)
  parts <- strsplit(trimws(out[length(out)]), " ")[[1]]
  list(seconds = as.numeric(parts[1]), no_table = as.logical(parts[2]))
}

this_lib <- dirname(find.package("quorvel"))
cat(sprintf("quorvel from %s; %d cores; load average %s\n\n", this_lib,
            parallel::detectCores(), paste(readLines("/proc/loadavg"), collapse = " ")))

cat("1. The whole call, 5e5 + 5e5 rows in 6 variables (elapsed s, fresh process each)\n")
runs <- 3L
with_table <- numeric(0)
without_table <- numeric(0)
for (i in seq_len(runs)) {
  a <- child_call(this_lib)
  stopifnot(!a$no_table)
  with_table <- c(with_table, a$seconds)
  if (!is.null(without)) {
    b <- child_call(without)
    stopifnot(b$no_table)
    without_table <- c(without_table, b$seconds)
  }
}
cat(sprintf("   with the table (this build): %s; median %.2f\n",
            paste(sprintf("%.2f", with_table), collapse = ", "), stats::median(with_table)))
if (!is.null(without)) {
  cat(sprintf("   without it (%s): %s; median %.2f\n", without,
              paste(sprintf("%.2f", without_table), collapse = ", "),
              stats::median(without_table)))
  cat(sprintf("   difference of the medians: %.2f s (%.0f%% of the call without the table)\n",
              stats::median(with_table) - stats::median(without_table),
              100 * (stats::median(with_table) / stats::median(without_table) - 1)))
}

d <- make_data(1)
prior <- ns$search_prior(qv_prior(), nrow(d$x), ncol(d$x))
control <- qv_control()
labels <- c("g = 0", "g = 1")
cat("\n2. The table's own step, as the fit calls it (elapsed s)\n")
set.seed(2)
step <- vapply(seq_len(runs), function(i) {
  system.time(tab <<- ns$variables_table(list(), d$x, NULL, NULL, d$g, prior, control,
                                         labels))[["elapsed"]]
}, numeric(1))
cat(sprintf("   %s; median %.2f, %.0f%% of the median whole call with it\n",
            paste(sprintf("%.2f", step), collapse = ", "), stats::median(step),
            100 * stats::median(step) / stats::median(with_table)))
cat(sprintf("   rows scored: %s of %s (attribute \"sampled\": %s)\n\n",
            format(tab$rows[1], big.mark = ","), format(nrow(d$x), big.mark = ","),
            paste(names(attr(tab, "sampled")), attr(tab, "sampled"), sep = " = ", collapse = ", ")))
print(format(tab, digits = 4), row.names = FALSE)
stopifnot(setequal(tab$variable[1:2], c("M3", "M4")))

cat("\n3. Each variable alone on other shares of the rows (one run each)\n\n")
on_rows <- function(m, method) {
  ctl <- qv_control(method = method)
  set.seed(2)
  t <- system.time({
    rows <- if (m < nrow(d$x)) ns$sampled_rows(d$g, m) else seq_len(nrow(d$x))
    res <- vapply(1:6, function(j) {
      u <- ns$map_pooled(d$x[rows, j, drop = FALSE], d$g[rows])$positions
      ns$variable_evidence(u, d$g[rows], prior, ctl, method == "exact")$log_bf
    }, numeric(1))
  })[["elapsed"]]
  o <- order(-res)
  data.frame(rows = format(m, big.mark = ",", scientific = FALSE), method = method, seconds = round(t, 2),
             first = paste(colnames(d$x)[o[1:2]], collapse = " "),
             log_bf = paste(sprintf("%.1f", res[o[1:2]]), collapse = " "),
             others_max = sprintf("%.1f", max(res[o[-(1:2)]])))
}
sizes <- rbind(on_rows(1e4, "exact"), on_rows(5e4, "exact"), on_rows(1e5, "exact"),
               on_rows(1e5, "search"), on_rows(166666, "exact"), on_rows(1e6, "exact"),
               on_rows(1e6, "search"))
print(sizes, row.names = FALSE)

cat("\n4. The fit's table on five other data sets of the design (whole calls)\n\n")
other <- do.call(rbind, lapply(2:6, function(seed) {
  e <- make_data(seed)
  set.seed(1)
  t <- system.time(fit <- quorvel(e$x, group = e$g, permutations = 0))[["elapsed"]]
  v <- qv_variables(fit)
  data.frame(seed = seed, seconds = round(t, 2), first = paste(v$variable[1:2], collapse = " "),
             log_bf = paste(sprintf("%.1f", v$log_bf[1:2]), collapse = " "),
             others_max = sprintf("%.1f", max(v$log_bf[-(1:2)])), reported = fit$reported)
}))
print(other, row.names = FALSE)
