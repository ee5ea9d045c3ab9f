# Many-group results in broom's conventions for pairwise comparisons, the
# floor that the number of permutations puts under adjusted p-values, and
# the posterior answer of each pair beside them.

quick <- qv_control(particles = 12)

groups_data <- function(k = 3, n = 30, seed = 2) {
  set.seed(seed)
  d <- data.frame(a = rnorm(k * n), b = rnorm(k * n),
                  g = rep(letters[seq_len(k)], each = n))
  d$a[d$g == "c"] <- d$a[d$g == "c"] + 1.5
  d
}

test_that("Holm's floor and the permutations that clear it", {
  cases <- data.frame(pairs = c(3, 15, 15, 15, 10), B = c(4, 99, 300, 299, 199),
                      method = c("holm", "holm", "holm", "holm", "none"),
                      floor = c(3 / 5, 15 / 100, 15 / 301, 15 / 300, 1 / 200),
                      needed = c(60, 300, 300, 300, 20), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    f <- quorvel:::permutation_floor(cases$pairs[i], cases$B[i], cases$method[i])
    expect_equal(f$floor, cases$floor[i], info = i)
    expect_identical(f$needed, as.integer(cases$needed[i]), info = i)
    # The floor is what p.adjust() gives a pair with the smallest possible p-value.
    p <- c(1 / (cases$B[i] + 1), rep(1, cases$pairs[i] - 1))
    expect_equal(stats::p.adjust(p, cases$method[i])[1], min(1, cases$floor[i]), info = i)
  }
  for (m in stats::p.adjust.methods) {
    f <- quorvel:::permutation_floor(6, 99, m)
    expect_lt(quorvel:::permutation_floor(6, f$needed, m)$floor, 0.05)
    expect_gte(quorvel:::permutation_floor(6, f$needed - 1L, m)$floor, 0.05)
  }
})

test_that("too few permutations for the pairs are reported, with the number that would do", {
  d <- groups_data()
  set.seed(3)
  expect_warning(res <- quorvel(cbind(a, b) ~ g, data = d, permutations = 4, control = quick),
                 "with 4 permutations no adjusted p-value can be below 0.6 over 3 pairs (\"holm\"); `permutations = 60` or more",
                 fixed = TRUE)
  out <- capture.output(print(res))
  expect_true(any(grepl("No adjusted p-value can be below 0.6 with 4 permutations; `permutations = 60`",
                        out, fixed = TRUE)))
  # The posterior answer of each pair stands beside its adjusted p-value.
  header <- grep("^ +pair +n1", out, value = TRUE)
  expect_match(header, "adjusted\\s+evidence$")
  tab <- res$table
  for (i in seq_len(nrow(tab))) {
    line <- grep(sprintf("^ *%s vs %s ", tab$group1[i], tab$group2[i]), out, value = TRUE)
    expect_true(endsWith(line, quorvel:::short_evidence(tab$log_bf[i])), info = line)
  }
  expect_true(all(grepl("^(differ|same), ", quorvel:::short_evidence(tab$log_bf))))
  gl <- glance(res)
  expect_equal(gl$p_floor, 0.6)
  expect_identical(gl$permutations_needed, 60L)
  # Enough permutations: no warning.
  set.seed(3)
  expect_no_warning(quorvel(cbind(a, b) ~ g, data = d[d$g != "b", ], permutations = 19,
                            control = quick))
})

test_that("tidy(), glance() and as.data.frame() of many groups use broom's names", {
  d <- groups_data()
  set.seed(4)
  res <- suppressWarnings(quorvel(cbind(a, b) ~ g, data = d, permutations = 9, control = quick))
  td <- tidy(res)
  expect_identical(names(td)[1:2], c("group1", "group2"))
  expect_true(all(c("estimate", "statistic", "p.value", "p.value.unadjusted") %in% names(td)))
  expect_identical(nrow(td), 3L)
  expect_identical(td$p.value, res$table$p_adjusted)
  expect_identical(td$p.value.unadjusted, res$table$p_value)
  expect_identical(td$estimate, res$table$log_bf)
  expect_identical(td$prob_null, res$table$prob_null)
  expect_identical(as.data.frame(res), td)
  gl <- glance(res)
  expect_identical(nrow(gl), 1L)
  expect_identical(c(gl$groups, gl$pairs, gl$nobs), c(3L, 3L, 90L))
  expect_identical(gl$min_p.value, min(res$table$p_adjusted))
  none <- quorvel(cbind(a, b) ~ g, data = d, permutations = 0, control = quick)
  expect_true(all(is.na(tidy(none)$p.value)))
  expect_true(is.na(glance(none)$p_floor))
  # Without permutations the print says how many would give usable
  # adjusted p-values: 99 here, 20 * pairs where that is more.
  expect_output(print(none), "Permutation p-values: not computed; `permutations = 99` gives",
                fixed = TRUE)
  none$table <- none$table[rep(1:3, 5), ]
  expect_output(print(none), "`permutations = 300` gives p-values adjusted by \"holm\"",
                fixed = TRUE)
})

test_that("glance() and tidy() of two samples have broom's names and keep the old ones", {
  set.seed(5)
  fit <- quorvel(matrix(rnorm(120), 60), matrix(rnorm(120, 1), 60), permutations = 9,
                 control = quick)
  gl <- glance(fit)
  expect_identical(gl$p.value, fit$p_value)
  expect_identical(gl$p_value, fit$p_value)
  expect_identical(gl$statistic, fit$prob_null)
  expect_identical(gl$nobs, 120L)
  td <- tidy(fit)
  expect_identical(names(td)[1:2], c("term", "estimate"))
  expect_identical(td$estimate, td$effect)
  expect_match(td$term[1], sprintf("%s <= .* in \\[%s\\]", td$variable[1], td$region[1]))
})

test_that("the summary of many groups prints each pair's most probable cell within its answer", {
  d <- groups_data()
  set.seed(6)
  res <- quorvel(cbind(a, b) ~ g, data = d, permutations = 0, control = quick)
  s <- summary(res)
  out <- capture.output(print(s))
  for (pair in names(res$fits)) {
    fit <- res$fits[[pair]]
    top <- qv_regions(fit, min_prob = 0, n = 1)
    if (nrow(top) == 0L) next
    line <- grep(sprintf("^  %s: P = ", pair), out, value = TRUE)
    expect_length(line, 1L)
    expect_match(line, sprintf("P = %.3f in [%s]", top$prob_difference, top$region), fixed = TRUE)
    # No cell is more probably different than the pair's samples are.
    expect_lte(top$prob_difference, 1 - fit$prob_null + 1e-12)
  }
})
