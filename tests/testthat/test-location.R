# The shift in location: its Bayes factor on the normal scores of the pooled
# ranks, its place among the analyses and what print says of it.

# The JZS log Bayes factor of a two-sample shift in d variables from the
# statistic T^2 (t^2 for one variable), integrated here by
# stats::integrate over g, as Rouder et al. (2009) write it for one
# variable, with the prior scaled by d for several (see shift_log_bf()).
jzs_integral <- function(t2, d, n1, n2, scale = sqrt(2) / 2) {
  n <- n1 + n2
  nu <- n - 2
  m <- n1 * n2 / n
  log_f <- function(g) {
    a <- m * g / d
    -d / 2 * log1p(a) + (nu + 1) / 2 * (log1p(t2 / nu) - log1p(t2 / (nu * (1 + a)))) +
      log(scale / sqrt(2 * pi)) - 1.5 * log(g) - scale^2 / (2 * g)
  }
  # On log(g), scaled by the integrand's peak.
  peak <- stats::optimize(function(u) -log_f(exp(u)) - u, c(-30, 30))
  top <- -peak$objective
  f <- function(u) exp(log_f(exp(u)) + u - top)
  top + log(stats::integrate(f, peak$minimum - 25, peak$minimum + 40, rel.tol = 1e-12,
                             subdivisions = 500L)$value)
}

# Van der Waerden scores of a vector without ties, and the pooled
# two-sample t statistic and Hotelling's T^2 on them.
vdw <- function(x) stats::qnorm(rank(x) / (length(x) + 1))
t_squared <- function(z, g) {
  unname(stats::t.test(z[g == 1], z[g == 0], var.equal = TRUE)$statistic^2)
}
hotelling <- function(z, g) {
  n1 <- sum(g == 0)
  n2 <- sum(g == 1)
  d <- colMeans(z[g == 1, , drop = FALSE]) - colMeans(z[g == 0, , drop = FALSE])
  within <- (stats::cov(z[g == 0, , drop = FALSE]) * (n1 - 1) +
               stats::cov(z[g == 1, , drop = FALSE]) * (n2 - 1)) / (n1 + n2 - 2)
  n1 * n2 / (n1 + n2) * drop(t(d) %*% solve(within, d))
}

shifted <- function(n1 = 40, n2 = 30, seed = 3) {
  set.seed(seed)
  x <- cbind(a = rnorm(n1), b = rexp(n1))
  y <- cbind(a = rnorm(n2, 0.7), b = rexp(n2))
  list(x = x, y = y, pooled = rbind(x, y), group = rep(0:1, c(n1, n2)))
}

test_that("the factor is the JZS integral of the t and Hotelling statistics on the normal scores", {
  for (case in list(list(n1 = 40, n2 = 30, seed = 3), list(n1 = 12, n2 = 15, seed = 8),
                    list(n1 = 200, n2 = 50, seed = 1))) {
    s <- do.call(shifted, case)
    fit <- quorvel(s$x, s$y, permutations = 0)
    loc <- fit$analyses$location
    z <- apply(s$pooled, 2, vdw)
    for (j in 1:2) {
      expect_equal(loc$each$log_bf[j], jzs_integral(t_squared(z[, j], s$group), 1, case$n1,
                                                    case$n2), tolerance = 1e-9,
                   info = paste(case$seed, j))
    }
    expect_equal(loc$joint, jzs_integral(hotelling(z, s$group), 2, case$n1, case$n2),
                 tolerance = 1e-9, info = case$seed)
    # Half a shift of one variable (each of the two a quarter), half of both.
    bf <- exp(c(loc$each$log_bf, loc$joint))
    expect_equal(loc$log_bf, log(mean(bf[1:2]) / 2 + bf[3] / 2), tolerance = 1e-12)
  }
  # Large statistics on many rows, where the integrand is narrow.
  set.seed(2)
  x <- rnorm(3000)
  y <- rnorm(2000, 0.4)
  fit <- quorvel(x, y, permutations = 0)
  z <- vdw(c(x, y))
  expect_equal(fit$analyses$location$log_bf,
               jzs_integral(t_squared(z, rep(0:1, c(3000, 2000))), 1, 3000, 2000),
               tolerance = 1e-9)
  # From 46341 rows per sample n1 * n2 is beyond the integers.
  set.seed(3)
  big <- quorvel:::location_factors(quorvel:::normal_scores(cbind(v = rnorm(1e5))),
                                    rep(0:1, each = 5e4))
  expect_true(is.finite(big$log_bf))
  expect_lt(big$log_bf, 0)
})

test_that("tied values share the mean score of their block of ranks", {
  scores <- quorvel:::normal_scores(cbind(v = c(3, 1, 2, 2, 5, 2)))
  grid <- stats::qnorm(1:6 / 7)
  rows <- attr(scores, "rows")
  by_row <- numeric(6)
  by_row[rows] <- scores[, "v"]
  tied <- mean(grid[2:4])
  expect_equal(by_row, c(grid[5], grid[1], tied, tied, grid[6], tied))
  # A variable that is a function of another has the same scores: no joint
  # factor, and the mixture is each variable alone.
  s <- shifted()
  twin <- cbind(s$pooled, c = exp(s$pooled[, "a"]))
  fit <- quorvel(twin, group = s$group, permutations = 0)
  loc <- fit$analyses$location
  expect_identical(loc$joint, NA_real_)
  expect_equal(loc$log_bf, log(mean(exp(loc$each$log_bf))))
})

test_that("the factor depends on the ranks only: units, monotone transforms, row order, sides", {
  s <- shifted()
  factors <- function(x, group) {
    loc <- quorvel(x, group = group, permutations = 0, directions = "all")$analyses$location
    c(log_bf = loc$log_bf, joint = loc$joint, loc$each$log_bf)
  }
  plain <- factors(s$pooled, s$group)
  rounded <- round(s$pooled, 1)            # with ties
  tied <- factors(rounded, s$group)
  shuffle <- sample(nrow(s$pooled))
  cases <- list(
    units = list(cbind(a = s$pooled[, "a"] * 1e6 - 3, b = s$pooled[, "b"] / 1e3), s$group, plain),
    monotone = list(cbind(a = exp(s$pooled[, "a"]), b = log(s$pooled[, "b"])), s$group, plain),
    rows = list(s$pooled[shuffle, ], s$group[shuffle], plain),
    swapped = list(s$pooled, 1L - s$group, plain),
    tied_rows = list(rounded[shuffle, ], s$group[shuffle], tied),
    tied_swapped = list(rounded, 1L - s$group, tied))
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(factors(case[[1]], case[[2]]), case[[3]], info = name)
  }
})

test_that("under a relabelling the factor is the analysis run on the relabelled data", {
  s <- shifted()
  location <- quorvel:::location_shift()
  for (data in list(s$pooled, round(s$pooled, 1))) {
    scores <- quorvel:::normal_scores(data)
    set.seed(9)
    for (b in 1:4) {
      relabelled <- sample(s$group)
      permuted <- quorvel:::relabelled_sums(location, scores, cbind(relabelled), NULL, NULL)
      refit <- quorvel(data, group = relabelled, permutations = 0)$analyses$location
      expect_identical(permuted$log_bf, refit$log_bf)
    }
  }
  # The permutation test runs it under every relabelling, at its weight.
  set.seed(4)
  fit <- quorvel(s$x, s$y, permutations = 9)
  expect_true(all(is.finite(fit$permuted$log_bf_location)))
  expect_gt(length(unique(fit$permuted$log_bf_location)), 1L)
})

test_that("half the prior weight is on the shift, half on the partitions", {
  weights <- function(...) {
    vapply(quorvel:::chosen_analyses(...), `[[`, numeric(1), "weight")
  }
  cases <- list(
    list("all", 5L, FALSE, c(1, 1, 1, 3) / 6),
    list("all", 12L, FALSE, c(1, 1, 2) / 4),
    list("all", 1L, FALSE, c(1, 1) / 2),
    list("all", 5L, TRUE, c(1, 1) / 2),
    list("both", 5L, FALSE, c(1, 1) / 2),
    list("axes", 5L, FALSE, 1))
  for (case in cases) {
    expect_equal(weights(case[[1]], case[[2]], case[[3]]), case[[4]],
                 info = paste(case[1:3], collapse = ", "))
  }
  # The fit's factor is the weighted mean of the analyses' factors.
  s <- shifted()
  fit <- quorvel(s$x, s$y, permutations = 0)
  a <- fit$analyses
  bf <- exp(vapply(a, `[[`, numeric(1), "log_bf"))
  w <- vapply(a, `[[`, numeric(1), "weight")
  expect_equal(fit$log_bf, log(sum(w * bf)))
  expect_equal(fit$prior_null, mean(vapply(a[1:3], `[[`, numeric(1), "prior_null")))
})

test_that("the shift's evidence counts while its analysis is never the reported tree", {
  analyses <- quorvel:::chosen_analyses("all", 3L)
  names(analyses) <- quorvel:::analysis_keys(analyses)
  found <- list(axes = list(log_bf = -1), components = list(log_bf = -1),
                each_variable = list(log_bf = -1, each = data.frame(log_bf = c(-1, -2, -3))),
                location = list(log_bf = 50))
  expect_identical(quorvel:::reported_analysis(analyses, found), "axes")
  # Where no tree's factor is known, the rule passes on to the next tree,
  # never to the shift.
  found$axes$log_bf <- NA
  expect_identical(quorvel:::reported_analysis(analyses, found), "components")
  # In a fit: the cells come from a tree, the shift's factor is in the
  # combined one and in the table of variables.
  s <- shifted(200, 200)
  fit <- quorvel(s$x, s$y, permutations = 0)
  expect_true(fit$reported %in% c("axes", "components", "each_variable"))
  expect_gt(fit$analyses$location$log_bf, fit$analyses$axes$log_bf)
  v <- qv_variables(fit)
  expect_identical(v$variable[1], "a")
  expect_identical(v$log_bf_location, fit$analyses$location$each$log_bf[match(v$variable,
                                                                             c("a", "b"))])
})

test_that("print reads a shift carried by the location analysis in data units", {
  s <- shifted(200, 200)
  fit <- quorvel(s$x, s$y, permutations = 0)
  out <- capture.output(print(fit))
  at <- grep("^Read as a shift in location", out)
  expect_length(at, 1L)
  shares <- quorvel:::evidence_shares(fit$analyses)
  expect_match(out[at], sprintf("(%s of the combined Bayes factor)",
                                quorvel:::format_percent(shares[["location"]])), fixed = TRUE)
  expect_identical(quorvel:::format_percent(c(0.5, 0.996, 1)), c("50%", ">99%", "100%"))
  expect_gte(shares[["location"]], 0.5)
  # Sample y lies higher in a: its median, x's, their difference and where
  # y's median falls among x.
  m1 <- median(s$x[, "a"])
  m2 <- median(s$y[, "a"])
  below <- round(100 * mean(s$x[, "a"] < m2))
  line <- out[at + 1L]
  expect_match(line, "^  a: y lies higher, median ")
  fmt <- function(v) format(signif(v, 4), digits = 4)
  expect_match(line, sprintf("median %s for y and %s for x (+%s), at x's %d", fmt(m2), fmt(m1),
                             fmt(m2 - m1), below), fixed = TRUE)
  expect_false(any(grepl("^  b: ", out[at + 1:2])))
  sm <- capture.output(summary(fit))
  expect_identical(sum(grepl("^Read as a shift in location", sm)), 1L)
  # The cells of the reported tree are printed as before, and the analyses'
  # lines give each prior weight.
  expect_true(any(grepl("^Most probable differences", out)))
  expect_true(any(grepl("on a shift in location .*, weight 1/2$", out)))
  # A difference of spread, not of location: no reading.
  set.seed(5)
  wide <- quorvel(cbind(a = rnorm(300)), cbind(a = rnorm(300, sd = 2)), permutations = 0)
  expect_gt(wide$log_bf, 2)
  expect_false(any(grepl("Read as a shift", capture.output(print(wide)))))
  # Nor on data that favour the null.
  set.seed(6)
  null <- quorvel(matrix(rnorm(200), 100), matrix(rnorm(200), 100), permutations = 0)
  expect_lt(null$log_bf, 0)
  expect_false(any(grepl("Read as a shift", capture.output(print(null)))))
})
