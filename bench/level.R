# The level of the permutation p-value on null data with tied values: 100 +
# 100 rows in 3 variables, both samples Poisson(2) counts, or both standard
# normal for comparison, the default analyses with B = 19 permutations.
#
#   nice Rscript bench/level.R run [sets] [k m]   # sets per kind (default 1000);
#                                                 # QV_KINDS=poisson2: that kind only;
#                                                 # "k m": the k-th of m shares
#   Rscript bench/level.R report > bench/level.out
#
# The study behind issue 29, on the default with the shift in location:
# QV_KINDS=poisson2 ... run 4000 k 7 and QV_KINDS=normal ... run 2000 k 7
# for k = 1..7 (the caches level-this*.rds); the caches of the build before
# it, which placed the ties of each relabelling again and cut among them,
# are level-before*.rds.
#
# Every data set has its own seed (the data's; the analysis's seed is the
# data's plus 1e6). Per data set the cache keeps the p-value, the observed
# P(null), how many permuted P(null) lie below, at and above it, and each
# analysis's log Bayes factor. QV_LIB=<library> runs another build (cached
# under its own tag, QV_TAG, default "other"); the caches are
# bench/level-<tag><k>.rds, tag "this" for the installed build.
#
# With B = 19, a test whose statistic is exchangeable under the null rejects
# at p <= 0.05 (the observed P(null) below all 19 permuted ones) with
# probability at most 1/20, and p takes each value k / 20 with probability
# 1 / 20 when the statistic has no ties.

args <- commandArgs(trailingOnly = TRUE)
part <- if (length(args) >= 1L) args[1L] else "report"
lib <- Sys.getenv("QV_LIB")
tag <- if (nzchar(lib)) Sys.getenv("QV_TAG", "other") else "this"
suppressPackageStartupMessages(
  if (nzchar(lib)) library(quorvel, lib.loc = lib) else library(quorvel))

kinds <- c(poisson2 = 1L, normal = 2L)
# QV_KINDS=poisson2 runs one kind only (each keeps its seeds).
if (nzchar(Sys.getenv("QV_KINDS"))) kinds <- kinds[strsplit(Sys.getenv("QV_KINDS"), ",")[[1]]]
B <- 19L

generate <- function(kind, n = 100L, d = 3L) {
  draw <- switch(kind, poisson2 = function(m) stats::rpois(m, 2),
                 normal = function(m) stats::rnorm(m))
  list(x = matrix(draw(n * d), n, d), y = matrix(draw(n * d), n, d))
}

design <- function(sets) {
  g <- expand.grid(i = seq_len(sets), kind = names(kinds), stringsAsFactors = FALSE)
  g$seed <- as.integer(7e7 + kinds[g$kind] * 1e5 + g$i)
  g$id <- sprintf("%s_%04d", g$kind, g$i)
  g
}

cache_files <- function() {
  list.files("bench", pattern = sprintf("^level-%s[0-9]*[.]rds$", tag), full.names = TRUE)
}

part_run <- function(sets, shard) {
  path <- file.path("bench", sprintf("level-%s%d.rds", tag, shard[1]))
  done <- do.call(rbind, lapply(cache_files(), readRDS))
  mine <- if (file.exists(path)) readRDS(path) else NULL
  g <- design(sets)
  g <- g[seq_len(nrow(g)) %% shard[2] == shard[1] - 1L, ]
  g <- g[!g$id %in% done$id, ]
  # Alternate the kinds, so that a stopped run leaves both about as far.
  g <- g[order(g$i, g$kind), ]
  for (chunk in split(seq_len(nrow(g)), ceiling(seq_len(nrow(g)) / 25))) {
    res <- do.call(rbind, lapply(chunk, function(r) {
      row <- g[r, ]
      set.seed(row$seed)
      dat <- generate(row$kind)
      set.seed(row$seed + 1e6)
      t0 <- proc.time()[[3]]
      fit <- quorvel(dat$x, dat$y, permutations = B)
      # The statistic the p-value ranks.
      perm <- fit$permuted$prob_null_prior_odds
      observed <- fit$prob_null_prior_odds
      lbf <- vapply(fit$analyses, `[[`, 0, "log_bf")
      data.frame(id = row$id, kind = row$kind, p_value = fit$p_value, prob_null = observed,
                 below = sum(perm < observed), at = sum(perm == observed),
                 above = sum(perm > observed), lbf_axes = lbf[["axes"]],
                 lbf_comp = lbf[["components"]], lbf_var = lbf[["each_variable"]],
                 seconds = proc.time()[[3]] - t0, stringsAsFactors = FALSE)
    }))
    mine <- rbind(mine, res)
    saveRDS(mine, path)
    cat(sprintf("level (%s): %d done in this share\n", tag, nrow(mine)))
  }
}

report_tag <- function(res, label) {
  cat(sprintf("== %s ==\n", label))
  for (kind in names(kinds)) {
    r <- res[res$kind == kind, ]
    if (nrow(r) == 0L) next
    rej <- sum(r$p_value <= 0.05)
    rate <- rej / nrow(r)
    se <- sqrt(0.05 * 0.95 / nrow(r))
    cat(sprintf("%s: %d null sets, p <= 0.05 in %d (%.3f, binomial se at 0.05: %.4f; %.1f se from 0.05)\n",
                kind, nrow(r), rej, rate, se, (rate - 0.05) / se))
    # The p-value's distribution: share at or below k / 20, against k / 20.
    ks <- c(1, 2, 4, 10)
    cat("  P(p <= k/20) for k = 1, 2, 4, 10:",
        paste(sprintf("%.3f", vapply(ks, function(k) mean(r$p_value <= k / 20 + 1e-12), 0)),
              collapse = ", "), "(nominal 0.05, 0.10, 0.20, 0.50)\n")
    ranks <- table(factor(round(r$p_value * 20), levels = 1:20))
    chi <- suppressWarnings(stats::chisq.test(as.vector(ranks)))
    cat(sprintf("  p-value counts by k = 1..20: %s; chi-square against uniform p = %.3f\n",
                paste(as.vector(ranks), collapse = " "), chi$p.value))
    cat(sprintf("  data sets with a permuted P(null) equal to the observed: %d; median seconds %.2f\n",
                sum(r$at > 0), stats::median(r$seconds)))
  }
  cat("\n")
}

part_report <- function() {
  files <- list.files("bench", pattern = "^level-[a-z]+[0-9]*[.]rds$", full.names = TRUE)
  tags <- unique(sub("^level-([a-z]+)[0-9]*[.]rds$", "\\1", basename(files)))
  cat("Level of the permutation p-value (B = 19), null data of 100 + 100 rows in 3 variables\n\n")
  for (t in tags) {
    res <- do.call(rbind, lapply(files[grepl(sprintf("^level-%s[0-9]*[.]rds$", t),
                                             basename(files))], readRDS))
    res <- res[!duplicated(res$id), ]
    report_tag(res, if (t == "this") "this build" else sprintf("build '%s'", t))
  }
}

switch(part,
       run = part_run(if (length(args) >= 2L) as.integer(args[2L]) else 1000L,
                      if (length(args) >= 4L) as.integer(args[3:4]) else c(1L, 1L)),
       report = part_report(),
       stop("unknown part: ", part))
