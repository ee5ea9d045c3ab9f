# The fit as R users expect it: test-result view, tidy frames, formula
# conventions, labels and messages, settings printed, fixed trees checked.

quick <- qv_control(particles = 15)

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
  expect_output(print(h), "Two-sample comparison on partition trees, permutation p-value",
                fixed = TRUE)
  set.seed(2)
  plain <- as.htest(quorvel(d[1:60, 1:2], d[61:120, 1:2], control = quick))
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

test_that("the formula takes subset, na.action and one grouping, like model.frame", {
  aq <- airquality[airquality$Month %in% c(5, 8), ]
  set.seed(4)
  a <- quorvel(Ozone + Temp ~ Month, data = airquality, subset = Month %in% c(5, 8),
               na.action = na.omit, control = quick)
  keep <- stats::complete.cases(aq[, c("Ozone", "Temp")])
  set.seed(4)
  b <- quorvel(aq[keep, c("Ozone", "Temp")], group = aq$Month[keep], control = quick)
  expect_identical(a$search, b$search)
  expect_identical(a$labels, c("Month = 5", "Month = 8"))
  # Without na.action, rows with NA are handled by na_action.
  set.seed(4)
  c2 <- quorvel(cbind(Ozone, Temp) ~ Month, data = airquality, subset = Month %in% c(5, 8),
                na_action = "drop", control = quick)
  expect_identical(c2$search, a$search)
  expect_identical(unname(c2$dropped), c(5L, 5L, 0L))
  cases <- list(
    list(quote(quorvel(mpg ~ vs + am, data = mtcars)),
         "the right side of the formula must be one grouping variable, as in `y ~ g`, not `vs + am`"),
    list(quote(quorvel(mpg ~ gear, data = mtcars, subset = gear == 4)),
         "the grouping `gear` must have at least two distinct values, not 1"),
    list(quote(quorvel(Ozone ~ Month, data = airquality, subset = Month %in% c(5, 8))),
         "the formula's variables must be free of NA, NaN and infinite values (10 rows)"),
    list(quote(quorvel(cbind(mpg, am) ~ vs, data = mtcars[mtcars$am == 1, ])),
         "the formula's variables must have no constant column"),
    list(quote(quorvel(. ~ g, data = data.frame(a = 1:4, s = letters[1:4], g = c(1, 1, 2, 2)))),
         "the formula's variables must be numeric; not numeric: `s`"),
    list(quote(quorvel(mpg ~ vs, data = list(mpg = 1))), "`data` must be a data frame")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("messages name columns, samples and groups plainly", {
  x <- matrix(rnorm(20), 10, dimnames = list(NULL, c("a", "a")))
  expect_error(quorvel(x, x), "`x` must have distinct column names; repeated: `a`", fixed = TRUE)
  set.seed(5)
  d <- data.frame(v = c(rnorm(30), NA, rnorm(30, 2), NA, NA), g = rep(7:8, c(31, 32)))
  fit <- quorvel(v ~ g, data = d, na_action = "drop", control = quick)
  expect_output(print(fit), "Dropped rows with NA, NaN or infinite values: 3 (1 from g = 7, 2 from g = 8)",
                fixed = TRUE)
  expect_output(print(fit), "Samples: g = 7 (n = 30) and g = 8 (n = 30)", fixed = TRUE)
})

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

test_that("a fixed tree must be one tree with depths and counts that add up", {
  ok <- list(children = rbind(c(2, 3), c(4, 5), c(0, 0), c(0, 0), c(0, 0)),
             counts = rbind(c(20, 20), c(12, 8), c(8, 12), c(6, 2), c(6, 6)),
             fraction = rep(0.5, 5), depth = c(0, 1, 1, 2, 2))
  expect_true(is.finite(do.call(qv_fixed, ok)$prob_null))
  edit <- function(...) utils::modifyList(ok, list(...))
  cases <- list(
    list(edit(children = rbind(c(2, 3), c(3, 4), c(0, 0), c(0, 0), c(0, 0))),
         "`children` must describe one tree: row 3 is a child of rows 1 and 2"),
    list(edit(children = rbind(c(2, 2), c(0, 0), c(0, 0), c(0, 0), c(0, 0))),
         "`children` must describe one tree: row 1 names row 2 as both children"),
    list(edit(children = rbind(c(2, 3), c(0, 0), c(0, 0), c(0, 0), c(0, 0))),
         "`children` must describe one tree: row 4 is no row's child"),
    list(edit(children = rbind(c(2, 3), c(0, 5), c(0, 0), c(0, 0), c(0, 0))),
         "`children` must describe one tree: row 2 has a right child but no left child"),
    list(edit(children = rbind(c(2, 3), c(4, 6), c(0, 0), c(0, 0), c(0, 0))),
         "row 2 names row 6 as a child, but there are 5 rows"),
    list(edit(children = rbind(c(2, 3), c(4, 5), c(2, 1), c(0, 0), c(0, 0))),
         "children must come after their parent"),
    list(edit(depth = c(0, 1, 2, 2, 2)),
         "`depth` of row 3 must be one more than that of its parent, row 1"),
    list(edit(depth = c(1, 2, 2, 3, 3)), "`depth` of row 1, the root, must be 0"),
    list(edit(counts = rbind(c(20, 20), c(12, 8), c(8, 12), c(6, 2), c(6, 5))),
         "`counts` of rows 4 and 5 must add up to those of their parent, row 2"),
    list(edit(counts = rbind(c(2e9, 1e9), c(1e9, 5e8), c(1e9, 5e8), c(5e8, 2e8), c(5e8, 3e8))),
         "`counts` of row 1 must total at most 2147483647"),
    list(edit(depth = c(0, 1, 1, 2, 2.5)), "`depth` must be whole numbers")
  )
  for (case in cases) {
    expect_error(do.call(qv_fixed, case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  }
})

test_that("a non-finite evidence is never reported as certainty of the null", {
  children <- rbind(c(2L, 3L), c(0L, 0L), c(0L, 0L))
  counts <- rbind(c(4L, 4L), c(4L, 0L), c(0L, 4L))
  # A prior edited past the checks of qv_prior(): the engine scores it NaN
  # and reports a null probability of 1 ...
  bad <- utils::modifyList(unclass(qv_prior(max_depth = 3, min_node = 2, precision = 2, eta = 0)),
                           list(prune = NaN))
  raw <- .Call(quorvel:::`_quorvel_qv_fixed_cpp`, children, counts, rep(0.5, 3), c(0L, 1L, 1L), bad)
  expect_false(is.finite(raw$log_evidence))
  expect_identical(raw$prob_null, 1)
  # ... which the R layer turns into NA with a warning.
  expect_warning(shown <- quorvel:::null_unless_finite(raw), "the log evidence is not finite")
  expect_true(is.na(shown$prob_null))
})

test_that("the package has a citation without warnings", {
  expect_silent(cit <- citation("quorvel"))
  expect_match(format(cit, style = "text"), "quorvel", fixed = TRUE)
  expect_false(grepl("????", format(cit, style = "text"), fixed = TRUE))
})

test_that("probabilities print with four decimals, or in scientific form below 1e-4", {
  cases <- list(c(0.9634, "0.9634"), c(1, "1.0000"), c(2e-4, "0.0002"), c(4.9e-4, "0.0005"),
                c(5.2e-6, "5.2e-06"), c(NA, "NA"))
  for (case in cases) {
    expect_identical(quorvel:::format_prob(as.numeric(case[1])), case[2], info = case[2])
  }
})
