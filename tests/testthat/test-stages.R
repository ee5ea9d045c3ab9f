# Progress along the stages of an analysis of large data.

test_that("a large analysis reports its stages, a small one stays silent", {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  updates <- function(expr) {
    seen <- list()
    withCallingHandlers(expr, progression = function(c) {
      if (identical(c$type, "update")) {
        seen[[length(seen) + 1L]] <<- list(amount = c$amount, message = paste(conditionMessage(c), collapse = ""))
      }
    })
    seen
  }
  set.seed(1)
  n <- 2.5e5                                   # 1e6 values in all: large
  x <- matrix(rnorm(2 * n), ncol = 2)
  y <- matrix(rnorm(2 * n, 0.2), ncol = 2)
  quick <- qv_control(particles = 5)
  seen <- updates(fit <- quorvel(x, y, control = quick, directions = "axes", permutations = 0))
  messages <- vapply(seen, `[[`, "", "message")
  amounts <- vapply(seen, `[[`, 0, "amount")
  expect_true(all(c("mapping the data to the unit cube",
                    "searching for partition trees on the variables",
                    "reporting the cells in data units") %in% messages))
  expect_identical(sum(amounts), 3)
  # No search per variable on large data: the table says how to get one.
  expect_false("scoring each variable alone" %in% messages)
  expect_error(qv_variables(fit), "not made on large data (1,000,000 values, 1,000,000 or more)",
               fixed = TRUE)
  # The permutations tick the same progressor after the stages.
  seen <- updates(quorvel(x[1:1000, ], y[1:1000, ], control = quick, permutations = 2,
                          directions = "axes"))
  expect_identical(sum(vapply(seen, `[[`, 0, "amount")), 2)
  expect_length(updates(quorvel(x[1:1000, ], y[1:1000, ], control = quick, permutations = 0)), 0)
})
