# The cost of the shift in location: its factor under one relabelling (what
# each permutation adds), beside the model of it that the default number
# of permutations reads (location_ms()); and whole default calls of three
# real comparisons with this build and with a build before the shift
# joined, each in a fresh process: elapsed time, the number of
# permutations chosen by default, and the log Bayes factor.
#
#   Rscript bench/location.R [library of the build before] > bench/location.out

args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(quorvel))

cat("The shift's factor under one relabelling (mean of 500, with the relabelling itself)\n")
cat(sprintf("%6s %3s %10s %10s\n", "rows", "d", "ms", "model ms"))
for (size in list(c(200, 2), c(500, 5), c(1000, 10), c(5000, 10), c(10000, 3), c(1000, 1),
                  c(120, 2000))) {
  n <- size[1]
  d <- size[2]
  set.seed(1)
  x <- matrix(rnorm(n * d), n)
  g <- rep(0:1, length.out = n)
  scores <- quorvel:::normal_scores(x)
  k <- if (d > 100) 20L else 500L
  t <- system.time(for (i in seq_len(k)) quorvel:::location_factors(scores, sample(g)))
  cat(sprintf("%6d %3d %10.3f %10.3f\n", n, d, 1000 * t[["elapsed"]] / k,
              quorvel:::location_ms(d)))
}

comparisons <- c(
  "birthwt by smoke" = "quorvel(cbind(bwt, age, lwt) ~ smoke, data = MASS::birthwt)",
  "crabs by sex" = "quorvel(cbind(FL, RW, CL, CW, BD) ~ sex, data = MASS::crabs)",
  "Boston by chas" = "quorvel(cbind(crim, nox, rm, age, dis, medv) ~ chas, data = MASS::Boston)")

# One default call in a fresh process with the quorvel of `lib` (NULL: the
# installed one): "elapsed permutations log_bf".
timed <- function(call, lib) {
  code <- sprintf(paste("suppressPackageStartupMessages(library(quorvel%s));",
                        "invisible(quorvel(1:10, 2:11, permutations = 0)); set.seed(1);",
                        "t <- system.time(f <- %s);",
                        "cat(t[['elapsed']], f$permutations, f$log_bf, '\\n')"),
                  if (is.null(lib)) "" else sprintf(", lib.loc = '%s'", lib), call)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}

before <- if (length(args) >= 1L) args[1L]
cat("\nDefault calls, elapsed seconds (permutations chosen by default; log BF)\n")
for (name in names(comparisons)) {
  now <- timed(comparisons[[name]], NULL)
  line <- sprintf("%-18s this build %6.2f s (%3d permutations; log BF %7.3f)", name, now[1],
                  as.integer(now[2]), now[3])
  if (!is.null(before)) {
    old <- timed(comparisons[[name]], before)
    line <- paste0(line, sprintf("; before %6.2f s (%3d; %7.3f)", old[1], as.integer(old[2]),
                                 old[3]))
  }
  cat(line, "\n")
}
cat(sprintf("\nload average at the end: %s\n", readLines("/proc/loadavg")))
