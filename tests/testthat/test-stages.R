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
                    "scoring each variable alone",
                    "reporting the cells in data units") %in% messages))
  expect_identical(sum(amounts), 4)
  # On large data each variable alone is scored on a tenth of the rows.
  expect_identical(qv_variables(fit)$rows, c(50000L, 50000L))
  # The permutations tick the same progressor after the stages.
  seen <- updates(quorvel(x[1:1000, ], y[1:1000, ], control = quick, permutations = 2,
                          directions = "axes"))
  expect_identical(sum(vapply(seen, `[[`, 0, "amount")), 2)
  expect_length(updates(quorvel(x[1:1000, ], y[1:1000, ], control = quick, permutations = 0)), 0)
})
