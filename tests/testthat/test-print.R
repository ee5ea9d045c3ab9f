# Printed reports of settings and rescoring, and the format of probabilities.

test_that("settings objects and rescoring results print as reports", {
  expect_output(print(qv_prior()), "min_node +chosen from the sample size")
  expect_output(print(qv_prior(min_node = 5)), "min_node +5")
  expect_output(print(qv_control(particles = 7)), "particles +7")
  set.seed(6)
  fit <- quorvel(matrix(rnorm(100), 50), matrix(rnorm(100, 1), 50), control = quick)
  r <- qv_rescore(fit)
  expect_s3_class(r, "qv_rescore")
  expect_output(print(r), sprintf("Log Bayes factor against the null = %.3f", r$log_bf), fixed = TRUE)
})

test_that("probabilities print with four decimals, or in scientific form below 1e-4", {
  cases <- list(c(0.9634, "0.9634"), c(1, "1.0000"), c(2e-4, "0.0002"), c(4.9e-4, "0.0005"),
                c(5.2e-6, "5.2e-06"), c(NA, "NA"))
  for (case in cases) {
    expect_identical(quorvel:::format_prob(as.numeric(case[1])), case[2], info = case[2])
  }
})
