test_that("the permutations leave the main search as it was and fill the fit", {
  s <- two_frames(40, shift = 1.5)
  set.seed(5)
  plain <- quorvel(s$x, s$y, control = quick, permutations = 0)
  set.seed(5)
  fit <- quorvel(s$x, s$y, permutations = 7, control = quick)
  expect_identical(fit$engine, plain$engine)
  expect_identical(fit$prob_null, plain$prob_null)
  expect_null(plain$permuted)
  # The combined statistics, and the log Bayes factor of each analysis.
  expect_named(fit$permuted, c("prob_null_prior_odds", "log_bf", "log_bf_axes",
                               "log_bf_components", "log_bf_each_variable", "log_bf_location"))
  expect_identical(nrow(fit$permuted), 7L)
  expect_true(all(is.finite(fit$permuted$log_bf)))
  permuted <- fit$permuted$prob_null_prior_odds
  expect_true(all(permuted > 0 & permuted <= 1))
  # The relabellings are ranked by the posterior under the tree prior's odds.
  expect_identical(fit$p_value, quorvel:::permutation_p_value(fit$prob_null_prior_odds, permuted))
  # Relabellings differ from one another: each permutation has its own stream.
  expect_gt(length(unique(permuted)), 1L)
  # Another seed, other permutations.
  set.seed(6)
  other <- quorvel(s$x, s$y, permutations = 7, control = quick)
  expect_false(identical(other$permuted, fit$permuted))
})

test_that("the p-value counts the permuted statistics at most the observed one", {
  p_value <- quorvel:::permutation_p_value
  se <- quorvel:::monte_carlo_se
  # Hand-worked: two of four permuted values (0.05 and the tie at 0.1) are at
  # most 0.1, so p = (1 + 2) / 5; the observed analysis always counts.
  cases <- list(
    list(observed = 0.1, permuted = c(0.05, 0.1, 0.5, 0.9), p = 3 / 5),
    list(observed = 0.01, permuted = c(0.2, 0.3, 0.5, 0.9), p = 1 / 5),
    list(observed = 1, permuted = c(0.2, 1, 1), p = 1))
  for (case in cases) {
    expect_equal(p_value(case$observed, case$permuted), case$p)
  }
  # Binomial error of a share of B = 99: p = 0.05 gives sqrt(0.0475 / 99).
  expect_equal(se(0.05, 99), 0.02190429, tolerance = 1e-6)
  expect_identical(se(1, 9), 0)
})
