# Analyses in directions other than the variables: the principal components
# of the standardised pooled data, alone or combined with the variables.

# Three variables sharing one strong factor; sample 2 moves along a - b, a
# thin direction that no variable follows.
thin_difference <- function(n = 150, seed = 11) {
  set.seed(seed)
  z <- rnorm(2 * n)
  x <- cbind(a = z + rnorm(2 * n, sd = 0.1), b = z + rnorm(2 * n, sd = 0.1),
             c = z + rnorm(2 * n, sd = 0.1))
  g <- rep(0:1, each = n)
  x[g == 1, "a"] <- x[g == 1, "a"] + 0.15
  x[g == 1, "b"] <- x[g == 1, "b"] - 0.15
  list(x = x, g = g)
}

fit_thin <- function(directions, ...) {
  d <- thin_difference()
  set.seed(1)
  quorvel(d$x, group = d$g, directions = directions,
          control = qv_control(particles = 20), ...)
}

test_that("a difference across correlated variables is found only by a rotation", {
  axes <- fit_thin("axes")
  comp <- fit_thin("components")
  both <- fit_thin("both")
  expect_gt(axes$prob_null_prior_odds, 0.5)
  expect_lt(comp$prob_null, 1e-6)
  expect_lt(both$prob_null, 1e-6)
  expect_identical(both$reported, "components")
  # The cut that tells the samples apart is on the component of a - b.
  top <- qv_regions(both)[1, ]
  loadings <- both$components$loadings[, top$variable]
  expect_gt(abs(loadings[["a"]] - loadings[["b"]]), 1)
})

test_that("the directions do not depend on the labels", {
  d <- thin_difference(n = 60)
  control <- qv_control(particles = 10)
  set.seed(2)
  fit <- quorvel(d$x, group = d$g, control = control)
  relabelled <- quorvel(d$x, group = sample(d$g), control = control)
  expect_identical(fit$components, relabelled$components)
  # Nor on the order of the rows.
  o <- sample(nrow(d$x))
  reordered <- quorvel(d$x[o, ], group = d$g[o], control = control)
  expect_equal(reordered$components$loadings, fit$components$loadings)
})

test_that("the permutation test re-runs both analyses under each relabelling", {
  d <- thin_difference(n = 60)
  set.seed(3)
  fit <- quorvel(d$x, group = d$g, control = qv_control(particles = 10), permutations = 4,
                 directions = "both")
  expect_named(fit$permuted, c("prob_null_prior_odds", "log_bf", "log_bf_axes",
                               "log_bf_components"))
  # Each relabelling's factors are combined as the fit's are.
  combine <- quorvel:::combine_evidence
  for (i in seq_len(nrow(fit$permuted))) {
    parts <- lapply(fit$permuted[i, c("log_bf_axes", "log_bf_components")],
                    function(l) list(log_bf = l, prior_null = 0.5))
    expect_identical(fit$permuted$log_bf[i], combine(parts)$log_bf)
  }
  expect_identical(fit$p_value, quorvel:::permutation_p_value(
    fit$prob_null_prior_odds, fit$permuted$prob_null_prior_odds))
  axes <- quorvel(d$x, group = d$g, control = qv_control(particles = 10), permutations = 4,
                  directions = "axes")
  expect_named(axes$permuted, c("prob_null_prior_odds", "log_bf"))
})

test_that("two analyses combine as the mean of their Bayes factors", {
  both <- fit_thin("both")
  a <- both$analyses
  expect_named(a, c("axes", "components"))
  combined <- quorvel:::combine_evidence(a)
  expect_identical(unname(both[c("prob_null_prior_odds", "log_bf", "prior_null")]),
                   unname(combined))
  # The headline: P(same distribution) at even prior odds.
  expect_identical(both$prob_null, stats::plogis(-combined$log_bf))
  # Each analysis alone is what the single-space fit reports.
  axes <- fit_thin("axes")
  expect_equal(a$axes$log_bf, axes$log_bf)
  expect_equal(a$axes$prob_null, axes$prob_null_prior_odds)
  expect_null(axes$components)
  expect_named(axes$analyses, "axes")
})

test_that("cells in directions carry the directions' loadings in data units", {
  fit <- fit_thin("both")
  cells <- qv_cells(fit, "split")
  expect_true(all(cells$variable %in% paste0("PC", 1:3)))
  dirs <- qv_directions(fit)
  expect_named(dirs, c("direction", "variable", "loading", "coefficient", "center",
                       "scale", "intercept"))
  # The coefficients per data unit give the scores the search cut.
  d <- thin_difference()
  for (k in paste0("PC", 1:3)) {
    t <- dirs[dirs$direction == k, ]
    score <- drop(d$x[, t$variable] %*% t$coefficient) + t$intercept[1]
    expect_equal(score, unname(fit$data[, k]))
  }
  expect_equal(colSums(fit$components$loadings^2), c(PC1 = 1, PC2 = 1, PC3 = 1))
  # A cell's counts follow from the scores and the cut.
  top <- qv_regions(fit)[1, ]
  root <- cells[cells$node_id == top$node_id, ]
  expect_equal(sum(fit$data[, top$variable] <= top$cut), root$left_n1 + root$left_n2)
  out <- capture.output(print(fit))
  expect_true(any(grepl(sprintf("^  %s = [0-9.-]+ z\\(", top$variable), out)))
  expect_true(any(grepl("principal components", out)))
  expect_true(any(grepl("Directions", capture.output(summary(fit)))))
})

test_that("a direction is written by its loadings, largest first, then in data units", {
  directions <- function(loadings, center, scale) {
    l <- matrix(loadings, dimnames = list(names(center), "PC1"))
    structure(list(center = center, scale = scale, loadings = l, sdev = 1),
              class = "qv_components")
  }
  # Coefficients 0.18, -0.96 and 0.2 per unit; intercept -(1.8 - 1.92).
  three <- directions(c(0.36, -0.48, 0.8), c(a = 10, b = 2, c = 0), c(a = 2, b = 0.5, c = 4))
  # Eight variables: the six largest loadings are written, the rest counted.
  eight <- directions(c(1, -2, 3, -4, 5, 6, 7, 8) / sqrt(204), setNames(rep(0, 8), letters[1:8]),
                      setNames(rep(2, 8), letters[1:8]))
  cases <- list(
    list(three, c("PC1 = 0.8 z(c) - 0.48 z(b) + 0.36 z(a)", "    = 0.2 c - 0.96 b + 0.18 a + 0.12")),
    list(eight, c(paste("PC1 = 0.56 z(h) + 0.49 z(g) + 0.42 z(f) + 0.35 z(e) - 0.28 z(d) + 0.21 z(c)",
                        "+ ... (2 more)"),
                  paste("    = 0.28 h + 0.245 g + 0.21 f + 0.175 e - 0.14 d + 0.105 c",
                        "+ ... (2 more) + 0")))
  )
  for (case in cases) {
    expect_identical(component_formula(components_table(case[[1]]), "PC1"), case[[2]])
  }
})

test_that("regions, importance and plots work for directions", {
  fit <- fit_thin("both")
  regions <- qv_regions(fit)
  expect_gt(nrow(regions), 0)
  expect_match(regions$region[nrow(regions)], "PC|whole space")
  imp <- qv_importance(fit)
  expect_setequal(imp$variable, paste0("PC", 1:3))
  expect_identical(imp$variable[1], regions$variable[1])
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  for (type in c("partition", "importance", "diagnostics")) {
    expect_identical(plot(fit, type = type), fit)
  }
  expect_identical(plot(fit, vars = c("PC3", "PC1"), scale = "unit"), fit)
  expect_s3_class(qv_rescore(fit), "qv_rescore")
})

test_that("one variable is analysed once, on its axis", {
  set.seed(4)
  x <- rnorm(80)
  y <- rnorm(80, 0.5)
  set.seed(5)
  both <- quorvel(x, y, control = qv_control(particles = 10))
  set.seed(5)
  axes <- quorvel(x, y, control = qv_control(particles = 10), directions = "axes")
  expect_null(both$components)
  expect_named(both$analyses, c("axes", "location"))
  expect_identical(both$analyses$axes[c("prob_null", "log_bf")],
                   axes$analyses$axes[c("prob_null", "log_bf")])
  expect_null(qv_directions(both))
})

test_that("`directions` is checked at the door", {
  x <- matrix(rnorm(40), ncol = 2)
  y <- matrix(rnorm(40), ncol = 2)
  for (bad in list("pca", c("axes", "both"), NA, 1, NULL)) {
    expect_error(quorvel(x, y, directions = bad), "`directions` must be one of")
  }
  expect_error(qv_directions(list()), "`fit`")
})

test_that("many groups pass `directions` on to every pair", {
  d <- thin_difference(n = 40)
  g <- rep(c("u", "v", "w"), length.out = nrow(d$x))
  set.seed(6)
  fits <- quorvel(d$x, group = g, directions = "components",
                  control = qv_control(particles = 10))$fits
  expect_true(all(vapply(fits, function(f) f$reported == "components", logical(1))))
})

test_that("analyses combine as the mean of their Bayes factors and of their prior nulls", {
  combine <- quorvel:::combine_evidence
  part <- function(log_bf, prior_null) {
    list(prob_null = NA_real_, log_bf = log_bf, prior_null = prior_null)
  }
  # Hand-worked: factors 1 and 3 average to 2; prior nulls 0.8 and 0.6 to
  # 0.7, so the posterior odds of the null are (0.7 / 0.3) / 2 and P(null)
  # is 7 / 13.
  two <- combine(list(part(0, 0.8), part(log(3), 0.6)))
  expect_equal(two$log_bf, log(2))
  expect_equal(two$prior_null, 0.7)
  expect_equal(two$prob_null, 7 / 13)
  # Factors 2, 4 and 6 average to 4; at even prior odds P(null) is 1 / 5.
  three <- combine(list(part(log(2), 0.5), part(log(4), 0.5), part(log(6), 0.5)))
  expect_equal(three$log_bf, log(4))
  expect_equal(three$prob_null, 0.2)
  # On very large data one analysis can put its posterior null at exactly 0:
  # an infinite factor decides the mean, without NaN.
  expect_identical(combine(list(part(Inf, 0.8), part(12, 0.8)))[c("log_bf", "prob_null")],
                   list(log_bf = Inf, prob_null = 0))
  expect_identical(combine(list(part(-Inf, 0.8), part(-Inf, 0.8)))[c("log_bf", "prob_null")],
                   list(log_bf = -Inf, prob_null = 1))
  # One analysis answers alone, its own posterior kept.
  expect_identical(combine(list(list(prob_null = 0.3, log_bf = 1, prior_null = 0.6))),
                   list(prob_null = 0.3, log_bf = 1, prior_null = 0.6))
  # With prior weights, the weighted means: factors 1 and 3 at weights 1/4
  # and 3/4 give 2.5. An analysis without a prior null of its own (NA)
  # leaves the prior to the others: 0.8, so P(null) is 4 / (4 + 2.5).
  weighted <- function(log_bf, prior_null, weight) c(part(log_bf, prior_null), weight = weight)
  mixed <- combine(list(weighted(0, 0.8, 0.25), weighted(log(3), NA, 0.75)))
  expect_equal(mixed$log_bf, log(2.5))
  expect_equal(mixed$prior_null, 0.8)
  expect_equal(mixed$prob_null, 4 / 6.5)
  # Prior nulls average at the weights of the analyses that have one.
  three <- combine(list(weighted(0, 0.9, 1 / 6), weighted(0, 0.6, 1 / 3), weighted(0, NA, 1 / 2)))
  expect_equal(three$prior_null, 0.7)
  expect_equal(three$log_bf, 0)
  # Equal weights are the plain means, to the last digit.
  equal <- list(weighted(0.3, 0.8, 1 / 3), weighted(1.7, 0.85, 1 / 3), weighted(-2, 0.9, 1 / 3))
  expect_identical(combine(equal), combine(lapply(equal, `[`, c("prob_null", "log_bf", "prior_null"))))
})

test_that("the units of the data never matter", {
  make <- function(seed, d) {
    set.seed(seed)
    list(x = matrix(rnorm(100 * d), ncol = d), y = matrix(rnorm(100 * d, 0.5), ncol = d))
  }
  # Two variables load equally on both components, up to rounding that
  # changes with the units: the sign of a component must not follow it.
  samples <- list(three = make(2, 3), two = make(8, 2), two_b = make(10, 2))
  log_bfs <- function(s, k) {
    set.seed(1)
    fit <- quorvel(s$x * k, s$y * k, control = qv_control(particles = 20), permutations = 0)
    c(all = fit$log_bf, vapply(fit$analyses, `[[`, numeric(1), "log_bf"))
  }
  # Squares overflow beyond 1e154 and vanish below 1e-154.
  cases <- expand.grid(data = names(samples), k = c(1e154, 1e200, 1e300, 1e-300),
                       stringsAsFactors = FALSE)
  plain <- lapply(samples, log_bfs, k = 1)
  for (i in seq_len(nrow(cases))) {
    s <- cases$data[i]
    expect_identical(log_bfs(samples[[s]], cases$k[i]), plain[[s]],
                     info = paste(s, format(cases$k[i])))
  }
})
