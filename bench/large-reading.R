# What a user reads of a large comparison: 5e5 + 5e5 rows of six
# correlated log-normal variables, the difference in two of them.
#
#   Rscript bench/large-reading.R <library> ... > bench/large-reading.out
#
# Data: M = exp(z %*% chol(0.5^|i - j|)), z standard normal, six columns
# M1..M6; in sample 2 the first 2% of rows have log M3 and log M4 raised
# by 2. Seeds 1 to 3. Each library's quorvel() is called at its defaults
# (permutations as it chooses) and its print is read: the first cell
# printed, the line on the precision of the Bayes factor, the reported
# analysis, and the top of qv_variables().

args <- commandArgs(TRUE)
n <- 5e5
generate <- function(seed) {
  set.seed(seed)
  s <- chol(0.5^abs(outer(1:6, 1:6, "-")))
  x <- exp(matrix(stats::rnorm(n * 6), n) %*% s)
  y <- matrix(stats::rnorm(n * 6), n) %*% s
  y[seq_len(n * 0.02), 3:4] <- y[seq_len(n * 0.02), 3:4] + 2
  y <- exp(y)
  colnames(x) <- colnames(y) <- paste0("M", 1:6)
  list(x = x, y = y)
}

for (lib in args) {
  library(quorvel, lib.loc = lib)
  cat(sprintf("== %s (quorvel %s)\n", lib, utils::packageVersion("quorvel", lib.loc = lib)))
  for (seed in 1:3) {
    d <- generate(seed)
    set.seed(1)
    time <- system.time(fit <- quorvel(d$x, d$y))[["elapsed"]]
    out <- utils::capture.output(print(fit))
    first <- grep("^  P = ", out, value = TRUE)[1]
    precision <- out[5]
    top <- tryCatch(paste(utils::head(qv_variables(fit), 2)$variable, collapse = ", "),
                    error = function(e) paste("error:", conditionMessage(e)))
    cat(sprintf("seed %d: %.1f s, reported %s, log BF %.1f\n  %s\n  first cell: %s\n  qv_variables() top 2: %s\n",
                seed, time, fit$reported, fit$log_bf, trimws(precision), trimws(first), top))
    rm(d, fit)
    invisible(gc())
  }
  detach("package:quorvel", unload = TRUE)
}
