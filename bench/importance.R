# Importance over the posterior against importance over the reported tree:
# n = 100 per sample, d = 200 normal variables, the first five shifted by
# `shift` standard deviations in sample 2. For each seed, how many of the
# five shifted variables rank in the top five, by each source, and the
# ranks of the five.
#
#   Rscript bench/importance.R [seeds] [shift] > bench/importance.out
library(quorvel)
args <- commandArgs(trailingOnly = TRUE)
seeds <- if (length(args) >= 1L) seq_len(as.integer(args[1L])) else 1:10
shift <- if (length(args) >= 2L) as.numeric(args[2L]) else 1
n <- 100
d <- 200
shifted <- paste0("V", 1:5)

rows <- lapply(seeds, function(s) {
  set.seed(s)
  x <- matrix(rnorm(n * d), n, d)
  y <- matrix(rnorm(n * d), n, d)
  y[, 1:5] <- y[, 1:5] + shift
  colnames(x) <- colnames(y) <- paste0("V", seq_len(d))
  fit <- quorvel(x, y, permutations = 0)
  rank_of <- function(imp) match(shifted, imp$variable[imp$expected_differ > 0])
  post <- qv_importance(fit, "posterior")
  tree <- qv_importance(fit, "tree")
  data.frame(seed = s, prob_null = signif(fit$prob_null, 2),
             top5_posterior = sum(post$variable[1:5] %in% shifted),
             top5_tree = sum(tree$variable[1:5] %in% shifted),
             ranks_posterior = paste(rank_of(post), collapse = " "),
             ranks_tree = paste(rank_of(tree), collapse = " "),
             best_unshifted_posterior = signif(max(post$expected_differ[!post$variable %in% shifted]), 2),
             worst_shifted_posterior = signif(min(post$expected_differ[post$variable %in% shifted]), 2))
})
out <- do.call(rbind, rows)
cat(sprintf("n = %d per sample, d = %d, V1..V5 shifted by %g; ranks among variables with a nonzero sum (NA: zero)\n",
            n, d, shift))
print(out, row.names = FALSE)
cat(sprintf("\nseeds with all five shifted variables in the top five: posterior %d of %d, reported tree %d of %d\n",
            sum(out$top5_posterior == 5), nrow(out), sum(out$top5_tree == 5), nrow(out)))
cat(sprintf("shifted variables in the top five, mean over seeds: posterior %.2f, reported tree %.2f\n",
            mean(out$top5_posterior), mean(out$top5_tree)))
