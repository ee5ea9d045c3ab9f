# The analysis of each variable alone, and the default that combines it with
# the trees on the variables and on the principal components.

# Four independent variables; sample 2 has a wider spread in `c` only.
wider_c <- function(n = 150, seed = 7) {
  set.seed(seed)
  x <- matrix(rnorm(2 * n * 4), ncol = 4, dimnames = list(NULL, c("a", "b", "c", "d")))
  g <- rep(0:1, each = n)
  x[g == 1, "c"] <- x[g == 1, "c"] * 2.5
  list(x = x, g = g)
}

fit_wider <- function(directions = "all", ...) {
  d <- wider_c()
  set.seed(1)
  quorvel(d$x, group = d$g, directions = directions, control = qv_control(particles = 20),
          permutations = 0, ...)
}

mean_bf <- function(l) max(l) + log(mean(exp(l - max(l))))

test_that("each variable is searched alone and read as one mixture", {
  fit <- fit_wider()
  a <- fit$analyses
  expect_named(a, c("axes", "components", "variables"))
  each <- a$variables$each
  expect_identical(each$variable, c("a", "b", "c", "d"))
  expect_identical(a$variables$variable, "c")
  expect_identical(which.max(each$log_bf), 3L)
  # The family's factor is the mean of the variables' factors, its prior
  # null the mean of theirs.
  expect_equal(a$variables$log_bf, mean_bf(each$log_bf))
  expect_equal(a$variables$prior_null, mean(each$prior_null))
  # The default's factor is the mean of the three analyses' factors.
  lbf <- vapply(a, `[[`, 0, "log_bf")
  expect_equal(fit$log_bf, mean_bf(lbf))
  expect_equal(fit$prior_null, mean(vapply(a, `[[`, 0, "prior_null")))
  # One variable's analysis is the fit of that variable alone.
  d <- wider_c()
  alone <- quorvel(d$x[d$g == 0, "c", drop = FALSE], d$x[d$g == 1, "c", drop = FALSE],
                   control = qv_control(particles = 20), permutations = 0)
  expect_lt(alone$prob_null, 1e-3)
  expect_lt(each$prob_null[3], 1e-3)
})

test_that("the kept tree of the variables alone lies on its variable, in data units", {
  fit <- fit_wider()
  v <- fit$analyses$variables
  split <- v$cells$left > 0L
  expect_true(any(split))
  expect_true(all(v$cells$variable[split] == "c"))
  expect_true(all(v$search$tree$variable_id[split] == 3L))
  # Cuts in data units: within the range of variable c, and the cells'
  # counts add up to the samples.
  d <- wider_c()
  expect_true(all(v$cells$cut[split] > min(d$x[, "c"]) & v$cells$cut[split] < max(d$x[, "c"])))
  expect_identical(c(v$cells$n1[1], v$cells$n2[1]), c(150L, 150L))
  # Importance over its particles falls on c alone.
  imp <- v$importance
  expect_identical(imp$variable[1], "c")
  expect_true(all(imp$expected_differ[imp$variable != "c"] == 0))
})

test_that("the reported tree is one of the two trees, whichever factor is largest", {
  # A shift of the second of three variables, where searching it alone
  # gives the largest factor.
  set.seed(6)
  x <- matrix(rnorm(600), ncol = 3, dimnames = list(NULL, c("p", "q", "r")))
  g <- rep(0:1, each = 100)
  x[g == 1, "q"] <- x[g == 1, "q"] + 0.6
  fit <- quorvel(x, group = g, control = qv_control(particles = 20), permutations = 0)
  lbf <- vapply(fit$analyses, `[[`, 0, "log_bf")
  expect_identical(names(which.max(lbf)), "variables")
  expect_identical(fit$reported, names(which.max(lbf[c("axes", "components")])))
  expect_identical(fit$cells, fit$analyses[[fit$reported]]$cells)
  out <- capture.output(print(fit))
  expect_true(any(grepl("on each variable alone .* \\(largest: q ", out)))
  expect_false(any(grepl("Cells from the analysis on each variable alone", out, fixed = TRUE)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit))
})

test_that("permutations re-run every variable alone under each relabelling", {
  d <- wider_c(n = 40)
  set.seed(3)
  fit <- quorvel(d$x, group = d$g, control = qv_control(particles = 10), permutations = 5)
  expect_named(fit$permuted, c("prob_null", "log_bf", "log_bf_axes", "log_bf_components",
                               "log_bf_variables"))
  p <- fit$permuted
  for (i in seq_len(nrow(p))) {
    expect_equal(p$log_bf[i], mean_bf(c(p$log_bf_axes[i], p$log_bf_components[i],
                                       p$log_bf_variables[i])))
  }
  set.seed(3)
  again <- quorvel(d$x, group = d$g, control = qv_control(particles = 10), permutations = 5)
  expect_identical(again$permuted, fit$permuted)
  # Tied values are placed again under each relabelling for the variables
  # alone too: rounded data permute without error and give finite factors.
  r <- round(d$x)
  set.seed(4)
  tied <- quorvel(r, group = d$g, control = qv_control(particles = 10), permutations = 3)
  expect_true(all(is.finite(tied$permuted$log_bf_variables)))
})

test_that("a single variable is analysed once, whatever the directions", {
  d <- wider_c()
  for (directions in c("all", "both", "axes", "components")) {
    set.seed(1)
    fit <- quorvel(d$x[, "c", drop = FALSE], group = d$g, directions = directions,
                   control = qv_control(particles = 10), permutations = 0)
    expect_named(fit$analyses, "axes")
  }
})

test_that("large or wide data leave each variable alone out of the default", {
  families <- quorvel:::analysis_families
  expect_identical(families("all", 8L), c("axes", "components", "variables"))
  expect_identical(families("all", 10L), c("axes", "components", "variables"))
  expect_identical(families("all", 11L), c("axes", "components"))
  expect_identical(families("all", 8L, large = TRUE), c("axes", "components"))
  expect_identical(families("both", 8L), c("axes", "components"))
  expect_identical(families("axes", 8L, large = TRUE), "axes")
  expect_identical(families("all", 1L), "axes")
  # At 1e6 values (rows times variables) the fit runs the two trees only.
  set.seed(9)
  x <- matrix(rnorm(1e6), ncol = 2)
  g <- rep(0:1, each = 2.5e5)
  fit <- quorvel(x, group = g, control = qv_control(particles = 5), permutations = 0)
  expect_named(fit$analyses, c("axes", "components"))
})
