# The cost of the default permutation p-value beside the analysis without it
# and beside the energy distance test, in one run: the table of issue 29.
#
#   nice Rscript bench/permutation-speed.R [runs] > bench/permutation-speed.out
#
# Per data set, the elapsed seconds of quorvel() with `permutations = 0`,
# of the default call (its permutations and their number, B) and of
# energy::eqdist.etest(scale(z), sizes, R = 199), each the median of `runs`
# runs (default 3) under the same seed, alternating the calls; then the
# ratio of the default call to the call without permutations, and its median
# over the five small data sets of R and MASS. A second table gives the
# same ratios of the process's CPU time (user + system), which other jobs
# on a shared machine disturb less than the elapsed time. Below: the many-group call on
# MASS::Cushings (6 pairs) and, on 1000 + 1000 normal rows in 5 variables
# shifted by 0.1, the default call against the energy test. The installed
# quorvel is used (set R_LIBS to pick a library); the machine's load is
# printed, since it is shared.
suppressPackageStartupMessages(library(quorvel))
args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args) >= 1L) as.integer(args[1L]) else 3L

elapsed <- function(expr) {
  t <- proc.time()
  value <- force(expr)
  t <- proc.time() - t
  list(seconds = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]], value = value)
}

# Median elapsed and CPU seconds of each call over `runs` runs, the calls
# alternated.
timed <- function(calls) {
  times <- cpus <- matrix(NA_real_, runs, length(calls), dimnames = list(NULL, names(calls)))
  values <- list()
  for (r in seq_len(runs)) {
    for (k in names(calls)) {
      set.seed(r)
      invisible(gc())
      out <- elapsed(calls[[k]]())
      times[r, k] <- out$seconds
      cpus[r, k] <- out$cpu
      values[[k]] <- out$value
    }
  }
  list(seconds = apply(times, 2, stats::median), cpu = apply(cpus, 2, stats::median),
       values = values)
}

two_samples <- function(data, vars, by, second) {
  z <- as.matrix(data[, vars])
  in2 <- data[[by]] == second
  list(z = rbind(z[!in2, , drop = FALSE], z[in2, , drop = FALSE]),
       sizes = c(sum(!in2), sum(in2)), label = NULL)
}

iris_vv <- iris[iris$Species != "setosa", ]
cases <- list(
  "MASS::crabs by sex" = two_samples(MASS::crabs, c("FL", "RW", "CL", "CW", "BD"), "sex", "M"),
  "MASS::birthwt by smoke" = two_samples(MASS::birthwt, c("age", "lwt", "bwt"), "smoke", 1),
  "iris, versicolor against virginica" = two_samples(iris_vv, 1:4, "Species", "virginica"),
  "MASS::Boston by chas (5 variables)" = two_samples(MASS::Boston,
                                                     c("medv", "nox", "indus", "dis", "tax"),
                                                     "chas", 1),
  "MASS::Pima.tr by type" = two_samples(MASS::Pima.tr, 1:7, "type", "Yes"))
set.seed(29)
normal <- matrix(stats::rnorm(2000 * 5), ncol = 5)
normal[1001:2000, ] <- normal[1001:2000, ] + 0.1
cases[["normal, shift 0.1"]] <- list(z = normal, sizes = c(1000, 1000))

cat(sprintf("quorvel %s; %s; load average at the start: %s\n\n", packageVersion("quorvel"),
            R.version.string, paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
cat(sprintf("Median elapsed seconds of %d runs of each call\n\n", runs))
cat("| data | rows | variables | without permutations | default call | energy | default / without |\n")
cat("|---|---|---|---|---|---|---|\n")
ratios <- cpu_ratios <- numeric(0)
cpu_lines <- character(0)
for (name in names(cases)) {
  case <- cases[[name]]
  n1 <- case$sizes[1]
  x <- case$z[seq_len(n1), , drop = FALSE]
  y <- case$z[-seq_len(n1), , drop = FALSE]
  t <- timed(list(
    without = function() quorvel(x, y, permutations = 0),
    default = function() quorvel(x, y),
    energy = function() energy::eqdist.etest(scale(case$z), case$sizes, R = 199)))
  fit <- t$values$default
  ratio <- t$seconds[["default"]] / t$seconds[["without"]]
  cpu_ratio <- t$cpu[["default"]] / t$cpu[["without"]]
  if (name != "normal, shift 0.1") {
    ratios <- c(ratios, ratio)
    cpu_ratios <- c(cpu_ratios, cpu_ratio)
  }
  cpu_lines <- c(cpu_lines, sprintf("| %s | %.2f s | %.2f s | %.3f s | %.2f | %.2f |", name,
                                    t$cpu[["without"]], t$cpu[["default"]], t$cpu[["energy"]],
                                    cpu_ratio, t$cpu[["default"]] / t$cpu[["energy"]]))
  cat(sprintf("| %s | %d / %d | %d | %.2f s | %.2f s (B = %d, p = %s) | %.3f s | %.2f |\n", name,
              case$sizes[1], case$sizes[2], ncol(case$z), t$seconds[["without"]],
              t$seconds[["default"]], fit$permutations, format(signif(fit$p_value, 3)),
              t$seconds[["energy"]], ratio))
  if (name == "normal, shift 0.1") {
    normal_ratio <- t$seconds[["default"]] / t$seconds[["energy"]]
  }
}
cat("\nThe same calls, median CPU seconds (user + system)\n\n")
cat("| data | without permutations | default call | energy | default / without | default / energy |\n")
cat("|---|---|---|---|---|---|\n")
cat(cpu_lines, sep = "\n")
cat(sprintf("\nMedian over the five small data sets, CPU: %.2f\n", stats::median(cpu_ratios)))
cat(sprintf("\nMedian over the five small data sets of the default call / the call without permutations: %.2f (target at most 2.5)\n",
            stats::median(ratios)))
cat(sprintf("1000 + 1000 normal rows: the default call with its p-value takes %.2f times the energy test (target at most 1)\n",
            normal_ratio))

groups <- timed(list(default = function() {
  quorvel(cbind(Tetrahydrocortisone, Pregnanetriol) ~ Type, data = MASS::Cushings)
}))
g <- groups$values$default
cat(sprintf("\nMASS::Cushings, Type (%d pairs): the default call %.2f s, %d permutations per pair (target at most 1.5 s)\n",
            nrow(g$table), groups$seconds[["default"]], g$permutations))
cat(sprintf("load average at the end: %s\n", paste(readLines("/proc/loadavg", warn = FALSE),
                                                   collapse = " ")))
