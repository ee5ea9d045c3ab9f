test_that("small searches replay exactly in a direct R version", {
  d <- unit_square_samples(40, seed = 2)
  cases <- list(
    list(engine_prior(max_depth = 3L, min_node = 6L, split_grid = 3L),
         engine_control(particles = 6L)),
    list(engine_prior(max_depth = 4L, min_node = 4L, split_grid = 4L, midpoint_spike = TRUE,
                      eta = 0.3),
         engine_control(particles = 5L, ess_threshold = 2, resample_power = 0.5)),
    list(engine_prior(max_depth = 3L, min_node = 5L, split_grid = 2L, gamma = 0.6, beta = 1.5,
                      prune = 0.05, precision = 5),
         engine_control(particles = 7L, ess_threshold = 0.9, resample_power = 0)),
    list(engine_prior(max_depth = 2L, min_node = 1L, split_grid = 5L, eta = 0),
         engine_control(particles = 1L, ess_threshold = 0))
  )
  for (case in cases) {
    set.seed(7)
    fit <- smc_call(d$x, d$group, case[[1]], case[[2]])
    after_engine <- runif(1)
    set.seed(7)
    ref <- ref_search(d$x, d$group, case[[1]], case[[2]])
    expect_identical(runif(1), after_engine)
    expect_equal(fit$weights, ref$weights, tolerance = 1e-9)
    expect_equal(fit$particle_null, ref$particle_null, tolerance = 1e-9)
    expect_equal(fit$particle_scores, ref$particle_scores, tolerance = 1e-9)
    expect_equal(fit$prob_null, ref$prob_null, tolerance = 1e-9)
    expect_equal(fit$log_evidence, ref$log_evidence, tolerance = 1e-9)
    expect_identical(c(fit$resamples, fit$proposals), c(ref$resamples, ref$proposals))
    expect_equal(unname(as.matrix(fit$trace[, -1])), unname(ref$trace), tolerance = 1e-9)
    best <- ref$best
    expect_identical(fit$tree$n1, as.integer(best$n1))
    expect_identical(fit$tree$n2, as.integer(best$n2))
    split <- best$left >= 0
    expect_identical(fit$tree$variable_id[split], as.integer(best$variable[split] + 1))
    expect_equal(fit$tree$cut_unit[split], best$cut[split])
  }
})
