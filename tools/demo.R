# A small real analysis: score a hand-made tree, then search one.
library(quorvel)
children <- rbind(c(2, 3), c(0, 0), c(0, 0))
counts <- rbind(c(40, 40), c(30, 10), c(10, 30))
fit <- qv_fixed(children, counts, fraction = c(0.5, 0.5, 0.5), depth = c(0, 1, 1))
cat("Fixed tree: log evidence", format(fit$log_evidence), " P(null)", format(fit$prob_null), "\n")
print(fit$tree)
