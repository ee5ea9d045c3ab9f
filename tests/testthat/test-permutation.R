test_that("the permutations leave the main search as it was and fill the fit", {
  s <- two_frames(40, shift = 1.5)
  set.seed(5)
  plain <- quorvel(s$x, s$y, control = quick, permutations = 0)
  set.seed(5)
  fit <- quorvel(s$x, s$y, permutations = 7, control = quick)
  expect_identical(fit$search, plain$search)
  expect_identical(fit$prob_null, plain$prob_null)
  expect_null(plain$permuted)
  # The combined statistics, and the log Bayes factor of each analysis.
  expect_named(fit$permuted, c("prob_null", "log_bf", "log_bf_axes", "log_bf_components",
                               "log_bf_variables"))
  expect_identical(nrow(fit$permuted), 7L)
  expect_true(all(is.finite(fit$permuted$log_bf)))
  expect_true(all(fit$permuted$prob_null > 0 & fit$permuted$prob_null <= 1))
  expect_identical(fit$p_value, (1 + sum(fit$permuted$prob_null <= fit$prob_null)) / 8)
  # Relabellings differ from one another: each permutation has its own stream.
  expect_gt(length(unique(fit$permuted$prob_null)), 1L)
  # Another seed, other permutations.
  set.seed(6)
  other <- quorvel(s$x, s$y, permutations = 7, control = quick)
  expect_false(identical(other$permuted, fit$permuted))
})
