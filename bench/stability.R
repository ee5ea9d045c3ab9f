# The answer and the seed: the default call under seeds 1-8 on two cases
# where the searched answer moved with the seed, this build beside another
# (by default /work/baselib, the build of 307efa2), each in its own
# process, in one run.
#
#   nice Rscript bench/stability.R [other library] > bench/stability.out
#
# Cases: a random half of MASS::Boston (medv, nox, indus, dis, tax;
# set.seed(103); i <- sample(506); rows i[1:253] against i[254:506]) and
# MASS::Aids2, state NSW against VIC (age, diag, death). Per library, case
# and seed: the log Bayes factor, its grade on the scale print uses, the
# call's elapsed and CPU time without permutations (the median of 3 calls
# after one that loads the package), and the default call (`permutations`
# left to the default) and one with 99 permutations: the number of
# permutations, the p-value and the time. The library this script runs
# under is the first of .libPaths() (set R_LIBS); the results of each
# library are cached in bench/stability-<name>.rds (delete them to run again).

args <- commandArgs(trailingOnly = TRUE)

cases <- function() {
  b <- MASS::Boston
  set.seed(103)
  i <- sample(506)
  v <- c("medv", "nox", "indus", "dis", "tax")
  aids <- MASS::Aids2
  a <- c("age", "diag", "death")
  list("Boston half" = list(x = b[i[1:253], v], y = b[i[254:506], v]),
       "Aids2 NSW/VIC" = list(x = aids[aids$state == "NSW", a], y = aids[aids$state == "VIC", a]))
}

times <- function(expr) {
  t <- proc.time()
  value <- force(expr)
  t <- proc.time() - t
  list(value = value, elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}

# One library's results: every case under seeds 1-8.
worker <- function(lib, path) {
  suppressPackageStartupMessages(library(quorvel, lib.loc = lib))
  cs <- cases()
  invisible(quorvel(cs[[1]]$x, cs[[1]]$y, permutations = 0))
  rows <- list()
  for (nm in names(cs)) {
    x <- cs[[nm]]$x
    y <- cs[[nm]]$y
    for (seed in 1:8) {
      runs <- lapply(1:3, function(r) {
        set.seed(seed)
        times(quorvel(x, y, permutations = 0))
      })
      fit <- runs[[1]]$value
      set.seed(seed)
      default <- times(quorvel(x, y))
      set.seed(seed)
      b99 <- times(quorvel(x, y, permutations = 99))
      rows[[length(rows) + 1L]] <- data.frame(
        case = nm, seed = seed, log_bf = fit$log_bf, prob_null = fit$prob_null,
        reported = if (is.null(fit$reported)) NA else fit$reported,
        elapsed_s = stats::median(vapply(runs, `[[`, 0, "elapsed")),
        cpu_s = stats::median(vapply(runs, `[[`, 0, "cpu")),
        default_permutations = default$value$permutations,
        default_p = default$value$p_value, default_elapsed_s = default$elapsed,
        default_cpu_s = default$cpu, p_99 = b99$value$p_value, elapsed_99_s = b99$elapsed,
        cpu_99_s = b99$cpu, stringsAsFactors = FALSE)
    }
  }
  out <- do.call(rbind, rows)
  attr(out, "library") <- lib
  attr(out, "version") <- as.character(utils::packageVersion("quorvel", lib.loc = lib))
  saveRDS(out, path)
}

# The grade print gives a log Bayes factor (Kass and Raftery's scale on
# twice the log), with the side it favours.
grade <- function(log_bf) {
  b <- 2 * abs(log_bf)
  g <- ifelse(b < 2, "bare mention", ifelse(b < 6, "positive", ifelse(b < 10, "strong",
                                                                       "very strong")))
  paste(ifelse(log_bf > 0, "differ", "same"), g, sep = ", ")
}

report <- function(results) {
  for (nm in unique(results[[1]]$case)) {
    cat(sprintf("== %s, the default call under seeds 1-8 ==\n\n", nm))
    for (label in names(results)) {
      r <- results[[label]]
      r <- r[r$case == nm, ]
      cat(sprintf("%s (%s):\n", label, attr(results[[label]], "library")))
      cat("  log BF:   ", paste(sprintf("%.2f", r$log_bf), collapse = " "), "\n")
      cat(sprintf("  spread (max - min) %.2f; grades: %s\n", diff(range(r$log_bf)),
                  paste(sprintf("%d x \"%s\"", as.vector(table(grade(r$log_bf))),
                                names(table(grade(r$log_bf)))), collapse = ", ")))
      cat("  reported: ", paste(r$reported, collapse = " "), "\n")
      cat(sprintf("  call without permutations: elapsed %.3f s, CPU %.3f s (medians over seeds)\n",
                  stats::median(r$elapsed_s), stats::median(r$cpu_s)))
      cat(sprintf("  default call: %s permutations, p %s; elapsed %.1f s, CPU %.1f s (medians)\n",
                  paste(unique(r$default_permutations), collapse = "/"),
                  paste(format(r$default_p, digits = 2), collapse = " "),
                  stats::median(r$default_elapsed_s), stats::median(r$default_cpu_s)))
      cat(sprintf("  99 permutations: p %s; range %.2f-%.2f; elapsed %.1f s, CPU %.1f s (medians)\n\n",
                  paste(format(r$p_99, digits = 2), collapse = " "), min(r$p_99), max(r$p_99),
                  stats::median(r$elapsed_99_s), stats::median(r$cpu_99_s)))
    }
    if (length(results) == 2L) {
      a <- results[[1]][results[[1]]$case == nm, ]
      b <- results[[2]][results[[2]]$case == nm, ]
      cat(sprintf("Ratio %s / %s of the medians: without permutations elapsed %.2f, CPU %.2f; with 99 CPU %.2f; the default calls CPU %.2f\n\n",
                  names(results)[1], names(results)[2],
                  stats::median(a$elapsed_s) / stats::median(b$elapsed_s),
                  stats::median(a$cpu_s) / stats::median(b$cpu_s),
                  stats::median(a$cpu_99_s) / stats::median(b$cpu_99_s),
                  stats::median(a$default_cpu_s) / stats::median(b$default_cpu_s)))
    }
  }
}

if (length(args) >= 1L && args[1L] == "worker") {
  worker(args[2L], args[3L])
} else {
  other <- if (length(args) >= 1L) args[1L] else "/work/baselib"
  this <- dirname(find.package("quorvel", lib.loc = .libPaths()))
  libs <- c(this = this, other = other)
  results <- list()
  for (label in names(libs)) {
    path <- file.path("bench", sprintf("stability-%s.rds", label))
    if (!file.exists(path)) {
      status <- system2(file.path(R.home("bin"), "Rscript"),
                        c("bench/stability.R", "worker", libs[[label]], path))
      if (status != 0L) stop("the worker for ", libs[[label]], " failed")
    }
    results[[label]] <- readRDS(path)
  }
  cat(sprintf("bench/stability.R: this build (%s) against %s, %s\n\n", libs[["this"]],
              libs[["other"]], format(Sys.time(), tz = "UTC")))
  report(results)
}
