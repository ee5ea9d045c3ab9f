test_that("bad input stops with a message naming the argument", {
  s <- two_frames(20)
  xs <- s$x
  xs$s <- letters[1:20]
  ynan <- s$y
  ynan$a[3] <- NaN
  g01 <- rep(0:1, each = 20)
  cases <- list(
    list(quote(quorvel(xs, s$y)), "`x` must have numeric columns only; not numeric: `s`"),
    list(quote(quorvel(s$x, cbind(s$y, c = 1))), "`y` must have the same columns as `x` (2), not 3"),
    list(quote(quorvel(s$x, setNames(s$y, c("a", "z")))), "`y` must have the same columns as `x`; `x` has a, b"),
    list(quote(quorvel(s$x, s$y[1, ])), "`y` must have at least two rows, not 1"),
    list(quote(quorvel(s$x, group = rep(1, 20))), "`group` must have at least two distinct values, not 1"),
    list(quote(quorvel(s$x, group = 1:3)), "`group` must have one entry per row of `x` (20), not 3"),
    list(quote(quorvel(cbind(s$x, k = 2), cbind(s$y, k = 2))), "constant over the pooled sample: `k`"),
    list(quote(quorvel(s$x, ynan)), "`y` must be free of NA, NaN and infinite values (1 row)"),
    list(quote(quorvel(s$x, group = c(NA, rep(0:1, length.out = 19)))), "`group` has 1 missing value"),
    list(quote(quorvel(s$x, s$y, group = rep(0:1, 10))), "give either `y`"),
    list(quote(quorvel(s$x)), "give either `y`"),
    list(quote(quorvel(s$x, s$y, na_action = "omit")), "`na_action` must be one of \"fail\", \"drop\""),
    list(quote(quorvel(s$x, s$y, permutations = -1)), "`permutations` must be a whole number"),
    list(quote(quorvel(s$x, s$y, prior = list(gamma = 2))), "`prior`: `gamma` must be in [0, 1]"),
    list(quote(quorvel(s$x, s$y, particles = 10)), "unknown argument: `particles`"),
    list(quote(quorvel("a", "b")), "`x` must be a numeric matrix"),
    list(quote(quorvel(~ g, data = data.frame(g = 1))), "the formula must have two sides"),
    list(quote(quorvel(s$x, rbind(s$y[1, ], NA), na_action = "drop")),
         "`y` must have at least two rows after dropping rows with missing values"),
    # A column without values is named, whatever `na_action`: dropping would
    # empty its sample.
    list(quote(quorvel(transform(s$x, b = NA), s$y)), paste("column `b` of `x` has no values:",
                                                            "every entry is NA, NaN or infinite")),
    list(quote(quorvel(transform(s$x, b = NA), s$y, na_action = "drop")),
         "column `b` of `x` has no values: every entry is NA, NaN or infinite"),
    list(quote(quorvel(s$x, transform(s$y, a = NaN, b = Inf), na_action = "drop")),
         "columns `a`, `b` of `y` have no values: every entry is NA, NaN or infinite"),
    list(quote(quorvel(transform(s$x, b = NA), transform(s$y, b = NaN))),
         "column `b` of `x` and `y` has no values"),
    list(quote(quorvel(s$x$a, rep(NA_real_, 20), na_action = "drop")),
         "`y` has no values: every entry is NA, NaN or infinite"),
    list(quote(quorvel(rbind(s$x, transform(s$y, b = NA)), group = g01)),
         "column `b` of `x` has no values for g01 = 1: every entry is NA, NaN or infinite")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("dropped rows are counted per sample and the rest is analysed as given", {
  s <- two_frames(60)
  xd <- rbind(s$x, data.frame(a = c(NA, Inf), b = c(1, 2)))
  yd <- rbind(s$y, data.frame(a = 1, b = NaN))
  set.seed(5)
  fit <- quorvel(xd, yd, na_action = "drop", control = quick)
  set.seed(5)
  clean <- quorvel(s$x, s$y, control = quick)
  expect_identical(unname(fit$dropped), c(2L, 1L, 0L))
  expect_identical(fit$n, c(60L, 60L))
  expect_identical(fit$engine, clean$engine)
  expect_output(print(fit), "Dropped rows with NA, NaN or infinite values: 3 (2 from xd, 1 from yd)", fixed = TRUE)
  expect_false(any(grepl("Dropped", capture.output(print(clean)))))
})

test_that("two samples, a group vector and both formula forms give the same analysis", {
  s <- two_frames(80)
  pooled <- rbind(s$x, s$y)
  d <- cbind(pooled, g = factor(rep(c("ctl", "trt"), each = 80), levels = c("ctl", "trt")))
  run <- function(expr) {
    set.seed(9)
    expr
  }
  fits <- list(
    run(quorvel(s$x, s$y[, c("b", "a")], control = quick)),   # columns matched by name
    run(quorvel(pooled, group = d$g, control = quick)),
    run(quorvel(cbind(a, b) ~ g, data = d, control = quick)),
    run(quorvel(. ~ g, data = d, control = quick))
  )
  for (f in fits[-1]) {
    expect_identical(f$engine, fits[[1]]$engine)
    expect_identical(f$variables, c("a", "b"))
  }
  # Expressions other than names are labelled x and y, names by themselves.
  expect_identical(fits[[1]]$labels, c("x", "y"))
  females <- s$x
  expect_identical(quorvel(females, s$y, control = quick, permutations = 0)$labels,
                   c("females", "y"))
  expect_identical(fits[[3]]$labels, c("ctl", "trt"))
  # The first factor level is sample 1, whatever the order of the rows.
  rev_d <- d[nrow(d):1, ]
  set.seed(9)
  f_rev <- quorvel(cbind(a, b) ~ g, data = rev_d, control = quick)
  expect_identical(f_rev$n, c(80L, 80L))
  expect_identical(f_rev$group, as.integer(rev_d$g == "trt"))
})

test_that("every cell's bounds and cut in data units hold exactly its counted observations", {
  s <- two_frames(200, shift = 0.7)
  set.seed(2)
  fit <- quorvel(s$x, s$y, control = quick)
  cells <- qv_cells(fit)
  expect_gt(sum(cells$left > 0), 3)
  inside <- function(i) {
    ok <- rep(TRUE, nrow(fit$data))
    for (v in c("a", "b")) {
      ok <- ok & fit$data[, v] > cells[[paste0("lower_", v)]][i] &
        fit$data[, v] <= cells[[paste0("upper_", v)]][i]
    }
    ok
  }
  for (i in seq_len(nrow(cells))) {
    ok <- inside(i)
    expect_identical(c(sum(ok & fit$group == 0), sum(ok & fit$group == 1)),
                     c(cells$n1[i], cells$n2[i]), info = paste("node", i))
    if (cells$left[i] > 0) {
      below <- ok & fit$data[, cells$variable[i]] <= cells$cut[i]
      expect_identical(c(sum(below & fit$group == 0), sum(below & fit$group == 1)),
                       c(cells$left_n1[i], cells$left_n2[i]))
    }
  }
  expect_false(any(cells$cut_moved, na.rm = TRUE))
  expect_identical(as.data.frame(fit), qv_regions(fit, min_prob = 0))
  expect_identical(qv_cells(fit, "leaf")$node_id, cells$node_id[cells$left == 0])
})

test_that("a root cut among tied values lies at a boundary of the tied block", {
  set.seed(12)
  x <- sample(1:5, 300, replace = TRUE)         # blocks of about 120 tied values
  y <- sample(1:5, 300, replace = TRUE, prob = 5:1)
  # The exact sum moves its cuts off ties as it sums; a search's cuts among
  # ties are moved by the report.
  for (method in c("exact", "search")) {
    moved <- 0
    for (seed in 1:6) {
      set.seed(seed)
      fit <- quorvel(x, y, control = qv_control(particles = 15, method = method))
      root <- fit$cells[1, ]
      v <- fit$data[, 1]
      at_most <- c(sum(v[fit$group == 0] <= root$cut), sum(v[fit$group == 1] <= root$cut))
      # Whether or not it moved, the cut is a value of the data's and its
      # left side holds every row at or below it.
      expect_true(root$cut %in% 1:5, label = method)
      expect_identical(c(root$left_n1, root$left_n2), at_most, label = method)
      moved <- moved + root$cut_moved
    }
    if (method == "exact") expect_identical(moved, 0) else expect_gt(moved, 0)
  }
})

test_that("regions are the split cells above the threshold, most probable first", {
  s <- two_frames(250, shift = 0.8)
  set.seed(4)
  fit <- quorvel(s$x, s$y, control = quick)
  split <- qv_cells(fit, "split")
  # A cut with no observation on one side says nothing of where they differ.
  left <- split$left_n1 + split$left_n2
  split <- split[left > 0 & left < split$n1 + split$n2, ]
  for (p in c(0, 0.5, 0.9)) {
    r <- qv_regions(fit, min_prob = p)
    expect_setequal(r$node_id, split$node_id[split$prob_difference >= p])
    expect_false(is.unsorted(rev(r$prob_difference)))
  }
  r <- qv_regions(fit, min_prob = 0, n = 2)
  expect_identical(nrow(r), 2L)
  top <- split[split$node_id == r$node_id[1], ]
  expect_equal(r$share1_left[1], top$left_n1 / top$n1)
  expect_equal(r$share2_left[1], top$left_n2 / top$n2)
  expect_identical(r$node_id[1], fit$cells$node_id[which.max(fit$cells$prob_difference)])
  expect_identical(nrow(qv_regions(fit, min_prob = 1.0)),
                   sum(split$prob_difference >= 1))
  expect_error(qv_regions(fit, min_prob = 2), "`min_prob` must be in [0, 1]", fixed = TRUE)
})

test_that("region text states the bounds in data units", {
  cells <- data.frame(lower_a = c(-Inf, 1, -Inf), upper_a = c(Inf, 2.5, 0),
                      lower_b = c(-Inf, -Inf, 3), upper_b = c(Inf, Inf, Inf))
  expect_identical(quorvel:::region_text(cells, c("a", "b")),
                   c("whole space", "1 < a <= 2.5", "a <= 0, b > 3"))
})

test_that("the Bayes factor, the prior null and rescoring agree with the fixed-tree analysis", {
  s <- two_frames(150, shift = 0.5)
  set.seed(6)
  # One analysis: the combination of two has its own prior null (the mean);
  # one search, whose prior null is its reported tree's (an exact sum's is
  # averaged over every tree, see test-exact.R).
  fit <- quorvel(s$x, s$y, control = qv_control(particles = 15, method = "search", searches = 1),
                 directions = "axes")
  zero <- fit$engine$tree
  zero$n1 <- 0L
  zero$n2 <- 0L
  expect_equal(fit$prior_null, qv_fixed(zero, prior = fit$prior)$prob_null)
  expect_lt(fit$prior_null, 1)
  p <- fit$prob_null_prior_odds
  expect_equal(fit$log_bf, log((1 - p) / p) - log((1 - fit$prior_null) / fit$prior_null),
               tolerance = 1e-8)
  expect_equal(fit$prob_null, 1 / (1 + exp(fit$log_bf)))
  same <- qv_rescore(fit)
  direct <- qv_fixed(fit$engine$tree, prior = fit$prior)
  expect_equal(same$prob_null, direct$prob_null)
  expect_equal(same$prob_null, fit$tree_null)
  off <- qv_rescore(fit, prior = qv_prior(gamma = 0))
  expect_equal(off$prob_null, 1)
  expect_identical(off$log_bf, 0)
  expect_true(all(off$cells$prob_difference[off$cells$left > 0] == 0))
  expect_error(qv_rescore(fit, prior = qv_prior(max_depth = 1)),
               "`prior` must have `max_depth` of at least", fixed = TRUE)
})

test_that("print and summary show the answer, the top regions and the search", {
  s <- two_frames(200, shift = 1.2)
  set.seed(8)
  fit <- quorvel(s$x, s$y, control = quick, permutations = 0)
  sm <- summary(fit, n = 3)
  expect_s3_class(sm, "summary.quorvel")
  out <- capture.output(print(sm))
  top <- qv_regions(fit, 0, 3)
  expected <- c(
    sprintf("(under the tree prior's own odds, prior %s: %s; the data lowered it)",
            quorvel:::format_prob(fit$prior_null),
            quorvel:::format_prob(fit$prob_null_prior_odds)),
    sprintf("in favour of a difference (log %.3f)", fit$log_bf),
    sprintf("Log evidence = %.3f", fit$log_evidence),
    "Samples: x (n = 200) and y (n = 200); 2 variables",
    top$region[1],
    sprintf("Exact sum over every tree of the reported analysis: %d cells scored",
            fit$engine$cells)
  )
  for (e in expected) expect_true(any(grepl(e, out, fixed = TRUE)), info = e)
  # One line per region, and the conclusion; the shift of `a` is read in
  # data units.
  reading <- grepl("^Read as a shift in location", out)
  expect_identical(sum(reading), 1L)
  expect_identical(sum(grepl("%", out, fixed = TRUE) & !reading), 4L)
  expect_identical(sum(grepl("^Where they differ most: ", out)), 1L)
  brief <- capture.output(print(fit))
  expect_true(any(grepl(sprintf("P = %.3f in [%s]", top$prob_difference[1], top$region[1]),
                        brief, fixed = TRUE)))
  expect_true(any(grepl("Permutation p-value: not computed; `permutations = 99` gives one", brief,
                        fixed = TRUE)))
})

test_that("the permutation p-value is reproducible and counts permuted statistics", {
  s <- two_frames(60, shift = 2)
  set.seed(10)
  a <- quorvel(s$x, s$y, permutations = 9, control = quick)
  set.seed(10)
  b <- quorvel(s$x, s$y, permutations = 9, control = quick)
  expect_identical(a$p_value, b$p_value)
  expect_identical(nrow(a$permuted), 9L)
  expect_identical(a$p_value, 0.1)                 # a large shift beats every relabelling
  expect_output(print(a), "Permutation p-value = 0.1 (9 permutations, Monte Carlo standard error 0.1)", fixed = TRUE)
  expect_true(is.na(quorvel(s$x, s$y, control = quick, permutations = 0)$p_value))
})

