# Print and summary of "quorvel" results, and the formats of numbers, cuts
# and regions that every printer shares.

# How the reported analysis reached its answer: the exact sum (the cells
# it scored), or its searches (particles, steps, resamples, final
# effective sample size, distinct trees at the end, proposals).
search_diagnostics <- function(fit) {
  s <- fit$engine
  if (identical(fit$analyses[[fit$reported]]$method, "exact")) {
    return(data.frame(method = "exact", cells = s$cells))
  }
  tr <- s$trace
  steps <- nrow(tr)
  data.frame(
    method = "search",
    searches = min(fit$control$searches, fit$control$particles),
    particles = length(s$weights),
    steps = steps,
    resamples = s$resamples,
    final_ess = if (steps > 0L) tr$ess[steps] else length(s$weights),
    final_unique_trees = if (steps > 0L) tr$unique_trees[steps] else 1L,
    proposals = s$proposals
  )
}

# The diagnostics as one line of print.
diagnostics_line <- function(d) {
  if (d$method == "exact") {
    return(sprintf("Exact sum over every tree of the reported analysis: %.0f cells scored", d$cells))
  }
  sprintf(paste("Search: %d independent searches of %d particles; the reported one: %d steps,",
                "%d resamples, final ESS %.1f, %d distinct trees at the end, %d proposals"),
          d$searches, d$particles, d$steps, d$resamples, d$final_ess, d$final_unique_trees,
          d$proposals)
}

#' Summarise a comparison
#'
#' `print()` and `summary()` lead with the evidence. First the Bayes factor
#' (`exp(log_bf)`, or its inverse when the data favour the null, so that the
#' factor printed is at least 1), the side it favours and its grade on the
#' scale of Kass and Raftery (1995, "Bayes factors", Journal of the American
#' Statistical Association 90, 773-795), by twice its natural log: below 2
#' "not worth more than a bare mention", 2 to 6 "positive", 6 to 10
#' "strong", above 10 "very strong". The next line says how precise the
#' factor is: "summed exactly over every tree" only when every analysis
#' that the combined factor averages was summed exactly, else the Monte
#' Carlo standard error of the combined log factor. Then P(same
#' distribution) at even prior odds, `prob_null = 1 / (1 + exp(log_bf))`,
#' the figure to report, and in brackets once the posterior under the tree
#' prior's own odds, with the way the data moved it. Then the permutation
#' p-value, or how to get one.
#'
#' The cells come from the reported tree (see [qv_cells()]), and each
#' cell's `P` is the posterior probability at even prior odds that the
#' samples differ within it, averaged over every tree of the analysis (see
#' the section "What is reported" of [quorvel()]), so no cell is printed as
#' more probably different than the samples are. Below them, one line says
#' where the difference is most concentrated: within the smallest cell with
#' a probable difference (a probability of 1/2 or more; the fewest
#' observations), the cell of the reported tree whose two shares differ
#' with the strongest evidence (the log Bayes factor of two binomial
#' proportions under uniform priors), with its bounds in data units and
#' each sample's share in it. Shares are never printed as 0% or 100% unless
#' the count is none or all ("<1%", ">99%"). When cuts of the tree fell
#' among tied values, they were moved to the nearest distinct values (see
#' [qv_cells()]); the print says so. When the shift in location carries at
#' least half of a combined factor that favours a difference, a line reads
#' the difference as a shift in data units, for each variable whose own
#' factor favours one: which sample lies higher, the two medians and their
#' difference, and where sample 2's median falls in sample 1's
#' distribution (see the section The shift in location of [quorvel()]).
#' With analyses of unequal prior weight, the log Bayes factor of each is
#' printed with its weight. `summary()` ends with the reported tree
#' scored alone (`tree_null`, as [qv_rescore()] gives it), which overstates
#' its cells since they were chosen on the same data.
#'
#' @param object A result of [quorvel()].
#' @param n Number of regions to show: the split cells with the highest
#'   posterior probability of a difference.
#' @param ... Not used.
#' @return `summary()` returns an object of class `"summary.quorvel"`, a list
#'   with `prob_null`, `prob_null_prior_odds`, `log_bf`, `log_bf_se`,
#'   `exact`, `prior_null`, `log_evidence`, `p_value`, `p_value_se`,
#'   `p_value_exact`, `permutations`, `tree_null` (the posterior probability of the null of
#'   the reported tree scored alone), `cuts_moved` (whether cuts were moved
#'   off tied values), the sample `labels`, sizes `n` and `dropped` rows,
#'   `regions` (from [qv_regions()] with `min_prob = 0`), `conclusion` (the
#'   cell where the difference is most concentrated, `NULL` when no cell
#'   has a probable difference),
#'   `diagnostics` (particles, steps, resamples, final effective sample
#'   size, distinct trees at the end, proposals) and `call`. Its print
#'   method shows them.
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
    prob_null_prior_odds = object$prob_null_prior_odds,
    log_bf = object$log_bf,
    log_bf_se = object$log_bf_se,
    exact = object$exact,
    prior_null = object$prior_null,
    log_evidence = object$log_evidence,
    p_value = object$p_value,
    p_value_se = object$p_value_se,
    p_value_exact = isTRUE(object$p_value_exact),
    permutations = object$permutations,
    design = object$design,
    no_cut = no_cut(object),
    tree_null = object$tree_null,
    cuts_moved = any(object$cells$cut_moved, na.rm = TRUE),
    labels = object$labels,
    n = object$n,
    dropped = object$dropped,
    variables = object$mapping$variables,
    regions = qv_regions(object, min_prob = 0, n = n),
    conclusion = concentrated_difference(object),
    # A single variable's evidence alone is the fit's own.
    variables_alone = if (length(object$variables) > 1L) utils::head(object$variables_table, n),
    analyses = analyses_summary(object, n),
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
  share <- 100 * k / pmax(n, 1)
  # Rounding would print 1 of 239 as 0%, a share that is not none.
  text <- ifelse(k > 0 & share < 0.5, "<1%",
                 ifelse(k < n & share >= 99.5, ">99%", sprintf("%.0f%%", share)))
  ifelse(n > 0, text, "-")
}

# "gear <= 4", the cut with every digit it was given.
format_cut <- function(variable, cut) paste(variable, "<=", format_value(cut))

print_header <- function(x) {
  design <- x$design
  cat(design_title(design), "\n", sep = "")
  vars <- sprintf("%d variable%s", length(x$variables), if (length(x$variables) == 1L) "" else "s")
  if (is_paired(design)) {
    print_pairs(x, vars)
  } else {
    cat(sprintf("Samples: %s (n = %d) and %s (n = %d); %s%s\n",
                x$labels[1], x$n[1], x$labels[2], x$n[2], vars,
                if (!is.null(design)) {
                  sprintf(", each at its position within its stratum, from 0 to 1")
                } else {
                  ""
                }))
  }
  # The samples as given: for pairs, the two samples the differences come from.
  given <- if (is_paired(design)) design$samples else x$labels
  missing <- x$dropped[1:3]
  if (sum(missing) > 0L) {
    cat(sprintf("Dropped rows with NA, NaN or infinite values: %d (%d from %s, %d from %s%s)\n",
                sum(missing), missing[1], given[1], missing[2], given[2],
                if (missing[3] > 0L) sprintf(", %d with no group", missing[3]) else ""))
  }
  if (isTRUE(x$dropped["one_sample"] > 0L)) {
    cat(sprintf("Dropped rows of strata that hold one sample only: %d\n", x$dropped[["one_sample"]]))
  }
  if (!is.null(design) && !is_paired(design)) {
    cat(paste("Cells on the positions within strata: `v <= 0.3` holds the lowest 30% of",
              "each stratum's values of v\n"))
  }
  if (x$no_cut) {
    cat("No cut was possible (see the warning of the analysis): the answer below is the prior's.\n")
  }
  print_evidence(x)
  cat(sprintf("Log evidence = %.3f\n", x$log_evidence))
}

# The first line of a print and of a test result: independent samples, or
# the design within strata.
design_title <- function(design) {
  if (is.null(design)) return("Two-sample comparison on partition trees")
  if (is_paired(design)) {
    return(sprintf("Paired comparison on partition trees: %d pair%s", design$count,
                   if (design$count == 1L) "" else "s"))
  }
  sprintf("Two-sample comparison on partition trees within %d strata", design$count)
}

# What a paired print says of its design: the samples and their pairs, the
# signs and their factor beside the trees', how the differences are
# oriented, and the pairs without a difference.
print_pairs <- function(x, vars) {
  design <- x$design
  given <- design$samples
  cat(sprintf("Samples: %s and %s in pairs; differences %s - %s in %s\n", given[1], given[2],
              given[2], given[1], vars))
  on <- if (is.null(design$direction)) "" else " on w"
  cat(sprintf("Signs: %s higher%s in %d pair%s, lower in %d; log Bayes factor of the signs %.3f, of the trees %.3f\n",
              given[2], on, x$n[2], if (x$n[2] == 1L) "" else "s", x$n[1], design$log_bf_signs,
              design$log_bf_trees))
  if (design$dropped_pairs > 0L) {
    cat(sprintf("Dropped pairs with no difference: %d (they carry no sign)\n", design$dropped_pairs))
  }
  if (is.null(design$direction)) {
    cat(sprintf(paste0("Cells on the size of each pair's difference, |%s - %s| in data units; the trees\n",
                       "compare it between the pairs where %s is higher and those where it is lower\n"),
                given[2], given[1], given[2]))
  } else {
    w <- design$direction
    terms <- sprintf("%s %s", format(signif(abs(w), 3)), names(w))
    terms <- sub("^1 ", "", terms)
    signs <- ifelse(w < 0, " - ", " + ")
    formula <- paste0(if (w[1] < 0) "-" else "", terms[1],
                      paste0(signs[-1], terms[-1], collapse = ""))
    cat(sprintf(paste0("  (w = %s of the differences, their main direction, found without their signs)\n",
                       "Cells on each pair's difference %s - %s in data units, or %s - %s where %s is\n",
                       "lower on w; the trees compare it between the pairs where %s is higher and lower\n"),
                formula, given[2], given[1], given[1], given[2], given[2], given[2]))
  }
}

# The headline, evidence first: the Bayes factor with its direction and
# grade, the prior and posterior probabilities of the null (the model
# average), and the permutation p-value or how to get one. `x` holds
# `log_bf`, `prior_null`, `prob_null`, `p_value`, `p_value_se` and
# `permutations`.
print_evidence <- function(x) {
  cat(evidence_line(x$log_bf, sep = "\n  "), "\n", sep = "")
  cat("  ", precision_line(x$log_bf_se, x$exact), "\n", sep = "")
  cat(sprintf("P(same distribution): %s at even prior odds, 1 / (1 + Bayes factor)\n",
              format_prob(x$prob_null)))
  # The model's prior holds most of its weight on the null, so this one can
  # stay above 1/2 while the data favour a difference: say which way the
  # data moved it.
  moved <- if (isTRUE(x$log_bf > 0)) "; the data lowered it" else if (isTRUE(x$log_bf < 0)) {
    "; the data raised it"
  } else {
    ""
  }
  cat(sprintf("  (under the tree prior's own odds, prior %s: %s%s)\n",
              format_prob(x$prior_null), format_prob(x$prob_null_prior_odds), moved))
  cat(p_value_line(x), "\n", sep = "")
}

# How precise the log Bayes factor is: exact when every analysis the
# combined factor averages was summed exactly, else the Monte Carlo
# standard error of the combined log factor from independent searches.
precision_line <- function(se, exact) {
  if (isTRUE(exact)) return("summed exactly over every tree: no Monte Carlo error")
  if (is.null(se) || is.na(se)) {
    return("estimated by searches; no Monte Carlo standard error (a single search)")
  }
  sprintf("Monte Carlo standard error of the log Bayes factor %s, from independent searches",
          format(signif(se, 2)))
}

# Grades of a Bayes factor on the scale of Kass and Raftery (1995), by
# twice its natural log: 0-2, 2-6, 6-10, above 10. `short` names the lowest
# one briefly, for tables.
evidence_grade <- function(log_bf, short = FALSE) {
  b <- 2 * abs(log_bf)
  lowest <- if (short) "bare mention" else "not worth more than a bare mention"
  ifelse(b < 2, lowest, ifelse(b < 6, "positive", ifelse(b < 10, "strong", "very strong")))
}

# The side a log Bayes factor against the null favours, as the tidiers name
# it; `evidence_direction()` as the headline writes it and
# `short_evidence()` as the table of pairs does.
favoured_side <- function(log_bf) {
  ifelse(log_bf > 0, "difference", ifelse(log_bf < 0, "same distribution", "neither"))
}

evidence_direction <- function(log_bf) {
  side <- favoured_side(log_bf)
  ifelse(side == "neither", side, paste(ifelse(side == "difference", "a", "the"), side))
}

# "differ, strong": the side and the grade, short enough for a table.
short_evidence <- function(log_bf) {
  side <- c(difference = "differ", `same distribution` = "same", neither = "neither")
  ifelse(is.finite(log_bf),
         paste0(side[favoured_side(log_bf)], ", ", evidence_grade(log_bf, short = TRUE)), "NA")
}

# A Bayes factor of at least 1 in three significant digits, in scientific
# form from 1e4.
format_bf <- function(bf) {
  # The "#" flag keeps trailing zeros (3.70) but leaves a bare point after
  # factors of three or more digits ("3140.").
  fixed <- sub("\\.$", "", formatC(signif(bf, 3), digits = 3, format = "fg", flag = "#"))
  ifelse(bf < 1e4, fixed, formatC(bf, digits = 2, format = "e"))
}

# The factor above 1 of a log Bayes factor, also where exp() would overflow
# (very large data can give a log factor in the thousands, or infinite when
# the posterior probability of one side is exactly 0).
format_log_bf <- function(log_bf) {
  a <- abs(log_bf)
  if (is.infinite(a)) return("beyond 1e+308")
  if (a < log(1e300)) return(format_bf(exp(a)))
  digits <- a / log(10)
  power <- floor(digits)
  mantissa <- round(10^(digits - power), 2)
  if (mantissa >= 10) {
    mantissa <- mantissa / 10
    power <- power + 1
  }
  sprintf("%.2fe+%d", mantissa, power)
}

# "Bayes factor 3.70 in favour of a difference (log 1.309)", `sep`,
# "positive evidence on the scale of Kass & Raftery (1995)"; the factor
# printed is the one above 1, for the side the data favour.
evidence_line <- function(log_bf, sep = ": ") {
  if (is.na(log_bf)) return("Bayes factor: not available (the log evidence is not finite)")
  if (log_bf == 0) return("Bayes factor 1 (log 0): the data favour neither side")
  grade <- evidence_grade(log_bf)
  grade <- ifelse(grade == "not worth more than a bare mention",
                  "evidence not worth more than a bare mention", paste(grade, "evidence"))
  sprintf("Bayes factor %s in favour of %s (log %.3f)%s%s on the scale of Kass & Raftery (1995)",
          format_log_bf(log_bf), evidence_direction(log_bf), log_bf, sep, grade)
}

p_value_line <- function(x) {
  if (x$permutations > 0L) {
    return(sprintf("Permutation p-value = %s (%s)", format(signif(x$p_value, 3)),
                   permutation_note(x)))
  }
  "Permutation p-value: not computed; `permutations = 99` gives one (99 more analyses of relabelled data)"
}

# Where a fit's p-value comes from: "99 permutations, Monte Carlo standard
# error 0.012", or "exact: every one of the 20 relabellings" where they were
# all analysed, "..., as 41 distinct data sets" where those that only swap
# identical rows between the samples were analysed once. Within strata the
# relabellings are the sign flips of the pairs or those within strata.
permutation_note <- function(x) {
  design <- x$design
  if (!is.null(design)) {
    what <- if (is_paired(design)) "sign flips of the pairs" else "relabellings within strata"
    if (isTRUE(x$p_value_exact)) {
      return(sprintf("exact: all %s %s", format(x$permutations + 1), what))
    }
    return(sprintf("%d %s, Monte Carlo standard error %s", x$permutations, what,
                   format(signif(x$p_value_se, 2))))
  }
  if (isTRUE(x$p_value_exact)) {
    all <- choose(sum(x$n), x$n[[2L]])
    note <- sprintf("exact: every one of the %s relabellings",
                    if (all < 1e9) format(all, big.mark = ",") else format(signif(all, 3)))
    if (all > x$permutations + 1) {
      note <- sprintf("%s, as %d distinct data sets", note, x$permutations + 1L)
    }
    return(note)
  }
  sprintf("%d permutations, Monte Carlo standard error %s", x$permutations,
          format(signif(x$p_value_se, 2)))
}

# The line above the cells of the reported tree: what their probability is,
# and whether cuts were moved off tied values.
cells_source <- function(moved, design = NULL) {
  paste0("Cells of the reported tree; P: the posterior probability at even prior odds that the\n",
         if (is_paired(design)) {
           "differences are not symmetric about 0 within the cell, averaged over every tree"
         } else {
           "samples differ within the cell, averaged over every tree of the analysis"
         },
         if (isTRUE(moved)) "\n(cuts among tied values moved to the nearest distinct values)")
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
          regions$region, format_cut(regions$variable, regions$cut),
          shares[[1]], shares[[2]])
}

# The same for pairs, whose samples are the pairs with sample 2 higher and
# lower (`given`: the two samples): "P = 0.869 in [whole space]: MDL higher
# in 10 pairs, lower in 18; cut BPchange <= 2: 80% vs 17% of them at or
# below".
pair_region_lines <- function(regions, given) {
  shares <- left_shares(regions)
  sprintf("P = %.3f in [%s]: %s higher in %d pair%s, lower in %d; cut %s: %s vs %s of them at or below",
          regions$prob_difference, regions$region, given[2], regions$n2,
          ifelse(regions$n2 == 1L, "", "s"), regions$n1,
          format_cut(regions$variable, regions$cut), shares[[2]], shares[[1]])
}

print_regions <- function(regions) {
  cuts <- format_cut(regions$variable, regions$cut)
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
    cat("\n", cells_source(x$cuts_moved, x$design), ",\n", sep = "")
    cat(sprintf("highest probability first (top %d):\n", nrow(x$regions)))
    cat(if (is_paired(x$design)) {
      sprintf("(n1, n2: pairs with %s lower and higher in the cell; left1, left2: their shares at or below the cut)\n",
              x$design$samples[2])
    } else {
      "(n1, n2: observations of each sample in the cell; left1, left2: their shares at or below the cut)\n"
    })
    print_regions(x$regions)
    print_conclusion(x$conclusion, x$labels, x$design)
  }
  print_readings(x$analyses)
  print_variables_alone(x$variables_alone, nrow(x$variables_alone))
  print_analyses(x$analyses, x$regions$variable)
  cat("\n", diagnostics_line(x$diagnostics), "\n", sep = "")
  if (!x$no_cut) {
    cat(sprintf(paste("The reported tree scored alone, its cuts chosen on these data, gives",
                      "P(no difference in its cells) %s;\nit overstates the cells and is not",
                      "the answer (see ?summary.quorvel).\n"), format_prob(x$tree_null)))
  }
  invisible(x)
}

#' @rdname summary.quorvel
#' @md
#' @export
print.quorvel <- function(x, ...) {
  s <- summary(x, n = 3)
  print_header(s)
  if (s$no_cut) return(invisible(x))
  top <- s$regions[s$regions$prob_difference >= probable, , drop = FALSE]
  # With evidence for a difference, the most probable cells are shown even
  # when none reaches 1/2, so the print does not read as "no difference".
  weak <- nrow(top) == 0L && is.finite(s$log_bf) && s$log_bf > 0
  if (weak) top <- s$regions[s$regions$prob_difference >= 0.1, , drop = FALSE]
  cat(cells_source(s$cuts_moved, s$design), ":\n", sep = "")
  if (nrow(top) > 0L) {
    cat(if (weak) "Most probable differences (none reaches 0.5):\n" else "Most probable differences:\n")
    lines <- if (is_paired(s$design)) {
      pair_region_lines(top, s$design$samples)
    } else {
      region_lines(top, s$labels)
    }
    cat(paste0("  ", lines, "\n"), sep = "")
  } else {
    cat("  no cell with a posterior probability of a difference of 0.5 or more.\n")
  }
  print_conclusion(s$conclusion, s$labels, s$design)
  print_readings(s$analyses)
  print_variables_alone(s$variables_alone, 3L)
  print_analyses(s$analyses, top$variable)
  invisible(x)
}

# "Where they differ most: y is denser where 0.6 < V1 <= 0.7, 0.6 < V2 <=
# 0.69: 14% of it against 2% of x", and the probable cell it lies in.
print_conclusion <- function(conclusion, labels, design = NULL) {
  if (is.null(conclusion)) return(invisible())
  if (is_paired(design)) return(print_pair_conclusion(conclusion, design))
  denser <- conclusion$denser
  other <- 3L - denser
  shares <- c(conclusion$n1 / conclusion$size[1], conclusion$n2 / conclusion$size[2])
  counts <- c(conclusion$n1, conclusion$n2)
  within <- within_phrase(conclusion$within)
  cat(sprintf(paste("Where they differ most: %s is denser where %s: %s of it against %s of %s\n",
                    " (the samples differ %s with P = %.3f)\n"),
              labels[denser], conclusion$region,
              format_share(counts[denser], conclusion$size[denser]),
              format_share(counts[other], conclusion$size[other]), labels[other],
              within, conclusion$prob))
  invisible()
}

# Where the conclusion's cell lies, as its line says it: "anywhere" for the
# whole space, else "within [PC2 > -0.1]".
within_phrase <- function(within) {
  if (within == "whole space") "anywhere" else sprintf("within [%s]", within)
}

# "Where they differ most: BPchange of MDL - Control is below -2 in 15 pairs,
# above 2 in 2", and the probable cell it lies in. In one variable a cell
# of |d| is read as the interval of d above 0 and its mirror image below;
# in several, as the box the difference lies in (oriented) and its mirror.
print_pair_conclusion <- function(conclusion, design) {
  given <- design$samples
  cell <- conclusion$cell
  pairs <- function(k) sprintf("%d pair%s", k, if (k == 1L) "" else "s")
  line <- if (is.null(design$direction)) {
    variable <- names(cell)[grep("^lower_", names(cell))]
    sides <- signed_intervals(cell[[variable]], cell[[sub("^lower_", "upper_", variable)]])
    sprintf("%s of %s - %s is %s in %s, %s in %d", sub("^lower_", "", variable), given[2],
            given[1], sides[1], pairs(conclusion$n2), sides[2], conclusion$n1)
  } else {
    sprintf("the difference %s - %s lies in [%s] in %s, %s - %s in %d", given[2], given[1],
            conclusion$region, pairs(conclusion$n2), given[1], given[2], conclusion$n1)
  }
  within <- within_phrase(conclusion$within)
  cat(sprintf(paste("Where they differ most: %s\n  (of %d pairs; the differences are not",
                    "symmetric about 0 %s with P = %.3f)\n"),
              line, sum(conclusion$size), within, conclusion$prob))
  invisible()
}

# A cell lower < |d| <= upper of the size of a difference as the two
# intervals of d it stands for: "above 2" and "below -2", "in (0, 1.3]" and
# "in [-1.3, 0)".
signed_intervals <- function(lower, upper) {
  lower <- max(0, lower)
  if (!is.finite(upper)) {
    return(c(sprintf("above %s", format_value(lower)), sprintf("below %s", format_value(-lower))))
  }
  c(sprintf("in (%s, %s]", format_value(lower), format_value(upper)),
    sprintf("in [%s, %s)", format_value(-upper), format_value(-lower)))
}

print_variables_alone <- function(table, n) {
  line <- variables_line(table, n)
  if (!is.null(line)) cat(line, "\n", sep = "")
}

# What a summary says about the analyses and the directions: each
# analysis's line among the log Bayes factors with its prior weight, the
# source of the cells, the directions in data units when the components
# were searched, and what an analysis that carries the evidence adds (see
# analysis_reading()), up to `n` variables of it.
analyses_summary <- function(fit, n = 3L) {
  if (is.null(fit$analyses)) return(NULL)
  analyses <- lapply(names(fit$analyses), analysis_of)
  weights <- lapply(fit$analyses, `[[`, "weight")
  # Equal weights are the plain mean, as print has always said.
  weighted <- !is.null(evidence_weights(fit$analyses))
  lines <- unlist(Map(analysis_line, analyses, fit$analyses), use.names = FALSE)
  shares <- evidence_shares(fit$analyses)
  if (weighted) lines <- paste0(lines, ", weight ", format_weight(unlist(weights)))
  # The analyses' own combined factor: for pairs the trees', without the signs.
  log_bf <- if (is_paired(fit$design)) fit$design$log_bf_trees else fit$log_bf
  readings <- Map(analysis_reading, analyses, fit$analyses, shares,
                  MoreArgs = list(log_bf = log_bf, labels = fit$labels, n = n))
  list(log_bf = vapply(fit$analyses, `[[`, numeric(1), "log_bf"),
       lines = lines, weighted = weighted, paired = is_paired(fit$design),
       reported = fit$reported, source = analysis_of(fit$reported)$cells_title,
       table = components_table(fit$components),
       readings = unlist(readings, use.names = FALSE))
}

# A prior weight as the fraction it is ("1/6"), or to three digits.
format_weight <- function(w) {
  k <- round(1 / w)
  ifelse(abs(w * k - 1) < 1e-9, paste0("1/", k), formatC(w, digits = 3, format = "fg"))
}

# What print adds for an analysis (`part`, its part of the fit) that
# carries the evidence: `share` of the combined factor, whose log is
# `log_bf`; NULL for one that adds nothing, as the trees, whose cells say
# it. `labels`: the samples' names; `n`: how many variables to name.
analysis_reading <- function(analysis, part, share, log_bf, labels, n) {
  UseMethod("analysis_reading")
}

#' @export
analysis_reading.qv_analysis <- function(analysis, part, share, log_bf, labels, n) NULL

# When the shift in location favours a difference and carries most of a
# combined factor that does, it is read as a shift in data units: for each
# variable whose own factor favours one (or, when none does, the first by
# their factors), which sample lies higher, each sample's median and their
# difference, and where sample 2's median lies in sample 1's distribution.
#' @export
analysis_reading.qv_location <- function(analysis, part, share, log_bf, labels, n) {
  if (!isTRUE(log_bf > 0) || !isTRUE(part$log_bf > 0) || !isTRUE(share >= 0.5) ||
      is.null(part$shifts)) {
    return(NULL)
  }
  shifts <- part$shifts
  favour <- shifts$log_bf > 0
  shown <- utils::head(shifts[if (any(favour)) favour else TRUE, , drop = FALSE], n)
  head <- sprintf("Read as a shift in location (%s of the combined Bayes factor):", format_percent(share))
  if (!any(favour)) {
    head <- paste(head, "no variable alone favours one, all of them together do; first by their own:")
  }
  c(head, sprintf("  %s", shift_lines(shown, labels)))
}

# "medv: chas = 1 lies higher, median 25.2 for chas = 1 and 21.2 for chas =
# 0 (+4), at chas = 0's 73rd percentile (log BF 3.4 alone)", one per row of
# a table of shifts.
shift_lines <- function(shifts, labels) {
  higher <- ifelse(is.na(shifts$higher), "neither sample lies higher",
                   paste(shifts$higher, "lies higher"))
  sprintf("%s: %s, median %s for %s and %s for %s (%s%s), at %s's %s percentile (log BF %.1f alone)",
          shifts$variable, higher, format_number(shifts$median2), labels[2L],
          format_number(shifts$median1), labels[1L], ifelse(shifts$shift > 0, "+", ""),
          format_number(shifts$shift), labels[1L], ordinal(round(shifts$percentile)),
          shifts$log_bf)
}

# A share as a percentage; one short of all never prints as 100%.
format_percent <- function(p) ifelse(p < 1 & p >= 0.995, ">99%", sprintf("%.0f%%", 100 * p))

# Four significant digits, as print gives data values.
format_number <- function(x) vapply(signif(x, 4), format, "", digits = 4)

# "1st", "2nd", "73rd", "11th".
ordinal <- function(k) {
  last <- k %% 10
  teen <- (k %% 100) %in% 11:13
  suffix <- ifelse(teen, "th", ifelse(last == 1, "st", ifelse(last == 2, "nd",
                                                                ifelse(last == 3, "rd", "th"))))
  paste0(k, suffix)
}

# Which analyses were run, which one the cells come from, and the
# directions named in `shown` written out in data units.
print_analyses <- function(info, shown) {
  if (is.null(info) || (length(info$log_bf) < 2L && is.null(info$table))) {
    return(invisible())
  }
  if (length(info$log_bf) > 1L) {
    # For pairs the analyses make the trees' factor, which the signs' joins.
    combined <- if (isTRUE(info$paired)) "the trees' factor" else "the combined factor"
    cat(if (isTRUE(info$weighted)) {
      sprintf("Log Bayes factor of each analysis and its prior weight (%s is their weighted mean):\n",
              combined)
    } else {
      sprintf("Log Bayes factor of each analysis (%s is the mean of theirs):\n", combined)
    })
    cat(paste0(info$lines, "\n"), sep = "")
  }
  cat(sprintf("Cells from the analysis on %s\n", info$source))
  if (is.null(info$table)) return(invisible())
  used <- intersect(unique(info$table$direction), shown)
  if (length(used) > 0L) {
    cat("Directions, largest loadings first; z(v) is v standardised (see qv_directions()):\n")
    cat(paste0("  ", unlist(lapply(used, component_formula, table = info$table)), "\n"),
        sep = "")
  }
  invisible()
}

# What an analysis that carries the evidence adds (see analysis_reading()).
print_readings <- function(info) {
  if (length(info$readings) > 0L) cat(paste0(info$readings, "\n"), sep = "")
}
