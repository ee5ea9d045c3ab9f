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

combine <- quorvel:::combine_evidence

test_that("each variable is searched alone and read as one mixture", {
  fit <- fit_wider()
  a <- fit$analyses
  expect_named(a, c("axes", "components", "each_variable", "location"))
  each <- a$each_variable$each
  expect_identical(each$variable, c("a", "b", "c", "d"))
  expect_identical(a$each_variable$variable, "c")
  expect_identical(which.max(each$log_bf), 3L)
  # The variables' searches are combined as one mixture, and the default
  # combines the four analyses the same way at their prior weights (the
  # combination itself is tested against hand-worked cases in
  # test-directions.R).
  mixture <- combine(lapply(seq_len(nrow(each)), function(i) as.list(each[i, -1])))
  expect_identical(a$each_variable[c("prob_null", "log_bf", "prior_null")], mixture)
  expect_identical(unname(fit[c("prob_null_prior_odds", "log_bf", "prior_null")]),
                   unname(combine(a)))
  # One variable's analysis is the fit of that variable alone.
  d <- wider_c()
  alone <- quorvel(d$x[d$g == 0, "c", drop = FALSE], d$x[d$g == 1, "c", drop = FALSE],
                   control = qv_control(particles = 20), permutations = 0)
  expect_lt(alone$prob_null, 1e-3)
  expect_lt(each$prob_null[3], 1e-3)
})

test_that("the kept tree of the variables alone lies on its variable, in data units", {
  fit <- fit_wider()
  v <- fit$analyses$each_variable
  split <- v$cells$left > 0L
  expect_true(any(split))
  expect_true(all(v$cells$variable[split] == "c"))
  # The search's own tree (which the refinement may have grown in the cells).
  kept <- v$engine$tree$left > 0L
  expect_true(all(v$engine$tree$variable_id[kept] == 3L))
  # Cuts in data units: within the range of variable c, and the cells'
  # counts add up to the samples.
  d <- wider_c()
  expect_true(all(v$cells$cut[split] > min(d$x[, "c"]) & v$cells$cut[split] < max(d$x[, "c"])))
  expect_identical(c(v$cells$n1[1], v$cells$n2[1]), c(150L, 150L))
  # Importance over its particles falls on c alone.
  imp <- v$importance
  expect_identical(imp$variable[1], "c")
  expect_true(all(imp$prob_difference[imp$variable != "c"] < 0.01))
})

test_that("cells are reported by the tree on the variables unless another carries clearly more", {
  analyses <- quorvel:::chosen_analyses("all", 3L)
  names(analyses) <- quorvel:::analysis_keys(analyses)
  found <- function(axes, components, best_variable) {
    list(axes = list(log_bf = axes), components = list(log_bf = components),
         each_variable = list(log_bf = NA, each = data.frame(log_bf = c(best_variable, -0.3))))
  }
  # A table of cases: log Bayes factors of the tree on the variables, the
  # tree on the components and the best variable alone, and the report.
  cases <- list(
    list(1, 2.9, -0.2, "axes"),          # the components' margin of 2 not reached
    list(1, 3.1, -0.2, "components"),
    list(-1, 0.5, 1.2, "each_variable"),     # the best variable alone beats the tree by 2
    list(5.34, -0.55, 7.02, "axes"),     # but not when it needs as much again
    list(2.42, -0.67, 5.69, "each_variable"),
    list(2, 3.1, 1.2, "axes"),
    list(-1, 2.5, -0.1, "components"),   # no variable alone favours a difference
    list(NA, -Inf, -0.1, "components"),  # a factor that is not a number never wins
    # Where the variables' evidence is large the components need as much again.
    list(3, 6.1, -0.2, "components"),    # 6.1 >= 3 + max(2, 3)
    list(3, 5.9, -0.2, "axes"),          # above by 2.9, short of the variables' 3
    list(350, 560, 12, "axes"),          # a joint shift in two variables, 1e6 rows
    list(31.5, 409, 4, "components"),    # across correlated variables, 1e6 rows
    list(2, 55, 276.8, "each_variable"),     # the variable alone is the one to beat
    list(-1, 300, 276.8, "each_variable"),
    list(-1, 553.6, 276.8, "components"))
  for (case in cases) {
    expect_identical(quorvel:::reported_analysis(analyses, do.call(found, case[1:3])), case[[4]],
                     info = paste(case, collapse = ", "))
  }
  # A change of scale of the second of five variables, which the tree on
  # all five barely sees: its cells, on q alone.
  set.seed(6)
  x <- matrix(rnorm(1000), ncol = 5, dimnames = list(NULL, c("p", "q", "r", "s", "t")))
  g <- rep(0:1, each = 100)
  x[g == 1, "q"] <- x[g == 1, "q"] * 1.6
  fit <- quorvel(x, group = g, control = qv_control(particles = 20), permutations = 0)
  axes <- fit$analyses$axes$log_bf
  expect_gte(max(fit$analyses$each_variable$each$log_bf), axes + max(2, axes))
  expect_identical(fit$reported, "each_variable")
  expect_identical(fit$cells, fit$analyses$each_variable$cells)
  expect_true(all(qv_cells(fit, "split")$variable == "q"))
  out <- capture.output(print(fit))
  expect_true(any(grepl("on each variable alone .* \\(largest: q ", out)))
  expect_true(any(grepl("Cells from the analysis on each variable alone, the variable with the largest Bayes factor",
                        out, fixed = TRUE)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit))
})

test_that("permutations re-run every variable alone under each relabelling", {
  d <- wider_c(n = 40)
  set.seed(3)
  fit <- quorvel(d$x, group = d$g, control = qv_control(particles = 10), permutations = 5)
  keys <- c("axes", "components", "each_variable", "location")
  expect_named(fit$permuted, c("prob_null_prior_odds", "log_bf", paste0("log_bf_", keys)))
  p <- fit$permuted
  weight <- lapply(fit$analyses, `[[`, "weight")
  for (i in seq_len(nrow(p))) {
    parts <- Map(function(l, w) list(log_bf = l, prior_null = 0.5, weight = w),
                 p[i, paste0("log_bf_", keys)], weight)
    # The relabellings are combined in one matrix product, which may round
    # in the last bit otherwise than the sum that combines one fit.
    expect_equal(p$log_bf[i], combine(parts)$log_bf, tolerance = 1e-13)
  }
  set.seed(3)
  again <- quorvel(d$x, group = d$g, control = qv_control(particles = 10), permutations = 5)
  expect_identical(again$permuted, fit$permuted)
  # Tied values are placed again under each relabelling for the variables
  # alone too: rounded data permute without error and give finite factors.
  r <- round(d$x)
  set.seed(4)
  tied <- quorvel(r, group = d$g, control = qv_control(particles = 10), permutations = 3)
  expect_true(all(is.finite(tied$permuted$log_bf_each_variable)))
})

test_that("a single variable is analysed once by a tree, whatever the directions", {
  d <- wider_c()
  for (directions in c("all", "both", "axes", "components")) {
    set.seed(1)
    fit <- quorvel(d$x[, "c", drop = FALSE], group = d$g, directions = directions,
                   control = qv_control(particles = 10), permutations = 0)
    expect_named(fit$analyses, if (directions == "all") c("axes", "location") else "axes")
  }
})

test_that("large or wide data leave each variable alone out of the default", {
  keys <- function(...) quorvel:::analysis_keys(quorvel:::chosen_analyses(...))
  cases <- list(
    list("all", 8L, FALSE, c("axes", "components", "each_variable", "location")),
    list("all", 10L, FALSE, c("axes", "components", "each_variable", "location")),
    list("all", 11L, FALSE, c("axes", "components", "location")),
    list("all", 8L, TRUE, c("axes", "components")),
    list("both", 8L, FALSE, c("axes", "components")),
    list("axes", 8L, TRUE, "axes"),
    list("components", 3L, FALSE, "components"),
    list("all", 1L, FALSE, c("axes", "location")),
    list("all", 1L, TRUE, "axes"))
  for (case in cases) {
    expect_identical(keys(case[[1]], case[[2]], case[[3]]), case[[4]],
                     info = paste(case[1:3], collapse = ", "))
  }
  # Large means 1e6 values, rows times variables.
  is_large <- quorvel:::is_large
  expect_true(is_large(matrix(0, 5e5, 2)))
  expect_false(is_large(matrix(0, 5e5 - 1, 2)))
})
