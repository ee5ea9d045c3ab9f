test_that("the permutations leave the main search as it was and fill the fit", {
  s <- two_frames(40, shift = 1.5)
  set.seed(5)
  plain <- quorvel(s$x, s$y, control = quick, permutations = 0)
  set.seed(5)
  fit <- quorvel(s$x, s$y, permutations = 7, control = quick)
  expect_identical(fit$engine, plain$engine)
  expect_identical(fit$prob_null, plain$prob_null)
  expect_null(plain$permuted)
  # The combined statistics, and the log Bayes factor of each analysis.
  expect_named(fit$permuted, c("prob_null_prior_odds", "log_bf", "log_bf_axes",
                               "log_bf_components", "log_bf_each_variable", "log_bf_location"))
  expect_identical(nrow(fit$permuted), 7L)
  expect_true(all(is.finite(fit$permuted$log_bf)))
  permuted <- fit$permuted$prob_null_prior_odds
  expect_true(all(permuted > 0 & permuted <= 1))
  # The relabellings are ranked by the posterior under the tree prior's odds.
  expect_identical(fit$p_value, quorvel:::permutation_p_value(fit$prob_null_prior_odds, permuted))
  # Relabellings differ from one another: each permutation has its own stream.
  expect_gt(length(unique(permuted)), 1L)
  # Another seed, other permutations.
  set.seed(6)
  other <- quorvel(s$x, s$y, permutations = 7, control = quick)
  expect_false(identical(other$permuted, fit$permuted))
})

test_that("the p-value counts the permuted statistics at most the observed one", {
  p_value <- quorvel:::permutation_p_value
  se <- quorvel:::monte_carlo_se
  # Hand-worked: two of four permuted values (0.05 and the tie at 0.1) are at
  # most 0.1, so p = (1 + 2) / 5; the observed analysis always counts.
  cases <- list(
    list(observed = 0.1, permuted = c(0.05, 0.1, 0.5, 0.9), p = 3 / 5),
    list(observed = 0.01, permuted = c(0.2, 0.3, 0.5, 0.9), p = 1 / 5),
    list(observed = 1, permuted = c(0.2, 1, 1), p = 1))
  for (case in cases) {
    expect_equal(p_value(case$observed, case$permuted), case$p)
  }
  # Binomial error of a share of B = 99: p = 0.05 gives sqrt(0.0475 / 99).
  expect_equal(se(0.05, 99), 0.02190429, tolerance = 1e-6)
  expect_identical(se(1, 9), 0)
})

test_that("where the relabellings are few, every one is analysed and the p-value is exact", {
  set.seed(1)
  x <- matrix(rnorm(6), 3)
  y <- matrix(rnorm(6, 2), 3)
  fit <- quorvel(x, y, permutations = 99)
  # choose(6, 3) = 20 relabellings, the observed one among them.
  expect_identical(fit$permutations, 19L)
  expect_true(fit$p_value_exact)
  expect_identical(fit$p_value_se, 0)
  z <- rbind(x, y)
  each <- apply(utils::combn(6, 3), 2, function(second) {
    g <- replace(integer(6), second, 1L)
    quorvel(z, group = g, permutations = 0)$prob_null_prior_odds
  })
  expect_equal(sort(c(fit$prob_null_prior_odds, fit$permuted$prob_null_prior_odds)), sort(each),
               tolerance = 1e-12)
  expect_equal(fit$p_value, mean(each <= fit$prob_null_prior_odds * (1 + 1e-12)))
  expect_true(any(grepl("exact: every one of the 20 relabellings", capture.output(print(fit)),
                        fixed = TRUE)))
  # One more permutation asked for than there are relabellings but the
  # observed: still all of them; fewer: drawn at random.
  expect_identical(quorvel(x, y, permutations = 20)$permutations, 19L)
  random <- quorvel(x, y, permutations = 19)
  expect_false(random$p_value_exact)
  expect_identical(random$permutations, 19L)
})

test_that("relabellings that only swap identical rows are analysed once, weighted by their number", {
  set.seed(1)
  x <- cbind(a = rbinom(60, 1, 0.4))
  y <- cbind(a = rbinom(40, 1, 0.6))
  fit <- quorvel(x, y, permutations = 99)
  z <- rbind(x, y)
  ones <- sum(z == 1)
  # The data sets differ only in how many ones lie in sample 2.
  k <- max(0, 40 - (100 - ones)):min(40, ones)
  expect_identical(fit$permutations, length(k) - 1L)
  expect_true(fit$p_value_exact)
  each <- vapply(k, function(m) {
    g <- integer(100)
    g[which(z == 1)[seq_len(m)]] <- 1L
    g[which(z == 0)[seq_len(40 - m)]] <- 1L
    quorvel(z, group = g, permutations = 0)$prob_null_prior_odds
  }, numeric(1))
  weights <- choose(ones, k) * choose(100 - ones, 40 - k)
  expect_equal(sum(weights), choose(100, 40))
  observed <- k == sum(y == 1)
  expect_equal(sort(fit$permuted$relabellings), sort(weights[!observed]))
  expect_equal(fit$p_value,
               sum(weights[each <= fit$prob_null_prior_odds * (1 + 1e-12)]) / choose(100, 40))
  expect_true(any(grepl("as 41 distinct data sets", capture.output(print(fit)), fixed = TRUE)))
})

test_that("relabellings are counted and ranked as combn() lists them", {
  for (case in list(c(6, 3), c(7, 2), c(5, 5), c(9, 1))) {
    n <- case[1]
    k <- case[2]
    all <- utils::combn(n, k)
    for (r in seq_len(ncol(all))) {
      expect_identical(quorvel:::subset_of_rank(r, n, k), all[, r])
      expect_equal(quorvel:::rank_of_subset(all[, r], n), r)
    }
  }
  # Distinct data sets from groups of identical rows, against brute force.
  for (sizes in list(c(3, 3), c(2, 2, 2), c(4, 1, 2), 5, c(1, 2, 1, 1, 3), rep(1, 6))) {
    keys <- rep(seq_along(sizes), sizes)
    for (k in 0:sum(sizes)) {
      subsets <- utils::combn(length(keys), k, simplify = FALSE)
      seen <- unique(do.call(rbind, lapply(subsets, function(s) {
        tabulate(keys[s], length(sizes))
      })))
      expect_equal(quorvel:::distinct_data(sizes, k, 1e9), nrow(seen), label = paste(sizes, k))
      expect_equal(quorvel:::distinct_data(sizes, k, 4), min(nrow(seen), 4), label = paste(sizes, k))
      counts <- quorvel:::sample_counts(sizes, k)
      expect_identical(ncol(counts), nrow(seen))
      expect_setequal(apply(counts, 2, paste, collapse = " "), apply(seen, 1, paste, collapse = " "))
    }
  }
})

test_that("long runs go in batches of about a second, each ticking the progress by its relabellings", {
  plan <- list(enumerated = FALSE, count = 1000)
  analyses <- quorvel:::chosen_analyses("all", 5)
  batches <- quorvel:::relabelling_batches(plan, as.list(seq_len(1000)), analyses,
                                           rep(TRUE, 3), 5, 2000, qv_prior(), qv_control())
  expect_gt(length(batches), 1L)
  expect_identical(sum(vapply(batches, `[[`, 0L, "size")), 1000L)
  expect_identical(unlist(lapply(batches, `[[`, "seeds")), seq_len(1000))
  short <- quorvel:::relabelling_batches(list(enumerated = FALSE, count = 99), NULL, analyses,
                                         rep(TRUE, 3), 5, 200, qv_prior(), qv_control())
  expect_length(short, 1L)
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  events <- amounts <- 0
  s <- two_frames(40, shift = 1.5)
  withCallingHandlers(quorvel(s$x, s$y, permutations = 7, control = quick),
                      progression = function(c) {
                        if (identical(c$type, "update")) {
                          events <<- events + 1
                          amounts <<- amounts + c$amount
                        }
                      })
  expect_identical(c(events, amounts), c(1, 7))
})

test_that("a user interrupt ends the relabelled sums as an R interrupt", {
  skip_if_not_installed("processx")
  code <- paste(
    "library(quorvel); set.seed(1)",
    "x <- matrix(runif(2e4), ncol = 5); g <- rep(0:1, length.out = nrow(x))",
    "groups <- replicate(3000, sample(g))",
    "prior <- quorvel:::search_prior(qv_prior(), nrow(x), ncol(x))",
    "cat('started\\n')",
    "res <- tryCatch({ quorvel:::relabelled_unit(x, groups, prior); 'finished' },",
    "  interrupt = function(e) 'interrupted')",
    "cat(res, '\\n')", sep = "\n")
  expect_interrupted(code)
})
