test_that("observations map to (rank - 0.5) / n, ties averaged or spread over their block", {
  x <- cbind(a = c(3, 1, 2, 2, 10, 2), b = c(-1, 5, 0, 0.5, 1e6, 7))
  m <- qv_mapping(x)
  avg <- qv_to_unit(m, x, ties = "average")
  expect_equal(avg[, "a"], (rank(x[, "a"]) - 0.5) / 6)
  expect_equal(avg[, "b"], (rank(x[, "b"]) - 0.5) / 6)
  set.seed(1)
  rnd <- qv_to_unit(m, x, ties = "random")
  # Every variable becomes the grid (1:n - 0.5) / n; the three 2s share ranks 2 to 4.
  expect_equal(sort(rnd[, "a"]), (1:6 - 0.5) / 6)
  expect_equal(sort(rnd[x[, "a"] == 2, "a"]), (2:4 - 0.5) / 6)
  expect_equal(rnd[, "b"], avg[, "b"])                 # no ties, no randomness
  orders <- replicate(30, order(qv_to_unit(m, x, ties = "random")[x[, "a"] == 2, "a"]),
                      simplify = FALSE)
  expect_gt(length(unique(orders)), 1)                 # the tie order is random...
  set.seed(1)
  expect_identical(qv_to_unit(m, x, ties = "random"), rnd)              # ...and reproducible
  expect_true(all(rnd > 0 & rnd < 1))
  # The map does not change under an increasing transformation.
  ea <- exp(x[, "a", drop = FALSE])
  expect_equal(qv_to_unit(qv_mapping(ea), ea, "average"), avg[, "a", drop = FALSE])
  # New values: the share of pooled values below, plus half of those equal.
  expect_equal(as.vector(qv_to_unit(m, cbind(c(0, 2, 2.5, 11), 0), "average")[, 1]),
               c(0, 2.5 / 6, 4 / 6, 1))
})

test_that("a cut mapped back to data units selects the same observations", {
  set.seed(11)
  x <- cbind(v = c(round(rnorm(60), 1), 5, 5, 5))     # many ties
  m <- qv_mapping(x)
  ux <- qv_to_unit(m, x)[, 1]
  cuts <- sort(c(seq(0.005, 0.995, by = 0.0137), ux))
  back <- qv_from_unit(m, cuts, "v")
  splits <- attr(back, "splits_ties")
  expect_true(any(splits) && !all(splits))
  for (k in seq_along(cuts)) {
    left <- ux <= cuts[k]
    if (splits[k]) {
      # Tied observations at the cut fall on either side; all others as mapped.
      expect_true(all(left[x[, 1] < back[k]]) && !any(left[x[, 1] > back[k]]))
      expect_true(any(left[x[, 1] == back[k]]) && !all(left[x[, 1] == back[k]]))
    } else {
      expect_identical(x[, 1] <= back[k], left, info = paste("cut", cuts[k]))
    }
  }
  expect_false(is.unsorted(back))
})

test_that("the cube's edges and cuts beyond the data map to the documented values", {
  m <- qv_mapping(cbind(z = c(1, 2, 4)))
  # positions of the data: 1/6, 1/2, 5/6
  expect_identical(as.vector(qv_from_unit(m, c(0, 0.1, 0.3, 0.6, 0.9, 1), 1)),
                   c(-Inf, -Inf, 1.5, 3, 4, Inf))
})

test_that("mapping arguments are checked", {
  m <- qv_mapping(cbind(a = 1:3, b = 3:1))
  cases <- list(
    list(quote(qv_mapping(cbind(c(1, NA)))), "`x` must be free of NA"),
    list(quote(qv_mapping(list(1, 2))), "`x` must be a numeric matrix"),
    list(quote(qv_to_unit(m, cbind(1))), "`x` must have 2 columns"),
    list(quote(qv_to_unit(list(), cbind(1, 2))), "`mapping` must be"),
    list(quote(qv_to_unit(m, cbind(1, 2), ties = "first")), "`ties` must be one of"),
    list(quote(qv_from_unit(m, 1.5, 1)), "`u` must be"),
    list(quote(qv_from_unit(m, 0.5, "c")), "`variable` must be one of a, b"),
    list(quote(qv_from_unit(m, 0.5, 3)), "`variable` must be")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})
