test_that("observations map to (rank - 0.5) / n with ties at their average rank", {
  x <- cbind(a = c(3, 1, 2, 2, 10), b = c(-1, 5, 0, 0.5, 1e6))
  m <- qv_mapping(x)
  u <- qv_to_unit(m, x)
  expect_equal(u[, "a"], (rank(x[, "a"]) - 0.5) / 5)
  expect_equal(u[, "b"], (rank(x[, "b"]) - 0.5) / 5)
  expect_equal(u[, "a"][3:4], c(0.4, 0.4))          # the tie shares rank 2.5
  expect_true(all(u > 0 & u < 1))
  # The map does not change under an increasing transformation.
  expect_equal(qv_to_unit(qv_mapping(exp(x[, "a", drop = FALSE])), exp(x[, "a", drop = FALSE])),
               u[, "a", drop = FALSE])
  # New values: the share of pooled values below, plus half of those equal.
  expect_equal(as.vector(qv_to_unit(m, cbind(c(0, 2, 2.5, 11), 0))[, 1]),
               c(0, 0.4, 0.6, 1))
})

test_that("a cut mapped back to data units selects the same observations", {
  set.seed(11)
  x <- cbind(v = c(round(rnorm(60), 1), 5, 5, 5))     # many ties
  m <- qv_mapping(x)
  ux <- qv_to_unit(m, x)[, 1]
  cuts <- sort(c(seq(0.01, 0.99, by = 0.0137), unique(ux)))
  back <- qv_from_unit(m, cuts, "v")
  for (k in seq_along(cuts)) {
    expect_identical(x[, 1] <= back[k], ux <= cuts[k], info = paste("cut", cuts[k]))
  }
  expect_false(is.unsorted(back))
})

test_that("the cube's edges and cuts beyond the data map to the documented values", {
  m <- qv_mapping(cbind(z = c(1, 2, 4)))
  # positions of the data: 1/6, 1/2, 5/6
  expect_identical(qv_from_unit(m, c(0, 0.1, 0.3, 0.6, 0.9, 1), 1),
                   c(-Inf, -Inf, 1.5, 3, 4, Inf))
})

test_that("mapping arguments are checked", {
  m <- qv_mapping(cbind(a = 1:3, b = 3:1))
  cases <- list(
    list(quote(qv_mapping(cbind(c(1, NA)))), "`x` must be free of NA"),
    list(quote(qv_mapping(list(1, 2))), "`x` must be a numeric matrix"),
    list(quote(qv_to_unit(m, cbind(1))), "`x` must have 2 columns"),
    list(quote(qv_to_unit(list(), cbind(1, 2))), "`mapping` must be"),
    list(quote(qv_from_unit(m, 1.5, 1)), "`u` must be"),
    list(quote(qv_from_unit(m, 0.5, "c")), "`variable` must be one of a, b"),
    list(quote(qv_from_unit(m, 0.5, 3)), "`variable` must be")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})
