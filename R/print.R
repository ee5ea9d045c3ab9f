# Print and summary of "quorvel" results, and the formats of numbers, cuts
# and regions that every printer shares.

search_diagnostics <- function(fit) {
  tr <- fit$search$trace
  s <- nrow(tr)
  data.frame(
    particles = fit$control$particles,
    steps = s,
    resamples = fit$search$resamples,
    final_ess = if (s > 0L) tr$ess[s] else fit$control$particles,
    final_unique_trees = if (s > 0L) tr$unique_trees[s] else 1L,
    proposals = fit$search$proposals
  )
}

#' Summarise a comparison
#'
#' @param object A result of [quorvel()].
#' @param n Number of regions to show: the split cells with the highest
#'   posterior probability of a difference.
#' @param ... Not used.
#' @return `summary()` returns an object of class `"summary.quorvel"`, a list
#'   with `prob_null`, `log_bf`, `prior_null`, `log_evidence`, `p_value`,
#'   `permutations`, the sample `labels`, sizes `n` and `dropped` rows,
#'   `regions` (from [qv_regions()] with `min_prob = 0`), `diagnostics`
#'   (particles, steps, resamples, final effective sample size, distinct
#'   trees at the end, proposals) and `call`. Its print method shows them.
#' @examples
#' set.seed(5)
#' fit <- quorvel(matrix(rnorm(400), ncol = 2), matrix(rnorm(400, 0.5), ncol = 2),
#'                control = qv_control(particles = 20))
#' summary(fit)
#' @md
#' @export
summary.quorvel <- function(object, n = 5, ...) {
  structure(list(
    call = object$call,
    prob_null = object$prob_null,
    log_bf = object$log_bf,
    prior_null = object$prior_null,
    log_evidence = object$log_evidence,
    p_value = object$p_value,
    p_value_se = object$p_value_se,
    permutations = object$permutations,
    no_cut = no_cut(object),
    labels = object$labels,
    n = object$n,
    dropped = object$dropped,
    variables = object$mapping$variables,
    regions = qv_regions(object, min_prob = 0, n = n),
    diagnostics = search_diagnostics(object)
  ), class = "summary.quorvel")
}

format_prob <- function(p) {
  if (is.na(p)) return("NA")
  if (p < 1e-4) return(format(signif(p, 2), scientific = TRUE))
  # format() would print 0.0002 as "2e-04".
  formatC(p, digits = 4, format = "f")
}

# A share as a percentage, or "-" for a cell without observations of the sample.
format_share <- function(k, n) {
  ifelse(n > 0, sprintf("%.0f%%", 100 * k / pmax(n, 1)), "-")
}

# "gear <= 4", flagged where the cut falls among tied values: the search put
# some of them on each side (see qv_cells()).
format_cut <- function(variable, cut, splits_ties) {
  text <- paste(variable, "<=", trimws(formatC(cut, digits = 4, format = "g")))
  ifelse(!is.na(splits_ties) & splits_ties, paste(text, "(among ties)"), text)
}

print_header <- function(x) {
  cat("Two-sample comparison on partition trees\n")
  cat(sprintf("Samples: %s (n = %d) and %s (n = %d); %d variable%s\n",
              x$labels[1], x$n[1], x$labels[2], x$n[2], length(x$variables),
              if (length(x$variables) == 1L) "" else "s"))
  if (sum(x$dropped) > 0L) {
    cat(sprintf("Dropped rows with NA, NaN or infinite values: %d (%d from %s, %d from %s%s)\n",
                sum(x$dropped), x$dropped[1], x$labels[1], x$dropped[2], x$labels[2],
                if (x$dropped[3] > 0L) sprintf(", %d with no group", x$dropped[3]) else ""))
  }
  if (x$no_cut) {
    cat("No cut was possible (see the warning of the analysis): the answer below is the prior's.\n")
  }
  cat(sprintf("P(same distribution | data) = %s\n", format_prob(x$prob_null)))
  cat(sprintf("Log Bayes factor against the null = %.3f (prior P(null) of the reported tree %s)\n",
              x$log_bf, format_prob(x$prior_null)))
  cat(sprintf("Log evidence = %.3f\n", x$log_evidence))
  if (x$permutations > 0L) {
    cat(sprintf("Permutation p-value = %s (%d permutations, Monte Carlo standard error %s)\n",
                format(signif(x$p_value, 3)), x$permutations,
                format(signif(x$p_value_se, 2))))
  }
}

# Each sample's share of a region's cell at or below its cut, as text.
left_shares <- function(regions) {
  list(format_share(regions$share1_left * regions$n1, regions$n1),
       format_share(regions$share2_left * regions$n2, regions$n2))
}

# One line per region of qv_regions(): "P = 0.912 in [a > 1], cut b <= 2:
# 80% of x vs 20% of y at or below"; without `labels` the shares stand alone.
region_lines <- function(regions, labels = NULL) {
  shares <- left_shares(regions)
  if (!is.null(labels)) shares <- Map(paste, shares, "of", labels)
  sprintf("P = %.3f in [%s], cut %s: %s vs %s at or below", regions$prob_difference,
          regions$region, format_cut(regions$variable, regions$cut, regions$cut_splits_ties),
          shares[[1]], shares[[2]])
}

print_regions <- function(regions) {
  cuts <- format_cut(regions$variable, regions$cut, regions$cut_splits_ties)
  shares <- left_shares(regions)
  w <- max(nchar(cuts), 3L)
  cat(sprintf("  %6s %7s %6s %6s  %-*s %6s %6s\n", "prob", "effect", "n1", "n2", w, "cut",
              "left1", "left2"))
  for (i in seq_len(nrow(regions))) {
    cat(sprintf("  %6.3f %7.3f %6d %6d  %-*s %6s %6s\n", regions$prob_difference[i],
                regions$effect[i], regions$n1[i], regions$n2[i], w, cuts[i],
                shares[[1]][i], shares[[2]][i]))
    cat(sprintf("         cell: %s\n", regions$region[i]))
  }
}

#' @rdname summary.quorvel
#' @param x An object of class `"quorvel"` or `"summary.quorvel"`.
#' @md
#' @export
print.summary.quorvel <- function(x, ...) {
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  print_header(x)
  if (nrow(x$regions) == 0L) {
    cat("\nThe reported tree has no cut.\n")
  } else {
    cat(sprintf("\nCells with the highest posterior probability of a difference (top %d):\n",
                nrow(x$regions)))
    cat("(n1, n2: observations of each sample in the cell; left1, left2: their shares at or below the cut)\n")
    print_regions(x$regions)
  }
  d <- x$diagnostics
  cat(sprintf("\nSearch: %d particles, %d steps, %d resamples, final ESS %.1f, %d distinct trees at the end, %d proposals\n",
              d$particles, d$steps, d$resamples, d$final_ess, d$final_unique_trees,
              d$proposals))
  invisible(x)
}

#' @rdname summary.quorvel
#' @md
#' @export
print.quorvel <- function(x, ...) {
  s <- summary(x, n = 3)
  print_header(s)
  top <- s$regions[s$regions$prob_difference >= 0.5, , drop = FALSE]
  if (nrow(top) > 0L) {
    cat("Most probable differences:\n")
    cat(paste0("  ", region_lines(top, s$labels), "\n"), sep = "")
  } else if (!s$no_cut) {
    cat("No cell with a posterior probability of a difference of 0.5 or more.\n")
  }
  invisible(x)
}

