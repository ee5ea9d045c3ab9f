# A small search and a fixed-tree call, run by `make valgrind` under
# valgrind's memcheck: every path of the engine that allocates, shares or
# releases trees runs at least once, and so do both failure paths.
library(quorvel)
set.seed(1)
x <- matrix(runif(120), ncol = 2)
group <- rep(0:1, 30)
x[group == 1, 1] <- x[group == 1, 1]^2
prior <- qv_prior(max_depth = 4, split_grid = 5, min_node = 6)
fit <- qv_search(x, group, prior, qv_control(particles = 8, ess_threshold = 0.9,
                                             keep_particles = TRUE))
stopifnot(length(fit$weights) == 8, fit$proposals > 0, fit$resamples > 0)

children <- rbind(c(2, 3), c(0, 0), c(4, 5), c(0, 0), c(0, 0))
counts <- rbind(c(40, 40), c(30, 10), c(10, 30), c(4, 20), c(6, 10))
scored <- qv_fixed(children, counts, fraction = rep(0.5, 5), depth = c(0, 1, 1, 2, 2),
                   prior = qv_prior(max_depth = 4))
stopifnot(is.finite(scored$log_evidence), nrow(scored$tree) == 5)

# Failures release everything they hold: one in a split after draws, one in
# the checks of a fixed tree. The routines read every setting, so they are
# given the prior with its defaults resolved.
raw_prior <- quorvel:::resolve_prior(prior, nrow(x))
nan_row <- x
nan_row[1, 1] <- NaN
failed <- tryCatch(.Call(quorvel:::`_quorvel_qv_smc_cpp`, nan_row, group, raw_prior,
                         qv_control(particles = 4)), error = conditionMessage)
stopifnot(identical(failed, "Internal split count mismatch."))
failed <- tryCatch(.Call(quorvel:::`_quorvel_qv_fixed_cpp`, matrix(1L, 1, 2), matrix(0L, 1, 2),
                         0.5, 0L, raw_prior), error = conditionMessage)
stopifnot(identical(failed, "Invalid fixed tree child."))
# A warning of R's math functions that leaves the engine through an exiting
# handler: the engine's frames must still be unwound and their memory freed.
huge <- unclass(raw_prior)
huge$precision <- 1.7e308
left <- tryCatch(.Call(quorvel:::`_quorvel_qv_fixed_cpp`, matrix(c(2L, 0L, 0L, 3L, 0L, 0L), 3),
                       matrix(5L, 3, 2), rep(0.5, 3), c(0L, 1L, 1L), huge),
                 warning = function(w) "left")
stopifnot(identical(left, "left"))
cat("valgrind script: done\n")
