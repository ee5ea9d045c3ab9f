# Comparisons of more than two groups: the table of pairs, a reference group,
# missing values, bad groupings, and the printed, summarised and plotted result.

test_that("the table of pairs holds each pair's fit, sizes and adjusted p-values", {
  d <- three_groups()
  d <- d[-(1:4), ]                                   # sizes 26, 30, 30
  set.seed(3)
  expect_warning(res <- quorvel(cbind(a, b) ~ g, data = d, permutations = 4, control = quick),
                 "no adjusted p-value can be below 0.6")
  expect_s3_class(res, "quorvel_groups")
  tab <- res$table
  expect_named(tab, c("group1", "group2", "n1", "n2", "prob_null", "log_bf", "p_value",
                      "p_adjusted"))
  expect_identical(tab$group1, c("p", "p", "q"))
  expect_identical(tab$group2, c("q", "r", "r"))
  expect_identical(tab$n1, c(26L, 26L, 30L))
  expect_identical(tab$n2, c(30L, 30L, 30L))
  expect_identical(names(res$fits), c("p vs q", "p vs r", "q vs r"))
  expect_identical(res$call, quote(quorvel(x = cbind(a, b) ~ g, data = d, permutations = 4,
                                           control = quick)))
  for (k in seq_len(nrow(tab))) {
    fit <- res$fits[[k]]
    expect_s3_class(fit, "quorvel")
    expect_identical(fit$labels, c(tab$group1[k], tab$group2[k]))
    expect_identical(fit$n, c(tab$n1[k], tab$n2[k]))
    expect_identical(c(fit$prob_null, fit$log_bf, fit$p_value),
                     c(tab$prob_null[k], tab$log_bf[k], tab$p_value[k]))
    rows <- d$g %in% c(tab$group1[k], tab$group2[k])
    expect_equal(unname(fit$data), unname(as.matrix(d[rows, c("a", "b")])))
    expect_identical(fit$group, as.integer(d$g[rows] == tab$group2[k]))
    expect_identical(fit$permutations, 4L)
    expect_identical(fit$call, res$call)
  }
  expect_identical(tab$p_adjusted, p.adjust(tab$p_value, "holm"))
  # r is shifted from p and q: no relabelling of those pairs beats the observed one.
  expect_identical(tab$p_value[2:3], c(0.2, 0.2))

  set.seed(3)
  expect_warning(bonf <- quorvel(cbind(a, b) ~ g, data = d, permutations = 4, control = quick,
                                 p_adjust = "bonferroni"), "no adjusted p-value can be below 0.6")
  expect_identical(bonf$table[, 1:7], tab[, 1:7])
  expect_identical(bonf$table$p_adjusted, pmin(1, 3 * tab$p_value))

  plain <- quorvel(cbind(a, b) ~ g, data = d, control = quick, permutations = 0)
  expect_true(all(is.na(plain$table$p_value) & is.na(plain$table$p_adjusted)))
})

test_that("a reference level is sample 1 of every pair, in any form of the grouping", {
  d <- three_groups()
  cases <- list(
    list(group = d$g, reference = "q", pairs = list(c("q", "p"), c("q", "r"))),
    list(group = factor(d$g, levels = c("r", "q", "p")), reference = "p",
         pairs = list(c("p", "r"), c("p", "q"))),
    list(group = match(d$g, c("p", "q", "r")) * 10, reference = 30,
         pairs = list(c("case$group = 30", "case$group = 10"),
                      c("case$group = 30", "case$group = 20")))
  )
  for (case in cases) {
    res <- quorvel(d[, c("a", "b")], group = case$group, reference = case$reference,
                   control = quick)
    got <- Map(c, res$table$group1, res$table$group2)
    expect_identical(unname(got), case$pairs, info = paste(case$pairs[[1]], collapse = " "))
    expect_identical(res$reference, case$pairs[[1]][1])
  }
})

test_that("missing values are refused or dropped over all groups", {
  d <- three_groups()
  d$a[c(3, 40)] <- NA                                 # one row of p, one of q
  d$g[70] <- NA                                       # one row of r loses its group
  expect_error(quorvel(cbind(a, b) ~ g, data = d, control = quick),
               "the grouping `g` has 1 missing value", fixed = TRUE)
  d$g[70] <- "r"
  expect_error(quorvel(cbind(a, b) ~ g, data = d, control = quick),
               "the formula's variables must be free of NA, NaN and infinite values (2 rows)",
               fixed = TRUE)
  d$g[70] <- NA
  # A column without values in a group is named with the group, whatever
  # `na_action`.
  empty <- transform(d, b = replace(b, g %in% c("q", "r"), NaN), a = replace(a, g == "r", NA))
  for (action in c("fail", "drop")) {
    expect_error(quorvel(cbind(a, b) ~ g, data = empty, control = quick, na_action = action),
                 paste("column `a` of the formula's variables has no values for r;",
                       "column `b` of the formula's variables has no values for q, r:",
                       "every entry is NA, NaN or infinite"), fixed = TRUE, info = action)
  }
  res <- quorvel(cbind(a, b) ~ g, data = d, control = quick, na_action = "drop")
  expect_identical(res$dropped, c(p = 1L, q = 1L, r = 0L, no_group = 1L))
  expect_identical(res$table$n1, c(29L, 29L, 29L))
  expect_identical(res$table$n2, c(29L, 29L, 29L))
  expect_identical(res$fits[["p vs q"]]$dropped, c(sample1 = 1L, sample2 = 1L, no_group = 0L))
  expect_output(print(res), "Dropped rows with NA, NaN or infinite values: 3 (p 1, q 1, missing group 1)",
                fixed = TRUE)
})

test_that("bad groupings, references and adjustment methods stop with a message naming them", {
  d <- three_groups(n = 10)
  x <- d[, c("a", "b")]
  small <- replace(d$g, 30, "s")
  flat <- cbind(x, k = ifelse(d$g == "r", d$a, 1))
  cases <- list(
    list(quote(quorvel(x, group = d$g, reference = "z")),
         "`reference` must be NULL or one of the values of the grouping: p, q, r"),
    list(quote(quorvel(x, group = d$g, reference = c("p", "q"))), "`reference` must be NULL or one"),
    list(quote(quorvel(x, group = d$g, reference = NA)), "`reference` must be NULL or one"),
    list(quote(quorvel(x, group = d$g, reference = list("p"))), "`reference` must be NULL or one"),
    list(quote(quorvel(x[1:20, ], x[21:30, ], reference = "p")),
         "`reference` must be NULL or one of the values of the grouping: x, y"),
    list(quote(quorvel(x, group = d$g, p_adjust = "holmes")), "`p_adjust` must be one of \"holm\""),
    list(quote(quorvel(x, group = d$g, p_adjust = c("holm", "BH"))), "`p_adjust` must be one of"),
    list(quote(quorvel(x[1:20, ], x[21:30, ], p_adjust = 1)), "`p_adjust` must be one of"),
    list(quote(quorvel(x, group = small)), "each value of `group` must have at least two rows; fewer: s (1)"),
    list(quote(quorvel(x, group = rep("p", 30))), "`group` must have at least two distinct values, not 1"),
    list(quote(quorvel(flat, group = d$g)),
         "comparing `p` with `q`: `x` must have no constant column; constant over the pooled sample: `k`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  # With two groups a valid reference and method change nothing.
  set.seed(4)
  a <- quorvel(x[1:20, ], x[21:30, ], control = quick)
  set.seed(4)
  b <- quorvel(x[1:20, ], x[21:30, ], control = quick, reference = "y",
               p_adjust = "BH")
  expect_identical(a$engine, b$engine)
  expect_s3_class(b, "quorvel")
})

test_that("print, summary and plot show the pairs", {
  d <- three_groups()
  set.seed(9)
  expect_warning(res <- quorvel(cbind(a, b) ~ g, data = d, permutations = 4, control = quick),
                 "no adjusted p-value can be below")
  out <- capture.output(print(res))
  expect_identical(out[1:4], c(
    "Comparison of 3 groups on partition trees",
    "Groups: p (n = 30), q (n = 30), r (n = 30); 2 variables",
    "Pairs: all 3 pairs of groups",
    "p-values from 4 permutations per pair, adjusted by \"holm\" over 3 pairs"))
  expect_match(out[7], "pair\\s+n1\\s+n2\\s+P\\(same\\)\\s+log BF\\s+p-value\\s+adjusted")
  expect_match(out[9], sprintf("p vs r +30 +30 .* %.3f", res$table$log_bf[2]))

  s <- summary(res)
  expect_s3_class(s, "summary.quorvel_groups")
  top <- qv_regions(res$fits[["p vs r"]], min_prob = 0, n = 1)
  expect_identical(s$regions$prob_difference[2], top$prob_difference)
  expect_identical(s$regions$region[2], top$region)
  sout <- capture.output(print(s))
  expect_true(any(grepl(sprintf("p vs r: P = %.3f in [%s]", top$prob_difference, top$region),
                        sout, fixed = TRUE)))

  against <- quorvel(cbind(a, b) ~ g, data = d, reference = "r", control = quick,
                     permutations = 0)
  expect_output(print(against), "Pairs: each group against the reference r (2 pairs)", fixed = TRUE)
  expect_output(print(against), "Permutation p-values: not computed", fixed = TRUE)
  expect_false(any(grepl("p-value +adjusted", capture.output(print(against)))))

  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(res, main = "three groups"))
  expect_invisible(plot(against))
})
