test_that("root prior and transition tables hold the model's probabilities", {
  p <- probe()$probe_prior(engine_prior(gamma = 0.5, beta = 4, prune = 0.1, max_depth = 2L))
  expect_equal(exp(p$root_prior), c(0.45, 0.45, 0.1), tolerance = 1e-12)
  expect_length(p$transitions, 3)
  expect_equal(p$transitions[[1]][1, ], p$root_prior, tolerance = 1e-12)
  expect_equal(p$transitions[[1]][2, ], p$root_prior, tolerance = 1e-12)
  t1 <- exp(p$transitions[[2]])
  expect_equal(t1[1, ], c(0.1125, 0.7875, 0.1), tolerance = 1e-12)
  expect_equal(t1[2, ], c(0.225, 0.675, 0.1), tolerance = 1e-12)
  expect_equal(t1[3, ], c(0, 0, 1))
  t2 <- exp(p$transitions[[3]])
  expect_equal(t2[1, ], c(0.028125, 0.871875, 0.1), tolerance = 1e-12)
  expect_equal(t2[2, ], c(0.1125, 0.7875, 0.1), tolerance = 1e-12)
})

test_that("degenerate priors give exact zeros and ones", {
  pr <- probe()
  no_prune <- pr$probe_prior(engine_prior(prune = 0, max_depth = 1L))
  expect_equal(no_prune$root_prior[3], -Inf)
  expect_equal(no_prune$transitions[[2]][1:2, 3], c(-Inf, -Inf))
  expect_equal(no_prune$transitions[[2]][3, ], c(-Inf, -Inf, 0))

  all_pruned <- pr$probe_prior(engine_prior(prune = 1, max_depth = 1L))
  expect_equal(all_pruned$root_prior[1:2], c(-Inf, -Inf))
  expect_equal(all_pruned$transitions[[2]][1:2, 1:2], matrix(-Inf, 2, 2))

  never_differ <- pr$probe_prior(engine_prior(gamma = 0, prune = 0.2, max_depth = 3L))
  for (t in never_differ$transitions) {
    expect_equal(t[, 1], rep(-Inf, 3))
    expect_equal(t[1:2, 2], rep(log(0.8), 2))
  }

  flat <- pr$probe_prior(engine_prior(beta = 1, gamma = 0.4, max_depth = 3L))
  expect_equal(flat$transitions[[2]][1, ], flat$transitions[[4]][1, ])
  expect_equal(exp(flat$transitions[[4]][2, 1]), 0.9 * 0.4 / 8, tolerance = 1e-12)

  expect_length(pr$probe_prior(engine_prior(max_depth = 0L))$transitions, 1)
})

test_that("settings are read by name and coerced like R does", {
  pr <- probe()
  shuffled <- rev(engine_prior(max_depth = 3))
  shuffled$extra <- "ignored"
  expect_identical(pr$probe_prior(shuffled), pr$probe_prior(engine_prior(max_depth = 3L)))
  spike <- function(value) pr$probe_prior(engine_prior(midpoint_spike = value))$midpoint_spike
  expect_true(spike(2L))
  expect_true(spike(NA))
  expect_false(spike(0))
})

test_that("tables are built only down to the depth a call can reach", {
  pr <- probe()
  expect_equal(pr$probe_table_count(engine_prior(max_depth = 1e9), 3L), 4)
  expect_equal(pr$probe_table_count(engine_prior(max_depth = 2L), 10L), 3)
  # A huge max_depth costs nothing in a real call either.
  fit <- fixed_call(matrix(0L, 1, 2), matrix(c(5L, 7L), 1), 0.5, 0L,
                    engine_prior(max_depth = 1e9))
  expect_equal(fit$prob_null, 1)
})

test_that("a defective prior list stops the call with the list's own message", {
  leaf <- list(matrix(0L, 1, 2), matrix(c(5L, 7L), 1), 0.5, 0L)
  call_with <- function(prior) do.call(fixed_call, c(leaf, list(prior)))
  cases <- list(
    list(unname(engine_prior()), "Object was created without names."),
    list(engine_prior()[-2], "Index out of bounds: [index='split_grid']."),
    list(engine_prior()[-c(2, 9)], "Index out of bounds: [index='split_grid']."),
    list(engine_prior(gamma = c(0.1, 0.2)), "Expecting a single value: [extent=2]."),
    list(engine_prior(eta = numeric(0)), "Expecting a single value: [extent=0]."),
    list(engine_prior(prune = "a"),
         "Not compatible with requested type: [type=character; target=double]."),
    list(engine_prior(max_depth = list(1)),
         "Not compatible with requested type: [type=list; target=integer]."),
    list(engine_prior(max_depth = -1L), "Invalid prior max_depth: it must be 0 or more.")
  )
  for (case in cases) {
    expect_error(call_with(case[[1]]), case[[2]], fixed = TRUE)
  }
})
