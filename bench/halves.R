# Cells on data without a difference: random halves of real data sets, each
# half against the other, read as a user reads the print.
#
#   Rscript bench/halves.R run <library> <file.rds>   # fits with the quorvel of <library>
#   Rscript bench/halves.R report <file.rds> ... > bench/halves.out
#
# Six data sets (MASS::biopsy without its class and id, faithful, quakes,
# MASS::Boston, the virginica rows of iris, trees), 30 random halves of
# each (a seed per half), fitted by quorvel() at its defaults with
# permutations = 0. A half has no difference by construction. Per fit the
# report reads: the Bayes factor; P(same distribution) at even prior odds
# (1 / (1 + Bayes factor)); the probability of a difference printed for
# each cell; whether the print shows a cell with P >= 0.5 ("Most probable
# differences:"). Run with the build before the cells were averaged over
# trees and with the build after, on the same halves.

args <- commandArgs(TRUE)
part <- if (length(args) > 0) args[1] else "report"
halves <- 30L

sets <- function() {
  bio <- stats::na.omit(MASS::biopsy[, 2:10])
  list(biopsy = as.matrix(bio), faithful = as.matrix(datasets::faithful),
       quakes = as.matrix(datasets::quakes[, 1:4]),
       Boston = as.matrix(MASS::Boston[, c("medv", "nox", "indus", "dis", "tax")]),
       virginica = as.matrix(datasets::iris[datasets::iris$Species == "virginica", 1:4]),
       trees = as.matrix(datasets::trees))
}

run <- function(lib, file) {
  library(quorvel, lib.loc = lib)
  data <- sets()
  out <- list()
  for (name in names(data)) for (h in seq_len(halves)) {
    x <- data[[name]]
    set.seed(1000 * match(name, names(data)) + h)
    pick <- sample(nrow(x)) <= nrow(x) %/% 2
    set.seed(1)
    fit <- quorvel(x[pick, , drop = FALSE], x[!pick, , drop = FALSE], permutations = 0)
    split <- fit$cells$left > 0L
    printed <- utils::capture.output(print(fit))
    out[[length(out) + 1L]] <- list(
      set = name, half = h, log_bf = fit$log_bf, even_null = 1 / (1 + exp(fit$log_bf)),
      cells = fit$cells$prob_difference[split],
      probable_printed = any(printed == "Most probable differences:"),
      conclusion = any(grepl("^Where they differ most", printed)))
  }
  saveRDS(list(library = lib, fits = out), file)
}

report <- function(files) {
  cat("Random halves of real data, each half against the other; see the head of bench/halves.R\n")
  cat(sprintf("%d halves of each of 6 data sets, quorvel's defaults, permutations = 0\n\n", halves))
  cat("exceeds: some cell's printed P(difference) exceeds 1 - P(same distribution) at even odds;\n")
  cat("probable while sameness: the print shows a cell with P >= 0.5 while the Bayes factor\n")
  cat("favours sameness; BF > 1: halves whose factor favours a difference.\n\n")
  for (file in files) {
    r <- readRDS(file)
    f <- r$fits
    exceeds <- vapply(f, function(x) any(x$cells > 1 - x$even_null + 1e-12, na.rm = TRUE), NA)
    wrong <- vapply(f, function(x) x$probable_printed && x$log_bf < 0, NA)
    favour <- vapply(f, function(x) x$log_bf > 0, NA)
    cat(sprintf("%s\n", r$library))
    cat(sprintf("  %-10s %8s %24s %6s\n", "set", "exceeds", "probable while sameness", "BF > 1"))
    for (s in unique(vapply(f, `[[`, "", "set"))) {
      on <- vapply(f, `[[`, "", "set") == s
      cat(sprintf("  %-10s %8d %24d %6d\n", s, sum(exceeds[on]), sum(wrong[on]), sum(favour[on])))
    }
    cat(sprintf("  %-10s %8d %24d %6d   (of %d)\n\n", "all", sum(exceeds), sum(wrong), sum(favour),
                length(f)))
  }
}

if (part == "run") run(args[2], args[3]) else report(args[-1])
