# Null data of discrete variables: the posterior probability of the null
# under the tree prior's odds over 20 data sets of each kind, with the
# data's own seed set again before the analysis (the pattern of most
# simulation studies), and how many have a factor for a difference (log BF
# > 0). The default analysis; no permutations, as only the posterior
# probability is read.
#   Rscript bench/ties.R > bench/ties.out
library(quorvel)
makers <- list(
  "Poisson(1)" = function(n) rpois(n, 1),
  "Binomial(3, 0.4)" = function(n) rbinom(n, 3, 0.4),
  "normal, one decimal" = function(n) round(rnorm(n), 1)
)
n <- 500
d <- 2
cat(sprintf("n = %d per sample, d = %d, 20 null data sets per kind\n\n", n, d))
cat(sprintf("%-22s %8s %8s %8s %10s %10s %10s\n", "data", "min", "median", "max", "P < 0.05",
            "P < 0.5", "log BF > 0"))
for (kind in names(makers)) {
  fits <- lapply(1:20, function(r) {
    set.seed(r)
    x <- matrix(makers[[kind]](n * d), n)
    y <- matrix(makers[[kind]](n * d), n)
    set.seed(r)
    quorvel(x, y, permutations = 0)
  })
  p <- vapply(fits, `[[`, numeric(1), "prob_null_prior_odds")
  l <- vapply(fits, `[[`, numeric(1), "log_bf")
  cat(sprintf("%-22s %8.3f %8.3f %8.3f %10d %10d %10d\n", kind, min(p), median(p), max(p),
              sum(p < 0.05), sum(p < 0.5), sum(l > 0)))
}
