# The exact sum under many relabellings at once: each relabelling's sum is
# the one an exact sum gives the relabelled data on their own, ties placed
# again by their labels.

relabel_prior <- function(n, d, ...) quorvel:::search_prior(qv_prior(...), n, d)

# Data of the cases on their own scales, with their group.
relabel_cases <- function() {
  set.seed(31)
  counts <- cbind(rpois(160, 2), rpois(160, 1), rbinom(160, 3, 0.4))
  counts[81:160, 1] <- rpois(80, 3)
  continuous <- matrix(rnorm(240), 120)
  continuous[61:120, 2] <- continuous[61:120, 2] * 1.6
  rounded <- round(matrix(rnorm(600), 300), 1)
  large <- matrix(rnorm(1400), 700)
  large[351:700, 1] <- large[351:700, 1] + 0.3
  few <- cbind(c(1, 1, 2, 2, 2, 3, 5, 5, 7, 7, 8, 9, 9, 9), round(seq(0, 1, length.out = 14)^2, 1))
  list(
    counts = list(x = counts, group = rep(0:1, each = 80), prior = list()),
    continuous = list(x = continuous, group = rep(0:1, each = 60), prior = list()),
    one_variable = list(x = counts[, 1, drop = FALSE], group = rep(0:1, each = 80),
                        prior = list()),
    rounded_deeper = list(x = rounded[1:150, ], group = rep(0:1, 75),
                          prior = list(max_depth = 4, split_grid = 7)),
    rounded_shallow = list(x = rounded, group = rep(0:1, each = 150), prior = list(max_depth = 2)),
    midpoint_spike = list(x = counts, group = rep(0:1, each = 80),
                          prior = list(midpoint_spike = TRUE)),
    # Cells of more rows than the linear tables take, summed from logs.
    large = list(x = large, group = rep(0:1, each = 350), prior = list()),
    # Parents too small for joint counts: their children count their own rows.
    few_rows = list(x = few, group = rep(0:1, 7), prior = list(min_node = 2)),
    # A precision beyond the log-gamma tables: each relabelling summed alone.
    large_precision = list(x = counts[1:60, 1:2], group = rep(0:1, 30),
                           prior = list(precision = 1e7))
  )
}

test_that("each relabelling's sum is an exact sum of the relabelled data", {
  worst <- 0
  for (name in names(relabel_cases())) {
    case <- relabel_cases()[[name]]
    x <- case$x
    group <- case$group
    prior <- do.call(relabel_prior, c(list(nrow(x), ncol(x)), case$prior))
    set.seed(7)
    groups <- cbind(group, replicate(9, sample(group)))
    mapped <- quorvel:::map_pooled(x, group, spans = TRUE)$positions
    observed <- quorvel:::exact_unit(mapped, group, prior, keep = TRUE)
    made <- quorvel:::relabelled_unit(mapped, groups, prior)
    kept <- quorvel:::relabelled_unit(mapped, groups, prior, record = observed$record)
    expect_identical(kept, made, label = name)
    alone <- lapply(seq_len(ncol(groups)), function(b) {
      quorvel:::exact_unit(quorvel:::map_pooled(x, groups[, b], spans = TRUE)$positions,
                           groups[, b], prior)
    })
    log_evidence <- vapply(alone, `[[`, 0, "log_evidence")
    err <- max(abs(made$log_evidence - log_evidence) / abs(log_evidence))
    worst <- max(worst, err)
    expect_lt(err, 1e-10, label = name)
    expect_equal(made$prob_null, vapply(alone, `[[`, 0, "prob_null"), tolerance = 1e-10,
                 label = name)
    expect_equal(made$log_evidence_null, alone[[1L]]$log_evidence_null, label = name)
    expect_equal(made$prior_null, alone[[1L]]$prior_null, label = name)
    # The first column is the observed labelling, summed as the fit sums it.
    expect_equal(made$log_evidence[1L], observed$log_evidence, tolerance = 1e-12, label = name)
  }
  expect_lt(worst, 1e-10)
})

test_that("a relabelling's positions with its ties placed again give the same sum bit for bit", {
  case <- relabel_cases()$counts
  prior <- relabel_prior(nrow(case$x), ncol(case$x))
  mapped <- quorvel:::map_pooled(case$x, case$group, spans = TRUE)$positions
  set.seed(8)
  for (b in 1:3) {
    relabelled <- sample(case$group)
    again <- quorvel:::map_pooled(case$x, relabelled, spans = TRUE)$positions
    expect_false(identical(unclass(again), unclass(mapped)))
    expect_identical(quorvel:::exact_unit(again, relabelled, prior)[c("log_evidence", "prob_null")],
                     quorvel:::exact_unit(mapped, relabelled, prior)[c("log_evidence", "prob_null")])
  }
})

test_that("the permuted statistics of a fit are those of each relabelling analysed alone", {
  set.seed(41)
  x <- cbind(a = rpois(60, 2), b = round(rnorm(60), 1), c = rnorm(60))
  y <- cbind(a = rpois(50, 2.6), b = round(rnorm(50), 1), c = rnorm(50))
  set.seed(5)
  fit <- quorvel(x, y, permutations = 9)
  expect_true(fit$exact)
  expect_false(fit$p_value_exact)
  # The relabellings: each drawn from its own stream, as one task each would.
  group <- fit$group
  set.seed(5)
  seeds <- quorvel:::task_seeds(9)
  prior <- fit$prior
  data <- rbind(x, y)
  components <- quorvel:::pooled_components(data)
  scores <- quorvel:::normal_scores(data)
  # Each stream is set as a task's would be, and the generator put back after.
  quorvel:::with_generator_kept(for (b in 1:9) {
    assign(".Random.seed", seeds[[b]], envir = globalenv())
    relabelled <- sample(group)
    mapped <- function(z) quorvel:::map_pooled(z, relabelled, spans = TRUE)$positions
    unit <- mapped(data)
    axes <- quorvel:::exact_evidence(unit, relabelled, prior)
    comp <- quorvel:::exact_evidence(mapped(quorvel:::component_scores(components, data)),
                                     relabelled, prior)
    each <- quorvel:::combine_evidence(lapply(1:3, function(j) {
      quorvel:::exact_evidence(quorvel:::unit_columns(unit, j), relabelled, prior)
    }))
    shift <- list(log_bf = quorvel:::location_factors(scores, relabelled)$log_bf,
                  prior_null = NA_real_)
    weighted <- Map(function(e, a) c(e, list(weight = a$weight)),
                    list(axes, comp, each, shift), fit$analyses)
    all <- quorvel:::combine_evidence(weighted)
    row <- fit$permuted[b, ]
    expect_equal(c(row$log_bf_axes, row$log_bf_components, row$log_bf_each_variable,
                   row$log_bf_location, row$log_bf, row$prob_null_prior_odds),
                 c(axes$log_bf, comp$log_bf, each$log_bf, shift$log_bf, all$log_bf,
                   all$prob_null),
                 tolerance = 1e-10)
  })
})
