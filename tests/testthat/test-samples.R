# From the arguments to two samples: formula conventions, and messages that
# name the columns, samples and groups.

test_that("the formula takes subset, na.action and one grouping, like model.frame", {
  aq <- airquality[airquality$Month %in% c(5, 8), ]
  set.seed(4)
  a <- quorvel(Ozone + Temp ~ Month, data = airquality, subset = Month %in% c(5, 8),
               na.action = na.omit, control = quick)
  keep <- stats::complete.cases(aq[, c("Ozone", "Temp")])
  set.seed(4)
  b <- quorvel(aq[keep, c("Ozone", "Temp")], group = aq$Month[keep], control = quick)
  expect_identical(a$engine, b$engine)
  expect_identical(a$labels, c("Month = 5", "Month = 8"))
  # Without na.action, rows with NA are handled by na_action.
  set.seed(4)
  c2 <- quorvel(cbind(Ozone, Temp) ~ Month, data = airquality, subset = Month %in% c(5, 8),
                na_action = "drop", control = quick)
  expect_identical(c2$engine, a$engine)
  expect_identical(unname(c2$dropped), c(5L, 5L, 0L))
  cases <- list(
    list(quote(quorvel(mpg ~ vs + am, data = mtcars)),
         "the right side of the formula must be one grouping variable, as in `y ~ g`, not `vs + am`"),
    list(quote(quorvel(mpg ~ gear, data = mtcars, subset = gear == 4)),
         "the grouping `gear` must have at least two distinct values, not 1"),
    list(quote(quorvel(Ozone ~ Month, data = airquality, subset = Month %in% c(5, 8))),
         "the formula's variables must be free of NA, NaN and infinite values (10 rows)"),
    list(quote(quorvel(. ~ g, data = data.frame(a = 1:4 + 0.5, b = NA, g = c(1, 1, 2, 2)))),
         "column `b` of the formula's variables has no values: every entry is NA, NaN or infinite"),
    list(quote(quorvel(Ozone + Temp ~ Month, data = transform(airquality, Ozone = NA_real_),
                       na_action = "drop")),
         "column `Ozone` of the formula's variables has no values: every entry is NA, NaN or infinite"),
    list(quote(quorvel(cbind(mpg, am) ~ vs, data = mtcars[mtcars$am == 1, ])),
         "the formula's variables must have no constant column"),
    list(quote(quorvel(. ~ g, data = data.frame(a = 1:4, s = letters[1:4], g = c(1, 1, 2, 2)))),
         "the formula's variables must be numeric; not numeric: `s`"),
    list(quote(quorvel(mpg ~ vs, data = list(mpg = 1))), "`data` must be a data frame"),
    list(quote(quorvel(Hwt ~ Bwt, data = MASS::cats)),
         paste("the grouping `Bwt` has 20 distinct values and looks continuous: give two samples",
               "(such as `Bwt > median(Bwt)`), or a factor to compare every pair of its values"))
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
