test_that("log-sum-exp handles infinities as probabilities of zero", {
  pr <- probe()
  expect_equal(pr$probe_lse(c(-Inf, -Inf, -Inf)), -Inf)
  expect_equal(pr$probe_lse(c(0, -Inf, -Inf)), 0)
  expect_equal(pr$probe_lse(log(c(1, 2, 3))), log(6))
  expect_equal(pr$probe_lse(c(-1000, -1000, -Inf)), -1000 + log(2))
  expect_equal(pr$probe_log_sum_exp(c(-Inf, 0), "refuse"), 0)
  expect_equal(pr$probe_log_sum_exp(-3.25, "refuse"), -3.25)
  for (w in list(c(-Inf, -Inf), c(0, Inf), c(NaN, 1), numeric(0))) {
    expect_error(pr$probe_log_sum_exp(w, "refuse"), "Non-finite particle or proposal weights.",
                 fixed = TRUE)
  }
})

test_that("one log-sum-exp serves the messages, the search's weights and the exact sum", {
  pr <- probe()
  # Each row: the values, then the result under "through", "carry" and
  # "refuse" (NA for the error).
  cases <- list(
    list(log(c(1, 2, 3, 4)), log(10), log(10), log(10)),
    list(c(-Inf, -Inf, -Inf), -Inf, -Inf, NA),
    list(numeric(0), -Inf, -Inf, NA),
    list(c(0, Inf, 1), NaN, Inf, NA),
    list(c(1, NaN, 2), NaN, NaN, NaN),
    list(c(NaN, 1, 2), NaN, NaN, NA),
    list(c(-Inf, NaN), -Inf, NaN, NA)
  )
  for (case in cases) {
    w <- case[[1]]
    expect_equal(pr$probe_log_sum_exp(w, "through"), case[[2]], tolerance = 1e-14)
    expect_equal(pr$probe_log_sum_exp(w, "carry"), case[[3]], tolerance = 1e-14)
    if (is.na(case[[4]]) && !is.nan(case[[4]])) {
      expect_error(pr$probe_log_sum_exp(w, "refuse"), "Non-finite particle or proposal weights.",
                   fixed = TRUE)
    } else {
      expect_equal(pr$probe_log_sum_exp(w, "refuse"), case[[4]])
    }
  }
  # The three states' sum is the same rule.
  u <- c(-2.5, 0.75, -40)
  expect_identical(pr$probe_lse(u), pr$probe_log_sum_exp(u, "through"))
})

test_that("emission compares the children's counts with the cut's width", {
  pr <- probe()
  prior <- engine_prior(precision = 2)
  expect_equal(pr$probe_emission(0L, 0L, 0L, 0L, 0.5, prior), c(0, 0, 0))
  em <- pr$probe_emission(2L, 0L, 2L, 2L, 0.5, prior)
  expect_equal(em, log(c(16 / 9, 8 / 15, 8 / 15)), tolerance = 1e-12)
  # Wrapped count sums stay defined: a huge count gives a number, not a crash.
  expect_type(pr$probe_emission(.Machine$integer.max, 5L, 1L, 1L, 0.5, prior), "double")
})

test_that("a one-leaf tree has evidence zero and null probability one", {
  fit <- fixed_call(matrix(0L, 1, 2), matrix(c(5L, 7L), 1), 0.5, 0L)
  expect_equal(fit$log_evidence, 0, tolerance = 1e-12)
  expect_identical(fit$prob_null, 1)
  expect_equal(nrow(fit$tree), 1)
})

test_that("a one-split tree is scored exactly", {
  prior <- engine_prior(gamma = 0.5, beta = 4, prune = 0.1, precision = 2)
  children <- rbind(c(2L, 3L), c(0L, 0L), c(0L, 0L))
  counts <- rbind(c(2L, 2L), c(2L, 0L), c(0L, 2L))
  fit <- fixed_call(children, counts, rep(0.5, 3), c(0L, 1L, 1L), prior)
  em <- log(c(16 / 9, 8 / 15, 8 / 15))
  root <- log(c(0.45, 0.45, 0.1))
  # Leaves send zero messages, so the root's inside vector is its emission.
  evidence <- log(sum(exp(root + em)))
  expect_equal(fit$log_evidence, evidence, tolerance = 1e-12)
  expect_equal(fit$prob_null, sum(exp(root[2:3] + em[2:3])) / exp(evidence), tolerance = 1e-12)
  expect_equal(fit$tree$prob_difference[1], exp(root[1] + em[1] - evidence), tolerance = 1e-12)
})

test_that("a prior without differ never gives a null probability above one", {
  children <- rbind(c(2L, 3L), c(4L, 5L), c(0L, 0L), c(0L, 0L), c(0L, 0L))
  counts <- rbind(c(50L, 50L), c(40L, 10L), c(10L, 40L), c(30L, 2L), c(10L, 8L))
  for (prune in c(0, 0.1, 0.5)) {
    fit <- fixed_call(children, counts, rep(0.5, 5), c(0L, 1L, 1L, 2L, 2L),
                      engine_prior(gamma = 0, prune = prune))
    expect_lte(fit$prob_null, 1)
    expect_equal(fit$prob_null, 1, tolerance = 1e-12)
    expect_equal(fit$tree$prob_difference[1:2], c(0, 0))
  }
})

test_that("posterior state probabilities agree with brute-force enumeration", {
  # Two levels of cuts: enumerate all 3^5 state assignments of the tree.
  prior <- engine_prior(gamma = 0.6, beta = 1.5, prune = 0.2, precision = 3)
  children <- rbind(c(2L, 3L), c(4L, 5L), c(0L, 0L), c(0L, 0L), c(0L, 0L))
  counts <- rbind(c(30L, 20L), c(20L, 6L), c(10L, 14L), c(15L, 1L), c(5L, 5L))
  fraction <- c(0.4, 0.7, 0.5, 0.5, 0.5)
  depth <- c(0L, 1L, 1L, 2L, 2L)
  fit <- fixed_call(children, counts, fraction, depth, prior)

  pr <- probe()
  tables <- pr$probe_prior(prior)
  em <- list(pr$probe_emission(20L, 6L, 30L, 20L, 0.4, prior),
             pr$probe_emission(15L, 1L, 20L, 6L, 0.7, prior))
  parent <- c(NA, 1, 1, 2, 2)
  states <- as.matrix(expand.grid(rep(list(1:3), 5)))
  log_joint <- apply(states, 1, function(s) {
    total <- tables$root_prior[s[1]]
    for (v in 2:5) total <- total + tables$transitions[[depth[v] + 1]][s[parent[v]], s[v]]
    total + em[[1]][s[1]] + em[[2]][s[2]]
  })
  joint <- exp(log_joint)
  expect_equal(fit$log_evidence, log(sum(joint)), tolerance = 1e-10)
  null <- states[, 1] != 1 & states[, 2] != 1
  expect_equal(fit$prob_null, sum(joint[null]) / sum(joint), tolerance = 1e-10)
  expect_equal(fit$tree$prob_difference[1:2],
               c(sum(joint[states[, 1] == 1]), sum(joint[states[, 2] == 1])) / sum(joint),
               tolerance = 1e-10)
})

test_that("the exact sum's tabulated emission is the model's emission", {
  pr <- probe()
  # Each row: left counts, cell counts, grid position (0-based), precision.
  cases <- rbind(c(0, 0, 10, 12, 0, 2), c(3, 9, 10, 12, 7, 2), c(10, 0, 10, 12, 14, 0.5),
                 c(5, 6, 10, 12, 3, 150), c(0, 0, 0, 0, 7, 2), c(40, 2, 50, 60, 11, 1e4))
  for (i in seq_len(nrow(cases))) {
    k <- cases[i, ]
    prior <- engine_prior(precision = k[6])
    em <- pr$probe_tabulated_emission(k[1], k[2], k[3], k[4], k[5], prior, 200L)
    expect_true(em$tabulated)
    expect_equal(em$exact_sum, em$model, tolerance = 1e-10)
  }
  # Past the tables' precision the model's own emission is used, bit for bit.
  em <- pr$probe_tabulated_emission(3L, 9L, 10L, 12L, 7L, engine_prior(precision = 2e6), 200L)
  expect_false(em$tabulated)
  expect_identical(em$exact_sum, em$model)
})
