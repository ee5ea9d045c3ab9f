quick <- qv_control(particles = 10)

test_that("the formula refuses factors, logicals and dates as the default method does, naming them", {
  d <- data.frame(a = c(1.5, 2, 3, 4.5, 5, 6), l = c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE),
                  when = as.Date("2020-01-01") + 0:5, g = rep(1:2, 3))
  cases <- list(
    list(quote(quorvel(. ~ Type, data = CO2)),
         "the formula's variables must be numeric; not numeric: `Plant`, `Treatment`; name the numeric ones, as in `cbind(conc, uptake) ~ Type`"),
    list(quote(quorvel(cbind(uptake, Plant) ~ Type, data = CO2)),
         "the formula's variables must be numeric; not numeric: `Plant`"),
    list(quote(quorvel(uptake + Treatment ~ Type, data = CO2)),
         "the formula's variables must be numeric; not numeric: `Treatment`"),
    list(quote(quorvel(Plant ~ Type, data = CO2)),
         "the formula's variables must be numeric; not numeric: `Plant`"),
    list(quote(quorvel(cbind(a, l) ~ g, data = d)),
         "the formula's variables must be numeric; not numeric: `l`"),
    list(quote(quorvel(cbind(a, when, l) ~ g, data = d)),
         "the formula's variables must be numeric; not numeric: `when`, `l`"),
    list(quote(quorvel(. ~ g, data = d[, c("l", "g")])),
         "the formula's variables must be numeric; not numeric: `l`"),
    list(quote(quorvel(. ~ g, data = d[, "g", drop = FALSE])),
         "the formula's variables must be a data set with at least one column")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  # The default method says the same of the same columns.
  expect_error(quorvel(CO2[, c("Plant", "uptake")], group = CO2$Type),
               "not numeric: `Plant`", fixed = TRUE)
  # Without `.` there is no list of numeric columns to suggest.
  expect_error(quorvel(. ~ g, data = d[, c("l", "g")]), "must be numeric; not numeric: `l`$")
})

test_that("numeric columns of any form still pass, with the values of the data", {
  set.seed(2)
  fit <- quorvel(. ~ Type, data = CO2[, c("conc", "uptake", "Type")], control = quick)
  expect_identical(fit$mapping$variables, c("conc", "uptake"))
  expect_identical(unname(fit$data[, "uptake"]),
                   as.double(CO2$uptake[order(CO2$Type != "Quebec")]))
})

test_that("computed columns keep their expression as their name", {
  set.seed(3)
  fit <- quorvel(cbind(log(mpg), hp) ~ am, data = mtcars, control = quick)
  expect_identical(fit$mapping$variables, c("log(mpg)", "hp"))
  expect_identical(sort(unname(fit$data[, "log(mpg)"])), sort(log(mtcars$mpg)))
  expect_setequal(qv_importance(fit)$variable, c("log(mpg)", "hp"))
  cut_on <- fit$cells$variable[fit$cells$left > 0L]
  expect_true(all(cut_on %in% c("log(mpg)", "hp")))
  expect_false(any(grepl("^ <=", capture.output(summary(fit)))))

  names_of <- function(formula, data = mtcars) {
    quorvel(formula, data = data, control = quick, directions = "axes")$mapping$variables
  }
  cases <- list(
    list(log(mpg) ~ am, "log(mpg)"),
    list(log(mpg) + I(hp^2) ~ am, c("log(mpg)", "I(hp^2)")),
    # Formula operators inside cbind() are arithmetic.
    list(cbind(qsec - wt, hp) ~ am, c("qsec - wt", "hp")),
    list(cbind(lmpg = log(mpg), hp) ~ am, c("lmpg", "hp"))
  )
  for (case in cases) {
    expect_identical(names_of(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  fit <- quorvel(cbind(qsec - wt, hp) ~ am, data = mtcars, control = quick)
  expect_identical(fit$variables, c("qsec - wt", "hp"))
  # The components are written in terms of the named columns.
  expect_setequal(unique(qv_directions(fit)$variable), c("qsec - wt", "hp"))
  fit <- quorvel(cbind(qsec - wt, hp) ~ am, data = mtcars, control = quick, directions = "axes")
  expect_equal(sort(unname(fit$data[, "qsec - wt"])), sort(mtcars$qsec - mtcars$wt))
  expect_error(quorvel(cbind(mpg, mpg) ~ am, data = mtcars),
               "the formula's variables must have distinct column names; repeated: `mpg`",
               fixed = TRUE)
})

test_that("rows removed by the formula's na.action are recorded and printed like na_action's", {
  set.seed(8)
  omit <- quorvel(cbind(Ozone, Solar.R) ~ Month > 6, data = airquality, na.action = na.omit,
                  control = quick)
  set.seed(8)
  drop <- quorvel(cbind(Ozone, Solar.R) ~ Month > 6, data = airquality, na_action = "drop",
                  control = quick)
  expect_identical(omit$engine, drop$engine)
  expect_identical(omit$dropped, drop$dropped)
  expect_identical(sum(omit$dropped), sum(!complete.cases(airquality[, c("Ozone", "Solar.R")])))
  expect_output(print(omit), "Dropped rows with NA, NaN or infinite values: 42 (28 from Month > 6 = FALSE, 14 from Month > 6 = TRUE)",
                fixed = TRUE)
  # With subset, and many groups.
  many <- quorvel(Ozone ~ Month, data = airquality, subset = Month != 6, na.action = na.omit,
                  control = quick)
  per_month <- tapply(is.na(airquality$Ozone), airquality$Month, sum)[c("5", "7", "8", "9")]
  expect_identical(unname(many$dropped), c(as.integer(per_month), 0L))
  expect_output(print(many), "Dropped rows with NA, NaN or infinite values: 16 (", fixed = TRUE)
  # A missing group counts as such.
  d <- data.frame(a = c(1:10, 3), g = c(rep(1:2, 5), NA))
  expect_identical(unname(quorvel(a ~ g, data = d, na.action = na.omit, control = quick)$dropped),
                   c(0L, 0L, 1L))
})

test_that("empty samples and R's spellings get messages in the user's terms", {
  x <- data.frame(a = rnorm(10), b = rnorm(10))
  cases <- list(
    list(quote(quorvel(x, x[0, ])), "`y` must have at least two rows, not 0"),
    list(quote(quorvel(x[0, ], x)), "`x` must have at least two rows, not 0"),
    list(quote(quorvel(as.matrix(x), as.matrix(x)[0, ])), "`y` must have at least two rows, not 0"),
    list(quote(quorvel(x, x, na.action = na.omit)),
         "unknown argument: `na.action` (did you mean `na_action`?)"),
    list(quote(quorvel(x, group = rep(1:2, 5), na.action = na.omit)),
         "unknown argument: `na.action` (did you mean `na_action`?)")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})
