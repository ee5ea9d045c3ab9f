# The fit in the forms other R tools read: a test result (htest), tidy and
# glance frames, a data frame of its cells.

# Two samples in one data frame, grouped by `g`: `a` shifted by 1.5 in "trt".
shifted <- function(n = 60, seed = 1) {
  set.seed(seed)
  data.frame(a = c(rnorm(n), rnorm(n, 1.5)), b = rnorm(2 * n),
             g = factor(rep(c("ctl", "trt"), each = n)))
}

test_that("a fit converts to an htest with the permutation p-value and the data's name", {
  d <- shifted()
  set.seed(2)
  fit <- quorvel(cbind(a, b) ~ g, data = d, permutations = 9, control = quick)
  h <- as.htest(fit)
  expect_s3_class(h, "htest")
  expect_identical(unname(h$statistic), fit$prob_null)
  expect_identical(h$p.value, fit$p_value)
  expect_identical(h$data.name, "cbind(a, b) ~ g")
  expect_output(print(h), "Two-sample comparison on partition trees: Bayes factor", fixed = TRUE)
  expect_output(print(h), "; permutation p-value (9 permutations", fixed = TRUE)
  set.seed(2)
  plain <- as.htest(quorvel(d[1:60, 1:2], d[61:120, 1:2], control = quick, permutations = 0))
  expect_true(is.na(plain$p.value))
  expect_match(plain$method, "no permutations", fixed = TRUE)
  expect_identical(plain$data.name, "d[1:60, 1:2] and d[61:120, 1:2]")
  grouped <- quorvel(d[, 1:2], group = d$g, control = quick)
  expect_identical(as.htest(grouped)$data.name, "d[, 1:2] by d$g")
})

test_that("tidy() has a row per cut cell, glance() one row, as.data.frame() the cells read", {
  d <- shifted()
  set.seed(3)
  fit <- quorvel(cbind(a, b) ~ g, data = d, control = quick)
  td <- tidy(fit)
  cells <- qv_cells(fit, "split")
  # Cuts with no observation on one side are not among the cells read.
  left <- cells$left_n1 + cells$left_n2
  expect_identical(nrow(td), sum(left > 0 & left < cells$n1 + cells$n2))
  expect_false(is.unsorted(-td$prob_difference))
  expect_false(any(grepl("^(lower|upper)_", names(td))))
  gl <- glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_identical(gl$prob_null, fit$prob_null)
  expect_identical(gl$cells, nrow(cells))
  expect_identical(c(gl$n1, gl$n2), fit$n)
  expect_identical(as.data.frame(fit), qv_regions(fit, min_prob = 0))
})

test_that("glance() counts a cut cell whose score is not finite as cut", {
  d <- shifted()
  set.seed(4)
  fit <- quorvel(cbind(a, b) ~ g, data = d, control = quick, permutations = 0)
  split <- which(fit$cells$left > 0L)
  expect_gt(length(split), 1L)
  fit$cells$prob_difference[split[1]] <- NaN
  gl <- glance(fit)
  expect_identical(gl$cells, length(split))
  expect_identical(gl$max_prob_difference, max(fit$cells$prob_difference[split[-1]]))
})
