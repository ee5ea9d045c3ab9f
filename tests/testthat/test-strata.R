# Comparisons within strata: the ways of giving them, the rows they drop,
# the two models (pairs, positions within strata), the relabellings within
# strata, and how a fit reports its design.

# Two samples of `n` units measured twice in two variables: a unit's level
# moves both of its rows.
paired_units <- function(n = 12, shift = 0, seed = 1) {
  set.seed(seed)
  level <- rnorm(n, sd = 3)
  a <- cbind(u = level + rnorm(n), v = rnorm(n))
  b <- cbind(u = level + rnorm(n) + shift, v = rnorm(n))
  list(a = a, b = b, long = data.frame(rbind(a, b), g = rep(c("a", "b"), each = n),
                                       unit = rep(seq_len(n), 2)))
}

# Blocks of unequal sizes, the samples unbalanced across them, each block
# shifted and scaled.
unbalanced_blocks <- function(seed = 2) {
  set.seed(seed)
  block <- rep(1:3, c(10, 16, 12))
  g <- c(rep(0:1, c(3, 7)), rep(0:1, c(9, 7)), rep(0:1, c(6, 6)))
  x <- cbind(p = rnorm(38), q = rnorm(38)) * block + 5 * block
  data.frame(x, g = g, block = block, dose = rep(c("lo", "hi"), 19))
}

test_that("every way of giving a design reads it the same", {
  d <- paired_units()
  blocks <- unbalanced_blocks()
  crossed <- interaction(blocks$block, blocks$dose)
  designs <- list(
    pairs = list(quote(quorvel(d$a, d$b, paired = TRUE, permutations = 0)),
                 quote(quorvel(cbind(u, v) ~ g | unit, data = d$long, permutations = 0)),
                 quote(quorvel(d$long[, 1:2], group = d$long$g, strata = d$long$unit,
                               permutations = 0)),
                 quote(quorvel(d$a, d$b, strata = rep(seq_len(12), 2), permutations = 0))),
    interaction = list(quote(quorvel(cbind(p, q) ~ g | block:dose, data = blocks,
                                     permutations = 0)),
                       quote(quorvel(cbind(p, q) ~ g | interaction(block, dose), data = blocks,
                                     permutations = 0)),
                       quote(quorvel(blocks[, 1:2], group = blocks$g, strata = crossed,
                                     permutations = 0))))
  for (name in names(designs)) {
    # The samples' labels follow the arguments as written.
    read <- function(e) {
      f <- eval(e)
      f$design$samples <- NULL
      f[c("log_bf", "prob_null", "cells", "design", "n")]
    }
    fits <- lapply(designs[[name]], read)
    for (f in fits[-1]) expect_identical(f, fits[[1]], info = name)
  }
  expect_identical(fits[[1]]$design$kind, "strata")
  expect_identical(fits[[1]]$design$count, nlevels(droplevels(crossed)))
})

test_that("strata are refused or dropped by name", {
  d <- paired_units()
  x <- d$long[, 1:2]
  g <- d$long$g
  s <- d$long$unit
  s_na <- replace(s, c(3, 20), NA)
  cases <- list(
    list(quote(quorvel(x, group = g, strata = s_na)),
         '`strata` must be free of NA (2 missing values); use `na_action = "drop"` to drop them'),
    list(quote(quorvel(x, group = g, strata = s[-1])),
         "`strata` must have one entry per row of `x` (24), not 23"),
    list(quote(quorvel(d$a, d$b, strata = s[1:12])),
         "`strata` must have one entry per row of `rbind(x, y)` (24), not 12"),
    list(quote(quorvel(d$a, d$b[-1, ], paired = TRUE)),
         "`paired = TRUE` needs `x` and `y` with one row per unit, the same number of rows, not 12 and 11"),
    list(quote(quorvel(d$a, d$b, paired = TRUE, strata = s)),
         "give either `paired = TRUE` or `strata`, not both"),
    list(quote(quorvel(x, group = g, paired = TRUE)),
         "`paired = TRUE` needs two samples `x` and `y` whose row i are the same unit"),
    list(quote(quorvel(cbind(u, v) ~ g, data = d$long, strata = s)),
         "with a formula, give the strata after `|`, as in `cbind(a, b) ~ g | block`, not as `strata`"),
    list(quote(quorvel(cbind(u, v) ~ g | unit + g, data = d$long)),
         "the strata after `|` must be one variable or an interaction such as `a:b`, not `unit + g`"),
    list(quote(quorvel(cbind(u, v) ~ g | unit, data = transform(d$long, unit = replace(unit, 1, NA)))),
         "the strata `unit` must be free of NA (1 missing value)"),
    list(quote(quorvel(x, group = g, strata = list(s))), "`strata` must be a vector"),
    list(quote(quorvel(x, group = g, strata = rep(1:12, each = 2) * (g == "a"))),
         "`strata` must hold both samples in at least one stratum"),
    list(quote(quorvel(d$a, d$a, paired = TRUE)),
         "every pair has the same values in both samples: there is no difference to analyse"),
    list(quote(quorvel(d$a, cbind(u = d$b[, 1], v = d$a[, 2]), paired = TRUE)),
         "the pairs' differences must vary; all 0 in `v`"),
    list(quote(quorvel(x, group = g, paired = NA)), "`paired` must be TRUE or FALSE")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  # Dropping a row with a missing stratum leaves its pair's other row alone
  # in its stratum: dropped with it, and counted.
  fit <- quorvel(x, group = g, strata = s_na, na_action = "drop", permutations = 0)
  expect_identical(fit$dropped, c(sample1 = 1L, sample2 = 1L, no_group = 0L, one_sample = 2L,
                                  no_difference = 0L))
  expect_identical(fit$design$count, 10L)
})

test_that("strata holding one sample are dropped, counted and printed", {
  b <- unbalanced_blocks()
  # A fourth block of sample 2 only, and a fifth of one row.
  extra <- data.frame(p = c(50, 51, 52, 60), q = c(1, 2, 3, 4), g = 1L, block = c(4, 4, 4, 5),
                      dose = "lo")
  fit <- quorvel(cbind(p, q) ~ g | block, data = rbind(b, extra), permutations = 0)
  base <- quorvel(cbind(p, q) ~ g | block, data = b, permutations = 0)
  expect_identical(fit$dropped[["one_sample"]], 4L)
  expect_identical(fit[c("log_bf", "cells", "n")], base[c("log_bf", "cells", "n")])
  expect_output(print(fit), "Dropped rows of strata that hold one sample only: 4", fixed = TRUE)
  expect_output(print(fit), "Two-sample comparison on partition trees within 3 strata", fixed = TRUE)
  # Sample 1 keeps one row, in the one block that holds both samples.
  expect_error(quorvel(cbind(p, q) ~ g | block, data = b[c(1, 4:10, 20:26, 27), ]),
               "each sample of the grouping `g` must have at least two rows after dropping strata that hold one sample, not 1",
               fixed = TRUE)
})

test_that("pairs are analysed as their oriented differences with the signs' factor", {
  d <- paired_units(shift = 1.5)
  one <- quorvel(d$a[, "u"], d$b[, "u"], paired = TRUE, permutations = 0)
  diff <- d$b[, "u"] - d$a[, "u"]
  # In one variable the trees see |d| and, as the samples, its sign; the
  # pairs in the order of |d|.
  o <- order(abs(diff))
  expect_identical(unname(one$data[, 1]), abs(diff)[o])
  expect_identical(one$group, as.integer(diff > 0)[o])
  expect_identical(one$n, c(sum(diff < 0), sum(diff > 0)))
  n <- length(diff)
  k <- sum(diff > 0)
  signs <- n * log(2) + lbeta(k + 1, n - k + 1)
  expect_equal(one$design$log_bf_signs, signs)
  bs <- exp(signs)
  # The trees' factor: the analyses' mixture at their prior weights.
  expect_equal(one$design$log_bf_trees, quorvel:::combine_evidence(one$analyses)$log_bf)
  bt <- exp(one$design$log_bf_trees)
  expect_equal(one$log_bf, log((bs + bt + bs * bt) / 3))
  # No cell is more probably asymmetric than the differences are anywhere.
  expect_equal(max(one$cells$prob_difference, na.rm = TRUE), 1 - one$prob_null)

  two <- quorvel(d$a, d$b, paired = TRUE, permutations = 0)
  swapped <- quorvel(d$b, d$a, paired = TRUE, permutations = 0)
  # Naming the other sample first turns every difference round: the same
  # oriented differences, every sign flipped, the same answer.
  expect_equal(swapped$data, two$data)
  expect_identical(swapped$group, 1L - two$group)
  expect_equal(swapped$log_bf, two$log_bf)
  # The orientation does not see the signs: swapping the rows of one pair
  # flips its sign and leaves the oriented differences as they were.
  a <- d$a
  b <- d$b
  a[3, ] <- d$b[3, ]
  b[3, ] <- d$a[3, ]
  flipped <- quorvel(a, b, paired = TRUE, permutations = 0)
  expect_equal(flipped$data, two$data)
  # The row of the third pair among the pairs in the order of their values.
  size <- unname(abs(d$b[3, ] - d$a[3, ]))
  third <- which(apply(abs(two$data), 1, function(z) isTRUE(all.equal(unname(z), size))))
  expect_length(third, 1L)
  expect_identical(flipped$group, replace(two$group, third, 1L - two$group[third]))
  # A pair without a difference carries no sign.
  b[5, ] <- a[5, ]
  zero <- quorvel(a, b, paired = TRUE, permutations = 0)
  expect_identical(zero$design$count, 11L)
  expect_identical(zero$dropped[["no_difference"]], 2L)
  expect_output(print(zero), "Dropped pairs with no difference: 1 (they carry no sign)", fixed = TRUE)
  # Every pair higher: one sign empty, so the shift between the signs has
  # no factor and is not read, though the signs favour a difference.
  all_up <- quorvel(d$a, d$a + 1 + abs(d$b - d$a), paired = TRUE, permutations = 9)
  expect_identical(all_up$n[[1L]], 0L)
  expect_identical(all_up$analyses$location$log_bf, 0)
  expect_gt(all_up$log_bf, 0)
  expect_true(is.finite(all_up$p_value))
  out <- capture.output(print(all_up))
  expect_false(any(grepl("Read as a shift", out, fixed = TRUE)))
  expect_true(any(grepl("the trees' factor is", out, fixed = TRUE)))
})

test_that("within strata the trees see positions within each stratum", {
  b <- unbalanced_blocks()
  fit <- quorvel(cbind(p, q) ~ g | block, data = b, permutations = 0)
  positions <- sapply(c("p", "q"), function(v) ave(b[[v]], b$block, FUN = function(x) {
    (rank(x) - 0.5) / length(x)
  }))
  # The rows in the order of their values.
  o <- do.call(order, as.data.frame(positions))
  expect_equal(unname(fit$data), unname(positions[o, ]))
  expect_identical(fit$group, b$g[o])
  # What moves or stretches a whole stratum changes nothing, whatever its
  # samples' shares of it.
  moved <- b
  moved$p <- ifelse(b$block == 2, exp(b$p / 10) * 100, b$p - 40 * b$block)
  again <- quorvel(cbind(p, q) ~ g | block, data = moved, permutations = 0)
  expect_identical(again[c("log_bf", "cells")], fit[c("log_bf", "cells")])
  # Nor does the order of the rows: on positions within strata sums of
  # equal values differ in their last bit with the order they are added in.
  set.seed(4)
  o <- sample(nrow(b))
  shuffled <- quorvel(cbind(p, q) ~ g | block, data = b[o, ], permutations = 0)
  expect_identical(shuffled[c("log_bf", "cells", "data", "group")],
                   fit[c("log_bf", "cells", "data", "group")])
})

test_that("relabellings stay within strata, and all of them are enumerated where few", {
  # Two strata of 4 rows, 2 of each sample: choose(4, 2)^2 = 36 relabellings.
  group <- c(0L, 1L, 0L, 1L, 1L, 1L, 0L, 0L)
  strata <- rep(1:2, each = 4)
  design <- list(kind = "strata", strata = strata)
  plan <- quorvel:::relabelling_plan(design, group, 100)
  expect_true(plan$exact)
  expect_identical(plan$count, 36)
  enumerated <- t(vapply(1:35, function(b) quorvel:::relabel_within(group, plan, b), integer(8)))
  each <- utils::combn(4, 2, function(at) as.integer(seq_len(4) %in% at))
  every <- do.call(rbind, lapply(seq_len(6), function(i) {
    t(vapply(seq_len(6), function(j) c(each[, i], each[, j]), numeric(8)))
  }))
  key <- function(m) apply(m, 1L, paste, collapse = "")
  expect_setequal(key(enumerated), setdiff(key(every), paste(group, collapse = "")))
  expect_identical(anyDuplicated(key(enumerated)), 0L)
  # Drawn, each stratum keeps its counts.
  set.seed(1)
  drawn <- quorvel:::relabelling_plan(design, group, 10)
  expect_false(drawn$exact)
  for (b in 1:20) {
    g <- quorvel:::relabel_within(group, drawn, b)
    expect_identical(tapply(g, strata, sum), tapply(group, strata, sum))
  }
  # Pairs: every sign flip once.
  signs <- quorvel:::relabelling_plan(list(kind = "pairs"), c(1L, 0L, 1L), 8)
  flips <- t(vapply(1:7, function(b) quorvel:::relabel_within(c(1L, 0L, 1L), signs, b), integer(3)))
  expect_setequal(key(flips), setdiff(key(as.matrix(expand.grid(0:1, 0:1, 0:1))), "101"))

  # A fit enumerates them and its p-value is exact.
  x <- cbind(a = c(1.2, 3.1, 0.4, 2.8, 9.5, 8.1, 7.7, 6.2), b = c(5, 1, 4, 2, 8, 9, 3, 6))
  fit <- quorvel(x, group = group, strata = strata, permutations = 100)
  expect_identical(fit$permutations, 35L)
  expect_identical(fit$p_value_se, 0)
  expect_identical(fit$p_value, (1 + sum(fit$permuted$prob_null_prior_odds <=
                                           fit$prob_null_prior_odds)) / 36)
  expect_output(print(fit), "exact: all 36 relabellings within strata", fixed = TRUE)
  d <- paired_units(n = 6)
  pairs <- quorvel(d$a, d$b, paired = TRUE, permutations = 64)
  expect_identical(pairs$permutations, 63L)
  expect_named(pairs$permuted, c("prob_null_prior_odds", "log_bf",
                                 paste0("log_bf_", names(pairs$analyses)), "log_bf_signs"))
  expect_output(print(pairs), "exact: all 64 sign flips of the pairs", fixed = TRUE)
})

test_that("many groups are compared within the strata each pair holds", {
  set.seed(3)
  units <- 10
  d <- data.frame(v = rnorm(3 * units), w = rnorm(3 * units),
                  g = rep(c("p", "q", "r"), units), unit = rep(seq_len(units), each = 3))
  d$v <- d$v + rep(rnorm(units, sd = 4), each = 3)
  d <- d[-c(2, 5), ]          # units 1 and 2 lose group q
  fits <- quorvel(cbind(v, w) ~ g | unit, data = d, permutations = 0)
  kinds <- vapply(fits$fits, function(f) f$design$kind, "")
  expect_identical(unname(kinds), rep("pairs", 3))
  expect_identical(unname(vapply(fits$fits, function(f) f$design$count, 1L)), c(8L, 10L, 8L))
  expect_identical(fits$fits[["p vs q"]]$dropped[["one_sample"]], 2L)
  expect_output(print(fits), "Within 10 strata: each pair of groups is compared within the strata that hold both",
                fixed = TRUE)
})

test_that("a design is reported as one", {
  d <- paired_units(shift = 2)
  pairs <- quorvel(cbind(u, v) ~ g | unit, data = d$long, permutations = 9)
  blocks <- quorvel(cbind(p, q) ~ g | block, data = unbalanced_blocks(), permutations = 9)
  apart <- quorvel(cbind(u, v) ~ g, data = d$long, permutations = 9)
  expect_output(print(pairs), "Paired comparison on partition trees: 12 pairs", fixed = TRUE)
  expect_output(print(pairs), "9 sign flips of the pairs", fixed = TRUE)
  expect_output(print(summary(pairs)), "(n1, n2: pairs with b lower and higher in the cell;", fixed = TRUE)
  expect_output(print(blocks), "each at its position within its stratum", fixed = TRUE)
  expect_match(as.htest(pairs)$method, "^Paired comparison on partition trees: 12 pairs: Bayes factor")
  expect_match(as.htest(blocks)$method, "within 3 strata: Bayes factor", fixed = TRUE)
  expect_identical(as.htest(pairs)$alternative, "the pairs' differences are not symmetric about 0")
  g <- glance(pairs)
  expect_identical(g[c("design", "strata", "nobs")],
                   data.frame(design = "pairs", strata = 12L, nobs = 12L))
  expect_identical(glance(blocks)$design, "strata")
  expect_identical(glance(apart)[c("design", "strata")],
                   data.frame(design = "independent", strata = NA_integer_))
  expect_identical(names(tidy(pairs)), names(tidy(apart)))
  expect_identical(names(qv_cells(blocks)),
                   names(qv_cells(quorvel(cbind(p, q) ~ g, data = unbalanced_blocks(),
                                          permutations = 0))))
  # The plot of pairs draws the oriented differences, by sign.
  calls <- graphics_calls(plot(pairs, vars = "u"))
  expect_identical(calls_named(calls, "C_title")[[1]]$args[[3]], "u: b - a, oriented")
  points <- Filter(function(e) length(e$args[[1]]$x) == 12L, calls_named(calls, "C_plotXY"))
  drawn <- points[[1]]$args[[1]]$x
  expect_equal(sort(drawn), sort(unname(pairs$data[, "u"])))
  one <- quorvel(extra ~ group | ID, data = sleep, permutations = 0)
  calls <- graphics_calls(plot(one))
  expect_identical(calls_named(calls, "C_title")[[1]]$args[[3]], "extra: |2 - 1|")
})
