# Comparisons within strata (pairs, blocks and batches) beside the methods a
# user would otherwise pick: per-variable paired t and signed-rank tests,
# ANOVA with blocks, and the energy statistic with its p-value from
# relabellings within strata (written here: energy::eqdist.e on the pooled
# data, the labels permuted within each stratum).
#
#   Rscript bench/designs.R > bench/designs.out         # every part but level_more
#   Rscript bench/designs.R level_more >> bench/designs.out
#   Rscript bench/designs.R sleep|rabbit|batches|pairs_shift|level|pairs_level|level_more
#
# Parts:
# * sleep: the 10 subjects of `sleep` under both drugs, paired by ID.
# * rabbit: MASS::Rabbit, BPchange by Treatment within Animal x Dose.
# * batches: 200 rows per sample in 2 variables, N(0, 1) plus 2 x (batch - 1)
#   in both variables; sample 1's batches drawn with probabilities (.35,
#   .35, .15, .15), sample 2's with (.15, .15, .35, .35); no difference
#   within batches, then a shift of 0.5 in variable 1 within every batch.
#   Each design on `sets` data sets, seeds 1..sets.
# * pairs_shift: 100 data sets of 20 pairs in 2 variables, each pair with
#   its own level, both variables of sample 2 shifted by 0.6 SD of the
#   differences: the model's power beside the tests of a mean difference.
# * level: the permutation test with B = 19 on 1000 null data sets (and
#   2000 more, seeds 1001 to 4000, the first 1000 the study's) of
#   strata with strong effects: 4 strata, stratum s shifted by 3 (s - 1) and
#   scaled by s in both variables; 40 rows per sample, sample 1 in the strata
#   with probabilities (.4, .3, .2, .1), sample 2 with (.1, .2, .3, .4).
# * level_more: the design of `level` on 10000 other null data sets (seeds
#   10001 to 20000), to tell a level from the spread of 1000 data sets
#   (about 30 minutes).
# * pairs_level: the same for pairs, 1000 null data sets of 12 pairs in 2
#   variables: pair i has its own level (N(0, 3^2)) and scale (1 to 4),
#   the two rows of a pair independent given them.

suppressPackageStartupMessages({
  library(quorvel)
  library(energy)
})
args <- commandArgs(TRUE)
parts <- if (length(args) > 0L) args else c("sleep", "rabbit", "batches", "pairs_shift", "level",
                                            "pairs_level")
sets <- 200L
level_sets <- 1000L

say <- function(...) cat(sprintf(...), "\n", sep = "")

# The energy statistic of two samples (`group` 0/1) on the pooled rows `x`.
energy_statistic <- function(x, group) {
  o <- order(group)
  energy::eqdist.e(x[o, , drop = FALSE], tabulate(group + 1L, 2L))
}

# Its p-value from B relabellings within `strata`: each stratum's labels in
# a random order, the stratum keeping its counts.
energy_within <- function(x, group, strata, B = 999L) {
  x <- as.matrix(x)
  observed <- energy_statistic(x, group)
  by_stratum <- group[order(strata)]
  permuted <- vapply(seq_len(B), function(b) {
    g <- group
    g[order(strata, runif(length(g)))] <- by_stratum
    energy_statistic(x, g)
  }, numeric(1))
  (1 + sum(permuted >= observed)) / (B + 1)
}

fit_line <- function(name, fit) {
  say("  %-44s log BF %7.3f  P(same) %.4f  p = %s%s", name, fit$log_bf, fit$prob_null,
      if (fit$permutations > 0L) format(signif(fit$p_value, 3)) else "-",
      if (fit$permutations > 0L) {
        if (isTRUE(fit$p_value_exact)) sprintf(" (exact, %d relabellings)", fit$permutations + 1L)
        else sprintf(" (B = %d)", fit$permutations)
      } else "")
}

test_line <- function(name, p) say("  %-44s p = %s", name, format(signif(p, 3)))

sleep_part <- function() {
  say("== sleep: extra by group, paired by ID (10 pairs) ==")
  set.seed(1)
  exact <- quorvel(extra ~ group | ID, data = sleep, permutations = 1024)
  set.seed(1)
  drawn <- quorvel(extra ~ group | ID, data = sleep)
  set.seed(1)
  apart <- quorvel(extra ~ group, data = sleep)
  fit_line("quorvel(extra ~ group | ID), all sign flips", exact)
  fit_line("quorvel(extra ~ group | ID), default", drawn)
  fit_line("quorvel(extra ~ group), as two samples", apart)
  say("  signs: %d of %d pairs with 2 higher, %d pair dropped (no difference); log BF signs %.3f, trees %.3f",
      exact$design$higher, exact$design$count, exact$design$dropped_pairs,
      exact$design$log_bf_signs, exact$design$log_bf_trees)
  x <- sleep$extra[sleep$group == "1"]
  y <- sleep$extra[sleep$group == "2"]
  test_line("paired t-test", t.test(y, x, paired = TRUE)$p.value)
  test_line("signed-rank test (normal approximation)",
            suppressWarnings(wilcox.test(y, x, paired = TRUE, exact = FALSE))$p.value)
  set.seed(1)
  test_line("energy statistic, swaps within pairs (B = 999)",
            energy_within(matrix(sleep$extra), as.integer(sleep$group == "2"), sleep$ID))
  say("targets: p <= 0.02 (%s) and a factor in favour of a difference (%s)",
      if (exact$p_value <= 0.02) "met" else "missed", if (exact$log_bf > 0) "met" else "missed")
  print(exact)
  say("")
}

rabbit_part <- function() {
  say("== MASS::Rabbit: BPchange by Treatment within Animal x Dose (30 pairs) ==")
  r <- MASS::Rabbit
  set.seed(2)
  within <- quorvel(BPchange ~ Treatment | Animal:Dose, data = r, permutations = 999)
  set.seed(2)
  same <- quorvel(BPchange ~ Treatment | interaction(Animal, Dose), data = r, permutations = 999)
  set.seed(2)
  default <- quorvel(BPchange ~ Treatment | Animal:Dose, data = r)
  set.seed(2)
  apart <- quorvel(BPchange ~ Treatment, data = r)
  fit_line("quorvel(BPchange ~ Treatment | Animal:Dose)", within)
  say("  the same fit with interaction(Animal, Dose): %s", identical(within[c("log_bf", "p_value")],
                                                                   same[c("log_bf", "p_value")]))
  fit_line("... with the default permutations", default)
  set.seed(3)
  fit_line("... with B = 9999", quorvel(BPchange ~ Treatment | Animal:Dose, data = r,
                                         permutations = 9999))
  fit_line("quorvel(BPchange ~ Treatment), as two samples", apart)
  say("  signs: %d of %d pairs with MDL higher; log BF signs %.3f, trees %.3f",
      within$design$higher, within$design$count, within$design$log_bf_signs,
      within$design$log_bf_trees)
  w <- reshape(r[, c("BPchange", "Treatment", "Animal", "Dose")], idvar = c("Animal", "Dose"),
               timevar = "Treatment", direction = "wide")
  d <- w$BPchange.MDL - w$BPchange.Control
  test_line("paired t-test", t.test(d)$p.value)
  test_line("signed-rank test (normal approximation)",
            suppressWarnings(wilcox.test(d, exact = FALSE))$p.value)
  blocks <- anova(lm(BPchange ~ Animal + factor(Dose) + Treatment, data = r))
  test_line("ANOVA, blocks Animal + Dose, Treatment", blocks["Treatment", "Pr(>F)"])
  both <- anova(lm(BPchange ~ Animal + factor(Dose), data = r),
                lm(BPchange ~ Animal + factor(Dose) * Treatment, data = r))
  test_line("ANOVA, blocks, Treatment and Treatment:Dose", both[2, "Pr(>F)"])
  set.seed(2)
  test_line("energy statistic within Animal x Dose (B = 999)",
            energy_within(matrix(r$BPchange), as.integer(r$Treatment == "MDL"),
                          interaction(r$Animal, r$Dose)))
  say("target: p <= 0.01 (%s)", if (within$p_value <= 0.01) "met" else "missed")
  print(within)
  say("")
}

# One data set of the batch design; `batches = FALSE` leaves out the
# batches' shifts.
batch_data <- function(shift, n = 200L, batches = TRUE) {
  b1 <- sample(1:4, n, TRUE, prob = c(.35, .35, .15, .15))
  b2 <- sample(1:4, n, TRUE, prob = c(.15, .15, .35, .35))
  x <- matrix(rnorm(2 * n), n) + if (batches) 2 * (b1 - 1) else 0
  y <- matrix(rnorm(2 * n), n) + if (batches) 2 * (b2 - 1) else 0
  y[, 1] <- y[, 1] + shift
  list(data = rbind(x, y), group = rep(0:1, each = n), batch = c(b1, b2))
}

batch_part <- function() {
  for (shift in c(0, 0.5)) {
    say("== batches: 4 batches 2 SD apart, 200 rows per sample, %s ==",
        if (shift == 0) "no difference within batches" else "variable 1 shifted by 0.5 within every batch")
    rows <- lapply(seq_len(sets), function(s) {
      set.seed(s)
      d <- batch_data(shift)
      t0 <- proc.time()[["elapsed"]]
      within <- quorvel(d$data, group = d$group, strata = d$batch, permutations = 0)
      took <- proc.time()[["elapsed"]] - t0
      apart <- quorvel(d$data, group = d$group, permutations = 0)
      b <- factor(d$batch)
      anova_p <- vapply(1:2, function(j) {
        anova(lm(d$data[, j] ~ b + d$group))["d$group", "Pr(>F)"]
      }, numeric(1))
      energy_p <- energy_within(d$data, d$group, d$batch, B = 199L)
      set.seed(s)
      e <- batch_data(shift, batches = FALSE)
      plain <- quorvel(e$data, group = e$group, permutations = 0)$log_bf
      c(within = within$log_bf, apart = apart$log_bf, anova = min(1, 2 * min(anova_p)),
        energy = energy_p, plain = plain, seconds = took)
    })
    m <- do.call(rbind, rows)
    favour <- if (shift == 0) "sameness" else "a difference"
    hit <- if (shift == 0) m[, "within"] < 0 else m[, "within"] > 0
    say("  %d data sets (seeds 1 to %d)", sets, sets)
    say("  quorvel(strata = batch): factor favours %s in %d of %d (%.1f%%); log BF median %.2f, range %.2f to %.2f",
        favour, sum(hit), sets, 100 * mean(hit), median(m[, "within"]), min(m[, "within"]),
        max(m[, "within"]))
    say("  quorvel(strata = batch): P(same) at even odds below 0.05 in %d", sum(plogis(-m[, "within"]) < 0.05))
    say("  quorvel ignoring batches: favours a difference in %d of %d", sum(m[, "apart"] > 0), sets)
    say("  quorvel without batches in the data (%s, two samples): favours %s in %d of %d",
        if (shift == 0) "no difference" else "the same shift", favour,
        sum(if (shift == 0) m[, "plain"] < 0 else m[, "plain"] > 0), sets)
    say("  ANOVA with batch blocks per variable, Bonferroni over 2: p <= 0.05 in %d of %d",
        sum(m[, "anova"] <= 0.05), sets)
    say("  energy statistic within batches (B = 199): p <= 0.05 in %d of %d",
        sum(m[, "energy"] <= 0.05), sets)
    say("  time of one quorvel(strata =) call: median %.3f s", median(m[, "seconds"]))
    target <- if (shift == 0) 0.9 else 0.7
    say("target: the factor favours %s in at least %.0f%% (%s)", favour, 100 * target,
        if (mean(hit) >= target) "met" else "missed")
    say("")
  }
}

level_data <- function(n = 40L) {
  s1 <- sample(1:4, n, TRUE, prob = c(.4, .3, .2, .1))
  s2 <- sample(1:4, n, TRUE, prob = c(.1, .2, .3, .4))
  s <- c(s1, s2)
  list(data = matrix(rnorm(4 * n), 2 * n) * s + 3 * (s - 1), group = rep(0:1, each = n),
       strata = s)
}

pairs_data <- function(n = 12L) {
  level <- rnorm(n, sd = 3)
  scale <- runif(n, 1, 4)
  a <- level + scale * matrix(rnorm(2 * n), n)
  b <- level + scale * matrix(rnorm(2 * n), n)
  list(data = rbind(a, b), group = rep(0:1, each = n), strata = rep(seq_len(n), 2))
}

# The level in `blocks` blocks of `level_sets` data sets (seeds 1000 + 1,
# 2, ...), each block on its own and all of them together.
level_part <- function(make, title, blocks = 1L, first = 1000L, directions = "all") {
  say("== level: %s, %d null data sets%s, B = 19, directions = \"%s\" ==", title, level_sets,
      if (blocks > 1L) sprintf(" and %d more", (blocks - 1L) * level_sets) else "", directions)
  t0 <- proc.time()[["elapsed"]]
  p <- vapply(seq_len(blocks * level_sets), function(s) {
    set.seed(first + s)
    d <- make()
    quorvel(d$data, group = d$group, strata = d$strata, permutations = 19,
            directions = directions)$p_value
  }, numeric(1))
  took <- proc.time()[["elapsed"]] - t0
  report <- function(p, what) {
    rate <- mean(p <= 0.05)
    se <- sqrt(0.05 * 0.95 / length(p))
    say("  %s: rejected at 0.05 %d of %d = %.4f (standard error at 0.05: %.4f; within 2 SE: %s)",
        what, sum(p <= 0.05), length(p), rate, se, if (abs(rate - 0.05) <= 2 * se) "yes" else "no")
  }
  for (b in seq_len(blocks)) {
    report(p[(b - 1L) * level_sets + seq_len(level_sets)],
           sprintf("seeds %d to %d", first + (b - 1L) * level_sets + 1L, first + b * level_sets))
  }
  if (blocks > 1L) report(p, "all")
  say("  all: p <= 0.10: %.3f; p <= 0.25: %.3f; p <= 0.50: %.3f", mean(p <= 0.10),
      mean(p <= 0.25), mean(p <= 0.50))
  say("  %.0f s in all (%.2f s per data set)", took, took / length(p))
  say("")
}

# Multivariate pairs with a shift of both variables: 20 pairs, each with
# its own level, the differences N(0.6, 1) in both variables.
pairs_shift_part <- function() {
  say("== pairs: 20 pairs in 2 variables, both shifted by 0.6 SD of the differences, %d data sets ==", 100L)
  m <- t(vapply(seq_len(100L), function(s) {
    set.seed(2000 + s)
    level <- rnorm(20, sd = 3)
    a <- level + matrix(rnorm(40, sd = sqrt(0.5)), 20)
    b <- level + matrix(rnorm(40, sd = sqrt(0.5)), 20) + 0.6
    fit <- quorvel(a, b, paired = TRUE, permutations = 99)
    d <- b - a
    t_p <- min(1, 2 * min(apply(d, 2, function(v) t.test(v)$p.value)))
    w_p <- min(1, 2 * min(apply(d, 2, function(v) suppressWarnings(wilcox.test(v, exact = FALSE))$p.value)))
    e_p <- energy_within(rbind(a, b), rep(0:1, each = 20), rep(1:20, 2), B = 199L)
    c(log_bf = fit$log_bf, p = fit$p_value, signs = fit$design$log_bf_signs,
      trees = fit$design$log_bf_trees, t = t_p, w = w_p, energy = e_p)
  }, numeric(7)))
  say("  quorvel(paired = TRUE): factor favours a difference in %d of 100; p <= 0.05 (B = 99) in %d",
      sum(m[, "log_bf"] > 0), sum(m[, "p"] <= 0.05))
  say("    of which the signs' log factor above 0 in %d, the trees' in %d",
      sum(m[, "signs"] > 0), sum(m[, "trees"] > 0))
  say("  paired t-test per variable, Bonferroni over 2: p <= 0.05 in %d", sum(m[, "t"] <= 0.05))
  say("  signed-rank test per variable, Bonferroni over 2: p <= 0.05 in %d", sum(m[, "w"] <= 0.05))
  say("  energy statistic, swaps within pairs (B = 199): p <= 0.05 in %d", sum(m[, "energy"] <= 0.05))
  say("")
}

for (part in parts) {
  switch(part,
         sleep = sleep_part(),
         rabbit = rabbit_part(),
         batches = batch_part(),
         level = level_part(level_data, "4 strata shifted and scaled, 40 rows per sample, unbalanced",
                            blocks = 3L),
         pairs_level = level_part(pairs_data, "12 pairs in 2 variables, each pair with its own level and scale"),
         pairs_shift = pairs_shift_part(),
         level_more = level_part(level_data, "the strata of `level` on other data sets", blocks = 10L,
                                 first = 10000L),
         stop("unknown part: ", part))
}
