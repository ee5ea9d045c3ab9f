# Comparisons of a grouping with more than two values: every pair of levels,
# or every level against a reference level, each an ordinary two-sample fit
# run as a future (see R/parallel.R), gathered in one "quorvel_groups" object.

#' @rdname quorvel
#' @section Many groups:
#' A `group` with more than two distinct values (in the grouped and the
#' formula forms) compares every pair of groups, or, when `reference` names
#' one of them, every other group with that one (the reference is then
#' sample 1 of each pair). Each pair is an ordinary two-sample analysis of
#' the rows of its two groups, mapped on its own, with its permutation
#' p-value when `permutations > 0`; the p-values are adjusted for the number
#' of pairs by [stats::p.adjust()] with the method `p_adjust`. The result is
#' an object of class `"quorvel_groups"`, a list with `table` (one row per
#' pair: `group1`, `group2`, their sizes `n1`, `n2`, `prob_null`, `log_bf`,
#' `p_value`, `NA` without permutations, and `p_adjusted`), `fits` (the
#' `"quorvel"` fit of each pair, named `"a vs b"`), `labels`, `n` and
#' `dropped` per group, `reference`, `p_adjust`, `permutations`, `prior`,
#' `control` and `call`; see [print.quorvel_groups()] for its methods. The
#' pairs run as parallel tasks like the permutations (see the next section),
#' each from its own random number stream; a pair's result therefore differs
#' from a two-group call on the same rows under the same seed, while the
#' whole comparison is reproducible under [set.seed()] whatever the plan.
#' Rows with missing values are refused or dropped over the whole data set
#' before the pairs are formed; every group needs at least two rows.
#' @param reference With a grouping of more than two values: `NULL` (the
#'   default) compares every pair of groups; one of the values of `group`
#'   compares every other group with it. With two groups it is only checked.
#' @param p_adjust Method of [stats::p.adjust()] for the permutation
#'   p-values of many pairs (one of `stats::p.adjust.methods`, default
#'   `"holm"`). With two groups it is only checked.
#' @md
#' @name quorvel
NULL

# Rows of the pairs to compare, as level numbers: i is sample 1, j sample 2.
# Against a reference, the reference is sample 1 of every pair.
group_pairs <- function(labels, reference) {
  k <- length(labels)
  if (is.null(reference)) {
    both <- utils::combn(k, 2L)
    return(data.frame(i = both[1L, ], j = both[2L, ]))
  }
  r <- match(reference, labels)
  data.frame(i = r, j = setdiff(seq_len(k), r))
}

# `samples` as made by grouped_sample(): the pooled data, codes 0, 1, ...,
# the labels and how errors name the data and the grouping.
compare_groups <- function(samples, reference, p_adjust, prior, control,
                           na_action, permutations, call) {
  data <- samples$data
  codes <- samples$codes
  labels <- samples$labels
  k <- length(labels)
  bad <- rowSums(!is.finite(data)) > 0L | is.na(codes)
  if (any(bad) && na_action == "fail") {
    # Refused with the messages of a two-group comparison.
    prepare_rows(data, pmin(codes, 1L), na_action, samples$args, samples$group_arg)
  }
  sizes <- tabulate(codes[!bad] + 1L, nbins = k)
  if (any(sizes < 2L)) {
    small <- which(sizes < 2L)
    stop(sprintf("each value of %s must have at least two rows%s; fewer: %s", samples$group_arg,
                 if (any(bad)) " after dropping rows with missing values" else "",
                 paste(sprintf("%s (%d)", labels[small], sizes[small]), collapse = ", ")),
         call. = FALSE)
  }
  dropped <- c(stats::setNames(tabulate(codes[bad & !is.na(codes)] + 1L, nbins = k), labels),
               no_group = sum(is.na(codes)))
  data <- data[!bad, , drop = FALSE]
  codes <- codes[!bad]

  pairs <- group_pairs(labels, reference)
  parts <- lapply(seq_len(nrow(pairs)), function(p) {
    pair_part(data, codes, pairs$i[p], pairs$j[p], samples, dropped)
  })
  progress <- progressr::progressor(steps = length(parts) * (permutations + 1L))
  # The call is set afterwards: future.apply would evaluate it as an argument.
  fits <- run_tasks(parts, fit_pair, prior = prior, control = control,
                    na_action = na_action, permutations = permutations,
                    progress = progress)
  names(fits) <- vapply(parts, function(part) paste(part$labels, collapse = " vs "),
                        character(1))

  table <- data.frame(
    group1 = labels[pairs$i], group2 = labels[pairs$j],
    n1 = sizes[pairs$i], n2 = sizes[pairs$j],
    prob_null = vapply(fits, `[[`, numeric(1), "prob_null"),
    log_bf = vapply(fits, `[[`, numeric(1), "log_bf"),
    p_value = vapply(fits, `[[`, numeric(1), "p_value"),
    stringsAsFactors = FALSE
  )
  table$p_adjusted <- stats::p.adjust(table$p_value, method = p_adjust)
  rownames(table) <- NULL
  set_call(structure(list(
    table = table,
    fits = fits,
    labels = labels,
    n = stats::setNames(sizes, labels),
    dropped = dropped,
    variables = colnames(data),
    reference = reference,
    p_adjust = p_adjust,
    permutations = permutations,
    prior = prior,
    control = control,
    call = NULL
  ), class = "quorvel_groups"), call)
}

# The call of a result, and of every pair's fit in a many-group result.
set_call <- function(fit, call) {
  fit$call <- call
  if (inherits(fit, "quorvel_groups")) {
    fit$fits <- lapply(fit$fits, function(one) {
      one$call <- call
      one
    })
  }
  fit
}

# The rows of levels i and j, coded 0 and 1, checked as a two-sample
# comparison before any search starts.
pair_part <- function(data, codes, i, j, samples, dropped) {
  labels <- samples$labels
  rows <- codes == i - 1L | codes == j - 1L
  group <- as.integer(codes[rows] == j - 1L)
  prepared <- tryCatch(prepare_rows(data[rows, , drop = FALSE], group, "fail", samples$args,
                                    samples$group_arg),
                       error = function(e) {
    stop(sprintf("comparing `%s` with `%s`: %s", labels[i], labels[j], conditionMessage(e)),
         call. = FALSE)
  })
  list(data = prepared$data, group = prepared$group, labels = labels[c(i, j)],
       dropped = c(sample1 = dropped[[i]], sample2 = dropped[[j]], no_group = 0L))
}

fit_pair <- function(part, prior, control, na_action, permutations, progress) {
  fit <- fit_quorvel(part$data, part$group, part$labels, part$dropped, prior, control,
                     na_action, permutations, call = NULL, progress)
  progress(message = paste(part$labels, collapse = " vs "))
  fit
}

# ---- print, summary, plot ------------------------------------------------------

format_group_table <- function(table, permutations) {
  out <- data.frame(
    pair = paste(table$group1, "vs", table$group2),
    n1 = table$n1, n2 = table$n2,
    `P(null)` = vapply(table$prob_null, format_prob, character(1)),
    `log BF` = sprintf("%.3f", table$log_bf),
    check.names = FALSE, stringsAsFactors = FALSE
  )
  if (permutations > 0L) {
    out$`p-value` <- format(signif(table$p_value, 3))
    out$adjusted <- format(signif(table$p_adjusted, 3))
  }
  out
}

print_groups_header <- function(x) {
  k <- length(x$labels)
  cat(sprintf("Comparison of %d groups on partition trees\n", k))
  cat(sprintf("Groups: %s; %d variable%s\n",
              paste(sprintf("%s (n = %d)", x$labels, x$n), collapse = ", "),
              length(x$variables), if (length(x$variables) == 1L) "" else "s"))
  if (sum(x$dropped) > 0L) {
    what <- c(x$labels, "missing group")
    cat(sprintf("Dropped rows with NA, NaN or infinite values: %d (%s)\n", sum(x$dropped),
                paste(what[x$dropped > 0L], x$dropped[x$dropped > 0L], collapse = ", ")))
  }
  npair <- nrow(x$table)
  if (is.null(x$reference)) {
    cat(sprintf("Pairs: all %d pairs of groups\n", npair))
  } else {
    cat(sprintf("Pairs: each group against the reference %s (%d pairs)\n", x$reference, npair))
  }
  if (x$permutations > 0L) {
    cat(sprintf("p-values from %d permutations per pair, adjusted by \"%s\" over %d pairs\n",
                x$permutations, x$p_adjust, npair))
  }
}

#' Print, summarise and plot a comparison of several groups
#'
#' A grouping with more than two values gives [quorvel()] one comparison per
#' pair of groups, an ordinary `"quorvel"` fit each, gathered in an object of
#' class `"quorvel_groups"`. `print()` shows the table of pairs, `summary()`
#' adds the cell of each pair with the highest posterior probability of a
#' difference, and `plot()` draws the posterior probability of the null of
#' every pair as a matrix of groups.
#'
#' @param x,object A result of [quorvel()] with more than two groups (or its
#'   summary, for the summary's print method).
#' @param ... Not used by `print()` and `summary()`; passed to
#'   [graphics::title()] by `plot()` (for example `main`).
#' @return `print()` and `plot()` return `x` invisibly. `summary()` returns an
#'   object of class `"summary.quorvel_groups"`, a list with `table`,
#'   `labels`, `n`, `dropped`, `variables`, `reference`, `p_adjust`,
#'   `permutations`, `call` and `regions`: one row per pair with its most
#'   probable cell (`prob_difference`, `region`, `variable`, `cut`,
#'   `cut_splits_ties`, `n1`, `n2`, `share1_left`, `share2_left` as in
#'   [qv_regions()]; `NA` when the pair's tree has no cut).
#' @seealso [quorvel()] for the table and the fits in the object.
#' @examples
#' set.seed(7)
#' d <- data.frame(a = rnorm(300), b = rnorm(300),
#'                 batch = rep(c("p", "q", "r"), each = 100))
#' d$a[d$batch == "r"] <- d$a[d$batch == "r"] + 1
#' fits <- quorvel(cbind(a, b) ~ batch, data = d,
#'                 control = qv_control(particles = 20))
#' fits
#' summary(fits)
#' plot(fits)
#' @md
#' @export
print.quorvel_groups <- function(x, ...) {
  print_groups_header(x)
  print(format_group_table(x$table, x$permutations), row.names = FALSE, right = TRUE)
  invisible(x)
}

#' @rdname print.quorvel_groups
#' @md
#' @export
summary.quorvel_groups <- function(object, ...) {
  regions <- lapply(object$fits, function(fit) {
    top <- qv_regions(fit, min_prob = 0, n = 1)
    if (nrow(top) == 0L) {
      return(data.frame(prob_difference = NA_real_, region = NA_character_,
                        variable = NA_character_, cut = NA_real_, cut_splits_ties = NA,
                        n1 = NA_integer_, n2 = NA_integer_, share1_left = NA_real_,
                        share2_left = NA_real_, stringsAsFactors = FALSE))
    }
    top[, c("prob_difference", "region", "variable", "cut", "cut_splits_ties", "n1", "n2",
            "share1_left", "share2_left")]
  })
  regions <- cbind(object$table[, c("group1", "group2")], do.call(rbind, regions))
  rownames(regions) <- NULL
  structure(c(object[c("table", "labels", "n", "dropped", "variables", "reference",
                       "p_adjust", "permutations", "call")], list(regions = regions)),
            class = "summary.quorvel_groups")
}

#' @rdname print.quorvel_groups
#' @md
#' @export
print.summary.quorvel_groups <- function(x, ...) {
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  print_groups_header(x)
  print(format_group_table(x$table, x$permutations), row.names = FALSE, right = TRUE)
  cat("\nMost probable difference of each pair:\n")
  r <- x$regions
  for (i in seq_len(nrow(r))) {
    if (is.na(r$prob_difference[i])) {
      cat(sprintf("  %s vs %s: no cut in the reported tree\n", r$group1[i], r$group2[i]))
      next
    }
    cat(sprintf("  %s vs %s: P = %.3f in [%s], cut %s: %s vs %s at or below\n",
                r$group1[i], r$group2[i], r$prob_difference[i], r$region[i],
                format_cut(r$variable[i], r$cut[i], r$cut_splits_ties[i]),
                format_share(r$share1_left[i] * r$n1[i], r$n1[i]),
                format_share(r$share2_left[i] * r$n2[i], r$n2[i])))
  }
  invisible(x)
}

#' @rdname print.quorvel_groups
#' @param col Colours from a small to a large posterior probability of the
#'   null.
#' @details `plot()` draws one square per compared pair, in both triangles of
#'   the matrix, coloured and labelled by the pair's posterior probability of
#'   the null (dark: a difference is probable); with permutations the
#'   adjusted p-value is written below it. Pairs not compared (against a
#'   reference) and the diagonal stay blank.
#' @md
#' @export
plot.quorvel_groups <- function(x, col = grDevices::hcl.colors(20, "Reds 3"), ...) {
  k <- length(x$labels)
  tab <- x$table
  i <- match(tab$group1, x$labels)
  j <- match(tab$group2, x$labels)
  m <- matrix(NA_real_, k, k)
  m[cbind(i, j)] <- m[cbind(j, i)] <- tab$prob_null
  old <- graphics::par(mar = c(1, 5, 5, 5.5))
  on.exit(graphics::par(old))
  # Row r of the matrix is drawn at height k + 1 - r, so the first group is on top.
  graphics::image(seq_len(k), seq_len(k), t(m)[, k:1, drop = FALSE], zlim = c(0, 1),
                  col = col, axes = FALSE, xlab = "", ylab = "", useRaster = FALSE)
  cex <- min(1, 5 / k)
  graphics::axis(3, at = seq_len(k), labels = x$labels, tick = FALSE, las = 1,
                 cex.axis = max(cex, 0.7))
  graphics::axis(2, at = k:1, labels = x$labels, tick = FALSE, las = 1,
                 cex.axis = max(cex, 0.7))
  done <- which(!is.na(m), arr.ind = TRUE)
  graphics::rect(done[, 2] - 0.5, k + 1 - done[, 1] - 0.5, done[, 2] + 0.5,
                 k + 1 - done[, 1] + 0.5, border = "white", lwd = 2)
  value <- m[done]
  ink <- ifelse(value < 0.5, "white", "black")
  lines <- ifelse(value < 0.01, sprintf("%.0e", value), sprintf("%.2f", value))
  if (x$permutations > 0L) {
    adj <- matrix(NA_real_, k, k)
    adj[cbind(i, j)] <- adj[cbind(j, i)] <- tab$p_adjusted
    lines <- paste0(lines, "\np adj ", trimws(formatC(adj[done], digits = 2, format = "g")))
  }
  graphics::text(done[, 2], k + 1 - done[, 1], lines, col = ink, cex = cex)
  graphics::title(...)
  graphics::mtext("posterior probability of the null by pair", side = 1, line = -0.2,
                  cex = 0.8)
  key_colours(col)
  invisible(x)
}

# A vertical colour key in the right margin, from P(null) 0 at the bottom
# to 1 at the top.
key_colours <- function(col) {
  usr <- graphics::par("usr")
  n <- length(col)
  # Placed in text lines of the margin, so that it fits at any device size.
  line <- diff(graphics::grconvertX(c(0, graphics::par("csi")), "inches", "user"))
  x0 <- usr[2] + 0.6 * line
  x1 <- x0 + line
  y <- seq(usr[3], usr[4], length.out = n + 1L)
  graphics::rect(x0, y[-(n + 1L)], x1, y[-1L], col = col, border = NA, xpd = TRUE)
  graphics::rect(x0, usr[3], x1, usr[4], border = "grey40", xpd = TRUE)
  at <- c(0, 0.25, 0.5, 0.75, 1)
  graphics::text(x1, usr[3] + at * (usr[4] - usr[3]), format(at), pos = 4, cex = 0.75,
                 xpd = TRUE)
  graphics::text((x0 + x1) / 2, usr[4], "P(null)", pos = 3, cex = 0.75, xpd = TRUE)
}
