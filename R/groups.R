# Comparisons of a grouping with more than two values: every pair of levels,
# or every level against a reference level, each an ordinary two-sample fit
# run as a future, gathered in one "quorvel_groups" object.

# The number of rows of each comparison: the two samples, or each pair of
# groups.
comparison_rows <- function(samples, reference) {
  sizes <- tabulate(samples$codes + 1L, nbins = length(samples$labels))
  if (length(sizes) == 2L) return(sum(sizes))
  pairs <- group_pairs(samples$labels, reference)
  sizes[pairs$i] + sizes[pairs$j]
}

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

# `samples`: usable rows of a grouping with more than two values (from
# usable_rows()); `prior` and `control`: checked settings.
compare_groups <- function(samples, reference, p_adjust, prior, control,
                           na_action, permutations, call, analyses) {
  data <- samples$data
  codes <- samples$codes
  labels <- samples$labels
  dropped <- samples$dropped
  sizes <- tabulate(codes + 1L, nbins = length(labels))

  pairs <- group_pairs(labels, reference)
  parts <- lapply(seq_len(nrow(pairs)), function(p) {
    pair_part(data, codes, pairs$i[p], pairs$j[p], samples, dropped)
  })
  progress <- progressr::progressor(steps = length(parts) * (permutations + 1L))
  # The call is set afterwards: future.apply would evaluate it as an argument.
  fits <- run_tasks(parts, fit_pair, prior = prior, control = control,
                    na_action = na_action, permutations = permutations,
                    analyses = analyses, progress = progress)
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
  warn_permutation_floor(nrow(table), permutations, p_adjust)
  set_call(structure(list(
    table = table,
    fits = fits,
    labels = labels,
    n = stats::setNames(sizes, labels),
    dropped = dropped,
    variables = colnames(data),
    strata = if (!is.null(samples$strata)) length(unique(samples$strata)),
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
# comparison before any search starts. Within strata, each pair keeps the
# strata of its rows that hold both of its groups.
pair_part <- function(data, codes, i, j, samples, dropped) {
  labels <- samples$labels
  rows <- codes == i - 1L | codes == j - 1L
  pair <- new_samples(data[rows, , drop = FALSE], as.integer(codes[rows] == j - 1L),
                      labels[c(i, j)], labels[c(i, j)], samples$args, samples$group_arg)
  pair$dropped <- c(sample1 = dropped[[i]], sample2 = dropped[[j]], no_group = 0L)
  if (!is.null(samples$strata)) {
    pair$strata <- samples$strata[rows]
    pair$strata_arg <- samples$strata_arg
  }
  pair <- tryCatch({
    if (!is.null(pair$strata)) pair <- drop_unshared_strata(pair)
    check_not_constant(pair$data, samples$args[1L])
    pair
  }, error = function(e) {
    stop(sprintf("comparing `%s` with `%s`: %s", labels[i], labels[j], conditionMessage(e)),
         call. = FALSE)
  })
  list(data = pair$data, group = pair$codes, labels = pair$labels, dropped = pair$dropped,
       strata = pair$strata)
}

fit_pair <- function(part, prior, control, na_action, permutations, analyses, progress) {
  fit <- fit_quorvel(part$data, part$group, part$labels, part$dropped, prior, control,
                     na_action, permutations, call = NULL, progress, analyses,
                     strata = part$strata)
  progress(message = paste(part$labels, collapse = " vs "))
  fit
}


warn_permutation_floor <- function(pairs, permutations, p_adjust) {
  if (permutations == 0L) return(invisible())
  f <- permutation_floor(pairs, permutations, p_adjust)
  if (f$floor < 0.05) return(invisible())
  warning(sprintf(paste("with %d permutations no adjusted p-value can be below %s over %d pairs",
                        "(\"%s\"); `permutations = %d` or more would allow one below 0.05"),
                  permutations, format(signif(f$floor, 3)), pairs, p_adjust, f$needed),
          call. = FALSE)
}
