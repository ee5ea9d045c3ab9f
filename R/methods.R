# Node tables, regions, rescoring, and the print and summary methods of
# "quorvel" results.

#' Node table of a comparison in data units
#'
#' One row per node of the reported partition tree, in the engine's node
#' order (see [qv_search()] for the engine's columns), with the cut and the
#' cell bounds mapped back to the data's units.
#'
#' Columns added to the engine's table: `variable` (name of the cut
#' variable), `cut` (the cut in data units: a value at most `cut` lies in the
#' left child), `cut_splits_ties` (`TRUE` when the cut falls among
#' observations tied at the value `cut`: all of them count at or below the
#' cut here, while the search, which interleaves tied observations of the two
#' samples, counted part of them on each side; see [qv_mapping()]),
#' `left_n1`, `left_n2` (the left child's counts of each sample), `unit_n1`,
#' `unit_n2` (the counts the search scored, which differ from `n1`, `n2` only
#' below a cut among ties), and `lower_<variable>`, `upper_<variable>` for
#' every variable: the cell holds the observations with
#' `lower < value <= upper` on each variable (`-Inf` and `Inf` where the cell
#' is not bounded). The counts `n1`, `n2`, `left_n1` and `left_n2` are those
#' of the data under this rule.
#'
#' @param fit A result of [quorvel()].
#' @param which `"all"` nodes, only `"split"` nodes (which carry the posterior
#'   probability of a difference) or only `"leaf"` nodes.
#' @return A data frame.
#' @examples
#' set.seed(2)
#' fit <- quorvel(matrix(rnorm(200), ncol = 2), matrix(rnorm(200, 0.5), ncol = 2),
#'                control = qv_control(particles = 20))
#' head(qv_cells(fit, "split"))
#' @md
#' @export
qv_cells <- function(fit, which = c("all", "split", "leaf")) {
  check_class(fit, "quorvel", "fit", "quorvel")
  which <- check_choice(which, c("all", "split", "leaf"), "which")
  cells <- fit$cells
  switch(which,
         all = cells,
         split = cells[cells$left > 0L, , drop = FALSE],
         leaf = cells[cells$left == 0L, , drop = FALSE])
}

#' Regions where the samples most probably differ
#'
#' The split cells of the reported tree whose posterior probability of a
#' difference is at least `min_prob`, most probable first. In such a cell the
#' two samples divide themselves differently between the two sides of the cut:
#' `share1_left` and `share2_left` are the shares of each sample's
#' observations of the cell that lie at or below the cut.
#'
#' @param fit A result of [quorvel()].
#' @param min_prob Smallest posterior probability of a difference to report.
#' @param n Largest number of regions to return.
#' @return A data frame, one row per region: `node_id`, `depth`, `region` (the
#'   cell's bounds as text, in data units), `variable` and `cut`,
#'   `cut_splits_ties` (the cut falls among tied values, see [qv_cells()]), the counts
#'   `n1` and `n2` of the cell, `share1_left`, `share2_left`,
#'   `prob_difference`, `effect` (posterior mean log-odds difference of
#'   lying at or below the cut, sample 1 minus sample 2, weighted by
#'   `prob_difference`) and the bounds columns of [qv_cells()].
#' @examples
#' set.seed(3)
#' x <- matrix(rnorm(600), ncol = 2)
#' y <- matrix(rnorm(600), ncol = 2)
#' y[, 2] <- y[, 2] * 2
#' fit <- quorvel(x, y, control = qv_control(particles = 20))
#' qv_regions(fit, min_prob = 0.5)
#' @md
#' @export
qv_regions <- function(fit, min_prob = 0.5, n = Inf) {
  check_class(fit, "quorvel", "fit", "quorvel")
  check_number(min_prob, "min_prob", 0, 1)
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0) {
    stop_arg("n", "a single non-negative number")
  }
  cells <- qv_cells(fit, "split")
  cells <- cells[!is.na(cells$prob_difference) & cells$prob_difference >= min_prob, , drop = FALSE]
  cells <- cells[order(-cells$prob_difference, cells$node_id), , drop = FALSE]
  cells <- utils::head(cells, n)
  bounds <- grep("^(lower|upper)_", names(cells))
  out <- data.frame(
    node_id = cells$node_id,
    depth = cells$depth,
    region = region_text(cells, fit$mapping$variables),
    variable = cells$variable,
    cut = cells$cut,
    cut_splits_ties = cells$cut_splits_ties,
    n1 = cells$n1,
    n2 = cells$n2,
    share1_left = cells$left_n1 / cells$n1,
    share2_left = cells$left_n2 / cells$n2,
    prob_difference = cells$prob_difference,
    effect = cells$effect,
    stringsAsFactors = FALSE
  )
  out <- cbind(out, cells[, bounds, drop = FALSE])
  rownames(out) <- NULL
  out
}

# Cell bounds as text, one string per row: "a <= 2.1, 0.3 < b <= 4".
region_text <- function(cells, vars, digits = 4) {
  if (nrow(cells) == 0L) return(character(0))
  parts <- lapply(vars, function(v) {
    lo <- cells[[paste0("lower_", v)]]
    up <- cells[[paste0("upper_", v)]]
    f <- function(z) trimws(formatC(z, digits = digits, format = "g"))
    ifelse(is.finite(lo) & is.finite(up), paste0(f(lo), " < ", v, " <= ", f(up)),
           ifelse(is.finite(lo), paste0(v, " > ", f(lo)),
                  ifelse(is.finite(up), paste0(v, " <= ", f(up)), NA_character_)))
  })
  text <- do.call(mapply, c(list(FUN = function(...) {
    p <- c(...)
    p <- p[!is.na(p)]
    if (length(p) == 0L) "whole space" else paste(p, collapse = ", ")
  }, SIMPLIFY = TRUE, USE.NAMES = FALSE), parts))
  as.character(text)
}

#' Score the reported tree of a comparison again
#'
#' Scores the best tree of a previous [quorvel()] result exactly with the
#' fixed-tree analysis [qv_fixed()], under the same or another prior, from
#' the node table's shape, counts, cut fractions and depths. The cuts stay
#' where the search put them; only the states are scored again. This shows
#' how the answer for the reported partition depends on the prior without a
#' new search.
#'
#' @param fit A result of [quorvel()].
#' @param prior Prior settings from [qv_prior()]; by default those of `fit`.
#'   Its `max_depth` must reach the deepest node of the tree.
#' @return A list with `log_evidence` (exact log evidence of this one tree,
#'   without the prior of its cuts), `prob_null` (posterior probability of
#'   no difference in this tree), `prior_null` (its prior probability),
#'   `log_bf` (log Bayes factor against the null for this tree) and `cells`
#'   (the node table of [qv_cells()] with the posterior columns
#'   `prob_difference`, `effect`, `a1`, `b1`, `a2`, `b2` recomputed), and
#'   the `prior` used; of class `"qv_rescore"`, which prints a short report.
#' @examples
#' set.seed(4)
#' fit <- quorvel(matrix(rnorm(300), ncol = 1), matrix(rnorm(300, 0.4), ncol = 1),
#'                control = qv_control(particles = 20))
#' qv_rescore(fit)$prob_null
#' qv_rescore(fit, prior = qv_prior(gamma = 0.3))$prob_null
#' @md
#' @export
qv_rescore <- function(fit, prior = fit$prior) {
  check_class(fit, "quorvel", "fit", "quorvel")
  prior <- resolve_prior(as_settings(prior, "prior", qv_prior), sum(fit$n))
  cells <- fit$cells
  if (max(cells$depth) > prior$max_depth) {
    stop(sprintf("`prior` must have `max_depth` of at least %d, the depth of the tree",
                 max(cells$depth)), call. = FALSE)
  }
  # The search's own counts: those the evidence was computed from.
  searched <- cells
  searched$n1 <- cells$unit_n1
  searched$n2 <- cells$unit_n2
  scored <- qv_fixed(searched, prior = prior)
  cols <- c("prob_difference", "effect", "a1", "b1", "a2", "b2")
  cells[cols] <- scored$tree[cols]
  prior_null <- tree_prior_null(cells, prior)
  p <- scored$prob_null
  structure(list(log_evidence = scored$log_evidence, prob_null = p, prior_null = prior_null,
                 log_bf = log_odds_ratio(p, 1 - p, prior_null), cells = cells, prior = prior),
            class = "qv_rescore")
}

#' @rdname qv_rescore
#' @param x A result of `qv_rescore()`.
#' @param ... Not used.
#' @md
#' @export
print.qv_rescore <- function(x, ...) {
  split <- x$cells[!is.na(x$cells$prob_difference), , drop = FALSE]
  cat("The reported tree scored again under the prior\n")
  cat(sprintf("P(same distribution | data, this tree) = %s\n", format_prob(x$prob_null)))
  cat(sprintf("Log Bayes factor against the null = %.3f (prior P(null) %s)\n", x$log_bf,
              format_prob(x$prior_null)))
  cat(sprintf("Log evidence of the tree = %.3f\n", x$log_evidence))
  cat(sprintf("%d cut cell%s, %d with P(difference) >= 0.5\n", nrow(split),
              if (nrow(split) == 1L) "" else "s", sum(split$prob_difference >= 0.5)))
  invisible(x)
}

# ---- print and summary -------------------------------------------------------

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

# "gear <= 4", flagged where the cut falls among tied values: all of them are
# then counted at or below it.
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

print_regions <- function(regions) {
  cuts <- format_cut(regions$variable, regions$cut, regions$cut_splits_ties)
  w <- max(nchar(cuts), 3L)
  cat(sprintf("  %6s %7s %6s %6s  %-*s %6s %6s\n", "prob", "effect", "n1", "n2", w, "cut",
              "left1", "left2"))
  for (i in seq_len(nrow(regions))) {
    cat(sprintf("  %6.3f %7.3f %6d %6d  %-*s %6s %6s\n", regions$prob_difference[i],
                regions$effect[i], regions$n1[i], regions$n2[i], w, cuts[i],
                format_share(regions$share1_left[i] * regions$n1[i], regions$n1[i]),
                format_share(regions$share2_left[i] * regions$n2[i], regions$n2[i])))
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
    cuts <- format_cut(top$variable, top$cut, top$cut_splits_ties)
    for (i in seq_len(nrow(top))) {
      cat(sprintf("  P = %.3f in [%s], cut %s: %s of %s vs %s of %s at or below\n",
                  top$prob_difference[i], top$region[i], cuts[i],
                  format_share(top$share1_left[i] * top$n1[i], top$n1[i]), s$labels[1],
                  format_share(top$share2_left[i] * top$n2[i], top$n2[i]), s$labels[2]))
    }
  } else if (!s$no_cut) {
    cat("No cell with a posterior probability of a difference of 0.5 or more.\n")
  }
  invisible(x)
}

