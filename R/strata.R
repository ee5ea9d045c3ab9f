# Comparisons within strata: pairs, blocks and batches. A design is read by
# its shape. When every stratum holds one row of each sample, the pairs'
# differences are analysed: under the null each pair's sign is free. Else
# every variable is mapped to its position within its stratum, so that
# differences between strata vanish. Either way the trees then search the
# design's data as they search two independent samples.

# The design of two samples `group` (0/1) within `strata` (codes 1, 2, ...,
# every stratum holding both samples) on the pooled rows `data`; `labels`
# are the samples'. A list with the data the trees search (`data`), the
# sample of each of its rows (`group`) and their `labels`, the rows dropped
# (`dropped`, pairs without a difference), and the design's own record
# (`design`, see paired_design() and blocks_design()).
strata_design <- function(data, group, strata, labels) {
  k <- max(strata)
  first <- tabulate(strata[group == 0L], k)
  second <- tabulate(strata[group == 1L], k)
  design <- if (all(first == 1L & second == 1L)) {
    paired_design(data, group, strata, labels)
  } else {
    blocks_design(data, group, strata, labels, first, second)
  }
  in_value_order(design)
}

# The design's rows in the order of their values (row_keys(), identical
# rows in the order given). The design's data are on a grid (positions
# within strata) or tied (equal differences), and values that are equal in
# exact arithmetic (a sum of two positions on the components) can differ in
# their last bit with the order in which the rows were summed; in one order
# the answer is the same whatever order the rows came in, as the
# permutation test needs it to be.
in_value_order <- function(design) {
  o <- order(row_keys(design$data))
  design$data <- design$data[o, , drop = FALSE]
  design$group <- design$group[o]
  if (!is.null(design$design$strata)) design$design$strata <- design$design$strata[o]
  design
}

# ---- pairs ------------------------------------------------------------------------

# Pairs: each pair's difference d = (row of sample 2) - (row of sample 1),
# oriented by a rule that does not see the signs (pair_orientation()):
# z = s d with s in {-1, 1}. Under the null d and -d are equally likely, so
# the signs s are fair coins independent of z; the trees compare the z of
# the pairs with s = 1 (sample 2 higher, group 1) with those of s = -1, and
# the binomial factor of the signs joins them (paired_evidence()). A pair
# with d = 0 has no sign and is dropped, as signed-rank tests drop zeros.
paired_design <- function(data, group, strata, labels) {
  one <- which(group == 0L)
  two <- which(group == 1L)
  d <- data[two[order(strata[two])], , drop = FALSE] - data[one[order(strata[one])], , drop = FALSE]
  rownames(d) <- NULL
  none <- rowSums(d != 0) == 0L
  if (all(none)) {
    stop("every pair has the same values in both samples: there is no difference to analyse",
         call. = FALSE)
  }
  d <- d[!none, , drop = FALSE]
  flat <- colSums(d != 0) == 0L
  if (any(flat)) {
    stop(sprintf("the pairs' differences must vary; all 0 in %s", paste0("`", colnames(d)[flat], "`", collapse = ", ")),
         call. = FALSE)
  }
  oriented <- pair_orientation(d)
  z <- d * oriented$sign
  if (ncol(z) == 1L && min(z) == max(z)) {
    stop(sprintf("the pairs' differences in `%s` all have the same size (%s): the trees cannot cut them",
                 colnames(z), format(z[1L])), call. = FALSE)
  }
  higher <- as.integer(oriented$sign > 0)
  on <- if (ncol(d) > 1L) " on w" else ""
  list(data = z, group = higher,
       labels = sprintf("pairs with %s %s%s", labels[2L], c("lower", "higher"), on),
       dropped = c(no_difference = 2L * sum(none)),
       design = list(kind = "pairs", count = nrow(d), samples = labels, dropped_pairs = sum(none),
                     direction = oriented$direction))
}

# Each difference (rows of `d`) oriented by a rule that gives -d the
# opposite sign of d and does not depend on the signs: the sign of its
# projection on the first principal direction of the mirrored set {d, -d}
# (of the differences scaled by their root mean squares, the same for d
# and -d), or on the next direction where that projection is 0. In one
# variable, the sign of d. `sign`: -1 or 1 per row; `direction`: that
# first direction in data units, scaled to a largest coefficient of 1 (NULL
# for one variable).
pair_orientation <- function(d) {
  if (ncol(d) == 1L) return(list(sign = sign(d[, 1L]), direction = NULL))
  scale <- sqrt(colMeans(d^2))
  u <- sweep(d, 2L, scale, "/")
  e <- eigen(crossprod(u), symmetric = TRUE)
  v <- e$vectors
  # The sign of each direction fixed by its largest loading (the first of
  # equals), as for the principal components.
  top <- apply(abs(v), 2L, function(a) which(a >= max(a) * (1 - equal_loadings))[1L])
  v <- sweep(v, 2L, sign(v[cbind(top, seq_along(top))]), "*")
  projected <- u %*% v
  size <- sqrt(rowSums(u^2))
  sign <- numeric(nrow(d))
  for (k in seq_len(ncol(v))) {
    open <- sign == 0 & abs(projected[, k]) > 1e-10 * size
    sign[open] <- sign(projected[open, k])
  }
  # Left only by rounding: the sign of the first coordinate that is not 0.
  for (j in seq_len(ncol(d))) {
    open <- sign == 0 & d[, j] != 0
    sign[open] <- sign(d[open, j])
  }
  coef <- v[, 1L] / scale
  list(sign = sign, direction = stats::setNames(coef / max(abs(coef)), colnames(d)))
}

# The binomial factor of the signs: k of the n pairs with sample 2 higher
# (`group` 1), their probability under a uniform prior against 1/2,
# 2^n B(k + 1, n - k + 1). The sign model has no prior of its own; its null
# is taken at even odds.
sign_evidence <- function(group) {
  log_bf <- sign_log_bf(sum(group), length(group))
  list(prob_null = stats::plogis(-log_bf), log_bf = log_bf, prior_null = 0.5, mc_se = 0)
}

# The signs' log factor for k of n pairs higher (k may be a vector).
sign_log_bf <- function(k, n) n * log(2) + lbeta(k + 1, n - k + 1)

# The answer of a paired design. The likelihood of the signs s and the
# oriented differences z factorises, P(s) P(z | s), and the null (d
# symmetric about 0) is that of both factors: fair signs, and z
# distributed alike for both signs. The alternative is the mixture with
# equal weights of the three ways it can fail: unfair signs (the binomial
# factor), z differing between the signs (the trees' factor), or both (the
# product); its Bayes factor is (BF_signs + BF_trees + BF_signs BF_trees) / 3,
# its prior probability of the null the mean of the three parts' (the
# product's the product of theirs). `trees`: the trees' combined evidence
# (see combine_evidence()); `group`: the signs.
paired_evidence <- function(trees, group) {
  signs <- sign_evidence(group)
  both <- list(log_bf = signs$log_bf + trees$log_bf,
               prior_null = signs$prior_null * trees$prior_null)
  out <- combine_evidence(list(signs, trees, both))
  # Of the posterior at even prior odds, what lies on the alternatives
  # whose signs are not fair (a difference in every cell: d outweighs -d
  # everywhere) and on the trees' alone (a difference in the cells the trees
  # put it in).
  even_null <- stats::plogis(-out$log_bf, log.p = TRUE)
  trees_alone <- exp(trees$log_bf - log(3) + even_null)
  c(out, list(signs = signs$log_bf, trees = trees$log_bf,
              everywhere = max(0, stats::plogis(out$log_bf) - trees_alone),
              local = trees_alone))
}

# ---- blocks and batches -------------------------------------------------------------

# Strata with several rows of a sample: every variable mapped to its
# position within its stratum, (r - 0.5) / n_s for the within-stratum rank
# r of its n_s rows (tied values at their mid-rank), so that what moves a
# whole stratum vanishes and the positions do not depend on the labels.
# The trees search the pooled positions as they search data; relabellings
# permute the labels within each stratum.
blocks_design <- function(data, group, strata, labels, first, second) {
  positions <- stratum_positions(data, strata)
  flat <- vapply(seq_len(ncol(positions)), is_constant, logical(1), data = positions)
  if (any(flat)) {
    stop(sprintf("the variables must vary within a stratum; constant within every stratum: %s",
                 paste0("`", colnames(data)[flat], "`", collapse = ", ")), call. = FALSE)
  }
  list(data = positions, group = group, labels = labels, dropped = integer(0),
       design = list(kind = "strata", count = length(first), strata = strata,
                     sizes = rbind(first, second)))
}

# The position of every value within its stratum, a column at a time.
stratum_positions <- function(data, strata) {
  out <- data
  rows <- split(seq_len(nrow(data)), strata)
  for (j in seq_len(ncol(data))) {
    for (r in rows) out[r, j] <- (rank(data[r, j]) - 0.5) / length(r)
  }
  out
}

# ---- the answer of a design ------------------------------------------------------

is_paired <- function(design) identical(design$kind, "pairs")

# The answer of a comparison from its analyses' evidence (a list of each
# analysis's `log_bf` and `prior_null`) under the samples `group`: their
# combination (combine_evidence()), for pairs joined with the signs'
# (paired_evidence()). `everywhere` and `local`: the posterior at even
# prior odds of a difference in every cell, and of one where the trees put
# it, which the cells' probabilities are read from.
design_evidence <- function(evidence, group, design = NULL) {
  combined <- combine_evidence(evidence)
  if (is_paired(design)) return(paired_evidence(combined, group))
  c(combined, list(everywhere = 0, local = stats::plogis(combined$log_bf)))
}

# design_evidence() under each relabelling of a permutation test: `each`
# holds per analysis a data frame of its evidence with a row per
# relabelling, `weight` their prior weights (evidence_weights()), `ones`
# each relabelling's rows of sample 2 among `n` (for pairs, the pairs with
# sample 2 higher). The combination's frame (combine_each()), for pairs
# joined with the signs' as paired_evidence() joins them, with the signs'
# log factors (`signs`).
design_each <- function(each, weight, ones, n, design = NULL) {
  trees <- combine_each(each, weight)
  if (!is_paired(design)) return(trees)
  signs <- data.frame(prob_null = NA_real_, log_bf = sign_log_bf(ones, n), prior_null = 0.5)
  both <- data.frame(prob_null = NA_real_, log_bf = signs$log_bf + trees$log_bf,
                     prior_null = signs$prior_null * trees$prior_null)
  cbind(combine_each(list(signs, trees, both)), signs = signs$log_bf)
}

# The Monte Carlo standard error of a design's log Bayes factor from its
# analyses' (`found`) and its answer (`combined`, from design_evidence()).
design_se <- function(found, combined, design = NULL) {
  se <- combined_se(found)
  if (!is_paired(design)) return(se)
  combined_se(list(list(log_bf = combined$signs, mc_se = 0),
                   list(log_bf = combined$trees, mc_se = se),
                   list(log_bf = combined$signs + combined$trees, mc_se = se)))
}
