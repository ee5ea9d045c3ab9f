# Each variable's own evidence: qv_variables() and its tidy(), for fits of
# every width and every choice of directions.

# Wide data: 30 + 30 rows of 40 log-normal variables, the 7th multiplied by
# e^1.5 in sample 2 (a shift of 1.5 standard deviations of its log).
wide_shift <- function(seed = 11) {
  set.seed(seed)
  x <- exp(matrix(rnorm(30 * 40), 30, 40))
  y <- exp(matrix(rnorm(30 * 40), 30, 40))
  y[, 7] <- y[, 7] * exp(1.5)
  colnames(x) <- colnames(y) <- sprintf("v%02d", 1:40)
  list(x = x, y = y)
}

fit_wide <- function(...) {
  w <- wide_shift()
  set.seed(1)
  quorvel(w$x, w$y, control = qv_control(particles = 20), permutations = 0, ...)
}

# A few variables, the first shifted, the third rounded to whole numbers so
# that it has ties.
few_tied <- function(seed = 5) {
  set.seed(seed)
  x <- cbind(a = rnorm(80), b = rexp(80), c = round(rnorm(80, 3, 2)))
  y <- cbind(a = rnorm(70, 0.9), b = rexp(70), c = round(rnorm(70, 3.8, 2)))
  list(x = x, y = y)
}

# Each sample's count of the observations of variable `v` in the interval
# lower < value <= upper, counted afresh from the data.
recount <- function(x, y, v, lower, upper) {
  c(sum(x[, v] > lower & x[, v] <= upper), sum(y[, v] > lower & y[, v] <= upper))
}

test_that("on wide data the shifted variable comes first, with a true region", {
  fit <- fit_wide()
  v <- qv_variables(fit)
  expect_s3_class(v, c("qv_variables", "data.frame"))
  expect_named(v, c("variable", "log_bf", "log_bf_tree", "log_bf_location", "mc_se", "region",
                    "lower", "upper", "n1", "n2", "share1", "share2", "more", "rows"))
  # Below large data every row is scored.
  expect_identical(v$rows, rep(60L, 40))
  expect_null(attr(v, "sampled"))
  expect_identical(nrow(v), 40L)
  expect_setequal(v$variable, colnames(wide_shift()$x))
  expect_identical(v$variable[1], "v07")
  expect_gt(v$log_bf[1], 2)
  # Most evidence first; 40 variables of 60 rows are summed exactly.
  expect_false(is.unsorted(-v$log_bf))
  expect_true(all(v$mc_se == 0))
  # Sample 2 lies higher on v07: its region is an upper interval held
  # mostly by y, or a lower one held mostly by x.
  top <- v[1, ]
  expect_identical(top$more, fit$labels[if (is.finite(top$lower)) 2L else 1L])
  expect_gt(abs(top$share1 - top$share2), 0.4)
  w <- wide_shift()
  for (i in seq_len(nrow(v))) {
    counts <- recount(w$x, w$y, v$variable[i], v$lower[i], v$upper[i])
    expect_identical(c(v$n1[i], v$n2[i]), counts, info = v$variable[i])
  }
  expect_identical(v$share1, v$n1 / 30)
  expect_identical(v$share2, v$n2 / 30)
  expect_identical(v$more, ifelse(v$share1 > v$share2, fit$labels[1],
                                  ifelse(v$share2 > v$share1, fit$labels[2], NA_character_)))
})

test_that("each variable's factor is that of a fit on the variable alone", {
  # Beyond 10 variables the fit scores each variable for the table alone;
  # up to 10 it is the analysis of each variable alone that the fit
  # combines.
  fit <- fit_wide()
  v <- qv_variables(fit)
  w <- wide_shift()
  for (name in c("v07", "v01", v$variable[40])) {
    alone <- quorvel(w$x[, name, drop = FALSE], w$y[, name, drop = FALSE], permutations = 0)
    expect_identical(v$log_bf[v$variable == name], alone$log_bf, info = name)
  }
  d <- few_tied()
  set.seed(2)
  few <- quorvel(d$x, d$y, control = qv_control(particles = 20), permutations = 0)
  each <- few$analyses$each_variable$each
  shift <- few$analyses$location$each
  t <- qv_variables(few)
  expect_identical(t$log_bf_tree, each$log_bf[match(t$variable, each$variable)])
  expect_identical(t$log_bf_location, shift$log_bf[match(t$variable, shift$variable)])
  # The row is the mixture of the two at half each, the fit's weights of
  # the partitions and the shift.
  expect_equal(t$log_bf, log((exp(t$log_bf_tree) + exp(t$log_bf_location)) / 2))
  expect_identical(t$variable[1], "a")
})

test_that("a variable's region is the cell of its own tree where the shares differ most", {
  d <- few_tied()
  set.seed(2)
  t <- qv_variables(quorvel(d$x, d$y, control = qv_control(particles = 20), permutations = 0))
  for (name in c("a", "b", "c")) {
    # The fit of the variable alone reports the same tree, in data units
    # and off its tied values.
    alone <- quorvel(d$x[, name, drop = FALSE], d$y[, name, drop = FALSE], permutations = 0)
    cells <- qv_cells(alone)[-1, ]
    gap <- abs(cells$n1 / 80 - cells$n2 / 70)
    row <- t[t$variable == name, ]
    at <- which(cells[[paste0("lower_", name)]] == row$lower &
                  cells[[paste0("upper_", name)]] == row$upper)
    expect_length(at, 1L)
    expect_identical(c(cells$n1[at], cells$n2[at]), c(row$n1, row$n2), info = name)
    expect_identical(gap[at], max(gap), info = name)
    expect_identical(c(row$n1, row$n2), recount(d$x, d$y, name, row$lower, row$upper))
  }
  # The rounded variable has ties; its finite bounds, the shortest decimals
  # between its distinct whole values, are whole numbers.
  expect_gt(anyDuplicated(d$x[, "c"]), 0L)
  bounds <- unlist(t[t$variable == "c", c("lower", "upper")])
  expect_true(any(is.finite(bounds)))
  expect_true(all(bounds[is.finite(bounds)] == round(bounds[is.finite(bounds)])))
})

test_that("the table is made for every choice of directions and for one variable", {
  d <- few_tied()
  tables <- lapply(c("all", "both", "axes", "components"), function(directions) {
    set.seed(3)
    qv_variables(quorvel(d$x, d$y, directions = directions, permutations = 0,
                         control = qv_control(particles = 20)))
  })
  # Summed exactly, the same table whatever else the fit searched: the
  # components alone map each variable for it.
  for (i in 2:4) expect_identical(tables[[i]], tables[[1]])
  set.seed(3)
  one <- quorvel(d$x[, "a", drop = FALSE], d$y[, "a", drop = FALSE], permutations = 0)
  t <- qv_variables(one)
  expect_identical(t$variable, "a")
  expect_identical(t$log_bf, one$log_bf)
  # The same row as in the table of all three (the labels, and so `more`,
  # are named after other arguments).
  columns <- setdiff(names(t), "more")
  expect_identical(t[, columns], tables[[1]][tables[[1]]$variable == "a", columns],
                   ignore_attr = TRUE)
  # The table of a variable with no cut: its whole line.
  set.seed(3)
  tiny <- suppressWarnings(quorvel(c(1, 2, 3), c(4, 5, 6), prior = qv_prior(max_depth = 0),
                                   permutations = 0))
  t <- qv_variables(tiny)
  expect_identical(t$region, "all values")
  expect_identical(c(t$lower, t$upper, t$share1, t$share2), c(-Inf, Inf, 1, 1))
  expect_identical(t$more, NA_character_)
})

test_that("on large data the table is made from a sample of the rows, and says so", {
  # 5e4 + 5e4 rows of 10 variables (1e6 values), v3 shifted by 0.1.
  set.seed(3)
  x <- matrix(rnorm(5e5), ncol = 10, dimnames = list(NULL, paste0("v", 1:10)))
  y <- matrix(rnorm(5e5), ncol = 10, dimnames = list(NULL, paste0("v", 1:10)))
  y[, 3] <- y[, 3] + 0.1
  large <- function() {
    set.seed(7)
    fit <- quorvel(x, y, permutations = 0, control = qv_control(particles = 20))
    list(fit = fit, after = runif(1))
  }
  a <- large()
  v <- qv_variables(a$fit)
  expect_identical(nrow(v), 10L)
  expect_identical(v$variable[1], "v3")
  # A tenth of the rows, at least 1e4, summed exactly.
  expect_identical(v$rows, rep(10000L, 10))
  expect_identical(attr(v, "sampled"), c(rows = 10000L, of = 100000L))
  expect_true(all(v$mc_se == 0))
  # The intervals' counts and shares are those of all the rows.
  for (i in seq_len(nrow(v))) {
    counts <- c(sum(x[, v$variable[i]] > v$lower[i] & x[, v$variable[i]] <= v$upper[i]),
                sum(y[, v$variable[i]] > v$lower[i] & y[, v$variable[i]] <= v$upper[i]))
    expect_identical(c(v$n1[i], v$n2[i]), counts, info = v$variable[i])
  }
  expect_identical(v$share1, v$n1 / 5e4)
  # The same seed gives the same sample, table and fit.
  b <- large()
  expect_identical(b$fit, a$fit)
  expect_identical(b$after, a$after)
  line <- grep("evidence alone", capture.output(print(a$fit)), value = TRUE)
  expect_length(line, 1L)
  expect_match(line, sprintf(paste0("^Variables with the most evidence alone \\(on a random ",
                                    "10,000 of the 100,000 rows\\): v3 \\(log BF %.1f\\)"),
                             v$log_bf[1]))
})

test_that("searched variables carry their Monte Carlo error and leave the generator alone", {
  w <- wide_shift()
  searched <- function() {
    set.seed(9)
    fit <- quorvel(w$x[, 1:12], w$y[, 1:12], permutations = 0,
                   control = qv_control(particles = 8, method = "search"))
    list(fit = fit, after = runif(1))
  }
  a <- searched()
  b <- searched()
  expect_identical(a$fit$variables_table, b$fit$variables_table)
  expect_true(all(a$fit$variables_table$mc_se > 0))
  expect_identical(a$fit$variables_table$variable[1], "v07")
  # The table's searches draw from R's generator and put it back.
  kept <- quorvel:::with_generator_kept
  set.seed(4)
  inside <- kept(runif(3))
  after <- runif(1)
  set.seed(4)
  expect_identical(inside, runif(3))
  set.seed(4)
  expect_identical(after, runif(1))
  had <- exists(".Random.seed", envir = globalenv())
  saved <- if (had) get(".Random.seed", envir = globalenv())
  rm(".Random.seed", envir = globalenv())
  kept(runif(1))
  expect_false(exists(".Random.seed", envir = globalenv()))
  if (had) assign(".Random.seed", saved, envir = globalenv())
})

test_that("qv_variables() keeps the first rows, checks its arguments and tidies", {
  fit <- fit_wide()
  v <- qv_variables(fit, n = 3)
  expect_identical(nrow(v), 3L)
  expect_identical(v$variable, qv_variables(fit)$variable[1:3])
  td <- tidy(v)
  expect_identical(class(td), "data.frame")
  expect_named(td, c("term", "estimate", names(v)))
  expect_identical(td$term, v$variable)
  expect_identical(td$estimate, v$log_bf)
  expect_error(qv_variables(fit, n = -1), "`n` must be a single non-negative number",
               fixed = TRUE)
  expect_error(qv_variables(list()), "`fit`", fixed = TRUE)
  old <- fit
  old$variables_table <- NULL
  expect_error(qv_variables(old), "holds no table of variables", fixed = TRUE)
})

test_that("print names the variables with the most evidence alone", {
  fit <- fit_wide()
  out <- capture.output(print(fit))
  line <- grep("^Variables with the most evidence alone: ", out, value = TRUE)
  expect_length(line, 1L)
  expect_match(line, "^Variables with the most evidence alone: v07 \\(log BF [0-9.]+\\)")
  expect_match(line, "(see qv_variables())", fixed = TRUE)
  expect_length(grep("^Variables with the most evidence alone: ",
                     capture.output(print(summary(fit)))), 1L)
  # A single variable's evidence alone is the fit's own; no line for it.
  d <- few_tied()
  set.seed(1)
  one <- quorvel(d$x[, "a", drop = FALSE], d$y[, "a", drop = FALSE], permutations = 0)
  expect_false(any(grepl("evidence alone", capture.output(print(one)))))
})
